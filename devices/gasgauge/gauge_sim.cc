// The simulated battery gauge. See gauge_sim.h.
#include "devices/gasgauge/gauge_sim.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_collections.h"
#include "platform/plist/yk_data.h"
#include "platform/plist/yk_number.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"

namespace orv::devices {

namespace {

constexpr const char* kStateFile = "/gasgauge.plist";
constexpr const char* kCallsLog = "/gasgauge-calls.log";
constexpr size_t kConfigSize = 250;
constexpr size_t kBlockSize = 32;
constexpr size_t kLogHeader = 24;
constexpr size_t kEntrySize = 12;
// The largest data log the simulation makes.
constexpr uint32_t kMaxLogEntries = 1u << 20;
constexpr size_t kMaxVoltageRows = 16;

// Process-wide state of the simulated driver.
std::mutex g_mu;
int g_log_fd = -1;
uint8_t* g_log = nullptr;
uint32_t g_capacity = 1;
size_t g_consumed_line = 0;
size_t g_consumed_protector = 0;
bool g_unsealed_override = false;
// The producer thread runs while its generation is the current one.
std::atomic<uint64_t> g_generation{0};
std::atomic<bool> g_producing{false};

int64_t num(YkTypeRef v, int64_t dflt) {
  if (!v) return dflt;
  if (YkGetTypeID(v) == YkBooleanGetTypeID())
    return YkBooleanGetValue(static_cast<YkBooleanRef>(v));
  if (YkGetTypeID(v) != YkNumberGetTypeID()) return dflt;
  int64_t x = 0;
  YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, &x);
  return x;
}

YkTypeRef value(YkDictionaryRef d, const std::string& key) {
  if (!d) return nullptr;
  auto k = yk::str(key);
  return YkDictionaryGetValue(d, k.get());
}

int64_t dict_num(YkDictionaryRef d, const std::string& key, int64_t dflt) {
  return num(value(d, key), dflt);
}

bool in_array(YkDictionaryRef d, const char* key, const std::string& item, int64_t n) {
  YkTypeRef a = value(d, key);
  if (!a || YkGetTypeID(a) != YkArrayGetTypeID()) return false;
  auto arr = static_cast<YkArrayRef>(a);
  for (YkIndex i = 0; i < YkArrayGetCount(arr); i++) {
    YkTypeRef e = YkArrayGetValueAtIndex(arr, i);
    if (YkGetTypeID(e) == YkNumberGetTypeID() && num(e, -12345678) == n) return true;
    if (YkGetTypeID(e) != YkNumberGetTypeID() && yk::utf8(e) == item) return true;
  }
  return false;
}

// A number or a sequence consumed one answer per call.
int64_t sequence(YkDictionaryRef d, const char* key, size_t* consumed, int64_t dflt) {
  YkTypeRef v = value(d, key);
  if (!v) return dflt;
  if (YkGetTypeID(v) != YkArrayGetTypeID()) return num(v, dflt);
  auto arr = static_cast<YkArrayRef>(v);
  const YkIndex n = YkArrayGetCount(arr);
  if (n == 0) return dflt;
  std::lock_guard<std::mutex> g(g_mu);
  const YkIndex i = static_cast<YkIndex>(*consumed) < n ? static_cast<YkIndex>(*consumed) : n - 1;
  (*consumed)++;
  return num(YkArrayGetValueAtIndex(arr, i), dflt);
}

void bytes_of(YkDictionaryRef d, const std::string& key, uint8_t* out, size_t len) {
  memset(out, 0, len);
  YkTypeRef v = value(d, key);
  if (!v || YkGetTypeID(v) != YkDataGetTypeID()) return;
  auto data = static_cast<YkDataRef>(v);
  size_t n = static_cast<size_t>(YkDataGetLength(data));
  memcpy(out, YkDataGetBytePtr(data), n < len ? n : len);
}

yk::Ref<YkDictionaryRef> load_state() {
  yk::Ref<YkDictionaryRef> st;
  if (devfile::load(kStateFile, &st) != ORV_OK || !st)
    st = yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
        nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
  return st;
}

// Changes the sub-dictionary `sub` of the state file (or the top level when null).
void store_value(const char* sub, const std::string& key, YkTypeRef v) {
  devfile::update(kStateFile, [&](YkMutableDictionaryRef st) {
    auto k = yk::str(key);
    if (!sub) {
      YkDictionarySetValue(st, k.get(), v);
      return ORV_OK;
    }
    auto sk = yk::str(sub);
    const void* cur = YkDictionaryGetValue(st, sk.get());
    yk::Ref<YkMutableDictionaryRef> copy;
    if (cur && YkGetTypeID(cur) == YkDictionaryGetTypeID())
      copy =
          yk::adopt(YkDictionaryCreateMutableCopy(nullptr, 0, static_cast<YkDictionaryRef>(cur)));
    else
      copy = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                 &kYkTypeDictionaryValueCallBacks));
    YkDictionarySetValue(copy.get(), k.get(), v);
    YkDictionarySetValue(st, sk.get(), copy.get());
    return ORV_OK;
  });
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void build_config(YkDictionaryRef cfg, uint8_t* out) {
  memset(out, 0, kConfigSize);
  put32(out + 0, static_cast<uint32_t>(dict_num(cfg, "serial-block", 0)));
  put32(out + 4, static_cast<uint32_t>(dict_num(cfg, "charge-table-block", 0)));
  for (int t = 0; t < 2; t++) {
    YkTypeRef nib = value(cfg, t == 0 ? "charge-low" : "charge-high");
    if (!nib || YkGetTypeID(nib) != YkArrayGetTypeID()) continue;
    auto arr = static_cast<YkArrayRef>(nib);
    for (YkIndex i = 0; i < YkArrayGetCount(arr) && i < 16; i++)
      put32(out + (t == 0 ? 8 : 72) + 4 * i,
            static_cast<uint32_t>(num(YkArrayGetValueAtIndex(arr, i), 0)));
  }
  put16(out + 140, static_cast<uint32_t>(dict_num(cfg, "restricted-mask", 0)));
  put16(out + 142, static_cast<uint32_t>(dict_num(cfg, "critical-mask", 0)));
  put16(out + 144, static_cast<uint32_t>(dict_num(cfg, "critical-delay", 0)));
  put32(out + 146, static_cast<uint32_t>(dict_num(cfg, "critical-delay-voltage", 0)));
  put32(out + 150, static_cast<uint32_t>(dict_num(cfg, "sample-config", 0)));
  put32(out + 154, static_cast<uint32_t>(dict_num(cfg, "interrupts", 0)));
  put32(out + 158, static_cast<uint32_t>(dict_num(cfg, "log-capacity", 0)));
  out[162] = static_cast<uint8_t>(dict_num(cfg, "passed-charge-threshold", 0));
  put32(out + 166, static_cast<uint32_t>(dict_num(cfg, "dynamic", 0)));
  YkTypeRef vt = value(cfg, "voltage-table");
  if (vt && YkGetTypeID(vt) == YkArrayGetTypeID()) {
    auto arr = static_cast<YkArrayRef>(vt);
    size_t rows = 0;
    for (YkIndex i = 0; i < YkArrayGetCount(arr) && rows < kMaxVoltageRows; i++) {
      YkTypeRef row = YkArrayGetValueAtIndex(arr, i);
      if (YkGetTypeID(row) != YkArrayGetTypeID() ||
          YkArrayGetCount(static_cast<YkArrayRef>(row)) < 2)
        continue;
      const auto mv =
          static_cast<uint32_t>(num(YkArrayGetValueAtIndex(static_cast<YkArrayRef>(row), 0), 0));
      const auto lim =
          static_cast<uint32_t>(num(YkArrayGetValueAtIndex(static_cast<YkArrayRef>(row), 1), 0));
      put32(out + 174 + 4 * rows, (mv & 0xFFFF) | (lim << 16));
      rows++;
    }
    put32(out + 170, static_cast<uint32_t>(rows));
  }
  put32(out + 238, static_cast<uint32_t>(dict_num(cfg, "disconnect", 0)));
  put32(out + 242, static_cast<uint32_t>(dict_num(cfg, "shutdown-records", 0)));
}

void log_call(uint32_t selector, const uint64_t* in, uint32_t in_count, rg_return_t r) {
  FILE* f = orv_fopen(kCallsLog, "a");
  if (!f) return;
  fprintf(f, "%u", selector);
  for (uint32_t i = 0; i < in_count; i++) fprintf(f, " %lld", static_cast<long long>(in[i]));
  fprintf(f, " -> %d\n", r);
  fclose(f);
}

void append_locked(int32_t current) {
  if (!g_log) return;
  uint32_t producer;
  memcpy(&producer, g_log + 16, 4);
  uint8_t* e = g_log + kLogHeader + kEntrySize * (producer % g_capacity);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const auto sec = static_cast<uint32_t>(tv.tv_sec);
  const auto usec = static_cast<uint32_t>(tv.tv_usec);
  memcpy(e, &current, 4);
  memcpy(e + 4, &sec, 4);
  memcpy(e + 8, &usec, 4);
  __atomic_store_n(reinterpret_cast<uint32_t*>(g_log + 16), producer + 1, __ATOMIC_RELEASE);
}

void start_producer(int64_t period_ms) {
  if (g_producing.exchange(true)) return;
  const uint64_t gen = ++g_generation;
  std::thread([period_ms, gen] {
    while (g_generation.load() == gen) {
      orv_sleep_ms(period_ms);
      if (g_generation.load() != gen) break;
      std::lock_guard<std::mutex> g(g_mu);
      uint32_t producer;
      memcpy(&producer, g_log + 16, 4);
      append_locked(static_cast<int32_t>(producer));
    }
  }).detach();
}

struct Conn {
  yk::Ref<YkDictionaryRef> state;
};

rg_return_t gauge_open(rg_service_t, uint32_t type, void** context) {
  if (type != 0) return kRgReturnBadArgument;
  auto* c = new Conn;
  c->state = load_state();
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_log) {
      const int64_t cap = dict_num(yk::get_dict(c->state.get(), "config"), "log-capacity", 0);
      g_capacity = cap < 1                ? 1u
                   : cap > kMaxLogEntries ? kMaxLogEntries
                                          : static_cast<uint32_t>(cap);
      const size_t size = kLogHeader + kEntrySize * g_capacity;
      g_log_fd = memfd_create("gasgauge-datalog", MFD_CLOEXEC);
      if (g_log_fd >= 0 && ftruncate(g_log_fd, static_cast<off_t>(size)) == 0) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, g_log_fd, 0);
        if (p != MAP_FAILED) {
          g_log = static_cast<uint8_t*>(p);
          const auto clients = static_cast<int32_t>(dict_num(c->state.get(), "log-clients", 0));
          memcpy(g_log + 4, &clients, 4);
        }
      }
    }
  }
  *context = c;
  return kRgReturnSuccess;
}

void gauge_close(void* context) { delete static_cast<Conn*>(context); }

rg_return_t gauge_memory(void*, uint32_t type, int* fd, size_t* size) {
  if (type != 0) return kRgReturnBadArgument;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_log_fd < 0 || !g_log) return kRgReturnNoMemory;
  *fd = g_log_fd;
  *size = kLogHeader + kEntrySize * g_capacity;
  return kRgReturnSuccess;
}

bool sealed(YkDictionaryRef st) {
  if (g_unsealed_override) return false;
  return dict_num(st, "sealed", 1) != 0;
}

std::string block_key(int64_t cls, int64_t block) {
  return std::to_string(static_cast<int32_t>(cls)) + "/" +
         std::to_string(static_cast<int32_t>(block));
}

uint32_t signature(YkDictionaryRef st) {
  YkDictionaryRef blocks = yk::get_dict(st, "blocks");
  YkTypeRef b = value(blocks, "57/0");
  if (b && YkGetTypeID(b) == YkDataGetTypeID() &&
      YkDataGetLength(static_cast<YkDataRef>(b)) >= 12) {
    const uint8_t* p = YkDataGetBytePtr(static_cast<YkDataRef>(b));
    const uint32_t s = static_cast<uint32_t>(p[10]) << 8 | p[11];
    if (s != 0) return s;
  }
  return static_cast<uint32_t>(dict_num(st, "signature", 0xFFFF)) & 0xFFFF;
}

rg_return_t handle(Conn* c, uint32_t selector, const uint64_t* in, uint32_t in_count,
                   const void* in_struct, size_t in_size, uint64_t* out, uint32_t* out_count,
                   void* out_struct, size_t* out_size) {
  YkDictionaryRef st = c->state.get();
  const uint32_t out_cap = *out_count;
  const size_t out_room = *out_size;
  *out_count = 0;
  *out_size = 0;
  auto scalar_out = [&](uint64_t v) {
    if (out_cap < 1) return kRgReturnBadArgument;
    out[0] = v;
    *out_count = 1;
    return kRgReturnSuccess;
  };
  auto struct_out = [&](const uint8_t* p, size_t n) {
    if (out_room < n) return kRgReturnBadArgument;
    memcpy(out_struct, p, n);
    *out_size = n;
    return kRgReturnSuccess;
  };
  const int64_t a0 = in_count > 0 ? static_cast<int64_t>(in[0]) : 0;
  const int64_t a1 = in_count > 1 ? static_cast<int64_t>(in[1]) : 0;
  switch (selector) {
    case 0:
      return in_count == 1 ? kRgReturnSuccess : kRgReturnBadArgument;
    case 1: {
      const int64_t line = sequence(st, "line", &g_consumed_line, 1);
      if (line == -2) return kGaugeNotAttached;
      if (line < 0) return kRgReturnError;
      return scalar_out(static_cast<uint64_t>(line));
    }
    case 2: {
      const int64_t forced = dict_num(st, "config-result", 0);
      if (forced != 0) return static_cast<rg_return_t>(forced);
      uint8_t cfg[kConfigSize];
      build_config(yk::get_dict(st, "config"), cfg);
      return struct_out(cfg, kConfigSize);
    }
    case 3:
      if (in_count != 1) return kRgReturnBadArgument;
      if (a0 == 1)
        start_producer(dict_num(st, "sample-ms", 1000));
      else
        gauge_sim_stop_producer();
      return kRgReturnSuccess;
    case 6:
      return static_cast<rg_return_t>(dict_num(st, "break-result", 0));
    case 7: {
      if (in_count != 3) return kRgReturnBadArgument;
      const auto frame = static_cast<uint32_t>(a0);
      if (a1 == 16) {  // write: bit 7, register in 0-6, data in 8-15
        if (!(frame & 0x80)) return kRgReturnBadArgument;
        const uint32_t reg = frame & 0x7F;
        if (in_array(st, "fail-registers", "", reg)) return kRgReturnError;
        auto n = yk::adopt(YkNumberCreateInt64((frame >> 8) & 0xFF));
        store_value("registers8", std::to_string(reg), n.get());
        c->state = load_state();
        return scalar_out(0);
      }
      const uint32_t reg = frame & 0x7F;
      if (in_array(st, "fail-registers", "", reg)) return kRgReturnError;
      return scalar_out(static_cast<uint64_t>(
          dict_num(yk::get_dict(st, "registers8"), std::to_string(reg), 0) & 0xFF));
    }
    case 8: {
      if (in_count != 1) return kRgReturnBadArgument;
      if (in_array(st, "fail-registers", "", a0)) return kRgReturnError;
      return scalar_out(static_cast<uint64_t>(
          dict_num(yk::get_dict(st, "registers"), std::to_string(a0), 0) & 0xFFFF));
    }
    case 9: {
      if (in_count != 2) return kRgReturnBadArgument;
      const std::string key = block_key(a0, a1);
      if (in_array(st, "fail-blocks", key, -12345679)) return kRgReturnError;
      uint8_t b[kBlockSize];
      bytes_of(yk::get_dict(st, "blocks"), key, b, sizeof b);
      rg_return_t r = struct_out(b, sizeof b);
      if (r == kRgReturnSuccess && out_cap >= 1) {
        out[0] = 0;
        *out_count = 1;
      }
      return r;
    }
    case 10: {
      if (in_count == 2) {
        YkTypeRef key = value(st, "unseal-key");
        if (key && YkGetTypeID(key) == YkArrayGetTypeID() &&
            YkArrayGetCount(static_cast<YkArrayRef>(key)) == 2 &&
            num(YkArrayGetValueAtIndex(static_cast<YkArrayRef>(key), 0), -1) == a0 &&
            num(YkArrayGetValueAtIndex(static_cast<YkArrayRef>(key), 1), -1) == a1)
          g_unsealed_override = true;
        return kRgReturnSuccess;
      }
      return in_count == 1 ? kRgReturnSuccess : kRgReturnBadArgument;
    }
    case 11: {
      if (in_count != 1) return kRgReturnBadArgument;
      const auto sub = static_cast<uint32_t>(a0) & 0xFFFF;
      if (in_array(st, "fail-control", "", sub)) return kRgReturnError;
      switch (sub) {
        case 0x0000: {
          uint64_t status = static_cast<uint64_t>(dict_num(yk::get_dict(st, "control"), "0", 0));
          status &= ~uint64_t{0x2000};
          if (sealed(st)) status |= 0x2000;
          if (dict_num(st, "calibrating", 0)) status |= 0x0800;
          return scalar_out(status);
        }
        case 0x0017: {
          const int64_t ans = sequence(st, "protector", &g_consumed_protector, 0);
          if (ans < 0) return kRgReturnError;
          return scalar_out(static_cast<uint64_t>(ans));
        }
        case 0x0020:
          g_unsealed_override = false;
          return scalar_out(0);
        case 0x001C:
          return scalar_out(signature(st));
        default:
          return scalar_out(static_cast<uint64_t>(
              dict_num(yk::get_dict(st, "control"), std::to_string(sub), 0) & 0xFFFF));
      }
    }
    case 14:
    case 16:
      return kRgReturnSuccess;
    case 15: {
      if (in_count != 2 || in_size != kBlockSize) return kRgReturnBadArgument;
      auto d = yk::adopt(YkDataCreate(nullptr, static_cast<const uint8_t*>(in_struct), kBlockSize));
      store_value("blocks", block_key(a0, a1), d.get());
      c->state = load_state();
      return kRgReturnSuccess;
    }
    case 17:
    case 19: {
      const size_t n = selector == 17 ? 64 : 48;
      const char* key = selector == 17 ? "shutdown" : "shutdown2";
      if (in_count != 1) return kRgReturnBadArgument;
      if (a0 == 0) {
        if (in_size != n) return kRgReturnBadArgument;
        auto d = yk::adopt(
            YkDataCreate(nullptr, static_cast<const uint8_t*>(in_struct), static_cast<YkIndex>(n)));
        store_value(nullptr, key, d.get());
        c->state = load_state();
        st = c->state.get();
      }
      uint8_t rec[64];
      bytes_of(st, key, rec, n);
      if (a0 == 0) memcpy(rec, in_struct, n);
      return struct_out(rec, n);
    }
    case 18: {
      uint8_t rec[40];
      bytes_of(st, "dlog", rec, sizeof rec);
      return struct_out(rec, sizeof rec);
    }
    default:
      return kRgReturnUnsupported;
  }
}

rg_return_t gauge_call(void* context, uint32_t selector, const uint64_t* in, uint32_t in_count,
                       const void* in_struct, size_t in_size, uint64_t* out, uint32_t* out_count,
                       void* out_struct, size_t* out_size) {
  auto* c = static_cast<Conn*>(context);
  const rg_return_t r =
      handle(c, selector, in, in_count, in_struct, in_size, out, out_count, out_struct, out_size);
  log_call(selector, in, in_count, r);
  return r;
}

const RgUserClientDriver kDriver = {"TavixHDQGasGaugeControl", gauge_open, gauge_call, gauge_close};
const RgUserClientMemoryDriver kMemory = {"TavixHDQGasGaugeControl", gauge_memory};

struct AutoRegister {
  AutoRegister() { gauge_sim_register(); }
} g_auto_register;

}  // namespace

void gauge_sim_register() {
  RgUserClientRegisterDriver(&kDriver);
  RgUserClientRegisterMemoryDriver(&kMemory);
}

bool gauge_sim_append(int32_t current) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_log) return false;
  append_locked(current);
  return true;
}

void gauge_sim_stop_producer() {
  if (g_producing.exchange(false)) ++g_generation;
}

}  // namespace orv::devices
