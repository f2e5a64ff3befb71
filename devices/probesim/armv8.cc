// The ARMv8-A core model of the simulated chip: external debug registers, the CTI, debug-state
// execution of instructions written to EDITR, memory access mode, exception levels with
// DCPS/DRPS and a small A64 runner (see probesim.h). Instructions are decoded by their
// architectural fields.
#include <string.h>

#include "devices/probesim/core_util.h"
#include "devices/probesim/probesim.h"

namespace probesim {

namespace {

// Caps two logs in different ways: the EDITR log drops its oldest entry when full, while the list
// of cache operation operands stops growing.
constexpr size_t kLogMax = 4096;

// External debug register offsets.
constexpr uint32_t kEdecr = 0x024, kDtrrx = 0x080, kEditr = 0x084, kEdscr = 0x088, kDtrtx = 0x08C,
                   kEdrcr = 0x090, kOslar = 0x300, kEdprcr = 0x310, kEdprsr = 0x314, kMidr = 0xD00,
                   kEdpfr = 0xD20, kEddfr = 0xD28;
constexpr uint64_t kCti = 0x10000;
constexpr uint32_t kCtiControl = 0x000, kCtiIntack = 0x010, kCtiAppPulse = 0x01C,
                   kCtiOutEn0 = 0x0A0, kCtiGate = 0x140;
// EDSCR control bits the debugger writes: HDE, MA, INTdis.
constexpr uint32_t kCtrlBits = (1u << 14) | (1u << 20) | (3u << 22);
constexpr uint32_t kMa = 1u << 20;
// Debug-state entry reasons (EDSCR.STATUS).
constexpr uint32_t kStBreak = 0x07, kStExternal = 0x13, kStStep = 0x1B, kStWatch = 0x2B,
                   kStHlt = 0x2F, kStRunning = 0x02;

// System register keys (op0..op2 fields, bits 20:5 of MRS/MSR).
constexpr uint32_t kDtr = 0x130400, kDtrRxTx = 0x130500, kDlr = 0x1B4520, kDspsr = 0x1B4500,
                   kSpEl0 = 0x184100, kSpEl1 = 0x1C4100, kSpEl2 = 0x1E4100, kClidr = 0x190020,
                   kCcsidr = 0x190000, kCsselr = 0x1A0000, kPar = 0x187400, kSctlr1 = 0x181000,
                   kMidrKey = 0x180000;
// Indexed by exception level. Entry 0 is a filler, since EL0 has no such registers, so callers
// must rule out level 0 before indexing.
constexpr uint32_t kEsr[4] = {0, 0x185200, 0x1C5200, 0x1E5200},
                   kElr[4] = {0, 0x184020, 0x1C4020, 0x1E4020},
                   kSpsr[4] = {0, 0x184000, 0x1C4000, 0x1E4000},
                   kFar[4] = {0, 0x186000, 0x1C6000, 0x1E6000};

using core::load;
using core::store;

// Register 31 is the zero register here: it reads as 0 and writes to it are dropped. Operands
// where 31 means SP go through xsp and xsp_w instead.
uint64_t xr(const ArmV8& m, unsigned n) { return n >= 31 ? 0 : m.x[n]; }
void xw(ArmV8& m, unsigned n, uint64_t v) {
  if (n < 31) m.x[n] = v;
}
uint64_t& sp_ref(ArmV8& m) { return m.sp[m.el & 3]; }
// Register 31 as a base or ADD operand is SP.
uint64_t xsp(ArmV8& m, unsigned n) { return n == 31 ? sp_ref(m) : m.x[n]; }
void xsp_w(ArmV8& m, unsigned n, uint64_t v) {
  if (n == 31)
    sp_ref(m) = v;
  else
    m.x[n] = v;
}

uint64_t& sysreg(ArmV8& m, uint32_t key) { return m.sysregs[key]; }

// Keeps el and the mode bits of pstate in step. Levels above 0 select their own stack pointer, so
// EL2 gives 2 << 2 | 1 = 9 and EL0 gives 0.
void set_el(ArmV8& m, unsigned el) {
  m.el = el & 3;
  m.pstate = (m.pstate & ~0x1Fu) | (m.el << 2) | (m.el != 0 ? 1u : 0u);
}

// Takes an exception from debug state: to EL1 from EL0, else at the current level.
void take_exception(ArmV8& m, uint32_t ec, uint32_t iss, uint64_t far, bool has_far) {
  unsigned target = m.el == 0 ? 1 : m.el;
  // The class goes to bits 31:26, with bit 25 marking a 32-bit instruction. A read that aborts at
  // EL1 with status 0x10 gives 0x25 << 26 | 1 << 25 | 0x10 = 0x96000010.
  sysreg(m, kEsr[target]) = static_cast<uint64_t>(ec) << 26 | 1u << 25 | iss;
  if (has_far) sysreg(m, kFar[target]) = far;
  // The old ELR, SPSR and ESR of the target level are lost, so a debugger that wants them back
  // must save them before it issues anything that may fault.
  sysreg(m, kElr[target]) = 0xE1E1E1E100000000ULL | m.executed;  // unknown in debug state
  // Has to come before set_el, which rewrites the mode bits of pstate.
  sysreg(m, kSpsr[target]) = m.pstate;
  set_el(m, target);
  m.err = true;
}

void undefined(ArmV8& m) { take_exception(m, 0, 0, 0, false); }

// Only EL0 and EL1 translate, under SCTLR_EL1 bit 0; at EL2 and EL3 addresses are used as they
// are.
bool mmu_on(ArmV8& m) { return m.el <= 1 && (sysreg(m, kSctlr1) & 1) != 0; }

// Translation of a data access: 0 and *pa, or the fault status code.
uint32_t translate(ArmV8& m, uint64_t va, bool write, uint64_t* pa) {
  bool on = mmu_on(m);
  // The abort window includes both ends and comes first: a translation fault with the MMU on, an
  // external abort with it off.
  if (va >= m.abort_lo && va <= m.abort_hi) return on ? 0x05 : 0x10;
  // A single-shot abort: the address is replaced before returning, so a retry of the same access
  // goes through.
  if (va == m.abort_once) {
    m.abort_once = ~0ULL;
    return 0x10;
  }
  // The read-only range excludes its upper end and is checked just for writes with the MMU on.
  if (on && write && va >= m.ro_lo && va < m.ro_hi) return 0x0D;
  *pa = on ? va + m.xlat_delta : va;
  return 0;
}

bool data_access(ChipModel& c, uint64_t va, unsigned n, bool write, uint64_t* v) {
  ArmV8& m = c.a64;
  uint64_t pa = 0;
  uint32_t fsc = translate(m, va, write, &pa);
  if (fsc != 0) {
    // Class 0x24 is a data abort from a lower level, 0x25 one from the same level, and bit 6 marks
    // a write. A write at EL1 to the read-only range records 0x40 | 0x0D = 0x4D as the syndrome.
    // Memory and *v stay untouched.
    take_exception(m, m.el == 0 ? 0x24 : 0x25, (write ? 1u << 6 : 0) | fsc, va, true);
    return false;
  }
  if (write)
    store(c, pa, *v, n);
  else
    *v = load(c, pa, n);
  return true;
}

// The lowest level that may access a system register, by its op1 field.
unsigned access_level(uint32_t key) {
  if (key == kDlr || key == kDspsr || key == kDtr || key == kDtrRxTx) return 0;
  // For example, SPSR_EL2 (0x1C4000) has op1 4 and needs EL2. Below the required level the access
  // is refused and the caller turns that into an undefined exception.
  switch ((key >> 16) & 7) {
    case 3:
      return 0;
    case 4:
    case 5:
      return 2;
    case 6:
      return 3;
    default:
      return 1;
  }
}

bool read_sysreg(ArmV8& m, uint32_t key, uint64_t* v) {
  if (m.el < access_level(key)) return false;
  switch (key) {
    // The 64-bit view joins both registers: with 0x11111111 in DTRTX and 0x22222222 in DTRRX it
    // reads 0x1111111122222222. The write in write_sysreg is laid out the other way round, with
    // DTRTX taking the low half.
    case kDtr:
      *v = static_cast<uint64_t>(m.dtrtx) << 32 | m.dtrrx;
      m.rxfull = false;
      return true;
    case kDtrRxTx:
      *v = m.dtrrx;
      m.rxfull = false;
      return true;
    case kDlr:
      *v = m.dlr;
      return true;
    case kDspsr:
      *v = m.dspsr;
      return true;
    case kSpEl0:
      *v = m.sp[0];
      return true;
    case kSpEl1:
      *v = m.sp[1];
      return true;
    case kSpEl2:
      *v = m.sp[2];
      return true;
    case kClidr:
      *v = m.clidr;
      return true;
    case kCcsidr:
      *v = m.ccsidr[sysreg(m, kCsselr) & 1];
      return true;
    case kMidrKey:
      *v = m.midr;
      return true;
    default:
      *v = sysreg(m, key);
      return true;
  }
}

bool write_sysreg(ArmV8& m, uint32_t key, uint64_t v) {
  if (m.el < access_level(key)) return false;
  switch (key) {
    case kDtr:
      m.dtrtx = static_cast<uint32_t>(v);
      m.dtrrx = static_cast<uint32_t>(v >> 32);
      m.txfull = true;
      return true;
    case kDtrRxTx:
      m.dtrtx = static_cast<uint32_t>(v);
      m.txfull = true;
      return true;
    case kDlr:
      m.dlr = v;
      return true;
    case kDspsr:
      m.dspsr = v;
      return true;
    case kSpEl0:
      m.sp[0] = v;
      return true;
    case kSpEl1:
      m.sp[1] = v;
      return true;
    case kSpEl2:
      m.sp[2] = v;
      return true;
    case kClidr:
    case kCcsidr:
    case kMidrKey:
      return true;  // read-only
    default:
      sysreg(m, key) = v;
      return true;
  }
}

// SYS instructions: address translation, data and instruction cache maintenance.
bool sys_op(ArmV8& m, uint32_t key, uint64_t operand) {
  uint32_t op1 = (key >> 16) & 7, crn = (key >> 12) & 15, crm = (key >> 8) & 15,
           op2 = (key >> 5) & 7;
  if (crn != 7) return false;
  if (crm == 8) {  // AT
    unsigned need = op1 == 6 ? 3 : op1 == 4 ? 2 : 1;
    if (m.el < need) return false;
    bool write = (op2 & 1) != 0;
    unsigned saved = m.el;
    // translate() decides by the current level, so an EL1 translation asked for at EL2 has to run
    // with el set to 1, or the address would come back untranslated. The level is restored below.
    if (op1 == 0) m.el = 1;  // stage 1 of the EL1&0 regime
    uint64_t pa = 0;
    uint32_t fsc = op1 == 6 ? 0 : translate(m, operand, write, &pa);
    if (op1 == 6) pa = operand;
    m.el = saved;
    if (fsc == 0x10) fsc = 0x05;
    // On failure bit 0 is set with the status above it, so 0x05 gives 0x0B. On success the page
    // address sits under the attribute byte: 0x80001234 gives 0xFF00000080001000.
    sysreg(m, kPar) = fsc != 0 ? (static_cast<uint64_t>(fsc) << 1) | 1
                               : (0xFFULL << 56) | (pa & 0x0000FFFFFFFFF000ULL);
    return true;
  }
  bool by_va = op1 == 3;
  if (!by_va && m.el < 1) return false;
  if ((crm == 10 || crm == 14 || crm == 6 || crm == 11) || crm == 5 || crm == 1) {
    // Counted under the instruction word with Rt as 0, so DC CIVAC is found at 0xD50B7E20
    // whichever register held the address. Operands are kept just for the set/way forms (op2 2).
    m.sys_ops[0xD5080000u | key]++;
    if (!by_va && op2 == 2 && m.sys_operands.size() < kLogMax) m.sys_operands.push_back(operand);
    return true;
  }
  return false;
}

void log_editr(ArmV8& m, uint32_t insn) {
  if (m.editr_log.size() >= kLogMax) m.editr_log.erase(m.editr_log.begin());
  m.editr_log.push_back(insn);
}

// One A64 load or store, post-indexed (post) or with an unsigned scaled offset.
bool ldst(ChipModel& c, uint32_t insn, bool post) {
  ArmV8& m = c.a64;
  unsigned size = 1u << (insn >> 30), rt = insn & 31, rn = (insn >> 5) & 31;
  bool ld = (insn & (1u << 22)) != 0;
  uint64_t base = xsp(m, rn), a = base;
  int64_t off = 0;
  if (post) {
    off = static_cast<int64_t>((insn >> 12) & 0x1FF);
    // Sign-extends the 9-bit offset: 0x1F8 becomes -8.
    if (off & 0x100) off -= 0x200;
  } else {
    a = base + ((insn >> 10) & 0xFFF) * size;
  }
  uint64_t v = xr(m, rt);
  // A fault returns before the register and base updates, so the instruction can be repeated as it
  // was. The false result matters to run(); in debug state the recorded exception already tells
  // the debugger.
  if (!data_access(c, a, size, !ld, &v)) return false;
  if (ld) xw(m, rt, v);
  if (post) xsp_w(m, rn, base + static_cast<uint64_t>(off));
  return true;
}

// One T32 instruction in AArch32 state (first halfword in bits 15:0): MCR/MRC of the debug
// transfer registers and of DLR/DSPSR, and the post-indexed LDR/STR(B/H) with an 8-bit
// offset; r0-r14 are the low halves of X0-X14.
void exec_t32(ChipModel& c, uint32_t insn) {
  ArmV8& m = c.a64;
  // The halfwords are swapped against the usual way of writing T32: the first one is in the low
  // half of the EDITR word.
  uint32_t hw1 = insn & 0xFFFF, hw2 = insn >> 16;
  unsigned rt = hw2 >> 12;
  if ((hw1 & 0xFF00) == 0xEE00 && (hw2 & 0x10)) {  // MCR / MRC
    bool l = (hw1 & 0x10) != 0;
    uint32_t opc1 = (hw1 >> 5) & 7, crn = hw1 & 15, cp = (hw2 >> 8) & 15, opc2 = (hw2 >> 5) & 7,
             crm = hw2 & 15;
    if (rt == 15) return undefined(m);
    uint32_t r = static_cast<uint32_t>(xr(m, rt));
    if (cp == 14 && opc1 == 0 && crn == 0 && crm == 5 && opc2 == 0) {
      if (l) {
        xw(m, rt, m.dtrrx);
        m.rxfull = false;
      } else {
        m.dtrtx = r;
        m.txfull = true;
      }
      return;
    }
    if (cp == 15 && opc1 == 3 && crn == 4 && crm == 5 && opc2 <= 1) {
      // Both registers are 64 bits wide, so a write from AArch32 also clears their upper half.
      uint64_t& reg = opc2 == 1 ? m.dlr : m.dspsr;
      if (l)
        xw(m, rt, static_cast<uint32_t>(reg));
      else
        reg = r;
      return;
    }
    return undefined(m);
  }
  if ((hw1 & 0xFF80) == 0xF800 && (hw2 & 0x800)) {  // LDR/STR(B/H), immediate 8
    unsigned size = 1u << ((hw1 >> 5) & 3), rn = hw1 & 15;
    bool l = (hw1 & 0x10) != 0, p = (hw2 & 0x400) != 0, u = (hw2 & 0x200) != 0,
         w = (hw2 & 0x100) != 0;
    if (size > 4 || rn == 15 || rt == 15) return undefined(m);
    uint32_t base = static_cast<uint32_t>(xr(m, rn)), off = hw2 & 0xFF;
    uint32_t moved = u ? base + off : base - off, a = p ? moved : base;
    uint64_t v = xr(m, rt) & (size == 4 ? 0xFFFFFFFFULL : (1ULL << (8 * size)) - 1);
    if (!data_access(c, a, size, !l, &v)) return;
    if (l) xw(m, rt, v);
    if (w || !p) xw(m, rn, moved);
    return;
  }
  if (hw1 == 0xBF00 && hw2 == 0) return;  // NOP
  undefined(m);
}

void exec_debug(ChipModel& c, uint32_t insn) {
  ArmV8& m = c.a64;
  m.executed++;
  log_editr(m, insn);
  if (m.aarch32) return exec_t32(c, insn);
  // Bit 21, left out of the mask, tells a read (MRS) from a write (MSR). The key keeps bits 20:5,
  // dropping Rt, to match the constants above.
  if ((insn & 0xFFD00000) == 0xD5100000) {  // MSR/MRS (register), op0 2 or 3
    uint32_t key = insn & 0x1FFFE0;
    unsigned rt = insn & 31;
    if (insn & (1u << 21)) {
      uint64_t v = 0;
      if (!read_sysreg(m, key, &v)) return undefined(m);
      xw(m, rt, v);
    } else if (!write_sysreg(m, key, xr(m, rt))) {
      undefined(m);
    }
    return;
  }
  if ((insn & 0xFFF80000) == 0xD5080000) {  // SYS
    if (!sys_op(m, insn & 0x1FFFE0, xr(m, insn & 31))) undefined(m);
    return;
  }
  if ((insn & 0xFFFFF01F) == 0xD503201F || (insn & 0xFFFFF01F) == 0xD503301F)
    return;                                 // hints, barriers
  if ((insn & 0xFFFFFFFC) == 0xD4A00000) {  // DCPS<n>
    unsigned n = insn & 3;
    if (n == 0) return undefined(m);
    // Asking for the current level or a lower one changes nothing, so the exception registers are
    // overwritten just on a real move upwards.
    if (n > m.el) {
      set_el(m, n);
      // Entering a level by DCPS leaves its exception registers unknown.
      sysreg(m, kElr[n]) = 0xDC0500000000ULL | n;
      sysreg(m, kSpsr[n]) = 0x3C0 | n;
      sysreg(m, kEsr[n]) = 0xDC050000u | n;
    }
    return;
  }
  if (insn == 0xD6BF03E0) {  // DRPS
    if (m.el == 0) return undefined(m);
    uint64_t spsr = sysreg(m, kSpsr[m.el]);
    unsigned target = static_cast<unsigned>(spsr >> 2) & 3;
    // DRPS can stay level or go down, and bit 4 would mean AArch32. At EL2 an SPSR of 0x5 names
    // EL1 and is accepted; at EL1 an SPSR of 0x9 names EL2 and is refused.
    if (target > m.el || (spsr & 0x10)) return undefined(m);
    m.pstate = static_cast<uint32_t>(spsr);
    m.el = target;
    return;
  }
  if ((insn & 0xFF20FC00) == 0x9E200000) {  // FMOV between X and D / V.D[1]
    unsigned type = (insn >> 22) & 3, rmode = (insn >> 19) & 3, opcode = (insn >> 16) & 7;
    bool lo = type == 1 && rmode == 0, hi = type == 2 && rmode == 1;
    if ((!lo && !hi) || (opcode != 6 && opcode != 7)) return undefined(m);
    unsigned d = insn & 31, n = (insn >> 5) & 31;
    if (opcode == 6) {  // FMOV Xd, Dn / Vn.D[1]
      xw(m, d, m.v[n][hi ? 1 : 0]);
    } else {  // FMOV Dd / Vd.D[1], Xn (the D form clears the upper half)
      m.v[d][hi ? 1 : 0] = xr(m, n);
      if (lo) m.v[d][1] = 0;
    }
    return;
  }
  if ((insn & 0xFF800000) == 0x91000000) {  // ADD Xd|SP, Xn|SP, #imm
    uint64_t imm = (insn >> 10) & 0xFFF;
    if (insn & (1u << 22)) imm <<= 12;
    xsp_w(m, insn & 31, xsp(m, (insn >> 5) & 31) + imm);
    return;
  }
  // Debug state takes just the post-indexed form; the unsigned-offset form that run() also accepts
  // ends in an undefined exception here.
  if ((insn & 0x3FA00C00) == 0x38000400) {  // LDR/STR (immediate, post-index)
    ldst(c, insn, true);
    return;
  }
  undefined(m);
}

// Composed from live state at every read. Halted by HLT at EL1 in AArch64 with HDE set, it reads
// 0x4000 | 0x2F | 1 << 8 | 0xF << 10 | 1 << 24 = 0x01007D2F.
uint32_t edscr(const ArmV8& m) {
  uint32_t v = m.ctrl;
  v |= m.halted ? m.status : kStRunning;
  if (m.err) v |= 1u << 6;
  if (m.serror) v |= 1u << 7;
  v |= (m.el & 3) << 8;
  v |= (m.aarch32 ? 0xCu : 0xFu) << 10;  // EL3 and EL2 in AArch64; EL1 and EL0 as set
  v |= 1u << 24;                         // every instruction completes at once
  if (m.txu) v |= 1u << 26;
  if (m.rxo) v |= 1u << 27;
  if (m.ito) v |= 1u << 28;
  if (m.txfull) v |= 1u << 29;
  if (m.rxfull) v |= 1u << 30;
  return v;
}

// Saves PC and PSTATE in DLR and DSPSR, from which restart() reloads them, so the debugger
// redirects the core by changing those two. Callers must have settled m.pc first.
void enter_debug(ArmV8& m, uint32_t status) {
  m.halted = true;
  m.spinning = false;
  m.status = status;
  m.dlr = m.pc;
  m.dspsr = m.pstate;
}

bool hde(const ArmV8& m) { return (m.ctrl & (1u << 14)) != 0; }
// As in the ARMv7 model the fields hold the number minus one, here in EDDFR bits 15:12 and 23:20.
unsigned nbp(const ArmV8& m) { return ((m.eddfr >> 12) & 15) + 1; }
unsigned nwp(const ArmV8& m) { return ((m.eddfr >> 20) & 15) + 1; }

bool bp_hit(const ArmV8& m, uint64_t pc) {
  for (unsigned i = 0; i < nbp(m) && i < 16; i++)
    if ((m.bcr[i] & 1) && (m.bvr[i] & ~3ULL) == pc) return true;
  return false;
}

bool wp_hit(const ArmV8& m, uint64_t a, unsigned n, bool write) {
  for (unsigned i = 0; i < nwp(m) && i < 16; i++) {
    uint32_t ctl = m.wcr[i];
    if (!(ctl & 1)) continue;
    uint32_t lsc = (ctl >> 3) & 3;
    if (!(lsc & (write ? 2u : 1u))) continue;
    uint64_t lo = m.wvr[i] & ~3ULL;
    uint32_t bas = (ctl >> 5) & 0xFF;
    // Eight select bits cover the bytes from the word-aligned value upwards: with value 0x1000 and
    // select 0xF0, a word access at 0x1004 hits and one at 0x1000 does not. The range test also
    // keeps the shift below 8.
    for (unsigned k = 0; k < n; k++) {
      uint64_t b = a + k;
      if (b >= lo && b < lo + 8 && (bas & (1u << (b - lo)))) return true;
    }
  }
  return false;
}

// Runs A64 code from PC until something stops it or the budget is spent.
void run(ChipModel& c) {
  ArmV8& m = c.a64;
  bool step = (m.edecr & 4) != 0;
  for (int n = 0; n < m.run_budget; n++) {
    // The request stays pending until CTIINTACK clears it, so a restart without that
    // acknowledgement stops here before a single instruction runs.
    if (m.dbgreq) return enter_debug(m, kStExternal);
    uint64_t pc = m.pc;
    if (hde(m) && bp_hit(m, pc)) return enter_debug(m, kStBreak);
    uint32_t insn = static_cast<uint32_t>(load(c, pc, 4));
    m.executed++;
    uint64_t next = pc + 4;
    // PC stays on the HLT, so the debugger has to move DLR past it or the next restart stops at
    // once again.
    if ((insn & 0xFFE0001F) == 0xD4400000) return enter_debug(m, kStHlt);  // HLT
    if (insn == 0xD503201F) {                                              // NOP
    } else if ((insn & 0xFC000000) == 0x14000000) {                        // B
      int64_t off = static_cast<int64_t>(insn & 0x03FFFFFF);
      if (off & 0x02000000) off -= 0x04000000;
      next = pc + static_cast<uint64_t>(off * 4);
      // While stepping, a branch to itself counts as a finished step and re-enters debug state;
      // otherwise it just leaves the core idling.
      if (next == pc && !step) {
        m.spinning = true;
        return;
      }
    } else if ((insn & 0x7F800000) == 0x52800000) {  // MOVZ
      unsigned hw = (insn >> 21) & 3;
      uint64_t v = static_cast<uint64_t>((insn >> 5) & 0xFFFF) << (16 * hw);
      if (!(insn & 0x80000000u)) v &= 0xFFFFFFFF;
      xw(m, insn & 31, v);
    } else if ((insn & 0xFF800000) == 0x91000000) {  // ADD immediate
      uint64_t imm = (insn >> 10) & 0xFFF;
      if (insn & (1u << 22)) imm <<= 12;
      xsp_w(m, insn & 31, xsp(m, (insn >> 5) & 31) + imm);
    } else if ((insn & 0x3F800000) == 0x39000000 || (insn & 0x3FA00C00) == 0x38000400) {
      bool post = (insn & 0x3F800000) != 0x39000000;
      unsigned size = 1u << (insn >> 30), rn = (insn >> 5) & 31;
      bool ld = (insn & (1u << 22)) != 0;
      uint64_t a = post ? xsp(m, rn) : xsp(m, rn) + ((insn >> 10) & 0xFFF) * size;
      // Tested before the access, unlike in the ARMv7 model: memory is unchanged and PC is still
      // on the load or store.
      if (hde(m) && wp_hit(m, a, size, !ld)) return enter_debug(m, kStWatch);
      if (!ldst(c, insn, post)) {
        m.err = false;  // a fault while running is the program's business: stop here
        return enter_debug(m, kStExternal);
      }
    } else {
      return enter_debug(m, kStExternal);
    }
    // PC moves on only here, so each stop above leaves it on the instruction that did not
    // complete, while a step reports the one that follows.
    m.pc = next;
    if (step) return enter_debug(m, kStStep);
  }
  m.spinning = true;
}

void restart(ChipModel& c) {
  ArmV8& m = c.a64;
  if (!m.halted) return;
  m.restarts++;
  m.halted = false;
  // State comes back from DLR and DSPSR, including the level in bits 3:2, so whatever level DCPS
  // or DRPS left the core at is forgotten.
  m.pc = m.dlr;
  m.pstate = static_cast<uint32_t>(m.dspsr);
  m.el = static_cast<unsigned>(m.dspsr >> 2) & 3;
  m.status = kStRunning;
  run(c);
}

void cti_write(ChipModel& c, uint32_t off, uint32_t v) {
  ArmV8& m = c.a64;
  switch (off) {
    case kCtiControl:
      m.cti_ctrl = v & 1;
      break;
    case kCtiGate:
      m.cti_gate = v;
      break;
    case kCtiOutEn0:
      m.cti_outen0 = v;
      break;
    case kCtiIntack:
      if (v & 1) {
        m.dbgreq = false;
        m.intacks++;
      }
      break;
    case kCtiAppPulse:
      if (!(m.cti_ctrl & 1) || !(v & 1)) break;  // nothing moves while GLBEN is clear
      if (m.cti_outen0 & 1) {
        // Latched even when the core is already halted, so it still needs acknowledging before the
        // next restart.
        m.dbgreq = true;
        if (!m.halted) enter_debug(m, kStExternal);
      }
      if (m.cti_outen0 & 2) restart(c);
      break;
    default:
      break;
  }
}

uint32_t cti_read(const ArmV8& m, uint32_t off) {
  switch (off) {
    case kCtiControl:
      return m.cti_ctrl;
    case kCtiGate:
      return m.cti_gate;
    case kCtiOutEn0:
      return m.cti_outen0;
    default:
      return 0;
  }
}

bool issuing(const ArmV8& m) { return m.halted && !m.err; }

// Memory access mode: the core's side of a DBGDTRTX read or a DBGDTRRX write.
void ma_load(ChipModel& c) {
  ArmV8& m = c.a64;
  uint64_t v = 0;
  // X0 is the address and X1 a scratch register, so the debugger must save both before using this
  // mode. After a fault X0 has not advanced and still names the failing word.
  if (!data_access(c, m.x[0], 4, false, &v)) return;
  m.x[0] += 4;
  m.x[1] = v;
  m.dtrtx = static_cast<uint32_t>(v);
  m.txfull = true;
}

void ma_store(ChipModel& c) {
  ArmV8& m = c.a64;
  uint64_t v = m.dtrrx;
  // Emptied before the store is tried, so the next DTRRX write is not taken for an overrun.
  m.rxfull = false;
  m.x[1] = v;
  if (!data_access(c, m.x[0], 4, true, &v)) return;
  m.x[0] += 4;
}

enum class Win { kNone, kDebug, kCtiRegs };

Win window(const ChipModel& c, uint64_t addr, uint32_t* off) {
  const ArmV8& m = c.a64;
  if (!m.present) return Win::kNone;
  if (addr >= m.base && addr < m.base + 0x1000) {
    *off = static_cast<uint32_t>(addr - m.base);
    // The identification registers at the top of the block belong to the component.
    return *off < 0xF00 ? Win::kDebug : Win::kNone;
  }
  if (addr >= m.base + kCti && addr < m.base + kCti + 0x1000) {
    *off = static_cast<uint32_t>(addr - m.base - kCti);
    return Win::kCtiRegs;
  }
  return Win::kNone;
}

// A breakpoint or watchpoint slot of 16 bytes: the value register low and high words at 0 and
// 4, the control register at 8.
uint32_t slot_read(uint64_t vr, uint32_t cr, unsigned r) {
  if (r == 0) return static_cast<uint32_t>(vr);
  if (r == 4) return static_cast<uint32_t>(vr >> 32);
  return r == 8 ? cr : 0;
}

// Replaces one half of the value register at a time and keeps the other, so a 64-bit address takes
// two writes in either order. Offset 12 of a slot is ignored.
void slot_write(uint64_t& vr, uint32_t& cr, unsigned r, uint32_t v) {
  if (r == 0) vr = (vr & ~0xFFFFFFFFULL) | v;
  if (r == 4) vr = (vr & 0xFFFFFFFFULL) | static_cast<uint64_t>(v) << 32;
  if (r == 8) cr = v;
}

}  // namespace

bool armv8_read(ChipModel& c, uint64_t addr, uint32_t* v) {
  uint32_t off = 0;
  Win w = window(c, addr, &off);
  if (w == Win::kNone) return false;
  ArmV8& m = c.a64;
  *v = 0;
  if (w == Win::kCtiRegs) {
    *v = cti_read(m, off);
    return true;
  }
  if (off == kEdprsr) {
    *v = (m.powered ? 1u : 0) | (m.sticky_pd ? 2u : 0) | (m.reset_hold ? 4u : 0) |
         (m.sticky_reset ? 8u : 0) | (m.halted ? 0x10u : 0) | (m.os_locked ? 0x20u : 0) |
         (m.double_lock ? 0x40u : 0);
    m.sticky_pd = m.sticky_reset = false;
    return true;
  }
  if (!m.powered) return true;
  if (off >= 0x400 && off < 0x400 + 16 * nbp(m)) {
    // Offset 0x418, for instance, is slot 1 (0x18 / 16) at byte 8, its control register.
    unsigned i = (off - 0x400) / 16;
    *v = slot_read(m.bvr[i], m.bcr[i], off % 16);
    return true;
  }
  if (off >= 0x800 && off < 0x800 + 16 * nwp(m)) {
    unsigned i = (off - 0x800) / 16;
    *v = slot_read(m.wvr[i], m.wcr[i], off % 16);
    return true;
  }
  switch (off) {
    case kEdecr:
      *v = m.edecr;
      break;
    case kDtrrx:
      *v = m.dtrrx;
      break;
    case kEdscr:
      *v = edscr(m);
      break;
    case kDtrtx:
      if ((m.ctrl & kMa) && m.halted && m.err) {
        *v = m.dtrtx;  // memory access mode after a fault: no effect
        break;
      }
      // A scripted underrun: the read yields a filler word and sets TXU, while the word waiting in
      // DTRTX stays there for a later read.
      if (m.inject_txu > 0) {
        m.inject_txu--;
        m.txu = true;
        *v = 0xBADBAD00;
        break;
      }
      // Reading an empty register is an underrun: the old word comes back and TXU records that it
      // was not new.
      if (!m.txfull) {
        m.txu = true;
        *v = m.dtrtx;
        break;
      }
      *v = m.dtrtx;
      // In memory access mode the read hands over the held word and loads the next, so data lags
      // by one: with X0 = 0x1000, one read starts the load from 0x1000 and the following read
      // returns it. txfull is cleared first because ma_load sets it again.
      m.txfull = false;
      if ((m.ctrl & kMa) && issuing(m)) ma_load(c);
      break;
    case kEdprcr:
      *v = m.edprcr;
      break;
    case kMidr:
      *v = m.midr;
      break;
    case kEdpfr:
      *v = m.edpfr;
      break;
    case kEddfr:
      *v = m.eddfr;
      break;
    default:
      break;
  }
  return true;
}

bool armv8_write(ChipModel& c, uint64_t addr, uint32_t v) {
  uint32_t off = 0;
  Win w = window(c, addr, &off);
  if (w == Win::kNone) return false;
  ArmV8& m = c.a64;
  if (!m.powered) return true;
  if (w == Win::kCtiRegs) {
    cti_write(c, off, v);
    return true;
  }
  if (off >= 0x400 && off < 0x400 + 16 * nbp(m)) {
    unsigned i = (off - 0x400) / 16;
    slot_write(m.bvr[i], m.bcr[i], off % 16, v);
    return true;
  }
  if (off >= 0x800 && off < 0x800 + 16 * nwp(m)) {
    unsigned i = (off - 0x800) / 16;
    slot_write(m.wvr[i], m.wcr[i], off % 16, v);
    return true;
  }
  switch (off) {
    case kEdecr:
      m.edecr = v & 0xF;
      break;
    case kDtrrx:
      if ((m.ctrl & kMa) && m.halted && m.err) break;  // ignored after a fault
      if (m.inject_rxo > 0) {
        m.inject_rxo--;
        m.rxo = true;
        break;
      }
      // An unread word is kept and the new one dropped, with RXO telling the debugger to resend
      // it.
      if (m.rxfull) {
        m.rxo = true;
        break;
      }
      m.dtrrx = v;
      m.rxfull = true;
      if ((m.ctrl & kMa) && issuing(m)) ma_store(c);
      break;
    case kDtrtx:
      // Supplies the upper half for a 64-bit MRS of the DTR. txfull is left alone, since this word
      // is meant for the core.
      m.dtrtx = v;
      break;
    case kEditr:
      m.editr_writes++;
      // While the core runs or err is set the instruction is dropped, though the write has been
      // counted. After an exception the debugger must therefore clear err through EDRCR before
      // going on.
      if (!issuing(m)) break;
      if (m.inject_ito > 0) {
        m.inject_ito--;
        m.ito = true;
        break;
      }
      if (m.ctrl & kMa) break;  // instructions are not accepted in memory access mode
      exec_debug(c, v);
      break;
    case kEdscr:
      m.ctrl = v & kCtrlBits;
      break;
    case kEdrcr:
      if (v & 4) m.err = m.txu = m.rxo = m.ito = false;
      break;
    case kOslar:
      // Any nonzero value locks. Unlocking can take several zero writes: with oslar_writes 3 the
      // first two just count down to 1 and the third clears the lock.
      if (v != 0) {
        m.os_locked = true;
      } else if (m.oslar_writes > 1) {
        m.oslar_writes--;
      } else {
        m.os_locked = false;
      }
      break;
    case kEdprcr:
      m.edprcr = v & 1;
      break;
    default:
      break;
  }
  return true;
}

ChipModel armv8_chip(uint32_t midr) {
  // The debug and CTI windows take their base from component 1, which also gets the same MIDR
  // value. SCTLR_EL1 bit 0 is clear, so the MMU starts off, and PC points at a branch to itself on
  // which a restarted core idles.
  ChipModel c = core::debug_chip(0x0C83C5);
  Component& dbg = c.components[1];
  dbg.cpuid = midr;
  ArmV8& m = c.a64;
  m.present = true;
  m.base = dbg.base;
  m.midr = midr;
  m.pc = 0x8000;
  m.sysregs[kSctlr1] = 0x30C50838;
  store(c, 0x8000, 0x14000000, 4);  // B to itself
  return c;
}

}  // namespace probesim
