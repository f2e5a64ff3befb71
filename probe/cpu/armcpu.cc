// ARMcpu_t: memory splitting, debug register access, comparator programming in the ARM debug
// format and cache maintenance walks.
#include "probe/cpu/armcpu.h"

namespace {

constexpr const char* kCpu = "CPU";
constexpr const char* kCache = "CACHE";
constexpr uint64_t kPageBytes = 4096;

}  // namespace

ARMcpu_t::ARMcpu_t(ZDtgt_t* tgt, const char* name, unsigned partid)
    : CPU_t(tgt, name),
      m_arm_logkey("CPU.ARM"),
      m_arm_flags(0),
      m_dap(tgt != nullptr ? tgt->ap : nullptr),
      m_sysap(tgt != nullptr && tgt->ap != nullptr ? ZDap_system_bus(tgt->ap->dp) : nullptr),
      m_partid(partid) {
  ZDlog(m_arm_logkey, ZDLOG_STD, "%s constructed", get_name());
}

bool ARMcpu_t::_has_virtualization_ext() { return false; }
bool ARMcpu_t::_has_lpae() { return false; }
bool ARMcpu_t::_has_security_ext() { return false; }
bool ARMcpu_t::_has_mp_ext() { return false; }
bool ARMcpu_t::_has_vmsa() { return true; }
unsigned ARMcpu_t::_memory_fast_unit() { return 4; }
int ARMcpu_t::_memory_fastmode(uint64_t, unsigned) { return 0; }

void ARMcpu_t::_memory_clamp_len(uint64_t addr, unsigned* len) {
  if ((addr >> 32) != 0) {
    *len = 0;
  } else if (addr != 0) {
    uint64_t room = (1ULL << 32) - addr;
    if (*len > room) *len = static_cast<unsigned>(room);
  }
}

// One read or write split into a slow head, fast chunks that stay within a 4096-byte page,
// and a slow tail; *len returns the bytes moved.
int ARMcpu_t::transfer(bool write, uint64_t addr, unsigned* len, uint8_t* buf, int width) {
  unsigned count = *len;
  int mode = _memory_fastmode(addr, count);
  unsigned unit = _memory_fast_unit();
  _memory_clamp_len(addr, &count);
  _memory_set_base(addr);
  uint64_t start = addr;
  int rc = 0;
  auto slow = [&](unsigned n) {
    unsigned got = n;
    rc = write ? _write_memory_slow(addr, &got, buf, width) : _read_memory_slow(addr, &got, buf);
    if (got > n) got = n;
    addr += got;
    buf += got;
    count -= got;
  };
  if (mode == 1 && unit != 0) {
    if ((addr & (unit - 1)) != 0) {
      unsigned head = unit - static_cast<unsigned>(addr % unit);
      if (head > count) head = count;
      slow(head);
    }
    while (rc == 0 && count >= unit) {
      unsigned chunk = count - count % unit;
      uint64_t room = ((addr + kPageBytes) & ~(kPageBytes - 1)) - addr;
      if (chunk > room) chunk = static_cast<unsigned>(room);
      unsigned got = chunk;
      if (!write)
        rc = _read_memory_fast(addr, &got, buf);
      else if (width == 0 || (static_cast<unsigned>(width) == unit && chunk % unit == 0))
        rc = _write_memory_fast(addr, &got, buf);
      else
        rc = _write_memory_slow(addr, &got, buf, width);
      if (got > chunk) got = chunk;
      addr += got;
      buf += got;
      count -= got;
      if (got == 0 && rc == 0) break;  // no progress: give up rather than spin
    }
    if (rc == 0 && count != 0) slow(count);
  } else if (count != 0) {
    slow(count);
  }
  unsigned got = static_cast<unsigned>(addr - start);
  if (got != *len) {
    ZDlog(kCpu, ZDLOG_DOM_CPU,
          write ? "## armcpu: Didn't write the right amount: wanted %u got %u (%08llX-%08llX)\n"
                : "## armcpu: Didn't read the right amount: wanted %u got %u (%08llX-%08llX)\n",
          *len, got, static_cast<unsigned long long>(start), static_cast<unsigned long long>(addr));
    *len = got;
    if (rc == 0)
      ZDlog(kCpu, ZDLOG_DOM_CPU,
            write ? "## armcpu: success status even though not all bytes written\n"
                  : "## armcpu: success status even though not all bytes read\n");
  } else if (rc != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU,
          write ? "## armcpu: bad status even though all bytes written (%d)\n"
                : "## armcpu: bad status even though all bytes read (%d)\n",
          rc);
  }
  return rc;
}

int ARMcpu_t::memory_read(uint64_t addr, unsigned* len, uint8_t* buf) {
  if (len == nullptr || buf == nullptr) return ZANDOR_ERR_INVAL;
  return transfer(false, addr, len, buf, 0);
}

int ARMcpu_t::memory_write(uint64_t addr, unsigned* len, uint8_t* buf, int sync) {
  return memory_write(addr, len, buf, sync, 0);
}

int ARMcpu_t::memory_write(uint64_t addr, unsigned* len, uint8_t* buf, int sync, int width) {
  if (len == nullptr || buf == nullptr) return ZANDOR_ERR_INVAL;
  int rc = transfer(true, addr, len, buf, width);
  if (sync != 0 && *len != 0) cache_op(CPU_CACHEOP_INVALIDATE_I, addr, *len);
  return rc;
}

int ARMcpu_t::_read_dap(uint64_t offset, unsigned* buf, int count) {
  return ZDdebug_readbuf(m_tgt, offset, buf, count);
}

int ARMcpu_t::_write_dap(uint64_t offset, unsigned* buf, int count) {
  return ZDdebug_writebuf(m_tgt, offset, buf, count);
}

int ARMcpu_t::_set_mmreg_bit(uint64_t offset, unsigned bit, bool value, bool force, bool verify) {
  unsigned v = 0;
  int rc = _read_dap(offset, &v, 1);
  if (rc != 0) return rc;
  unsigned mask = 1u << bit, want = value ? mask : 0;
  if (!force && ((v ^ want) & mask) == 0) return 0;
  unsigned nv = (v & ~mask) | want;
  if ((rc = _write_dap(offset, &nv, 1)) != 0) return rc;
  if (verify) {
    if ((rc = _read_dap(offset, &v, 1)) != 0) return rc;
    if ((v & mask) != want) return ZANDOR_ERR_NOTFOUND;
  }
  return 0;
}

// The comparator hooks' errors are returned: a slot whose registers cannot be read or
// written is not reported as set up, armed or removed.
int ARMcpu_t::_setup_bp(bpwp_info_t* rec, int* kind) {
  unsigned ctrl = 0;
  int rc = _get_bpcr_hw(static_cast<unsigned>(rec->index), &ctrl);
  if (rc != 0) return rc;
  if (!(ctrl & 1)) {
    rec->enabled = false;
    *kind = 0;
    return 0;
  }
  if ((rc = _get_bpaddr_hw(static_cast<unsigned>(rec->index), &rec->address)) != 0) return rc;
  rec->word2 = 0;
  if ((ctrl & 0x1e0) == 0x1e0) {
    rec->word1 = 4;
  } else {
    rec->word1 = 2;
    if ((ctrl & 0x1e0) == 0x180) rec->address |= 2;
  }
  rec->enabled = true;
  *kind = 1;
  return 0;
}

int ARMcpu_t::_setup_wp(bpwp_info_t* rec, int* kind) {
  unsigned ctrl = 0;
  int rc = _get_wpcr_hw(static_cast<unsigned>(rec->index), &ctrl);
  if (rc != 0) return rc;
  if (!(ctrl & 1)) {
    rec->enabled = false;
    *kind = 0;
    return 0;
  }
  if ((rc = _get_wpaddr_hw(static_cast<unsigned>(rec->index), &rec->address)) != 0) return rc;
  rec->word1 = 4;
  unsigned lsc = (ctrl & 0x1f) >> 3;
  rec->word2 = lsc == 1 ? 0 : lsc == 2 ? 1 : 2;
  rec->enabled = true;
  *kind = 1;
  return 0;
}

int ARMcpu_t::_set_bpwp(int op, bpwp_info_t* rec) {
  bool bp = op == ZANDOR_BPWP_BP_ENABLE || op == ZANDOR_BPWP_BP_DISABLE;
  bool wp = op == ZANDOR_BPWP_WP_ENABLE || op == ZANDOR_BPWP_WP_DISABLE;
  if (!bp && !wp) return ZANDOR_ERR_NOMEM;
  bool on = op == ZANDOR_BPWP_BP_ENABLE || op == ZANDOR_BPWP_WP_ENABLE;
  unsigned i = static_cast<unsigned>(rec->index), ctrl = 0;
  int rc = bp ? _get_bpcr_hw(i, &ctrl) : _get_wpcr_hw(i, &ctrl);
  if (rc != 0) return rc;
  ctrl = on ? ctrl | 1 : ctrl & ~1u;
  rc = bp ? _set_bpcr_hw(i, ctrl) : _set_wpcr_hw(i, ctrl);
  if (rc != 0) return rc;
  rec->enabled = on;
  return 0;
}

int ARMcpu_t::_insert_breakpoint(bpwp_info_t* rec, uint64_t addr) {
  rec->address = addr;
  unsigned ctrl;
  if ((addr & 3) == 0) {
    rec->word1 = 4;
    ctrl = 0x21E7;
  } else {
    rec->word1 = 2;
    ctrl = 0x2007 | (0x60u << (addr & 2));
  }
  rec->word2 = 0;
  unsigned i = static_cast<unsigned>(rec->index);
  int rc = _set_bpaddr_hw(i, addr & ~3ULL);
  if (rc == 0) rc = _set_bpcr_hw(i, ctrl);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[INSBP] bp%d bvr=%016llx bcr=%08x\n", rec->index,
        static_cast<unsigned long long>(addr & ~3ULL), ctrl);
  return rc;
}

int ARMcpu_t::_remove_breakpoint(int i) {
  int rc = _set_bpcr_hw(static_cast<unsigned>(i), 0);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[REMBP] bp%d\n", i);
  return rc;
}

int ARMcpu_t::_insert_watchpoint(bpwp_info_t* rec, uint64_t addr, unsigned len, int kind) {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[INSWP] 0x%016llx x %d\n", static_cast<unsigned long long>(addr),
        static_cast<int>(len));
  // A comparator watches one word: a range beyond it cannot be honoured.
  if (len > 4 - (addr & 3)) return ZANDOR_ERR_INVAL;
  rec->address = addr & ~3ULL;
  rec->word1 = 4;
  rec->word2 = static_cast<uint32_t>(kind);
  unsigned ctrl = kind >= 0 && kind < 3 ? 0x21EFu + 8u * static_cast<unsigned>(kind) : 0x21FFu;
  unsigned i = static_cast<unsigned>(rec->index);
  int rc = _set_wpaddr_hw(i, rec->address);
  if (rc == 0) rc = _set_wpcr_hw(i, ctrl);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[INSWP] wp%d wvr=%016llx wcr=%08x\n", rec->index,
        static_cast<unsigned long long>(rec->address), ctrl);
  return rc;
}

int ARMcpu_t::_remove_watchpoint(int i) {
  int rc = _set_wpcr_hw(static_cast<unsigned>(i), 0);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[REMWP] wp%d\n", i);
  return rc;
}

int ARMcpu_t::cache_op(cpu_cacheop_t op, uint64_t addr, unsigned len) {
  ZDlog(kCpu, ZDLOG_DOM_CPU, "[CACHEOP] %d, 0x%016llx, %d\n", static_cast<int>(op),
        static_cast<unsigned long long>(addr), static_cast<int>(len));
  if (static_cast<int>(op) >= 0 && static_cast<int>(op) < 4) return _cache_op_l1(op, addr, len);
  if (op == CPU_CACHEOP_CLEAN_L2) return _cache_op_l2(op, addr, len);
  return ZANDOR_ERR_NOTSUPPORTED;
}

int ARMcpu_t::_cache_op_l1(cpu_cacheop_t op, uint64_t addr, unsigned len) {
  int rc;
  if (len == 0) {
    for (int way = 0; way < m_l1d_ways; way++)
      for (int set = 0; set < m_l1d_sets; set++) {
        if (op == CPU_CACHEOP_CLEAN_D)
          _clean_dcache_setway(static_cast<unsigned>(set), static_cast<unsigned>(way));
        else
          _clean_invalidate_dcache_setway(static_cast<unsigned>(set), static_cast<unsigned>(way));
        if ((rc = _check_abort()) != 0) return rc;
      }
    if (static_cast<int>(op) <= 1) _invalidate_icache_all();
    if ((rc = _check_abort()) != 0) return rc;
  } else {
    if (m_l1d_linesize > 0) {
      uint64_t ls = static_cast<uint64_t>(m_l1d_linesize);
      uint64_t end = (addr + len - 1 + ls) & ~(ls - 1);
      for (uint64_t a = addr & ~(ls - 1); a < end; a += ls) {
        if (op == CPU_CACHEOP_CLEAN_D)
          _clean_dcache_vaddr(a);
        else
          _clean_invalidate_dcache_vaddr(a);
        if ((rc = _check_abort()) != 0) return rc;
      }
    }
    if (m_l1i_linesize > 0) {
      uint64_t ls = static_cast<uint64_t>(m_l1i_linesize);
      uint64_t end = (addr + len - 1 + ls) & ~(ls - 1);
      for (uint64_t a = addr & ~(ls - 1); a < end; a += ls) {
        _invalidate_icache_vaddr(a);
        if ((rc = _check_abort()) != 0) return rc;
      }
    }
  }
  return _synchronize_context();
}

int ARMcpu_t::_cache_op_l2(cpu_cacheop_t op, uint64_t, unsigned len) {
  if (op != CPU_CACHEOP_CLEAN_L2 || len != 0) return ZANDOR_ERR_NOTSUPPORTED;
  ZDlog(kCache, ZDLOG_STD,
        "{%s} cleaning coprocessor-register-controlled L2 cache (sets=%u, ways=%u)", "_cache_op_l2",
        static_cast<unsigned>(m_l2_sets), static_cast<unsigned>(m_l2_ways));
  int rc = 0;
  for (int way = 0; rc == 0 && way < m_l2_ways; way++)
    for (int set = 0; rc == 0 && set < m_l2_sets; set++) {
      _clean_l2cache_setway(static_cast<unsigned>(set), static_cast<unsigned>(way));
      rc = _check_abort();
    }
  int s = _synchronize_context();
  if (rc == 0) rc = s;
  ZDlog(kCache, rc != 0 ? ZDLOG_LVL_ERROR : ZDLOG_STD, "{%s} L2 cache operation completed [%s]",
        "_cache_op_l2", ZDstrerror(rc));
  return rc;
}

int ARMcpu_t::_clean_dcache_setway(unsigned, unsigned) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_clean_dcache_vaddr(uint64_t) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_clean_invalidate_dcache_setway(unsigned, unsigned) {
  return ZANDOR_ERR_NOTSUPPORTED;
}
int ARMcpu_t::_clean_invalidate_dcache_vaddr(uint64_t) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_invalidate_icache_all() { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_invalidate_icache_vaddr(uint64_t) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_clean_l2cache_setway(unsigned, unsigned) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_get_bpcr_hw(unsigned, unsigned*) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_get_wpcr_hw(unsigned, unsigned*) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_set_bpcr_hw(unsigned, unsigned) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_set_wpcr_hw(unsigned, unsigned) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_get_bpaddr_hw(unsigned, uint64_t*) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_get_wpaddr_hw(unsigned, uint64_t*) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_set_bpaddr_hw(unsigned, uint64_t) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_set_wpaddr_hw(unsigned, uint64_t) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_exec(unsigned) { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_check_abort() { return ZANDOR_ERR_NOTSUPPORTED; }
int ARMcpu_t::_synchronize_context() { return 0; }
int ARMcpu_t::_sstep() { return ZANDOR_ERR_NOTSUPPORTED; }
void ARMcpu_t::_init_params() {}
