#include "restore/daemon/bootargs.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "platform/base/errors.h"

namespace tolvar {

bool ReadBootArgs(char* buf, size_t len) {
  memset(buf, 0, len);
  return false;
}

const char* CachedBootArgs() {
  static std::mutex mu;
  static char cache[kBootArgsSize];
  std::lock_guard<std::mutex> g(mu);
  if (cache[0] == '\0') ReadBootArgs(cache, sizeof(cache));
  return cache;
}

bool BootArgsContain(const char* word) {
  char buf[kBootArgsSize];
  if (!ReadBootArgs(buf, sizeof(buf))) return false;
  return strstr(buf, word) != nullptr;
}

}  // namespace tolvar
