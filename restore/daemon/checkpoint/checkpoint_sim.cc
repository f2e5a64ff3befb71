// The checkpoint fault simulator: NVRAM variables (sim-command, sim-step, sim-repeat, with
// the purpose's prefix) make a named step fail, skip, end the process, hang or ask for a
// reboot, before or after its block runs; sim-late-nvram makes NVRAM look unavailable until
// a step declares it available.
//
// Power requests (REBOOT, PANIC) never reach the host: they are recorded in the device
// directory ("reboot", or "reboot 0x1000" for the debugger reboot), after which the step
// blocks as a device going down would; without a device directory the request is logged as
// not made and the step goes on.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "restore/daemon/storage/nvram.h"

using orv::yk::adopt;

namespace {

enum {
  kSkip = 9,
  kError = 10,
  kAbort = 11,
  kExit = 12,
  kHard = 13,
  kSignal = 14,
  kSpin = 15,
  kHang = 16,
  kReboot = 17,
  kPanic = 18,
  kPause = 19,
  kResume = 20,
  kTrap = 21,
};

void Configure(checkpoint_chassis_t* c) {
  if (c->sim_configured) return;
  if (!checkpoint_nvram_access(c, false, false)) return;
  c->sim_configured = true;
  c->sim_command = 0;
  const char* cmd = checkpoint_collected(&c->pre, kVarSimCommand);
  if (cmd == nullptr) return;
  std::string after = std::string("SIM_") + cmd;
  std::string before = std::string("SIM") + cmd;
  for (int e = 0; e <= 27; e++) {
    const char* name = checkpoint_event_name(e);
    if (strcasecmp(name, after.c_str()) == 0) {
      c->sim_command = e;
      c->sim_before = false;
      break;
    }
    if (strcasecmp(name, before.c_str()) == 0) {
      c->sim_command = e;
      c->sim_before = true;
      break;
    }
  }
  if (c->sim_command == 0) return;
  c->sim_word = cmd;
  const char* step = checkpoint_collected(&c->pre, kVarSimStep);
  if (step == nullptr) {
    checkpoint_internal_error("checkpoint_simulator_configure",
                              "simulator command without stepName\n");
    c->sim_command = 0;
    return;
  }
  c->sim_step = step;
  const char* repeat = checkpoint_collected(&c->pre, kVarSimRepeat);
  c->sim_repeat = repeat != nullptr ? atoi(repeat) : 0;
}

[[noreturn]] void BlockForever() {
  for (;;) select(0, nullptr, nullptr, nullptr, nullptr);
}

void PowerRequest(bool debugger) {
  const char* args[] = {"0x1000"};
  int err = orv_sysroot() != nullptr ? orv_power_request("reboot", args, debugger ? 1 : 0) : -1;
  if (err != 0) {
    tolvar_log_msg("simulated %s could not be requested\n", debugger ? "panic" : "reboot");
    return;
  }
  tolvar_log_msg("simulated %s requested, hanging\n", debugger ? "panic" : "reboot");
  BlockForever();
}

// Applies a command's effect; returns whether the block is to run.
bool Apply(int command, int* status, YkErrorRef* error) {
  const char* fn = "checkpoint_simulator_action";
  switch (command) {
    case kSkip:
      return false;
    case kError:
      if (status != nullptr) *status = 181;
      if (error != nullptr) {
        YkRelease(*error);
        const void* keys[] = {kYkErrorDescriptionKey};
        const void* values[] = {YKSTR("checkpoint simulator error")};
        *error = YkErrorCreateWithUserInfoKeysAndValues(
            kYkAllocatorDefault, YKSTR("CheckpointErrorDomain"), 181, keys, values, 1);
      }
      return true;
    case kAbort:
      abort();
    case kExit:
      exit(182);
    case kHard:
      _exit(183);
    case kSignal:
      signal(SIGSEGV, SIG_DFL);
      raise(SIGSEGV);
      _exit(128 + SIGSEGV);
    case kSpin:
      for (;;) tolvar::SleepMs(1);
    case kHang: {
      static pthread_mutex_t never = PTHREAD_MUTEX_INITIALIZER;
      pthread_mutex_lock(&never);
      pthread_mutex_lock(&never);  // a normal mutex locked twice never returns
      BlockForever();
    }
    case kReboot:
      PowerRequest(false);
      return true;
    case kPanic:
      PowerRequest(true);
      return true;
    case kPause:
      checkpoint_internal_error(fn, "simulator PAUSE not supported\n");
      return true;
    case kResume:
      checkpoint_internal_error(fn, "simulator RESUME not supported\n");
      return true;
    case kTrap:
      signal(SIGTRAP, SIG_DFL);
      raise(SIGTRAP);
      return true;
    default:
      checkpoint_internal_error(fn, "unknown simulator command ignored\n");
      return true;
  }
}

}  // namespace

bool checkpoint_simulator_action(checkpoint_chassis_t* c, const checkpoint_step_t* step, int phase,
                                 int* status, YkErrorRef* error) {
  if (c == nullptr || step == nullptr) return true;
  int command = 0;
  bool act = false;
  checkpoint_access_obtain(c);
  Configure(c);
  if (c->sim_command != 0 && step->name != nullptr && c->sim_step == step->name) {
    command = c->sim_command;
    if (phase == kSimBefore) {
      checkpoint_record(c, static_cast<checkpoint_event_t>(command), CHECKPOINT_ENGINE_INTERNAL, 0,
                        step->id, step->name, c->sim_repeat, status != nullptr ? *status : 0,
                        error != nullptr ? *error : nullptr);
    }
    act = command == kSkip ? phase == kSimBefore : c->sim_before == (phase == kSimBefore);
    bool counts = phase == kSimAfter || command == kSkip;
    if (counts && c->sim_repeat != 0) {
      if (--c->sim_repeat == 0) c->sim_command = 0;
    }
    if (c->purpose != QUIET) checkpoint_recorder_chassis_wake(c);
  }
  checkpoint_access_yield(c);
  if (!act) return true;
  return Apply(command, status, error);
}

bool checkpoint_sim_late_nvram_check(checkpoint_chassis_t* c) {
  if (c->late_checked) return c->late_active;
  c->late_checked = true;
  const char* name = checkpoint_get_nvram_name(c, kVarSimLateNvram);
  auto n = adopt(YkStringCreateWithCString(kYkAllocatorDefault, name, kYkStringEncodingUTF8));
  auto v = adopt(tolvar_copy_NVRAM_variable(n, nullptr));
  if (!v) return false;
  if (c->provider == kCheckpointProviderEngine)
    checkpoint_nvram_delete_var(c, kVarSimLateNvram, false, true);
  for (uint32_t id = kVarSimCommand; id <= kVarSimStep; id++) {
    auto name_id = adopt(YkStringCreateWithCString(
        kYkAllocatorDefault, checkpoint_get_nvram_name(c, id), kYkStringEncodingUTF8));
    auto value = adopt(tolvar_copy_NVRAM_variable(name_id, nullptr));
    if (YkStringRef s = orv::yk::as_string(value.get())) c->pre.values[id] = orv::yk::utf8(s);
  }
  c->recheck_after_step = false;
  c->late_active = true;
  return true;
}

void checkpoint_sim_end_late_nvram(checkpoint_chassis_t* c) { c->late_active = false; }
