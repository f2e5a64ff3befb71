#include "hardware/buttons/zelo_transport.h"

#include <mutex>
#include <vector>

namespace {

std::mutex g_lock;
std::vector<const ZeloDriver*>& drivers() {
  static std::vector<const ZeloDriver*> d;
  return d;
}

const ZeloDriver* driver_for(rg_service_t service) {
  std::lock_guard<std::mutex> l(g_lock);
  auto& d = drivers();
  for (auto it = d.rbegin(); it != d.rend(); ++it)
    if (RgObjectConformsTo(service, (*it)->class_name)) return *it;
  return nullptr;
}

}  // namespace

struct ZeloConnect {
  const ZeloDriver* driver;
  void* context;
};

struct ZeloHidDevice {
  rg_service_t service;
  const ZeloDriver* driver;
  bool open;
};

void zelo_register_driver(const ZeloDriver* driver) {
  std::lock_guard<std::mutex> l(g_lock);
  drivers().push_back(driver);
}

rg_return_t zelo_connect_open(rg_service_t service, uint32_t type, ZeloConnect** connect) {
  *connect = nullptr;
  const ZeloDriver* d = driver_for(service);
  if (d == nullptr || d->open == nullptr) return kRgReturnUnsupported;
  void* ctx = nullptr;
  rg_return_t rc = d->open(service, type, &ctx);
  if (rc != kRgReturnSuccess) return rc;
  *connect = new ZeloConnect{d, ctx};
  return kRgReturnSuccess;
}

rg_return_t zelo_connect_call(ZeloConnect* connect, uint32_t selector, const uint64_t* in,
                              uint32_t in_count, const void* in_struct, size_t in_size,
                              void* out_struct, size_t* out_size) {
  if (connect == nullptr) return kRgReturnBadArgument;
  size_t zero = 0;
  if (out_struct == nullptr) out_size = &zero;
  return connect->driver->call(connect->context, selector, in, in_count, in_struct, in_size,
                               out_struct, out_size);
}

rg_return_t zelo_connect_map_queue(ZeloConnect* connect, uint32_t memory_type, ZeloQueue** queue) {
  *queue = nullptr;
  if (connect == nullptr) return kRgReturnBadArgument;
  if (connect->driver->map_queue == nullptr) return kRgReturnUnsupported;
  return connect->driver->map_queue(connect->context, memory_type, queue);
}

void zelo_connect_close(ZeloConnect* connect) {
  if (connect == nullptr) return;
  if (connect->driver->close) connect->driver->close(connect->context);
  delete connect;
}

ZeloHidDevice* zelo_hid_device_create(rg_service_t service) {
  if (service == 0) return nullptr;
  const ZeloDriver* d = driver_for(service);
  if (d == nullptr || d->get_report == nullptr) return nullptr;
  RgObjectRetain(service);
  return new ZeloHidDevice{service, d, false};
}

rg_return_t zelo_hid_device_open(ZeloHidDevice* device, uint32_t) {
  if (device == nullptr) return kRgReturnBadArgument;
  device->open = true;
  return kRgReturnSuccess;
}

rg_return_t zelo_hid_device_get_feature_report(ZeloHidDevice* device, uint32_t report_id,
                                               uint8_t* buf, size_t* len) {
  if (device == nullptr || buf == nullptr || len == nullptr) return kRgReturnBadArgument;
  if (!device->open) return (int)0xE00002CD;
  return device->driver->get_report(device->service, report_id, buf, len);
}

rg_return_t zelo_hid_device_close(ZeloHidDevice* device, uint32_t) {
  if (device == nullptr) return kRgReturnBadArgument;
  device->open = false;
  return kRgReturnSuccess;
}

void zelo_hid_device_release(ZeloHidDevice* device) {
  if (device == nullptr) return;
  RgObjectRelease(device->service);
  delete device;
}
