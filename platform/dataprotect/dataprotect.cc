#include "platform/dataprotect/dataprotect.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"

namespace {

// The device path of what the descriptor names, or "" when it lies outside the device
// directory.
std::string DevicePath(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char host[PATH_MAX + 1];
  const ssize_t n = readlink(link, host, PATH_MAX);
  if (n <= 0) return "";
  std::string p(host, static_cast<size_t>(n));
  const char* root = orv_sysroot();
  if (root == nullptr) return p[0] == '/' ? p : "";
  char real[PATH_MAX + 1];
  std::string top = realpath(root, real) != nullptr ? real : root;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  if (p == top) return "/";
  if (p.compare(0, top.size(), top) != 0 || p.size() <= top.size() || p[top.size()] != '/')
    return "";
  return p.substr(top.size());
}

}  // namespace

extern "C" int orv_fs_protection_level(int fd) {
  if (fd < 0) return -1;
  std::string p = DevicePath(fd);
  if (p.empty()) return -1;
  orv::yk::Ref<YkDictionaryRef> all;
  if (orv::devfile::load("/preferences.plist", &all) != 0 || !all) return -1;
  YkDictionaryRef domain = orv::yk::get_dict(all.get(), ORV_DATAPROTECT_DOMAIN);
  if (domain == nullptr) return -1;
  for (;;) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return -1;
    p.resize(slash == 0 ? 1 : slash);
    YkNumberRef v = orv::yk::get_number(domain, p.c_str());
    int64_t level = 0;
    if (v != nullptr && YkNumberGetValue(v, kYkNumberSInt64Type, &level))
      return level < INT_MIN || level > INT_MAX ? -1 : static_cast<int>(level);
    if (p == "/") return -1;
  }
}
