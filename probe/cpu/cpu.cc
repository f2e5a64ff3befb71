// CPU_t: construction, the factory, status, halt, collect, resume, go, get_info, the
// translation suspension pair and the defaults of the hardware hooks.
#include "probe/cpu/cpu.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/clock/clock.h"
#include "probe/cpu/arm7.h"
#include "probe/cpu/armv6.h"
#include "probe/cpu/armv7.h"
#include "probe/cpu/armv8.h"
#include "probe/cpu/cortexm.h"
#include "probe/cpu/dapcpu.h"
#include "probe/cpu/soc.h"

namespace {

constexpr const char* kCpu = "CPU";

const char* kStatusNames[] = {"Reset",         "Run",           "Halt",        "SoftwareBreak",
                              "HardwareBreak", "HardwareWatch", "VectorCatch", "PowerOff",
                              "HardwareStep",  "ExcCatch",      nullptr,       "PowerGated"};

// Statuses in which a core is neither initialised nor collected.
bool is_dead(unsigned st) {
  return st == 0xffffffffu || st == ZDCPU_RESET || st == ZDCPU_POWER_OFF ||
         st == ZDCPU_PLACEHOLDER || st == ZDCPU_POWER_GATED;
}

int64_t now_s() { return orv_monotonic_ns() / 1000000000; }

}  // namespace

extern "C" const char* ZDcpu_status_name(int status) {
  if (status >= 0) {
    if (status < 12 && kStatusNames[status] != nullptr) return kStatusNames[status];
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s} status=%d being reported as Unknown", "ZDcpu_status_name",
          status);
    return "Unknown";
  }
  uint64_t ind = ZDerror_indications(status);
  if (ind & 0x2) return "Gone";
  if (ind & 0x1) return "Lost";
  if (ind & 0x4) return "Discon";
  if (ind & 0x8) return "Absent";
  if (ind & 0x10) return "Impeded";
  if (ind & 0x40) return "Delayed";
  if (ind & 0xa0) return "Sleep";
  return ZDstrerror(status);
}

CPU_t::CPU_t(ZDtgt_t* tgt, const char* name)
    : m_logkey(kCpu),
      m_conn(tgt != nullptr && tgt->chip != nullptr ? tgt->chip->conn : nullptr),
      m_chip(tgt != nullptr ? tgt->chip : nullptr),
      m_tgt(tgt),
      m_cpu(tgt != nullptr ? tgt->cpu : nullptr),
      m_soc(m_chip != nullptr ? m_chip->soc : nullptr),
      m_name(nullptr),
      m_sw_count(ZANDOR_SWBP_COUNT),
      m_num_bp(0),
      m_num_wp(0),
      m_bp_avail(0),
      m_wp_avail(0),
      m_bp_rsvd(0),
      m_wp_rsvd(0),
      m_bp_enabled(0),
      m_wp_enabled(0),
      m_bp_details(nullptr),
      m_wp_details(nullptr),
      m_sw_details(),
      m_collected(false),
      m_initialized(false),
      m_bpwp_initted(false),
      m_xlat_suspended(false),
      m_last_status(ZDCPU_POWER_OFF) {
  if (name != nullptr) {
    m_name = strdup(name);
    if (m_cpu != nullptr && m_cpu->name == nullptr) m_cpu->name = strdup(name);
  } else if (m_cpu != nullptr && m_cpu->name != nullptr) {
    m_name = strdup(m_cpu->name);
  }
  ZDlog(m_logkey, ZDLOG_STD, "%s constructed", get_name());
}

void CPU_t::attach_record(ZDcpu_t* rec) {
  m_cpu = rec;
  if (rec != nullptr && rec->name == nullptr && m_name != nullptr) rec->name = strdup(m_name);
}

CPU_t::~CPU_t() {
  free(m_name);
  free(m_bp_details);
  free(m_wp_details);
}

CPU_t* CPU_t::createCPU(ZDtgt_t* tgt, const char* name, dbgarch_t arch, unsigned partid, unsigned,
                        unsigned) {
  // Each architecture class joins this switch when it lands; until then its code gives null.
  switch (arch) {
    case DBGARCH_DAP_ONLY:
      return new (std::nothrow) ARMdapcpu_t(tgt, name);
    case DBGARCH_ARM7:
      return new (std::nothrow) ARM7cpu_t(tgt, name);
    case DBGARCH_ARMV6:
      return new (std::nothrow) ARMv6cpu_t(tgt, name);
    case DBGARCH_ARMV7AR:
      return new (std::nothrow) ARMv7cpu_t(tgt, name, partid);
    case DBGARCH_ARMV7M:
      return new (std::nothrow) ARMv7mcpu_t(tgt, name, partid);
    case DBGARCH_ARMV8:
      return new (std::nothrow) ARM64cpu_t(tgt, name, partid, 0);
    default:
      return nullptr;
  }
}

const char* CPU_t::get_name() {
  if (m_cpu != nullptr) {
    if (m_cpu->name == nullptr) {
      char b[32];
      snprintf(b, sizeof b, "CPU%d", m_cpu->index);
      m_cpu->name = strdup(b);
      if (m_cpu->name == nullptr) return "CPU";
    }
    return m_cpu->name;
  }
  return m_name != nullptr ? m_name : "CPU";
}

int CPU_t::get_info(int what, unsigned, void* out) {
  if (what < 0 || what > 9) return ZANDOR_ERR_INVAL;
  if (out == nullptr) return ZANDOR_ERR_BADPARAM;
  auto slots = [](int n) -> uint32_t {
    return n >= 32 ? 0xffffffffu : n <= 0 ? 0u : (1u << n) - 1;
  };
  uint32_t v = 0;
  switch (what) {
    case 0:
      v = _get_type_hw();
      break;
    case 1:
      v = _get_arch_hw();
      break;
    case 2:
      v = static_cast<uint32_t>(m_num_bp);
      break;
    case 3:
      v = static_cast<uint32_t>(m_num_wp);
      break;
    case 4:
      v = slots(m_num_bp) & ~static_cast<uint32_t>(m_bp_avail) & ~static_cast<uint32_t>(m_bp_rsvd);
      break;
    case 5:
      v = slots(m_num_wp) & ~static_cast<uint32_t>(m_wp_avail) & ~static_cast<uint32_t>(m_wp_rsvd);
      break;
    case 6:
      v = register_size();
      break;
    case 7: {
      uint64_t b = m_tgt != nullptr ? m_tgt->base : 0;
      memcpy(out, &b, sizeof b);
      return 0;
    }
    case 8:
      v = static_cast<uint32_t>(m_bp_enabled);
      break;
    case 9:
      v = static_cast<uint32_t>(m_wp_enabled);
      break;
  }
  memcpy(out, &v, sizeof v);
  return 0;
}

bool CPU_t::init() {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[INIT]\n");
  m_collected = false;
  m_bpwp_initted = false;
  if (!_init_hw()) return false;
  _init_bpwp();
  return true;
}

bool CPU_t::cleanup() {
  if (!m_initialized) return true;
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[CLEANUP]\n");
  if (m_collected && _flush_state_hw() != 0) return false;
  return _cleanup_hw();
}

int CPU_t::status(unsigned* out) {
  unsigned st = ZDCPU_POWER_OFF, reset = 0;
  int rc = _status_hw(&st, &reset);
  if (rc != 0) return rc;
  if (reset != 0 && m_initialized) {
    m_initialized = false;
    m_bpwp_initted = false;
    // The chip's SoC object as it stands now (the one the constructor saw may have been
    // replaced since).
    auto* soc = static_cast<SOC_t*>(m_chip != nullptr ? m_chip->soc : m_soc);
    if (soc != nullptr) {
      int re = soc->reinit_if_reset();
      if (re != 0) return re;
    }
  }
  if (!m_initialized && !is_dead(st)) {
    if (!init()) {
      ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s::%s} cpu powered off: failed init() %s", "CPU_t", "status",
            get_name());
      if (out != nullptr) *out = ZDCPU_POWER_OFF;
      return 0;
    }
    m_initialized = true;
  }
  int r = 0;
  if (!m_collected && !is_dead(st) && st != ZDCPU_RUN) r = collect(3);
  if (st != m_last_status) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "%s status transitioned: '%s' -> '%s'\n", get_name(),
          ZDcpu_status_name(static_cast<int>(m_last_status)),
          ZDcpu_status_name(static_cast<int>(st)));
    m_last_status = st;
  }
  if (out != nullptr) *out = st;
  return r;
}

int CPU_t::halt() {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} halting %s\n", "virtual int CPU_t::halt()", get_name());
  if (m_collected) return 0;
  int rc = _halt_hw();
  ZDlog(kCpu, ZDLOG_STD, "{%s} _halt_hw result = %s", "virtual int CPU_t::halt()", ZDstrerror(rc));
  if (rc != 0) return rc;
  unsigned st = 0;
  rc = status(&st);
  if (rc != 0 || st != ZDCPU_HALT) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} %s not HALTED. Status = '%s' \n", "virtual int CPU_t::halt()",
          get_name(), rc != 0 ? ZDcpu_status_name(rc) : ZDcpu_status_name(static_cast<int>(st)));
    return ZANDOR_ERR_NOMEM;
  }
  ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} %s status is '%s'\n", "virtual int CPU_t::halt()", get_name(),
        ZDcpu_status_name(static_cast<int>(st)));
  return collect(3);
}

int CPU_t::collect(int timeout_s) {
  if (m_collected) return 0;
  int64_t start = now_s();
  bool halted = false;
  int rc = _is_halted(&halted);
  if (rc != 0) return rc;
  for (;;) {
    int64_t now = now_s();
    if (halted) {
      rc = _collect_hw(timeout_s);
      if (rc == 0) m_collected = true;
      return rc;
    }
    if (timeout_s > 0 && now >= start + timeout_s) {
      ZDlog(kCpu, ZDLOG_STD, "{%s} timed out waiting for cpu to halt during collect",
            "virtual int CPU_t::collect(int)");
      return ZANDOR_ERR_TIMEOUT;
    }
    if (timeout_s <= 0 && now >= start + ZANDOR_COLLECT_MAX_S) {
      ZDlog(kCpu, ZDLOG_STD, "{%s} cpu did not halt within %d seconds during collect",
            "virtual int CPU_t::collect(int)", ZANDOR_COLLECT_MAX_S);
      return ZANDOR_ERR_CPUNOTHALTED;
    }
    orv_sleep_ms(ZANDOR_COLLECT_POLL_MS);
    rc = _is_halted(&halted);
    if (rc != 0) return rc;
  }
}

int CPU_t::resume(bool step) {
  if (!m_collected) {
    int rc = collect(3);
    if (rc != 0) {
      ZDlog(kCpu, ZDLOG_STD, "{%s} collect result = %s", "virtual int CPU_t::resume(bool)",
            ZDstrerror(rc));
      return rc;
    }
  }
  int rc = _resume_hw(step);
  if (rc == 0) m_collected = false;
  ZDlog(kCpu, ZDLOG_STD, "{%s} _resume_hw result = %s", "virtual int CPU_t::resume(bool)",
        ZDstrerror(rc));
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[%s]\n", step ? "SSTEP" : "RESUME");
  if (rc == 0 && step) return collect(3);
  return rc;
}

int CPU_t::sstep() { return resume(true); }

int CPU_t::go() {
  uint32_t nbp = 0, bpmask = 0, nwp = 0, wpmask = 0;
  int rc;
  if ((rc = get_info(2, 4, &nbp)) != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s} Failed to get breakpoint count for %s: %s", "go", get_name(),
          ZDstrerror(rc));
    return rc;
  }
  if ((rc = get_info(8, 4, &bpmask)) != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s} Failed to get breakpoint mask for %s: %s", "go", get_name(),
          ZDstrerror(rc));
    return rc;
  }
  if ((rc = get_info(3, 4, &nwp)) != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s} Failed to get watchpoint count for %s: %s", "go", get_name(),
          ZDstrerror(rc));
    return rc;
  }
  if ((rc = get_info(9, 4, &wpmask)) != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s} Failed to get watchpoint mask for %s: %s", "go", get_name(),
          ZDstrerror(rc));
    return rc;
  }
  if (nbp > 32) nbp = 32;
  if (nwp > 32) nwp = 32;
  for (uint32_t i = 0; i < nbp; i++)
    if (bpmask & (1u << i)) hwbp_disable(static_cast<int>(i));
  for (uint32_t i = 0; i < nwp; i++)
    if (wpmask & (1u << i)) hwwp_disable(static_cast<int>(i));
  if ((rc = sstep()) != 0)
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s} Failed to single-step %s: %s", "go", get_name(),
          ZDstrerror(rc));
  for (uint32_t i = 0; i < nbp; i++)
    if (bpmask & (1u << i)) hwbp_enable(static_cast<int>(i));
  for (uint32_t i = 0; i < nwp; i++)
    if (wpmask & (1u << i)) hwwp_enable(static_cast<int>(i));
  if ((rc = resume(false)) != 0) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s} Failed to resume %s: %s", "go", get_name(), ZDstrerror(rc));
    return rc;
  }
  return 0;
}

int CPU_t::suspend_translation() { return switch_translation(true); }

int CPU_t::resume_translation() { return switch_translation(false); }

int CPU_t::switch_translation(bool suspend) {
  if (m_xlat_suspended == suspend) {
    ZDlog(kCpu, ZDLOG_STD,
          suspend ? "WARNING: nothing to do; suspending address translation for %s while already "
                    "previously suspended"
                  : "WARNING: nothing to do; resuming address translation for %s without "
                    "previously suspending it",
          get_name());
    return ZANDOR_ERR_TGTSTATE;
  }
  int rc = suspend ? _suspend_translation_hw() : _resume_translation_hw();
  if (rc == 0) {
    ZDlog(kCpu, ZDLOG_STD, "address translation %s for %s", suspend ? "suspended" : "resumed",
          get_name());
    m_xlat_suspended = suspend;
  } else {
    ZDlog(kCpu, ZDLOG_UOE, "unable to %s translation for %s", suspend ? "suspend" : "resume",
          get_name());
  }
  return rc;
}

// Defaults of the operations an architecture class supplies.
int CPU_t::read_register(int, uint64_t*) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::write_register(int, uint64_t) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::memory_read(uint64_t, unsigned* len, uint8_t*) {
  if (len != nullptr) *len = 0;
  return ZANDOR_ERR_NOTSUPPORTED;
}
int CPU_t::memory_write(uint64_t, unsigned* len, uint8_t*, int) {
  if (len != nullptr) *len = 0;
  return ZANDOR_ERR_NOTSUPPORTED;
}
int CPU_t::memory_write(uint64_t, unsigned* len, uint8_t*, int, int) {
  if (len != nullptr) *len = 0;
  return ZANDOR_ERR_NOTSUPPORTED;
}
int CPU_t::cache_op(cpu_cacheop_t, uint64_t, unsigned) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::cache_info(ZDcacheinfo_t*) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::cache_clean(ZDcpu_cache_level_t) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::translate(uint64_t, uint64_t*, bool, int*) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::cpu_mode(const char**, unsigned) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::read_dcc(int*, unsigned*) { return ZANDOR_ERR_NOTSUPPORTED; }
unsigned CPU_t::register_size() { return 4; }
unsigned CPU_t::_get_type_hw() { return 8; }
unsigned CPU_t::_get_arch_hw() { return 5; }
bool CPU_t::_init_hw() { return true; }
bool CPU_t::_cleanup_hw() { return true; }
int CPU_t::_status_hw(unsigned*, unsigned*) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_halt_hw() { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_collect_hw(int) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_resume_hw(bool) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_flush_state_hw() { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_is_halted(bool*) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_get_num_hwbp_hw(int* n) {
  *n = 0;
  return 0;
}
int CPU_t::_get_num_hwwp_hw(int* n) {
  *n = 0;
  return 0;
}
int CPU_t::_set_bpwp(int, bpwp_info_t*) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_setup_bp(bpwp_info_t*, int* kind) {
  *kind = 2;
  return 0;
}
int CPU_t::_setup_wp(bpwp_info_t*, int* kind) {
  *kind = 2;
  return 0;
}
int CPU_t::_insert_breakpoint(bpwp_info_t*, uint64_t) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_remove_breakpoint(int) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_insert_watchpoint(bpwp_info_t*, uint64_t, unsigned, int) {
  return ZANDOR_ERR_NOTSUPPORTED;
}
int CPU_t::_remove_watchpoint(int) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_software_breakpoint(unsigned*, unsigned*) { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_suspend_translation_hw() { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_resume_translation_hw() { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_suspend_permission_checks() { return ZANDOR_ERR_NOTSUPPORTED; }
int CPU_t::_resume_permission_checks() { return ZANDOR_ERR_NOTSUPPORTED; }
