// The SoC object of an identified chip (SOC_t) and its one class, MiscCortex_t, a generic
// Cortex-M microcontroller with one CPU.
//
// A chip that the identification table recognises gets a SoC object during the debug-port
// scan (zandor_soc_init): it takes the chip's system-bus and debug-bus access ports, powers
// the system domain, creates the chip's CPUs at their known addresses (zandor_soc_setup),
// answers questions about the chip's memory map and clock limits, carries the chip's MEM-AP
// transfers, and stands between the ZDcpu_ calls and the CPU objects: each cpu_* operation
// runs the matching CPU_t operation through _with_cpu_thunk, which checks the records and
// honours the connection's queue mode (0: on the calling thread; 1: on the connection's
// serial queue, the caller waiting; 2: queued there without waiting, except operations that
// hand results back through out-parameters, which wait as in mode 1); the status query and
// any call made inside a batch run on the calling thread. zandor_soc_release (at ZDjtag_release)
// destroys it.
//
// Ownership: the chip owns its SoC object. The object keeps the chip's CPU records in
// creation order (a record's CPU_t can be replaced by a placeholder upgrade, the record
// stays); it owns neither the records nor the chip, connection or access ports.
// Results: 0 or a negative code of errors.h; -41 for a null CPU record or object.
//
// The object lives in the CPU layer because its forwarders drive CPU_t objects; the core's
// debug-port scan, MEM-AP code and ZDjtag_release reach it through the zandor_soc_* calls of
// chain.h, whose weak stand-ins in the core (for programs without the CPU layer) these
// definitions replace.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "probe/core/chain.h"
#include "probe/cpu/cpu.h"

// How _with_cpu_thunk runs an operation in queue modes 1 and 2: queued (mode 2 does not
// wait), queued and waited for (the operation hands results back through out-parameters), or
// on the calling thread once the queued ones have run (the status query, which manages the
// record's lock itself).
#define SOC_RUN_QUEUED 0
#define SOC_RUN_WAIT 1
#define SOC_RUN_HERE 2

class SOC_t {
 public:
  // A new SoC object for the chip's identity (none for an identity the table does not know).
  static SOC_t* createSOC(ZDchip_t* chip);
  virtual ~SOC_t();
  SOC_t(const SOC_t&) = delete;
  SOC_t& operator=(const SOC_t&) = delete;

  virtual const char* soc_type_name() = 0;
  virtual int chip_revision();
  virtual bool is_normal_memory(ZDcpu_s* cpu, uint64_t address, uint64_t length) = 0;
  virtual int coredump_info(void* info, uint32_t size);
  virtual uint64_t debug_root_register();
  virtual int reinit_if_reset();
  virtual int tckrate_check(uint32_t hz, uint32_t* adjusted);
  virtual int memap_read(uint32_t select, uint64_t address, void* buffer, int width,
                         uint32_t* count, uint32_t flags);
  virtual int memap_write(uint32_t select, uint64_t address, const void* buffer, int width,
                          uint32_t* count, uint32_t flags);
  virtual int cpu_readreg(ZDcpu_s* cpu, int reg, uint64_t* value);
  virtual int cpu_writereg(ZDcpu_s* cpu, int reg, uint64_t value);
  virtual int cpu_status(ZDcpu_s* cpu);
  virtual int cpu_halt(ZDcpu_s* cpu);
  virtual int cpu_go(ZDcpu_s* cpu);
  virtual int cpu_resume(ZDcpu_s* cpu);
  virtual int cpu_sstep(ZDcpu_s* cpu);
  virtual int cpu_translate(ZDcpu_s* cpu, uint64_t address, uint64_t* result, bool flag,
                            int* attrs);
  virtual int cpu_readmem(ZDcpu_s* cpu, uint64_t address, uint32_t* length, uint8_t* buffer);
  virtual int cpu_writemem(ZDcpu_s* cpu, uint64_t address, uint32_t* length, uint8_t* buffer,
                           int sync);
  virtual int cpu_writemem(ZDcpu_s* cpu, uint64_t address, uint32_t* length, uint8_t* buffer,
                           int sync, int width);
  virtual int cpu_flush_icache(ZDcpu_s* cpu, uint64_t address, uint32_t length);
  virtual int cpu_clean_dcache(ZDcpu_s* cpu, uint64_t address, uint32_t length);
  virtual int cpu_cleaninv_dcache(ZDcpu_s* cpu, uint64_t address, uint32_t length);
  virtual int cpu_clean_l2cache(ZDcpu_s* cpu, uint64_t address, uint32_t length);
  virtual int cpu_cache_info(ZDcpu_s* cpu, ZDcacheinfo_s* info);
  virtual int cpu_cache_info_group0(ZDcpu_s* cpu, ZDcacheinfo_s* info);
  virtual int cache_info_level(ZDcpu_s* cpu, ZDcacheinfo_s* info, int level);
  virtual int cpu_cache_clean(ZDcpu_s* cpu, ZDcpu_cache_level_t level);
  virtual int cache_clean_level(ZDcpu_s* cpu, int level);
  virtual int cpu_suspend_translation(ZDcpu_s* cpu);
  virtual int cpu_resume_translation(ZDcpu_s* cpu);
  virtual int cpu_hwbp_info(ZDcpu_s* cpu, int index, bpwp_info_s* info);
  virtual int cpu_hwbp_insert(ZDcpu_s* cpu, uint64_t address);
  virtual int cpu_hwbp_remove(ZDcpu_s* cpu, int index);
  virtual int cpu_hwbp_enable(ZDcpu_s* cpu, int index);
  virtual int cpu_hwbp_disable(ZDcpu_s* cpu, int index);
  virtual int cpu_hwwp_info(ZDcpu_s* cpu, int index, bpwp_info_s* info);
  virtual int cpu_hwwp_insert(ZDcpu_s* cpu, uint64_t address, uint32_t length, int kind);
  virtual int cpu_hwwp_remove(ZDcpu_s* cpu, int index);
  virtual int cpu_hwwp_enable(ZDcpu_s* cpu, int index);
  virtual int cpu_hwwp_disable(ZDcpu_s* cpu, int index);
  virtual int cpu_swbp_info(ZDcpu_s* cpu, int index, bpwp_info_s* info);
  virtual int cpu_swbp_insert(ZDcpu_s* cpu, uint64_t address, int size);
  virtual int cpu_swbp_remove(ZDcpu_s* cpu, int index);
  virtual int cpu_getinfo(ZDcpu_s* cpu, int item, uint32_t size, void* out);
  virtual int cpu_collect(ZDcpu_s* cpu, int timeout_s);
  virtual int cpu_abandon(ZDcpu_s* cpu);
  virtual int cpu_getmode(ZDcpu_s* cpu, const char** name, uint32_t arg);
  virtual int cpu_read_dcc(ZDcpu_s* cpu, int* value, uint32_t* count);
  virtual int power_up();
  virtual int pre_power_up();
  virtual int post_setup();
  virtual int cleanup_hook();
  virtual int _create_cpus();
  virtual int reset_detected();
  // Runs block on the record's CPU object as the connection's queue mode says; how is one
  // of the SOC_RUN_ values below.
  virtual int _with_cpu_thunk(ZDcpu_s* cpu, const char* op, std::function<int(CPU_t*)> block,
                              int how = SOC_RUN_QUEUED);
  virtual int _cpu_cache_info_group0_shared_l2(ZDcpu_s* cpu, ZDcacheinfo_s* info, int level);
  virtual int _cpu_cache_clean_group0_l2(ZDcpu_s* cpu, int level);

  int init();
  int postinit();
  int cleanup();
  int sys_pwr_up(bool wait);
  int createCPU(const char* name, uint64_t address, uint32_t ap_type, int number,
                const char* type_hint);
  int createMETA(const char* name, uint32_t idcode, uint32_t value);

  const char* name() const { return m_name; }
  int identity() const { return m_identity; }
  ZDap_t* sysbus_ap() const { return m_sysbus_ap; }
  ZDap_t* dbgbus_ap() const { return m_dbgbus_ap; }
  bool initialized() const { return m_initialized; }
  const std::vector<ZDcpu_s*>& cpus() const { return m_cpus; }

 protected:
  SOC_t(ZDchip_t* chip, int sysbus_ap_type);

  const char* m_name = "SoC";
  int m_identity;
  ZDchip_t* m_chip;
  ZDconn_t* m_conn;
  ZDap_t* m_sysbus_ap = nullptr;
  ZDap_t* m_dbgbus_ap = nullptr;
  std::vector<ZDcpu_s*> m_cpus;
  bool m_initialized = false;
  int m_sysbus_ap_type;
};

class MiscCortex_t : public SOC_t {
 public:
  explicit MiscCortex_t(ZDchip_t* chip);
  ~MiscCortex_t() override;
  const char* soc_type_name() override;
  bool is_normal_memory(ZDcpu_s* cpu, uint64_t address, uint64_t length) override;
  int _create_cpus() override;
};

// Polls of the system power-up handshake give up after this many device seconds.
#define ZANDOR_SOC_PWRUP_WAIT_S 3

extern "C" {

int zandor_soc_init(ZDchip_t* chip);
int zandor_soc_setup(ZDchip_t* chip);
int zandor_soc_release(ZDchip_t* chip);
const char* zandor_chip_type(ZDchip_t* chip);
int zandor_chip_rev(ZDchip_t* chip);
ZDap_t* zandor_chip_sysbus_ap(ZDchip_t* chip);
int zandor_chip_normal_memory(ZDcpu_t* cpu, uint64_t address, uint64_t length);
int ZDchip_qern_coredump_info(ZDchip_t* chip, void* info, uint32_t size);
uint64_t ZDchip_consistent_debug_root_register(ZDchip_t* chip);

}  // extern "C"
