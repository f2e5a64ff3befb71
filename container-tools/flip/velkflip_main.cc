// velkflip: turns a volume whose root directory holds an image of another container into that
// image's volume, in place.
#include "container-tools/flip/velkflip.h"
#include "container/core/nxlog.h"
#include "container/rawdev/fd_dev.h"
#include "container/volume/velk_register.h"
#include "platform/base/cli.h"
#include "platform/base/sysroot.h"

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  fd_dev_register();    // devices are opened through the raw device layer
  if (const int s = orv::cli_standard_options(argc, argv, "velkflip", orv::velkflip::usage); s >= 0)
    return s;
  orv::velkflip::Options options;
  int s = orv::velkflip::parse_options(argc, argv, &options);
  if (s != 0) return s;
  // The container library's trace goes to the program's log and shows only on a failure (the
  // option letters are fixed: there is no -v).
  nxlog_quiet_unless_failed(orv::path("/var/log/velkflip.log").c_str());
  return orv::velkflip::flip(options);
}
