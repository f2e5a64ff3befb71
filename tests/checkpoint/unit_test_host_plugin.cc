// A plug-in that hands the daemon its built-in self-test descriptor (the daemon never
// registers it itself). With UNIT_TEST_WRONG_OUTCOME, it first changes the outcome expected
// of engines_in_sequence in RESTORE mode, so that the self-test must report a mismatch.
#include "restore/daemon/host/plugin.h"
#include "restore/daemon/unit_test_plugin.h"

extern "C" __attribute__((visibility("default"))) int tolvar_register_plugin(
    tolvar_plugin_info_t** info) {
#ifdef UNIT_TEST_WRONG_OUTCOME
  if (!tolvar_unit_test_set_expected_outcome(1, 1, "recovery_mode")) return 0;
#endif
  return tolvar_unit_test_register_plugin(info);
}
