// The daemon's self-test plug-in. See unit_test_plugin.h.
//
// The checkpoint category runs each case the way the daemon runs itself: the test process
// forks a monitor process, which forks the engine process that runs the case's tables. The
// monitor decides like the daemon's parent, checks the NVRAM variables the phase left and
// records its final result; the test process then checks the monitor's exit, the history
// files under "/mnt5/checkpoint" and the outcome variable.
#include "restore/daemon/unit_test_plugin.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/exec.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "restore/daemon/host/protocol.h"
#include "restore/daemon/ramdisk.h"
#include "restore/daemon/storage/nvram.h"
#include "restore/daemon/storage/storage.h"

using orv::yk::adopt;
using orv::yk::Ref;

namespace {

constexpr const char* kPluginName = "unit_test";
constexpr const char* kUuid = "AAAAAAAA-1111-BBBB-2222-CCCCCCCCCCCC";
constexpr const char* kRamdisk = "/mnt5";
constexpr int kModeCount = 6;
constexpr int kStatusFail = 192;

// Exit codes of the monitor process.
enum MonitorExit {
  kMonitorSuccess = 0,
  kMonitorFailure = 1,
  kMonitorShutdown = 2,
  kMonitorNvramMismatch = 3,
  kMonitorHarness = 4
};

#define UT_LOG(fmt, ...) tolvar_log_msg("\nUNIT TEST(%s) : " fmt "\n", kPluginName, ##__VA_ARGS__)

// ---------------------------------------------------------------------------------------
// Categories.

typedef int (*test_function_t)(const char* category, int number, std::string* description,
                               bool* more);

int BaselineTest(const char* category, int number, std::string* description, bool* more) {
  char text[160];
  if (strcmp(category, "unit_test_baseline") != 0) {
    snprintf(text, sizeof text, "sample_test #%d: invalid category: %s", number, category);
    *description = text;
    return 1;
  }
  if (number == 1) {
    *more = true;
    return 0;
  }
  if (number == 2) return 0;
  snprintf(text, sizeof text, "sample_test #%d: invalid test number", number);
  *description = text;
  return 2;
}

int RebootTest(const char* category, int number, std::string* description, bool*) {
  if (number == 1) {
    tolvar_log_msg(
        "\nUNIT TEST(%s) : {test #%d: %s} reboot test no-op (not executed when performing "
        "multiple tests)\n",
        kPluginName, number, category);
    return 0;
  }
  if (number == 2) {
    const char* argv[] = {"/sbin/reboot", nullptr};
    return tolvar_execute_command(argv);
  }
  char text[64];
  snprintf(text, sizeof text, "reboot test #%d: invalid", number);
  *description = text;
  return 1;
}

int CheckpointTest(const char* category, int number, std::string* description, bool* more);

struct Category {
  const char* name;
  test_function_t fn;
};

const Category kCategories[] = {
    {"unit_test_baseline", BaselineTest},
    {"unit_test_checkpoint", CheckpointTest},
    {"unit_test_reboot", RebootTest},
};
constexpr int kCategoryCount = sizeof(kCategories) / sizeof(kCategories[0]);

// ---------------------------------------------------------------------------------------
// Checkpoint cases.

const char* const kModeNames[] = {"UNKNOWN",
                                  "RESTORE",
                                  "OTA(BEFORE_PONR)",
                                  "OTA(CROSSING_PONR)",
                                  "OTA(RETRY_DISABLED)",
                                  "OTA(RETRY_FAILS)",
                                  "OTA(RETRY_SUCCEEDS)"};
const char* const kPhaseNames[] = {"START", "INITIAL_COMPLETE", "RETRY_COMPLETE"};

enum Spawn { kExpectSuccess, kExpectFailure, kExpectShutdown };

// What the engine process runs: its purpose, the mode and the phase (1 or 2).
struct RunContext {
  checkpoint_purpose_t purpose;
  int mode;
  int phase;
  bool late;  // NVRAM is declared available only by the first step of each table
  bool retry_phase_succeeds() const { return mode == 6 && phase == 2; }
};
typedef int (*case_body_t)(const RunContext& run);

constexpr unsigned kModes12 = 0x06, kModes123 = 0x0e, kModes12456 = 0x76;

struct CheckpointCase {
  const char* name;
  unsigned modes;  // bit m: mode m allowed
  bool late;       // also runs as a late-NVRAM variant
  bool engine_file;
  const char* sim_command;  // set before the run (the simulator cases), or NULL
  Spawn spawn;
  case_body_t body;
  int phases;
  const char* end_event;                 // last event of the engine's history file, or NULL
  const char* expected[kModeCount + 1];  // final outcome by mode
};

// A step table whose blocks are std::function-like callables kept alive by the table.
template <typename F>
struct Table {
  std::vector<std::string> names;
  std::vector<tolvar::StepBlock<F>> blocks;
  std::vector<checkpoint_step_t> rows;
  Table(const char* prefix, int count, F f, const std::vector<int>& retries = {}) {
    names.reserve(count);
    blocks.reserve(count);
    for (int i = 1; i <= count; i++) {
      names.push_back(std::string(prefix) + std::to_string(i) +
                      (strstr(prefix, "multi") ? "_step" : ""));
      blocks.emplace_back(f);
    }
    for (int i = 0; i < count; i++) {
      int r = i < static_cast<int>(retries.size()) ? retries[i] : 0;
      rows.push_back(
          {static_cast<uint32_t>(0x1000 + i + 1), names[i].c_str(), &blocks[i], 1, r, {0, 0}});
    }
    rows.push_back({0, nullptr, nullptr, 0, 0, {0, 0}});
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
};

// Runs `count` steps named prefix1.. on a new engine; `block(engine, step, status, error)`.
template <typename F>
int RunTable(const RunContext& run, const char* prefix, int count, F block,
             const std::vector<int>& retries = {}, int host_socket = 0) {
  checkpoint_engine_t* engine =
      checkpoint_engine_init(run.purpose, CHECKPOINT_ENGINE_UNIT_TEST, host_socket);
  if (engine == nullptr) return 1;
  checkpoint_engine_recorder_path(kRamdisk);
  int status = 0;
  YkErrorRef error = nullptr;
  struct Ctx {
    checkpoint_engine_t* engine;
    int* status;
    YkErrorRef* error;
  } ctx{engine, &status, &error};
  bool late = run.late;
  auto f = [&ctx, &block, late]() {
    const checkpoint_step_t* row = checkpoint_closure_get_step_desc(ctx.engine);
    int step = row != nullptr ? static_cast<int>(row->id - 0x1000) : 0;
    if (step == 1 && late) checkpoint_closure_nvram_available(ctx.engine);
    block(ctx.engine, step, ctx.status, ctx.error);
  };
  Table<decltype(f)> table(prefix, count, f, retries);
  checkpoint_engine_perform(engine, table.rows.data(), &status, &error);
  checkpoint_engine_free(engine);
  YkRelease(error);
  return status;
}

int EnginesInSequence(const RunContext& run) {
  checkpoint_engine_notice(CHECKPOINT_ENGINE_UNIT_TEST, 0, "A OK");
  int result = 0;
  for (int host = 1; host <= 3; host++) {
    int shared = 0;
    int s = RunTable(
        run, "sequence_step_", 6,
        [&shared](checkpoint_engine_t* e, int step, int* status, YkErrorRef*) {
          if (shared != step - 1) *status = 1;
          shared = step;
          if (step == 2) checkpoint_closure_point_of_no_return(e);
        },
        {}, host);
    if (s != 0) result = s;
    if (shared != 6) result = 1;
  }
  return result;
}

int MonitorApi(const RunContext&) {
  checkpoint_engine_finished_result(0);
  return 0;
}

int ClosureApi(const RunContext& run) {
  bool third_ran = false;
  int s = RunTable(run, "closure_step_", 3,
                   [&third_ran](checkpoint_engine_t* e, int step, int*, YkErrorRef*) {
                     if (step == 1) checkpoint_closure_warning(e, "closure_api warning");
                     if (step == 2) {
                       checkpoint_closure_point_of_no_return(e);
                       checkpoint_closure_terminate(e);
                     }
                     if (step == 3) third_ran = true;
                   });
  return third_ran ? 1 : s;
}

int CheckpointFail(const RunContext& run) {
  return RunTable(run, "closure_step_", 3,
                  [&run](checkpoint_engine_t* e, int step, int* status, YkErrorRef*) {
                    if (step == 1) checkpoint_closure_point_of_no_return(e);
                    if (step == 2 && !run.retry_phase_succeeds()) *status = kStatusFail;
                  });
}

int CheckpointFailError(const RunContext& run) {
  return RunTable(
      run, "closure_step_", 6,
      [&run](checkpoint_engine_t* e, int step, int* status, YkErrorRef* error) {
        if (step == 4) checkpoint_closure_point_of_no_return(e);
        if (step != 5 || run.retry_phase_succeeds()) return;
        *status = kStatusFail;
        const void* keys[] = {kYkErrorDescriptionKey, YKSTR("LocalizedRecoverySuggestion"),
                              YKSTR("LocalizedDescription"), kYkErrorLocalizedFailureReasonKey};
        const void* values[] = {YKSTR("closure error message"), YKSTR("recovery"),
                                YKSTR("localized"), YKSTR("reason")};
        YkRelease(*error);
        *error = YkErrorCreateWithUserInfoKeysAndValues(
            kYkAllocatorDefault, YKSTR("CheckpointUnitTestErrorDomain"), 191, keys, values, 4);
      });
}

int ConcurrentEngines(const RunContext& run) {
  std::atomic<int> result{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= 8; i++) {
    threads.emplace_back([&run, &result, i] {
      std::string prefix = "multi_thread_" + std::to_string(i) + "_step";
      checkpoint_engine_t* engine =
          checkpoint_engine_init(run.purpose, CHECKPOINT_ENGINE_UNIT_TEST, 0);
      if (engine == nullptr) {
        result = 1;
        return;
      }
      checkpoint_engine_recorder_path(kRamdisk);
      tolvar::StepBlock block([] {});
      checkpoint_step_t rows[] = {
          {static_cast<uint32_t>(0x1100 + i), prefix.c_str(), &block, 1, 0, {0, 0}},
          {0, nullptr, nullptr, 0, 0, {0, 0}}};
      int status = 0;
      YkErrorRef error = nullptr;
      checkpoint_engine_perform(engine, rows, &status, &error);
      checkpoint_engine_free(engine);
      YkRelease(error);
      if (status != 0) result = status;
    });
  }
  for (auto& t : threads) t.join();
  return result;
}

int NestedEngines(const RunContext& run) {
  int inner_status = -1;
  int s =
      RunTable(run, "closure_step_", 3,
               [&run, &inner_status](checkpoint_engine_t* e, int step, int* status, YkErrorRef*) {
                 if (step == 2) checkpoint_closure_point_of_no_return(e);
                 if (step != 3) return;
                 inner_status = RunTable(run, "inner_step_", 3,
                                         [](checkpoint_engine_t*, int, int*, YkErrorRef*) {});
                 if (inner_status != 0) *status = inner_status;
               });
  return s != 0 ? s : (inner_status == 0 ? 0 : 1);
}

int NoEngine(const RunContext&) { return 0; }

int ClosureShutdown(const RunContext& run) {
  return RunTable(run, "closure_step_", 1, [](checkpoint_engine_t* e, int, int*, YkErrorRef*) {
    checkpoint_closure_point_of_no_return(e);
    checkpoint_closure_shutdown(e, "utest_closure_shutdown: child triggered shutdown");
  });
}

int ImmedRetry(const RunContext& run) {
  int attempts = 0;
  return RunTable(run, "closure_step_", 3,
                  [&attempts](checkpoint_engine_t* e, int step, int* status, YkErrorRef*) {
                    if (step == 1) checkpoint_closure_point_of_no_return(e);
                    if (step == 2 && ++attempts == 1) *status = kStatusFail;
                  },
                  {0, 5, 0});
}

int ExcessiveRetries(const RunContext& run) {
  int attempts = 0;
  return RunTable(run, "closure_step_", 3,
                  [&attempts](checkpoint_engine_t* e, int step, int* status, YkErrorRef*) {
                    if (step == 1) checkpoint_closure_point_of_no_return(e);
                    if (step != 2) return;
                    checkpoint_closure_warning(e, "warn");
                    if (++attempts <= 9) *status = kStatusFail;
                  },
                  {0, 10, 0});
}

int ManyRetrySteps(const RunContext& run) {
  constexpr int kSteps = 12;
  std::vector<int> attempts(kSteps + 1, 0);
  return RunTable(
      run, "closure_step_", kSteps,
      [&attempts](checkpoint_engine_t* e, int step, int* status, YkErrorRef*) {
        if (step == 1) checkpoint_closure_point_of_no_return(e);
        if (step >= 1 && step <= kSteps && ++attempts[step] == 1) *status = kStatusFail;
      },
      std::vector<int>(kSteps, 2));
}

int ImmedNoUse(const RunContext& run) {
  int attempts = 0;
  return RunTable(run, "closure_step_", 3,
                  [&run, &attempts](checkpoint_engine_t* e, int step, int* status, YkErrorRef*) {
                    if (step == 1) checkpoint_closure_point_of_no_return(e);
                    if (step != 2) return;
                    ++attempts;
                    if (!(run.retry_phase_succeeds() && attempts >= 5)) *status = kStatusFail;
                  },
                  {0, 5, 0});
}

int SimTable(const RunContext& run) {
  return RunTable(run, "closure_step_", 3, [](checkpoint_engine_t* e, int step, int*, YkErrorRef*) {
    if (step == 1) checkpoint_closure_point_of_no_return(e);
  });
}

int ManySteps(const RunContext& run) {
  return RunTable(run, "closure_step_", 512,
                  [](checkpoint_engine_t* e, int step, int*, YkErrorRef*) {
                    if (step == 256) checkpoint_closure_point_of_no_return(e);
                  });
}

// Expected outcomes: a table that succeeds ends in "success" whatever the mode; a table
// that fails ends in recovery mode, on the reboot retry when one is enabled (and then in
// "success_on_reboot_retry" when the retry phase succeeds).
#define OUTCOMES_SUCCESS \
  { nullptr, "success", "success", "success", "success", "success", "success" }
#define OUTCOMES_FAIL                                                            \
  {                                                                              \
    nullptr, "recovery_mode", "recovery_mode", "recovery_mode", "recovery_mode", \
        "recovery_mode_on_reboot_retry", "success_on_reboot_retry"               \
  }

CheckpointCase g_cases[] = {
    {"engines_in_sequence", kModes123, true, true, nullptr, kExpectSuccess, EnginesInSequence, 1,
     "FINISHED-ENGINES", OUTCOMES_SUCCESS},
    {"monitor_api", kModes12, false, false, nullptr, kExpectSuccess, MonitorApi, 1, nullptr,
     OUTCOMES_SUCCESS},
    {"closure_api", kModes123, false, true, nullptr, kExpectSuccess, ClosureApi, 1, "TERMINATED",
     OUTCOMES_SUCCESS},
    {"checkpoint_fail", kModes12456, false, true, nullptr, kExpectFailure, CheckpointFail, 2,
     "FINISHED-ENGINES", OUTCOMES_FAIL},
    {"checkpoint_fail_error", kModes12456, true, true, nullptr, kExpectFailure, CheckpointFailError,
     2, "FINISHED-ENGINES", OUTCOMES_FAIL},
    {"concurrent_engines", kModes123, false, true, nullptr, kExpectSuccess, ConcurrentEngines, 1,
     "FINISHED-ENGINES", OUTCOMES_SUCCESS},
    {"nested_engines", kModes123, false, true, nullptr, kExpectSuccess, NestedEngines, 1,
     "FINISHED-ENGINES", OUTCOMES_SUCCESS},
    {"no_engine", kModes12, false, false, nullptr, kExpectSuccess, NoEngine, 1, nullptr,
     OUTCOMES_SUCCESS},
    {"closure_shutdown", kModes12, false, true, nullptr, kExpectShutdown, ClosureShutdown, 1,
     "SHUTDOWN", OUTCOMES_SUCCESS},
    {"immed_retry", kModes123, false, true, nullptr, kExpectSuccess, ImmedRetry, 1,
     "FINISHED-ENGINES", OUTCOMES_SUCCESS},
    {"excessive_retries", kModes123, false, true, nullptr, kExpectSuccess, ExcessiveRetries, 1,
     "FINISHED-ENGINES", OUTCOMES_SUCCESS},
    {"many_retry_steps", kModes123, false, true, nullptr, kExpectSuccess, ManyRetrySteps, 1,
     "FINISHED-ENGINES", OUTCOMES_SUCCESS},
    {"immed_no_use", kModes12456, false, true, nullptr, kExpectFailure, ImmedNoUse, 2,
     "FINISHED-ENGINES", OUTCOMES_FAIL},
    {"sim_result", kModes12456, false, true, "error", kExpectFailure, SimTable, 2,
     "FINISHED-ENGINES", OUTCOMES_FAIL},
    {"sim_abort", kModes12456, false, true, "abort", kExpectFailure, SimTable, 2, nullptr,
     OUTCOMES_FAIL},
    {"sim_exit", kModes12456, false, true, "exit", kExpectFailure, SimTable, 2, nullptr,
     OUTCOMES_FAIL},
    {"sim_hard", kModes12456, false, true, "hard", kExpectFailure, SimTable, 2, nullptr,
     OUTCOMES_FAIL},
    {"sim_signal", kModes12456, true, true, "signal", kExpectFailure, SimTable, 2, nullptr,
     OUTCOMES_FAIL},
    {"512_checkpoint_steps", kModes12, false, true, nullptr, kExpectSuccess, ManySteps, 1,
     "FINISHED-ENGINES", OUTCOMES_SUCCESS},
};
constexpr int kCaseCount = sizeof(g_cases) / sizeof(g_cases[0]);

// The expected outcomes a test has replaced, kept apart from the table's literals.
std::string g_override[kCaseCount][kModeCount + 1];

const char* ExpectedOutcome(int index, int mode) {
  if (!g_override[index][mode].empty()) return g_override[index][mode].c_str();
  return g_cases[index].expected[mode];
}

// ---------------------------------------------------------------------------------------
// NVRAM helpers.

bool SetVar(const char* name, const char* value, bool sync = false) {
  auto n = orv::yk::str(name);
  auto v = orv::yk::str(value);
  return tolvar_set_NVRAM_variable_sync(n.get(), v.get(), nullptr, sync);
}

void DeleteVar(const char* name) {
  auto n = orv::yk::str(name);
  tolvar_delete_NVRAM_variable(n.get(), nullptr);
}

// The variable's text, or "" when absent.
std::string GetVar(const char* name) {
  auto n = orv::yk::str(name);
  auto v = adopt(tolvar_copy_NVRAM_variable(n.get(), nullptr));
  return orv::yk::utf8(v.get());
}

const char* PrefixedName(checkpoint_purpose_t purpose, uint32_t id) {
  return purpose == RESTORE ? kCheckpointVars[id].restore_name : kCheckpointVars[id].update_name;
}

void ClearTestVariables() {
  for (int id = 0; id < kCheckpointVarCount; id++) {
    DeleteVar(kCheckpointVars[id].restore_name);
    if (strcmp(kCheckpointVars[id].restore_name, kCheckpointVars[id].update_name) != 0) {
      DeleteVar(kCheckpointVars[id].update_name);
    }
  }
}

bool IsFinalOutcome(const std::string& outcome) {
  static const char* const kFinal[] = {"success",
                                       "success_on_reboot_retry",
                                       "back_to_original_os",
                                       "back_to_original_os_on_reboot_retry",
                                       "recovery_mode",
                                       "recovery_mode_on_reboot_retry"};
  for (const char* f : kFinal) {
    if (outcome == f) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Processes.

// A forked child runs single-threaded: the parent's NVRAM queue thread and checkpoint
// recorder are not there, so it starts with fresh ones of its own.
void AfterFork() {
  tolvar::ResetNvramQueueAfterFork();
  tolvar::ForgetCheckpointStateAfterFork();
}

int WaitFor(pid_t pid, int* status) {
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? errno : 0;
}

[[noreturn]] void EngineProcess(const CheckpointCase& c, const RunContext& run) {
  int status = c.body(run);
  checkpoint_engine_finished_result(status);
  fflush(stdout);
  fflush(stderr);
  _exit(status & 0xff);
}

// The monitor process: like the daemon's parent, around one engine process.
[[noreturn]] void MonitorProcess(const CheckpointCase& c, const RunContext& run,
                                 const std::string& label) {
  checkpoint_monitor_init(run.purpose);
  checkpoint_monitor_step(0x313, "unit_test_monitor_start", 0, nullptr);
  checkpoint_monitor_recorder_path(kRamdisk);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_FORK, err);
    UT_LOG("%s fork of engine process failed: %s", label.c_str(), strerror(err));
    checkpoint_monitor_final_result();
    _exit(kMonitorHarness);
  }
  if (pid == 0) {
    AfterFork();
    EngineProcess(c, run);
  }
  int status = 0;
  int err = WaitFor(pid, &status);
  int result = kMonitorFailure;
  if (err != 0) {
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_WAITPID, err);
    UT_LOG("%s waitpid for engine process failed: %s", label.c_str(), strerror(err));
    result = kMonitorHarness;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    checkpoint_monitor_step(519, "wifexited", 0, nullptr);
    result = checkpoint_monitor_success() != 0 ? kMonitorShutdown : kMonitorSuccess;
  } else if (WIFEXITED(status)) {
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_EXIT, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_SIGNAL, WTERMSIG(status));
  } else {
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_ABNORMAL, status);
  }
  // The variables every decided phase leaves: the run's identity and an outcome.
  std::string uuid = GetVar("ota-uuid");
  // A RESTORE monitor removes its outcome variable once it decided success; its decision
  // is then the chassis' own.
  std::string outcome = GetVar(PrefixedName(run.purpose, kVarOutcome));
  checkpoint_chassis_t* chassis = checkpoint_monitor_chassis_get();
  if (outcome.empty() && chassis != nullptr && chassis->outcome != 0) {
    outcome = checkpoint_outcome_name(chassis->outcome);
  }
  if (run.purpose == OTA && uuid != kUuid) {
    UT_LOG("%s ota-uuid=%s, expected %s", label.c_str(), uuid.c_str(), kUuid);
    result = kMonitorNvramMismatch;
  }
  if (outcome.empty()) {
    UT_LOG("%s no outcome recorded in %s", label.c_str(), PrefixedName(run.purpose, kVarOutcome));
    result = kMonitorNvramMismatch;
  }
  checkpoint_monitor_final_result();
  fflush(stdout);
  fflush(stderr);
  _exit(result);
}

std::string HistoryPath(checkpoint_purpose_t purpose, const char* which) {
  char path[256];
  snprintf(path, sizeof path, "%s/%s/%s_%s.%s", kRamdisk, "checkpoint",
           purpose == OTA ? "ota" : "restore", which, "txt");
  return path;
}

bool Digits(const std::string& s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "[hh:mm:ss.ffff-GMT]{pid>pid...} CHECKPOINT ..."
bool LineShapeOk(const std::string& line) {
  static const char kShape[] = "[  :  :  .    -GMT]{";
  if (line.size() < sizeof(kShape) - 1) return false;
  for (size_t i = 0; i < sizeof(kShape) - 1; i++) {
    if (kShape[i] == ' ') {
      if (!Digits(line, i, 1)) return false;
    } else if (line[i] != kShape[i]) {
      return false;
    }
  }
  size_t p = sizeof(kShape) - 1;
  bool need_digit = true;
  for (;; p++) {
    if (p >= line.size()) return false;
    char ch = line[p];
    if (ch >= '0' && ch <= '9') {
      need_digit = false;
    } else if ((ch == '>' || ch == '}') && !need_digit) {
      if (ch == '}') break;
      need_digit = true;
    } else {
      return false;
    }
  }
  return line.compare(p + 1, 12, " CHECKPOINT ") == 0;
}

// Checks one history file; an empty result means it is sound.
std::string CheckHistory(const std::string& device_path, const char* end_event, bool want_uuid) {
  std::ifstream in(orv::path(device_path), std::ios::binary);
  if (!in) return "unable to open " + device_path;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return device_path + " is empty";
  if (text.back() != '\n') return device_path + " ends in a partial line";
  std::string last;
  bool ends_with_event = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!LineShapeOk(line)) return device_path + ": malformed line: " + line;
    last = line;
    if (end_event != nullptr) {
      size_t at = line.find(" CHECKPOINT ") + 12;
      if (line.compare(at, strlen(end_event), end_event) == 0) {
        ends_with_event = true;
      } else if (line.compare(at, 7, "NOTICE:") != 0 && line.compare(at, 9, "PROGRESS:") != 0 &&
                 line.compare(at, 8, "ANOMALY:") != 0 && line.compare(at, 8, "WARNING:") != 0 &&
                 line.compare(at, 16, "FINISHED-ENGINES") != 0) {
        ends_with_event = false;
      }
    }
  }
  if (want_uuid) {
    std::string pre = std::string("NOTICE: Pre-existing NVRAM variable: ota-uuid=") + kUuid;
    std::string post = std::string("NOTICE: Post-engines NVRAM variable: ota-uuid=") + kUuid;
    if (text.find(pre) == std::string::npos && text.find(post) == std::string::npos) {
      return device_path + " lacks the ota-uuid notice";
    }
  }
  // After the end event only bookkeeping records may follow: the engine's last NVRAM sets,
  // outcome progress, its closing warnings and, after an event that ends a table early, the
  // finished record.
  if (end_event != nullptr && !ends_with_event) {
    return device_path + " does not end with " + end_event + ": " + last;
  }
  return "";
}

// The outcome the monitor's last progress record moved to ("... -> (name)"), for a RESTORE
// run whose monitor removed the variable after deciding.
std::string LastProgressOutcome(const std::string& device_path) {
  std::ifstream in(orv::path(device_path), std::ios::binary);
  std::string line, outcome;
  while (std::getline(in, line)) {
    if (line.find(" CHECKPOINT PROGRESS: ") == std::string::npos) continue;
    size_t open = line.rfind("-> (");
    size_t close = line.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open + 4) {
      outcome = line.substr(open + 4, close - open - 4);
    }
  }
  return outcome;
}

bool g_delayed = false;

// Maps test number n to (case index, mode, late). False when n is beyond the last variant.
bool MapTest(int n, int* index, int* mode, bool* late) {
  int count = 0;
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < kCaseCount; i++) {
      if (pass == 1 && !g_cases[i].late) continue;
      for (int m = 1; m <= kModeCount; m++) {
        if ((g_cases[i].modes & (1u << m)) == 0) continue;
        if (++count == n) {
          *index = i;
          *mode = m;
          *late = pass == 1;
          return true;
        }
      }
    }
  }
  return false;
}

int TotalTests() {
  int count = 0;
  for (int i = 0; i < kCaseCount; i++) {
    int modes = __builtin_popcount(g_cases[i].modes);
    count += modes * (g_cases[i].late ? 2 : 1);
  }
  return count;
}

void SetupMode(int mode) {
  SetVar("ota-uuid", kUuid);
  if (mode == 5 || mode == 6) SetVar(PrefixedName(OTA, kVarRetryEnabled), "true");
  if (mode == 3) SetVar("auto-boot", "true");
  if (mode == 2) {
    SetVar("boot-command", "upgrade");
    SetVar("auto-boot", "false");
  }
  if (mode == 1) SetVar("auto-boot", "false");
}

// Runs one phase; returns 0 or a failure result.
int RunPhase(const CheckpointCase& c, const RunContext& run, bool late, const std::string& label) {
  if (late) SetVar(PrefixedName(run.purpose, kVarSimLateNvram), "true");
  if (c.sim_command != nullptr && !run.retry_phase_succeeds()) {
    SetVar(PrefixedName(run.purpose, kVarSimCommand), c.sim_command);
    SetVar(PrefixedName(run.purpose, kVarSimStep), "closure_step_2");
  }
  int rc = tolvar_create_readwrite_ramdisk();
  if (rc != 0) UT_LOG("%s unable to create the RAM disk (%d)", label.c_str(), rc);
  // The history files of this phase start empty even when the RAM disk is not fresh.
  for (const char* which : {"monitor", "perform", "patch"}) {
    unlink(orv::path(HistoryPath(run.purpose, which)).c_str());
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    UT_LOG("%s fork of monitor process failed: %s", label.c_str(), strerror(errno));
    return 1;
  }
  if (pid == 0) {
    AfterFork();
    MonitorProcess(c, run, label);
  }
  int status = 0;
  int err = WaitFor(pid, &status);
  int result = 0;
  if (err != 0) {
    UT_LOG("%s waitpid for monitor process failed: %s", label.c_str(), strerror(err));
    result = 1;
  } else {
    Spawn want = c.spawn;
    if (want == kExpectFailure && run.retry_phase_succeeds()) want = kExpectSuccess;
    int expected = want == kExpectSuccess    ? kMonitorSuccess
                   : want == kExpectShutdown ? kMonitorShutdown
                                             : kMonitorFailure;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
      UT_LOG("%s monitor process ended with status 0x%x, expected exit %d", label.c_str(), status,
             expected);
      result = 1;
    }
  }
  std::string problem =
      CheckHistory(HistoryPath(run.purpose, "monitor"), "FINAL-MONITOR", run.purpose == OTA);
  if (problem.empty() && c.engine_file) {
    problem = CheckHistory(HistoryPath(run.purpose, run.purpose == RESTORE ? "perform" : "patch"),
                           c.end_event, false);
  }
  if (!problem.empty()) {
    UT_LOG("%s %s", label.c_str(), problem.c_str());
    result = 1;
  }
  tolvar_unmount_filesystem(kRamdisk);
  tolvar_eject_readwrite_ramdisk();
  return result;
}

int CheckpointTest(const char*, int number, std::string* description, bool* more) {
  int index = 0, mode = 0;
  bool late = false;
  if (!MapTest(number, &index, &mode, &late)) {
    char text[64];
    snprintf(text, sizeof text, "checkpoint test #%d: invalid", number);
    *description = text;
    return 1;
  }
  *more = number < TotalTests();
  if (!g_delayed) {
    g_delayed = true;
    tolvar::SleepMs(5000);  // pre_fork_delay
  }
  const CheckpointCase& c = g_cases[index];
  RunContext run{mode == 1 ? RESTORE : OTA, mode, 1, late};
  auto label = [&](int phase) {
    char text[200];
    snprintf(text, sizeof text, "{test #%d: %s%s(%s)[%s]}", number, c.name,
             late ? "-LATE-NVRAM" : "", kModeNames[mode], kPhaseNames[phase]);
    return std::string(text);
  };
  ClearTestVariables();
  SetupMode(mode);
  int result = 0;
  std::string outcome;
  for (int phase = 1; phase <= c.phases; phase++) {
    run.phase = phase;
    result = RunPhase(c, run, late, label(phase - 1));
    if (result != 0) break;
    outcome = GetVar(PrefixedName(run.purpose, kVarOutcome));
    if (outcome.empty()) outcome = LastProgressOutcome(HistoryPath(run.purpose, "monitor"));
    if (IsFinalOutcome(outcome)) break;
    if (phase < c.phases) UT_LOG("%s Just advanced the test phase", label(phase).c_str());
  }
  if (result == 0) {
    const char* want = ExpectedOutcome(index, mode);
    if (want == nullptr || outcome != want) {
      char text[200];
      snprintf(text, sizeof text, "FINAL OUTCOME: %s DOES NOT MATCH EXPECTED %s", outcome.c_str(),
               want != nullptr ? want : "");
      UT_LOG("%s %s", label(c.phases).c_str(), text);
      *description = text;
      result = 1;
    }
  }
  if (result != 0) {
    SetVar("checkpoint-unit-test-failed", "BOOM", true);
  } else if (!*more) {
    ClearTestVariables();
    tolvar_sync_NVRAM(nullptr);
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Running and the handlers.

struct RunLog {
  Ref<YkMutableArrayRef> lines;
  int count = 0;
};

void AddResult(RunLog* log, const char* category, int number, int result,
               const std::string& description) {
  char line[512];
  if (result == 0) {
    if (description.empty()) {
      snprintf(line, sizeof line, "%s #%d: PASSED", category, number);
    } else {
      snprintf(line, sizeof line, "%s #%d: PASSED - %s", category, number, description.c_str());
    }
  } else if (description.empty()) {
    snprintf(line, sizeof line, "%s #%d: FAILED (result=%d(0x%X))", category, number, result,
             static_cast<unsigned>(result));
  } else {
    snprintf(line, sizeof line, "%s #%d: FAILED (result=%d(0x%X)) - %s", category, number, result,
             static_cast<unsigned>(result), description.c_str());
  }
  UT_LOG("%s", line);
  auto s = orv::yk::str(line);
  if (s && log->lines) YkArrayAppendValue(log->lines.get(), s.get());
  log->count++;
}

// Runs the tests of one category; false when one failed.
bool RunCategory(const Category& cat, int only_number, RunLog* log) {
  tolvar_log_msg("\nUNIT TEST(%s) : %s: beginning test set\n", kPluginName, cat.name);
  if (only_number > 0) {
    std::string description;
    bool more = false;
    int r = cat.fn(cat.name, only_number, &description, &more);
    AddResult(log, cat.name, only_number, r, description);
    return r == 0;
  }
  for (int n = 1;; n++) {
    std::string description;
    bool more = false;
    int r = cat.fn(cat.name, n, &description, &more);
    AddResult(log, cat.name, n, r, description);
    if (r != 0) return false;
    if (!more) return true;
  }
}

int32_t HandleInfo(int socket, YkDictionaryRef) {
  auto reply = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  auto names = adopt(YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
  if (!reply || !names) return 3;
  for (const Category& c : kCategories) {
    auto s = orv::yk::str(c.name);
    YkArrayAppendValue(names.get(), s.get());
  }
  int32_t count = kCategoryCount;
  auto number = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &count));
  YkDictionarySetValue(reply.get(), YKSTR("response-categories"), names.get());
  if (number) YkDictionarySetValue(reply.get(), YKSTR("response-count"), number.get());
  YkDictionarySetValue(reply.get(), YKSTR("response-result"),
                       number ? YKSTR("success") : YKSTR("failure"));
  return tolvar_send_message(socket, reply.get()) == 0 ? 1 : 3;
}

int32_t HandlePerform(int socket, YkDictionaryRef request) {
  auto reply = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  RunLog log;
  log.lines = adopt(YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
  if (!reply || !log.lines) return 3;
  std::string only_category;
  int only_number = 0;
  bool ok = true;
  if (request != nullptr) {
    if (YkStringRef s = orv::yk::get_string(request, "for-category")) {
      only_category = orv::yk::utf8(s);
    }
    YkTypeRef n = YkDictionaryGetValue(request, YKSTR("for-number"));
    if (n != nullptr) {
      YkNumberRef num = orv::yk::as_number(n);
      int32_t v = 0;
      if (num == nullptr || !YkNumberGetValue(num, kYkNumberSInt32Type, &v)) {
        tolvar_log_msg("\nUNIT TEST(%s) : ERROR: speified test number is not a number\n",
                       kPluginName);
        ok = false;
      } else {
        only_number = v;
      }
    }
  }
  if (ok) {
    bool found = only_category.empty();
    for (const Category& c : kCategories) {
      if (!only_category.empty() && only_category != c.name) continue;
      found = true;
      if (!RunCategory(c, only_number, &log)) {
        ok = false;
        break;
      }
    }
    if (!found) ok = false;
  }
  if (YkArrayGetCount(log.lines.get()) > 0) {
    YkDictionarySetValue(reply.get(), YKSTR("response-log"), log.lines.get());
  }
  int32_t count = log.count;
  auto number = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &count));
  if (number) YkDictionarySetValue(reply.get(), YKSTR("response-count"), number.get());
  YkDictionarySetValue(reply.get(), YKSTR("response-result"),
                       ok ? YKSTR("success") : YKSTR("failure"));
  return tolvar_send_message(socket, reply.get()) == 0 ? 1 : 3;
}

// The descriptor: the two handler records stored inline after the header words.
tolvar_plugin_info_t* MakeDescriptor() {
  alignas(tolvar_plugin_info_t) static unsigned char
      storage[sizeof(tolvar_plugin_info_t) + 2 * sizeof(tolvar_plugin_handler_t)];
  static tolvar_plugin_info_t* info = [] {
    auto* d = new (storage) tolvar_plugin_info_t{0, kPluginName, 2};
    d->handlers[0] = {TOLVAR_MESSAGE_HANDLER, YKSTR("unit_test.info"),
                      reinterpret_cast<const void*>(&HandleInfo)};
    d->handlers[1] = {TOLVAR_MESSAGE_HANDLER, YKSTR("unit_test.perform"),
                      reinterpret_cast<const void*>(&HandlePerform)};
    return d;
  }();
  return info;
}

}  // namespace

extern "C" int tolvar_unit_test_register_plugin(tolvar_plugin_info_t** info) {
  tolvar_log_msg("\nUNIT TEST(%s) : unit_test plugin registered\n", kPluginName);
  tolvar_set_syslog_flush_msgs(false);
  if (info != nullptr) *info = MakeDescriptor();
  return 1;
}

extern "C" bool tolvar_unit_test_set_expected_outcome(int test_case, int mode,
                                                      const char* outcome) {
  if (test_case < 1 || test_case > kCaseCount || mode < 1 || mode > kModeCount ||
      outcome == nullptr) {
    return false;
  }
  g_override[test_case - 1][mode] = outcome;
  return true;
}
