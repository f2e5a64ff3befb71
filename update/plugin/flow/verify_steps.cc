// The rows that load the update property list, verify a base update's system volume, boot
// the secure co-processor and cross the point of no return, and the apply options.
#include "update/plugin/flow/verify_steps.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/qit_verify.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/trace.h"
#include "update/plugin/support/utilities.h"

// The two chip identifiers of the J8X family: build configuration (CMake cache variables of
// the same names).
#ifndef SUVEL_J8X_CHIP_ID_1
#define SUVEL_J8X_CHIP_ID_1 0x7a10
#endif
#ifndef SUVEL_J8X_CHIP_ID_2
#define SUVEL_J8X_CHIP_ID_2 0x7a11
#endif

const YkStringRef kWEXOptionsKeyUpdateOSBackgroundImagePath = YKSTR("UpdateOSBackgroundImagePath");
const YkStringRef kWEXOptionsKeySystemPartitionReserveMiB = YKSTR("SystemPartitionReserveMiB");

namespace suvel {

YkStringRef bbDebugArgs = nullptr;

namespace {

constexpr const char kSystemRoot[] = "/mnt1";
constexpr const char kUpdatePlistOnUpdate[] = "/mnt2/Update.plist";
constexpr const char kUpdatePlistOnSystem[] = "/mnt1/var/Zupkit/Update.plist";
constexpr const char kPreQit[] = "/mnt2/pre.qit";
constexpr const char kOsselFirmware[] = "/mnt2/ossel-firmware";
constexpr const char kOsselRetryFirmware[] = "/mnt2/ossel-i-firmware";
// The longest path made from the scratch path.
constexpr const char kLongestSuffix[] = "source/payloadv2/";
// Trace points of these rows.
constexpr int32_t kTraceContextInitialized = 2;
constexpr int32_t kTracePreQitVerified = 36;
constexpr int32_t kTraceOsselBooted = 35;
constexpr int32_t kTraceAutoBootFalse = 34;

// The daemon's co-processor load options (the values of TOLVAR_UPDATE_OPT_OSSEL_RESTORE and
// TOLVAR_UPDATE_OPT_OSSEL_LOAD_REQUIRES_ART, which live in the daemon's firmware module).
const YkStringRef kOsselRestoreOption = YKSTR("OSSELRestore");
const YkStringRef kOsselRequiresArtOption = YKSTR("OSSELLoadRequiresART");

void StoreContextError(suvel_update_context* ctx, YkErrorRef e) {
  if (ctx->error != nullptr) YkRelease(ctx->error);
  ctx->error = e;
}

void SetScratch(RunState& rs, YkTypeRef value) {
  if (rs.scratch_value != nullptr) YkRelease(rs.scratch_value);
  rs.scratch_value = value != nullptr ? YkRetain(value) : nullptr;
}

// Copies a NUL-terminated text of one or more parts into a path buffer; false when it would
// not fit.
bool Join(char (&out)[SUVEL_PATH_BUFFER], const std::string& a, const char* b = "") {
  std::string s = a + b;
  if (s.size() >= SUVEL_PATH_BUFFER) return false;
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

// The refusals of an update path; NULL when it is usable.
const char* UpdatePathProblem(const std::string& p) {
  if (p.empty() || p[0] != '/') return "it does not begin with \"/\"";
  if (p.find_first_not_of('/') == std::string::npos) return "it names the volume's root";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0) return "it has a \"..\" component";
    start = end + 1;
  }
  if (strlen(kSystemRoot) + p.size() + strlen(kLongestSuffix) >= SUVEL_PATH_BUFFER)
    return "it is too long";
  return nullptr;
}

void MarkPointOfNoReturn(RunState& rs) {
  suvel_log_msg("%s(%d): Setting auto-boot=false\n", __func__, __LINE__);
  rs.scratch_flag =
      tolvar_set_NVRAM_variable(YKSTR("auto-boot"), YKSTR("false"), ContextErrorSlot(rs));
  if (rs.scratch_flag) {
    if (rs.engine != nullptr) checkpoint_closure_point_of_no_return(rs.engine);
    return;
  }
  FailStep(rs, 1043, ContextError(rs), "nvram variable '%s' could not be set to false.",
           "auto-boot");
  rs.rv = -1;
}

}  // namespace

void WarnStep(RunState& rs, int code, const char* text) {
  YkErrorRef e = _create_error_internal(kYkErrorDomainZupkit, code, ContextError(rs),
                                        rs.ctx->target_update, "%s", text);
  if (rs.error != nullptr) YkRelease(rs.error);
  rs.error = e;
  suvel_store_warning_info(e);
  if (rs.engine != nullptr) checkpoint_closure_warning(rs.engine, "%s", text);
}

void WarnUnlessClean(RunState& rs, int code, const char* text, bool ok) {
  if (ContextError(rs) == nullptr) return;
  WarnStep(rs, code, text);
  if (ok) return;
  rs.rv = -1;
  rs.status = code;
}

bool StepTracePointAt(RunState& rs, int32_t point, const char* function, int line) {
  return record_step_trace_point_at(rs.ctx, &rs.status, point, function, line);
}

namespace {

// A string value or the UTF-8 text of a data value (new reference), else NULL.
YkStringRef CopyText(YkTypeRef value) {
  if (YkStringRef s = orv::yk::as_string(value)) return static_cast<YkStringRef>(YkRetain(s));
  if (YkDataRef d = orv::yk::as_data(value))
    return YkStringCreateWithBytes(nullptr, YkDataGetBytePtr(d), YkDataGetLength(d),
                                   kYkStringEncodingUTF8, false);
  return nullptr;
}

}  // namespace

int load_update_plist(suvel_update_context* ctx, const char* path, YkDictionaryRef* out) {
  YkPropertyListRef loaded = load_dict(path);
  YkDictionaryRef dict = orv::yk::as_dict(loaded);
  if (dict == nullptr) {
    int err = errno;
    if (loaded != nullptr) YkRelease(loaded);
    StoreContextError(ctx, _create_error_internal(kYkErrorDomainZupkit, 1013, nullptr, nullptr,
                                                  "could not load suvel options from '%s'. "
                                                  "errno=%d.",
                                                  path, err));
    return 0;
  }
  auto hold = orv::yk::adopt(loaded);
  suvel_log_msg("%s(%d): Update options: %@", __func__, __LINE__, dict);

  YkStringRef update_path = orv::yk::get_string(dict, "update-path");
  if (update_path == nullptr) {
    StoreContextError(ctx, _create_error_internal(kYkErrorDomainZupkit, 1015, nullptr, nullptr,
                                                  "could not retrieve update path from options"));
    return 0;
  }
  const std::string update = orv::yk::utf8(update_path);
  if (const char* problem = UpdatePathProblem(update)) {
    suvel_log_msg("%s(%d): refusing update path '%s': %s\n", __func__, __LINE__, update.c_str(),
                  problem);
    StoreContextError(ctx, _create_error_internal(kYkErrorDomainZupkit, 1015, nullptr, nullptr,
                                                  "could not retrieve update path from options"));
    return 0;
  }
  Join(ctx->scratch_path, kSystemRoot, update.c_str());

  if (YkStringRef v = orv::yk::get_string(dict, "personalization-variant")) {
    if (ctx->personalization_variant != nullptr) YkRelease(ctx->personalization_variant);
    ctx->personalization_variant = static_cast<YkStringRef>(YkRetain(v));
  }
  YkMutableArrayRef ignore = nullptr;
  if (YkArrayRef list = orv::yk::get_array(dict, "ignore-list")) {
    ignore = YkArrayCreateMutableCopy(nullptr, 0, list);
    if (ignore != nullptr) {
      for (const char* p :
           {"/usr/local/standalone/firmware/Baseband/", "/System/Library/Caches/sigpass.der",
            "/System/Library/Caches/com.tavix.factorydata/", "/private/var/"})
        YkArrayAppendValue(ignore, YkStringMakeConstant(p));
    }
  }
  if (YkDataRef v = orv::yk::get_data(dict, "baseband-nonce")) {
    if (ctx->baseband_nonce != nullptr) YkRelease(ctx->baseband_nonce);
    ctx->baseband_nonce = static_cast<YkDataRef>(YkRetain(v));
  }
  if (YkDictionaryRef v = orv::yk::get_dict(dict, "baseband-preflight-info")) {
    if (ctx->baseband_preflight_info != nullptr) YkRelease(ctx->baseband_preflight_info);
    ctx->baseband_preflight_info = static_cast<YkDictionaryRef>(YkRetain(v));
  }
  if (YkDictionaryRef options = orv::yk::get_dict(dict, "apply-options")) {
    if (YkStringRef at =
            orv::yk::as_string(YkDictionaryGetValue(options, kWEXOptionsKeySuvelFailAt))) {
      ctx->fault_point = WEXTraceCodeFromString(at);
      suvel_log_msg("%s(%d): Forced failure requested at '%@'.\n", __func__, __LINE__, at);
      // The type's value is taken whatever it is: absent gives the fail action.
      ctx->fault_action = WEXTraceActionFromString(
          static_cast<YkStringRef>(YkDictionaryGetValue(options, kWEXOptionsKeySuvelFailureType)));
    }
    if (YkStringRef crc =
            orv::yk::as_string(YkDictionaryGetValue(options, kWEXOptionsKeySuvelCRCFailOnce))) {
      if (ctx->crc_fault_path != nullptr) YkRelease(ctx->crc_fault_path);
      ctx->crc_fault_path = static_cast<YkStringRef>(YkRetain(crc));
      suvel_log_msg("%s(%d): Forced CRC mismatch requested for '%@'.\n", __func__, __LINE__, crc);
    }
  }
  if (ignore == nullptr) ignore = copy_ignored_paths();
  if (ignore == nullptr) {
    StoreContextError(ctx, _create_error_internal(kYkErrorDomainZupkit, 1001, nullptr, nullptr,
                                                  "could allocate mutable exception list\n"));
    return 0;
  }
  if (ctx->ignore_list != nullptr) YkRelease(ctx->ignore_list);
  ctx->ignore_list = ignore;

  const std::string scratch = ctx->scratch_path;
  Join(ctx->package_path, scratch, "source/");
  Join(ctx->rootA, kSystemRoot, "/");
  ctx->rootA_path = ctx->rootA;
  Join(ctx->rootB_path, scratch, "target/root/");
  struct stat st;
  if (stat(orv::path(ctx->rootA).c_str(), &st) != 0) {
    int err = errno;
    StoreContextError(
        ctx, _create_error_internal(kYkErrorDomainZupkit, 1002, nullptr, nullptr,
                                    "stat of '%s' failed. (%s)", ctx->rootA, strerror(err)));
    return 0;
  }
  ctx->rootA_dev = static_cast<int32_t>(st.st_dev);
  Join(ctx->payload_path, scratch, kLongestSuffix);
  Join(ctx->boot_path, scratch, "target/boot/");
  if (*out != nullptr) YkRelease(*out);
  *out = static_cast<YkDictionaryRef>(YkRetain(dict));
  return 1;
}

int is_device_j8x() {
  YkTypeRef answer = QuerilCopyAnswer(YKSTR("ChipID"), nullptr);
  if (answer == nullptr) {
    suvel_log_msg("%s(%d): NULL result querying for AP ChipID.\n", __func__, __LINE__);
    return 0;
  }
  auto hold = orv::yk::adopt(answer);
  YkNumberRef n = orv::yk::as_number(answer);
  if (n == nullptr) {
    suvel_log_msg("%s(%d): Unexpected YkType for AP ChipID.\n", __func__, __LINE__);
    return 0;
  }
  int64_t id = 0;
  if (!YkNumberGetValue(n, kYkNumberSInt64Type, &id)) {
    suvel_log_msg("%s(%d): Error getting number value of AP ChipID.\n", __func__, __LINE__);
    return 0;
  }
  if (id == SUVEL_J8X_CHIP_ID_1 || id == SUVEL_J8X_CHIP_ID_2) {
    suvel_log_msg("%s(%d): Platform is J8X\n", __func__, __LINE__);
    return 1;
  }
  return 0;
}

void step_verify_preqit(RunState& rs) {
  if (rs.ctx == nullptr) return;
  if (rs.engine != nullptr && checkpoint_closure_is_reboot_retry(rs.engine)) return;
  if (load_update_plist(rs.ctx, kUpdatePlistOnUpdate, &rs.update_options) != 1) {
    // The system volume's copy is tried by "load_update_plist" later.
    ClearContextError(rs);
    return;
  }
  suvel_log_msg("%s(%d): context initialized.\n", __func__, __LINE__);
  if (StepTracePoint(rs, kTraceContextInitialized)) return;
  SetScratch(rs, YkDictionaryGetValue(rs.update_options, YKSTR("BaseUpdate")));
  if (rs.scratch_value == nullptr) return;  // a full replacement: nothing to verify against
  rs.ctx->flags |= SUVEL_FLAG_NO_VERIFY_PROGRESS;
  ClearContextError(rs);
  rs.scratch_flag = verify_preqit_with_path(rs.ctx, kPreQit) != 0;
  WarnUnlessClean(rs, 1055, "failed to verify against pre.qit", rs.scratch_flag);
  if (rs.status != 0) return;
  suvel_log_msg("%s(%d): %ld seconds elapsed so far\n", __func__, __LINE__,
                static_cast<long>(time(nullptr)) - rs.start_time);
  StepTracePoint(rs, kTracePreQitVerified);
}

void step_boot_ossel(RunState& rs) {
  if (!QuerilGetBoolAnswer(YKSTR("HasOSSEL"))) return;
  const bool retry = rs.engine != nullptr && checkpoint_closure_is_reboot_retry(rs.engine);
  const char* firmware = retry ? kOsselRetryFirmware : kOsselFirmware;
  bool booted = false;
  YkErrorRef local = nullptr;
  // The error stored as the failure record, which names the cause; the step's error too.
  YkErrorRef cause = nullptr;
  struct stat st;
  if (stat(orv::path(firmware).c_str(), &st) != 0) {
    cause = _create_error_internal(kYkErrorDomainZupkit, 1052, nullptr, nullptr,
                                   "Missing %s from update partition", firmware);
    suvel_store_failure_info(cause);
  } else if (retry) {
    booted = tolvar_load_ossel_os_from_filesystem(nullptr, firmware, &local);
  } else {
    YkMutableDictionaryRef options = YkDictionaryCreateMutable(
        nullptr, 2, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
    if (options == nullptr) {
      cause =
          _create_error_internal(kYkErrorDomainZupkit, kWEXErrorRegisterOptions, nullptr, nullptr,
                                 "unable to create options dictionary to load OSSEL OS");
      suvel_store_failure_info(cause);
    } else {
      YkDictionarySetValue(options, kOsselRestoreOption, kYkBooleanTrue);
      YkDictionarySetValue(options, kOsselRequiresArtOption, kYkBooleanTrue);
      booted = tolvar_load_ossel_os_from_filesystem(options, firmware, &local);
      YkRelease(options);
    }
  }
  if (!booted && cause == nullptr) {
    suvel_log_msg("%s(%d): unable to boot OSSEL\n", __func__, __LINE__);
    suvel_store_failure_info(local);
    cause = local;
    local = nullptr;
  }
  if (!booted) {
    // The failure record already written names the cause.
    if (rs.error != nullptr) YkRelease(rs.error);
    rs.error = cause;
    if (local != nullptr) YkRelease(local);
    rs.rv = -1;
    rs.status = 1052;
    return;
  }
  if (local != nullptr) YkRelease(local);
  if (StepTracePoint(rs, kTraceOsselBooted)) return;
  if (StepTracePoint(rs, kTraceAutoBootFalse)) return;
  MarkPointOfNoReturn(rs);
}

void step_no_ossel_auto_boot_false(RunState& rs) {
  if (QuerilGetBoolAnswer(YKSTR("HasOSSEL"))) return;
  if (StepTracePoint(rs, kTraceAutoBootFalse)) return;
  MarkPointOfNoReturn(rs);
}

void step_roll_media_keys(RunState& rs) {
  if (is_device_j8x() != 1) return;
  suvel_log_msg("%s(%d): Rolling media keys\n", __func__, __LINE__);
  rs.rv = tolvar_roll_media_keys();
  if (rs.rv == 0) return;
  if (rs.ctx != nullptr) WarnStep(rs, 1007, "failed to roll media keys");
  rs.rv = -1;
  rs.status = 1007;
}

void step_baseband_debug_args(RunState& rs) {
  SetScratch(rs, nullptr);
  rs.scratch_value = copy_nvram_variable(YKSTR("tolvar-bandlift-debug-args"));
  if (rs.scratch_value == nullptr) {
    suvel_log_msg("%s(%d): no baseband updater debug args present\n", __func__, __LINE__);
    return;
  }
  if (YkStringRef s = orv::yk::as_string(rs.scratch_value)) {
    if (bbDebugArgs != nullptr) YkRelease(bbDebugArgs);
    bbDebugArgs = static_cast<YkStringRef>(YkRetain(s));
    suvel_log_msg("%s(%d): baseband updater debug args present: %@\n", __func__, __LINE__,
                  bbDebugArgs);
    return;
  }
  if (orv::yk::as_data(rs.scratch_value) != nullptr) {
    YkStringRef s = CopyText(rs.scratch_value);
    if (bbDebugArgs != nullptr) YkRelease(bbDebugArgs);
    bbDebugArgs = s;
    suvel_log_msg(
        "%s(%d): baseband updater debug args present as YkData successfully converted "
        "to YkString: %@ (%@)\n",
        __func__, __LINE__, bbDebugArgs, rs.scratch_value);
  } else {
    suvel_log_msg("%s(%d): baseband updater debug args present in unexpected type: %@\n", __func__,
                  __LINE__, rs.scratch_value);
  }
  SetScratch(rs, nullptr);
}

void step_load_update_plist(RunState& rs) {
  if (rs.update_options != nullptr || rs.ctx == nullptr) return;
  if (load_update_plist(rs.ctx, kUpdatePlistOnSystem, &rs.update_options) == 0) {
    // The loader's own error is the failure record and the step's error.
    YkErrorRef e = ContextError(rs);
    suvel_store_failure_info(e);
    if (rs.error != nullptr) YkRelease(rs.error);
    rs.error = e != nullptr ? static_cast<YkErrorRef>(YkRetain(e)) : nullptr;
    rs.rv = -1;
    rs.status = 1068;
    return;
  }
  suvel_log_msg("%s(%d): context initialized.\n", __func__, __LINE__);
  StepTracePoint(rs, kTraceContextInitialized);
}

void step_process_apply_options(RunState& rs) {
  SetScratch(rs, nullptr);
  if (rs.update_options == nullptr) return;
  YkDictionaryRef options = orv::yk::get_dict(rs.update_options, "apply-options");
  if (options == nullptr) return;
  SetScratch(rs, options);
  if (YkStringRef image = orv::yk::as_string(
          YkDictionaryGetValue(options, kWEXOptionsKeyUpdateOSBackgroundImagePath))) {
    auto path = orv::yk::adopt(
        YkStringCreateWithFormat(nullptr, nullptr, YKSTR("%s%@"), kSystemRoot, image));
    suvel_log_msg("%s(%d): attempting to set aux image at path %@\n", __func__, __LINE__,
                  path.get());
    rs.scratch_flag = tolvar_display_set_aux_image_path(path.get(), ContextErrorSlot(rs));
    if (!rs.scratch_flag)
      suvel_log_msg("%s(%d): non-fatal: failed to set aux image. error=%@", __func__, __LINE__,
                    ContextError(rs));
  }
  if (YkNumberRef reserve = orv::yk::as_number(
          YkDictionaryGetValue(options, kWEXOptionsKeySystemPartitionReserveMiB))) {
    int64_t mib = 0;
    YkNumberGetValue(reserve, kYkNumberSInt64Type, &mib);
    if (mib < 0) {
      // A negative reserve would wrap to an enormous size: taken as none.
      suvel_log_msg("%s(%d): ignoring negative system partition reserve of %lld megabytes\n",
                    __func__, __LINE__, static_cast<long long>(mib));
      mib = 0;
    }
    rs.system_reserve_mib = static_cast<uint64_t>(mib);
    suvel_log_msg("%s(%d): System partition reserve size of %llu megabytes requested.\n", __func__,
                  __LINE__, static_cast<unsigned long long>(rs.system_reserve_mib));
  }
}

void step_check_conversion_failure(RunState& rs) {
  if (rs.target_build_version == nullptr) {
    YkTypeRef v = QuerilCopyAnswer(YKSTR("BuildVersion"), nullptr);
    if (v != nullptr && orv::yk::as_string(v) == nullptr) {
      YkRelease(v);
      v = nullptr;
    }
    rs.target_build_version = static_cast<YkStringRef>(v);
  }
  if (suvel_using_VELK) return;  // already converted: nothing can run twice
  YkTypeRef value = copy_nvram_variable(YKSTR("ota-conv-panic-indicator"));
  if (value == nullptr) {
    suvel_log_msg("%s(%d): nvram build number was NULL\n", __func__, __LINE__);
    return;
  }
  auto hold = orv::yk::adopt(value);
  if (orv::yk::as_string(value) == nullptr && orv::yk::as_data(value) == nullptr) {
    suvel_log_msg("%s(%d): nvram value is not valid\n", __func__, __LINE__);
    return;
  }
  auto nvram = orv::yk::adopt(CopyText(value));
  suvel_log_msg("%s(%d): build number from nvram: %@\n", __func__, __LINE__, nvram.get());
  if (nvram.get() != nullptr && rs.target_build_version != nullptr &&
      YkEqual(nvram.get(), rs.target_build_version)) {
    suvel_log_msg(
        "%s(%d): targetOS from gestalt matches nvram build number, skipping the converter\n",
        __func__, __LINE__);
    FailStep(rs, 1061, ContextError(rs), "Skipping the converter on a retry");
    return;
  }
  if (nvram.get() == nullptr)
    suvel_log_msg("%s(%d): nvram build number was NULL\n", __func__, __LINE__);
  if (rs.target_build_version == nullptr)
    suvel_log_msg("%s(%d): targetOS from gestalt was NULL\n", __func__, __LINE__);
}

}  // namespace suvel
