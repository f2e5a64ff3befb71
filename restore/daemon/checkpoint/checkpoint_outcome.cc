// The outcome of a restore or update across reboots: the outcome table and its
// transitions, the NVRAM access check and the decisions taken when NVRAM first becomes
// readable (collection, expected variables, reboot retry, stale-variable cleaning), the
// point of no return and anomaly records. Runs under the chassis lock (ENGINE) or on the
// monitor's thread.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "restore/daemon/storage/nvram.h"

using orv::yk::adopt;

namespace {

struct OutcomeRow {
  const char* name;
  int owner;
  bool no_return, retry, retry_possible, success;
};

const OutcomeRow kOutcomes[] = {
    {"unknown", 0, 0, 0, 0, 0},
    {"presumed_initial_monitor", 1, 1, 0, 0, 0},
    {"presumed_initial_monitor_no_return", 1, 0, 0, 0, 0},
    {"presumed_initial_engine", 2, 0, 0, 1, 0},
    {"presumed_initial_engine_no_return", 2, 1, 0, 0, 0},
    {"initial_monitor", 1, 0, 0, 0, 0},
    {"initial_monitor_no_return", 1, 1, 0, 0, 0},
    {"initial_engine", 2, 0, 0, 1, 0},
    {"initial_engine_no_return", 2, 1, 0, 1, 0},
    {"initial_engine_success", 2, 0, 0, 0, 1},
    {"initial_engine_failure", 2, 0, 0, 0, 0},
    {"initial_engine_failure_no_return", 2, 1, 0, 1, 0},
    {"initial_monitor_reboot", 1, 0, 0, 0, 0},
    {"initial_monitor_reboot_no_return", 1, 1, 1, 0, 0},
    {"retry_monitor", 1, 1, 1, 0, 0},
    {"retry_monitor_no_return", 1, 1, 1, 0, 0},
    {"retry_engine", 2, 1, 1, 0, 0},
    {"retry_engine_no_return", 2, 1, 1, 0, 0},
    {"retry_engine_again_no_return", 2, 1, 1, 0, 0},
    {"retry_engine_success", 2, 1, 1, 0, 1},
    {"retry_engine_failure", 2, 1, 1, 0, 0},
    {"retry_engine_failure_no_return", 2, 1, 1, 0, 0},
    {"success", 1, 0, 0, 0, 1},
    {"success_on_reboot_retry", 1, 1, 1, 0, 1},
    {"back_to_original_os", 1, 0, 0, 0, 0},
    {"back_to_original_os_on_reboot_retry", 1, 1, 1, 0, 0},
    {"recovery_mode", 1, 0, 0, 0, 0},
    {"recovery_mode_on_reboot_retry", 1, 1, 1, 0, 0},
};
constexpr int kOutcomeCount = sizeof(kOutcomes) / sizeof(kOutcomes[0]);

const char* const kZoneNames[] = {"UNKNOWN",
                                  "START",
                                  "NVRAM_PREVIOUS",
                                  "NVRAM_NO_RETURN",
                                  "POINT_OF_NO_RETURN",
                                  "SUCCESS",
                                  "SUCCESS_ON_RETRY",
                                  "REBOOT_RETRY",
                                  "NO_REBOOT_RETRY",
                                  "DONE_REBOOT_RETRY",
                                  "FAILED"};

// Transitions: for each listed outcome, the new outcome per zone event 2..10 (0: blank).
struct TransitionRow {
  int current;
  int next[9];
};
const TransitionRow kTransitions[] = {
    {1, {5, 6, 0, 22, 23, 13, 26, 27, 24}},   {2, {6, 6, 0, 22, 22, 26, 26, 26, 26}},
    {3, {7, 8, 8, 9, 9, 17, 8, 17, 10}},      {4, {8, 8, 8, 9, 9, 8, 8, 8, 11}},
    {5, {15, 15, 0, 22, 23, 13, 26, 27, 24}}, {6, {0, 0, 0, 22, 22, 26, 26, 26, 26}},
    {7, {0, 0, 8, 9, 19, 8, 8, 17, 10}},      {8, {0, 0, 0, 9, 19, 11, 11, 17, 11}},
    {15, {0, 0, 0, 23, 23, 27, 27, 27, 27}},  {17, {0, 0, 0, 19, 19, 0, 0, 0, 21}},
};

// Expected variables when NVRAM first becomes readable: [role][presumed][ota].
const char* const kExpectations[2][2][2] = {
    // monitor
    {{"2 3 1R 4 5 6 35 36 37 38 39 40 41 9OD 10OD 11OD 12OD 13OD 14OD 15OD 16OD 17OD 18D 19D 20D "
      "21D 34OD 8",
      "2D 3D 1R 4 5 6 7I 9I 10I 11I 12I 13I 14I 15I 16I 17I 18 19 20 21 35 36 37 38 39 40 41 22OD "
      "23OD 24OD 25OD 26OD 27OD 28OD 29OD 30D 31D 32D 33D 34OD 8"},
     {"2 3 1R 4 5R 6 10 11 12 13 14 15 16 17 18 19 20 21 34D 35 36 37 8",
      "2I 3I 1R 4 5R 6 7I 9I 10 11R 12R 13 14 15 16 18 19 20 21 17 23I 24I 25I 26I 27I 28I 29I 30 "
      "31 32 33 34D 35 36 37 8"}},
    // engine
    {{"2 3 1R 4 5R 6 10R 35 36 37 38 39 40 41 8",
      "1R 4 5R 6 7I 9I 10R 11I 12I 13I 14I 15I 16I 17I 18 19 20 21 22I 35 36 37 38 39 40 41 8"},
     {"2 3 1R 4 5 6 35 36 37 38 39 40 41 9OD 10OD 11OD 12OD 13OD 14OD 15OD 16OD 17OD 18D 19D 20D "
      "21D 34OD 8",
      "2D 3D 1R 4 5 6 7I 9I 10 11I 12I 13I 14I 15I 16I 17I 18 19 20 21 22I 35 36 37 38 39 40 41 "
      "22OD 23OD 24OD 25OD 26OD 27OD 28OD 29OD 30D 31D 32D 33D 34OD 8"}},
};

const char* const kStaleExtraNames[] = {"boot-breadcrumbs", "OTA-pre-conversion",
                                        "OTA-post-conversion", "ota-conv-panic-indicator"};

void SetOutcome(checkpoint_chassis_t* c, int outcome, int zone) {
  c->previous_outcome = c->outcome;
  c->outcome = outcome;
  checkpoint_set_var(c, kVarOutcome, checkpoint_outcome_name(outcome));
  char text[160];
  snprintf(text, sizeof(text), "%s (%s) -> (%s)", checkpoint_zone_name(zone),
           checkpoint_outcome_name(c->previous_outcome), checkpoint_outcome_name(outcome));
  checkpoint_record(c, CHECKPOINT_EVENT_PROGRESS, CHECKPOINT_ENGINE_INTERNAL, 0, 0x104, text, 0, 0,
                    nullptr);
}

bool IsTrue(const char* v) { return v != nullptr && strcmp(v, "true") == 0; }

// Checks a collection against the expectation list; returns whether a reboot retry is
// implied.
bool CheckCollection(checkpoint_chassis_t* c, CheckpointCollection* col, const char* list) {
  bool expected[kCheckpointVarCount] = {};
  bool implied = false, old_failure = false;
  const char* p = list;
  while (*p != '\0') {
    char* end = nullptr;
    long id = strtol(p, &end, 10);
    if (end == p) break;
    bool req = false, imp = false, old = false, del = false;
    for (p = end; *p != '\0' && *p != ' '; p++) {
      req |= *p == 'R';
      imp |= *p == 'I';
      old |= *p == 'O';
      del |= *p == 'D';
    }
    while (*p == ' ') p++;
    if (id < 0 || id >= kCheckpointVarCount) continue;
    uint32_t v = static_cast<uint32_t>(id);
    expected[v] = true;
    if (col->values[v]) {
      implied |= imp;
      old_failure |= old;
      if (del) checkpoint_nvram_delete_var(c, v, true, true);
    } else if (req) {
      checkpoint_anomaly(c, "[check_collection]%s(does_not_exist)",
                         checkpoint_get_nvram_name(c, v));
    }
  }
  for (uint32_t id = 1; id < kCheckpointVarCount; id++) {
    if (expected[id] || !col->values[id]) continue;
    checkpoint_anomaly(c, "[check_collection]%s=%s(exists_when_not_expected)",
                       checkpoint_get_nvram_name(c, id), col->values[id]->c_str());
    checkpoint_nvram_delete_var(c, id, false, true);
  }
  if (old_failure) checkpoint_notice(c, 0x106, "Old restore failure indication(s)");
  return implied;
}

void DeleteByName(const char* name) { checkpoint_delete_nvram_name(name); }

void ClearStaleOta(checkpoint_chassis_t* c) {
  tolvar_log_msg("%s\n", "void clear_stale_ota_nvram()");
  for (const char* n : kStaleExtraNames) DeleteByName(n);
  for (uint32_t id = kVarOutcome; id <= kVarPerformShutdown; id++) {
    if (id > kVarOutcome && id < kVarAnomalies) continue;  // stale: 5 and 8 to 34
    DeleteByName(kCheckpointVars[id].restore_name);
    DeleteByName(kCheckpointVars[id].update_name);
    c->written[id].reset();
  }
}

void PersistPreviousRun(checkpoint_chassis_t*) {
  tolvar_log_msg("Attempting to persist nvram from previous run\n");
  const char* const kKept[][2] = {{"ota-result", "ota-initial-result"},
                                  {"ota-failure-reason", "ota-initial-failure-reason"},
                                  {"ota-breadcrumbs", "ota-initial-breadcrumbs"}};
  for (auto& k : kKept) {
    auto from = adopt(YkStringCreateWithCString(kYkAllocatorDefault, k[0], kYkStringEncodingUTF8));
    auto v = adopt(tolvar_copy_NVRAM_variable(from, nullptr));
    if (!v) continue;
    orv::yk::Ref<YkStringRef> text;
    if (YkStringRef s = orv::yk::as_string(v.get())) {
      text = orv::yk::retain(s);
    } else if (YkDataRef d = orv::yk::as_data(v.get())) {
      text = adopt(YkStringCreateWithBytes(kYkAllocatorDefault, YkDataGetBytePtr(d),
                                           YkDataGetLength(d), kYkStringEncodingUTF8, false));
      if (!text) {
        tolvar_log_msg("Failed to create string from byte array\n");
        continue;
      }
    } else {
      continue;
    }
    auto to = adopt(YkStringCreateWithCString(kYkAllocatorDefault, k[1], kYkStringEncodingUTF8));
    if (!tolvar_set_NVRAM_variable(to, text, nullptr)) tolvar_log_msg("Failed to set new value\n");
  }
}

void ExchangeRetryStores(checkpoint_chassis_t* c) {
  for (uint32_t id = 0; id < kCheckpointVarCount; id++) {
    uint32_t slot = kCheckpointVars[id].retry_slot;
    if (slot == id) continue;
    std::swap(c->slots[id], c->slots[slot]);
  }
}

void EnterRebootRetry(checkpoint_chassis_t* c, const char* outcome_name) {
  if (c->reboot_retry_enabled) {
    c->reboot_retry = true;
    c->no_return_crossed = true;
    checkpoint_consume_ap_nonce(c);
  } else {
    checkpoint_anomaly(c, "[reboot_retry_chassis]outcome=%s(pre_existing_reboot_retry_disabled)",
                       outcome_name);
  }
}

void HandleEngine(checkpoint_chassis_t* c, CheckpointCollection* col, bool presumed) {
  bool ota = c->purpose == OTA;
  if (IsTrue(checkpoint_collected(col, kVarRetryEnabled))) {
    c->reboot_retry_enabled = true;
  } else {
    checkpoint_consume_ap_nonce(c);
  }
  bool implied = CheckCollection(c, col, kExpectations[1][presumed][ota]);
  const char* outcome = checkpoint_collected(col, kVarOutcome);
  bool zone = checkpoint_collected(col, kVarRetryZone) != nullptr;
  if (outcome != nullptr) {
    CheckpointOutcomeAttrs a =
        checkpoint_get_outcome_attributes(checkpoint_outcome_from_name(outcome));
    if (a.owner != 1) {
      if (a.retry_possible) {
        if (zone) {
          EnterRebootRetry(c, outcome);
        } else {
          checkpoint_anomaly(c, "[chassis_aware]outcome=%s(pre_existing_reboot_retry_not_in_zone)",
                             outcome);
        }
      }
      checkpoint_request_sync(c, "access now enabled");
    } else if (a.retry) {
      if (zone) {
        EnterRebootRetry(c, outcome);
      } else {
        checkpoint_anomaly(c, "[chassis_aware]outcome=%s(pre_existing_reboot_retry_not_in_zone)",
                           outcome);
      }
    } else if (zone) {
      EnterRebootRetry(c, outcome);
    }
  } else {
    checkpoint_request_sync(c, "access now enabled");
    if (ota) {
      for (uint32_t id : {kVarRetryZone, kVarBootCommand, kVarUpgradeRetry}) {
        if (checkpoint_collected(col, id) != nullptr)
          checkpoint_nvram_delete_var(c, id, true, true);
      }
    }
  }
  if (implied && !c->reboot_retry) {
    checkpoint_anomaly(c,
                       "[chassis_aware]pre-existing NVRAM implied reboot-retry but values were "
                       "inconsistent");
  }
}

void HandleMonitor(checkpoint_chassis_t* c, CheckpointCollection* col, bool presumed) {
  bool ota = c->purpose == OTA;
  unsigned anomalies_before = c->anomaly_count;
  bool implied = CheckCollection(c, col, kExpectations[0][presumed][ota]);
  unsigned after_check = c->anomaly_count;
  (void)anomalies_before;
  const char* outcome = checkpoint_collected(col, kVarOutcome);
  bool zone = checkpoint_collected(col, kVarRetryZone) != nullptr;
  bool enabled = IsTrue(checkpoint_collected(col, kVarRetryEnabled));
  if (outcome != nullptr) {
    CheckpointOutcomeAttrs a =
        checkpoint_get_outcome_attributes(checkpoint_outcome_from_name(outcome));
    if (a.owner == 2) {
      if (a.success) c->previous_success = true;
      if (a.retry && a.success) {
        c->no_return_crossed = c->reboot_retry = c->retry_done = true;
      } else if ((a.retry && !a.success) || (a.no_return && a.retry_possible && !a.success)) {
        if (zone) {
          c->no_return_crossed = true;
          if (enabled) {
            c->reboot_retry_enabled = true;
            if (a.retry) {
              c->reboot_retry = c->retry_done = true;
            } else {
              c->retry_pending = true;
            }
          } else {
            checkpoint_anomaly(c, "[monitor_aware]outcome=%s(reboot_retry_disabled)", outcome);
          }
        }
      } else if (a.no_return && a.retry_possible && a.success) {
        c->no_return_crossed = true;
      }
    } else if (a.retry) {
      if (!zone) {
        checkpoint_anomaly(c, "[monitor_aware]outcome=%s(reboot_retry_not_in_zone)", outcome);
      } else if (enabled) {
        c->reboot_retry = true;
      } else {
        checkpoint_anomaly(c, "[monitor_aware]outcome=%s(reboot_retry_disabled)", outcome);
      }
    }
  }
  if (implied && c->anomaly_count == after_check && !c->previous_success &&
      !c->reboot_retry_enabled && !c->reboot_retry) {
    checkpoint_anomaly(c,
                       "[monitor_aware]pre-existing NVRAM implied reboot-retry but values were "
                       "inconsistent");
  }
}

void HandleFirstAvailability(checkpoint_chassis_t* c) {
  bool was_unavailable = c->access == kAccessUnavailable;
  bool presumed = c->outcome != 0;
  bool engine = c->provider == kCheckpointProviderEngine;
  CheckpointCollection* col = (!engine && was_unavailable) ? &c->post : &c->pre;
  checkpoint_nvram_collect(c, col);
  if (engine) {
    HandleEngine(c, col, presumed);
  } else {
    HandleMonitor(c, col, presumed);
  }
  if (c->reboot_retry) {
    if (engine) PersistPreviousRun(c);
    if (was_unavailable) ExchangeRetryStores(c);
  }
  if (engine && c->purpose == OTA && !c->reboot_retry) ClearStaleOta(c);
  if (presumed) {
    int zone;
    if (!c->no_return_crossed) {
      zone = 2;
    } else if (!c->reboot_retry) {
      zone = c->retry_pending ? 7 : 3;
    } else if (c->previous_success) {
      zone = 6;
    } else if (c->retry_done) {
      zone = 9;
    } else {
      zone = c->reboot_retry_enabled ? 7 : 8;
    }
    checkpoint_outcome_transition(c, zone);
  } else {
    checkpoint_presume_outcome(c, true);
  }
}

}  // namespace

const char* checkpoint_outcome_name(int outcome) {
  return outcome >= 0 && outcome < kOutcomeCount ? kOutcomes[outcome].name : "unknown";
}

const char* checkpoint_zone_name(int zone) {
  return zone >= 0 && zone <= 10 ? kZoneNames[zone] : "UNKNOWN";
}

CheckpointOutcomeAttrs checkpoint_get_outcome_attributes(int outcome) {
  if (outcome < 0 || outcome >= kOutcomeCount) {
    checkpoint_internal_error("checkpoint_get_outcome_attributes", "invalid outcome=%d\n", outcome);
    outcome = 0;
  }
  const OutcomeRow& r = kOutcomes[outcome];
  return {r.owner, r.no_return, r.retry, r.retry_possible, r.success};
}

int checkpoint_outcome_from_name(const char* name) {
  for (int i = 0; name != nullptr && i < kOutcomeCount; i++) {
    if (strcmp(kOutcomes[i].name, name) == 0) return i;
  }
  return 0;
}

int checkpoint_outcome_next(int current, int zone) {
  if (zone < 2 || zone > 10) return -1;
  for (const TransitionRow& r : kTransitions) {
    if (r.current == current) return r.next[zone - 2] != 0 ? r.next[zone - 2] : -1;
  }
  return -1;
}

void checkpoint_outcome_transition(checkpoint_chassis_t* c, int zone) {
  int next = checkpoint_outcome_next(c->outcome, zone);
  if (next < 0) return;
  SetOutcome(c, next, zone);
}

void checkpoint_presume_outcome(checkpoint_chassis_t* c, bool available) {
  bool monitor = c->provider == kCheckpointProviderMonitor;
  int o;
  if (!available) {
    if (monitor) {
      o = c->purpose == OTA ? 1 : 2;
    } else {
      o = c->purpose == OTA ? 3 : 4;
    }
  } else if (c->reboot_retry) {
    o = monitor ? 15 : 17;
  } else if (c->no_return_crossed) {
    o = monitor ? 6 : 8;
  } else {
    o = monitor ? 5 : 7;
  }
  SetOutcome(c, o, 1);
}

void checkpoint_anomaly(checkpoint_chassis_t* c, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* msg = nullptr;
  int n = vasprintf(&msg, format, ap);
  va_end(ap);
  if (n < 0) return;
  checkpoint_record(c, CHECKPOINT_EVENT_ANOMALY, CHECKPOINT_ENGINE_INTERNAL, 0, 0x104, msg, 0, 0,
                    nullptr);
  checkpoint_nvram_store_by_id(c, kVarAnomalies, c->anomaly_count, msg);
  c->anomaly_count++;
  free(msg);
}

bool checkpoint_nvram_access(checkpoint_chassis_t* c, bool recheck, bool quiet) {
  if (c->access == kAccessAvailable) {
    if (c->outcome == 0) checkpoint_presume_outcome(c, true);
    return true;
  }
  if (c->access == kAccessUnavailable && !recheck) {
    if (c->outcome == 0) checkpoint_presume_outcome(c, false);
    return false;
  }
  bool ok = tolvar_check_NVRAM_access();
  if (ok && checkpoint_sim_late_nvram_check(c)) ok = false;
  if (!ok) {
    c->access = kAccessUnavailable;
    if (!quiet) checkpoint_notice(c, 0x100, "NVRAM access is not currently available");
    if (c->outcome == 0) checkpoint_presume_outcome(c, false);
    return false;
  }
  int before = c->access;
  if (!c->first_available_handled) {
    HandleFirstAvailability(c);
    c->first_available_handled = true;
  }
  c->access = kAccessAvailable;
  if (!quiet) {
    checkpoint_notice(c, 0x100,
                      before == kAccessUnchecked ? "NVRAM access available on initial check"
                                                 : "NVRAM access has become available");
  }
  if (c->outcome == 0) checkpoint_presume_outcome(c, true);
  return true;
}

void checkpoint_point_of_no_return(checkpoint_chassis_t* c) {
  if (!checkpoint_nvram_access(c, true, false)) {
    checkpoint_anomaly(c, "[step_access]crossed_PoNR_when_NVRAM_not_available");
    return;
  }
  if (c->no_return_crossed) {
    if (c->reboot_retry) {
      checkpoint_outcome_transition(c, 4);
      checkpoint_request_sync(c, "point-of-no-return");
    } else {
      checkpoint_anomaly(c, "[step_access]already_crossed_PoNR_not_rebootRetry");
    }
    return;
  }
  if (c->reboot_retry) {
    checkpoint_anomaly(c, "[step_access]crossing_PoNR_initial_attempt_rebootRetry");
    return;
  }
  c->no_return_crossed = true;
  CheckpointOutcomeAttrs a = checkpoint_get_outcome_attributes(c->outcome);
  if (a.retry_possible) {
    if (c->reboot_retry_enabled) {
      checkpoint_set_var(c, kVarRetryZone, "true");
      checkpoint_set_var(c, kVarUpgradeRetry, "true");
      checkpoint_set_var(c, kVarBootCommand, "upgrade");
      checkpoint_set_var(c, kVarAutoBoot, "true");
      checkpoint_outcome_transition(c, 7);
    } else {
      checkpoint_outcome_transition(c, 8);
    }
  } else {
    checkpoint_anomaly(c, "[step_access]outcome=%s(crossing_PoNR_initial_attempt)",
                       checkpoint_outcome_name(c->outcome));
    checkpoint_outcome_transition(c, 4);
  }
  checkpoint_request_sync(c, "point-of-no-return");
}
