// The ARMv7-A/R core model of the simulated chip: memory-mapped debug registers, debug-state
// instruction execution through ITR and the DTRs, and a small ARM-state runner that the
// breakpoint and watchpoint registers stop (see probesim.h). Instructions are decoded by
// their architectural fields.
#include <string.h>

#include <utility>

#include "devices/probesim/core_util.h"
#include "devices/probesim/probesim.h"

namespace probesim {

namespace {

// Debug register offsets.
constexpr uint32_t kDidr = 0x000, kDsccr = 0x028, kDtrrx = 0x080, kItr = 0x084, kDscr = 0x088,
                   kDtrtx = 0x08C, kDrcr = 0x090, kBvr = 0x100, kBcr = 0x140, kWvr = 0x180,
                   kWcr = 0x1C0, kOslar = 0x300, kOslsr = 0x304, kPrcr = 0x310, kPrsr = 0x314,
                   kMpidr = 0xD14, kPfr1 = 0xD24, kMmfr0 = 0xD30, kLar = 0xFB0, kLsr = 0xFB4;
// Two lock registers compare against this word with opposite results: written to kOslar it sets
// the OS lock, written to kLar it releases the software lock.
constexpr uint32_t kUnlockKey = 0xC5ACCE55;
// DSCR bits the debugger may write: INTdis, ITRen, HDBGen, MDBGen, ADAdiscard, DTR mode.
constexpr uint32_t kDscrWritable =
    (1u << 11) | (1u << 13) | (1u << 14) | (1u << 15) | (1u << 19) | (7u << 20);
// Method-of-entry values.
constexpr uint32_t kMoeHalt = 0, kMoeBreak = 1, kMoeBkpt = 3, kMoeWatch = 10;

// Packs the fields one nibble apart: opc1 1 with the rest 0 gives 0x1000 (kCcsidrKey), and crn 7
// with crm 4 gives 0x740 (kParKey).
uint32_t cp_key(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2) {
  return opc1 << 12 | crn << 8 | crm << 4 | opc2;
}
constexpr uint32_t kSctlrKey = 0x100, kDfsrKey = 0x500, kDfarKey = 0x600, kCsselrKey = 0x2000,
                   kCcsidrKey = 0x1000, kParKey = 0x740;

uint32_t load(ChipModel& c, uint32_t a, unsigned n) {
  return static_cast<uint32_t>(core::load(c, a, n, core::kBus32));
}

void store(ChipModel& c, uint32_t a, uint32_t v, unsigned n) {
  core::store(c, a, v, n, core::kBus32);
}

uint32_t& reg(ArmV7AR& m, unsigned n) { return core::banked_reg(m, n); }

bool thumb(const ArmV7AR& m) { return (m.cpsr & 0x20) != 0; }
// DIDR holds the number of breakpoints minus one in bits 27:24 and of watchpoints minus one in
// bits 31:28, so a field of 5 means six.
unsigned nbp(const ArmV7AR& m) { return ((m.didr >> 24) & 15) + 1; }
unsigned nwp(const ArmV7AR& m) { return ((m.didr >> 28) & 15) + 1; }
uint32_t dtr_mode(const ArmV7AR& m) { return (m.dscr_ctrl >> 20) & 7; }

// Composed from live state at every read. The status bits added below do not overlap the writable
// bits kept in dscr_ctrl. A core halted by a breakpoint with just ITRen set reads 0x2000 | 1 | 1
// << 2 | 3 << 24 = 0x03002005.
uint32_t dscr(const ArmV7AR& m) {
  uint32_t v = m.dscr_ctrl;
  if (m.halted)
    v |= 1;
  else
    v |= 2;  // restarted
  v |= (m.moe & 15) << 2;
  if (m.sdabort) v |= 1u << 6;
  if (m.adabort) v |= 1u << 7;
  if (m.und) v |= 1u << 8;
  v |= 1u << 24 | 1u << 25;  // every instruction completes at once
  if (m.txfull) v |= 1u << 26 | 1u << 29;
  if (m.rxfull) v |= 1u << 27 | 1u << 30;
  return v;
}

bool aborts(const ArmV7AR& m, uint32_t a) { return a >= m.abort_lo && a <= m.abort_hi; }

// A data access of a debug-state instruction: false (and the abort recorded) when it aborts.
bool data_access(ChipModel& c, uint32_t a, unsigned n, bool write, uint32_t* v) {
  ArmV7AR& m = c.a32;
  // An aborting access touches neither memory nor *v, and the callers return before base
  // writeback, so the same instruction can be issued again once the debugger has cleared sdabort.
  if (aborts(m, a)) {
    m.sdabort = true;
    m.cp15[kDfsrKey] = 0x8;  // synchronous external abort
    m.cp15[kDfarKey] = a;
    return false;
  }
  if (write)
    store(c, a, *v, n);
  else
    *v = load(c, a, n);
  return true;
}

// The fields hold sets minus one, ways minus one and log2(words per line) minus 2. Selector 0
// gives 256 sets x 4 ways x 32 bytes = 32 KB.
uint32_t ccsidr(uint32_t csselr) {
  switch (csselr) {
    case 0:
    case 1:
      return (255u << 13) | (3u << 3) | 1u;  // 32 KB, 4 ways, 32-byte lines
    case 2:
      return (1023u << 13) | (7u << 3) | 2u;  // 512 KB, 8 ways, 64-byte lines
    default:
      return 0;
  }
}

void cp15_write(ArmV7AR& m, uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2, uint32_t v) {
  if (crn == 7 && crm == 8 && opc1 == 0) {
    // Address translation operation: PAR takes the result.
    bool mmu = (m.cp15[kSctlrKey] & 1) != 0;
    // A failed translation sets PAR bit 0 with the fault status above it: 0x0D << 1 | 1 = 0x1B.
    // Otherwise PAR takes the page address: with the MMU on and xlat_delta 0x10000, 0x20001234
    // gives 0x20011000.
    if (mmu && aborts(m, v))
      m.cp15[kParKey] = (0x0D << 1) | 1;
    else
      m.cp15[kParKey] = ((mmu ? v + m.xlat_delta : v) & ~0xfffu);
    m.cp15_64[(0u << 4) | 7] = m.cp15[kParKey];
    return;
  }
  m.cp15[cp_key(opc1, crn, crm, opc2)] = v;
}

uint32_t cp15_read(ArmV7AR& m, uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2) {
  uint32_t k = cp_key(opc1, crn, crm, opc2);
  // CCSIDR is computed from the CSSELR value in force, so the debugger has to select the cache
  // through CSSELR before reading it.
  if (k == kCcsidrKey) return ccsidr(m.cp15[kCsselrKey]);
  return m.cp15[k];
}

// One instruction written to ITR while the core is in debug state.
void exec_decode(ChipModel& c, uint32_t insn);

// Runs one instruction and counts it by its word: executions in first, undefined ones in second.
// und is cleared beforehand so that the count reflects this instruction alone, then the earlier
// flag is merged back because it must stay set until a DRCR write clears it.
void exec_debug(ChipModel& c, uint32_t insn) {
  ArmV7AR& m = c.a32;
  bool was_und = m.und;
  m.und = false;
  exec_decode(c, insn);
  auto it = m.itr_words.find(insn);
  if (it == m.itr_words.end() && m.itr_words.size() < 4096)
    it = m.itr_words.emplace(insn, std::make_pair(uint64_t{0}, uint64_t{0})).first;
  if (it != m.itr_words.end()) {
    it->second.first++;
    if (m.und) it->second.second++;
  }
  m.und = m.und || was_und;
}

// The masks here leave out the condition field, so an instruction executes whatever its condition.
// The MCRR/MRRC pattern also fits the LDC/STC mask further down and has to be tested first.
void exec_decode(ChipModel& c, uint32_t insn) {
  ArmV7AR& m = c.a32;
  m.executed++;
  if ((insn & 0x0FE00000) == 0x0C400000) {  // MCRR / MRRC
    bool l = insn & (1u << 20);
    unsigned rt2 = (insn >> 16) & 15, rt = (insn >> 12) & 15, cp = (insn >> 8) & 15;
    uint32_t opc1 = (insn >> 4) & 15, crm = insn & 15;
    if (cp == 15) {
      uint64_t& r = m.cp15_64[opc1 << 4 | crm];
      if (l) {
        reg(m, rt) = static_cast<uint32_t>(r);
        reg(m, rt2) = static_cast<uint32_t>(r >> 32);
      } else {
        r = reg(m, rt) | static_cast<uint64_t>(reg(m, rt2)) << 32;
      }
    } else if (cp == 11 && (insn & 0xD0) == 0x10) {  // VMOV between two core registers and Dm
      unsigned dm = ((insn >> 5) & 1) << 4 | crm;
      if (l) {
        reg(m, rt) = static_cast<uint32_t>(m.d[dm]);
        reg(m, rt2) = static_cast<uint32_t>(m.d[dm] >> 32);
      } else {
        m.d[dm] = reg(m, rt) | static_cast<uint64_t>(reg(m, rt2)) << 32;
      }
    } else {
      m.und = true;
    }
    return;
  }
  if ((insn & 0x0F000010) == 0x0E000010) {  // MCR / MRC
    bool l = insn & (1u << 20);
    uint32_t opc1 = (insn >> 21) & 7, crn = (insn >> 16) & 15, opc2 = (insn >> 5) & 7,
             crm = insn & 15;
    unsigned rt = (insn >> 12) & 15, cp = (insn >> 8) & 15;
    // The core's end of the debug channel: MRC takes the word the debugger left in DTRRX and marks
    // it empty, MCR fills DTRTX for the debugger to read.
    if (cp == 14 && opc1 == 0 && crn == 0 && crm == 5 && opc2 == 0) {
      if (l) {
        reg(m, rt) = m.dtrrx;
        m.rxfull = false;
      } else {
        m.dtrtx = reg(m, rt);
        m.txfull = true;
      }
    } else if (cp == 14 && opc1 == 0 && crn == 0 && crm == 1 && opc2 == 0 && l) {
      reg(m, rt) = dscr(m);
    } else if (cp == 15) {
      if (l)
        reg(m, rt) = cp15_read(m, opc1, crn, crm, opc2);
      else
        cp15_write(m, opc1, crn, crm, opc2, reg(m, rt));
    } else {
      m.und = true;
    }
    return;
  }
  if ((insn & 0x0E000000) == 0x0C000000) {  // LDC / STC
    bool p = insn & (1u << 24), u = insn & (1u << 23), w = insn & (1u << 21), l = insn & (1u << 20);
    unsigned rn = (insn >> 16) & 15, crd = (insn >> 12) & 15, cp = (insn >> 8) & 15;
    uint32_t off = (insn & 0xff) * 4;
    if (cp != 14 || crd != 5) {
      m.und = true;
      return;
    }
    uint32_t base = reg(m, rn), moved = u ? base + off : base - off;
    uint32_t a = p ? moved : base;
    uint32_t v = m.dtrrx;
    if (!data_access(c, a, 4, !l, &v)) return;
    if (l) {
      m.dtrtx = v;
      m.txfull = true;
    } else {
      m.rxfull = false;
    }
    // Post-indexed forms write the base back whatever W says. LDC p14, c5, [r0], #4 with r0 =
    // 0x1000 reads 0x1000 and leaves 0x1004, so repeating one instruction walks through memory.
    if (w || !p) reg(m, rn) = moved;
    return;
  }
  if (core::psr_move(m, insn)) return;
  if ((insn & 0x0FEF0FF0) == 0x01A00000) {  // MOV, register
    unsigned rd = (insn >> 12) & 15, rm = insn & 15;
    // PC as a source reads 8 ahead in ARM state and 4 ahead in Thumb state. As a destination it
    // sets the address at which run() resumes.
    uint32_t v = rm == 15 ? m.usr[15] + (thumb(m) ? 4 : 8) : reg(m, rm);
    if (rd == 15)
      m.usr[15] = v & (thumb(m) ? ~1u : ~3u);
    else
      reg(m, rd) = v;
    return;
  }
  if ((insn & 0x0E000000) == 0x04000000) {  // LDR/STR(B), immediate
    bool p = insn & (1u << 24), u = insn & (1u << 23), b = insn & (1u << 22), w = insn & (1u << 21),
         l = insn & (1u << 20);
    unsigned rn = (insn >> 16) & 15, rt = (insn >> 12) & 15;
    uint32_t off = insn & 0xfff, base = reg(m, rn), moved = u ? base + off : base - off;
    uint32_t a = p ? moved : base, v = reg(m, rt);
    if (!data_access(c, b ? a : a & ~3u, b ? 1 : 4, !l, &v)) return;
    if (l) reg(m, rt) = v;
    if (w || !p) reg(m, rn) = moved;
    return;
  }
  if ((insn & 0x0E4000F0) == 0x004000B0) {  // LDRH/STRH, immediate
    bool p = insn & (1u << 24), u = insn & (1u << 23), w = insn & (1u << 21), l = insn & (1u << 20);
    unsigned rn = (insn >> 16) & 15, rt = (insn >> 12) & 15;
    uint32_t off = ((insn >> 4) & 0xf0) | (insn & 15), base = reg(m, rn),
             moved = u ? base + off : base - off;
    uint32_t a = p ? moved : base, v = reg(m, rt) & 0xffff;
    if (!data_access(c, a & ~1u, 2, !l, &v)) return;
    if (l) reg(m, rt) = v;
    if (w || !p) reg(m, rn) = moved;
    return;
  }
  m.und = true;
}

// PC is left alone, so run() must already have put the address the debugger is to see into
// usr[15].
void enter_debug(ArmV7AR& m, uint32_t moe) {
  m.halted = true;
  m.spinning = false;
  m.moe = moe;
}

// Moves one queued word into DTRTX, if the core is running and the register is empty. The calls
// after a restart and after a DTRTX read let the queue drain one word per read.
void feed_dcc(ArmV7AR& m) {
  if (!m.halted && !m.txfull && !m.dcc_out.empty()) {
    m.dtrtx = m.dcc_out.front();
    m.dcc_out.erase(m.dcc_out.begin());
    m.txfull = true;
  }
}

// ARM state needs all four byte lanes selected, Thumb state at least one lane of the halfword at
// PC. Type 4 inverts the compare, which gives single stepping: with value 0x8000 and all lanes
// set, the instruction at 0x8000 runs and the core stops at 0x8004.
bool bp_hit(const ArmV7AR& m, uint32_t pc) {
  for (unsigned i = 0; i < nbp(m) && i < 16; i++) {
    uint32_t ctl = m.bcr[i];
    if (!(ctl & 1)) continue;
    uint32_t bas = (ctl >> 5) & 15;
    bool lane = thumb(m) ? (bas & ((pc & 2) ? 0xC : 0x3)) != 0 : bas == 0xF;
    bool match = (pc & ~3u) == (m.bvr[i] & ~3u) && lane;
    uint32_t type = (ctl >> 20) & 7;
    if (type == 0 && match) return true;
    if (type == 4 && !match) return true;
  }
  return false;
}

bool wp_hit(const ArmV7AR& m, uint32_t a, unsigned n, bool write) {
  for (unsigned i = 0; i < nwp(m) && i < 16; i++) {
    uint32_t ctl = m.wcr[i];
    if (!(ctl & 1)) continue;
    uint32_t lsc = (ctl >> 3) & 3;
    if (!(lsc & (write ? 2 : 1))) continue;
    uint32_t bas = (ctl >> 5) & 15, lo = m.wvr[i] & ~3u;
    // Checking byte by byte lets a wide access hit a narrow watch: a word load at 0x1000 hits byte
    // select 4 through byte 0x1002.
    for (unsigned k = 0; k < n; k++) {
      uint32_t b = a + k;
      if ((b & ~3u) == lo && (bas & (1u << (b & 3)))) return true;
    }
  }
  return false;
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined in C++.
uint32_t ror(uint32_t v, unsigned r) { return r == 0 ? v : (v >> r) | (v << (32 - r)); }

// Runs ARM-state code from PC until something stops it or the budget is spent.
void run(ChipModel& c) {
  ArmV7AR& m = c.a32;
  bool hdbg = (m.dscr_ctrl & (1u << 14)) != 0;
  for (int n = 0; n < m.run_budget; n++) {
    uint32_t pc = m.usr[15];
    // Tested before the fetch, so PC stays on an instruction that has not run. A restart with the
    // same breakpoint still matching stops here again without progress.
    if (hdbg && bp_hit(m, pc)) return enter_debug(m, kMoeBreak);
    if (thumb(m)) {
      // Thumb state runs only as far as a BKPT at the PC.
      m.executed++;
      return enter_debug(m, (load(c, pc, 2) & 0xFF00) == 0xBE00 ? kMoeBkpt : kMoeHalt);
    }
    uint32_t insn = load(c, pc, 4);
    m.executed++;
    if ((insn & 0x0FF000F0) == 0x01200070) return enter_debug(m, kMoeBkpt);
    if ((insn & 0x0FFFFFFF) == 0x0320F000) {  // NOP
      m.usr[15] = pc + 4;
    } else if ((insn & 0x0FEF0FF0) == 0x01A00000) {  // MOV, register
      unsigned rd = (insn >> 12) & 15, rm = insn & 15;
      uint32_t v = rm == 15 ? pc + 8 : reg(m, rm);
      m.usr[15] = pc + 4;
      if (rd == 15)
        m.usr[15] = v & ~3u;
      else
        reg(m, rd) = v;
    } else if ((insn & 0x0FE00000) == 0x02800000) {  // ADD, immediate
      unsigned rd = (insn >> 12) & 15, rn = (insn >> 16) & 15;
      uint32_t imm = ror(insn & 0xff, 2 * ((insn >> 8) & 15));
      reg(m, rd) = (rn == 15 ? pc + 8 : reg(m, rn)) + imm;
      m.usr[15] = pc + 4;
    } else if ((insn & 0x0E000000) == 0x0A000000) {  // B, BL
      // The shifted offset is sign-extended from bit 25. For 0xEAFFFFFE it is 0x03FFFFF8, then
      // 0xFFFFFFF8 (-8), which cancels the 8 added to PC and makes a branch to itself.
      uint32_t off = (insn & 0xffffff) << 2;
      if (off & 0x02000000) off |= 0xFC000000;
      uint32_t target = pc + 8 + off;
      if (insn & (1u << 24)) reg(m, 14) = pc + 4;
      m.usr[15] = target;
      // Nothing would change on further passes, so the loop ends early with the core still counted
      // as running.
      if (target == pc) {
        m.spinning = true;
        return;
      }
    } else if ((insn & 0x0E000000) == 0x04000000) {  // LDR/STR(B), immediate
      bool p = insn & (1u << 24), u = insn & (1u << 23), b = insn & (1u << 22),
           w = insn & (1u << 21), l = insn & (1u << 20);
      unsigned rn = (insn >> 16) & 15, rt = (insn >> 12) & 15;
      uint32_t off = insn & 0xfff, base = reg(m, rn), moved = u ? base + off : base - off;
      uint32_t a = p ? moved : base;
      unsigned size = b ? 1 : 4;
      if (!b) a &= ~3u;
      if (l)
        reg(m, rt) = load(c, a, size);
      else
        store(c, a, reg(m, rt), size);
      if (w || !p) reg(m, rn) = moved;
      m.usr[15] = pc + 4;
      // Tested after the access, so memory and registers have already changed and PC is past the
      // instruction when the core stops.
      if (hdbg && wp_hit(m, a, size, !l)) return enter_debug(m, kMoeWatch);
    } else {
      return enter_debug(m, kMoeHalt);
    }
  }
}

bool in_window(const ChipModel& c, uint64_t addr, uint32_t* off) {
  const ArmV7AR& m = c.a32;
  if (!m.present || addr < m.base || addr >= m.base + 0x1000) return false;
  *off = static_cast<uint32_t>(addr - m.base);
  // The identification registers at the top of the block belong to the component.
  return *off < 0xF00 || *off == kLar || *off == kLsr;
}

}  // namespace

bool armv7ar_read(ChipModel& c, uint64_t addr, uint32_t* v) {
  uint32_t off = 0;
  if (!in_window(c, addr, &off)) return false;
  ArmV7AR& m = c.a32;
  *v = 0;
  // Answered ahead of the power test so that a powered-down core can be recognised. The sticky
  // bits are cleared after they are copied to *v, so one read reports them and the next does not.
  if (off == kPrsr) {
    *v = (m.powered ? 1u : 0) | (m.sticky_pd ? 2u : 0) | (m.reset_hold ? 4u : 0) |
         (m.sticky_reset ? 8u : 0) | (m.halted ? 0x10u : 0) | (m.os_locked ? 0x20u : 0) |
         (m.double_lock ? 0x40u : 0);
    m.sticky_pd = m.sticky_reset = false;
    return true;
  }
  if (!m.powered) return true;
  switch (off) {
    case kDidr:
      *v = m.didr;
      break;
    case kDsccr:
      *v = m.dsccr;
      break;
    case kDtrrx:
      *v = m.dtrrx;
      break;
    case kDscr:
      *v = dscr(m);
      break;
    case kDtrtx:
      *v = m.dtrtx;
      // In DTR mode 2 the read returns the word already held, then reruns the last ITR word to
      // fetch the next one. txfull has to drop first because that instruction, typically an LDC to
      // DTRTX, sets it again.
      m.txfull = false;
      if (m.halted && dtr_mode(m) == 2 && (m.dscr_ctrl & (1u << 13)) && !m.sdabort && !m.und)
        exec_debug(c, m.itr_last);
      feed_dcc(m);
      break;
    case kOslsr:
      *v = 1u | (m.os_locked ? 2u : 0);
      break;
    case kPrcr:
      *v = m.prcr;
      break;
    case kMpidr:
      *v = m.mpidr;
      break;
    case kPfr1:
      *v = m.pfr1;
      break;
    case kMmfr0:
      *v = m.mmfr0;
      break;
    case kLsr:
      // Reads of LSR count the delay down, and the read that reaches zero already shows the lock
      // open: with unlock_polls 3, two reads give 3 and the third gives 1.
      if (m.sw_locked && m.unlock_polls > 0 && --m.unlock_polls == 0) m.sw_locked = false;
      *v = 1u | (m.sw_locked ? 2u : 0);
      break;
    default:
      if (off >= kBvr && off < kBvr + 4 * nbp(m))
        *v = m.bvr[(off - kBvr) / 4];
      else if (off >= kBcr && off < kBcr + 4 * nbp(m))
        *v = m.bcr[(off - kBcr) / 4];
      else if (off >= kWvr && off < kWvr + 4 * nwp(m))
        *v = m.wvr[(off - kWvr) / 4];
      else if (off >= kWcr && off < kWcr + 4 * nwp(m))
        *v = m.wcr[(off - kWcr) / 4];
      break;
  }
  return true;
}

bool armv7ar_write(ChipModel& c, uint64_t addr, uint32_t v) {
  uint32_t off = 0;
  if (!in_window(c, addr, &off)) return false;
  ArmV7AR& m = c.a32;
  if (!m.powered) return true;
  // An abort or undefined flag left by an earlier instruction blocks execution until DRCR bit 2
  // clears it; words written to ITR meanwhile are still recorded.
  bool issuing = m.halted && (m.dscr_ctrl & (1u << 13)) && !m.sdabort && !m.adabort && !m.und;
  switch (off) {
    case kDsccr:
      m.dsccr = v;
      break;
    case kDtrrx:
      m.dtrrx = v;
      m.rxfull = true;
      if (issuing && dtr_mode(m) == 2) exec_debug(c, m.itr_last);
      break;
    case kItr:
      m.itr_writes++;
      m.itr_last = v;
      if (issuing && dtr_mode(m) != 2) exec_debug(c, v);
      break;
    case kDscr:
      m.dscr_ctrl = v & kDscrWritable;
      break;
    case kDrcr:
      // Handled in this order, so one write can clear the sticky flags and then restart. The
      // restart runs to its end inside the write: on return the core has stopped, is spinning or
      // has used up its budget.
      if (v & 4) m.sdabort = m.adabort = m.und = false;
      if ((v & 1) && !m.halted) enter_debug(m, kMoeHalt);
      if ((v & 2) && m.halted) {
        m.halted = false;
        run(c);
        feed_dcc(m);
      }
      break;
    case kOslar:
      m.os_locked = v == kUnlockKey;
      break;
    case kPrcr:
      m.prcr = v & 1;
      break;
    case kLar:
      if (v == kUnlockKey) {
        if (m.unlock_polls == 0) m.sw_locked = false;
      } else {
        m.sw_locked = true;
      }
      break;
    default:
      if (off >= kBvr && off < kBvr + 4 * nbp(m))
        m.bvr[(off - kBvr) / 4] = v;
      else if (off >= kBcr && off < kBcr + 4 * nbp(m))
        m.bcr[(off - kBcr) / 4] = v;
      else if (off >= kWvr && off < kWvr + 4 * nwp(m))
        m.wvr[(off - kWvr) / 4] = v;
      else if (off >= kWcr && off < kWcr + 4 * nwp(m))
        m.wcr[(off - kWcr) / 4] = v;
      break;
  }
  return true;
}

// Makes none of the register window's checks; the ARM11 TAP tests halt, ITRen and the sticky
// aborts itself before calling.
void armv7ar_exec(ChipModel& c, uint32_t insn) { exec_debug(c, insn); }

void armv7ar_restart(ChipModel& c) {
  ArmV7AR& m = c.a32;
  if (!m.halted) return;
  m.halted = false;
  run(c);
  feed_dcc(m);
}

// The register window takes its base from component 1, so both describe the same block. SCTLR bit
// 0 is clear, so the MMU starts off, and PC points at a branch to itself on which a restarted core
// can idle.
ChipModel armv7ar_chip(uint32_t pid, uint32_t didr) {
  ChipModel c = core::debug_chip(pid);
  Component& dbg = c.components[1];
  dbg.dbgid = didr;
  c.a32.present = true;
  c.a32.base = dbg.base;
  c.a32.pid = pid;
  c.a32.didr = didr;
  c.a32.usr[15] = 0x8000;
  c.a32.cp15[kSctlrKey] = 0x00C50078;
  const uint32_t spin = 0xEAFFFFFE;  // B to itself
  store(c, 0x8000, spin, 4);
  return c;
}

}  // namespace probesim
