// The one seam through which the hardware tools reach their drivers: user-client
// connections on registry services, HID device objects and shared data queues.
//
// Connections and method calls go through the registry's user clients
// (platform/registry/user_client.h): uc_register_driver registers the driver's open, call
// and close there as well, so one driver serves both. What the registry does not carry yet
// (the shared data queue of memory type 0, HID device objects with feature reports, report
// modes and input reports) is served here from the same driver. A service that conforms to
// no registered class cannot be opened (kRgReturnUnsupported). Drivers never write past the
// output sizes given and set *out_size to what they filled; a null output pointer means
// "no output".
//
// The profiler's shared data queue (memory type 0) is a ring of 48-byte entries that the
// driver hands out through map_queue; notifications of "data available" are awaited with
// zelo_queue_wait, which a signal interrupts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/registry/registry.h"
#include "platform/registry/user_client.h"

typedef struct UcQueue UcQueue;

typedef struct {
  const char* class_name;
  rg_return_t (*open)(rg_service_t service, uint32_t type, void** context);
  rg_return_t (*call)(void* context, uint32_t selector, const uint64_t* in, uint32_t in_count,
                      const void* in_struct, size_t in_size, uint64_t* out, uint32_t* out_count,
                      void* out_struct, size_t* out_size);
  void (*close)(void* context);
  // Optional: the shared data queue of a connection on the service (memory type 0).
  rg_return_t (*map_queue)(rg_service_t service, uint32_t memory_type, UcQueue** queue);
  // Optional: HID feature report by id into buf (capacity *len; *len set to the length).
  rg_return_t (*get_report)(rg_service_t service, uint32_t report_id, uint8_t* buf, size_t* len);
  // Optional: the HID device's report mode for a service id, and its next input report
  // (waiting up to seconds; kRgReturnNotFound when the stream has ended, kRgReturnTimeout
  // when nothing came).
  rg_return_t (*set_mode)(rg_service_t service, uint32_t service_id, bool on);
  rg_return_t (*next_input_report)(rg_service_t service, uint8_t* buf, size_t* len, double seconds);
} UcDriver;

// The table must live for the process; later registrations of a class win.
void uc_register_driver(const UcDriver* driver);

typedef struct UcConnect UcConnect;

rg_return_t uc_open(rg_service_t service, uint32_t type, UcConnect** connect);
rg_return_t uc_call(UcConnect* connect, uint32_t selector, const uint64_t* in, uint32_t in_count,
                    const void* in_struct, size_t in_size, void* out_struct, size_t* out_size);
rg_return_t uc_map_queue(UcConnect* connect, uint32_t memory_type, UcQueue** queue);
void uc_close(UcConnect* connect);

// Notification ports of data queues: a port registered with a connection (notification type
// 0) receives the "data available" messages of the queue mapped through that connection;
// waiting on the port returns true when data arrived within the time (device seconds).
// Registering before a queue is mapped gives kRgReturnNotFound. The port does not own the
// queue; release it before the queue goes.
typedef struct UcNotificationPort UcNotificationPort;
UcNotificationPort* uc_data_queue_allocate_notification_port(void);
void uc_notification_port_release(UcNotificationPort* port);
rg_return_t uc_set_notification_port(UcConnect* connect, uint32_t type, UcNotificationPort* port,
                                     uint64_t reference);
bool uc_notification_port_wait(UcNotificationPort* port, double seconds);

// HID device object of a registry service (the service is retained until release).
typedef struct UcHidDevice UcHidDevice;
UcHidDevice* uc_hid_device_create(rg_service_t service);
rg_return_t uc_hid_device_open(UcHidDevice* device, uint32_t options);
rg_return_t uc_hid_device_get_feature_report(UcHidDevice* device, uint32_t report_id, uint8_t* buf,
                                             size_t* len);
rg_return_t uc_hid_device_close(UcHidDevice* device, uint32_t options);
rg_return_t uc_hid_device_set_mode(UcHidDevice* device, uint32_t service_id, bool on);
rg_return_t uc_hid_device_next_input_report(UcHidDevice* device, uint8_t* buf, size_t* len,
                                            double seconds);
void uc_hid_device_release(UcHidDevice* device);

// Shared data queue of 48-byte entries, in memory shared by the producer and the reader.
struct UcQueue {
  virtual ~UcQueue() = default;
  virtual bool has_data() = 0;
  // Copies one entry (at most *len bytes); 0 or kRgReturnNotFound ("underrun").
  virtual rg_return_t dequeue(uint8_t* buf, size_t* len) = 0;
  // Waits up to seconds for data; false when interrupted or timed out.
  virtual bool wait(double seconds) = 0;
};
