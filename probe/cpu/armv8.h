// ARM64cpu_t: an ARMv8-A core (AArch64, with AArch32 at lower exception levels) debugged
// through its external debug interface: the core's debug register file behind the debug
// access port and its cross-trigger interface 64 KiB above it.
//
// A halted core executes single instructions written to EDITR; values move through the
// data transfer registers DBGDTRRX (host to core) and DBGDTRTX (core to host). X0 and X1
// are the scratch registers of every operation: they are saved at debug entry and written
// back at restart together with DLR_EL0, DSPSR_EL0 and any fault register the debugger's
// own work clobbered. Memory is moved by the core's own loads and stores (X0 the address),
// one item per instruction pair or streamed in memory access mode (EDSCR.MA).
//
// Register numbers: 0-30 X0-X30 (AArch32 state: 0-14 R0-R14), 31 SP, 0x20 DLR_EL0 (the
// program counter), 0x21 DSPSR_EL0; 0x10000000 + (n << 1) + h the low (h 0) or high (h 1)
// half of Vn; 0x40000000 | MIN_EL << 28 | op0..op2 fields a system register by encoding;
// 0x80000000 | MIN_EL << 28 | k entry k (below 35) of the system register table.
#pragma once

#include <functional>

#include "probe/cpu/armcpu.h"

class ARM64cpu_t : public ARMcpu_t {
 public:
  ARM64cpu_t(ZDtgt_t* tgt, const char* name, unsigned partid, uint64_t sysbus_offset);
  ~ARM64cpu_t() override;

  struct entry_s {
    uint64_t value;
    bool cached;
    bool dirty;
  };
  struct regstate_s {
    entry_s a64r_gpr[32];
    entry_s a64r_dlr_el0;
    entry_s a64r_dspsr_el0;
    entry_s a64r_par_el1;
    int a64r_el1_latch;
    entry_s a64r_esr_el1, a64r_elr_el1, a64r_far_el1, a64r_spsr_el1;
    int a64r_el3_latch;
    entry_s a64r_esr_el3, a64r_elr_el3, a64r_far_el3, a64r_spsr_el3;
  };

  int read_register(int id, uint64_t* value) override;
  int write_register(int id, uint64_t value) override;
  int translate(uint64_t va, uint64_t* pa, bool write, int* fault) override;
  int cpu_mode(const char** name, unsigned psr) override;
  int read_dcc(int* value, unsigned* count) override;
  unsigned register_size() override { return 8; }
  unsigned _get_arch_hw() override { return 6; }
  bool _init_hw() override;
  bool _cleanup_hw() override;
  int _status_hw(unsigned* st, unsigned* reset) override;
  int _halt_hw() override;
  int _collect_hw(int timeout_s) override;
  int _resume_hw(bool step) override;
  int _flush_state_hw() override;
  int _is_halted(bool* halted) override;
  int _get_num_hwbp_hw(int* n) override;
  int _get_num_hwwp_hw(int* n) override;
  int _software_breakpoint(unsigned* size, unsigned* insn) override;
  int _write_executable_memory(bpwp_info_t* rec) override;
  int _suspend_translation_hw() override;
  int _resume_translation_hw() override;
  int _suspend_permission_checks() override;
  int _resume_permission_checks() override;
  unsigned _memory_fast_unit() override { return 4; }
  void _memory_clamp_len(uint64_t addr, unsigned* len) override;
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
  int _exec(unsigned instr) override;
  int _check_abort() override;
  int _synchronize_context() override;
  int _sstep() override;
  void _init_params() override;

  virtual int _read_memory_fast_try(uint64_t addr, unsigned* len, uint8_t* buf);
  virtual int _write_memory_fast_try(uint64_t addr, unsigned* len, uint8_t* buf);
  virtual int _exec_recover(unsigned instr, bool check);
  virtual int _exec(unsigned instr, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  virtual int _exec_fast(unsigned instr, const char* fmt, ...)
      __attribute__((format(printf, 3, 4)));
  virtual int _set_halting(bool on);
  virtual int _set_corenpdnrq(bool on);
  virtual int _a64cpu_read_gpr_cached(unsigned reg, uint64_t* v, const char* name, const char* who);
  virtual int _a64cpu_read_gpr_hw(unsigned reg, uint64_t* v, bool aarch64, const char* who);
  virtual int _a64cpu_write_gpr_cached(unsigned reg, uint64_t value, bool now, const char* name,
                                       const char* who);
  virtual int _a64cpu_write_gpr_hw(unsigned reg, uint64_t value, bool aarch64, const char* who);
  virtual int _a64cpu_read_sysreg_hw(unsigned id, uint64_t* v, bool aarch64, const char* who);
  virtual int _a64cpu_write_sysreg_hw(unsigned id, uint64_t value, bool aarch64, const char* who);
  virtual int _a64cpu_read_vfpreg_hw(unsigned id, uint64_t* v, bool aarch64, const char* who);
  virtual int _a64cpu_write_vfpreg_hw(unsigned id, uint64_t value, bool aarch64, const char* who);
  virtual int _a64cpu_write_aarch64_sp_hw(uint64_t value, const char* who);
  virtual int _a64cpu_read_aarch64_sp_hw(uint64_t* v, const char* who);
  virtual int _a64cpu_wait_ite_set(const char* who);
  virtual int _a64cpu_is_transfer_from_cpu_available(bool* yes);
  virtual int _a64cpu_can_transfer_to_cpu(bool* yes);
  virtual int _a64cpu_get_current_el_hw(unsigned* el);
  virtual int _a64cpu_is_current_state_aarch64_hw(bool* aarch64);
  virtual int _a64cpu_read_edscr(const char* who, unsigned* edscr, bool* report);
  virtual int _a64cpu_check_edscr_err(unsigned mask, unsigned expected);
  virtual int _a64cpu_clear_edscr_err(const char* who);
  virtual int _a64cpu_modify_edscr(const char* who, unsigned mask, unsigned value,
                                   const char* label);
  virtual int _check_exception(const char* who, bool aborts_only);
  virtual unsigned _a64cpu_max_el() { return 3; }
  virtual int _a64cpu_clear_async(const char* who);
  virtual int _a64cpu_el_fault_reg_latch(unsigned el, bool full);
  virtual int _a64cpu_raise_el_hw(const char* who, unsigned target);
  virtual int _a64cpu_raise_el_hw_safe(const char* who, unsigned el);
  virtual int _a64cpu_restore_el_and_spsr(const char* who, unsigned el);
  virtual int _a64cpu_read_transfer_full_duplex_fast(const char* who, unsigned* v);
  virtual int _a64cpu_read_transfer_half_duplex_fast(const char* who, uint64_t* v);
  virtual int _a64cpu_write_transfer_full_duplex_fast(const char* who, unsigned v);
  virtual int _a64cpu_write_transfer_half_duplex_fast(const char* who, uint64_t v);
  virtual int _a64cpu_read_transfer_full_duplex(const char* who, unsigned* v);
  virtual int _a64cpu_read_transfer_half_duplex(const char* who, uint64_t* v);
  virtual int _a64cpu_write_transfer_full_duplex(const char* who, unsigned v);
  virtual int _a64cpu_write_transfer_half_duplex(const char* who, uint64_t v);
  virtual int _a64cpu_read_transfer_safe(const char* who, bool full, unsigned* out32,
                                         uint64_t* out64);
  virtual int _a64cpu_write_transfer_safe(const char* who, bool full, unsigned v32, uint64_t v64);
  // Runs the transfer op until EDSCR no longer shows its fault bit (TXU or RXO, named fault),
  // clearing the sticky error between tries and, from the third try on, first waiting up to
  // kPolls reads for the ready bit to read as ready_set.
  int _a64cpu_transfer_retry(const char* who, unsigned ready, bool ready_set, unsigned fault,
                             const char* fault_name, const std::function<int()>& op);
  virtual int _a64cpu_unhalt_cpu(const char* who);
  virtual int _a64cpu_set_singlestep(bool on);
  virtual int _a64cpu_read_edreg32(uint64_t offset, unsigned* value, const char* who,
                                   const char* label);
  virtual int _a64cpu_write_edreg32(uint64_t offset, unsigned value, const char* who,
                                    const char* label, const char* vlabel);
  virtual int _a64cpu_read_edreg64(uint64_t offset, uint64_t* value, const char* who,
                                   const char* label);
  virtual int _a64cpu_write_edreg64(uint64_t offset, uint64_t value, const char* who,
                                    const char* label);
  // The system-bus address of external debug register offset (finding the system bus first).
  int _a64cpu_edreg64_address(uint64_t offset, uint64_t* a);
  virtual int _a64cpu_read_cti32(uint64_t reg, unsigned* value, const char* who, const char* label);
  virtual int _a64cpu_write_cti32(uint64_t reg, unsigned value, const char* who, const char* label);
  virtual int _a64cpu_assert_state_valid_entry_exit();
  virtual int _a64cpu_assert_rw_matches_hw(bool believed_64bit);

  // Instruction encoders (words for EDITR).
  static unsigned _a64cpu_msr_mrs_encoding_for_sysreg_id(unsigned id, bool aarch64);
  static unsigned _a64cpu_encode_msr(unsigned sysreg, unsigned gpr, bool aarch64);
  static unsigned _a64cpu_encode_mrs(unsigned gpr, unsigned sysreg, bool aarch64);
  static unsigned _a64cpu_encode_mov_vfp_to_gpr(unsigned gpr, unsigned v, bool high, bool aarch64);
  static unsigned _a64cpu_encode_mov_gpr_to_vfp(unsigned v, unsigned gpr, bool high, bool aarch64);
  static unsigned _a64cpu_encode_aarch64_add_imm(unsigned dest, unsigned src);
  static unsigned _a64cpu_encode_ldrstr_postinc(unsigned rt, unsigned base, unsigned size,
                                                unsigned imm, bool store, bool aarch64);
  static unsigned _a64cpu_encode_hint(unsigned crm, unsigned op2);

  static const unsigned m_aarch64_msr_mrs_sysreg_encodings[35];
  static const unsigned m_aarch32_coproc_encodings[5];
  static const int m_arm_statemap[16];

  unsigned exception_level() const { return m_exception_level; }
  bool current_rw_is_64() const { return m_current_rw_is_64; }
  const regstate_s& regstate() const { return m_regstate; }
  int l1d_sets() const { return m_l1d_sets; }
  int l1d_ways() const { return m_l1d_ways; }
  int l1d_linesize() const { return m_l1d_linesize; }
  int l1i_linesize() const { return m_l1i_linesize; }
  unsigned icache_levels() const { return m_icache_levels; }
  unsigned dcache_levels() const { return m_dcache_levels; }
  bool cache_params_ready() const { return (m_arm_flags & ARMCPU_FLAG_CACHE_PARAMS) != 0; }

 protected:
  struct msr_cache_s {
    uint32_t encoding;
    entry_s* entry;
  };

  entry_s* fault_entry(unsigned el, int which);
  int* latch_of(unsigned el) {
    return el == 3 ? &m_regstate.a64r_el3_latch : &m_regstate.a64r_el1_latch;
  }
  int write_back(entry_s& e, unsigned id, const char* label, bool aarch64);
  int slow_step(bool load, uint64_t addr, unsigned width, unsigned remaining, uint64_t* v);
  int cache_line_op(unsigned insn, const char* fmt, bool operand, uint64_t x1, const char* label);

  regstate_s m_regstate;
  msr_cache_s msr_cache[8];
  unsigned m_exception_level;
  bool m_current_rw_is_64;
  bool m_in_exception;
  uint32_t m_pfr0_lo;
  const char* m_a64_logkey;
  unsigned m_icache_levels, m_dcache_levels;
  uint64_t m_sysbus_offset;
};
