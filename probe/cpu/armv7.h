// ARM32cpu_t: the 32-bit application and real-time cores (ARMv7-A/R) debugged through the
// external debug interface. The halted core executes single instructions handed to it
// through ITR; values leave it through DTRTX (an MCR to the debug coprocessor) and enter it
// through DTRRX (an MRC). Registers, including the banked registers of the exception modes,
// are cached while the core is halted and written back before it runs; memory moves by
// loads and stores with r0 as the address register, item by item or streamed through the
// DTRs in fast mode; comparators are the BVR/BCR and WVR/WCR register pairs.
//
// ARMv7cpu_t reaches the memory-mapped debug registers through the debug access port and
// halts and restarts the core through DRCR.
//
// Register numbers: 0-15 r0-r15 of the current mode (with bit 27 set, bits 26:24 choose the
// register set: 0 USR/SYS, 1 SVC, 2 ABT, 3 UND, 4 IRQ, 5 FIQ); 25 CPSR; 107 SPSR;
// 0x80000000 + k the coprocessor table entry k (below 72); 0x40000000 | MRC/MCR fields any
// 32-bit coprocessor register; 0x60000000 | MRRC/MCRR fields any 64-bit one; 0x10000000 + d
// the VFP double register Dd.
#pragma once

#include "probe/cpu/armcpu.h"

class ARM32cpu_t : public ARMcpu_t {
 public:
  ~ARM32cpu_t() override;

  int read_register(int reg, uint64_t* value) override;
  int write_register(int reg, uint64_t value) override;
  int cpu_mode(const char** name, unsigned arg) override;
  bool _init_hw() override;
  bool _cleanup_hw() override;
  int _status_hw(unsigned* st, unsigned* reset) override;
  int _collect_hw(int timeout_s) override;
  int _flush_state_hw() override;
  int _is_halted(bool* halted) override;
  int _get_num_hwbp_hw(int* n) override;
  int _get_num_hwwp_hw(int* n) override;
  int _setup_bp(bpwp_info_t* rec, int* kind) override;
  int _software_breakpoint(unsigned* size, unsigned* insn) override;
  int _suspend_translation_hw() override;
  int _resume_translation_hw() override;
  int _suspend_permission_checks() override;
  int _resume_permission_checks() override;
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
  int _get_bpcr_hw(unsigned i, unsigned* ctrl) override;
  int _get_wpcr_hw(unsigned i, unsigned* ctrl) override;
  int _set_bpcr_hw(unsigned i, unsigned ctrl) override;
  int _set_wpcr_hw(unsigned i, unsigned ctrl) override;
  int _get_bpaddr_hw(unsigned i, uint64_t* addr) override;
  int _get_wpaddr_hw(unsigned i, uint64_t* addr) override;
  int _set_bpaddr_hw(unsigned i, uint64_t addr) override;
  int _set_wpaddr_hw(unsigned i, uint64_t addr) override;
  int _check_abort() override;
  int _synchronize_context() override;
  int _sstep() override;
  void _init_params() override;

  virtual int _set_halting(bool on);
  virtual int _set_corenpdnrq(bool on);
  virtual int _set_dsccr_ndl(bool on);
  virtual bool _has_dtrmode();
  virtual int _get_dtrmode();
  virtual int set_dtrmode(int mode);
  virtual int _rw_preflight(uint64_t offset);
  virtual int _read_register32(int n, unsigned* v);
  virtual int _read_register64(int n, uint64_t* v);
  virtual int _update_register32(int n, unsigned v, int commit);
  virtual int _update_register64(int n, uint64_t v);
  virtual int cop_move(int index, int rt, bool to_coprocessor);
  virtual int get_gpr(int r, unsigned& v);
  virtual int set_gpr(int r, unsigned v);
  virtual int switch_regset(int set, unsigned* old_cpsr);
  virtual int unswitch_regset(unsigned cpsr);
  virtual int _read_gpr(int set, int r, unsigned* v);
  virtual int _write_gpr(int set, int r, unsigned v, int commit);
  virtual int _read_spsr(int set, unsigned& v);
  virtual int _write_spsr(int set, unsigned v);
  virtual void invalidate_all();
  virtual int check_dcc();
  virtual int handle_pending_async_aborts(unsigned& dscr);

  static int regset_from_cpsr(unsigned cpsr);
  static unsigned cpsr_from_regset(int set);
  int dcc_count() const { return m_dcc_count; }

 protected:
  ARM32cpu_t(ZDtgt_t* tgt, const char* name, unsigned partid);

  struct slot_s {
    uint32_t value;
    bool valid;
    bool dirty;
  };

  int dap_read(uint64_t offset, unsigned* v) { return _read_dap(offset, v, 1); }
  int dap_write(uint64_t offset, unsigned v) { return _write_dap(offset, &v, 1); }
  // Registers of the coprocessor table (index below 72) through the 32-bit register path.
  int cop_read(int index, unsigned* v);
  int cop_write(int index, unsigned v);

  int cmp_read(uint64_t base, const char* reg, unsigned i, unsigned* v);
  int cmp_write(uint64_t base, const char* reg, unsigned i, unsigned v);

  const char* m_a32_logkey;
  uint32_t m_cpsr;
  int m_dcc_count;
  uint32_t m_dcc_buf[32];
  slot_s* m_regmap[6][16];
  slot_s m_slots[31];
  slot_s m_spsr[6];
  int m_dtrmode;
  int m_regset;
  uint64_t m_par;
  uint32_t m_dfsr, m_adfsr, m_dfar;
  uint32_t m_saved_dacr;
  bpwp_info_t* m_sstep_bp;
  bool m_lsr_logged, m_oslsr_logged, m_oslk_logged;
};

class ARMv7cpu_t : public ARM32cpu_t {
 public:
  ARMv7cpu_t(ZDtgt_t* tgt, const char* name, unsigned partid);
  ~ARMv7cpu_t() override;

  int translate(uint64_t va, uint64_t* pa, bool write, int* fault) override;
  int read_dcc(int* got, unsigned* word) override;
  unsigned _get_type_hw() override;
  unsigned _get_arch_hw() override;
  bool _init_hw() override;
  int _halt_hw() override;
  int _resume_hw(bool step) override;
  bool _has_virtualization_ext() override { return m_virt; }
  bool _has_lpae() override { return m_lpae; }
  bool _has_security_ext() override { return m_sec; }
  bool _has_mp_ext() override { return m_mp; }
  bool _has_vmsa() override { return m_vmsa; }
  int _read_dap(uint64_t offset, unsigned* buf, int count) override;
  int _write_dap(uint64_t offset, unsigned* buf, int count) override;
  int _exec(unsigned instruction) override;
  int handle_pending_async_aborts(unsigned& dscr) override;

 protected:
  const char* m_v7_logkey;
  bool m_virt, m_lpae, m_sec, m_mp, m_vmsa;
};
