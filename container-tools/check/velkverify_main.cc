// velkverify: checks a container on a device, an image file or a special-device directory.
//
// The container library's trace lines (its mount's "function:line: ..." lines) go to
// /var/log/velkverify.log and reach standard error only with -d or when the check fails; the
// checker's own lines and reports are printed as always.
#include <string.h>

#include "container-tools/check/velkverify_entry.h"
#include "container/core/nxlog.h"
#include "container/rawdev/fd_dev.h"
#include "container/volume/velk_register.h"
#include "platform/base/sysroot.h"

namespace {

// -d or --debug among the options (no option takes an argument, so every word before the
// operand that starts with one '-' is a cluster of option letters).
bool debug_asked(int argc, char** argv) {
  for (int k = 1; k < argc; k++) {
    const char* a = argv[k];
    if (strcmp(a, "--") == 0) break;
    if (strcmp(a, "--debug") == 0) return true;
    if (a[0] == '-' && a[1] != '-' && strchr(a + 1, 'd')) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  fd_dev_register();    // devices are opened through the raw device layer
  if (!debug_asked(argc, argv))
    nxlog_quiet_unless_failed(orv::path("/var/log/velkverify.log").c_str());
  return velkverify_main(argc, argv);
}
