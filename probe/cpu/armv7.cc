// ARM32cpu_t and ARMv7cpu_t: ARMv7-A/R core debug through instruction transfer.
#include "probe/cpu/armv7.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "platform/clock/clock.h"

namespace {

constexpr const char* kCpu = "CPU";
constexpr const char* kCache = "CACHE";

// Debug register offsets.
constexpr uint64_t kDidr = 0x000, kDsccr = 0x028, kDtrrx = 0x080, kItr = 0x084, kDscr = 0x088,
                   kDtrtx = 0x08C, kDrcr = 0x090, kBvr = 0x100, kBcr = 0x140, kWvr = 0x180,
                   kWcr = 0x1C0, kOslar = 0x300, kOslsr = 0x304, kPrcr = 0x310, kPrsr = 0x314,
                   kLar = 0xFB0, kLsr = 0xFB4;
constexpr uint64_t kMpidr = 0xD14, kPfr1 = 0xD24, kMmfr0 = 0xD30;
// Written to LAR to open the register lock when _status_hw finds LSR reporting it locked.
constexpr uint32_t kUnlockKey = 0xC5ACCE55;
// Lock clearing polls give up after this many device seconds.
constexpr int64_t kLockWaitS = 3;

// Coprocessor table indices used here.
enum {
  // Each value is a position resolved by cop_entry, and 0x80000000 plus that position is the
  // number read_register and write_register accept, so kCopSctlr is register 0x80000010. Positions
  // without a name here can still be reached by number below kCopCount.
  kCopDtr = 0,
  kCopDfsr = 2,
  kCopAdfsr = 3,
  kCopDacr = 4,
  kCopDfar = 5,
  kCopCsselr = 6,
  kCopCcsidr = 7,
  kCopIciallu = 8,
  kCopIcimvau = 9,
  kCopDccmvac = 10,
  kCopDccsw = 11,
  kCopDccimvac = 13,
  kCopDccisw = 14,
  kCopDsb = 15,
  kCopSctlr = 16,
  kCopPar = 62,
  kCopPar64 = 63,
  kCopAts1cpr = 64,
  kCopAts1cpw = 65,
  kCopCount = 72
};

// Operand fields of one MRC or MCR instruction, placed by cop_insn. The order differs from
// assembler syntax, where opc1 comes before the registers.
struct cop_s {
  uint8_t cp, crn, crm, opc1, opc2;
};

// Backs table positions 21 to 61. cop_entry subtracts 21 and stops before 62, so a change in the
// number of entries also moves those bounds and the constants from kCopPar upwards.
constexpr cop_s kC15Impl[41] = {
    {15, 15, 2, 0, 6}, {15, 15, 2, 0, 7}, {15, 15, 2, 0, 5}, {15, 15, 0, 0, 6}, {15, 15, 0, 0, 7},
    {15, 15, 0, 0, 0}, {15, 15, 0, 0, 1}, {15, 15, 3, 0, 6}, {15, 15, 3, 0, 7}, {15, 15, 3, 0, 5},
    {15, 15, 1, 0, 6}, {15, 15, 1, 0, 7}, {15, 15, 1, 0, 0}, {15, 15, 1, 0, 1}, {15, 15, 2, 0, 2},
    {15, 15, 2, 0, 3}, {15, 15, 2, 0, 4}, {15, 15, 3, 0, 2}, {15, 15, 3, 0, 3}, {15, 15, 3, 0, 4},
    {15, 15, 8, 0, 0}, {15, 15, 8, 0, 1}, {15, 15, 8, 0, 5}, {15, 15, 8, 0, 2}, {15, 15, 8, 0, 3},
    {15, 15, 8, 0, 4}, {15, 15, 9, 0, 2}, {15, 15, 9, 0, 3}, {15, 15, 9, 0, 4}, {15, 15, 0, 1, 0},
    {15, 15, 0, 3, 2}, {15, 15, 0, 4, 4}, {15, 15, 0, 4, 5}, {15, 15, 0, 4, 6}, {15, 15, 0, 2, 5},
    {15, 15, 0, 2, 6}, {15, 15, 0, 2, 3}, {15, 15, 0, 2, 4}, {15, 15, 2, 1, 5}, {15, 15, 2, 1, 6},
    {15, 15, 2, 1, 7}};

// Turns a table position into instruction operands. There is no range check here: cop_move admits
// 0 to kCopCount - 1 before it calls. Positions from 64 on are the address translation operations,
// with the position minus 64 as opc2, so 65 gives {15, 7, 8, 0, 1}.
cop_s cop_entry(int k) {
  static const cop_s kLow[21] = {
      {14, 0, 5, 0, 0},  {14, 0, 1, 0, 0},  {15, 5, 0, 0, 0},  {15, 5, 1, 0, 0},  {15, 3, 0, 0, 0},
      {15, 6, 0, 0, 0},  {15, 0, 0, 2, 0},  {15, 0, 0, 1, 0},  {15, 7, 5, 0, 0},  {15, 7, 5, 0, 1},
      {15, 7, 10, 0, 1}, {15, 7, 10, 0, 2}, {15, 7, 11, 0, 1}, {15, 7, 14, 0, 1}, {15, 7, 14, 0, 2},
      {15, 7, 10, 0, 4}, {15, 1, 0, 0, 0},  {15, 1, 0, 0, 1},  {15, 2, 0, 0, 0},  {15, 2, 0, 0, 1},
      {15, 2, 0, 0, 2}};
  if (k < 21) return kLow[k];
  if (k < 62) return kC15Impl[k - 21];
  if (k == kCopPar) return {15, 7, 4, 0, 0};
  if (k == kCopPar64) return {15, 0, 7, 0, 0};
  return {15, 7, 8, 0, static_cast<uint8_t>(k - 64)};
}

// Builds an A32 MCR, or an MRC when to_coprocessor is false; the two differ in bit 20. For entry 0
// with rt 1 towards the coprocessor, 0xEE000010 gains 0x1000 for rt, 0xE00 for p14 and 5 for crm,
// which makes 0xEE001E15.
uint32_t cop_insn(const cop_s& e, int rt, bool to_coprocessor) {
  return (to_coprocessor ? 0xEE000010u : 0xEE100010u) | static_cast<uint32_t>(e.opc1) << 21 |
         static_cast<uint32_t>(e.crn) << 16 | static_cast<uint32_t>(rt & 15) << 12 |
         static_cast<uint32_t>(e.cp) << 8 | static_cast<uint32_t>(e.opc2) << 5 | e.crm;
}

// Decides which register numbers take the 64-bit path: those with bit 29 set, such as 0x60000F07,
// and those whose top nibble is 1, such as 0x10000011 for D17. CPSR (25) and table registers such
// as 0x80000010 stay on the 32-bit path.
bool is64(int n) {
  uint32_t u = static_cast<uint32_t>(n);
  return (u & 0x20000000u) != 0 || (u >> 28) == 1;
}

// Whole seconds, rounded down, so a wait measured with it can end up to a second early: started at
// 10.9 s, a 3 second wait ends at 13.0 s.
int64_t now_s() { return orv_monotonic_ns() / 1000000000; }

// Smallest n for which 1 << n is at least ways: 1 gives 0, 3 and 4 give 2, 5 gives 3. The stop at
// 31 keeps the shift within an int.
int way_shift(int ways) {
  int n = 0;
  while (n < 31 && (1 << n) < ways) n++;
  return n;
}

// Method-of-entry field to CPU status.
constexpr unsigned m_arm_statemap[16] = {
    ZDCPU_HALT, ZDCPU_HARDWARE_BREAK, ZDCPU_HARDWARE_WATCH, ZDCPU_SOFTWARE_BREAK,
    ZDCPU_HALT, ZDCPU_VECTOR_CATCH,   ZDCPU_HALT,           ZDCPU_HALT,
    ZDCPU_HALT, ZDCPU_HALT,           ZDCPU_HARDWARE_WATCH, ZDCPU_HALT,
    ZDCPU_HALT, ZDCPU_HALT,           ZDCPU_HALT,           ZDCPU_HALT};

// A failed debug-register step is logged with where it happened and the sequence goes on.
void a32_verify(int rc, const char* func, int line, const char* what) {
  ZDverify_code(kCpu, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] %s\n", "armv7.cc", func, line,
                ZDstrerror(rc), what);
}

}  // namespace

// A macro so that __func__ and __LINE__ belong to the caller. It expands to one function call, so
// rc is evaluated once and may be an assignment such as rc = _exec(...). It does not return or
// branch; callers that must stop test rc themselves.
#define A32_VERIFY(rc, what) a32_verify((rc), __func__, __LINE__, (what))

ARM32cpu_t::ARM32cpu_t(ZDtgt_t* tgt, const char* name, unsigned partid)
    : ARMcpu_t(tgt, name, partid),
      m_a32_logkey("CPU.ARM32"),
      m_cpsr(0),
      m_dcc_count(0),
      m_dcc_buf(),
      m_regmap(),
      m_slots(),
      m_spsr(),
      m_dtrmode(0),
      m_regset(0),
      m_par(0),
      m_dfsr(0),
      m_adfsr(0),
      m_dfar(0),
      m_saved_dacr(0),
      m_sstep_bp(nullptr),
      m_lsr_logged(false),
      m_oslsr_logged(false),
      m_oslk_logged(false) {
  // Slots 0-15 shared; 16-22 FIQ r8-r14; 23-30 r13-r14 of SVC, ABT, UND, IRQ.
  for (int s = 0; s < 6; s++)
    for (int r = 0; r < 16; r++) m_regmap[s][r] = &m_slots[r];
  for (int r = 8; r <= 14; r++) m_regmap[5][r] = &m_slots[16 + r - 8];
  // Each of these sets has its own r13 and r14 and shares everything else with set 0. Set 3 has
  // its r13 in slot 27 and its r14 in slot 28. Comparing slot pointers therefore tells whether two
  // sets see the same physical register.
  for (int s = 1; s <= 4; s++) {
    m_regmap[s][13] = &m_slots[23 + 2 * (s - 1)];
    m_regmap[s][14] = &m_slots[24 + 2 * (s - 1)];
  }
  ZDlog(m_a32_logkey, ZDLOG_STD, "%s constructed", get_name());
}

ARM32cpu_t::~ARM32cpu_t() = default;

// Maps the CPSR mode field to a row of m_regmap: 0x13 (SVC) is 1, 0x17 (ABT) is 2, 0x1B (UND) is
// 3, 0x12 (IRQ) is 4 and 0x11 (FIQ) is 5. User and System share their registers and both land in
// set 0.
int ARM32cpu_t::regset_from_cpsr(unsigned cpsr) {
  if (!(cpsr & 0x10)) return 0;
  switch (cpsr & 0xf) {
    case 0x1:
      return 5;
    case 0x2:
      return 4;
    case 0x3:
      return 1;
    case 0x7:
      return 2;
    case 0xB:
      return 3;
    default:
      return 0;
  }
}

// Gives the mode to enter in order to reach a register set. Set 0 yields System (0x1F) rather than
// User, because System sees the same registers and is privileged. A round trip from User through
// regset_from_cpsr thus does not give the original mode back.
unsigned ARM32cpu_t::cpsr_from_regset(int set) {
  switch (set) {
    case 1:
      return 0x13;
    case 2:
      return 0x17;
    case 3:
      return 0x1B;
    case 4:
      return 0x12;
    case 5:
      return 0x11;
    default:
      return 0x1F;
  }
}

int ARM32cpu_t::cpu_mode(const char** name, unsigned cpsr) {
  if (name != nullptr) *name = (cpsr & 0x20) ? "T32" : "A32";
  return 0;
}

// Returns the BKPT encoding, the T32 one when size points to 2 and the A32 one otherwise. A null
// size is accepted and means A32, but insn must point to storage.
int ARM32cpu_t::_software_breakpoint(unsigned* size, unsigned* insn) {
  *insn = (size != nullptr && *size == 2) ? 0xBE00u : 0xE1200070u;
  return 0;
}

// Halting debug, no-powerdown and DTR modes.

int ARM32cpu_t::_set_halting(bool on) { return _set_mmreg_bit(kDscr, 14, on, false, false); }
int ARM32cpu_t::_set_corenpdnrq(bool on) { return _set_mmreg_bit(kPrcr, 0, on, false, true); }
int ARM32cpu_t::_set_dsccr_ndl(bool on) { return _set_mmreg_bit(kDsccr, 0, on, false, false); }
bool ARM32cpu_t::_has_dtrmode() { return true; }
int ARM32cpu_t::_get_dtrmode() { return m_dtrmode; }

// Replaces the mode field at bit 20 of DSCR and leaves the other bits as read. This file uses mode
// 1 (stall) for ordinary instruction transfer and mode 2 (fast) inside block memory transfers.
// m_dtrmode records the requested mode even if the write failed, and _rw_preflight relies on it.
int ARM32cpu_t::set_dtrmode(int mode) {
  if (!_has_dtrmode()) return ZANDOR_ERR_NOTSUPPORTED;
  unsigned d = 0;
  int rc = dap_read(kDscr, &d);
  A32_VERIFY(rc, "reading DSCR");
  d = (d & ~(7u << 20)) | (static_cast<unsigned>(mode & 7) << 20);
  rc = dap_write(kDscr, d);
  A32_VERIFY(rc, "writing DSCR");
  m_dtrmode = mode;
  return rc;
}

// Warns when a DTR or ITR access is about to be made in mode 0 while the receive register is still
// full; it never blocks the access. The qualified call uses the base class reader, so the check
// does not run through the override that called it.
int ARM32cpu_t::_rw_preflight(uint64_t offset) {
  if ((offset == kDtrrx || offset == kItr || offset == kDtrtx) && m_dtrmode == 0) {
    unsigned d = 0;
    if (ARMcpu_t::_read_dap(kDscr, &d, 1) == 0 && (d & (1u << 27)))
      ZDlog(kCpu, ZDLOG_STD, "{%s::%s} [%s] DTRRXfull_l is 1, DTR will be ignored", "ARM32cpu_t",
            "_rw_preflight", get_name());
  }
  return 0;
}

// Prepares the debug logic before any instruction is transferred. Stall mode comes first because
// later code writes ITR and DTR without polling for readiness. Dropping m_sstep_bp lets _setup_bp
// reserve a stepping breakpoint again. Failed steps are logged and the result is still true.
bool ARM32cpu_t::_init_hw() {
  m_sstep_bp = nullptr;
  if (_has_dtrmode()) A32_VERIFY(set_dtrmode(1), "setting DTR mode to STALL");
  A32_VERIFY(_set_halting(true), "enabling halting debug");
  A32_VERIFY(_set_dsccr_ndl(true), "setting DSCCR");
  A32_VERIFY(_set_corenpdnrq(true), "setting CORENPDRQ");
  return true;
}

bool ARM32cpu_t::_cleanup_hw() {
  A32_VERIFY(_set_halting(false), "disabling halting debug");
  A32_VERIFY(_set_dsccr_ndl(false), "clearing DSCCR");
  A32_VERIFY(_set_corenpdnrq(false), "clearing CORENPDRQ");
  return true;
}

int ARM32cpu_t::_is_halted(bool* halted) {
  unsigned d = 0;
  int rc = dap_read(kDscr, &d);
  A32_VERIFY(rc, "reading DSCR");
  // On a read error the caller's flag is left untouched, so the return code has to be checked
  // first.
  if (rc == 0) *halted = (d & 1) != 0;
  return rc;
}

// Status.

int ARM32cpu_t::_status_hw(unsigned* st, unsigned* reset) {
  *reset = 0;
  // Taken once, so the waits for the software lock and for the OS lock share a single deadline.
  int64_t start = now_s();
  unsigned prsr = 0, lsr = 0, oslsr = 0;
  auto off = [&](unsigned flag) {
    *st = ZDCPU_POWER_OFF;
    *reset = flag;
    return 0;
  };
  int rc = dap_read(kPrsr, &prsr);
  // A debug interface without the power-down and lock registers (an ARMv6 core's scan
  // chains answer -29 for them): the core is powered and nothing is locked.
  bool no_power_regs = rc == ZANDOR_ERR_BADPARAM;
  if (no_power_regs) {
    prsr = 1;
    rc = 0;
  }
  A32_VERIFY(rc, "reading PRSR");
  if (rc == 0 && !no_power_regs) {
    rc = dap_read(kLsr, &lsr);
    A32_VERIFY(rc, "reading LOCKSTATUS");
  }
  if (rc == 0 && !no_power_regs) {
    rc = dap_read(kOslsr, &oslsr);
    A32_VERIFY(rc, "reading OSLSR");
  }
  // ZANDOR_ERR_NOMEM from the register access counts as a core without power; other errors go back
  // to the caller and leave the status unset.
  if (rc == ZANDOR_ERR_NOMEM) return off(1);
  if (rc != 0) return rc;
  if (!(prsr & 1)) return off(1);
  if (prsr & 0x40) return ZANDOR_ERR_INVAL;
  // The sticky bits are judged on this first PRSR value because the lock handling below reads the
  // register again into the same variable. In reset, 1 reports lost power and 2 a reset, and the
  // reset wins when both sticky bits are set.
  if (prsr & 2) *reset = 1;
  if (prsr & 4) {
    *st = ZDCPU_RESET;
    *reset = 2;
    return 0;
  }
  if (prsr & 8) *reset = 2;
  auto gated = [&]() {
    *st = ZDCPU_POWER_GATED;
    *reset = 1;
    return 0;
  };
  // Bit 0 says that the lock exists and bit 1 that it is closed, so both must be set before an
  // unlock is tried. Power is checked again in each round, since a core that goes down while
  // polling would otherwise be reported as gated after the timeout.
  if ((lsr & 3) == 3) {
    A32_VERIFY(dap_write(kLar, kUnlockKey), "writing LOCKACCESS");
    for (;;) {
      rc = dap_read(kPrsr, &prsr);
      A32_VERIFY(rc, "reading PRSR (lsr)");
      if (rc == 0 && !(prsr & 1)) return off(1);
      rc = dap_read(kLsr, &lsr);
      A32_VERIFY(rc, "reading LOCKSTATUS");
      if (rc == 0 && !(lsr & 2)) break;
      if (now_s() >= start + kLockWaitS) break;
      orv_sleep_ms(1);
    }
    if (lsr & 2) {
      // The flag keeps a status call that is repeated while the core stays locked from logging the
      // same timeout each time. It is cleared once the lock opens, so a later timeout is logged
      // again.
      if (!m_lsr_logged)
        ZDlog(kCpu, ZDLOG_LVL_ERROR,
              "{%s@%d} timeout waiting for ARMDBGLSR_LOCK to clear (lsr=0x%08X)", __func__,
              __LINE__, lsr);
      m_lsr_logged = true;
      return gated();
    }
    m_lsr_logged = false;
    A32_VERIFY(dap_read(kPrsr, &prsr), "reading PRSR (!lsr)");
  }
  // Same pattern for the OS lock, which is released by writing a value other than the key to
  // OSLAR.
  if ((oslsr & 3) == 3) {
    A32_VERIFY(dap_write(kOslar, 0), "writing OSLAR (oslsr)");
    for (;;) {
      rc = dap_read(kPrsr, &prsr);
      if (rc == 0 && !(prsr & 1)) return off(1);
      rc = dap_read(kOslsr, &oslsr);
      if (rc == 0 && (oslsr & 3) != 3) break;
      if (now_s() >= start + kLockWaitS) break;
      orv_sleep_ms(1);
    }
    if ((oslsr & 3) == 3) {
      if (!m_oslsr_logged)
        ZDlog(kCpu, ZDLOG_LVL_ERROR,
              "{%s@%d} timeout waiting for ARMOSLSR_LOCK to clear (oslsr=0x%08X)", __func__,
              __LINE__, oslsr);
      m_oslsr_logged = true;
      return gated();
    }
    m_oslsr_logged = false;
    A32_VERIFY(dap_read(kPrsr, &prsr), "reading PRSR (!oslsr)");
  }
  // PRSR has its own view of the OS lock in bit 5, which may be set when the OSLSR test above did
  // not match. Here up to three reads are made instead of a timed wait.
  if (prsr & 0x20) {
    A32_VERIFY(dap_write(kOslar, 0), "writing OSLAR (oslk)");
    for (int i = 0; i < 3 && (prsr & 0x20); i++) dap_read(kPrsr, &prsr);
    if (prsr & 0x20) {
      if (!m_oslk_logged)
        ZDlog(kCpu, ZDLOG_LVL_ERROR,
              "{%s@%d} timeout waiting for DBGPRSR.OSLK to clear (prsr=0x%08X)", __func__, __LINE__,
              prsr);
      m_oslk_logged = true;
      return gated();
    }
    m_oslk_logged = false;
    A32_VERIFY(dap_read(kPrsr, &prsr), "reading PRSR (!oslk)");
  }
  // A power loss or reset may have cleared the no-powerdown request, so it is made again. If that
  // fails, the core is taken to be off.
  if (*reset != 0 && _set_corenpdnrq(true) != 0) return off(1);
  unsigned d = 0;
  rc = dap_read(kDscr, &d);
  A32_VERIFY(rc, "reading DSCR");
  if (rc == ZANDOR_ERR_NOMEM) return off(1);
  if (rc != 0) return rc;
  // Bit 0 of DSCR is the halted flag and bits 2 to 5 hold the method of entry. Low bits of 0x0D
  // mean halted with entry 3, which the map turns into ZDCPU_SOFTWARE_BREAK. The message channel
  // is polled just while the core runs, as a halted core uses the same register for debugger
  // transfers.
  if (!(d & 1)) {
    *st = ZDCPU_RUN;
    A32_VERIFY(check_dcc(), "checking DCC");
  } else {
    *st = m_arm_statemap[(d >> 2) & 15];
  }
  return 0;
}

// Fetches at most one word that the running program has put into DTRTX (DSCR bit 26) and queues it
// for read_dcc. The register is read even when the queue is full, which frees the channel so that
// the program is not held up.
int ARM32cpu_t::check_dcc() {
  unsigned d = 0;
  int rc = dap_read(kDscr, &d);
  if (rc != 0) return rc;
  if (d & (1u << 26)) {
    unsigned w = 0;
    rc = dap_read(kDtrtx, &w);
    if (rc != 0) {
      ZDlog(kCpu, ZDLOG_DOM_CPU, "[DCC] Grabbing DTR failed: %s\n\n", ZDstrerror(rc));
      return rc;
    }
    // The buffer holds 32 words; later words are dropped until the host reads some.
    if (m_dcc_count < 32) m_dcc_buf[m_dcc_count++] = w;
  }
  return 0;
}

int ARM32cpu_t::handle_pending_async_aborts(unsigned&) { return 0; }

// Instruction execution primitives.

int ARM32cpu_t::cop_move(int index, int rt, bool to_coprocessor) {
  // An index outside the table is ignored and reported as success, so callers that need an error
  // must check the range first.
  if (index < 0 || index >= kCopCount) return 0;
  return _exec(cop_insn(cop_entry(index), rt, to_coprocessor));
}

// Reads a core register in two steps: the core executes an MCR that moves it to DTRTX, then the
// host reads DTRTX. The register itself is unchanged, but a word already waiting in DTRTX would be
// returned in its place, which is why _collect_hw drains it.
int ARM32cpu_t::get_gpr(int r, unsigned& v) {
  A32_VERIFY(cop_move(kCopDtr, r, true), "moving DTRTX to GPR");
  int rc = dap_read(kDtrtx, &v);
  A32_VERIFY(rc, "reading DTRTX");
  return rc;
}

// The reverse path: the host fills DTRRX and the core moves it into the register with an MRC. The
// move is skipped if the host write failed, since it would have no new word to fetch.
int ARM32cpu_t::set_gpr(int r, unsigned v) {
  int rc = dap_write(kDtrrx, v);
  A32_VERIFY(rc, "writing DTRRX");
  if (rc == 0) rc = cop_move(kCopDtr, r, false);
  return rc;
}

// Enters the mode that owns a register set by loading CPSR through r0, keeping the bits above the
// mode field. This destroys the core's r0. m_cpsr and m_regset do not change, so they keep
// describing the program's own mode while the switch lasts, and unswitch_regset must follow with
// old_cpsr.
int ARM32cpu_t::switch_regset(int set, unsigned* old_cpsr) {
  int rc = set_gpr(0, (m_cpsr & ~0x1Fu) | cpsr_from_regset(set));
  if (rc == 0) rc = _exec(0xE12FF000);
  *old_cpsr = m_cpsr;
  return rc;
}

int ARM32cpu_t::unswitch_regset(unsigned cpsr) {
  int rc = set_gpr(0, cpsr);
  if (rc == 0) rc = _exec(0xE12FF000);
  return rc;
}

// Clears the flags but leaves the values in place. _sstep depends on that: it runs after
// _flush_state_hw has invalidated the cache and still takes the PC from its slot.
void ARM32cpu_t::invalidate_all() {
  for (slot_s& s : m_slots) s.valid = s.dirty = false;
  for (slot_s& s : m_spsr) s.valid = s.dirty = false;
}

// Register cache.

int ARM32cpu_t::_read_gpr(int set, int r, unsigned* v) {
  if (set < 0 || set > 5 || r < 0 || r > 15) return ZANDOR_ERR_INVAL;
  slot_s* s = m_regmap[set][r];
  if (s->valid) {
    *v = s->value;
    return 0;
  }
  unsigned val = 0;
  int rc = 0;
  // A mode switch is needed only if the wanted register is a different physical one. With SVC
  // current, FIQ r8 lives in slot 16 and needs the switch, while FIQ r2 is the shared slot 2 and
  // is read directly.
  bool other = set != m_regset && m_regmap[set][r] != m_regmap[m_regset][r];
  unsigned old = 0;
  if (other) A32_VERIFY(rc = switch_regset(set, &old), "switching register set");
  if (rc == 0) {
    if (r == 15) {
      A32_VERIFY(rc = _exec(0xE1A0000F), other ? "executing MOV (diff mode)" : "executing MOV");
      if (rc == 0)
        A32_VERIFY(rc = get_gpr(0, val), other ? "getting GPR 0 (diff mode)" : "getting GPR 0");
      // r0 is the debugger's scratch register: its cached value is written back later.
    } else {
      A32_VERIFY(rc = get_gpr(r, val), other ? "getting GPR (diff mode)" : "getting GPR");
    }
  }
  if (other) A32_VERIFY(unswitch_regset(old), "unswitching register set");
  if (rc != 0) return rc;
  if (r == 15) {
    // A read of the PC gives the current instruction plus 8 in A32 state and plus 4 in T32 state,
    // so 0x8008 read in A32 state is stored as 0x8000.
    val -= (m_cpsr & 0x20) ? 4 : 8;
    s->dirty = true;
  } else {
    s->dirty = false;
  }
  s->value = val;
  s->valid = true;
  *v = val;
  return 0;
}

// With commit 0 the value stays in the cache, marked dirty, until _flush_state_hw writes it before
// a resume. With commit set it goes to the core at once, with the owning mode switched in if the
// register is banked elsewhere.
int ARM32cpu_t::_write_gpr(int set, int r, unsigned v, int commit) {
  if (set < 0 || set > 5 || r < 0 || r > 15) return ZANDOR_ERR_INVAL;
  slot_s* s = m_regmap[set][r];
  s->value = v;
  s->valid = s->dirty = true;
  if (!commit) return 0;
  bool other = set != m_regset && m_regmap[set][r] != m_regmap[m_regset][r];
  unsigned old = 0;
  int rc = 0;
  if (other) A32_VERIFY(rc = switch_regset(set, &old), "switching register set");
  if (rc == 0) {
    if (r == 15) {
      A32_VERIFY(rc = set_gpr(0, v), "setting GPR 0");
      if (rc == 0) A32_VERIFY(rc = _exec(0xE1A0F000), "executing MOV");
    } else {
      A32_VERIFY(rc = set_gpr(r, v), "setting GPR");
    }
  }
  if (other) A32_VERIFY(unswitch_regset(old), "unswitching register set");
  // A failed write keeps the slot dirty, so the next flush tries it again.
  if (rc == 0) s->dirty = false;
  return rc;
}

// SPSR exists once per exception mode and can be read just from within that mode, hence the
// switch. MRS needs a core register, so the value travels through r0 to DTRTX.
int ARM32cpu_t::_read_spsr(int set, unsigned& v) {
  if (set < 0 || set > 5) return ZANDOR_ERR_INVAL;
  slot_s& s = m_spsr[set];
  if (s.valid) {
    v = s.value;
    return 0;
  }
  bool other = set != m_regset;
  unsigned old = 0;
  int rc = 0;
  if (other) A32_VERIFY(rc = switch_regset(set, &old), "switching register set");
  if (rc == 0)
    A32_VERIFY(rc = _exec(0xE14F0000), other ? "executing MRS (switched)" : "executing MRS");
  if (rc == 0) A32_VERIFY(rc = get_gpr(0, v), other ? "getting GPR 0 (switched)" : "getting GPR 0");
  if (other) A32_VERIFY(unswitch_regset(old), "unswitching register set");
  if (rc != 0) return rc;
  // r0 was used as scratch: make sure its cached value goes back.
  m_regmap[m_regset][0]->dirty = m_regmap[m_regset][0]->valid;
  s.value = v;
  s.valid = true;
  s.dirty = false;
  return 0;
}

// Unlike general registers, SPSR is written to the core immediately. In another mode the switch
// uses r0 first, so the new value must be loaded into r0 after the switch and not before.
int ARM32cpu_t::_write_spsr(int set, unsigned v) {
  if (set < 0 || set > 5) return ZANDOR_ERR_INVAL;
  slot_s& s = m_spsr[set];
  s.value = v;
  s.valid = s.dirty = true;
  bool other = set != m_regset;
  unsigned old = 0;
  int rc = 0;
  if (other) A32_VERIFY(rc = switch_regset(set, &old), "switching register set");
  if (rc == 0) A32_VERIFY(rc = set_gpr(0, v), other ? "setting GPR 0 (switched)" : "setting GPR 0");
  if (rc == 0)
    A32_VERIFY(rc = _exec(0xE16FF000), other ? "executing MSR (switched)" : "executing MSR");
  if (other) A32_VERIFY(unswitch_regset(old), "unswitching register set");
  if (rc == 0) s.dirty = false;
  m_regmap[m_regset][0]->dirty = m_regmap[m_regset][0]->valid;
  return rc;
}

// The debugger's instructions clobber r0 (and r1 for memory and 64-bit moves): their cached
// values are marked for write-back.
#define A32_CLOBBER(n)                                                         \
  do {                                                                         \
    for (int _r = 0; _r <= (n); _r++)                                          \
      if (m_regmap[m_regset][_r]->valid) m_regmap[m_regset][_r]->dirty = true; \
  } while (0)

int ARM32cpu_t::read_register(int reg, uint64_t* value) {
  if (value == nullptr) return ZANDOR_ERR_INVAL;
  if (is64(reg)) return _read_register64(reg, value);
  unsigned v = 0;
  int rc = _read_register32(reg, &v);
  if (rc == 0) *value = v;
  return rc;
}

int ARM32cpu_t::write_register(int reg, uint64_t value) {
  if (is64(reg)) return _update_register64(reg, value);
  // A value that does not fit a 32-bit register is refused instead of being truncated.
  if (value >> 32) return ZANDOR_ERR_INVAL;
  return _update_register32(reg, static_cast<unsigned>(value), 0);
}

// The number selects the register: bit 31 means a table position, top bits 010 mean coprocessor
// fields given directly, 107 is SPSR, 25 is CPSR, and the rest are r0 to r15 of the current or a
// chosen set. General registers and SPSR come from the cache when valid; CPSR and coprocessor
// registers are read from the core each time.
int ARM32cpu_t::_read_register32(int n, unsigned* v) {
  uint32_t u = static_cast<uint32_t>(n);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "## ARM32cpu_t::read_register %u\n", u);
  int rc = 0;
  if (u & 0x80000000u) {
    uint32_t k = u - 0x80000000u;
    // The 64-bit PAR does not fit one core register, so its position is refused here; it is
    // reached as register 0x60000F07.
    if (k >= kCopCount || k == kCopPar64) return ZANDOR_ERR_INVAL;
    A32_CLOBBER(0);
    A32_VERIFY(rc = cop_move(static_cast<int>(k), 0, false), "moving reg to cop");
    if (rc == 0) A32_VERIFY(rc = get_gpr(0, *v), "getting GPR 0 (COP)");
    if (rc != 0) return rc;
    ZDlog(kCpu, ZDLOG_DOM_CPU, "[READ] cop %d -> 0x%08x\n", static_cast<int>(k), *v);
    return 0;
  }
  if ((u & 0xE0000000u) == 0x40000000u) {
    A32_CLOBBER(0);
    // The number already holds the operand fields at their places in the instruction: 0x40010F00
    // becomes 0xEE110F10, which reads SCTLR. Bits 12 to 15 must be zero, because the result is
    // fetched from r0.
    A32_VERIFY(rc = _exec((u & 0x1EFFFEFu) | 0xEE100010u), "executing MRC");
    if ((rc = _check_abort()) != 0) return rc;
    A32_VERIFY(rc = get_gpr(0, *v), "getting GPR 0 (ARB)");
    if (rc != 0) return rc;
    ZDlog(kCpu, ZDLOG_DOM_CPU, "[READ] cop %d -> 0x%08x\n", n, *v);
    return 0;
  }
  if (u == 107) {
    A32_VERIFY(rc = _read_spsr(m_regset, *v), "reading SPSR");
  } else if (u == 25) {
    A32_CLOBBER(0);
    A32_VERIFY(rc = _exec(0xE10F0000), "executing MRS");
    if (rc == 0) A32_VERIFY(rc = get_gpr(0, *v), "getting GPR 0 (CPSR)");
    if (rc == 0) {
      // The cached mode and the current register set must change together, or later register reads
      // would use the wrong bank.
      m_cpsr = *v;
      m_regset = regset_from_cpsr(m_cpsr);
    }
  } else {
    int set = m_regset;
    // Bit 27 asks for a particular set, given in bits 24 to 26. 0x0D000008 is r8 of set 5 (FIQ):
    // the set is taken out and the number is reduced to 8.
    if (u & 0x08000000u) {
      set = static_cast<int>((u >> 24) & 7);
      u &= ~0x0F000000u;
    }
    if (u > 15 || set > 5) return ZANDOR_ERR_INVAL;
    A32_VERIFY(rc = _read_gpr(set, static_cast<int>(u), v), "reading GPR");
  }
  if (rc != 0) return rc;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[READ] %d -> 0x%08x\n", n, *v);
  return 0;
}

// The commit argument matters just for r0 to r15. Coprocessor registers, SPSR and CPSR are written
// to the core in either case, through r0, whose cached value is marked for restoring.
int ARM32cpu_t::_update_register32(int n, unsigned v, int commit) {
  uint32_t u = static_cast<uint32_t>(n);
  const char* how = commit ? "COMMIT" : "UPDATE";
  int rc = 0;
  if (u & 0x80000000u) {
    uint32_t k = u - 0x80000000u;
    if (k >= kCopCount || k == kCopPar64) return ZANDOR_ERR_INVAL;
    ZDlog(kCpu, ZDLOG_DOM_CPU, "[%s] cop %d -> 0x%08x\n", how, static_cast<int>(k), v);
    A32_CLOBBER(0);
    A32_VERIFY(rc = set_gpr(0, v), "setting GPR 0 (COPROC)");
    if (rc == 0)
      A32_VERIFY(rc = cop_move(static_cast<int>(k), 0, true), "moving COPROC reg to GPR 0");
    return rc;
  }
  if ((u & 0xE0000000u) == 0x40000000u) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "[%s] cop %d -> 0x%08x\n", how, n, v);
    A32_CLOBBER(0);
    A32_VERIFY(rc = set_gpr(0, v), "setting GPR 0 (COP_ARB)");
    if (rc == 0) A32_VERIFY(rc = _exec((u & 0x1FFFFEFu) | 0xEE000010u), "executing MCR");
    if (rc != 0) return rc;
    return _check_abort();
  }
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[%s] %d -> 0x%08x\n", how, n, v);
  if (u == 107) {
    A32_VERIFY(rc = _write_spsr(m_regset, v), "writing SPSR");
    return rc;
  }
  if (u == 25) {
    // The new mode takes effect for the cache before the hardware write, so from here on plain
    // register numbers mean the bank of the new mode.
    m_cpsr = v;
    m_regset = regset_from_cpsr(v);
    A32_CLOBBER(0);
    A32_VERIFY(rc = set_gpr(0, v), "setting GPR 0 (CPSR)");
    if (rc == 0) A32_VERIFY(rc = _exec(0xE12FF000), "executing MSR");
    return rc;
  }
  int set = m_regset;
  if (u & 0x08000000u) {
    set = static_cast<int>((u >> 24) & 7);
    u &= ~0x0F000000u;
  }
  if (u > 15 || set > 5) return ZANDOR_ERR_INVAL;
  A32_VERIFY(rc = _write_gpr(set, static_cast<int>(u), v, commit), "writing GPR");
  return rc;
}

// Reads a 64-bit coprocessor register with MRRC, or a floating-point D register with VMOV. Both
// deliver the low half in r0 and the high half in r1, so both scratch registers are marked for
// restoring.
int ARM32cpu_t::_read_register64(int n, uint64_t* v) {
  uint32_t u = static_cast<uint32_t>(n);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "## ARM32cpu_t::read_register 64 bit 0x%x\n", u);
  if (!is64(n)) return ZANDOR_ERR_BADPARAM;
  int rc;
  A32_CLOBBER(1);
  if ((u & 0xE0000000u) == 0x60000000u) {
    A32_VERIFY(rc = _exec((u & 0x3AEFFFFu) | 0xEC510000u), "executing MRRC");
  } else if ((u >> 28) == 1) {
    uint32_t d = u & 0x1f;
    // The D register number is split: its low four bits go to bits 0 to 3 and its top bit to bit
    // 5. D17 gives 0xEC510B31.
    uint32_t insn = 0xEC510B10u | ((d >> 4) & 1) << 5 | (d & 15);
    ZDlog(kCpu, ZDLOG_DOM_CPU, "[ARM32cpu_t::_read_register64] 0x%08x\n", insn);
    A32_VERIFY(rc = _exec(insn), "executing VMOVR");
  } else {
    return ZANDOR_ERR_INVAL;
  }
  if (rc != 0) return rc;
  if ((rc = _check_abort()) != 0) return rc;
  unsigned lo = 0, hi = 0;
  if ((rc = get_gpr(0, lo)) != 0 || (rc = get_gpr(1, hi)) != 0) return rc;
  *v = lo | static_cast<uint64_t>(hi) << 32;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[READ] cop64 %d -> 0x%016llx\n", n,
        static_cast<unsigned long long>(*v));
  return 0;
}

int ARM32cpu_t::_update_register64(int n, uint64_t v) {
  uint32_t u = static_cast<uint32_t>(n);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "UPDATE cop64 %d -> 0x%016llx\n", n,
        static_cast<unsigned long long>(v));
  uint32_t insn;
  const char* what;
  if ((u & 0xE0000000u) == 0x60000000u) {
    insn = (u & 0x0FFFFFFFu) | 0xEC410000u;
    what = "executing MCRR";
  } else if ((u >> 28) == 1) {
    uint32_t d = u & 0x1f;
    insn = 0xEC410B10u | ((d >> 4) & 1) << 5 | (d & 15);
    ZDlog(kCpu, ZDLOG_DOM_CPU, "[ARM32cpu_t::_update_register64] 0x%08x\n", insn);
    what = "executing VMOVW";
  } else {
    return ZANDOR_ERR_INVAL;
  }
  // The number is checked before r0 and r1 are overwritten. Both halves must be loaded before the
  // instruction runs, since it consumes them together.
  A32_CLOBBER(1);
  int rc = set_gpr(0, static_cast<unsigned>(v));
  if (rc == 0) rc = set_gpr(1, static_cast<unsigned>(v >> 32));
  if (rc == 0) A32_VERIFY(rc = _exec(insn), what);
  if (rc != 0) return rc;
  return _check_abort();
}

int ARM32cpu_t::cop_read(int index, unsigned* v) {
  uint64_t w = 0;
  int rc = read_register(static_cast<int>(0x80000000u + static_cast<unsigned>(index)), &w);
  *v = static_cast<unsigned>(w);
  return rc;
}

int ARM32cpu_t::cop_write(int index, unsigned v) {
  return write_register(static_cast<int>(0x80000000u + static_cast<unsigned>(index)), v);
}

// Halt and run.

int ARM32cpu_t::_collect_hw(int) {
  unsigned d = 0;
  int rc = dap_read(kDscr, &d);
  A32_VERIFY(rc, "reading DSCR");
  // Bit 13 lets the core execute instructions written to ITR, on which everything below depends.
  // Clearing bit 11 ends the interrupt masking that _resume_hw sets for a single step.
  d = (d | (1u << 13)) & ~(1u << 11);
  A32_VERIFY(dap_write(kDscr, d), "writing DSCR");
  // A word left in DTRTX is discarded so that the first get_gpr does not take it for a register
  // value.
  if (d & (1u << 29)) {
    unsigned junk = 0;
    A32_VERIFY(dap_read(kDtrtx, &junk), "reading DTRTX");
  }
  // Bit 24 says that the last instruction has completed. Without it no further instruction can be
  // issued, so the call ends before the register cache is touched.
  if (!(d & (1u << 24))) return ZANDOR_ERR_TIMEOUT;
  handle_pending_async_aborts(d);
  // The barrier makes outstanding memory accesses finish now, after handle_pending_async_aborts
  // has had its chance, so that their aborts are not blamed on the debugger's own accesses.
  A32_VERIFY(cop_move(kCopDsb, 0, true), "moving DSB to GPR 0");
  invalidate_all();
  m_regset = 0;
  // r0 and r1 are saved before any step that overwrites them. The DTRRX drain and the CPSR read
  // that follow both use r0.
  unsigned r0 = 0, r1 = 0;
  A32_VERIFY(get_gpr(0, r0), "reading GPR 0");
  A32_VERIFY(get_gpr(1, r1), "reading GPR 1");
  // A word the program never picked up would be taken by the first set_gpr, so it is moved out of
  // the way into r0.
  if (d & (1u << 30)) A32_VERIFY(cop_move(kCopDtr, 0, false), "moving DBGDTRTX to GPR 0");
  unsigned cpsr = 0;
  A32_VERIFY(_exec(0xE10F0000), "reading CPSR(1)");
  A32_VERIFY(get_gpr(0, cpsr), "reading CPSR(2)");
  m_cpsr = cpsr;
  m_regset = regset_from_cpsr(cpsr);
  for (int r = 0; r < 2; r++) {
    slot_s* s = m_regmap[m_regset][r];
    s->value = r == 0 ? r0 : r1;
    s->valid = true;
    s->dirty = true;  // the debugger's own instructions use them
  }
  unsigned pc = 0;
  A32_VERIFY(_read_gpr(m_regset, 15, &pc), "reading PC");
  // The fault registers and PAR are saved because later debugger accesses can overwrite them: an
  // aborted memory access changes the former and translate the latter. _flush_state_hw puts them
  // back.
  A32_VERIFY(cop_read(kCopDfsr, &m_dfsr), "reading DFSR");
  A32_VERIFY(cop_read(kCopAdfsr, &m_adfsr), "reading ADFSR");
  A32_VERIFY(cop_read(kCopDfar, &m_dfar), "reading DFAR");
  if (_has_vmsa()) {
    if (_has_lpae()) {
      A32_VERIFY(read_register(0x60000F07, &m_par), "reading PAR[64]");
    } else {
      unsigned p = 0;
      A32_VERIFY(cop_read(kCopPar, &p), "reading PAR[64]");
      m_par = p;
    }
  }
  // Cache geometry is read through coprocessor instructions, so it has to wait for a halted core.
  // The flag avoids repeating it at later halts.
  if (!(m_arm_flags & ARMCPU_FLAG_CACHE_PARAMS)) _init_params();
  // The stepping breakpoint serves one step. Left enabled, it would stop the core again right
  // after an ordinary resume.
  if (m_sstep_bp != nullptr && m_sstep_bp->enabled) {
    char what[32];
    snprintf(what, sizeof what, "writing BCR %d", m_sstep_bp->index);
    A32_VERIFY(_set_bpcr_hw(static_cast<unsigned>(m_sstep_bp->index), 0), what);
    m_sstep_bp->enabled = false;
  }
  return 0;
}

int ARM32cpu_t::_flush_state_hw() {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[FLUSH]\n");
  // Bit 0 of the flags is set by _check_abort and bit 1 by translate. Registers that the debugger
  // did not disturb are not written back. This comes before the general registers because these
  // writes use r0.
  if (m_arm_flags & 1) {
    A32_VERIFY(cop_write(kCopDfsr, m_dfsr), "updating DFSR");
    A32_VERIFY(cop_write(kCopAdfsr, m_adfsr), "updating ADFSR");
    A32_VERIFY(cop_write(kCopDfar, m_dfar), "updating DFAR");
    m_arm_flags &= ~1u;
  }
  if ((m_arm_flags & 2) && _has_vmsa()) {
    if (_has_lpae())
      A32_VERIFY(write_register(0x60000F07, m_par), "writing PAR[64]");
    else
      A32_VERIFY(cop_write(kCopPar, static_cast<unsigned>(m_par)), "writing PAR[64]");
    m_arm_flags &= ~2u;
  }
  // Banked registers of other sets go back with their sets switched in; scratch registers
  // r0 and r1 last of all.
  for (int set = 0; set <= 5; set++)
    for (int r = 14; r >= 2; r--) {
      // A slot shared by several sets is written once: the first successful write clears its dirty
      // flag and the later sets skip it.
      slot_s* s = m_regmap[set][r];
      if (s->valid && s->dirty) A32_VERIFY(_write_gpr(set, r, s->value, 1), "writing GPR");
    }
  A32_VERIFY(_update_register32(25, m_cpsr, 1), "updating CPSR");
  slot_s* pc = m_regmap[m_regset][15];
  if (pc->valid) {
    // The T bit is copied into bit 0 of the address so that the branch through r0 lands in the
    // right instruction set: 0x8000 with T set is written as 0x8001. CPSR goes first, and the PC
    // write still needs r0 as scratch.
    unsigned v = pc->value | ((m_cpsr >> 5) & 1);
    A32_VERIFY(_write_gpr(m_regset, 15, v, 1), "updating PC");
  }
  // Written from the slots without looking at their flags, relying on the values _collect_hw
  // stored. An instruction that uses r0 or r1 after this point would corrupt the program's
  // registers.
  A32_VERIFY(set_gpr(1, m_regmap[m_regset][1]->value), "setting GPR 1");
  A32_VERIFY(set_gpr(0, m_regmap[m_regset][0]->value), "setting GPR 0");
  invalidate_all();
  return 0;
}

// Steps by programming an address mismatch breakpoint on the current PC, which stops the core at
// the first instruction executed anywhere else. It needs the breakpoint reserved by _setup_bp and
// returns ZANDOR_ERR_INVAL without one.
int ARM32cpu_t::_sstep() {
  if (m_sstep_bp == nullptr) return ZANDOR_ERR_INVAL;
  unsigned pc = m_regmap[m_regset][15]->value;
  // The address register holds a word address, so in T32 state the byte select bits pick the
  // halfword. A PC of 0x8002 gives bvr 0x8000 and bcr 0x400187. The masking also drops the T bit
  // that the flush stored in the slot.
  unsigned bvr = pc & ~3u, bcr;
  if (m_cpsr & 0x20)
    bcr = 0x400007u | (0x60u << (pc & 2));
  else
    bcr = 0x4001E7u;
  unsigned i = static_cast<unsigned>(m_sstep_bp->index);
  char what[32];
  snprintf(what, sizeof what, "writing BVR %d", m_sstep_bp->index);
  A32_VERIFY(_set_bpaddr_hw(i, bvr), what);
  snprintf(what, sizeof what, "writing BCR %d", m_sstep_bp->index);
  A32_VERIFY(_set_bpcr_hw(i, bcr), what);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[SSTEP] bvr=%08x bcr=%08x\n", bvr, bcr);
  m_sstep_bp->enabled = true;
  return 0;
}

int ARM32cpu_t::_setup_bp(bpwp_info_t* rec, int* kind) {
  int rc = ARMcpu_t::_setup_bp(rec, kind);
  // The first breakpoint that the base class reports as kind 0 is kept back for single stepping
  // and reported as kind 2. The record is not copied, so it must outlive its use by _sstep and
  // _collect_hw.
  if (rc == 0 && *kind == 0 && m_sstep_bp == nullptr) {
    m_sstep_bp = rec;
    *kind = 2;
    ZDlog(kCpu, ZDLOG_DOM_CPU, "[SSTEP] using BP %d\n", rec->index);
  }
  return rc;
}

// DIDR stores the number of breakpoints minus one, so a field of 5 means 6. A failed read yields a
// count of 0 and a return code of 0, which makes the count the only sign of trouble.
int ARM32cpu_t::_get_num_hwbp_hw(int* n) {
  unsigned didr = 0;
  int rc = dap_read(kDidr, &didr);
  A32_VERIFY(rc, "reading DIDR");
  *n = rc == 0 ? static_cast<int>(((didr >> 24) & 15) + 1) : 0;
  return 0;
}

int ARM32cpu_t::_get_num_hwwp_hw(int* n) {
  unsigned didr = 0;
  int rc = dap_read(kDidr, &didr);
  A32_VERIFY(rc, "reading DIDR");
  *n = rc == 0 ? static_cast<int>(((didr >> 28) & 15) + 1) : 0;
  return 0;
}

// Comparator registers.

int ARM32cpu_t::_get_bpcr_hw(unsigned i, unsigned* v) { return cmp_read(kBcr, "BCR", i, v); }
int ARM32cpu_t::_get_wpcr_hw(unsigned i, unsigned* v) { return cmp_read(kWcr, "WCR", i, v); }
int ARM32cpu_t::_set_bpcr_hw(unsigned i, unsigned v) { return cmp_write(kBcr, "BCR", i, v); }
int ARM32cpu_t::_set_wpcr_hw(unsigned i, unsigned v) { return cmp_write(kWcr, "WCR", i, v); }

int ARM32cpu_t::_get_bpaddr_hw(unsigned i, uint64_t* addr) {
  unsigned v = 0;
  int rc = cmp_read(kBvr, "BVR", i, &v);
  *addr = v;
  return rc;
}

int ARM32cpu_t::_get_wpaddr_hw(unsigned i, uint64_t* addr) {
  unsigned v = 0;
  int rc = cmp_read(kWvr, "WVR", i, &v);
  *addr = v;
  return rc;
}

int ARM32cpu_t::_set_bpaddr_hw(unsigned i, uint64_t addr) {
  // The comparators compare 32 bits; a larger address is refused because its truncated form would
  // match somewhere else.
  if (addr >> 32) return ZANDOR_ERR_INVAL;
  return cmp_write(kBvr, "BVR", i, static_cast<unsigned>(addr));
}

int ARM32cpu_t::_set_wpaddr_hw(unsigned i, uint64_t addr) {
  if (addr >> 32) return ZANDOR_ERR_INVAL;
  return cmp_write(kWvr, "WVR", i, static_cast<unsigned>(addr));
}

// Comparator registers of one kind lie four bytes apart, so BCR 2 is at 0x148. The index is not
// checked against the number of comparators. The message text is built just for the error case.
int ARM32cpu_t::cmp_read(uint64_t base, const char* reg, unsigned i, unsigned* v) {
  int rc = dap_read(base + 4ULL * i, v);
  if (rc != 0) {
    char what[32];
    snprintf(what, sizeof what, "reading %s %u", reg, i);
    A32_VERIFY(rc, what);
  }
  return rc;
}

int ARM32cpu_t::cmp_write(uint64_t base, const char* reg, unsigned i, unsigned v) {
  int rc = dap_write(base + 4ULL * i, v);
  if (rc != 0) {
    char what[32];
    snprintf(what, sizeof what, "writing %s %u", reg, i);
    A32_VERIFY(rc, what);
  }
  return rc;
}

// Translation and permissions.

int ARM32cpu_t::_suspend_translation_hw() {
  unsigned s = 0;
  int rc = cop_read(kCopSctlr, &s);
  if (rc != 0) return rc;
  // Bit 0 of SCTLR enables the MMU. If it is already off, the call fails, so that a caller does
  // not later resume a translation it never suspended.
  if (!(s & 1)) return ZANDOR_ERR_TGTSTATE;
  return cop_write(kCopSctlr, s & ~1u);
}

int ARM32cpu_t::_resume_translation_hw() {
  unsigned s = 0;
  int rc = cop_read(kCopSctlr, &s);
  if (rc != 0) return rc;
  if (s & 1) return ZANDOR_ERR_TGTSTATE;
  return cop_write(kCopSctlr, s | 1u);
}

// All ones in DACR makes each domain a manager, for which access permissions are not checked. The
// old value is kept in a single field, so a second suspend before the resume would overwrite it.
int ARM32cpu_t::_suspend_permission_checks() {
  int rc = cop_read(kCopDacr, &m_saved_dacr);
  if (rc != 0) return rc;
  return cop_write(kCopDacr, 0xFFFFFFFFu);
}

int ARM32cpu_t::_resume_permission_checks() { return cop_write(kCopDacr, m_saved_dacr); }

// Memory.

int ARM32cpu_t::_check_abort() {
  unsigned d = 0;
  int rc = dap_read(kDscr, &d);
  A32_VERIFY(rc, "reading DSCR");
  if (rc != 0) return rc;
  if (!(d & (1u << 24))) ZDlog(kCpu, ZDLOG_DOM_CPU, "[MEM] Uncompleted; DSCR = %08x\n", d);
  // Bits 6 and 7 are the sticky synchronous and asynchronous abort flags. They must be cleared
  // through DRCR before the next access, or the old abort would be seen again. The abort has also
  // changed the program's fault registers, so the flag asks for their restoration on resume.
  if (d & 0xC0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "[MEM] Aborted; DSCR = %08x\n", d);
    A32_VERIFY(dap_write(kDrcr, 4), "writing DRCR");
    m_arm_flags |= 1;
    return ZANDOR_ERR_NOMEM;
  }
  return 0;
}

int ARM32cpu_t::_synchronize_context() { return 0; }

// The block transfers move whole words and compute words - 1, so at least four bytes are required.
int ARM32cpu_t::_memory_fastmode(uint64_t, unsigned len) { return _has_dtrmode() && len > 3; }

// Loads the start address into r0, where the read and write routines expect it, and marks r0 and
// r1 for restoring as r1 carries the data. It has to run before each transfer, since the loads and
// stores advance r0.
int ARM32cpu_t::_memory_set_base(uint64_t addr) {
  A32_CLOBBER(1);
  return set_gpr(0, static_cast<unsigned>(addr));
}

int ARM32cpu_t::_read_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf) {
  unsigned done = 0;
  int rc = 0;
  while (done < *len) {
    // Words are used where address and remaining length allow, bytes elsewhere. Seven bytes from
    // 0x1002 are read as two bytes, the word at 0x1004 and one byte. The post-incremented r0
    // advances by the same amount as done, so it is not reloaded.
    bool word = ((addr + done) & 3) == 0 && *len - done >= 4;
    A32_VERIFY(rc = _exec(word ? 0xE4901004u : 0xE4D01001u),
               word ? "executing LDRpi(1,0,4)" : "executing LDRBpi(1,0,1)");
    if (rc != 0) break;
    if ((rc = _check_abort()) != 0) {
      A32_VERIFY(rc, "checking for data abort");
      break;
    }
    unsigned v = 0;
    A32_VERIFY(rc = get_gpr(1, v), "getting GPR 1");
    if (rc != 0) break;
    if (word) {
      memcpy(buf + done, &v, 4);
      done += 4;
    } else {
      buf[done++] = static_cast<uint8_t>(v);
    }
  }
  *len = done;
  return rc;
}

// Uses LDC with post-increment, which moves a word from memory straight to DTRTX. The first word
// is loaded in stall mode to detect a bad start address early. Just whole words are moved: for a
// length of 10, len comes back as 8.
int ARM32cpu_t::_read_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) {
  unsigned words = *len / 4;
  A32_VERIFY(_exec(0xECB05E01u), "executing LDCpi");
  if (_check_abort() != 0) {
    memset(buf, 0, 4);
    *len = 0;
    return ZANDOR_ERR_NOMEM;
  }
  if (*len > 7) {
    // In fast mode each host read of DTRTX makes the core run the last instruction again, which
    // loads the next word. Reading words - 1 times therefore leaves the final word in DTRTX, to be
    // fetched after the return to stall mode so that no load goes past the end.
    A32_VERIFY(set_dtrmode(2), "setting DTR MODE to FAST");
    std::vector<unsigned> tmp(words - 1);
    int rc = _read_dap(kDtrtx, tmp.data(), static_cast<int>(words - 1));
    A32_VERIFY(rc, "reading DTRTX");
    memcpy(buf, tmp.data(), 4 * tmp.size());
    A32_VERIFY(set_dtrmode(1), "setting DTR MODE to STALL");
  }
  if (_check_abort() == 0) {
    unsigned last = 0;
    int rc = dap_read(kDtrtx, &last);
    memcpy(buf + 4 * (words - 1), &last, 4);
    *len = words * 4;
    return rc;
  }
  unsigned r0 = 0;
  A32_VERIFY(get_gpr(0, r0), "reading GPR 0");
  // r0 has advanced by four for each completed load, so its distance from the start is the amount
  // transferred: 0x1010 with a start of 0x1000 means 16 bytes. The result is limited to the
  // request and rounded down to words.
  uint64_t got = r0 >= addr ? r0 - addr : 0;
  if (got > *len) got = *len;
  *len = static_cast<unsigned>(got & ~3ULL);
  return ZANDOR_ERR_NOMEM;
}

// A width of 0 picks the largest access that alignment and length allow; 1, 2 or 4 forces that
// size. With width 0, seven bytes at 0x1001 become a byte, a halfword and a word. On return len is
// the number of bytes stored, also after an abort.
int ARM32cpu_t::_write_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf, int width) {
  if (width == 3 || width > 4) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] unsupported width %d", "ARM32cpu_t",
          "_write_memory_slow", get_name(), width);
    *len = 0;
    return ZANDOR_ERR_BADPARAM;
  }
  unsigned done = 0;
  int rc = 0;
  while (done < *len) {
    uint64_t a = addr + done;
    unsigned left = *len - done, n;
    if ((width == 0 || width == 4) && (a & 3) == 0 && left >= 4) {
      unsigned v;
      memcpy(&v, buf + done, 4);
      A32_VERIFY(rc = set_gpr(1, v), "setting GPR 1");
      if (rc == 0) A32_VERIFY(rc = _exec(0xE4801004u), "executing STRpi");
      n = 4;
    } else if ((width == 0 || width == 2) && (a & 1) == 0 && left >= 2) {
      unsigned v = buf[done] | static_cast<unsigned>(buf[done + 1]) << 8;
      A32_VERIFY(rc = set_gpr(1, v), "setting GPR 1 (todo 2)");
      if (rc == 0) A32_VERIFY(rc = _exec(0xE0C010B2u), "executing STRHpi");
      n = 2;
    } else if (width == 0 || width == 1) {
      A32_VERIFY(rc = set_gpr(1, buf[done]), "setting GPR 1 (todo 1)");
      if (rc == 0) A32_VERIFY(rc = _exec(0xE4C01001u), "executing STRBpi");
      n = 1;
    } else {
      // A forced width that does not fit the address or the remaining length ends the transfer
      // instead of falling back to smaller accesses, which could matter for device registers.
      rc = ZANDOR_ERR_INVAL;
      break;
    }
    if (rc != 0) break;
    if ((rc = _check_abort()) != 0) {
      A32_VERIFY(rc, "checking for data abort");
      break;
    }
    done += n;
  }
  *len = done;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "%s\n", "_write_memory_slow");
  return rc;
}

// Mirror of the fast read, with STC storing DTRRX to memory and advancing r0. A single word is
// done in stall mode, where data must be in DTRRX before the instruction is issued.
int ARM32cpu_t::_write_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) {
  unsigned words = *len / 4;
  unsigned w0;
  memcpy(&w0, buf, 4);
  if (words == 1) {
    A32_VERIFY(dap_write(kDtrrx, w0), "writing DTRRX(uint32_t)");
    A32_VERIFY(_exec(0xECA05E01u), "executing STCpi(uint32_t)");
    int rc = _check_abort();
    if (rc != 0) {
      ZDlog(kCpu, ZDLOG_DOM_CPU, "error %s checking for data abort(uint32_t)", ZDstrerror(rc));
      *len = 0;
      return ZANDOR_ERR_NOMEM;
    }
    *len = 4;
    return 0;
  }
  // In fast mode the order is reversed: the ITR write just latches the instruction, and each word
  // written to DTRRX then triggers it. The first word is checked alone so that a bad address fails
  // before the bulk data is sent. Each exit path has to restore stall mode.
  A32_VERIFY(set_dtrmode(2), "setting DTR MODE to FAST");
  A32_VERIFY(_exec(0xECA05E01u), "executing STCpi");
  A32_VERIFY(dap_write(kDtrrx, w0), "writing DTRRX(first)");
  int rc = _check_abort();
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "error %s checking for data abort(first)", ZDstrerror(rc));
    A32_VERIFY(set_dtrmode(1), "setting DTR MODE to STALL (first abort)");
    *len = 0;
    return ZANDOR_ERR_NOMEM;
  }
  std::vector<unsigned> tmp(words - 1);
  memcpy(tmp.data(), buf + 4, 4 * tmp.size());
  rc = _write_dap(kDtrrx, tmp.data(), static_cast<int>(words - 1));
  A32_VERIFY(rc, "writing DTRRX");
  A32_VERIFY(set_dtrmode(1), "setting DTR MODE to STALL");
  if ((rc = _check_abort()) == 0) {
    *len = words * 4;
    return 0;
  }
  ZDlog(kCpu, ZDLOG_DOM_CPU, "error %s checking for data abort", ZDstrerror(rc));
  unsigned r0 = 0;
  A32_VERIFY(get_gpr(0, r0), "getting GPR 0");
  uint64_t got = r0 >= addr ? r0 - addr : 0;
  if (got > *len) got = *len;
  *len = static_cast<unsigned>(got & ~3ULL);
  return ZANDOR_ERR_NOMEM;
}

// Caches.

void ARM32cpu_t::_init_params() {
  struct {
    // The selector written to CSSELR: bits 1 and up hold the cache level minus one and bit 0
    // chooses the instruction cache. CCSIDR then describes the selected cache, so the write must
    // precede each read.
    unsigned sel;
    int *shift, *size, *sets, *ways, *wshift;
    const char* label;
  } lv[3] = {
      {2, &m_l2_lineshift, &m_l2_linesize, &m_l2_sets, &m_l2_ways, &m_l2_wayshift, "L2"},
      {0, &m_l1d_lineshift, &m_l1d_linesize, &m_l1d_sets, &m_l1d_ways, &m_l1d_wayshift, "L1 data"},
      {1, &m_l1i_lineshift, &m_l1i_linesize, &m_l1i_sets, &m_l1i_ways, &m_l1i_wayshift,
       "L1 instruction"}};
  for (auto& l : lv) {
    // A CCSIDR of 0x700FE01A has a line field of 2, a way field of 3 and a set field of 127, which
    // gives 64-byte lines, 4 ways and 128 sets, or 32 KB.
    unsigned cc = 0;
    A32_VERIFY(cop_write(kCopCsselr, l.sel), "writing CSSELR");
    A32_VERIFY(cop_read(kCopCcsidr, &cc), "reading CCSIDR");
    *l.shift = static_cast<int>((cc & 7) + 4);
    *l.size = 1 << *l.shift;
    *l.sets = static_cast<int>(((cc >> 13) & 0x7fff) + 1);
    *l.ways = static_cast<int>(((cc >> 3) & 0x3ff) + 1);
    *l.wshift = way_shift(*l.ways);
    ZDlog(kCache, ZDLOG_STD, "%s cache: %d sets, %d ways, %d-byte lines", l.label, *l.sets, *l.ways,
          *l.size);
  }
  m_arm_flags |= ARMCPU_FLAG_CACHE_PARAMS;
}

// The way number sits at the top of the operand and the set number starts above the line offset.
// With 4 ways and 64-byte lines, way 3 and set 5 give 0xC0000140. The geometry from _init_params
// must be known first.
int ARM32cpu_t::_clean_dcache_setway(unsigned set, unsigned way) {
  return cop_write(kCopDccsw, (way << (32 - m_l1d_wayshift)) | (set << m_l1d_lineshift));
}

int ARM32cpu_t::_clean_invalidate_dcache_setway(unsigned set, unsigned way) {
  return cop_write(kCopDccisw, (way << (32 - m_l1d_wayshift)) | (set << m_l1d_lineshift));
}

int ARM32cpu_t::_clean_dcache_vaddr(uint64_t va) {
  // Addresses beyond 32 bits are refused, as truncation would clean an unrelated line.
  if (va >> 32) return ZANDOR_ERR_BADPARAM;
  return cop_write(kCopDccmvac, static_cast<unsigned>(va));
}

int ARM32cpu_t::_clean_invalidate_dcache_vaddr(uint64_t va) {
  if (va >> 32) return ZANDOR_ERR_BADPARAM;
  return cop_write(kCopDccimvac, static_cast<unsigned>(va));
}

int ARM32cpu_t::_invalidate_icache_all() { return cop_write(kCopIciallu, 0); }

int ARM32cpu_t::_invalidate_icache_vaddr(uint64_t va) {
  if (va >> 32) return ZANDOR_ERR_BADPARAM;
  return cop_write(kCopIcimvau, static_cast<unsigned>(va));
}

int ARM32cpu_t::_clean_l2cache_setway(unsigned set, unsigned way) {
  ZDlog(kCache, ZDLOG_LVL_RAW, "{%s} set=%u (sh=%u), way=%u (sh=%u)", "_clean_l2cache_setway", set,
        static_cast<unsigned>(m_l2_lineshift), way, static_cast<unsigned>(32 - m_l2_wayshift));
  // A one-way cache has a way shift of 0, and shifting a 32-bit value by 32 is undefined, so the
  // way part is then 0. The 2 added to the operand selects cache level 2.
  unsigned wpart = m_l2_wayshift > 0 ? way << (32 - m_l2_wayshift) : 0;
  return cop_write(kCopDccsw, (set << m_l2_lineshift) | wpart | 2);
}

// ARMv7cpu_t: memory-mapped debug registers.

ARMv7cpu_t::ARMv7cpu_t(ZDtgt_t* tgt, const char* name, unsigned partid)
    : ARM32cpu_t(tgt, name, partid),
      m_v7_logkey("CPU.ARMv7"),
      m_virt(false),
      m_lpae(false),
      m_sec(false),
      m_mp(false),
      m_vmsa(false) {
  ZDlog(m_v7_logkey, ZDLOG_STD, "%s constructed", get_name());
}

ARMv7cpu_t::~ARMv7cpu_t() = default;

unsigned ARMv7cpu_t::_get_type_hw() {
  switch (m_partid) {
    case 0x4BBC05:
      return 2;
    case 0x4BBC06:
      return 8;
    case 0x4BBC07:
      return 11;
    case 0x4BBC08:
      return 0;
    case 0x4BBC09:
      return 1;
    case 0x4BBC15:
      return 12;
    case 0x0C81C5:
      return 6;
    // Parts that are not listed get the same type as 0x4BBC06.
    default:
      return 8;
  }
}

unsigned ARMv7cpu_t::_get_arch_hw() { return 0; }

int ARMv7cpu_t::_read_dap(uint64_t offset, unsigned* buf, int count) {
  if (offset >> 32) return ZANDOR_ERR_BADPARAM;
  _rw_preflight(offset);
  return ZDdebug_readbuf(m_tgt, offset, buf, count);
}

int ARMv7cpu_t::_write_dap(uint64_t offset, unsigned* buf, int count) {
  if (offset >> 32) return ZANDOR_ERR_BADPARAM;
  _rw_preflight(offset);
  return ZDdebug_writebuf(m_tgt, offset, buf, count);
}

// Hands one A32 instruction to the halted core, whatever the program's T bit says. The result is 0
// even when the register write failed, and an abort caused by the instruction shows up later
// through _check_abort.
int ARMv7cpu_t::_exec(unsigned instruction) {
  A32_VERIFY(dap_write(kItr, instruction), "writing ITR");
  return 0;
}

bool ARMv7cpu_t::_init_hw() {
  ARM32cpu_t::_init_hw();
  // Features start as absent, and each ID register that cannot be read leaves its flags that way.
  // Without m_vmsa, for example, translate returns the address unchanged.
  m_virt = m_lpae = m_sec = m_mp = m_vmsa = false;
  unsigned v = 0;
  int rc = dap_read(kMpidr, &v);
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "error %s reading DAP MPIDR", ZDstrerror(rc));
  else
    m_mp = (v >> 31) != 0;
  if ((rc = dap_read(kPfr1, &v)) != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "error %s reading DAP PFR1", ZDstrerror(rc));
  } else {
    m_sec = ((v >> 4) & 15) != 0;
    m_virt = ((v >> 12) & 15) != 0;
  }
  if ((rc = dap_read(kMmfr0, &v)) != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "error %s reading DAP MMFR0", ZDstrerror(rc));
  } else {
    // The low field of MMFR0 is 0 without virtual memory support and 5 when long descriptors are
    // supported. The latter makes PAR a 64-bit register, which decides how _collect_hw,
    // _flush_state_hw and translate access it.
    m_lpae = (v & 15) == 5;
    m_vmsa = (v & 15) != 0;
  }
  return true;
}

// Requests a halt through DRCR bit 0 and does not wait for it; _is_halted or _status_hw shows when
// the core has stopped. A last word from the program is collected before the channel is needed for
// register transfers.
int ARMv7cpu_t::_halt_hw() {
  ZDlog(kCpu, ZDLOG_STD, "{%s} halting %s\n", "virtual int ARMv7cpu_t::_halt_hw()", get_name());
  int rc = dap_write(kDrcr, 1);
  A32_VERIFY(rc, "writing DRCR");
  unsigned prsr = 0, oslsr = 0;
  rc = dap_read(kPrsr, &prsr);
  if (rc == 0) rc = dap_read(kOslsr, &oslsr);
  if (rc == 0 && ((oslsr & 3) == 3 || (prsr & 0x20))) {
    rc = dap_write(kOslar, 0);
    A32_VERIFY(rc, "writing OSLAR (oslsr)");
  }
  if (rc == 0) {
    rc = check_dcc();
    A32_VERIFY(rc, "checking DCC");
  }
  return rc;
}

// Restores the program's state and restarts the core. The flush must come first, because it
// executes instructions and the next DSCR write turns instruction transfer off.
int ARMv7cpu_t::_resume_hw(bool step) {
  A32_VERIFY(_flush_state_hw(), "flushing state");
  unsigned d = 0;
  int rc = dap_read(kDscr, &d);
  A32_VERIFY(rc, "reading DSCR");
  d &= ~(1u << 13);
  // Interrupts are masked during a step, so that the mismatch breakpoint does not stop in an
  // interrupt handler instead of at the next instruction.
  if (step) d |= 1u << 11;
  A32_VERIFY(dap_write(kDscr, d), "writing DSCR");
  if (d & 0xC0) A32_VERIFY(dap_write(kDrcr, 4), "writing DRCR (STICKY)");
  if (step) {
    rc = _sstep();
    A32_VERIFY(rc, "performing single step");
    // Without a usable stepping breakpoint the core is left halted, although its registers are
    // already written back and the cache is invalid.
    if (rc != 0) return rc;
  }
  if (!(step && m_partid == 0x0C81C5)) A32_VERIFY(dap_write(kDrcr, 2), "writing DRCR");
  ZDlog(kCpu, ZDLOG_STD, "{%s} %s resumed\n", "virtual int ARMv7cpu_t::_resume_hw(bool)",
        get_name());
  return 0;
}

int ARMv7cpu_t::read_dcc(int* got, unsigned* word) {
  if (got == nullptr || word == nullptr) return ZANDOR_ERR_INVAL;
  if (m_dcc_count == 0) {
    *got = 0;
    return 0;
  }
  *got = 1;
  *word = m_dcc_buf[0];
  // The queue is kept in arrival order by moving the remaining words down. The count is at least 1
  // here, so the size cannot wrap.
  memmove(m_dcc_buf, m_dcc_buf + 1, sizeof(uint32_t) * static_cast<size_t>(m_dcc_count - 1));
  m_dcc_count--;
  return 0;
}

// Lets the core translate an address as a privileged read or write, then reads the outcome from
// PAR. A fault is reported through fault while the return code stays 0, so callers that pass a
// null pointer cannot tell a failed translation from a good one.
int ARMv7cpu_t::translate(uint64_t va, uint64_t* pa, bool write, int* fault) {
  if (pa == nullptr) return ZANDOR_ERR_INVAL;
  if (fault != nullptr) *fault = 0;
  if (!_has_vmsa()) {
    *pa = va;
    return 0;
  }
  // Set before the operation overwrites PAR, so the program's value is restored on resume even if
  // a later step fails.
  m_arm_flags |= 2;
  int rc = cop_write(write ? kCopAts1cpw : kCopAts1cpr, static_cast<unsigned>(va));
  if (rc != 0) return rc;
  uint64_t par = 0;
  if (_has_lpae()) {
    rc = read_register(0x60000F07, &par);
  } else {
    unsigned p = 0;
    rc = cop_read(kCopPar, &p);
    par = p;
  }
  if (rc != 0) return rc;
  *pa = (par & 0xFFFFF000ULL) | (va & 0xFFF) | (par & 0x00FFFFFF00000000ULL);
  if ((par & 1) && fault != nullptr) {
    // The mask drops the bit that separates section from page faults. A status of 7 becomes 5, a
    // translation fault, reported as -2; 15 becomes 13, a permission fault, reported as -1. Other
    // statuses give -6.
    unsigned fs = static_cast<unsigned>((par >> 1) & 0x3D);
    *fault = fs == 0x0D ? -1 : fs == 0x05 ? -2 : -6;
  }
  return 0;
}

// Bit 19 asks the core to discard asynchronous aborts. _collect_hw calls this before its barrier,
// so aborts left over from the program are dropped there. The caller's copy of DSCR is updated as
// well.
int ARMv7cpu_t::handle_pending_async_aborts(unsigned& dscr) {
  dscr |= 1u << 19;
  int rc = dap_write(kDscr, dscr);
  A32_VERIFY(rc, "writing DSCR");
  return rc;
}
