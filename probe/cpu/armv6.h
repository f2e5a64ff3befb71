// ARMv6cpu_t: an ARMv6 application core (ARM11) debugged through the scan chains of its own
// JTAG TAP rather than memory-mapped registers. The debug status and control register, the
// identification register and the data transfer registers are scan chains selected with
// SCAN_N and read (INTEST) or written (EXTEST); instructions go through the ITR chain
// (ITRSEL) and run when the TAP passes through Run-Test/Idle; HALT and RESTART act the same
// way. Everything above that (registers, memory, software breakpoints) is ARM32cpu_t's.
//
// Not on this interface: the breakpoint and watchpoint registers, the power-down and lock
// registers, DTR fast modes (so memory moves item by item), single step, the DCC buffer and
// address translation.
#pragma once

#include "probe/cpu/armv7.h"

class ARMv6cpu_t : public ARM32cpu_t {
 public:
  ARMv6cpu_t(ZDtgt_t* tgt, const char* name);
  ~ARMv6cpu_t() override;

  int read_dcc(int* got, unsigned* word) override;
  unsigned _get_type_hw() override;
  unsigned _get_arch_hw() override;
  int _halt_hw() override;
  int _resume_hw(bool step) override;
  int _read_dap(uint64_t offset, unsigned* buf, int count) override;
  int _write_dap(uint64_t offset, unsigned* buf, int count) override;
  int _exec(unsigned instruction) override;
  int _set_corenpdnrq(bool on) override;
  int _set_dsccr_ndl(bool on) override;
  bool _has_dtrmode() override;

  virtual int _read_internal(uint64_t offset, unsigned* value);
  virtual int _write_internal(uint64_t offset, unsigned value);

  // Bit reversal of a nibble: the probe shifts each byte most significant bit first.
  static const uint8_t _nib[16];
  static uint8_t reverse_byte(uint8_t b) {
    return static_cast<uint8_t>(_nib[b & 15] << 4 | _nib[b >> 4]);
  }

 protected:
  int ir_scan(unsigned ir);
  int dr_scan(int nbits, uint64_t in, uint64_t* out);
  int dr_scanout(int nbits, uint64_t* out);
  int select_chain(unsigned chain, unsigned ir, const char* scan_n_what, const char* chain_what,
                   const char* ir_what);

  const char* m_v6_logkey;
};
