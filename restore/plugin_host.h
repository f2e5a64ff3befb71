// What a plug-in of the restore daemon may use of the daemon: the registration interface and
// every service of tolvar that the update plug-in calls, in one header.
//
// A plug-in includes no other header of restore/: each declaration here is the only one of its
// name, and the daemon's own module headers (base/log.h, checkpoint/checkpoint.h,
// storage/storage.h, ...) include this header for the part of their module that plug-ins use,
// where the full contract of each service stays described. The functions and constants are
// defined by the daemon's modules with C linkage and exported from the tolvar executable (built
// with exported symbols); a plug-in binds them when the daemon loads it and links none of their
// code. What a plug-in takes from the platform modules (property lists, registry, dispatch,
// clock) comes from their own headers.
//
// Conventions shared by the services below: an error out (YkErrorRef*) receives a new error
// object that the caller owns, in "TolvarErrorDomain" unless a service says otherwise; a NULL
// error out is allowed; copy functions return a new reference (NULL when absent). No service
// lets a C++ exception through.
//
// Registration. A plug-in is a shared object in "/usr/libexec/tolvar/plugins/" that exports
// "tolvar_register_plugin_opt" (given the address of a descriptor pointer and of an options
// dictionary) or else "tolvar_register_plugin" (descriptor only). Both pointers are NULL
// before the call; the entry returns 1 on success, with the descriptor pointer set to a
// descriptor that stays valid for the life of the process (the daemon never frees it). An
// options dictionary handed over belongs to the daemon, which releases it.
//
// Handler calling conventions:
//   TOLVAR_MESSAGE_HANDLER      int32_t f(int socket, YkDictionaryRef message)
//       1 close this connection, 2 the run succeeded, 3 the run failed, else go on; the
//       message is released after the call (retain it to keep it).
//   TOLVAR_VALUE_QUERY_HANDLER  YkPropertyListRef f(YkStringRef key)  (caller owns; NULL)
//   TOLVAR_AUTONOMOUS_HANDLER   int32_t f(void)  0 nothing to report, 1 success, else failure
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Registration (the daemon loads plug-ins in host/plugin_host.cc) ----

typedef enum {
  TOLVAR_MESSAGE_HANDLER = 0,
  TOLVAR_VALUE_QUERY_HANDLER = 1,
  TOLVAR_AUTONOMOUS_HANDLER = 2,
} tolvar_handler_type_t;

typedef struct {
  int32_t type;      // tolvar_handler_type_t
  YkStringRef name;  // request name, value key, or a label
  const void* function;
} tolvar_plugin_handler_t;

typedef struct {
  int32_t version;  // must be 0
  const char* name;
  int32_t handler_count;
  tolvar_plugin_handler_t handlers[];
} tolvar_plugin_info_t;

// The entries a plug-in defines (one of the two); declared here so that a plug-in's
// definition matches them. The daemon itself finds them with dlsym and defines neither.
__attribute__((visibility("default"))) int tolvar_register_plugin_opt(tolvar_plugin_info_t** info,
                                                                      YkDictionaryRef* options);
__attribute__((visibility("default"))) int tolvar_register_plugin(tolvar_plugin_info_t** info);

// "LoadSystemOSSEL": a boolean false opts out of the daemon's own secure co-processor OS load.
extern const YkStringRef TOLVAR_REGISTER_OPTION_LOAD_SYSTEM_OSSEL;

// ---- The restore log (base/log.h) ----
// No function adds a newline; log failures never reach the caller; any thread may log.

void tolvar_log_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the ring's contents (oldest first) to fd, then adds fd to the set. 0 or -1.
int tolvar_add_log_fd(int fd);
// Removes fd from the set and closes it: 0, the close's error number, or -1.
int tolvar_remove_log_fd(int fd);

// A fresh 1 MiB heap block (free() it) with the ring's contents oldest first and a
// terminating zero; NULL when nothing was ever logged into the ring.
char* tolvar_copy_log_buffer(void);

// ---- Errors (base/error.h) ----

// "TolvarErrorDomain"
extern const YkStringRef kYkErrorDomainTolvar;

// ---- Command execution (base/exec.h) ----
// Spawns argv[0] directly (no shell) with an empty environment, its standard output going to
// the restore log; the tool's exit code, or -1 when it could not be started, was stopped or
// killed by a signal, or the wait failed.

int tolvar_execute_command(const char* const argv[]);

// ---- The checkpoint engine (checkpoint/checkpoint.h) ----
// Step tables: ordered rows {id, name, block, repeatable, retries, two zero words}; a row whose
// name is NULL ends the table. A block reports failure through the caller's status word and
// may store an error into the caller's error slot, which the engine never clears or releases.

typedef enum {
  UNKNOWN = 0,
  RESTORE = 1,
  OTA = 2,
  QUIET = 3,
} checkpoint_purpose_t;

typedef enum {
  CHECKPOINT_ENGINE_NONE = 0,
  CHECKPOINT_ENGINE_INTERNAL = 1,
  CHECKPOINT_ENGINE_MONITOR = 2,
  CHECKPOINT_ENGINE_UNIT_TEST = 3,
  CHECKPOINT_ENGINE_MAIN = 4,
  CHECKPOINT_ENGINE_SUVEL = 5,
  CHECKPOINT_ENGINE_TOLVAR = 6,
  CHECKPOINT_ENGINE_NOT_VELK = 7,
  CHECKPOINT_ENGINE_NOT_VELK_OPTIONS = 8,
  CHECKPOINT_ENGINE_NOT_VELK_UPDATE = 9,
  CHECKPOINT_ENGINE_VELK_UPDATE = 10,
  CHECKPOINT_ENGINE_VELK_RELOAD = 11,
  CHECKPOINT_ENGINE_SYSTEM = 12,
  CHECKPOINT_ENGINE_MOUNTED = 13,
  CHECKPOINT_ENGINE_VELK_CONVERT = 14,
  CHECKPOINT_ENGINE_NOT_REPLACE = 15,
  CHECKPOINT_ENGINE_FULL_REPLACE = 16,
  CHECKPOINT_ENGINE_RESIZE_FAILURE = 17,
  CHECKPOINT_ENGINE_RESIZE = 18,
  CHECKPOINT_ENGINE_CONNECTION = 19,
  CHECKPOINT_ENGINE_FIRMWARE = 20,
  CHECKPOINT_ENGINE_VELK_DRYRUN = 21,
} checkpoint_engine_kind_t;

typedef struct checkpoint_block_s checkpoint_block_s;
struct checkpoint_block_s {
  void (*invoke)(const checkpoint_block_s* self);
};
typedef const checkpoint_block_s* checkpoint_block_t;

typedef struct {
  uint32_t id;
  const char* name;  // NULL ends the table
  checkpoint_block_t block;
  uint8_t repeatable;
  int32_t retries;  // immediate retries after a failure
  uint32_t reserved[2];
} checkpoint_step_t;

typedef struct checkpoint_engine_s checkpoint_engine_t;

checkpoint_engine_t* checkpoint_engine_init(checkpoint_purpose_t purpose,
                                            checkpoint_engine_kind_t kind, int host_socket);
void checkpoint_engine_recorder_path(const char* directory);
void checkpoint_engine_perform(checkpoint_engine_t* engine, const checkpoint_step_t* steps,
                               int* status, YkErrorRef* error);
void checkpoint_engine_free(checkpoint_engine_t* engine);
int checkpoint_is_after_nvram_init(void);

bool checkpoint_closure_is_reboot_retry(checkpoint_engine_t* closure);
void checkpoint_closure_point_of_no_return(checkpoint_engine_t* closure);
void checkpoint_closure_terminate(checkpoint_engine_t* closure);
void checkpoint_closure_warning(checkpoint_engine_t* closure, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// ---- NVRAM (storage/nvram.h) ----
// Changes run "/usr/sbin/nvram" one at a time on the daemon's NVRAM queue and are shadowed.

bool tolvar_set_NVRAM_variable(YkStringRef name, YkStringRef value, YkErrorRef* error);
bool tolvar_set_NVRAM_variable_sync(YkStringRef name, YkStringRef value, YkErrorRef* error,
                                    bool sync);
bool tolvar_set_NVRAM_shadow_limit(YkStringRef name, YkStringRef value, YkErrorRef* error,
                                   bool sync, bool shadow_only, YkIndex limit);
bool tolvar_delete_NVRAM_variable(YkStringRef name, YkErrorRef* error);
// The caller owns the value; NULL when absent.
YkTypeRef tolvar_copy_NVRAM_variable(YkStringRef name, YkErrorRef* error);
bool tolvar_set_NVRAM_persistent_path(YkStringRef path);
void tolvar_dump_NVRAM_file(void);

// ---- Storage media and mounting (storage/storage.h) ----

bool tolvar_get_velk_container_device_node(char* buffer, size_t size);
bool tolvar_get_system_partition_device_node(char* buffer, size_t size);
bool tolvar_get_data_partition_device_node(char* buffer, size_t size);
bool tolvar_get_update_partition_device_node(char* buffer, size_t size);
bool tolvar_get_baseband_data_partition_device_node(char* buffer, size_t size);

bool tolvar_probe_media(YkErrorRef* error);
int tolvar_wait_for_internal_media(void);

int tolvar_mount_filesystem_no_fsck_opt_err(const char* device, const char* mount_point,
                                            bool read_only, YkErrorRef* error);
int tolvar_unmount_filesystem(const char* mount_point);

// ---- Device services (storage/device_services.h) ----

// Rolls the media key of the data partition on a Vomo-formatted device (0 when there is
// nothing to do or it was done, -1 or an NVRAM error code on failure) and records the data
// partition in "enable-rolld-dev1".
int tolvar_roll_media_keys(void);
bool vsk_nand_set_writable(void);
bool dump_panic_logs(const char* root, YkErrorRef* error);
int tolvar_reprobe_device_path(const char* block_device, YkErrorRef* error);

// ---- The file-system table (storage/fstab.h) ----

bool tolvar_update_fstab_with_additional_devnodes(
    const char* fstab_path, const char* system_devnode, const char* data_devnode,
    YkArrayRef additional_devnodes, YkArrayRef additional_mount_points, int additional_count,
    int make_root_writable, YkErrorRef* error);

// ---- The read-write RAM disk (ramdisk.h) ----

int tolvar_create_readwrite_ramdisk(void);

// ---- Conversion statistics (conversion_metrics.h) ----

bool tolvar_sync_conversion_metrics_nvram(void);

// ---- The boot ticket (boot/ticket.h) ----

typedef YkDataRef (*tolvar_ticket_copy_callback_t)(void* context);

bool tolvar_ticket_update(void* unused, tolvar_ticket_copy_callback_t copy_ticket, void* context,
                          YkErrorRef* error);
// Installs the ticket as "<root>/System/Library/Caches/sigpass.der" (when that directory
// exists; without a ticket or directory, succeeds and writes nothing).
bool tolvar_ticket_write(const char* root, YkErrorRef* error);

// ---- The secure co-processor's operating system (boot/ossel_load.h) ----

bool tolvar_load_ossel_os_from_filesystem(YkDictionaryRef options, const char* firmware_path,
                                          YkErrorRef* error);

// ---- The progress display (display/display.h) ----
// No failure but that of tolvar_display_set_aux_image_path reaches the caller.

void tolvar_display_set_progress(int32_t percent);
void tolvar_display_set_granular_progress(double percent);
int32_t tolvar_display_get_num_progress_segments(void);
void tolvar_display_set_minimum_progress_blink(double minimum);
bool tolvar_display_set_aux_image_path(YkStringRef path, YkErrorRef* error);

// ---- Firmware updates (firmware/firmware_update.h) ----

// Second table: copy updater response (updater name, the updater's query, pointer to
// {context, loop number}, out error) returning a dictionary the caller releases.
typedef struct {
  YkDictionaryRef (*copy_updater_response)(const char* updater_name, YkDictionaryRef query,
                                           void* context_and_loop, YkErrorRef* error);
} tolvar_firmware_update_callbacks2_t;

// The caller's callbacks; each receives the caller's opaque context last. Copy callbacks
// hand over one reference that the updater releases.
typedef struct {
  void* unused;
  void (*progress)(uint32_t kind, int32_t percent, void* context);
  YkDataRef (*copy_bootloader_image)(void* context);
  YkTypeRef (*copy_firmware_images)(void* context);  // array of data or name -> data
  YkDataRef (*copy_baseband_firmware)(YkDictionaryRef query, void* context);
  void (*baseband_stage_result)(bool success, YkDictionaryRef output, YkErrorRef error,
                                void* context);
  YkDataRef (*copy_ossel_image)(void* context);
  YkDictionaryRef (*copy_zuk_images)(void* context);
  const tolvar_firmware_update_callbacks2_t* more;
} tolvar_firmware_update_callbacks_t;

bool tolvar_update_device_firmware(YkDictionaryRef options,
                                   const tolvar_firmware_update_callbacks_t* callbacks,
                                   void* context, YkErrorRef* error);
void tolvar_update_set_checkpoint_path(YkStringRef directory);
YkStringRef tolvar_update_get_checkpoint_path(void);

// Option keys (constant strings holding the key texts).
extern const YkStringRef TOLVAR_UPDATE_OPT_TZ0REQUIRED_CAPACITY;
extern const YkStringRef TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTIONS;
extern const YkStringRef TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_SYSTEM_ROOT;
extern const YkStringRef TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_DATA_ROOT;
extern const YkStringRef TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_BASEBAND_DATA_ROOT;

// ---- Baseband queries (firmware/baseband.h) ----
// Asked once per process; without a baseband they answer false, false and 0. The error slot
// receives the query's error without a new reference (it lives for the process).

bool tolvar_baseband_update_requires_system_filesystem(YkErrorRef* error);
bool tolvar_baseband_update_requires_data_filesystem(void);
uint32_t tolvar_baseband_update_required_baseband_data_filesystem_size(YkErrorRef* error);

#ifdef __cplusplus
}

namespace tolvar {

// Program paths of the tools the storage services run (storage/storage.h).
constexpr const char kVelkVerify[] = "/System/Library/Filesystems/velk.fs/velkverify";
constexpr const char kVelkMigrate[] = "/System/Library/Filesystems/velk.fs/velkmigrate";
constexpr const char kPlusVerify[] = "/sbin/plusverify";
constexpr const char kPlusMake[] = "/sbin/plusmake";
constexpr const char kMountTool[] = "/sbin/mount";

}  // namespace tolvar
#endif
