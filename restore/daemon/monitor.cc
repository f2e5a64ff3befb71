#include "restore/daemon/monitor.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/daemon/base/bootargs.h"
#include "restore/daemon/base/exec.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/registry_util.h"
#include "restore/daemon/storage/nvram.h"

extern char** environ;

using orv::yk::adopt;
using orv::yk::Ref;

namespace tolvar {
namespace {

bool Exists(const char* device_path) {
  struct stat st;
  return stat(orv::path(device_path).c_str(), &st) == 0;
}

void PrintSystemError(const char* prefix, int err) {
  fprintf(stderr, "%s: %s\n", prefix, orv_strerror(err));
}

void SetBootStage() {
  tolvar_log_msg("entering %s\n", "set_boot_stage");
  YkMutableDictionaryRef matching = RgServiceMatching("RgService");
  int64_t zero = 0;
  auto zero_num = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt64Type, &zero));
  const void* keys[] = {YKSTR("RgPMUBootErrorClear")};
  const void* values[] = {zero_num.get()};
  auto match =
      adopt(YkDictionaryCreate(kYkAllocatorDefault, keys, values, 1, &kYkTypeDictionaryKeyCallBacks,
                               &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(matching, YKSTR("RgPropertyMatch"), match);
  RgHolder service(RgServiceGetMatchingService(kRgMasterPortDefault, matching));
  if (!service) {
    tolvar_log_msg("unable to find registry entry for boot stage, skipping\n");
    return;
  }
  int32_t stage = 255;
  auto value = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &stage));
  rg_return_t kr = RgRegistryEntrySetYkProperty(service.get(), YKSTR("RgPMUBootStage"), value);
  if (kr != kRgReturnSuccess) {
    tolvar_log_msg("error setting RgPMUBootStage property: 0x%x\n", static_cast<unsigned>(kr));
  }
}

// True when the programs run inside a device directory that is not the host's own root.
bool InSimulatedDevice() {
  const char* root = orv_sysroot();
  if (root == nullptr) return false;
  char real[PATH_MAX];
  if (realpath(root, real) == nullptr) return false;
  return strcmp(real, "/") != 0;
}

[[noreturn]] void PowerDown(bool halt) {
  const char* halt_argv[] = {"/sbin/halt", nullptr};
  const char* reboot_argv[] = {"/sbin/reboot", nullptr};
  int st = -1;
  // Only a simulated device is ever asked to go down; the host never is.
  if (InSimulatedDevice()) st = tolvar_execute_command(halt ? halt_argv : reboot_argv);
  if (st == 0) {
    tolvar_log_msg(halt ? "shutdown in progress, hanging\n" : "reboot in progress, hanging\n");
    // On a device the power-down ends this process while it waits. Only a simulated device
    // gets this far (the host is never asked), and nothing there would end it: the simulated
    // power-down does, once the request is recorded, so nothing is left waiting after the
    // outcome is written.
    tolvar_log_msg("simulated device went down (%s requested)\n", halt ? "halt" : "reboot");
    fflush(nullptr);
    _exit(0);
  }
  tolvar_log_msg(halt ? "unable to shutdown - exiting\n" : "unable to reboot - exiting\n");
  exit(1);
}

[[noreturn]] void ExecServer(const char* argv0) {
  char bootargs[kBootArgsSize];
  bool debug =
      ReadBootArgs(bootargs, sizeof(bootargs)) && strstr(bootargs, "tolvar_debug=1") != nullptr;
  const char* args[] = {argv0, "-server", nullptr};
  // The program's own image, wherever argv[0] was found.
  const char* self = "/proc/self/exe";
  if (debug) {
    fprintf(stderr, "enabling debug malloc in child process\n");
    std::vector<std::string> env = {"MallocGuardEdges=1", "MallocScribble=1", "MallocErrorAbort=1",
                                    "MallocCorruptionAbort=1"};
    // The variables that place the program in the simulated device stay.
    for (char** e = environ; *e != nullptr; e++) {
      if (strncmp(*e, "ORVANE_", 7) == 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(self, const_cast<char* const*>(args), envp.data());
  } else {
    execv(self, const_cast<char* const*>(args));
  }
  PrintSystemError("unable to exec tolvar server", orv_errno());
  _exit(1);
}

// Ctrl-C (SIGINT) and SIGTERM stop the monitor and its server alike: the server is asked to
// end, and once it has, the monitor ends by the same signal, recording no failure and
// asking for no reboot (a person stopping the daemon is not a crash).
volatile sig_atomic_t g_stop_signal = 0;
volatile pid_t g_server_pid = 0;

void StopOnSignal(int sig) {
  g_stop_signal = sig;
  if (g_server_pid > 0) {
    kill(g_server_pid, SIGTERM);
  } else if (g_server_pid < 0) {
    // The server has ended already (the monitor is syncing or recording): end now.
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

void InstallStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = StopOnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void DefaultStopSignals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

Ref<YkStringRef> Text(const char* fmt, long v) { return adopt(YkStringCreateWithCFormat(fmt, v)); }

}  // namespace

checkpoint_purpose_t ChoosePurpose() {
  if (Exists("/usr/libexec/tolvar/plugins/suvel.tolvar")) return OTA;
  if (Exists("/usr/libexec/tolvar/plugins/deviceinfo.tolvar")) return QUIET;
  return UNKNOWN;
}

bool UpdatePluginPresent() { return Exists("/usr/libexec/tolvar/plugins/suvel.tolvar"); }

void RunMonitor(const char* argv0, checkpoint_purpose_t purpose) {
  // The server logs the device's system log into the restore log; the monitor, which writes
  // to the same console, leaves it to the server so that no record appears twice.
  tolvar_set_syslog_flush_msgs(false);
  checkpoint_monitor_init(purpose);
  SetBootStage();
  checkpoint_monitor_step(516, "boot_stage", 0, nullptr);
  int32_t zero = 0;
  if (orv_sysctlbyname("vm.shared_region_trace_level", nullptr, nullptr, &zero, sizeof(zero)) !=
      0) {
    int err = orv_errno();
    checkpoint_monitor_step(517, "region_spew_failed", -1, nullptr);
    PrintSystemError("sysctlbyname(vm.shared_region_trace_level) -> 0", err);
  }
  checkpoint_monitor_step(518, "monitoring_child", 0, nullptr);
  fflush(stdout);
  fflush(stderr);
  InstallStopHandlers();
  pid_t pid = fork();
  if (pid < 0) {
    int err = orv_errno();
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_FORK, err);
    tolvar_log_msg("fork of tolvar child failed: %s\n", orv_strerror(err));
    if (UpdatePluginPresent()) {
      append_nvram_var_limit(YKSTR("ota-result"), YKSTR("fork"), 0);
      append_nvram_var_limit(YKSTR("ota-failure-reason"), Text("%ld", err), 128);
    }
    PrintSystemError("fork", err);
    PowerDown(false);
  }
  if (pid == 0) {
    DefaultStopSignals();
    ExecServer(argv0);
  }
  g_server_pid = pid;
  if (g_stop_signal) kill(pid, SIGTERM);

  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  g_server_pid = -1;
  if (g_stop_signal) {
    const int sig = g_stop_signal;
    fprintf(stderr, "tolvar stopped by signal %d (%s)\n", sig, strsignal(sig));
    fflush(stderr);
    DefaultStopSignals();
    raise(sig);
    _exit(128 + sig);
  }
  bool success = false;
  const char* kind = nullptr;
  int exit_word = 0;
  int code = 0;
  if (r < 0) {
    int err = orv_errno();
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_WAITPID, err);
    PrintSystemError("waitpid for child tolvar", err);
    kind = "waitpid";
    exit_word = code = err;
  } else if ((status & 0x7f) == 0) {
    int c = (status >> 8) & 0xff;
    if (c == 0) {
      checkpoint_monitor_step(519, "wifexited", 0, nullptr);
      success = checkpoint_monitor_success() != 0;
      exit_word = 0;
    } else {
      checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_EXIT, c);
      kind = "exited";
      code = c;
      exit_word = status;
    }
    fprintf(stderr, "tolvar exited with status %d - rebooting\n", c);
  } else if ((status & 0x7f) != 0x7f) {
    int s = status & 0x7f;
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_SIGNAL, s);
    fprintf(stderr, "tolvar was terminated by signal %d\n", s);
    kind = "crash";
    code = s;
    exit_word = status;
  } else {
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_ABNORMAL, status);
    kind = "abnormal";
    code = status;
    exit_word = status;
    fprintf(stderr, "tolvar exit status %d\n", status);
  }

  if (exit_word != 0) {
    checkpoint_monitor_step(522, "set_exit_status", exit_word, nullptr);
    auto text = Text("%ld", exit_word);
    if (!tolvar_set_NVRAM_variable(YKSTR("tolvar-exit-status"),
                                   text ? text.get() : YKSTR("non-zero status"), nullptr)) {
      tolvar_log_msg("unable to stash tolvar exit status in NVRAM\n");
    }
    if (kind != nullptr && UpdatePluginPresent()) {
      auto k = adopt(YkStringCreateWithCString(kYkAllocatorDefault, kind, kYkStringEncodingUTF8));
      append_nvram_var_limit(YKSTR("ota-result"), k, 0);
      auto c = Text("%ld", code);
      if (c) append_nvram_var_limit(YKSTR("ota-failure-reason"), c, 128);
    }
  } else {
    checkpoint_monitor_step(521, "delete_exit_status", 0, nullptr);
    tolvar_delete_NVRAM_variable(YKSTR("tolvar-exit-status"), nullptr);
  }
  int sync = tolvar_sync_readwrite_ramdisk("/mnt5");
  checkpoint_monitor_step(4483, "sync_ramdisk", sync, nullptr);
  checkpoint_monitor_final_result();
  PowerDown(success);
}

}  // namespace tolvar

extern "C" void append_nvram_var_limit(YkStringRef name, YkStringRef value, YkIndex limit) {
  if (name == nullptr || value == nullptr) {
    tolvar_log_msg("{%s} missing required parameter\n", "append_nvram_var_limit");
    return;
  }
  char cname[128] = {};
  if (!YkStringGetCString(name, cname, sizeof(cname), kYkStringEncodingUTF8)) cname[0] = '\0';
  auto old = adopt(tolvar_copy_NVRAM_variable(name, nullptr));
  Ref<YkStringRef> old_text;
  if (YkStringRef s = orv::yk::as_string(old.get())) {
    old_text = orv::yk::retain(s);
  } else if (YkNumberRef n = orv::yk::as_number(old.get())) {
    int32_t v = 0;
    YkNumberGetValue(n, kYkNumberSInt32Type, &v);
    old_text = adopt(YkStringCreateWithCFormat("%d", v));
  } else if (YkDataRef d = orv::yk::as_data(old.get())) {
    old_text = adopt(YkStringCreateWithBytes(kYkAllocatorDefault, YkDataGetBytePtr(d),
                                             YkDataGetLength(d), kYkStringEncodingUTF8, false));
  }
  if (old_text) {
    if (limit > 0 && YkStringGetLength(old_text) >= limit) return;
    auto joined = adopt(YkStringCreateWithFormat(kYkAllocatorDefault, nullptr, YKSTR("%@;%@"),
                                                 old_text.get(), value));
    if (!joined) {
      tolvar_log_msg("unable to create for append to %s in NVRAM\n", cname);
      return;
    }
    if (!tolvar_set_NVRAM_shadow_limit(name, joined, nullptr, false, false, limit)) {
      tolvar_log_msg("unable to append to %s in NVRAM\n", cname);
    }
    return;
  }
  if (!tolvar_set_NVRAM_shadow_limit(name, value, nullptr, false, false, limit)) {
    tolvar_log_msg("unable to stash %s in NVRAM\n", cname);
  }
}
