// Fuzz target: whatever a probe sends back on the socket, for a few kinds of request.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "probe/core/chain.h"
#include "probe/core/conn.h"
#include "probe/core/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    setenv("ORVANE_TIME_SCALE", "1000", 1);
    ZDlog_init(nullptr, false);
    ZDlog_history_depth_set(16);
    return true;
  }();
  (void)once;
  if (size > 32768 || size < 1) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  if (write(sv[1], data + 1, size - 1) < 0) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);
  ZDconn_t* c = ZDconn_create();
  c->sock = sv[0];
  c->state = 1;
  c->version.max_payload = 1024;
  uint8_t buf[2048];
  for (int i = 0; i < 4; i++) {
    switch ((data[0] >> (2 * i)) & 3) {
      case 0:
        zandor_simple(c, zdwire::kNop, 0, 0, buf, 16, buf, 16, nullptr);
        break;
      case 1:
        zandor_simple(c, zdwire::kVersion, 0, 0, nullptr, 0, buf, 24, nullptr);
        break;
      case 2: {
        uint32_t w[8];
        int done;
        uint8_t st;
        uint32_t cs;
        zandor_dap_command(c, nullptr, zdwire::kMemApApb, 0x18, 1, 0x1000, w, 8, false, true, true,
                           &done, &st, &cs, "fuzz");
        break;
      }
      default:
        zandor_simple(c, zdwire::kExplore, 0xffff, 0, nullptr, 0, buf, 256, nullptr);
        break;
    }
  }
  c->state = 0;
  close(sv[1]);
  ZDconn_destroy(c);  // closes sv[0]
  return 0;
}
