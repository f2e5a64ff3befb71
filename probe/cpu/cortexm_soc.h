// Cortex-M cores inside larger SoC blocks, which the debugger reaches through a window of
// the SoC's address space: each class carries its block's memory map, which address_remap
// applies to every absolute address the core class uses (memory, FPB and DWT registers).
// System Control Space registers stay offsets from the target address. The library's
// factory does not make these; a client constructs them with a target, a name and a
// component identifier like ARMv7mcpu_t.
#pragma once

#include "probe/cpu/cortexm.h"

#define ORV_V7M_SOC_CLASS(cls)                                                   \
  class cls : public ARMv7mcpu_t {                                               \
   public:                                                                       \
    cls(ZDtgt_t* tgt, const char* name, unsigned partid);                        \
    ~cls() override;                                                             \
    static const v7m_region_t map[];                                             \
    uint64_t map_base() const { return m_map_base; }                             \
    int remap(uint64_t addr, uint64_t* out) { return address_remap(addr, out); } \
  }

ORV_V7M_SOC_CLASS(ARMv7mcpu_vesh_bt_phy_t);
ORV_V7M_SOC_CLASS(ARMv7mcpu_vesh_wl_phy_t);
ORV_V7M_SOC_CLASS(ARMv7mcpu_vesh2_bt_phy_t);
ORV_V7M_SOC_CLASS(ARMv7mcpu_vesh2_wl_phy_t);
ORV_V7M_SOC_CLASS(ARMv7mcpu_fogra_disp_t);
ORV_V7M_SOC_CLASS(ARMv7mcpu_irnel_t);

// The Kovo core also starts without vector catch: its DEMCR is written as TRCENA only.
class ARMv7mcpu_kovo_t : public ARMv7mcpu_t {
 public:
  ARMv7mcpu_kovo_t(ZDtgt_t* tgt, const char* name, unsigned partid);
  ~ARMv7mcpu_kovo_t() override;
  int _init_demcr_val(unsigned* value) override;
  static const v7m_region_t map[];
  uint64_t map_base() const { return m_map_base; }
  int remap(uint64_t addr, uint64_t* out) { return address_remap(addr, out); }
};

#undef ORV_V7M_SOC_CLASS
