#include "restore/daemon/bootargs.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "platform/base/errors.h"
#include "restore/daemon/device_store.h"

namespace tolvar {

bool ReadBootArgs(char* buf, size_t len) {
  memset(buf, 0, len);
  auto v = CopySysctl("kern.bootargs");
  YkStringRef s = orv::yk::as_string(v.get());
  if (s == nullptr) {
    fprintf(stderr, "sysctlbyname(kern.bootargs) -> 0: %s\n", orv_strerror(ORV_ENOENT));
    return false;
  }
  std::string text = orv::yk::utf8(s);
  if (len > 0) snprintf(buf, len, "%s", text.c_str());
  return true;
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
