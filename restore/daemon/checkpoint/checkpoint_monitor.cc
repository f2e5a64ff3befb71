// The monitor side of the checkpoint machinery, used by the daemon's parent process on a
// MONITOR chassis (one thread, no lock, recorder run inline): its own numbered steps, how
// the child ended, the success decision (which also says whether the device shuts down
// instead of rebooting), the final zone event and the final record.
#include <string.h>

#include <string>

#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"

namespace {

checkpoint_chassis_t* g_monitor = nullptr;

checkpoint_chassis_t* Monitor(const char* fn) {
  if (g_monitor == nullptr) checkpoint_internal_error(fn, "monitor context not initialized\n");
  return g_monitor;
}

void Activate(checkpoint_chassis_t* c) {
  if (c->purpose != QUIET) checkpoint_recorder_monitor_activate(c);
}

void CollectPost(checkpoint_chassis_t* c) {
  if (!c->post.collected) checkpoint_nvram_collect(c, &c->post);
}

const char* Or(const char* v) { return v != nullptr ? v : ""; }

void FinalZoneEvent(checkpoint_chassis_t* c) {
  int zone;
  if (!c->child_failed) {
    zone = c->retry_done ? 6 : 5;
  } else if (c->purpose == OTA && !c->reboot_retry) {
    const CheckpointCollection* p = &c->post;
    const char* auto_boot = checkpoint_collected(p, kVarAutoBoot);
    const char* boot_command = checkpoint_collected(p, kVarBootCommand);
    const char* upgrade_retry = checkpoint_collected(p, kVarUpgradeRetry);
    const char* zone_var = checkpoint_collected(p, kVarRetryZone);
    const char* enabled = checkpoint_collected(p, kVarRetryEnabled);
    auto is = [](const char* v, const char* want) { return v != nullptr && strcmp(v, want) == 0; };
    if (!c->no_return_crossed) {
      zone = 10;
    } else if (is(auto_boot, "true") && is(boot_command, "upgrade") && is(upgrade_retry, "true") &&
               is(zone_var, "true") && is(enabled, "true")) {
      zone = 7;
    } else {
      bool quiet_case = !is(enabled, "true") && boot_command == nullptr &&
                        upgrade_retry == nullptr && zone_var == nullptr;
      if (!quiet_case) {
        checkpoint_anomaly(c,
                           "[monitor_final](auto_boot=%s)(boot_command=%s)(upgrade_retry=%s)"
                           "(reboot_retry_zone=%s)(reboot_retry_enabled=%s)",
                           Or(auto_boot), Or(boot_command), Or(upgrade_retry), Or(zone_var),
                           Or(enabled));
        checkpoint_nvram_delete_var(c, kVarBootCommand, true, true);
        checkpoint_nvram_delete_var(c, kVarUpgradeRetry, true, true);
        checkpoint_nvram_delete_var(c, kVarRetryZone, true, true);
      }
      zone = 8;
    }
  } else {
    zone = 8;
  }
  checkpoint_outcome_transition(c, zone);
}

// The text of the first entry of a by-boot list: after the first ":" up to the first ";"
// (when it comes first) or else the first "}".
std::string FirstEntry(const char* list) {
  if (list == nullptr) return "";
  const char* colon = strchr(list, ':');
  if (colon == nullptr) return "";
  const char* start = colon + 1;
  const char* semi = strchr(start, ';');
  const char* brace = strchr(start, '}');
  const char* end = semi != nullptr && (brace == nullptr || semi < brace) ? semi : brace;
  if (end == nullptr) return "";
  return std::string(start, static_cast<size_t>(end - start));
}

}  // namespace

checkpoint_chassis_t* checkpoint_monitor_chassis_get(void) { return g_monitor; }

extern "C" void checkpoint_monitor_init(checkpoint_purpose_t purpose) {
  if (g_monitor != nullptr) {
    checkpoint_internal_error("checkpoint_monitor_init", "additional_init_of_monitor\n");
    return;
  }
  auto* c = new (std::nothrow) checkpoint_chassis_t();
  if (c == nullptr) {
    checkpoint_internal_error("checkpoint_monitor_init", "unable to allocate monitor context\n");
    return;
  }
  checkpoint_init_alloc_context(c);
  c->provider = kCheckpointProviderMonitor;
  c->purpose = purpose;
  if (purpose == RESTORE) c->no_return_crossed = true;
  g_monitor = c;
  if (checkpoint_nvram_access(c, true, false)) {
    checkpoint_request_sync(c, "initial entry");
    checkpoint_nvram_flush(c);
  }
  Activate(c);
}

extern "C" void checkpoint_monitor_recorder_path(const char* directory) {
  checkpoint_chassis_t* c = Monitor("checkpoint_monitor_recorder_path");
  if (c == nullptr || c->purpose == QUIET) return;
  checkpoint_recorder_configure(c, directory);
  checkpoint_recorder_monitor_activate(c);
}

extern "C" void checkpoint_monitor_step(uint32_t id, const char* name, int status,
                                        YkErrorRef error) {
  checkpoint_chassis_t* c = Monitor("checkpoint_monitor_step");
  if (c == nullptr) return;
  checkpoint_record(c, CHECKPOINT_EVENT_MONITOR, CHECKPOINT_ENGINE_MONITOR, 0, id, name, 0, status,
                    error);
  if (!c->decided) checkpoint_nvram_flush(c);
  Activate(c);
}

extern "C" void checkpoint_monitor_engine_failure(checkpoint_monitor_failure_t kind, int code) {
  checkpoint_chassis_t* c = Monitor("checkpoint_monitor_engine_failure");
  if (c == nullptr) return;
  checkpoint_sim_end_late_nvram(c);
  if (checkpoint_nvram_access(c, true, false) && !c->child_failed) {
    CollectPost(c);
    char text[96];
    snprintf(text, sizeof(text), "%s(%d)[REBOOT]", checkpoint_failure_name(kind), code);
    std::string earlier;
    if (c->reboot_retry) earlier = FirstEntry(checkpoint_collected(&c->post, kVarChildFailures));
    if (!earlier.empty()) {
      checkpoint_nvram_store_by_boot(c, 0, earlier.c_str());
      checkpoint_nvram_store_by_boot(c, 1, text);
    } else {
      checkpoint_nvram_store_by_boot(c, 0, text);
    }
    c->child_failed = true;
    c->failure_kind = kind;
    c->failure_code = code;
    const char* outcome = checkpoint_collected(&c->post, kVarOutcome);
    if (outcome != nullptr) {
      CheckpointOutcomeAttrs a =
          checkpoint_get_outcome_attributes(checkpoint_outcome_from_name(outcome));
      if (a.owner != 2) {
        checkpoint_anomaly(c, "[engine_failure]outcome=%s(pre_existing_set_by_monitor)", outcome);
      } else {
        if (a.no_return) c->no_return_crossed = true;
        if (a.retry) {
          if (checkpoint_collected(&c->post, kVarRetryZone) != nullptr) {
            c->reboot_retry = true;
          } else {
            checkpoint_anomaly(
                c, "[engine_failure]outcome=%s(pre_existing_reboot_retry_not_in_zone)", outcome);
          }
        }
      }
    }
    FinalZoneEvent(c);
  }
  checkpoint_nvram_flush(c);
  Activate(c);
}

extern "C" int checkpoint_monitor_success(void) {
  checkpoint_chassis_t* c = Monitor("checkpoint_monitor_success");
  if (c == nullptr) return 0;
  checkpoint_sim_end_late_nvram(c);
  int result = 0;
  if (checkpoint_nvram_access(c, true, false)) {
    CollectPost(c);
    const CheckpointCollection* p = &c->post;
    result = checkpoint_collected(p, kVarPerformShutdown) != nullptr ? 1 : 0;
    if (c->purpose == OTA) {
      if (checkpoint_collected(p, kVarRetryZone) != nullptr) {
        checkpoint_anomaly(c, "[monitor_success](outcome=%s)success_when_still_in_retry_zone",
                           Or(checkpoint_collected(p, kVarOutcome)));
        checkpoint_nvram_delete_var(c, kVarRetryZone, true, true);
      }
      if (const char* v = checkpoint_collected(p, kVarBootCommand)) {
        checkpoint_anomaly(c, "[monitor_success]boot_command=%s(success_when_boot_command_set)", v);
        checkpoint_nvram_delete_var(c, kVarBootCommand, true, true);
      }
      if (const char* v = checkpoint_collected(p, kVarUpgradeRetry)) {
        checkpoint_anomaly(c, "[monitor_success]upgrade_retry=%s(success_when_upgrade_retry_set)",
                           v);
        checkpoint_nvram_delete_var(c, kVarUpgradeRetry, true, true);
      }
      for (uint32_t id : {kVarStepIds, kVarStepNames, kVarRetryIds, kVarRetryNames}) {
        checkpoint_nvram_delete_empty_dict(c, id, &c->post);
      }
    }
    if (checkpoint_collected(p, kVarAutoBoot) == nullptr) {
      checkpoint_anomaly(c, "[monitor_success]success_when_no_auto_boot");
      checkpoint_set_var(c, kVarAutoBoot, "true");
    }
  }
  FinalZoneEvent(c);
  checkpoint_nvram_flush(c);
  if (c->purpose == RESTORE) {
    for (uint32_t id = 0; id < kCheckpointVarCount; id++) {
      if (kCheckpointVars[id].boot_class <= 1 && c->post.values[id]) {
        checkpoint_nvram_delete_var(c, id, false, false);
      }
    }
  }
  c->decided = true;
  Activate(c);
  return result;
}

extern "C" void checkpoint_monitor_final_result(void) {
  checkpoint_chassis_t* c = Monitor("checkpoint_monitor_final_result");
  if (c == nullptr) return;
  checkpoint_record(c, CHECKPOINT_EVENT_FINAL_MONITOR, CHECKPOINT_ENGINE_INTERNAL, 0, 0, "FINAL", 0,
                    c->failure_code, nullptr);
  if (!c->decided) checkpoint_nvram_flush(c);
  if (c->purpose != QUIET) {
    checkpoint_recorder_finish(c);
    checkpoint_recorder_monitor_activate(c);
  }
}

namespace tolvar {

void ForgetMonitorChassisAfterFork() { g_monitor = nullptr; }

void ResetMonitorChassisForTest() {
  delete g_monitor;
  g_monitor = nullptr;
}

}  // namespace tolvar
