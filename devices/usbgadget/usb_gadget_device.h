// Simulated USB device-interface service: the user-client driver of "RgUSBDeviceInterface".
//
// It records every call (selector, scalars, structure, whether asynchronous, result) and
// answers: pipes get references from 0x100 up, data buffers (selector 18, at most
// kMaxDataCapacity bytes) live in this process under map tokens from 0x7000 up (steps of 4)
// until selector 19 gives that token back. The service keeps each token's access: the
// buffer's own token names it (release only), the token plus kMapAccessRead may be read
// into (transfers from the host: 13, 21; the data stage of a host-to-device class command),
// the token plus kMapAccessWrite may be sent from (transfers to the host: 14, 22; the data
// stage of a device-to-host class command). A transfer or class-command answer whose token
// is unknown, or lacks the access its direction needs, is refused with kRgReturnBadArgument
// (0xE00002C2) and moves nothing. Transfers (13, 14) answer the transferred count with the
// scripted result, asynchronous transfers
// complete at once through the caller's reply port, the class-command call (8) stays open
// for send_class_command, selector 17 answers 512, selectors 20 and 24 answer two values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/user_client.h"

namespace orv::devices::usbgadget {

constexpr uint64_t kMaxDataCapacity = 16u << 20;
constexpr uint64_t kMapAccessRead = 1;
constexpr uint64_t kMapAccessWrite = 2;

struct Call {
  uint32_t type = 0;  // the connection's type, recorded at open
  uint32_t selector = 0;
  std::vector<uint64_t> scalars;
  std::string structure;
  bool async = false;
  rg_return_t result = 0;  // what the call answered (asynchronous ones: at the call)
};

// Registers the driver (once per process).
void register_driver();
// The calls since the last reset, in order; opens and closes counted apart.
std::vector<Call> calls();
int opens();
int closes();
void reset();
// The next transfers (13, 14) answer `result` and `transferred` instead of the length asked.
void script_transfer(rg_return_t result, uint64_t transferred);
// The live data buffers.
size_t live_buffers();
// Notification ports handed over by clients (RgConnectSetNotificationPort): type, reference
// and the address of the port's socket.
struct NotificationPort {
  uint32_t type = 0;
  uint64_t reference = 0;
  std::string address;
};
std::vector<NotificationPort> notification_ports();
// Asks for a launch through the last port of `type`, as the host's activity would: a connection
// to the port's address. False when there is no such port or the connection fails.
bool request_launch(uint32_t type);
// Completes the pending class-command call with one command; false when none is pending.
bool send_class_command(uint64_t kind, uint8_t request_type, uint8_t request, uint16_t value,
                        uint16_t index, uint16_t setup_length, uint64_t length, uint64_t sequence,
                        uint64_t status);

}  // namespace orv::devices::usbgadget
