// ARM7cpu_t: an ARM7 or ARM9 core without memory-mapped debug registers, debugged through
// the EmbeddedICE logic behind its chip's JTAG scan chains. The probe performs the scans: the
// library sends one command that shifts a word through the core's debug scan chain (an
// instruction or data word for the pipeline, with the breakpoint bit) and one that reads or
// writes an EmbeddedICE register. Halted-state work runs as scan lists: fixed tables of scan,
// capture and wait steps that make the core store its registers where the chain captures
// them, load them back, or load one memory word.
//
// Supported: halt, collect, resume, status, r0-r15 and CPSR (register 25), word-aligned
// memory reads. Breakpoints, watchpoints, cache operations, memory writes and single steps
// are refused.
#pragma once

#include "probe/cpu/cpu.h"

extern "C" {
int ZDarm7_dbgscan(ZDchip_t* chip, uint8_t flag, uint32_t in, uint32_t* status, uint32_t* out,
                   uint8_t breakpt);
int ZDarm7_dbgread(ZDchip_t* chip, uint8_t reg, uint32_t* value);
int ZDarm7_dbgwrite(ZDchip_t* chip, uint8_t reg, uint32_t value);
}

class ARM7cpu_t : public CPU_t {
 public:
  struct scan_s {
    uint32_t op;
    uint32_t value;
  };
  struct slot_s {
    uint32_t value;
    bool valid;
    bool dirty;
  };

  ARM7cpu_t(ZDtgt_t* tgt, const char* name);
  ~ARM7cpu_t() override;

  int read_register(int reg, uint64_t* v) override;
  int write_register(int reg, uint64_t v) override;
  int memory_read(uint64_t addr, unsigned* len, uint8_t* buf) override;
  int memory_write(uint64_t addr, unsigned* len, uint8_t* buf, int sync) override;
  int memory_write(uint64_t addr, unsigned* len, uint8_t* buf, int sync, int width) override;
  int hwbp_insert(uint64_t addr) override;
  int hwbp_remove(int i) override;
  int hwwp_insert(uint64_t addr, unsigned len, int rdwr) override;
  int hwwp_remove(int i) override;
  int swbp_insert(uint64_t addr, int size) override;
  int swbp_remove(int i) override;
  int cache_op(cpu_cacheop_t op, uint64_t addr, unsigned len) override;
  int cpu_mode(const char** name, unsigned arg) override;
  unsigned _get_type_hw() override { return 4; }
  unsigned _get_arch_hw() override { return 2; }
  bool _init_hw() override;
  int _status_hw(unsigned* st, unsigned* reset) override;
  int _halt_hw() override;
  int _collect_hw(int timeout_s) override;
  int _resume_hw(bool step) override;
  int _flush_state_hw() override;
  int _is_halted(bool* halted) override;

  int _runscanlist(const scan_s* list);
  int _core_savestate();
  const slot_s& slot(int i) const { return m_regs[i]; }

  static const scan_s arm7_scanlist_savestate[98];
  static const scan_s arm7_scanlist_restorestate[29];
  static const scan_s arm7_scanlist_memdump[19];

 protected:
  uint16_t handle() const;

  const char* m_arm7_logkey;
  slot_s* m_mode_regs[6][16];
  slot_s m_regs[42];
};
