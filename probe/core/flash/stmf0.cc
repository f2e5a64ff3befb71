// The page-organised flash controller of the F0/F1 parts, programmed in half words.
#include <string.h>

#include "platform/clock/clock.h"
#include "probe/core/errors.h"
#include "probe/core/flash/hold.h"
#include "probe/core/flash/stmlog.h"
#include "probe/core/flash/swdflash.h"
#include "probe/core/log.h"

namespace {

constexpr int kIdleWaitS = 21;
constexpr uint32_t kUnit = 128;

struct F0Part {
  uint32_t dev;
  const char* name;
  uint32_t page_size, pages;
};

constexpr F0Part kParts[] = {
    {0x440, "STM32F05x_FLASH", 1024, 64},
    {0x442, "STM32F09x_FLASH", 2048, 128},
    {0x444, "STM32F03x_FLASH", 1024, 32},
    {0x445, "STM32F04x_FLASH", 1024, 32},
    {0x448, "STM32F07x_FLASH", 2048, 64},
    {0x410, "STM32F10x_MedDensity_FLASH", 1024, 128},
    {0x412, "STM32F10x_LowDensity_FLASH", 1024, 32},
    {0x414, "STM32F10x_HiDensity_FLASH", 2048, 256},
    {0x418, "STM32F10x_Connectivity_FLASH", 2048, 256},
    {0x430, "STM32F10x_XLDensity_FLASH", 2048, 512},
};

const F0Part* part_of(uint32_t dev) {
  for (const F0Part& p : kParts)
    if (p.dev == dev) return &p;
  return nullptr;
}

}  // namespace

#define F0_VERIFY(rc, fmt, ...) STM_VERIFY(log_name_, ZDLOG_UOE, rc, fmt, ##__VA_ARGS__)
#define F0_VERIFY0(rc, fmt) STM_VERIFY0(log_name_, ZDLOG_UOE, rc, fmt)

STMFlash::STMFlash(ZDap_t* ap, uint64_t base)
    : base_(base),
      acr_(base + 0x00),
      keyr_(base + 0x04),
      optkeyr_(base + 0x08),
      sr_(base + 0x0C),
      cr_(base + 0x10),
      ar_(base + 0x14),
      obr_(base + 0x1C),
      wrpr_(base + 0x20),
      ap_(ap) {}

STMFlashF0x::STMFlashF0x(ZDap_t* ap, uint64_t base, uint32_t devId) : STMFlash(ap, base) {
  if (const F0Part* p = part_of(devId)) {
    log_name_ = p->name;
    page_size_ = p->page_size;
    page_count_ = p->pages;
  }
}

bool STMFlashF0x::known(uint32_t devId) { return part_of(devId) != nullptr; }

int STMFlashF0x::get_page_number(uint64_t addr) {
  if (addr < flash_start_ || page_size_ == 0) return -1;
  uint64_t page = (addr - flash_start_) / page_size_;
  return page < page_count_ ? static_cast<int>(page) : -1;
}

uint64_t STMFlashF0x::get_address_within_page(int page) {
  if (page < 0 || static_cast<uint32_t>(page) >= page_count_) return 0;
  return flash_start_ + static_cast<uint64_t>(page) * page_size_ + 4;
}

int STMFlashF0x::wait_for_flash_idle() {
  int64_t start = swdflash_now_s();
  uint32_t sr = 0;
  for (;;) {
    int rc = ZDmemap_read(ap_, sr_, &sr);
    if (rc < 0) {
      F0_VERIFY(rc, "{%s:%s@%d} [%s] FLASH_CR read failed while polling busy bit: %s\n\n",
                ZDstrerror(rc));
      return rc;
    }
    if (!(sr & bsy_)) return 0;
    if (swdflash_now_s() - start >= kIdleWaitS) break;
  }
  int rc = ZANDOR_ERR_TIMEOUT;
  F0_VERIFY(rc, "{%s:%s@%d} [%s] Timeout waiting for flash idle: CR = 0x%08X\n\n", sr);
  return rc;
}

int STMFlashF0x::unlock_flash() {
  int rc = wait_for_flash_idle();
  if (rc < 0) {
    F0_VERIFY0(rc, "{%s:%s@%d} [%s] Waiting for flash to idle before unlock, failed\n\n");
    return rc;
  }
  uint32_t cr = 0;
  rc = ZDmemap_read(ap_, cr_, &cr);
  if (rc < 0) {
    F0_VERIFY(rc,
              "{%s:%s@%d} [%s] Reading FLASH_CR failed, when trying to unlock the flash: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  if (!(cr & lock_)) return 0;
  rc = ZDmemap_write(ap_, keyr_, key1_);
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Writing KEY1 During Unlock Sequence Failed: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap_, keyr_, key2_);
  F0_VERIFY(rc, "{%s:%s@%d} [%s] Writing KEY2 During Unlock Sequence Failed: %s\n\n",
            ZDstrerror(rc));
  return rc;
}

// The lock bit is set even after a failed wait: a failed operation leaves the flash locked.
int STMFlashF0x::lock_flash() {
  int waited = wait_for_flash_idle();
  if (waited < 0)
    F0_VERIFY0(waited, "{%s:%s@%d} [%s] Waiting for flash to idle before lock, failed\n\n");
  uint32_t cr = 0;
  int rc = ZDmemap_read(ap_, cr_, &cr);
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Reading FLASH_CR failed during lock sequence: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap_, cr_, cr | lock_);
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Writing FLASH_CR failed during lock sequence: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  return waited;
}

int STMFlashF0x::check_end_of_operation(const char* what) {
  uint32_t sr = 0;
  int rc = ZDmemap_read(ap_, sr_, &sr);
  if (rc < 0 || !(sr & eop_)) return rc;
  ZDlog(log_name_, ZDLOG_STD, "End of Operation Bit Is Set - %s", what);
  return ZDmemap_write(ap_, sr_, eop_);
}

int STMFlashF0x::page_erase(int page) {
  uint64_t addr = get_address_within_page(page);
  int rc = wait_for_flash_idle();
  if (rc < 0) {
    F0_VERIFY0(rc, "{%s:%s@%d} [%s] Waiting for flash to idle before page erase, failed\n\n");
    return rc;
  }
  rc = ZDmemap_write(ap_, cr_, per_);
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Writing PER in FLASH_CR failed during page erase: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap_, ar_, static_cast<uint32_t>(addr));
  if (rc < 0) {
    F0_VERIFY(rc,
              "{%s:%s@%d} [%s] Writing page address to FLASH_AR failed during page erase: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  uint32_t cr = 0;
  rc = ZDmemap_read(ap_, cr_, &cr);
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Reading FLASH_CR failed during page erase: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap_, cr_, cr | strt_);
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Writing START in FLASH_CR failed during page erase: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  orv_sleep_ns(50000);
  rc = wait_for_flash_idle();
  if (rc < 0) {
    F0_VERIFY0(
        rc,
        "{%s:%s@%d} [%s] Waiting for flash to idle after we started the page erase, failed\n\n");
    return rc;
  }
  rc = check_end_of_operation("Erasing A Page");
  if (rc < 0)
    F0_VERIFY(rc, "{%s:%s@%d} [%s] End of Operation Check Failed, After Erasing Page %d\n\n", page);
  return rc;
}

int STMFlashF0x::mass_erase() {
  int rc = wait_for_flash_idle();
  if (rc < 0) {
    F0_VERIFY0(rc, "{%s:%s@%d} [%s] Waiting for flash to idle before mass erase, failed\n\n");
    return rc;
  }
  rc = ZDmemap_write(ap_, cr_, mer_);
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Writing MER in FLASH_CR failed during mass erase: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  uint32_t cr = 0;
  rc = ZDmemap_read(ap_, cr_, &cr);
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Reading FLASH_CR failed during mass erase: %s\n\n",
              ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap_, cr_, cr | strt_);
  if (rc < 0) {
    F0_VERIFY(rc,
              "{%s:%s@%d} [%s] Writing START(0x%08X) to FLASH_CR failed during mass erase: %s\n\n",
              cr | strt_, ZDstrerror(rc));
    return rc;
  }
  orv_sleep_ns(50000);
  rc = wait_for_flash_idle();
  if (rc < 0) {
    F0_VERIFY0(rc,
               "{%s:%s@%d} [%s] Waiting for flash to idle after starting mass erase, failed\n\n");
    return rc;
  }
  rc = check_end_of_operation("Mass Erase");
  if (rc < 0) F0_VERIFY0(rc, "{%s:%s@%d} [%s] End of Operation Check Failed, After Mass Erase\n\n");
  return rc;
}

int STMFlashF0x::eraseflash(uint64_t addr, unsigned long len, bool all, bool quiet) {
  FlashHold hold(ap_);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  uint64_t err = quiet ? ZDLOG_LVL_ERROR : ZDLOG_UOE;
  auto failed = [&](int code) {
    ZDlog(log_name_, err, "Error - eraseflash failed.\n");
    lock_flash();
    return code;
  };
  int rc = unlock_flash();
  if (rc < 0) {
    F0_VERIFY0(rc, "{%s:%s@%d} [%s] \tCould not unlock flash before erase\n\n");
    return failed(rc);
  }
  ZDlog(log_name_, prog, "Flash unlocked...(before erase)\n");
  ZDlog(log_name_, prog, "Erasing...\n");
  if (all) {
    ZDlog(log_name_, prog, "Mass Erase...\n");
    rc = mass_erase();
    if (rc < 0) {
      F0_VERIFY(rc, "{%s:%s@%d} [%s] Mass Erase failed: %s\n", ZDstrerror(rc));
      return failed(rc);
    }
  } else if (len > 0) {
    // From the page holding addr through the one holding the range's last byte.
    int first = get_page_number(addr);
    int last = get_page_number(addr + len - 1);
    if (first < 0 || last < 0) {
      rc = ZANDOR_ERR_FAILURE;
      uint64_t bad = first < 0 ? addr : addr + len - 1;
      F0_VERIFY(rc, "{%s:%s@%d} [%s] \tCould Not Find Page For Address: 0x%08llX\n\n",
                static_cast<unsigned long long>(bad));
      return failed(rc);
    }
    for (int page = first; page <= last; page++) {
      ZDlog(log_name_, prog, "\t Erasing Page %d...\n", page);
      rc = page_erase(page);
      if (rc < 0) {
        F0_VERIFY(rc, "{%s:%s@%d} [%s] \t Erasing Page %d failed: %s\n\n", page, ZDstrerror(rc));
        return failed(rc);
      }
    }
  }
  ZDlog(log_name_, prog, "Done.\n");
  return lock_flash();
}

int STMFlashF0x::program(const void* data, unsigned long len, uint64_t addr, uint32_t /*width*/) {
  int rc = wait_for_flash_idle();
  if (rc < 0)
    F0_VERIFY0(rc, "{%s:%s@%d} [%s] Waiting for flash to idle before programming, failed\n\n");
  if (rc == 0) {
    rc = ZDmemap_write(ap_, cr_, pg_);
    if (rc < 0)
      F0_VERIFY(rc, "{%s:%s@%d} [%s] Writing PG to FLASH_CR during programming failed: %s\n\n",
                ZDstrerror(rc));
  }
  if (rc == 0) {
    ZDlog(log_name_, ZDLOG_STD, "Start Address=0x%08llX....End Address=0x%08llX",
          static_cast<unsigned long long>(addr), static_cast<unsigned long long>(addr + len));
    uint32_t count = static_cast<uint32_t>(len / 2);
    rc = ZDmemap_writevals(ap_, addr, data, 2, &count, 0);
    if (count * 2 != len) {
      ZDlog(log_name_, ZDLOG_UOE,
            "Write Failed: address=0x%08llX, length(in)=%lu, width=%d, length(out)=%d, result=%s\n",
            static_cast<unsigned long long>(addr), len, 2, static_cast<int>(count * 2),
            ZDstrerror(rc));
      // A short write is the unit's failure.
      if (rc == 0) rc = ZANDOR_ERR_FAILURE;
    }
    if (rc == 0) {
      orv_sleep_ns(50000);
      rc = wait_for_flash_idle();
      if (rc < 0)
        F0_VERIFY0(rc, "{%s:%s@%d} [%s] Waiting for flash to idle after programming, failed\n\n");
      if (rc == 0) {
        rc = check_end_of_operation("Programming");
        if (rc < 0)
          F0_VERIFY0(rc, "{%s:%s@%d} [%s] End of Operation Check Failed, After Programming\n\n");
      }
    }
  }
  uint32_t sr = 0;
  if (ZDmemap_read(ap_, sr_, &sr) == 0) {
    if (sr & pgerr_) {
      ZDlog(log_name_, ZDLOG_UOE,
            "After Programming (addr: 0x%08llX) Programming Error is Set: 0x%08X",
            static_cast<unsigned long long>(addr), sr);
      return ZANDOR_ERR_FAILURE;
    }
    if (sr & wrprterr_) {
      ZDlog(log_name_, ZDLOG_UOE,
            "After Programming (addr: 0x%08llX) Write Protection Error is Set: 0x%08X",
            static_cast<unsigned long long>(addr), sr);
      return ZANDOR_ERR_FAILURE;
    }
  }
  return rc;
}

int STMFlashF0x::reflash(uint64_t addr, unsigned long len, const void* data, bool eraseAll,
                         bool quiet, uint32_t /*width*/) {
  FlashHold hold(ap_);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  int rc = eraseflash(addr, len, eraseAll, quiet);
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Erase flash failed before programming in reflash: %s\n\n",
              ZDstrerror(rc));
    lock_flash();
    return rc;
  }
  rc = unlock_flash();
  if (rc < 0) {
    F0_VERIFY(rc, "{%s:%s@%d} [%s] Failed to unlock flash before programming in reflash: %s\n\n",
              ZDstrerror(rc));
    lock_flash();
    return rc;
  }
  for (unsigned long off = 0; off < len; off += kUnit) {
    uint64_t a = addr + off;
    unsigned long want = len - off < kUnit ? len - off : kUnit;
    // A partial last unit is padded with the erased value.
    uint8_t unit[kUnit];
    memset(unit, 0xFF, sizeof unit);
    memcpy(unit, src + off, want);
    ZDlog(log_name_, prog, "\t Writing 0x%08llX...\n", static_cast<unsigned long long>(a));
    // Only the half words that hold requested bytes are programmed: a padded tail could
    // reach a page that was not erased.
    rc = program(unit, want == kUnit ? kUnit : (want + 1) & ~1UL, a, 2);
    if (rc < 0) {
      F0_VERIFY(rc, "{%s:%s@%d} [%s] \tWriting to 0x%08llX failed: %s\n\n",
                static_cast<unsigned long long>(a), ZDstrerror(rc));
      lock_flash();
      return rc;
    }
    uint8_t back[kUnit];
    uint32_t n = kUnit / 4;
    rc = flash_block_read(ap_, a, back, &n);
    if (n < kUnit / 4) {
      STM_VERIFY(log_name_, ZDLOG_UOS, rc,
                 "{%s:%s@%d} [%s] \tFailure: only %u of %u read transfers were done (%s)\n\n", n,
                 kUnit / 4, ZDstrerror(rc));
      if (rc == 0) rc = ZANDOR_ERR_FAILURE;
    }
    if (rc < 0) {
      lock_flash();
      return rc;
    }
    // The requested bytes are compared; the padding is not the caller's.
    if (memcmp(back, unit, want) != 0) {
      rc = ZANDOR_ERR_FAILURE;
      F0_VERIFY(rc, "{%s:%s@%d} [%s] memcmp failed: %s\n\n", ZDstrerror(rc));
      lock_flash();
      return rc;
    }
  }
  ZDlog(log_name_, prog, "Done.\n");
  return lock_flash();
}
