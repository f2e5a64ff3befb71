// tunnelrelay: started by the service manager with the named sockets "notify", "socks" and,
// optionally, "ctrl" (without it, the host comes through the USB service-tunnel library's
// services); runs until stopped. Exit status 1 when a listener is missing.
#include <signal.h>
#include <stdio.h>

#include <memory>

#include "platform/base/cli.h"
#include "services/relay/relay_log.h"
#include "services/relay/relay_service.h"
#include "services/relay/rp_socket.h"
#include "services/relay/tethra_service.h"

using namespace orv::relay;

namespace {
const char kCliUsage[] =
    "usage: tunnelrelay\n"
    "The reverse proxy to the host computer, started by the service manager with the\n"
    "sockets \"notify\", \"socks\" and \"ctrl\" (without \"ctrl\", through the USB\n"
    "service tunnel's services); runs until stopped.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
// The system log has the record; whoever started the program by hand sees the reason too.
int refused(const char* why) {
  fprintf(stderr,
          "tunnelrelay: %s (the service manager starts tunnelrelay with its sockets \"notify\", "
          "\"socks\" and, without the USB service tunnel, \"ctrl\")\n",
          why);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_options(argc, argv, "tunnelrelay", "", nullptr, kCliUsage); s_ >= 0)
    return s_;
  signal(SIGPIPE, SIG_IGN);
  const DeviceAnswers answers = read_device_answers();
  set_console_logging(answers.internal_build);
  int notify_fd = get_initra_socket("notify");
  if (notify_fd < 0) {
    RLOG(kError, "notify socket checkin failed\n");
    return refused("notify socket checkin failed");
  }
  int socks_fd = get_initra_socket("socks");
  if (socks_fd < 0) {
    RLOG(kError, "socks socket checkin failed\n");
    return refused("socks socket checkin failed");
  }
  // With "ctrl" the host's data connections reach our own loopback listener; without it
  // both come through the USB service tunnel.
  RPSocketRef ctrl, conn;
  int ctrl_fd = get_initra_socket("ctrl");
  if (ctrl_fd >= 0) {
    ctrl = std::make_shared<RPSocket>(ctrl_fd);
    conn = RPCreateSocketAcceptingWithAddress();
    if (!conn) {
      RLOG(kError, "no conn listener\n");
      return refused("no conn listener");
    }
  } else {
    ctrl = RPSocket_tethra_service(kTunnelCtrlService);
    if (!ctrl) {
      RLOG(kError, "no ctrl listener\n");
      return refused("no ctrl listener");
    }
    conn = RPSocket_tethra_service(kTunnelConnService);
    if (!conn) {
      RLOG(kError, "no conn listener\n");
      return refused("no conn listener");
    }
  }
  const bool check = !answers.internal_build && answers.production_fused;
  Relay relay(std::make_shared<RPSocket>(notify_fd), std::make_shared<RPSocket>(socks_fd), ctrl,
              conn, check);
  relay.run();
}
