// The flash controllers of the L0/L1 parts (program/erase control register unlocked by two
// key pairs, programmed half a page at a time, erased value 0) and of the L4 parts (two
// banks of 2 KiB pages, programmed in double words, erased value 0xFF).
#include <string.h>

#include "probe/core/errors.h"
#include "probe/core/flash/hold.h"
#include "probe/core/flash/stmlog.h"
#include "probe/core/flash/swdflash.h"
#include "probe/core/log.h"

uint64_t STM32Lxxx::FLASH_BASE = 0x40023C00;
uint32_t STM32Lxxx::STM32_PAGE_SIZE = 256;
bool STM32Lxxx::OK_TO_DO_BLOCK_XFER = true;

uint64_t STM32L4xx::FLASH_BASE = 0x40022000;
uint32_t STM32L4xx::STM32_PAGE_SIZE = 0x800;
uint64_t STM32L4xx::FLASH_BANK_2_ADDRESS = 0x08080000;
uint64_t STM32L4xx::FLASH_ADDRESS_MAXIMUM = 0x080FFFFF;

namespace {

constexpr uint64_t kProgStart = 0x08000000, kL0ProgEnd = 0x08040000;
constexpr int kIdleWaitS = 3;

// L0/L1 registers and bits.
constexpr uint64_t kLAcr = 0x00, kLPecr = 0x04, kLPdkeyr = 0x08, kLPekeyr = 0x0C, kLPrgkeyr = 0x10,
                   kLOptkeyr = 0x14, kLSr = 0x18, kLObr = 0x1C, kLWrpr1 = 0x20, kLWrpr2 = 0x80,
                   kLWrpr3 = 0x84;
constexpr uint32_t kLBsy = 1, kLErrors = 0x700, kLLocks = 3, kLProg = 0x8, kLErase = 0x200,
                   kLFprg = 0x400;
constexpr uint32_t kPeKey1 = 0x89ABCDEF, kPeKey2 = 0x02030405, kPrgKey1 = 0x8C9DAEBF,
                   kPrgKey2 = 0x13141516;

// L4 registers and bits.
constexpr uint64_t k4Acr = 0x00, k4Pdkeyr = 0x04, k4Keyr = 0x08, k4Optkeyr = 0x0C, k4Sr = 0x10,
                   k4Cr = 0x14, k4Wrp1a = 0x2C, k4Wrp1b = 0x30, k4Wrp2a = 0x4C, k4Wrp2b = 0x50;
constexpr uint32_t k4Bsy = 1u << 16, k4Errors = 0x203FA, k4Clear = 0x70;
constexpr uint32_t k4Pg = 1, k4Per = 2, k4Mer1 = 4, k4PnbMask = 0xFFu << 3, k4Bker = 1u << 11,
                   k4Mer2 = 1u << 15, k4Strt = 1u << 16, k4Fstpg = 1u << 18, k4Lock = 1u << 31;
constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
constexpr uint32_t k4BlockWords = 64;

#define LV(rc, fmt, ...) STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, fmt, ##__VA_ARGS__)

int idle_wait(ZDap_t* ap, uint64_t sr_addr, uint32_t busy) {
  const char* key = stm_logkey(ap);
  int64_t start = swdflash_now_s();
  for (;;) {
    uint32_t sr = 0;
    int rc = ZDmemap_read(ap, sr_addr, &sr);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] FLASH_SR read failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    if (!(sr & busy)) return 0;
    if (swdflash_now_s() >= start + kIdleWaitS) break;
  }
  int rc = ZANDOR_ERR_TIMEOUT;
  STM_VERIFY0(key, ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] timeout waiting for flash idle\n");
  return rc;
}

int rmw(ZDap_t* ap, uint64_t addr, uint32_t clear, uint32_t set, const char* rmsg,
        const char* wmsg) {
  const char* key = stm_logkey(ap);
  uint32_t v = 0;
  int rc = ZDmemap_read(ap, addr, &v);
  if (rc < 0) {
    LV(rc, rmsg, ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap, addr, (v & ~clear) | set);
  if (rc < 0) LV(rc, wmsg, ZDstrerror(rc));
  return rc;
}

int write_logged(ZDap_t* ap, uint64_t addr, uint32_t v, const char* msg) {
  const char* key = stm_logkey(ap);
  int rc = ZDmemap_write(ap, addr, v);
  if (rc < 0) LV(rc, msg, ZDstrerror(rc));
  return rc;
}

uint64_t lreg(uint64_t off) { return STM32Lxxx::FLASH_BASE + off; }
uint64_t l4reg(uint64_t off) { return STM32L4xx::FLASH_BASE + off; }

// Erase and reflash run the same sequence for both controller families; each family brings
// its own open/close, page and chip erase and programming. The helpers carry the names of
// the operations they perform, so the log lines name them as before.
template <class Family>
int eraseflash(ZDap_t* ap, uint64_t addr, unsigned long len, bool all, bool quiet,
               const char* whole_chip) {
  const char* key = stm_logkey(ap);
  FlashHold hold(ap);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  uint64_t err = quiet ? ZDLOG_LVL_ERROR : ZDLOG_UOE;
  const uint32_t page = Family::STM32_PAGE_SIZE;
  int rc = Family::open_flash(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] Cannot initialize flash for erasure: %s\n", ZDstrerror(rc));
  } else {
    ZDlog(key, prog, "Erasing...\n");
    if (all) {
      if (whole_chip != nullptr) ZDlog(key, prog, "%s", whole_chip);
      rc = Family::erase_all(ap);
      if (rc != 0) LV(rc, "{%s:%s@%d} [%s] erase_all failed: %s\n", ZDstrerror(rc));
    } else if (len > 0 && page != 0) {
      uint64_t first = addr / page * page;
      uint64_t last = (addr + len - 1) / page * page;
      for (uint64_t a = first; a <= last; a += page) {
        ZDlog(key, prog, "\t0x%08llX...\n", static_cast<unsigned long long>(a));
        rc = Family::erase_page(ap, a);
        if (rc != 0) {
          STM_VERIFY(key, ZDLOG_UOE, rc, "{%s:%s@%d} [%s] erase_page failed @ 0x%08llX: %s\n",
                     static_cast<unsigned long long>(a), ZDstrerror(rc));
          break;
        }
      }
    }
  }
  if (rc == 0) {
    ZDlog(key, prog, "Done.\n");
    return Family::close_flash(ap);
  }
  Family::close_flash(ap);
  ZDlog(key, err, "Error - eraseflash failed.\n");
  return rc;
}

template <class Family>
int reflash(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data, bool eraseAll,
            bool quiet, const char* family_name) {
  const char* key = stm_logkey(ap);
  FlashHold hold(ap);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  uint64_t err = quiet ? ZDLOG_LVL_ERROR : ZDLOG_UOE;
  int rc = Family::eraseflash(ap, addr, len, eraseAll, quiet);
  if (rc != 0) {
    LV(rc, "{%s:%s@%d} [%s] Erase failed: %s\n", ZDstrerror(rc));
  } else {
    rc = Family::open_flash(ap);
    if (rc < 0)
      LV(rc, "{%s:%s@%d} [%s] Cannot initialize flash for programming: %s\n", ZDstrerror(rc));
  }
  if (rc == 0) {
    ZDlog(key, prog, "Programming %s...\n", family_name);
    rc = Family::program_region(ap, addr, len, data, quiet);
    if (rc < 0) LV(rc, "{%s:%s@%d} [%s] Programming failed: %s\n", ZDstrerror(rc));
  }
  if (rc == 0) {
    ZDlog(key, prog, "Done.\n");
    return Family::close_flash(ap);
  }
  Family::close_flash(ap);
  ZDlog(key, err, "Error - %s reflash failed (%s).\n", family_name, ZDstrerror(rc));
  return rc;
}

}  // namespace

// ---- L0/L1 -------------------------------------------------------------------------------

int STM32Lxxx::wait_for_flash_idle(ZDap_t* ap) { return idle_wait(ap, lreg(kLSr), kLBsy); }

int STM32Lxxx::config_write_protection(ZDap_t* ap, bool enable) {
  uint32_t v = enable ? 0 : 0xFFFFFFFF;
  int rc = write_logged(ap, lreg(kLWrpr1), v, "{%s:%s@%d} [%s] FLASH_WRPR1 write failed: %s\n");
  if (rc < 0) return rc;
  if (write_logged(ap, lreg(kLWrpr2), v,
                   "{%s:%s@%d} [%s] FLASH_WRPR2 write failed: %s (continuing)\n") < 0)
    return 0;
  write_logged(ap, lreg(kLWrpr3), v, "{%s:%s@%d} [%s] FLASH_WRPR3 write failed: %s (continuing)\n");
  return 0;
}

int STM32Lxxx::open_flash(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int rc = write_logged(ap, lreg(kLSr), kLErrors, "{%s:%s@%d} [%s] SR write failed: %s\n");
  if (rc == 0)
    rc = write_logged(ap, lreg(kLPekeyr), kPeKey1,
                      "{%s:%s@%d} [%s] FLASH_PEKEYR write (first) failed: %s\n");
  if (rc == 0)
    rc = write_logged(ap, lreg(kLPekeyr), kPeKey2,
                      "{%s:%s@%d} [%s] FLASH_PEKEYR write (second) failed: %s\n");
  if (rc == 0)
    rc = write_logged(ap, lreg(kLPrgkeyr), kPrgKey1,
                      "{%s:%s@%d} [%s] FLASH_PRGKEYR write (first) failed: %s\n");
  if (rc == 0)
    rc = write_logged(ap, lreg(kLPrgkeyr), kPrgKey2,
                      "{%s:%s@%d} [%s] FLASH_PRGKEYR write (second) failed: %s\n");
  if (rc < 0) return rc;
  rc = wait_for_flash_idle(ap);
  if (rc < 0) LV(rc, "{%s:%s@%d} [%s] busy timeout on open: %s\n", ZDstrerror(rc));
  return rc;
}

int STM32Lxxx::close_flash(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int rc = rmw(ap, lreg(kLPecr), 0, kLLocks, "{%s:%s@%d} [%s] FLASH_PECR read failed: %s\n",
               "{%s:%s@%d} [%s] FLASH_PECR write failed: %s\n");
  if (rc < 0) return rc;
  rc = wait_for_flash_idle(ap);
  if (rc < 0) LV(rc, "{%s:%s@%d} [%s] busy timeout on close: %s\n", ZDstrerror(rc));
  return rc;
}

void STM32Lxxx::dump_flash_reg(ZDap_t* ap, const char* name, uint64_t addr) {
  stm_dump_reg(ap, name, addr);
}

void STM32Lxxx::dump_flash_regs(ZDap_t* ap) {
  static const struct {
    const char* name;
    uint64_t off;
  } regs[] = {
      {"FLASH_ACR", kLAcr},       {"FLASH_PECR", kLPecr},       {"FLASH_PDKEYR", kLPdkeyr},
      {"FLASH_PEKEYR", kLPekeyr}, {"FLASH_PRGKEYR", kLPrgkeyr}, {"FLASH_OPTKEYR", kLOptkeyr},
      {"FLASH_SR", kLSr},         {"FLASH_OBR", kLObr},         {"FLASH_WRPR1", kLWrpr1},
      {"FLASH_WRPR2", kLWrpr2},   {"FLASH_WRPR3", kLWrpr3}};
  for (const auto& r : regs) stm_dump_reg(ap, r.name, lreg(r.off));
}

int STM32Lxxx::program_region(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data,
                              bool quiet) {
  const char* key = stm_logkey(ap);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  const uint32_t half = STM32_PAGE_SIZE / 2, words = half / 4;
  if (half == 0 || half > 512 || addr % half != 0) {
    int rc = ZANDOR_ERR_INVAL;
    LV(rc, "{%s:%s@%d} [%s] destination address (0x%08llX) is not half-page aligned: %s\n",
       static_cast<unsigned long long>(addr), ZDstrerror(rc));
    return rc;
  }
  if (addr < kProgStart || addr > kL0ProgEnd || len > kL0ProgEnd - addr) {
    int rc = ZANDOR_ERR_INVAL;
    LV(rc, "{%s:%s@%d} [%s] destination is not entirely within program memory: %s\n",
       ZDstrerror(rc));
    return rc;
  }
  int rc = config_write_protection(ap, false);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] config_write_protection failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = write_logged(ap, lreg(kLSr), kLErrors, "{%s:%s@%d} [%s] SR write (init) failed: %s\n");
  if (rc == 0)
    rc = rmw(ap, lreg(kLPecr), 0, kLFprg, "{%s:%s@%d} [%s] PECR read (load) failed: %s\n",
             "{%s:%s@%d} [%s] PECR write (load) failed: %s\n");
  if (rc == 0)
    rc = rmw(ap, lreg(kLPecr), 0, kLProg, "{%s:%s@%d} [%s] PECR read (prog) failed: %s\n",
             "{%s:%s@%d} [%s] PECR write (prog) failed: %s\n");
  if (rc < 0) return rc;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  bool status_fault = false;
  for (unsigned long off = 0; off < len; off += half) {
    uint64_t a = addr + off;
    unsigned long want = len - off < half ? len - off : half;
    // A short last half page is completed with the erased value (0).
    uint8_t buf[512] = {};
    memcpy(buf, src + off, want);
    rc = wait_for_flash_idle(ap);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    ZDlog(key, prog, "\tWriting @ 0x%08llX...\n", static_cast<unsigned long long>(a));
    uint32_t done = 0;
    if (OK_TO_DO_BLOCK_XFER) {
      done = words;
      rc = flash_block_write(ap, a, buf, &done);
      if (rc < 0) {
        LV(rc, "{%s:%s@%d} [%s] writevals: %s\n", ZDstrerror(rc));
        return rc;
      }
      if (done != words) {
        rc = ZANDOR_ERR_FAILURE;
        LV(rc, "{%s:%s@%d} [%s] \tFailure: only %u of %u write transfers were done (%s)\n\n", done,
           words, ZDstrerror(rc));
        return rc;
      }
    } else {
      for (uint32_t i = 0; i < words; i++) {
        uint32_t w;
        memcpy(&w, buf + 4 * i, 4);
        rc = ZDmemap_write(ap, a + 4ULL * i, w);
        if (rc < 0) {
          LV(rc, "{%s:%s@%d} [%s] writeval: %s\n", ZDstrerror(rc));
          break;
        }
        done++;
      }
      if (done != words) {
        if (rc == 0) rc = ZANDOR_ERR_FAILURE;
        LV(rc,
           "{%s:%s@%d} [%s] \tFailure: only %u of %u individual write transfers were done (%s)\n\n",
           done, words, ZDstrerror(rc));
        return rc;
      }
    }
    rc = wait_for_flash_idle(ap);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle (write-verify) failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    uint8_t back[512];
    done = 0;
    if (OK_TO_DO_BLOCK_XFER) {
      done = words;
      rc = flash_block_read(ap, a, back, &done);
      if (rc < 0) {
        LV(rc, "{%s:%s@%d} [%s] readvals failed: %s\n", ZDstrerror(rc));
        return rc;
      }
    } else {
      for (uint32_t i = 0; i < words; i++) {
        uint32_t w = 0;
        rc = ZDmemap_read(ap, a + 4ULL * i, &w);
        if (rc < 0) {
          LV(rc, "{%s:%s@%d} [%s] readval: %s\n", ZDstrerror(rc));
          return rc;
        }
        memcpy(back + 4 * i, &w, 4);
        done++;
      }
    }
    if (done != words) {
      rc = ZANDOR_ERR_FAILURE;
      LV(rc,
         "{%s:%s@%d} [%s] \tFailure: only %u of %u individual write transfers were done (%s)\n\n",
         done, words, ZDstrerror(rc));
      return rc;
    }
    // The requested bytes are compared.
    if (memcmp(back, buf, want) != 0) {
      rc = ZANDOR_ERR_FAILURE;
      LV(rc, "{%s:%s@%d} [%s] \tFailure: half-page @ 0x%08llX failed to verify\n\n",
         static_cast<unsigned long long>(a));
      return rc;
    }
    rc = wait_for_flash_idle(ap);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    uint32_t sr = 0;
    rc = ZDmemap_read(ap, lreg(kLSr), &sr);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] SR read (status) failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    if (sr & kLErrors) {
      ZDlog(key, ZDLOG_UOS, "\tFailure: status errors: 0x%08X\n", sr);
      status_fault = true;
      break;
    }
  }
  rc = rmw(ap, lreg(kLPecr), kLFprg | kLProg, 0, "{%s:%s@%d} [%s] PECR read (clear) failed: %s\n",
           "{%s:%s@%d} [%s] PECR write (clear) failed: %s\n");
  int wp = config_write_protection(ap, true);
  if (wp < 0) LV(wp, "{%s:%s@%d} [%s] config_write_protection failed: %s\n", ZDstrerror(wp));
  if (status_fault) return ZANDOR_ERR_FAILURE;
  return rc < 0 ? rc : wp;
}

// A failed page erase is reported as a failure code (-48), as every other routine reports.
int STM32Lxxx::erase_page(ZDap_t* ap, uint64_t addr) {
  const char* key = stm_logkey(ap);
  const int fail = ZANDOR_ERR_FAILURE;
  if (STM32_PAGE_SIZE == 0 || addr % STM32_PAGE_SIZE != 0) {
    LV(fail, "{%s:%s@%d} [%s] cannot erase on a non-page boundary (0x%08llX): %s\n",
       static_cast<unsigned long long>(addr), ZDstrerror(fail));
    return fail;
  }
  int rc = config_write_protection(ap, false);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] config_write_protection failed: %s\n", ZDstrerror(rc));
    return fail;
  }
  rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed (wp): %s\n", ZDstrerror(rc));
    return fail;
  }
  if (rmw(ap, lreg(kLPecr), 0, kLErase, "{%s:%s@%d} [%s] PECR read (erase) failed: %s\n",
          "{%s:%s@%d} [%s] PECR write (erase) failed: %s\n") < 0 ||
      rmw(ap, lreg(kLPecr), 0, kLProg, "{%s:%s@%d} [%s] PECR read (prog) failed: %s\n",
          "{%s:%s@%d} [%s] PECR write (prog) failed: %s\n") < 0)
    return fail;
  rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed (prog): %s\n", ZDstrerror(rc));
    return fail;
  }
  if (write_logged(ap, lreg(kLSr), kLErrors, "{%s:%s@%d} [%s] SR write failed: %s\n") < 0 ||
      write_logged(ap, addr, 0, "{%s:%s@%d} [%s] Zero-data write failed: %s\n") < 0)
    return fail;
  rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed (zero): %s\n", ZDstrerror(rc));
    return fail;
  }
  if (rmw(ap, lreg(kLPecr), kLErase, 0, "{%s:%s@%d} [%s] PECR read (clean) failed: %s\n",
          "{%s:%s@%d} [%s] PECR write (clean) failed: %s\n") < 0)
    return fail;
  uint32_t sr = 0;
  rc = ZDmemap_read(ap, lreg(kLSr), &sr);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] SR read (status) failed: %s\n", ZDstrerror(rc));
    return fail;
  }
  if (sr & kLErrors) {
    LV(fail, "{%s:%s@%d} [%s] error flags set by erase (0x%08x): %s\n", sr, ZDstrerror(fail));
    return fail;
  }
  return 0;
}

int STM32Lxxx::erase_all(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int rc = config_write_protection(ap, false);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] config_write_protection failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  for (uint64_t a = kProgStart; a < kL0ProgEnd && STM32_PAGE_SIZE != 0; a += STM32_PAGE_SIZE) {
    rc = erase_page(ap, a);
    if (rc != 0) return rc;
  }
  return 0;
}

int STM32Lxxx::eraseflash(ZDap_t* ap, uint64_t addr, unsigned long len, bool all, bool quiet) {
  return ::eraseflash<STM32Lxxx>(ap, addr, len, all, quiet, nullptr);
}

int STM32Lxxx::reflash(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data,
                       bool eraseAll, bool quiet) {
  return ::reflash<STM32Lxxx>(ap, addr, len, data, eraseAll, quiet, "STM32Lxxx");
}

// ---- L4 ----------------------------------------------------------------------------------

int STM32L4xx::wait_for_flash_idle(ZDap_t* ap) { return idle_wait(ap, l4reg(k4Sr), k4Bsy); }

int STM32L4xx::check_for_flash_error(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  uint32_t sr = 0;
  int rc = ZDmemap_read(ap, l4reg(k4Sr), &sr);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] FLASH_SR read failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  if (sr & k4Errors) {
    ZDlog(key, ZDLOG_UOS, "\tFailure: status errors: 0x%08X\n", sr);
    return ZANDOR_ERR_FAILURE;
  }
  return 0;
}

int STM32L4xx::clear_flash_errors(ZDap_t* ap) {
  return write_logged(ap, l4reg(k4Sr), k4Errors, "{%s:%s@%d} [%s] SR write failed: %s\n");
}

int STM32L4xx::config_write_protection(ZDap_t* ap, bool enable) {
  uint32_t v = enable ? 0xFF00FFFF : 0xFFFFFF00;
  int rc = write_logged(ap, l4reg(k4Wrp1a), v, "{%s:%s@%d} [%s] FLASH_WRPR1AR write failed: %s\n");
  if (rc < 0) return rc;
  if (write_logged(ap, l4reg(k4Wrp1b), v,
                   "{%s:%s@%d} [%s] FLASH_WRPR1BR write failed: %s (continuing)\n") < 0)
    return 0;
  if (write_logged(ap, l4reg(k4Wrp2a), v,
                   "{%s:%s@%d} [%s] FLASH_WRPR2AR write failed: %s (continuing)\n") < 0)
    return 0;
  write_logged(ap, l4reg(k4Wrp2b), v,
               "{%s:%s@%d} [%s] FLASH_WRPR2BR write failed: %s (continuing)\n");
  return 0;
}

int STM32L4xx::open_flash(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] busy timeout before open: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = write_logged(ap, l4reg(k4Sr), k4Clear, "{%s:%s@%d} [%s] SR write failed: %s\n");
  if (rc == 0)
    rc = write_logged(ap, l4reg(k4Keyr), kKey1,
                      "{%s:%s@%d} [%s] FLASH_PRGKEYR write (first) failed: %s\n");
  if (rc == 0)
    rc = write_logged(ap, l4reg(k4Keyr), kKey2,
                      "{%s:%s@%d} [%s] FLASH_PRGKEYR write (second) failed: %s\n");
  if (rc < 0) return rc;
  rc = wait_for_flash_idle(ap);
  if (rc < 0) LV(rc, "{%s:%s@%d} [%s] busy timeout after open: %s\n", ZDstrerror(rc));
  return rc;
}

int STM32L4xx::close_flash(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int rc = rmw(ap, l4reg(k4Cr), 0, k4Lock, "{%s:%s@%d} [%s] FLASH_CR read failed: %s\n",
               "{%s:%s@%d} [%s] FLASH_CR write failed: %s\n");
  if (rc < 0) return rc;
  rc = wait_for_flash_idle(ap);
  if (rc < 0) LV(rc, "{%s:%s@%d} [%s] busy timeout on close: %s\n", ZDstrerror(rc));
  return rc;
}

void STM32L4xx::dump_flash_reg(ZDap_t* ap, const char* name, uint64_t addr) {
  stm_dump_reg(ap, name, addr);
}

void STM32L4xx::dump_flash_regs(ZDap_t* ap) {
  static const struct {
    const char* name;
    uint64_t off;
  } regs[] = {{"FLASH_ACR", k4Acr},       {"FLASH_CR", k4Cr},           {"FLASH_PDKEYR", k4Pdkeyr},
              {"FLASH_PRGKEYR", k4Keyr},  {"FLASH_OPTKEYR", k4Optkeyr}, {"FLASH_SR", k4Sr},
              {"FLASH_WRPR1AR", k4Wrp1a}, {"FLASH_WRPR1BR", k4Wrp1b},   {"FLASH_WRPR2AR", k4Wrp2a},
              {"FLASH_WRPR2BR", k4Wrp2b}};
  for (const auto& r : regs) stm_dump_reg(ap, r.name, l4reg(r.off));
}

int STM32L4xx::program_region(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data,
                              bool quiet) {
  const char* key = stm_logkey(ap);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  if (addr % 256 != 0) {
    int rc = ZANDOR_ERR_INVAL;
    LV(rc, "{%s:%s@%d} [%s] destination address (0x%08llX) is not half-page aligned: %s\n",
       static_cast<unsigned long long>(addr), ZDstrerror(rc));
    return rc;
  }
  if (addr < kProgStart || addr > FLASH_ADDRESS_MAXIMUM + 1 ||
      len > FLASH_ADDRESS_MAXIMUM + 1 - addr) {
    int rc = ZANDOR_ERR_INVAL;
    LV(rc, "{%s:%s@%d} [%s] destination is not entirely within program memory: %s\n",
       ZDstrerror(rc));
    return rc;
  }
  int rc = config_write_protection(ap, false);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] config_write_protection failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = write_logged(ap, l4reg(k4Sr), k4Clear, "{%s:%s@%d} [%s] SR write (init) failed: %s\n");
  if (rc == 0)
    rc = rmw(ap, l4reg(k4Cr), k4Fstpg, 0, "{%s:%s@%d} [%s] CR read (load) failed: %s\n",
             "{%s:%s@%d} [%s] CR write (load) failed: %s\n");
  if (rc == 0)
    rc = rmw(ap, l4reg(k4Cr), 0, k4Pg, "{%s:%s@%d} [%s] CR read (prog) failed: %s\n",
             "{%s:%s@%d} [%s] CR write (prog) failed: %s\n");
  if (rc < 0) return rc;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  for (unsigned long off = 0; off < len;) {
    uint64_t a = addr + off;
    unsigned long left = len - off;
    uint32_t n = static_cast<uint32_t>(left / 4 + (left % 4 != 0));
    if (n > k4BlockWords) n = k4BlockWords;
    unsigned long bytes = left < 4ULL * n ? left : 4ULL * n;
    // The bytes completing a last partial word are the erased value; nothing beyond the
    // caller's data is read.
    uint32_t block[k4BlockWords];
    memset(block, 0xFF, sizeof block);
    memcpy(block, src + off, bytes);
    rc = wait_for_flash_idle(ap);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    ZDlog(key, prog, "\tWriting @ 0x%08llX...\n", static_cast<unsigned long long>(a));
    uint32_t tally = 0;
    for (uint32_t i = 0; i < n; i += 2) {
      uint32_t pair[2] = {block[i], i + 1 < n ? block[i + 1] : 0xFFFFFFFF};
      uint32_t count = 2;
      rc = flash_block_write(ap, a + 4ULL * i, pair, &count);
      if (rc < 0) {
        LV(rc, "{%s:%s@%d} [%s] writeval: %s\n", ZDstrerror(rc));
        return rc;
      }
      tally += count - (i + 1 < n || count == 0 ? 0 : 1);
      rc = wait_for_flash_idle(ap);
      if (rc < 0) {
        LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle (write-slow) failed: %s\n", ZDstrerror(rc));
        return rc;
      }
    }
    if (tally != n) {
      rc = ZANDOR_ERR_FAILURE;
      LV(rc,
         "{%s:%s@%d} [%s] \tFailure: only %u of %u individual write transfers were done (%s)\n\n",
         tally, n, ZDstrerror(rc));
      return rc;
    }
    rc = wait_for_flash_idle(ap);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle (write-verify) failed: %s\n\n", ZDstrerror(rc));
      return rc;
    }
    rc = check_for_flash_error(ap);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] aborting programming due to flash error %s\n\n", ZDstrerror(rc));
      return rc;
    }
    uint32_t back[k4BlockWords];
    uint32_t got = n;
    rc = flash_block_read(ap, a, back, &got);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] readvals failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    if (got != n) {
      rc = ZANDOR_ERR_FAILURE;
      LV(rc,
         "{%s:%s@%d} [%s] \tFailure: only %u of %u individual write transfers were done (%s)\n\n",
         got, n, ZDstrerror(rc));
      return rc;
    }
    if (memcmp(back, block, bytes) != 0) {
      for (uint32_t i = 0; i < n; i++) ZDlog(key, prog, "\t%4X: %8X %8X\n", i, block[i], back[i]);
      rc = ZANDOR_ERR_FAILURE;
      LV(rc, "{%s:%s@%d} [%s] \tFailure: @ 0x%08llX failed to verify\n\n",
         static_cast<unsigned long long>(a));
      return rc;
    }
    rc = wait_for_flash_idle(ap);
    if (rc < 0) {
      LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    off += 4ULL * n;
  }
  rc = rmw(ap, l4reg(k4Cr), k4Fstpg | k4Pg, 0, "{%s:%s@%d} [%s] CR read (clear) failed: %s\n",
           "{%s:%s@%d} [%s] CR write (clear) failed: %s\n");
  if (rc < 0) return rc;
  rc = config_write_protection(ap, true);
  if (rc < 0) LV(rc, "{%s:%s@%d} [%s] config_write_protection failed: %s\n", ZDstrerror(rc));
  return rc;
}

// A failed page erase is reported as -48.
int STM32L4xx::erase_page(ZDap_t* ap, uint64_t addr) {
  const char* key = stm_logkey(ap);
  const int fail = ZANDOR_ERR_FAILURE;
  if (addr % STM32_PAGE_SIZE != 0 || addr < kProgStart || addr > FLASH_ADDRESS_MAXIMUM) {
    LV(fail, "{%s:%s@%d} [%s] cannot erase on a non-page boundary (0x%08llX): %s\n",
       static_cast<unsigned long long>(addr), ZDstrerror(fail));
    return fail;
  }
  bool bank2 = addr >= FLASH_BANK_2_ADDRESS;
  uint32_t page =
      static_cast<uint32_t>((addr - (bank2 ? FLASH_BANK_2_ADDRESS : kProgStart)) / STM32_PAGE_SIZE);
  int rc = config_write_protection(ap, false);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] config_write_protection failed: %s\n", ZDstrerror(rc));
    return fail;
  }
  rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed (wp): %s\n", ZDstrerror(rc));
    return fail;
  }
  rc = clear_flash_errors(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] clear_flash_errors failed: %s\n", ZDstrerror(rc));
    return fail;
  }
  if (rmw(ap, l4reg(k4Cr), k4Per | k4Mer1 | k4PnbMask | k4Bker | k4Mer2,
          k4Per | ((page << 3) & k4PnbMask) | (bank2 ? k4Bker : 0),
          "{%s:%s@%d} [%s] CR read (erase) failed: %s\n",
          "{%s:%s@%d} [%s] CR write (erase) failed: %s\n") < 0 ||
      rmw(ap, l4reg(k4Cr), 0, k4Strt, "{%s:%s@%d} [%s] CR read (erase) failed: %s\n",
          "{%s:%s@%d} [%s] CR write (erase) failed: %s\n") < 0)
    return fail;
  rc = wait_for_flash_idle(ap);
  if (rc < 0) LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed (zero): %s\n", ZDstrerror(rc));
  // PER is cleared even after a failed wait.
  int clean = rmw(ap, l4reg(k4Cr), k4Per, 0, "{%s:%s@%d} [%s] CR read (clean) failed: %s\n",
                  "{%s:%s@%d} [%s] CR write (clean) failed: %s\n");
  if (rc < 0 || clean < 0) return fail;
  uint32_t sr = 0;
  rc = ZDmemap_read(ap, l4reg(k4Sr), &sr);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] SR read (status) failed: %s\n", ZDstrerror(rc));
    return fail;
  }
  if (sr & k4Clear) {
    LV(fail, "{%s:%s@%d} [%s] error flags set by erase (0x%08x): %s\n", sr, ZDstrerror(fail));
    return fail;
  }
  return 0;
}

int STM32L4xx::erase_all(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  int rc = config_write_protection(ap, false);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] config_write_protection failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = wait_for_flash_idle(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed (wp): %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = clear_flash_errors(ap);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] clear_flash_errors failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = rmw(ap, l4reg(k4Cr), k4Per | k4Mer1 | k4Mer2, k4Mer1 | k4Mer2,
           "{%s:%s@%d} [%s] CR read (erase) failed: %s\n",
           "{%s:%s@%d} [%s] CR write (erase) failed: %s\n");
  if (rc == 0)
    rc = rmw(ap, l4reg(k4Cr), 0, k4Strt, "{%s:%s@%d} [%s] CR read (erase) failed: %s\n",
             "{%s:%s@%d} [%s] CR write (erase) failed: %s\n");
  if (rc < 0) return rc;
  rc = wait_for_flash_idle(ap);
  if (rc < 0) LV(rc, "{%s:%s@%d} [%s] wait_for_flash_idle failed (zero): %s\n", ZDstrerror(rc));
  int clean =
      rmw(ap, l4reg(k4Cr), k4Mer1 | k4Mer2, 0, "{%s:%s@%d} [%s] CR read (clean) failed: %s\n",
          "{%s:%s@%d} [%s] CR write (clean) failed: %s\n");
  if (rc < 0) return rc;
  if (clean < 0) return clean;
  uint32_t sr = 0;
  rc = ZDmemap_read(ap, l4reg(k4Sr), &sr);
  if (rc < 0) {
    LV(rc, "{%s:%s@%d} [%s] SR read (status) failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  if (sr & k4Clear) {
    rc = ZANDOR_ERR_FAILURE;
    LV(rc, "{%s:%s@%d} [%s] error flags set by erase (0x%08x): %s\n", sr, ZDstrerror(rc));
    return rc;
  }
  return 0;
}

int STM32L4xx::eraseflash(ZDap_t* ap, uint64_t addr, unsigned long len, bool all, bool quiet) {
  return ::eraseflash<STM32L4xx>(ap, addr, len, all, quiet, "\tWhole chip...\n");
}

int STM32L4xx::reflash(ZDap_t* ap, uint64_t addr, unsigned long len, const void* data,
                       bool eraseAll, bool quiet) {
  return ::reflash<STM32L4xx>(ap, addr, len, data, eraseAll, quiet, "STM32L4xx");
}
