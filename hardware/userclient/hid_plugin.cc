#include "hardware/userclient/hid_plugin.h"

#include <stddef.h>

#include <atomic>
#include <mutex>

#include "hardware/userclient/user_client.h"

extern "C" {
const OrvUUID kUcHidDevicePlugInType = {{0x7A, 0xCF, 0x53, 0x32, 0x1A, 0x35, 0x48, 0x93, 0x87, 0xCB,
                                         0xBA, 0x64, 0xE1, 0x88, 0x7F, 0xAE}};
const OrvUUID kUcHidDeviceInterfaceID = {{0x01, 0x64, 0x69, 0xD8, 0x77, 0x3B, 0x46, 0xAC, 0x90,
                                          0x9E, 0xF9, 0x0C, 0x4A, 0x6E, 0x75, 0x77}};
}

namespace {

constexpr double kPollSeconds = 0.01;
constexpr int kReportsPerPass = 64;
constexpr size_t kReportBytes = 256;

struct HidPlugin {
  const OrvPlugInInterface* plugin_vt;
  const UcHidDeviceInterface* device_vt;
  std::atomic<uint32_t> refs{1};
  UcHidDevice* device = nullptr;
  OrvRunLoopRef loop = nullptr;
  OrvRunLoopSourceRef timer = nullptr;
  UcHidReportCallback callback = nullptr;
  void* context = nullptr;
};

HidPlugin* from_plugin(void* self) {
  return reinterpret_cast<HidPlugin*>(static_cast<char*>(self) - offsetof(HidPlugin, plugin_vt));
}
HidPlugin* from_device(void* self) {
  return reinterpret_cast<HidPlugin*>(static_cast<char*>(self) - offsetof(HidPlugin, device_vt));
}

uint32_t add_ref(HidPlugin* p) { return ++p->refs; }

uint32_t release(HidPlugin* p) {
  const uint32_t left = --p->refs;
  if (left == 0) {
    if (p->timer) OrvRunLoopRemoveSource(p->loop, p->timer);
    uc_hid_device_release(p->device);
    delete p;
  }
  return left;
}

int32_t query(HidPlugin* p, OrvUUID iid, void** out) {
  if (OrvUUIDEqual(iid, kUcHidDeviceInterfaceID)) {
    add_ref(p);
    *out = &p->device_vt;
    return 0;
  }
  if (OrvUUIDEqual(iid, kOrvPlugInInterfaceID) || OrvUUIDEqual(iid, kOrvUnknownInterfaceID)) {
    add_ref(p);
    *out = &p->plugin_vt;
    return 0;
  }
  *out = nullptr;
  return kRgReturnUnsupported;
}

void poll_reports(void* info) {
  HidPlugin* p = static_cast<HidPlugin*>(info);
  uint8_t buf[kReportBytes];
  for (int i = 0; i < kReportsPerPass; ++i) {
    size_t len = sizeof buf;
    const rg_return_t rc = uc_hid_device_next_input_report(p->device, buf, &len, 0);
    if (rc == kRgReturnNotFound) {
      // The report stream ended: the device is gone, so is the reason to run.
      OrvRunLoopRemoveSource(p->loop, p->timer);
      p->timer = nullptr;
      OrvRunLoopStop(p->loop);
      return;
    }
    if (rc != 0) return;
    if (p->callback) p->callback(p->context, buf, len > sizeof buf ? sizeof buf : len);
  }
}

const OrvPlugInInterface kPluginTable = {
    nullptr,
    [](void* self, OrvUUID iid, void** out) { return query(from_plugin(self), iid, out); },
    [](void* self) { return add_ref(from_plugin(self)); },
    [](void* self) { return release(from_plugin(self)); },
    1,
    0,
    [](void*, YkDictionaryRef, rg_service_t, int32_t* order) -> int32_t {
      if (order) *order = 0;
      return 0;
    },
    [](void*, YkDictionaryRef, rg_service_t) -> int32_t { return 0; },
    [](void*) -> int32_t { return 0; },
};

const UcHidDeviceInterface kDeviceTable = {
    nullptr,
    [](void* self, OrvUUID iid, void** out) { return query(from_device(self), iid, out); },
    [](void* self) { return add_ref(from_device(self)); },
    [](void* self) { return release(from_device(self)); },
    [](void* self, uint32_t options) -> int32_t {
      return uc_hid_device_open(from_device(self)->device, options);
    },
    [](void* self, uint32_t options) -> int32_t {
      return uc_hid_device_close(from_device(self)->device, options);
    },
    [](void* self, uint32_t id, uint8_t* buf, size_t* len) -> int32_t {
      return uc_hid_device_get_feature_report(from_device(self)->device, id, buf, len);
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](void* self, OrvRunLoopRef loop, const char* mode, uint32_t) -> int32_t {
      HidPlugin* p = from_device(self);
      if (!loop) return kRgReturnBadArgument;
      if (p->timer) return kRgReturnBadArgument;  // already scheduled
      p->loop = loop;
      p->timer = OrvRunLoopAddTimer(loop, kPollSeconds, poll_reports, p, mode);
      return p->timer ? 0 : kRgReturnBadArgument;
    },
    [](void* self, OrvRunLoopRef loop, const char*) -> int32_t {
      HidPlugin* p = from_device(self);
      if (!p->timer || loop != p->loop) return kRgReturnBadArgument;
      OrvRunLoopRemoveSource(p->loop, p->timer);
      p->timer = nullptr;
      return 0;
    },
    [](void* self, uint32_t service_id, bool on) -> int32_t {
      return uc_hid_device_set_mode(from_device(self)->device, service_id, on);
    },
    [](void* self, UcHidReportCallback callback, void* context) -> int32_t {
      HidPlugin* p = from_device(self);
      p->callback = callback;
      p->context = context;
      return 0;
    },
};

OrvPlugInInterface** factory(rg_service_t service, OrvUUID) {
  UcHidDevice* dev = uc_hid_device_create(service);
  if (!dev) return nullptr;
  HidPlugin* p = new HidPlugin();
  p->plugin_vt = &kPluginTable;
  p->device_vt = &kDeviceTable;
  p->device = dev;
  return const_cast<OrvPlugInInterface**>(&p->plugin_vt);
}

}  // namespace

void uc_hid_plugin_register() {
  static std::once_flag once;
  std::call_once(once, [] { OrvPlugInRegisterServiceFactory(kUcHidDevicePlugInType, factory); });
}
