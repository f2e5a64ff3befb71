// ARM64cpu_t: ARMv8-A core debug through the external debug interface and the CTI.
#include "probe/cpu/armv8.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

constexpr const char* kCpu = "CPU";
constexpr const char* kBp = "BP";
constexpr const char* kCls = "ARM64cpu_t";

// External debug register offsets.
constexpr uint64_t kEdecr = 0x024, kDtrrx = 0x080, kEditr = 0x084, kEdscr = 0x088, kDtrtx = 0x08C,
                   kEdrcr = 0x090, kOslar = 0x300, kEdprcr = 0x310, kEdprsr = 0x314, kBvr = 0x400,
                   kBcr = 0x408, kWvr = 0x800, kWcr = 0x808, kEdpfr = 0xD20, kEddfr = 0xD28;
// CTI registers (offsets within the CTI block).
constexpr uint64_t kCtiBase = 0x10000, kCtiControl = 0x000, kCtiIntack = 0x010,
                   kCtiAppPulse = 0x01C, kCtiOutEn0 = 0x0A0, kCtiGate = 0x140;

// EDSCR bits.
constexpr unsigned kErr = 1u << 6, kAsync = 1u << 7, kHde = 1u << 14, kMa = 1u << 20,
                   kIntdis = 3u << 22, kIte = 1u << 24, kTxu = 1u << 26, kRxo = 1u << 27,
                   kIto = 1u << 28, kTxfull = 1u << 29, kRxfull = 1u << 30;
// The union of kErr, kAsync, kTxu, kRxo and kIto: 0x40 + 0x80 + 0x04000000 + 0x08000000 +
// 0x10000000. A bit added to the report in _a64cpu_read_edscr has to be added here too, or it goes
// unnoticed when it is the lone error.
constexpr unsigned kEdscrErrors = 0x1C0000C0;
// EDPRSR bits.
constexpr unsigned kPu = 1, kSpd = 2, kR = 4, kSr = 8, kHalted = 0x10, kOslk = 0x20, kDlk = 0x40;

// Limits for the polling and retry loops. kPolls counts register reads, not time, so the real wait
// depends on how fast the debug link is. The two limits of 17 count attempts, the first one
// included; kExecRecoveries counts reissues after the first write, which also comes to 17 writes
// at most.
constexpr int kPolls = 128;
constexpr int kTransferTries = 17;
constexpr int kExecRecoveries = 16;
constexpr int kFastTries = 17;

// Instructions.
constexpr unsigned kIsbA64 = 0xD5033FDF, kIsbT32 = 0x8F6FF3BF, kDrps = 0xD6BF03E0,
                   kDcpsA64 = 0xD4A00000, kDcpsT32 = 0x8000F78F;

// System register ids of the table kind (MIN_EL in bits 29:28).
constexpr unsigned tbl(unsigned index, unsigned min_el) {
  // Bit 31 set and bit 30 clear mark the table kind, which is what the (id >> 30) == 2 tests look
  // for. tbl(20, 1) gives 0x90000014: index 20, reachable from EL1 up. An index must fit in the
  // low 28 bits or it would spill into the level field.
  return 0x80000000u | (min_el << 28) | index;
}
// The first argument is a position in m_aarch64_msr_mrs_sysreg_encodings, so these ids and that
// table must change together. Indexes 0 to 4 also index the AArch32 table; the others have an
// AArch64 form only, and the encoder asserts if they are asked for in AArch32.
constexpr unsigned kIdDtrrx = tbl(0, 0), kIdDtrtx = tbl(1, 0), kIdDtr = tbl(2, 0),
                   kIdDlr = tbl(3, 0), kIdDspsr = tbl(4, 0), kIdClidr = tbl(16, 1),
                   kIdCsselr = tbl(17, 1), kIdCcsidr = tbl(18, 1), kIdPar = tbl(19, 1),
                   kIdSctlr1 = tbl(20, 1), kIdSctlr2 = tbl(21, 3), kIdSctlr3 = tbl(22, 3);
// ESR, FAR, ELR, SPSR of EL1 and EL3.
constexpr unsigned kIdFault[2][4] = {{tbl(6, 1), tbl(7, 1), tbl(8, 1), tbl(9, 1)},
                                     {tbl(11, 3), tbl(12, 3), tbl(13, 3), tbl(14, 3)}};
// Address translation operations by level, read and write.
constexpr unsigned kAtRead[4] = {29, 23, 24, 25}, kAtWrite[4] = {30, 26, 27, 28};

// EDSCR bits 9:8 hold the exception level the halted core is at.
unsigned status_el(unsigned edscr) { return (edscr >> 8) & 3; }
// EDSCR bits 13:10 hold one flag per exception level, set when that level runs AArch64. With the
// field at 0b1110, EL0 tests bit 0 and is AArch32 while EL1 tests bit 1 and is AArch64, so the
// answer can change whenever the level does.
bool state_64(unsigned edscr, unsigned el) { return ((1u << el) & ((edscr >> 10) & 15)) != 0; }

const char* err_name(int rc) { return ZDstrerror(rc); }

void critical(const char* func, int line) { ZDverify_issuo_request(kCpu, "armv8.cc", func, line); }

}  // namespace

// A macro rather than a plain call, so that __func__ and __LINE__ name the place that failed
// instead of the helper.
#define A64_CRITICAL() critical(__func__, __LINE__)

// Indexed by the low 28 bits of a table id. Each value is already shifted into its place in the
// instruction, above the five register bits, so the encoders just OR it in. Entries 0 and 1 are
// equal because the receive and transmit registers share an encoding; the direction of the move
// picks between them.
const unsigned ARM64cpu_t::m_aarch64_msr_mrs_sysreg_encodings[35] = {
    0x130500, 0x130500, 0x130400, 0x1B4520, 0x1B4500, 0x184100, 0x185200, 0x186000, 0x184020,
    0x184000, 0x1C4100, 0x1E5200, 0x1E6000, 0x1E4020, 0x1E4000, 0x1E4100, 0x190020, 0x1A0000,
    0x190000, 0x187400, 0x181000, 0x1C1000, 0x1E1000, 0x087800, 0x0C7800, 0x0E7800, 0x087820,
    0x0C7820, 0x0E7820, 0x087840, 0x087860, 0x0C7880, 0x0C78A0, 0x0C78C0, 0x0C78E0};
// Same index order as the first five AArch64 entries, but with the two halfwords of the T32
// instruction swapped, the order in which EDITR takes them. The zero at index 2 is there because
// the 64-bit DTR view has no AArch32 form; AArch32 paths use kIdDtrrx and kIdDtrtx instead.
const unsigned ARM64cpu_t::m_aarch32_coproc_encodings[5] = {0x0E050000, 0x0E050000, 0, 0x0F250064,
                                                            0x0F050064};
// Indexed by EDSCR status bits 5:2, with the two lowest bits dropped. The two halting step codes
// 0x1B and 0x1F fall in slots 6 and 7, which both give 8. A slot of -1 makes _status_hw return
// ZANDOR_ERR_INVAL.
const int ARM64cpu_t::m_arm_statemap[16] = {-1, 4, -1, -1, 2, -1, 8, 8, 2, 2, 5, 3, 2, 9, 2, 2};

ARM64cpu_t::ARM64cpu_t(ZDtgt_t* tgt, const char* name, unsigned partid, uint64_t sysbus_offset)
    : ARMcpu_t(tgt, name, partid),
      m_regstate(),
      msr_cache(),
      m_exception_level(0),
      m_current_rw_is_64(true),
      m_in_exception(false),
      m_pfr0_lo(0),
      m_a64_logkey("CPU.ARM64"),
      m_icache_levels(0),
      m_dcache_levels(0),
      m_sysbus_offset(sysbus_offset) {
  // Each entry ties a system register encoding to its slot inside m_regstate, so that
  // read_register and write_register can use the host copy. The pointers refer to this very
  // object: m_regstate may be overwritten in place, as _init_hw does, but a member-wise copy of
  // the object would still point into the source.
  regstate_s& r = m_regstate;
  msr_cache[0] = {0x185200, &r.a64r_esr_el1};
  msr_cache[1] = {0x184020, &r.a64r_elr_el1};
  msr_cache[2] = {0x186000, &r.a64r_far_el1};
  msr_cache[3] = {0x184000, &r.a64r_spsr_el1};
  msr_cache[4] = {0x1E5200, &r.a64r_esr_el3};
  msr_cache[5] = {0x1E4020, &r.a64r_elr_el3};
  msr_cache[6] = {0x1E6000, &r.a64r_far_el3};
  msr_cache[7] = {0x1E4000, &r.a64r_spsr_el3};
  ZDlog(m_a64_logkey, ZDLOG_STD, "%s constructed", get_name());
}

ARM64cpu_t::~ARM64cpu_t() = default;

// ---- Encoders ----

unsigned ARM64cpu_t::_a64cpu_msr_mrs_encoding_for_sysreg_id(unsigned id, bool aarch64) {
  // The assertion guards the table lookups, so a caller handling ids from outside has to check the
  // index first, as read_register and write_register do. The AArch32 table is shorter, hence the
  // second, tighter check.
  unsigned index = id & 0x0FFFFFFF;
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, (id >> 30) == 2 && index < 35,
                "{%s} assertion failed: sysreg_id_is_table(id) && index < 35\n", __func__);
  if (aarch64) return m_aarch64_msr_mrs_sysreg_encodings[index];
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, index < 5, "{%s} assertion failed: index < 5\n", __func__);
  return m_aarch32_coproc_encodings[index];
}

namespace {

unsigned a64_encoding(unsigned sysreg) {
  // Ids with 01 in the top two bits carry the instruction encoding in their low 28 bits, which
  // gives access to system registers that have no table entry. Other ids go through the table and
  // its assertion.
  if ((sysreg >> 30) == 1) return sysreg & 0x0FFFFFFF;
  return ARM64cpu_t::_a64cpu_msr_mrs_encoding_for_sysreg_id(sysreg, true);
}

}  // namespace

// Builds the move from a general register to a system register. Writing X1 to the 64-bit DTR gives
// 0xD5000000 | 0x130400 | 1 = 0xD5130401. The AArch32 form is an MCR with its halfwords swapped,
// so the register number lands in bits 31:28: R1 to the transmit register is 0x1E15EE00.
unsigned ARM64cpu_t::_a64cpu_encode_msr(unsigned sysreg, unsigned gpr, bool aarch64) {
  if (aarch64) {
    ZDassert_bool(kCpu, ZDLOG_DOM_CPU, gpr <= 31, "{%s} assertion failed: gpr <= 31\n", __func__);
    return 0xD5000000u | a64_encoding(sysreg) | gpr;
  }
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, gpr <= 15 && (sysreg >> 30) == 2,
                "{%s} assertion failed: gpr <= 15 && table kind\n", __func__);
  return (gpr << 28) | 0x0010EE00u | _a64cpu_msr_mrs_encoding_for_sysreg_id(sysreg, false);
}

// The opposite move, from system register to general register; it differs from the MSR form by one
// bit, 0x200000 in A64 and 0x10 in T32. Mind the argument order: the register comes first here and
// second in _a64cpu_encode_msr, and since both are unsigned the compiler will not notice a swap.
unsigned ARM64cpu_t::_a64cpu_encode_mrs(unsigned gpr, unsigned sysreg, bool aarch64) {
  if (aarch64) {
    ZDassert_bool(kCpu, ZDLOG_DOM_CPU, gpr <= 31, "{%s} assertion failed: gpr <= 31\n", __func__);
    return 0xD5200000u | a64_encoding(sysreg) | gpr;
  }
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, gpr <= 15 && (sysreg >> 30) == 2,
                "{%s} assertion failed: gpr <= 15 && table kind\n", __func__);
  return (gpr << 28) | 0x0010EE10u | _a64cpu_msr_mrs_encoding_for_sysreg_id(sysreg, false);
}

unsigned ARM64cpu_t::_a64cpu_encode_mov_vfp_to_gpr(unsigned gpr, unsigned v, bool high,
                                                   bool aarch64) {
  if (!aarch64) return 0;
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, gpr <= 30 && v <= 31,
                "{%s} assertion failed: gpr <= 30 && v <= 31\n", __func__);
  // The high half uses another FMOV form, and the offset is added, not ORed, because it has to
  // carry: 0x9E660000 + 0x480000 = 0x9EAE0000. An OR would give 0x9E6E0000, a different
  // instruction.
  return 0x9E660000u + (high ? 0x480000u : 0) + (gpr | (v << 5));
}

unsigned ARM64cpu_t::_a64cpu_encode_mov_gpr_to_vfp(unsigned v, unsigned gpr, bool high,
                                                   bool aarch64) {
  if (!aarch64) return 0;
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, gpr <= 30 && v <= 31,
                "{%s} assertion failed: gpr <= 30 && v <= 31\n", __func__);
  // Register fields are the reverse of the read form: the vector register is the destination in
  // bits 4:0 and the general register sits in bits 9:5. Writing X1 to the high half of V3 gives
  // 0x9EAF0000 | 3 | 0x20 = 0x9EAF0023.
  return 0x9E670000u + (high ? 0x480000u : 0) + (v | (gpr << 5));
}

// Encodes ADD dest, src, #0, used as a move because register number 31 means SP in this
// instruction, whereas in MSR and MRS it means the zero register. Reading SP into X1 is 0x91000000
// | 1 | (31 << 5) = 0x910003E1.
unsigned ARM64cpu_t::_a64cpu_encode_aarch64_add_imm(unsigned dest, unsigned src) {
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, dest <= 31 && src <= 31,
                "{%s} assertion failed: dest <= 31 && src <= 31\n", __func__);
  return 0x91000000u | dest | (src << 5);
}

// Load or store with the base advanced by imm afterwards, which lets the memory loops walk through
// a range without rewriting the base. A size other than 8, 4 or 2 encodes a byte access. LDR
// X1,[X0],#8 comes out as 0xF8408401; the T32 LDR R1,[R0],#4, halfwords swapped, as 0x1B04F850.
unsigned ARM64cpu_t::_a64cpu_encode_ldrstr_postinc(unsigned rt, unsigned base, unsigned size,
                                                   unsigned imm, bool store, bool aarch64) {
  if (aarch64) {
    ZDassert_bool(kCpu, ZDLOG_DOM_CPU, rt <= 30 && base <= 31 && imm < 510,
                  "{%s} assertion failed: rt <= 30 && base <= 31 && imm < 510\n", __func__);
    unsigned sz = size == 8 ? 0xC0000000u : size == 4 ? 0x80000000u : size == 2 ? 0x40000000u : 0;
    return (store ? 0x38000400u : 0x38400400u) | sz | rt | (base << 5) | (imm << 12);
  }
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, rt <= 14 && base <= 14,
                "{%s} assertion failed: rt <= 14 && base <= 14\n", __func__);
  unsigned sz = size == 4 ? 0x40u : size == 2 ? 0x20u : 0;
  return (store ? 0x0B00F800u : 0x0B00F810u) | sz | base | (rt << 28) | (imm << 16);
}

unsigned ARM64cpu_t::_a64cpu_encode_hint(unsigned crm, unsigned op2) {
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, crm <= 15 && op2 <= 7,
                "{%s} assertion failed: crm <= 15 && op2 <= 7\n", __func__);
  // crm and op2 of zero give the plain NOP, 0xD503201F, which _collect_hw uses to see whether the
  // core takes instructions at all.
  return 0xD503201Fu | (crm << 8) | (op2 << 5);
}

// ---- Debug and CTI register accessors ----

int ARM64cpu_t::_a64cpu_read_edreg32(uint64_t offset, unsigned* value, const char* who,
                                     const char* label) {
  int rc = _read_dap(offset, value, 1);
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} read[ED32] of %s @ 0x%016llX ERROR %d(%s)", who, label,
          static_cast<unsigned long long>(offset), rc, err_name(rc));
  else
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} read[ED32] of %s @ 0x%016llX = 0x%08X", who, label,
          static_cast<unsigned long long>(offset), *value);
  return rc;
}

int ARM64cpu_t::_a64cpu_write_edreg32(uint64_t offset, unsigned value, const char* who,
                                      const char* label, const char* vlabel) {
  int rc = _write_dap(offset, &value, 1);
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} write[ED32] of %s @ 0x%016llX [%s] ERROR %d(%s)", who, label,
          static_cast<unsigned long long>(offset), vlabel, rc, err_name(rc));
  else
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} write[ED32] of %s @ 0x%016llX = 0x%08X [%s]", who, label,
          static_cast<unsigned long long>(offset), value, vlabel);
  return rc;
}

// CTI registers are addressed as offsets inside their own block, and kCtiBase is added here, so
// callers pass the bare offset: kCtiAppPulse reaches 0x1001C.
int ARM64cpu_t::_a64cpu_read_cti32(uint64_t reg, unsigned* value, const char* who,
                                   const char* label) {
  int rc = _read_dap(kCtiBase + reg, value, 1);
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} read[CTI32] of %s @ 0x%016llX ERROR %d(%s)", who, label,
          static_cast<unsigned long long>(kCtiBase + reg), rc, err_name(rc));
  else
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} read[CTI32] of %s @ 0x%016llX = 0x%08X", who, label,
          static_cast<unsigned long long>(kCtiBase + reg), *value);
  return rc;
}

int ARM64cpu_t::_a64cpu_write_cti32(uint64_t reg, unsigned value, const char* who,
                                    const char* label) {
  int rc = _write_dap(kCtiBase + reg, &value, 1);
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} write[CTI32] of %s @ 0x%016llX [%s] ERROR %d(%s)", who, label,
          static_cast<unsigned long long>(kCtiBase + reg), label, rc, err_name(rc));
  else
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} write[CTI32] of %s @ 0x%016llX = 0x%08X [%s]", who, label,
          static_cast<unsigned long long>(kCtiBase + reg), value, label);
  return rc;
}

// Works out where a debug register appears on the system bus, the path used for 64-bit accesses.
// The system access port is looked up on first use and kept. When the core is debugged through a
// different port, m_sysbus_offset is added because the two ports see the debug block at different
// addresses. Without a target or a system port the result is ZANDOR_ERR_NOAP and the address is
// untouched.
int ARM64cpu_t::_a64cpu_edreg64_address(uint64_t offset, uint64_t* a) {
  if (m_sysap == nullptr && m_tgt != nullptr && m_tgt->ap != nullptr)
    m_sysap = ZDap_system_bus(m_tgt->ap->dp);
  if (m_sysap == nullptr || m_tgt == nullptr) return ZANDOR_ERR_NOAP;
  *a = m_tgt->base + offset + (m_dap == m_sysap ? 0 : m_sysbus_offset);
  return 0;
}

int ARM64cpu_t::_a64cpu_read_edreg64(uint64_t offset, uint64_t* value, const char* who,
                                     const char* label) {
  uint64_t a = 0;
  int rc = _a64cpu_edreg64_address(offset, &a);
  if (rc != 0) return rc;
  rc = ZDmemap_read64(m_sysap, a, value);
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} read[ED64] of %s @ 0x%016llX ERROR %d(%s)", who, label,
          static_cast<unsigned long long>(a), rc, err_name(rc));
  else
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} read[ED64] of %s @ 0x%016llX = 0x%016llX", who, label,
          static_cast<unsigned long long>(a), static_cast<unsigned long long>(*value));
  return rc;
}

int ARM64cpu_t::_a64cpu_write_edreg64(uint64_t offset, uint64_t value, const char* who,
                                      const char* label) {
  uint64_t a = 0;
  int rc = _a64cpu_edreg64_address(offset, &a);
  if (rc != 0) return rc;
  rc = ZDmemap_write64(m_sysap, a, value);
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} write[ED64] of %s @ 0x%016llX ERROR %d(%s)", who, label,
          static_cast<unsigned long long>(a), rc, err_name(rc));
  else
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} write[ED64] of %s @ 0x%016llX = 0x%016llX", who, label,
          static_cast<unsigned long long>(a), static_cast<unsigned long long>(value));
  return rc;
}

// ---- EDSCR ----

int ARM64cpu_t::_a64cpu_read_edscr(const char* who, unsigned* edscr, bool* report) {
  // report is both input and output: a caller that sets it true gets the first problem in the
  // visible log, after which the flag drops to false and later reads with the same flag log at the
  // debug level. A null pointer means quiet from the start.
  int rc = _a64cpu_read_edreg32(kEdscr, edscr, who, "EDSCR");
  bool loud = report != nullptr && *report;
  if (rc != 0) {
    if (loud)
      ZDlog(m_a64_logkey, ZDLOG_LVL_ERROR, "{%s::%s} error %s reading EDSCR", kCls, who,
            err_name(rc));
    else
      ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} error %s reading EDSCR", kCls, who, err_name(rc));
    if (loud) *report = false;
    return rc;
  }
  unsigned e = *edscr;
  // Error bits do not turn into a failure code. The call returns 0 with the raw value, and each
  // caller decides which bits matter to it.
  if (e & kEdscrErrors) {
    const char* f = "{%s::%s} EDSCR error(s) |%s|%s|%s|%s|%s|";
    if (loud)
      ZDlog(m_a64_logkey, ZDLOG_STD, f, kCls, who, (e & kIto) ? "ITO" : "-",
            (e & kRxo) ? "RXO" : "-", (e & kTxu) ? "TXU" : "-", (e & kAsync) ? "A" : "-",
            (e & kErr) ? "ERR" : "-");
    else
      ZDlog(kCpu, ZDLOG_DOM_CPU, f, kCls, who, (e & kIto) ? "ITO" : "-", (e & kRxo) ? "RXO" : "-",
            (e & kTxu) ? "TXU" : "-", (e & kAsync) ? "A" : "-", (e & kErr) ? "ERR" : "-");
    if (loud) *report = false;
  }
  return 0;
}

// Returns three kinds of result: 1 when the masked bits equal expected, 0 when they do not, or the
// error code of a failed read. kErr is always part of the comparison, so any pending error counts
// as a mismatch: with mask and expected both kTxfull, a value of 0x20000040 gives 0. Callers
// separate errors with rc < 0.
int ARM64cpu_t::_a64cpu_check_edscr_err(unsigned mask, unsigned expected) {
  unsigned e = 0;
  int rc = _a64cpu_read_edscr("_a64cpu_check_edscr_err", &e, nullptr);
  if (rc != 0) return rc;
  return (e & (mask | kErr)) == expected ? 1 : 0;
}

// Data is waiting when TXFULL is set and no error is pending. On a failed read *yes keeps its old
// value.
int ARM64cpu_t::_a64cpu_is_transfer_from_cpu_available(bool* yes) {
  int rc = _a64cpu_check_edscr_err(kTxfull, kTxfull);
  if (rc < 0) return rc;
  *yes = rc == 1;
  return 0;
}

// The receive side is the mirror case: the probe may write when RXFULL is clear, so the expected
// value is 0.
int ARM64cpu_t::_a64cpu_can_transfer_to_cpu(bool* yes) {
  int rc = _a64cpu_check_edscr_err(kRxfull, 0);
  if (rc < 0) return rc;
  *yes = rc == 1;
  return 0;
}

// Writing bit 2 of EDRCR clears the sticky error flags in EDSCR together. It has to come before
// any further instruction, since the core ignores EDITR writes while ERR is set.
int ARM64cpu_t::_a64cpu_clear_edscr_err(const char* who) {
  int rc = _a64cpu_write_edreg32(kEdrcr, 4, who, "EDRCR", "CSE");
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} error %s writing EDRCR.CSE to clear EDSCR errors", kCls,
          who, err_name(rc));
  return rc;
}

// Read, change and write back EDSCR, keeping just the control bits in 0xF04000 (bit 14 and bits 20
// to 23) and writing status bits as zero. Clearing kMa in 0x03104F13 writes 0x00004000: HDE
// survives, the status is dropped. value is ORed in after the filter, so it must hold nothing but
// bits meant to be set.
int ARM64cpu_t::_a64cpu_modify_edscr(const char* who, unsigned mask, unsigned value,
                                     const char* label) {
  unsigned old = 0;
  int rc = _a64cpu_read_edscr(who, &old, nullptr);
  if (rc == 0)
    rc = _a64cpu_write_edreg32(kEdscr, (old & ~mask & 0xF04000u) | value, who, "EDSCR", label);
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} error %s writing EDSCR %s", kCls, who, err_name(rc),
          label);
  return rc;
}

int ARM64cpu_t::_a64cpu_get_current_el_hw(unsigned* el) {
  unsigned e = 0;
  int rc = _a64cpu_read_edscr("_a64cpu_get_current_el_hw", &e, nullptr);
  if (rc == 0) *el = status_el(e);
  return rc;
}

int ARM64cpu_t::_a64cpu_is_current_state_aarch64_hw(bool* aarch64) {
  unsigned e = 0;
  int rc = _a64cpu_read_edscr("_a64cpu_is_current_state_aarch64_hw", &e, nullptr);
  if (rc == 0) *aarch64 = state_64(e, status_el(e));
  return rc;
}

int ARM64cpu_t::_set_halting(bool on) {
  // HDE is what lets breakpoints, watchpoints and halt instructions stop the core in debug state,
  // so it is set in _init_hw and taken away again in _cleanup_hw.
  return _a64cpu_modify_edscr("_set_halting", kHde, on ? kHde : 0, on ? "HDE" : "~HDE");
}

int ARM64cpu_t::_set_corenpdnrq(bool on) { return _set_mmreg_bit(kEdprcr, 0, on, false, true); }

int ARM64cpu_t::_is_halted(bool* halted) {
  unsigned v = 0;
  int rc = _a64cpu_read_edreg32(kEdprsr, &v, "_is_halted", "EDPRSR");
  if (rc == 0) *halted = (v & kHalted) != 0;
  return rc;
}

int ARM64cpu_t::_get_num_hwbp_hw(int* n) {
  unsigned v = 0;
  int rc = _a64cpu_read_edreg32(kEddfr, &v, "_get_num_hwbp_hw", "EDDFR");
  // The ID register stores the number of comparators less one: a field of 5 means 6 breakpoints.
  // _get_num_hwwp_hw reads the watchpoint field the same way.
  if (rc == 0) *n = static_cast<int>((v >> 12) & 15) + 1;
  return rc;
}

int ARM64cpu_t::_get_num_hwwp_hw(int* n) {
  unsigned v = 0;
  int rc = _a64cpu_read_edreg32(kEddfr, &v, "_get_num_hwwp_hw", "EDDFR");
  if (rc == 0) *n = static_cast<int>((v >> 20) & 15) + 1;
  return rc;
}

// ---- Comparators ----

int ARM64cpu_t::_get_bpcr_hw(unsigned i, unsigned* ctrl) {
  // Comparator registers of one kind lie 16 bytes apart, so the control register of breakpoint 2
  // is at 0x408 + 32 = 0x428. The index is not checked here; callers must stay below the count
  // from _get_num_hwbp_hw.
  return _a64cpu_read_edreg32(kBcr + 16 * i, ctrl, "_get_bpcr_hw", "BCR0_EL1+index");
}

int ARM64cpu_t::_get_wpcr_hw(unsigned i, unsigned* ctrl) {
  return _a64cpu_read_edreg32(kWcr + 16 * i, ctrl, "_get_wpcr_hw", "WCR0_EL1+index");
}

// The write goes through the debug port, but the ISB that makes it take effect is run by the core,
// so the core has to be halted and ready for instructions. If the write fails, the ISB is skipped
// and the write error is returned. The three other comparator setters follow the same pattern.
int ARM64cpu_t::_set_bpcr_hw(unsigned i, unsigned ctrl) {
  int rc = _a64cpu_write_edreg32(kBcr + 16 * i, ctrl, "_set_bpcr_hw", "BCR0_EL1+index", "ctrl");
  return rc != 0 ? rc : _synchronize_context();
}

int ARM64cpu_t::_set_wpcr_hw(unsigned i, unsigned ctrl) {
  int rc = _a64cpu_write_edreg32(kWcr + 16 * i, ctrl, "_set_wpcr_hw", "WCR0_EL1+index", "ctrl");
  return rc != 0 ? rc : _synchronize_context();
}

// The address is split over two 32-bit registers, low word at the base offset and high word 4
// bytes above. *addr is assigned after both reads succeed, so a caller never sees half an address.
int ARM64cpu_t::_get_bpaddr_hw(unsigned i, uint64_t* addr) {
  unsigned lo = 0, hi = 0;
  int rc = _a64cpu_read_edreg32(kBvr + 16 * i, &lo, "_get_bpaddr_hw", "EDBVR0+index");
  if (rc == 0) rc = _a64cpu_read_edreg32(kBvr + 4 + 16 * i, &hi, "_get_bpaddr_hw", "EDBXVR0+index");
  if (rc == 0) *addr = static_cast<uint64_t>(hi) << 32 | lo;
  return rc;
}

int ARM64cpu_t::_get_wpaddr_hw(unsigned i, uint64_t* addr) {
  unsigned lo = 0, hi = 0;
  int rc = _a64cpu_read_edreg32(kWvr + 16 * i, &lo, "_get_wpaddr_hw", "EDWVR0+index");
  if (rc == 0) rc = _a64cpu_read_edreg32(kWvr + 4 + 16 * i, &hi, "_get_wpaddr_hw", "EDWXVR0+index");
  if (rc == 0) *addr = static_cast<uint64_t>(hi) << 32 | lo;
  return rc;
}

// 0xFFFF000012345678 goes out as 0x12345678 to the value register and 0xFFFF0000 to the one above
// it. The pair is not updated in one step, and if the second write fails the low word has already
// changed.
int ARM64cpu_t::_set_bpaddr_hw(unsigned i, uint64_t addr) {
  int rc = _a64cpu_write_edreg32(kBvr + 16 * i, static_cast<unsigned>(addr), "_set_bpaddr_hw",
                                 "EDBVR0+index", "low");
  if (rc == 0)
    rc = _a64cpu_write_edreg32(kBvr + 4 + 16 * i, static_cast<unsigned>(addr >> 32),
                               "_set_bpaddr_hw", "EDBXVR0+index", "high");
  return rc != 0 ? rc : _synchronize_context();
}

int ARM64cpu_t::_set_wpaddr_hw(unsigned i, uint64_t addr) {
  int rc = _a64cpu_write_edreg32(kWvr + 16 * i, static_cast<unsigned>(addr), "_set_wpaddr_hw",
                                 "EDWVR0+index", "low");
  if (rc == 0)
    rc = _a64cpu_write_edreg32(kWvr + 4 + 16 * i, static_cast<unsigned>(addr >> 32),
                               "_set_wpaddr_hw", "EDWXVR0+index", "high");
  return rc != 0 ? rc : _synchronize_context();
}

// ---- Power, locks and status ----

bool ARM64cpu_t::_init_hw() {
  // Anything cached from an earlier session is dropped before the hardware is touched. The
  // assignment happens in place, which keeps the pointers in msr_cache valid.
  m_regstate = regstate_s();
  m_in_exception = false;
  unsigned prsr = 0;
  if (_a64cpu_read_edreg32(kEdprsr, &prsr, "_init_hw", "EDPRSR") != 0) return false;
  // Accepts the core when it is powered, out of reset and not under the double lock. A status of
  // 0x01 passes, while 0x05 (in reset) and 0x41 (double locked) are refused.
  if ((prsr & (kPu | kR | kDlk)) != kPu) return false;
  if (prsr & kOslk) {
    ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} prsr = 0x%08X - need to clear OSLK.\n", kCls,
          "_init_hw", prsr);
    int writes = 0;
    // The OS lock blocks most debug registers, so it must go before EDSCR and the rest are used.
    // The result of the OSLAR write is ignored here because the status read that follows tells
    // whether it worked; a failed read ends the attempt.
    while (writes < kPolls && (prsr & kOslk)) {
      writes++;
      _a64cpu_write_edreg32(kOslar, 0, "_init_hw", "OSLAR_EL1", "0");
      if (_a64cpu_read_edreg32(kEdprsr, &prsr, "_init_hw", "EDPRSR") != 0) return false;
    }
    if (prsr & kOslk) {
      ZDlog(m_a64_logkey, ZDLOG_STD,
            "{%s::%s} OSLK did not clear (val = 0x%08X) [write_tries = %d].\n", kCls, "_init_hw",
            prsr, writes);
      return false;
    }
    if (writes > 1)
      ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} OSLK did clear (val = 0x%08X) [write_tries = %d].\n",
            kCls, "_init_hw", prsr, writes);
  }
  _set_halting(true);
  unsigned pfr = 0;
  if (_a64cpu_read_edreg32(kEdpfr, &pfr, "_init_hw", "EDPFR") == 0) m_pfr0_lo = pfr;
  _set_corenpdnrq(true);
  return true;
}

bool ARM64cpu_t::_cleanup_hw() {
  _set_halting(false);
  _set_corenpdnrq(false);
  return true;
}

// Gives the run state in *st and what happened since the last call in *reset: 0 for nothing, 1 for
// a loss of power, 2 for a reset. An unreachable or unpowered core is a normal answer here,
// ZDCPU_POWER_OFF with a return of 0, and not an error.
int ARM64cpu_t::_status_hw(unsigned* st, unsigned* reset) {
  *reset = 0;
  unsigned prsr = 0;
  bool power_off_msg = false;
  int rc = _a64cpu_read_edreg32(kEdprsr, &prsr, "_status_hw", "EDPRSR");
  // A memory error on the status register itself is read as a core without power; other errors go
  // to the caller.
  if (rc == ZANDOR_ERR_NOMEM) goto unreachable;
  if (rc != 0) return rc;
  if (!(prsr & kPu)) {
    power_off_msg = true;
    goto off;
  }
  if (prsr & kDlk) {
    int err = 0;
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                      "{%s:%s@%d} !(prsr[0x%08X] & DLK)\n", "armv8.cc", "_status_hw", __LINE__,
                      prsr);
    A64_CRITICAL();
    return err;
  }
  // The sticky power-down and reset flags are taken from this first read, because reading EDPRSR
  // clears them and the lock loop below reads it again. A reset found later in the sequence
  // overrides the power-down value, so 2 wins when both flags are set.
  if (prsr & kSpd) *reset = 1;
  // A core held in reset is reported right away, since its other debug registers cannot be relied
  // on until it comes out.
  if (prsr & kR) {
    *st = ZDCPU_RESET;
    *reset = 2;
    return 0;
  }
  if (prsr & kSr) *reset = 2;
  if (prsr & kOslk) {
    ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} prsr = 0x%08X - need to clear OSLK.\n", kCls,
          "_status_hw", prsr);
    int writes = 0;
    // Unlike in _init_hw, a failing write ends the call, and the power bit is tested on every
    // pass, as the core may lose power while the lock is being cleared.
    while (writes < kPolls && (prsr & kOslk)) {
      writes++;
      if ((rc = _a64cpu_write_edreg32(kOslar, 0, "_status_hw", "OSLAR_EL1", "0")) != 0) return rc;
      if ((rc = _a64cpu_read_edreg32(kEdprsr, &prsr, "_status_hw", "EDPRSR")) != 0) return rc;
      if (!(prsr & kPu)) {
        power_off_msg = true;
        goto off;
      }
    }
    if (prsr & kOslk) {
      ZDlog(m_a64_logkey, ZDLOG_STD,
            "{%s::%s} OSLK did not clear (val = 0x%08X) [write_tries = %d].\n", kCls, "_status_hw",
            prsr, writes);
      goto unreachable;
    }
    if (writes > 1)
      ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} OSLK did clear (val = 0x%08X) [write_tries = %d].\n",
            kCls, "_status_hw", prsr, writes);
  }
  // A reset or power loss can drop the no-power-down request made by _init_hw, so it is made
  // again. If that fails, the core is taken to have lost power again.
  if (*reset != 0 && _set_corenpdnrq(true) != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} cpu powered off: _set_corenpdnrq(true) != ZANDOR_ERR_OK",
          kCls, "_status_hw");
    goto off;
  }
  {
    unsigned e = 0;
    if ((rc = _a64cpu_read_edscr("_status_hw", &e, nullptr)) != 0) return rc;
    if (!(prsr & kHalted)) {
      *st = ZDCPU_RUN;
      return 0;
    }
    // Halted: the reason comes from EDSCR. A status of 0x13, an external halt request, gives index
    // 4 and state 2. For a slot of -1, *st receives that value as an unsigned number, so it means
    // something only when the return is 0.
    int s = m_arm_statemap[(e & 0x3F) >> 2];
    *st = static_cast<unsigned>(s);
    return s < 0 ? ZANDOR_ERR_INVAL : 0;
  }
unreachable:
  // Falls through to the shared exit below, which writes the outputs; power_off_msg stays false on
  // this path because prsr may hold nothing useful.
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s:%s}: cpu powered off: unable to access a register for this CPU",
        kCls, "_status_hw");
off:
  if (power_off_msg)
    ZDlog(kCpu, ZDLOG_DOM_CPU,
          "{%s::%s} cpu powered off: R_ARM64DBG_EDPRSR_AON@0x%08x = 0x%08x; "
          "M_ARMPRSR_PWRUPSTATUS = 0x%08x",
          kCls, "_status_hw", 0x314u, prsr, 1u);
  *st = ZDCPU_POWER_OFF;
  *reset = 1;
  return 0;
}

// ---- Instruction execution ----

int ARM64cpu_t::_exec_recover(unsigned instr, bool check) {
  int recoveries = 0;
  for (;;) {
    int rc = _a64cpu_write_edreg32(kEditr, instr, "_exec_recover", "EDITR", "instr");
    if (rc != 0 || !check) return rc;
    unsigned e = 0;
    bool report = true;
    if ((rc = _a64cpu_read_edscr("_exec_recover", &e, &report)) != 0) return rc;
    if (!(e & kIto)) {
      if (recoveries > 0)
        ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} EDSCR with ITO set - recovered (retries=%d).\n",
              kCls, "_exec_recover", recoveries);
      return 0;
    }
    // The sticky error must be cleared first, or the core would ignore the reissued instruction.
    // Then the loop waits for ITE. If the 128 reads run out without it, the instruction is sent
    // again anyway and another overrun is counted.
    _a64cpu_clear_edscr_err("_exec_recover");
    if ((rc = _a64cpu_read_edscr("_exec_recover", &e, &report)) != 0) return rc;
    recoveries++;
    for (int i = 0; i < kPolls && !(e & kIte); i++) {
      if (e & kErr) break;
      if ((rc = _a64cpu_read_edscr("_exec_recover", &e, &report)) != 0) return rc;
    }
    // ERR coming back after the clear is not the overrun any more, so repeating the instruction
    // would not help.
    if (e & kErr) {
      ZDlog(m_a64_logkey, ZDLOG_LVL_ERROR, "{%s::%s} EDSCR with ITO set - ERR while waiting ITE.\n",
            kCls, "_exec_recover");
      return ZANDOR_ERR_TGTSTATE;
    }
    // Checked after the count goes up: the 17th dropped write makes recoveries 17 and ends the
    // attempts, so an instruction is sent at most 17 times.
    if (recoveries > kExecRecoveries) {
      ZDlog(m_a64_logkey, ZDLOG_LVL_ERROR, "{%s::%s} EDSCR with ITO set - unable to recover.\n",
            kCls, "_exec_recover");
      return ZANDOR_ERR_TGTSTATE;
    }
  }
}

int ARM64cpu_t::_exec(unsigned instr) { return _exec_recover(instr, true); }

int ARM64cpu_t::_exec(unsigned instr, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ZDlogv(m_a64_logkey, ZDLOG_DOM_CPU, fmt, ap);
  va_end(ap);
  int rc = _exec_recover(instr, true);
  if (rc != 0)
    ZDlog(m_a64_logkey, ZDLOG_LVL_ERROR, "Error %d(%s) executing instruction 0x%08X", rc,
          err_name(rc), instr);
  return rc;
}

// Skips the EDSCR check to save a read per instruction. An overrun is then left in EDSCR, and with
// it the knowledge that the instruction did not run, until something else reads the register.
int ARM64cpu_t::_exec_fast(unsigned instr, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ZDlogv(m_a64_logkey, ZDLOG_DOM_CPU, fmt, ap);
  va_end(ap);
  int rc = _exec_recover(instr, false);
  if (rc != 0)
    ZDlog(m_a64_logkey, ZDLOG_LVL_ERROR, "Error %d(%s) executing instruction 0x%08X FAST", rc,
          err_name(rc), instr);
  return rc;
}

// ---- Data transfer ----

int ARM64cpu_t::_a64cpu_read_transfer_full_duplex_fast(const char* who, unsigned* v) {
  return _a64cpu_read_edreg32(kDtrtx, v, who, "EDDTRTX");
}

// In a 64-bit transfer the two data registers form one value, the high word in EDDTRRX and the low
// word in EDDTRTX. EDDTRTX is read last because that read clears TXFULL and so ends the transfer.
int ARM64cpu_t::_a64cpu_read_transfer_half_duplex_fast(const char* who, uint64_t* v) {
  unsigned rx = 0, tx = 0;
  int rc = _a64cpu_read_edreg32(kDtrrx, &rx, who, "EDDTRRX");
  if (rc == 0) rc = _a64cpu_read_edreg32(kDtrtx, &tx, who, "EDDTRTX");
  if (rc == 0) *v = static_cast<uint64_t>(rx) << 32 | tx;
  return rc;
}

int ARM64cpu_t::_a64cpu_write_transfer_full_duplex_fast(const char* who, unsigned v) {
  return _a64cpu_write_edreg32(kDtrrx, v, who, "EDDTRRX", "full word");
}

// Mirror image of the read: the high word goes to EDDTRTX first, then the low word to EDDTRRX,
// since the EDDTRRX write sets RXFULL and tells the core that the value is complete.
// 0x1122334455667788 is sent as 0x11223344, then 0x55667788.
int ARM64cpu_t::_a64cpu_write_transfer_half_duplex_fast(const char* who, uint64_t v) {
  int rc =
      _a64cpu_write_edreg32(kDtrtx, static_cast<unsigned>(v >> 32), who, "EDDTRTX", "high word");
  if (rc == 0)
    rc = _a64cpu_write_edreg32(kDtrrx, static_cast<unsigned>(v), who, "EDDTRRX", "low word");
  return rc;
}

int ARM64cpu_t::_a64cpu_read_transfer_full_duplex(const char* who, unsigned* v) {
  return _a64cpu_read_transfer_safe(who, true, v, nullptr);
}

int ARM64cpu_t::_a64cpu_read_transfer_half_duplex(const char* who, uint64_t* v) {
  return _a64cpu_read_transfer_safe(who, false, nullptr, v);
}

int ARM64cpu_t::_a64cpu_write_transfer_full_duplex(const char* who, unsigned v) {
  return _a64cpu_write_transfer_safe(who, true, v, 0);
}

int ARM64cpu_t::_a64cpu_write_transfer_half_duplex(const char* who, uint64_t v) {
  return _a64cpu_write_transfer_safe(who, false, 0, v);
}

// Runs op without waiting and looks for an underrun or overrun afterwards, as the core has usually
// finished by the time the link gets there. The first retry follows right after clearing the
// error; from the second on, it polls for the wanted ready state before each try. op may therefore
// run up to 17 times and must bear being repeated from its start.
int ARM64cpu_t::_a64cpu_transfer_retry(const char* who, unsigned ready, bool ready_set,
                                       unsigned fault, const char* fault_name,
                                       const std::function<int()>& op) {
  int n = 0;
  unsigned e = 0;
  int rc;
  for (;; n++) {
    if (n >= 1) _a64cpu_clear_edscr_err(who);
    if (n >= 2) {
      // Running out of polls is not an error by itself: op is tried regardless, and its fault bit
      // decides.
      for (int i = 0; i < kPolls; i++) {
        if ((rc = _a64cpu_read_edscr(who, &e, nullptr)) != 0) return rc;
        if (((e & ready) != 0) == ready_set) break;
      }
    }
    if ((rc = op()) != 0) return rc;
    if ((rc = _a64cpu_read_edscr(who, &e, nullptr)) != 0) return rc;
    if (!(e & fault) || n + 1 >= kTransferTries) break;
  }
  if (e & fault) {
    ZDlog(m_a64_logkey, ZDLOG_LVL_ERROR, "{%s::%s} EDSCR with %s set - unable to recover.\n", kCls,
          who, fault_name);
    return ZANDOR_ERR_TGTSTATE;
  }
  if (n > 0)
    ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} EDSCR with %s set - recovered (retries=%d).\n", kCls,
          who, fault_name, n + 1);
  return 0;
}

int ARM64cpu_t::_a64cpu_read_transfer_safe(const char* who, bool full, unsigned* out32,
                                           uint64_t* out64) {
  // Data read while the register was empty is worthless, which is why the underrun flag is
  // examined after the read and the whole read repeated. The output pointer for the width not in
  // use is null and is not touched.
  return _a64cpu_transfer_retry(who, kTxfull, true, kTxu, "TXU", [&] {
    return full ? _a64cpu_read_transfer_full_duplex_fast(who, out32)
                : _a64cpu_read_transfer_half_duplex_fast(who, out64);
  });
}

int ARM64cpu_t::_a64cpu_write_transfer_safe(const char* who, bool full, unsigned v32,
                                            uint64_t v64) {
  return _a64cpu_transfer_retry(who, kRxfull, false, kRxo, "RXO", [&] {
    return full ? _a64cpu_write_transfer_full_duplex_fast(who, v32)
                : _a64cpu_write_transfer_half_duplex_fast(who, v64);
  });
}

// ---- Exceptions and levels ----

ARM64cpu_t::entry_s* ARM64cpu_t::fault_entry(unsigned el, int which) {
  regstate_s& r = m_regstate;
  entry_s* e1[4] = {&r.a64r_esr_el1, &r.a64r_far_el1, &r.a64r_elr_el1, &r.a64r_spsr_el1};
  entry_s* e3[4] = {&r.a64r_esr_el3, &r.a64r_far_el3, &r.a64r_elr_el3, &r.a64r_spsr_el3};
  return el == 3 ? e3[which] : e1[which];
}

int ARM64cpu_t::_a64cpu_clear_async(const char* who) {
  ZDlog(m_a64_logkey, ZDLOG_STD, "{%s->%s}", who, "_a64cpu_clear_async");
  return 0;
}

// Finds out whether the last instruction faulted, cleans up and brings the core back to the level
// it was at. It returns 0 only if no error is pending. Once an error was seen the result is
// nonzero even when the cleanup went well: ZANDOR_ERR_NOMEM for a known exception class,
// ZANDOR_ERR_INVAL otherwise. Details of a failed cleanup go to the log alone.
int ARM64cpu_t::_check_exception(const char* who, bool aborts_only) {
  unsigned e = 0;
  bool report = true;
  uint64_t esr = 0;
  bool esr_read = false;
  int err = 0;
  int rc = _a64cpu_read_edscr(who, &e, &report);
  if (rc != 0) {
    err = rc;
    goto failed;
  }
  if (!(e & kErr)) return 0;
  // Reading the syndrome below goes through _a64cpu_read_sysreg_hw, which calls this method again.
  // The flag turns a fault during that read into an error instead of endless recursion.
  if (m_in_exception) {
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_IFSTATE,
                      "{%s:%s@%d} Nested exceptions... get someone to debug this.\n", "armv8.cc",
                      __func__, __LINE__);
    A64_CRITICAL();
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s->%s} ERROR=%d(%s)", who, __func__, err, err_name(err));
    return ZANDOR_ERR_INVAL;
  }
  m_in_exception = true;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} START handling exception", who, __func__);
  {
    // ERR has to go first so that the core accepts instructions again. Memory access mode is
    // switched off next, because with it on the data registers would start memory transfers rather
    // than carry the syndrome. The fast memory methods count on MA being cleared here.
    _a64cpu_clear_edscr_err(who);
    if (e & kMa) _a64cpu_modify_edscr(who, kMa, 0, "~MA");
    if (e & kAsync) {
      ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} clear async abort", who, __func__);
      _a64cpu_clear_async(who);
    }
    unsigned cur = status_el(e);
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} (top) current_el=%d", who, __func__, cur);
    if (cur != 1 && cur != 3) {
      ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                        "{%s:%s@%d} current_el[%d] == 1|3\n", "armv8.cc", __func__, __LINE__, cur);
      goto failed;
    }
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} read ESR EL1|EL3", who, __func__);
    // The level check of the register read is skipped: the core is at cur now.
    unsigned saved_el = m_exception_level;
    m_exception_level = cur;
    rc = _a64cpu_read_sysreg_hw(kIdFault[cur == 3][0], &esr, m_current_rw_is_64, "ESR_EL1|EL3");
    m_exception_level = saved_el;
    if (rc != 0) {
      err = rc;
      goto failed;
    }
    esr_read = true;
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} took an exception in EL%u, esr = %08llx.\n", kCls, who,
          cur, static_cast<unsigned long long>(esr));
    // The exception class is in ESR bits 31:26: 0x96000005 gives 0x25, a data abort at the same
    // level, and 0x24 is one from a lower level. Class 0, an unknown reason such as an undefined
    // instruction, is accepted after system register accesses but not after memory accesses.
    unsigned ec = static_cast<unsigned>(esr >> 26) & 0x3F;
    bool ok = ec == 0x24 || ec == 0x25 || (!aborts_only && ec == 0);
    if (!ok) {
      ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                        aborts_only
                            ? "{%s:%s@%d} exception other than an abort (esr = 0x%08llx).  Don't "
                              "know how to handle this...\n"
                            : "{%s:%s@%d} exception other than an abort or unknown (esr = "
                              "0x%08llx).  Don't know how to handle this...\n",
                        "armv8.cc", __func__, __LINE__, static_cast<unsigned long long>(esr));
      A64_CRITICAL();
      goto failed;
    }
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} category=%d", who, __func__, static_cast<int>(ec));
    // The exception overwrote these four registers of the level it was taken to. Marking the
    // copies dirty makes _flush_state_hw put the program's own values back.
    for (int k = 0; k < 4; k++) fault_entry(cur, k)->dirty = true;
    if (m_exception_level != cur) {
      ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} m_exception_level(%d) != current_el(%d)", who, __func__,
            m_exception_level, cur);
      if (cur != 1) {
        ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                          "{%s:%s@%d} current_el[%d] == 1\n", "armv8.cc", __func__, __LINE__, cur);
        goto failed;
      }
      // The fault moved the core up to EL1, and DRPS takes it back by loading its state from
      // SPSR_EL1. The saved DSPSR goes there first, so its mode bits decide where the core lands;
      // the check below confirms that this is the level the caller was using.
      uint64_t dspsr = m_regstate.a64r_dspsr_el0.value;
      ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} write reg_val=0x%08llX to SPSR_EL1 (current_el=%d)", who,
            __func__, static_cast<unsigned long long>(dspsr), cur);
      saved_el = m_exception_level;
      m_exception_level = cur;
      rc = _a64cpu_write_sysreg_hw(kIdFault[0][3], dspsr, m_current_rw_is_64, "SPSR_EL1");
      m_exception_level = saved_el;
      if (rc != 0) {
        err = rc;
        goto failed;
      }
      m_regstate.a64r_spsr_el1.dirty = true;
      if ((rc = _exec(kDrps, "{%s} [exception_level(%d) != current(%d)] exec: DRPS_ENC\n", who,
                      m_exception_level, cur)) != 0) {
        err = rc;
        goto failed;
      }
      unsigned now_el = 0;
      if ((rc = _a64cpu_get_current_el_hw(&now_el)) != 0) {
        err = rc;
        goto failed;
      }
      ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} (end) current_el is now %d", who, __func__, now_el);
      if (now_el != m_exception_level) {
        ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                          "{%s:%s@%d} current_el[%d] == m_exception_level[%d]\n", "armv8.cc",
                          __func__, __LINE__, now_el, m_exception_level);
        goto failed;
      }
    }
  }
  goto done;
failed:
  ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s->%s} ERROR=%d(%s)", who, __func__, err, err_name(err));
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: checking exception", kCls, __func__,
        __LINE__, get_name(), err_name(err));
done:
  m_in_exception = false;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} END handling exception", who, __func__);
  if (!esr_read) return ZANDOR_ERR_INVAL;
  return ((esr >> 26) & 0x3F) != 0 ? ZANDOR_ERR_NOMEM : ZANDOR_ERR_INVAL;
}

int ARM64cpu_t::_check_abort() { return _check_exception("_check_abort", true); }

// Copies the fault registers of one level to the host before the debugger's own work can overwrite
// them. The latch state goes from 0 (nothing held) to 1 (SPSR) to 2 (ESR, FAR and ELR as well) and
// does not go back until _flush_state_hw writes the values out, so repeated calls are cheap and
// keep the first copy.
int ARM64cpu_t::_a64cpu_el_fault_reg_latch(unsigned el, bool full) {
  int* state = latch_of(el);
  if (*state == 2 || (*state == 1 && !full)) return 0;
  unsigned prev = m_exception_level;
  bool raised = false;
  int rc;
  if (prev < el) {
    if ((rc = _a64cpu_raise_el_hw("_a64cpu_el_fault_reg_latch", el)) != 0) return rc;
    raised = true;
    // Raising latches the new level's registers itself.
    if (*state == 2 || (*state == 1 && !full))
      return _a64cpu_restore_el_and_spsr("_a64cpu_el_fault_reg_latch", prev);
  }
  entry_s& par = m_regstate.a64r_par_el1;
  if ((rc = _a64cpu_read_sysreg_hw(kIdPar, &par.value, m_current_rw_is_64, "PAR_EL1")) != 0)
    return rc;
  par.cached = true;
  int x = el == 3 ? 1 : 0;
  if (*state == 0) {
    entry_s* sp = fault_entry(el, 3);
    if ((rc = _a64cpu_read_sysreg_hw(kIdFault[x][3], &sp->value, m_current_rw_is_64, "SPSR")) != 0)
      return rc;
    sp->cached = true;
    *state = 1;
  }
  if (full) {
    const char* labels[3] = {"ESR", "FAR", "ELR"};
    for (int k = 0; k < 3; k++) {
      entry_s* f = fault_entry(el, k);
      if ((rc = _a64cpu_read_sysreg_hw(kIdFault[x][k], &f->value, m_current_rw_is_64, labels[k])) !=
          0)
        return rc;
      f->cached = true;
    }
    *state = 2;
  }
  if (raised) return _a64cpu_restore_el_and_spsr("_a64cpu_el_fault_reg_latch", prev);
  return 0;
}

// Moves up to at least the target level and does nothing if the core is already there or higher;
// it never moves down. A request for EL2 becomes EL3, since register copies exist for EL1 and EL3,
// and the target is then capped at the highest level present. On success, pair it with
// _a64cpu_restore_el_and_spsr.
int ARM64cpu_t::_a64cpu_raise_el_hw(const char* who, unsigned target) {
  if (target == 2) target = 3;
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, target <= 3, "{%s} assertion failed: %s\n", __func__,
                "target_el <= 3 && target_el >= 0");
  if (target > _a64cpu_max_el()) target = _a64cpu_max_el();
  if (m_exception_level >= target) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} current EL (%d) already >= target EL (%d).\n", who,
          __func__, m_exception_level, target);
    return 0;
  }
  return _a64cpu_raise_el_hw_safe(who, target);
}

// DCPS1 is 0xD4A00001 in A64; in T32 the level sits in the upper halfword after the swap, giving
// 0x8001F78F. The new level may have another register width, as when a 32-bit EL0 runs under a
// 64-bit EL1, so m_current_rw_is_64 is read back before anything else is encoded.
int ARM64cpu_t::_a64cpu_raise_el_hw_safe(const char* who, unsigned el) {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} Transitioning to exception level %u.\n", who, __func__, el);
  int rc =
      m_current_rw_is_64
          ? _exec(kDcpsA64 | el, "{%s->%s} [is_64] exec: DCPSX_BASE_ENC (target_el=%d)\n", who,
                  __func__, el)
          : _exec((el << 16) | kDcpsT32, "{%s->%s} [!is_64] exec: DCPSX_BASE_ENC (target_el=%d)\n",
                  who, __func__, el);
  if (rc != 0) return rc;
  m_exception_level = el;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} m_exception_level=%u", who, __func__, el);
  bool a64 = true;
  if ((rc = _a64cpu_is_current_state_aarch64_hw(&a64)) != 0) return rc;
  m_current_rw_is_64 = a64;
  // m_exception_level already equals el, so the latch reads the registers directly and does not
  // call back into the raise.
  return _a64cpu_el_fault_reg_latch(el, true);
}

// Returns to the level the core halted at. DRPS takes the new state from the SPSR of the current
// level, which is loaded with the saved DSPSR just before. el is used for the bookkeeping, not to
// build that state, so it must match the mode in the saved DSPSR. X1 is overwritten on the way.
int ARM64cpu_t::_a64cpu_restore_el_and_spsr(const char* who, unsigned el) {
  if (m_exception_level == el) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} current EL (%d) already == target EL.\n", who, __func__,
          el);
    return 0;
  }
  if (m_exception_level != 1 && m_exception_level != 3) {
    int err = 0;
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_ANOMALY,
                      "{%s:%s@%d} Restoring from exception level[%d] other than 1 or 3?\n",
                      "armv8.cc", __func__, __LINE__, m_exception_level);
    A64_CRITICAL();
    return err;
  }
  ZDlog(kCpu, ZDLOG_DOM_CPU, "Restoring to exception level %u.\n", el);
  unsigned spsr_id = kIdFault[m_exception_level == 3][3];
  int rc = _a64cpu_write_sysreg_hw(spsr_id, m_regstate.a64r_dspsr_el0.value, m_current_rw_is_64,
                                   "spsr_select");
  if (rc != 0) return rc;
  if ((rc = _exec(kDrps, "{%s} exec: DRPS_ENC\n", who)) != 0) return rc;
  m_exception_level = el;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s} m_exception_level=%u", who, __func__, el);
  bool a64 = true;
  if ((rc = _a64cpu_is_current_state_aarch64_hw(&a64)) != 0) return rc;
  m_current_rw_is_64 = a64;
  return 0;
}

// ---- Halt, entry and restart ----

int ARM64cpu_t::_halt_hw() {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} halting %s\n", kCls, "_halt_hw", get_name());
  int rc;
  if ((rc = _a64cpu_write_cti32(kCtiControl, 1, "_halt_hw", "GLBEN")) != 0) return rc;
  if ((rc = _a64cpu_write_cti32(kCtiGate, 0, "_halt_hw", "GATE")) != 0) return rc;
  if ((rc = _a64cpu_write_cti32(kCtiOutEn0, 1, "_halt_hw", "OUTEN_DBG")) != 0) return rc;
  return _a64cpu_write_cti32(kCtiAppPulse, 1, "_halt_hw", "APPPULSE");
}

// Waits until the core can take an instruction. A pending ERR ends the wait at once, because ITE
// says nothing useful then; after 128 reads the result is ZANDOR_ERR_TIMEOUT.
int ARM64cpu_t::_a64cpu_wait_ite_set(const char* who) {
  unsigned e = 0;
  for (int i = 0; i < kPolls; i++) {
    if (i == 1) ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} waiting for EDSCR ITE", kCls, who);
    int rc = _a64cpu_read_edscr(who, &e, nullptr);
    if (rc != 0) return rc;
    if (e & kErr) {
      ZDlog(m_a64_logkey, ZDLOG_LVL_ERROR, "{%s::%s} EDSCR ERR (0x%X) while waiting for EDSCR ITE",
            kCls, who, e);
      return ZANDOR_ERR_TGTSTATE;
    }
    if (e & kIte) return 0;
  }
  ZDlog(m_a64_logkey, ZDLOG_LVL_ERROR, "{%s::%s} timeout while waiting for EDSCR ITE", kCls, who);
  return ZANDOR_ERR_TIMEOUT;
}

// Instruction encodings are picked by the host's idea of the register width, and a wrong idea
// would feed the core T32 patterns as A64 or the reverse. This compares it with the hardware.
int ARM64cpu_t::_a64cpu_assert_rw_matches_hw(bool believed_64bit) {
  bool a64 = true;
  int rc = _a64cpu_is_current_state_aarch64_hw(&a64);
  if (rc != 0) return rc;
  if (a64 != believed_64bit) {
    int err = 0;
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                      "{%s:%s@%d} aarch64[%d] == believed_64bit[%d]\n", "armv8.cc", __func__,
                      __LINE__, a64 ? 1 : 0, believed_64bit ? 1 : 0);
    A64_CRITICAL();
    return err;
  }
  return 0;
}

// Run after collecting and before resuming, to check that the host's level and width still match
// the core and that no transfer or instruction error is left. 0x1C000000 is the ITO, RXO and TXU
// bits; _a64cpu_check_edscr_err adds ERR.
int ARM64cpu_t::_a64cpu_assert_state_valid_entry_exit() {
  unsigned el = 0;
  int rc = _a64cpu_get_current_el_hw(&el);
  if (rc != 0) return rc;
  if (el != m_exception_level) {
    int err = 0;
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                      "{%s:%s@%d} el[%d] == m_exception_level[%d]\n", "armv8.cc", __func__,
                      __LINE__, el, m_exception_level);
    A64_CRITICAL();
    return err;
  }
  if ((rc = _a64cpu_assert_rw_matches_hw(m_current_rw_is_64)) != 0) return rc;
  rc = _a64cpu_check_edscr_err(0x1C000000, 0);
  if (rc < 0) return rc;
  if (rc != 1) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} EDSCR in unexpected state. Returning %s.\n", kCls,
          __func__, err_name(ZANDOR_ERR_TGTSTATE));
    return ZANDOR_ERR_TGTSTATE;
  }
  return 0;
}

// Runs an ISB on the core so that changes to debug and system registers hold for what follows. It
// needs a halted core but uses no general register, which is why it may still be called after the
// registers have been flushed.
int ARM64cpu_t::_synchronize_context() {
  int rc = _a64cpu_assert_rw_matches_hw(m_current_rw_is_64);
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: synchronizing context", kCls, __func__,
          __LINE__, get_name(), err_name(rc));
    return rc;
  }
  return m_current_rw_is_64 ? _exec(kIsbA64, "{%s} [is_64] exec: ISB_SY_ENCODING\n", __func__)
                            : _exec(kIsbT32, "{%s} [!is_64] exec: ISB_SY_ENCODING\n", __func__);
}

// Takes over a core that has just halted. The order matters: get EDSCR into a usable state, learn
// level and width, save X0 and X1, save DSPSR and DLR, and only then run things that use X1 as
// scratch or change the level. Each value saved here goes back in _flush_state_hw.
int ARM64cpu_t::_collect_hw(int) {
  unsigned e = 0;
  bool report = true;
  int rc = _a64cpu_read_edscr("_collect_hw", &e, &report);
  if (rc != 0) goto failed;
  if (e & kErr) _a64cpu_clear_edscr_err("_collect_hw");
  if (e & kMa) {
    ZDlog(m_a64_logkey, ZDLOG_UOS, "Found probe memory transfer in progress; clearing EDSCR.MA.\n");
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} EDSCR has MA set (dscr = 0x%08X). Clearing.\n", kCls,
          "_collect_hw", e);
    _a64cpu_modify_edscr("_collect_hw", kMa, 0, "~MA");
    _a64cpu_modify_edscr("_collect_hw", kAsync, 0, "~A");
    if ((rc = _a64cpu_read_edscr("_collect_hw", &e, &report)) != 0) goto failed;
  }
  // Nothing below works until the core accepts instructions. The level and width are taken from e,
  // the value read before this wait.
  if (!(e & kIte) && (rc = _a64cpu_wait_ite_set("_collect_hw")) != 0) goto failed;
  m_exception_level = status_el(e);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} m_exception_level=%u", "_collect_hw", m_exception_level);
  m_current_rw_is_64 = state_64(e, m_exception_level);
  // Register copies exist for EL1 and EL3 but not for EL2, so a core halted there is refused.
  if (m_exception_level == 2) {
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &rc, ZANDOR_ERR_TGTSTATE,
                      "{%s:%s@%d} m_exception_level[%d] == 0|1|3\n", "armv8.cc", __func__, __LINE__,
                      m_exception_level);
    A64_CRITICAL();
    goto failed;
  }
  // Data left by the program would be taken for the answer to the first register read, so it is
  // read out and thrown away. If the register is still full after 128 reads, that is logged and
  // collection goes on.
  if (e & kTxfull) {
    int i = 0;
    for (; i < kPolls && (e & kTxfull); i++) {
      uint64_t v64 = 0;
      unsigned v32 = 0;
      rc = m_current_rw_is_64 ? _a64cpu_read_transfer_half_duplex_fast("_collect_hw", &v64)
                              : _a64cpu_read_transfer_full_duplex_fast("_collect_hw", &v32);
      if (rc != 0) goto failed;
      if ((rc = _a64cpu_read_edscr("_collect_hw", &e, nullptr)) != 0) goto failed;
    }
    if (i == kPolls && (e & kTxfull))
      ZDlog(kCpu, ZDLOG_DOM_CPU,
            "{%s::%s} Timed out trying to clear EDSCR.TXFULL (dscr = 0x%08X). Continuing.\n", kCls,
            "_collect_hw", e);
  }
  if ((rc = _exec(_a64cpu_encode_hint(0, 0), "{%%} exec: encode_hint(NOP)\n")) != 0) goto failed;
  {
    // X1 carries every system register access and X0 is the base address for memory access, so the
    // program's values must be saved before either is used. They are marked dirty although
    // unchanged, because the core's copies are about to be overwritten.
    uint64_t v = 0;
    if ((rc = _a64cpu_read_gpr_cached(0, &v, "GRP_0", "_collect_hw")) != 0) goto failed;
    if ((rc = _a64cpu_read_gpr_cached(1, &v, "GPR_1", "_collect_hw")) != 0) goto failed;
    entry_s* g = m_regstate.a64r_gpr;
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, g[0].cached, &rc, ZANDOR_ERR_IFSTATE,
                      "{%s:%s@%d} GRPS[0] cached\n", "armv8.cc", __func__, __LINE__);
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, g[1].cached, &rc, ZANDOR_ERR_IFSTATE,
                      "{%s:%s@%d} GRPS[1] cached\n", "armv8.cc", __func__, __LINE__);
    if (rc != 0) goto failed;
    g[0].dirty = g[1].dirty = true;
  }
  // A word that an earlier probe write left for the core is moved into X0, which is already saved,
  // to empty the receive register. The value itself is dropped.
  if (e & kRxfull) {
    rc = m_current_rw_is_64
             ? _exec(_a64cpu_encode_mrs(0, kIdDtr, true),
                     "{%s} [EDSCR_RXFULL is_64] exec: encode_mrs(0, MDDTR_EL0, true)\n",
                     "_collect_hw")
             : _exec(_a64cpu_encode_mrs(0, kIdDtrrx, false),
                     "{%s} [EDSCR_RXFULL !is_64] exec: encode_mrs(0, MDDTRRX_EL0, false)\n",
                     "_collect_hw");
    if (rc != 0) goto failed;
  }
  {
    // Program counter and processor state at the halt. They must be read before the latch below,
    // which may raise the level, since a level change in debug state can destroy them. Marked
    // dirty so that they are written back even if nobody changes them; write_register insists on
    // that flag.
    entry_s& sp = m_regstate.a64r_dspsr_el0;
    entry_s& dl = m_regstate.a64r_dlr_el0;
    if ((rc = _a64cpu_read_sysreg_hw(kIdDspsr, &sp.value, m_current_rw_is_64, "DSPSR_EL0")) != 0)
      goto failed;
    sp.cached = sp.dirty = true;
    if ((rc = _a64cpu_read_sysreg_hw(kIdDlr, &dl.value, m_current_rw_is_64, "DLR_EL0")) != 0)
      goto failed;
    dl.cached = dl.dirty = true;
  }
  // Latches EL3 for a core halted there and EL1 otherwise, which covers EL0, whose faults go to
  // EL1.
  if ((rc = _a64cpu_el_fault_reg_latch(m_exception_level == 3 ? 3 : 1, true)) != 0) goto failed;
  if (e & kAsync) {
    ZDlog(m_a64_logkey, ZDLOG_UOS, "Found an async abort pending; clearing it\n");
    _a64cpu_clear_async("_collect_hw");
  }
  // The cache geometry does not change, so it is read at the first halt that succeeds in it and
  // the flag skips it afterwards.
  if (!(m_arm_flags & ARMCPU_FLAG_CACHE_PARAMS)) _init_params();
  if ((rc = _a64cpu_assert_state_valid_entry_exit()) != 0) goto failed;
  return 0;
failed:
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: collecting HW", kCls, "_collect_hw",
        __LINE__, get_name(), err_name(rc));
  return rc;
}

// Writes an entry that is both cached and dirty and then drops it. After a failed write the flags
// stay set, so the value is not lost.
int ARM64cpu_t::write_back(entry_s& e, unsigned id, const char* label, bool aarch64) {
  if (!e.cached || !e.dirty) return 0;
  int rc = _a64cpu_write_sysreg_hw(id, e.value, aarch64, label);
  if (rc == 0) e.cached = e.dirty = false;
  return rc;
}

// Gives the program's registers back to the core, in an order set by what each step destroys.
// Raising the level spoils DLR and DSPSR, so they come after it, and every system register write
// uses X1, so the general registers come last. The level is not lowered again: on restart the core
// takes its state from DSPSR.
int ARM64cpu_t::_flush_state_hw() {
  int rc = 0;
  regstate_s& r = m_regstate;
  if (m_exception_level == 2) {
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &rc, ZANDOR_ERR_TGTSTATE,
                      "{%s:%s@%d} m_exception_level[%d] == 0|1|3\n", "armv8.cc", __func__, __LINE__,
                      m_exception_level);
    A64_CRITICAL();
    goto failed;
  }
  // SP is banked by level: it goes back at the level the core stopped at, before any raise
  // below would make the same instruction reach another level's stack pointer.
  if (r.a64r_gpr[31].cached && r.a64r_gpr[31].dirty && m_current_rw_is_64) {
    if ((rc = _a64cpu_write_gpr_cached(31, r.a64r_gpr[31].value, true, "SP", "_flush_state_hw")) !=
        0)
      goto failed;
    r.a64r_gpr[31].cached = false;
  }
  {
    // The latched registers can be written only from their own level or above. EL3 also reaches
    // the EL1 set, so one raise to the highest latched level is enough.
    unsigned target = r.a64r_el3_latch != 0 ? 3 : r.a64r_el1_latch != 0 ? 1 : m_exception_level;
    if (m_exception_level < target && (rc = _a64cpu_raise_el_hw("_flush_state_hw", target)) != 0)
      goto failed;
  }
  if ((rc = write_back(r.a64r_par_el1, kIdPar, "PAR_EL1", true)) != 0) goto failed;
  for (unsigned el : {1u, 3u}) {
    int* st = latch_of(el);
    if (*st == 0) continue;
    const char* labels[2][4] = {{"ESR_EL1", "FAR_EL1", "ELR_EL1", "SPSR_EL1"},
                                {"ESR_EL3", "FAR_EL3", "ELR_EL3", "SPSR_EL3"}};
    int x = el == 3 ? 1 : 0;
    for (int k = 0; k < 4; k++)
      if ((rc = write_back(*fault_entry(el, k), kIdFault[x][k], labels[x][k], true)) != 0)
        goto failed;
    *st = 0;
  }
  if ((rc = write_back(r.a64r_dlr_el0, kIdDlr, "DLR_EL0", m_current_rw_is_64)) != 0) goto failed;
  if ((rc = write_back(r.a64r_dspsr_el0, kIdDspsr, "DSPSR_EL0", m_current_rw_is_64)) != 0)
    goto failed;
  // Nothing may use X0 or X1 as scratch from here to the restart. SP is passed over, since its
  // cached flag was cleared above.
  for (unsigned i = 0; i < 32; i++) {
    entry_s& g = r.a64r_gpr[i];
    if (!g.cached || !g.dirty) continue;
    if ((rc = _a64cpu_write_gpr_cached(i, g.value, true, "GPR", "_flush_state_hw")) != 0)
      goto failed;
    g.cached = false;
  }
  // Nothing held on the host survives the restart.
  for (entry_s& g : r.a64r_gpr) g.cached = g.dirty = false;
  for (entry_s* e :
       {&r.a64r_par_el1, &r.a64r_esr_el1, &r.a64r_elr_el1, &r.a64r_far_el1, &r.a64r_spsr_el1,
        &r.a64r_esr_el3, &r.a64r_elr_el3, &r.a64r_far_el3, &r.a64r_spsr_el3})
    e->cached = e->dirty = false;
  return 0;
failed:
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: flushing HW state", kCls,
        "_flush_state_hw", __LINE__, get_name(), err_name(rc));
  return rc;
}

// Bit 2 of EDECR makes the core halt again after one instruction. Interrupts are masked through
// INTDIS for that time, or a pending one could take the step into its handler. Turning stepping
// off undoes both. EDECR is written only when the bit changes.
int ARM64cpu_t::_a64cpu_set_singlestep(bool on) {
  unsigned v = 0;
  int rc = _a64cpu_read_edreg32(kEdecr, &v, "_a64cpu_set_singlestep", "EDECR");
  if (rc != 0) return rc;
  unsigned nv = on ? v | 4u : v & ~4u;
  if (nv != v &&
      (rc = _a64cpu_write_edreg32(kEdecr, nv, "_a64cpu_set_singlestep", "EDECR", "update")) != 0)
    return rc;
  if ((rc = _a64cpu_modify_edscr("_a64cpu_set_singlestep", kIntdis, on ? kIntdis : 0,
                                 on ? "INTDIS" : "~INTDIS")) != 0)
    return rc;
  return _synchronize_context();
}

int ARM64cpu_t::_a64cpu_unhalt_cpu(const char* who) {
  unsigned st = 0;
  int rc = status(&st);
  if (rc != 0) return rc;
  // The halt request raised by _halt_hw stays active until it is acknowledged, and a core
  // restarted with it still active would halt again. A disabled CTI here means the state is not
  // what _halt_hw left, so the restart is refused.
  if (st == ZDCPU_HALT) {
    unsigned ctl = 0;
    if ((rc = _a64cpu_read_cti32(kCtiControl, &ctl, who, "CTICONTROL")) != 0) return rc;
    if (!(ctl & 1)) {
      int err = 0;
      ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                        "{%s:%s@%d} (ctictl[0x%08X] & CTI_CTL_GLBEN) != 0\n", "armv8.cc", __func__,
                        __LINE__, ctl);
      A64_CRITICAL();
      return err;
    }
    if ((rc = _a64cpu_write_cti32(kCtiIntack, 1, who, "intack")) != 0) return rc;
  }
  if ((rc = _a64cpu_write_cti32(kCtiControl, 1, who, "GLBEN")) != 0) return rc;
  if ((rc = _a64cpu_write_cti32(kCtiGate, 0, who, "GATE")) != 0) return rc;
  if ((rc = _a64cpu_write_cti32(kCtiOutEn0, 2, who, "OUTEN_RESTART")) != 0) return rc;
  return _a64cpu_write_cti32(kCtiAppPulse, 1, who, "APPPULSE");
}

// After _flush_state_hw the host holds no copies any more, so the later steps must leave the
// core's registers alone; arming the step is limited to debug registers and an ISB. The first
// failing step stops the sequence.
int ARM64cpu_t::_resume_hw(bool step) {
  int rc = _a64cpu_assert_state_valid_entry_exit();
  if (rc == 0) rc = _flush_state_hw();
  if (rc == 0) rc = _a64cpu_set_singlestep(step);
  if (rc == 0) rc = _a64cpu_unhalt_cpu("_resume_hw");
  if (rc == 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} %s resumed\n", kCls, "_resume_hw", get_name());
  } else {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} ERROR %d(%s) resuming %s\n", kCls, "_resume_hw", rc,
          err_name(rc), get_name());
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: resuming HW", kCls, "_resume_hw",
          __LINE__, get_name(), err_name(rc));
  }
  return rc;
}

// Stepping by this entry is refused; _resume_hw(true) is the way that arms a halting step.
int ARM64cpu_t::_sstep() {
  int err = 0;
  ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_NOTSUPPORTED,
                    "{%s:%s@%d} ARM64-specific _sstep method not currently supported\n", "armv8.cc",
                    __func__, __LINE__);
  A64_CRITICAL();
  return err;
}

// ---- Registers ----

int ARM64cpu_t::_a64cpu_read_gpr_hw(unsigned reg, uint64_t* v, bool aarch64, const char* who) {
  int rc;
  if (aarch64) {
    rc = _exec(_a64cpu_encode_msr(kIdDtr, reg, true),
               "{%s->%s} [aarch64] exec: encode_msr(MDDTR_EL0, %s=%d, %d)\n", who, __func__, "reg",
               reg, 1);
    if (rc == 0) rc = _a64cpu_read_transfer_half_duplex(who, v);
    return rc;
  }
  rc = _exec(_a64cpu_encode_msr(kIdDtrtx, reg, false),
             "{%s->%s} [!aarch64] exec: encode_msr(MDDTRTX_EL0, %s=%d, %d)\n", who, __func__, "reg",
             reg, 0);
  unsigned w = 0;
  if (rc == 0) rc = _a64cpu_read_transfer_full_duplex(who, &w);
  if (rc == 0) *v = w;
  return rc;
}

// The value is put in the data register before the instruction that fetches it, the reverse order
// of the read. AArch32 takes R0 to R14 and refuses values wider than 32 bits by assertion.
int ARM64cpu_t::_a64cpu_write_gpr_hw(unsigned reg, uint64_t value, bool aarch64, const char* who) {
  int rc;
  if (aarch64) {
    ZDassert_bool(kCpu, ZDLOG_DOM_CPU, reg <= 30, "{%s} assertion failed: reg <= 30\n", __func__);
    rc = _a64cpu_write_transfer_half_duplex(who, value);
    if (rc == 0)
      rc = _exec(_a64cpu_encode_mrs(reg, kIdDtr, true),
                 "{%s->%s} [aarch64] exec: encode_mrs(%s=%d[%s], MDDTR_EL0, %d)\n", who, __func__,
                 "reg", reg, "value", 1);
    return rc;
  }
  ZDassert_bool(kCpu, ZDLOG_DOM_CPU, reg <= 14 && value <= 0xFFFFFFFFULL,
                "{%s} assertion failed: reg <= 14 && val < UINT32_MAX\n", __func__);
  rc = _a64cpu_write_transfer_full_duplex(who, static_cast<unsigned>(value));
  if (rc == 0)
    rc = _exec(_a64cpu_encode_mrs(reg, kIdDtrrx, false),
               "{%s->%s} [!aarch64] exec: encode_mrs(%s=%d[%s], MDDTRRX_EL0, %d)\n", who, __func__,
               "reg", reg, "value", 0);
  return rc;
}

// SP cannot be the source of an MSR, so it goes through X1, whose program value must already be in
// the cache. SP here is that of the current level, so the answer depends on no raise being in
// effect.
int ARM64cpu_t::_a64cpu_read_aarch64_sp_hw(uint64_t* v, const char* who) {
  int rc = _exec(_a64cpu_encode_aarch64_add_imm(1, 31),
                 "{%s->%s} exec: aarch64_add_imm(scratch=%d, REG_SP)\n", who, __func__, 1);
  if (rc == 0)
    rc = _exec(_a64cpu_encode_msr(kIdDtr, 1, true),
               "{%s->%s} exec: encode_msr(MDDTR_EL0, scratch=%d, true)\n", who, __func__, 1);
  if (rc == 0) rc = _a64cpu_read_transfer_half_duplex(who, v);
  return rc;
}

int ARM64cpu_t::_a64cpu_write_aarch64_sp_hw(uint64_t value, const char* who) {
  int rc = _a64cpu_write_transfer_half_duplex(who, value);
  if (rc == 0)
    rc = _exec(_a64cpu_encode_mrs(1, kIdDtr, true),
               "{%s->%s} exec: encode_mrs(scratch=%d, MDDTR_EL0, true)\n", who, __func__, 1);
  if (rc == 0)
    rc = _exec(_a64cpu_encode_aarch64_add_imm(31, 1),
               "{%s->%s} exec: aarch64_add_imm(REG_SP, scratch=%d)\n", who, __func__, 1);
  return rc;
}

namespace {

// AArch64 allows 0 to 30 plus 31 for SP; AArch32 allows R0 to R14, and its program counter is
// reached as DLR instead.
bool gpr_ok(bool a64, unsigned reg) { return a64 ? reg < 32 : reg < 15; }

unsigned min_el_of(unsigned id) { return (id >> 28) & 3; }

}  // namespace

// A hit costs no access to the core, and for X0 and X1 it is the one right answer, since the
// hardware copies may hold scratch values. After a miss the value is kept as clean, so the flush
// will not write it back.
int ARM64cpu_t::_a64cpu_read_gpr_cached(unsigned reg, uint64_t* v, const char* name,
                                        const char* who) {
  if (!gpr_ok(m_current_rw_is_64, reg)) {
    int err = 0;
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_ANOMALY,
                      "{%s:%s@%d} m_current_rw_is_64[%d] && reg[%d] < GPR_COUNT) || < 15\n",
                      "armv8.cc", __func__, __LINE__, m_current_rw_is_64 ? 1 : 0, reg);
    return err;
  }
  entry_s& g = m_regstate.a64r_gpr[reg];
  if (g.cached) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s}[cached] %s[0x%X] = 0x%08llX", who, __func__, name, reg,
          static_cast<unsigned long long>(g.value));
    *v = g.value;
    return 0;
  }
  uint64_t val = 0;
  int rc = reg == 31 ? _a64cpu_read_aarch64_sp_hw(&val, who)
                     : _a64cpu_read_gpr_hw(reg, &val, m_current_rw_is_64, who);
  if (rc != 0) return rc;
  g.value = val;
  g.cached = true;
  g.dirty = false;
  *v = val;
  return 0;
}

// With now false the value waits in the cache until _flush_state_hw; with now true it is written
// to the core at once as well. If that write fails, the entry keeps the new value and its former
// dirty flag.
int ARM64cpu_t::_a64cpu_write_gpr_cached(unsigned reg, uint64_t value, bool now, const char* name,
                                         const char* who) {
  int err = 0;
  if (!gpr_ok(m_current_rw_is_64, reg)) {
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_ANOMALY,
                      "{%s:%s@%d} m_current_rw_is_64[%d] && reg[%d] < GPR_COUNT) || < 15\n",
                      "armv8.cc", __func__, __LINE__, m_current_rw_is_64 ? 1 : 0, reg);
    return err;
  }
  // 0xFFFFFFFF is a 32-bit value like any other; only wider values are refused.
  if (!m_current_rw_is_64 && value > 0xFFFFFFFFULL) {
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_ANOMALY,
                      "{%s:%s@%d} m_current_rw_is_64[%d] || val[0x%llX] < UINT32_MAX\n", "armv8.cc",
                      __func__, __LINE__, 0, static_cast<unsigned long long>(value));
    return err;
  }
  entry_s& g = m_regstate.a64r_gpr[reg];
  g.value = value;
  g.cached = true;
  if (!now) {
    g.dirty = true;
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s->%s}[dirty] %s[0x%X] = 0x%016llX", who, __func__, name, reg,
          static_cast<unsigned long long>(value));
    return 0;
  }
  int rc = (reg == 31 && m_current_rw_is_64)
               ? _a64cpu_write_aarch64_sp_hw(value, who)
               : _a64cpu_write_gpr_hw(reg, value, m_current_rw_is_64, who);
  if (rc == 0) g.dirty = false;
  return rc;
}

// Reads a system register by way of X1 and the data register. It does not raise the level but
// refuses with ZANDOR_ERR_TGTSTATE if the id needs a higher one, so callers raise first. The
// needed level is capped at the highest one present: an EL3 id on a core that tops out at EL1 is
// tested against 1.
int ARM64cpu_t::_a64cpu_read_sysreg_hw(unsigned id, uint64_t* v, bool aarch64, const char* who) {
  unsigned min_el = min_el_of(id);
  if (min_el > _a64cpu_max_el()) min_el = _a64cpu_max_el();
  if (min_el > m_exception_level) {
    int err = 0;
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                      "{%s:%s@%d} MIN_EL(sysreg)[%d] <= m_exception_level[%d]\n", "armv8.cc",
                      __func__, __LINE__, min_el, m_exception_level);
    return err;
  }
  int rc = _exec(_a64cpu_encode_mrs(1, id, aarch64),
                 "{%s->%s} exec: encode_mrs(scratch=%d, sysreg=0x%X, %d)\n", who, __func__, 1, id,
                 aarch64 ? 1 : 0);
  // An unimplemented or forbidden register faults here. The check comes before the transfer,
  // because after a fault X1 does not hold the register's value.
  if (rc == 0) rc = _check_exception(who, false);
  if (rc != 0) return rc;
  if (aarch64) {
    rc = _exec(_a64cpu_encode_msr(kIdDtr, 1, true),
               "{%s->%s} [aarch64] exec: encode_msr(MDDTR_EL0, scratch=%d, %d)\n", who, __func__, 1,
               1);
    if (rc == 0) rc = _a64cpu_read_transfer_half_duplex(who, v);
    return rc;
  }
  rc = _exec(_a64cpu_encode_msr(kIdDtrtx, 1, false),
             "{%s->%s} [!aarch64] exec: encode_msr(MDDTRTX_EL0, scratch=%d, %d)\n", who, __func__,
             1, 0);
  unsigned w = 0;
  if (rc == 0) rc = _a64cpu_read_transfer_full_duplex(who, &w);
  if (rc == 0) *v = w;
  return rc;
}

// The value travels through the data register into X1 and from there into the system register,
// followed by the fault check. Address translation operations go this way too, with the address as
// the value. On AArch32 a value wider than 32 bits is refused before anything is sent.
int ARM64cpu_t::_a64cpu_write_sysreg_hw(unsigned id, uint64_t value, bool aarch64,
                                        const char* who) {
  unsigned min_el = min_el_of(id);
  if (min_el > _a64cpu_max_el()) min_el = _a64cpu_max_el();
  int err = 0;
  if (min_el > m_exception_level) {
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                      "{%s:%s@%d} MIN_EL(sysreg)[%d] <= m_exception_level[%d]\n", "armv8.cc",
                      __func__, __LINE__, min_el, m_exception_level);
    return err;
  }
  int rc;
  if (aarch64) {
    rc = _a64cpu_write_transfer_half_duplex(who, value);
    if (rc == 0)
      rc = _exec(_a64cpu_encode_mrs(1, kIdDtr, true),
                 "{%s->%s} [aarch64] exec: encode_mrs(scratch=%d, MDDTR_EL0, %d)\n", who, __func__,
                 1, 1);
  } else {
    if (value > 0xFFFFFFFFULL) {
      ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_ANOMALY,
                        "{%s::%s@%d} [FALSE] val[0x%08llX] < UINT32_MAX\n", "armv8.cc", __func__,
                        __LINE__, static_cast<unsigned long long>(value));
      return err;
    }
    rc = _a64cpu_write_transfer_full_duplex(who, static_cast<unsigned>(value));
    if (rc == 0)
      rc = _exec(_a64cpu_encode_mrs(1, kIdDtrrx, false),
                 "{%s->%s} [!aarch64] exec: encode_mrs(scratch=%d, MDDTRRX_EL0, %d)\n", who,
                 __func__, 1, 0);
  }
  if (rc == 0)
    rc = _exec(_a64cpu_encode_msr(id, 1, aarch64),
               "{%s->%s} exec: encode_msr(%s=0x%X, scracth=%d, %d)\n", who, __func__, "sysreg", id,
               1, aarch64 ? 1 : 0);
  if (rc == 0) rc = _check_exception(who, false);
  return rc;
}

int ARM64cpu_t::_a64cpu_read_vfpreg_hw(unsigned id, uint64_t* v, bool aarch64, const char* who) {
  // The low byte of the id is twice the vector register number plus one for the upper half:
  // 0x10000007 is the upper 64 bits of V3. Numbers above 31 trip the assertion in the encoder.
  unsigned n = (id & 0xFF) >> 1;
  bool high = (id & 1) != 0;
  if (!aarch64) return ZANDOR_ERR_BADPARAM;
  int rc = _exec(_a64cpu_encode_mov_vfp_to_gpr(1, n, high, aarch64),
                 "{%s->%s} exec: encode_mov_vfp_to_gpr(scratch=%d, sysreg=0x%X, %d)\n", who,
                 __func__, 1, id, 1);
  if (rc == 0) rc = _check_exception(who, false);
  if (rc == 0)
    rc = _exec(_a64cpu_encode_msr(kIdDtr, 1, true),
               "{%s->%s} [aarch64] exec: encode_msr(MDDTR_EL0, scratch=%d, %d)\n", who, __func__, 1,
               1);
  if (rc == 0) rc = _a64cpu_read_transfer_half_duplex(who, v);
  return rc;
}

// The move to a lower half clears the upper 64 bits of the vector register, so to set all 128 bits
// write the lower half first and the upper half second.
int ARM64cpu_t::_a64cpu_write_vfpreg_hw(unsigned id, uint64_t value, bool aarch64,
                                        const char* who) {
  unsigned n = (id & 0xFF) >> 1;
  bool high = (id & 1) != 0;
  if (!aarch64) return ZANDOR_ERR_BADPARAM;
  unsigned min_el = min_el_of(id);
  if (min_el > m_exception_level) {
    int err = 0;
    ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, false, &err, ZANDOR_ERR_TGTSTATE,
                      "{%s:%s@%d} MIN_EL(sysreg)[%d] <= m_exception_level[%d]\n", "armv8.cc",
                      __func__, __LINE__, min_el, m_exception_level);
    return err;
  }
  int rc = _a64cpu_write_transfer_half_duplex(who, value);
  if (rc == 0)
    rc = _exec(_a64cpu_encode_mrs(1, kIdDtr, true),
               "{%s->%s} [aarch64] exec: encode_mrs(scratch=%d, MDDTR_EL0, %d)\n", who, __func__, 1,
               1);
  if (rc == 0)
    rc = _exec(_a64cpu_encode_mov_gpr_to_vfp(n, 1, high, true),
               "{%s->%s} exec: encode_mov_gpr_to_vfp(sysreg=0x%X, scratch=%d, %d)\n", who, __func__,
               id, 1, 1);
  if (rc == 0) rc = _check_exception(who, false);
  return rc;
}

// The id range picks the source. Below 32 are general registers, 0x20 is DLR and 0x21 DSPSR,
// 0x10000000 plus a byte is half a vector register, and from 0x40000000 up are system registers,
// given by encoding (top bits 01) or by table index (top bits 10).
int ARM64cpu_t::read_register(int rid, uint64_t* value) {
  unsigned id = static_cast<unsigned>(rid);
  int rc = 0;
  if (value == nullptr) return ZANDOR_ERR_INVAL;
  if (id >= 0x10000000u && id <= 0x1FFFFFFFu) {
    rc = (id & 0x0FFFFF00u) != 0
             ? ZANDOR_ERR_INVAL
             : _a64cpu_read_vfpreg_hw(id, value, m_current_rw_is_64, "read_register");
  } else if (id < 0x40000000u) {
    if (!m_current_rw_is_64 && id > 14 && id != 0x20 && id != 0x21) {
      rc = ZANDOR_ERR_BADPARAM;
    } else if (id == 0x20 || id == 0x21) {
      entry_s& e = id == 0x20 ? m_regstate.a64r_dlr_el0 : m_regstate.a64r_dspsr_el0;
      ZDverify_bool_err(
          kCpu, ZDLOG_DOM_CPU, e.cached, &rc, ZANDOR_ERR_IFSTATE,
          id == 0x20 ? "{%s:%s@%d} dlr_el0 cached\n" : "{%s:%s@%d} dspsr_el0 cached\n", "armv8.cc",
          __func__, __LINE__);
      if (rc != 0)
        A64_CRITICAL();
      else
        *value = e.value;
    } else if (id < 32) {
      rc = _a64cpu_read_gpr_cached(id, value, "GPR", "read_register");
    } else {
      rc = ZANDOR_ERR_INVAL;
    }
  } else {
    // Rejects a bad index with an error code here, before the encoder's assertion would be
    // reached.
    if ((id >> 30) == 2 && (id & 0x0FFFFFFF) >= 35) {
      rc = ZANDOR_ERR_INVAL;
    } else {
      // Fault registers already latched are answered from the host, since the hardware ones may
      // have been overwritten by the debugger's own faults and level changes. The comparison is
      // with the full encoding, so ids that carry one can match. Returning here also avoids
      // raising the level.
      for (const msr_cache_s& m : msr_cache)
        if ((id & 0x0FFFFFFF) == m.encoding && m.entry->cached) {
          *value = m.entry->value;
          return 0;
        }
      unsigned prev = m_exception_level;
      rc = _a64cpu_raise_el_hw("read_register", min_el_of(id));
      if (rc == 0) rc = _a64cpu_read_sysreg_hw(id, value, m_current_rw_is_64, "read_register");
      // The restore runs even when the read failed, as the raise may have taken effect. Its error
      // replaces the read error, since a core left at the wrong level matters more to the caller.
      int r2 = _a64cpu_restore_el_and_spsr("read_register", prev);
      if (r2 != 0) rc = r2;
    }
  }
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: reading register ID 0x%X", kCls,
          __func__, __LINE__, get_name(), err_name(rc), id);
  return rc;
}

// Uses the same id ranges as read_register. General registers, DLR, DSPSR and the latched fault
// registers change on the host and reach the core in _flush_state_hw; vector and other system
// registers are written at once.
int ARM64cpu_t::write_register(int rid, uint64_t value) {
  unsigned id = static_cast<unsigned>(rid);
  int rc = 0;
  if (id >= 0x10000000u && id <= 0x1FFFFFFFu) {
    rc = (id & 0x0FFFFF00u) != 0
             ? ZANDOR_ERR_INVAL
             : _a64cpu_write_vfpreg_hw(id, value, m_current_rw_is_64, "write_register");
  } else if (id < 0x40000000u) {
    if (!m_current_rw_is_64 && id > 14 && id != 0x20 && id != 0x21) {
      rc = ZANDOR_ERR_BADPARAM;
    } else if (id == 0x20) {
      entry_s& e = m_regstate.a64r_dlr_el0;
      // DLR exists on the host from _collect_hw until the flush. Outside that window a write has
      // nowhere to go, so it fails with ZANDOR_ERR_IFSTATE. The dirty flag is already set and
      // needs no change.
      ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, e.cached && e.dirty, &rc, ZANDOR_ERR_IFSTATE,
                        "{%s:%s@%d} dlr_el0 cached\n", "armv8.cc", __func__, __LINE__);
      if (rc == 0) e.value = value;
    } else if (id == 0x21) {
      entry_s& e = m_regstate.a64r_dspsr_el0;
      ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, e.cached, &rc, ZANDOR_ERR_IFSTATE,
                        "{%s:%s@%d} dspsr_el0 cached\n", "armv8.cc", __func__, __LINE__);
      if (rc == 0)
        ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, e.dirty, &rc, ZANDOR_ERR_IFSTATE,
                          "{%s:%s@%d} dspsr_el0 dirty\n", "armv8.cc", __func__, __LINE__);
      if (rc == 0) e.value = value;
    } else if (id < 32) {
      rc = _a64cpu_write_gpr_cached(id, value, false, "GPR", "write_register");
    } else {
      rc = ZANDOR_ERR_INVAL;
    }
  } else {
    if ((id >> 30) == 2 && (id & 0x0FFFFFFF) >= 35) {
      rc = ZANDOR_ERR_INVAL;
    } else {
      int k = -1;
      for (int i = 0; i < 8; i++)
        if ((id & 0x0FFFFFFF) == msr_cache[i].encoding) k = i;
      if (k >= 0) {
        // The copy must have been latched, because the flush skips entries that are not cached.
        // The EL3 registers are therefore writable here only once EL3 has been latched.
        ZDverify_bool_err(kCpu, ZDLOG_DOM_CPU, msr_cache[k].entry->cached, &rc, ZANDOR_ERR_IFSTATE,
                          "{%s:%s@%d} msr_cache[%d] cached\n", "armv8.cc", __func__, __LINE__, k);
        if (rc == 0) {
          msr_cache[k].entry->value = value;
          msr_cache[k].entry->dirty = true;
        }
      } else {
        unsigned prev = m_exception_level;
        rc = _a64cpu_raise_el_hw("write_register", min_el_of(id));
        if (rc == 0) rc = _a64cpu_write_sysreg_hw(id, value, m_current_rw_is_64, "write_register");
        int r2 = _a64cpu_restore_el_and_spsr("write_register", prev);
        if (r2 != 0) rc = r2;
      }
    }
  }
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: writing 0x%llX to register ID 0x%X",
          kCls, __func__, __LINE__, get_name(), err_name(rc),
          static_cast<unsigned long long>(value), id);
  return rc;
}

// Bit 4 of the state word tells AArch32 from AArch64, and bit 5 then tells T32 from A32: 0x3C5 is
// A64, 0x1D3 is A32 and 0x1F3 is T32.
int ARM64cpu_t::cpu_mode(const char** name, unsigned psr) {
  if (name == nullptr) return ZANDOR_ERR_INVAL;
  *name = !(psr & 0x10) ? "A64" : (psr & 0x20) ? "T32" : "A32";
  return 0;
}

int ARM64cpu_t::read_dcc(int*, unsigned* count) {
  if (count != nullptr) *count = 0;
  return 0;
}

// size is both input and output. For A64 it is left as the caller set it and the opcode is HLT #0.
// For AArch32 a size of 2 picks the 16-bit BKPT; any other size becomes 4 with the A32 BKPT.
int ARM64cpu_t::_software_breakpoint(unsigned* size, unsigned* insn) {
  if (m_current_rw_is_64) {
    *insn = 0xD4400000;
  } else if (*size == 2) {
    *insn = 0xBE00;
  } else {
    *size = 4;
    *insn = 0xE1200070;
  }
  return 0;
}

// ---- Memory ----

void ARM64cpu_t::_memory_clamp_len(uint64_t addr, unsigned* len) {
  if (!m_current_rw_is_64) return ARMcpu_t::_memory_clamp_len(addr, len);
  // Without this exit the subtraction below would give 0 for address 0 and cut every request to
  // nothing. For an address 16 bytes below the top of the space, room is 16, so a length of 64 is
  // cut to 16.
  if (addr == 0) return;
  uint64_t room = 0 - addr;  // 2^64 - addr
  if (*len > room) *len = static_cast<unsigned>(room);
}

int ARM64cpu_t::_memory_fastmode(uint64_t, unsigned len) { return len > 8 ? 1 : 0; }

// X0 is the running address for all the memory methods below, which do not load it for their first
// access themselves. The write bypasses the cache, so the program's own X0 stays there unharmed.
int ARM64cpu_t::_memory_set_base(uint64_t addr) {
  return _a64cpu_write_gpr_hw(0, addr, m_current_rw_is_64, "_memory_set_base");
}

namespace {

// Picks the widest access that is aligned and fits in what is left; halfwords are not used. In
// AArch64, 10 bytes from 0x1006 go as 1, 1 and then 8 from 0x1008.
unsigned natural_width(uint64_t addr, unsigned remaining, bool a64) {
  if (a64 && addr % 8 == 0 && remaining >= 8) return 8;
  if (remaining >= 4 && addr % 4 == 0) return 4;
  return 1;
}

}  // namespace

// One load per element, checked one by one, so *len ends up as the exact number of bytes read
// before a failure. X0 must already hold addr: addr itself only chooses the widths, while the
// post-increment moves X0 along with done.
int ARM64cpu_t::_read_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf) {
  unsigned total = *len, done = 0;
  int rc = 0;
  bool a64 = m_current_rw_is_64;
  while (done < total) {
    unsigned remaining = total - done;
    unsigned w = natural_width(addr + done, remaining, a64);
    rc = _exec(_a64cpu_encode_ldrstr_postinc(1, 0, w, w, false, a64),
               "{%s} [remaining=%d] exec: ldrstr_postinc(%d, %d, &d, %d, false, %d)\n", __func__,
               static_cast<int>(remaining), 1, 0, static_cast<int>(w), a64 ? 1 : 0);
    if (rc == 0) rc = _check_abort();
    uint64_t v = 0;
    if (rc == 0) rc = _a64cpu_read_gpr_hw(1, &v, a64, __func__);
    if (rc != 0) break;
    // The value arrives in X1 with the byte from the lowest address in its lowest bits: 0x44332211
    // is stored as 11 22 33 44.
    for (unsigned i = 0; i < w; i++) buf[done + i] = static_cast<uint8_t>(v >> (8 * i));
    done += w;
  }
  *len = done;
  return rc;
}

int ARM64cpu_t::_write_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf, int width) {
  if (width != 0 && width != 1 && width != 4 && width != 8) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] unsupported width %d", kCls, __func__, get_name(),
          width);
    *len = 0;
    return ZANDOR_ERR_BADPARAM;
  }
  unsigned total = *len, done = 0;
  int rc = 0;
  bool a64 = m_current_rw_is_64;
  while (done < total) {
    unsigned remaining = total - done;
    unsigned w = natural_width(addr + done, remaining, a64);
    if (width != 0) {
      // A fixed width is kept to or the write stops. With width 4 and 6 bytes at 0x1000, the first
      // 4 are written, then the remaining 2 allow only byte access, so the result is
      // ZANDOR_ERR_INVAL with *len at 4. Width 0 means use the natural width each time.
      if (w < static_cast<unsigned>(width)) {
        rc = ZANDOR_ERR_INVAL;
        break;
      }
      w = static_cast<unsigned>(width);
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < w; i++) v |= static_cast<uint64_t>(buf[done + i]) << (8 * i);
    rc = _a64cpu_write_gpr_hw(1, v, a64, __func__);
    if (rc == 0)
      rc = _exec(_a64cpu_encode_ldrstr_postinc(1, 0, w, w, true, a64),
                 "{%s} [remaining=%d] exec: ldrstr_postinc(%d, %d, %d, %d, true, %d)\n", __func__,
                 static_cast<int>(remaining), 1, 0, static_cast<int>(w), static_cast<int>(w),
                 a64 ? 1 : 0);
    if (rc == 0) rc = _check_abort();
    if (rc != 0) break;
    done += w;
  }
  ZDlog(kCpu, ZDLOG_DOM_CPU,
        "{%s::%s} address=0x%08llX, length(in)=%d, width=%d, length(out)=%d, result=%s\n", kCls,
        __func__, static_cast<unsigned long long>(addr), static_cast<int>(total), width,
        static_cast<int>(done), err_name(rc));
  *len = done;
  return rc;
}

// Bulk read in memory access mode, where each read of EDDTRTX hands over a word and makes the core
// load the next one from X0 into X1. This saves feeding an instruction per word. Whole words only:
// len must be a multiple of 4, and X0 must hold addr.
int ARM64cpu_t::_read_memory_fast_try(uint64_t addr, unsigned* len, uint8_t* buf) {
  bool a64 = m_current_rw_is_64;
  unsigned n = *len / 4;
  bool aborted = false;
  // The mode has to be entered with the transmit register full, so X0 is copied there as filler.
  // The first read below throws that filler away, and in doing so starts the first load.
  int rc = a64 ? _exec(_a64cpu_encode_msr(kIdDtr, 0, true),
                       "{%s} [is_64] exec: encode_msr(MDDTR_EL0, 0, %d)\n", __func__, 1)
               : _exec(_a64cpu_encode_msr(kIdDtrtx, 0, false),
                       "{%s} [!is_64] exec: encode_msr(MDDTRTX_EL0, 0, %d\n", __func__, 0);
  bool ma = false;
  if (rc == 0) {
    rc = _a64cpu_modify_edscr(__func__, kMa, kMa, "MA");
    ma = rc == 0;
  }
  unsigned w = 0;
  if (rc == 0) rc = _a64cpu_read_transfer_full_duplex_fast(__func__, &w);
  for (unsigned i = 0; rc == 0 && i < n; i++) {
    // The mode is switched off before the last word is taken, or reading it would load one word
    // past the end. For two words: the filler read loads word 0, taking word 0 loads word 1, and
    // word 1 is taken with the mode off, so X0 ends at addr + 8.
    if (i + 1 == n) {
      int a = _check_abort();
      if (a != 0) {
        rc = a;
        aborted = true;
        ma = false;  // the abort handling cleared it
        break;
      }
      if ((rc = _a64cpu_modify_edscr(__func__, kMa, 0, "~MA")) != 0) break;
      ma = false;
    }
    if ((rc = _a64cpu_read_transfer_full_duplex_fast(__func__, &w)) != 0) break;
    memcpy(buf + 4 * i, &w, 4);
  }
  if (!aborted) {
    int a = _check_abort();
    if (a != 0) {
      if (rc == 0) rc = a;
      aborted = true;
      ma = false;
    }
  }
  if (ma) {
    int c = _a64cpu_modify_edscr(__func__, kMa, 0, "~MA");
    if (rc == 0) rc = c;
  }
  if (rc == 0) return 0;
  if (aborted) rc = ZANDOR_ERR_NOMEM;
  // X0 moves on by 4 with each load that succeeds, so its distance from addr tells how far the
  // core got. A value outside the requested range is not believed and gives 0.
  uint64_t x0 = addr;
  if (_a64cpu_read_gpr_hw(0, &x0, a64, __func__) == 0 && x0 >= addr && x0 - addr <= *len)
    *len = static_cast<unsigned>(x0 - addr);
  else
    *len = 0;
  return rc;
}

// The writing counterpart: with the mode on, each word put in EDDTRRX is stored at X0 and X0 moves
// on by 4. No filler and no early exit are needed, because a store is started by the arrival of
// data. Whole words only, as for reading.
int ARM64cpu_t::_write_memory_fast_try(uint64_t addr, unsigned* len, uint8_t* buf) {
  bool a64 = m_current_rw_is_64;
  unsigned n = *len / 4;
  int rc = _a64cpu_modify_edscr(__func__, kMa, kMa, "MA");
  for (unsigned i = 0; rc == 0 && i < n; i++) {
    unsigned w = 0;
    memcpy(&w, buf + 4 * i, 4);
    rc = _a64cpu_write_transfer_full_duplex_fast(__func__, w);
  }
  // The error flags are sticky, so one check after the loop catches an abort at any word. That
  // keeps the loop down to one register write per word.
  int a = _check_abort();
  bool aborted = a != 0;
  if (aborted && rc == 0) rc = ZANDOR_ERR_NOMEM;
  if (rc != 0) {
    uint64_t x0 = addr;
    if (_a64cpu_read_gpr_hw(0, &x0, a64, __func__) == 0 && x0 >= addr && x0 - addr <= *len)
      *len = static_cast<unsigned>(x0 - addr);
    else
      *len = 0;
  }
  if (!aborted) {
    int c = _a64cpu_modify_edscr(__func__, kMa, 0, "~MA");
    if (rc == 0) rc = c;
  }
  return rc;
}

// Repeats the whole block until one pass is free of errors, up to 17 times. A failed pass has
// moved X0, so it is reloaded before each repeat; the first pass relies on _memory_set_base. After
// the last failure *len holds the count of that pass.
int ARM64cpu_t::_read_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) {
  unsigned want = *len;
  int rc = 0;
  for (int t = 1; t <= kFastTries; t++) {
    if (t > 1) {
      int b = _a64cpu_write_gpr_hw(0, addr, m_current_rw_is_64, "baseReg");
      if (b != 0) {
        ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} %s=0x%llX: %s", __func__, "baseAddr",
              static_cast<unsigned long long>(addr), err_name(b));
        return b;
      }
    }
    *len = want;
    rc = _read_memory_fast_try(addr, len, buf);
    if (rc == 0) {
      if (t > 1)
        ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} read OK but took %d tries", kCls, __func__, t);
      *len = want;
      return 0;
    }
  }
  ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} failed: %s", kCls, __func__, err_name(rc));
  return rc;
}

int ARM64cpu_t::_write_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) {
  unsigned want = *len;
  int rc = 0;
  for (int t = 1; t <= kFastTries; t++) {
    if (t > 1) {
      int b = _a64cpu_write_gpr_hw(0, addr, m_current_rw_is_64, "baseReg");
      if (b != 0) return b;
    }
    *len = want;
    rc = _write_memory_fast_try(addr, len, buf);
    if (rc == 0) {
      if (t > 1)
        ZDlog(m_a64_logkey, ZDLOG_STD, "{%s::%s} write OK but took %d tries", kCls, __func__, t);
      *len = want;
      return 0;
    }
  }
  ZDlog(m_a64_logkey, ZDLOG_LVL_ERROR, "{%s::%s} failed: %s", kCls, __func__, err_name(rc));
  return rc;
}

// ---- Translation ----

int ARM64cpu_t::translate(uint64_t va, uint64_t* pa, bool write, int* fault) {
  if (pa == nullptr || fault == nullptr) return ZANDOR_ERR_INVAL;
  unsigned el = m_exception_level;
  // The operation follows the level the core halted at, so the answer is what the program itself
  // would see. For EL0 the EL0 variant is picked before the raise, as the instruction itself needs
  // EL1 to run.
  unsigned op = write ? kAtWrite[el] : kAtRead[el];
  bool raised = false;
  int rc = 0;
  if (el == 0) {
    if ((rc = _a64cpu_raise_el_hw("translate", 1)) == 0) raised = true;
  }
  if (rc == 0) {
    // PAR_EL1 is latched at entry: its value goes back before the core runs.
    entry_s& par = m_regstate.a64r_par_el1;
    if (!par.cached) {
      rc = _a64cpu_read_sysreg_hw(kIdPar, &par.value, m_current_rw_is_64, "PAR_EL1");
      if (rc == 0) par.cached = true;
    }
    if (rc == 0) par.dirty = true;
  }
  if (rc == 0) rc = _a64cpu_write_sysreg_hw(tbl(op, 1), va, m_current_rw_is_64, "ATS1Eop");
  uint64_t v = 0;
  if (rc == 0) rc = _a64cpu_read_sysreg_hw(kIdPar, &v, m_current_rw_is_64, "PAR_EL1");
  // PAR supplies the page address and the low 12 bits come from the virtual address: a PAR of
  // 0x40321F80 and an offset of 0xABC give 0x40321ABC. Bit 0 set means that the walk failed.
  if (rc == 0) {
    *pa = (v & 0x00FFFFFFFFFFF000ULL) | (va & 0xFFF);
    if (!(v & 1)) {
      *fault = 0;
    } else {
      unsigned s = static_cast<unsigned>(v >> 1) & 0x3D;
      *fault = s == 0x0D ? -1 : s == 0x05 ? -2 : -6;
    }
  }
  if (raised) {
    int r2 = _a64cpu_restore_el_and_spsr("translate", 0);
    if (rc == 0) rc = r2;
  }
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: translating VA=0x%llX (write=%s)", kCls,
          __func__, __LINE__, get_name(), err_name(rc), static_cast<unsigned long long>(va),
          write ? "true" : "false");
  return rc;
}

namespace {

// EL0 has no control register of its own and uses that of EL1. Reading it needs EL1, so a core at
// EL0 has to be raised before translation is suspended or resumed.
unsigned sctlr_id(unsigned el) { return el <= 1 ? kIdSctlr1 : el == 2 ? kIdSctlr2 : kIdSctlr3; }

}  // namespace

int ARM64cpu_t::_suspend_translation_hw() {
  uint64_t v = 0;
  int rc = _a64cpu_read_sysreg_hw(sctlr_id(m_exception_level), &v, m_current_rw_is_64, "SCTLR_ELx");
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} [%s] error %s reading SCTLR_ELx", kCls, __func__,
          get_name(), err_name(rc));
    return rc;
  }
  // An MMU that is already off is reported as an error, so that the caller does not later switch
  // on one which the program had off. The resume method refuses the opposite case in the same way.
  if (!(v & 1)) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] MMU not active - returning %s", kCls, __func__,
          get_name(), err_name(ZANDOR_ERR_TGTSTATE));
    return ZANDOR_ERR_TGTSTATE;
  }
  rc = _a64cpu_write_sysreg_hw(sctlr_id(m_exception_level), v & ~1ULL, m_current_rw_is_64,
                               "SCTLR_ELx");
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} [%s] error %s writing SCTLR_ELx", kCls, __func__,
          get_name(), err_name(rc));
  // The ISB makes the new MMU setting hold for the memory accesses that follow; without it the
  // next one could still be translated.
  rc = _synchronize_context();
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} [%s] error %s from _synchronize_context.", kCls, __func__,
          get_name(), err_name(rc));
  return rc;
}

int ARM64cpu_t::_resume_translation_hw() {
  uint64_t v = 0;
  int rc = _a64cpu_read_sysreg_hw(sctlr_id(m_exception_level), &v, m_current_rw_is_64, "SCTLR_ELx");
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} [%s] error %s reading SCTLR_ELx", kCls, __func__,
          get_name(), err_name(rc));
    return rc;
  }
  if (v & 1) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] MMU is already active - returning %s", kCls,
          __func__, get_name(), err_name(ZANDOR_ERR_TGTSTATE));
    return ZANDOR_ERR_TGTSTATE;
  }
  rc = _a64cpu_write_sysreg_hw(sctlr_id(m_exception_level), v | 1, m_current_rw_is_64, "SCTLR_ELx");
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} [%s] error %s writing SCTLR_ELx", kCls, __func__,
          get_name(), err_name(rc));
  rc = _synchronize_context();
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} [%s] error %s from _synchronize_context.", kCls, __func__,
          get_name(), err_name(rc));
  return rc;
}

int ARM64cpu_t::_suspend_permission_checks() { return ZANDOR_ERR_NOTSUPPORTED; }
int ARM64cpu_t::_resume_permission_checks() { return ZANDOR_ERR_NOTSUPPORTED; }

// ---- Software breakpoints ----

int ARM64cpu_t::_write_executable_memory(bpwp_info_t* rec) {
  uint64_t va = rec->address, pa = 0;
  unsigned size = rec->word1, swap = rec->word3, saved = 0;
  bool saved_known = false;
  int result = 0;
  const char* msg = "SUCCESS";
  unsigned entry_el = m_exception_level;
  bool suspended = false;
  // The byte buffers below hold 4 bytes, so a larger size must be stopped here.
  if (size > 4) {
    result = ZANDOR_ERR_BADPARAM;
    msg = "instruction size too large";
    goto report;
  }
  {
    uint8_t b[4] = {};
    unsigned n = size;
    int rc = memory_read(va, &n, b);
    if (rc != 0 || n != size) {
      ZDlog(kBp, ZDLOG_WARN, "{%s::%s} [%s] error %s reading instruction [VA=0x%016llX, len=%d]",
            kCls, __func__, get_name(), err_name(rc), static_cast<unsigned long long>(va), size);
    } else {
      // Taken before the first write, so it is the program's instruction even if that write later
      // proves to have worked in part. The second path reuses it and does not read again.
      memcpy(&saved, b, 4);
      saved_known = true;
      uint8_t w[4];
      memcpy(w, &swap, 4);
      n = size;
      rc = memory_write(va, &n, w, 0);
      if (rc != 0 || n != size) {
        ZDlog(kBp, ZDLOG_STD, "{%s::%s} [%s] error %s writing SW BP instr [VA=0x%016llX, len=%d]",
              kCls, __func__, get_name(), err_name(rc), static_cast<unsigned long long>(va), size);
      } else {
        uint8_t c[4] = {};
        n = size;
        rc = memory_read(va, &n, c);
        unsigned check = 0;
        memcpy(&check, c, 4);
        if (rc != 0 || n != size) {
          ZDlog(kBp, ZDLOG_WARN,
                "{%s::%s} [%s] error %s verifying SW BP instr (CPU) [VA=0x%016llX, len=%d]", kCls,
                __func__, get_name(), err_name(rc), static_cast<unsigned long long>(va), size);
        } else if (memcmp(c, w, size) != 0) {
          ZDlog(kBp, ZDLOG_WARN,
                "{%s::%s} [%s] failed SW BP check [VA=0x%016llX, len=%d] (check=0x%08X, SW "
                "BP=0x%08X)",
                kCls, __func__, get_name(), static_cast<unsigned long long>(va), size, check, swap);
        } else {
          rec->word3 = saved;
          pa = va;
          goto report;
        }
      }
    }
  }
  // The translation operation and the MMU control need at least EL1. The width test comes after
  // the raise and so looks at the level now in use, not at the one the program was running at.
  if (m_exception_level == 0 && _a64cpu_raise_el_hw("_write_executable_memory", 1) != 0) {
    result = ZANDOR_ERR_TGTSTATE;
    msg = "unable to raise to EL1 (to suspend translation)";
    goto restore;
  }
  if (!m_current_rw_is_64) {
    result = ZANDOR_ERR_NOTSUPPORTED;
    msg = "ARM64 SWBP not supported in T32 mode";
    goto restore;
  }
  {
    int fault = 0;
    int rc = translate(va, &pa, false, &fault);
    if (rc != 0) {
      result = rc;
      msg = "got a fatal error translating VA to PA";
      goto restore;
    }
    if (fault != 0) {
      result = fault;
      msg = "got a translation error translating VA to PA";
      goto restore;
    }
    ZDlog(kBp, ZDLOG_STD, "{%s::%s} [%s] successfully translated [VA=0x%016llX, PA=0x%016llX]",
          kCls, __func__, get_name(), static_cast<unsigned long long>(va),
          static_cast<unsigned long long>(pa));
  }
  {
    // Failing to suspend translation matters only if the original instruction is still unknown,
    // since reading it at its physical address needs the MMU off. The write below uses the system
    // bus, which does not pass through the core's MMU.
    int rc = _suspend_translation_hw();
    if (rc != 0) {
      ZDlog(kBp, ZDLOG_WARN, "{%s::%s} [%s] error %s suspending translation HW", kCls, __func__,
            get_name(), err_name(rc));
      if (!saved_known) {
        result = ZANDOR_ERR_ANOMALY;
        msg = "unable to read memory (MMU suspended)";
        goto restore;
      }
    } else {
      suspended = true;
      if (!saved_known) {
        uint8_t b[4] = {};
        unsigned n = size;
        rc = memory_read(pa, &n, b);
        if (rc != 0 || n != size) {
          ZDlog(kBp, ZDLOG_WARN,
                "{%s::%s} [%s] error %s reading instruction (MMU suspended) [VA=0x%016llX, "
                "len=%d]",
                kCls, __func__, get_name(), err_name(rc), static_cast<unsigned long long>(va),
                size);
          result = ZANDOR_ERR_ANOMALY;
          msg = "unable to read memory (MMU suspended)";
          goto resume;
        }
        memcpy(&saved, b, 4);
        saved_known = true;
      }
    }
  }
  {
    if (m_sysap == nullptr && m_tgt != nullptr && m_tgt->ap != nullptr)
      m_sysap = ZDap_system_bus(m_tgt->ap->dp);
    uint8_t w[4], c[4] = {};
    memcpy(w, &swap, 4);
    uint32_t n = size;
    int rc = m_sysap == nullptr ? ZANDOR_ERR_NOAP : ZDmemap_writememblock(m_sysap, pa, &n, w);
    if (rc != 0) {
      ZDlog(kBp, ZDLOG_WARN, "{%s::%s} [%s] error %s writing SW BP instr [PA=0x%016llX, len=%d]",
            kCls, __func__, get_name(), err_name(rc), static_cast<unsigned long long>(pa), size);
      result = rc;
      msg = "unable to write memory (MMU suspended)";
      goto resume;
    }
    // A write that the bus accepts may still not stick, for example in read-only memory, so the
    // bytes are read back and compared before rec is changed.
    n = size;
    rc = ZDmemap_readmemblock(m_sysap, pa, &n, c);
    unsigned check = 0;
    memcpy(&check, c, 4);
    if (rc != 0) {
      ZDlog(kBp, ZDLOG_WARN,
            "{%s::%s} [%s] error %s verifying SW BP instr (sys AP) [PA=0x%016llX, len=%d]", kCls,
            __func__, get_name(), err_name(rc), static_cast<unsigned long long>(pa), size);
      result = ZANDOR_ERR_ANOMALY;
      msg = "read-back (sys AP) failed";
    } else if (memcmp(c, w, size) != 0) {
      ZDlog(kBp, ZDLOG_WARN,
            "{%s::%s} [%s] failed SW BP check [PA=0x%016llX, len=%d] (check=0x%08X, SW BP=0x%08X)",
            kCls, __func__, get_name(), static_cast<unsigned long long>(pa), size, check, swap);
      result = ZANDOR_ERR_ANOMALY;
      msg = "read-back (sys AP) did not contain SW BP instruction";
    } else {
      rec->word3 = saved;
      result = 0;
      msg = "SUCCESS";
    }
  }
// Cleanup runs in reverse order of setup: the MMU goes back on while the core is still at the
// raised level, because its control register is out of reach from EL0. An error here is returned
// only if there was none before, so the first cause is kept.
resume:
  if (suspended) {
    int rc = _resume_translation_hw();
    if (rc != 0) {
      ZDlog(kBp, ZDLOG_LVL_ERROR, "{%s::%s} [%s] secondary error %s resuming MMU [VA=0x%016llX]",
            kCls, __func__, get_name(), err_name(rc), static_cast<unsigned long long>(va));
      if (result == 0) {
        result = rc;
        msg = "Unable to resume VA-to-PA translation";
      }
    }
  }
restore:
  if (entry_el == 0 && m_exception_level != 0) {
    int rc = _a64cpu_restore_el_and_spsr("_write_executable_memory", 0);
    if (rc != 0 && result == 0) {
      result = rc;
      msg = "Unable to restore EL0";
    }
  }
report:
  ZDlog(kBp, result == 0 ? ZDLOG_STD : ZDLOG_LVL_ERROR,
        "{%s::%s} [%s] %s [VA=0x%016llX, PA=0x%016llX bp-index=%d size=%d saved data=0x%08x] "
        "returning %d (%s)",
        kCls, __func__, get_name(), msg, static_cast<unsigned long long>(va),
        static_cast<unsigned long long>(pa), rec->index, size, saved, result, err_name(result));
  return result;
}

// ---- Caches ----

int ARM64cpu_t::cache_line_op(unsigned insn, const char* fmt, bool operand, uint64_t x1,
                              const char* label) {
  unsigned prev = m_exception_level;
  int rc = _a64cpu_raise_el_hw("cache_line_op", 1);
  if (rc == 0 && operand) rc = _a64cpu_write_gpr_hw(1, x1, m_current_rw_is_64, label);
  if (rc == 0) rc = _exec(insn, fmt, "cache_line_op");
  int r2 = _a64cpu_restore_el_and_spsr("cache_line_op", prev);
  return rc != 0 ? rc : r2;
}

int ARM64cpu_t::_clean_dcache_setway(unsigned set, unsigned way) {
  // The way goes in the top bits and the set above the line offset: with 4 ways and 64-byte lines,
  // set 5 of way 3 gives 0xC0000000 | 0x140. The level field stays 0 for L1. The 64-bit cast
  // matters for a one-way cache, where the shift is by 32. The geometry fields must have been
  // filled by _init_params.
  uint64_t x1 = (static_cast<uint64_t>(way) << (32 - m_l1d_wayshift)) |
                (static_cast<uint64_t>(set) << m_l1d_lineshift);
  int rc = cache_line_op(0xD5087A41, "{%s} exec: DC_CSW_X1_ENC\n", true, x1 & 0xFFFFFFFFULL,
                         "setway_reg");
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: cleaning dcache: set=%u, way=%u", kCls,
          __func__, __LINE__, get_name(), err_name(rc), set, way);
  return rc;
}

int ARM64cpu_t::_clean_dcache_vaddr(uint64_t va) {
  int rc = cache_line_op(0xD50B7A21, "{%s} exec: DC_CVAC_X1_ENC\n", true, va, "vaddr");
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: cleaning dcache vaddr: 0x%llX", kCls,
          __func__, __LINE__, get_name(), err_name(rc), static_cast<unsigned long long>(va));
  return rc;
}

int ARM64cpu_t::_clean_invalidate_dcache_setway(unsigned set, unsigned way) {
  uint64_t x1 = (static_cast<uint64_t>(way) << (32 - m_l1d_wayshift)) |
                (static_cast<uint64_t>(set) << m_l1d_lineshift);
  int rc = cache_line_op(0xD5087E41, "{%s} exec: DC_CISW_X1_ENC\n", true, x1 & 0xFFFFFFFFULL,
                         "setway_reg");
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU,
          "{%s::%s@%d [%s]} Error %s: cleaning and invalidating dcache: set=%u, way=%u", kCls,
          __func__, __LINE__, get_name(), err_name(rc), set, way);
  return rc;
}

int ARM64cpu_t::_clean_invalidate_dcache_vaddr(uint64_t va) {
  int rc = cache_line_op(0xD50B7E21, "{%s} exec: DC_CIVAC_X1_ENC\n", true, va, "vaddr");
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU,
          "{%s::%s@%d [%s]} Error %s: cleaning and invalidating dcache vaddr: 0x%llX", kCls,
          __func__, __LINE__, get_name(), err_name(rc), static_cast<unsigned long long>(va));
  return rc;
}

int ARM64cpu_t::_invalidate_icache_all() {
  int rc = cache_line_op(0xD508751F, "{%s} exec: IC_IALLU_ENC\n", false, 0, "");
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: invalidating instruction cache", kCls,
          __func__, __LINE__, get_name(), err_name(rc));
  return rc;
}

int ARM64cpu_t::_invalidate_icache_vaddr(uint64_t va) {
  int rc = cache_line_op(0xD50B7521, "{%s} exec: IC_IVAU_X1_ENC\n", true, va, "vaddr");
  if (rc != 0)
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: invalidating icache vaddr: 0x%llX", kCls,
          __func__, __LINE__, get_name(), err_name(rc), static_cast<unsigned long long>(va));
  return rc;
}

int ARM64cpu_t::_clean_l2cache_setway(unsigned, unsigned) { return ZANDOR_ERR_NOTSUPPORTED; }

// Reads the shape of the L1 caches, which the set and way operations need. CSSELR chooses which
// cache CCSIDR describes, 0 for L1 data and 1 for L1 instruction, and the ISB after each choice is
// needed for the next read to see it. On failure the flag stays clear, so the next _collect_hw
// tries again.
void ARM64cpu_t::_init_params() {
  unsigned prev = m_exception_level;
  uint64_t clidr = 0, ccs[2] = {};
  int rc = _a64cpu_raise_el_hw("_init_params", 1);
  if (rc == 0) rc = _a64cpu_read_sysreg_hw(kIdClidr, &clidr, m_current_rw_is_64, "CLIDR");
  if (rc == 0) rc = _a64cpu_write_sysreg_hw(kIdCsselr, 0, m_current_rw_is_64, "L1 dcache");
  if (rc == 0) rc = _synchronize_context();
  if (rc == 0) rc = _a64cpu_read_sysreg_hw(kIdCcsidr, &ccs[0], m_current_rw_is_64, "CCSIDR");
  if (rc == 0) rc = _a64cpu_write_sysreg_hw(kIdCsselr, 1, m_current_rw_is_64, "L1 icache");
  if (rc == 0) rc = _synchronize_context();
  if (rc == 0) rc = _a64cpu_read_sysreg_hw(kIdCcsidr, &ccs[1], m_current_rw_is_64, "CCSIDR");
  int r2 = _a64cpu_restore_el_and_spsr("_init_params", prev);
  if (rc == 0) rc = r2;
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s@%d [%s]} Error %s: initializing cache parameters", kCls,
          __func__, __LINE__, get_name(), err_name(rc));
    return;
  }
  m_icache_levels = m_dcache_levels = 0;
  for (unsigned lvl = 1; lvl <= 7; lvl++) {
    // Three bits per level, ending at the first empty one: bit 0 for an instruction cache, bit 1
    // for a data cache. A CLIDR with low bits 0x23 has 3 at level 1 and 4, a unified cache, at
    // level 2; unified levels count for neither, so both results are 1.
    unsigned type = static_cast<unsigned>(clidr >> (3 * (lvl - 1))) & 7;
    if (type == 0) break;
    if (type & 1) m_icache_levels = lvl;
    if (type & 2) m_dcache_levels = lvl;
  }
  int* fields[2][5] = {
      {&m_l1d_lineshift, &m_l1d_linesize, &m_l1d_sets, &m_l1d_ways, &m_l1d_wayshift},
      {&m_l1i_lineshift, &m_l1i_linesize, &m_l1i_sets, &m_l1i_ways, &m_l1i_wayshift}};
  for (int k = 0; k < 2; k++) {
    // Line size is stored as log2 of the bytes less 4, sets and ways as the count less one.
    // 0xFE01A gives 64-byte lines, 128 sets and 4 ways, 32 KB in all. The way shift is log2 of the
    // ways rounded up, here 2; 3 ways would give 2 as well.
    unsigned c = static_cast<unsigned>(ccs[k]);
    int lineshift = static_cast<int>(c & 7) + 4;
    int sets = static_cast<int>((c >> 13) & 0x7FFF) + 1;
    int ways = static_cast<int>((c >> 3) & 0x3FF) + 1;
    int ws = 0;
    while (ws < 31 && (1 << ws) < ways) ws++;
    *fields[k][0] = lineshift;
    *fields[k][1] = 1 << lineshift;
    *fields[k][2] = sets;
    *fields[k][3] = ways;
    *fields[k][4] = ws;
  }
  // Set last, so the flag stands for a complete set of values.
  m_arm_flags |= ARMCPU_FLAG_CACHE_PARAMS;
  ZDlog(m_a64_logkey, ZDLOG_STD,
        "[%s] L1 dcache params initialized: line size %d bytes, sets %d, ways %d, wayshift %d, "
        "lineshift %d",
        get_name(), m_l1d_linesize, m_l1d_sets, m_l1d_ways, m_l1d_wayshift, m_l1d_lineshift);
  ZDlog(m_a64_logkey, ZDLOG_STD,
        "[%s] L1 icache params initialized: line size %d bytes, sets %d, ways %d, wayshift %d, "
        "lineshift %d",
        get_name(), m_l1i_linesize, m_l1i_sets, m_l1i_ways, m_l1i_wayshift, m_l1i_lineshift);
}
