// Logging and the device settings of the gas-gauge library. See gasgauge.h.
#include <stdarg.h>
#include <stdio.h>

#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_collections.h"
#include "platform/plist/yk_number.h"
#include "platform/plist/yk_ref.h"
#include "platform/syslog/syslog.h"
#include "restore/support/gasgauge/gasgauge.h"

namespace yk = orv::yk;

namespace orv::gasgauge {

uint32_t g_log_suppression = 0;

namespace {
constexpr const char* kPreferencesFile = "/preferences.plist";
constexpr const char* kDomain = "com.tavix.gasgauge";
}  // namespace

YkTypeRef copy_preference(const char* key) {
  yk::Ref<YkDictionaryRef> all;
  if (devfile::load(kPreferencesFile, &all) != ORV_OK || !all) return nullptr;
  YkDictionaryRef domain = yk::get_dict(all.get(), kDomain);
  if (!domain) return nullptr;
  auto k = yk::str(key);
  YkTypeRef v = YkDictionaryGetValue(domain, k.get());
  if (v) YkRetain(v);
  return v;
}

bool unseal_key(uint16_t* word1, uint16_t* word2) {
  auto v = yk::adopt(copy_preference("UnsealKey"));
  if (!v || YkGetTypeID(v.get()) != YkArrayGetTypeID()) return false;
  auto arr = static_cast<YkArrayRef>(v.get());
  if (YkArrayGetCount(arr) != 2) return false;
  int64_t w[2];
  for (int i = 0; i < 2; i++) {
    YkTypeRef e = YkArrayGetValueAtIndex(arr, i);
    if (YkGetTypeID(e) != YkNumberGetTypeID() ||
        !YkNumberGetValue(static_cast<YkNumberRef>(e), kYkNumberSInt64Type, &w[i]) || w[i] < 0 ||
        w[i] > 0xFFFF)
      return false;
  }
  *word1 = static_cast<uint16_t>(w[0]);
  *word2 = static_cast<uint16_t>(w[1]);
  return true;
}

}  // namespace orv::gasgauge

extern "C" {

void dolog(int level, const char* format, ...) {
  if (level == 6 || orv::gasgauge::g_log_suppression != 0 || !format) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

void asllog(int level, const char* format, ...) {
  if (!format) return;
  va_list ap;
  va_start(ap, format);
  orv_vsyslog(level, "com.tavix.TavixHDQGasGauge", format, ap);
  va_end(ap);
}

}  // extern "C"
