// The checkpoint engine's interface.
//
// The engine runs step tables: ordered rows {id, name, block, repeatable, retries, two zero
// words}; a row whose name is NULL ends the table (the first row always runs). Before and
// after each step it writes a record. A block reports failure by writing a non-zero value
// into the caller's status word (whose address the caller passes to
// checkpoint_engine_perform) and may store an error object into the caller's error slot.
// Before an immediate retry the status word is put back to its value on entry; only the
// last failure of a row is a FAILURE. The engine never clears or releases the error slot
// (only the fault simulator's ERROR command replaces its content, releasing what it held).
//
// A block is a pointer to a closure object whose first member is its invoke function; the
// caller embeds that header in its own context (tolvar::StepBlock below does it for C++).
//
// Misuse (NULL engine, a closure call outside a step, perform inside a step) is logged as
// "CHECKPOINT_INTERNAL_ERROR(%s): ..." and ignored. All names are exported with C linkage;
// plug-ins bind them from the executable.
//
// Every record goes to the restore log as one history line, updates the typed store of
// checkpoint NVRAM variables (flushed through the NVRAM service, unchanged values never
// rewritten) and is appended by the recorder to the history file
// "<directory>/checkpoint/<ota|restore>_<patch|perform|monitor>.txt" once a directory is
// given. The outcome of a run and the reboot retry of an update live in NVRAM across
// boots; the fault simulator acts on NVRAM variables set by testers. The internal state is
// described in checkpoint_chassis.h.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/plist/yk_base.h"
#include "platform/plist/yk_collections.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The purposes, engine kinds, step rows and blocks, and the calls plug-ins make (init,
// recorder path, perform, free, the NVRAM-init test and the closure's reboot-retry test, point
// of no return, terminate and warning) are declared in restore/plugin_host.h.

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
  CHECKPOINT_EVENT_SIM_SKIP = 9,
  CHECKPOINT_EVENT_SIM_ERROR = 10,
  CHECKPOINT_EVENT_SIM_ABORT = 11,
  CHECKPOINT_EVENT_SIM_EXIT = 12,
  CHECKPOINT_EVENT_SIM_HARD = 13,
  CHECKPOINT_EVENT_SIM_SIGNAL = 14,
  CHECKPOINT_EVENT_SIM_SPIN = 15,
  CHECKPOINT_EVENT_SIM_HANG = 16,
  CHECKPOINT_EVENT_SIM_REBOOT = 17,
  CHECKPOINT_EVENT_SIM_PANIC = 18,
  CHECKPOINT_EVENT_SIM_PAUSE = 19,
  CHECKPOINT_EVENT_SIM_RESUME = 20,
  CHECKPOINT_EVENT_SIM_TRAP = 21,
} checkpoint_sim_event_t;

// Events fed to the outcome machine.
typedef enum {
  CHECKPOINT_ZONE_UNKNOWN = 0,
  CHECKPOINT_ZONE_START = 1,
  CHECKPOINT_ZONE_NVRAM_PREVIOUS = 2,
  CHECKPOINT_ZONE_NVRAM_NO_RETURN = 3,
  CHECKPOINT_ZONE_POINT_OF_NO_RETURN = 4,
  CHECKPOINT_ZONE_SUCCESS = 5,
  CHECKPOINT_ZONE_SUCCESS_ON_RETRY = 6,
  CHECKPOINT_ZONE_REBOOT_RETRY = 7,
  CHECKPOINT_ZONE_NO_REBOOT_RETRY = 8,
  CHECKPOINT_ZONE_DONE_REBOOT_RETRY = 9,
  CHECKPOINT_ZONE_FAILED = 10,
} checkpoint_retry_zone_t;

// Outcomes; the outcome variable holds the name ("initial_engine", ...).
typedef enum {
  CHECKPOINT_OUTCOME_UNKNOWN = 0,
  CHECKPOINT_OUTCOME_PRESUMED_INITIAL_MONITOR = 1,
  CHECKPOINT_OUTCOME_PRESUMED_INITIAL_MONITOR_NO_RETURN = 2,
  CHECKPOINT_OUTCOME_PRESUMED_INITIAL_ENGINE = 3,
  CHECKPOINT_OUTCOME_PRESUMED_INITIAL_ENGINE_NO_RETURN = 4,
  CHECKPOINT_OUTCOME_INITIAL_MONITOR = 5,
  CHECKPOINT_OUTCOME_INITIAL_MONITOR_NO_RETURN = 6,
  CHECKPOINT_OUTCOME_INITIAL_ENGINE = 7,
  CHECKPOINT_OUTCOME_INITIAL_ENGINE_NO_RETURN = 8,
  CHECKPOINT_OUTCOME_INITIAL_ENGINE_SUCCESS = 9,
  CHECKPOINT_OUTCOME_INITIAL_ENGINE_FAILURE = 10,
  CHECKPOINT_OUTCOME_INITIAL_ENGINE_FAILURE_NO_RETURN = 11,
  CHECKPOINT_OUTCOME_INITIAL_MONITOR_REBOOT = 12,
  CHECKPOINT_OUTCOME_INITIAL_MONITOR_REBOOT_NO_RETURN = 13,
  CHECKPOINT_OUTCOME_RETRY_MONITOR = 14,
  CHECKPOINT_OUTCOME_RETRY_MONITOR_NO_RETURN = 15,
  CHECKPOINT_OUTCOME_RETRY_ENGINE = 16,
  CHECKPOINT_OUTCOME_RETRY_ENGINE_NO_RETURN = 17,
  CHECKPOINT_OUTCOME_RETRY_ENGINE_AGAIN_NO_RETURN = 18,
  CHECKPOINT_OUTCOME_RETRY_ENGINE_SUCCESS = 19,
  CHECKPOINT_OUTCOME_RETRY_ENGINE_FAILURE = 20,
  CHECKPOINT_OUTCOME_RETRY_ENGINE_FAILURE_NO_RETURN = 21,
  CHECKPOINT_OUTCOME_SUCCESS = 22,
  CHECKPOINT_OUTCOME_SUCCESS_ON_REBOOT_RETRY = 23,
  CHECKPOINT_OUTCOME_BACK_TO_ORIGINAL_OS = 24,
  CHECKPOINT_OUTCOME_BACK_TO_ORIGINAL_OS_ON_REBOOT_RETRY = 25,
  CHECKPOINT_OUTCOME_RECOVERY_MODE = 26,
  CHECKPOINT_OUTCOME_RECOVERY_MODE_ON_REBOOT_RETRY = 27,
} checkpoint_outcome_t;

typedef enum {
  CHECKPOINT_MONITOR_GENERAL = 0,
  CHECKPOINT_MONITOR_FORK = 1,
  CHECKPOINT_MONITOR_WAITPID = 2,
  CHECKPOINT_MONITOR_SIGNAL = 3,
  CHECKPOINT_MONITOR_EXIT = 4,
  CHECKPOINT_MONITOR_ABNORMAL = 5,
  CHECKPOINT_MONITOR_STALLED = 6,
} checkpoint_monitor_failure_t;

void checkpoint_engine_examine_options(YkDictionaryRef options);
void checkpoint_engine_notice(checkpoint_engine_kind_t kind, int value, const char* text);
void checkpoint_engine_finished_result(int status);
// Deletes every checkpoint variable of the purpose except the boot-control ones.
void checkpoint_recovered_clear(checkpoint_purpose_t purpose);

// Keys of the checkpoint host message ("MsgType" = TOLVAR_MSG_TYPE_CHECKPOINT).
extern const YkStringRef TOLVAR_MSG_TYPE_CHECKPOINT;  // "CheckpointMsg"
extern const YkStringRef TOLVAR_CHECKPOINT_ID;        // "CHECKPOINT_ID"
extern const YkStringRef TOLVAR_CHECKPOINT_RESULT;    // "CHECKPOINT_RESULT"
extern const YkStringRef TOLVAR_CHECKPOINT_ERROR;     // "CHECKPOINT_ERROR"
extern const YkStringRef TOLVAR_CHECKPOINT_WARNING;   // "CHECKPOINT_WARNING"
extern const YkStringRef TOLVAR_CHECKPOINT_INFO;      // "CHECKPOINT_INFO"

const checkpoint_step_t* checkpoint_closure_get_step_desc(checkpoint_engine_t* closure);
bool checkpoint_closure_supports_reboot_retry(checkpoint_engine_t* closure);
void checkpoint_closure_nvram_available(checkpoint_engine_t* closure);
void checkpoint_closure_partition_mounted(checkpoint_engine_t* closure, const char* partition,
                                          const char* mount_point);
void checkpoint_closure_partition_unmounting(checkpoint_engine_t* closure, const char* partition,
                                             const char* mount_point);
void checkpoint_closure_info(checkpoint_engine_t* closure, const char* format, ...)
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
