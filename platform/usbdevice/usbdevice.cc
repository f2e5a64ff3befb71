#include "platform/usbdevice/usbdevice.h"

#include <string.h>

#include <new>
#include <string>

#include "platform/plist/yk_ref.h"

struct UsbDeviceDescriptionImpl {
  std::string type;
  std::string serial;
  bool has_serial = false;
};

struct UsbDeviceControllerImpl {
  rg_service_t service = Rg_OBJECT_NULL;
};

namespace {

const char* const kConfigurations[] = {"standardMuxOnly"};

}  // namespace

extern "C" {

UsbDeviceDescriptionRef UsbDeviceDescriptionCreateWithType(YkStringRef type) {
  if (type == nullptr) return nullptr;
  const std::string t = orv::yk::utf8(type);
  for (const char* c : kConfigurations) {
    if (t == c) {
      auto* d = new (std::nothrow) UsbDeviceDescriptionImpl;
      if (d != nullptr) d->type = t;
      return d;
    }
  }
  return nullptr;
}

void UsbDeviceDescriptionSetSerialString(UsbDeviceDescriptionRef desc, YkStringRef serial) {
  if (desc == nullptr) return;
  desc->has_serial = serial != nullptr;
  desc->serial = serial ? orv::yk::utf8(serial) : std::string();
}

void UsbDeviceDescriptionRelease(UsbDeviceDescriptionRef desc) { delete desc; }

rg_return_t UsbDeviceControllerCreate(UsbDeviceControllerRef* out) {
  if (out == nullptr) return kRgReturnBadArgument;
  *out = nullptr;
  rg_service_t s =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgUSBDeviceController"));
  if (s == Rg_OBJECT_NULL) return kRgReturnNoDevice;
  auto* c = new (std::nothrow) UsbDeviceControllerImpl;
  if (c == nullptr) {
    RgObjectRelease(s);
    return kRgReturnNoMemory;
  }
  c->service = s;
  *out = c;
  return kRgReturnSuccess;
}

rg_return_t UsbDeviceControllerSetDescription(UsbDeviceControllerRef ctrl,
                                              UsbDeviceDescriptionRef desc) {
  if (ctrl == nullptr || desc == nullptr) return kRgReturnBadArgument;
  auto d = orv::yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                    &kYkTypeDictionaryValueCallBacks));
  auto props = orv::yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                        &kYkTypeDictionaryValueCallBacks));
  if (!d || !props) return kRgReturnNoMemory;
  YkDictionarySetValue(d.get(), YKSTR("Type"), orv::yk::str(desc->type.c_str()).get());
  if (desc->has_serial)
    YkDictionarySetValue(d.get(), YKSTR("SerialString"), orv::yk::str(desc->serial.c_str()).get());
  YkDictionarySetValue(props.get(), YKSTR("DeviceDescription"), d.get());
  return RgRegistryEntrySetYkProperties(ctrl->service, props.get());
}

void UsbDeviceControllerRelease(UsbDeviceControllerRef ctrl) {
  if (ctrl == nullptr) return;
  RgObjectRelease(ctrl->service);
  delete ctrl;
}

}  // extern "C"
