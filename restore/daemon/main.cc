// tolvar: the restore daemon. Without arguments it is the monitor, with "-server" the
// server; see monitor.h and server.h.
#include <stdio.h>
#include <string.h>

#include "container/rawdev/fd_dev.h"
#include "container/volume/velk_register.h"
#include "devices/bandlift/bandlift_sim.h"
#include "platform/base/cli.h"
#include "restore/daemon/checkpoint/checkpoint.h"
#include "restore/daemon/host/framing.h"
#include "restore/daemon/host/server.h"
#include "restore/daemon/monitor.h"

namespace {
const char kCliUsage[] =
    "usage: tolvar [-server]\n"
    "The restore daemon: without arguments the monitor, with -server the server that\n"
    "answers the host on 127.0.0.1 (ORVANE_TOLVAR_PORT).\n"
    "  -server    run the server\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  fd_dev_register();    // devices are opened through the raw device layer
  bandlift_ops_register(devices_bandlift_library());  // the baseband updater library
  if (const int s_ = orv::cli_standard_options(argc, argv, "tolvar", kCliUsage); s_ >= 0) return s_;
  checkpoint_purpose_t purpose = tolvar::ChoosePurpose();
  if (argc > 2 || (argc == 2 && strcmp(argv[1], "-server") != 0)) {
    fprintf(stderr, "usage: %s [-server]", argv[0]);
    return 1;
  }
  if (argc == 1) tolvar::RunMonitor(argv[0], purpose);
  checkpoint_engine_t* engine = checkpoint_engine_init(purpose, CHECKPOINT_ENGINE_MAIN, 0);
  if (engine == nullptr) {
    fprintf(stderr, "%s: failed to initialize checkpointing engine\n", argv[0]);
    return 1;
  }
  tolvar::FixAllocatorThresholds();  // large frames give their memory back
  int status = tolvar::RunServer(argv[0], engine);
  fflush(stdout);
  return status;
}
