// Fuzz target: probe map-server answers. A listener on 127.0.0.1 answers every request
// line with the next line of the input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "probe/core/conn.h"

namespace {

int listener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  listen(fd, 4);
  socklen_t sl = sizeof sa;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &sl);
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int lfd = -1, port = 0, closed = 0;
  if (lfd < 0) {
    setenv("ORVANE_TIME_SCALE", "1000", 1);
    ZDlog_init(nullptr, false);
    ZDlog_history_depth_set(16);
    lfd = listener(&port);
    int tmp = listener(&closed);
    close(tmp);
    setenv("ORVANE_PROBE_MAP_PORT", std::to_string(port).c_str(), 1);
    setenv("ORVANE_PROBE_DAEMON_PORT", std::to_string(closed).c_str(), 1);
  }
  if (size > 16384) return 0;
  std::string script(reinterpret_cast<const char*>(data), size);
  std::thread server([&] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    size_t pos = 0;
    char buf[512];
    // Answer each request with the next line; close when the input is used up.
    for (int turns = 0; turns < 1000 && pos < script.size(); turns++) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      size_t nl = script.find('\n', pos);
      size_t end = nl == std::string::npos ? script.size() : nl + 1;
      if (send(fd, script.data() + pos, end - pos, MSG_NOSIGNAL) < 0) break;
      pos = end;
    }
    close(fd);
  });
  ZDconn_t* c = ZDconn_create();
  ZDprobe_entry_t* list = nullptr;
  int count = 0;
  if (zandor_probenav_list(c, nullptr, &list, &count) == 0) zandor_probenav_list_free(list, count);
  server.join();
  ZDconn_destroy(c);
  return 0;
}
