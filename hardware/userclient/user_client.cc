#include "hardware/userclient/user_client.h"

#include <deque>
#include <mutex>
#include <vector>

#include "hardware/userclient/hid_plugin.h"

namespace {

std::mutex g_lock;
std::vector<const UcDriver*>& drivers() {
  static std::vector<const UcDriver*> d;
  return d;
}

const UcDriver* driver_for(rg_service_t service) {
  std::lock_guard<std::mutex> l(g_lock);
  auto& d = drivers();
  for (auto it = d.rbegin(); it != d.rend(); ++it)
    if (RgObjectConformsTo(service, (*it)->class_name)) return *it;
  return nullptr;
}

}  // namespace

struct UcConnect {
  const UcDriver* driver;
  rg_connect_t connect;
  rg_service_t service;
  UcQueue* queue = nullptr;  // the last queue mapped through the connection (not owned)
};

struct UcNotificationPort {
  UcQueue* queue = nullptr;  // whose "data available" messages arrive here
};

struct UcHidDevice {
  rg_service_t service;
  const UcDriver* driver;
  bool open;
};

void uc_register_driver(const UcDriver* driver) {
  // A driver that serves input reports makes its services' HID device plug-in available.
  if (driver->next_input_report) uc_hid_plugin_register();
  {
    std::lock_guard<std::mutex> l(g_lock);
    drivers().push_back(driver);
  }
  if (driver->open && driver->call) {
    // Lives for the process, as the registry requires (a deque keeps entries in place).
    static auto* const adapters = new std::deque<RgUserClientDriver>;
    const RgUserClientDriver* rd;
    {
      std::lock_guard<std::mutex> l(g_lock);
      adapters->push_back({driver->class_name, driver->open, driver->call, driver->close});
      rd = &adapters->back();
    }
    RgUserClientRegisterDriver(rd);
  }
}

rg_return_t uc_open(rg_service_t service, uint32_t type, UcConnect** connect) {
  *connect = nullptr;
  rg_connect_t c = nullptr;
  rg_return_t rc = RgServiceOpen(service, RgTaskSelf(), type, &c);
  if (rc != kRgReturnSuccess) return rc;
  RgObjectRetain(service);
  *connect = new UcConnect{driver_for(service), c, service};
  return kRgReturnSuccess;
}

rg_return_t uc_call(UcConnect* connect, uint32_t selector, const uint64_t* in, uint32_t in_count,
                    const void* in_struct, size_t in_size, void* out_struct, size_t* out_size) {
  if (connect == nullptr) return kRgReturnBadArgument;
  return RgConnectCallMethod(connect->connect, selector, in, in_count, in_struct, in_size, nullptr,
                             nullptr, out_struct, out_size);
}

rg_return_t uc_map_queue(UcConnect* connect, uint32_t memory_type, UcQueue** queue) {
  *queue = nullptr;
  if (connect == nullptr) return kRgReturnBadArgument;
  if (connect->driver == nullptr || connect->driver->map_queue == nullptr)
    return kRgReturnUnsupported;
  const rg_return_t rc = connect->driver->map_queue(connect->service, memory_type, queue);
  if (rc == 0) connect->queue = *queue;
  return rc;
}

UcNotificationPort* uc_data_queue_allocate_notification_port(void) {
  return new (std::nothrow) UcNotificationPort();
}

void uc_notification_port_release(UcNotificationPort* port) { delete port; }

rg_return_t uc_set_notification_port(UcConnect* connect, uint32_t type, UcNotificationPort* port,
                                     uint64_t) {
  if (connect == nullptr || port == nullptr || type != 0) return kRgReturnBadArgument;
  if (connect->queue == nullptr) return kRgReturnNotFound;
  port->queue = connect->queue;
  return 0;
}

bool uc_notification_port_wait(UcNotificationPort* port, double seconds) {
  if (port == nullptr || port->queue == nullptr) return false;
  return port->queue->wait(seconds);
}

void uc_close(UcConnect* connect) {
  if (connect == nullptr) return;
  RgServiceClose(connect->connect);
  RgObjectRelease(connect->service);
  delete connect;
}

UcHidDevice* uc_hid_device_create(rg_service_t service) {
  if (service == 0) return nullptr;
  const UcDriver* d = driver_for(service);
  if (d == nullptr || d->get_report == nullptr) return nullptr;
  RgObjectRetain(service);
  return new UcHidDevice{service, d, false};
}

rg_return_t uc_hid_device_open(UcHidDevice* device, uint32_t) {
  if (device == nullptr) return kRgReturnBadArgument;
  device->open = true;
  return kRgReturnSuccess;
}

rg_return_t uc_hid_device_get_feature_report(UcHidDevice* device, uint32_t report_id, uint8_t* buf,
                                             size_t* len) {
  if (device == nullptr || buf == nullptr || len == nullptr) return kRgReturnBadArgument;
  if (!device->open) return (int)0xE00002CD;
  return device->driver->get_report(device->service, report_id, buf, len);
}

rg_return_t uc_hid_device_close(UcHidDevice* device, uint32_t) {
  if (device == nullptr) return kRgReturnBadArgument;
  device->open = false;
  return kRgReturnSuccess;
}

rg_return_t uc_hid_device_set_mode(UcHidDevice* device, uint32_t service_id, bool on) {
  if (device == nullptr) return kRgReturnBadArgument;
  if (device->driver->set_mode == nullptr) return kRgReturnUnsupported;
  return device->driver->set_mode(device->service, service_id, on);
}

rg_return_t uc_hid_device_next_input_report(UcHidDevice* device, uint8_t* buf, size_t* len,
                                            double seconds) {
  if (device == nullptr || buf == nullptr || len == nullptr) return kRgReturnBadArgument;
  if (device->driver->next_input_report == nullptr) return kRgReturnNotFound;
  return device->driver->next_input_report(device->service, buf, len, seconds);
}

void uc_hid_device_release(UcHidDevice* device) {
  if (device == nullptr) return;
  RgObjectRelease(device->service);
  delete device;
}
