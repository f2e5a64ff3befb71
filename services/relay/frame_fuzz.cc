// Fuzz target: framed dictionaries as a peer sends them. The input is written into one end
// of a socket pair and read back as frames until the reader refuses one or the data ends;
// every dictionary read must serialise and frame again.
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "services/relay/relay_log.h"
#include "services/relay/rp_socket.h"
#include "tests/fuzz/fuzz_target.h"

// Inputs larger than this are cut, so the whole input fits the socket pair's buffer.
static constexpr size_t kMaxInput = 64 * 1024;
// Frames read from one input at most.
static constexpr int kMaxFrames = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  orv::relay::set_log_level(nullptr, orv::relay::kEmergency);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int buf = 256 * 1024;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(sv[0], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  auto reader = std::make_shared<orv::relay::RPSocket>(sv[1]);
  for (int i = 0; i < kMaxFrames; ++i) {
    auto d = orv::relay::RPSocketReadDictionary(*reader, 1000);
    if (!d) break;
    if (orv::relay::frame_dictionary(d.get()).empty()) __builtin_trap();
  }
  close(sv[0]);
  return 0;
}
