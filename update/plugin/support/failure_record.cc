#include "update/plugin/support/failure_record.h"

#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"

namespace {
const YkStringRef kResult = YKSTR("ota-result");
const YkStringRef kReason = YKSTR("ota-failure-reason");
// A reason longer than this leaves no room for ";" and one more character.
constexpr YkIndex kWarningRoom = SUVEL_FAILURE_REASON_LIMIT - 2;
}  // namespace

extern "C" void suvel_store_failure_info(YkErrorRef error) {
  if (error == nullptr) return;
  YkStringRef text = YkStringCreateWithCFormat("%@ %ld", get_short_error_domain(error),
                                               static_cast<long>(YkErrorGetCode(error)));
  if (text != nullptr) {
    YkErrorRef daemon_error = nullptr;
    if (!tolvar_set_NVRAM_variable(kResult, text, &daemon_error))
      suvel_log_msg("%s(%d): storing failure info error code failed: %@", __func__, __LINE__,
                    daemon_error);
    if (daemon_error != nullptr) YkRelease(daemon_error);
    YkRelease(text);
  }
  YkMutableStringRef reason = copy_underlying_error_description(error);
  if (reason != nullptr) {
    suvel_log_msg("%s(%d): setting ota-failure-reason=%@\n", __func__, __LINE__, reason);
    YkErrorRef daemon_error = nullptr;
    if (!tolvar_set_NVRAM_shadow_limit(kReason, reason, &daemon_error, false, false,
                                       SUVEL_FAILURE_REASON_LIMIT))
      suvel_log_msg("%s(%d): storing failure info error description failed: %@\n", __func__,
                    __LINE__, daemon_error);
    if (daemon_error != nullptr) YkRelease(daemon_error);
    YkRelease(reason);
  }
}

extern "C" YkStringRef copy_nvram_value(YkStringRef name) {
  YkErrorRef daemon_error = nullptr;
  YkTypeRef value = tolvar_copy_NVRAM_variable(name, &daemon_error);
  if (value == nullptr) {
    if (daemon_error != nullptr) {
      suvel_log_msg("%s(%d): unable to copy NVRAM variable %@: %@", __func__, __LINE__, name,
                    daemon_error);
      YkRelease(daemon_error);
    }
    return nullptr;
  }
  YkStringRef out = nullptr;
  if (YkDataRef data = orv::yk::as_data(value)) {
    out =
        YkStringCreateFromExternalRepresentation(kYkAllocatorDefault, data, kYkStringEncodingUTF8);
    if (out == nullptr)
      suvel_log_msg("%s(%d): unable to create string from YkData of NVRAM variable %@", __func__,
                    __LINE__, name);
  } else if (YkStringRef text = orv::yk::as_string(value)) {
    // This daemon hands string variables back as strings rather than as their bytes.
    out = YkStringCreateCopy(kYkAllocatorDefault, text);
  } else {
    suvel_log_msg("%s(%d): NVRAM variable %@ is not YkData type", __func__, __LINE__, name);
  }
  YkRelease(value);
  return out;
}

extern "C" void suvel_store_warning_info(YkErrorRef error) {
  if (error == nullptr) return;
  if (YkStringRef recorded = copy_nvram_value(kResult)) {
    YkRelease(recorded);
    return;  // a failure record is already there
  }
  YkStringRef old = copy_nvram_value(kReason);
  const YkIndex n = old != nullptr ? YkStringGetLength(old) : 0;
  if (n > kWarningRoom) {
    YkRelease(old);
    return;
  }
  YkStringRef text = copy_underlying_error_description(error);
  if (text == nullptr)
    text = YkStringCreateWithCFormat("%@ %ld", get_short_error_domain(error),
                                     static_cast<long>(YkErrorGetCode(error)));
  if (text == nullptr) {
    suvel_log_msg("%s(%d): unable to create added warning info for NVRAM variable %@", __func__,
                  __LINE__, kReason);
    if (old != nullptr) YkRelease(old);
    return;
  }
  const YkIndex m = YkStringGetLength(text);
  YkStringRef value = nullptr;
  if (n == 0) {
    value = m <= SUVEL_FAILURE_REASON_LIMIT
                ? static_cast<YkStringRef>(YkRetain(text))
                : YkStringCreateWithSubstring(kYkAllocatorDefault, text,
                                              YkRangeMake(0, SUVEL_FAILURE_REASON_LIMIT));
  } else if (n + m + 1 <= SUVEL_FAILURE_REASON_LIMIT) {
    value = YkStringCreateWithCFormat("%@;%@", old, text);
  } else {
    YkStringRef cut = YkStringCreateWithSubstring(
        kYkAllocatorDefault, text, YkRangeMake(0, SUVEL_FAILURE_REASON_LIMIT - 1 - n));
    if (cut != nullptr) {
      value = YkStringCreateWithCFormat("%@;%@", old, cut);
      YkRelease(cut);
    }
  }
  YkErrorRef daemon_error = nullptr;
  if (value == nullptr || !tolvar_set_NVRAM_variable(kReason, value, &daemon_error)) {
    if (daemon_error != nullptr)
      suvel_log_msg("%s(%d): unable to set warning info for NVRAM variable %@: %@", __func__,
                    __LINE__, kReason, daemon_error);
    else
      suvel_log_msg("%s(%d): unable to set warning info for NVRAM variable %@", __func__, __LINE__,
                    kReason);
  }
  YkRelease(text);
  if (value != nullptr) YkRelease(value);
  if (daemon_error != nullptr) YkRelease(daemon_error);
  if (old != nullptr) YkRelease(old);
}
