// The engine built into the daemon until the full checkpoint engine replaces it: it runs
// step tables with the specified order of records, immediate retries, terminate and
// shutdown requests, info and warning texts, and writes each record to the restore log as
// a history line. It keeps no NVRAM variables and writes no history file.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/checkpoint.h"
#include "restore/daemon/log.h"

struct checkpoint_engine_s {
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

const char* const kKindNames[] = {
    "NONE",   "INTERNAL",   "MONITOR",          "UNIT_TEST",       "MAIN",         "SUVEL",
    "TOLVAR", "NOT_VELK",   "NOT_VELK_OPTIONS", "NOT_VELK_UPDATE", "VELK_UPDATE",  "VELK_RELOAD",
    "SYSTEM", "MOUNTED",    "VELK_CONVERT",     "NOT_REPLACE",     "FULL_REPLACE", "RESIZE_FAILURE",
    "RESIZE", "CONNECTION", "FIRMWARE",         "VELK_DRYRUN"};

const char* const kEventNames[] = {
    "GENERAL",       "MONITOR",   "NOTICE",     "BEGIN",    "IMMED_RETRY", "END",
    "WARNING",       "FAILURE",   "TERMINATED", "SIM_SKIP", "SIM_ERROR",   "SIM_ABORT",
    "SIM_EXIT",      "SIM_HARD",  "SIM_SIGNAL", "SIM_SPIN", "SIM_HANG",    "SIM_REBOOT",
    "SIM_PANIC",     "SIM_PAUSE", "SIM_RESUME", "SIM_TRAP", "SHUTDOWN",    "FINISHED-ENGINES",
    "FINAL-MONITOR", "PROGRESS",  "ANOMALY",    "INFO"};

const char* const kFailureNames[] = {"GENERAL", "FORK",     "WAITPID", "SIGNAL",
                                     "EXIT",    "ABNORMAL", "STALLED"};

std::mutex g_chassis_lock;
bool g_chassis = false;
checkpoint_purpose_t g_purpose = UNKNOWN;

bool g_monitor = false;
bool g_child_failed = false;
checkpoint_monitor_failure_t g_failure_kind = CHECKPOINT_MONITOR_GENERAL;
int g_failure_code = 0;

void Internal(const char* fn, const char* what) {
  tolvar_log_msg("CHECKPOINT_INTERNAL_ERROR(%s): %s\n", fn, what);
}

// One history line, as the recorder prints it.
void Record(checkpoint_event_t event, int kind, uint32_t id, const char* text, int status,
            const char* detail) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  gmtime_r(&tv.tv_sec, &t);
  const char* ev = static_cast<unsigned>(event) <= 27 ? kEventNames[event] : "GENERAL";
  char header[128];
  snprintf(header, sizeof(header), "[%02u:%02u:%02u.%04u-GMT]{%u>%u} CHECKPOINT %s",
           static_cast<unsigned>(t.tm_hour), static_cast<unsigned>(t.tm_min),
           static_cast<unsigned>(t.tm_sec), static_cast<unsigned>(tv.tv_usec / 1000),
           static_cast<unsigned>(getppid()), static_cast<unsigned>(getpid()), ev);
  char st[32];
  if (status != 0) {
    snprintf(st, sizeof(st), "(FAILURE:%d) ", status);
  } else if (event == CHECKPOINT_EVENT_FAILURE || event == CHECKPOINT_EVENT_FINISHED_ENGINES ||
             event == CHECKPOINT_EVENT_FINAL_MONITOR) {
    snprintf(st, sizeof(st), "(SUCCESS) ");
  } else {
    snprintf(st, sizeof(st), " ");
  }
  std::string step;
  if (id != 0) {
    char buf[512];
    const char* name = text != nullptr ? text : "";
    if (event == CHECKPOINT_EVENT_MONITOR) {
      snprintf(buf, sizeof(buf), "[0x%04X] %s", id, name);
    } else if (kind == CHECKPOINT_ENGINE_INTERNAL) {
      snprintf(buf, sizeof(buf), "%s", name);
    } else {
      const char* kn = static_cast<unsigned>(kind) <= 21 ? kKindNames[kind] : "NONE";
      snprintf(buf, sizeof(buf), "%s:[0x%04X] %s", kn, id, name);
    }
    step = buf;
  }
  if (detail != nullptr && *detail != '\0') {
    tolvar_log_msg("%s:%s%s %s\n", header, st, step.c_str(), detail);
  } else {
    tolvar_log_msg("%s:%s%s\n", header, st, step.c_str());
  }
}

char* FormatV(const char* format, va_list ap) {
  char* out = nullptr;
  if (vasprintf(&out, format, ap) < 0) return nullptr;
  return out;
}

bool InStep(checkpoint_engine_t* e, const char* fn) {
  if (e == nullptr) {
    Internal(fn, "checkpoint engine not initialized");
    return false;
  }
  if (!e->in_step) {
    Internal(fn, "checkpoint engine not within step");
    return false;
  }
  return true;
}

}  // namespace

extern "C" checkpoint_engine_t* checkpoint_engine_init(checkpoint_purpose_t purpose,
                                                       checkpoint_engine_kind_t kind,
                                                       int host_socket) {
  std::lock_guard<std::mutex> g(g_chassis_lock);
  if (!g_chassis) {
    g_chassis = true;
    g_purpose = purpose;
  } else if (purpose != UNKNOWN && g_purpose == UNKNOWN) {
    g_purpose = purpose;
  }
  auto* e = static_cast<checkpoint_engine_t*>(calloc(1, sizeof(checkpoint_engine_t)));
  if (e == nullptr) {
    Internal("checkpoint_engine_init", "unable to allocate engine control context");
    return nullptr;
  }
  e->kind = kind;
  e->host_socket = host_socket;
  return e;
}

extern "C" void checkpoint_engine_examine_options(YkDictionaryRef) {}
extern "C" void checkpoint_engine_recorder_path(const char*) {}

extern "C" void checkpoint_engine_perform(checkpoint_engine_t* e, const checkpoint_step_t* steps,
                                          int* status, YkErrorRef* error) {
  if (e == nullptr)
    return Internal("checkpoint_engine_perform", "checkpoint engine not initialized");
  if (e->in_step) return Internal("checkpoint_engine_perform", "checkpoint engine within step");
  if (steps == nullptr || status == nullptr) return;
  const int entry_status = *status;
  const checkpoint_step_t* row = steps;
  int attempt = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(g_chassis_lock);
      Record(CHECKPOINT_EVENT_BEGIN, e->kind, row->id, row->name, 0, nullptr);
    }
    e->in_step = true;
    e->current_step = row;
    if (row->block != nullptr && row->block->invoke != nullptr) row->block->invoke(row->block);
    e->in_step = false;
    e->current_step = nullptr;
    std::lock_guard<std::mutex> g(g_chassis_lock);
    if (e->info != nullptr) {
      Record(CHECKPOINT_EVENT_INFO, e->kind, row->id, row->name, 0, e->info);
      free(e->info);
      e->info = nullptr;
    }
    if (e->warning != nullptr) {
      Record(CHECKPOINT_EVENT_WARNING, e->kind, row->id, row->name, 0, e->warning);
      fprintf(stderr, "%s", e->warning);
      free(e->warning);
      e->warning = nullptr;
    }
    bool terminated = e->terminate;
    e->terminate = false;
    bool failed = *status != 0;
    bool retry = failed && !terminated && attempt < row->retries;
    std::string detail;
    if (failed && error != nullptr && *error != nullptr) {
      auto d = orv::yk::adopt(YkErrorCopyDescription(*error));
      detail = orv::yk::utf8(d);
    }
    if (retry) {
      Record(CHECKPOINT_EVENT_IMMED_RETRY, e->kind, row->id, row->name, *status, detail.c_str());
      *status = entry_status;
    } else if (failed) {
      Record(CHECKPOINT_EVENT_FAILURE, e->kind, row->id, row->name, *status, detail.c_str());
    } else {
      Record(CHECKPOINT_EVENT_END, e->kind, row->id, row->name, 0, nullptr);
    }
    e->nvram_available = false;
    e->point_of_no_return = false;
    if (terminated) Record(CHECKPOINT_EVENT_TERMINATED, e->kind, row->id, row->name, 0, nullptr);
    if (e->shutdown) {
      Record(CHECKPOINT_EVENT_SHUTDOWN, e->kind, row->id, row->name, 0, nullptr);
      e->shutdown = false;
    }
    if (retry) {
      attempt++;
      continue;
    }
    if (terminated || failed) return;
    row++;
    attempt = 0;
    if (row->name == nullptr) return;
  }
}

extern "C" void checkpoint_engine_free(checkpoint_engine_t* e) {
  if (e == nullptr) return Internal("checkpoint_engine_free", "checkpoint engine not initialized");
  if (e->in_step) return Internal("checkpoint_engine_free", "checkpoint engine within step");
  free(e->info);
  free(e->warning);
  free(e->shutdown_message);
  free(e);
}

extern "C" void checkpoint_engine_notice(checkpoint_engine_kind_t kind, int, const char* text) {
  std::lock_guard<std::mutex> g(g_chassis_lock);
  Record(CHECKPOINT_EVENT_NOTICE, kind, 0x104, text, 0, nullptr);
}

extern "C" void checkpoint_engine_finished_result(int status) {
  std::lock_guard<std::mutex> g(g_chassis_lock);
  Record(CHECKPOINT_EVENT_FINISHED_ENGINES, CHECKPOINT_ENGINE_INTERNAL, 0, "FINISHED", status,
         nullptr);
}

extern "C" int checkpoint_is_after_nvram_init(void) { return 0; }

extern "C" const checkpoint_step_t* checkpoint_closure_get_step_desc(checkpoint_engine_t* c) {
  if (!InStep(c, "checkpoint_closure_get_step_desc")) return nullptr;
  return c->current_step;
}

extern "C" bool checkpoint_closure_supports_reboot_retry(checkpoint_engine_t* c) {
  if (c == nullptr) {
    Internal("checkpoint_closure_supports_reboot_retry", "checkpoint engine not initialized");
    return false;
  }
  std::lock_guard<std::mutex> g(g_chassis_lock);
  return g_purpose == OTA;
}

extern "C" bool checkpoint_closure_is_reboot_retry(checkpoint_engine_t* c) {
  InStep(c, "checkpoint_closure_is_reboot_retry");
  return false;
}

extern "C" void checkpoint_closure_nvram_available(checkpoint_engine_t* c) {
  if (InStep(c, "checkpoint_closure_nvram_available")) c->nvram_available = true;
}

extern "C" void checkpoint_closure_point_of_no_return(checkpoint_engine_t* c) {
  if (InStep(c, "checkpoint_closure_point_of_no_return")) c->point_of_no_return = true;
}

extern "C" void checkpoint_closure_partition_mounted(checkpoint_engine_t* c, const char*,
                                                     const char*) {
  InStep(c, "checkpoint_closure_partition_mounted");
}

extern "C" void checkpoint_closure_partition_unmounting(checkpoint_engine_t* c, const char*,
                                                        const char*) {
  InStep(c, "checkpoint_closure_partition_unmounting");
}

extern "C" void checkpoint_closure_terminate(checkpoint_engine_t* c) {
  if (InStep(c, "checkpoint_closure_terminate")) c->terminate = true;
}

extern "C" void checkpoint_closure_info(checkpoint_engine_t* c, const char* format, ...) {
  if (!InStep(c, "checkpoint_closure_info")) return;
  if (c->info != nullptr)
    return Internal("checkpoint_closure_info", "ignoring additional step info");
  va_list ap;
  va_start(ap, format);
  c->info = FormatV(format, ap);
  va_end(ap);
  if (c->info == nullptr) Internal("checkpoint_closure_info", "unable to allocate info message");
}

extern "C" void checkpoint_closure_warning(checkpoint_engine_t* c, const char* format, ...) {
  if (!InStep(c, "checkpoint_closure_warning")) return;
  if (c->warning != nullptr) {
    return Internal("checkpoint_closure_warning", "ignoring additional step warning");
  }
  va_list ap;
  va_start(ap, format);
  c->warning = FormatV(format, ap);
  va_end(ap);
  if (c->warning == nullptr) {
    Internal("checkpoint_closure_warning", "unable to allocate warning message");
  }
}

extern "C" void checkpoint_closure_shutdown(checkpoint_engine_t* c, const char* message) {
  if (!InStep(c, "checkpoint_closure_shutdown")) return;
  c->shutdown = true;
  if (c->shutdown_message != nullptr) {
    return Internal("checkpoint_closure_shutdown", "ignoring additional shutdown message");
  }
  c->shutdown_message = strdup(message != nullptr ? message : "");
  if (c->shutdown_message == nullptr) {
    Internal("checkpoint_closure_shutdown", "failed to allocate shutdown message");
  }
}

extern "C" void checkpoint_monitor_init(checkpoint_purpose_t purpose) {
  if (g_monitor) return Internal("checkpoint_monitor_init", "additional_init_of_monitor");
  g_monitor = true;
  g_purpose = purpose;
}

extern "C" void checkpoint_monitor_recorder_path(const char*) {}

extern "C" void checkpoint_monitor_step(uint32_t id, const char* name, int status, YkErrorRef) {
  if (!g_monitor) return Internal("checkpoint_monitor_step", "monitor context not initialized");
  Record(CHECKPOINT_EVENT_MONITOR, CHECKPOINT_ENGINE_MONITOR, id, name, status, nullptr);
}

extern "C" void checkpoint_monitor_engine_failure(checkpoint_monitor_failure_t kind, int code) {
  if (!g_monitor) {
    return Internal("checkpoint_monitor_engine_failure", "monitor context not initialized");
  }
  if (g_child_failed) return;
  g_child_failed = true;
  g_failure_kind = kind;
  g_failure_code = code;
}

// Without the NVRAM variable store nothing can tell the monitor that a step asked for a
// shutdown, so a clean run reboots.
extern "C" int checkpoint_monitor_success(void) {
  if (!g_monitor) {
    Internal("checkpoint_monitor_success", "monitor context not initialized");
    return 0;
  }
  return 0;
}

extern "C" void checkpoint_monitor_final_result(void) {
  if (!g_monitor) {
    return Internal("checkpoint_monitor_final_result", "monitor context not initialized");
  }
  char detail[64];
  if (g_child_failed) {
    unsigned k = static_cast<unsigned>(g_failure_kind);
    snprintf(detail, sizeof(detail), "[%s]", k <= 6 ? kFailureNames[k] : "GENERAL");
  } else {
    snprintf(detail, sizeof(detail), "reboot");
  }
  Record(CHECKPOINT_EVENT_FINAL_MONITOR, CHECKPOINT_ENGINE_INTERNAL, 0, "FINAL", g_failure_code,
         detail);
}
