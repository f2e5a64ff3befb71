// The firmware update of a run: "dispatch_firmware_update" starts the firmware task on the
// global queue, "wait_firmware_update_thread" waits for it (at most 1800 device seconds,
// platform/clock), "store_failure_info" turns its outcome into the row's result; and the
// callbacks the daemon's updaters call meanwhile for progress, images and responses.
//
// The task and the run share one reference-counted record, FirmwareOutcome: the task writes
// its error and success flag there and signals the record's semaphore; the wait moves them
// into the run state only once signalled. After a time-out the run has let go of the record
// and the task, if it goes on, writes only into it (it dies with its last owner).
//
// Images: the firmware pieces (boot loader "Brum", co-processor "OSSEL", "ZUK" images and
// the "all_flash" images) are loaded before the daemon is called, from the personalised
// bundle's image URLs (platform/authinstall/firmware.h). Their paths are paths on the new
// system volume: one that does not begin with "/mnt1" is read below "/mnt1"; a relative one
// is refused. An image above SUVEL_MAX_FILE_LOAD is refused before anything is allocated,
// and one that ends before its size was reached (it shrank after fstat) fails to load.
//
// The progress callback records trace points 27 to 32 for operations 0 to 5, once for each
// new operation; the last operation is an atomic value shared by the updater threads.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/authinstall/bundle.h"
#include "platform/dispatch/dispatch.h"
#include "platform/plist/yk.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/run_state.h"

namespace suvel {

// What the firmware task hands back, shared by the task and the run.
struct FirmwareOutcome {
  FirmwareOutcome();
  ~FirmwareOutcome();
  FirmwareOutcome(const FirmwareOutcome&) = delete;
  FirmwareOutcome& operator=(const FirmwareOutcome&) = delete;
  std::mutex lock;
  YkErrorRef error = nullptr;  // owned
  bool ok = false;
  orv_semaphore_t done;  // signalled once by the task
};

// The firmware context handed to the daemon and passed back to the callbacks, one machine
// word a field.
struct firmware_data_t {
  void* reserved;
  YkDictionaryRef restore_options;
  suvel_update_context* update_context;
  YkDictionaryRef pieces;
  KxAuthInstallRef authinstall;
};

// The longest the wait lasts, in device seconds.
constexpr long kFirmwareWaitSeconds = 1800;

// When the main table ended before "wait_firmware_update_thread", the task it dispatched may
// still write firmware and read the volumes: the run waits for it (within the same bound)
// before the clean-up unmounts the volumes and the process ends under the task.
void WaitForUnwaitedFirmwareTask(RunState& rs);

void step_dispatch_firmware_update(RunState& rs);
void step_wait_firmware_update_thread(RunState& rs);
void step_store_failure_info(RunState& rs);

// The task's body: everything up to the daemon's firmware service; signals outcome->done.
void run_firmware_update(suvel_update_context* ctx,
                         const std::shared_ptr<FirmwareOutcome>& outcome);

// Test hooks: the last operation the progress callback saw goes back to -1; a function
// called between an image's fstat and its read (NULL: none).
void ResetFirmwareProgressForTest();
void SetImageReadHookForTest(std::function<void(const char*)> hook);

}  // namespace suvel

extern "C" {
// New data, or NULL (logged).
YkDataRef load_firmware_image_from_url(YkURLRef url);
// A new pieces dictionary, or NULL (logged).
YkDictionaryRef _suvelCopyFirmwareImagePieces(KxAuthInstallRef object, const char* bundle_path);
void add_flash_images(const void* key, const void* url, void* all_flash);

void firmware_update_progress(uint32_t operation, int32_t progress, void* context);
YkDataRef copy_brum(void* context);
YkTypeRef copy_all_flash_images(void* context);
YkDataRef copy_ossel(void* context);
YkDictionaryRef copy_zuk_data(void* context);
void send_bbupdate_status(bool accepted, YkDictionaryRef status, YkErrorRef error, void* context);
YkDataRef copy_baseband_firmware(YkDictionaryRef output, void* context);
YkDictionaryRef copy_updater_response(const char* name, YkDictionaryRef info,
                                      void* context_reference, YkErrorRef* error);
}
