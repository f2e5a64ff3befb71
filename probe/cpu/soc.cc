// The SoC object and the forwarding of CPU operations (see soc.h).
#include "probe/cpu/soc.h"

#include <new>

#include "platform/clock/clock.h"
#include "probe/core/concurrency.h"
#include "probe/core/cpu_layer.h"
#include "probe/cpu/cpu_iface.h"

namespace {

constexpr const char* kSoc = "SoC";
constexpr const char* kSrc = "zandor_soc";

// Reads CTRL/STAT until (value & mask) == expected or the wait runs out.
int poll_ctrlstat(ZDdp_t* dp, uint32_t mask, uint32_t expected, const char* what) {
  // One deadline covers the whole wait. Each pass reads and tests the register before it looks at
  // the deadline, so there is at least one read, and a match found just after time ran out still
  // counts as success.
  orv::clk::Deadline dl = orv::clk::Deadline::after(std::chrono::seconds(ZANDOR_SOC_PWRUP_WAIT_S));
  for (;;) {
    uint32_t v = 0;
    int rc = ZDdp_read(dp, 4, &v);
    if (rc != 0) {
      ZDlog(kSoc, ZDLOG_ERROR, "{%s:%s@%d} [%s] failed to read CMD/STAT\n", kSrc, "sys_pwr_up",
            __LINE__, ZDstrerror(rc));
      return rc;
    }
    if ((v & mask) == expected) return 0;
    if (dl.expired()) {
      ZDlog(kSoc, ZDLOG_ERROR, "{%s:%s@%d} [%s] timed out waiting for CSYSPWRUPACK to %s\n", kSrc,
            "sys_pwr_up", __LINE__, ZDstrerror(ZANDOR_ERR_TIMEOUT), what);
      return ZANDOR_ERR_TIMEOUT;
    }
    // The pause keeps the loop from flooding the probe with reads. After the last pause the
    // register is read once more before the timeout is reported.
    orv_sleep_ms(1);
  }
}

}  // namespace

// Copies values out of the chip and sends nothing to the probe. The chip is dereferenced here, so
// it must not be null; createSOC checks that first. The access port members stay null until init()
// looks them up.
SOC_t::SOC_t(ZDchip_t* chip, int sysbus_ap_type)
    : m_identity(chip->identity),
      m_chip(chip),
      m_conn(chip->conn),
      m_sysbus_ap_type(sysbus_ap_type) {}

SOC_t::~SOC_t() = default;

// Identity 0 selects MiscCortex_t, and any other value is logged and refused. A null result can
// also mean a null chip or a failed allocation, and zandor_soc_init reports all of these as
// ZANDOR_ERR_NOTSUPPORTED.
SOC_t* SOC_t::createSOC(ZDchip_t* chip) {
  if (chip == nullptr) return nullptr;
  if (chip->identity == 0) {
    SOC_t* s = new (std::nothrow) MiscCortex_t(chip);
    if (s != nullptr) ZDlog(kSoc, ZDLOG_STD, "%s SoC created", s->soc_type_name());
    return s;
  }
  ZDlog(kSoc, ZDLOG_ERROR, "Cannot create SoC [unknown chip identity (%d)]", chip->identity);
  return nullptr;
}

int SOC_t::chip_revision() { return 0; }
int SOC_t::coredump_info(void*, uint32_t) { return ZANDOR_ERR_NOTSUPPORTED; }
uint64_t SOC_t::debug_root_register() { return 0; }

// Repeats the part of the bring-up that a reset undoes. The debug port comes first because
// power_up() works through its registers, and post_setup() runs only if power returned. CPU
// records are kept and _create_cpus() is not repeated.
int SOC_t::reinit_if_reset() {
  // Exactly 1 means a reset was seen; any other answer, a negative code included, leaves the chip
  // as it is and returns 0.
  if (reset_detected() != 1) return 0;
  if (m_chip->dp != nullptr) ZDdp_reinit(m_chip->dp);
  int rc = power_up();
  if (rc != 0) return rc;
  return post_setup();
}

// The base class accepts every rate unchanged. An override can write a different rate to adjusted,
// or return nonzero to make zandor_soc_tckrate_check keep the requested one.
int SOC_t::tckrate_check(uint32_t hz, uint32_t* adjusted) {
  if (adjusted != nullptr) *adjusted = hz;
  return 0;
}

int SOC_t::memap_read(uint32_t select, uint64_t address, void* buffer, int width, uint32_t* count,
                      uint32_t flags) {
  return zandor_memap_bus_read(m_conn, m_chip, select, address, buffer, width, count, flags);
}

int SOC_t::memap_write(uint32_t select, uint64_t address, const void* buffer, int width,
                       uint32_t* count, uint32_t flags) {
  return zandor_memap_bus_write(m_conn, m_chip, select, address, buffer, width, count, flags);
}

// Common path of the cpu_* forwarders. It checks the record, reads the connection's queue mode,
// then either calls block at once, drains the queue and calls it here, or hands it to the queue.
// op serves only to name the operation in the log. A block that is queued without waiting must not
// hold pointers into the caller's stack.
int SOC_t::_with_cpu_thunk(ZDcpu_s* cpu, const char* op, std::function<int(CPU_t*)> block,
                           int how) {
  if (cpu == nullptr) {
    ZDlog(kSoc, ZDLOG_LVL_ERROR, "SOC_t::{%s=>%s} null reference to ZDcpu_t record, `cpu`", op,
          "_with_cpu_thunk");
    return ZANDOR_ERR_NOCPU;
  }
  if (cpu->state == nullptr) {
    ZDlog(kSoc, ZDLOG_LVL_ERROR, "SOC_t::{%s=>%s} null reference to CPU_t object, `cpu->state`", op,
          "_with_cpu_thunk");
    return ZANDOR_ERR_NOCPU;
  }
  // The record's own connection wins, and the SoC's is the fallback. The mode, the batch check and
  // the queue must all come from the same connection.
  ZDconn_t* conn = cpu->conn != nullptr ? cpu->conn : m_conn;
  int mode = zandor_concurrency_queue_mode(conn != nullptr ? conn->concurrency : nullptr);
  // Inside a batch the operation runs on the calling thread, as in mode 0: its commands
  // belong to the batch, and queued operations of other threads wait for the command lock
  // the batch holds, so queuing it behind them would never end.
  if ((mode != 1 && mode != 2) || zandor_batch_attitude_open(conn)) return block(cpu->state);
  if (how == SOC_RUN_HERE) {
    // Operations queued before it run first, so the caller sees their effect.
    zandor_concurrency_drain(conn->concurrency);
    // The object is read again after the drain, because an operation that was still queued may
    // have replaced or released the one checked above.
    CPU_t* o = cpu->state;
    return o != nullptr ? block(o) : ZANDOR_ERR_NOCPU;
  }
  // Mode 2 leaves an operation to run later only when nothing comes back through its
  // arguments.
  bool wait = mode == 1 || how == SOC_RUN_WAIT;
  // The object is looked up when the operation runs: a status query queued earlier may
  // have replaced a placeholder by the real core's object.
  return zandor_concurrency_run(conn, wait, [cpu, block = std::move(block)]() {
    CPU_t* o = cpu->state;
    return o != nullptr ? block(o) : ZANDOR_ERR_NOCPU;
  });
}

// Builds the block for one forwarder. It relies on a parameter named cpu in the enclosing method
// and on the name o inside the expression. [=] copies the arguments, but for a pointer that copies
// only the address, so waits must be true whenever the operation reads or writes through one.
#define SOC_FWD(op, waits, ...)                                         \
  _with_cpu_thunk(                                                      \
      cpu, #op, [=]([[maybe_unused]] CPU_t* o) { return __VA_ARGS__; }, \
      (waits) ? SOC_RUN_WAIT : SOC_RUN_QUEUED)

// Waits because value points to the caller's variable, which has to be filled before the call
// returns.
int SOC_t::cpu_readreg(ZDcpu_s* cpu, int reg, uint64_t* value) {
  return SOC_FWD(cpu_readreg, true, o->read_register(reg, value));
}
// The value is copied into the block, so mode 2 need not wait. The caller then gets 0 before the
// write has happened, and a later failure does not reach it. A cpu_readreg that follows is queued
// behind the write and sees its effect.
int SOC_t::cpu_writereg(ZDcpu_s* cpu, int reg, uint64_t value) {
  return SOC_FWD(cpu_writereg, false, o->write_register(reg, value));
}
// The status query runs where the record's lock is held: upgrading a placeholder drops and
// retakes that lock around a nested status query, which on the queue's thread would wait
// for the queue it runs on once another thread took the lock meanwhile.
int SOC_t::cpu_status(ZDcpu_s* cpu) {
  // The block ignores the object it is given and passes the record on, since the query may replace
  // that record's object.
  return _with_cpu_thunk(
      cpu, "cpu_status", [cpu](CPU_t*) { return zandor_cpu_status(cpu); }, SOC_RUN_HERE);
}
// In mode 2 outside a batch, 0 means the halt was queued, not that the core has stopped. A
// following cpu_status drains the queue first and so reports the state after the halt.
int SOC_t::cpu_halt(ZDcpu_s* cpu) { return SOC_FWD(cpu_halt, false, o->halt()); }
int SOC_t::cpu_go(ZDcpu_s* cpu) { return SOC_FWD(cpu_go, false, o->go()); }
int SOC_t::cpu_resume(ZDcpu_s* cpu) { return SOC_FWD(cpu_resume, false, o->resume(false)); }
int SOC_t::cpu_sstep(ZDcpu_s* cpu) { return SOC_FWD(cpu_sstep, false, o->sstep()); }
int SOC_t::cpu_translate(ZDcpu_s* cpu, uint64_t address, uint64_t* result, bool flag, int* attrs) {
  return SOC_FWD(cpu_translate, true, o->translate(address, result, flag, attrs));
}
// length is read and written through the caller's pointer and buffer is filled, so this waits in
// mode 2 as well.
int SOC_t::cpu_readmem(ZDcpu_s* cpu, uint64_t address, uint32_t* length, uint8_t* buffer) {
  return SOC_FWD(cpu_readmem, true, o->memory_read(address, length, buffer));
}
int SOC_t::cpu_writemem(ZDcpu_s* cpu, uint64_t address, uint32_t* length, uint8_t* buffer,
                        int sync) {
  // The length is written back and the buffer belongs to the caller: both must outlive the
  // operation, so it always waits.
  return SOC_FWD(cpu_writemem, true, o->memory_write(address, length, buffer, sync));
}
int SOC_t::cpu_writemem(ZDcpu_s* cpu, uint64_t address, uint32_t* length, uint8_t* buffer, int sync,
                        int width) {
  return SOC_FWD(cpu_writemem, true, o->memory_write(address, length, buffer, sync, width));
}
// The cache maintenance calls by address share cache_op and differ only in the selector. Their
// arguments are plain values, which is why they can be queued without waiting.
int SOC_t::cpu_flush_icache(ZDcpu_s* cpu, uint64_t address, uint32_t length) {
  return SOC_FWD(cpu_flush_icache, false, o->cache_op(CPU_CACHEOP_INVALIDATE_I, address, length));
}
int SOC_t::cpu_clean_dcache(ZDcpu_s* cpu, uint64_t address, uint32_t length) {
  return SOC_FWD(cpu_clean_dcache, false, o->cache_op(CPU_CACHEOP_CLEAN_D, address, length));
}
int SOC_t::cpu_cleaninv_dcache(ZDcpu_s* cpu, uint64_t address, uint32_t length) {
  return SOC_FWD(cpu_cleaninv_dcache, false, o->cache_op(CPU_CACHEOP_CLEANINV_D, address, length));
}
int SOC_t::cpu_clean_l2cache(ZDcpu_s* cpu, uint64_t address, uint32_t length) {
  return SOC_FWD(cpu_clean_l2cache, false, o->cache_op(CPU_CACHEOP_CLEAN_L2, address, length));
}
int SOC_t::cpu_cache_info(ZDcpu_s* cpu, ZDcacheinfo_s* info) {
  return SOC_FWD(cpu_cache_info, true, o->cache_info(info));
}
int SOC_t::cpu_cache_clean(ZDcpu_s* cpu, ZDcpu_cache_level_t level) {
  return SOC_FWD(cpu_cache_clean, false, o->cache_clean(level));
}
int SOC_t::cpu_suspend_translation(ZDcpu_s* cpu) {
  return SOC_FWD(cpu_suspend_translation, false, o->suspend_translation());
}
int SOC_t::cpu_resume_translation(ZDcpu_s* cpu) {
  return SOC_FWD(cpu_resume_translation, false, o->resume_translation());
}
int SOC_t::cpu_hwbp_info(ZDcpu_s* cpu, int index, bpwp_info_s* info) {
  return SOC_FWD(cpu_hwbp_info, true, o->hwbp_info(index, info));
}
// The slot number comes back as the result, not through a pointer, so mode 2 outside a batch
// returns 0 whatever slot was taken. For example, a second insertion gives 1 in mode 1 but 0 in
// mode 2. cpu_hwbp_info waits behind the insertion and can be used to find the slot.
int SOC_t::cpu_hwbp_insert(ZDcpu_s* cpu, uint64_t address) {
  return SOC_FWD(cpu_hwbp_insert, false, o->hwbp_insert(address));
}
int SOC_t::cpu_hwbp_remove(ZDcpu_s* cpu, int index) {
  return SOC_FWD(cpu_hwbp_remove, false, o->hwbp_remove(index));
}
int SOC_t::cpu_hwbp_enable(ZDcpu_s* cpu, int index) {
  return SOC_FWD(cpu_hwbp_enable, false, o->hwbp_enable(index));
}
int SOC_t::cpu_hwbp_disable(ZDcpu_s* cpu, int index) {
  return SOC_FWD(cpu_hwbp_disable, false, o->hwbp_disable(index));
}
int SOC_t::cpu_hwwp_info(ZDcpu_s* cpu, int index, bpwp_info_s* info) {
  return SOC_FWD(cpu_hwwp_info, true, o->hwwp_info(index, info));
}
int SOC_t::cpu_hwwp_insert(ZDcpu_s* cpu, uint64_t address, uint32_t length, int kind) {
  return SOC_FWD(cpu_hwwp_insert, false, o->hwwp_insert(address, length, kind));
}
int SOC_t::cpu_hwwp_remove(ZDcpu_s* cpu, int index) {
  return SOC_FWD(cpu_hwwp_remove, false, o->hwwp_remove(index));
}
int SOC_t::cpu_hwwp_enable(ZDcpu_s* cpu, int index) {
  return SOC_FWD(cpu_hwwp_enable, false, o->hwwp_enable(index));
}
int SOC_t::cpu_hwwp_disable(ZDcpu_s* cpu, int index) {
  return SOC_FWD(cpu_hwwp_disable, false, o->hwwp_disable(index));
}
int SOC_t::cpu_swbp_info(ZDcpu_s* cpu, int index, bpwp_info_s* info) {
  return SOC_FWD(cpu_swbp_info, true, o->swbp_info(index, info));
}
int SOC_t::cpu_swbp_insert(ZDcpu_s* cpu, uint64_t address, int size) {
  return SOC_FWD(cpu_swbp_insert, false, o->swbp_insert(address, size));
}
int SOC_t::cpu_swbp_remove(ZDcpu_s* cpu, int index) {
  return SOC_FWD(cpu_swbp_remove, false, o->swbp_remove(index));
}
int SOC_t::cpu_getinfo(ZDcpu_s* cpu, int item, uint32_t size, void* out) {
  return SOC_FWD(cpu_getinfo, true, o->get_info(item, size, out));
}
int SOC_t::cpu_collect(ZDcpu_s* cpu, int timeout_s) {
  return SOC_FWD(cpu_collect, false, o->collect(timeout_s));
}
// Bypasses _with_cpu_thunk: the record is not looked at, so even a null one gives 0, and no probe
// command is sent.
int SOC_t::cpu_abandon(ZDcpu_s*) { return 0; }
int SOC_t::cpu_getmode(ZDcpu_s* cpu, const char** name, uint32_t arg) {
  return SOC_FWD(cpu_getmode, true, o->cpu_mode(name, arg));
}
int SOC_t::cpu_read_dcc(ZDcpu_s* cpu, int* value, uint32_t* count) {
  return SOC_FWD(cpu_read_dcc, true, o->read_dcc(value, count));
}

#undef SOC_FWD

// Fills info in two stages: fixed level 1 values first, then one cache_info_level() call each for
// levels 2 and 3. It runs on the calling thread without going through the queue.
int SOC_t::cpu_cache_info_group0(ZDcpu_s* cpu, ZDcacheinfo_s* info) {
  if (cpu == nullptr) {
    ZDlog(kSoc, ZDLOG_LVL_ERROR, "SOC_t::{%s} null reference to ZDcpu_t record, `cpu`",
          "cpu_cache_info_group0");
    return ZANDOR_ERR_NOCPU;
  }
  // A CPU made by MiscCortex_t is numbered -1, so it is refused here unless its group is set to 0
  // afterwards.
  if (cpu->group != 0) {
    ZDlog(kSoc, ZDLOG_LVL_ERROR, "SOC_t::{%s} CPU_t group=%d when group 0 expected",
          "cpu_cache_info_group0", cpu->group);
    return ZANDOR_ERR_INVAL;
  }
  if (info == nullptr) {
    ZDlog(kSoc, ZDLOG_LVL_ERROR, "SOC_t::{%s} null reference to ZDcacheinfo_t record, `info`",
          "cpu_cache_info_group0");
    return ZANDOR_ERR_BADPARAM;
  }
  *info = ZDcacheinfo_s{1, 1, 0, 0};
  // With the base cache_info_level(), which changes nothing, the result stays {1, 1, 0, 0}. An
  // error stops the loop but leaves info holding what was written so far.
  for (int level = 2; level <= 3; level++) {
    int rc = cache_info_level(cpu, info, level);
    if (rc != 0) return rc;
  }
  return 0;
}

int SOC_t::cache_info_level(ZDcpu_s*, ZDcacheinfo_s*, int) { return 0; }
int SOC_t::cache_clean_level(ZDcpu_s*, int) { return ZANDOR_ERR_NOTSUPPORTED; }

// Has the signature of cache_info_level(), so an override can delegate to it. Level 2 stores 2 in
// l2, level 3 stores 0 in l3, and any other level is refused with info untouched.
int SOC_t::_cpu_cache_info_group0_shared_l2(ZDcpu_s*, ZDcacheinfo_s* info, int level) {
  if (info == nullptr) return ZANDOR_ERR_BADPARAM;
  if (level == 2) {
    info->l2 = 2;
    return 0;
  }
  if (level == 3) {
    info->l3 = 0;
    return 0;
  }
  return ZANDOR_ERR_INVAL;
}

// Accepts level 2 only and passes 0 for both address and length. The clean goes through the queue,
// so in mode 2 a result of 0 may come before it has run.
int SOC_t::_cpu_cache_clean_group0_l2(ZDcpu_s* cpu, int level) {
  if (level == 2) return cpu_clean_l2cache(cpu, 0, 0);
  return ZANDOR_ERR_INVAL;
}

int SOC_t::power_up() { return sys_pwr_up(true); }
int SOC_t::pre_power_up() { return 0; }
// Called from both postinit() and reinit_if_reset(), so an override must tolerate running more
// than once on the same object.
int SOC_t::post_setup() { return 0; }
int SOC_t::cleanup_hook() { return 0; }
int SOC_t::_create_cpus() { return 0; }
int SOC_t::reset_detected() { return 0; }

// Order matters: access ports are found first, then pre_power_up() gets its chance, then power is
// requested. m_initialized is cleared at the start and set only at the end, so a failure at any
// step leaves it false.
int SOC_t::init() {
  m_initialized = false;
  ZDdp_t* dp = m_chip->dp;
  if (dp == nullptr) {
    ZDlog(kSoc, ZDLOG_ERROR, "SoC must have a DAP");
    return ZANDOR_ERR_NODP;
  }
  // A negative type means the chip needs no system-bus port, and m_sysbus_ap is not looked up.
  // Otherwise a missing port is an error.
  if (m_sysbus_ap_type >= 0) {
    m_sysbus_ap = ZDap_by_type(dp, static_cast<uint32_t>(m_sysbus_ap_type));
    if (m_sysbus_ap == nullptr) {
      ZDlog(kSoc, ZDLOG_ERROR, "no system bus AP present when expected");
      return ZANDOR_ERR_NOAP;
    }
  }
  // The debug-bus port is optional: if there is none, m_dbgbus_ap is null and init() carries on.
  m_dbgbus_ap = ZDap_by_type(dp, 2);
  int rc = pre_power_up();
  if (rc != 0) return rc;
  rc = power_up();
  if (rc != 0) return rc;
  m_initialized = true;
  return 0;
}

// Only a negative result from _create_cpus() stops the setup. A positive one is dropped, and the
// caller sees the result of post_setup().
int SOC_t::postinit() {
  int rc = _create_cpus();
  if (rc < 0) return rc;
  return post_setup();
}

// Must run while the object is still whole. Called from the base destructor, cleanup_hook() would
// no longer reach a derived class's override.
int SOC_t::cleanup() { return cleanup_hook(); }

// Makes a fresh power-up request for the system domain in CTRL/STAT (register 4): bit 30 is the
// request, bit 31 the acknowledge. With wait false the acknowledge is not checked; a single read
// follows each write and only its error code counts.
int SOC_t::sys_pwr_up(bool wait) {
  ZDdp_t* dp = m_chip->dp;
  if (dp == nullptr) return ZANDOR_ERR_NODP;
  uint32_t v = 0;
  int rc = ZDdp_read(dp, 4, &v);
  if (rc != 0) {
    ZDlog(kSoc, ZDLOG_ERROR, "{%s:%s@%d} [%s] failed to read CMD/STAT\n", kSrc, "sys_pwr_up",
          __LINE__, ZDstrerror(rc));
    return rc;
  }
  // Only the request bits are written back; the acknowledges are read-only.
  uint32_t ctrl = v & ~0xA0000000u;
  // A request that is already set is dropped first, so that raising it starts a new handshake.
  // With v = 0xF0000000, ctrl is 0x50000000; the first write is 0x10000000, which keeps the debug
  // power request, and the second is 0x50000000.
  if (v & 0x40000000u) {
    rc = ZDdp_write(dp, 4, ctrl & ~0x40000000u);
    if (rc != 0) {
      ZDlog(kSoc, ZDLOG_ERROR, "{%s:%s@%d} [%s] failed to write CMD/STAT\n", kSrc, "sys_pwr_up",
            __LINE__, ZDstrerror(rc));
      return rc;
    }
    // The acknowledge must fall before the request is raised again, otherwise the final poll could
    // accept the old acknowledge as the new one.
    rc = wait ? poll_ctrlstat(dp, 0x80000000u, 0, "clear") : ZDdp_read(dp, 4, &v);
    if (rc != 0) return rc;
  }
  rc = ZDdp_write(dp, 4, ctrl | 0x40000000u);
  if (rc != 0) {
    ZDlog(kSoc, ZDLOG_ERROR, "{%s:%s@%d} [%s] failed to write CMD/STAT\n", kSrc, "sys_pwr_up",
          __LINE__, ZDstrerror(rc));
    return rc;
  }
  return wait ? poll_ctrlstat(dp, 0x80000000u, 0x80000000u, "be set") : ZDdp_read(dp, 4, &v);
}

// Creates the target behind the first access port of the given type, finds the CPU record that
// came with it, then names it and adds it to m_cpus. A missing port or record gives
// ZANDOR_ERR_INVAL and m_cpus is unchanged.
int SOC_t::createCPU(const char* name, uint64_t address, uint32_t ap_type, int number,
                     const char* type_hint) {
  ZDap_t* ap = ZDap_by_type(m_chip->dp, ap_type);
  if (ap == nullptr) return ZANDOR_ERR_INVAL;
  ZDlog(kSoc, ZDLOG_STD, "{%s::%s} creating AP slave: name=%s", "SOC_t", "createCPU",
        name != nullptr ? name : "(null)");
  zandor_create_ap_slave(ap, name, address, type_hint);
  // The newest target at that address behind that port carries the CPU record.
  ZDcpu_s* rec = nullptr;
  // Both the port and the base address must match, since the same address can occur behind another
  // port. A match without a CPU record leaves rec null and the search goes on to older targets.
  for (int i = m_conn->ntgts - 1; i >= 0 && rec == nullptr; i--) {
    ZDtgt_t* t = m_conn->tgts[i];
    if (t != nullptr && t->ap == ap && t->base == address) rec = t->cpu;
  }
  if (rec == nullptr || rec->state == nullptr) {
    ZDlog(kSoc, ZDLOG_ERROR, "Failed to instantiate %s\n", name != nullptr ? name : "(null)");
    return ZANDOR_ERR_INVAL;
  }
  zandor_cpu_set_info(rec, name, number);
  // Only the pointer is kept; the record belongs to someone else and is not freed with this
  // object.
  m_cpus.push_back(rec);
  return 0;
}

// Looks the chip up by idcode on the whole connection, so it need not be the one this object
// serves. Only the low 16 bits of value are passed on: 0x12345678 becomes 0x5678.
int SOC_t::createMETA(const char* name, uint32_t idcode, uint32_t value) {
  ZDchip_t* chip = ZDchip_findidcode(m_conn, idcode, 0);
  if (chip == nullptr) return ZANDOR_ERR_INVAL;
  return zandor_create_meta(m_conn, chip, name, static_cast<int>(value & 0xffff));
}

// Asks for access port type 1 as the system bus, which makes init() fail on a chip without one.
MiscCortex_t::MiscCortex_t(ZDchip_t* chip) : SOC_t(chip, 1) {}
MiscCortex_t::~MiscCortex_t() = default;

const char* MiscCortex_t::soc_type_name() { return "MiscCortex"; }

// True if the whole range lies below 0x40000000 or within 0x60000000 to 0x9FFFFFFF. end is the
// last byte, so 0x3FFFFFF0 with length 0x10 ends at 0x3FFFFFFF and passes, while length 0x20 ends
// at 0x4000000F and fails. A range starting at 0x5FFFFFFC fails even if it ends in the upper
// window.
bool MiscCortex_t::is_normal_memory(ZDcpu_s*, uint64_t address, uint64_t length) {
  uint64_t end = address + length - 1;
  return end < 0x40000000u || (address >= 0x60000000u && end < 0xA0000000u);
}

int MiscCortex_t::_create_cpus() {
  ZDlog(kSoc, ZDLOG_STD, "{%s::%s} creating CPU", "MiscCortex_t", "_create_cpus");
  // 0xE000E000 is the System Control Space of a Cortex-M core, reached through the same port type
  // that the constructor requires.
  return createCPU("CPU0", 0xE000E000u, 1, -1, nullptr);
}

namespace {

// The cast is unchecked, so whatever is stored in chip->soc must be a SOC_t pointer. Null covers
// both a missing chip and a chip without a SoC object.
SOC_t* soc_of(ZDchip_t* chip) { return chip != nullptr ? static_cast<SOC_t*>(chip->soc) : nullptr; }

}  // namespace

extern "C" {

int zandor_soc_init(ZDchip_t* chip) {
  SOC_t* s = SOC_t::createSOC(chip);
  if (s == nullptr) return ZANDOR_ERR_NOTSUPPORTED;
  // Attached before init(), so a failed init() still leaves the object on the chip, with
  // initialized() false, until zandor_soc_release frees it.
  chip->soc = s;
  return s->init();
}

int zandor_soc_setup(ZDchip_t* chip) {
  SOC_t* s = soc_of(chip);
  if (s == nullptr) return ZANDOR_ERR_NOTSUPPORTED;
  return s->postinit();
}

// Drain, cleanup, delete, in that order: queued blocks hold CPU record pointers and may still need
// the chip. Clearing chip->soc afterwards makes a second release return 0 without doing anything.
int zandor_soc_release(ZDchip_t* chip) {
  SOC_t* s = soc_of(chip);
  if (s == nullptr) return 0;
  // Operations still queued for this chip's CPUs run before anything goes away.
  zandor_concurrency_drain(chip->conn != nullptr ? chip->conn->concurrency : nullptr);
  s->cleanup();
  delete s;
  chip->soc = nullptr;
  return 0;
}

const char* zandor_chip_type(ZDchip_t* chip) {
  SOC_t* s = soc_of(chip);
  return s != nullptr ? s->soc_type_name() : nullptr;
}

int zandor_chip_rev(ZDchip_t* chip) {
  SOC_t* s = soc_of(chip);
  return s != nullptr ? s->chip_revision() : 0;
}

ZDap_t* zandor_chip_sysbus_ap(ZDchip_t* chip) {
  SOC_t* s = soc_of(chip);
  return s != nullptr ? s->sysbus_ap() : nullptr;
}

int zandor_chip_normal_memory(ZDcpu_t* cpu, uint64_t address, uint64_t length) {
  ZDchip_t* chip = cpu != nullptr && cpu->tgt != nullptr ? cpu->tgt->chip : nullptr;
  SOC_t* s = soc_of(chip);
  // Without a SoC object there is no memory map to consult, so every range counts as normal
  // memory, even 0xE000E000.
  if (s == nullptr) return 1;
  return s->is_normal_memory(cpu, address, length) ? 1 : 0;
}

int ZDchip_qern_coredump_info(ZDchip_t* chip, void* info, uint32_t size) {
  SOC_t* s = soc_of(chip);
  return s != nullptr ? s->coredump_info(info, size) : ZANDOR_ERR_NOTSUPPORTED;
}

uint64_t ZDchip_consistent_debug_root_register(ZDchip_t* chip) {
  SOC_t* s = soc_of(chip);
  return s != nullptr ? s->debug_root_register() : 0;
}

// The hooks the debug-port and MEM-AP code call for a chip with a SoC object.
ZDap_t* zandor_soc_system_bus(ZDchip_t* chip) { return zandor_chip_sysbus_ap(chip); }

int zandor_soc_memap_read(ZDchip_t* chip, uint32_t apsel, uint64_t addr, void* buf, int width,
                          uint32_t* count, uint32_t flags) {
  // A chip without a SoC object uses the plain bus transfer instead. That path reads chip->conn,
  // so chip must not be null here, although soc_of accepts null.
  SOC_t* s = soc_of(chip);
  if (s == nullptr)
    return zandor_memap_bus_read(chip->conn, chip, apsel, addr, buf, width, count, flags);
  return s->memap_read(apsel, addr, buf, width, count, flags);
}

int zandor_soc_memap_write(ZDchip_t* chip, uint32_t apsel, uint64_t addr, const void* buf,
                           int width, uint32_t* count, uint32_t flags) {
  SOC_t* s = soc_of(chip);
  if (s == nullptr)
    return zandor_memap_bus_write(chip->conn, chip, apsel, addr, buf, width, count, flags);
  return s->memap_write(apsel, addr, buf, width, count, flags);
}

uint32_t zandor_soc_tckrate_check(ZDchip_t* chip, uint32_t hz) {
  SOC_t* s = soc_of(chip);
  uint32_t adjusted = hz;
  // If the check fails, whatever it wrote to adjusted is ignored and the requested rate is
  // returned.
  if (s != nullptr && s->tckrate_check(hz, &adjusted) != 0) return hz;
  return adjusted;
}

}  // extern "C"

// Linked in, the SoC object serves the scan chain's SoC calls (probe/core/cpu_layer.h).
namespace {
// The entries are matched by position, so their order must follow the members of zandor_soc_calls.
const zandor_soc_calls kSocCalls = {
    zandor_soc_init,       zandor_soc_setup,       zandor_soc_release,      zandor_soc_system_bus,
    zandor_soc_memap_read, zandor_soc_memap_write, zandor_soc_tckrate_check};
// The comma expression exists for its side effect: the table is registered during static
// initialisation, before main. kSocCalls has static storage, so the pointer stays valid for the
// life of the program.
[[maybe_unused]] const bool kSocCallsRegistered = (zandor_register_soc_calls(&kSocCalls), true);
}  // namespace
