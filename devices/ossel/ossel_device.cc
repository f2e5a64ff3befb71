// Simulated secure co-processor (see ossel_device.h).
#include "devices/ossel/ossel_device.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"

namespace orv::devices {
namespace {

namespace yk = orv::yk;

constexpr const char* kStateFile = "/ossel-state.plist";
constexpr const char* kCallLog = "/ossel-calls.log";
constexpr size_t kMaxObjectSize = 1 << 20;
constexpr size_t kMaxArt = 2048;
constexpr size_t kXartEntries = 48;
constexpr uint32_t kMaxCategories = 64;
constexpr uint32_t kMaxTests = 256;

constexpr rg_return_t kNotReady = static_cast<rg_return_t>(0xE00002D8);

struct Call {
  uint32_t selector;
  const uint64_t* in;
  uint32_t in_count;
  const uint8_t* in_struct;
  size_t in_size;
  uint64_t* out;
  uint32_t* out_count;
  uint8_t* out_struct;
  size_t* out_size;

  uint64_t arg(uint32_t i) const { return i < in_count ? in[i] : 0; }
  bool put_scalars(std::initializer_list<uint64_t> values) const {
    if (!out || *out_count < values.size()) return false;
    uint32_t n = 0;
    for (uint64_t v : values) out[n++] = v;
    *out_count = n;
    return true;
  }
  bool put_bytes(const uint8_t* p, size_t n) const {
    if (n == 0) {
      *out_size = 0;
      return true;
    }
    if (!out_struct || *out_size < n) return false;
    std::memcpy(out_struct, p, n);
    *out_size = n;
    return true;
  }
};

YkStringRef key(const char* k) { return YkStringMakeConstant(k); }

void set(YkMutableDictionaryRef d, const char* k, YkTypeRef v) {
  YkDictionarySetValue(d, key(k), v);
}

yk::Ref<YkNumberRef> num(int64_t v) {
  return yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v));
}

int64_t get_int(YkDictionaryRef d, const char* k, int64_t dflt) {
  YkNumberRef n = yk::get_number(d, k);
  int64_t v = dflt;
  if (n) YkNumberGetValue(n, kYkNumberSInt64Type, &v);
  return v;
}

std::string code_name(uint64_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<char>((code >> shift) & 0xFF));
  return s;
}

uint64_t name_code(const std::string& s) {
  uint64_t c = 0;
  for (size_t i = 0; i < 4; ++i) c = (c << 8) | static_cast<uint8_t>(i < s.size() ? s[i] : ' ');
  return c;
}

void log_call(const Call& c) {
  int fd = orv_open(kCallLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  int n = std::snprintf(line, sizeof line, "%u %zu\n", c.selector, c.in_size);
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

// Mutable dictionary stored under k (created when absent).
YkMutableDictionaryRef child_dict(YkMutableDictionaryRef st, const char* k) {
  YkDictionaryRef d = yk::get_dict(st, k);
  auto copy = yk::adopt(d ? YkDictionaryCreateMutableCopy(nullptr, 0, d)
                          : YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                      &kYkTypeDictionaryValueCallBacks));
  set(st, k, copy.get());
  return copy.get();
}

YkDictionaryRef category(YkDictionaryRef st, uint64_t index) {
  YkArrayRef cats = yk::get_array(st, "tests");
  if (!cats || index >= static_cast<uint64_t>(YkArrayGetCount(cats)) || index >= kMaxCategories)
    return nullptr;
  return yk::as_dict(YkArrayGetValueAtIndex(cats, static_cast<YkIndex>(index)));
}

YkDictionaryRef test_of(YkDictionaryRef cat, uint64_t index) {
  YkArrayRef tests = cat ? yk::get_array(cat, "tests") : nullptr;
  if (!tests || index >= static_cast<uint64_t>(YkArrayGetCount(tests)) || index >= kMaxTests)
    return nullptr;
  return yk::as_dict(YkArrayGetValueAtIndex(tests, static_cast<YkIndex>(index)));
}

rg_return_t serve(YkMutableDictionaryRef st, const Call& c, bool* changed) {
  bool booted = yk::get_bool(st, "booted") && YkBooleanGetValue(yk::get_bool(st, "booted"));
  auto mark = [&] { *changed = true; };
  switch (c.selector) {
    case 0:
    case 1:
    case 2:
      return booted ? kRgReturnSuccess : kNotReady;
    case 3: {
      // The ROM answers with the command's endpoint and tag, opcode + 0x80, data 1.
      uint64_t w = c.arg(0) & 0xFFFFFFFFu;
      uint64_t answer = (1ULL << 32) | (w & 0xFFFF) | (((w >> 16 & 0xFF) | 0x80) << 16);
      return c.put_scalars({answer}) ? kRgReturnSuccess : kRgReturnBadArgument;
    }
    case 4:
      return c.put_scalars({static_cast<uint64_t>(get_int(st, "security", 3))})
                 ? kRgReturnSuccess
                 : kRgReturnBadArgument;
    case 5: {
      std::string con = yk::utf8(yk::get_string(st, "console"));
      if (con.size() < 65536) con.push_back(static_cast<char>(c.arg(0) & 0xFF));
      set(st, "console", yk::str(con).get());
      mark();
      return kRgReturnSuccess;
    }
    case 6:
    case 7:
    case 8:
    case 9: {
      uint8_t digest[SHA_DIGEST_LENGTH];
      SHA1(c.in_struct, c.in_size, digest);
      char hex[2 * SHA_DIGEST_LENGTH + 1];
      for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
      set(st, "booted", kYkBooleanTrue);
      set(st, "load-mode", num(c.selector).get());
      set(st, "load-size", num(static_cast<int64_t>(c.in_size)).get());
      set(st, "load-sha1", yk::str(hex).get());
      set(st, "load-count", num(get_int(st, "load-count", 0) + 1).get());
      if (c.selector == 9) YkDictionaryRemoveValue(st, key("art"));
      mark();
      return kRgReturnSuccess;
    }
    case 10: {
      YkDataRef log = yk::get_data(st, "mailbox");
      uint8_t empty[8] = {};
      const uint8_t* p = log ? YkDataGetBytePtr(log) : empty;
      size_t n = log ? static_cast<size_t>(YkDataGetLength(log)) : sizeof empty;
      if (n > 4096) n = 4096;
      return c.put_bytes(p, n) ? kRgReturnSuccess : kRgReturnBadArgument;
    }
    case 11: {
      uint8_t nonce[20];
      if (RAND_bytes(nonce, sizeof nonce) != 1) return kRgReturnError;
      set(st, "nonce", yk::adopt(YkDataCreate(nullptr, nonce, sizeof nonce)).get());
      mark();
      return c.put_bytes(nonce, sizeof nonce) ? kRgReturnSuccess : kRgReturnBadArgument;
    }
    case 12:
      YkDictionaryRemoveValue(st, key("nonce"));
      mark();
      return kRgReturnSuccess;
    case 13: {
      YkDataRef art = yk::get_data(st, "art");
      if (!art) return kRgReturnNotFound;
      size_t n = static_cast<size_t>(YkDataGetLength(art));
      if (n > kMaxArt) return kRgReturnError;
      return c.put_bytes(YkDataGetBytePtr(art), n) ? kRgReturnSuccess : kRgReturnBadArgument;
    }
    case 14:
      if (c.in_size == 0 || c.in_size > kMaxArt) return kRgReturnBadArgument;
      set(st, "art",
          yk::adopt(YkDataCreate(nullptr, c.in_struct, static_cast<YkIndex>(c.in_size))).get());
      mark();
      return kRgReturnSuccess;
    case 15:
      YkDictionaryRemoveValue(st, key("art"));
      mark();
      return kRgReturnSuccess;
    case 16: {
      YkDataRef reply = yk::get_data(st, "pair");
      std::vector<uint8_t> r;
      if (reply) {
        r.assign(YkDataGetBytePtr(reply), YkDataGetBytePtr(reply) + YkDataGetLength(reply));
      } else {
        r.assign(c.in_struct, c.in_struct + c.in_size);
        std::reverse(r.begin(), r.end());
      }
      if (r.size() > 8192) r.resize(8192);
      return c.put_bytes(r.data(), r.size()) ? kRgReturnSuccess : kRgReturnBadArgument;
    }
    case 17: {
      YkDictionaryRef cat = category(st, c.arg(0));
      if (!cat) return kRgReturnNotFound;
      YkArrayRef tests = yk::get_array(cat, "tests");
      uint64_t n = tests ? static_cast<uint64_t>(YkArrayGetCount(tests)) : 0;
      return c.put_scalars({name_code(yk::utf8(yk::get_string(cat, "code"))), n})
                 ? kRgReturnSuccess
                 : kRgReturnBadArgument;
    }
    case 18: {
      YkDictionaryRef t = test_of(category(st, c.arg(0)), c.arg(1));
      if (!t) return kRgReturnNotFound;
      return c.put_scalars({name_code(yk::utf8(yk::get_string(t, "code"))),
                            static_cast<uint64_t>(get_int(t, "flags", 0))})
                 ? kRgReturnSuccess
                 : kRgReturnBadArgument;
    }
    case 19: {
      YkDictionaryRef t = test_of(category(st, c.arg(0)), c.arg(1));
      if (!t) return kRgReturnNotFound;
      return c.put_scalars({static_cast<uint64_t>(get_int(t, "status", 0)),
                            name_code(yk::utf8(yk::get_string(t, "code")))})
                 ? kRgReturnSuccess
                 : kRgReturnBadArgument;
    }
    case 20: {
      int64_t sel = get_int(st, "selected-category", -1);
      YkDictionaryRef cat = sel < 0 ? nullptr : category(st, static_cast<uint64_t>(sel));
      YkArrayRef tests = cat ? yk::get_array(cat, "tests") : nullptr;
      for (YkIndex i = 0; tests && i < YkArrayGetCount(tests) && i < kMaxTests; ++i) {
        YkDictionaryRef t = yk::as_dict(YkArrayGetValueAtIndex(tests, i));
        if (t && name_code(yk::utf8(yk::get_string(t, "code"))) == c.arg(0))
          return c.put_scalars({static_cast<uint64_t>(get_int(t, "status", 0))})
                     ? kRgReturnSuccess
                     : kRgReturnBadArgument;
      }
      return kRgReturnNotFound;
    }
    case 21: {
      YkArrayRef cats = yk::get_array(st, "tests");
      for (YkIndex i = 0; cats && i < YkArrayGetCount(cats) && i < kMaxCategories; ++i) {
        YkDictionaryRef cat = yk::as_dict(YkArrayGetValueAtIndex(cats, i));
        if (cat && name_code(yk::utf8(yk::get_string(cat, "code"))) == c.arg(0)) {
          YkArrayRef tests = yk::get_array(cat, "tests");
          set(st, "selected-category", num(i).get());
          mark();
          return c.put_scalars({tests ? static_cast<uint64_t>(YkArrayGetCount(tests)) : 0,
                                static_cast<uint64_t>(i)})
                     ? kRgReturnSuccess
                     : kRgReturnBadArgument;
        }
      }
      return kRgReturnNotFound;
    }
    case 22:
      set(st, "test-data",
          yk::adopt(YkDataCreate(nullptr, c.in_struct, static_cast<YkIndex>(c.in_size))).get());
      mark();
      c.put_scalars({0});
      return kRgReturnSuccess;
    case 23: {
      YkDataRef d = yk::get_data(st, "test-data");
      c.put_scalars({0});
      if (!d) return c.put_bytes(nullptr, 0) ? kRgReturnSuccess : kRgReturnError;
      return c.put_bytes(YkDataGetBytePtr(d), static_cast<size_t>(YkDataGetLength(d)))
                 ? kRgReturnSuccess
                 : kRgReturnBadArgument;
    }
    case 24:
      return c.put_scalars({static_cast<uint64_t>(get_int(st, "test-error-code", 1)),
                            static_cast<uint64_t>(get_int(st, "test-error-cmd", 3)), 1})
                 ? kRgReturnSuccess
                 : kRgReturnBadArgument;
    case 25: {
      if (c.in_size != 4) return kRgReturnBadArgument;
      uint32_t size;
      std::memcpy(&size, c.in_struct, 4);
      if (size > kMaxObjectSize) return kRgReturnNoMemory;
      std::vector<uint8_t> zero(size);
      YkMutableDictionaryRef objs = child_dict(st, "objects");
      YkDictionarySetValue(objs, yk::str(code_name(c.arg(0))).get(),
                           yk::adopt(YkDataCreate(nullptr, zero.data(), size)).get());
      mark();
      return kRgReturnSuccess;
    }
    case 26: {
      if (c.in_size != 4) return kRgReturnBadArgument;
      YkDictionaryRef objs = yk::get_dict(st, "objects");
      if (!objs || !yk::get_data(objs, code_name(c.arg(0)).c_str())) return kRgReturnNotFound;
      uint32_t service;
      std::memcpy(&service, c.in_struct, 4);
      YkMutableDictionaryRef shared = child_dict(st, "shared");
      YkDictionarySetValue(shared, yk::str(code_name(c.arg(0))).get(),
                           yk::str(code_name(service)).get());
      mark();
      return kRgReturnSuccess;
    }
    case 27:
    case 28: {
      YkDictionaryRef objs = yk::get_dict(st, "objects");
      YkDataRef obj = objs ? yk::get_data(objs, code_name(c.arg(0)).c_str()) : nullptr;
      if (!obj) return kRgReturnNotFound;
      uint64_t size = static_cast<uint64_t>(YkDataGetLength(obj));
      uint64_t off = c.arg(1), want = c.arg(2);
      if (off > size) return kRgReturnBadArgument;
      uint64_t n = std::min<uint64_t>(want, size - off);
      if (c.selector == 27) {
        if (n > 1024) n = 1024;
        if (!c.put_bytes(YkDataGetBytePtr(obj) + off, static_cast<size_t>(n)))
          return kRgReturnBadArgument;
        c.put_scalars({c.arg(0), off, n});
        return kRgReturnSuccess;
      }
      n = std::min<uint64_t>(n, c.in_size);
      auto copy = yk::adopt(YkDataCreateMutableCopy(nullptr, 0, obj));
      std::memcpy(YkDataGetMutableBytePtr(copy.get()) + off, c.in_struct, static_cast<size_t>(n));
      YkMutableDictionaryRef wobjs = child_dict(st, "objects");
      YkDictionarySetValue(wobjs, yk::str(code_name(c.arg(0))).get(), copy.get());
      mark();
      c.put_scalars({c.arg(0), off, n});
      return kRgReturnSuccess;
    }
    case 29: {
      if (yk::get_bool(st, "rng-empty") && YkBooleanGetValue(yk::get_bool(st, "rng-empty"))) {
        c.put_scalars({0});
        *c.out_size = 0;
        return kRgReturnSuccess;
      }
      size_t n = std::min<uint64_t>(c.arg(0), 1024);
      std::vector<uint8_t> buf(n);
      if (n && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) return kRgReturnError;
      if (!c.put_bytes(buf.data(), n)) return kRgReturnBadArgument;
      c.put_scalars({n});
      return kRgReturnSuccess;
    }
    case 30: {
      YkDictionaryRef ctr = yk::get_dict(st, "counter");
      return c.put_scalars({static_cast<uint64_t>(get_int(ctr, "total", 1024)),
                            static_cast<uint64_t>(get_int(ctr, "good", 1024))})
                 ? kRgReturnSuccess
                 : kRgReturnBadArgument;
    }
    case 31:
    case 32: {
      YkArrayRef xart = yk::get_array(st, "xart");
      auto kept = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
      bool found = false;
      for (YkIndex i = 0; xart && i < YkArrayGetCount(xart); ++i) {
        YkDictionaryRef e = yk::as_dict(YkArrayGetValueAtIndex(xart, i));
        YkDataRef u = e ? yk::get_data(e, "uuid") : nullptr;
        bool match = c.selector == 32 || (u && c.in_size == 16 && YkDataGetLength(u) == 16 &&
                                          std::memcmp(YkDataGetBytePtr(u), c.in_struct, 16) == 0);
        if (match) {
          found = true;
          continue;
        }
        YkArrayAppendValue(kept.get(), e);
      }
      if (c.selector == 31 && !found) return kRgReturnNotFound;
      set(st, "xart", kept.get());
      mark();
      return kRgReturnSuccess;
    }
    case 33: {
      YkArrayRef xart = yk::get_array(st, "xart");
      std::vector<uint8_t> reply(4);
      uint32_t count = 0;
      for (YkIndex i = 0; xart && i < YkArrayGetCount(xart) && count < kXartEntries; ++i) {
        YkDictionaryRef e = yk::as_dict(YkArrayGetValueAtIndex(xart, i));
        YkDataRef u = e ? yk::get_data(e, "uuid") : nullptr;
        if (!u || YkDataGetLength(u) != 16) continue;
        reply.insert(reply.end(), YkDataGetBytePtr(u), YkDataGetBytePtr(u) + 16);
        YkBooleanRef ext = yk::get_bool(e, "external");
        reply.push_back(ext && YkBooleanGetValue(ext) ? 1 : 0);
        ++count;
      }
      std::memcpy(reply.data(), &count, 4);
      return c.put_bytes(reply.data(), reply.size()) ? kRgReturnSuccess : kRgReturnBadArgument;
    }
    default:
      return kRgReturnUnsupported;
  }
}

rg_return_t ossel_call(void*, uint32_t selector, const uint64_t* in, uint32_t in_count,
                       const void* in_struct, size_t in_size, uint64_t* out, uint32_t* out_count,
                       void* out_struct, size_t* out_size) {
  Call c{selector, in,  in_count,  static_cast<const uint8_t*>(in_struct),
         in_size,  out, out_count, static_cast<uint8_t*>(out_struct),
         out_size};
  log_call(c);
  rg_return_t result = kRgReturnSuccess;
  int err = orv::devfile::update(kStateFile, [&](YkMutableDictionaryRef st) {
    YkDictionaryRef fail = yk::get_dict(st, "fail");
    YkNumberRef forced = fail ? yk::get_number(fail, std::to_string(selector).c_str()) : nullptr;
    if (forced) {
      int64_t v = 0;
      YkNumberGetValue(forced, kYkNumberSInt64Type, &v);
      result = static_cast<rg_return_t>(v);
      return ORV_EAGAIN;  // nothing to write
    }
    bool changed = false;
    result = serve(st, c, &changed);
    return changed ? ORV_OK : ORV_EAGAIN;
  });
  if (err != ORV_OK && err != ORV_EAGAIN) return kRgReturnError;
  return result;
}

rg_return_t ossel_open(rg_service_t, uint32_t type, void**) {
  return type == 0 ? kRgReturnSuccess : kRgReturnBadArgument;
}

const RgUserClientDriver kDriver = {"TavixOsselManager", ossel_open, ossel_call, nullptr};
const RgUserClientDriver kDriverOldName = {"TavixOSSELManager", ossel_open, ossel_call, nullptr};

struct AutoRegister {
  AutoRegister() { ossel_register(); }
} g_auto_register;

}  // namespace

void ossel_register() {
  static bool done = false;
  if (done) return;
  done = true;
  RgUserClientRegisterDriver(&kDriverOldName);
  RgUserClientRegisterDriver(&kDriver);
}

}  // namespace orv::devices
