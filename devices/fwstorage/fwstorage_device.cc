// The simulated NOR behind "TavixOrdlNORAccess". See fwstorage_device.h.
#include "devices/fwstorage/fwstorage_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/registry/user_client.h"

namespace orv::devices {

namespace {

constexpr const char* kDir = "/ordl-nor";
constexpr const char* kBootFile = "/ordl-nor/boot.bin";
constexpr const char* kFirmwareFile = "/ordl-nor/firmware.bin";
constexpr const char* kLogFile = "/ordl-nor/calls.log";
constexpr const char* kFailFile = "/ordl-nor/fail";

std::string type_text(const uint8_t* p, size_t n) {
  if (n < 20) return "????";
  // The header's fifth word, little-endian; its characters most significant first.
  uint32_t t =
      uint32_t(p[16]) | uint32_t(p[17]) << 8 | uint32_t(p[18]) << 16 | uint32_t(p[19]) << 24;
  std::string s;
  for (int i = 3; i >= 0; i--) {
    char c = static_cast<char>((t >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

rg_return_t nor_call(void*, uint32_t selector, const uint64_t*, uint32_t, const void* in_struct,
                     size_t in_size, uint64_t*, uint32_t* out_count, void*, size_t* out_size) {
  if (out_count) *out_count = 0;
  if (out_size) *out_size = 0;
  if (selector > 1) return kRgReturnUnsupported;
  if (in_struct == nullptr || in_size == 0) return kRgReturnBadArgument;
  mkdir(orv::path(kDir).c_str(), 0755);
  const auto* bytes = static_cast<const uint8_t*>(in_struct);
  if (FILE* log = orv_fopen(kLogFile, "a")) {
    fprintf(log, "%u %s %zu\n", selector, type_text(bytes, in_size).c_str(), in_size);
    fclose(log);
  }
  if (access(orv::path(kFailFile).c_str(), F_OK) == 0) return kRgReturnError;
  FILE* f = orv_fopen(selector == 0 ? kBootFile : kFirmwareFile, selector == 0 ? "wb" : "ab");
  if (f == nullptr) return kRgReturnError;
  bool ok = fwrite(bytes, 1, in_size, f) == in_size;
  ok = (fclose(f) == 0) && ok;
  return ok ? kRgReturnSuccess : kRgReturnError;
}

rg_return_t nor_open(rg_service_t, uint32_t, void**) { return kRgReturnSuccess; }

const RgUserClientDriver kDriver = {"TavixOrdlNORAccess", nor_open, nor_call, nullptr};

struct AutoRegister {
  AutoRegister() { fwstorage_register(); }
} g_auto_register;

}  // namespace

void fwstorage_register() {
  static bool done = false;
  if (done) return;
  done = true;
  RgUserClientRegisterDriver(&kDriver);
}

}  // namespace orv::devices
