#include "restore/daemon/base/device_info.h"

#include <string.h>

#include <mutex>

#include "platform/base/errors.h"
#include "platform/system/system.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/registry_util.h"

using orv::yk::adopt;
using orv::yk::Ref;

namespace tolvar {
namespace {

Ref<YkStringRef> LookUpSerialNumber() {
  // Looked up once: a simulated device without the platform expert never gets one.
  RgHolder e(FindServiceByClass("RgPlatformExpertDevice"));
  if (!e) {
    tolvar_log_msg("unable to find RgPlatformExpertDevice service\n");
    return orv::yk::retain(YKSTR(""));
  }
  auto prop = CopyProperty(e.get(), "RgPlatformSerialNumber");
  YkTypeRef v = prop.get();
  if (YkStringRef s = orv::yk::as_string(v)) return orv::yk::retain(s);
  if (YkDataRef d = orv::yk::as_data(v)) {
    size_t n = strnlen(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                       static_cast<size_t>(YkDataGetLength(d)));
    auto s = adopt(YkStringCreateWithBytes(kYkAllocatorDefault, YkDataGetBytePtr(d),
                                           static_cast<YkIndex>(n), kYkStringEncodingUTF8, false));
    if (s) return s;
  }
  return nullptr;
}

}  // namespace

}  // namespace tolvar

extern "C" YkStringRef tolvar_create_udid_string(void) {
  static std::mutex mu;
  static YkStringRef cached = nullptr;
  std::lock_guard<std::mutex> g(mu);
  if (cached == nullptr) {
    YkTypeRef answer = QuerilCopyAnswer(YKSTR("UniqueDeviceID"), nullptr);
    if (answer != nullptr && YkGetTypeID(answer) == YkStringGetTypeID())
      cached = static_cast<YkStringRef>(answer);
    else
      YkRelease(answer);
  }
  return cached != nullptr ? static_cast<YkStringRef>(YkRetain(cached)) : nullptr;
}

namespace tolvar {

// The serial number is fixed for the life of the system: kept after the first success.
Ref<YkStringRef> CopySerialNumber() {
  static std::mutex mu;
  static YkStringRef cached = nullptr;
  std::lock_guard<std::mutex> g(mu);
  if (cached != nullptr) return orv::yk::retain(cached);
  auto s = LookUpSerialNumber();
  if (s && YkStringGetLength(s) > 0) cached = orv::yk::retain(s.get()).release();
  return s;
}

// The model is fixed for the life of the system: read once, kept after the first success.
Ref<YkStringRef> CopyHardwareModel() {
  static std::mutex mu;
  static YkStringRef cached = nullptr;
  std::lock_guard<std::mutex> g(mu);
  if (cached != nullptr) return orv::yk::retain(cached);
  char model[128] = {};
  size_t len = sizeof(model) - 1;
  if (orv_sysctlbyname("hw.model", model, &len, nullptr, 0) != 0) {
    tolvar_log_msg("sysctlybyname for hw.model failed: %s\n", orv_strerror(orv_errno()));
    return orv::yk::retain(YKSTR("unknown"));
  }
  cached = YkStringCreateWithCString(kYkAllocatorDefault, model, kYkStringEncodingUTF8);
  if (cached == nullptr) return orv::yk::retain(YKSTR("unknown"));
  return orv::yk::retain(cached);
}

Ref<YkTypeRef> CopyIMEI() {
  RgHolder e(FindServiceByName("baseband"));
  if (!e) {
    tolvar_log_msg("unable to find baseband service\n");
    return nullptr;
  }
  auto prop = CopyProperty(e.get(), "device-imei");
  YkDataRef d = orv::yk::as_data(prop.get());
  if (d == nullptr) {
    tolvar_log_msg("unable to find device-imei property\n");
    return nullptr;
  }
  size_t n = strnlen(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                     static_cast<size_t>(YkDataGetLength(d)));
  return adopt<YkTypeRef>(YkStringCreateWithBytes(kYkAllocatorDefault, YkDataGetBytePtr(d),
                                                  static_cast<YkIndex>(n), kYkStringEncodingUTF8,
                                                  false));
}

namespace {

// The first `width` bytes of a data property as a little-endian integer.
void AddInteger(YkMutableDictionaryRef out, YkDictionaryRef chosen, const char* prop,
                YkStringRef key, size_t width) {
  YkTypeRef v = YkDictionaryGetValue(chosen, YkStringMakeConstant(prop));
  if (v == nullptr) {
    tolvar_log_msg("unable to lookup %s property\n", prop);
    return;
  }
  YkDataRef d = orv::yk::as_data(v);
  if (d == nullptr) {
    tolvar_log_msg("%s property is not a YkData\n", prop);
    return;
  }
  size_t len = static_cast<size_t>(YkDataGetLength(d));
  if (len < width) {
    tolvar_log_msg("could not create YkNumber for %s\n", prop);
    return;
  }
  const uint8_t* b = YkDataGetBytePtr(d);
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) value |= static_cast<uint64_t>(b[i]) << (8 * i);
  Ref<YkNumberRef> num;
  if (width == 4) {
    int32_t v32 = static_cast<int32_t>(value);
    num = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &v32));
  } else {
    int64_t v64 = static_cast<int64_t>(value);
    num = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt64Type, &v64));
  }
  if (!num) {
    tolvar_log_msg("could not create YkNumber for %s\n", prop);
    return;
  }
  YkDictionarySetValue(out, key, num);
}

}  // namespace

Ref<YkTypeRef> CopyHardwareInfo() {
  auto out = adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
  RgHolder entry(RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/chosen"));
  YkMutableDictionaryRef props = nullptr;
  if (entry) RgRegistryEntryCreateYkProperties(entry.get(), &props, kYkAllocatorDefault, 0);
  auto chosen = adopt(static_cast<YkDictionaryRef>(props));
  if (!chosen) {
    tolvar_log_msg("unable to find 'chosen' registry entry\n");
    return adopt<YkTypeRef>(out.release());
  }
  AddInteger(out, chosen, "chip-id", YKSTR("ChipID"), 4);
  AddInteger(out, chosen, "board-id", YKSTR("BoardID"), 4);
  AddInteger(out, chosen, "unique-chip-id", YKSTR("UniqueChipID"), 8);
  YkTypeRef dev = YkDictionaryGetValue(chosen, YKSTR("development-cert"));
  if (dev == nullptr) {
    tolvar_log_msg("unable to lookup development-cert property\n");
  } else if (YkDataRef d = orv::yk::as_data(dev); d == nullptr || YkDataGetLength(d) < 1) {
    tolvar_log_msg("development-cert is not a YkData");
  } else {
    YkDictionarySetValue(out, YKSTR("ProductionMode"),
                         YkDataGetBytePtr(d)[0] == 0 ? kYkBooleanTrue : kYkBooleanFalse);
  }
  return adopt<YkTypeRef>(out.release());
}

}  // namespace tolvar
