// The probe model: one request packet in, the answer out.
#include "devices/probesim/probesim.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "devices/probesim/core_util.h"
#include "probe/core/wire.h"

namespace probesim {
namespace {

// Answers one request packet at a time: handle splits off the 8-byte header, logs the request,
// consults the queued faults, lets dispatch run the command and frames the result. Debug port
// requests go from dispatch through dap to the DP and AP register functions, and memory data ends
// in mem_read32 or mem_write32, which ask the core and flash models before the components and the
// sparse memory. Handlers refuse a request through the status pointer and an empty payload. One
// mutex guards the state; the private helpers do not take it and count on handle holding it, so
// they must not call the public locking accessors, because std::mutex is not recursive.
constexpr uint16_t kErr = 0x8000;
constexpr uint16_t kInvParm = kErr | 0x7ffb;
constexpr uint16_t kChainErr = kErr | 0x7ffd;
constexpr uint16_t kNotExplored = kErr | 0x7ffe;
constexpr size_t kDapHeader = 20;
constexpr size_t kEepromSize = 16384;

// A field that would end past n reads as zero, so handlers can decode short payloads without a
// length check for each field. The memcpy allows any alignment.
template <class T>
T get(const uint8_t* p, size_t n, size_t off) {
  T v{};
  if (off + sizeof(T) <= n) memcpy(&v, p + off, sizeof(T));
  return v;
}

// Grows the vector when needed, filling gaps with zeros, so writing a 32-bit value at offset 0 of
// an empty answer makes a 4-byte payload.
template <class T>
void put(std::vector<uint8_t>& v, size_t off, T x) {
  if (v.size() < off + sizeof(T)) v.resize(off + sizeof(T));
  memcpy(v.data() + off, &x, sizeof(T));
}

// The length is passed in instead of taken from a payload, which lets handle announce a length
// that differs from the bytes that follow.
std::vector<uint8_t> header(uint16_t status, uint16_t length, uint16_t chip, uint8_t id,
                            uint8_t flags) {
  std::vector<uint8_t> h(8);
  memcpy(&h[0], &status, 2);
  memcpy(&h[2], &length, 2);
  memcpy(&h[4], &chip, 2);
  h[6] = id;
  h[7] = flags;
  return h;
}

// One model of a chip (a core or the flash controller), copied under the lock, and its
// replacement.
template <class T>
T copy_model(std::mutex& mu, Config& cfg, int chip, T ChipModel::*model) {
  // The returned copy is built before g is destroyed, so the lock covers the whole copy.
  std::lock_guard<std::mutex> g(mu);
  // A chip index outside the chain, negative ones included after the cast, makes at() throw
  // std::out_of_range.
  return cfg.chips.at(static_cast<size_t>(chip)).*model;
}

// Replaces the whole model. A caller that copies, edits and replaces takes the lock twice, so
// changes made by a request handled in between are overwritten.
template <class T>
void replace_model(std::mutex& mu, Config& cfg, int chip, T ChipModel::*model, const T& v) {
  std::lock_guard<std::mutex> g(mu);
  cfg.chips.at(static_cast<size_t>(chip)).*model = v;
}

}  // namespace

ChipModel default_chip(bool ahb_at_zero) {
  ChipModel c;
  c.idcode = 0x2BA01477;  // SW-DP
  c.handle = 1;
  ApModel ahb;
  ahb.select = ahb_at_zero ? 0 : 1;
  ahb.idr = 0x24770011;
  ahb.base = 0xE00FF003;
  ApModel apb;
  apb.select = 0;
  apb.idr = 0x44770002;
  apb.base = 0x80000003;
  ApModel axi;
  axi.select = 4;
  axi.idr = 0x14770004;
  axi.base = 0xffffffff;
  // The AHB-AP takes select 0 in the first layout, so the APB-AP is left out there; dap finds an
  // AP by its select value and two equal ones would hide the first.
  if (ahb_at_zero) {
    c.aps = {ahb, axi};
  } else {
    c.aps = {apb, ahb, axi};
  }
  Component rom;
  rom.base = 0xE00FF000;
  rom.cidr1_class = 1;
  // Entries are offsets from the table's base, added modulo 2^32: 0xE00FF000 + 0xFFF0F000 gives
  // 0xE000E000, and the next two give 0xE0100000 and 0xE0101000. They must agree with the
  // component bases set below.
  rom.entries = {0xFFF0F003, 0x00001003, 0x00002003};  // SCS, a debug component, a nested ROM
  Component scs;
  scs.base = 0xE000E000;
  scs.cidr1_class = 9;
  scs.pid = 0x4BB00C;
  Component dbg;
  dbg.base = 0xE0100000;
  dbg.cidr1_class = 9;
  dbg.pid = 0x4BB9A9;
  dbg.powered_down = true;
  Component rom2;
  rom2.base = 0xE0101000;
  rom2.cidr1_class = 1;
  // Leads to 0xE0101000 + 0x1000 = 0xE0102000, the base of ip.
  rom2.entries = {0x00001003};
  Component ip;
  ip.base = 0xE0102000;
  ip.cidr1_class = 14;
  ip.pid = 0x0BB900;
  ip.devtype = 0x13;
  c.components = {rom, scs, dbg, rom2, ip};
  return c;
}

// Reads its settings from cfg_, since cfg has been moved from by the time the body runs.
Probe::Probe(Config cfg) : cfg_(std::move(cfg)) {
  busy_ = cfg_.busy;
  for (unsigned a : cfg_.eeproms) {
    // Starts as all 0xff, so a missing file gives a blank image and a short file leaves the rest
    // blank.
    std::vector<uint8_t> img(kEepromSize, 0xff);
    if (!cfg_.eeprom_dir.empty()) {
      char p[64];
      snprintf(p, sizeof p, "/eeprom-%02x.bin", a);
      if (FILE* f = fopen((cfg_.eeprom_dir + p).c_str(), "rb")) {
        size_t n = fread(img.data(), 1, img.size(), f);
        (void)n;
        fclose(f);
      }
    }
    eeprom_[a] = img;
  }
}

std::string Probe::name() const {
  if (!cfg_.name.empty()) return cfg_.name;
  char buf[64];
  static const char* kModel[] = {"Probe",    "ZandorSWD", "CaldoSWD", "MirrelSWD",
                                 "VeldeSWD", "BranteSWD", "TaborSWD", "Probe",
                                 "BemoSWD",  "PelmSWD",   "SullySWD", "DaskSWD"};
  // Types 5, 6 and 8 to 11 print serial_hi and serial as one hexadecimal number; the others print
  // serial alone in decimal. With serial 0x12 and serial_hi 0x34, type 6 ends in -340012 and type
  // 1 in -000018. Types above 11 are outside the table and use the fallback name.
  unsigned t = cfg_.type;
  if ((t >= 5 && t <= 6) || (t >= 8 && t <= 11))
    snprintf(buf, sizeof buf, "%s-%06X", kModel[t], cfg_.serial | (cfg_.serial_hi << 16));
  else
    snprintf(buf, sizeof buf, "%s-%06d", t <= 11 ? kModel[t] : "Probe", cfg_.serial);
  return buf;
}

void Probe::inject(const Fault& f) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back(f);
}

std::vector<Seen> Probe::seen() {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

void Probe::clear_seen() {
  std::lock_guard<std::mutex> g(mu_);
  seen_.clear();
}

// Takes the first queued fault, in injection order, whose kind matches and whose code is 0 or the
// request's. Each call that matches uses up one count, so a fault with count 3 fires three times.
// Without a match, out is left untouched.
bool Probe::take_fault(FaultKind k, uint16_t code, Fault* out) {
  for (size_t i = 0; i < faults_.size(); i++) {
    Fault& f = faults_[i];
    if (f.kind != k || (f.code != 0 && f.code != code)) continue;
    *out = f;
    // The erase invalidates f, which is why the fault is copied out first and the loop is left at
    // once.
    if (--f.count <= 0) faults_.erase(faults_.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

// An unknown handle selects the first chip, so nullptr comes back only for an empty chain.
ChipModel* Probe::chip_by_handle(uint16_t h) {
  for (ChipModel& c : cfg_.chips)
    if (c.handle == h) return &c;
  return cfg_.chips.empty() ? nullptr : &cfg_.chips[0];
}

// Each component covers 4 KB from its base and the first match wins. The pointer refers into
// c.components and lasts only while that vector is unchanged.
const Component* Probe::component_at(ChipModel& c, uint64_t addr) {
  for (const Component& k : c.components)
    if (addr >= k.base && addr < k.base + 0x1000) return &k;
  return nullptr;
}

// Asks each model in turn, and the first one that claims the address supplies the value. Only a
// powered-down component makes the read fail, and this function then leaves *v unwritten, so
// callers set it beforehand.
bool Probe::mem_read32(ChipModel& c, uint64_t addr, uint32_t* v) {
  // Reads whole aligned words; picking the byte lane of a narrower access is up to the caller.
  addr &= ~3ULL;
  if (cortexm_read(c, addr, v)) return true;
  if (stmflash_read(c, addr, v)) return true;
  if (armv7ar_read(c, addr, v)) return true;
  if (armv8_read(c, addr, v)) return true;
  if (const Component* k = component_at(c, addr)) {
    if (k->powered_down) return false;
    uint32_t off = static_cast<uint32_t>(addr - k->base);
    *v = 0;
    // Entries stop below 0xf00 to keep clear of the identification registers, and slots past the
    // last entry read 0.
    if (k->cidr1_class == 1 && off < 0xf00 && off / 4 < k->entries.size()) *v = k->entries[off / 4];
    if (off == 0xff4) *v = k->cidr1_class << 4;
    if (off == 0xff0) *v = 0x0d;
    if (off == 0xff8) *v = 0x05;
    if (off == 0xffc) *v = 0xb1;
    // The 24-bit pid is spread over four registers. For 0x4BB00C, 0xfe0 reads 0x0C, 0xfe4 reads
    // 0xB0, 0xfe8 reads 0x0B (its bit 3 is always set) and 0xfd0 reads 0x04.
    if (off == 0xfe0) *v = k->pid & 0xff;
    if (off == 0xfe4) *v = (k->pid >> 8) & 0xff;
    if (off == 0xfe8) *v = ((k->pid >> 16) & 0xf) | 0x08;
    if (off == 0xfd0) *v = (k->pid >> 20) & 0xf;
    if (off == 0xfcc) *v = k->devtype;
    // Class 1 is excluded here and at 0xd00 because those offsets hold ROM table entries, which
    // would otherwise be overwritten.
    if (off == 0x000 && k->cidr1_class != 1) *v = k->dbgid;
    if (off == 0xd00 && k->cidr1_class != 1) *v = k->cpuid;
    return true;
  }
  *v = core::word_at(c, addr);
  return true;
}

// The mask marks the bits to change, already shifted to their byte lane. The models are asked in
// the same order as in mem_read32, so an address reads and writes through the same one.
void Probe::mem_write32(ChipModel& c, uint64_t addr, uint32_t v, uint32_t mask) {
  addr &= ~3ULL;
  if (c.core.present && mask != 0xffffffff && addr >= 0xE0000000 && addr < 0xE0100000) {
    // A narrow store to a core register merges with the register's value.
    uint32_t old = 0;
    if (cortexm_read(c, addr, &old)) v = (old & ~mask) | (v & mask);
  }
  // This call and the ARMv7 and ARMv8 ones take no mask and receive a full word; only the flash
  // controller is handed the mask.
  if (cortexm_write(c, addr, v)) return;
  if (stmflash_write(c, addr, v, mask)) return;
  if (armv7ar_write(c, addr, v)) return;
  if (armv8_write(c, addr, v)) return;
  // Stores to a component are dropped, powered or not. Nothing is reported from here, so dap
  // checks for a powered-down target itself.
  if (component_at(c, addr) != nullptr) return;
  // With 0x11223344 in memory, mask 0x0000ff00 and v 0x0000aa00, the word becomes 0x1122aa44.
  core::set_word(c, addr, (core::word_at(c, addr) & ~mask) | (v & mask));
}

// Stores bytes with core::set_byte instead of mem_write32, so the register models and the flash
// controller are not consulted and a test can preset memory contents directly.
void Probe::poke(int chip, uint64_t addr, const void* data, size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  ChipModel& c = cfg_.chips.at(static_cast<size_t>(chip));
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) {
    core::set_byte(c, addr + i, p[i]);
  }
}

StmFlash Probe::flash(int chip) { return copy_model(mu_, cfg_, chip, &ChipModel::flash); }

void Probe::set_flash(int chip, const StmFlash& f) {
  replace_model(mu_, cfg_, chip, &ChipModel::flash, f);
}

CortexM Probe::core(int chip) { return copy_model(mu_, cfg_, chip, &ChipModel::core); }

void Probe::set_core(int chip, const CortexM& m) {
  replace_model(mu_, cfg_, chip, &ChipModel::core, m);
}

ArmV7AR Probe::a32(int chip) { return copy_model(mu_, cfg_, chip, &ChipModel::a32); }

void Probe::set_a32(int chip, const ArmV7AR& m) {
  replace_model(mu_, cfg_, chip, &ChipModel::a32, m);
}

ArmV8 Probe::a64(int chip) { return copy_model(mu_, cfg_, chip, &ChipModel::a64); }

void Probe::set_a64(int chip, const ArmV8& m) {
  replace_model(mu_, cfg_, chip, &ChipModel::a64, m);
}

Arm7 Probe::arm7(int chip) { return copy_model(mu_, cfg_, chip, &ChipModel::arm7); }

void Probe::set_arm7(int chip, const Arm7& m) {
  replace_model(mu_, cfg_, chip, &ChipModel::arm7, m);
}

Arm11Tap Probe::tap(int chip) { return copy_model(mu_, cfg_, chip, &ChipModel::tap); }

void Probe::set_tap(int chip, const Arm11Tap& m) {
  replace_model(mu_, cfg_, chip, &ChipModel::tap, m);
}

// Matches the exact base, not an address within the component. A bad chip index returns false
// here, where poke and peek throw.
bool Probe::set_powered(int chip, uint64_t base, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  if (chip < 0 || static_cast<size_t>(chip) >= cfg_.chips.size()) return false;
  for (Component& k : cfg_.chips[static_cast<size_t>(chip)].components)
    if (k.base == base) {
      k.powered_down = !on;
      return true;
    }
  return false;
}

void Probe::peek(int chip, uint64_t addr, void* data, size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  ChipModel& c = cfg_.chips.at(static_cast<size_t>(chip));
  uint8_t* p = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < n; i++) p[i] = core::byte_at(c, addr + i);
}

std::string Probe::lcd_line(int i) {
  std::lock_guard<std::mutex> g(mu_);
  return lcd_[i & 1];
}

std::vector<uint8_t> Probe::eeprom(unsigned addr) {
  std::lock_guard<std::mutex> g(mu_);
  // Looks up with find because operator[] would create an entry, and i2c takes an entry to mean
  // that the device is present.
  auto it = eeprom_.find(addr);
  return it == eeprom_.end() ? std::vector<uint8_t>() : it->second;
}

uint32_t Probe::dp_read(ChipModel& c, uint32_t reg) {
  switch (reg) {
    case 0:
      return c.idcode;
    case 4:
      // Each CTRL/STAT read while a power-up request stands counts towards the delay; then each
      // request bit is copied to the acknowledge bit above it. With a delay of 2 and both requests
      // set, the first read gives 0x50000000 and the second 0xF0000000.
      if (c.ctrlstat & 0x50000000) {
        if (++c.reads_since_req >= c.powerup_delay)
          c.ctrlstat |= ((c.ctrlstat & 0x10000000) << 1) | ((c.ctrlstat & 0x40000000) << 1);
      }
      return c.ctrlstat;
    default:
      return 0;
  }
}

void Probe::dp_write(ChipModel& c, uint32_t reg, uint32_t v) {
  if (reg == 0) {
    c.ctrlstat &= ~0x20u;  // ABORT clears the sticky error
    return;
  }
  if (reg == 4) {
    // The sticky error survives a CTRL/STAT write unless the written value has that bit set.
    uint32_t keep = c.ctrlstat & 0x20;
    if (v & 0x20) keep = 0;  // write-one-to-clear in JTAG mode
    uint32_t req = v & 0x50000000;
    // An acknowledge lasts only as long as its request. Writing 0x10000000 over 0xF0000000 leaves
    // 0x30000000.
    uint32_t acks = c.ctrlstat & 0xa0000000;
    if ((req & 0x10000000) == 0) acks &= ~0x20000000u;
    if ((req & 0x40000000) == 0) acks &= ~0x80000000u;
    // Only a changed request restarts the delay; writing the same request again keeps the count.
    if ((c.ctrlstat & 0x50000000) != req) c.reads_since_req = 0;
    c.ctrlstat = req | acks | keep | (v & 0x1);
  }
}

bool Probe::ap_read(ChipModel& c, ApModel& ap, uint32_t reg, uint32_t* v) {
  // IDR bit 16 tells a memory AP from a JTAG-AP, and the two give offsets 0x00, 0x04 and 0x08
  // different meanings.
  bool jtag = !(ap.idr & 0x10000);
  switch (reg) {
    case 0x00:
      if (jtag) {
        // The lowest set bit of portsel picks the port: 0x06 gives port 1, and 0 gives -1, which
        // reads as no chip connected.
        int port = __builtin_ffs(static_cast<int>(ap.portsel)) - 1;
        *v = (port >= 0 && port < 8 && !ap.port_idcodes[port].empty()) ? 0x8 : 0;
      } else {
        *v = ap.enabled ? (ap.csw | 0x40) : (ap.csw & ~0x40u);
      }
      return true;
    case 0x04:
      *v = jtag ? ap.portsel : ap.tar;
      return true;
    case 0x08:
      *v = jtag ? ap.portsel : 0;
      return true;
    case 0x0c: {
      bool ok = mem_read32(c, ap.tar, v);
      // Advances after the access, even a failed one, and wraps within 1 KB: 0x200003FC is
      // followed by 0x20000000.
      if (ap.csw & 0x10) ap.tar = (ap.tar & ~0x3ffu) | ((ap.tar + 4) & 0x3ff);
      return ok;
    }
    case 0xf4:
      *v = ap.cfg;
      return true;
    case 0xf8:
      *v = ap.base;
      return true;
    case 0xfc:
      *v = ap.idr;
      return true;
    default:
      *v = 0;
      return true;
  }
}

void Probe::ap_write(ChipModel& c, ApModel& ap, uint32_t reg, uint32_t v) {
  bool jtag = !(ap.idr & 0x10000);
  switch (reg) {
    case 0x00:
      if (!jtag) ap.csw = v;
      break;
    case 0x04:
      if (jtag)
        ap.portsel = v;
      else
        ap.tar = v;
      break;
    case 0x0c:
      // Stores a full word whatever size CSW asks for; the lanes of narrower sizes are handled
      // only in dap's kMemApApb path.
      mem_write32(c, ap.tar, v, 0xffffffff);
      if (ap.csw & 0x10) ap.tar = (ap.tar & ~0x3ffu) | ((ap.tar + 4) & 0x3ff);
      break;
    default:
      break;
  }
}

// The request has a 20-byte header (operation at 0, AP select at 3, register or address at 8, word
// count at 16), then the data of a write. The answer echoes that header with the status byte at 2,
// CTRL/STAT at 4 and the words done at 16 filled in. Malformed requests set *status, while
// transfer problems show in the header.
std::vector<uint8_t> Probe::dap(ChipModel& c, uint16_t code, const uint8_t* p, size_t n,
                                uint16_t* status) {
  if (n < kDapHeader) {
    *status = kInvParm;
    return {};
  }
  uint16_t op = get<uint16_t>(p, n, 0);
  uint8_t apsel = p[3];
  uint32_t reg = get<uint32_t>(p, n, 8);
  uint64_t addr = reg | (static_cast<uint64_t>(get<uint32_t>(p, n, 12)) << 32);
  uint32_t nw = get<uint32_t>(p, n, 16);
  bool write = op & 0x8000;
  // Bounds the word count before it sizes the answer: a max_payload of 1024 allows 256 words. A
  // write must also carry all the words it announces.
  if (nw > cfg_.max_payload / 4u || (write && n < kDapHeader + 4ull * nw)) {
    *status = kInvParm;
    return {};
  }
  std::vector<uint8_t> out(kDapHeader + (write ? 0 : 4 * nw), 0);
  memcpy(out.data(), p, kDapHeader);
  uint8_t dstat = 0;
  uint32_t done = 0;
  Fault f;
  // Taken once for the whole transfer. In the kMemApApb branch no element is then processed, done
  // stays 0 and a read's answer shrinks to the 20-byte header.
  bool zero_words = take_fault(FaultKind::kZeroWords, code, &f);
  ApModel* ap = nullptr;
  for (ApModel& a : c.aps)
    if (a.select == apsel) ap = &a;
  uint32_t op_low = op & 0x7fff;
  if (code == zdwire::kDpAp && op_low == 1) {
    // Repeats the access on one register, so a read of several CTRL/STAT words can by itself run
    // through the power-up delay.
    for (uint32_t i = 0; i < nw; i++) {
      if (write)
        dp_write(c, reg, get<uint32_t>(p, n, kDapHeader + 4 * i));
      else
        put<uint32_t>(out, kDapHeader + 4 * i, dp_read(c, reg));
      done++;
    }
  } else if (code == zdwire::kDpAp && op_low == 4) {
    dp_write(c, 0, 1);
    done = nw;
  } else if ((code == zdwire::kMemAp || code == zdwire::kDpAp) && op_low == 0x18) {
    if (ap == nullptr || apsel == 3) {
      dstat = 0xfe;
    } else {
      // The register stays the same for all words; a block moves through memory only because the
      // data register advances TAR when CSW enables it.
      for (uint32_t i = 0; i < nw; i++) {
        uint32_t v = 0;
        if (write) {
          ap_write(c, *ap, reg, get<uint32_t>(p, n, kDapHeader + 4 * i));
        } else {
          // A failed read sets the sticky error but does not stop the loop: its word is 0 and
          // still counts as done.
          if (!ap_read(c, *ap, reg, &v)) c.ctrlstat |= 0x20;
          put<uint32_t>(out, kDapHeader + 4 * i, v);
        }
        done++;
      }
    }
  } else if (code == zdwire::kMemApApb && op_low == 0x18) {
    if (ap == nullptr || !(ap->idr & 0x10000)) {
      dstat = 0xfe;
    } else {
      uint32_t size = ap->csw & 7;
      bool inc = (ap->csw & 0x30) == 0x10;
      uint32_t esz = size == 0 ? 1 : size == 1 ? 2 : 4;
      // The address comes from the request and advances in this local; the AP's TAR is neither
      // used nor changed.
      uint64_t a = addr;
      for (uint32_t i = 0; i < nw && !zero_words; i++) {
        // A 64-bit element is two data words at a and a + 4.
        uint64_t wa = size == 3 ? a + 4 * (i % 2) : a;
        uint32_t lane = static_cast<uint32_t>(wa % 4) * 8;
        // A half word at an address ending in 2 has lane 16 and mask 0xffff0000. Full words are
        // treated apart because shifting a 32-bit value by 32 is undefined.
        uint32_t mask = esz == 4 ? 0xffffffffu : (((1u << (8 * esz)) - 1) << lane);
        if (write) {
          if (component_at(c, wa) != nullptr && component_at(c, wa)->powered_down)
            c.ctrlstat |= 0x20;
          mem_write32(c, wa, get<uint32_t>(p, n, kDapHeader + 4 * i), mask);
        } else {
          uint32_t v = 0;
          if (!mem_read32(c, wa, &v)) c.ctrlstat |= 0x20;
          // Narrow data stays in its byte lane: a byte 0xAB at an address ending in 1 is returned
          // as 0x0000AB00.
          put<uint32_t>(out, kDapHeader + 4 * i, esz == 4 ? v : (v & mask));
        }
        done++;
        // A 64-bit element advances only after its second word, so from 0x1000 the words lie at
        // 0x1000, 0x1004, 0x1008 and so on.
        bool step = size != 3 || (i % 2) == 1;
        uint32_t by = size == 3 ? 8 : esz;
        if (inc && step) a = (a & ~0x3ffULL) | ((a + by) & 0x3ff);
      }
    }
  } else {
    *status = kInvParm;
    return {};
  }
  // Overrides only the reported status; the transfer has already taken effect.
  if (take_fault(FaultKind::kDapStatus, code, &f)) dstat = static_cast<uint8_t>(f.value);
  out[2] = dstat;
  put<uint32_t>(out, 4, c.ctrlstat);
  // The firmware reports a sticky error with the transfer that caused it, then clears it.
  c.ctrlstat &= ~0x20u;
  put<uint32_t>(out, 16, done);
  // Drops the words that were not transferred, so a read refused with 0xfe answers with the header
  // alone.
  if (!write) out.resize(kDapHeader + 4 * done);
  return out;
}

std::vector<uint8_t>& Probe::eeprom_image(unsigned addr) { return eeprom_[addr]; }

// Writes a .tmp file beside the image and renames it over the old one, so the image's own path is
// never open for writing. If the .tmp file cannot be opened, the old image stays.
void Probe::save_eeprom(unsigned addr) {
  if (cfg_.eeprom_dir.empty()) return;
  char p[64];
  snprintf(p, sizeof p, "/eeprom-%02x.bin", addr);
  std::string path = cfg_.eeprom_dir + p, tmp = path + ".tmp";
  if (FILE* f = fopen(tmp.c_str(), "wb")) {
    fwrite(eeprom_[addr].data(), 1, eeprom_[addr].size(), f);
    fclose(f);
    rename(tmp.c_str(), path.c_str());
  }
}

// The answer starts with the request's four header bytes. Device errors go into byte 1, with the
// packet's status still 0; only a payload under 4 bytes is refused through *status.
std::vector<uint8_t> Probe::i2c(const uint8_t* p, size_t n, uint16_t* status) {
  if (n < 4) {
    *status = kInvParm;
    return {};
  }
  std::vector<uint8_t> out(p, p + 4);
  uint8_t op = p[0], dev = p[2] & 0x7f;
  size_t len = n - 4;
  Fault f;
  bool present = eeprom_.count(dev) != 0;
  if (take_fault(FaultKind::kI2cStatus, zdwire::kFpI2c, &f)) {
    out[1] = static_cast<uint8_t>(f.value);
    return out;
  }
  // Comes before the presence check, so operation 0 is echoed for an absent device too.
  if (op == 0) return out;
  if (!present) {
    out[1] = 255;
    return out;
  }
  auto& img = eeprom_[dev];
  if (op == 1 || op == 4) {
    if (len >= 2) {
      // The first two data bytes are the offset, high byte first: 0x01 0x20 means 0x120. With no
      // further bytes the request only sets the read pointer.
      unsigned off = ((p[4] << 8) | p[5]) % kEepromSize;
      eeptr_[dev] = off;
      if (len > 2) {
        // Data past the end of the image wraps to its start. The read pointer stays at off, so a
        // following read returns what was just written.
        for (size_t i = 2; i < len; i++) img[(off + i - 2) % kEepromSize] = p[4 + i];
        save_eeprom(dev);
      }
    }
  } else if (op == 2) {
    // A read's length: byte 3 holds its low 8 bits, the request's (otherwise unused)
    // status byte the bits above.
    unsigned cnt = p[3] | (static_cast<unsigned>(p[1]) << 8);
    if (cnt > 512) cnt = 512;
    unsigned& ptr = eeptr_[dev];
    for (unsigned i = 0; i < cnt; i++) out.push_back(img[(ptr + i) % kEepromSize]);
    // Lets the next read continue where this one ended: 16 bytes from 0x3FF8 leave the pointer at
    // 8.
    ptr = (ptr + cnt) % kEepromSize;
  }
  return out;
}

std::vector<uint8_t> Probe::dispatch(uint16_t code, uint16_t chip, uint8_t flags, const uint8_t* p,
                                     size_t n, uint16_t* status) {
  std::vector<uint8_t> out;
  // Chips with an ARM11 TAP get these four commands before the switch; for other chips they fall
  // through to the generic answers below.
  if (code == zdwire::kTlr || code == zdwire::kIrScan || code == zdwire::kScan ||
      code == zdwire::kRti) {
    ChipModel* t = chip_by_handle(chip);
    if (t != nullptr && t->tap.present) {
      uint16_t bits = get<uint16_t>(p, n, 0);
      if (code == zdwire::kScan && (bits > 512 || bits > cfg_.max_scan)) {
        *status = kErr | 0x7ff3;
        return {};
      }
      return arm11_command(*t, code, p, n);
    }
  }
  switch (code) {
    case zdwire::kNop:
      return std::vector<uint8_t>(p, p + n);
    case zdwire::kVersion: {
      out.assign(24, 0);
      put<uint16_t>(out, 0, cfg_.type);
      put<uint16_t>(out, 2, cfg_.serial);
      put<uint16_t>(out, 4, cfg_.fw);
      out[6] = cfg_.serial_hi;
      out[7] = cfg_.proto_major;
      out[8] = cfg_.proto_minor;
      out[17] = cfg_.build[0];
      out[18] = cfg_.build[1];
      out[19] = cfg_.build[2];
      put<uint16_t>(out, 20, cfg_.max_scan);
      put<uint16_t>(out, 22, cfg_.max_payload);
      return out;
    }
    case zdwire::kMode:
      // Flag bit 0 makes the request a pure query. The answer carries the mode now in force,
      // whether or not it changed.
      if (!(flags & 1) && n >= 1) cfg_.mode = p[0];
      return {static_cast<uint8_t>(cfg_.mode)};
    case zdwire::kGetSetTck: {
      uint32_t hz = get<uint32_t>(p, n, 0);
      // A frequency of 0, which an empty payload also decodes to, leaves the clock alone and just
      // reports it.
      if (!(flags & 1) && hz != 0) tck_ = hz;
      put<uint32_t>(out, 0, tck_);
      return out;
    }
    // Accepted without any effect: the status stays 0 and the payload is empty.
    case zdwire::kSwdReset:
    case zdwire::kFwUpdate:
    case zdwire::kDisconnect:
    case zdwire::kTlr:
    case zdwire::kRti:
    case zdwire::kIdle:
    case zdwire::kSetDataWord:
    case zdwire::kPzdr:
    case zdwire::kSdsCycle:
    case zdwire::kIrScan:
    case zdwire::kSleepControl:
    case zdwire::kPortClose:
      return {};
    case zdwire::kLcdCtl:
      // 36 bytes cover two leading bytes and two 17-byte text fields at 2 and 19. A field may fill
      // its 17 bytes without a terminator, hence strnlen.
      if (n >= 36) {
        if (p[0] == 0) {
          lcd_[0] = std::string(reinterpret_cast<const char*>(p + 2),
                                strnlen(reinterpret_cast<const char*>(p + 2), 17));
          lcd_[1] = std::string(reinterpret_cast<const char*>(p + 19),
                                strnlen(reinterpret_cast<const char*>(p + 19), 17));
        } else {
          lcd_[0] = "page " + std::to_string(p[1]);
          lcd_[1].clear();
        }
      }
      return {};
    case zdwire::kFpI2c:
      return i2c(p, n, status);
    case zdwire::kTargetSelect:
      return std::vector<uint8_t>(p, p + std::min<size_t>(n, 4));
    case zdwire::kTgtStat:
      return {1};
    case zdwire::kSrst:
    case zdwire::kTrst:
    case zdwire::kSrstM: {
      uint8_t& r = code == zdwire::kSrst ? srst_ : code == zdwire::kTrst ? trst_ : srst_mode_;
      if (!(flags & 1) && n >= 1) {
        // The old level is needed to detect the release: writing 0 to a line that is already 0
        // must not reset the cores.
        bool was = r != 0;
        r = p[0];
        // The system reset line holds every Cortex-M core in reset; releasing it resets them.
        if (code == zdwire::kSrst)
          for (ChipModel& k : cfg_.chips) {
            if (!k.core.present) continue;
            k.core.reset_hold = r != 0;
            // The line's release starts the core without a pending halt request; debug
            // stays enabled, so a reset vector catch still stops it.
            if (was && r == 0) {
              k.core.dhcsr &= ~0x6u;
              cortexm_reset(k);
            }
          }
      }
      return {r};
    }
    case zdwire::kExplore: {
      // The first explore_failures requests fail and later ones succeed, as the counter is never
      // reset here: with 2, the third request lists the chain.
      if (explores_failed_ < cfg_.explore_failures) {
        explores_failed_++;
        *status = kChainErr;
        return {};
      }
      for (const ChipModel& c : cfg_.chips) {
        std::vector<uint8_t> rec(16, 0);
        memcpy(&rec[0], &c.idcode, 4);
        rec[8] = c.ir_len;
        rec[10] = 1;
        memcpy(&rec[12], &c.handle, 2);
        out.insert(out.end(), rec.begin(), rec.end());
      }
      return out;
    }
    case zdwire::kChipCnt: {
      uint16_t k = static_cast<uint16_t>(cfg_.chips.size());
      put<uint16_t>(out, 0, k);
      return out;
    }
    case zdwire::kSetClr:
    case zdwire::kScan:
    case zdwire::kSpiXact: {
      uint16_t bits = get<uint16_t>(p, n, 0);
      // Rounds up to whole bytes, so 9 bits take 2.
      size_t bytes = (bits + 7u) / 8u;
      if (bits > 512 || bits > cfg_.max_scan) {
        *status = kErr | 0x7ff3;
        return {};
      }
      out.assign(bytes, 0);
      if (code == zdwire::kSetClr) {
        // The set mask follows the 2-byte bit count and the clear mask follows the set mask. Set
        // 0x0F with clear 0x05 gives 0x0A; positions without a clear byte stay 0.
        for (size_t i = 0; i < bytes && 2 + bytes + i < n; i++)
          out[i] = static_cast<uint8_t>(p[2 + i] & ~p[2 + bytes + i]);
      } else {
        for (size_t i = 0; i < bytes && 2 + i < n; i++) out[i] = p[2 + i];
      }
      return out;
    }
    case zdwire::kApExplore: {
      ChipModel* c = chip_by_handle(chip);
      if (c == nullptr || n < 2) {
        *status = kNotExplored;
        return {};
      }
      ApModel* ap = nullptr;
      for (ApModel& a : c->aps)
        if (a.select == p[0]) ap = &a;
      // The port check keeps p[1] within the eight-element port_idcodes array.
      if (ap == nullptr || p[1] >= 8) {
        *status = kInvParm;
        return {};
      }
      const auto& ids = ap->port_idcodes[p[1]];
      put<uint32_t>(out, 0, static_cast<uint32_t>(ids.size()) << 4);
      for (size_t i = 0; i < ids.size(); i++) {
        std::vector<uint8_t> rec(16, 0);
        memcpy(&rec[0], &ids[i], 4);
        // Handles encode port and position: the second chip on port 2 gets 0x100 + 2 * 16 + 1 =
        // 0x121.
        uint16_t h = static_cast<uint16_t>(0x100 + p[1] * 16 + i);
        memcpy(&rec[12], &h, 2);
        out.insert(out.end(), rec.begin(), rec.end());
      }
      return out;
    }
    case zdwire::kDpAp:
    case zdwire::kMemAp:
    case zdwire::kMemApApb: {
      ChipModel* c = chip_by_handle(chip);
      if (c == nullptr || !c->has_dp) {
        *status = kNotExplored;
        return {};
      }
      return dap(*c, code, p, n, status);
    }
    case zdwire::kLmFlash:
      return {};
    case zdwire::kScanDebug:
    case zdwire::kEice: {
      ChipModel* c = chip_by_handle(chip);
      if (c == nullptr || !c->arm7.present || n < 8) {
        *status = kInvParm;
        return {};
      }
      return arm7_command(*c, code, p, n);
    }
    case zdwire::kGetRelay:
    case zdwire::kSetRelay:
    case zdwire::kRelayEnum: {
      // A relay record is 20 bytes: a result in byte 1 (1 for failure), the value in byte 2 and
      // the name from byte 4.
      out.assign(20, 0);
      if (n >= 20) memcpy(out.data(), p, 20);
      std::string name(reinterpret_cast<const char*>(out.data() + 4),
                       strnlen(reinterpret_cast<const char*>(out.data() + 4), 16));
      if (code == zdwire::kRelayEnum) {
        // Enumerates in the map's sorted order, so the default set starts with swdackdelay. An
        // index past the end sets byte 1, which marks the end of the list.
        if (p[0] < cfg_.relays.size()) {
          auto it = cfg_.relays.begin();
          std::advance(it, p[0]);
          memset(out.data() + 4, 0, 16);
          // Copies at most 15 characters, so the 16-byte field keeps a terminating zero.
          memcpy(out.data() + 4, it->first.data(), std::min<size_t>(15, it->first.size()));
          out[2] = static_cast<uint8_t>(it->second);
        } else {
          out[1] = 1;
        }
      } else if (cfg_.relays.count(name) == 0) {
        // Unknown names are refused, so a set request cannot add a relay.
        out[1] = 1;
      } else if (code == zdwire::kSetRelay) {
        cfg_.relays[name] = out[2];
      } else {
        out[2] = static_cast<uint8_t>(cfg_.relays[name]);
      }
      return out;
    }
    case zdwire::kMetaBlk:
    case zdwire::kMetaReg:
    case zdwire::kMetaSetThread: {
      ChipModel* c = chip_by_handle(chip);
      if (c == nullptr || n < 12) {
        *status = kInvParm;
        return {};
      }
      uint32_t a = get<uint32_t>(p, n, 0), cnt = get<uint32_t>(p, n, 4);
      uint16_t idx = get<uint16_t>(p, n, 8);
      out.assign(12, 0);
      memcpy(out.data(), p, 12);
      // In the meta requests flag bit 0 means write, whereas for the mode, clock and reset lines
      // it suppresses the change. A write answers with just the echoed 12 bytes.
      if (code == 0x6000) {
        if (cnt > cfg_.max_payload / 4u) {
          *status = kInvParm;
          return {};
        }
        // Every idx has its own sparse word map, created on first use. Words never written read 0,
        // and count() keeps reads from adding them.
        auto& mem = c->meta_mem[idx];
        for (uint32_t i = 0; i < cnt; i++) {
          if (flags & 1)
            mem[a + 4 * i] = get<uint32_t>(p, n, 12 + 4 * i);
          else
            put<uint32_t>(out, 12 + 4 * i, mem.count(a + 4 * i) ? mem[a + 4 * i] : 0);
        }
      } else if (code == 0x6001) {
        auto& regs = c->meta_regs[idx];
        if (flags & 1)
          regs[a] = get<uint32_t>(p, n, 12);
        else
          put<uint32_t>(out, 12, regs.count(a) ? regs[a] : 0);
      }
      return out;
    }
    case zdwire::kKickInfo: {
      const char* t = "kicked by another console";
      return std::vector<uint8_t>(t, t + strlen(t));
    }
    default:
      *status = kErr | 0x7fff;
      return {};
  }
}

Probe::Answer Probe::handle(const uint8_t* pkt, size_t len) {
  Answer a;
  // A packet shorter than the header gets no answer and is not logged.
  if (len < 8) return a;
  std::lock_guard<std::mutex> g(mu_);
  uint16_t code = get<uint16_t>(pkt, len, 0), plen = get<uint16_t>(pkt, len, 2),
           chip = get<uint16_t>(pkt, len, 4);
  uint8_t id = pkt[6], flags = pkt[7];
  const uint8_t* p = pkt + 8;
  // Uses the smaller of the announced length and the bytes present: a 28-byte packet announcing
  // 100 has a 20-byte payload, while the log keeps 100 as its length.
  size_t n = std::min<size_t>(plen, len - 8);
  seen_.push_back(Seen{code, plen, chip, flags, std::vector<uint8_t>(p, p + n)});
  Fault f;
  // Checked after logging but before dispatch, so a silenced request shows in seen() yet changes
  // nothing on the target.
  if (take_fault(FaultKind::kSilence, code, &f)) return a;
  uint16_t status = 0;
  std::vector<uint8_t> out;
  // With a max_payload of 1024, 1044 bytes are accepted and 1045 refused.
  if (n > cfg_.max_payload + kDapHeader)
    status = kInvParm;
  else
    out = dispatch(code, chip, flags, p, n, &status);
  // Replaces the answer only; what dispatch changed stays changed.
  if (take_fault(FaultKind::kStatus, code, &f)) {
    status = static_cast<uint16_t>(f.value);
    out.clear();
  }
  uint8_t rflags = 0;
  // exchange reads and clears the flag in one step. When a kick was pending, the fault queue is
  // not consulted, so a queued kick waits for a later request.
  if (kick_pending_.exchange(false) || take_fault(FaultKind::kKick, code, &f)) rflags |= 0x80;
  uint8_t rid = id & 0x3f;
  // The packet with the wrong number goes out first and the real answer follows. The number 63
  // turns into 1, others go up by one.
  if (take_fault(FaultKind::kWrongId, code, &f)) {
    auto wrong = header(status, static_cast<uint16_t>(out.size()), chip,
                        static_cast<uint8_t>(rid == 63 ? 1 : rid + 1), rflags);
    wrong.insert(wrong.end(), out.begin(), out.end());
    a.pieces.push_back(wrong);
  }
  // Adds at least one byte even for a value of 0. The header is built afterwards, so its length
  // matches the enlarged payload.
  if (take_fault(FaultKind::kOversize, code, &f)) out.resize(out.size() + f.value + 1, 0xee);
  auto h = header(status, static_cast<uint16_t>(out.size()), chip, rid, rflags);
  // This fault and the next return early, so a queued split stays for a later request.
  if (take_fault(FaultKind::kCloseMidRead, code, &f)) {
    a.pieces.push_back(std::vector<uint8_t>(h.begin(), h.begin() + 4));
    a.close_after = true;
    return a;
  }
  if (take_fault(FaultKind::kUnannounced, code, &f)) {
    h = header(status, 0, chip, rid, rflags);
    h.insert(h.end(), {0xde, 0xad, 0xbe, 0xef});
    a.pieces.push_back(h);
    return a;
  }
  h.insert(h.end(), out.begin(), out.end());
  // A 10-byte answer goes out as pieces of 3, 3, 3 and 1 bytes, so the 8-byte header itself is
  // split.
  if (take_fault(FaultKind::kSplit, code, &f)) {
    for (size_t i = 0; i < h.size(); i += 3)
      a.pieces.push_back(
          std::vector<uint8_t>(h.begin() + static_cast<long>(i),
                               h.begin() + static_cast<long>(std::min(h.size(), i + 3))));
  } else {
    a.pieces.push_back(h);
  }
  return a;
}

}  // namespace probesim
