// Memory maps of the Cortex-M cores inside SoC blocks.
#include "probe/cpu/cortexm_soc.h"

namespace {

uint64_t target_base(ZDtgt_t* tgt) { return tgt != nullptr ? tgt->base : 0; }

constexpr v7m_region_t kEnd = {0, 0, 0, "UNMAPPED"};

}  // namespace

const v7m_region_t ARMv7mcpu_kovo_t::map[] = {
    {0x00000000, 0x1000, 0x0000, "IMEM"},        {0x10000000, 0x1000, 0x1000, "DMEM"},
    {0x40000000, 0xA000, 0x2000, "Peripherial"}, {0xE0001000, 0x2000, 0xC000, "DWT & FPB"},
    {0xE000E000, 0x1000, 0xE000, "SCS & NVIC"},  kEnd};

const v7m_region_t ARMv7mcpu_vesh_bt_phy_t::map[] = {
    {0x00000000, 0x10000, 0x000000, "IMEM"},          {0x20010000, 0x4000, 0x010000, "DMEM"},
    {0x20014000, 0x1FEC000, 0x014000, "Peripherals"}, {0xE0001000, 0x2000, 0x1F8000, "DWT & FPB"},
    {0xE000E000, 0x1000, 0x1FA000, "SCS & NVIC"},     kEnd};

const v7m_region_t ARMv7mcpu_vesh_wl_phy_t::map[] = {
    {0x00000000, 0x10000, 0x000000, "IMEM"},
    {0x20020000, 0x10000, 0x020000, "DMEM"},
    {0x40020000, 0x10000, 0x020000, "DMEM alias"},
    {0x40030000, 0x168400, 0x030000, "Peripherals"},
    {0xE0001000, 0x2000, 0x198000, "DWT & FPB"},
    {0xE000E000, 0x1000, 0x19A000, "SCS & NVIC"},
    kEnd};

const v7m_region_t ARMv7mcpu_vesh2_bt_phy_t::map[] = {
    {0x00000000, 0x20000, 0x300000, "IMEM"},          {0x20000000, 0x10000, 0x000000, "DMEM"},
    {0x20014000, 0x1FEC000, 0x014000, "Peripherals"}, {0xE0001000, 0x2000, 0x1F8000, "DWT & FPB"},
    {0xE000E000, 0x1000, 0x1FA000, "SCS & NVIC"},     kEnd};

const v7m_region_t ARMv7mcpu_vesh2_wl_phy_t::map[] = {
    {0x00000000, 0x18000, 0x000000, "IMEM"},
    {0x20020000, 0x10000, 0x020000, "DMEM"},
    {0x40020000, 0x10000, 0x020000, "DMEM alias"},
    {0x40030000, 0x168400, 0x030000, "Peripherals"},
    {0xE0001000, 0x2000, 0x198000, "DWT & FPB"},
    {0xE000E000, 0x1000, 0x19A000, "SCS & NVIC"},
    kEnd};

const v7m_region_t ARMv7mcpu_fogra_disp_t::map[] = {
    {0x00000000, 0x4000, 0x0000, "IMEM"},        {0x10000000, 0x4000, 0x4000, "DMEM"},
    {0x50000000, 0x1000, 0x8000, "Peripherial"}, {0xE0001000, 0x2000, 0xC000, "DWT & FPB"},
    {0xE000E000, 0x1000, 0xE000, "SCS & NVIC"},  kEnd};

const v7m_region_t ARMv7mcpu_irnel_t::map[] = {
    {0x00000000, 0x8000, 0x00000, "IMEM"},        {0x10000000, 0x8000, 0x08000, "DMEM"},
    {0x50000000, 0x1000, 0x10000, "Peripherial"}, {0xE0001000, 0x2000, 0x18000, "DWT & FPB"},
    {0xE000E000, 0x1000, 0x1A000, "SCS & NVIC"},  kEnd};

#define ORV_V7M_SOC_CTOR(cls, key, base_expr)                                                  \
  cls::cls(ZDtgt_t* tgt, const char* name, unsigned partid) : ARMv7mcpu_t(tgt, name, partid) { \
    m_map = map;                                                                               \
    uint64_t t = target_base(tgt);                                                             \
    m_map_base = (base_expr);                                                                  \
    ZDlog(key, ZDLOG_STD, "%s constructed", get_name());                                       \
  }                                                                                            \
  cls::~cls() = default;

ORV_V7M_SOC_CTOR(ARMv7mcpu_kovo_t, "CPU.ARMv7m-Kovo", t - 0xE000)
ORV_V7M_SOC_CTOR(ARMv7mcpu_vesh_bt_phy_t, "CPU.ARMv7m-Vesh-BT-PHY", t & ~0x1FFFFFULL)
ORV_V7M_SOC_CTOR(ARMv7mcpu_vesh_wl_phy_t, "CPU.ARMv7m-Vesh-WL-PHY", t & ~0x1FFFFFULL)
ORV_V7M_SOC_CTOR(ARMv7mcpu_vesh2_bt_phy_t, "CPU.ARMv7m-Vesh2-BT-PHY", t & ~0x1FFFFFULL)
ORV_V7M_SOC_CTOR(ARMv7mcpu_vesh2_wl_phy_t, "CPU.ARMv7m-Vesh2-WL-PHY", t & ~0x1FFFFFULL)
ORV_V7M_SOC_CTOR(ARMv7mcpu_fogra_disp_t, "CPU.ARMv7m-Fogra-DISP", t - 0xE000)
ORV_V7M_SOC_CTOR(ARMv7mcpu_irnel_t, "CPU.ARMv7m-Irnel", t - 0x1A000)

#undef ORV_V7M_SOC_CTOR

int ARMv7mcpu_kovo_t::_init_demcr_val(unsigned* value) {
  *value = 0x01000000;  // TRCENA only: no vector catch, the register is not read
  ZDlog("CPU.ARMv7m-Kovo", ZDLOG_STATUS, "DEMCR: 0x%08X", *value);
  return 0;
}
