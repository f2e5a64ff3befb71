// The probe connection and the operations addressed to the probe itself.
//
// ZDconn_s holds the way to the probe (a TCP socket, or the probe's kernel user client), its
// 24-byte version record, the chain's chips, targets and CPUs, the command transport's
// state, the EEPROM environments and the locks of the command exchange. ZDconn_create makes
// one; the host hands it to every operation; ZDconn_destroy ends it (disconnecting first).
// Every operation returns 0 (or the value named) or a negative code of errors.h.
//
// Time-outs (10 s connect, 30 s or 60 s per command, 5 s map-server sends), the 3 s
// CTRL/STAT poll and the 1 s exploration retry wait go through platform/clock, so tests can
// compress them with ORVANE_TIME_SCALE. The map server's ports (6160, 6161) and the
// Ethernet port (7777) can be moved with ORVANE_PROBE_MAP_PORT, ORVANE_PROBE_DAEMON_PORT and
// ORVANE_PROBE_ETHERNET_PORT, for tests that run a simulated probe on other ports.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <mutex>

#include "probe/core/errors.h"
#include "probe/core/log.h"

extern "C" {

typedef struct ZDconn_s ZDconn_t;
typedef struct ZDchip_s ZDchip_t;
typedef struct ZDtgt_s ZDtgt_t;
typedef struct ZDcpu_s ZDcpu_t;
typedef struct ZDdp_s ZDdp_t;
typedef struct ZDap_s ZDap_t;
typedef struct zandor_envhead_s zandor_envhead_t;
typedef struct zandor_concurrency_s zandor_concurrency_t;
typedef struct zandor_attitude_s zandor_attitude_t;

#pragma pack(push, 1)
typedef struct cscommand_s {
  uint16_t code;    // request code, or the response status word
  uint16_t length;  // payload length
  uint16_t chip;    // chip handle (0 for probe-level requests)
  uint8_t id;       // low 6 bits request number, top 2 bits request flags
  uint8_t flags;    // request flag (1 = query); response bit 7 = kick requested
} cscommand_t;
#pragma pack(pop)
static_assert(sizeof(cscommand_t) == 8, "packet header");

typedef struct zandor_request_s {
  cscommand_t cmd;
  const void* payload;
  uint32_t length;
  cscommand_t rsp;
  void* rsp_payload;
  uint32_t rsp_size;  // in: buffer size; out (kernel path): response length + 8
} zandor_request_t;

// The 24-byte version record as the probe sends it.
#pragma pack(push, 1)
typedef struct ZDversion_s {
  uint16_t type;
  uint16_t serial_lo;
  uint16_t fw_version;
  uint8_t serial_hi;
  uint8_t proto_major;
  uint8_t proto_minor;
  uint8_t reserved9[8];  // bytes 9..16
  uint8_t build17;
  uint8_t build18;
  uint8_t build19;
  uint8_t reserved20[2];
  uint16_t max_payload;  // bytes 22-23
} ZDversion_t;
#pragma pack(pop)
static_assert(sizeof(ZDversion_t) == 24, "version record");

typedef struct ZDprobe_entry_s {
  char* name;
  int status;  // 0 None, 1 Idle, 2 Busy
  unsigned port;
} ZDprobe_entry_t;

#define ZANDOR_MAX_CHIPS 16
#define ZANDOR_MAX_TARGETS 32
#define ZANDOR_MAX_CPUS 32
#define ZANDOR_MAX_AVOID 64

struct ZDconn_s {
  int state;
  struct RgConnectImpl* user_client;
  int sock;
  struct sockaddr_in server;
  ZDversion_t version;
  char* logname;
  char* showname;
  char* host;
  char* addr;
  char* match;
  unsigned port;
  char* probe_name;
  uint8_t kick_requested;
  char* desc;
  uint8_t single_port;
  int nchips;
  ZDchip_t* chips[ZANDOR_MAX_CHIPS];
  int ntgts;
  ZDtgt_t* tgts[ZANDOR_MAX_TARGETS];
  int ncpus;
  ZDcpu_t* cpus[ZANDOR_MAX_CPUS];
  // Transport.
  uint8_t reqnum;
  int drain_packets;
  cscommand_t drain_hdr;
  int drain_hdr_rcvd;
  uint8_t* drain_buf;
  uint32_t drain_size;
  uint32_t drain_rcvd;
  // EEPROM environments of the four slots.
  zandor_envhead_t* env[4];
  // Locks and batch state.
  zandor_concurrency_t* concurrency;
  std::mutex connect_mu;
  std::mutex command_mu;
  zandor_attitude_t* batch_owner;
  pthread_key_t attitude_key;
  int batch_count;
  const char* logkey;
  uint64_t spew;
  uint8_t ignore_dapcmd_error;
  // Chain exploration.
  uint32_t exploreflags;
  uint16_t maxscan;  // probe's scan limit in bits
  int navoid;
  struct {
    int kind;
    uint32_t value;
  } avoid[ZANDOR_MAX_AVOID];
};

// Connection.
ZDconn_t* ZDconn_create(void);
int ZDconn_destroy(ZDconn_t* conn);
int ZDconn_connect(ZDconn_t* conn, const char* host, unsigned port, unsigned flags);
int ZDconn_connect_kext(ZDconn_t* conn, unsigned flags, void* service);
int ZDconn_disconnect(ZDconn_t* conn);
bool ZDconn_connected(ZDconn_t* conn);
int ZDconn_probelist(ZDconn_t* conn, const char* host, ZDprobe_entry_t** list, int* count);
void ZDconn_probelist_free(ZDprobe_entry_t* list, int count);
const char* ZDconn_probestatus_name(int status);
int ZDconn_kick(ZDconn_t* conn, const char* host, unsigned flags);
int ZDconn_probed_command(ZDconn_t* conn, const char* host, int count, const char** words);
const char* ZDconn_hostname(ZDconn_t* conn);
const char* ZDconn_showname(ZDconn_t* conn);
const char* ZDconn_conndesc(ZDconn_t* conn);
const char* ZDconn_logkey(ZDconn_t* conn);
int ZDconn_perror(ZDconn_t* conn, const char* prefix);
int ZDconn_remaddr(ZDconn_t* conn, struct sockaddr_in* out);
int ZDconn_lcladdr(ZDconn_t* conn, struct sockaddr_in* out);
int zandor_addtarget(ZDconn_t* conn, ZDtgt_t* tgt);
int zandor_addcpu(ZDconn_t* conn, ZDcpu_t* cpu);
ZDtgt_t* ZDconn_enumtgt(ZDconn_t* conn, int i);
ZDcpu_t* ZDconn_enumcpu(ZDconn_t* conn, int i);
ZDcpu_t* ZDconn_getcpubyname(ZDconn_t* conn, const char* name);
int ZDconn_identify(ZDconn_t* conn);
int ZDconn_identify_rev(ZDconn_t* conn);
int zandor_lock(ZDconn_t* conn);
int zandor_unlock(ZDconn_t* conn);
// The probe name for a version record ("TaborSWD-340012").
void zandor_probe_name(const ZDversion_t* v, char* out, size_t size);
// Parses a host string into the connection's host, address, port and match pattern.
int zandor_host_to_components(ZDconn_t* conn, const char* host);
// The port a well-known service listens on (after the ORVANE_PROBE_* settings).
unsigned zandor_service_port(unsigned standard_port);

// Transport.
int zandor_command(ZDconn_t* conn, zandor_request_t* cmd);
void zandor_csprotocol_cleanup(ZDconn_t* conn);
int zandor_server_connect(const char* key, const char* host, unsigned port,
                          struct sockaddr_in* addr, int* fd);
int zandor_server_read(int fd, bool wait, void* buf, int length, int timeout_s, const char* key,
                       int* err);
int zandor_server_send(int fd, const void* buf, int length, int timeout_s, const char* key);
int zandor_err_from_cs_type(ZDconn_t* conn, unsigned status, const char** kind, const char** name);
char* zandor_cs_code_name(ZDconn_t* conn, const cscommand_t* hdr, bool response);
// Sends one request with payloads; the common form of most operations.
int zandor_simple(ZDconn_t* conn, uint16_t code, uint16_t chip, uint8_t flags, const void* req,
                  uint32_t reqlen, void* rsp, uint32_t rspsize, uint32_t* rsplen);

// Map client.
int zandor_probenav_list(ZDconn_t* conn, const char* host, ZDprobe_entry_t** list, int* count);
void zandor_probenav_list_free(ZDprobe_entry_t* list, int count);
int zandor_probenav_select(ZDconn_t* conn, const char* host, bool force_kick, bool no_prompt,
                           bool describe, int* definite);
int zandor_probenav_kick(ZDconn_t* conn, const char* host, bool force_kick, bool no_prompt,
                         unsigned port);
int zandor_probenav_probed_command(ZDconn_t* conn, const char* host, int count, const char** words,
                                   bool response);
// Bound on one map-server answer.
#define ZANDOR_PROBENAV_MAX_RESPONSE 65536
// Bound on probes listed by one server.
#define ZANDOR_PROBENAV_MAX_PROBES 256

// Probe-level controls.
int ZDconn_ping(ZDconn_t* conn, int size);
int ZDconn_probe_status(ZDconn_t* conn);
int ZDconn_kick_info(ZDconn_t* conn, void* buffer, uint32_t* size);
int ZDconn_sleep_control(ZDconn_t* conn, int on);
int ZDjtag_mode(ZDconn_t* conn, int mode);
int ZDjtag_targetsel(ZDconn_t* conn, uint32_t value, uint32_t* out);
int ZDjtag_swdreset(ZDconn_t* conn);
int ZDjtag_srst(ZDconn_t* conn, ZDchip_t* chip, int state);
int ZDjtag_srst_mode(ZDconn_t* conn, ZDchip_t* chip, int mode);
int ZDjtag_trst(ZDconn_t* conn, ZDchip_t* chip, int state);
int ZDjtag_tgtstatus(ZDconn_t* conn);
int ZDconn_lcdmessage(ZDconn_t* conn, const char* line1, const char* line2);
int ZDconn_lcdpage(ZDconn_t* conn, int page);
int ZDconn_fwupdate(ZDconn_t* conn);
int ZDrelay_get(ZDconn_t* conn, const char* name);
int ZDrelay_set(ZDconn_t* conn, const char* name, int value);
int ZDrelay_enum(ZDconn_t* conn, int index, char* name, int* value);
bool ZDconn_kick_requested(ZDconn_t* conn);
void ZDconn_compatvers(int* major, int* minor);
int ZDconn_version(ZDconn_t* conn, ZDversion_t* out);
int ZDconn_fwvers(const ZDversion_t* v, char* buffer, size_t size);
uint32_t ZDconn_spew(ZDconn_t* conn, uint32_t mask);
int ZDconn_filespew(void);
const char* ZDconn_process_output_dir_path(const char* path);
int ZDjtag_isPanic(ZDconn_t* conn);
int ZDjtag_isPanic_saveStackshot(ZDconn_t* conn);
int ZDjtag_isPanic_noExplore(ZDconn_t* conn, ZDchip_t* chip);

// Batch attitudes and connection locks.
int zandor_batch_attitude_attach(ZDconn_t* conn);
int zandor_batch_attitude_detach(ZDconn_t* conn);
int zandor_batch_attitude_cop(ZDconn_t* conn);
int zandor_batch_attitude_lose(ZDconn_t* conn);
int zandor_batch_attitude_suspend(ZDconn_t* conn);
int zandor_batch_attitude_resume(ZDconn_t* conn);
int zandor_batch_attitude_relax(ZDconn_t* conn);
int ZDconn_batch_attitude_attach(ZDconn_t* conn);
int ZDconn_batch_attitude_detach(ZDconn_t* conn);
int ZDconn_batch_attitude_cop(ZDconn_t* conn);
int ZDconn_batch_attitude_lose(ZDconn_t* conn);
int ZDconn_batch_attitude_suspend(ZDconn_t* conn);
int ZDconn_batch_attitude_resume(ZDconn_t* conn);
int ZDconn_batch_attitude_relax(ZDconn_t* conn);
void zandor_batch_attitude_exit(void* attitude);
int zandor_batch_destroy(ZDconn_t* conn);
int zandor_connect_lock(ZDconn_t* conn, const char* who, std::mutex* mu);
int zandor_connect_unlock(ZDconn_t* conn, const char* who, std::mutex* mu);
int zandor_command_lock(ZDconn_t* conn);
int zandor_command_unlock(ZDconn_t* conn);
zandor_concurrency_t* zandor_concurrency_new(int kind, int queue_mode);
void zandor_concurrency_delete(zandor_concurrency_t* c);

// Meta targets, versions, variables.
typedef struct ZDmeta_s ZDmeta_t;
int zandor_create_meta(ZDconn_t* conn, ZDchip_t* chip, const char* name, int index);
ZDmeta_t* ZDmeta_enum(ZDconn_t* conn, int i);
ZDmeta_t* ZDmeta_by_name(ZDconn_t* conn, const char* name);
const char* ZDmeta_name(ZDmeta_t* meta);
int ZDmeta_readreg(ZDmeta_t* meta, uint32_t reg, uint32_t* value);
int ZDmeta_writereg(ZDmeta_t* meta, uint32_t reg, uint32_t value);
int ZDmeta_readblock(ZDmeta_t* meta, uint32_t addr, uint32_t count, uint32_t* words);
int ZDmeta_writeblock(ZDmeta_t* meta, uint32_t addr, uint32_t count, const uint32_t* words);
int ZDmeta_set_thread(ZDmeta_t* meta, uint32_t thread);
extern const char libZandorVersion[];
int ZDversion_name_set(const char* program);
const char* ZDversion_name_get(void);
const char* ZDversion_min_get(void);
int ZDvar_find(const char* name);
const char* ZDvar_name(int i);
int ZDvar_type(int i);
const char* ZDvar_type_string(int i);
int ZDvar_get_bool(ZDconn_t* conn, int i, bool* value);
int ZDvar_set_bool(ZDconn_t* conn, int i, bool value);

// EEPROM environment.
int ZDeeprom_load(ZDconn_t* conn, int slot);
bool ZDeeprom_ispresent(ZDconn_t* conn, int slot);
int ZDeeprom_getenv(ZDconn_t* conn, int slot, const char* name, const char** value);
int ZDeeprom_setenv(ZDconn_t* conn, int slot, const char* name, const char* value);
int ZDeeprom_delenv(ZDconn_t* conn, int slot, const char* name);
int ZDeeprom_enumenv(ZDconn_t* conn, int slot, int i, const char** name, const char** value);
void* ZDeeprom_iterator(ZDconn_t* conn, int slot, void* cursor, const char** name,
                        const char** value);
int ZDeeprom_saveenv(ZDconn_t* conn, int slot);
int ZDeeprom_init(ZDconn_t* conn, int slot);
int ZDeeprom_free_env(ZDconn_t* conn, int slot);
int ZDeeprom_free_all(ZDconn_t* conn);
// Parses an EEPROM image into (name, value, has_value) entries; the load's walk (fuzzing).
int zandor_eeprom_parse(const uint8_t* image, size_t size,
                        int (*cb)(void*, const char*, size_t, const char*, size_t, bool),
                        void* ctx);

// Generic I2C.
int ZDgeni2c_speed(ZDconn_t* conn, unsigned khz);
int ZDgeni2c_poll(ZDconn_t* conn, unsigned address);
int ZDgeni2c_send(ZDconn_t* conn, unsigned address, const void* data, unsigned length,
                  unsigned flags);
int ZDgeni2c_recv(ZDconn_t* conn, unsigned address, void* buffer, unsigned length);
int ZDgeni2c_eeread(ZDconn_t* conn, unsigned address, unsigned offset, void* buffer, int length);
int ZDgeni2c_eewrite(ZDconn_t* conn, unsigned address, unsigned offset, const void* data,
                     int length);

// IEEE 1500 memory blocks.
typedef struct ZD1500_params_s {
  uint32_t size;  // must be 16
  const char* soc_name;
  void* p1;
  void* p2;
} ZD1500_params_t;
int ZD1500_init(ZDconn_t* conn, const ZD1500_params_t* params);
int ZD1500_cleanup(ZDconn_t* conn);
bool ZD1500_initialized(ZDconn_t* conn);
int ZD1500_readvals(ZDconn_t* conn, uint64_t address, uint32_t* value, uint32_t* size);
int ZD1500_writevals(ZDconn_t* conn, uint64_t address, uint32_t* value, uint32_t* size);

}  // extern "C"

// Formats "{%s:%s@%d} [%s] " prefixes: the file's base name.
#define ZD_FILE (__builtin_strrchr(__FILE__, '/') ? __builtin_strrchr(__FILE__, '/') + 1 : __FILE__)
