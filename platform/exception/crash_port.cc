/*
 * Keeps a plist that maps a process number to a service name and the process's start time, and
 * answers lookups from it. Writer and reader both compare the stored start time with the one in
 * /proc, since the number alone may by now belong to another process. Each write goes through one
 * update callback, which first sweeps out entries that no longer match and then sets or removes
 * the caller's own.
 */
#include "platform/exception/crash_port.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"
#include "platform/service/service.h"

namespace orv::exc {

namespace {

constexpr char kFile[] = "/var/run/crash-ports.plist";

// Field 22 of /proc/PID/stat (after the parenthesised name, which may hold spaces); 0 when
// the process does not exist.
uint64_t start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  // The last ')' is sought because the name may itself contain one. In "7 (a) b) S 1 ..." the text
  // two characters further on starts at S, field 3, and 19 steps over spaces reach field 22.
  size_t rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  size_t pos = rp + 2;
  for (int field = 3; field < 22 && pos < s.size(); ++field) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) return 0;
    pos = sp + 1;
  }
  return pos < s.size() ? strtoull(s.c_str() + pos, nullptr, 10) : 0;
}

}  // namespace

int set_crash_port(const std::string& service) {
  // An empty name skips the check since it asks for removal.
  if (!service.empty() && !orv::service::valid_name(service)) return ORV_EINVAL;
  pid_t me = getpid();
  uint64_t start = start_ticks(me);
  return devfile::update(kFile, [&](YkMutableDictionaryRef d) {
    // Drop the entries of processes that are gone (or whose number was reused).
    std::vector<std::string> stale;
    YkIndex n = YkDictionaryGetCount(d);
    std::vector<const void*> keys(static_cast<size_t>(n)), vals(static_cast<size_t>(n));
    YkDictionaryGetKeysAndValues(d, keys.data(), vals.data());
    for (YkIndex i = 0; i < n; ++i) {
      std::string k = yk::utf8(keys[static_cast<size_t>(i)]);
      YkDictionaryRef e = yk::as_dict(vals[static_cast<size_t>(i)]);
      long long s = 0;
      YkNumberRef sn = e ? yk::get_number(e, "start") : nullptr;
      pid_t p = static_cast<pid_t>(atoi(k.c_str()));
      // An entry with no usable start counts as stale too. Keys are copied and removed after the
      // loop, which is still reading vals.
      if (!sn || !YkNumberGetValue(sn, kYkNumberLongLongType, &s) || p <= 0 ||
          start_ticks(p) != static_cast<uint64_t>(s))
        stale.push_back(k);
    }
    for (const auto& k : stale) YkDictionaryRemoveValue(d, yk::str(k).get());
    auto key = yk::str(std::to_string(me));
    if (service.empty()) {
      YkDictionaryRemoveValue(d, key.get());
      return ORV_OK;
    }
    auto e = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                 &kYkTypeDictionaryValueCallBacks));
    YkDictionarySetValue(e, yk::str("service").get(), yk::str(service).get());
    auto sn = yk::adopt(YkNumberCreateInt64(static_cast<int64_t>(start)));
    YkDictionarySetValue(e, yk::str("start").get(), sn.get());
    YkDictionarySetValue(d, key.get(), e.get());
    return ORV_OK;
  });
}

std::string crash_port_of(pid_t pid) {
  yk::Ref<YkDictionaryRef> d;
  if (devfile::load(kFile, &d) != ORV_OK || !d) return "";
  YkDictionaryRef e = yk::get_dict(d.get(), std::to_string(pid).c_str());
  if (!e) return "";
  long long s = 0;
  YkNumberRef sn = yk::get_number(e, "start");
  if (!sn || !YkNumberGetValue(sn, kYkNumberLongLongType, &s)) return "";
  uint64_t now = start_ticks(pid);
  // 0 means no such process, so it is refused even if the entry also stores 0.
  if (now == 0 || now != static_cast<uint64_t>(s)) return "";
  std::string name = yk::utf8(yk::get_string(e, "service"));
  // The name is checked again because the file can hold one that set_crash_port() never accepted.
  return orv::service::valid_name(name) ? name : "";
}

}  // namespace orv::exc
