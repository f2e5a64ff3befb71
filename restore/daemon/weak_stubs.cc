// Stand-ins for the daemon's functions whose modules are not built yet. Each is weak and
// answers as the missing service would when it cannot act ("unsupported", or no value), so
// that the real definition replaces it with no edit; a stand-in goes away when its module
// lands.
//
//   tolvar_display_get_progress  the progress display: -1 (no progress shown)
#include "platform/plist/yk.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "restore/daemon/log.h"

extern "C" __attribute__((weak)) double tolvar_display_get_progress(void) { return -1.0; }
