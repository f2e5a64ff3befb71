// Default preparation of a Cortex-M target for flashing (halted at its reset vector under
// reset), its recovery, and the default memory read of the flash plug-ins.
#include "platform/clock/clock.h"
#include "probe/core/errors.h"
#include "probe/core/flash/swdflash.h"
#include "probe/core/log.h"
#include "probe/cpu/cpu.h"
#include "probe/cpu/cpu_iface.h"

namespace {

constexpr uint64_t kDhcsr = 0xE000EDF0, kDemcr = 0xE000EDFC, kAircr = 0xE000ED0C;
constexpr uint32_t kDebugEnable = 0xA05F0001, kVectClrActive = 0x05FA0002,
                   kSysResetReq = 0x05FA0004;
constexpr uint32_t kExploreSetMode = 0x20;
// Status reads while waiting for the reset vector catch.
constexpr int kCatchPolls = 3;
constexpr const char* kKey = kSwdFlashDefaultKey;

#define PREP_VERIFY(rc, fmt, ...)                                                              \
  ZDverify_code(kKey, ZDLOG_LVL_ERROR, rc, fmt, "prep.cc", __func__, __LINE__, ZDstrerror(rc), \
                ##__VA_ARGS__)

int fail(const char* what, int rc) {
  ZDlog(kKey, ZDLOG_LVL_ERROR, "%s - %s (%d)", what, ZDstrerror(rc), rc);
  return rc;
}

}  // namespace

int64_t swdflash_now_s() { return orv_monotonic_ns() / 1000000000; }

ZDap_t* conn_to_sysap(ZDconn_t* conn) {
  ZDchip_t* chip = ZDchip_enum(conn, 0);
  if (chip == nullptr) {
    ZDlog(kKey, ZDLOG_LVL_ERROR, "There is no debug port associated with this chip.");
    return nullptr;
  }
  ZDdp_t* dp = ZDdp_fromchip(chip);
  if (dp == nullptr) {
    ZDlog(kKey, ZDLOG_LVL_ERROR, "The debug port associated with this chip has not been explored.");
    return nullptr;
  }
  ZDap_t* ap = ZDap_system_bus(dp);
  if (ap == nullptr)
    ZDlog(kKey, ZDLOG_LVL_ERROR, "There is no system bus access port on the debug port");
  return ap;
}

int quiesce(ZDconn_t* conn) {
  ZDlog(kKey, ZDLOG_UOS, "Quiesce\n");
  ZDcpu_t* cpu = ZDconn_getcpubyname(conn, "CPU0");
  ZDap_t* ap = conn_to_sysap(conn);
  int rc = ZDcpu_halt(cpu);
  if (rc < 0) {
    PREP_VERIFY(rc, "{%s:%s@%d} [%s] %s halt failed: %s\n", "CPU0", ZDstrerror(rc));
    return rc;
  }
  if (ap == nullptr) return ZANDOR_ERR_NOAP;
  rc = ZDmemap_write(ap, kAircr, kVectClrActive);
  if (rc < 0) {
    PREP_VERIFY(rc, "{%s:%s@%d} [%s] AIRCR write failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  uint32_t demcr = 0;
  rc = ZDmemap_read(ap, kDemcr, &demcr);
  if (rc < 0) {
    PREP_VERIFY(rc, "{%s:%s@%d} [%s] DEMCR read failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap, kDemcr, demcr | 1);
  if (rc < 0) {
    PREP_VERIFY(rc, "{%s:%s@%d} [%s] DEMCR write failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap, kAircr, kSysResetReq);
  PREP_VERIFY(rc, "{%s:%s@%d} [%s] AIRCR write failed: %s\n", ZDstrerror(rc));
  return rc;
}

int revive(ZDap_t* ap, bool noReset) {
  ZDlog(kKey, ZDLOG_UOS, "Revive\n");
  if (ap == nullptr) return ZANDOR_ERR_NOAP;
  uint32_t demcr = 0;
  int rc = ZDmemap_read(ap, kDemcr, &demcr);
  if (rc < 0) {
    PREP_VERIFY(rc, "{%s:%s@%d} [%s] DEMCR read failed: %s\n", ZDstrerror(rc));
    return rc;
  }
  rc = ZDmemap_write(ap, kDemcr, demcr & ~1u);
  PREP_VERIFY(rc, "{%s:%s@%d} [%s] DEMCR write failed: %s\n", ZDstrerror(rc));
  if (rc < 0 || noReset) return rc;
  rc = ZDmemap_write(ap, kAircr, kSysResetReq);
  PREP_VERIFY(rc, "{%s:%s@%d} [%s] AIRCR write failed: %s\n", ZDstrerror(rc));
  return rc;
}

int reset_pulse(ZDconn_t* conn, ZDchip_t* chip, const char* key, const char* relay,
                int relay_value) {
  int rc = ZDjtag_srst(conn, chip, 1);
  if (rc < 0) {
    ZDlog(key, ZDLOG_LVL_ERROR, "ZDjtag_srst assert failure - %s (%d)", ZDstrerror(rc), rc);
    return rc;
  }
  if (relay != nullptr) ZDrelay_set(conn, relay, relay_value);
  orv_sleep_ms(50);
  rc = ZDjtag_srst(conn, chip, 0);
  if (rc < 0)
    ZDlog(key, ZDLOG_LVL_ERROR, "ZDjtag_srst deassert failure - %s (%d)", ZDstrerror(rc), rc);
  return rc;
}

int await_vector_catch(ZDconn_t* conn, const char* key, const char* state_fmt) {
  ZDcpu_t* cpu = ZDconn_getcpubyname(conn, "CPU0");
  for (int i = 0; i < kCatchPolls; i++) {
    int st = ZDcpu_status(cpu);
    if (st == ZDCPU_VECTOR_CATCH) return 0;
    ZDlog(key, ZDLOG_LVL_ERROR, state_fmt, st);
    orv_sleep_ms(50);
  }
  return ZANDOR_ERR_CPUNOTHALTED;
}

int explore_to_vector_catch(ZDconn_t* conn, uint32_t flags, const char* key,
                            const char* state_fmt) {
  int rc = ZDjtag_explore(conn, flags);
  if (rc < 0) {
    ZDlog(key, ZDLOG_LVL_ERROR, "ZDjtag_explore failure - %s (%d)", ZDstrerror(rc), rc);
    return rc;
  }
  quiesce(conn);
  return await_vector_catch(conn, key, state_fmt);
}

int SWDFlashPlugin_t::preflash(ZDconn_t* conn) {
  ZDchip_t* chip = ZDchip_enum(conn, 0);
  int rc = ZDjtag_srst(conn, chip, 1);
  if (rc < 0) return fail("ZDjtag_srst assert failure", rc);
  // Any failure while the reset is held releases it before returning.
  auto release_and_fail = [&](const char* what, int code) {
    fail(what, code);
    ZDjtag_srst(conn, ZDchip_enum(conn, 0), 0);
    return code;
  };
  orv_sleep_ms(50);
  rc = ZDjtag_explore(conn, kExploreSetMode);
  if (rc < 0) return release_and_fail("ZDjtag_explore failure", rc);
  chip = ZDchip_enum(conn, 0);
  ZDap_t* ap = conn_to_sysap(conn);
  if (ap == nullptr) return release_and_fail("DHCSR write failure", ZANDOR_ERR_NOAP);
  rc = ZDmemap_write(ap, kDhcsr, kDebugEnable);
  if (rc < 0) return release_and_fail("DHCSR write failure", rc);
  uint32_t demcr = 0;
  rc = ZDmemap_read(ap, kDemcr, &demcr);
  if (rc < 0) return release_and_fail("DEMCR read failure", rc);
  rc = ZDmemap_write(ap, kDemcr, demcr | 1);
  if (rc < 0) return release_and_fail("DEMCR write failure", rc);
  rc = ZDjtag_srst(conn, chip, 0);
  if (rc < 0) return fail("ZDjtag_srst deassert failure", rc);
  return await_vector_catch(conn, kKey, "CPU state %d");
}

int SWDFlashPlugin_t::postflash(ZDconn_t* conn) {
  ZDchip_t* chip = ZDchip_enum(conn, 0);
  int revived = 0;
  if (ZDap_t* ap = conn_to_sysap(conn)) revived = revive(ap, false);
  int rc = reset_pulse(conn, chip, kKey);
  if (rc < 0) return rc;
  // A failed revive (vector catch still armed) is the operation's failure.
  return revived < 0 ? revived : rc;
}

int SWDFlashPlugin_t::readflash(ZDconn_t* conn, uint64_t addr, uint32_t len, void* buf) {
  ZDap_t* ap = conn_to_sysap(conn);
  if (ap == nullptr) {
    ZDlog(kKey, ZDLOG_LVL_ERROR, "unable to obtain sysap");
    return ZANDOR_ERR_NOAP;
  }
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint32_t words = len / 4;
  int rc = 0;
  if (words > 0) {
    rc = ZDmemap_readvals(ap, addr, out, 4, &words, 0);
    if (rc < 0) {
      ZDlog(kKey, ZDLOG_LVL_ERROR, "ZDmemap_readvals failure - %s", ZDstrerror(rc));
      return rc;
    }
  }
  uint32_t rest = len % 4;
  if (rest != 0) {
    rc = ZDmemap_readvals(ap, addr + 4ULL * words, out + 4ULL * words, 1, &rest, 0);
    if (rc < 0) {
      ZDlog(kKey, ZDLOG_LVL_ERROR, "ZDmemap_readvals failure - %s", ZDstrerror(rc));
      return rc;
    }
  }
  return 0;
}
