// The device's displays (framebuffer library) and drawing surfaces (surface library).
//
// The simulated device lists its displays in "/framebuffer.plist" of the device directory:
//   { "displays": [ {
//       "name":   "internal",              name to open the display by
//       "type":   0,                       0 built-in panel, 1 external display-port output
//       "width":  312, "height": 390,      size in pixels (an external output takes the
//                                          "Active" sizes of the timing mode set on it)
//       "timing-modes": [ { "ID": 1, "Score": 10,
//            "HorizontalAttributes": { "Active": 640 },
//            "VerticalAttributes": { "Active": 480, "SyncRate": 3932160 },  (16.16 Hz)
//            "ColorModes": [ { "ID": 3, "Space": 0, "Depth": 8 } ] } ],
//       "color-modes": [ ... ]             (external outputs; both lists optional)
//   } ] }
// Each display has a folder "/framebuffer/<name>/" in the device directory. Every
// RgMobileFramebufferSwapEnd composites layer 0 and then layer 1 (source-over with the
// pixels' alpha, on opaque black) and writes the frame there as an RGB PNG, numbered
// "frame-000001.png", "frame-000002.png", ... and copied to "latest.png" (each written to a
// temporary name first and renamed). "power" holds the last power state requested.
// An external output's attachment is the control file "hotplug" in that folder ("1"
// attached, anything else or absent detached); a test writes it, and the hot-plug run loop
// (RgFramebufferRunLoopRun) reports each change to the registered callback.
//
// A layer refers to its surface until it is set again: a surface released while it is
// still a layer must be replaced before the next RgMobileFramebufferSwapEnd.
// Surfaces are 64-byte aligned buffers; bytes per row is at least width × 4, rounded up to
// a multiple of 64. Pixels are 32-bit words, alpha in bits 24-31, red 16-23, green 8-15,
// blue 0-7. Return codes are kRgReturn* (platform/registry). Handles are thread-safe to
// use from one drawing thread plus the hot-plug thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/plist/yk.h"
#include "platform/registry/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RgMobileFramebufferImpl* RgMobileFramebufferRef;
typedef struct RgSurfaceImpl* RgSurfaceRef;
typedef struct RgFramebufferRunLoopSourceImpl* RgFramebufferRunLoopSourceRef;

typedef struct {
  float x, y, width, height;
} RgFramebufferRect;

// Display-list entries: dictionaries with these keys.
#define kRgFramebufferDisplayNameKey "DisplayName"  // string
#define kRgFramebufferDisplayTypeKey "DisplayType"  // number: 0 built-in, 1 external

// Surface creation properties (numbers).
#define kRgSurfaceWidth "RgSurfaceWidth"
#define kRgSurfaceHeight "RgSurfaceHeight"
#define kRgSurfaceBytesPerRow "RgSurfaceBytesPerRow"
#define kRgSurfacePixelFormat "RgSurfacePixelFormat"
#define kRgSurfaceCacheMode "RgSurfaceCacheMode"

#define kRgFramebufferLayers 3
// Largest display or surface side accepted.
#define kRgFramebufferMaxSide 8192

// New array of display entries (the caller releases it), or NULL when the device has no
// display list.
YkArrayRef RgMobileFramebufferCreateDisplayList(void);
rg_return_t RgMobileFramebufferOpenByName(YkStringRef name, RgMobileFramebufferRef* framebuffer);
void RgMobileFramebufferRelease(RgMobileFramebufferRef framebuffer);
rg_return_t RgMobileFramebufferGetDisplaySize(RgMobileFramebufferRef framebuffer, float* width,
                                              float* height);
rg_return_t RgMobileFramebufferSetDisplayDevice(RgMobileFramebufferRef framebuffer,
                                                uint32_t device);
// New references the caller releases (NULL where the display lists none).
rg_return_t RgMobileFramebufferGetSupportedDigitalOutModes(RgMobileFramebufferRef framebuffer,
                                                           YkArrayRef* color_modes,
                                                           YkArrayRef* timing_modes);
rg_return_t RgMobileFramebufferSetDigitalOutMode(RgMobileFramebufferRef framebuffer,
                                                 uint32_t color_mode, uint32_t timing_mode);
rg_return_t RgMobileFramebufferGetDigitalOutState(RgMobileFramebufferRef framebuffer,
                                                  int32_t* state);
rg_return_t RgMobileFramebufferRequestPowerChange(RgMobileFramebufferRef framebuffer,
                                                  int32_t state);
RgFramebufferRunLoopSourceRef RgMobileFramebufferGetRunLoopSource(
    RgMobileFramebufferRef framebuffer);
typedef void (*RgMobileFramebufferHotPlugCallback)(RgMobileFramebufferRef framebuffer,
                                                   int32_t state, void* context);
rg_return_t RgMobileFramebufferEnableHotPlugDetectNotifications(
    RgMobileFramebufferRef framebuffer, RgMobileFramebufferHotPlugCallback callback, void* context);
// Runs the source's loop on the calling thread: watches the control file and calls the
// callback on every change of state. Returns when the control file reads "exit".
void RgFramebufferRunLoopRun(RgFramebufferRunLoopSourceRef source);

rg_return_t RgMobileFramebufferSwapBegin(RgMobileFramebufferRef framebuffer, uint32_t* token);
rg_return_t RgMobileFramebufferSwapSetLayer(RgMobileFramebufferRef framebuffer, int layer,
                                            RgSurfaceRef surface, RgFramebufferRect source,
                                            RgFramebufferRect destination, uint32_t flags);
rg_return_t RgMobileFramebufferSwapEnd(RgMobileFramebufferRef framebuffer);
// Swaps complete when they end: returns at once.
rg_return_t RgMobileFramebufferSwapWait(RgMobileFramebufferRef framebuffer, uint32_t token,
                                        uint32_t options);

// NULL for missing or out-of-range properties.
RgSurfaceRef RgSurfaceCreate(YkDictionaryRef properties);
void RgSurfaceRelease(RgSurfaceRef surface);
rg_return_t RgSurfaceLock(RgSurfaceRef surface, uint32_t options, uint32_t* seed);
rg_return_t RgSurfaceUnlock(RgSurfaceRef surface, uint32_t options, uint32_t* seed);
void* RgSurfaceGetBaseAddress(RgSurfaceRef surface);
size_t RgSurfaceGetBytesPerRow(RgSurfaceRef surface);
size_t RgSurfaceGetHeight(RgSurfaceRef surface);
size_t RgSurfaceGetWidth(RgSurfaceRef surface);

#ifdef __cplusplus
}
#endif
