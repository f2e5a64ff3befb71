// The firmware service double (firmware_daemon_double.h).
#include "update/plugin/flow/testing/firmware_daemon_double.h"

#include <condition_variable>
#include <mutex>

#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"

namespace suvel::testing {
namespace {
std::mutex g_lock;
std::condition_variable g_cv;
orv::yk::Ref<YkStringRef> g_checkpoint_path;
}  // namespace

FirmwareDaemonDouble& FirmwareDaemon() {
  static FirmwareDaemonDouble d;
  return d;
}

void ReleaseFirmwareHang() {
  std::lock_guard<std::mutex> hold(g_lock);
  FirmwareDaemon().hang = false;
  g_cv.notify_all();
}

}  // namespace suvel::testing

using suvel::testing::FirmwareDaemon;

#define OPT(name, text) const YkStringRef name = YKSTR(text)
OPT(TOLVAR_UPDATE_OPT_TZ0REQUIRED_CAPACITY, "TZ0RequiredCapacity");
OPT(TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTIONS, "Baseband Updater Options");
OPT(TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_SYSTEM_ROOT, "System Root");
OPT(TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_DATA_ROOT, "Data Root");
OPT(TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_BASEBAND_DATA_ROOT, "Baseband Data Root");
#undef OPT

extern "C" bool tolvar_update_device_firmware(YkDictionaryRef,
                                              const tolvar_firmware_update_callbacks_t* callbacks,
                                              void* context, YkErrorRef* error) {
  auto& d = FirmwareDaemon();
  {
    std::lock_guard<std::mutex> hold(suvel::testing::g_lock);
    d.calls++;
    YkStringRef p = suvel::testing::g_checkpoint_path.get();
    d.checkpoint_path_during = p ? orv::yk::utf8(p) : "";
  }
  if (YkDataRef brum = callbacks->copy_bootloader_image(context)) {
    d.brum.emplace_back(reinterpret_cast<const char*>(YkDataGetBytePtr(brum)),
                        static_cast<size_t>(YkDataGetLength(brum)));
    YkRelease(brum);
  }
  for (uint32_t op : d.operations) callbacks->progress(op, 50, context);
  {
    std::unique_lock<std::mutex> hold(suvel::testing::g_lock);
    suvel::testing::g_cv.wait(hold, [&] { return !d.hang; });
  }
  if (d.error_code != 0 && error != nullptr)
    *error = YkErrorCreate(kYkAllocatorDefault, YKSTR("TolvarErrorDomain"), d.error_code, nullptr);
  return d.result;
}

extern "C" void tolvar_update_set_checkpoint_path(YkStringRef directory) {
  std::lock_guard<std::mutex> hold(suvel::testing::g_lock);
  suvel::testing::g_checkpoint_path = orv::yk::retain(directory);
}

extern "C" YkStringRef tolvar_update_get_checkpoint_path(void) {
  std::lock_guard<std::mutex> hold(suvel::testing::g_lock);
  return suvel::testing::g_checkpoint_path.get();
}

extern "C" bool tolvar_baseband_update_requires_system_filesystem(YkErrorRef*) {
  return FirmwareDaemon().requires_system;
}

extern "C" bool tolvar_baseband_update_requires_data_filesystem(void) {
  return FirmwareDaemon().requires_data;
}
