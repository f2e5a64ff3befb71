// ARMdapcpu_t: the CPU object of a debug component whose core architecture is not known yet.
// It gives no core debug; its status is PowerOff while the component does not answer and the
// placeholder value 10 once it does, which tells the C interface to identify the component
// again and replace the object (cpu_iface.cc). Every other operation is CPU_t's default.
#pragma once

#include "probe/cpu/cpu.h"

class ARMdapcpu_t : public CPU_t {
 public:
  ARMdapcpu_t(ZDtgt_t* tgt, const char* name);
  int _status_hw(unsigned* st, unsigned* reset) override;

 protected:
  ZDap_t* m_ap;
};
