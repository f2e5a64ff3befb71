// The CPU records and the ZDcpu_ calls (see cpu_iface.h).
#include "probe/cpu/cpu_iface.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <new>

#include "probe/core/cpu_layer.h"
#include "probe/cpu/soc.h"

namespace {

// Makes, names, probes and frees the record of a core, and gives the C calls that act on it. An
// operation goes through the ZD_OP macro to trampoline(), which locks the record, requires its CPU
// object and picks the SoC route or the direct one. zandor_setup_cpu must store the object before
// its first ZDcpu_status, since a record without an object is refused. On the direct route a
// status call may swap the object, and it gives up the lock while that happens.
constexpr const char* kCpu = "CPU";

using CpuFn = std::function<int(CPU_t*)>;
using SocFn = std::function<int(SOC_t*)>;

// Takes the record's lock and runs the operation through the chip's SoC object, or directly
// on the record's CPU object when the chip has none.
int trampoline(ZDcpu_t* cpu, const char* op, const SocFn& soc_fn, const CpuFn& fn) {
  // Checked before locking, because the connection and the mutex are both reached through the
  // record.
  if (cpu == nullptr) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s=>%s} null reference to ZDcpu_t record, `cpu`", op,
          "zandor_cpu_trampoline");
    return ZANDOR_ERR_NOCPU;
  }
  zandor_connect_lock(cpu->conn, "CPU", &cpu->mutex);
  int rc;
  // Tested under the lock, since a status call can take the object out of the record. The SoC
  // route needs it too, so an empty record is refused before the chip is looked at.
  if (cpu->state == nullptr) {
    ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s=>%s} null reference to CPU_t object, `cpu->state`", op,
          "zandor_cpu_trampoline");
    rc = ZANDOR_ERR_NOCPU;
  } else if (cpu->tgt != nullptr && cpu->tgt->chip != nullptr && cpu->tgt->chip->soc != nullptr) {
    rc = soc_fn(static_cast<SOC_t*>(cpu->tgt->chip->soc));
  } else {
    // The tests follow the chain from target to chip to SoC, so the log names the first missing
    // link.
    if (cpu->tgt == nullptr)
      ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s=>%s} null reference to ZDtgt_t record, `cpu->tgt`", op,
            "zandor_cpu_trampoline");
    else if (cpu->tgt->chip == nullptr)
      ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s=>%s} null reference to ZDchip_t record, `cpu->tgt->chip`",
            op, "zandor_cpu_trampoline");
    else
      ZDlog(kCpu, ZDLOG_LVL_ERROR, "{%s=>%s} null reference to SOC_t object, `cpu->tgt->chip->soc`",
            op, "zandor_cpu_trampoline");
    ZDlog(kCpu, ZDLOG_LVL_WARNING, "{%s=>%s} no soc reference; falling back to direct cpu method",
          op, "zandor_cpu_trampoline");
    rc = fn(cpu->state);
  }
  // The three branches meet here with rc set, so a refusal releases the lock just as an operation
  // does.
  zandor_connect_unlock(cpu->conn, "CPU", &cpu->mutex);
  return rc;
}

// Makes the default name on first use and keeps it in the record: index 3 gives "CPU3", an
// unlisted record with index -1 gives "CPU-1". If the copy fails, name stays null and a later call
// tries again.
const char* record_name(ZDcpu_t* cpu) {
  if (cpu->name == nullptr) {
    char b[32];
    snprintf(b, sizeof b, "CPU%d", cpu->index);
    cpu->name = strdup(b);
    if (cpu->name == nullptr) return "CPU";
  }
  return cpu->name;
}

}  // namespace

extern "C" {

// Puts a new CPU object into the target's record, creating the record when there is none. In an
// existing record the state pointer is simply overwritten, so the caller must have taken the old
// object out first, as zandor_cpu_status does.
int zandor_setup_cpu(ZDconn_t* conn, ZDtgt_t* tgt, int arch, uint32_t id, uint32_t, uint32_t,
                     const char* name) {
  if (conn == nullptr || tgt == nullptr) return ZANDOR_ERR_INVAL;
  tgt->kind = 0;
  CPU_t* obj = CPU_t::createCPU(tgt, name, static_cast<dbgarch_t>(arch), id);
  // The factory also gives null for an architecture it does not know, so that case returns this
  // code too.
  if (obj == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
  ZDcpu_t* rec = tgt->cpu;
  if (rec == nullptr) {
    rec = new (std::nothrow) ZDcpu_s();
    if (rec == nullptr) {
      obj->cleanup();
      delete obj;
      return ZANDOR_ERR_OUTOFMEMORY;
    }
    rec->index = -1;
    rec->group = -1;
    rec->conn = conn;
    rec->tgt = tgt;
    rec->ap = tgt->ap;
    tgt->cpu = rec;
    // A full table leaves the record unlisted with index -1.
    zandor_addcpu(conn, rec);
    // The object was made before the record existed: it learns its record now.
    obj->attach_record(rec);
  }
  rec->state = obj;
  // This first probe needs the object in place. Its result is dropped, so a powered-down core
  // still gets its record and set-up returns 0.
  ZDcpu_status(rec);
  return 0;
}

// Frees the object, the name and the record. With skip_cleanup the object goes without cleanup(),
// the step that writes collected core state back. The record's lock is not taken, so no other call
// may be using the record.
int zandor_cpu_release(ZDcpu_t* cpu, bool skip_cleanup) {
  if (cpu == nullptr) return ZANDOR_ERR_INVAL;
  if (cpu->state != nullptr) {
    if (!skip_cleanup) cpu->state->cleanup();
    delete cpu->state;
    cpu->state = nullptr;
  }
  // Another record put on the target since then is left alone.
  if (cpu->tgt != nullptr && cpu->tgt->cpu == cpu) cpu->tgt->cpu = nullptr;
  free(cpu->name);
  delete cpu;
  return 0;
}

void zandor_cpu_set_info(ZDcpu_t* cpu, const char* name, int group) {
  if (cpu == nullptr) return;
  if (name != nullptr) {
    // Copying before freeing keeps the old name when memory runs out, and lets a caller pass the
    // record's own name. After a rename, pointers got earlier from ZDcpu_name are no longer valid.
    char* n = strdup(name);
    if (n != nullptr) {
      free(cpu->name);
      cpu->name = n;
    }
  }
  // Set even when name is null: ("spare", 0) and then (null, 2) ends as "spare" in group 2.
  cpu->group = group;
}

const char* ZDcpu_name(ZDcpu_t* cpu) { return cpu != nullptr ? record_name(cpu) : nullptr; }
int ZDcpu_index(ZDcpu_t* cpu) { return cpu != nullptr ? cpu->index : -1; }
int ZDcpu_group(ZDcpu_t* cpu) { return cpu != nullptr ? cpu->group : -1; }

int zandor_cpu_normal_memory(ZDcpu_t* cpu, uint64_t addr, uint64_t len) {
  return zandor_chip_normal_memory(cpu, addr, len);
}

const char* ZDcpu_cache_shared_name(int v) {
  static const char* const n[] = {"NONE", "DEDICATED", "GROUP", "COHERENT"};
  // The bound 4 is the table's length and must change with it: 3 gives "COHERENT", 4 and -5 give
  // "UNKNOWN".
  return v >= 0 && v < 4 ? n[v] : "UNKNOWN";
}

const char* ZDcpu_cache_level_name(int v) {
  static const char* const n[] = {"L1_INSTRUCTION", "L1_DATA", "L2", "L3"};
  return v >= 0 && v < 4 ? n[v] : "UNKNOWN";
}

// Must be entered with the record's lock held, as ZDcpu_status does, because the upgrade branch
// unlocks it and locks it again.
int zandor_cpu_status(ZDcpu_t* cpu) {
  if (cpu == nullptr) return ZANDOR_ERR_NOCPU;
  const char* name = record_name(cpu);
  ZDlog(kCpu, ZDLOG_DOM_CPU, "probing %s status\n", name);
  CPU_t* obj = cpu->state;
  if (obj == nullptr) return ZANDOR_ERR_NOCPU;
  unsigned st = ZDCPU_POWER_OFF;
  int rc = obj->status(&st);
  if (rc != 0) {
    ZDlog(kCpu, ZDLOG_DOM_CPU, "{%s} %s status failed. error: %s", "zandor_cpu_status", name,
          ZDstrerror(rc));
    return rc;
  }
  if (st == ZDCPU_PLACEHOLDER) {
    // The upgrade re-enters ZDcpu_status for this record, so the lock is dropped meanwhile.
    cpu->state = nullptr;
    // While unlocked, obj keeps hold of the placeholder, and another thread's call on this record
    // gets ZANDOR_ERR_NOCPU.
    zandor_connect_unlock(cpu->conn, "CPU", &cpu->mutex);
    int up = zandor_update_ap_slave(cpu->tgt);
    zandor_connect_lock(cpu->conn, "CPU", &cpu->mutex);
    CPU_t* fresh = cpu->state;
    // The placeholder is deleted only once a different object is in its place. st restarts at
    // PowerOff, so a read that fails without writing it reports that.
    if (up == 0 && fresh != nullptr && fresh != obj) {
      delete obj;
      st = ZDCPU_POWER_OFF;
      fresh->status(&st);
    } else {
      ZDlog(kCpu, ZDLOG_LVL_ERROR,
            "{%s} Failed to upgrade placeholder for %s (res=%s, new_cpu=%p); marking as powered "
            "off",
            "zandor_cpu_status", name, ZDstrerror(up), static_cast<void*>(fresh));
      // Whatever the failed upgrade left is dropped and the placeholder goes back, so the next
      // status call can try again.
      if (fresh != nullptr && fresh != obj) delete fresh;
      cpu->state = obj;
      st = ZDCPU_POWER_OFF;
    }
  }
  ZDlog(kCpu, ZDLOG_DOM_CPU, "%s status is '%s'\n", record_name(cpu),
        ZDcpu_status_name(static_cast<int>(st)));
  return static_cast<int>(st);
}

// Builds both routes as lambdas, of which trampoline() runs at most one. The caller's record must
// be called cpu, and name becomes the text in the log. Capture by reference works because the
// lambda runs before the call returns.
#define ZD_OP(name, soc_call, ...)                                     \
  trampoline(                                                          \
      cpu, #name, [&]([[maybe_unused]] SOC_t* s) { return soc_call; }, \
      [&]([[maybe_unused]] CPU_t* o) { return __VA_ARGS__; })

// The direct route passes the record instead of its object, because the upgrade has to replace
// cpu->state.
int ZDcpu_status(ZDcpu_t* cpu) {
  return ZD_OP(ZDcpu_status, s->cpu_status(cpu), zandor_cpu_status(cpu));
}
int ZDcpu_readreg(ZDcpu_t* cpu, int reg, uint64_t* value) {
  return ZD_OP(ZDcpu_readreg, s->cpu_readreg(cpu, reg, value), o->read_register(reg, value));
}
int ZDcpu_writereg(ZDcpu_t* cpu, int reg, uint64_t value) {
  return ZD_OP(ZDcpu_writereg, s->cpu_writereg(cpu, reg, value), o->write_register(reg, value));
}
int ZDcpu_halt(ZDcpu_t* cpu) { return ZD_OP(ZDcpu_halt, s->cpu_halt(cpu), o->halt()); }
// Unlike resume, go() first steps once with the enabled comparators off, then restores them and
// runs.
int ZDcpu_go(ZDcpu_t* cpu) { return ZD_OP(ZDcpu_go, s->cpu_go(cpu), o->go()); }
int ZDcpu_resume(ZDcpu_t* cpu) { return ZD_OP(ZDcpu_resume, s->cpu_resume(cpu), o->resume(false)); }
int ZDcpu_sstep(ZDcpu_t* cpu) { return ZD_OP(ZDcpu_sstep, s->cpu_sstep(cpu), o->sstep()); }
int ZDcpu_translate(ZDcpu_t* cpu, uint64_t va, uint64_t* pa, bool flag, int* attrs) {
  return ZD_OP(ZDcpu_translate, s->cpu_translate(cpu, va, pa, flag, attrs),
               o->translate(va, pa, flag, attrs));
}
// len is the byte count going in and is written on return: a core class without memory access
// gives -22 and turns 4 into 0.
int ZDcpu_readmem(ZDcpu_t* cpu, uint64_t addr, unsigned* len, uint8_t* buf) {
  return ZD_OP(ZDcpu_readmem, s->cpu_readmem(cpu, addr, len, buf), o->memory_read(addr, len, buf));
}
int ZDcpu_writemem(ZDcpu_t* cpu, uint64_t addr, unsigned* len, uint8_t* buf, int sync) {
  return ZD_OP(ZDcpu_writemem, s->cpu_writemem(cpu, addr, len, buf, sync),
               o->memory_write(addr, len, buf, sync));
}
int ZDcpu_writemem_width(ZDcpu_t* cpu, uint64_t addr, unsigned* len, uint8_t* buf, int sync,
                         int width) {
  return ZD_OP(ZDcpu_writemem_width, s->cpu_writemem(cpu, addr, len, buf, sync, width),
               o->memory_write(addr, len, buf, sync, width));
}
int ZDcpu_flush_icache(ZDcpu_t* cpu, uint64_t addr, unsigned len) {
  return ZD_OP(ZDcpu_flush_icache, s->cpu_flush_icache(cpu, addr, len),
               o->cache_op(CPU_CACHEOP_INVALIDATE_I, addr, len));
}
int ZDcpu_clean_dcache(ZDcpu_t* cpu, uint64_t addr, unsigned len) {
  return ZD_OP(ZDcpu_clean_dcache, s->cpu_clean_dcache(cpu, addr, len),
               o->cache_op(CPU_CACHEOP_CLEAN_D, addr, len));
}
int ZDcpu_cleaninv_dcache(ZDcpu_t* cpu, uint64_t addr, unsigned len) {
  return ZD_OP(ZDcpu_cleaninv_dcache, s->cpu_cleaninv_dcache(cpu, addr, len),
               o->cache_op(CPU_CACHEOP_CLEANINV_D, addr, len));
}
int ZDcpu_cache_info(ZDcpu_t* cpu, ZDcacheinfo_t* info) {
  return ZD_OP(ZDcpu_cache_info, s->cpu_cache_info(cpu, info), o->cache_info(info));
}
int ZDcpu_cache_clean(ZDcpu_t* cpu, ZDcpu_cache_level_t level) {
  return ZD_OP(ZDcpu_cache_clean, s->cpu_cache_clean(cpu, level), o->cache_clean(level));
}
// Must be paired with ZDcpu_resume_translation: a second suspension in a row is refused.
int ZDcpu_suspend_translation(ZDcpu_t* cpu) {
  return ZD_OP(ZDcpu_suspend_translation, s->cpu_suspend_translation(cpu),
               o->suspend_translation());
}
int ZDcpu_resume_translation(ZDcpu_t* cpu) {
  return ZD_OP(ZDcpu_resume_translation, s->cpu_resume_translation(cpu), o->resume_translation());
}
int ZDcpu_hwbp_info(ZDcpu_t* cpu, int i, bpwp_info_t* out) {
  return ZD_OP(ZDcpu_hwbp_info, s->cpu_hwbp_info(cpu, i, out), o->hwbp_info(i, out));
}
// Returns the slot taken, which is the index the remove, enable and disable calls expect, or a
// negative error.
int ZDcpu_hwbp_insert(ZDcpu_t* cpu, uint64_t addr) {
  return ZD_OP(ZDcpu_hwbp_insert, s->cpu_hwbp_insert(cpu, addr), o->hwbp_insert(addr));
}
int ZDcpu_hwbp_remove(ZDcpu_t* cpu, int i) {
  return ZD_OP(ZDcpu_hwbp_remove, s->cpu_hwbp_remove(cpu, i), o->hwbp_remove(i));
}
int ZDcpu_hwbp_enable(ZDcpu_t* cpu, int i) {
  return ZD_OP(ZDcpu_hwbp_enable, s->cpu_hwbp_enable(cpu, i), o->hwbp_enable(i));
}
int ZDcpu_hwbp_disable(ZDcpu_t* cpu, int i) {
  return ZD_OP(ZDcpu_hwbp_disable, s->cpu_hwbp_disable(cpu, i), o->hwbp_disable(i));
}
int ZDcpu_hwwp_info(ZDcpu_t* cpu, int i, bpwp_info_t* out) {
  return ZD_OP(ZDcpu_hwwp_info, s->cpu_hwwp_info(cpu, i, out), o->hwwp_info(i, out));
}
int ZDcpu_hwwp_insert(ZDcpu_t* cpu, uint64_t addr, unsigned len, int rdwr) {
  return ZD_OP(ZDcpu_hwwp_insert, s->cpu_hwwp_insert(cpu, addr, len, rdwr),
               o->hwwp_insert(addr, len, rdwr));
}
int ZDcpu_hwwp_remove(ZDcpu_t* cpu, int i) {
  return ZD_OP(ZDcpu_hwwp_remove, s->cpu_hwwp_remove(cpu, i), o->hwwp_remove(i));
}
int ZDcpu_hwwp_enable(ZDcpu_t* cpu, int i) {
  return ZD_OP(ZDcpu_hwwp_enable, s->cpu_hwwp_enable(cpu, i), o->hwwp_enable(i));
}
int ZDcpu_hwwp_disable(ZDcpu_t* cpu, int i) {
  return ZD_OP(ZDcpu_hwwp_disable, s->cpu_hwwp_disable(cpu, i), o->hwwp_disable(i));
}
int ZDcpu_swbp_info(ZDcpu_t* cpu, int i, bpwp_info_t* out) {
  return ZD_OP(ZDcpu_swbp_info, s->cpu_swbp_info(cpu, i, out), o->swbp_info(i, out));
}
int ZDcpu_swbp_insert(ZDcpu_t* cpu, uint64_t addr, int size) {
  return ZD_OP(ZDcpu_swbp_insert, s->cpu_swbp_insert(cpu, addr, size), o->swbp_insert(addr, size));
}
int ZDcpu_swbp_remove(ZDcpu_t* cpu, int i) {
  return ZD_OP(ZDcpu_swbp_remove, s->cpu_swbp_remove(cpu, i), o->swbp_remove(i));
}
int ZDcpu_getinfo(ZDcpu_t* cpu, int what, unsigned size, void* out) {
  return ZD_OP(ZDcpu_getinfo, s->cpu_getinfo(cpu, what, size, out), o->get_info(what, size, out));
}
// A timeout of 0 is not endless: collect() then stops at a bound of its own with another error
// code.
int ZDcpu_collect(ZDcpu_t* cpu, int timeout_s) {
  return ZD_OP(ZDcpu_collect, s->cpu_collect(cpu, timeout_s), o->collect(timeout_s));
}
// The CPU object has no part in this, so the direct route just succeeds.
int ZDcpu_abandon(ZDcpu_t* cpu) { return ZD_OP(ZDcpu_abandon, s->cpu_abandon(cpu), 0); }
int ZDcpu_getmode(ZDcpu_t* cpu, const char** name, unsigned arg) {
  return ZD_OP(ZDcpu_getmode, s->cpu_getmode(cpu, name, arg), o->cpu_mode(name, arg));
}
int ZDcpu_read_dcc(ZDcpu_t* cpu, int* value, unsigned* count) {
  return ZD_OP(ZDcpu_read_dcc, s->cpu_read_dcc(cpu, value, count), o->read_dcc(value, count));
}

#undef ZD_OP

}  // extern "C"

// Linked in, the CPU layer serves the scan chain's record calls (probe/core/cpu_layer.h).
namespace {
// Filled by position: set-up first, release second. Its static storage keeps the registered
// pointer valid.
const zandor_cpu_calls kCpuCalls = {zandor_setup_cpu, zandor_cpu_release};
// Initialising this constant performs the registration; the comma makes its value true.
[[maybe_unused]] const bool kCpuCallsRegistered = (zandor_register_cpu_calls(&kCpuCalls), true);
}  // namespace
