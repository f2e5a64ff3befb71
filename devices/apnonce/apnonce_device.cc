#include "devices/apnonce/apnonce_device.h"

#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"

namespace orv::devices {
namespace {

rg_return_t apnonce_open(rg_service_t, uint32_t type, void**) {
  return type == 0 ? kRgReturnSuccess : kRgReturnBadArgument;
}

rg_return_t apnonce_call(void*, uint32_t selector, const uint64_t*, uint32_t in_count, const void*,
                         size_t in_size, uint64_t*, uint32_t* out_count, void*, size_t* out_size) {
  if (selector != kApNonceClearSelector) return kRgReturnUnsupported;
  if (in_count != 0 || in_size != 0 || (out_count && *out_count) || (out_size && *out_size))
    return kRgReturnBadArgument;
  rg_return_t result = kRgReturnSuccess;
  int err = devfile::update(kApNonceState, [&](YkMutableDictionaryRef st) {
    if (YkNumberRef forced = yk::as_number(YkDictionaryGetValue(st, YKSTR("clear-result")))) {
      int64_t v = 0;
      YkNumberGetValue(forced, kYkNumberSInt64Type, &v);
      result = static_cast<rg_return_t>(v);
      return ORV_EAGAIN;  // nothing changes
    }
    int64_t count = 0;
    if (YkNumberRef n = yk::as_number(YkDictionaryGetValue(st, YKSTR("clear-count"))))
      YkNumberGetValue(n, kYkNumberSInt64Type, &count);
    count++;
    auto num = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &count));
    YkDictionarySetValue(st, YKSTR("clear-count"), num.get());
    YkDictionaryRemoveValue(st, YKSTR("nonce"));
    return ORV_OK;
  });
  if (err != ORV_OK && err != ORV_EAGAIN) return kRgReturnError;
  return result;
}

const RgUserClientDriver kDriver = {kApNonceClass, apnonce_open, apnonce_call, nullptr};

struct AutoRegister {
  AutoRegister() { apnonce_register(); }
} g_auto_register;

}  // namespace

void apnonce_register() {
  static bool done = false;
  if (done) return;
  done = true;
  RgUserClientRegisterDriver(&kDriver);
}

}  // namespace orv::devices
