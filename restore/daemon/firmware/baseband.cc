// The baseband updater: library options, the once-per-process queries, the staged update,
// the sealed-manifest check and the migration data, through the baseband updater library the
// program registered (restore/support/bandlift/bandlift.h). Each operation takes the table once;
// with none registered its handle cannot be created, and it fails as when the library's
// creation fails.
#include "restore/daemon/firmware/baseband.h"

#include <limits.h>
#include <string.h>

#include <mutex>
#include <string>

#include "platform/notify/notification_center.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/registry_util.h"
#include "restore/daemon/storage/device_services.h"
#include "restore/support/bandlift/bandlift.h"

namespace yk = orv::yk;

namespace {

constexpr uint32_t kProgressBaseband = TOLVAR_FW_PROGRESS_BASEBAND;

// Registered on each handle before its options are set, so messages about rejected options also
// reach the log. The two context pointers are not used.
void bandlift_log(void*, void*, const char* message) { tolvar_log_msg("bandlift: %s", message); }

// Called on the way out of each operation, whether it worked or not; a null error means there is
// nothing to log.
void log_bandlift_error(const char* fn, YkErrorRef error) {
  if (!error) return;
  tolvar_log_msg("%s: bandlift error: %s\n", fn, yk::describe(error).c_str());
}

// The answers of the requirement query, kept for the process.
struct Requirements {
  // Held for the whole query, so a second caller waits until the answers are in. The getters read
  // the fields afterwards without the lock, which relies on nothing changing them once done is
  // set, apart from the reset for tests.
  std::mutex mu;
  bool done = false;
  bool system = false;
  bool data = false;
  uint32_t size = 0;
  // Owned by this struct until the reset. It is set when the query failed or its answer could not
  // be used, and it is then reported to each later caller.
  YkErrorRef error = nullptr;
} g_req;

// The serial number is cached like the requirements, but without an error: a null value with done
// set means there is no baseband or the query failed, and it is not tried again.
struct Snum {
  std::mutex mu;
  bool done = false;
  YkDataRef value = nullptr;
} g_snum;

yk::Ref<YkMutableDictionaryRef> new_dict() {
  return yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
}

// Takes the options off the handle before letting it go, so callers release their options
// dictionary only after this call. A null handle is accepted.
void release_handle(const bandlift_ops& lib, BandliftExtremeRef h) {
  if (!h) return;
  lib.set_options(h, nullptr, nullptr);
  lib.release(h);
}

// Declared early because the two functions call each other: building options can run the
// requirements query, and that query builds options itself. The query passes null options, which
// skips the branch that would call back and lock g_req.mu a second time.
void run_requirements_query();

// The baseband's "imeisv" as a signed 32-bit value (0 when absent or badly typed), or false
// without a baseband service (*error set) or for a negative value (no error).
bool get_imeisv(int32_t* out, YkErrorRef* error) {
  tolvar::RgHolder bb(tolvar::FindServiceByName("baseband"));
  if (!bb) {
    tolvar_log_msg("unable to find baseband service\n");
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 4, nullptr,
                                   "%s: unable to get baseband service", "get_imeisv");
    return false;
  }
  int32_t v = 0;
  auto p = tolvar::CopyProperty(bb.get(), "imeisv");
  if (!p) {
    tolvar_log_msg("imeisv property not found, using 0\n");
  } else if (YkDataRef d = yk::as_data(p.get())) {
    uint8_t b[4] = {};
    // At most four bytes are copied and the rest stay 0, so short data reads as a small number:
    // the two bytes 05 01 give 0x0105, which is 261.
    memcpy(b, YkDataGetBytePtr(d),
           YkDataGetLength(d) < 4 ? static_cast<size_t>(YkDataGetLength(d)) : 4);
    // The bytes are combined lowest first by shifts, so the result does not depend on the byte
    // order of the processor.
    uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                 static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    // Copies the bit pattern into the signed type, so four FF bytes become -1 and are turned down
    // by the check below.
    memcpy(&v, &u, 4);
  } else {
    tolvar_log_msg("imeisv property has unexpected type, using 0\n");
  }
  if (v < 0) return false;
  *out = v;
  return true;
}

// Leaves the key out when there is no value, so optional settings the caller did not give stay
// unset in the dictionary.
void set_value(YkMutableDictionaryRef d, YkStringRef key, YkTypeRef v) {
  if (v) YkDictionarySetValue(d, key, v);
}

// The library's options from the caller's (or none): a new dictionary, or NULL with *error
// set (a negative imeisv sets none).
YkMutableDictionaryRef create_baseband_update_options(const bandlift_ops& lib,
                                                      YkDictionaryRef options, YkErrorRef* error) {
  static const char kF[] = "create_baseband_update_options";
  // The caller may supply a whole dictionary of library options. It is copied as the starting
  // point, so the caller's own dictionary is not changed and the keys set below replace its
  // entries.
  YkDictionaryRef given =
      options
          ? yk::as_dict(YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTIONS))
          : nullptr;
  YkMutableDictionaryRef o =
      given ? YkDictionaryCreateMutableCopy(nullptr, 0, given)
            : YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                        &kYkTypeDictionaryValueCallBacks);
  if (!o) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                   "%s: unable to allocate update options dictionary", kF);
    return nullptr;
  }
  // Holds the first reference so that each early return below releases the dictionary.
  auto held = yk::adopt(o);
  // Written after the copy, so these two settings win over whatever the caller's dictionary says.
  YkDictionarySetValue(o, lib.option_auto_setup_environment, kYkBooleanFalse);
  YkDictionarySetValue(o, lib.option_disable_ping, kYkBooleanTrue);
  if (options) {
    YkTypeRef root =
        YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_SYSTEM_ROOT);
    // Without a system root the update may go on only if the baseband does not need the system
    // filesystem, and that takes the cached query to find out. With a root given, the query is not
    // run here.
    if (!root) {
      run_requirements_query();
      if (g_req.error) {
        // The cache keeps its own reference to the error, so the caller gets an extra one that it
        // can release.
        if (error) *error = static_cast<YkErrorRef>(YkRetain(g_req.error));
        tolvar_log_msg("%s: Failed to query baseband.\n", kF);
        return nullptr;
      }
      if (g_req.system) {
        tolvar_create_error_yk_cstring(
            error, kYkErrorDomainTolvar, 1006, nullptr,
            "%s: Baseband requires system filesystem to be mounted but it is not.", kF);
        return nullptr;
      }
    } else {
      YkDictionarySetValue(o, lib.option_system_root, root);
    }
    // These three are passed on when present; their absence is not an error here.
    set_value(o, lib.option_data_root,
              YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_DATA_ROOT));
    set_value(o, lib.option_remote_fs_root,
              YkDictionaryGetValue(options,
                                   TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_BASEBAND_DATA_ROOT));
    set_value(o, lib.option_restore_nv,
              YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_RESTORE_NV));
  }
  int32_t imeisv = 0;
  // Read after the caller's options are merged, so the value found on the device replaces any
  // version the caller's dictionary carried.
  if (!get_imeisv(&imeisv, error)) return nullptr;
  tolvar_log_msg("%s: Got imeisv: %d\n", kF, imeisv);
  auto n = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &imeisv));
  YkDictionarySetValue(o, lib.option_imei_software_version, n.get());
  YkDictionarySetValue(o, lib.option_internal_restore, kYkBooleanFalse);
  std::string text = yk::describe(o);
  if (!text.empty())
    tolvar_log_msg("baseband updater options = %s\n", text.c_str());
  else
    tolvar_log_msg("unable to get updater options string\n");
  // The holder drops its reference on return, so this extra one is what the caller receives and
  // must release.
  YkRetain(o);
  return o;
}

void run_requirements_query_locked() {
  static const char kF[] = "_baseband_update_requires_filesystems_once";
  // Without a baseband the defaults stand: neither filesystem is required, the size is 0 and there
  // is no error.
  if (!tolvar_device_has_baseband()) return;
  YkErrorRef lib_error = nullptr;
  const bandlift_ops& lib = *bandlift_ops_get();
  YkErrorRef* err = &g_req.error;
  // From here on there is no early return. Each failure falls through to the end, where the
  // library's error and the handle are released.
  BandliftExtremeRef h = lib.create_with_error(&lib_error);
  if (!h) {
    tolvar_create_error_yk_cstring(err, kYkErrorDomainTolvar, 1005, lib_error,
                                   "%s: BandliftExtremeCreateWithError failed", kF);
  } else {
    lib.register_log_sink(h, nullptr, bandlift_log);
    // The options must be null here. Passing real ones could lead back into run_requirements_query
    // while its lock is held.
    YkMutableDictionaryRef o = create_baseband_update_options(lib, nullptr, err);
    if (o && !lib.set_options(h, o, &lib_error)) {
      tolvar_create_error_yk_cstring(err, kYkErrorDomainTolvar, 1005, lib_error,
                                     "%s: BandliftSetOptions rejected options", kF);
    } else if (o) {
      tolvar_log_msg("%s: querying baseband to determine if it requires system filesystem\n", kF);
      YkDictionaryRef answer = nullptr;
      if (!lib.exec_command(h, lib.command_copy_partition_mount_requirements, nullptr, &answer,
                            &lib_error)) {
        tolvar_create_error_yk_cstring(err, kYkErrorDomainTolvar, 1005, lib_error,
                                       "%s: failed querying baseband", kF);
      } else {
        tolvar_log_msg("%s: query returned %s\n", kF, yk::describe(answer).c_str());
        // The system answer is the one the library must give. A missing entry or one that is not a
        // boolean is an error, while the data flag and the size below may be absent and keep their
        // defaults.
        YkBooleanRef sys =
            answer ? yk::as_bool(YkDictionaryGetValue(answer, lib.require_system_partition_mount))
                   : nullptr;
        if (!sys) {
          tolvar_create_error_yk_cstring(
              err, kYkErrorDomainTolvar, 1004, nullptr,
              "%s: baseband updater failed to indicate if it requires system filesystem mounted",
              kF);
        } else {
          g_req.system = YkBooleanGetValue(sys);
          if (YkBooleanRef data =
                  yk::as_bool(YkDictionaryGetValue(answer, lib.require_data_partition_mount)))
            g_req.data = YkBooleanGetValue(data);
          if (YkTypeRef size =
                  YkDictionaryGetValue(answer, lib.required_remote_fs_partition_size)) {
            YkNumberRef n = yk::as_number(size);
            int64_t v = -1;
            // The number is read as 64 bits so that the range can be checked before narrowing. A
            // size of 4294967296 is one above UINT32_MAX and gives an error, with g_req.size left
            // at 0.
            if (!n || !YkNumberGetValue(n, kYkNumberSInt64Type, &v) || v < 0 || v > UINT32_MAX) {
              tolvar_create_error_yk_cstring(
                  err, kYkErrorDomainTolvar, 3, nullptr,
                  "%s: could not convert baseband data partition size to size_t", kF);
            } else {
              g_req.size = static_cast<uint32_t>(v);
            }
          }
        }
      }
      YkRelease(answer);
    }
    YkRelease(o);
  }
  log_bandlift_error(kF, lib_error);
  YkRelease(lib_error);
  release_handle(lib, h);
}

void run_requirements_query() {
  std::lock_guard<std::mutex> lock(g_req.mu);
  if (g_req.done) return;
  // Set before the query runs, so a failed query counts as done too and its error is kept instead
  // of asking the baseband again.
  g_req.done = true;
  run_requirements_query_locked();
}

// Must be called with g_snum.mu held. Failures are only logged, because the public getter has no
// way to return an error.
void run_snum_query_locked() {
  static const char kF[] = "_baseband_snum_once";
  if (!tolvar_device_has_baseband()) return;
  YkErrorRef lib_error = nullptr;
  const bandlift_ops& lib = *bandlift_ops_get();
  BandliftExtremeRef h = lib.create_with_error(&lib_error);
  if (!h) {
    tolvar_log_msg("BandliftExtremeCreateWithError failed\n");
    YkRelease(lib_error);
    return;
  }
  lib.register_log_sink(h, nullptr, bandlift_log);
  YkErrorRef ignored = nullptr;
  // Null options keep this query independent of the requirements query. The error is released
  // unread; the missing dictionary is enough to tell that it failed.
  YkMutableDictionaryRef o = create_baseband_update_options(lib, nullptr, &ignored);
  YkRelease(ignored);
  if (!o) {
    tolvar_log_msg("failed to create baseband update options\n");
  } else if (!lib.set_options(h, o, &lib_error)) {
    tolvar_log_msg("BandliftSetOptions rejected options\n");
  } else {
    tolvar_log_msg("%s: querying baseband to determine snum\n", kF);
    YkDictionaryRef answer = nullptr;
    if (!lib.exec_command(h, lib.command_copy_identifier, nullptr, &answer, &lib_error)) {
      tolvar_log_msg("failed querying baseband\n");
    } else {
      tolvar_log_msg("%s: query returned %s\n", kF, yk::describe(answer).c_str());
      // An entry of another type counts as missing. The bytes are copied into g_snum because the
      // answer is released a few lines below.
      YkDataRef d =
          answer ? yk::as_data(YkDictionaryGetValue(answer, lib.chip_serial_number)) : nullptr;
      if (!d)
        tolvar_log_msg("baseband updater failed to indicate snum\n");
      else
        g_snum.value = YkDataCreateCopy(nullptr, d);
    }
    YkRelease(answer);
  }
  YkRelease(o);
  log_bandlift_error(kF, lib_error);
  YkRelease(lib_error);
  release_handle(lib, h);
}

// Progress observation of one handle.
struct Progress {
  // Instances live on the stack of the function that registers the observer, so the observer has
  // to be removed before that function returns.
  const tolvar_firmware_update_callbacks_t* callbacks;
  void* context;
  const bandlift_ops* lib;
};

// Turns a notification from the library into the caller's progress callback. The observer pointer
// is the Progress given at registration, which also carries the library table needed to look up
// the percentage key.
void bandlift_progress(YkNotificationCenterRef, void* observer, YkStringRef, const void*,
                       YkDictionaryRef info) {
  auto* p = static_cast<Progress*>(observer);
  if (!info) {
    tolvar_log_msg("%s called without user info\n", "bandlift_progress");
    return;
  }
  // Stays 0 when the entry is missing or not a number, and the callback is still made with that
  // value.
  int32_t percent = 0;
  if (YkNumberRef n = yk::as_number(YkDictionaryGetValue(info, p->lib->progress_key)))
    YkNumberGetValue(n, kYkNumberSInt32Type, &percent);
  if (p->callbacks && p->callbacks->progress)
    p->callbacks->progress(kProgressBaseband, percent, p->context);
}

// Reports a stage, failed or not, to the caller if it wants to know. The dictionary and the error
// are only lent for the call; the code around each use releases them afterwards.
void stage_result(const tolvar_firmware_update_callbacks_t* cb, bool ok, YkDictionaryRef out,
                  YkErrorRef err, void* context) {
  if (cb && cb->baseband_stage_result) cb->baseband_stage_result(ok, out, err, context);
}

// Either form of a 64-bit status code: 0 converted, 1 missing, 2 not convertible.
int status_code(YkDictionaryRef d, YkStringRef key, long long* out) {
  // The output is written only for result 0, so a caller's initial value survives the other two
  // results.
  YkTypeRef v = YkDictionaryGetValue(d, key);
  if (!v) return 1;
  YkNumberRef n = yk::as_number(v);
  int64_t x = 0;
  if (!n || !YkNumberGetValue(n, kYkNumberSInt64Type, &x)) return 2;
  *out = x;
  return 0;
}

// One status code of the manifest check's answer: true when it reads 0; a missing, unreadable
// or non-zero code sets error (what names the manifest the code judges).
bool manifest_status_ok(const char* func, YkDictionaryRef info, const char* key, const char* what,
                        YkErrorRef* error) {
  long long code = 0;
  // The temporary key string lives until the end of this statement, which covers the lookup.
  const int rc = status_code(info, yk::str(key).get(), &code);
  if (rc == 1) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1005, nullptr,
                                   "%s: %s missing from the answer", func, key);
  } else if (rc != 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: failed to convert %s\n", func, key);
  } else if (code != 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1005, nullptr,
                                   "%s: baseband rejected %s manifest, %s=%lld\n", func, what, key,
                                   code);
  }
  return rc == 0 && code == 0;
}

// Selects the library command, whether data is sent along, and whether the answer is handed back.
enum class Migration { kCopy, kRestore };

// Shared body of the two migration calls. Success is reported through ok, since the return value
// is null for a restore even when it worked. For a copy, the caller owns the returned dictionary.
YkDictionaryRef handle_baseband_data_migration(Migration mode, YkDictionaryRef data,
                                               YkDictionaryRef options, bool* ok,
                                               YkErrorRef* error) {
  static const char kF[] = "_handle_baseband_data_migration";
  *ok = false;
  YkTypeRef root = options
                       ? YkDictionaryGetValue(
                             options, TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_BASEBAND_DATA_ROOT)
                       : nullptr;
  run_requirements_query();
  // A non-zero size from the cached query means the baseband keeps data on its own filesystem, so
  // the caller must say where that is mounted. With size 0 the root is optional.
  if (!root && g_req.size != 0) {
    tolvar_create_error_yk_cstring(
        error, kYkErrorDomainTolvar, 1006, nullptr,
        "%s: baseband data filesystem mountpoint is required but was not provided", kF);
    return nullptr;
  }
  YkErrorRef lib_error = nullptr;
  const bandlift_ops& lib = *bandlift_ops_get();
  BandliftExtremeRef h = lib.create_with_error(&lib_error);
  if (!h) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1005, lib_error,
                                   "%s: BandliftExtremeCreateWithError failed", kF);
    YkRelease(lib_error);
    return nullptr;
  }
  lib.register_log_sink(h, nullptr, bandlift_log);
  YkDictionaryRef answer = nullptr;
  // Migration builds its own small options and does not use create_baseband_update_options, so no
  // imeisv is read and the data root is the only setting passed.
  auto o = new_dict();
  if (!o) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                   "%s: failed to create baseband updater options", kF);
  } else {
    if (root) YkDictionarySetValue(o.get(), lib.option_remote_fs_root, root);
    YkStringRef command = mode == Migration::kCopy ? lib.command_copy_migration_data
                                                   : lib.command_restore_migration_data;
    auto input = new_dict();
    // For a copy the input dictionary stays empty. For a restore it carries the data, if the
    // caller gave some.
    if (mode == Migration::kRestore && data)
      YkDictionarySetValue(input.get(), lib.option_migration_data, data);
    if (!lib.set_options(h, o.get(), &lib_error)) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1005, lib_error,
                                     "%s: BandliftSetOptions rejected options", kF);
    } else if (!lib.exec_command(h, command, input.get(), &answer, &lib_error)) {
      // This variant takes a Yk string as its format because %@ prints the command, which is a Yk
      // object and not a C string.
      tolvar_create_error_yk(error, kYkErrorDomainTolvar, 1005, lib_error,
                             YKSTR("%s: Bandlift command '%@' failed"), kF, command);
    } else {
      *ok = true;
    }
  }
  log_bandlift_error(kF, lib_error);
  YkRelease(lib_error);
  release_handle(lib, h);
  // A restore has nothing to return and a failed command's answer is of no use, so both are
  // released here. Only a successful copy passes its reference on to the caller.
  if (!*ok || mode == Migration::kRestore) {
    YkRelease(answer);
    return nullptr;
  }
  return answer;
}

}  // namespace

namespace tolvar {
// Returns both caches to their starting state so that the next call asks the library again. Errors
// and strings borrowed from the requirements cache before this call must no longer be used.
void ResetBasebandQueriesForTest() {
  {
    // The inner block releases this lock before the second one is taken, so the two are not held
    // together.
    std::lock_guard<std::mutex> lock(g_req.mu);
    g_req.done = false;
    g_req.system = g_req.data = false;
    g_req.size = 0;
    YkRelease(g_req.error);
    g_req.error = nullptr;
  }
  std::lock_guard<std::mutex> lock(g_snum.mu);
  g_snum.done = false;
  YkRelease(g_snum.value);
  g_snum.value = nullptr;
}
}  // namespace tolvar

extern "C" {

// The error handed out is the cached one without an extra reference, so the caller must not
// release it. It is written on success too, as null, which tells a real false from a failed query.
bool tolvar_baseband_update_requires_system_filesystem(YkErrorRef* error) {
  run_requirements_query();
  if (error) *error = g_req.error;
  return g_req.system;
}

// Has no error output: a failed query, or an answer without the data flag, reads as false here.
bool tolvar_baseband_update_requires_data_filesystem(void) {
  run_requirements_query();
  return g_req.data;
}

// Gives 0 when no size was reported as well as when the query failed; the borrowed error, with the
// same ownership as above, tells the two apart.
uint32_t tolvar_baseband_update_required_baseband_data_filesystem_size(YkErrorRef* error) {
  run_requirements_query();
  if (error) *error = g_req.error;
  return g_req.size;
}

// The first caller runs the query with the lock held, and others wait for its result. Each caller
// gets its own reference to release, or null when no serial number could be read.
YkDataRef tolvar_baseband_copy_snum(void) {
  std::lock_guard<std::mutex> lock(g_snum.mu);
  if (!g_snum.done) {
    g_snum.done = true;
    run_snum_query_locked();
  }
  return g_snum.value ? static_cast<YkDataRef>(YkRetain(g_snum.value)) : nullptr;
}

// Runs the whole staged update: create the handle, watch its progress, set the options, then
// repeat query, host data and stage until the library says it is done. Failures leave the loop
// with ok still false and share the cleanup at the end.
bool update_baseband(YkDictionaryRef options, const tolvar_firmware_update_callbacks_t* callbacks,
                     void* context, YkErrorRef* error) {
  static const char kF[] = "update_baseband";
  tolvar_log_msg("entering %s\n", kF);
  // A device without a baseband counts as a successful update, and no callback is made.
  if (!tolvar_device_has_baseband()) {
    tolvar_log_msg("device does not have a baseband, update skipped\n");
    return true;
  }
  // Sent before the handle is created, so the caller hears of the baseband step even if the
  // library then fails to start.
  if (callbacks && callbacks->progress) callbacks->progress(kProgressBaseband, -1, context);
  YkErrorRef lib_error = nullptr;
  const bandlift_ops& lib = *bandlift_ops_get();
  BandliftExtremeRef h = lib.create_with_error(&lib_error);
  if (!h) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1004, lib_error,
                                   "%s: BandliftExtremeCreateWithError failed", kF);
    log_bandlift_error(kF, lib_error);
    YkRelease(lib_error);
    return false;
  }
  lib.register_log_sink(h, nullptr, bandlift_log);
  tolvar_log_msg("%s: registering for progress notifications\n", kF);
  // The observer gets the address of this local, so it must stay valid until the observer is
  // removed near the end of the function.
  Progress progress{callbacks, context, &lib};
  YkNotificationCenterRef center = YkNotificationCenterGetLocalCenter();
  // Passing the handle as the object limits the callback to notifications posted for this handle.
  YkNotificationCenterAddObserver(center, &progress, bandlift_progress, lib.notification_progress,
                                  h, YkNotificationSuspensionBehaviorDeliverImmediately);
  bool ok = false;
  YkMutableDictionaryRef o = create_baseband_update_options(lib, options, error);
  if (o && !lib.set_options(h, o, &lib_error)) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1004, lib_error,
                                   "%s: BandliftSetOptions rejected options", kF);
  } else if (o) {
    // Each pass: the baseband's state goes to the host, whose firmware data the next stage
    // takes. Bounded by the stages a baseband can ask for.
    for (int pass = 0; pass < 1024; pass++) {
      tolvar_log_msg("%s: querying baseband info\n", kF);
      YkDictionaryRef info = nullptr;
      if (!lib.exec_command(h, lib.command_query_info, nullptr, &info, &lib_error)) {
        tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1004, lib_error,
                                       "%s: failed querying baseband info", kF);
        stage_result(callbacks, false, info, lib_error, context);
        YkRelease(info);
        break;
      }
      tolvar_log_msg("%s: query returned %s\n", kF, yk::describe(info).c_str());
      tolvar_log_msg("%s: requesting baseband firmware data\n", kF);
      // The info dictionary is only lent to the callback and is released right after. The returned
      // data belongs to this function. Without a callback there is no firmware, which ends the
      // update as a host failure.
      YkDataRef fw = callbacks && callbacks->copy_baseband_firmware
                         ? callbacks->copy_baseband_firmware(info, context)
                         : nullptr;
      YkRelease(info);
      if (!fw || YkGetTypeID(fw) != YkDataGetTypeID()) {
        YkRelease(fw);
        tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                       "%s: host failed to provide baseband data", kF);
        break;
      }
      tolvar_log_msg("%s: received data from host (%lu bytes)\n", kF,
                     static_cast<unsigned long>(YkDataGetLength(fw)));
      // The stage command takes no input of its own, so the firmware travels in the dictionary
      // already given to set_options. The same object has to be kept for all passes; each pass
      // replaces the previous firmware in it.
      YkDictionarySetValue(o, lib.option_firmware_data, fw);
      YkRelease(fw);
      tolvar_log_msg("%s: performing next update stage\n", kF);
      YkDictionaryRef out = nullptr;
      const bool done_stage =
          lib.exec_command(h, lib.command_perform_next_stage, nullptr, &out, &lib_error);
      // The caller is told before the error is built and before out is released, so it sees the
      // library's own error and answer for failed stages too.
      stage_result(callbacks, done_stage, out, lib_error, context);
      if (!done_stage) {
        tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1004, lib_error,
                                       "%s: failed to perform next stage", kF);
        YkRelease(out);
        break;
      }
      // The library must say whether more stages follow. A missing or badly typed flag is a
      // failure and is not taken as a request for another pass.
      YkBooleanRef done = out ? yk::as_bool(YkDictionaryGetValue(out, lib.done)) : nullptr;
      if (!done) {
        tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1004, nullptr,
                                       "%s: baseband updater failed to indicate completion status",
                                       kF);
        YkRelease(out);
        break;
      }
      const bool finished = YkBooleanGetValue(done);
      YkRelease(out);
      // Only this exit sets ok. A false flag goes round again, starting with a fresh query because
      // the baseband's state may have changed.
      if (finished) {
        tolvar_log_msg("%s: success\n", kF);
        ok = true;
        break;
      }
    }
  }
  tolvar_log_msg("%s: calling YkNotificationCenterRemoveEveryObserver\n", kF);
  // Has to come before the return, since the center still holds the address of the local progress,
  // and it is done while the handle is still alive.
  YkNotificationCenterRemoveEveryObserver(center, &progress);
  log_bandlift_error(kF, lib_error);
  YkRelease(lib_error);
  // The handle gives up its options first; only then is the last reference to the dictionary
  // dropped.
  release_handle(lib, h);
  YkRelease(o);
  return ok;
}

// Asks the library to check the manifest without running an update stage. It passes when the
// command succeeds and both status codes in the answer read 0. A device without a baseband passes
// at once.
bool tolvar_baseband_verify_sealed_manifest(YkDictionaryRef options,
                                            const tolvar_firmware_update_callbacks_t* callbacks,
                                            void* context, YkErrorRef* error) {
  static const char kF[] = "tolvar_baseband_verify_sealed_manifest";
  if (!tolvar_device_has_baseband()) return true;
  YkErrorRef lib_error = nullptr;
  const bandlift_ops& lib = *bandlift_ops_get();
  BandliftExtremeRef h = lib.create_with_error(&lib_error);
  if (!h) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1004, lib_error,
                                   "%s: BandliftExtremeCreateWithError failed", kF);
    log_bandlift_error(kF, lib_error);
    YkRelease(lib_error);
    return false;
  }
  lib.register_log_sink(h, nullptr, bandlift_log);
  Progress progress{callbacks, context, &lib};
  YkNotificationCenterRef center = YkNotificationCenterGetLocalCenter();
  YkNotificationCenterAddObserver(center, &progress, bandlift_progress, lib.notification_progress,
                                  h, YkNotificationSuspensionBehaviorDeliverImmediately);
  bool ok = false;
  auto o = new_dict();
  if (!o) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                   "%s: failed to allocate update_options", kF);
  } else {
    if (options) {
      // The roots are passed on if given. Unlike in the update, a missing system root is not
      // checked against the requirements query.
      set_value(
          o.get(), lib.option_system_root,
          YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_SYSTEM_ROOT));
      set_value(o.get(), lib.option_data_root,
                YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_DATA_ROOT));
      set_value(o.get(), lib.option_remote_fs_root,
                YkDictionaryGetValue(options,
                                     TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_BASEBAND_DATA_ROOT));
      set_value(o.get(), lib.option_debug_args, YkDictionaryGetValue(options, YKSTR("DebugArgs")));
    }
    // These settings are written after the caller's and are the same for each check, so options
    // cannot turn fusing or erasing on.
    int32_t one = 1;
    auto mode = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &one));
    YkDictionarySetValue(o.get(), lib.option_boot_mode, mode.get());
    YkDictionarySetValue(o.get(), lib.option_disallow_fusing, kYkBooleanTrue);
    YkDictionarySetValue(o.get(), lib.option_erase_efs, kYkBooleanFalse);
    YkDictionaryRef answer = nullptr;
    if (!lib.set_options(h, o.get(), &lib_error)) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1005, lib_error,
                                     "%s: BandliftSetOptions rejected options", kF);
    } else {
      tolvar_log_msg("update_options: %s\n", yk::describe(o.get()).c_str());
      if (!lib.exec_command(h, lib.command_perform_manifest_check, nullptr, &answer, &lib_error)) {
        tolvar_log_msg("%s: performManifestCheck returned error\n", kF);
        tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1005, lib_error,
                                       "%s: failed to perform manifest check", kF);
        stage_result(callbacks, false, answer, lib_error, context);
      } else {
        tolvar_log_msg("%s: performManifestCheck returned success\n", kF);
        // An entry that is not a dictionary is treated like a missing one and leads to the
        // ManifestInfo error below.
        YkDictionaryRef info =
            answer ? yk::as_dict(YkDictionaryGetValue(answer, lib.manifest_info)) : nullptr;
        if (!answer) {
          ok = true;
        } else if (!info) {
          tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1005, nullptr,
                                         "%s: ManifestInfo missing from the answer", kF);
        } else if (manifest_status_ok(kF, info, "CMStatusCode", "calibration", error) &&
                   manifest_status_ok(kF, info, "PMStatusCode", "provisioning", error)) {
          ok = true;
        }
      }
    }
    YkRelease(answer);
  }
  // Same order as in the update: the observer goes before the local progress and the handle do.
  YkNotificationCenterRemoveEveryObserver(center, &progress);
  log_bandlift_error(kF, lib_error);
  YkRelease(lib_error);
  release_handle(lib, h);
  return ok;
}

// The success flag is dropped, so the caller judges by the result: a dictionary it must release,
// or null with the error set on the failures found here.
YkDictionaryRef tolvar_update_copy_baseband_migration_data(YkDictionaryRef options,
                                                           YkErrorRef* error) {
  bool ok = false;
  return handle_baseband_data_migration(Migration::kCopy, nullptr, options, &ok, error);
}

// In restore mode the shared function returns null, so ignoring its result loses no reference; the
// flag is the whole answer.
bool tolvar_update_restore_baseband_migration_data(YkDictionaryRef migration_data,
                                                   YkDictionaryRef options, YkErrorRef* error) {
  bool ok = false;
  handle_baseband_data_migration(Migration::kRestore, migration_data, options, &ok, error);
  return ok;
}

}  // extern "C"
