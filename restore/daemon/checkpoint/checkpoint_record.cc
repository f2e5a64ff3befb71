// Checkpoint records: each event becomes a record kept in the chassis history (the newest
// 512), updates the NVRAM variable store, is logged as one history line and handed to the
// recorder, which appends the line to the history file. Also the names tables, the error
// description and the AP-nonce consumption that records its own notices.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/options_store.h"
#include "restore/daemon/base/progress_display.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"

using orv::yk::adopt;

namespace {

const char* const kPurposeNames[] = {"UNKNOWN", "RESTORE", "OTA", "QUIET"};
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

constexpr size_t kHistoryMax = 512;
constexpr uint32_t kUnsupported = 0xE00002C7;

// User-information keys of the texts the error description shows.
const YkStringRef kLocalizedRecoverySuggestionKey =
    YkStringMakeConstant("YkLocalizedRecoverySuggestion");
const YkStringRef kLocalizedDescriptionKey = YkStringMakeConstant("YkLocalizedDescription");

uint32_t Tag(int event, uint32_t id) {
  return 0x11000000u | (static_cast<uint32_t>(event & 0xff) << 16) | (id & 0xffff);
}

// The NVRAM updates that a record makes.
void UpdateStore(checkpoint_chassis_t* c, const checkpoint_record_s* r) {
  uint32_t failure_tag = Tag(CHECKPOINT_EVENT_FAILURE, r->step_id);
  uint32_t begin_tag = Tag(CHECKPOINT_EVENT_BEGIN, r->step_id);
  bool step_record = false;
  switch (r->event) {
    case CHECKPOINT_EVENT_MONITOR:
      checkpoint_nvram_store_by_id(c, kVarStepMonitor, r->tag, r->text.c_str());
      break;
    case CHECKPOINT_EVENT_BEGIN:
      if (r->attempt == 0) {
        c->begin_count++;
        checkpoint_nvram_store_by_id_int(c, kVarStepIds, r->tag,
                                         static_cast<int32_t>(c->begin_count));
        checkpoint_nvram_store_by_id(c, kVarStepNames, r->tag, r->text.c_str());
      }
      step_record = true;
      break;
    case CHECKPOINT_EVENT_END:
      if (r->attempt == 0) {
        checkpoint_nvram_remove(c, kVarStepIds, begin_tag);
        checkpoint_nvram_remove(c, kVarStepNames, begin_tag);
      } else {
        checkpoint_nvram_store_by_id_try_int(c, kVarStepResults, failure_tag, r->attempt, 0);
      }
      step_record = true;
      break;
    case CHECKPOINT_EVENT_IMMED_RETRY:
    case CHECKPOINT_EVENT_FAILURE:
      checkpoint_nvram_store_by_id_try_int(c, kVarStepResults, failure_tag, r->attempt, r->status);
      if (r->error != nullptr) {
        checkpoint_nvram_store_by_id_try_int(c, kVarStepCodes, r->tag, r->attempt,
                                             static_cast<int32_t>(YkErrorGetCode(r->error)));
        std::string domain = orv::yk::utf8(YkErrorGetDomain(r->error));
        checkpoint_nvram_store_by_id_try(c, kVarStepDomains, r->tag, r->attempt, domain.c_str());
        checkpoint_nvram_store_by_id(c, kVarStepError, r->tag,
                                     checkpoint_error_description(r->error).c_str());
      }
      step_record = true;
      break;
    case CHECKPOINT_EVENT_WARNING:
      checkpoint_nvram_store_by_id_try(c, kVarStepWarnings, r->tag, r->attempt, r->text.c_str());
      break;
    default:
      break;
  }
  if (!step_record) return;
  int64_t boot = tolvar::BootTimeSeconds();
  checkpoint_nvram_store_long(c, kVarStepUptime, boot > 0 ? static_cast<long>(r->time - boot) : -1);
  checkpoint_nvram_store_long(c, kVarStepProgress, static_cast<long>(r->progress));
}

}  // namespace

const char* checkpoint_purpose_name(int p) {
  return p >= 0 && p <= 3 ? kPurposeNames[p] : "UNKNOWN";
}
const char* checkpoint_kind_name(int k) { return k >= 0 && k <= 21 ? kKindNames[k] : "NONE"; }
const char* checkpoint_event_name(int e) { return e >= 0 && e <= 27 ? kEventNames[e] : "GENERAL"; }
const char* checkpoint_failure_name(int k) {
  return k >= 0 && k <= 6 ? kFailureNames[k] : "GENERAL";
}

void checkpoint_internal_error(const char* fn, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* msg = nullptr;
  int n = vasprintf(&msg, format, ap);
  va_end(ap);
  tolvar_log_msg("CHECKPOINT_INTERNAL_ERROR(%s): %s", fn, n >= 0 ? msg : "\n");
  free(msg);
}

checkpoint_record_s::~checkpoint_record_s() { YkRelease(error); }

std::string checkpoint_error_description(YkErrorRef error) {
  std::string out;
  YkErrorRef e = error;
  for (int level = 0; e != nullptr && level < 16; level++) {
    out += tolvar::CheckpointFormat("[%d]", level);
    auto info = adopt(YkErrorCopyUserInfo(e));
    struct {
      const char* code;
      YkStringRef key;
    } items[] = {{"RS", kLocalizedRecoverySuggestionKey},
                 {"LD", kLocalizedDescriptionKey},
                 {"D", kYkErrorDescriptionKey},
                 {"FR", kYkErrorLocalizedFailureReasonKey}};
    bool first = true;
    for (auto& it : items) {
      YkStringRef s = orv::yk::as_string(YkDictionaryGetValue(info.get(), it.key));
      if (s == nullptr) continue;
      out +=
          tolvar::CheckpointFormat(first ? "%s(%s)" : "|%s(%s)", it.code, orv::yk::utf8(s).c_str());
      first = false;
    }
    e = orv::yk::as_error(YkDictionaryGetValue(info.get(), kYkErrorUnderlyingErrorKey));
  }
  if (out.size() >= 243) out = out.substr(out.size() - 242);
  return out;
}

std::string checkpoint_history_line(checkpoint_chassis_t* c, const checkpoint_record_s* r) {
  time_t secs = static_cast<time_t>(r->tv_sec);
  struct tm t;
  gmtime_r(&secs, &t);
  std::string header = tolvar::CheckpointFormat(
      "[%02u:%02u:%02u.%04u-GMT]{%u>%u} CHECKPOINT %s", static_cast<unsigned>(t.tm_hour),
      static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec),
      static_cast<unsigned>(r->tv_usec / 1000), static_cast<unsigned>(r->ppid),
      static_cast<unsigned>(r->pid), checkpoint_event_name(r->event));
  std::string st;
  if (r->status != 0) {
    st = tolvar::CheckpointFormat("(FAILURE:%d) ", r->status);
  } else if (r->event == CHECKPOINT_EVENT_FAILURE ||
             r->event == CHECKPOINT_EVENT_FINISHED_ENGINES ||
             r->event == CHECKPOINT_EVENT_FINAL_MONITOR) {
    st = "(SUCCESS) ";
  } else {
    st = " ";
  }
  std::string step;
  if (r->step_id != 0) {
    if (r->event == CHECKPOINT_EVENT_MONITOR) {
      step = tolvar::CheckpointFormat("[0x%04X] %s", r->step_id, r->text.c_str());
    } else if (r->kind == CHECKPOINT_ENGINE_INTERNAL) {
      step = r->text;
    } else {
      step = tolvar::CheckpointFormat("%s:[0x%04X] %s", checkpoint_kind_name(r->kind), r->step_id,
                                      r->text.c_str());
    }
  }
  std::string detail;
  if (r->event == CHECKPOINT_EVENT_FINAL_MONITOR) {
    if (r->status != 0) {
      const char* names = checkpoint_collected(&c->post, kVarStepNames);
      const char* failures = checkpoint_collected(&c->post, kVarChildFailures);
      const char* kind = checkpoint_failure_name(c->failure_kind);
      if (names != nullptr && failures != nullptr) {
        detail = tolvar::CheckpointFormat("[%s] %s %s", kind, names, failures);
      } else if (names != nullptr || failures != nullptr) {
        detail = tolvar::CheckpointFormat("[%s] %s", kind, names != nullptr ? names : failures);
      } else {
        detail = tolvar::CheckpointFormat("[%s]", kind);
      }
    } else {
      detail = tolvar::CheckpointFormat(
          "... %s",
          checkpoint_collected(&c->post, kVarPerformShutdown) != nullptr ? "shutdown" : "reboot");
    }
  } else if (r->event == CHECKPOINT_EVENT_FINISHED_ENGINES) {
    std::optional<std::string> results = checkpoint_nvram_format(c, kVarStepResults);
    if (results && *results != "{}") detail = *results;
  } else if (r->error != nullptr) {
    detail = checkpoint_error_description(r->error);
  }
  bool has_step = !step.empty() || r->step_id != 0;
  if (has_step && !detail.empty())
    return tolvar::CheckpointFormat("%s:%s%s %s", header.c_str(), st.c_str(), step.c_str(),
                                    detail.c_str());
  if (has_step)
    return tolvar::CheckpointFormat("%s:%s%s", header.c_str(), st.c_str(), step.c_str());
  if (!detail.empty())
    return tolvar::CheckpointFormat("%s:%s %s", header.c_str(), st.c_str(), detail.c_str());
  return tolvar::CheckpointFormat("%s:%s", header.c_str(), st.c_str());
}

checkpoint_record_s* checkpoint_record(checkpoint_chassis_t* c, checkpoint_event_t event, int kind,
                                       int host_socket, uint32_t step_id, const char* text,
                                       int attempt, int status, YkErrorRef error) {
  if (c == nullptr) return nullptr;
  auto r = std::make_unique<checkpoint_record_s>();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  r->event = event;
  r->time = tv.tv_sec;
  r->tv_sec = tv.tv_sec;
  r->tv_usec = tv.tv_usec;
  r->pid = getpid();
  r->ppid = getppid();
  r->kind = kind;
  r->host_socket = host_socket;
  r->step_id = step_id;
  r->text = text != nullptr ? text : "";
  r->attempt = attempt;
  r->status = status;
  r->error = error != nullptr ? static_cast<YkErrorRef>(YkRetain(error)) : nullptr;
  r->tag = Tag(event, step_id);
  r->progress = tolvar_progress_get();
  UpdateStore(c, r.get());
  checkpoint_record_s* out = r.get();
  c->history.push_back(std::move(r));
  while (c->history.size() > kHistoryMax) c->history.pop_front();
  std::string line = checkpoint_history_line(c, out);
  if (event == CHECKPOINT_EVENT_FINAL_MONITOR) {
    std::string bar(80, '^');
    for (int i = 0; i < 3; i++) {
      if (i > 0) tolvar::SleepMs(1000);
      tolvar_log_msg("%s\n\n%s\n", line.c_str(), bar.c_str());
    }
  } else {
    tolvar_log_msg("%s\n", line.c_str());
  }
  checkpoint_recorder_push(c, line);
  return out;
}

void checkpoint_notice(checkpoint_chassis_t* c, uint32_t id, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* msg = nullptr;
  int n = vasprintf(&msg, format, ap);
  va_end(ap);
  if (n < 0) return;
  checkpoint_record(c, CHECKPOINT_EVENT_NOTICE, CHECKPOINT_ENGINE_INTERNAL, 0, id, msg, 0, 0,
                    nullptr);
  free(msg);
}

void checkpoint_consume_ap_nonce(checkpoint_chassis_t* c) {
  if (!c->nonce_clearable || c->nonce_consumed) return;
  c->nonce_consumed = true;
  YkErrorRef err = nullptr;
  int kr = tolvar_clear_ap_nonce(&err);
  if (kr == 0) {
    checkpoint_notice(c, 0x108, "AP nonce consumed");
  } else {
    const char* text = static_cast<uint32_t>(kr) == kUnsupported
                           ? "Device does not support clearing of AP nonce"
                           : "Failed to consume AP nonce";
    checkpoint_record(c, CHECKPOINT_EVENT_WARNING, CHECKPOINT_ENGINE_INTERNAL, 0, 0x108, text, 0,
                      -1, err);
  }
  YkRelease(err);
}
