// Helpers shared by the boot-image writer's files.
#pragma once

#include "platform/plist/yk.h"
#include "restore/daemon/base/registry_util.h"

namespace tolvar::vorn {

// *out = {"BNCN": the chosen node's "boot-nonce"} (a new reference). Strict: a missing node
// or nonce, or a failed dictionary, creates the error and returns -1. Lenient: the same is
// only logged, *out stays null and 0 is returned.
int copy_restore_info(const char* func, bool strict, YkErrorRef* error, YkDictionaryRef* out);

}  // namespace tolvar::vorn
