// Stand-ins for the firmware updaters not built yet: each fails with error 7, so that a run
// never reports firmware as written when it was not. The real updaters replace them.
#include "restore/daemon/error.h"
#include "restore/daemon/firmware/firmware_update.h"
#include "restore/daemon/log.h"

#define STANDIN(name)                                                                         \
  extern "C" __attribute__((weak)) bool name(YkDictionaryRef,                                 \
                                             const tolvar_firmware_update_callbacks_t*, void*, \
                                             YkErrorRef* error) {                             \
    tolvar_log_msg("entering %s\n", #name);                                                   \
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr,                   \
                                   "%s: updater not available", #name);                       \
    return false;                                                                             \
  }

STANDIN(update_Vorn)
