// CPU_t's break/watchpoint tables: hardware comparator slots (free, reserved, in use,
// enabled) with one record each, and a table of 32 software breakpoints whose instruction
// is swapped into memory.
#include <stdlib.h>

#include "probe/cpu/cpu.h"

namespace {
constexpr const char* kCpu = "CPU";
}  // namespace

bool CPU_t::_is_bpwp_initialized() {
  if (!m_bpwp_initted)
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] !bpwp_initted", "CPU_t", "_is_bpwp_initialized",
          get_name());
  return m_bpwp_initted;
}

void CPU_t::_init_bpwp() {
  int old_bp = m_num_bp, old_wp = m_num_wp;
  int rc = _get_num_hwbp_hw(&m_num_bp);
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] error (%s) getting number of HW BPs", "CPU_t",
          "_init_bpwp", get_name(), ZDstrerror(rc));
    m_num_bp = 0;
  }
  rc = _get_num_hwwp_hw(&m_num_wp);
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] error (%s) getting number of HW WPs", "CPU_t",
          "_init_bpwp", get_name(), ZDstrerror(rc));
    m_num_wp = 0;
  }
  // The masks hold one bit per slot: a count beyond 32 is not a comparator set we can track.
  if (m_num_bp < 0 || m_num_bp > 32) m_num_bp = 0;
  if (m_num_wp < 0 || m_num_wp > 32) m_num_wp = 0;
  if (m_bp_details != nullptr && m_num_bp != old_bp) {
    free(m_bp_details);
    m_bp_details = nullptr;
  }
  if (m_bp_details == nullptr && m_num_bp >= 1) {
    m_bp_details = static_cast<bpwp_info_t*>(calloc(m_num_bp, sizeof(bpwp_info_t)));
    ZDassert_bool(kCpu, ZDLOG_LVL_CRASH, m_bp_details != nullptr, "m_bp_details");
  }
  if (m_wp_details != nullptr && m_num_wp != old_wp) {
    free(m_wp_details);
    m_wp_details = nullptr;
  }
  if (m_wp_details == nullptr && m_num_wp >= 1) {
    m_wp_details = static_cast<bpwp_info_t*>(calloc(m_num_wp, sizeof(bpwp_info_t)));
    ZDassert_bool(kCpu, ZDLOG_LVL_CRASH, m_wp_details != nullptr, "m_wp_details");
  }
  // Every slot is classified afresh: what a slot was before a reset says nothing about it now.
  m_bp_avail = m_bp_enabled = m_bp_rsvd = 0;
  m_wp_avail = m_wp_enabled = m_wp_rsvd = 0;
  for (int i = 0; i < m_num_bp; i++) {
    m_bp_details[i].index = i;
    int kind = -1;
    _setup_bp(&m_bp_details[i], &kind);
    if (kind == 0) m_bp_avail |= 1 << i;
    if (kind == 1) m_bp_enabled |= 1 << i;
    if (kind == 2) m_bp_rsvd |= 1 << i;
  }
  for (int i = 0; i < m_num_wp; i++) {
    m_wp_details[i].index = i;
    int kind = -1;
    _setup_wp(&m_wp_details[i], &kind);
    if (kind == 0) m_wp_avail |= 1 << i;
    if (kind == 1) m_wp_enabled |= 1 << i;
    if (kind == 2) m_wp_rsvd |= 1 << i;
  }
  m_bpwp_initted = true;
}

int CPU_t::_find_bpwp(int which) {
  int n = which == 0 ? m_num_bp : m_num_wp;
  int avail = which == 0 ? m_bp_avail : m_wp_avail;
  for (int i = 0; i < n; i++)
    if (avail & (1 << i)) return i;
  return -1;
}

namespace {
bool in_use(int i, int n, int avail, int rsvd) {
  return i >= 0 && i < n && !(avail & (1 << i)) && !(rsvd & (1 << i));
}
}  // namespace

int CPU_t::hwbp_info(int i, bpwp_info_t* out) {
  if (!_is_bpwp_initialized()) return ZANDOR_ERR_INVAL;
  if (out != nullptr && in_use(i, m_num_bp, m_bp_avail, m_bp_rsvd)) *out = m_bp_details[i];
  return 0;
}

int CPU_t::hwwp_info(int i, bpwp_info_t* out) {
  if (!_is_bpwp_initialized()) return ZANDOR_ERR_INVAL;
  if (out != nullptr && in_use(i, m_num_wp, m_wp_avail, m_wp_rsvd)) *out = m_wp_details[i];
  return 0;
}

int CPU_t::hwbp_insert(uint64_t addr) {
  if (!_is_bpwp_initialized()) return ZANDOR_ERR_INVAL;
  int i = _find_bpwp(0);
  if (i < 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] BP_INSERT _find_bpwp(0) failed", "CPU_t",
          "hwbp_insert", get_name());
    return ZANDOR_ERR_INVAL;
  }
  int rc = _insert_breakpoint(&m_bp_details[i], addr);
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] BP_INSERT _insert_breakpoint[%d] failed (%s)",
          "CPU_t", "hwbp_insert", get_name(), i, ZDstrerror(rc));
    return rc;
  }
  m_bp_details[i].enabled = true;
  m_bp_enabled |= 1 << i;
  m_bp_avail &= ~(1 << i);
  return i;
}

int CPU_t::hwbp_remove(int i) { return remove_bpwp(i, false); }

int CPU_t::hwwp_insert(uint64_t addr, unsigned len, int rdwr) {
  if (!_is_bpwp_initialized()) return ZANDOR_ERR_INVAL;
  if (rdwr < 0 || rdwr >= ZANDOR_WP_KINDS) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] WP_INSERT rdwr(%d) >= KINDS(%d)", "CPU_t",
          "hwwp_insert", get_name(), rdwr, ZANDOR_WP_KINDS);
    return ZANDOR_ERR_INVAL;
  }
  int i = _find_bpwp(1);
  if (i < 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] WP_INSERT _find_bpwp(0) failed", "CPU_t",
          "hwwp_insert", get_name());
    return ZANDOR_ERR_INVAL;
  }
  int rc = _insert_watchpoint(&m_wp_details[i], addr, len, rdwr);
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] WP_INSERT _insert_watchpoint[%d] failed (%s)",
          "CPU_t", "hwwp_insert", get_name(), i, ZDstrerror(rc));
    return rc;
  }
  m_wp_details[i].enabled = true;
  m_wp_enabled |= 1 << i;
  m_wp_avail &= ~(1 << i);
  return i;
}

int CPU_t::hwwp_remove(int i) { return remove_bpwp(i, true); }

namespace {
// How the log lines of a removal name a slot set.
struct SlotNames {
  const char* tag;
  const char* fn;
  const char* field;
  const char* hw;
};
const SlotNames kBreakpointNames = {"BP", "hwbp_remove", "bp", "_remove_breakpoint"};
const SlotNames kWatchpointNames = {"WP", "hwwp_remove", "wp", "_remove_watchpoint"};
}  // namespace

int CPU_t::remove_bpwp(int i, bool watch) {
  if (!_is_bpwp_initialized()) return ZANDOR_ERR_INVAL;
  const SlotNames& n = watch ? kWatchpointNames : kBreakpointNames;
  int& avail = watch ? m_wp_avail : m_bp_avail;
  int& enabled = watch ? m_wp_enabled : m_bp_enabled;
  const int rsvd = watch ? m_wp_rsvd : m_bp_rsvd;
  if (!in_use(i, watch ? m_num_wp : m_num_bp, avail, rsvd)) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR,
          "{%s::%s} [%s] %s_REMOVE m_%s_avail=0x%X, m_%s_rsvd=0x%X, index=%d", "CPU_t", n.fn,
          get_name(), n.tag, n.field, static_cast<unsigned>(avail), n.field,
          static_cast<unsigned>(rsvd), i);
    return ZANDOR_ERR_INVAL;
  }
  int rc = watch ? _remove_watchpoint(i) : _remove_breakpoint(i);
  if (rc != 0) {
    // The comparator may still be armed: the slot stays in use so that it can be removed again.
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] %s_REMOVE %s[%d] failed (%s)", "CPU_t", n.fn,
          get_name(), n.tag, n.hw, i, ZDstrerror(rc));
    return rc;
  }
  (watch ? m_wp_details : m_bp_details)[i].enabled = false;
  enabled &= ~(1 << i);
  avail |= 1 << i;
  return 0;
}

#define ZD_TOGGLE(fn_name, count, table, mask, opcode, tag, on)                                \
  int CPU_t::fn_name(int i) {                                                                  \
    if (!_is_bpwp_initialized()) return ZANDOR_ERR_INVAL;                                      \
    if (i < 0 || i >= (count) || (table) == nullptr) return ZANDOR_ERR_INVAL;                  \
    int rc = _set_bpwp(opcode, &(table)[i]);                                                   \
    if (rc != 0) {                                                                             \
      ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] " tag " _set_bpwp[%d] failed (%s)", "CPU_t", \
            #fn_name, get_name(), i, ZDstrerror(rc));                                          \
      return rc;                                                                               \
    }                                                                                          \
    (table)[i].enabled = (on);                                                                 \
    if (on)                                                                                    \
      (mask) |= 1 << i;                                                                        \
    else                                                                                       \
      (mask) &= ~(1 << i);                                                                     \
    return 0;                                                                                  \
  }

ZD_TOGGLE(hwbp_enable, m_num_bp, m_bp_details, m_bp_enabled, ZANDOR_BPWP_BP_ENABLE, "BP_ENABLE",
          true)
ZD_TOGGLE(hwbp_disable, m_num_bp, m_bp_details, m_bp_enabled, ZANDOR_BPWP_BP_DISABLE, "BP_DISABLE",
          false)
ZD_TOGGLE(hwwp_enable, m_num_wp, m_wp_details, m_wp_enabled, ZANDOR_BPWP_WP_ENABLE, "WP_ENABLE",
          true)
ZD_TOGGLE(hwwp_disable, m_num_wp, m_wp_details, m_wp_enabled, ZANDOR_BPWP_WP_DISABLE, "WP_DISABLE",
          false)
#undef ZD_TOGGLE

int CPU_t::swbp_info(int i, bpwp_info_t* out) {
  if (!_is_bpwp_initialized()) return ZANDOR_ERR_INVAL;
  if (out != nullptr && i >= 0 && i < m_sw_count) *out = m_sw_details[i];
  return 0;
}

int CPU_t::sw_error(int rc, const char* what, uint64_t addr) {
  ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s::%s} [%s] error=%s %s [VA=0x%016llX]", "CPU_t", "swbp",
        get_name(), ZDstrerror(rc), what, static_cast<unsigned long long>(addr));
  return rc;
}

int CPU_t::swbp_insert(uint64_t addr, int size) {
  if (!_is_bpwp_initialized()) return ZANDOR_ERR_INVAL;
  int i = 0;
  while (i < m_sw_count && m_sw_details[i].enabled) i++;
  if (i >= m_sw_count) return sw_error(ZANDOR_ERR_NOMEM, "no enable slot available", addr);
  unsigned sz = size < 0 ? 0u : static_cast<unsigned>(size), insn = 0;
  int rc = _software_breakpoint(&sz, &insn);
  if (rc != 0) return sw_error(rc, "failed to determine breakpoint instruction", addr);
  bpwp_info_t& r = m_sw_details[i];
  r.address = addr;
  r.index = i;
  r.word1 = sz;
  r.word2 = 0;
  r.word3 = insn;
  r.enabled = false;
  rc = _write_executable_memory(&r);
  if (rc != 0) return sw_error(rc, "-", addr);
  int c = cache_op(CPU_CACHEOP_INVALIDATE_I, addr, sz);
  if (c != 0)
    ZDlog(kCpu, ZDLOG_LVL_ERROR,
          "{%s::%s} [%s] secondary error %s invalidating instruction cache [VA=0x%016llX]", "CPU_t",
          "swbp_insert", get_name(), ZDstrerror(c), static_cast<unsigned long long>(addr));
  r.enabled = true;
  ZDlog(kCpu, ZDLOG_STD, "{%s::%s} [%s] %s [VA=0x%016llX, index=%d]", "CPU_t", "swbp_insert",
        get_name(), "SUCCESS", static_cast<unsigned long long>(addr), i);
  return i;
}

int CPU_t::swbp_remove(int i) {
  if (!_is_bpwp_initialized()) return ZANDOR_ERR_INVAL;
  if (i < 0 || i >= m_sw_count || !m_sw_details[i].enabled)
    return sw_error(ZANDOR_ERR_INVAL, "index slot not enabled",
                    i >= 0 && i < m_sw_count ? m_sw_details[i].address : 0);
  bpwp_info_t& r = m_sw_details[i];
  int rc = _write_executable_memory(&r);
  if (rc != 0) return sw_error(rc, "-", r.address);
  int c = cache_op(CPU_CACHEOP_INVALIDATE_I, r.address, r.word1);
  if (c != 0)
    ZDlog(kCpu, ZDLOG_LVL_ERROR,
          "{%s::%s} [%s] secondary error %s invalidating instruction cache [VA=0x%016llX]", "CPU_t",
          "swbp_remove", get_name(), ZDstrerror(c), static_cast<unsigned long long>(r.address));
  ZDlog(kCpu, ZDLOG_STD, "{%s::%s} [%s] %s [VA=0x%016llX, index=%d]", "CPU_t", "swbp_remove",
        get_name(), "SUCCESS", static_cast<unsigned long long>(r.address), i);
  r.enabled = false;
  return 0;
}

int CPU_t::_write_executable_memory(bpwp_info_t* r) {
  unsigned size = r->word1 > 4 ? 4 : r->word1;
  uint32_t saved = 0;
  unsigned len = size;
  int rc = memory_read(r->address, &len, reinterpret_cast<uint8_t*>(&saved));
  const char* msg = "SUCCESS";
  bool first_read_ok = rc == 0;
  bool suspended = false;
  bool done = false;
  if (first_read_ok) {
    uint32_t w = r->word3;
    len = size;
    int wr = memory_write(r->address, &len, reinterpret_cast<uint8_t*>(&w), 0);
    if (wr == 0) {
      r->word3 = saved;
      rc = 0;
      done = true;
    }
  }
  if (!done) {
    int s = _suspend_permission_checks();
    suspended = s == 0;
    bool have_data = first_read_ok;
    if (!first_read_ok) {
      msg = "nothing written";
      if (!suspended) {
        rc = ZANDOR_ERR_ANOMALY;
        msg = "unable to read memory (permission checks suspended)";
      } else {
        len = size;
        if (memory_read(r->address, &len, reinterpret_cast<uint8_t*>(&saved)) != 0) {
          rc = ZANDOR_ERR_ANOMALY;
          msg = "unable to read memory (permission checks suspended)";
        } else {
          have_data = true;
        }
      }
    }
    if (have_data) {
      uint32_t w = r->word3;
      len = size;
      int wr = memory_write(r->address, &len, reinterpret_cast<uint8_t*>(&w), 0);
      if (wr == 0) {
        r->word3 = saved;
        rc = 0;
        msg = "SUCCESS";
      } else {
        rc = wr;
        msg = first_read_ok ? "read memory" : "read memory (permission checks suspended)";
      }
    }
    if (suspended) {
      int s2 = _resume_permission_checks();
      if (s2 != 0) {
        ZDlog(kCpu, ZDLOG_LVL_ERROR,
              "{%s::%s} [%s] secondary error %s resuming permission checks [VA=0x%016llX]", "CPU_t",
              "_write_executable_memory", get_name(), ZDstrerror(s2),
              static_cast<unsigned long long>(r->address));
        if (rc == 0) rc = s2;
      }
    }
  }
  ZDlog(kCpu, rc == 0 ? ZDLOG_STD : ZDLOG_LVL_ERROR,
        "{%s::%s} [%s] %s [VA=0x%016llX, bp-index=%d size=%d saved data=0x%08x] returning %d (%s)",
        "CPU_t", "_write_executable_memory", get_name(), msg,
        static_cast<unsigned long long>(r->address), r->index, static_cast<int>(r->word1), r->word3,
        rc, ZDstrerror(rc));
  return rc;
}
