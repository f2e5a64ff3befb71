// ARMcpu_t: what the ARM cores with a memory-mapped debug interface share. Memory reads and
// writes are split into a slow per-item path and a fast block path that the subclass
// chooses; comparators are programmed in the ARM debug format through eight register hooks;
// cache maintenance walks the level-1 caches by set/way or by line address with the
// geometry a subclass fills in; debug registers are reached through the target's access
// port. Never instantiated by itself: the memory hooks are pure.
#pragma once

#include "probe/cpu/cpu.h"

class ARMcpu_t : public CPU_t {
 public:
  int memory_read(uint64_t addr, unsigned* len, uint8_t* buf) override;
  int memory_write(uint64_t addr, unsigned* len, uint8_t* buf, int sync) override;
  int memory_write(uint64_t addr, unsigned* len, uint8_t* buf, int sync, int width) override;
  int cache_op(cpu_cacheop_t op, uint64_t addr, unsigned len) override;
  int _set_bpwp(int op, bpwp_info_t* rec) override;
  int _setup_bp(bpwp_info_t* rec, int* kind) override;
  int _setup_wp(bpwp_info_t* rec, int* kind) override;
  int _insert_breakpoint(bpwp_info_t* rec, uint64_t addr) override;
  int _remove_breakpoint(int index) override;
  int _insert_watchpoint(bpwp_info_t* rec, uint64_t addr, unsigned len, int kind) override;
  int _remove_watchpoint(int index) override;

  virtual bool _has_virtualization_ext();
  virtual bool _has_lpae();
  virtual bool _has_security_ext();
  virtual bool _has_mp_ext();
  virtual bool _has_vmsa();
  virtual unsigned _memory_fast_unit();
  virtual void _memory_clamp_len(uint64_t addr, unsigned* len);
  virtual int _memory_fastmode(uint64_t addr, unsigned len);
  virtual int _memory_set_base(uint64_t addr) = 0;
  virtual int _read_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf) = 0;
  virtual int _read_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) = 0;
  virtual int _write_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf, int width) = 0;
  virtual int _write_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) = 0;
  virtual int _cache_op_l1(cpu_cacheop_t op, uint64_t addr, unsigned len);
  virtual int _cache_op_l2(cpu_cacheop_t op, uint64_t addr, unsigned len);
  virtual int _clean_dcache_setway(unsigned set, unsigned way);
  virtual int _clean_dcache_vaddr(uint64_t va);
  virtual int _clean_invalidate_dcache_setway(unsigned set, unsigned way);
  virtual int _clean_invalidate_dcache_vaddr(uint64_t va);
  virtual int _invalidate_icache_all();
  virtual int _invalidate_icache_vaddr(uint64_t va);
  virtual int _clean_l2cache_setway(unsigned set, unsigned way);
  virtual int _get_bpcr_hw(unsigned i, unsigned* ctrl);
  virtual int _get_wpcr_hw(unsigned i, unsigned* ctrl);
  virtual int _set_bpcr_hw(unsigned i, unsigned ctrl);
  virtual int _set_wpcr_hw(unsigned i, unsigned ctrl);
  virtual int _get_bpaddr_hw(unsigned i, uint64_t* addr);
  virtual int _get_wpaddr_hw(unsigned i, uint64_t* addr);
  virtual int _set_bpaddr_hw(unsigned i, uint64_t addr);
  virtual int _set_wpaddr_hw(unsigned i, uint64_t addr);
  virtual int _read_dap(uint64_t offset, unsigned* buf, int count);
  virtual int _write_dap(uint64_t offset, unsigned* buf, int count);
  virtual int _set_mmreg_bit(uint64_t offset, unsigned bit, bool value, bool force, bool verify);
  virtual int _exec(unsigned instruction);
  virtual int _check_abort();
  virtual int _synchronize_context();
  virtual int _sstep();
  virtual void _init_params();

 protected:
  ARMcpu_t(ZDtgt_t* tgt, const char* name, unsigned partid);

  const char* m_arm_logkey;
  int m_l1d_lineshift = 0, m_l1d_linesize = 0, m_l1d_wayshift = 0, m_l1d_ways = 0, m_l1d_sets = 0;
  int m_l1i_lineshift = 0, m_l1i_linesize = 0, m_l1i_wayshift = 0, m_l1i_ways = 0, m_l1i_sets = 0;
  int m_l2_lineshift = 0, m_l2_linesize = 0, m_l2_wayshift = 0, m_l2_ways = 0, m_l2_sets = 0;
  unsigned m_arm_flags;
  ZDap_t* m_dap;
  ZDap_t* m_sysap;
  unsigned m_partid;

 private:
  int transfer(bool write, uint64_t addr, unsigned* len, uint8_t* buf, int width);
};

// m_arm_flags: the cache parameters have been read.
#define ARMCPU_FLAG_CACHE_PARAMS 4u
