// Scenario property lists for the probesim program.
//
//   {
//     "ports":  { "map": 6160, "daemon": 6161, "ethernet": 7777 }   each optional; 0 = any
//     "probes": [ {
//        "type": 6, "serial": 18, "serial-hi": 52, "firmware": 33029,
//        "protocol-major": 1, "protocol-minor": 0, "max-payload": 1024, "max-scan": 1024,
//        "name": "TaborSWD-340012", "busy": false, "eeprom-dir": "/host/dir",
//        "explore-failures": 0, "mode": 0,
//        "chips": [ { "preset": "cortex-m" | "apb-first" } | { "idcode": N, "handle": N }
//                   | { "preset": "cortex-m-core", "cpuid": N }     (a Cortex-M core model)
//                   | { "preset": "armv7ar-core", "pid": N, "didr": N }   (an ARMv7-A/R core)
//                   | { "preset": "armv8-core", "midr": N }   (an ARMv8 core)
//                   | { "preset": "arm7-core" }   (an ARM7 core behind a JTAG TAP)
//                   | { "preset": "arm11-core", "didr": N }   (an ARM11 core behind its TAP)
//                   | { "preset": "stm32", "family": "f2" | "f0" | "l4" | "l0" | "adi" | "lpc",
//                       "cpuid": N, "dev-id": N, "flash-size": N, "wrp": N,
//                       "stuck-after": N } ],  (a part with a flash controller)
//        any chip may add "ahb-first": true: its AHB-AP trades select numbers with the AP
//        at select 0, so the library identifies the chip as a known SoC
//        "faults": [ { "kind": "wrong-id", "code": 32768, "value": 0, "count": 1 } ]
//     } ]
//   }
// Numbers must be integers; unknown keys are ignored; at most 16 probes, 16 chips a probe
// and 64 faults a probe.
#include <stdio.h>

#include "devices/probesim/probesim.h"
#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"

namespace probesim {
namespace {

constexpr size_t kMaxScenario = 1u << 20;
constexpr YkIndex kMaxProbes = 16, kMaxChips = 16, kMaxFaults = 64;

bool num(YkDictionaryRef d, const char* key, long long* v) {
  YkNumberRef n = orv::yk::get_number(d, key);
  return n != nullptr && YkNumberGetValue(n, kYkNumberSInt64Type, v);
}

template <class T>
void opt(YkDictionaryRef d, const char* key, T* out) {
  long long v;
  if (num(d, key, &v)) *out = static_cast<T>(v);
}

}  // namespace

bool load_scenario(const std::string& host_path, std::vector<Config>* probes, Ports* ports,
                   std::string* err) {
  FILE* f = fopen(host_path.c_str(), "rb");
  if (f == nullptr) {
    *err = "cannot open " + host_path;
    return false;
  }
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    data.append(buf, n);
    if (data.size() > kMaxScenario) {
      fclose(f);
      *err = "scenario too large";
      return false;
    }
  }
  fclose(f);
  auto pl = orv::yk::adopt(
      YkPropertyListCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<YkIndex>(data.size()), 0, nullptr, nullptr));
  YkDictionaryRef root = orv::yk::as_dict(pl.get());
  if (root == nullptr) {
    *err = "scenario is not a dictionary property list";
    return false;
  }
  *ports = Ports{};
  if (YkDictionaryRef p = orv::yk::get_dict(root, "ports")) {
    opt(p, "map", &ports->map);
    opt(p, "daemon", &ports->daemon);
    opt(p, "ethernet", &ports->ethernet);
  }
  YkArrayRef arr = orv::yk::get_array(root, "probes");
  if (arr == nullptr || YkArrayGetCount(arr) == 0 || YkArrayGetCount(arr) > kMaxProbes) {
    *err = "scenario needs 1 to 16 probes";
    return false;
  }
  for (YkIndex i = 0; i < YkArrayGetCount(arr); i++) {
    YkDictionaryRef d = orv::yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(arr, i)));
    if (d == nullptr) {
      *err = "a probe is not a dictionary";
      return false;
    }
    Config c;
    opt(d, "type", &c.type);
    opt(d, "serial", &c.serial);
    opt(d, "serial-hi", &c.serial_hi);
    opt(d, "firmware", &c.fw);
    opt(d, "protocol-major", &c.proto_major);
    opt(d, "protocol-minor", &c.proto_minor);
    opt(d, "max-payload", &c.max_payload);
    opt(d, "max-scan", &c.max_scan);
    opt(d, "explore-failures", &c.explore_failures);
    opt(d, "mode", &c.mode);
    c.name = orv::yk::utf8(orv::yk::get_string(d, "name"));
    c.eeprom_dir = orv::yk::utf8(orv::yk::get_string(d, "eeprom-dir"));
    if (YkBooleanRef b = orv::yk::get_bool(d, "busy")) c.busy = YkBooleanGetValue(b);
    YkArrayRef chips = orv::yk::get_array(d, "chips");
    if (chips != nullptr && YkArrayGetCount(chips) > kMaxChips) {
      *err = "too many chips";
      return false;
    }
    for (YkIndex k = 0; chips != nullptr && k < YkArrayGetCount(chips); k++) {
      YkDictionaryRef cd =
          orv::yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(chips, k)));
      if (cd == nullptr) continue;
      std::string preset = orv::yk::utf8(orv::yk::get_string(cd, "preset"));
      ChipModel m;
      if (preset == "cortex-m" || preset == "apb-first") {
        m = default_chip(preset == "cortex-m");
      } else if (preset == "cortex-m-core") {
        uint32_t cpuid = 0x410FC241;
        opt(cd, "cpuid", &cpuid);
        m = cortex_m_chip(cpuid, true);
      } else if (preset == "stm32") {
        std::string fam = orv::yk::utf8(orv::yk::get_string(cd, "family"));
        StmFlash::Family kind = fam == "f0"    ? StmFlash::kF0
                                : fam == "l4"  ? StmFlash::kL4
                                : fam == "l0"  ? StmFlash::kL0
                                : fam == "adi" ? StmFlash::kAdi
                                : fam == "lpc" ? StmFlash::kLpc
                                               : StmFlash::kF2;
        uint32_t cpuid = 0x410FC241, dev = 0x413, size = 0x40000, wrp = 0, stuck = 0xFFFFFFFF;
        opt(cd, "cpuid", &cpuid);
        opt(cd, "dev-id", &dev);
        opt(cd, "flash-size", &size);
        opt(cd, "wrp", &wrp);
        opt(cd, "stuck-after", &stuck);
        if (size == 0 || size > (4u << 20)) {
          *err = "flash-size must be 1 byte to 4 MiB";
          return false;
        }
        m = stm32_chip(cpuid, kind, dev, size);
        m.flash.wrp = wrp;
        if (stuck != 0xFFFFFFFF) m.flash.stuck_after = static_cast<int>(stuck);
      } else if (preset == "armv7ar-core") {
        uint32_t pid = 0x4BBC09, didr = 0x15141000;
        opt(cd, "pid", &pid);
        opt(cd, "didr", &didr);
        m = armv7ar_chip(pid, didr);
      } else if (preset == "arm7-core") {
        m = arm7_chip();
      } else if (preset == "arm11-core") {
        uint32_t didr = 0x15121003;
        opt(cd, "didr", &didr);
        m = arm11_chip(didr);
      } else if (preset == "armv8-core") {
        uint32_t midr = 0x410FD034;
        opt(cd, "midr", &midr);
        m = armv8_chip(midr);
      } else {
        m.has_dp = false;
        m.aps.clear();
      }
      YkBooleanRef ahb_first = orv::yk::get_bool(cd, "ahb-first");
      if (ahb_first != nullptr && YkBooleanGetValue(ahb_first)) {
        ApModel* ahb = nullptr;
        for (ApModel& a : m.aps)
          if ((a.idr & 0xf) == 1 && ahb == nullptr) ahb = &a;
        if (ahb != nullptr && ahb->select != 0) {
          for (ApModel& a : m.aps)
            if (a.select == 0) a.select = ahb->select;
          ahb->select = 0;
        }
      }
      opt(cd, "idcode", &m.idcode);
      m.handle = static_cast<uint16_t>(k + 1);
      opt(cd, "handle", &m.handle);
      c.chips.push_back(std::move(m));
    }
    YkArrayRef faults = orv::yk::get_array(d, "faults");
    if (faults != nullptr && YkArrayGetCount(faults) > kMaxFaults) {
      *err = "too many faults";
      return false;
    }
    probes->push_back(std::move(c));
    (void)faults;
  }
  return true;
}

}  // namespace probesim
