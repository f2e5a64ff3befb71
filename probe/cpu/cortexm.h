// ARMv7mcpu_t: an ARMv6-M or ARMv7-M core (M0, M0+, M3, M4, M7) driven through the debug
// registers of its System Control Space: halting and running through DHCSR, register
// transfer through DCRSR/DCRDR, vector catch and trace through DEMCR, halt reasons from DFSR.
// Hardware breakpoints sit on the flash patch and breakpoint unit, watchpoints on the DWT,
// software breakpoints are the Thumb BKPT half-word; M7 caches are kept coherent around
// memory accesses through the cache maintenance registers.
//
// Register numbers: 0-15 r0-r12, SP, LR, PC (cached while halted, written back on resume);
// 17 MSP, 18 PSP, 20 CONTROL/FAULTMASK/BASEPRI/PRIMASK; 25 xPSR; 33 FPSCR and 64-95 S0-S31
// on cores with an FPU. Any other number gives ZANDOR_ERR_INVAL.
#pragma once

#include "probe/cpu/armcpu.h"

// One region of a SoC block's memory map: core addresses [start, start + size) lie at
// offset in the block's window. A table ends with a record of size 0.
typedef struct v7m_region_s {
  uint64_t start;
  uint64_t size;
  uint64_t offset;
  const char* name;
} v7m_region_t;

class ARMv7mcpu_t : public ARMcpu_t {
 public:
  ARMv7mcpu_t(ZDtgt_t* tgt, const char* name, unsigned partid);
  ~ARMv7mcpu_t() override;

  int read_register(int reg, uint64_t* value) override;
  int write_register(int reg, uint64_t value) override;
  int translate(uint64_t va, uint64_t* pa, bool flag, int* attrs) override;
  int cpu_mode(const char** name, unsigned arg) override;
  int read_dcc(int* value, unsigned* count) override;
  unsigned _get_type_hw() override;
  unsigned _get_arch_hw() override;
  bool _init_hw() override;
  int _status_hw(unsigned* st, unsigned* reset) override;
  int _halt_hw() override;
  int _collect_hw(int timeout_s) override;
  int _resume_hw(bool step) override;
  int _flush_state_hw() override;
  int _is_halted(bool* halted) override;
  int _get_num_hwbp_hw(int* n) override;
  int _get_num_hwwp_hw(int* n) override;
  int _set_bpwp(int op, bpwp_info_t* rec) override;
  int _setup_bp(bpwp_info_t* rec, int* kind) override;
  int _setup_wp(bpwp_info_t* rec, int* kind) override;
  int _insert_breakpoint(bpwp_info_t* rec, uint64_t addr) override;
  int _remove_breakpoint(int index) override;
  int _insert_watchpoint(bpwp_info_t* rec, uint64_t addr, unsigned len, int rdwr) override;
  int _remove_watchpoint(int index) override;
  int _software_breakpoint(unsigned* size, unsigned* insn) override;
  int _write_executable_memory(bpwp_info_t* rec) override;
  unsigned _memory_fast_unit() override;
  int _memory_fastmode(uint64_t addr, unsigned len) override;
  int _memory_set_base(uint64_t addr) override;
  int _read_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf) override;
  int _read_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) override;
  int _write_memory_slow(uint64_t addr, unsigned* len, uint8_t* buf, int width) override;
  int _write_memory_fast(uint64_t addr, unsigned* len, uint8_t* buf) override;
  int _clean_dcache_setway(unsigned set, unsigned way) override;
  int _clean_dcache_vaddr(uint64_t va) override;
  int _clean_invalidate_dcache_setway(unsigned set, unsigned way) override;
  int _clean_invalidate_dcache_vaddr(uint64_t va) override;
  int _invalidate_icache_all() override;
  int _invalidate_icache_vaddr(uint64_t va) override;
  int _clean_l2cache_setway(unsigned set, unsigned way) override;
  void _init_params() override;
  // Register accesses report their own errors on this core: there is no sticky abort state
  // for the cache walks to collect, so a walk is not ended after its first line.
  int _check_abort() override;
  virtual uint64_t _max_address();
  virtual int _iterate_v7m_cacheop_write(uint64_t reg, uint64_t addr, unsigned len, unsigned line);
  virtual int _init_demcr_val(unsigned* value);

  const char* core_name() const { return m_core_name; }
  bool has_fpu() const { return m_has_fpu != 0; }
  unsigned fpb_rev() const { return m_fpb_rev; }

 protected:
  // Where a SoC block's memory map puts addr (a plain core uses it unchanged): the first
  // region holding addr moves it to m_map_base + the region's offset; an address no region
  // holds stays as it is and gives -1 (accesses to it are not made).
  virtual int address_remap(uint64_t addr, uint64_t* out);

  char* m_v7m_logkey;
  uint8_t m_fpb_rev;
  const v7m_region_t* m_map;  // null: the standard address map
  uint64_t m_map_base;
  uint32_t m_reg_valid, m_reg_dirty;
  uint32_t m_regs[16];
  uint32_t m_xpsr;
  int m_has_fpu;
  unsigned m_cache_types;
  unsigned m_core_type;
  unsigned m_core_arch;
  const char* m_core_name;

 private:
  int read_scs(uint64_t off, unsigned* v);
  int write_scs(uint64_t off, unsigned v);
  int read_abs(uint64_t addr, uint32_t* v);
  int write_abs(uint64_t addr, uint32_t v);
  int direct_read(unsigned sel, uint32_t* v);
  int direct_write(unsigned sel, uint32_t v);
  int _update_register(int n, uint32_t value, bool commit);
};
