#include "probe/cpu/dapcpu.h"

ARMdapcpu_t::ARMdapcpu_t(ZDtgt_t* tgt, const char* name)
    : CPU_t(tgt, name), m_ap(tgt != nullptr ? tgt->ap : nullptr) {}

int ARMdapcpu_t::_status_hw(unsigned* st, unsigned* reset) {
  *st = ZDCPU_POWER_OFF;
  *reset = 0;
  if (m_ap == nullptr || m_tgt == nullptr) return 0;
  uint32_t cid1 = 0;
  // Component identification register 1: a failed read means the component is not powered.
  if (ZDmemap_read(m_ap, m_tgt->base + 0xff4, &cid1) == 0) *st = ZDCPU_PLACEHOLDER;
  return 0;
}
