#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/system/system.h"

namespace {

namespace yk = orv::yk;

constexpr char kSysctlPath[] = "/sysctl.plist";

// The value of `name` as bytes the caller receives.
bool encode(const char* name, YkTypeRef v, size_t want, std::string* out) {
  if (strcmp(name, "kern.boottime") == 0) {
    int64_t sec = 0, usec = 0;
    if (auto d = yk::as_dict(v)) {
      YkNumberGetValue(yk::get_number(d, "sec"), kYkNumberSInt64Type, &sec);
      YkNumberGetValue(yk::get_number(d, "usec"), kYkNumberSInt64Type, &usec);
    } else if (auto n = yk::as_number(v)) {
      YkNumberGetValue(n, kYkNumberSInt64Type, &sec);
    } else {
      return false;
    }
    timeval tv = {static_cast<time_t>(sec), static_cast<suseconds_t>(usec)};
    out->assign(reinterpret_cast<const char*>(&tv), sizeof tv);
    return true;
  }
  if (auto s = yk::as_string(v)) {
    *out = yk::utf8(s);
    out->push_back('\0');
    return true;
  }
  if (auto d = yk::as_data(v)) {
    out->assign(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                static_cast<size_t>(YkDataGetLength(d)));
    return true;
  }
  int64_t i = 0;
  if (auto b = yk::as_bool(v)) {
    i = YkBooleanGetValue(b) ? 1 : 0;
  } else if (auto n = yk::as_number(v)) {
    YkNumberGetValue(n, kYkNumberSInt64Type, &i);
  } else {
    return false;
  }
  bool wide = want == 8 || (want == 0 && (i < INT32_MIN || i > INT32_MAX));
  if (wide) {
    out->assign(reinterpret_cast<const char*>(&i), 8);
  } else {
    int32_t i32 = static_cast<int32_t>(i);
    out->assign(reinterpret_cast<const char*>(&i32), 4);
  }
  return true;
}

// A new value for an existing one, of the same type.
yk::Ref<YkTypeRef> decode(YkTypeRef old, const void* p, size_t len) {
  if (yk::as_string(old)) {
    std::string s(static_cast<const char*>(p), len);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return yk::Ref<YkTypeRef>::adopt(yk::str(s).release());
  }
  if (yk::as_data(old))
    return yk::Ref<YkTypeRef>::adopt(
        YkDataCreate(nullptr, static_cast<const uint8_t*>(p), static_cast<YkIndex>(len)));
  int64_t i;
  if (len == 4) {
    int32_t v;
    memcpy(&v, p, 4);
    i = v;
  } else if (len == 8) {
    memcpy(&i, p, 8);
  } else {
    return nullptr;
  }
  if (yk::as_bool(old)) return yk::retain<YkTypeRef>(i ? kYkBooleanTrue : kYkBooleanFalse);
  if (yk::as_number(old)) return yk::Ref<YkTypeRef>::adopt(YkNumberCreateInt64(i));
  return nullptr;
}

// Values the host answers when the device directory does not name them.
yk::Ref<YkTypeRef> host_default(const char* name) {
  if (strcmp(name, "hw.logicalcpu") == 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) n = 1;
    return yk::Ref<YkTypeRef>::adopt(YkNumberCreateInt64(n));
  }
  return nullptr;
}

int fail(int e) {
  errno = e;
  return -1;
}

}  // namespace

extern "C" int orv_sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp,
                                size_t newlen) {
  if (!name || (oldp && !oldlenp) || (newp && newlen == 0)) return fail(EINVAL);
  auto key = yk::str(name);
  if (!key) return fail(EINVAL);
  yk::Ref<YkDictionaryRef> all;
  if (orv::devfile::load(kSysctlPath, &all) != ORV_OK) return fail(EIO);
  YkTypeRef v = YkDictionaryGetValue(all, key);
  yk::Ref<YkTypeRef> host_value;
  if (!v && !newp) {
    host_value = host_default(name);
    v = host_value.get();
  }
  if (!v) return fail(ENOENT);
  if (oldlenp) {
    std::string bytes;
    if (!encode(name, v, oldp ? *oldlenp : 0, &bytes)) return fail(EIO);
    if (!oldp) {
      *oldlenp = bytes.size();
    } else {
      size_t n = std::min(*oldlenp, bytes.size());
      memcpy(oldp, bytes.data(), n);
      bool fits = *oldlenp >= bytes.size();
      *oldlenp = n;
      if (!fits) return fail(ENOMEM);
    }
  }
  if (newp) {
    auto nv = decode(v, newp, newlen);
    if (!nv) return fail(EINVAL);
    int e = orv::devfile::update(kSysctlPath, [&](YkMutableDictionaryRef m) {
      if (!YkDictionaryContainsKey(m, key)) return ORV_ENOENT;
      YkDictionarySetValue(m, key, nv.get());
      return ORV_OK;
    });
    if (e == ORV_ENOENT) return fail(ENOENT);
    if (e != ORV_OK) return fail(EIO);
  }
  return 0;
}
