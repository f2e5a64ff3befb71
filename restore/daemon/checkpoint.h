// The checkpoint engine's interface.
//
// The engine runs step tables: ordered rows {id, name, block, repeatable, retries, two zero
// words}; a row whose name is NULL ends the table (the first row always runs). Before and
// after each step it writes a record. A block reports failure by writing a non-zero value
// into the caller's status word (whose address the caller passes to
// checkpoint_engine_perform) and may store an error object into the caller's error slot.
// Before an immediate retry the status word is put back to its value on entry; only the
// last failure of a row is a FAILURE. The engine never clears or releases the error slot.
//
// A block is a pointer to a closure object whose first member is its invoke function; the
// caller embeds that header in its own context (tolvar::StepBlock below does it for C++).
//
// Misuse (NULL engine, a closure call outside a step, perform inside a step) is logged as
// "CHECKPOINT_INTERNAL_ERROR(%s): ..." and ignored. All names are exported with C linkage;
// plug-ins bind them from the executable.
//
// The engine built into the daemon now records every event in the restore log, one
// history line each; NVRAM variables, the history file and the fault simulator come with
// the full engine, behind this same interface.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/plist/yk_base.h"
#include "platform/plist/yk_collections.h"

#ifdef __cplusplus
extern "C" {
#endif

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

typedef enum {
  CHECKPOINT_EVENT_GENERAL = 0,
  CHECKPOINT_EVENT_MONITOR = 1,
  CHECKPOINT_EVENT_NOTICE = 2,
  CHECKPOINT_EVENT_BEGIN = 3,
  CHECKPOINT_EVENT_IMMED_RETRY = 4,
  CHECKPOINT_EVENT_END = 5,
  CHECKPOINT_EVENT_WARNING = 6,
  CHECKPOINT_EVENT_FAILURE = 7,
  CHECKPOINT_EVENT_TERMINATED = 8,
  CHECKPOINT_EVENT_SHUTDOWN = 22,
  CHECKPOINT_EVENT_FINISHED_ENGINES = 23,
  CHECKPOINT_EVENT_FINAL_MONITOR = 24,
  CHECKPOINT_EVENT_PROGRESS = 25,
  CHECKPOINT_EVENT_ANOMALY = 26,
  CHECKPOINT_EVENT_INFO = 27,
} checkpoint_event_t;

typedef enum {
  CHECKPOINT_MONITOR_GENERAL = 0,
  CHECKPOINT_MONITOR_FORK = 1,
  CHECKPOINT_MONITOR_WAITPID = 2,
  CHECKPOINT_MONITOR_SIGNAL = 3,
  CHECKPOINT_MONITOR_EXIT = 4,
  CHECKPOINT_MONITOR_ABNORMAL = 5,
  CHECKPOINT_MONITOR_STALLED = 6,
} checkpoint_monitor_failure_t;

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
void checkpoint_engine_examine_options(YkDictionaryRef options);
void checkpoint_engine_recorder_path(const char* directory);
void checkpoint_engine_perform(checkpoint_engine_t* engine, const checkpoint_step_t* steps,
                               int* status, YkErrorRef* error);
void checkpoint_engine_free(checkpoint_engine_t* engine);
void checkpoint_engine_notice(checkpoint_engine_kind_t kind, int value, const char* text);
void checkpoint_engine_finished_result(int status);
int checkpoint_is_after_nvram_init(void);

const checkpoint_step_t* checkpoint_closure_get_step_desc(checkpoint_engine_t* closure);
bool checkpoint_closure_supports_reboot_retry(checkpoint_engine_t* closure);
bool checkpoint_closure_is_reboot_retry(checkpoint_engine_t* closure);
void checkpoint_closure_nvram_available(checkpoint_engine_t* closure);
void checkpoint_closure_point_of_no_return(checkpoint_engine_t* closure);
void checkpoint_closure_partition_mounted(checkpoint_engine_t* closure, const char* partition,
                                          const char* mount_point);
void checkpoint_closure_partition_unmounting(checkpoint_engine_t* closure, const char* partition,
                                             const char* mount_point);
void checkpoint_closure_terminate(checkpoint_engine_t* closure);
void checkpoint_closure_info(checkpoint_engine_t* closure, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void checkpoint_closure_warning(checkpoint_engine_t* closure, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void checkpoint_closure_shutdown(checkpoint_engine_t* closure, const char* message);

void checkpoint_monitor_init(checkpoint_purpose_t purpose);
void checkpoint_monitor_recorder_path(const char* directory);
void checkpoint_monitor_step(uint32_t id, const char* name, int status, YkErrorRef error);
void checkpoint_monitor_engine_failure(checkpoint_monitor_failure_t kind, int code);
int checkpoint_monitor_success(void);
void checkpoint_monitor_final_result(void);

#ifdef __cplusplus
}

#include <utility>

namespace tolvar {

// A block for a step row made from any callable: StepBlock b([&] { ... }); row.block = &b;
template <typename F>
struct StepBlock : checkpoint_block_s {
  explicit StepBlock(F f) : checkpoint_block_s{&Invoke}, fn(std::move(f)) {}
  static void Invoke(const checkpoint_block_s* self) { static_cast<const StepBlock*>(self)->fn(); }
  F fn;
};

}  // namespace tolvar
#endif
