// The checkpoint chassis: the per-process control context shared by every engine (ENGINE
// role, provider 2, created once and never freed) or used by the daemon's parent process
// (MONITOR role, provider 1, one thread, no lock).
//
// The chassis owns the purpose, the typed store of the 42 checkpoint NVRAM variables and
// the two collections read back from NVRAM, the outcome state and the reboot-retry flags,
// the history of records and the recorder that writes the history file, and the fault
// simulator's settings. The functions below are the engine's internal operations; unless a
// comment says otherwise each runs with the chassis lock held (ENGINE) or on the monitor's
// thread (MONITOR). Lock order: chassis lock, then recorder lock, then the log's locks.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "restore/daemon/checkpoint/checkpoint.h"

constexpr int kCheckpointVarCount = 42;

// Variable ids of the table.
enum : uint32_t {
  kVarUnused = 0,
  kVarAutoBoot = 1,
  kVarBootCommand = 2,
  kVarUpgradeRetry = 3,
  kVarUuid = 4,
  kVarOutcome = 5,
  kVarRetryEnabled = 6,
  kVarRetryZone = 7,
  kVarAnomalies = 8,
  kVarChildFailures = 9,
  kVarStepMonitor = 10,
  kVarStepIds = 11,
  kVarStepNames = 12,
  kVarStepResults = 13,
  kVarStepWarnings = 14,
  kVarStepCodes = 15,
  kVarStepDomains = 16,
  kVarStepError = 17,
  kVarStepUptime = 18,
  kVarStepBattery = 19,
  kVarStepPower = 20,
  kVarStepProgress = 21,
  kVarRetryMonitor = 22,
  kVarRetryIds = 23,
  kVarRetryNames = 24,
  kVarPerformShutdown = 34,
  kVarSimCommand = 35,
  kVarSimRepeat = 36,
  kVarSimStep = 37,
  kVarSimRetryCommand = 38,
  kVarSimRetryRepeat = 39,
  kVarSimRetryStep = 40,
  kVarSimLateNvram = 41,
};

typedef struct {
  const char* restore_name;
  const char* update_name;
  uint32_t retry_slot;
  uint32_t type;
  uint32_t boot_class;
  uint32_t shadow_only;
} checkpoint_nvram_var_t;

extern const checkpoint_nvram_var_t kCheckpointVars[kCheckpointVarCount];

// One typed value of the store (only the members of the row's type are used).
struct CheckpointSlot {
  bool dirty = false;
  bool has_value = false;  // false for a type the table does not know
  uint32_t type = 0;
  std::optional<std::string> str;             // 1, and the string of 2
  uint32_t key = 0;                           // 2
  long lval = 0;                              // 3
  std::optional<std::string> initial, retry;  // 4
  struct Pair {
    uint32_t key = 0;
    std::optional<std::string> s;
    int32_t v = 0;
  } pairs[8];  // 5, 6
  struct Row {
    uint32_t key = 0;
    std::optional<std::string> s[8];
    int32_t v[8] = {};
    bool present[8] = {};
  } rows[8];  // 7, 8
};

struct CheckpointCollection {
  int kind = 0;  // 1 Pre-existing, 2 Post-engines
  bool collected = false;
  std::optional<std::string> values[kCheckpointVarCount];
};

struct checkpoint_record_s {
  checkpoint_event_t event;
  int64_t time;
  int64_t tv_sec;
  int64_t tv_usec;
  int pid, ppid;
  int kind;
  int host_socket;
  uint32_t step_id;
  std::string text;
  int attempt;
  int status;
  YkErrorRef error;  // retained
  uint32_t tag;
  double progress;
  ~checkpoint_record_s();
};

// Who uses a chassis: nobody yet, the daemon's parent process (MONITOR: one thread, no
// lock, no recorder thread) or the engine of the server process (ENGINE).
enum CheckpointProvider : int {
  kCheckpointProviderNone = 0,
  kCheckpointProviderMonitor = 1,
  kCheckpointProviderEngine = 2,
};

// The recorder's state; see checkpoint_recorder.cc.
struct CheckpointRecorder {
  std::mutex lock;  // ENGINE only
  bool wake_pending = false;
  struct {
    CheckpointProvider provider = kCheckpointProviderNone;
    int purpose = 0;
    std::string directory;
    bool pending = false;
  } request;
  CheckpointProvider provider = kCheckpointProviderNone;
  int purpose = 0;
  std::string directory;
  bool open_requested = false, close_requested = false, finish_requested = false;
  bool closing = false, open = false;
  int fd = -1;
  std::deque<std::string> outbound;
  std::deque<std::string> write_queue;
  // Wake and drained semaphores.
  std::mutex sem_lock;
  std::condition_variable sem_cv;
  unsigned wake_count = 0;
  bool drained = false;
  std::thread thread;
  bool thread_created = false;
};

enum CheckpointAccess { kAccessUnchecked = 0, kAccessAvailable = 1, kAccessUnavailable = 2 };

struct checkpoint_chassis_s {
  CheckpointProvider provider = kCheckpointProviderNone;
  checkpoint_purpose_t purpose = UNKNOWN;
  std::mutex lock;
  int host_socket = 0;
  bool host_wants_messages = false;

  // Variable store (checkpoint_vars.cc).
  CheckpointSlot slots[kCheckpointVarCount];
  // Text of each variable as last written to NVRAM; a flush skips an unchanged value.
  std::optional<std::string> written[kCheckpointVarCount];
  bool sync_pending = false;
  std::string sync_reason;
  uint32_t begin_count = 0;
  uint32_t lost_count = 0;
  CheckpointCollection pre, post;

  // Outcome (checkpoint_outcome.cc).
  int previous_outcome = 0, outcome = 0;
  bool reboot_retry_enabled = false, no_return_crossed = false, retry_pending = false;
  bool reboot_retry = false, retry_done = false, previous_success = false;
  bool first_failure_seen = false, perform_shutdown = false;
  bool nonce_clearable = false, nonce_consumed = false;
  int access = kAccessUnchecked;
  bool recheck_after_step = true;
  bool first_available_handled = false;
  bool late_checked = false, late_active = false;
  unsigned anomaly_count = 0;

  // Monitor role (checkpoint_monitor.cc).
  bool child_failed = false;
  int failure_kind = 0;
  int failure_code = 0;
  bool decided = false;

  // Fault simulator (checkpoint_sim.cc).
  bool sim_configured = false;
  int sim_command = 0;
  bool sim_before = false;
  std::string sim_word;
  std::string sim_step;
  int sim_repeat = 0;

  // History and recorder (checkpoint_record.cc, checkpoint_recorder.cc).
  std::deque<std::unique_ptr<checkpoint_record_s>> history;
  CheckpointRecorder recorder;
};
typedef checkpoint_chassis_s checkpoint_chassis_t;

// Names tables.
const char* checkpoint_purpose_name(int purpose);
const char* checkpoint_kind_name(int kind);
const char* checkpoint_event_name(int event);
const char* checkpoint_failure_name(int kind);
const char* checkpoint_outcome_name(int outcome);
const char* checkpoint_zone_name(int zone);

// "CHECKPOINT_INTERNAL_ERROR(fn): " followed by the formatted message.
void checkpoint_internal_error(const char* fn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The process's chassis: the ENGINE one when it exists, else the MONITOR one (NULL when
// neither). checkpoint_engine_chassis creates the ENGINE chassis once.
checkpoint_chassis_t* checkpoint_engine_chassis_get(void);
checkpoint_chassis_t* checkpoint_monitor_chassis_get(void);
checkpoint_chassis_t* checkpoint_current_chassis(void);
void checkpoint_access_obtain(checkpoint_chassis_t* chassis);
void checkpoint_access_yield(checkpoint_chassis_t* chassis);

// Variables (checkpoint_vars.cc).
uint32_t checkpoint_nvram_adjust_id(checkpoint_chassis_t* c, uint32_t id);
const char* checkpoint_get_nvram_name(checkpoint_chassis_t* c, uint32_t id);
void checkpoint_init_alloc_context(checkpoint_chassis_t* c);
void checkpoint_nvram_store_string(checkpoint_chassis_t* c, uint32_t id, const char* text);
void checkpoint_nvram_store_by_id(checkpoint_chassis_t* c, uint32_t id, uint32_t key,
                                  const char* text);
void checkpoint_nvram_store_long(checkpoint_chassis_t* c, uint32_t id, long value);
void checkpoint_nvram_store_by_id_int(checkpoint_chassis_t* c, uint32_t id, uint32_t key,
                                      int32_t value);
void checkpoint_nvram_store_by_id_try_int(checkpoint_chassis_t* c, uint32_t id, uint32_t key,
                                          int index, int32_t value);
void checkpoint_nvram_store_by_id_try(checkpoint_chassis_t* c, uint32_t id, uint32_t key, int index,
                                      const char* text);
void checkpoint_nvram_store_by_boot(checkpoint_chassis_t* c, int which, const char* text);
void checkpoint_nvram_remove(checkpoint_chassis_t* c, uint32_t id, uint32_t key);
// The text form of a variable (after retry adjustment); nullopt when it has none.
std::optional<std::string> checkpoint_nvram_format(checkpoint_chassis_t* c, uint32_t id);
bool checkpoint_nvram_delete_var(checkpoint_chassis_t* c, uint32_t id, bool boot_allowed,
                                 bool quiet);
// Deletes a variable through the NVRAM service; skipped (true) when there is nothing to
// delete: absent from NVRAM, never given to the service by this process, no shadow file.
bool checkpoint_delete_nvram_name(const char* name);
void checkpoint_nvram_delete_empty_dict(checkpoint_chassis_t* c, uint32_t id,
                                        CheckpointCollection* collection);
void checkpoint_nvram_collect_var(checkpoint_chassis_t* c, CheckpointCollection* collection,
                                  uint32_t id);
void checkpoint_nvram_collect(checkpoint_chassis_t* c, CheckpointCollection* collection);
void checkpoint_nvram_flush(checkpoint_chassis_t* c);
void checkpoint_request_sync(checkpoint_chassis_t* c, const char* reason);
// Sets a string variable and marks it dirty (type 1 rows).
void checkpoint_set_var(checkpoint_chassis_t* c, uint32_t id, const char* text);
// A collected value (NULL when absent).
const char* checkpoint_collected(const CheckpointCollection* collection, uint32_t id);
// The bounded list: "{" elements joined by ";" as long as the text stays within 127
// characters, then "}".
std::string checkpoint_bounded_list(const std::vector<std::string>& elements);
// The error and its underlying errors as "[n]LD(..)|D(..)..." (at most 242 characters).
std::string checkpoint_error_description(YkErrorRef error);

// Records (checkpoint_record.cc).
checkpoint_record_s* checkpoint_record(checkpoint_chassis_t* c, checkpoint_event_t event, int kind,
                                       int host_socket, uint32_t step_id, const char* text,
                                       int attempt, int status, YkErrorRef error);
std::string checkpoint_history_line(checkpoint_chassis_t* c, const checkpoint_record_s* r);
void checkpoint_notice(checkpoint_chassis_t* c, uint32_t id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void checkpoint_consume_ap_nonce(checkpoint_chassis_t* c);

// Recorder (checkpoint_recorder.cc).
void checkpoint_recorder_configure(checkpoint_chassis_t* c, const char* directory);
void checkpoint_recorder_chassis_wake(checkpoint_chassis_t* c);
void checkpoint_recorder_monitor_activate(checkpoint_chassis_t* c);
void checkpoint_recorder_finish(checkpoint_chassis_t* c);
int checkpoint_recorder_create_thread(checkpoint_chassis_t* c);
// Waits up to `ms` device milliseconds for the recorder thread to drain; true when it did.
bool checkpoint_recorder_wait_drained(checkpoint_chassis_t* c, int64_t ms);
void checkpoint_recorder_push(checkpoint_chassis_t* c, const std::string& line);

// Outcome (checkpoint_outcome.cc).
bool checkpoint_nvram_access(checkpoint_chassis_t* c, bool recheck, bool quiet);
void checkpoint_outcome_transition(checkpoint_chassis_t* c, int zone);
void checkpoint_presume_outcome(checkpoint_chassis_t* c, bool available);
void checkpoint_anomaly(checkpoint_chassis_t* c, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void checkpoint_point_of_no_return(checkpoint_chassis_t* c);
// Outcome attributes: owner (1 monitor, 2 engine) and flags.
struct CheckpointOutcomeAttrs {
  int owner;
  bool no_return, retry, retry_possible, success;
};
CheckpointOutcomeAttrs checkpoint_get_outcome_attributes(int outcome);
// The outcome value of a name; 0 for a name not in the table.
int checkpoint_outcome_from_name(const char* name);
// The transition table's cell: the new outcome, or -1 for a blank cell.
int checkpoint_outcome_next(int current, int zone);

// Simulator (checkpoint_sim.cc). Called without the chassis lock.
enum CheckpointSimPhase { kSimBefore = 0, kSimAfter = 1 };
bool checkpoint_simulator_action(checkpoint_chassis_t* c, const checkpoint_step_t* step, int phase,
                                 int* status, YkErrorRef* error);
// Called with the lock held, at the first moment NVRAM is writable (late NVRAM).
bool checkpoint_sim_late_nvram_check(checkpoint_chassis_t* c);
void checkpoint_sim_end_late_nvram(checkpoint_chassis_t* c);

// The device service the engine uses to clear the boot nonce.
extern "C" int tolvar_clear_ap_nonce(YkErrorRef* error);

namespace tolvar {
// printf into a std::string (empty when formatting fails); the record and variable texts
// of the checkpoint code are built with it.
std::string CheckpointFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test hook: forgets the process's chassis (ENGINE and MONITOR), stopping the recorder
// thread first, so that a test can start over with another purpose.
void ResetCheckpointForTest();
void ResetMonitorChassisForTest();
// In a child just forked from a process with a chassis: drops (and leaks) the parent's
// ENGINE and MONITOR chassis, whose recorder thread and lock holders did not come along, so
// that the child starts its own.
void ForgetCheckpointStateAfterFork();
void ForgetMonitorChassisAfterFork();
// Test hook: counts of NVRAM set operations issued by flushes and of deletions handed to the
// NVRAM service since the process started.
struct CheckpointFlushStats {
  uint64_t nvram_writes;
  uint64_t deletes;
};
CheckpointFlushStats CheckpointFlushStatsForTest();
}  // namespace tolvar
