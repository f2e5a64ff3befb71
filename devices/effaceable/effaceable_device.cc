// The simulated effaceable storage. See effaceable_device.h.
#include "devices/effaceable/effaceable_device.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_collections.h"
#include "platform/plist/yk_data.h"
#include "platform/plist/yk_ref.h"
#include "platform/plist/yk_string.h"
#include "platform/registry/user_client.h"

namespace orv::devices {

namespace {

constexpr const char* kStateFile = "/effaceable-lockers.plist";
constexpr const char* kLogFile = "/effaceable-calls.log";

void log_call(uint32_t selector, const std::string& tag) {
  FILE* f = orv_fopen(kLogFile, "a");
  if (!f) return;
  fprintf(f, "%u %s\n", selector, tag.c_str());
  fclose(f);
}

rg_return_t eff_call(void*, uint32_t selector, const uint64_t* in, uint32_t in_count, const void*,
                     size_t, uint64_t*, uint32_t* out_count, void*, size_t* out_size) {
  if (out_count) *out_count = 0;
  if (out_size) *out_size = 0;
  if (selector != 7) return kRgReturnUnsupported;
  if (in_count != 1 || !in) return kRgReturnBadArgument;
  const std::string tag = effaceable_tag_text(in[0]);
  log_call(selector, tag);
  rg_return_t result = kRgReturnSuccess;
  const int err = orv::devfile::update(kStateFile, [&](YkMutableDictionaryRef st) {
    auto key = yk::adopt(YkStringCreateWithCString(nullptr, "lockers", kYkStringEncodingUTF8));
    const void* v = YkDictionaryGetValue(st, key.get());
    if (!v || YkGetTypeID(v) != YkDictionaryGetTypeID()) {
      result = kEffaceableNotFound;
      return ORV_EAGAIN;
    }
    auto lockers =
        yk::adopt(YkDictionaryCreateMutableCopy(nullptr, 0, static_cast<YkDictionaryRef>(v)));
    auto name = yk::adopt(YkStringCreateWithCString(nullptr, tag.c_str(), kYkStringEncodingUTF8));
    if (!YkDictionaryGetValue(lockers.get(), name.get())) {
      result = kEffaceableNotFound;
      return ORV_EAGAIN;
    }
    YkDictionaryRemoveValue(lockers.get(), name.get());
    YkDictionarySetValue(st, key.get(), lockers.get());
    return ORV_OK;
  });
  if (err != ORV_OK && err != ORV_EAGAIN) return kRgReturnError;
  return result;
}

rg_return_t eff_open(rg_service_t, uint32_t, void**) { return kRgReturnSuccess; }

const RgUserClientDriver kDriver = {"TavixEffaceableStorage", eff_open, eff_call, nullptr};

struct AutoRegister {
  AutoRegister() { effaceable_register(); }
} g_auto_register;

}  // namespace

uint64_t effaceable_tag(const char* four) {
  uint64_t v = 0;
  for (int i = 0; i < 4 && four[i]; i++) v = v << 8 | static_cast<uint8_t>(four[i]);
  return v;
}

std::string effaceable_tag_text(uint64_t tag) {
  std::string s;
  for (int i = 3; i >= 0; i--) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

int effaceable_locker_read(const char* tag, std::vector<uint8_t>* out) {
  out->clear();
  yk::Ref<YkDictionaryRef> st;
  const int err = orv::devfile::load(kStateFile, &st);
  if (err != ORV_OK) return err;
  YkDictionaryRef lockers = yk::get_dict(st.get(), "lockers");
  YkDataRef d = lockers ? yk::get_data(lockers, tag) : nullptr;
  if (!d) return ORV_ENOENT;
  const uint8_t* p = YkDataGetBytePtr(d);
  out->assign(p, p + YkDataGetLength(d));
  return ORV_OK;
}

int effaceable_locker_update(const char* tag,
                             const std::function<int(std::vector<uint8_t>&)>& change) {
  const std::string host = orv::path(kStateFile);
  if (chmod(host.c_str(), 0600) != 0 && errno != ENOENT) return orv_errno();
  return orv::devfile::update(
      kStateFile,
      [&](YkMutableDictionaryRef st) -> int {
        auto key = yk::adopt(YkStringCreateWithCString(nullptr, "lockers", kYkStringEncodingUTF8));
        const void* v = YkDictionaryGetValue(st, key.get());
        auto lockers =
            (v && YkGetTypeID(v) == YkDictionaryGetTypeID())
                ? yk::adopt(
                      YkDictionaryCreateMutableCopy(nullptr, 0, static_cast<YkDictionaryRef>(v)))
                : yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                      &kYkTypeDictionaryValueCallBacks));
        auto name = yk::adopt(YkStringCreateWithCString(nullptr, tag, kYkStringEncodingUTF8));
        if (!lockers || !name) return ORV_ENOMEM;
        std::vector<uint8_t> bytes;
        if (YkDataRef old = yk::as_data(YkDictionaryGetValue(lockers.get(), name.get()))) {
          const uint8_t* p = YkDataGetBytePtr(old);
          bytes.assign(p, p + YkDataGetLength(old));
        }
        const int e = change(bytes);
        if (e != ORV_OK) return e;
        auto data =
            yk::adopt(YkDataCreate(nullptr, bytes.data(), static_cast<YkIndex>(bytes.size())));
        if (!data) return ORV_ENOMEM;
        YkDictionarySetValue(lockers.get(), name.get(), data.get());
        YkDictionarySetValue(st, key.get(), lockers.get());
        return ORV_OK;
      },
      orv::devfile::Flush::kDurable, 0600);
}

void effaceable_register() {
  static bool done = false;
  if (done) return;
  done = true;
  RgUserClientRegisterDriver(&kDriver);
}

}  // namespace orv::devices
