// The calls the scan chain makes into the CPU layer (probe/cpu/): the record of one core and
// the SoC object of an identified chip. The CPU layer registers them as two tables when it is
// linked in (each table from the object file that defines its calls, at start-up); the core
// calls through them and never by the CPU layer's names.
//
// With no table registered (a program that links only the core) the calls answer as a CPU
// layer that cannot act: -22 (ZANDOR_ERR_NOTSUPPORTED), no system bus, and the clock rate
// asked for. Registration may happen from any thread; a later table replaces an earlier one.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "probe/core/chain.h"

extern "C" {

typedef struct zandor_cpu_calls {
  int (*setup_cpu)(ZDconn_t* conn, ZDtgt_t* tgt, int arch, uint32_t id, uint32_t implementer,
                   uint32_t part, const char* name);
  int (*cpu_release)(ZDcpu_t* cpu, bool skip_cleanup);
} zandor_cpu_calls;

typedef struct zandor_soc_calls {
  int (*soc_init)(ZDchip_t* chip);
  int (*soc_setup)(ZDchip_t* chip);
  int (*soc_release)(ZDchip_t* chip);
  ZDap_t* (*soc_system_bus)(ZDchip_t* chip);
  int (*soc_memap_read)(ZDchip_t* chip, uint32_t apsel, uint64_t addr, void* buf, int width,
                        uint32_t* count, uint32_t flags);
  int (*soc_memap_write)(ZDchip_t* chip, uint32_t apsel, uint64_t addr, const void* buf, int width,
                         uint32_t* count, uint32_t flags);
  uint32_t (*soc_tckrate_check)(ZDchip_t* chip, uint32_t hz);
} zandor_soc_calls;

// The tables live as long as the program (static storage).
void zandor_register_cpu_calls(const zandor_cpu_calls* calls);
void zandor_register_soc_calls(const zandor_soc_calls* calls);

// The core's calls through the registered tables.
int zandor_layer_setup_cpu(ZDconn_t* conn, ZDtgt_t* tgt, int arch, uint32_t id,
                           uint32_t implementer, uint32_t part, const char* name);
int zandor_layer_cpu_release(ZDcpu_t* cpu, bool skip_cleanup);
int zandor_layer_soc_init(ZDchip_t* chip);
int zandor_layer_soc_setup(ZDchip_t* chip);
int zandor_layer_soc_release(ZDchip_t* chip);
ZDap_t* zandor_layer_soc_system_bus(ZDchip_t* chip);
int zandor_layer_soc_memap_read(ZDchip_t* chip, uint32_t apsel, uint64_t addr, void* buf, int width,
                                uint32_t* count, uint32_t flags);
int zandor_layer_soc_memap_write(ZDchip_t* chip, uint32_t apsel, uint64_t addr, const void* buf,
                                 int width, uint32_t* count, uint32_t flags);
uint32_t zandor_layer_soc_tckrate_check(ZDchip_t* chip, uint32_t hz);

}  // extern "C"
