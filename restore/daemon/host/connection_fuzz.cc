// Fuzz target: arbitrary bytes from a host, through the connection handler over a socket
// pair. The handler must end the connection cleanly whatever arrives.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "restore/daemon/base/log.h"
#include "restore/daemon/host/protocol.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    tolvar_set_syslog_flush_msgs(false);
    tolvar_log_set_buffermsgs(false);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    return true;
  }();
  (void)init;
  int s[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return 0;
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(s[0]);
    close(s[1]);
    return 0;
  }
  // The peer: sends the input, then drains the replies until the handler closes.
  std::thread peer([&] {
    size_t off = 0;
    while (off < size) {
      ssize_t w = send(s[1], data + off, size - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    shutdown(s[1], SHUT_WR);
    char buf[4096];
    while (recv(s[1], buf, sizeof(buf), 0) > 0) {
    }
  });
  std::mutex exit_mutex;
  tolvar::ConnectionContext ctx;
  ctx.socket = s[0];
  ctx.exit_mutex = &exit_mutex;
  ctx.result_pipe = p[1];
  tolvar::ServeConnection(ctx);  // closes s[0]
  peer.join();
  close(s[1]);
  close(p[0]);
  close(p[1]);
  tolvar::ResetRebootFlagForTest();
  return 0;
}
