// The firmware rows and the updaters' requests. The task runs on the global queue with a
// shared outcome record; the callbacks run on the daemon's updater threads and only read
// the firmware context.
#include "update/plugin/flow/firmware_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/authinstall/firmware.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/verify_steps.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/support/factory_data.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/personalized.h"
#include "update/plugin/support/qit_verify.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/trace.h"
#include "update/plugin/support/utilities.h"

namespace suvel {
namespace {

using orv::yk::adopt;
using orv::yk::Ref;

// Updates the firmware in parallel with the main table. The dispatch row queues
// run_firmware_update, the wait row collects its result from a FirmwareOutcome that both sides
// share, and step_store_failure_info turns a failure into the run's status, so it must follow the
// wait. While tolvar_update_device_firmware works, it asks for images through kCallbacks, which
// find them by way of firmware_data_t. Those images are loaded beforehand and belong to the task.
// Shared ownership of the outcome lets a wait that timed out drop it while the task can still
// write its result.
constexpr size_t kPathBuffer = 1024;
constexpr char kSystemMount[] = "/mnt1";
// The baseband updater library's option keys.
const YkStringRef kBasebandPreflightInfoKey = YKSTR("PreflightInfo");
const YkStringRef kBasebandDisallowFusingKey = YKSTR("DisallowFusing");
const YkStringRef kBasebandDebugArgsKey = YKSTR("DebugArgs");

// The last operation the progress callback saw (-1 when the plug-in is loaded).
std::atomic<int32_t> g_last_operation{-1};
// Test hook: called between an image's fstat and its read.
std::function<void(const char*)> g_image_read_hook;

// The type callbacks make the dictionary hold its own references, so a caller may release a value
// once it is set, as add_flash_images does. The capacity defaults to 0.
Ref<YkMutableDictionaryRef> NewDict(YkIndex capacity = 0) {
  return adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, capacity,
                                         &kYkTypeDictionaryKeyCallBacks,
                                         &kYkTypeDictionaryValueCallBacks));
}

// A null or empty path gives an empty reference, which callers take as failure. The length is
// capped at kPathBuffer, and the last argument marks the URL as a directory so that names can be
// appended below it.
Ref<YkURLRef> DirectoryURL(const char* path) {
  if (path == nullptr || path[0] == '\0') return {};
  return adopt(YkURLCreateFromFileSystemRepresentation(
      kYkAllocatorDefault, reinterpret_cast<const uint8_t*>(path),
      static_cast<YkIndex>(strnlen(path, kPathBuffer)), true));
}

// The task's errors: no underlying error, no target-update value.
#define TASK_ERROR(code, ...) \
  _create_error_internal(kYkErrorDomainZupkit, (code), nullptr, nullptr, __VA_ARGS__)

// Reads a whole regular file of at most SUVEL_MAX_FILE_LOAD bytes; a file that ends before
// its size was reached fails the load. Returns false after logging.
bool ReadImage(const char* device_path, std::vector<uint8_t>* out) {
  int fd = orv_open(device_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    suvel_log_msg("%s(%d): Could not open firmware image %s: %s\n", "load_firmware_image_from_url",
                  __LINE__, device_path, strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = false;
  // The size is taken from the open descriptor, so it belongs to the file that is read even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    suvel_log_msg("%s(%d): Could not fstat %s: %s\n", "load_firmware_image_from_url", __LINE__,
                  device_path, strerror(errno));
  } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > SUVEL_MAX_FILE_LOAD) {
    suvel_log_msg("%s(%d): Could not allocate buffer for firmware image %s\n",
                  "load_firmware_image_from_url", __LINE__, device_path);
  } else {
    if (g_image_read_hook) g_image_read_hook(device_path);
    // An allocation failure becomes a logged false, because the callers are C entry points that
    // report trouble by a null result.
    try {
      out->resize(static_cast<size_t>(st.st_size));
      size_t done = 0;
      ok = true;
      // A read may deliver less than was asked for. A 100-byte file may arrive as 60 and then 40
      // bytes; if it was cut to 60 meanwhile, the second read returns 0 and the load fails. An
      // empty file skips the loop and succeeds with no bytes.
      while (done < out->size()) {
        ssize_t n = read(fd, out->data() + done, out->size() - done);
        // An interrupted read moved no data, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A failed read, or the file shrank after its size was taken.
          suvel_log_msg("%s(%d): Could not read from %s: %s\n", "load_firmware_image_from_url",
                        __LINE__, device_path, n < 0 ? strerror(errno) : "file ended early");
          ok = false;
          break;
        }
        done += static_cast<size_t>(n);
      }
    } catch (const std::bad_alloc&) {
      suvel_log_msg("%s(%d): Could not allocate buffer for firmware image %s\n",
                    "load_firmware_image_from_url", __LINE__, device_path);
      ok = false;
    }
  }
  close(fd);
  return ok;
}

void Release(YkTypeRef ref) {
  if (ref != nullptr) YkRelease(ref);
}

firmware_data_t* FirmwareContext(void* context) { return static_cast<firmware_data_t*>(context); }

// The pieces' value under key, retained, or NULL.
YkTypeRef CopyPiece(void* context, const char* key) {
  // A missing context, a missing set and a missing key all give NULL, so a request can come at any
  // of these stages. The retain gives the requester a reference of its own, independent of the
  // task's dictionary.
  firmware_data_t* fw = FirmwareContext(context);
  if (fw == nullptr || fw->pieces == nullptr) return nullptr;
  YkTypeRef v = YkDictionaryGetValue(fw->pieces, orv::yk::str(key).get());
  return v != nullptr ? YkRetain(v) : nullptr;
}

const tolvar_firmware_update_callbacks2_t kMoreCallbacks = {copy_updater_response};
// The entries are matched to the structure's slots by position, so their order must follow its
// declaration. The first slot is left unserved, and the second table hangs off the last one.
const tolvar_firmware_update_callbacks_t kCallbacks = {nullptr,
                                                       firmware_update_progress,
                                                       copy_brum,
                                                       copy_all_flash_images,
                                                       copy_baseband_firmware,
                                                       send_bbupdate_status,
                                                       copy_ossel,
                                                       copy_zuk_data,
                                                       &kMoreCallbacks};

// Bundles both arguments behind the one pointer that the queue passes on. The context is borrowed
// and must outlive the task; the outcome is shared.
struct TaskArgs {
  suvel_update_context* ctx;
  std::shared_ptr<FirmwareOutcome> outcome;
};

void TaskEntry(void* arg) {
  // Takes back the ownership that Dispatch gave up. The arguments, and with them the task's hold
  // on the outcome, live until run_firmware_update has returned.
  std::unique_ptr<TaskArgs> args(static_cast<TaskArgs*>(arg));
  run_firmware_update(args->ctx, args->outcome);
}

// Starts the task with a new outcome record.
void Dispatch(RunState& rs) {
  // Each dispatch gets its own record, so a late task from an earlier dispatch cannot write into
  // the result of a newer one.
  rs.firmware_outcome = std::make_shared<FirmwareOutcome>();
  // A raw pointer, because the queue's interface carries only void*; TaskEntry deletes it.
  auto* args = new TaskArgs{rs.ctx, rs.firmware_outcome};
  orv_async_f(orv_queue_get_global(), args, TaskEntry);
}

void LogElapsedHere(const RunState& rs, const char* function, int line) {
  suvel_log_msg("%s(%d): %ld seconds elapsed so far\n", function, line,
                static_cast<long>(time(nullptr)) - rs.start_time);
}

// "is " or "not ".
const char* Is(bool b) { return b ? "is " : "not "; }

}  // namespace

// The count starts at 0, so a wait blocks until the task signals. A task that finished earlier has
// already raised it to 1, and the wait returns at once.
FirmwareOutcome::FirmwareOutcome() : done(orv_semaphore_create(0)) {}

// Runs when the last holder lets go, which after a timeout is the task. An error still here was
// not collected, since the wait row clears the field when it takes the error over.
FirmwareOutcome::~FirmwareOutcome() {
  if (error != nullptr) YkRelease(error);
  if (done != nullptr) orv_semaphore_release(done);
}

// Restores the load-time value, so that the first operation a test reports counts as new.
void ResetFirmwareProgressForTest() { g_last_operation.store(-1); }

// The hook has no lock, so it should be set while no image is being read.
void SetImageReadHookForTest(std::function<void(const char*)> hook) {
  g_image_read_hook = std::move(hook);
}

// The steps sit in a lambda that is called on the spot, so a return from any of them leads to the
// shared ending below. That ending publishes the outcome, releases the task's objects and signals,
// in this order. Success needs ok to be set, which happens only when tolvar_update_device_firmware
// returns true; on the earlier exits e says why.
void run_firmware_update(suvel_update_context* ctx,
                         const std::shared_ptr<FirmwareOutcome>& outcome) {
  suvel_log_msg("%s(%d): starting firmware update\n", __func__, __LINE__);
  YkErrorRef e = nullptr;
  bool ok = false;
  bool had_checkpoint_path = false;
  suvel_device_identity_t identity{};
  bool have_identity = false;
  firmware_data_t fw{};
  // Declared outside the lambda because fw keeps plain pointers into them, and because the ending
  // releases them at a chosen point.
  Ref<YkMutableDictionaryRef> options, baseband_options, restore_options;
  Ref<YkDictionaryRef> pieces;
  Ref<YkDataRef> ticket;
  KxAuthInstallRef object = KxAuthInstallCreate(kYkAllocatorDefault);
  [&] {
    if (object == nullptr) {
      e = TASK_ERROR(1001, "Could not create authinstall object");
      return;
    }
    if (!_copy_device_identity(&identity)) {
      e = TASK_ERROR(1074, "Failed to populate device identity");
      return;
    }
    // Tells the ending that the identity was filled in; after a failed copy there is nothing to
    // release.
    have_identity = true;
    if (!configure_authinstall_object(object, &identity)) {
      e = TASK_ERROR(1075, "Could not configure kxai");
      return;
    }
    pieces = adopt(_suvelCopyFirmwareImagePieces(object, ctx->boot_path));
    if (!pieces) {
      e = TASK_ERROR(1076, "Could not load firmware paths from bundle");
      return;
    }
    // Plain pointers without a retain. The callbacks may use them only while the task's own
    // references exist, which covers the update call below.
    fw.update_context = ctx;
    fw.pieces = pieces.get();
    fw.authinstall = object;
    // Without preflight info and nonce no baseband options are passed at all. With only a nonce
    // the dictionary still goes along, carrying DisallowFusing, and the nonce itself is set later
    // in copy_baseband_firmware.
    if (ctx->baseband_preflight_info != nullptr || ctx->baseband_nonce != nullptr) {
      baseband_options = NewDict();
      if (!baseband_options) {
        e = TASK_ERROR(1001, "Could not create baseband update options dictionary");
        return;
      }
      if (ctx->baseband_preflight_info != nullptr)
        YkDictionarySetValue(baseband_options.get(), kBasebandPreflightInfoKey,
                             ctx->baseband_preflight_info);
      YkDictionarySetValue(baseband_options.get(), kBasebandDisallowFusingKey, kYkBooleanTrue);
      if (bbDebugArgs != nullptr)
        YkDictionarySetValue(baseband_options.get(), kBasebandDebugArgsKey, bbDebugArgs);
    }
    YkTypeRef capacity = nullptr;
    // The capacity is looked up step by step and stays null when the build identity, its Info
    // entry or the key is absent; the option is then left out. It is borrowed from the build
    // identity, so it is not released here.
    if (ctx->build_identity != nullptr) {
      YkTypeRef info = get_dictionary_item(ctx->build_identity, YKSTR("Manifest"), YKSTR("OSSEL"),
                                           YKSTR("Info"), static_cast<YkTypeRef>(nullptr));
      if (YkDictionaryRef d = orv::yk::as_dict(info))
        capacity = YkDictionaryGetValue(d, YKSTR("RequiredCapacity"));
    }
    auto base = NewDict(3);
    if (!base) {
      e = TASK_ERROR(1077, "Could not create base firmware update options dictionary");
      return;
    }
    YkDictionarySetValue(base.get(), TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_SYSTEM_ROOT,
                         YKSTR("/mnt1"));
    YkDictionarySetValue(base.get(), TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_DATA_ROOT,
                         YKSTR("/mnt1/private/var"));
    YkDictionarySetValue(base.get(), TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_BASEBAND_DATA_ROOT,
                         YKSTR("/mnt1/private/var/wireless/baseband_data"));
    // The copy has room for five entries: the three roots from base and the two optional ones that
    // follow.
    options = adopt(YkDictionaryCreateMutableCopy(kYkAllocatorDefault, 5, base.get()));
    if (!options) {
      e = TASK_ERROR(1001, "Could not create firmware update options dictionary");
      return;
    }
    if (baseband_options)
      YkDictionarySetValue(options.get(), TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTIONS,
                           baseband_options.get());
    if (capacity != nullptr)
      YkDictionarySetValue(options.get(), TOLVAR_UPDATE_OPT_TZ0REQUIRED_CAPACITY, capacity);
    restore_options = NewDict(1);
    if (!restore_options) {
      e = TASK_ERROR(1001, "Could not create fake restore options dictionary.");
      return;
    }
    // States that no partitions are to be created; the callbacks' context carries this dictionary
    // along with the pieces.
    YkDictionarySetValue(restore_options.get(), YKSTR("CreateFilesystemPartitions"),
                         kYkBooleanFalse);
    fw.restore_options = restore_options.get();
    suvel_log_msg("%s(%d): Proceeding with firmware update in parallel...\n", __func__, __LINE__);

    bool need_system = kwelm_is_supported();
    // Where kwelm is supported the system volume is needed in any case, so the baseband side is
    // asked only otherwise.
    if (!need_system) {
      need_system = tolvar_baseband_update_requires_system_filesystem(&e);
      // The return value is the answer, not a success code, so a failed query shows only in e.
      if (e != nullptr) {
        suvel_log_msg("%s(%d): error determining if baseband requires system filesystem: %@\n",
                      __func__, __LINE__, e);
        return;
      }
    }
    const bool need_data = tolvar_baseband_update_requires_data_filesystem();
    bool need_baseband = false;
    // The baseband data volume is considered only when the data volume is required. A required
    // size of 0 means that it is not needed, so its absence does not count below.
    if (need_data) {
      need_baseband = tolvar_baseband_update_required_baseband_data_filesystem_size(&e) != 0;
      if (e != nullptr) {
        suvel_log_msg(
            "%s(%d): error determining if baseband requires baseband data filesystem: %@\n",
            __func__, __LINE__, e);
        return;
      }
    }
    if (need_system || need_data) {
      if (mount_all_filesystems_with_error(true, &e) != 0) {
        suvel_log_msg("%s(%d): could not mount filesystems for firmware update\n", __func__,
                      __LINE__);
        // The mount call may fail without filling in an error; the task then supplies its own, so
        // that the outcome can name a reason.
        if (e == nullptr) e = TASK_ERROR(1078, "could not mount filesystems for firmware update");
        return;
      }
      // An empty device node path means that the volume is not mounted. The mount call can return
      // 0 and still leave one of them out, so each needed volume is checked by itself.
      const bool system_mounted = system_device_node_path[0] != '\0';
      const bool data_mounted = data_device_node_path[0] != '\0';
      const bool baseband_mounted = baseband_data_device_node_path[0] != '\0';
      if ((need_system && !system_mounted) || (need_data && !data_mounted) ||
          (need_baseband && !baseband_mounted)) {
        // Names all three volumes whatever is missing. A required but absent data volume reads
        // "data filesystem is required and not mounted".
        e = TASK_ERROR(1078,
                       "Not all partitions required for firmware update are mounted:\n"
                       "system filesystem %srequired and %smounted\n"
                       "data filesystem %srequired and %smounted\n"
                       "baseband data filesystem %srequired and %smounted\n",
                       Is(need_system), Is(system_mounted), Is(need_data), Is(data_mounted),
                       Is(need_baseband), Is(baseband_mounted));
        return;
      }
    }
    ticket = adopt(copy_ticket(ctx));
    // Returns the error itself, null on success. It comes after the mount check because it writes
    // into the system mount, and before the update so that a failed migration stops it.
    e = migrate_kwelm_data(ctx, kSystemMount, ticket.get());
    if (e != nullptr) {
      suvel_log_msg("%s(%d): Failed to migrate Kwelm data into system partition: %@\n", __func__,
                    __LINE__, e);
      return;
    }
    if (!is_replacement_package(ctx)) {
      YkStringRef current = tolvar_update_get_checkpoint_path();
      // A path that was already set is kept, and the flag makes the ending leave it in place.
      // Otherwise /mnt2 serves for this update and is taken back afterwards.
      had_checkpoint_path = current != nullptr;
      if (!had_checkpoint_path) tolvar_update_set_checkpoint_path(YKSTR("/mnt2"));
    }
    // The call runs the whole update and uses fw through the callbacks, so everything fw points to
    // has to stay alive until it returns.
    if (tolvar_update_device_firmware(options.get(), &kCallbacks, &fw, &e)) {
      ok = true;
    } else {
      suvel_log_msg("%s(%d): update firmware failed\n", __func__, __LINE__);
    }
  }();
  // Every path ends here.
  if (tolvar_update_get_checkpoint_path() != nullptr && !had_checkpoint_path)
    tolvar_update_set_checkpoint_path(nullptr);
  {
    // Error and result are written together under the lock, so the waiting row does not see one
    // without the other.
    std::lock_guard<std::mutex> hold(outcome->lock);
    // The outcome gets a reference of its own, because the task releases e a few lines further
    // down.
    if (e != nullptr) outcome->error = static_cast<YkErrorRef>(YkRetain(e));
    outcome->ok = ok;
  }
  // The task's objects go before the signal, so a waiter that wakes up knows they are no longer in
  // use.
  options = {};
  baseband_options = {};
  restore_options = {};
  pieces = {};
  ticket = {};
  if (object != nullptr) KxAuthInstallRelease(object);
  Release(e);
  if (have_identity) _release_device_identity(&identity);
  // Comes last, as the waiter may go on to the clean-up as soon as it wakes.
  orv_semaphore_signal(outcome->done);
}

// Returns as soon as the task is queued; the rows that follow run beside it until the wait row.
void step_dispatch_firmware_update(RunState& rs) {
  Dispatch(rs);
  log_progress_metrics(rs.ctx);
}

void step_wait_firmware_update_thread(RunState& rs) {
  if (!rs.firmware_outcome) {
    // A retry that resumed past the dispatch row: the firmware of this run is still to do.
    suvel_log_msg("%s(%d): no firmware update was dispatched in this run; dispatching it now\n",
                  __func__, __LINE__);
    Dispatch(rs);
  }
  suvel_log_msg("%s(%d): waiting for device firmware update thread.\n", __func__, __LINE__);
  // The wall-clock second at which this wait runs out, kept in the run's state. The wait itself is
  // given as a duration in nanoseconds.
  rs.firmware_deadline = static_cast<int64_t>(time(nullptr)) + kFirmwareWaitSeconds;
  // A local reference keeps the record, and the lock inside it, alive while the run's own
  // reference is reset.
  std::shared_ptr<FirmwareOutcome> outcome = rs.firmware_outcome;
  if (orv_semaphore_wait(outcome->done, kFirmwareWaitSeconds * 1000000000LL) == 0) {
    {
      std::lock_guard<std::mutex> hold(outcome->lock);
      // An error left from an earlier wait is released before the new one takes its place.
      if (rs.firmware_error != nullptr) YkRelease(rs.firmware_error);
      rs.firmware_error = outcome->error;
      // The error changes owner without a retain, so the record's field is cleared; otherwise the
      // destructor would release it a second time.
      outcome->error = nullptr;
      rs.firmware_ok = outcome->ok;
    }
    // The empty pointer also tells WaitForUnwaitedFirmwareTask that this task has been waited for.
    rs.firmware_outcome.reset();
    suvel_log_msg("%s(%d): done waiting for device firmware update thread.\n", __func__, __LINE__);
    LogElapsedHere(rs, __func__, __LINE__);
    StepTracePoint(rs, 20);
    return;
  }
  // The task may still run: the run lets go of the record, which the task keeps alive.
  rs.firmware_outcome.reset();
  // On a timeout the run fails with 1051 here, not through step_store_failure_info, because the
  // outcome was not collected.
  FailStep(rs, 1051, ContextError(rs),
           "timeout after %ld seconds updating device firmware in parallel", kFirmwareWaitSeconds);
  rs.rv = -1;
  suvel_log_msg("%s(%d): Initiating panic on hang...\n", __func__, __LINE__);
  const char* args[] = {"0x1000"};
  if (orv_power_request("reboot", args, 1) != 0)
    suvel_log_msg("%s(%d): reboot 0x1000 could not be requested\n", __func__, __LINE__);
  if (bbDebugArgs != nullptr) {
    if (rs.engine != nullptr)
      checkpoint_closure_warning(rs.engine, "%s",
                                 "firmware update timeout (baseband debug args so no reboot");
    rs.result = 0;
  }
}

// For runs that leave the table between the dispatch and the wait row: the clean-up should not
// start while the task may still use the volumes. An empty record means that nothing was
// dispatched or that it was already waited for. The result is not collected; an error in it goes
// when the record's last holder does.
void WaitForUnwaitedFirmwareTask(RunState& rs) {
  if (!rs.firmware_outcome) return;
  suvel_log_msg(
      "%s(%d): the firmware update thread was not waited for; waiting before the "
      "clean-up\n",
      __func__, __LINE__);
  std::shared_ptr<FirmwareOutcome> outcome = rs.firmware_outcome;
  // Reset before the wait, so a second call returns at once even if this one times out.
  rs.firmware_outcome.reset();
  if (orv_semaphore_wait(outcome->done, kFirmwareWaitSeconds * 1000000000LL) != 0)
    suvel_log_msg("%s(%d): timeout after %ld seconds waiting for the firmware update thread\n",
                  __func__, __LINE__, kFirmwareWaitSeconds);
}

void step_store_failure_info(RunState& rs) {
  // Done before the success test, so an error that came with a successful update is stored too.
  if (rs.firmware_error != nullptr) suvel_store_failure_info(rs.firmware_error);
  if (rs.firmware_ok) {
    LogElapsedHere(rs, __func__, __LINE__);
    return;
  }
  rs.rv = -1;
  if (bbDebugArgs != nullptr) {
    if (rs.engine != nullptr)
      checkpoint_closure_warning(rs.engine, "%s",
                                 "firmware update failure (baseband debug args so no reboot");
    // With debug arguments present the handler's result is cleared in addition to the failure
    // recorded below.
    rs.result = 0;
  }
  if (rs.firmware_error != nullptr) {
    YkIndex code = YkErrorGetCode(rs.firmware_error);
    // The task's own code becomes the run's status: an error 1076 from loading the pieces gives
    // status 1076. A code of 0 would look like success, so 1041 replaces it.
    rs.status = code != 0 ? static_cast<int>(code) : 1041;
    if (rs.error != nullptr) YkRelease(rs.error);
    // The reference moves from firmware_error to the run's error, after the one held there is
    // released; clearing the source keeps a single owner.
    rs.error = rs.firmware_error;
    rs.firmware_error = nullptr;
  } else {
    rs.status = 1041;
  }
}

}  // namespace suvel

using namespace suvel;

// Turns the URL into an absolute path below /mnt1, reads the file and returns it as data that the
// caller must release. Every failure is logged and gives NULL, apart from a null URL, which gives
// NULL silently.
extern "C" YkDataRef load_firmware_image_from_url(YkURLRef url) {
  if (url == nullptr) return nullptr;
  // A file URL's path; a relative URL (no scheme) is its own text.
  auto path = adopt(YkURLCopyFileSystemPath(url, kYkURLPOSIXPathStyle));
  if (!path) {
    auto scheme = adopt(YkURLCopyScheme(url));
    // Only a URL without a scheme may stand in as a path; one with a scheme but no file path is
    // refused below.
    if (!scheme && YkURLGetString(url) != nullptr) path = orv::yk::retain(YkURLGetString(url));
  }
  if (!path) {
    suvel_log_msg("%s(%d): Could not copy path for URL %@\n", __func__, __LINE__, url);
    return nullptr;
  }
  char buf[kPathBuffer];
  if (!YkStringGetCString(path.get(), buf, sizeof buf, kYkStringEncodingUTF8)) {
    suvel_log_msg("%s(%d): Could not get filesystem representation of %@\n", __func__, __LINE__,
                  url);
    return nullptr;
  }
  // The mount point is put in front as plain text, so the path has to begin with a slash.
  if (buf[0] != '/') {
    suvel_log_msg("%s(%d): Firmware image URL %@ is not absolute\n", __func__, __LINE__, url);
    return nullptr;
  }
  char full[kPathBuffer];
  const char* use = buf;
  // An image path is taken as seen from the new system: "/usr/x" is read from "/mnt1/usr/x", while
  // "/mnt1/usr/x" is used as it stands.
  if (strncmp(buf, kSystemMount, 5) != 0) {
    // snprintf returns the length the whole text would need, so a value of 1024 or more means the
    // path was cut off and must not be opened.
    if (snprintf(full, sizeof full, "%s%s", kSystemMount, buf) >= static_cast<int>(sizeof full)) {
      suvel_log_msg("%s(%d): Could not get filesystem representation of %@\n", __func__, __LINE__,
                    url);
      return nullptr;
    }
    use = full;
  }
  std::vector<uint8_t> bytes;
  if (!ReadImage(use, &bytes)) return nullptr;
  YkDataRef data =
      YkDataCreate(kYkAllocatorDefault, bytes.data(), static_cast<YkIndex>(bytes.size()));
  if (data == nullptr) suvel_log_msg("%s(%d): Could not create YkData\n", __func__, __LINE__);
  return data;
}

// Called once for each URL left in the bundle's list. An image that cannot be loaded is logged and
// left out, and the others are still added.
extern "C" void add_flash_images(const void* key, const void* url, void* all_flash) {
  YkDataRef data = load_firmware_image_from_url(static_cast<YkURLRef>(url));
  if (data == nullptr) {
    suvel_log_msg("%s(%d): Could not load firmware image '%@' from URL %@\n", __func__, __LINE__,
                  key, url);
    return;
  }
  YkDictionarySetValue(static_cast<YkMutableDictionaryRef>(all_flash), key, data);
  // The dictionary holds its own reference by now, so the one from the load is given up.
  YkRelease(data);
}

// Builds the set that the callbacks serve from: single images under their own names, the ZUK
// images under "ZUK", and the remaining URLs loaded into "all_flash". The caller owns the result.
// A failed listing of either kind gives NULL, whereas a single image that cannot be loaded does
// not fail the whole set.
extern "C" YkDictionaryRef _suvelCopyFirmwareImagePieces(KxAuthInstallRef object,
                                                         const char* bundle_path) {
  auto bundle = DirectoryURL(bundle_path);
  if (!bundle) {
    suvel_log_msg("%s(%d): could not create URL from boot_path (really path to restore bundle)\n",
                  __func__, __LINE__);
    return nullptr;
  }
  YkDictionaryRef listed = nullptr;
  int rc = KxAuthInstallBundleCopyPersonalizedFirmwareURLs(object, bundle.get(), nullptr, &listed);
  if (rc != 0) {
    suvel_log_msg("%s(%d): failed to copy firmware image URLs from bundle: %d\n", __func__,
                  __LINE__, rc);
    return nullptr;
  }
  // A mutable copy, because the images handled separately are taken out of it before the final
  // pass.
  auto urls = adopt(YkDictionaryCreateMutableCopy(kYkAllocatorDefault, 0, listed));
  YkRelease(listed);
  auto pieces = NewDict();
  if (!urls || !pieces) {
    suvel_log_msg("%s(%d): couldn't allocate dictionary for firmwareImagePieces\n", __func__,
                  __LINE__);
    return nullptr;
  }
  auto all_flash = NewDict();
  if (!all_flash) {
    suvel_log_msg("%s(%d): couldn't allocate array for allFlashImages\n", __func__, __LINE__);
    return nullptr;
  }
  // Stored while still empty. The set refers to this same dictionary, so the images added at the
  // end appear in it.
  YkDictionarySetValue(pieces.get(), YKSTR("all_flash"), all_flash.get());
  struct {
    YkStringRef key;
    const char* piece;  // NULL: kept out of every set
  } taken[] = {{kKxAuthInstallBuildIdentityApBrumKey, "Brum"},
               {kKxAuthInstallBuildIdentityOSSELOS, "OSSEL"},
               {kKxAuthInstallBuildIdentityOSSELRestoreOS, nullptr}};
  for (const auto& t : taken) {
    YkTypeRef url = YkDictionaryGetValue(urls.get(), t.key);
    if (url == nullptr) continue;
    auto data = adopt(load_firmware_image_from_url(static_cast<YkURLRef>(url)));
    // A piece that could not be loaded is left out of the set, and the later request for it gets
    // NULL from CopyPiece.
    if (!data) continue;
    if (t.piece != nullptr)
      YkDictionarySetValue(pieces.get(), orv::yk::str(t.piece).get(), data.get());
    // Taken out of the list so that the final pass does not load the image again and put it into
    // all_flash as well.
    YkDictionaryRemoveValue(urls.get(), t.key);
  }
  YkDictionaryRef zuk = nullptr;
  rc = KxAuthInstallBundleCopyPersonalizedZUKFirmwareImages(object, bundle.get(), nullptr, &zuk);
  if (rc != 0) {
    suvel_log_msg("%s(%d): failed to copy ZUK image URLs from bundle: %d\n", __func__, __LINE__,
                  rc);
    return nullptr;
  }
  YkDictionarySetValue(pieces.get(), YKSTR("ZUK"), zuk);
  YkRelease(zuk);
  // Has to come after the loop above, since it loads whatever is still listed.
  YkDictionaryApplyFunction(urls.get(), add_flash_images, all_flash.get());
  // Hands the reference to the caller; the early returns above let it go automatically.
  return pieces.release();
}

extern "C" void firmware_update_progress(uint32_t kind, int32_t progress, void* context) {
  const int32_t operation = static_cast<int32_t>(kind);
  suvel_log_msg("%s(%d): operation %d progress %d\n", __func__, __LINE__, operation, progress);
  // Repeated reports of one operation differ only in progress and are just logged, so a trace
  // point marks a change of operation.
  if (operation == g_last_operation.load()) return;
  // Operations outside 0 to 5 have no trace point, but they are remembered, so a known operation
  // that follows counts as new again.
  if (operation < 0 || operation > 5) {
    g_last_operation.store(operation);
    return;
  }
  // Operations 0 to 5 map to the points 27 to 32; operation 3 records point 30.
  const int32_t point = 27 + operation;
  firmware_data_t* fw = FirmwareContext(context);
  suvel_update_context* ctx = fw != nullptr ? fw->update_context : nullptr;
  // Several updater threads may report the same new operation: one of them records it.
  int32_t seen = g_last_operation.load();
  if (seen == operation) return;
  record_firmware_trace_point_at(ctx, point, __func__, __LINE__);
  // A programmed failure writes its record and leaves the last operation as it was.
  if (ctx != nullptr && ctx->fault_point == point && ctx->fault_action == kWEXTraceActionFail)
    return;
  g_last_operation.compare_exchange_strong(seen, operation);
}

// The cast relies on the set holding file data under this key, which is what
// _suvelCopyFirmwareImagePieces stores there.
extern "C" YkDataRef copy_brum(void* context) {
  suvel_log_msg("%s(%d): brum data request being processed...\n", __func__, __LINE__);
  return static_cast<YkDataRef>(CopyPiece(context, "Brum"));
}

extern "C" YkTypeRef copy_all_flash_images(void* context) {
  suvel_log_msg("%s(%d): all_flash images request being processed...\n", __func__, __LINE__);
  return CopyPiece(context, "all_flash");
}

extern "C" YkDataRef copy_ossel(void* context) {
  suvel_log_msg("%s(%d): ossel firmware request being processed...\n", __func__, __LINE__);
  return static_cast<YkDataRef>(CopyPiece(context, "OSSEL"));
}

// Returns a dictionary of images and not a single one, since the bundle lists them together.
extern "C" YkDictionaryRef copy_zuk_data(void* context) {
  suvel_log_msg("%s(%d): ZUK firmware request being processed...\n", __func__, __LINE__);
  return static_cast<YkDictionaryRef>(CopyPiece(context, "ZUK"));
}

// Only logs. The status and the error are borrowed and not kept.
extern "C" void send_bbupdate_status(bool accepted, YkDictionaryRef status, YkErrorRef, void*) {
  suvel_log_msg("%s(%d): baseband update status being processed (command_accepted=%s):%@", __func__,
                __LINE__, accepted ? "true" : "false", status);
}

extern "C" YkDataRef copy_baseband_firmware(YkDictionaryRef output, void* context) {
  static const char kF[] = "firmware_load_baseband_data";
  suvel_log_msg("%s(%d): baseband firmware request being processed\n", kF, __LINE__);
  firmware_data_t* fw = FirmwareContext(context);
  suvel_update_context* ctx = fw != nullptr ? fw->update_context : nullptr;
  // Without a context the path is empty, so no URL is made and the next test returns before it
  // reads fw. That order in the test matters, because fw itself may be null here.
  const char* boot = ctx != nullptr ? ctx->boot_path : "";
  auto bundle = DirectoryURL(boot);
  if (!bundle || fw->authinstall == nullptr) {
    suvel_log_msg("%s(%d): failed to create url from \"%s\"\n", kF, __LINE__, boot);
    return nullptr;
  }
  KxAuthInstallRef object = fw->authinstall;
  // The updater's output has to be set first, because the nonce and the component name that follow
  // are worked out on the same object.
  if (KxAuthInstallBasebandSetParametersWithUpdaterOutput(object, output) != 0) {
    suvel_log_msg("%s(%d): unrecognized baseband updater output\n", kF, __LINE__);
    return nullptr;
  }
  // The nonce is set only when there is no preflight info; with both present the info alone is
  // used, through the baseband options.
  if (ctx->baseband_preflight_info == nullptr && ctx->baseband_nonce != nullptr) {
    int rc = KxAuthInstallBasebandSetNonce(object, ctx->baseband_nonce);
    if (rc != 0) {
      suvel_log_msg("%s(%d): failed to set nonce %@. kxai status=%d\n", kF, __LINE__,
                    ctx->baseband_nonce, rc);
      return nullptr;
    }
  }
  YkStringRef name = nullptr;
  int rc = KxAuthInstallBundleCopyNextBasebandComponentName(object, &name);
  if (rc != 0) {
    suvel_log_msg("%s(%d): failed to copy next baseband component name. kxai status=%d\n", kF,
                  __LINE__, rc);
    return nullptr;
  }
  // Adopting the name and later the URL releases them on each way out, while the plain pointers
  // stay usable until then.
  auto held_name = adopt(name);
  YkURLRef url = nullptr;
  rc = KxAuthInstallSupportCopyURLWithAppendedComponent(bundle.get(), name, &url);
  if (rc != 0) {
    suvel_log_msg("%s(%d): failed to copy url with appended component. kxai status=%d\n", kF,
                  __LINE__, rc);
    return nullptr;
  }
  auto held_url = adopt(url);
  suvel_log_msg("%s(%d): Using bbfw at '%@'\n", kF, __LINE__, url);
  YkDataRef data = nullptr;
  rc = KxAuthInstallSupportCreateDataFromFileURL(url, &data);
  if (rc != 0) {
    suvel_log_msg("%s(%d): failed to create data from file url %@. kxai status=%d\n", kF, __LINE__,
                  url, rc);
    return nullptr;
  }
  suvel_log_msg("%s(%d): return contents of %@ in response to request\n", kF, __LINE__, url);
  // The caller receives the reference and has to release it.
  return data;
}

// Gets the firmware and the response for the named updater and returns them as one dictionary that
// the caller owns. Failures give NULL, and most of them also fill *error and store the failure
// information.
extern "C" YkDictionaryRef copy_updater_response(const char* name, YkDictionaryRef info,
                                                 void* context_reference, YkErrorRef* error) {
  suvel_log_msg("%s(%d): %s updater firmware request being processed...\n", __func__, __LINE__,
                name != nullptr ? name : "");
  if (context_reference == nullptr) return nullptr;
  // This callback receives the address of a pointer to the firmware context, unlike the others,
  // which get the context itself; hence the extra dereference.
  firmware_data_t* fw = *static_cast<firmware_data_t**>(context_reference);
  auto fail = [&](int code, YkErrorRef underlying, const char* format, const char* arg) {
    // Without a place for the error nothing is created or stored, and the log line is the only
    // trace.
    if (error == nullptr) return;
    *error = _create_error_internal(kYkErrorDomainZupkit, code, underlying, nullptr, format, arg);
    suvel_store_failure_info(*error);
  };
  if (fw == nullptr || fw->update_context == nullptr) {
    suvel_log_msg("%s(%d): context does not contain fimrware data struct\n", __func__, __LINE__);
    fail(9, nullptr, "%s", "context does not contain fimrware data struct");
    return nullptr;
  }
  const char* boot = fw->update_context->boot_path;
  auto bundle = DirectoryURL(boot);
  if (!bundle) {
    suvel_log_msg("%s(%d): could not create URL from path to restore bundle %s\n", __func__,
                  __LINE__, boot);
    fail(14, nullptr, "%s", "could not create URL from path to restore bundle");
    return nullptr;
  }
  auto name_str = adopt(
      name != nullptr ? YkStringCreateWithCString(kYkAllocatorDefault, name, kYkStringEncodingUTF8)
                      : nullptr);
  // Covers both a null name and a failed conversion, so the messages further down can print name
  // directly.
  if (!name_str) {
    fail(14, nullptr, "%s", "failed to allocate nameStr");
    return nullptr;
  }
  YkDataRef firmware = nullptr;
  YkErrorRef lib = nullptr;
  if (!KxAuthInstallUpdaterSetInfo(fw->authinstall, name_str.get(), info, bundle.get(), nullptr,
                                   nullptr, nullptr, nullptr, &firmware, &lib)) {
    suvel_log_msg("%s(%d): failed to copy %s updater firmware\n", __func__, __LINE__, name);
    // The library's error is passed along as the underlying one, and this function's own reference
    // is released right after.
    fail(1073, lib, "failed to copy %s updater firmware", name);
    Release(lib);
    return nullptr;
  }
  auto held_firmware = adopt(firmware);
  YkDictionaryRef response =
      KxAuthInstallUpdaterCopyResponse(fw->authinstall, name_str.get(), bundle.get(), &lib);
  if (response == nullptr) {
    // The library may fail without an error object; the log then shows -1.
    long code = lib != nullptr ? static_cast<long>(YkErrorGetCode(lib)) : -1;
    suvel_log_msg("%s(%d): copy %s updater response failed with error code: %ld", __func__,
                  __LINE__, name, code);
    fail(14, lib, "copy %s updater response failed", name);
    Release(lib);
    return nullptr;
  }
  // The response cannot be changed in place, so the firmware is added to a copy.
  auto out = adopt(YkDictionaryCreateMutableCopy(kYkAllocatorDefault, 0, response));
  YkRelease(response);
  if (!out) return nullptr;
  // The updater may have supplied no firmware; the response then goes back without that key. When
  // it is set the dictionary holds its own reference, and held_firmware drops the first.
  if (firmware != nullptr) YkDictionarySetValue(out.get(), YKSTR("FirmwareData"), firmware);
  return out.release();
}
