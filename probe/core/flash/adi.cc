// The ADI flasher and the routines of its command-driven flash controller (FEE registers
// from 0x40002800, 512-byte pages, commands entered after the user key).
#include <string.h>

#include "platform/clock/clock.h"
#include "probe/core/errors.h"
#include "probe/core/flash/hold.h"
#include "probe/core/flash/stmlog.h"
#include "probe/core/flash/swdflash.h"
#include "probe/core/log.h"
#include "probe/cpu/cpu.h"
#include "probe/cpu/cpu_iface.h"

namespace {

constexpr uint64_t kChipId = 0x40002024;
constexpr uint64_t kFeeSta = 0x40002800, kFeeCon = 0x40002804, kFeeCmd = 0x40002808,
                   kFeeAdr0 = 0x40002810, kFeeAdr0H = 0x40002814, kFeeAdr1 = 0x40002818,
                   kFeeAdr1H = 0x4000281C, kFeeKey = 0x40002820, kFeeProL = 0x40002828,
                   kFeeProH = 0x4000282C, kFeeSigL = 0x40002830, kFeeSigH = 0x40002834,
                   kFeeSet = 0x40002838;
constexpr uint32_t kCmdPageErase = 1, kCmdSignature = 2, kCmdMassErase = 3, kCmdAbort = 4;
constexpr uint32_t kWriteEnable = 1u << 2;
constexpr uint32_t kPage = 512;
constexpr int kWaitS = 3;
constexpr uint32_t kExploreSetModeJtagAp = 0x24;
constexpr const char* kAdiKey = "ADI_SWDFLASH";

#define AV(rc, fmt, ...) STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, fmt, ##__VA_ARGS__)

int wr(ZDap_t* ap, uint64_t addr, uint32_t v, const char* msg) {
  const char* key = stm_logkey(ap);
  int rc = ZDmemap_write(ap, addr, v);
  if (rc < 0) AV(rc, msg, ZDstrerror(rc));
  return rc;
}

// Polls FEESTA until done(status) or the time limit.
template <class Done>
int wait_sta(ZDap_t* ap, Done done, const char* timeout_msg) {
  const char* key = stm_logkey(ap);
  int64_t start = swdflash_now_s();
  for (;;) {
    uint32_t sta = 0;
    int rc = ZDmemap_read(ap, kFeeSta, &sta);
    if (rc < 0) {
      AV(rc, "{%s:%s@%d} [%s] FEESTA read failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    if (done(sta)) return 0;
    if (swdflash_now_s() >= start + kWaitS) break;
  }
  int rc = ZANDOR_ERR_TIMEOUT;
  STM_VERIFY0(key, ZDLOG_LVL_ERROR, rc, timeout_msg);
  return rc;
}

uint32_t high_bits(uint64_t addr) { return static_cast<uint32_t>(addr >> 16); }

// Writes the first address of a command for the chip; -22 for an unknown chip.
int set_first_address(ZDap_t* ap, uint32_t id, uint64_t addr) {
  const char* key = stm_logkey(ap);
  if (id == 0x800) {
    int rc = wr(ap, kFeeAdr0H, high_bits(addr), "{%s:%s@%d} [%s] FEEADR0H write failed: %s\n");
    if (rc == 0)
      rc = wr(ap, kFeeAdr0, static_cast<uint32_t>(addr),
              "{%s:%s@%d} [%s] FEEADR0L write failed: %s\n");
    return rc;
  }
  if (id == 0x25)
    return wr(ap, kFeeAdr0, static_cast<uint32_t>(addr),
              "{%s:%s@%d} [%s] FEEADR0 write failed: %s\n");
  ZDlog(key, ZDLOG_LVL_ERROR, "unknown chip id: 0x%x\n", id);
  return ZANDOR_ERR_NOTSUPPORTED;
}

}  // namespace

namespace ad {

int get_chip_id(ZDap_t* ap, uint32_t* id) {
  const char* key = stm_logkey(ap);
  uint32_t v = 0;
  int rc = ZDmemap_read(ap, kChipId, &v);
  if (rc < 0) {
    STM_VERIFY0(key, ZDLOG_LVL_ERROR, rc,
                "{%s:%s@%d} [%s] Cannot obtain the device identification\n");
    return rc;
  }
  *id = v & 0xFFF;
  return 0;
}

int config_write_protection(ZDap_t* ap, bool enable) {
  uint32_t v = enable ? 0 : 0xFFFFFFFF;
  int rc = wr(ap, kFeeProH, v, "{%s:%s@%d} [%s] FEEPROH write failed: %s\n");
  if (rc < 0) return rc;
  return wr(ap, kFeeProL, v, "{%s:%s@%d} [%s] FEEPROL write failed: %s\n");
}

int issue_cmd(ZDap_t* ap, uint32_t cmd) {
  return wr(ap, kFeeCmd, cmd & 15, "{%s:%s@%d} [%s] FEECMD write failed: %s\n");
}

int wait_for_cmd_idle(ZDap_t* ap) {
  return wait_sta(
      ap, [](uint32_t s) { return (s & 3) == 0; },
      "{%s:%s@%d} [%s] timeout waiting for cmd idle\n");
}

int wait_for_cmd_end(ZDap_t* ap) {
  return wait_sta(
      ap, [](uint32_t s) { return (s & 4) != 0; }, "{%s:%s@%d} [%s] timeout waiting for cmd end\n");
}

int wait_for_cmd_aborted(ZDap_t* ap) {
  return wait_sta(
      ap, [](uint32_t s) { return ((s >> 4) & 3) == 3; },
      "{%s:%s@%d} [%s] timeout waiting for cmd abort\n");
}

int config_write_enable(ZDap_t* ap, bool on) {
  const char* key = stm_logkey(ap);
  uint32_t v = 0;
  int rc = ZDmemap_read(ap, kFeeCon, &v);
  if (rc < 0) {
    AV(rc, "{%s:%s@%d} [%s] FEECON read failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  return wr(ap, kFeeCon, on ? v | kWriteEnable : v & ~kWriteEnable,
            "{%s:%s@%d} [%s] FEECON write failed: %s\n");
}

int enter_user_key(ZDap_t* ap) {
  int rc = wr(ap, kFeeKey, 0xF456, "{%s:%s@%d} [%s] FEEKEY write failed: %s\n");
  if (rc == 0) rc = wr(ap, kFeeKey, 0xF123, "{%s:%s@%d} [%s] FEEKEY write failed: %s\n");
  return rc;
}

int is_cmd_successful(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  uint32_t sta = 0;
  int rc = ZDmemap_read(ap, kFeeSta, &sta);
  if (rc < 0) {
    AV(rc, "{%s:%s@%d} [%s] FEESTA read failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  return ((sta >> 4) & 3) != 0 ? ZANDOR_ERR_FAILURE : 0;
}

void dump_flash_reg(ZDap_t* ap, const char* name, uint64_t addr) {
  const char* key = stm_logkey(ap);
  uint32_t v = 0;
  if (ZDmemap_read(ap, addr, &v) < 0)
    ZDlog(key, ZDLOG_UOE, "%s @ 0x%08llX : read failed/n", name,
          static_cast<unsigned long long>(addr));
  else
    ZDlog(key, ZDLOG_UOS, "%s @ 0x%08llX : 0x%08X/n", name, static_cast<unsigned long long>(addr),
          v);
}

namespace chip7166 {
void dump_flash_regs(ZDap_t* ap) {
  static const struct {
    const char* n;
    uint64_t a;
  } r[] = {{"FEESTA ", kFeeSta},    {"FEECON ", kFeeCon},   {"FEECMD ", kFeeCmd},
           {"FEEADR0", kFeeAdr0},   {"FEEADR1", kFeeAdr1},  {"FEEKEY ", kFeeKey},
           {"FEEPROL", kFeeProL},   {"FEEPROH", kFeeProH},  {"FEESIGL", kFeeSigL},
           {"FEESIGH", kFeeSigH},   {"FEESET ", kFeeSet},   {"FEEAENL", 0x40002840},
           {"FEEAENH", 0x40002844}, {"FEEADRA", 0x40002848}};
  for (const auto& x : r) dump_flash_reg(ap, x.n, x.a);
}
}  // namespace chip7166

namespace chip81005 {
void dump_flash_regs(ZDap_t* ap) {
  static const struct {
    const char* n;
    uint64_t a;
  } r[] = {{"FEESTA  ", kFeeSta},    {"FEECON  ", kFeeCon},    {"FEECMD  ", kFeeCmd},
           {"FEEADR0L", kFeeAdr0},   {"FEEADR0H", kFeeAdr0H},  {"FEEADR1L", kFeeAdr1},
           {"FEEADR1H", kFeeAdr1H},  {"FEEKEY  ", kFeeKey},    {"FEEPROL ", kFeeProL},
           {"FEEPROH ", kFeeProH},   {"FEESIGL ", kFeeSigL},   {"FEESIGH ", kFeeSigH},
           {"FEESET  ", kFeeSet},    {"FEEADRAL", 0x40002848}, {"FEEADRAH", 0x4000284C},
           {"FEEAENL ", 0x40002878}, {"FEEAENH ", 0x4000287C}};
  for (const auto& x : r) dump_flash_reg(ap, x.n, x.a);
}
}  // namespace chip81005

namespace {

// Logs under the name of the routine the step belongs to.
#define AVF(fn, rc, fmt)                                                                    \
  ZDverify_code(key, ZDLOG_LVL_ERROR, rc, fmt, __FILE_NAME__, fn, __LINE__, ZDstrerror(rc), \
                ZDstrerror(rc))

// Opens the array for a write or erase: protection off, controller idle, write enabled.
int begin_write(ZDap_t* ap, const char* fn) {
  const char* key = stm_logkey(ap);
  int rc = config_write_protection(ap, false);
  if (rc < 0) AVF(fn, rc, "{%s:%s@%d} [%s] config_write_protection failed: %s\n");
  if (rc == 0) {
    rc = wait_for_cmd_idle(ap);
    if (rc < 0) AVF(fn, rc, "{%s:%s@%d} [%s] wait_for_cmd_idle failed: %s\n");
  }
  if (rc == 0) {
    rc = config_write_enable(ap, true);
    if (rc < 0) AVF(fn, rc, "{%s:%s@%d} [%s] config_write_enable failed: %s\n");
  }
  return rc;
}

// Runs one command after the user key and checks that it ended successfully.
int run_cmd(ZDap_t* ap, uint32_t cmd, const char* fn) {
  const char* key = stm_logkey(ap);
  int rc = enter_user_key(ap);
  if (rc < 0) AVF(fn, rc, "{%s:%s@%d} [%s] enter_user_key failed: %s\n");
  if (rc == 0) {
    rc = issue_cmd(ap, cmd);
    if (rc < 0) AVF(fn, rc, "{%s:%s@%d} [%s] issue_cmd failed: %s\n");
  }
  if (rc == 0) {
    rc = wait_for_cmd_end(ap);
    if (rc < 0) AVF(fn, rc, "{%s:%s@%d} [%s] wait_for_cmd_end failed: %s\n");
  }
  if (rc == 0) {
    rc = is_cmd_successful(ap);
    if (rc < 0) AVF(fn, rc, "{%s:%s@%d} [%s] is_cmd_successful failed: %s\n");
  }
  return rc;
}

}  // namespace

// Programs whole words; a last partial word is completed with the erased value (0xFF), so
// every requested byte is written. Protection and write enable are restored on every way out.
int program_region(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data) {
  const char* key = stm_logkey(ap);
  int rc = begin_write(ap, __func__);
  if (rc == 0) {
    uint32_t words = static_cast<uint32_t>(len / 4);
    if (words > 0) {
      uint32_t done = words;
      rc = flash_block_write(ap, addr, data, &done);
      if (rc == 0 && done != words) rc = ZANDOR_ERR_FAILURE;
      if (rc < 0) AV(rc, "{%s:%s@%d} [%s] mem32_wr_buf failed: %s\n", ZDstrerror(rc));
    }
    if (rc == 0 && len % 4 != 0) {
      uint32_t tail = 0xFFFFFFFF;
      memcpy(&tail, static_cast<const uint8_t*>(data) + 4ULL * words, len % 4);
      rc = ZDmemap_write(ap, addr + 4ULL * words, tail);
      if (rc < 0) AV(rc, "{%s:%s@%d} [%s] mem32_wr_buf failed: %s\n", ZDstrerror(rc));
    }
  }
  if (rc == 0) rc = wait_for_cmd_idle(ap);
  if (rc == 0) {
    rc = is_cmd_successful(ap);
    if (rc < 0) AV(rc, "{%s:%s@%d} [%s] is_cmd_successful failed: %s\n", ZDstrerror(rc));
  }
  int we = config_write_enable(ap, false);
  int wp = config_write_protection(ap, true);
  if (rc < 0) return rc;
  return we < 0 ? we : wp;
}

// A failed erase gives -48; write enable and protection are restored afterwards.
int erase_page(ZDap_t* ap, uint64_t addr) {
  const char* key = stm_logkey(ap);
  const int fail = ZANDOR_ERR_FAILURE;
  int rc = begin_write(ap, __func__);
  uint32_t id = 0;
  if (rc == 0) {
    rc = get_chip_id(ap, &id);
    if (rc < 0) AV(rc, "{%s:%s@%d} [%s] get_chip_id failed: %s\n", ZDstrerror(rc));
  }
  if (rc == 0) rc = set_first_address(ap, id, addr);
  if (rc == 0) rc = run_cmd(ap, kCmdPageErase, __func__);
  config_write_enable(ap, false);
  config_write_protection(ap, true);
  return rc < 0 ? fail : 0;
}

int erase_all(ZDap_t* ap) {
  int rc = begin_write(ap, __func__);
  if (rc == 0) rc = run_cmd(ap, kCmdMassErase, __func__);
  config_write_enable(ap, false);
  config_write_protection(ap, true);
  return rc;
}

int abort_cmd(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int rc = enter_user_key(ap);
  if (rc == 0) rc = issue_cmd(ap, kCmdAbort);
  if (rc == 0) {
    rc = wait_for_cmd_aborted(ap);
    if (rc < 0) AV(rc, "{%s:%s@%d} [%s] wait_for_cmd_aborted failed: %s\n", ZDstrerror(rc));
  }
  return rc;
}

int check_signature(ZDap_t* ap, uint64_t first, uint64_t last, uint32_t* signature) {
  const char* key = stm_logkey(ap);
  uint32_t id = 0;
  int rc = get_chip_id(ap, &id);
  if (rc < 0) {
    AV(rc, "{%s:%s@%d} [%s] get_chip_id failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = set_first_address(ap, id, first);
  if (rc == 0 && id == 0x800) {
    rc = wr(ap, kFeeAdr1H, high_bits(last), "{%s:%s@%d} [%s] FEEADR1H write failed: %s\n");
    if (rc == 0)
      rc = wr(ap, kFeeAdr1, static_cast<uint32_t>(last),
              "{%s:%s@%d} [%s] FEEADR1L write failed: %s\n");
  } else if (rc == 0) {
    rc =
        wr(ap, kFeeAdr1, static_cast<uint32_t>(last), "{%s:%s@%d} [%s] FEEADR1 write failed: %s\n");
  }
  if (rc == 0) rc = enter_user_key(ap);
  if (rc == 0) rc = issue_cmd(ap, kCmdSignature);
  if (rc == 0) rc = wait_for_cmd_end(ap);
  uint32_t lo = 0, hi = 0;
  if (rc == 0) {
    rc = ZDmemap_read(ap, kFeeSigL, &lo);
    if (rc < 0) AV(rc, "{%s:%s@%d} [%s] FEESIGL read failed: %s\n", ZDstrerror(rc));
  }
  if (rc == 0) {
    rc = ZDmemap_read(ap, kFeeSigH, &hi);
    if (rc < 0) AV(rc, "{%s:%s@%d} [%s] FEESIGH read failed: %s\n", ZDstrerror(rc));
  }
  if (rc == 0) rc = is_cmd_successful(ap);
  if (rc < 0) return rc;
  uint32_t sig = (lo & 0xFFFF) | ((hi & 0xFF) << 16);
  if (signature != nullptr) *signature = sig;
  ZDlog(key, ZDLOG_STD, "signature: 0x%08X", sig);
  return 0;
}

int eraseflash(ZDap_t* ap, uint64_t addr, unsigned long len, bool all, bool quiet) {
  const char* key = stm_logkey(ap);
  FlashHold hold(ap);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  uint64_t err = quiet ? ZDLOG_LVL_ERROR : ZDLOG_UOE;
  int rc = 0;
  if (len == 0 || addr % 4 != 0) {
    rc = ZANDOR_ERR_BADPARAM;
    AV(rc, "{%s:%s@%d} [%s] Error - %s\n", ZDstrerror(rc));
  } else {
    ZDlog(key, prog, "Erasing...\n");
    if (all) {
      rc = erase_all(ap);
      if (rc != 0) AV(rc, "{%s:%s@%d} [%s] erase_all failed: %s\n", ZDstrerror(rc));
    } else {
      for (uint64_t a = addr / kPage * kPage; a <= (addr + len - 1) / kPage * kPage; a += kPage) {
        ZDlog(key, prog, "\t0x%08llX...\n", static_cast<unsigned long long>(a));
        rc = erase_page(ap, a);
        if (rc != 0) {
          AV(rc, "{%s:%s@%d} [%s] erase_page failed @ 0x%08llX: %s\n",
             static_cast<unsigned long long>(a), ZDstrerror(rc));
          break;
        }
      }
    }
  }
  if (rc == 0) {
    ZDlog(key, prog, "Done.\n");
    return 0;
  }
  ZDlog(key, err, "Error - eraseflash failed.\n");
  return rc;
}

// Erases, programs and reads the range back.
int reflash(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data, bool eraseAll,
            bool quiet) {
  const char* key = stm_logkey(ap);
  FlashHold hold(ap);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  uint64_t err = quiet ? ZDLOG_LVL_ERROR : ZDLOG_UOE;
  int rc = 0;
  if (addr % 4 != 0 || len == 0 || data == nullptr) {
    rc = ZANDOR_ERR_BADPARAM;
    AV(rc, "{%s:%s@%d} [%s] Error - %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = eraseflash(ap, addr, len, eraseAll, quiet);
  if (rc != 0) AV(rc, "{%s:%s@%d} [%s] erase failed: %s\n", ZDstrerror(rc));
  if (rc == 0) {
    ZDlog(key, prog, "Programming...\n");
    rc = program_region(ap, addr, len, data);
    if (rc < 0) AV(rc, "{%s:%s@%d} [%s] program failed: %s\n", ZDstrerror(rc));
  }
  if (rc == 0) {
    std::vector<uint8_t> back(len);
    uint32_t words = static_cast<uint32_t>(len / 4), rest = static_cast<uint32_t>(len % 4);
    if (words > 0) rc = flash_block_read(ap, addr, back.data(), &words);
    if (rc == 0 && rest > 0)
      rc = ZDmemap_readvals(ap, addr + len - rest, back.data() + len - rest, 1, &rest, 0);
    if (rc == 0 && memcmp(back.data(), data, len) != 0) rc = ZANDOR_ERR_FAILURE;
    if (rc < 0)
      AV(rc, "{%s:%s@%d} [%s] \tFailure: region @ 0x%08llX failed to verify\n\n",
         static_cast<unsigned long long>(addr));
  }
  if (rc == 0) {
    ZDlog(key, prog, "Done.\n");
    return 0;
  }
  ZDlog(key, err, "Error - reflash failed.\n");
  return rc;
}

}  // namespace ad

extern "C" int ZDmemap_adiflash(ZDap_t* ap, uint64_t addr, uint32_t len, const void* data,
                                bool eraseAll, bool quiet) {
  return ad::reflash(ap, addr, len, data, eraseAll, quiet);
}

extern "C" int ZDmemap_adierase(ZDap_t* ap, uint64_t addr, uint32_t len, bool all, bool quiet) {
  return ad::eraseflash(ap, addr, len, all, quiet);
}

int ADISWDFlasher_t::writeflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) {
  ZDap_t* ap = conn_to_sysap(conn);
  if (ap == nullptr) {
    ZDlog(kAdiKey, ZDLOG_LVL_ERROR, "unable to obtain sysap");
    return ZANDOR_ERR_NOAP;
  }
  return ZDmemap_adiflash(ap, addr, len, data, false, false);
}

int ADISWDFlasher_t::eraseflash(ZDconn_t* conn, uint64_t addr, uint32_t len) {
  ZDap_t* ap = conn_to_sysap(conn);
  if (ap == nullptr) {
    ZDlog(kAdiKey, ZDLOG_LVL_ERROR, "unable to obtain sysap");
    return ZANDOR_ERR_NOAP;
  }
  return ZDmemap_adierase(ap, addr, len, false, false);
}

int ADISWDFlasher_t::preflash(ZDconn_t* conn) {
  ZDlog(kAdiKey, ZDLOG_UOS, "ADI Preflash\n");
  ZDchip_t* chip = ZDchip_enum(conn, 0);
  int rc = reset_pulse(conn, chip, kAdiKey, "pruna_cs", 1);
  if (rc < 0) return rc;
  return explore_to_vector_catch(conn, kExploreSetModeJtagAp, kAdiKey, "CPU state %d");
}

int ADISWDFlasher_t::postflash(ZDconn_t* conn) {
  ZDlog(kAdiKey, ZDLOG_UOS, "ADI Postflash\n");
  ZDchip_t* chip = ZDchip_enum(conn, 0);
  int revived = 0;
  if (ZDap_t* ap = conn_to_sysap(conn)) revived = revive(ap, false);
  int rc = reset_pulse(conn, chip, kAdiKey, "pruna_cs", 0);
  if (rc < 0) return rc;
  return revived < 0 ? revived : rc;
}
