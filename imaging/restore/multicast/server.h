// The multicast server: its configuration, the control thread that serves one client and
// the stream sender that sends the image in paced passes with parity.
//
// One client per server run: the control thread connects to localhost:12345 (carried to
// the client by a relay), answers its requests and ends with that connection; the run
// then ends. Every "Metadata" request releases passes: without "Loop Suspend" they follow
// each other without end, with N they stop N passes after the last request.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "imaging/restore/context.h"
#include "imaging/restore/multicast/metadata.h"
#include "platform/plist/yk_ref.h"

namespace orv::blockcast::mcast {

struct ServerConfig {
  std::string multicast_address;
  sockaddr_storage destination{};
  socklen_t destination_len = 0;  // 0: no multicast stream
  uint16_t port = 0;
  uint16_t stream_id = 0;
  uint8_t uuid[16] = {};
  int ttl = 3;
  bool metadata_file_mode = false;
  std::string metadata_file;
  uint64_t data_rate = UINT64_MAX;         // bytes per second; all ones: not given
  uint64_t client_data_rate = UINT64_MAX;  // stored multiplied by 1.1
  int32_t loop_suspend_count = 1;
  bool loop_suspend = false;
};

// The process's server configuration.
ServerConfig& Server();

// Reads the configuration from `dict` or, when it is none, from the property list at
// `path`: 0, or 1 after a warning.
int ReadServerConfiguration(const std::string& path, YkDictionaryRef dict);

// Microseconds one datagram takes at `rate` bytes per second.
uint64_t PacketInterval(uint64_t rate);

}  // namespace orv::blockcast::mcast

namespace orv::blockcast {
// The server verb: serves the source image of `c` to one client, on `interface` when given.
int ServeMulticast(BlockcastContext* c, const char* interface);
}  // namespace orv::blockcast
