// The progress display.
//
// Shows the logo in the middle of the screen with a ring of 100 radial ticks around it
// for the progress, a whole-screen image (prompt), an auxiliary image and a background
// colour, and makes the tick after the current progress blink once a minimum progress is
// reached. It drives the built-in panel, else an external display-port output with hot
// plug. Every exported function but the two getters and tolvar_display_set_showprogress
// runs the one-time set-up first and takes the display lock; the progress value and the
// show-progress flag are atomic, so the lock-free getter and setter never race.
//
// Device settings: capability answers "main-screen-scale" (artwork scale), "main-screen-
// orientation" (radians) and "artwork-traits" (a dictionary; "ArtworkDeviceSubType" 320
// means the compact display); NVRAM "display-rotation" (1 turns by 180),
// "tolvar-display-width", "-height", "-rate" (preferred external mode). Artwork lives in
// "/usr/share/progressui" as "<name>-compact@<scale>x.tga" or "<name>-regular@<scale>x.tga".
// No failure but that of tolvar_display_set_aux_image_path reaches the caller.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The progress setters, the segment count, the minimum progress blink and the auxiliary image,
// which plug-ins use, are declared in restore/plugin_host.h.

double tolvar_display_get_progress(void);
void tolvar_display_set_showprogress(bool show);
void tolvar_display_show_image(YkStringRef path);
void tolvar_display_show_image_with_alpha(YkStringRef path, int32_t mode);
void tolvar_display_set_background_color(uint8_t red, uint8_t green, uint8_t blue);

#ifdef __cplusplus
}
#endif
