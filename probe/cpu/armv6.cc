// ARMv6cpu_t: ARMv6 core debug through the scan chains of the core's JTAG TAP.
#include "probe/cpu/armv6.h"

#include "probe/core/chain.h"

namespace {

constexpr const char* kCpu = "CPU";

// Debug register offsets this interface reaches.
constexpr uint64_t kDidr = 0x000, kDtrrx = 0x080, kDscr = 0x088, kDtrtx = 0x08C;

// TAP instructions.
constexpr unsigned kExtest = 0x00, kScanN = 0x02, kRestart = 0x04, kHalt = 0x08, kIntest = 0x0C,
                   kItrsel = 0x1D;
// Scan chains.
constexpr unsigned kChainDidr = 0, kChainDscr = 1, kChainDtr = 5;
// Chains wider than 32 bits carry more than the data word: bit 32 is the ready flag on the DTR
// chain and the completion flag on the ITR chain. The upper 8 of the 40 DIDR bits are dropped when
// the value is narrowed.
constexpr int kScanNBits = 5, kDtrBits = 34, kItrBits = 33, kDidrBits = 40, kDscrBits = 32;
// The ready, completion and restarted polls give up after this many scans.
constexpr int kPollLimit = 1000;

// Reports a step's result and returns nothing, so callers test rc themselves to stop a sequence.
void v6_verify(int rc, const char* func, int line, const char* what) {
  ZDverify_code(kCpu, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] %s\n", "armv6.cc", func, line,
                ZDstrerror(rc), what);
}

}  // namespace

// A macro so that __func__ and __LINE__ name the failing call site. rc is evaluated once, so a
// call can be passed directly.
#define V6_VERIFY(rc, what) v6_verify((rc), __func__, __LINE__, (what))

// Entry i is i with its four bits reversed. reverse_byte also swaps the nibbles, so 0x02 becomes
// 0x40.
const uint8_t ARMv6cpu_t::_nib[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                      0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};

ARMv6cpu_t::ARMv6cpu_t(ZDtgt_t* tgt, const char* name)
    : ARM32cpu_t(tgt, name, 0), m_v6_logkey("CPU.ARMv6") {
  ZDlog(m_v6_logkey, ZDLOG_STD, "%s constructed", get_name());
  ZDlog(kCpu, ZDLOG_DOM_CPU, "\t\tARMv6 debug CPU xxx ID\n");
}

ARMv6cpu_t::~ARMv6cpu_t() = default;

unsigned ARMv6cpu_t::_get_type_hw() { return 5; }
unsigned ARMv6cpu_t::_get_arch_hw() { return 3; }
// This and the next method report success without any scan, so a caller that checks the result
// carries on.
int ARMv6cpu_t::_set_corenpdnrq(bool) { return 0; }
int ARMv6cpu_t::_set_dsccr_ndl(bool) { return 0; }
bool ARMv6cpu_t::_has_dtrmode() { return false; }

int ARMv6cpu_t::read_dcc(int*, unsigned*) {
  ZDlog(kCpu, ZDLOG_UOE, "%s: not supported.\n",
        "virtual int ARMv6cpu_t::read_dcc(int *, uint32_t *)");
  return ZANDOR_ERR_NOTSUPPORTED;
}

// Scan primitives. Values are kept with the chain's first bit in bit 0; on the wire every
// byte is reversed.

int ARMv6cpu_t::ir_scan(unsigned ir) {
  int len = m_chip != nullptr ? static_cast<int>(ZDchip_getinfo(m_chip, 3)) : 0;
  // Without a chip, or with a length that does not fit the four-byte buffer, the 5-bit instruction
  // length is used.
  if (len <= 0 || len > 32) len = 5;
  uint8_t b[4] = {};
  for (int i = 0; i < 4; i++) b[i] = reverse_byte(static_cast<uint8_t>(ir >> (8 * i)));
  return ZDjtag_irscan(m_conn, m_chip, len, b);
}

// Shifts nbits of in out while the chain's captured content comes back in the same scan. nbits
// must not exceed 64, the size of the buffers; out may be null when the content is not wanted.
int ARMv6cpu_t::dr_scan(int nbits, uint64_t in, uint64_t* out) {
  uint8_t tx[8] = {}, rx[8] = {};
  // Rounds up to whole bytes: 34 bits take 5.
  int bytes = (nbits + 7) / 8;
  for (int i = 0; i < bytes; i++) tx[i] = reverse_byte(static_cast<uint8_t>(in >> (8 * i)));
  int rc = ZDjtag_scan(m_conn, m_chip, nbits, tx, rx);
  if (out != nullptr) {
    *out = 0;
    for (int i = 0; i < bytes; i++) *out |= static_cast<uint64_t>(reverse_byte(rx[i])) << (8 * i);
    // Clears what lies above the chain in the last byte, 6 bits for a 34-bit scan. A 64-bit scan
    // skips this because shifting by 64 is undefined.
    if (nbits < 64) *out &= (1ULL << nbits) - 1;
  }
  return rc;
}

// Reads a chain without supplying data to shift in. Unlike dr_scan, out must not be null.
int ARMv6cpu_t::dr_scanout(int nbits, uint64_t* out) {
  uint8_t rx[8] = {};
  int bytes = (nbits + 7) / 8;
  int rc = ZDjtag_scanout(m_conn, m_chip, nbits, rx, 0);
  *out = 0;
  for (int i = 0; i < bytes; i++) *out |= static_cast<uint64_t>(reverse_byte(rx[i])) << (8 * i);
  if (nbits < 64) *out &= (1ULL << nbits) - 1;
  return rc;
}

// SCAN_N, the chain number, then INTEST or EXTEST.
int ARMv6cpu_t::select_chain(unsigned chain, unsigned ir, const char* scan_n_what,
                             const char* chain_what, const char* ir_what) {
  // The order matters: SCAN_N makes the next data scan choose the chain, and only after the
  // instruction is replaced do data scans reach that chain. The chain stays selected afterwards,
  // so callers can poll with data scans alone.
  int rc = ir_scan(kScanN);
  V6_VERIFY(rc, scan_n_what);
  if (rc != 0) return rc;
  rc = dr_scan(kScanNBits, chain, nullptr);
  V6_VERIFY(rc, chain_what);
  if (rc != 0) return rc;
  rc = ir_scan(ir);
  V6_VERIFY(rc, ir_what);
  return rc;
}

// Selects the chain for the offset and reads it. *value is written only on success; an offset
// without a chain is refused before any scan.
int ARMv6cpu_t::_read_internal(uint64_t offset, unsigned* value) {
  uint64_t v = 0;
  int rc;
  if (offset == kDtrtx) {
    rc = select_chain(kChainDtr, kIntest, "doing IR scan (DTRTX SCAN_N)", "doing JTAG scan (DTRTX)",
                      "doing IR scan (DTRTX INTEST)");
    if (rc != 0) return rc;
    for (int i = 0;; i++) {
      // Tested before the scan, so at most kPollLimit scans are made.
      if (i == kPollLimit) return ZANDOR_ERR_TIMEOUT;
      rc = dr_scan(kDtrBits, 0, &v);
      V6_VERIFY(rc, "doing JTAG scan");
      if (rc != 0) return rc;
      // The flag and the data word arrive in the same scan, so v already holds the word when the
      // loop ends. Three scans that are not ready mean the fourth delivers it.
      if (v & (1ULL << 32)) break;
    }
  } else if (offset == kDscr) {
    rc = select_chain(kChainDscr, kIntest, "doing IR scan (DSCR SCAN_N)", "doing JTAG scan (DSCR)",
                      "doing IR scan (DSCR INTEST)");
    if (rc != 0) return rc;
    rc = dr_scanout(kDscrBits, &v);
    V6_VERIFY(rc, "scanning out (DSCR)");
    if (rc != 0) return rc;
  } else if (offset == kDidr) {
    rc = select_chain(kChainDidr, kIntest, "doing IR scan (DIDR SCAN_N)", "doing JTAG scan (DIDR)",
                      "doing IR scan (DIDR INTEST)");
    if (rc != 0) return rc;
    rc = dr_scanout(kDidrBits, &v);
    V6_VERIFY(rc, "scanning out (DIDR)");
    if (rc != 0) return rc;
  } else {
    return ZANDOR_ERR_BADPARAM;
  }
  *value = static_cast<unsigned>(v);
  return 0;
}

int ARMv6cpu_t::_write_internal(uint64_t offset, unsigned value) {
  int rc;
  if (offset == kDtrrx) {
    rc = select_chain(kChainDtr, kExtest, "doing IR scan (DTRRX SCAN_N)", "doing JTAG scan (DTRRX)",
                      "doing IR scan (DTRRX EXTEST)");
    if (rc != 0) return rc;
    for (int i = 0;; i++) {
      if (i == kPollLimit) return ZANDOR_ERR_TIMEOUT;
      uint64_t got = 0;
      // Each attempt shifts the same value again, and the bits coming back tell whether this
      // attempt was accepted. Bit 32 clear means it was not, so the word has to be sent once more.
      rc = dr_scan(kDtrBits, value, &got);
      V6_VERIFY(rc, "doing JTAG scan (DTRRX data)");
      if (rc != 0) return rc;
      if (got & (1ULL << 32)) return 0;
    }
  }
  if (offset == kDscr) {
    rc = select_chain(kChainDscr, kExtest, "doing IR scan (DSCR SCAN_N)", "doing JTAG scan (DSCR)",
                      "doing IR scan (DSCR EXTEST)");
    if (rc != 0) return rc;
    // The DSCR chain is exactly 32 bits with no ready flag, so one scan completes the write.
    rc = dr_scan(kDscrBits, value, nullptr);
    V6_VERIFY(rc, "doing JTAG scan (DSCR data)");
    return rc;
  }
  return ZANDOR_ERR_BADPARAM;
}

int ARMv6cpu_t::_read_dap(uint64_t offset, unsigned* buf, int count) {
  if (offset >> 32) return ZANDOR_ERR_BADPARAM;
  _rw_preflight(offset);
  // Every item goes to the same offset: count repeats the access to one register rather than
  // walking through successive ones. On failure, the items before it are already in buf.
  for (int i = 0; i < count; i++) {
    int rc = _read_internal(offset, &buf[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

int ARMv6cpu_t::_write_dap(uint64_t offset, unsigned* buf, int count) {
  if (offset >> 32) return ZANDOR_ERR_BADPARAM;
  _rw_preflight(offset);
  // As with reads, the offset stays fixed. Words sent before a failure are not taken back.
  for (int i = 0; i < count; i++) {
    int rc = _write_internal(offset, buf[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

int ARMv6cpu_t::_exec(unsigned instruction) {
  // ITRSEL reaches the instruction chain by itself, so no SCAN_N is needed. It also replaces the
  // loaded instruction, so a later DTR access has to select its chain again.
  int rc = ir_scan(kItrsel);
  V6_VERIFY(rc, "doing IR scan");
  if (rc != 0) return rc;
  rc = dr_scan(kItrBits, instruction, nullptr);
  V6_VERIFY(rc, "doing JTAG scan");
  if (rc != 0) return rc;
  // The scan only loads the instruction; passing through Run-Test/Idle makes the core execute it.
  // Without this step the poll below would wait for something never started.
  rc = ZDjtag_gotorti(m_conn, m_chip);
  V6_VERIFY(rc, "going to RTI");
  if (rc != 0) return rc;
  for (int i = 0; i < kPollLimit; i++) {
    uint64_t v = 0;
    rc = dr_scanout(kItrBits, &v);
    V6_VERIFY(rc, "scanning out");
    if (rc != 0) return rc;
    // Bit 32 reports completion, not success: an aborted load still has to be detected separately.
    if (v & (1ULL << 32)) return 0;
  }
  return ZANDOR_ERR_TIMEOUT;
}

// Issues the request and returns without polling DSCR, so success does not yet prove that the core
// has stopped.
int ARMv6cpu_t::_halt_hw() {
  ZDlog(kCpu, ZDLOG_STD, "{%s} halting %s\n", "virtual int ARMv6cpu_t::_halt_hw()", get_name());
  int rc = ir_scan(kHalt);
  V6_VERIFY(rc, "doing IR scan");
  if (rc != 0) return rc;
  rc = ZDjtag_gotorti(m_conn, m_chip);
  V6_VERIFY(rc, "going to RTI");
  return rc;
}

int ARMv6cpu_t::_resume_hw(bool step) {
  // Refused before the flush, so a step request leaves the core and the cached registers
  // untouched.
  if (step) return ZANDOR_ERR_NOTSUPPORTED;
  // The register cache (and the r0/r1 the debugger's own instructions used) goes back
  // before the core runs.
  V6_VERIFY(_flush_state_hw(), "flushing state");
  int rc = ir_scan(kRestart);
  V6_VERIFY(rc, "doing IR scan");
  if (rc != 0) return rc;
  // RESTART takes effect here. The DSCR reads below load other TAP instructions, so they must come
  // after it.
  rc = ZDjtag_gotorti(m_conn, m_chip);
  V6_VERIFY(rc, "going to RTI");
  if (rc != 0) return rc;
  for (int i = 0;; i++) {
    if (i == kPollLimit) return ZANDOR_ERR_TIMEOUT;
    unsigned d = 0;
    rc = _read_internal(kDscr, &d);
    V6_VERIFY(rc, "reading DSCR");
    if (rc != 0) return rc;
    // Bit 1 of DSCR is the restarted flag; a running core reads 2 in the low two bits.
    if (d & 2) break;
  }
  ZDlog(kCpu, ZDLOG_STD, "{%s} %s resumed\n", "virtual int ARMv6cpu_t::_resume_hw(bool)",
        get_name());
  return 0;
}
