#include "devices/accessory/accessory_manager.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/plist/yk.h"
#include "platform/registry/registry.h"
#include "platform/registry/user_client.h"

namespace {

YkTypeRef property(rg_service_t s, const char* key) {
  YkStringRef k = YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8);
  YkTypeRef v = RgRegistryEntryCreateYkProperty(s, k, nullptr, 0);
  YkRelease(k);
  return v;
}

bool number(rg_service_t s, const char* key, int64_t* out) {
  YkTypeRef v = property(s, key);
  const bool ok = v && YkGetTypeID(v) == YkNumberGetTypeID() &&
                  YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, out);
  YkRelease(v);
  return ok;
}

void log_challenge(rg_service_t s, uint64_t key, const uint8_t* bytes, size_t n) {
  int64_t port = 0;
  number(s, "PortNumber", &port);
  std::string line =
      "challenge port=" + std::to_string(port) + " key=" + std::to_string(key) + " bytes=";
  char h[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(h, sizeof h, "%02x", bytes[i]);
    line += h;
  }
  line += "\n";
  const int fd = orv_open("/accessory-calls.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

rg_return_t am_open(rg_service_t service, uint32_t type, void** context) {
  int64_t forced = 0;
  if (number(service, "open-result", &forced) && forced != 0)
    return static_cast<rg_return_t>(forced);
  return RgUserClientOpenService(service, type, context);
}

rg_return_t am_call(void* context, uint32_t selector, const uint64_t* in, uint32_t in_count,
                    const void* in_struct, size_t in_size, uint64_t*, uint32_t* out_count,
                    void* out_struct, size_t* out_size) {
  if (out_count) *out_count = 0;
  rg_service_t service = RgUserClientServiceOf(context);
  if (selector != kAccessoryAuthChallengeSelector) return kRgReturnUnsupported;
  if (in_count != 1 || !in || in_size != 8 || !in_struct || !out_struct || !out_size ||
      *out_size < 16)
    return kRgReturnBadArgument;
  log_challenge(service, in[0], static_cast<const uint8_t*>(in_struct), in_size);
  int64_t forced = 0;
  if (number(service, "challenge-result", &forced) && forced != 0)
    return static_cast<rg_return_t>(forced);
  YkTypeRef keys = property(service, "auth-keys");
  rg_return_t rc = kRgReturnBadArgument;
  if (keys && YkGetTypeID(keys) == YkArrayGetTypeID() &&
      in[0] < static_cast<uint64_t>(YkArrayGetCount(static_cast<YkArrayRef>(keys)))) {
    const void* key =
        YkArrayGetValueAtIndex(static_cast<YkArrayRef>(keys), static_cast<YkIndex>(in[0]));
    if (YkGetTypeID(key) == YkDataGetTypeID()) {
      YkDataRef d = static_cast<YkDataRef>(key);
      unsigned char mac[32];
      unsigned int mac_len = 0;
      if (HMAC(EVP_sha256(), YkDataGetBytePtr(d), static_cast<int>(YkDataGetLength(d)),
               static_cast<const unsigned char*>(in_struct), in_size, mac, &mac_len)) {
        memcpy(out_struct, mac, 16);
        *out_size = 16;
        rc = 0;
      }
    }
  }
  YkRelease(keys);
  return rc;
}

const RgUserClientDriver kDriver = {"RgAccessoryManager", am_open, am_call,
                                    RgUserClientCloseService};

struct AutoRegister {
  AutoRegister() { orv::devices::accessory_manager_register(); }
} g_auto_register;

}  // namespace

namespace orv::devices {

void accessory_manager_register() {
  static std::once_flag once;
  std::call_once(once, [] { RgUserClientRegisterDriver(&kDriver); });
}

}  // namespace orv::devices
