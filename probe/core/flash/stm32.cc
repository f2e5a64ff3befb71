// The STM32 flasher and the flash dispatch: the part is identified by its debug
// identification word and handed to the routines of its flash controller family.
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

constexpr uint64_t kIdcode = 0xE0042000, kIdcodeM0 = 0x40015800;
constexpr uint32_t kExploreSetMode = 0x20;
constexpr const char* kFlasherKey = "STM32_SWDFLASH";

enum class Family { kNone, kF0, kF, kFSingle, kL4, kL1, kL0 };

Family family_of(uint32_t dev) {
  if (STMFlashF0x::known(dev)) return Family::kF0;
  switch (dev) {
    case 0x411:
      return Family::kFSingle;
    case 0x413:
    case 0x419:
    case 0x449:
      return Family::kF;
    case 0x415:
      return Family::kL4;
    case 0x416:
    case 0x427:
    case 0x429:
    case 0x436:
    case 0x437:
      return Family::kL1;
    case 0x417:
    case 0x425:
    case 0x447:
    case 0x457:
      return Family::kL0;
    default:
      return Family::kNone;
  }
}

// Identification and parameter checks shared by both entry points; the DEV_ID on success.
int identify(ZDap_t* ap, uint64_t addr, uint32_t len, bool need_data, const void* data,
             uint32_t* dev) {
  const char* key = stm_logkey(ap);
  if (addr % 4 != 0 || len == 0 || (need_data && data == nullptr)) {
    int rc = ZANDOR_ERR_BADPARAM;
    STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] Error - %s\n", ZDstrerror(rc));
    return rc;
  }
  uint32_t v = 0;
  int rc = ZDmemap_read(ap, kIdcode, &v);
  if (rc < 0) {
    STM_VERIFY0(key, ZDLOG_LVL_ERROR, rc,
                "{%s:%s@%d} [%s] Cannot obtain the device identification\n");
    return rc;
  }
  *dev = v & 0xFFF;
  if (*dev == 0) {
    rc = ZDmemap_read(ap, kIdcodeM0, &v);
    if (rc < 0) {
      STM_VERIFY0(key, ZDLOG_LVL_ERROR, rc,
                  "{%s:%s@%d} [%s] Cannot obtain the (alternate) device identification\n");
      return rc;
    }
    *dev = v & 0xFFF;
  }
  if (*dev == 0) {
    rc = ZANDOR_ERR_FAILURE;
    STM_VERIFY0(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] Invalid device identification (0)\n");
    return rc;
  }
  if (family_of(*dev) == Family::kNone) {
    rc = ZANDOR_ERR_NOTSUPPORTED;
    STM_VERIFY(key, ZDLOG_LVL_ERROR, rc,
               "{%s:%s@%d} [%s] Unsupported device identification 0x%03X\n", *dev);
    return rc;
  }
  return 0;
}

ZDap_t* sysap_or_log(ZDconn_t* conn, const char* key) {
  ZDap_t* ap = conn_to_sysap(conn);
  if (ap == nullptr) ZDlog(key, ZDLOG_LVL_ERROR, "unable to obtain sysap");
  return ap;
}

}  // namespace

const char* stm_logkey(ZDap_t* ap) {
  if (ap != nullptr && ap->dp != nullptr && ap->dp->chip != nullptr)
    if (const char* k = ZDconn_logkey(ap->dp->chip->conn)) return k;
  return "Connect";
}

void stm_dump_reg(ZDap_t* ap, const char* name, uint64_t addr) {
  const char* key = stm_logkey(ap);
  uint32_t v = 0;
  if (ZDmemap_read(ap, addr, &v) < 0)
    ZDlog(key, ZDLOG_UOE, "%-16s @ 0x%08llX : read failed\n", name,
          static_cast<unsigned long long>(addr));
  else
    ZDlog(key, ZDLOG_UOS, "%-16s @ 0x%08llX : 0x%08X\n", name,
          static_cast<unsigned long long>(addr), v);
}

extern "C" int ZDmemap_stmflash(ZDap_t* ap, uint64_t addr, uint32_t len, const void* data,
                                bool eraseAll, bool quiet, uint32_t width) {
  FlashHold hold(ap);
  uint32_t dev = 0;
  int rc = identify(ap, addr, len, true, data, &dev);
  if (rc < 0) return rc;
  const char* key = stm_logkey(ap);
  uint64_t lvl = quiet ? ZDLOG_STD : ZDLOG_UOS;
  switch (family_of(dev)) {
    case Family::kF0: {
      ZDlog(key, lvl, "ZDmemap_stmflash calling STM32Fxxx::reflash(0x40022000)\n");
      STMFlashF0x f(ap, 0x40022000, dev);
      return f.reflash(addr, len, data, eraseAll, quiet, 2);
    }
    case Family::kFSingle:
      ZDlog(key, lvl, "ZDmemap_stmflash calling STM32Fxxx::reflash(0x40023C00,single)\n");
      STM32Fxxx::FLASH_BASE = 0x40023C00;
      STM32Fxxx::OK_TO_DO_BLOCK_XFER = false;
      return STM32Fxxx::reflash(ap, addr, len, data, eraseAll, quiet, width);
    case Family::kF:
      ZDlog(key, lvl, "ZDmemap_stmflash calling STM32Fxxx::reflash(0x40023C00)\n");
      STM32Fxxx::FLASH_BASE = 0x40023C00;
      STM32Fxxx::OK_TO_DO_BLOCK_XFER = true;
      return STM32Fxxx::reflash(ap, addr, len, data, eraseAll, quiet, width);
    case Family::kL4:
      ZDlog(key, lvl, "ZDmemap_stmflash calling STM32L4xx::reflash()\n");
      return STM32L4xx::reflash(ap, addr, len, data, eraseAll, quiet);
    case Family::kL1:
      ZDlog(key, lvl, "ZDmemap_stmflash calling STM32Lxxx::reflash(0x40023C00)\n");
      STM32Lxxx::FLASH_BASE = 0x40023C00;
      STM32Lxxx::STM32_PAGE_SIZE = 256;
      STM32Lxxx::OK_TO_DO_BLOCK_XFER = true;
      return STM32Lxxx::reflash(ap, addr, len, data, eraseAll, quiet);
    case Family::kL0:
      ZDlog(key, lvl, "ZDmemap_stmflash calling STM32Lxxx::reflash(0x40022000)\n");
      STM32Lxxx::FLASH_BASE = 0x40022000;
      STM32Lxxx::STM32_PAGE_SIZE = 128;
      STM32Lxxx::OK_TO_DO_BLOCK_XFER = false;
      return STM32Lxxx::reflash(ap, addr, len, data, eraseAll, quiet);
    default:
      return ZANDOR_ERR_NOTSUPPORTED;
  }
}

extern "C" int ZDmemap_stmerase(ZDap_t* ap, uint64_t addr, uint32_t len, bool all, bool quiet) {
  FlashHold hold(ap);
  uint32_t dev = 0;
  int rc = identify(ap, addr, len, false, nullptr, &dev);
  if (rc < 0) return rc;
  switch (family_of(dev)) {
    case Family::kF0: {
      STMFlashF0x f(ap, 0x40022000, dev);
      return f.eraseflash(addr, len, all, quiet);
    }
    case Family::kFSingle:
    case Family::kF:
      STM32Fxxx::FLASH_BASE = 0x40023C00;
      STM32Fxxx::OK_TO_DO_BLOCK_XFER = family_of(dev) == Family::kF;
      return STM32Fxxx::eraseflash(ap, addr, len, all, quiet);
    case Family::kL4:
      return STM32L4xx::eraseflash(ap, addr, len, all, quiet);
    case Family::kL1:
    case Family::kL0: {
      bool l1 = family_of(dev) == Family::kL1;
      STM32Lxxx::FLASH_BASE = l1 ? 0x40023C00 : 0x40022000;
      STM32Lxxx::STM32_PAGE_SIZE = l1 ? 256 : 128;
      return STM32Lxxx::eraseflash(ap, addr, len, all, quiet);
    }
    default:
      return ZANDOR_ERR_NOTSUPPORTED;
  }
}

namespace {

int stm_write(const char* key, ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) {
  ZDap_t* ap = sysap_or_log(conn, key);
  if (ap == nullptr) return ZANDOR_ERR_NOAP;
  return ZDmemap_stmflash(ap, addr, len, data, false, false, 4);
}

int stm_erase(const char* key, ZDconn_t* conn, uint64_t addr, uint32_t len) {
  ZDap_t* ap = sysap_or_log(conn, key);
  if (ap == nullptr) return ZANDOR_ERR_NOAP;
  return ZDmemap_stmerase(ap, addr, len, false, false);
}

// Word by word; failed words are logged and the loop goes on. after_loop is the line logged
// once more when any word failed.
int stm_read(const char* key, const char* after_loop, ZDconn_t* conn, uint64_t addr, uint32_t len,
             void* buf) {
  ZDap_t* ap = sysap_or_log(conn, key);
  if (ap == nullptr) return ZANDOR_ERR_NOAP;
  uint8_t* out = static_cast<uint8_t*>(buf);
  int last = 0;
  for (uint32_t i = 0; i < len / 4; i++) {
    uint32_t w = 0;
    int rc = ZDmemap_read(ap, addr + 4ULL * i, &w);
    if (rc < 0) {
      ZDlog(key, ZDLOG_LVL_ERROR, "ZDmemap_read failure - %s", ZDstrerror(rc));
      last = rc;
      continue;
    }
    memcpy(out + 4ULL * i, &w, 4);
  }
  if (last < 0) {
    ZDlog(key, ZDLOG_LVL_ERROR, after_loop, ZDstrerror(last));
    return last;
  }
  uint32_t rest = len % 4;
  if (rest != 0) {
    int rc = ZDmemap_readvals(ap, addr + (len - rest), out + (len - rest), 1, &rest, 0);
    if (rc < 0) {
      ZDlog(key, ZDLOG_LVL_ERROR, "ZDmemap_readvals failure - %s", ZDstrerror(rc));
      return rc;
    }
  }
  return 0;
}

constexpr const char* kL15Key = "STM32L15xC_SWDFLASH";

}  // namespace

int STM32SWDFlasher_t::writeflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) {
  return stm_write(kFlasherKey, conn, addr, len, data);
}

int STM32SWDFlasher_t::eraseflash(ZDconn_t* conn, uint64_t addr, uint32_t len) {
  return stm_erase(kFlasherKey, conn, addr, len);
}

int STM32SWDFlasher_t::readflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* buf) {
  return stm_read(kFlasherKey, "ZDmemap_read failure - %s", conn, addr, len, buf);
}

int STM32L15xCSWDFlasher_t::writeflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) {
  return stm_write(kL15Key, conn, addr, len, data);
}

int STM32L15xCSWDFlasher_t::eraseflash(ZDconn_t* conn, uint64_t addr, uint32_t len) {
  return stm_erase(kL15Key, conn, addr, len);
}

int STM32L15xCSWDFlasher_t::readflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* buf) {
  return stm_read(kL15Key, "ZDmemap_readvals failure - %s", conn, addr, len, buf);
}

int STM32SWDFlasher_t::preflash(ZDconn_t* conn) {
  return explore_to_vector_catch(conn, kExploreSetMode, kFlasherKey, "CPU state %d (stm_preflash)");
}
