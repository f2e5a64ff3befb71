// The CPU C interface: the ZDcpu_s record of one core (made by zandor_setup_cpu, listed in
// the connection's CPU table, freed by zandor_cpu_release) and the ZDcpu_ calls with which
// the probe host and the flash plug-ins drive a core.
//
// Every ZDcpu_ call takes the record's lock (through the connection-lock rules of batch
// attitudes) and runs the operation through the chip's SoC object when the chip has one
// (soc.h, which honours the connection's queue mode), else directly on the record's CPU_t
// object; a record that is null or holds no object gives ZANDOR_ERR_NOCPU (-41). ZDcpu_status
// returns the status value itself (0..11) or a negative error; when the object is a DAP-only
// placeholder whose component now answers, it identifies the component again and replaces the
// object in the same record (keeping its index, name and lock), or reports PowerOff when that
// fails.
//
// Ownership: the record owns its object and its name; the caller of zandor_cpu_release gives
// both up. Names returned are the record's and live as long as it.
#pragma once

#include "probe/cpu/cpu.h"

extern "C" {

void zandor_cpu_set_info(ZDcpu_t* cpu, const char* name, int group);
const char* ZDcpu_name(ZDcpu_t* cpu);
int ZDcpu_index(ZDcpu_t* cpu);
int ZDcpu_group(ZDcpu_t* cpu);
int zandor_cpu_normal_memory(ZDcpu_t* cpu, uint64_t addr, uint64_t len);
const char* ZDcpu_cache_shared_name(int v);
const char* ZDcpu_cache_level_name(int v);
int zandor_cpu_status(ZDcpu_t* cpu);

int ZDcpu_status(ZDcpu_t* cpu);
int ZDcpu_readreg(ZDcpu_t* cpu, int reg, uint64_t* value);
int ZDcpu_writereg(ZDcpu_t* cpu, int reg, uint64_t value);
int ZDcpu_halt(ZDcpu_t* cpu);
int ZDcpu_go(ZDcpu_t* cpu);
int ZDcpu_resume(ZDcpu_t* cpu);
int ZDcpu_sstep(ZDcpu_t* cpu);
int ZDcpu_translate(ZDcpu_t* cpu, uint64_t va, uint64_t* pa, bool flag, int* attrs);
int ZDcpu_readmem(ZDcpu_t* cpu, uint64_t addr, unsigned* len, uint8_t* buf);
int ZDcpu_writemem(ZDcpu_t* cpu, uint64_t addr, unsigned* len, uint8_t* buf, int sync);
int ZDcpu_writemem_width(ZDcpu_t* cpu, uint64_t addr, unsigned* len, uint8_t* buf, int sync,
                         int width);
int ZDcpu_flush_icache(ZDcpu_t* cpu, uint64_t addr, unsigned len);
int ZDcpu_clean_dcache(ZDcpu_t* cpu, uint64_t addr, unsigned len);
int ZDcpu_cleaninv_dcache(ZDcpu_t* cpu, uint64_t addr, unsigned len);
int ZDcpu_cache_info(ZDcpu_t* cpu, ZDcacheinfo_t* info);
int ZDcpu_cache_clean(ZDcpu_t* cpu, ZDcpu_cache_level_t level);
int ZDcpu_suspend_translation(ZDcpu_t* cpu);
int ZDcpu_resume_translation(ZDcpu_t* cpu);
int ZDcpu_hwbp_info(ZDcpu_t* cpu, int i, bpwp_info_t* out);
int ZDcpu_hwbp_insert(ZDcpu_t* cpu, uint64_t addr);
int ZDcpu_hwbp_remove(ZDcpu_t* cpu, int i);
int ZDcpu_hwbp_enable(ZDcpu_t* cpu, int i);
int ZDcpu_hwbp_disable(ZDcpu_t* cpu, int i);
int ZDcpu_hwwp_info(ZDcpu_t* cpu, int i, bpwp_info_t* out);
int ZDcpu_hwwp_insert(ZDcpu_t* cpu, uint64_t addr, unsigned len, int rdwr);
int ZDcpu_hwwp_remove(ZDcpu_t* cpu, int i);
int ZDcpu_hwwp_enable(ZDcpu_t* cpu, int i);
int ZDcpu_hwwp_disable(ZDcpu_t* cpu, int i);
int ZDcpu_swbp_info(ZDcpu_t* cpu, int i, bpwp_info_t* out);
int ZDcpu_swbp_insert(ZDcpu_t* cpu, uint64_t addr, int size);
int ZDcpu_swbp_remove(ZDcpu_t* cpu, int i);
int ZDcpu_getinfo(ZDcpu_t* cpu, int what, unsigned size, void* out);
int ZDcpu_collect(ZDcpu_t* cpu, int timeout_s);
int ZDcpu_abandon(ZDcpu_t* cpu);
int ZDcpu_getmode(ZDcpu_t* cpu, const char** name, unsigned arg);
int ZDcpu_read_dcc(ZDcpu_t* cpu, int* value, unsigned* count);

}  // extern "C"
