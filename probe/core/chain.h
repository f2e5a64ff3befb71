// The scan chain behind the probe: chips, JTAG operations, exploration and identification,
// the ARM debug port with its access ports, MEM-AP memory access, the debug-port scan with
// its ROM-table walk, and debug targets.
//
// Chips are created by ZDjtag_explore and live until the next exploration or
// ZDjtag_release; a chip's debug port (ZDdp_s) and its AP records are made by ZDdp_scan.
// Every DP, AP and memory access is one probe command carrying the common DAP payload; its
// DAP status maps to library errors unless the connection's variable "ignore_dapcmd_error"
// is set. The CPU-record calls reached from here go through the table the CPU layer
// (probe/cpu/) registers (probe/core/cpu_layer.h), answering -22 while it is not linked; so
// do the SoC calls, whose object (probe/cpu/soc.h) an identified chip gets when the CPU layer
// is there: it creates the chip's CPUs and carries its MEM-AP transfers.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "probe/core/conn.h"

class CPU_t;

extern "C" {

#pragma pack(push, 1)
typedef struct ZDchip_record_s {
  uint32_t idcode;
  uint32_t word2;
  uint8_t ir1, ir2;
  uint8_t dr1, dr2;
  uint16_t handle;
  uint8_t extra[2];
} ZDchip_record_t;
#pragma pack(pop)
static_assert(sizeof(ZDchip_record_t) == 16, "chip record");

struct ZDchip_s {
  int identity;
  uint32_t kind;  // 1 SW-DP, 2 JTAG-DP, 4 ARM7 TAP, 8 ARM11 TAP
  ZDconn_t* conn;
  ZDdp_t* dp;
  ZDchip_record_t rec;
  void* soc;
};

typedef struct zandor_jtagap_port_s {
  int port;
  int nchips;
  ZDchip_t* chips[16];
} zandor_jtagap_port_t;

struct ZDap_s {
  uint32_t idr;
  uint32_t select;
  uint32_t kind;
  ZDdp_t* dp;
  uint32_t debug_base;
  uint32_t cfg;
  zandor_jtagap_port_t* ports[8];  // JTAG-AP only
};

#define ZANDOR_MAX_APS 16
struct ZDdp_s {
  ZDchip_t* chip;
  int nap;
  ZDap_t aps[ZANDOR_MAX_APS];
};

struct ZDtgt_s {
  ZDchip_t* chip;
  ZDap_t* ap;
  uint64_t base;
  uint32_t id;
  int kind;  // 0 debug component, 1 meta
  ZDcpu_t* cpu;
  const char* type_hint;
  void* meta;
  const char* name;
  int placeholder;
};

// The CPU record of one core (made and freed by the CPU layer, probe/cpu/): the connection,
// the target and its access port, the position in the connection's CPU table (-1 until
// listed), a group number (-1 until set), the CPU object it owns, its owned name and the
// per-core lock.
struct ZDcpu_s {
  ZDconn_t* conn;
  ZDtgt_t* tgt;
  ZDap_t* ap;
  int index;
  int group;
  CPU_t* state;
  char* name;
  std::mutex mutex;
};

// Kinds of ZDap_s.
#define ZANDOR_AP_APB 0x1u
#define ZANDOR_AP_AHB 0x2u
#define ZANDOR_AP_AXI 0x4u
#define ZANDOR_AP_JTAG 0x10u
#define ZANDOR_AP_MEM 0x40000000u
#define ZANDOR_AP_SETUP 0x80000000u

// JTAG chain operations.
ZDchip_t* ZDchip_enum(ZDconn_t* conn, int index);
ZDchip_t* ZDchip_findidcode(ZDconn_t* conn, uint32_t idcode, int n);
uint32_t ZDchip_getinfo(ZDchip_t* chip, int item);
int ZDjtag_irscan(ZDconn_t* conn, ZDchip_t* chip, int nbits, const void* data);
int ZDjtag_setclr(ZDconn_t* conn, ZDchip_t* chip, int nbits, void* capture, const void* set,
                  const void* clr);
int ZDjtag_scan(ZDconn_t* conn, ZDchip_t* chip, int nbits, const void* in, void* out);
int ZDjtag_scanout(ZDconn_t* conn, ZDchip_t* chip, int nbits, void* out, unsigned flags);
int ZDjtag_spixact(ZDconn_t* conn, int nbits, void* out, const void* in);
int ZDjtag_gototlr(ZDconn_t* conn, ZDchip_t* chip);
int ZDjtag_gotorti(ZDconn_t* conn, ZDchip_t* chip);
int ZDjtag_idle(ZDconn_t* conn, ZDchip_t* chip, uint32_t n);
int ZDjtag_pzdr(ZDconn_t* conn, ZDchip_t* chip, uint32_t n);
int ZDjtag_sdscycle(ZDconn_t* conn, ZDchip_t* chip, uint32_t n);
int ZDjtag_chipcnt(ZDconn_t* conn, uint32_t* count);
int ZDjtag_settck(ZDconn_t* conn, uint32_t hz, uint32_t* actual);
int ZDjtag_transmitraw(ZDconn_t* conn, const uint32_t* data, uint32_t len);
int ZDjtag_avoid(ZDconn_t* conn, int kind, uint32_t value);
int ZDjtag_shouldavoid(ZDconn_t* conn, int kind, uint32_t value);
int zandor_should_avoid(ZDconn_t* conn, int kind, uint32_t value);
int ZDjtag_release(ZDconn_t* conn, bool keep_power);

// Exploration and identification.
int ZDjtag_explore(ZDconn_t* conn, uint32_t flags);
int ZDjtagap_explore(ZDap_t* ap, int port);
int zandor_findidcode(ZDchip_t* chip, uint32_t flags);
int zandor_chip_identify(ZDchip_t* chip);
// Number of tries of the exploration request and the wait between them (device seconds).
#define ZANDOR_EXPLORE_TRIES 5

// Debug port and access ports.
ZDdp_t* ZDdp_enum(ZDconn_t* conn, int index);
ZDdp_t* ZDdp_fromchip(ZDchip_t* chip);
int ZDdp_read(ZDdp_t* dp, int reg, uint32_t* value);
int ZDdp_write(ZDdp_t* dp, int reg, uint32_t value);
int ZDdp_read_with_recovery(ZDdp_t* dp, int reg, uint32_t* value);
int ZDdp_write_with_recovery(ZDdp_t* dp, int reg, uint32_t value);
int ZDdp_abort(ZDdp_t* dp);
int ZDdp_readap(ZDdp_t* dp, uint32_t apsel, uint32_t reg, uint32_t* value);
int ZDdp_writeap(ZDdp_t* dp, uint32_t apsel, uint32_t reg, uint32_t value);
ZDap_t* ZDap_by_select(ZDdp_t* dp, uint32_t select);
ZDap_t* ZDap_by_type(ZDdp_t* dp, uint32_t type);
ZDap_t* ZDap_system_bus(ZDdp_t* dp);
uint32_t ZDap_select(ZDap_t* ap);
int ZDap_read(ZDap_t* ap, uint32_t reg, uint32_t* value);
int ZDap_write(ZDap_t* ap, uint32_t reg, uint32_t value);
int ZDap_readbuf(ZDap_t* ap, uint32_t reg, uint32_t* values, int count);
int ZDap_writebuf(ZDap_t* ap, uint32_t reg, const uint32_t* values, int count);
int zandor_poll_cmdstat(ZDdp_t* dp, uint32_t mask, uint32_t expected, uint32_t* value);
void zandor_memap_recovery(ZDconn_t* conn, ZDchip_t* chip, uint32_t apsel);
// Kind of an AP from its IDR.
uint32_t zandor_ap_kind(uint32_t idr);
// The DAP exchange: op, select, register/address, words; checks the status.
int zandor_dap_command(ZDconn_t* conn, ZDchip_t* chip, uint16_t code, uint16_t op, uint32_t apsel,
                       uint64_t addr, uint32_t* words, int nwords, bool is_write, bool trim,
                       bool sticky, int* done, uint8_t* status, uint32_t* cmdstat,
                       const char* caller);
// The probe's largest number of data words per DAP request.
uint32_t zandor_max_words(ZDconn_t* conn);

// MEM-AP memory.
int ZDmemap_readvals(ZDap_t* ap, uint64_t addr, void* buf, int width, uint32_t* count,
                     uint32_t flags);
int ZDmemap_writevals(ZDap_t* ap, uint64_t addr, const void* buf, int width, uint32_t* count,
                      uint32_t flags);
int ZDmemap_readmemblock(ZDap_t* ap, uint64_t addr, uint32_t* len, void* buf);
int ZDmemap_writememblock(ZDap_t* ap, uint64_t addr, uint32_t* len, const void* buf);
int ZDmemap_read(ZDap_t* ap, uint64_t addr, uint32_t* value);
int ZDmemap_write(ZDap_t* ap, uint64_t addr, uint32_t value);
int ZDmemap_read64(ZDap_t* ap, uint64_t addr, uint64_t* value);
int ZDmemap_write64(ZDap_t* ap, uint64_t addr, uint64_t value);
int ZDmemap_lmflash(ZDap_t* ap, uint32_t first, uint16_t second, uint32_t third,
                    const uint32_t* words, uint32_t nwords);
int zandor_memap_bus_read(ZDconn_t* conn, ZDchip_t* chip, uint32_t apsel, uint64_t addr, void* buf,
                          int width, uint32_t* count, uint32_t flags);
int zandor_memap_bus_write(ZDconn_t* conn, ZDchip_t* chip, uint32_t apsel, uint64_t addr,
                           const void* buf, int width, uint32_t* count, uint32_t flags);

// Debug-port scan, ROM tables and targets.
int ZDdp_scan(ZDchip_t* chip, uint32_t flags);
int ZDdp_reinit(ZDdp_t* dp);
int ZDdp_release(ZDdp_t* dp, bool keep_power);
int zandor_create_ap_slave(ZDap_t* ap, const char* name, uint64_t address, const char* type_hint);
int zandor_update_ap_slave(ZDtgt_t* tgt);
int ZDdebug_readbuf(ZDtgt_t* tgt, uint64_t offset, uint32_t* values, int count);
int ZDdebug_writebuf(ZDtgt_t* tgt, uint64_t offset, const uint32_t* values, int count);
int ZDdebug_read(ZDtgt_t* tgt, uint64_t offset, uint32_t* value);
int ZDdebug_write(ZDtgt_t* tgt, uint64_t offset, uint32_t value);
int zandor_jtagap_explore_port(ZDap_t* ap, zandor_jtagap_port_t* rec, int port);
// Bound on nested ROM tables.
#define ZANDOR_ROM_MAX_LEVEL 8
// Bound on components handled in one memory AP's walk.
#define ZANDOR_ROM_MAX_COMPONENTS 1024

// The CPU layer's record calls (probe/cpu/ defines them; the core reaches them through the
// table of probe/core/cpu_layer.h). zandor_cpu_release cleans the core up unless told to skip
// that, deletes its object and frees the record.
int zandor_setup_cpu(ZDconn_t* conn, ZDtgt_t* tgt, int arch, uint32_t id, uint32_t implementer,
                     uint32_t part, const char* name);
int zandor_cpu_release(ZDcpu_t* cpu, bool skip_cleanup);
// The SoC object of a chip as the scan, the MEM-AP code and ZDjtag_release use it (through
// the table of probe/core/cpu_layer.h: -22, or "no SoC", unless the CPU layer is linked).
int zandor_soc_init(ZDchip_t* chip);
int zandor_soc_setup(ZDchip_t* chip);
int zandor_soc_release(ZDchip_t* chip);
ZDap_t* zandor_soc_system_bus(ZDchip_t* chip);
int zandor_soc_memap_read(ZDchip_t* chip, uint32_t apsel, uint64_t addr, void* buf, int width,
                          uint32_t* count, uint32_t flags);
int zandor_soc_memap_write(ZDchip_t* chip, uint32_t apsel, uint64_t addr, const void* buf,
                           int width, uint32_t* count, uint32_t flags);
uint32_t zandor_soc_tckrate_check(ZDchip_t* chip, uint32_t hz);

}  // extern "C"
