// The sector-organised flash controller of the F2/F4/F7 parts: erased by sector or as a
// whole, programmed in 128-byte units with a chosen access width, every unit read back.
#include <string.h>

#include "probe/core/errors.h"
#include "probe/core/flash/hold.h"
#include "probe/core/flash/stmlog.h"
#include "probe/core/flash/swdflash.h"
#include "probe/core/log.h"

uint64_t STM32Fxxx::FLASH_BASE = 0x40023C00;
bool STM32Fxxx::OK_TO_DO_BLOCK_XFER = true;

namespace {

constexpr uint64_t kAcr = 0x00, kKeyr = 0x04, kSr = 0x0C, kCr = 0x10;
constexpr uint32_t kBsy = 1u << 16, kSrFaults = 0x1F2;
constexpr uint32_t kPg = 1u << 0, kSer = 1u << 1, kMer = 1u << 2, kSnbMask = 0xFu << 3,
                   kPsizeMask = 3u << 8, kStrt = 1u << 16, kLock = 1u << 31;
constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
constexpr int kIdleWaitS = 21, kLongSpinS = 6;
constexpr uint32_t kUnit = 128;
constexpr int kInvalidSector = 12;

uint64_t reg(uint64_t off) { return STM32Fxxx::FLASH_BASE + off; }

// Read-modify-write of CR: clear, then set.
int cr_update(ZDap_t* ap, uint32_t clear, uint32_t set, const char* rmsg, const char* wmsg) {
  const char* key = stm_logkey(ap);
  uint32_t v = 0;
  int rc = ZDmemap_read(ap, reg(kCr), &v);
  if (rc < 0) {
    STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, rmsg, ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap, reg(kCr), (v & ~clear) | set);
  if (rc < 0) STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, wmsg, ZDstrerror(rc));
  return rc;
}

int first_failure(int a, int b) { return a < 0 ? a : b; }

}  // namespace

int STM32Fxxx::getSectorNumber(uint64_t addr) {
  if (addr >= 0x08000000 && addr <= 0x0800FFFF)
    return static_cast<int>((addr - 0x08000000) / 16384);
  if (addr >= 0x08010000 && addr <= 0x0801FFFF) return 4;
  if (addr >= 0x08020000 && addr <= 0x080FFFFF)
    return static_cast<int>(5 + (addr - 0x08020000) / 0x20000);
  return kInvalidSector;
}

uint32_t STM32Fxxx::getSectorSize(uint64_t addr) {
  if (addr >= 0x08000000 && addr <= 0x0800FFFF) return 16384;
  if (addr >= 0x08010000 && addr <= 0x0801FFFF) return 0x10000;
  if (addr >= 0x08020000 && addr <= 0x080FFFFF) return 0x20000;
  return 0;
}

int STM32Fxxx::wait_for_flash_idle(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int64_t start = swdflash_now_s();
  uint32_t sr = 0;
  int rc = 0;
  for (;;) {
    rc = ZDmemap_read(ap, reg(kSr), &sr);
    if (rc < 0) {
      STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] FLASH_SR read failed: %s\n",
                 ZDstrerror(rc));
      break;
    }
    if (!(sr & kBsy)) break;
    if (swdflash_now_s() - start >= kIdleWaitS) {
      rc = ZANDOR_ERR_TIMEOUT;
      STM_VERIFY(key, ZDLOG_LVL_ERROR, rc,
                 "{%s:%s@%d} [%s] timeout waiting for flash idle: SR = 0x%08X\n", sr);
      break;
    }
  }
  int64_t spent = swdflash_now_s() - start;
  if (spent >= kLongSpinS)
    ZDlog(key, ZDLOG_UOS, "Warning: spun for a long time (> %ld seconds)\n",
          static_cast<long>(spent));
  return rc;
}

int STM32Fxxx::unlock(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] busy timeout on unlock (in): %s\n",
               ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap, reg(kKeyr), kKey1);
  if (rc < 0) {
    STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] FLASH_KEYR write (first) failed: %s\n",
               ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap, reg(kKeyr), kKey2);
  if (rc < 0) {
    STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] FLASH_KEYR write (second) failed: %s\n",
               ZDstrerror(rc));
    return rc;
  }
  rc = wait_for_flash_idle(ap);
  STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] busy timeout on unlock (out): %s\n",
             ZDstrerror(rc));
  return rc;
}

// The lock bit is set even when the controller is still busy: the flash must not stay
// unlocked behind a failed operation.
int STM32Fxxx::lock(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int waited = wait_for_flash_idle(ap);
  STM_VERIFY(key, ZDLOG_LVL_ERROR, waited, "{%s:%s@%d} [%s] busy timeout on lock (in): %s\n",
             ZDstrerror(waited));
  int rc = cr_update(ap, 0, kLock, "{%s:%s@%d} [%s] FLASH_CR LOCK read failed: %s\n",
                     "{%s:%s@%d} [%s] FLASH_CR LOCK write failed: %s\n");
  if (rc < 0) return rc;
  if (waited < 0) return waited;
  rc = wait_for_flash_idle(ap);
  STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] busy timeout on lock (out): %s\n",
             ZDstrerror(rc));
  return rc;
}

int STM32Fxxx::massErase(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int rc = wait_for_flash_idle(ap);
  STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] Not idle prior to mass erase: %s\n",
             ZDstrerror(rc));
  if (rc == 0)
    rc = cr_update(ap, kSer | kMer, kMer, "{%s:%s@%d} [%s] FLASH_CR MER read failed: %s\n",
                   "{%s:%s@%d} [%s] FLASH_CR MER write failed: %s\n");
  if (rc == 0)
    rc = cr_update(ap, 0, kStrt, "{%s:%s@%d} [%s] FLASH_CR START read failed: %s\n",
                   "{%s:%s@%d} [%s] FLASH_CR START write failed: %s\n");
  if (rc == 0) {
    rc = wait_for_flash_idle(ap);
    STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] Not idle after mass erase: %s\n",
               ZDstrerror(rc));
  }
  int clean = cr_update(ap, kMer, 0, "{%s:%s@%d} [%s] FLASH_CR MER read failed: %s\n",
                        "{%s:%s@%d} [%s] FLASH_CR MER write failed: %s\n");
  return first_failure(rc, clean);
}

// The controller's waits count: an erase that never leaves busy is the erase's failure.
int STM32Fxxx::sectorErase(ZDap_t* ap, int sector) {
  if (sector < 0 || sector > 11) return ZANDOR_ERR_INVAL;
  int rc = wait_for_flash_idle(ap);
  if (rc == 0)
    rc = cr_update(ap, 0x7Eu, (static_cast<uint32_t>(sector) << 3) | kSer,
                   "{%s:%s@%d} [%s] FLASH_CR read failed: %s\n",
                   "{%s:%s@%d} [%s] FLASH_CR write failed: %s\n");
  if (rc == 0)
    rc = cr_update(ap, 0, kStrt, "{%s:%s@%d} [%s] FLASH_CR START read failed: %s\n",
                   "{%s:%s@%d} [%s] FLASH_CR START write failed: %s\n");
  if (rc == 0) rc = wait_for_flash_idle(ap);
  int clean = cr_update(ap, kSer, 0, "{%s:%s@%d} [%s] FLASH_CR SER read failed: %s\n",
                        "{%s:%s@%d} [%s] FLASH_CR SER write failed: %s\n");
  return first_failure(rc, clean);
}

int STM32Fxxx::program(ZDap_t* ap, const void* data, unsigned long len, uint64_t addr,
                       uint32_t width) {
  const char* key = stm_logkey(ap);
  if (len != kUnit) return ZANDOR_ERR_INVAL;
  uint32_t psize = width == 1 ? 0 : width == 2 ? 1 : width == 8 ? 3 : 2;
  if (width != 1 && width != 2 && width != 4 && width != 8) width = 4;
  uint32_t xfer_width = width == 8 ? 4 : width;
  int rc = wait_for_flash_idle(ap);
  if (rc == 0)
    rc = cr_update(ap, kPg | kPsizeMask, (psize << 8) | kPg,
                   "{%s:%s@%d} [%s] FLASH_CR sz read failed: %s\n",
                   "{%s:%s@%d} [%s] FLASH_CR sz write failed: %s\n");
  uint32_t count = kUnit / xfer_width;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (rc == 0 && OK_TO_DO_BLOCK_XFER) {
    uint32_t done = count;
    rc = xfer_width == 4 ? flash_block_write(ap, addr, p, &done)
                         : ZDmemap_writevals(ap, addr, p, static_cast<int>(xfer_width), &done, 0);
    if (rc < 0) {
      STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] writevals: %s\n", ZDstrerror(rc));
    } else if (done != count) {
      rc = ZANDOR_ERR_FAILURE;
      STM_VERIFY(key, ZDLOG_LVL_ERROR, rc,
                 "{%s:%s@%d} [%s] \tFailure: only %u of %u write transfers were done\n\n", done,
                 count);
    }
    if (rc == 0) rc = wait_for_flash_idle(ap);
  } else if (rc == 0) {
    for (uint32_t i = 0; i < count && rc == 0; i++) {
      uint32_t one = 1;
      rc = ZDmemap_writevals(ap, addr + i * xfer_width, p + i * xfer_width,
                             static_cast<int>(xfer_width), &one, 0);
      if (rc == 0 && one != 1) rc = ZANDOR_ERR_FAILURE;
      if (rc < 0) {
        STM_VERIFY(key, ZDLOG_UOE, rc,
                   "{%s:%s@%d} [%s] \tFailure: only %u of %u individual write transfers were done "
                   "(%s)\n\n",
                   i, count, ZDstrerror(rc));
        break;
      }
      rc = wait_for_flash_idle(ap);
    }
  }
  if (rc == 0) {
    uint32_t sr = 0;
    rc = ZDmemap_read(ap, reg(kSr), &sr);
    if (rc < 0) {
      STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] FLASH_SR read failed: %s\n",
                 ZDstrerror(rc));
    } else if (sr & kSrFaults) {
      ZDlog(key, ZDLOG_UOS, "STM32Fxxx flash programming status fault: 0x%08X\n", sr);
      dump_flash_regs(ap);
      rc = ZANDOR_ERR_FAILURE;
    }
  }
  int clean = cr_update(ap, kPg, 0, "{%s:%s@%d} [%s] FLASH_CR PG read failed: %s\n",
                        "{%s:%s@%d} [%s] FLASH_CR PG write failed: %s\n");
  return first_failure(rc, clean);
}

void STM32Fxxx::dump_flash_reg(ZDap_t* ap, const char* name, uint64_t addr) {
  stm_dump_reg(ap, name, addr);
}

void STM32Fxxx::dump_flash_regs(ZDap_t* ap) {
  dump_flash_reg(ap, "FLASH_ACR", reg(kAcr));
  dump_flash_reg(ap, "FLASH_CR", reg(kCr));
  dump_flash_reg(ap, "FLASH_SR", reg(kSr));
}

int STM32Fxxx::eraseflash(ZDap_t* ap, uint64_t addr, unsigned long len, bool all, bool quiet) {
  const char* key = stm_logkey(ap);
  FlashHold hold(ap);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  uint64_t err = quiet ? ZDLOG_LVL_ERROR : ZDLOG_UOE;
  int rc = unlock(ap);
  if (rc < 0) {
    STM_VERIFY0(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] \tCould not unlock flash\n\n");
    ZDlog(key, err, "Error - eraseflash failed.\n");
    lock(ap);
    return rc;
  }
  ZDlog(key, prog, "Flash unlocked...\n");
  ZDlog(key, prog, "Erasing...\n");
  if (all) {
    ZDlog(key, prog, "En masse...\n");
    rc = massErase(ap);
    if (rc < 0) {
      STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] massErase() failed: %s\n",
                 ZDstrerror(rc));
      ZDlog(key, err, "Error - eraseflash failed.\n");
      lock(ap);
      return rc;
    }
  } else if (len > 0) {
    // From the sector holding addr through the one holding the range's last byte.
    int first = getSectorNumber(addr);
    int last = getSectorNumber(addr + len - 1);
    if (first == kInvalidSector || last == kInvalidSector) last = first = kInvalidSector;
    for (int s = first; s <= last; s++) {
      ZDlog(key, prog, "\t Sector %u...\n", static_cast<unsigned>(s));
      rc = sectorErase(ap, s);
      if (rc < 0) {
        ZDlog(key, prog, "\t Sector %u failed: %s\n", static_cast<unsigned>(s), ZDstrerror(rc));
        lock(ap);
        return rc;
      }
    }
  }
  ZDlog(key, prog, "Done.\n");
  return lock(ap);
}

int STM32Fxxx::reflash(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data,
                       bool eraseAll, bool quiet, uint32_t width) {
  const char* key = stm_logkey(ap);
  FlashHold hold(ap);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  uint64_t err = quiet ? ZDLOG_LVL_ERROR : ZDLOG_UOE;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  int rc = eraseflash(ap, addr, len, eraseAll, quiet);
  if (rc < 0) STM_VERIFY0(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] \tCould not erase flash\n\n");
  if (rc == 0) {
    rc = unlock(ap);
    ZDlog(key, prog, "Programming STM32Fxxx...\n");
  }
  for (unsigned long off = 0; rc == 0 && off < len; off += kUnit) {
    uint64_t a = addr + off;
    // A partial last unit is padded with the erased value, so its tail stays erased.
    uint8_t unit[kUnit];
    memset(unit, 0xFF, sizeof unit);
    memcpy(unit, src + off, len - off < kUnit ? len - off : kUnit);
    unsigned long want = len - off < kUnit ? len - off : kUnit;
    ZDlog(key, prog, "\t Writing 0x%08llX...\n", static_cast<unsigned long long>(a));
    rc = program(ap, unit, kUnit, a, width);
    if (rc < 0) {
      ZDlog(key, prog, "\t Writing 0x%08llX failed: %s", static_cast<unsigned long long>(a),
            ZDstrerror(rc));
      lock(ap);
      return rc;
    }
    uint8_t back[kUnit];
    if (OK_TO_DO_BLOCK_XFER) {
      uint32_t n = kUnit / 4;
      rc = flash_block_read(ap, a, back, &n);
      if (rc < 0) {
        STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] readvals: %s\n", ZDstrerror(rc));
      } else if (n != kUnit / 4) {
        rc = ZANDOR_ERR_FAILURE;
        STM_VERIFY(key, ZDLOG_LVL_ERROR, rc,
                   "{%s:%s@%d} [%s] \tFailure: only %u of %u read transfers were done (%s)\n\n", n,
                   kUnit / 4, ZDstrerror(rc));
      }
    } else {
      for (uint32_t i = 0; i < kUnit / 4 && rc == 0; i++) {
        uint32_t w = 0;
        uint64_t wa = a + 4ULL * i;
        rc = ZDmemap_read(ap, wa, &w);
        if (rc < 0) {
          ZDlog(key, ZDLOG_UOE, "Read error (%s) @ 0x%08llX - retrying.\n", ZDstrerror(rc),
                static_cast<unsigned long long>(wa));
          rc = ZDmemap_read(ap, wa, &w);
          if (rc < 0)
            STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] readval: error %s @ 0x%08llX\n",
                       ZDstrerror(rc), static_cast<unsigned long long>(wa));
        }
        memcpy(back + 4 * i, &w, 4);
      }
    }
    // The requested bytes are compared; the padding is not the caller's.
    if (rc == 0 && memcmp(back, unit, want) != 0) {
      rc = ZANDOR_ERR_FAILURE;
      STM_VERIFY(key, ZDLOG_LVL_ERROR, rc,
                 "{%s:%s@%d} [%s] \tFailure: region @ 0x%08llX failed to verify\n\n",
                 static_cast<unsigned long long>(a));
    }
  }
  if (rc == 0) {
    ZDlog(key, prog, "Done.\n");
    return lock(ap);
  }
  ZDlog(key, err, "Error - STM32Fxxx reflash failed (%s).\n", ZDstrerror(rc));
  lock(ap);
  return rc;
}
