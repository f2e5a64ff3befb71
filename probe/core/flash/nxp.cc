// The NXP LPC flasher: the part's boot ROM programs its flash. A command block and a call
// stub are loaded into RAM, the halted core runs the stub into the ROM's IAP entry and stops
// on a hardware breakpoint, and the ROM's status is read back.
#include <string.h>

#include <vector>

#include "platform/clock/clock.h"
#include "probe/core/errors.h"
#include "probe/core/flash/hold.h"
#include "probe/core/flash/stmlog.h"
#include "probe/core/flash/swdflash.h"
#include "probe/core/log.h"
#include "probe/cpu/cpu.h"
#include "probe/cpu/cpu_iface.h"

uint32_t nxp::bufferSize = 0x400;
uint64_t nxp::codeAddr = 0x10000400;
uint64_t nxp::cmdAddr = 0x10000410;
uint64_t nxp::stackAddr = 0x100007FC;
uint32_t nxp::has32kSects = 0;
uint32_t nxp::start32kSects = 0;

namespace {

constexpr uint64_t kRamBuffer = 0x10000000;
constexpr uint32_t kIapEntry = 0x1FFF1FF1;
constexpr uint32_t kClockKHz = 12000;
constexpr uint32_t kStub[4] = {0x00004798, 0x00000000, 0x00000000, 0xBFFEF7FF};
// An IAP call that has not reached its breakpoint after this many device seconds is stopped.
constexpr int64_t kIapRunLimitS = 5;
constexpr uint32_t kExploreSetMode = 0x20;
constexpr const char* kNxpKey = "NXP_SWDFLASH";

struct NxpId {
  uint32_t id;
  const char* name;
};

constexpr NxpId kNxpIds[] = {
    {0x2500102B, "LPC1102"},  {0x2548102B, "LPC1104"},  {0x041E502B, "LPC1111"},
    {0x2516D02B, "LPC1111"},  {0x2516902B, "LPC1111"},  {0x042D502B, "LPC1112"},
    {0x2524D02B, "LPC1112"},  {0x2524902B, "LPC1112"},  {0x0434502B, "LPC1113"},
    {0x2532902B, "LPC1113"},  {0x2532102B, "LPC1113"},  {0x0444502B, "LPC1114"},
    {0x2540902B, "LPC1114"},  {0x2540102B, "LPC1114"},  {0x0444102B, "LPC1114"},
    {0x00050080, "LPC1115"},  {0x1421102B, "LPC11C12"}, {0x1440102B, "LPC11C14"},
    {0x1431102B, "LPC11C22"}, {0x1430102B, "LPC11C24"}, {0x2C42502B, "LPC1311"},
    {0x2C40102B, "LPC1313"},  {0x3D01402B, "LPC1342"},  {0x3000002B, "LPC13xx"},
    {0x3D00002B, "LPC1343"},  {0x1816902B, "LPC1311"},  {0x1830102B, "LPC1313"},
    {0x281D3F47, "LPC1788"},  {0x281D3747, "LPC1787"},  {0x281D1F43, "LPC1786"},
    {0x281D1743, "LPC1785"},  {0x27193F47, "LPC1778"},  {0x27193747, "LPC1777"},
    {0x27191F43, "LPC1776"},  {0x27011132, "LPC1774"},  {0x26113F37, "LPC1769"},
    {0x26013F37, "LPC1768"},  {0x26012837, "LPC1767"},  {0x26013F33, "LPC1766"},
    {0x26013733, "LPC1765"},  {0x26011922, "LPC1764"},  {0x25113737, "LPC1759"},
    {0x25013F37, "LPC1758"},  {0x25011723, "LPC1756"},  {0x25011722, "LPC1754"},
    {0x25001121, "LPC1752"},  {0x25001118, "LPC1751"},  {0x25001110, "LPC1751"},
    {0x0998802B, "LPC11U14"}, {0x2988402B, "LPC11U24"}, {0x00017C40, "LPC11U37"},
    {0x00007C40, "LPC11U37"}, {0x0000BC08, "LPC11U67"}, {0x0000BC88, "LPC11U67"},
    {0x00007C08, "LPC11U68"}, {0x00007C00, "LPC11U68"},
};

#define NV(rc, fmt, ...) STM_VERIFY(key, ZDLOG_LVL_ERROR, rc, fmt, ##__VA_ARGS__)

ZDcpu_t* cpu0(ZDap_t* ap) {
  if (ap == nullptr || ap->dp == nullptr || ap->dp->chip == nullptr) return nullptr;
  return ZDconn_getcpubyname(ap->dp->chip->conn, "CPU0");
}

void reset_settings() {
  nxp::bufferSize = 0x400;
  nxp::codeAddr = 0x10000400;
  nxp::cmdAddr = 0x10000410;
  nxp::stackAddr = 0x100007FC;
  nxp::has32kSects = 0;
  nxp::start32kSects = 0;
}

// Words to consecutive addresses in one transfer; a short count is a failure.
int write_words(ZDap_t* ap, uint64_t addr, const uint32_t* words, int n) {
  if (n <= 0) return 0;
  uint32_t done = static_cast<uint32_t>(n);
  int rc = flash_block_write(ap, addr, words, &done);
  if (rc == 0 && done != static_cast<uint32_t>(n)) rc = ZANDOR_ERR_FAILURE;
  return rc;
}

}  // namespace

uint32_t nxp::sector(uint64_t addr) {
  if (has32kSects && addr >= start32kSects)
    return static_cast<uint32_t>((addr - start32kSects) / 32768 + start32kSects / 4096);
  return static_cast<uint32_t>(addr / 4096);
}

int nxp::iapcall(ZDap_t* ap, const uint32_t* cmd, int words, uint32_t* status) {
  const char* key = stm_logkey(ap);
  ZDcpu_t* cpu = cpu0(ap);
  // The command words go out as one block at increasing addresses, as do the stub's.
  if (int rc = write_words(ap, cmdAddr, cmd, words); rc < 0) {
    NV(rc, "{%s:%s@%d} [%s] write cmd buffer failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  ZDcpu_writereg(cpu, 0, cmdAddr);
  ZDcpu_writereg(cpu, 1, cmdAddr);
  ZDcpu_writereg(cpu, 13, stackAddr);
  ZDcpu_writereg(cpu, 14, codeAddr + 9);
  ZDcpu_writereg(cpu, 3, kIapEntry);
  ZDcpu_writereg(cpu, 15, codeAddr);
  if (int rc = write_words(ap, codeAddr, kStub, 4); rc < 0) {
    NV(rc, "{%s:%s@%d} [%s] load blx inst failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  int bp = ZDcpu_hwbp_insert(cpu, codeAddr + 12);
  int rc = ZDcpu_go(cpu);
  int64_t start = orv_monotonic_ns();
  int st = ZDCPU_RUN;
  while (rc == 0 && (st = ZDcpu_status(cpu)) == ZDCPU_RUN) {
    if (orv_monotonic_ns() - start >= kIapRunLimitS * 1000000000LL) {
      rc = ZANDOR_ERR_TIMEOUT;
      NV(rc, "{%s:%s@%d} [%s] boot ROM call did not return: %s\n", ZDstrerror(rc));
      ZDcpu_halt(cpu);
      break;
    }
    orv_sleep_ms(1);
  }
  if (bp >= 0) ZDcpu_hwbp_remove(cpu, bp);
  if (rc < 0) return rc;
  if (status == nullptr) return 0;
  rc = ZDmemap_read(ap, cmdAddr, status);
  if (rc < 0) NV(rc, "{%s:%s@%d} [%s] read cmdAddr failed: %s\n", ZDstrerror(rc));
  return rc;
}

int nxp::sectcmd(ZDap_t* ap, uint32_t cmd, uint32_t first, uint32_t last, uint32_t* status) {
  const uint32_t words[4] = {cmd, first, last, kClockKHz};
  return iapcall(ap, words, 4, status);
}

int nxp::prepare(ZDap_t* ap, uint32_t first, uint32_t last) {
  return sectcmd(ap, 50, first, last, nullptr);
}

int nxp::eraseSector(ZDap_t* ap, uint32_t first, uint32_t last) {
  return sectcmd(ap, 52, first, last, nullptr);
}

int nxp::erase(ZDap_t* ap, uint64_t addr, unsigned long len) {
  if (len == 0) return 0;
  FlashHold hold(ap);
  uint32_t first = sector(addr), last = sector(addr + len - 1);
  int rc = prepare(ap, first, last);
  if (rc < 0) return rc;
  return eraseSector(ap, first, last);
}

int nxp::program(ZDap_t* ap, uint64_t flashAddr, uint64_t ramAddr, uint32_t* status) {
  const uint32_t words[5] = {51, static_cast<uint32_t>(flashAddr), static_cast<uint32_t>(ramAddr),
                             bufferSize, kClockKHz};
  return iapcall(ap, words, 5, status);
}

int nxp::readID(ZDap_t* ap, uint32_t* id) {
  const char* key = stm_logkey(ap);
  const uint32_t cmd = 54;
  int rc = iapcall(ap, &cmd, 1, nullptr);
  if (rc < 0) return rc;
  rc = ZDmemap_read(ap, cmdAddr + 4, id);
  if (rc < 0) NV(rc, "{%s:%s@%d} [%s] read cmdAddr failed: %s\n", ZDstrerror(rc));
  return rc;
}

const char* nxp::idPart(ZDap_t* ap) {
  const char* key = stm_logkey(ap);
  uint32_t id = 0;
  int rc = readID(ap, &id);
  if (rc < 0) {
    NV(rc, "{%s:%s@%d} [%s] readID failed: %s\n", ZDstrerror(rc));
    return nullptr;
  }
  for (const NxpId& p : kNxpIds)
    if (p.id == id) return p.name;
  return nullptr;
}

int nxp::nxpflash(ZDap_t* ap, uint64_t addr, uint32_t len, const void* data, bool quiet,
                  bool verify, bool fixChecksum) {
  const char* key = stm_logkey(ap);
  uint64_t prog = quiet ? ZDLOG_STD : ZDLOG_UOS;
  uint64_t err = quiet ? ZDLOG_LVL_ERROR : ZDLOG_UOE;
  ZDcpu_t* cpu = cpu0(ap);
  FlashHold hold(ap);
  // Each identification starts from the defaults: an earlier part's settings do not stay.
  reset_settings();
  const char* name = idPart(ap);
  if (name == nullptr) {
    ZDlog(key, err, "no matching part (%s)\n", "none");
    return ZANDOR_ERR_MISMATCH;
  }
  ZDlog(key, prog, "Found %s\n", name);
  int rc = 0;
  if (strncmp(name, "LPC17", 5) == 0) {
    rc = ZDmemap_write(ap, 0x400FC040, 1);
    bufferSize = 0x1000;
    codeAddr = 0x10001000;
    cmdAddr = 0x10001010;
    stackAddr = 0x100013FC;
    has32kSects = 1;
    start32kSects = 0x10000;
  } else if (strncmp(name, "LPC11U6", 7) == 0) {
    rc = ZDmemap_write(ap, 0x40048000, 2);
    has32kSects = 1;
    start32kSects = 0x18000;
  } else if (strncmp(name, "LPC11", 5) == 0 || strncmp(name, "LPC13", 5) == 0) {
    rc = ZDmemap_write(ap, 0x40048000, 2);
  } else {
    ZDlog(key, err, "Unsupported device (%s)\nJust going for it!\n", name);
  }
  if (rc < 0) {
    NV(rc, "{%s:%s@%d} [%s] Remap flash to low memory failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  if (len == 0) return 0;
  uint64_t rounded = (static_cast<uint64_t>(len) + bufferSize - 1) / bufferSize * bufferSize;
  uint32_t first = sector(addr), last = sector(addr + rounded - 1);
  ZDlog(key, prog, "Preparing and erasing sectors %d to %d\n", static_cast<int>(first),
        static_cast<int>(last));
  prepare(ap, first, last);
  eraseSector(ap, first, last);
  ZDlog(key, prog, "Programming...\n");
  std::vector<uint8_t> buf(bufferSize), back(bufferSize);
  const uint8_t* src = static_cast<const uint8_t*>(data);
  bool first_block = true;
  for (uint64_t off = 0; off < len;) {
    uint64_t a = addr + off;
    uint32_t n = static_cast<uint32_t>(len - off < bufferSize ? len - off : bufferSize);
    if (n < bufferSize) {
      memset(buf.data(), 0xFF, bufferSize);
      unsigned all = bufferSize;
      rc = ZDcpu_writemem(cpu, kRamBuffer, &all, buf.data(), 1);
      if (rc < 0) {
        NV(rc, "{%s:%s@%d} [%s] ZDcpu_writemem failed: %s\n", ZDstrerror(rc));
        return rc;
      }
    }
    memcpy(buf.data(), src + off, n);
    if (fixChecksum && first_block && n >= 32) {
      uint32_t w[7], sum = 0;
      memcpy(w, buf.data(), sizeof w);
      for (uint32_t x : w) sum += x;
      uint32_t check = 0u - sum;
      memcpy(buf.data() + 28, &check, 4);
    }
    first_block = false;
    unsigned wn = n;
    rc = ZDcpu_writemem(cpu, kRamBuffer, &wn, buf.data(), 1);
    if (rc < 0) {
      NV(rc, "{%s:%s@%d} [%s] ZDcpu_writemem failed: %s\n", ZDstrerror(rc));
      return rc;
    }
    uint32_t s = sector(a);
    rc = prepare(ap, s, s);
    if (rc < 0) {
      STM_VERIFY("nxpflash", ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] prepare failed: %s\n",
                 ZDstrerror(rc));
      return rc;
    }
    uint32_t status = 0;
    rc = program(ap, a, kRamBuffer, &status);
    if (rc < 0) {
      STM_VERIFY("nxpflash", ZDLOG_LVL_ERROR, rc, "{%s:%s@%d} [%s] program failed: %s\n",
                 ZDstrerror(rc));
      return rc;
    }
    if (status != 0) {
      ZDlog(key, err, "Error during flashing: %d\n", static_cast<int>(status));
      return ZANDOR_ERR_NOMEM;  // -1: the part's own failure
    }
    if (verify) {
      unsigned got = n;
      rc = ZDcpu_readmem(cpu, a, &got, back.data());
      if (rc < 0) {
        NV(rc, "{%s:%s@%d} [%s] verify read back failed: %s\n", ZDstrerror(rc));
        return rc;
      }
      bool differs = false;
      for (unsigned i = 0; i < got && i < n; i++) {
        if (back[i] == buf[i]) continue;
        differs = true;
        unsigned w = i & ~3u;
        uint32_t ww = 0, rw = 0;
        memcpy(&ww, buf.data() + w, 4);
        memcpy(&rw, back.data() + w, 4);
        ZDlog(key, err, "wrote      0x%08X @ 0x%08llx\n", ww,
              static_cast<unsigned long long>(a + w));
        ZDlog(key, err, "read back  0x%08X @ 0x%08llx\n", rw,
              static_cast<unsigned long long>(a + w));
      }
      if (differs) {
        ZDlog(key, err, "Verify failed\n");
        return ZANDOR_ERR_NOMEM;
      }
    }
    off += n;
  }
  ZDlog(key, prog, "Finished!\n");
  return 0;
}

extern "C" int ZDmemap_nxpflash(ZDap_t* ap, uint64_t addr, uint32_t len, const void* data,
                                uint32_t /*ignored*/, bool quiet) {
  return nxp::nxpflash(ap, addr, len, data, quiet, false, false);
}

extern "C" int ZDmemap_nxpflashInternal(ZDap_t* ap, uint64_t addr, uint32_t len, const void* data,
                                        uint32_t /*ignored*/, bool quiet, bool verify,
                                        bool fixChecksum) {
  return nxp::nxpflash(ap, addr, len, data, quiet, verify, fixChecksum);
}

extern "C" int ZDmemap_nxperase(ZDap_t* ap, uint64_t addr, uint32_t len) {
  return nxp::erase(ap, addr, len);
}

// Programming is read back: a part that took the data wrongly is a failure, not a success.
int NXPSWDFlasher_t::writeflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* data) {
  ZDap_t* ap = conn_to_sysap(conn);
  if (ap == nullptr) {
    ZDlog(kNxpKey, ZDLOG_LVL_ERROR, "unable to obtain sysap");
    return ZANDOR_ERR_NOAP;
  }
  return ZDmemap_nxpflashInternal(ap, addr, len, data, 0, false, true, false);
}

int NXPSWDFlasher_t::eraseflash(ZDconn_t* conn, uint64_t addr, uint32_t len) {
  ZDap_t* ap = conn_to_sysap(conn);
  if (ap == nullptr) {
    ZDlog(kNxpKey, ZDLOG_LVL_ERROR, "unable to obtain sysap");
    return ZANDOR_ERR_NOAP;
  }
  return ZDmemap_nxperase(ap, addr, len);
}

int NXPSWDFlasher_t::preflash(ZDconn_t* conn) {
  ZDchip_t* chip = ZDchip_enum(conn, 0);
  int rc = reset_pulse(conn, chip, kNxpKey);
  if (rc < 0) return rc;
  return explore_to_vector_catch(conn, kExploreSetMode, kNxpKey, "CPU state %d");
}
