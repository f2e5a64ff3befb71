// ARMv7mcpu_t: Cortex-M core debug, comparators, software breakpoints and caches.
#include "probe/cpu/cortexm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* kCpu = "CPU";
constexpr const char* kCache = "CACHE";
constexpr const char* kSelf = "ARMv7mcpu_t";

// System Control Space offsets from the core's debug base.
constexpr uint64_t kCpuid = 0xD00, kDfsr = 0xD30, kClidr = 0xD78, kCcsidr = 0xD80, kCsselr = 0xD84,
                   kCpacr = 0xD88, kDhcsr = 0xDF0, kDcrsr = 0xDF4, kDcrdr = 0xDF8, kDemcr = 0xDFC;
constexpr uint64_t kIciallu = 0xF50, kIcimvau = 0xF58, kDcimvac = 0xF5C, kDccmvac = 0xF68,
                   kDccsw = 0xF6C, kDccimvac = 0xF70, kDccisw = 0xF74;
// Absolute addresses of the breakpoint unit and the DWT.
constexpr uint64_t kFpCtrl = 0xE0002000, kFpComp = 0xE0002008;
constexpr uint64_t kDwtCtrl = 0xE0001000, kDwtComp = 0xE0001020, kDwtMask = 0xE0001024,
                   kDwtFunc = 0xE0001028;

constexpr uint32_t kDhcsrKey = 0xA05F0000;
constexpr uint32_t kSResetSt = 1u << 25, kSHalt = 1u << 17;
constexpr uint32_t kDfsrBkpt = 2, kDfsrDwt = 4, kDfsrVcatch = 8;

// DWT_FUNCTION values for read, write, read or write.
constexpr uint32_t m_wptype_map[3] = {5, 6, 7};

bool fpu_reg(int n) { return n == 33 || (n >= 64 && n <= 95); }

bool in_data_region(uint64_t a) {
  return (a >= 0x20000000 && a <= 0x3FFFFFFF) || (a >= 0x60000000 && a <= 0x7FFFFFFF);
}

int way_shift(int ways) {
  int n = 0;
  while (n < 31 && (1 << n) <= ways - 1) n++;
  return n;
}

}  // namespace

#define V7M_VERIFY(rc, fmt, ...)                                                              \
  ZDverify_code(kCpu, ZDLOG_LVL_ERROR, rc, fmt, "cortexm.cc", __func__, __LINE__, get_name(), \
                __VA_ARGS__)

ARMv7mcpu_t::ARMv7mcpu_t(ZDtgt_t* tgt, const char* name, unsigned partid)
    : ARMcpu_t(tgt, name, partid),
      m_v7m_logkey(nullptr),
      m_fpb_rev(0),
      m_map(nullptr),
      m_map_base(0),
      m_reg_valid(0),
      m_reg_dirty(0),
      m_regs(),
      m_xpsr(0),
      m_has_fpu(0),
      m_cache_types(0),
      m_core_type(3),
      m_core_arch(1),
      m_core_name("M3") {
  unsigned cpuid = 0;
  read_scs(kCpuid, &cpuid);
  unsigned part = (cpuid >> 4) & 0xfff;
  if (part == 0xC20 || part == 0xC60) {
    m_core_name = "M0";
    m_core_type = 7;
    m_core_arch = 4;
  } else if (part == 0xC24) {
    m_core_name = "M4";
    m_core_type = 9;
    m_core_arch = 7;
  } else if (part == 0xC27) {
    m_core_name = "M7";
    m_core_type = 16;
    m_core_arch = 7;
  }
  char key[64];
  snprintf(key, sizeof key, "CPU.ARMv7m%s", m_core_name);
  m_v7m_logkey = strdup(key);
  ZDlog(m_v7m_logkey != nullptr ? m_v7m_logkey : kCpu, ZDLOG_STD, "%s constructed", get_name());
}

ARMv7mcpu_t::~ARMv7mcpu_t() { free(m_v7m_logkey); }

int ARMv7mcpu_t::read_scs(uint64_t off, unsigned* v) { return _read_dap(off, v, 1); }
int ARMv7mcpu_t::write_scs(uint64_t off, unsigned v) { return _write_dap(off, &v, 1); }

int ARMv7mcpu_t::address_remap(uint64_t addr, uint64_t* out) {
  *out = addr;
  if (m_map == nullptr) return 0;
  const v7m_region_t* hit = nullptr;
  const v7m_region_t* r = m_map;
  for (; r->size != 0; r++) {
    if (addr >= r->start && addr - r->start < r->size) {
      hit = r;
      break;
    }
  }
  int rc = 0;
  if (hit != nullptr)
    *out = addr - hit->start + m_map_base + hit->offset;
  else
    rc = ZANDOR_ERR_NOMEM;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[M3XLAT] base=%llx in=%llx out=%llx ret=%d region=%s\n",
        static_cast<unsigned long long>(m_map_base), static_cast<unsigned long long>(addr),
        static_cast<unsigned long long>(*out), rc, hit != nullptr ? hit->name : r->name);
  return rc;
}

int ARMv7mcpu_t::read_abs(uint64_t addr, uint32_t* v) {
  uint64_t a = 0;
  int rc = address_remap(addr, &a);
  if (rc != 0) return rc;
  return ZDmemap_read(m_dap, a, v);
}

int ARMv7mcpu_t::write_abs(uint64_t addr, uint32_t v) {
  uint64_t a = 0;
  int rc = address_remap(addr, &a);
  if (rc != 0) return rc;
  return ZDmemap_write(m_dap, a, v);
}

unsigned ARMv7mcpu_t::_get_type_hw() { return m_core_type; }
unsigned ARMv7mcpu_t::_get_arch_hw() { return m_core_arch; }
uint64_t ARMv7mcpu_t::_max_address() { return 0xFFFFFFFFu; }

int ARMv7mcpu_t::translate(uint64_t va, uint64_t* pa, bool, int* attrs) {
  if (pa != nullptr) *pa = va;
  if (attrs != nullptr) *attrs = 0;
  return 0;
}

int ARMv7mcpu_t::cpu_mode(const char** name, unsigned) {
  if (name != nullptr) *name = "T32";
  return 0;
}

int ARMv7mcpu_t::read_dcc(int*, unsigned*) { return 0; }

int ARMv7mcpu_t::_init_demcr_val(unsigned* value) {
  unsigned demcr = 0;
  int rc = read_scs(kDemcr, &demcr);
  if (rc != 0) {
    ZDlog(m_v7m_logkey, ZDLOG_ERROR, "failed read from DEMCR - %s", ZDstrerror(rc));
    return rc;
  }
  *value = demcr | 0x01000000;
  ZDlog(m_v7m_logkey, ZDLOG_STATUS, "DEMCR: 0x%08X -> 0x%08X", demcr, *value);
  return 0;
}

bool ARMv7mcpu_t::_init_hw() {
  if (m_core_type == 9 || m_core_type == 16) {
    unsigned first = 0, back = 0;
    read_scs(kCpacr, &first);
    write_scs(kCpacr, first | 0x00F00000);
    if (read_scs(kCpacr, &back) == 0 && (back & 0x00F00000) == 0x00F00000) {
      m_has_fpu = 1;
      m_core_name = m_core_type == 9 ? "M4F" : "M7F";
    }
    write_scs(kCpacr, first);
  }
  unsigned dhcsr = 0;
  read_scs(kDhcsr, &dhcsr);
  write_scs(kDhcsr, kDhcsrKey | (dhcsr & 0xffff) | 1);
  write_abs(kFpCtrl, 3);
  unsigned v = 0;
  if (_init_demcr_val(&v) == 0) {
    int rc = write_scs(kDemcr, v);
    if (rc == 0)
      ZDlog(m_v7m_logkey, ZDLOG_STATUS, "successfully updated DEMCR");
    else
      ZDlog(m_v7m_logkey, ZDLOG_ERROR, "failed write of 0x%08X to DEMCR - %s", v, ZDstrerror(rc));
  }
  m_reg_valid = m_reg_dirty = 0;
  uint32_t fp = 0;
  if (read_abs(kFpCtrl, &fp) == 0) m_fpb_rev = static_cast<uint8_t>(fp >> 28);
  unsigned cpuid = 0;
  read_scs(kCpuid, &cpuid);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "     ARM %s debug CPU rev %d\n", m_core_name,
        static_cast<int>(cpuid & 0xf));
  ZDlog(kCpu, ZDLOG_DOM_CPU, "     ARM %s breakpoints: %u\n", m_core_name,
        m_bp_details != nullptr ? static_cast<unsigned>(m_num_bp) : 0u);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "     ARM %s watchpoints: %u\n", m_core_name,
        m_wp_details != nullptr ? static_cast<unsigned>(m_num_wp) : 0u);
  return true;
}

int ARMv7mcpu_t::_status_hw(unsigned* st, unsigned* reset) {
  *st = ZDCPU_RUN;
  *reset = 0;
  unsigned d = 0;
  int rc = read_scs(kDhcsr, &d);
  if (rc == 0 && (d & kSResetSt)) {
    *reset = 2;
    rc = read_scs(kDhcsr, &d);
    if (rc == 0 && (d & kSResetSt)) {
      *st = ZDCPU_RESET;
      return 0;
    }
  }
  if (rc == 0 && (d & kSHalt)) {
    unsigned dfsr = 0;
    rc = read_scs(kDfsr, &dfsr);
    if (rc == 0) {
      *st = (dfsr & kDfsrDwt)    ? ZDCPU_HARDWARE_WATCH
            : (dfsr & kDfsrBkpt) ? ZDCPU_HARDWARE_BREAK
                                 : ZDCPU_HALT;
      if (dfsr & kDfsrVcatch) *st = ZDCPU_VECTOR_CATCH;
    }
  }
  if (rc == ZANDOR_ERR_NOMEM) {
    *st = ZDCPU_POWER_OFF;
    *reset = 1;
    return 0;
  }
  return rc;
}

int ARMv7mcpu_t::_is_halted(bool* halted) {
  unsigned d = 0;
  int rc = read_scs(kDhcsr, &d);
  if (rc != 0) return rc;
  *halted = (d & kSHalt) != 0;
  return 0;
}

int ARMv7mcpu_t::_halt_hw() {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} halting %s\n", "virtual int ARMv7mcpu_t::_halt_hw()",
        get_name());
  return write_scs(kDhcsr, 0xA05F0003);
}

int ARMv7mcpu_t::_collect_hw(int) {
  unsigned dfsr = 0;
  read_scs(kDfsr, &dfsr);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[HALTED] dfsr = 0x%08x\n", dfsr);
  if (!(m_arm_flags & ARMCPU_FLAG_CACHE_PARAMS)) _init_params();
  uint64_t v = 0;
  read_register(25, &v);
  read_register(15, &v);
  return 0;
}

int ARMv7mcpu_t::_resume_hw(bool step) {
  _flush_state_hw();
  unsigned dfsr = 0;
  if (read_scs(kDfsr, &dfsr) == 0) write_scs(kDfsr, dfsr);
  if (step) {
    write_scs(kDhcsr, 0xA05F000F);
    write_scs(kDhcsr, 0xA05F000D);
  } else {
    write_scs(kDhcsr, 0xA05F0003);
    write_scs(kDhcsr, 0xA05F0001);
  }
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} %s resumed\n", "virtual int ARMv7mcpu_t::_resume_hw(bool)",
        get_name());
  return 0;
}

int ARMv7mcpu_t::direct_read(unsigned sel, uint32_t* v) {
  int rc = write_scs(kDcrsr, sel);
  if (rc != 0) return rc;
  unsigned d = 0;
  rc = read_scs(kDcrdr, &d);
  *v = d;
  return rc;
}

int ARMv7mcpu_t::direct_write(unsigned sel, uint32_t v) {
  int rc = write_scs(kDcrdr, v);
  if (rc != 0) return rc;
  return write_scs(kDcrsr, sel | 0x10000);
}

int ARMv7mcpu_t::read_register(int n, uint64_t* value) {
  if (value == nullptr) return ZANDOR_ERR_INVAL;
  uint32_t v = 0;
  int rc = 0;
  if (n == 17 || n == 18 || n == 20) {
    rc = direct_read(static_cast<unsigned>(n), &v);
  } else if (n == 25) {
    rc = direct_read(16, &v);
    if (rc == 0) m_xpsr = v;
  } else if (fpu_reg(n) && m_has_fpu) {
    rc = direct_read(static_cast<unsigned>(n), &v);
  } else if (n >= 0 && n <= 15) {
    if (!(m_reg_valid & (1u << n))) {
      rc = direct_read(static_cast<unsigned>(n), &v);
      if (rc == 0) {
        m_regs[n] = v;
        m_reg_valid |= 1u << n;
        m_reg_dirty &= ~(1u << n);
      }
    }
    if (rc == 0) v = m_regs[n];
  } else {
    *value = 0;
    return ZANDOR_ERR_INVAL;
  }
  if (rc != 0) {
    *value = 0;
    return rc;
  }
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[READ] %d -> %08x\n", n, v);
  *value = v;
  return 0;
}

int ARMv7mcpu_t::write_register(int n, uint64_t value) {
  if ((value >> 32) != 0) return ZANDOR_ERR_INVAL;
  n &= ~0x0F000000;
  return _update_register(n, static_cast<uint32_t>(value), false);
}

int ARMv7mcpu_t::_update_register(int n, uint32_t value, bool commit) {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[%s] %d -> %08x\n", commit ? "COMMIT" : "UPDATE", n, value);
  if (n == 17 || n == 18 || n == 20 || (fpu_reg(n) && m_has_fpu)) {
    direct_write(static_cast<unsigned>(n), value);
  } else if (n == 25) {
    m_xpsr = value;
    direct_write(16, value);
  } else if (n >= 0 && n <= 15) {
    m_regs[n] = value;
    m_reg_valid |= 1u << n;
    m_reg_dirty |= 1u << n;
    if (commit) {
      direct_write(static_cast<unsigned>(n), value);
      m_reg_dirty &= ~(1u << n);
    }
  } else {
    return ZANDOR_ERR_INVAL;
  }
  return 0;
}

int ARMv7mcpu_t::_flush_state_hw() {
  for (int n = 14; n >= 0; n--)
    if (m_reg_dirty & (1u << n)) _update_register(n, m_regs[n], true);
  _update_register(25, m_xpsr, true);
  _update_register(15, m_regs[15], true);
  m_reg_valid = m_reg_dirty = 0;
  return 0;
}

// Memory.

unsigned ARMv7mcpu_t::_memory_fast_unit() { return 4; }

int ARMv7mcpu_t::_memory_fastmode(uint64_t addr, unsigned len) {
  if (len >= 12) return 1;
  return (addr % 4 == 0 && len % 4 == 0) ? 1 : 0;
}

int ARMv7mcpu_t::_memory_set_base(uint64_t) { return 0; }

int ARMv7mcpu_t::_read_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf) {
  uint64_t a = 0;
  int rc = address_remap(addr, &a);
  if (rc != 0) {
    *len = 0;
    return rc;
  }
  if (m_cache_types != 0 && in_data_region(addr))
    _iterate_v7m_cacheop_write(kDccmvac, addr, *len, static_cast<unsigned>(m_l1d_linesize));
  uint32_t count = *len;
  rc = ZDmemap_readvals(m_dap, a, buf, 1, &count, 0);
  *len = count;
  return rc;
}

int ARMv7mcpu_t::_read_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) {
  uint64_t a = 0;
  int rc = address_remap(addr, &a);
  if (rc != 0) {
    *len = 0;
    return rc;
  }
  if (m_cache_types != 0 && in_data_region(addr))
    _iterate_v7m_cacheop_write(kDccmvac, addr, *len, static_cast<unsigned>(m_l1d_linesize));
  uint32_t count = *len / 4;
  rc = ZDmemap_readvals(m_dap, a, buf, 4, &count, 0);
  *len = count * 4;
  return rc;
}

int ARMv7mcpu_t::_write_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf, int width) {
  uint64_t a = 0;
  int rc = address_remap(addr, &a);
  if (rc != 0) {
    *len = 0;
    return rc;
  }
  int w = width < 2 ? 1 : width;
  if (w > 1 && (*len == 0 || *len % static_cast<unsigned>(w) != 0)) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] length=%u when width=%d", kSelf,
          "_write_memory_slow", get_name(), *len, width);
    *len = 0;
    return ZANDOR_ERR_INVAL;
  }
  unsigned in = *len;
  uint32_t count = in / static_cast<unsigned>(w);
  rc = ZDmemap_writevals(m_dap, a, buf, w, &count, 0);
  *len = count * static_cast<unsigned>(w);
  ZDlog(kCpu, ZDLOG_DOM_CPU,
        "{%s::%s} address=0x%08llX, length(in)=%d, width=%d, length(out)=%d, result=%s\n", kSelf,
        "_write_memory_slow", static_cast<unsigned long long>(addr), static_cast<int>(in), width,
        static_cast<int>(*len), ZDstrerror(rc));
  if (m_cache_types != 0 && *len != 0) {
    if (addr < 0x20000000)
      _iterate_v7m_cacheop_write(kIcimvau, addr, *len, static_cast<unsigned>(m_l1i_linesize));
    else if ((addr <= 0x3FFFFFFF) || (addr >= 0x60000000 && addr <= 0x9FFFFFFF))
      _iterate_v7m_cacheop_write(kDcimvac, addr, *len, static_cast<unsigned>(m_l1d_linesize));
  }
  return rc;
}

int ARMv7mcpu_t::_write_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) {
  uint64_t a = 0;
  int rc = address_remap(addr, &a);
  if (rc != 0) {
    *len = 0;
    return rc;
  }
  uint32_t n = *len;
  rc = ZDmemap_writememblock(m_dap, a, &n, buf);
  *len = n;
  if (m_cache_types != 0 && *len != 0) {
    if (addr < 0x20000000)
      _iterate_v7m_cacheop_write(kIcimvau, addr, *len, static_cast<unsigned>(m_l1i_linesize));
    else if ((addr <= 0x3FFFFFFF) || (addr >= 0x60000000 && addr <= 0x9FFFFFFF))
      _iterate_v7m_cacheop_write(kDcimvac, addr, *len, static_cast<unsigned>(m_l1d_linesize));
  }
  return rc;
}

// Breakpoints and watchpoints.

int ARMv7mcpu_t::_get_num_hwbp_hw(int* n) {
  uint32_t fp = 0;
  int rc = read_abs(kFpCtrl, &fp);
  if (rc != 0) return rc;
  int count = static_cast<int>((fp >> 4) & 0xf);
  if (m_core_arch == 1 || m_core_arch == 7) count |= static_cast<int>(((fp >> 12) & 3) << 4);
  *n = count;
  return 0;
}

int ARMv7mcpu_t::_get_num_hwwp_hw(int* n) {
  uint32_t c = 0;
  int rc = read_abs(kDwtCtrl, &c);
  if (rc != 0) return rc;
  *n = static_cast<int>(c >> 28);
  return 0;
}

int ARMv7mcpu_t::_setup_bp(bpwp_info_t* rec, int* kind) {
  uint32_t comp = 0;
  int rc = read_abs(kFpComp + 4ULL * static_cast<unsigned>(rec->index), &comp);
  if (rc != 0) return rc;
  if (!(comp & 1)) {
    *kind = 0;
    rec->enabled = false;
    return 0;
  }
  rec->word1 = 2;
  if (m_fpb_rev == 0) {
    uint64_t a = comp & 0x1FFFFFFC;
    if ((comp >> 30) == 2) a += 2;
    rec->address = a;
  } else {
    rec->address = comp & 0xFFFFFFFE;
  }
  *kind = 1;
  rec->enabled = true;
  return 0;
}

int ARMv7mcpu_t::_insert_breakpoint(bpwp_info_t* rec, uint64_t addr) {
  uint32_t value;
  if (m_fpb_rev == 0) {
    // A version-1 unit compares code addresses only.
    if (addr >= 0x20000000) return ZANDOR_ERR_INVAL;
    value = (static_cast<uint32_t>(addr) & 0x1FFFFFFC) | ((addr & 2) ? 0x80000000u : 0x40000000u);
  } else {
    if ((addr >> 32) != 0) return ZANDOR_ERR_INVAL;
    value = static_cast<uint32_t>(addr) & 0x7FFFFFFE;
  }
  int rc = write_abs(kFpComp + 4ULL * static_cast<unsigned>(rec->index), value | 1);
  rec->address = addr & ~1ULL;
  rec->word1 = 2;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[INSBP] bp%d addr=%08llx fpr=%08X\n", rec->index,
        static_cast<unsigned long long>(rec->address), value);
  return rc;
}

int ARMv7mcpu_t::_remove_breakpoint(int i) {
  int rc = write_abs(kFpComp + 4ULL * static_cast<unsigned>(i), 0);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[REMBP] bp%d\n", i);
  return rc;
}

int ARMv7mcpu_t::_setup_wp(bpwp_info_t* rec, int* kind) {
  uint64_t n = static_cast<unsigned>(rec->index);
  uint32_t func = 0, mask = 0, comp = 0;
  int rc = read_abs(kDwtFunc + 16 * n, &func);
  V7M_VERIFY(rc, "{%s:%s@%d} [%s] Read DWT Func %u\n", static_cast<unsigned>(n));
  if (rc != 0) return rc;
  func &= 0xf;
  if (func == 0) {
    *kind = 0;
    rec->enabled = false;
    return 0;
  }
  if (func >= 5 && func <= 7) rec->word2 = func - 5;
  rc = read_abs(kDwtMask + 16 * n, &mask);
  V7M_VERIFY(rc, "{%s:%s@%d} [%s] Read DWT Mask %u\n", static_cast<unsigned>(n));
  if (rc != 0) return rc;
  rc = read_abs(kDwtComp + 16 * n, &comp);
  V7M_VERIFY(rc, "{%s:%s@%d} [%s] Read DWT Comp %u\n", static_cast<unsigned>(n));
  if (rc != 0) return rc;
  mask &= 0x1f;
  rec->word1 = 1u << mask;
  rec->address = comp;
  rec->enabled = true;
  *kind = 1;
  if (comp & (rec->word1 - 1))
    ZDlog(kCpu, ZDLOG_WARN, "WP Settings incorrect: wp%d addr=%08x mask=%08X\n", rec->index, comp,
          mask);
  return 0;
}

int ARMv7mcpu_t::_insert_watchpoint(bpwp_info_t* rec, uint64_t addr, unsigned len, int rdwr) {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[INSWP] 0x%08llx wp%d rdwr=%X\n",
        static_cast<unsigned long long>(addr), rec->index, static_cast<unsigned>(rdwr));
  uint32_t mask = (addr & 1) ? 0 : (addr & 2) ? 1 : 2;
  // The comparator watches the aligned size only: a longer range cannot be honoured.
  if (len > (1u << mask) || (addr >> 32) != 0 || rdwr < 0 || rdwr > 2) return ZANDOR_ERR_INVAL;
  uint64_t n = static_cast<unsigned>(rec->index);
  int rc = write_abs(kDwtComp + 16 * n, static_cast<uint32_t>(addr));
  V7M_VERIFY(rc, "{%s:%s@%d} [%s] Read DWT Comp %u\n", static_cast<unsigned>(n));
  if (rc != 0) return rc;
  rc = write_abs(kDwtMask + 16 * n, mask);
  V7M_VERIFY(rc, "{%s:%s@%d} [%s] Read DWT Mask %u\n", static_cast<unsigned>(n));
  if (rc != 0) return rc;
  rec->word2 = static_cast<uint32_t>(rdwr);
  rec->address = addr;
  rec->word1 = 1u << mask;
  rc = write_abs(kDwtFunc + 16 * n, m_wptype_map[rdwr]);
  V7M_VERIFY(rc, "{%s:%s@%d} [%s] Read DWT Func %u\n", static_cast<unsigned>(n));
  return rc;
}

int ARMv7mcpu_t::_remove_watchpoint(int i) {
  write_abs(kDwtFunc + 16ULL * static_cast<unsigned>(i), 0);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[REMWP] wp%d\n", i);
  return 0;
}

int ARMv7mcpu_t::_set_bpwp(int op, bpwp_info_t* rec) {
  switch (op) {
    case ZANDOR_BPWP_BP_ENABLE: {
      int rc = _insert_breakpoint(rec, rec->address);
      if (rc == 0) rec->enabled = true;
      return rc;
    }
    case ZANDOR_BPWP_BP_DISABLE: {
      int rc = _remove_breakpoint(rec->index);
      rec->enabled = false;
      return rc;
    }
    case ZANDOR_BPWP_WP_ENABLE:
    case ZANDOR_BPWP_WP_DISABLE: {
      uint64_t at = kDwtFunc + 16ULL * static_cast<unsigned>(rec->index);
      uint32_t f = 0;
      int rc = read_abs(at, &f);
      if (rc != 0) return rc;
      bool on = op == ZANDOR_BPWP_WP_ENABLE;
      f &= ~0xfu;
      if (on) f |= m_wptype_map[rec->word2 < 3 ? rec->word2 : 2];
      rec->enabled = on;
      return write_abs(at, f);
    }
    default:
      return ZANDOR_ERR_INVAL;
  }
}

int ARMv7mcpu_t::_software_breakpoint(unsigned* size, unsigned* insn) {
  *size = 2;
  *insn = 0xBE00;
  return 0;
}

int ARMv7mcpu_t::_write_executable_memory(bpwp_info_t* rec) {
  uint64_t aligned = rec->address & ~3ULL;
  uint32_t old = 0, nw = 0, saved = 0;
  unsigned len = 4;
  const char* msg = "SUCCESS";
  int rc = memory_read(aligned, &len, reinterpret_cast<uint8_t*>(&old));
  if (rc == 0 && len != 4) rc = ZANDOR_ERR_FAILURE;
  if (rc != 0) {
    msg = "failed to read memory";
  } else {
    uint32_t half = rec->word3 & 0xffff;
    if (!(rec->address & 2)) {
      nw = (old & 0xffff0000u) | half;
      saved = old & 0xffff;
    } else {
      nw = (old & 0xffff) | (half << 16);
      saved = old >> 16;
    }
    len = 4;
    rc = memory_write(aligned, &len, reinterpret_cast<uint8_t*>(&nw), 0);
    if (rc == 0 && len != 4) rc = ZANDOR_ERR_FAILURE;
    if (rc == 0)
      rec->word3 = saved;
    else
      msg = "failed write memory";
  }
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "Aligned Address: %llx", static_cast<unsigned long long>(aligned));
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "Original Content: 0x%08x", old);
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "Modified Word To Write: 0x%08x", nw);
  }
  ZDlog(kCpu, rc != 0 ? ZDLOG_LVL_ERROR : ZDLOG_STD,
        "{%s::%s} [%s] %s [VA=0x%016llX, bp-index=%d size=%d saved data=0x%08x] returning %d (%s)",
        kSelf, "_write_executable_memory", get_name(), msg,
        static_cast<unsigned long long>(rec->address), rec->index, static_cast<int>(rec->word1),
        rec->word3, rc, ZDstrerror(rc));
  return rc;
}

// Caches.

int ARMv7mcpu_t::_iterate_v7m_cacheop_write(uint64_t reg, uint64_t addr, unsigned len,
                                            unsigned line) {
  if (line == 0) return 0;
  unsigned writes = len / line + 1;
  for (unsigned i = 0; i < writes; i++) {
    int rc = write_scs(reg, static_cast<unsigned>(addr + static_cast<uint64_t>(i) * line));
    if (rc != 0) return rc;
  }
  return 0;
}

int ARMv7mcpu_t::_clean_dcache_setway(unsigned set, unsigned way) {
  if (!(m_cache_types & 2)) return ZANDOR_ERR_NOTSUPPORTED;
  return write_scs(
      kDccsw, (set << m_l1d_lineshift) | (m_l1d_wayshift > 0 ? way << (32 - m_l1d_wayshift) : 0));
}

int ARMv7mcpu_t::_clean_invalidate_dcache_setway(unsigned set, unsigned way) {
  if (!(m_cache_types & 2)) return ZANDOR_ERR_NOTSUPPORTED;
  return write_scs(
      kDccisw, (set << m_l1d_lineshift) | (m_l1d_wayshift > 0 ? way << (32 - m_l1d_wayshift) : 0));
}

int ARMv7mcpu_t::_clean_dcache_vaddr(uint64_t va) {
  if ((va >> 32) != 0) return ZANDOR_ERR_BADPARAM;
  if (!(m_cache_types & 2)) return ZANDOR_ERR_NOTSUPPORTED;
  return write_scs(kDccmvac, static_cast<unsigned>(va));
}

int ARMv7mcpu_t::_clean_invalidate_dcache_vaddr(uint64_t va) {
  if ((va >> 32) != 0) return ZANDOR_ERR_BADPARAM;
  if (!(m_cache_types & 2)) return ZANDOR_ERR_NOTSUPPORTED;
  return write_scs(kDccimvac, static_cast<unsigned>(va));
}

int ARMv7mcpu_t::_invalidate_icache_all() {
  if (!(m_cache_types & 1)) return ZANDOR_ERR_NOTSUPPORTED;
  return write_scs(kIciallu, 0);
}

int ARMv7mcpu_t::_invalidate_icache_vaddr(uint64_t va) {
  if ((va >> 32) != 0) return ZANDOR_ERR_BADPARAM;
  if (!(m_cache_types & 1)) return ZANDOR_ERR_NOTSUPPORTED;
  return write_scs(kIcimvau, static_cast<unsigned>(va));
}

int ARMv7mcpu_t::_clean_l2cache_setway(unsigned set, unsigned way) {
  if (!(m_cache_types & 0x20)) return ZANDOR_ERR_NOTSUPPORTED;
  unsigned wsh = m_l2_wayshift > 0 ? 32u - static_cast<unsigned>(m_l2_wayshift) : 0u;
  ZDlog(kCache, ZDLOG_LVL_RAW, "{%s} set=%u (sh=%u), way=%u (sh=%u)", "_clean_l2cache_setway", set,
        static_cast<unsigned>(m_l2_lineshift), way, wsh);
  return write_scs(kDccsw, (set << m_l2_lineshift) | (m_l2_wayshift > 0 ? way << wsh : 0) | 2);
}

int ARMv7mcpu_t::_check_abort() { return 0; }

void ARMv7mcpu_t::_init_params() {
  m_l1d_lineshift = m_l1d_linesize = m_l1d_wayshift = m_l1d_ways = m_l1d_sets = 0;
  m_l1i_lineshift = m_l1i_linesize = m_l1i_wayshift = m_l1i_ways = m_l1i_sets = 0;
  m_l2_lineshift = m_l2_linesize = m_l2_wayshift = m_l2_ways = m_l2_sets = 0;
  unsigned clidr = 0;
  read_scs(kClidr, &clidr);
  m_cache_types = clidr & 0x3f;
  if ((m_cache_types & 0x23) == 0) return;
  struct Level {
    unsigned bit, sel;
    const char* name;
    int *lineshift, *linesize, *wayshift, *ways, *sets;
  } levels[3] = {
      {0x20, 2, "L2", &m_l2_lineshift, &m_l2_linesize, &m_l2_wayshift, &m_l2_ways, &m_l2_sets},
      {0x2, 0, "L1-D", &m_l1d_lineshift, &m_l1d_linesize, &m_l1d_wayshift, &m_l1d_ways,
       &m_l1d_sets},
      {0x1, 1, "L1-I", &m_l1i_lineshift, &m_l1i_linesize, &m_l1i_wayshift, &m_l1i_ways,
       &m_l1i_sets},
  };
  for (const Level& l : levels) {
    if (!(m_cache_types & l.bit)) continue;
    int rc = write_scs(kCsselr, l.sel);
    ZDverify_code(kCpu, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] writing CSSELR[%s]\n", "cortexm.cc",
                  __func__, __LINE__, get_name(), l.name);
    unsigned cc = 0;
    rc = read_scs(kCcsidr, &cc);
    ZDverify_code(kCpu, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] reading CCSIDR[%s]\n", "cortexm.cc",
                  __func__, __LINE__, get_name(), l.name);
    *l.lineshift = static_cast<int>(cc & 7) + 4;
    *l.linesize = 1 << *l.lineshift;
    *l.sets = static_cast<int>((cc >> 13) & 0x7fff) + 1;
    *l.ways = static_cast<int>((cc >> 3) & 0x3ff) + 1;
    *l.wayshift = way_shift(*l.ways);
  }
  m_arm_flags |= ARMCPU_FLAG_CACHE_PARAMS;
  ZDlog(m_v7m_logkey, ZDLOG_STD,
        "[%s] L1 dcache params initialized: line size %d bytes, sets %d, ways %d, wayshift %d, "
        "lineshift %d",
        get_name(), m_l1d_linesize, m_l1d_sets, m_l1d_ways, m_l1d_wayshift, m_l1d_lineshift);
  ZDlog(m_v7m_logkey, ZDLOG_STD,
        "[%s] L1 icache params initialized: line size %d bytes, sets %d, ways %d, wayshift %d, "
        "lineshift %d",
        get_name(), m_l1i_linesize, m_l1i_sets, m_l1i_ways, m_l1i_wayshift, m_l1i_lineshift);
  ZDlog(m_v7m_logkey, ZDLOG_STD,
        "[%s] L2 cache params (when L2 via coproc): line size %d bytes, sets %d, ways %d, "
        "wayshift %d, lineshift %d",
        get_name(), m_l2_linesize, m_l2_sets, m_l2_ways, m_l2_wayshift, m_l2_lineshift);
}
