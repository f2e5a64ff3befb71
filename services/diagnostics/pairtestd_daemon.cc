// pairtestd: the diagnostics relay service of the wrist device.
//
//   pairtestd
//
// Listens on the named service "com.tavix.pairtestd" (the socket handed over by the service
// manager under that name, else the device directory's service path), relays between the
// admitted local client and the paired phone on the relay's messaging channel, and answers
// "wakeDevice" from the key bag's state. Log lines go to standard error. Runs until its
// listening socket fails (exit 1).
#include <signal.h>
#include <stdio.h>

#include <mutex>

#include "devices/pairedphone/paired_link.h"
#include "devices/pairedphone/paired_phone.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/service/service.h"
#include "services/diagnostics/pairtestd_listener.h"

namespace {
const char kCliUsage[] =
    "usage: pairtestd\n"
    "The pairing diagnostics daemon on \"com.tavix.pairtestd\" (started by the service manager).\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "pairtestd", kCliUsage); s_ >= 0)
    return s_;
  using namespace orv::pairtestd;
  namespace phone = orv::devices::pairedphone;
  if (argc != 1) {
    fprintf(stderr, "usage: pairtestd\n");
    return orv::kUsageStatus;
  }
  signal(SIGPIPE, SIG_IGN);
  static std::mutex log_lock;
  Logger logger = [](const std::string& line) {
    std::lock_guard<std::mutex> g(log_lock);
    fprintf(stderr, "pairtestd: %s\n", line.c_str());
    fflush(stderr);
  };
  int listen_fd = -1;
  const int rc = orv::service::orv_service_check_in(kServiceName, &listen_fd);
  if (rc != ORV_OK) {
    logger(std::string("cannot listen on ") + kServiceName + ": " + orv_strerror(rc));
    return 1;
  }
  phone::PairedLink link(logger);
  phone::DeviceKeyBag keybag;
  phone::RecordingLauncher launcher;
  auto manager = std::make_shared<DAPQJMessageManager>(&link, logger);
  link.attach(manager.get());
  link.start();
  auto delegate = std::make_shared<RELQServiceDelegate>(manager, &keybag, &launcher, logger);
  manager->set_delegate(delegate);
  logger(std::string("listening on ") + kServiceName);
  serve(listen_fd, delegate.get(), logger);
  return 1;
}
