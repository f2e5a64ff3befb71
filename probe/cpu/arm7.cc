// ARM7cpu_t: EmbeddedICE debug through scan lists.
#include "probe/cpu/arm7.h"

#include <stdio.h>
#include <string.h>

#include "platform/clock/clock.h"

namespace {

constexpr const char* kCpu = "CPU";
constexpr const char* kEice = "EICE";
constexpr uint64_t kEiceDom = ZDLOG_DOM_EICE;

// EmbeddedICE registers.
constexpr uint8_t kDbgCtrl = 0, kDbgStatus = 1, kDccCtrl = 4;
// Wait steps give up after this many device seconds.
constexpr int64_t kWaitS = 5;

// Scan list step kinds.
constexpr uint32_t kInsn = 1u << 31, kCapture = 1u << 30, kData = 1u << 29, kSlot = 1u << 28,
                   kFlag = 1u << 27, kBkpt = 1u << 26, kWait = 1u << 25;

constexpr uint32_t kNop = 0xE1A08008;  // MOV r8, r8

int command(ZDchip_t* chip, uint16_t code, uint32_t word, uint8_t b4, uint8_t b5, uint8_t out[8]) {
  if (chip == nullptr || chip->conn == nullptr) return ZANDOR_ERR_INVAL;
  uint8_t req[8] = {};
  memcpy(req, &word, 4);
  req[4] = b4;
  req[5] = b5;
  uint8_t rsp[8] = {};
  uint32_t got = 0;
  int rc =
      zandor_simple(chip->conn, code, chip->rec.handle, 0, req, sizeof req, rsp, sizeof rsp, &got);
  if (rc == 0) {
    // The response overwrites the payload in place.
    memcpy(req, rsp, got < sizeof req ? got : sizeof req);
    memcpy(out, req, 8);
  }
  return rc;
}

}  // namespace

extern "C" {

int ZDarm7_dbgscan(ZDchip_t* chip, uint8_t flag, uint32_t in, uint32_t* status, uint32_t* out,
                   uint8_t breakpt) {
  uint8_t r[8];
  int rc = command(chip, 0x3000, in, flag, breakpt, r);
  if (rc != 0) return rc;
  if (status != nullptr) *status = r[4];
  if (out != nullptr) memcpy(out, r, 4);
  return 0;
}

int ZDarm7_dbgread(ZDchip_t* chip, uint8_t reg, uint32_t* value) {
  uint8_t r[8];
  int rc = command(chip, 0x3001, 0, reg, 0, r);
  if (rc == 0 && value != nullptr) memcpy(value, r, 4);
  return rc;
}

int ZDarm7_dbgwrite(ZDchip_t* chip, uint8_t reg, uint32_t value) {
  uint8_t r[8];
  return command(chip, 0x3001, value, reg, 0x80, r);
}

}  // extern "C"

namespace {

// Scan list helpers: an instruction, a data word, a store slot's value, a capture.
constexpr ARM7cpu_t::scan_s I(uint32_t w, uint32_t extra = 0) { return {kInsn | extra, w}; }
constexpr ARM7cpu_t::scan_s D(uint32_t w) { return {kData, w}; }
constexpr ARM7cpu_t::scan_s S(uint32_t slot) { return {kSlot | slot, 0}; }
constexpr ARM7cpu_t::scan_s C(uint32_t slot) { return {kCapture | slot, 0}; }
constexpr ARM7cpu_t::scan_s W() { return {kWait, 0}; }
constexpr ARM7cpu_t::scan_s END() { return {0, 0}; }

constexpr uint32_t kStm16 = 0xE800FFFF, kLdm16 = 0xE810FFFF, kStm1 = 0xE8000001, kLdm1 = 0xE8100001,
                   kMrsCpsr = 0xE10F0000, kMrsSpsr = 0xE14F0000, kMsrCpsr = 0xE129F000,
                   kStm2 = 0xE8006000, kStm7 = 0xE8007F00, kLdrR1 = 0xE4101000, kStmR1 = 0xE8000002,
                   kBack = 0xEAFFFFFB;

}  // namespace

// Save: r0-r15 and CPSR, then the banked registers of User, FIQ, Abort, IRQ, Undefined and
// Supervisor mode (r13-r14, FIQ r8-r14) and each exception mode's SPSR.
const ARM7cpu_t::scan_s ARM7cpu_t::arm7_scanlist_savestate[98] = {
    I(kNop), I(kStm16), I(kMrsCpsr), I(kStm1), C(0), C(1), C(2), C(3), C(4), C(5), C(6), C(7), C(8),
    C(9), C(10), C(11), C(12), C(13), C(14), C(15), I(kNop), I(kNop), C(16),
    // User
    I(kLdm1), I(kMsrCpsr), I(kStm2), D(0x10), D(0), I(kNop), I(kNop), C(17), C(18),
    // FIQ
    I(kLdm1), I(kMsrCpsr), I(kStm7), D(0x11), D(0), I(kMrsSpsr), I(kStm1), C(19), C(20), C(21),
    C(22), C(23), C(24), C(25), I(kNop), I(kNop), C(26),
    // Abort
    I(kLdm1), I(kMsrCpsr), I(kStm2), D(0x17), D(0), I(kMrsSpsr), I(kStm1), C(27), C(28), I(kNop),
    I(kNop), C(29),
    // IRQ
    I(kLdm1), I(kMsrCpsr), I(kStm2), D(0x12), D(0), I(kMrsSpsr), I(kStm1), C(30), C(31), I(kNop),
    I(kNop), C(32),
    // Undefined
    I(kLdm1), I(kMsrCpsr), I(kStm2), D(0x1B), D(0), I(kMrsSpsr), I(kStm1), C(33), C(34), I(kNop),
    I(kNop), C(35),
    // Supervisor
    I(kLdm1), I(kMsrCpsr), I(kStm2), D(0x13), D(0), I(kMrsSpsr), I(kStm1), C(36), C(37), I(kNop),
    I(kNop), C(38), END()};

// Restore: CPSR, then r0-r15, then back to the restart address at system speed.
const ARM7cpu_t::scan_s ARM7cpu_t::arm7_scanlist_restorestate[29] = {
    I(kLdm1), I(kMsrCpsr), I(kLdm16), S(16),   D(0),    I(kNop),        I(kNop),
    S(0),     S(1),        S(2),      S(3),    S(4),    S(5),           S(6),
    S(7),     S(8),        S(9),      S(10),   S(11),   S(12),          S(13),
    S(14),    S(15),       D(0),      I(kNop), I(kNop), I(kNop, kFlag), I(kBack, kBkpt),
    END()};

// One word: the address (slot 39) into r0, LDR r1, [r0] at system speed, r1 into slot 40
// and the CPSR after the access into slot 41.
const ARM7cpu_t::scan_s ARM7cpu_t::arm7_scanlist_memdump[19] = {
    I(kLdm1),         I(kNop), I(kNop),   S(39),   D(0),    I(kNop), I(kNop, kFlag),
    I(kLdrR1, kBkpt), W(),     I(kStmR1), I(kNop), I(kNop), C(40),   I(kMrsCpsr),
    I(kStm1),         I(kNop), I(kNop),   C(41),   END()};

ARM7cpu_t::ARM7cpu_t(ZDtgt_t* tgt, const char* name)
    : CPU_t(tgt, name), m_arm7_logkey("CPU.ARM7"), m_mode_regs(), m_regs() {
  for (int m = 0; m < 6; m++)
    for (int r = 0; r < 16; r++) m_mode_regs[m][r] = &m_regs[r];
  m_mode_regs[1][13] = &m_regs[36];
  m_mode_regs[1][14] = &m_regs[37];
  m_mode_regs[2][13] = &m_regs[27];
  m_mode_regs[2][14] = &m_regs[28];
  m_mode_regs[3][13] = &m_regs[33];
  m_mode_regs[3][14] = &m_regs[34];
  m_mode_regs[4][13] = &m_regs[30];
  m_mode_regs[4][14] = &m_regs[31];
  for (int r = 8; r <= 14; r++) m_mode_regs[5][r] = &m_regs[19 + r - 8];
  ZDlog(m_arm7_logkey, ZDLOG_STD, "%s constructed", get_name());
}

ARM7cpu_t::~ARM7cpu_t() = default;

uint16_t ARM7cpu_t::handle() const { return m_chip != nullptr ? m_chip->rec.handle : 0; }

int ARM7cpu_t::_runscanlist(const scan_s* list) {
  int rc = 0;
  uint8_t flag = 0;
  for (const scan_s* s = list; s->op != 0; s++) {
    uint32_t op = s->op;
    if (op & (kInsn | kData | kSlot)) {
      uint32_t word = s->value;
      if (op & kSlot) {
        unsigned k = op & 0xFF;
        word = m_regs[k].value;
        if (k < 39) m_regs[k].dirty = false;
      }
      flag = (op & kFlag) ? 1 : 0;
      rc = ZDarm7_dbgscan(m_chip, flag, word, nullptr, nullptr, (op & kBkpt) ? 1 : 0);
    } else if (op & kCapture) {
      uint32_t out = 0;
      rc = ZDarm7_dbgscan(m_chip, flag, 0, nullptr, &out, 0);
      unsigned k = op & 0xFF;
      if (rc == 0) {
        m_regs[k].value = out;
        if (k < 39) m_regs[k].valid = true;
      }
    } else if (op & kWait) {
      int64_t start = orv_monotonic_ns();
      for (;;) {
        uint32_t st = 0;
        rc = ZDarm7_dbgread(m_chip, kDbgStatus, &st);
        if (rc == 0 && (st & 1)) break;
        if (orv_monotonic_ns() - start >= kWaitS * 1000000000LL) {
          printf("[Timeout running ARM7 scan list]\n");
          fflush(stdout);
          return ZANDOR_ERR_TIMEOUT;
        }
        orv_sleep_ms(1);
      }
    }
  }
  return rc;
}

int ARM7cpu_t::_core_savestate() {
  int rc = _runscanlist(arm7_scanlist_savestate);
  m_regs[15].value -= 0x1C;
  return rc;
}

bool ARM7cpu_t::_init_hw() {
  memset(m_regs, 0, sizeof m_regs);
  ZDlog(kEice, kEiceDom, "EICE chip %x initialized\n", handle());
  uint32_t v = 0;
  int rc = ZDarm7_dbgread(m_chip, kDccCtrl, &v);
  ZDlog(kEice, kEiceDom, "DCCCTRL = %08X   res=%d\n", v, rc);
  v = 0;
  rc = ZDarm7_dbgread(m_chip, kDbgStatus, &v);
  ZDlog(kEice, kEiceDom, "DBGSTATUS = %08X   res=%d\n", v, rc);
  v = 0;
  rc = ZDarm7_dbgread(m_chip, kDbgCtrl, &v);
  ZDlog(kEice, kEiceDom, "DBGCTRL = %08X   res=%d\n", v, rc);
  return true;
}

int ARM7cpu_t::_status_hw(unsigned* st, unsigned* reset) {
  *reset = 0;
  uint32_t v = 0;
  if (ZDarm7_dbgread(m_chip, kDbgStatus, &v) != 0) {
    *st = ZDCPU_POWER_OFF;
    return 0;
  }
  *st = (v & 1) + 1;
  ZDlog(kEice, kEiceDom, "Chip %x Status = %d\n", handle(), static_cast<int>(*st));
  return 0;
}

int ARM7cpu_t::_halt_hw() {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} halting %s\n", "virtual int ARM7cpu_t::_halt_hw()", get_name());
  ZDlog(kEice, kEiceDom, "[HALT] Chip %x\n", handle());
  return ZDarm7_dbgwrite(m_chip, kDbgCtrl, 2);
}

int ARM7cpu_t::_collect_hw(int) {
  ZDlog(kEice, kEiceDom, "[COLLECT] Chip %x\n", handle());
  ZDarm7_dbgwrite(m_chip, kDbgCtrl, 5);
  uint32_t st = 0, status = 0, out = 0;
  ZDarm7_dbgread(m_chip, kDbgStatus, &st);
  ZDarm7_dbgscan(m_chip, 0, kNop, &status, &out, 0);
  ZDlog(kEice, kEiceDom, "[COLLECT] Halted. Status = %08X, DBGBREAK = %u\n", out, status);
  ZDarm7_dbgread(m_chip, kDbgStatus, &st);
  _runscanlist(arm7_scanlist_savestate);
  m_regs[15].value -= 0x1C;
  return 0;
}

int ARM7cpu_t::_resume_hw(bool step) {
  if (step) return ZANDOR_ERR_INVAL;
  ZDlog(kEice, kEiceDom, "[RESUME] Chip %x\n", handle());
  int rc = ZDarm7_dbgwrite(m_chip, kDbgCtrl, 0);
  if (rc != 0) return rc;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} %s resumed\n", "virtual int ARM7cpu_t::_resume_hw(bool)",
        get_name());
  return _flush_state_hw();
}

int ARM7cpu_t::_flush_state_hw() { return _runscanlist(arm7_scanlist_restorestate); }

int ARM7cpu_t::_is_halted(bool* halted) {
  uint32_t v = 0;
  int rc = ZDarm7_dbgread(m_chip, kDbgStatus, &v);
  if (rc == 0) *halted = (v & 1) != 0;
  return rc;
}

int ARM7cpu_t::read_register(int reg, uint64_t* v) {
  if (v == nullptr) return ZANDOR_ERR_INVAL;
  if (static_cast<uint32_t>(reg) >> 28) return ZANDOR_ERR_NOTSUPPORTED;
  int k = reg == 25 ? 16 : reg >= 0 && reg <= 15 ? reg : -1;
  if (k < 0) return ZANDOR_ERR_INVAL;
  *v = m_regs[k].value;
  ZDlog(kEice, kEiceDom, "[READ] %d -> %08x\n", reg, m_regs[k].value);
  return 0;
}

int ARM7cpu_t::write_register(int reg, uint64_t v) {
  if (v >> 32) return ZANDOR_ERR_NOMEM;
  ZDlog(kEice, kEiceDom, "[WRITE] %d -> %08X\n", reg, static_cast<unsigned>(v));
  if (static_cast<uint32_t>(reg) >> 28) return ZANDOR_ERR_NOTSUPPORTED;
  int k = reg == 25 ? 16 : reg >= 0 && reg <= 15 ? reg : -1;
  if (k < 0) return 0;  // accepted and ignored
  m_regs[k].value = static_cast<uint32_t>(v);
  m_regs[k].dirty = true;
  return 0;
}

int ARM7cpu_t::memory_read(uint64_t addr, unsigned* len, uint8_t* buf) {
  if (len == nullptr || buf == nullptr || *len % 4 != 0) return ZANDOR_ERR_INVAL;
  unsigned want = *len, done = 0;
  int rc = 0;
  while (done < want) {
    m_regs[39].value = static_cast<uint32_t>(addr + done);
    rc = _runscanlist(arm7_scanlist_memdump);
    if (rc != 0) break;
    memcpy(buf + done, &m_regs[40].value, 4);
    done += 4;
  }
  *len = done;
  return rc;
}

int ARM7cpu_t::memory_write(uint64_t, unsigned*, uint8_t*, int) { return ZANDOR_ERR_INVAL; }
int ARM7cpu_t::memory_write(uint64_t, unsigned*, uint8_t*, int, int) { return ZANDOR_ERR_INVAL; }
int ARM7cpu_t::hwbp_insert(uint64_t) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARM7cpu_t::hwbp_remove(int) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARM7cpu_t::hwwp_insert(uint64_t, unsigned, int) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARM7cpu_t::hwwp_remove(int) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARM7cpu_t::swbp_insert(uint64_t, int) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARM7cpu_t::swbp_remove(int) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARM7cpu_t::cache_op(cpu_cacheop_t, uint64_t, unsigned) { return ZANDOR_ERR_NOTSUPPORTED; }

int ARM7cpu_t::cpu_mode(const char** name, unsigned) {
  if (name == nullptr) return ZANDOR_ERR_INVAL;
  *name = "A32";
  return 0;
}
