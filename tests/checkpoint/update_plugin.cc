// An update plug-in stand-in for the checkpoint tests: registers one autonomous handler that
// enables NVRAM shadowing ("/mnt1/var/Zupkit/nvram.plist"), points the recorder at "/mnt5"
// and runs a four-step table through the daemon's checkpoint engine (purpose OTA, engine
// kind SUVEL): "prepare_update", "point_of_no_return" (crosses it), "apply_update" (gives
// the info text "reboot retry: yes" or "no") and "finish_update". The handler returns 1
// when the table succeeded, 2 otherwise. Every function it calls is bound from `tolvar`.
#include <stdint.h>

#include "restore/daemon/checkpoint/checkpoint.h"
#include "restore/daemon/host/plugin.h"
#include "restore/daemon/storage/nvram.h"
#include "tests/support/pluginfixture/plugin_info.h"

namespace {

int32_t RunUpdate() {
  tolvar_set_NVRAM_persistent_path(YKSTR("/mnt1/var/Zupkit/nvram.plist"));
  checkpoint_engine_recorder_path("/mnt5");
  checkpoint_engine_t* engine = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_SUVEL, 0);
  if (engine == nullptr) return 2;
  int status = 0;
  YkErrorRef error = nullptr;
  tolvar::StepBlock prepare([] {});
  tolvar::StepBlock cross([&] { checkpoint_closure_point_of_no_return(engine); });
  tolvar::StepBlock apply([&] {
    checkpoint_closure_info(engine, "reboot retry: %s",
                            checkpoint_closure_is_reboot_retry(engine) ? "yes" : "no");
  });
  tolvar::StepBlock finish([] {});
  const checkpoint_step_t steps[] = {
      {0x501, "prepare_update", &prepare, 1, 0, {0, 0}},
      {0x502, "point_of_no_return", &cross, 1, 0, {0, 0}},
      {0x503, "apply_update", &apply, 1, 0, {0, 0}},
      {0x504, "finish_update", &finish, 1, 0, {0, 0}},
      {0, nullptr, nullptr, 0, 0, {0, 0}},
  };
  checkpoint_engine_perform(engine, steps, &status, &error);
  checkpoint_engine_free(engine);
  YkRelease(error);
  return status == 0 ? 1 : 2;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tolvar_register_plugin(
    tolvar_plugin_info_t** info) {
  const tolvar_plugin_handler_t handlers[] = {
      {TOLVAR_AUTONOMOUS_HANDLER, YKSTR("suvel_patch"), reinterpret_cast<const void*>(&RunUpdate)},
  };
  *info = plugin_fixture::describe("suvel", 0, handlers);
  return 1;
}
