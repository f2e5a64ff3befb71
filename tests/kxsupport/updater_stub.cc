// A loaded updater library's use of the support library: every call is resolved from the
// loading executable at load time.
#include <stdlib.h>
#include <string.h>

#include "restore/support/kxsupport/kxsupport.h"

extern "C" __attribute__((visibility("default"))) int kx_stub_run(char* out, size_t out_size);

int kx_stub_run(char* out, size_t out_size) {
  // Hex, Base64 and a SHA-256 through the host's functions.
  YkDataRef bytes = KxSupportCopyDataFromAsciiEncodedHex(nullptr, "0x616263", 8);
  if (!bytes) return 1;
  YkStringRef b64 = nullptr;
  int rc = KxSupportBase64Encode(nullptr, bytes, &b64);
  uint8_t digest[32];
  if (rc == 0) rc = KxSupportDigestSha256(YkDataGetBytePtr(bytes), 3, digest);
  char* hex = nullptr;
  size_t hex_len = 0;
  if (rc == 0) rc = KxSupportCommonCopyHexStringFromData(digest, 4, &hex, &hex_len);
  if (rc == 0) {
    char* b64_text = nullptr;
    size_t b64_len = 0;
    rc = KxSupportCreateCStringFromYkString(b64, &b64_text, &b64_len);
    if (rc == 0) {
      snprintf(out, out_size, "%s %s %s", b64_text, hex,
               YkStringGetCStringPtr(KxSupportPlatformGetSimplePlatformInfoString(),
                                     kYkStringEncodingUTF8));
      KxSupportSafeFree(b64_text);
    }
  }
  KxSupportSafeFree(hex);
  KxSupportSafeRelease(b64);
  KxSupportSafeRelease(bytes);
  return rc;
}
