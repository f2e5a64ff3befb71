// The CPU debug classes: CPU_t, the root of one object per debuggable core behind an access
// port, with the generic operations (status, halt, collect, resume, go, get_info, translation
// suspend and resume) and the break/watchpoint tables, implemented once for every
// architecture on top of virtual hardware hooks (the members whose names start with an
// underscore) that the architecture classes implement.
//
// Objects are made only by CPU_t::createCPU and owned by their ZDcpu_s record (cpu_iface.h);
// an object owns its name and its break/watchpoint record tables, never the connection,
// chip, target, record or SoC object it points at. A CPU_t has no lock of its own: callers
// hold the record's lock (the C interface takes it).
//
// Results: 0 or a positive value where named, else a negative code of probe/core/errors.h.
// CPU status values are the unsigned ZDcpu_status_t below.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "probe/core/chain.h"

extern "C" {

typedef enum ZDcpu_status_e {
  ZDCPU_RESET = 0,
  ZDCPU_RUN = 1,
  ZDCPU_HALT = 2,
  ZDCPU_SOFTWARE_BREAK = 3,
  ZDCPU_HARDWARE_BREAK = 4,
  ZDCPU_HARDWARE_WATCH = 5,
  ZDCPU_VECTOR_CATCH = 6,
  ZDCPU_POWER_OFF = 7,
  ZDCPU_HARDWARE_STEP = 8,
  ZDCPU_EXC_CATCH = 9,
  ZDCPU_PLACEHOLDER = 10,  // the debug component answers; the object has no core debug yet
  ZDCPU_POWER_GATED = 11,
} ZDcpu_status_t;

// Debug architecture: chooses the class in CPU_t::createCPU.
typedef enum dbgarch_e {
  DBGARCH_DAP_ONLY = 0,
  DBGARCH_ARM7 = 1,
  DBGARCH_ARMV6 = 2,
  DBGARCH_ARMV7AR = 4,
  DBGARCH_ARMV7M = 5,
  DBGARCH_ARMV8 = 6,
} dbgarch_t;

// One break/watchpoint record. Software breakpoints: word1 is the instruction size (2 or 4),
// word2 0, word3 the swap word (the breakpoint instruction while not inserted, the saved
// memory contents while inserted). Hardware records: the words are the architecture's.
typedef struct bpwp_info_s {
  uint64_t address;
  int index;
  uint32_t word1;
  uint32_t word2;
  uint32_t word3;
  bool enabled;
} bpwp_info_t;

// Cache maintenance by address range.
typedef enum cpu_cacheop_e {
  CPU_CACHEOP_INVALIDATE_I = 1,
  CPU_CACHEOP_CLEAN_D = 2,
  CPU_CACHEOP_CLEANINV_D = 3,
  CPU_CACHEOP_CLEAN_L2 = 4,
} cpu_cacheop_t;

typedef enum ZDcpu_cache_level_e {
  ZDCPU_CACHE_L1_INSTRUCTION = 0,
  ZDCPU_CACHE_L1_DATA = 1,
  ZDCPU_CACHE_L2 = 2,
  ZDCPU_CACHE_L3 = 3,
} ZDcpu_cache_level_t;

// Cache description of a core: sharing of L1 instruction, L1 data, L2 and L3 (0 NONE,
// 1 DEDICATED, 2 GROUP, 3 COHERENT).
typedef struct ZDcacheinfo_s {
  uint32_t l1i;
  uint32_t l1d;
  uint32_t l2;
  uint32_t l3;
} ZDcacheinfo_t;

const char* ZDcpu_status_name(int status);

}  // extern "C"

// Software-breakpoint table size.
#define ZANDOR_SWBP_COUNT 32
// Break/watchpoint operation codes of _set_bpwp.
#define ZANDOR_BPWP_BP_ENABLE 2
#define ZANDOR_BPWP_BP_DISABLE 3
#define ZANDOR_BPWP_WP_ENABLE 7
#define ZANDOR_BPWP_WP_DISABLE 8
// Watchpoint access kinds are 0 .. ZANDOR_WP_KINDS - 1.
#define ZANDOR_WP_KINDS 3
// Polls of collect are this far apart (device milliseconds).
#define ZANDOR_COLLECT_POLL_MS 10
// collect with a time-out of 0 ("no limit") gives up after this many device seconds with
// ZANDOR_ERR_CPUNOTHALTED, so a core that never halts cannot hang the caller.
#define ZANDOR_COLLECT_MAX_S 60

class CPU_t {
 public:
  static CPU_t* createCPU(ZDtgt_t* tgt, const char* name, dbgarch_t arch, unsigned partid,
                          unsigned unused1 = 0, unsigned unused2 = 0);
  virtual ~CPU_t();
  CPU_t(const CPU_t&) = delete;
  CPU_t& operator=(const CPU_t&) = delete;

  virtual const char* get_name();
  virtual int get_info(int what, unsigned size, void* out);
  virtual int status(unsigned* st);
  virtual int halt();
  virtual int collect(int timeout_s);
  virtual int resume(bool step);
  virtual int go();
  virtual int sstep();
  virtual int read_register(int reg, uint64_t* value);
  virtual int write_register(int reg, uint64_t value);
  virtual int memory_read(uint64_t addr, unsigned* len, uint8_t* buf);
  virtual int memory_write(uint64_t addr, unsigned* len, uint8_t* buf, int sync);
  virtual int memory_write(uint64_t addr, unsigned* len, uint8_t* buf, int sync, int width);
  virtual int hwbp_info(int i, bpwp_info_t* out);
  virtual int hwbp_insert(uint64_t addr);
  virtual int hwbp_remove(int i);
  virtual int hwbp_enable(int i);
  virtual int hwbp_disable(int i);
  virtual int hwwp_info(int i, bpwp_info_t* out);
  virtual int hwwp_insert(uint64_t addr, unsigned len, int rdwr);
  virtual int hwwp_remove(int i);
  virtual int hwwp_enable(int i);
  virtual int hwwp_disable(int i);
  virtual int swbp_info(int i, bpwp_info_t* out);
  virtual int swbp_insert(uint64_t addr, int size);
  virtual int swbp_remove(int i);
  virtual int cache_op(cpu_cacheop_t op, uint64_t addr, unsigned len);
  virtual int cache_info(ZDcacheinfo_t* info);
  virtual int cache_clean(ZDcpu_cache_level_t level);
  virtual int translate(uint64_t va, uint64_t* pa, bool flag, int* attrs);
  virtual int suspend_translation();
  virtual int resume_translation();
  virtual int cpu_mode(const char** name, unsigned arg);
  virtual int read_dcc(int* value, unsigned* count);
  virtual unsigned register_size();
  virtual unsigned _get_type_hw();
  virtual unsigned _get_arch_hw();
  virtual bool _init_hw();
  virtual bool _cleanup_hw();
  virtual int _status_hw(unsigned* st, unsigned* reset);
  virtual int _halt_hw();
  virtual int _collect_hw(int timeout_s);
  virtual int _resume_hw(bool step);
  virtual int _flush_state_hw();
  virtual int _is_halted(bool* halted);
  virtual int _get_num_hwbp_hw(int* n);
  virtual int _get_num_hwwp_hw(int* n);
  virtual int _set_bpwp(int op, bpwp_info_t* rec);
  virtual int _setup_bp(bpwp_info_t* rec, int* kind);
  virtual int _setup_wp(bpwp_info_t* rec, int* kind);
  virtual int _insert_breakpoint(bpwp_info_t* rec, uint64_t addr);
  virtual int _remove_breakpoint(int index);
  virtual int _insert_watchpoint(bpwp_info_t* rec, uint64_t addr, unsigned len, int rdwr);
  virtual int _remove_watchpoint(int index);
  virtual int _software_breakpoint(unsigned* size, unsigned* insn);
  virtual int _write_executable_memory(bpwp_info_t* rec);
  virtual int _suspend_translation_hw();
  virtual int _resume_translation_hw();
  virtual int _suspend_permission_checks();
  virtual int _resume_permission_checks();

  ZDconn_t* get_conn() { return m_conn; }
  // Links an object made before its target had a record to that record (names as the
  // constructor would).
  void attach_record(ZDcpu_t* rec);
  bool init();
  bool cleanup();
  bool initialized() const { return m_initialized; }
  bool collected() const { return m_collected; }
  unsigned last_status() const { return m_last_status; }

 protected:
  CPU_t(ZDtgt_t* tgt, const char* name);

  void _init_bpwp();
  bool _is_bpwp_initialized();
  int _find_bpwp(int which);

  const char* m_logkey;
  ZDconn_t* m_conn;
  ZDchip_t* m_chip;
  ZDtgt_t* m_tgt;
  ZDcpu_t* m_cpu;
  void* m_soc;
  char* m_name;
  int m_sw_count;
  int m_num_bp, m_num_wp;
  int m_bp_avail, m_wp_avail;
  int m_bp_rsvd, m_wp_rsvd;
  int m_bp_enabled, m_wp_enabled;
  bpwp_info_t* m_bp_details;
  bpwp_info_t* m_wp_details;
  bpwp_info_t m_sw_details[ZANDOR_SWBP_COUNT];
  bool m_collected;
  bool m_initialized;
  bool m_bpwp_initted;
  bool m_xlat_suspended;
  unsigned m_last_status;

 private:
  int sw_error(int rc, const char* what, uint64_t addr);
  // Both directions of suspend_translation / resume_translation.
  int switch_translation(bool suspend);
  // hwbp_remove (watch false) and hwwp_remove (watch true).
  int remove_bpwp(int i, bool watch);
};
