// The checkpoint engine: the process's ENGINE chassis, engines, the perform loop over a
// step table, the closure calls made from inside a step, notices, the host message and the
// finished result. See checkpoint.h for the interface and checkpoint_chassis.h for the
// shared state.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <mutex>

#include "platform/base/errors.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"

using orv::yk::adopt;

extern "C" {
const YkStringRef TOLVAR_MSG_TYPE_CHECKPOINT = YkStringMakeConstant("CheckpointMsg");
const YkStringRef TOLVAR_CHECKPOINT_ID = YkStringMakeConstant("CHECKPOINT_ID");
const YkStringRef TOLVAR_CHECKPOINT_RESULT = YkStringMakeConstant("CHECKPOINT_RESULT");
const YkStringRef TOLVAR_CHECKPOINT_ERROR = YkStringMakeConstant("CHECKPOINT_ERROR");
const YkStringRef TOLVAR_CHECKPOINT_WARNING = YkStringMakeConstant("CHECKPOINT_WARNING");
const YkStringRef TOLVAR_CHECKPOINT_INFO = YkStringMakeConstant("CHECKPOINT_INFO");
}

struct checkpoint_engine_s {
  checkpoint_chassis_t* chassis;
  checkpoint_engine_kind_t kind;
  int host_socket;
  bool in_step;
  const checkpoint_step_t* current_step;
  bool nvram_available;
  bool point_of_no_return;
  bool terminate;
  bool shutdown;
  char* info;
  char* warning;
  char* shutdown_message;
};

namespace {

std::mutex g_create_mu;
checkpoint_chassis_t* g_engine_chassis = nullptr;

const char* const kNotInit = "checkpoint engine not initialized\n";
const char* const kWithin = "checkpoint engine within step\n";
const char* const kNotWithin = "checkpoint engine not within step\n";

bool InStep(checkpoint_engine_t* e, const char* fn) {
  if (e == nullptr) {
    checkpoint_internal_error(fn, "%s", kNotInit);
    return false;
  }
  if (!e->in_step) {
    checkpoint_internal_error(fn, "%s", kNotWithin);
    return false;
  }
  return true;
}

char* FormatV(const char* format, va_list ap) {
  char* out = nullptr;
  if (format == nullptr || vasprintf(&out, format, ap) < 0) return nullptr;
  return out;
}

bool SendAll(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      tolvar_log_msg("send(%d, %lu) failed: %s\n", fd, static_cast<unsigned long>(n),
                     orv_strerror(orv_errno()));
      return false;
    }
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void SendProgress(checkpoint_chassis_t* c, const checkpoint_step_t* row, int status,
                  YkErrorRef error, const std::string* warning, const std::string* info) {
  if (row->name == nullptr) {
    checkpoint_internal_error("checkpoint_send_progress",
                              "Couldn't create message dictionary. The message or step "
                              "description were NULL.\n\n");
    return;
  }
  auto d = adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  if (!d) {
    checkpoint_internal_error("checkpoint_send_progress",
                              "Couldn't create message dictionary. The message or step "
                              "description were NULL.\n\n");
    return;
  }
  YkDictionarySetValue(d.get(), YKSTR("MsgType"), TOLVAR_MSG_TYPE_CHECKPOINT);
  long id = row->id;
  auto idn = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberLongType, &id));
  YkDictionarySetValue(d.get(), TOLVAR_CHECKPOINT_ID, idn.get());
  auto res = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberIntType, &status));
  YkDictionarySetValue(d.get(), TOLVAR_CHECKPOINT_RESULT, res.get());
  if (error != nullptr) {
    YkDictionarySetValue(d.get(), TOLVAR_CHECKPOINT_ERROR,
                         orv::yk::str(checkpoint_error_description(error)).get());
  }
  if (warning != nullptr) {
    YkDictionarySetValue(d.get(), TOLVAR_CHECKPOINT_WARNING, orv::yk::str(*warning).get());
  }
  if (info != nullptr)
    YkDictionarySetValue(d.get(), TOLVAR_CHECKPOINT_INFO, orv::yk::str(*info).get());
  YkErrorRef err = nullptr;
  auto data = adopt(YkPropertyListCreateData(kYkAllocatorDefault, d.get(),
                                             kYkPropertyListXMLFormat_v1_0, 0, &err));
  if (!data) {
    auto desc = adopt(err != nullptr ? YkErrorCopyDescription(err) : nullptr);
    checkpoint_internal_error("checkpoint_send_message", "YkPropertyListCreateData: %s\n\n",
                              orv::yk::utf8(desc.get()).c_str());
    YkRelease(err);
    return;
  }
  uint32_t len = htonl(static_cast<uint32_t>(YkDataGetLength(data.get())));
  if (SendAll(c->host_socket, &len, sizeof(len))) {
    SendAll(c->host_socket, YkDataGetBytePtr(data.get()),
            static_cast<size_t>(YkDataGetLength(data.get())));
  }
}

void Wake(checkpoint_chassis_t* c) {
  if (c->purpose != QUIET) checkpoint_recorder_chassis_wake(c);
}

// A process that exits normally (a step that ends it, a server start-up failure) gets its
// queued history lines written first: the recorder is asked to finish and is given up to
// one second. The chassis lock is only tried, so an engine stuck on another thread cannot
// hold the exit up.
void DrainRecorderAtExit() {
  checkpoint_chassis_t* c = checkpoint_engine_chassis_get();
  if (c == nullptr || !c->recorder.thread_created || c->purpose == QUIET) return;
  bool locked = false;
  for (int i = 0; i < 100 && !(locked = c->lock.try_lock()); i++) tolvar::SleepMs(10);
  if (!locked) return;
  checkpoint_recorder_finish(c);
  checkpoint_recorder_chassis_wake(c);
  c->lock.unlock();
  checkpoint_recorder_wait_drained(c, 1000);
}

checkpoint_chassis_t* CreateEngineChassis() {
  std::lock_guard<std::mutex> g(g_create_mu);
  if (g_engine_chassis != nullptr) return g_engine_chassis;
  auto* c = new (std::nothrow) checkpoint_chassis_t();
  if (c == nullptr) return nullptr;
  checkpoint_init_alloc_context(c);
  g_engine_chassis = c;
  return c;
}

}  // namespace

checkpoint_chassis_t* checkpoint_engine_chassis_get(void) {
  std::lock_guard<std::mutex> g(g_create_mu);
  return g_engine_chassis;
}

checkpoint_chassis_t* checkpoint_current_chassis(void) {
  checkpoint_chassis_t* c = checkpoint_engine_chassis_get();
  return c != nullptr ? c : checkpoint_monitor_chassis_get();
}

void checkpoint_access_obtain(checkpoint_chassis_t* c) {
  if (c != nullptr && c->provider != kCheckpointProviderMonitor) c->lock.lock();
}

void checkpoint_access_yield(checkpoint_chassis_t* c) {
  if (c != nullptr && c->provider != kCheckpointProviderMonitor) c->lock.unlock();
}

extern "C" checkpoint_engine_t* checkpoint_engine_init(checkpoint_purpose_t purpose,
                                                       checkpoint_engine_kind_t kind,
                                                       int host_socket) {
  checkpoint_chassis_t* c = CreateEngineChassis();
  if (c == nullptr) {
    checkpoint_internal_error("checkpoint_init_control",
                              "unable to initialize shared control: result=%d\n", ORV_ENOMEM);
    return nullptr;
  }
  checkpoint_access_obtain(c);
  // A chassis without a purpose takes the first-purpose path when it is made and again when
  // a purpose first arrives (a chassis made with purpose 0, later given one).
  if (c->provider == kCheckpointProviderNone || (c->purpose == UNKNOWN && purpose != UNKNOWN)) {
    c->provider = kCheckpointProviderEngine;
    c->purpose = purpose;
    YkTypeRef v = QuerilCopyAnswer(YKSTR("VessaSupported"), nullptr);
    YkBooleanRef b = orv::yk::as_bool(v);
    if (b != nullptr && YkBooleanGetValue(b)) {
      c->nonce_clearable = true;
      checkpoint_notice(c, 0x107, "Vessa device: AP nonce clearable");
    } else if (b != nullptr) {
      checkpoint_notice(c, 0x107, "Not vessa device: AP nonce not clearable");
    } else {
      checkpoint_notice(
          c, 0x107, "Unable to determine whether vessa device: assuming AP nonce not clearable");
    }
    YkRelease(v);
    if (purpose == RESTORE) {
      c->no_return_crossed = true;
      checkpoint_consume_ap_nonce(c);
    }
  } else if (purpose != UNKNOWN && purpose != c->purpose) {
    checkpoint_internal_error(
        "checkpoint_engine_init", "mixed checkpointing purposes (initial=%s) (latest=%s)\n",
        checkpoint_purpose_name(c->purpose), checkpoint_purpose_name(purpose));
  }
  if (c->purpose != QUIET && !c->recorder.thread_created) {
    int err = checkpoint_recorder_create_thread(c);
    static bool drain_registered = false;
    if (err == 0 && !drain_registered) {
      drain_registered = true;
      atexit(DrainRecorderAtExit);
    }
    if (err != 0) {
      checkpoint_internal_error("checkpoint_recorder_create_thread",
                                "failed to create recorder thread: error=%d\n", err);
    }
  }
  auto* e = static_cast<checkpoint_engine_t*>(calloc(1, sizeof(checkpoint_engine_t)));
  if (e == nullptr) {
    checkpoint_internal_error("checkpoint_engine_init",
                              "unable to allocate engine control context\n");
  } else {
    e->chassis = c;
    e->kind = kind;
    e->host_socket = host_socket;
    if (c->host_socket < 1) c->host_socket = host_socket;
  }
  if (checkpoint_nvram_access(c, true, false)) checkpoint_nvram_flush(c);
  Wake(c);
  checkpoint_access_yield(c);
  return e;
}

extern "C" void checkpoint_engine_examine_options(YkDictionaryRef options) {
  if (options == nullptr) return;
  checkpoint_chassis_t* c = checkpoint_engine_chassis_get();
  if (c == nullptr) {
    checkpoint_internal_error("checkpoint_engine_examine_options",
                              "Examine options called with a null chassis or options\n");
    return;
  }
  checkpoint_access_obtain(c);
  YkDictionaryRef types = orv::yk::get_dict(options, "SupportedMessageTypes");
  c->host_wants_messages =
      types != nullptr && YkDictionaryContainsKey(types, TOLVAR_MSG_TYPE_CHECKPOINT);
  checkpoint_access_yield(c);
}

extern "C" void checkpoint_engine_recorder_path(const char* directory) {
  checkpoint_chassis_t* c = checkpoint_engine_chassis_get();
  if (c == nullptr) {
    checkpoint_internal_error("checkpoint_engine_recorder_path",
                              "checkpoint chassis not initialized\n");
    return;
  }
  checkpoint_access_obtain(c);
  if (c->purpose != QUIET) {
    checkpoint_recorder_configure(c, directory);
    checkpoint_recorder_chassis_wake(c);
  }
  checkpoint_access_yield(c);
}

extern "C" void checkpoint_engine_perform(checkpoint_engine_t* e, const checkpoint_step_t* steps,
                                          int* status, YkErrorRef* error) {
  const char* fn = "checkpoint_engine_perform";
  if (e == nullptr) return checkpoint_internal_error(fn, "%s", kNotInit);
  if (e->in_step) return checkpoint_internal_error(fn, "%s", kWithin);
  if (steps == nullptr || status == nullptr) return;
  checkpoint_chassis_t* c = e->chassis;
  const int entry_status = *status;
  const checkpoint_step_t* row = steps;
  int attempt = 0;
  for (;;) {
    checkpoint_access_obtain(c);
    checkpoint_record(c, CHECKPOINT_EVENT_BEGIN, e->kind, e->host_socket, row->id, row->name,
                      attempt, 0, nullptr);
    checkpoint_nvram_flush(c);
    checkpoint_access_yield(c);

    e->in_step = true;
    e->current_step = row;
    if (checkpoint_simulator_action(c, row, kSimBefore, status, error)) {
      if (row->block != nullptr && row->block->invoke != nullptr) row->block->invoke(row->block);
      checkpoint_simulator_action(c, row, kSimAfter, status, error);
    }
    e->in_step = false;
    e->current_step = nullptr;

    checkpoint_access_obtain(c);
    std::optional<std::string> info, warning;
    if (e->info != nullptr) {
      checkpoint_record(c, CHECKPOINT_EVENT_INFO, e->kind, e->host_socket, row->id, e->info,
                        attempt, 0, nullptr);
      info = e->info;
      free(e->info);
      e->info = nullptr;
    }
    if (e->warning != nullptr) {
      checkpoint_record(c, CHECKPOINT_EVENT_WARNING, e->kind, e->host_socket, row->id, e->warning,
                        attempt, 0, nullptr);
      fprintf(stderr, "%s", e->warning);
      warning = e->warning;
      free(e->warning);
      e->warning = nullptr;
    }
    bool terminated = e->terminate;
    e->terminate = false;
    YkErrorRef err = error != nullptr ? *error : nullptr;
    bool failed = *status != 0;
    bool retry = failed && !terminated && attempt < row->retries;
    if (retry) {
      checkpoint_record(c, CHECKPOINT_EVENT_IMMED_RETRY, e->kind, e->host_socket, row->id,
                        row->name, attempt, *status, err);
    } else if (failed) {
      checkpoint_record(c, CHECKPOINT_EVENT_FAILURE, e->kind, e->host_socket, row->id, row->name,
                        attempt, *status, err);
    } else {
      checkpoint_record(c, CHECKPOINT_EVENT_END, e->kind, e->host_socket, row->id, row->name,
                        attempt, 0, nullptr);
    }
    if (failed && !c->first_failure_seen) {
      checkpoint_request_sync(c, "first failure");
      checkpoint_nvram_access(c, true, false);
      c->first_failure_seen = true;
    }
    if (retry) *status = entry_status;
    if (e->nvram_available) checkpoint_sim_end_late_nvram(c);
    if (!(!failed && !e->nvram_available && c->pre.collected)) {
      bool recheck = failed || e->nvram_available ? true : c->recheck_after_step;
      checkpoint_nvram_access(c, recheck, !e->nvram_available);
    }
    e->nvram_available = false;
    if (e->point_of_no_return) {
      checkpoint_point_of_no_return(c);
      e->point_of_no_return = false;
    }
    if (terminated) {
      checkpoint_record(c, CHECKPOINT_EVENT_TERMINATED, e->kind, e->host_socket, row->id, row->name,
                        attempt, 0, nullptr);
    }
    if (e->shutdown) {
      checkpoint_record(c, CHECKPOINT_EVENT_SHUTDOWN, e->kind, e->host_socket, row->id, row->name,
                        attempt, 0, nullptr);
      c->perform_shutdown = true;
      checkpoint_set_var(c, kVarPerformShutdown, "SHUTDOWN");
      e->shutdown = false;
    }
    checkpoint_nvram_flush(c);
    if (row->name != nullptr && c->host_socket >= 1 && c->host_wants_messages) {
      SendProgress(c, row, *status, err, warning ? &*warning : nullptr, info ? &*info : nullptr);
    }
    checkpoint_access_yield(c);

    if (retry) {
      attempt++;
      continue;
    }
    if (terminated || failed) break;
    row++;
    attempt = 0;
    if (row->name == nullptr) break;
  }
  checkpoint_access_obtain(c);
  Wake(c);
  checkpoint_access_yield(c);
}

extern "C" void checkpoint_engine_free(checkpoint_engine_t* e) {
  if (e == nullptr) return checkpoint_internal_error("checkpoint_engine_free", "%s", kNotInit);
  if (e->in_step) return checkpoint_internal_error("checkpoint_engine_free", "%s", kWithin);
  free(e->info);
  free(e->warning);
  free(e->shutdown_message);
  free(e);
}

extern "C" void checkpoint_engine_notice(checkpoint_engine_kind_t kind, int value,
                                         const char* text) {
  checkpoint_chassis_t* c = checkpoint_engine_chassis_get();
  if (c == nullptr) {
    checkpoint_internal_error("checkpoint_engine_notice", "checkpoint chassis not initialized\n");
    return;
  }
  checkpoint_access_obtain(c);
  checkpoint_record(c, CHECKPOINT_EVENT_NOTICE, kind, value, 0x104, text, 0, 0, nullptr);
  checkpoint_nvram_flush(c);
  Wake(c);
  checkpoint_access_yield(c);
}

extern "C" void checkpoint_engine_finished_result(int status) {
  checkpoint_chassis_t* c = checkpoint_engine_chassis_get();
  if (c == nullptr) {
    checkpoint_internal_error("checkpoint_engine_finished_result",
                              "checkpoint chassis not initialized\n");
    return;
  }
  checkpoint_access_obtain(c);
  checkpoint_record(c, CHECKPOINT_EVENT_FINISHED_ENGINES, CHECKPOINT_ENGINE_INTERNAL, 0, 0,
                    "FINISHED", 0, status, nullptr);
  checkpoint_request_sync(c, "engine process terminating");
  if (status != 0) {
    checkpoint_outcome_transition(c, 10);
    if (!c->no_return_crossed) checkpoint_consume_ap_nonce(c);
  } else {
    checkpoint_outcome_transition(c, c->retry_done ? 6 : 5);
    checkpoint_consume_ap_nonce(c);
    if (c->purpose == OTA && c->no_return_crossed) {
      checkpoint_nvram_delete_var(c, kVarBootCommand, true, false);
      checkpoint_nvram_delete_var(c, kVarUpgradeRetry, true, false);
      checkpoint_nvram_delete_var(c, kVarRetryZone, true, false);
      checkpoint_set_var(c, kVarAutoBoot, "true");
    }
  }
  checkpoint_nvram_flush(c);
  bool thread = c->purpose != QUIET;
  if (thread) {
    checkpoint_recorder_finish(c);
    checkpoint_recorder_chassis_wake(c);
  }
  checkpoint_access_yield(c);
  if (thread && !checkpoint_recorder_wait_drained(c, 3000)) {
    tolvar_log_msg("checkpoint recorder did not finish within 3 seconds\n");
  }
}

extern "C" int checkpoint_is_after_nvram_init(void) {
  checkpoint_chassis_t* c = checkpoint_current_chassis();
  if (c == nullptr) return 0;
  checkpoint_access_obtain(c);
  int r = c->first_available_handled ? 1 : 0;
  checkpoint_access_yield(c);
  return r;
}

extern "C" const checkpoint_step_t* checkpoint_closure_get_step_desc(checkpoint_engine_t* e) {
  if (!InStep(e, "checkpoint_closure_get_step_desc")) return nullptr;
  return e->current_step;
}

extern "C" bool checkpoint_closure_supports_reboot_retry(checkpoint_engine_t* e) {
  if (e == nullptr) {
    checkpoint_internal_error("checkpoint_closure_supports_reboot_retry", "%s", kNotInit);
    return false;
  }
  if (e->chassis == nullptr) {
    checkpoint_internal_error("checkpoint_closure_supports_reboot_retry",
                              "checkpoint engine without chassis\n");
    return false;
  }
  return e->chassis->purpose == OTA;
}

extern "C" bool checkpoint_closure_is_reboot_retry(checkpoint_engine_t* e) {
  if (!InStep(e, "checkpoint_closure_is_reboot_retry")) return false;
  checkpoint_access_obtain(e->chassis);
  bool r = e->chassis->reboot_retry;
  checkpoint_access_yield(e->chassis);
  return r;
}

extern "C" void checkpoint_closure_nvram_available(checkpoint_engine_t* e) {
  if (InStep(e, "checkpoint_closure_nvram_available")) e->nvram_available = true;
}

extern "C" void checkpoint_closure_point_of_no_return(checkpoint_engine_t* e) {
  if (InStep(e, "checkpoint_closure_point_of_no_return")) e->point_of_no_return = true;
}

extern "C" void checkpoint_closure_partition_mounted(checkpoint_engine_t* e, const char*,
                                                     const char*) {
  InStep(e, "checkpoint_closure_partition_mounted");
}

extern "C" void checkpoint_closure_partition_unmounting(checkpoint_engine_t* e, const char*,
                                                        const char*) {
  InStep(e, "checkpoint_closure_partition_unmounting");
}

extern "C" void checkpoint_closure_terminate(checkpoint_engine_t* e) {
  if (InStep(e, "checkpoint_closure_terminate")) e->terminate = true;
}

extern "C" void checkpoint_closure_info(checkpoint_engine_t* e, const char* format, ...) {
  const char* fn = "checkpoint_closure_info";
  if (!InStep(e, fn)) return;
  if (e->info != nullptr) return checkpoint_internal_error(fn, "ignoring additional step info\n");
  va_list ap;
  va_start(ap, format);
  e->info = FormatV(format, ap);
  va_end(ap);
  if (e->info == nullptr) checkpoint_internal_error(fn, "unable to allocate info message\n");
}

extern "C" void checkpoint_closure_warning(checkpoint_engine_t* e, const char* format, ...) {
  const char* fn = "checkpoint_closure_warning";
  if (!InStep(e, fn)) return;
  if (e->warning != nullptr) {
    return checkpoint_internal_error(fn, "ignoring additional step warning\n");
  }
  va_list ap;
  va_start(ap, format);
  e->warning = FormatV(format, ap);
  va_end(ap);
  if (e->warning == nullptr) checkpoint_internal_error(fn, "unable to allocate warning message\n");
}

extern "C" void checkpoint_closure_shutdown(checkpoint_engine_t* e, const char* message) {
  const char* fn = "checkpoint_closure_shutdown";
  if (!InStep(e, fn)) return;
  e->shutdown = true;
  if (e->shutdown_message != nullptr) {
    return checkpoint_internal_error(fn, "ignoring additional shutdown message\n");
  }
  e->shutdown_message = strdup(message != nullptr ? message : "");
  if (e->shutdown_message == nullptr) {
    checkpoint_internal_error(fn, "failed to allocate shutdown message\n");
  }
}

extern "C" void checkpoint_recovered_clear(checkpoint_purpose_t purpose) {
  auto* c = new (std::nothrow) checkpoint_chassis_t();
  if (c == nullptr) {
    checkpoint_internal_error("checkpoint_recovered_clear", "unable to allocate recover context\n");
    return;
  }
  checkpoint_init_alloc_context(c);
  c->provider =
      kCheckpointProviderMonitor;  // a private context: no lock, no thread, no history file
  c->purpose = purpose;
  c->first_available_handled = true;  // only the access answer is wanted here
  if (checkpoint_nvram_access(c, true, true)) {
    for (uint32_t id = 0; id < kCheckpointVarCount; id++) {
      if (kCheckpointVars[id].boot_class <= 1) checkpoint_nvram_delete_var(c, id, false, true);
    }
  }
  delete c;
}

namespace tolvar {

void ResetCheckpointForTest() {
  checkpoint_chassis_t* c;
  {
    std::lock_guard<std::mutex> g(g_create_mu);
    c = g_engine_chassis;
    g_engine_chassis = nullptr;
  }
  if (c != nullptr) {
    if (c->recorder.thread_created) {
      {
        std::lock_guard<std::mutex> g(c->lock);
        checkpoint_recorder_finish(c);
        checkpoint_recorder_chassis_wake(c);
      }
      c->recorder.thread.join();
    }
    delete c;
  }
  ResetMonitorChassisForTest();
}

void ForgetCheckpointStateAfterFork() {
  // The lock may have been held by a thread of the parent; it is replaced, not taken.
  new (&g_create_mu) std::mutex();
  g_engine_chassis = nullptr;
  ForgetMonitorChassisAfterFork();
}

}  // namespace tolvar
