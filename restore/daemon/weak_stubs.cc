// Stand-ins for the daemon's functions whose modules are not built yet. Each is weak and
// answers as the missing service would when it cannot act ("unsupported", or no value), so
// that the real definition replaces it with no edit; a stand-in goes away when its module
// lands.
//
//   tolvar_clear_ap_nonce        device services: 0xE00002C7 (unsupported), after its log line
//   tolvar_display_get_progress  the progress display: -1 (no progress shown)
#include "platform/plist/yk.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "restore/daemon/log.h"

namespace {
// The result a device service gives when the device cannot do what is asked.
constexpr uint32_t kUnsupported = 0xE00002C7;
}  // namespace

extern "C" __attribute__((weak)) int tolvar_clear_ap_nonce(YkErrorRef*) {
  tolvar_log_msg("entering %s\n", "tolvar_clear_ap_nonce");
  return static_cast<int>(kUnsupported);
}

extern "C" __attribute__((weak)) double tolvar_display_get_progress(void) { return -1.0; }
