// The plug-in's entry point and descriptor: one autonomous handler, "suvel_patch", and the
// registration option that keeps the daemon from loading the secure co-processor's
// operating system itself.
#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"

namespace {

struct SuvelPluginInfo {
  int32_t version;
  const char* name;
  int32_t handler_count;
  tolvar_plugin_handler_t handlers[1];
};

SuvelPluginInfo suvel_plugin = {
    0,
    "suvel",
    1,
    {{TOLVAR_AUTONOMOUS_HANDLER, YkStringMakeConstant("suvel_patch"),
      reinterpret_cast<const void*>(&patch)}},
};

// Test hook target: whether the options dictionary fails to be made.
bool g_fail_options = false;

}  // namespace

namespace suvel {
void FailRegisterOptionsForTest(bool fail) { g_fail_options = fail; }
const void* PluginDescriptorAddress() { return &suvel_plugin; }
}  // namespace suvel

extern "C" __attribute__((visibility("default"))) int tolvar_register_plugin_opt(
    tolvar_plugin_info_t** info, YkDictionaryRef* options) {
  suvel_log_msg("%s(%d): built %s %s.\n", __func__, __LINE__, __DATE__, __TIME__);
  if (info != nullptr) *info = reinterpret_cast<tolvar_plugin_info_t*>(&suvel_plugin);
  const void* keys[] = {TOLVAR_REGISTER_OPTION_LOAD_SYSTEM_OSSEL};
  const void* values[] = {kYkBooleanFalse};
  YkDictionaryRef d = g_fail_options ? nullptr
                                     : YkDictionaryCreate(kYkAllocatorDefault, keys, values, 1,
                                                          &kYkTypeDictionaryKeyCallBacks,
                                                          &kYkTypeDictionaryValueCallBacks);
  if (options != nullptr) *options = d;
  if (d != nullptr) {
    if (options == nullptr) YkRelease(d);
    return 1;
  }
  YkErrorRef e =
      _create_error_internal(kYkErrorDomainZupkit, kWEXErrorRegisterOptions, nullptr, nullptr,
                             "could not create tolvar register options dictionary");
  suvel_store_failure_info(e);
  if (e != nullptr) YkRelease(e);
  return 0;
}
