// Simulated flash drivers behind the device registry. Programs link this library whole so
// that its drivers register at start.
//
//   "RgFlashController" (its "disk" child holds the geometry and PPN or raw properties):
//     selector 10 (keep-out lift, 28-byte input, 8-byte output) answers the status of its
//     property "keepout-status" (default 0); "keepout-result" forces the call's result
//     and "keepout-reply-size" the size of the reply.
//   "TavixNANDFTL": structure selectors 0x2001300 (u16 "superblocks"), 0x2000f00 (u16
//     "pages-per-superblock") and 0x3001a00 (u32 "lbas-per-page"); a missing property fails
//     the call with 0xe00002c7; "results" {"0x2001300": code} forces a failure.
//   "RgFlashPartitionScheme": selector 0x636f7079 ("copy") appends the line "copy" to
//     "/flash-partition.log" of the device directory; "copy-result" forces a failure.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "hardware/userclient/user_client.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk.h"
#include "platform/registry/registry.h"

namespace {

bool number_property(rg_service_t s, const char* key, int64_t* out) {
  YkStringRef k = YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8);
  YkTypeRef v = RgRegistryEntryCreateYkProperty(s, k, nullptr, 0);
  YkRelease(k);
  bool ok = v && YkGetTypeID(v) == YkNumberGetTypeID() &&
            YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, out);
  YkRelease(v);
  return ok;
}

int forced(rg_service_t s, const char* key) {
  int64_t v = 0;
  return number_property(s, key, &v) ? static_cast<int>(static_cast<uint32_t>(v)) : 0;
}

void put(void* out, size_t* out_size, const void* src, size_t n) {
  if (out == nullptr) {
    *out_size = 0;
    return;
  }
  const size_t k = n < *out_size ? n : *out_size;
  memcpy(out, src, k);
  *out_size = k;
}

rg_return_t controller_call(void* context, uint32_t selector, const uint64_t*, uint32_t,
                            const void*, size_t in_size, uint64_t*, uint32_t*, void* out,
                            size_t* out_size) {
  rg_service_t service = RgUserClientServiceOf(context);
  if (selector != 10 || in_size != 28) return kRgReturnBadArgument;
  if (int rc = forced(service, "keepout-result")) return rc;
  int64_t status = 0;
  number_property(service, "keepout-status", &status);
  uint8_t reply[8] = {0};
  const uint32_t st = static_cast<uint32_t>(status);
  memcpy(reply, &st, 4);
  int64_t size = 8;
  number_property(service, "keepout-reply-size", &size);
  put(out, out_size, reply, size >= 0 && size <= 8 ? static_cast<size_t>(size) : 8);
  return 0;
}

rg_return_t ftl_call(void* context, uint32_t selector, const uint64_t*, uint32_t, const void*,
                     size_t, uint64_t*, uint32_t*, void* out, size_t* out_size) {
  rg_service_t service = RgUserClientServiceOf(context);
  char key[16];
  snprintf(key, sizeof key, "0x%x", selector);
  YkTypeRef results = RgRegistryEntryCreateYkProperty(service, YKSTR("results"), nullptr, 0);
  if (results && YkGetTypeID(results) == YkDictionaryGetTypeID()) {
    YkStringRef k = YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8);
    const void* v = YkDictionaryGetValue(static_cast<YkDictionaryRef>(results), k);
    YkRelease(k);
    int64_t code = 0;
    if (v && YkGetTypeID(v) == YkNumberGetTypeID() &&
        YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, &code) && code) {
      YkRelease(results);
      return static_cast<int>(static_cast<uint32_t>(code));
    }
  }
  YkRelease(results);
  int64_t v = 0;
  switch (selector) {
    case 0x2001300:
    case 0x2000f00: {
      if (!number_property(service, selector == 0x2001300 ? "superblocks" : "pages-per-superblock",
                           &v))
        return kRgReturnUnsupported;
      const uint16_t x = static_cast<uint16_t>(v);
      put(out, out_size, &x, 2);
      return 0;
    }
    case 0x3001a00: {
      if (!number_property(service, "lbas-per-page", &v)) return kRgReturnUnsupported;
      const uint32_t x = static_cast<uint32_t>(v);
      put(out, out_size, &x, 4);
      return 0;
    }
    default:
      return kRgReturnBadArgument;
  }
}

rg_return_t scheme_call(void* context, uint32_t selector, const uint64_t*, uint32_t, const void*,
                        size_t, uint64_t*, uint32_t*, void*, size_t* out_size) {
  rg_service_t service = RgUserClientServiceOf(context);
  if (selector != 0x636f7079) return kRgReturnBadArgument;
  if (int rc = forced(service, "copy-result")) return rc;
  FILE* f = orv_fopen("/flash-partition.log", "a");
  if (f) {
    fprintf(f, "copy\n");
    fclose(f);
  }
  *out_size = 0;
  return 0;
}

// The three services of the flash controller share open and close; each has its own calls.
constexpr UcDriver nand_driver(const char* class_name, decltype(UcDriver::call) call) {
  return {class_name, RgUserClientOpenService,
          call,       RgUserClientCloseService,
          nullptr,    nullptr,
          nullptr,    nullptr};
}
const UcDriver kController = nand_driver("RgFlashController", controller_call);
const UcDriver kFtl = nand_driver("TavixNANDFTL", ftl_call);
const UcDriver kScheme = nand_driver("RgFlashPartitionScheme", scheme_call);

struct Registrar {
  Registrar() {
    uc_register_driver(&kController);
    uc_register_driver(&kFtl);
    uc_register_driver(&kScheme);
  }
} g_registrar;

}  // namespace
