// The USB device-controller interface: a device description (the configuration the device
// offers a host, with its serial string) and the device controller that takes it.
//
// The simulated device knows one configuration, "standardMuxOnly" (the restore multiplexer
// interface alone); a description of any other type cannot be made. Its controller is the
// registry entry of class "RgUSBDeviceController" (registry.plist, platform/registry):
// creating a controller fails with kRgReturnNoDevice while there is none, and setting a
// description stores {"Type": type, "SerialString": serial} as the entry's property
// "DeviceDescription" (a "set-result" on the entry forces that to fail with its code).
//
// Descriptions and controllers are owned by the caller and given back with their release
// functions (NULL-safe). Thread-safe.
#pragma once

#include "platform/plist/yk.h"
#include "platform/registry/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UsbDeviceDescriptionImpl* UsbDeviceDescriptionRef;
typedef struct UsbDeviceControllerImpl* UsbDeviceControllerRef;

// A description of the configuration `type`; NULL when the device has no such configuration.
UsbDeviceDescriptionRef UsbDeviceDescriptionCreateWithType(YkStringRef type);
// Sets (a copy of) the serial string the device reports; NULL clears it.
void UsbDeviceDescriptionSetSerialString(UsbDeviceDescriptionRef desc, YkStringRef serial);
void UsbDeviceDescriptionRelease(UsbDeviceDescriptionRef desc);

// The device's controller in *out, or the registry's code (kRgReturnNoDevice when absent).
rg_return_t UsbDeviceControllerCreate(UsbDeviceControllerRef* out);
// Hands the description to the controller; the registry's code of the property set.
rg_return_t UsbDeviceControllerSetDescription(UsbDeviceControllerRef ctrl,
                                              UsbDeviceDescriptionRef desc);
void UsbDeviceControllerRelease(UsbDeviceControllerRef ctrl);

#ifdef __cplusplus
}
#endif
