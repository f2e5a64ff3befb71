// Stand-ins for the daemon's functions whose modules are not built yet. Each is weak and
// answers as the missing service would when it cannot act ("unsupported", or no value), so
// that the real definition replaces it with no edit; a stand-in goes away when its module
// lands.
//
//   tolvar_display_get_progress  the progress display: -1 (no progress shown)
//   rollMediaKey                 the Vomo library's key roll: 1 (the driver refuses), logged
#include "platform/plist/yk.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "restore/daemon/storage/device_services.h"

extern "C" __attribute__((weak)) double tolvar_display_get_progress(void) { return -1.0; }

extern "C" __attribute__((weak)) int rollMediaKey(const char*, const char*, const uint8_t*) {
  tolvar_log_msg("rollMediaKey: the Vomo library is not built in\n");
  return 1;
}
