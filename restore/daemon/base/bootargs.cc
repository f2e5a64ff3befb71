#include "restore/daemon/base/bootargs.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "platform/base/errors.h"
#include "platform/system/system.h"

namespace tolvar {

bool ReadBootArgs(char* buf, size_t len) {
  memset(buf, 0, len);
  if (len == 0) return false;
  size_t n = len - 1;  // keep the terminating zero
  if (orv_sysctlbyname("kern.bootargs", buf, &n, nullptr, 0) != 0 && errno != ENOMEM) {
    fprintf(stderr, "sysctlbyname(kern.bootargs) -> 0: %s\n", orv_strerror(orv_errno()));
    memset(buf, 0, len);
    return false;
  }
  buf[len - 1] = '\0';
  return true;
}

const char* CachedBootArgs() {
  static std::mutex mu;
  static char cache[kBootArgsSize];
  static bool loaded = false;
  std::lock_guard<std::mutex> g(mu);
  // Read once, also when empty or unreadable (boot arguments do not change while the system
  // runs), so that a tool started later does not read them again.
  if (!loaded) {
    ReadBootArgs(cache, sizeof(cache));
    loaded = true;
  }
  return cache;
}

bool BootArgsContain(const char* word) {
  char buf[kBootArgsSize];
  if (!ReadBootArgs(buf, sizeof(buf))) return false;
  return strstr(buf, word) != nullptr;
}

}  // namespace tolvar
