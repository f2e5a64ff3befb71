// The Cortex-M core model of the simulated chip: debug registers, breakpoint unit, DWT and a
// small Thumb stepper (see probesim.h).
#include <string.h>

#include "devices/probesim/core_util.h"
#include "devices/probesim/probesim.h"

namespace probesim {

namespace {

constexpr uint64_t kDhcsr = 0xE000EDF0, kDcrsr = 0xE000EDF4, kDcrdr = 0xE000EDF8,
                   kDemcr = 0xE000EDFC, kDfsr = 0xE000ED30, kCpuid = 0xE000ED00,
                   kAircr = 0xE000ED0C, kCpacr = 0xE000ED88;
constexpr uint64_t kFpCtrl = 0xE0002000, kFpComp = 0xE0002008;
constexpr uint64_t kDwtCtrl = 0xE0001000, kDwtComp = 0xE0001020;

constexpr uint32_t kDfsrHalted = 1, kDfsrBkpt = 2, kDfsrDwt = 4, kDfsrVcatch = 8;

uint32_t bus_read(ChipModel& c, uint64_t addr) { return core::word_at(c, addr & ~3ULL); }

void bus_write(ChipModel& c, uint64_t addr, uint32_t v) { core::set_word(c, addr & ~3ULL, v); }

uint16_t fetch16(ChipModel& c, uint32_t pc) {
  uint32_t w = bus_read(c, pc);
  return static_cast<uint16_t>((pc & 2) ? w >> 16 : w & 0xffff);
}

unsigned fpb_count(const CortexM& m) {
  unsigned n = m.fpb_code + m.fpb_lit;
  return n > 16 ? 16 : n;
}

bool fpb_hit(const CortexM& m, uint32_t pc) {
  if (!(m.fp_ctrl & 1)) return false;
  for (unsigned i = 0; i < fpb_count(m); i++) {
    uint32_t comp = m.fp_comp[i];
    if (!(comp & 1)) continue;
    if (m.fpb_rev == 0) {
      if (pc >= 0x20000000) continue;
      uint32_t word = comp & 0x1FFFFFFC;
      uint32_t rep = comp >> 30;
      if ((pc & ~3u) != word) continue;
      if (rep == 3 || (rep == 1 && !(pc & 2)) || (rep == 2 && (pc & 2))) return true;
    } else if ((comp & 0xFFFFFFFE) == (pc & ~1u)) {
      return true;
    }
  }
  return false;
}

// A data access of the stepper: the DWT comparators that watch it set MATCHED and DWTTRAP.
bool dwt_check(CortexM& m, uint32_t addr, unsigned size, bool write) {
  bool hit = false;
  for (unsigned i = 0; i < m.dwt_num && i < 16; i++) {
    uint32_t f = m.dwt_func[i] & 0xf;
    if (f != 5 && f != 6 && f != 7) continue;
    if ((f == 5 && write) || (f == 6 && !write)) continue;
    uint32_t mask = m.dwt_mask[i] & 0x1f;
    uint64_t wsize = 1ULL << mask;
    uint64_t lo = m.dwt_comp[i] & ~(wsize - 1);
    if (addr < lo + wsize && lo < static_cast<uint64_t>(addr) + size) {
      m.dwt_func[i] |= 1u << 24;
      hit = true;
    }
  }
  return hit;
}

// Entering debug state sets C_HALT, so that writing DHCSR back as read keeps the core halted.
void halt_with(CortexM& m, uint32_t reason) {
  m.halted = true;
  m.dhcsr |= 2;
  m.spinning = false;
  m.dfsr |= reason;
}

// Executes the instruction at PC; false when the core stopped (halted or spinning).
bool execute(ChipModel& c) {
  CortexM& m = c.core;
  uint32_t& pc = m.regs[15];
  if (lpc_iap_trap(c, pc)) {  // the boot ROM's entry: the command runs, then it returns
    m.retired++;
    pc = m.regs[14] & ~1u;
    return true;
  }
  uint16_t i = fetch16(c, pc);
  if ((i & 0xff00) == 0xbe00) {  // BKPT
    halt_with(m, kDfsrBkpt);
    return false;
  }
  m.retired++;
  if (i == 0xbf00 || i == 0x0000) {  // NOP; MOVS r0, r0 (no state the model keeps)
    pc += 2;
    return true;
  }
  if (i == 0x4798) {  // BLX r3
    m.regs[14] = (pc + 2) | 1;
    pc = m.regs[3] & ~1u;
    return true;
  }
  if (i == 0xf7ff && fetch16(c, pc + 2) == 0xbffe) {  // B.W to itself
    m.spinning = true;
    return false;
  }
  if ((i & 0xf000) == 0x6000) {  // STR/LDR Rt, [Rn, #imm5*4]
    bool load = i & 0x0800;
    uint32_t addr = m.regs[(i >> 3) & 7] + ((i >> 6) & 31) * 4u;
    uint32_t rt = i & 7;
    if (load)
      m.regs[rt] = bus_read(c, addr);
    else
      bus_write(c, addr, m.regs[rt]);
    pc += 2;
    if (dwt_check(m, addr, 4, !load)) {
      halt_with(m, kDfsrDwt);
      return false;
    }
    return true;
  }
  halt_with(m, kDfsrHalted);  // an instruction the stepper does not know
  return false;
}

void run(ChipModel& c) {
  CortexM& m = c.core;
  m.halted = false;
  m.spinning = false;
  for (int n = 0; n < m.run_budget; n++) {
    if (fpb_hit(m, m.regs[15])) {
      halt_with(m, kDfsrBkpt);
      return;
    }
    if (!execute(c)) return;
  }
  m.spinning = true;
}

void step(ChipModel& c) {
  CortexM& m = c.core;
  m.halted = false;
  if (fpb_hit(m, m.regs[15])) {
    halt_with(m, kDfsrBkpt);
    return;
  }
  execute(c);
  if (!m.halted) halt_with(m, kDfsrHalted);
}

// The System Control Space is unreachable while its component is powered down.
bool scs_down(const ChipModel& c, uint64_t addr) {
  if (addr < 0xE000E000 || addr >= 0xE000F000) return false;
  for (const Component& k : c.components)
    if (k.base == 0xE000E000) return k.powered_down;
  return false;
}

}  // namespace

void cortexm_reset(ChipModel& c) {
  CortexM& m = c.core;
  memset(m.regs, 0, sizeof m.regs);
  m.regs[13] = m.regs[17] = bus_read(c, 0);
  m.regs[15] = bus_read(c, 4) & ~1u;
  m.regs[16] = 0x01000000;
  m.reset_st = true;
  m.cpacr = 0;
  m.retired = 0;
  if ((m.dhcsr & 1) && (m.demcr & 1)) {
    halt_with(m, kDfsrVcatch);
    return;
  }
  if ((m.dhcsr & 3) == 3) {
    halt_with(m, kDfsrHalted);
    return;
  }
  run(c);
}

bool cortexm_read(ChipModel& c, uint64_t addr, uint32_t* v) {
  CortexM& m = c.core;
  if (!m.present || scs_down(c, addr)) return false;
  if (addr >= 0xE000EF50 && addr <= 0xE000EF74) {
    *v = 0;
    return true;
  }
  switch (addr) {
    case kDhcsr:
      *v = (m.dhcsr & 0x2f) | (1u << 16) | (m.halted ? 1u << 17 : 0) |
           (m.reset_st || m.reset_hold ? 1u << 25 : 0);
      m.reset_st = false;
      return true;
    case kDcrsr:
      *v = 0;
      return true;
    case kDcrdr:
      *v = m.dcrdr;
      return true;
    case kDemcr:
      *v = m.demcr;
      return true;
    case kDfsr:
      *v = m.dfsr;
      return true;
    case kCpuid:
      *v = m.cpuid;
      return true;
    case kAircr:
      *v = 0xFA050000;
      return true;
    case kCpacr:
      *v = m.cpacr;
      return true;
    case 0xE000ED78:
      *v = m.clidr;
      return true;
    case 0xE000ED80:
      *v = m.csselr < 3 ? m.ccsidr[m.csselr] : 0;
      return true;
    case 0xE000ED84:
      *v = m.csselr;
      return true;
    case kFpCtrl:
      *v = (m.fpb_rev << 28) | (((m.fpb_code >> 4) & 7) << 12) | ((m.fpb_lit & 0xf) << 8) |
           ((m.fpb_code & 0xf) << 4) | (m.fp_ctrl & 1);
      return true;
    case kDwtCtrl:
      *v = m.dwt_num << 28;
      return true;
    default:
      break;
  }
  if (addr >= kFpComp && addr < kFpComp + 4 * fpb_count(m)) {
    *v = m.fp_comp[(addr - kFpComp) / 4];
    return true;
  }
  if (addr >= kDwtComp && addr < kDwtComp + 16 * m.dwt_num && m.dwt_num <= 16) {
    unsigned n = static_cast<unsigned>((addr - kDwtComp) / 16);
    switch ((addr - kDwtComp) % 16) {
      case 0:
        *v = m.dwt_comp[n];
        return true;
      case 4:
        *v = m.dwt_mask[n];
        return true;
      case 8:
        *v = m.dwt_func[n];
        m.dwt_func[n] &= ~(1u << 24);  // MATCHED clears on read
        return true;
      default:
        *v = 0;
        return true;
    }
  }
  return false;
}

bool cortexm_write(ChipModel& c, uint64_t addr, uint32_t v) {
  CortexM& m = c.core;
  if (!m.present || scs_down(c, addr)) return false;
  if (addr >= 0xE000EF50 && addr <= 0xE000EF74) {
    m.cache_ops[static_cast<uint32_t>(addr & 0xfff)]++;
    return true;
  }
  switch (addr) {
    case kDhcsr: {
      if ((v >> 16) != 0xA05F) return true;  // writes without the key are ignored
      m.dhcsr = v & 0x2f;
      if (!(m.dhcsr & 1)) {
        if (m.halted) run(c);
      } else if (m.dhcsr & 2) {
        if (!m.halted) halt_with(m, kDfsrHalted);
      } else if (m.halted) {
        if (m.dhcsr & 4)
          step(c);
        else
          run(c);
      }
      return true;
    }
    case kDcrsr: {
      uint32_t sel = v & 0x7f;
      m.dcrsr_writes++;
      if (!m.halted) return true;
      if (v & 0x10000)
        m.regs[sel] = m.dcrdr;
      else
        m.dcrdr = m.regs[sel];
      return true;
    }
    case kDcrdr:
      m.dcrdr = v;
      return true;
    case kDemcr:
      m.demcr = v & 0x010f07f1;
      return true;
    case kDfsr:
      m.dfsr &= ~v;
      return true;
    case kCpuid:
      return true;
    case kAircr:
      if ((v >> 16) == 0x05FA && (v & 5)) cortexm_reset(c);
      return true;
    case kCpacr:
      m.cpacr = m.fpu ? v & 0x00F00000 : 0;
      return true;
    case 0xE000ED84:
      m.csselr = v & 7;
      return true;
    case kFpCtrl:
      if (v & 2) m.fp_ctrl = v & 1;
      return true;
    case kDwtCtrl:
      return true;
    default:
      break;
  }
  if (addr >= kFpComp && addr < kFpComp + 4 * fpb_count(m)) {
    m.fp_comp[(addr - kFpComp) / 4] = v;
    return true;
  }
  if (addr >= kDwtComp && addr < kDwtComp + 16 * m.dwt_num && m.dwt_num <= 16) {
    unsigned n = static_cast<unsigned>((addr - kDwtComp) / 16);
    switch ((addr - kDwtComp) % 16) {
      case 0:
        m.dwt_comp[n] = v;
        break;
      case 4:
        m.dwt_mask[n] = v & 0x1f;
        break;
      case 8:
        m.dwt_func[n] = v & 0xf;
        break;
      default:
        break;
    }
    return true;
  }
  return false;
}

ChipModel cortex_m_chip(uint32_t cpuid, bool fpu) {
  ChipModel c = default_chip(false);
  // The AHB-AP moves from select 1 to 2: select 1 is the word-only port of the probe library.
  for (ApModel& a : c.aps)
    if (a.select == 1) a.select = 2;
  c.core.present = true;
  c.core.regs[13] = c.core.regs[17] = 0x20001000;
  c.core.regs[16] = 0x01000000;
  c.core.cpuid = cpuid;
  c.core.fpu = fpu;
  c.core.spinning = true;
  for (Component& k : c.components)
    if (k.base == 0xE000E000) k.cpuid = cpuid;
  if (((cpuid >> 4) & 0xfff) == 0xC27) {
    c.core.clidr = 0x3;  // separate L1 instruction and data caches
    // 256 sets, 2 ways, 32-byte lines: NumSets-1 in 27:13, Associativity-1 in 12:3, 1 in 2:0.
    c.core.ccsidr[0] = c.core.ccsidr[1] = (255u << 13) | (1u << 3) | 1u;
  }
  return c;
}

}  // namespace probesim
