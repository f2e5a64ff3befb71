// The HID device plug-in of registry services whose driver serves HID reports: plug-in type
// kUcHidDevicePlugInType, queried from its standard plug-in interface for the device
// interface kUcHidDeviceInterfaceID. The device interface's slots: 0 reserved, 1 query
// interface, 2 add reference, 3 release, 4 open, 5 close, 6 get a feature report, 7-10 not
// served (null), 11 schedule with a run loop (run loop, mode, reserved 0), 12 unschedule,
// 13 set the report mode of a service id, 14 register the input-report handler.
//
// While scheduled, a timer source of the run loop (every 10 ms of device time) hands each
// arrived input report to the handler; when the device's report stream ends (the device
// went away), the run loop is stopped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/plugin/plugin.h"
#include "platform/runloop/runloop.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const OrvUUID kUcHidDevicePlugInType;   // 7ACF5332-1A35-4893-87CB-BA64E1887FAE
extern const OrvUUID kUcHidDeviceInterfaceID;  // 016469D8-773B-46AC-909E-F90C4A6E7577

typedef void (*UcHidReportCallback)(void* context, const uint8_t* report, size_t length);

typedef struct UcHidDeviceInterface {
  void* reserved;
  int32_t (*QueryInterface)(void* self, OrvUUID iid, void** out);
  uint32_t (*AddRef)(void* self);
  uint32_t (*Release)(void* self);
  int32_t (*open)(void* self, uint32_t options);
  int32_t (*close)(void* self, uint32_t options);
  int32_t (*getFeatureReport)(void* self, uint32_t report_id, uint8_t* buf, size_t* length);
  void* unused7;
  void* unused8;
  void* unused9;
  void* unused10;
  int32_t (*scheduleWithRunLoop)(void* self, OrvRunLoopRef loop, const char* mode,
                                 uint32_t reserved);
  int32_t (*unscheduleFromRunLoop)(void* self, OrvRunLoopRef loop, const char* mode);
  int32_t (*setMode)(void* self, uint32_t service_id, bool on);
  int32_t (*registerInputReportCallback)(void* self, UcHidReportCallback callback, void* context);
} UcHidDeviceInterface;

#ifdef __cplusplus
}

// Registers the plug-in's factory (done when a driver serving input reports registers).
void uc_hid_plugin_register();
#endif
