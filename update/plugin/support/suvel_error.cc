/*
 * Builds the plug-in's error objects, turns a chain of them into one line of text and reads a
 * property from the device tree's options entry. The variadic builders forward to a single va_list
 * builder, which fills the user info and logs the text. copy_underlying_error_description later
 * reads the same keys back, following the underlying error from one link to the next. Returned
 * errors, descriptions and property values belong to the caller, whereas a short domain is
 * borrowed.
 */
#include "update/plugin/support/suvel_error.h"

#include "platform/plist/yk_ref.h"
#include "platform/registry/registry.h"
#include "update/plugin/support/suvel_log.h"

const YkStringRef kYkErrorDomainZupkit = YkStringMakeConstant("ZupkitErrorDomain");
const YkStringRef kWEXOptionsKeySuvelFailAt = YkStringMakeConstant("SuvelFailAt");
const YkStringRef kWEXOptionsKeySuvelFailureType = YkStringMakeConstant("SuvelFailureType");
const YkStringRef kWEXOptionsKeySuvelCRCFailOnce = YkStringMakeConstant("SuvelCRCFailOnce");
const YkStringRef kWEXErrorDomainQIT = YkStringMakeConstant("ZupkitQITErrorDomain");

namespace {
// The longest underlying chain a description walks.
constexpr int kChainLimit = 10;
}  // namespace

// Shared end of both variadic builders. The given text, underlying error and target are set after
// the caller's user info is copied, so they replace entries under the same keys. A null format
// means no description and no log line.
extern "C" YkErrorRef _vcreate_error_internal_with_userinfo(YkStringRef domain, YkIndex code,
                                                            YkErrorRef underlying,
                                                            YkTypeRef target_update,
                                                            YkDictionaryRef user_info,
                                                            const char* format, va_list args) {
  // A copy, so the additions below do not show up in the caller's dictionary.
  YkMutableDictionaryRef info =
      user_info != nullptr
          ? YkDictionaryCreateMutableCopy(kYkAllocatorDefault, 0, user_info)
          : YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                      &kYkTypeDictionaryValueCallBacks);
  if (info == nullptr) return nullptr;
  if (format != nullptr) {
    // If the text cannot be made, the error is still built with its domain, code and other
    // entries; just the description and the log line are missing.
    if (YkStringRef text = YkStringCreateWithCFormatAndArguments(format, args)) {
      suvel_log_msg("%@ error %ld - %@\n", domain, static_cast<long>(code), text);
      YkDictionarySetValue(info, kYkErrorDescriptionKey, text);
      YkRelease(text);
    }
  }
  if (underlying != nullptr) YkDictionarySetValue(info, kYkErrorUnderlyingErrorKey, underlying);
  if (target_update != nullptr) YkDictionarySetValue(info, YKSTR("target_update"), target_update);
  // The local reference to the user info is dropped once the error has been made from it.
  YkErrorRef error = YkErrorCreate(kYkAllocatorDefault, domain, code, info);
  YkRelease(info);
  return error;
}

// The argument list is opened and closed here, as va_end must run in the function that called
// va_start; the builder in between uses it up.
extern "C" YkErrorRef _create_error_internal_with_userinfo(YkStringRef domain, YkIndex code,
                                                           YkErrorRef underlying,
                                                           YkTypeRef target_update,
                                                           YkDictionaryRef user_info,
                                                           const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  YkErrorRef e = _vcreate_error_internal_with_userinfo(domain, code, underlying, target_update,
                                                       user_info, format, ap);
  va_end(ap);
  return e;
}

// Same as the builder above with no extra user info, so the dictionary starts empty.
extern "C" YkErrorRef _create_error_internal(YkStringRef domain, YkIndex code,
                                             YkErrorRef underlying, YkTypeRef target_update,
                                             const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  YkErrorRef e = _vcreate_error_internal_with_userinfo(domain, code, underlying, target_update,
                                                       nullptr, format, ap);
  va_end(ap);
  return e;
}

// Do not release the result: it is either a constant string or the error's own domain, and the
// latter is good only while the error lives.
extern "C" YkStringRef get_short_error_domain(YkErrorRef error) {
  if (error == nullptr) return nullptr;
  YkStringRef domain = YkErrorGetDomain(error);
  if (domain == nullptr) return nullptr;
  // Compared without options, so case matters: "zupkitErrorDomain" is not shortened.
  if (YkStringCompare(domain, YKSTR("ZupkitErrorDomain"), 0) == kYkCompareEqualTo)
    return YKSTR("WEX");
  if (YkStringCompare(domain, YKSTR("TolvarErrorDomain"), 0) == kYkCompareEqualTo)
    return YKSTR("TVD");
  return domain;
}

// Writes the outermost error first and then its causes. An error 1055 caused by a tool failure 7
// reads "WEX 1055 (failed to verify against pre.qit);TVD 7 (tool nvram failed);".
extern "C" YkMutableStringRef copy_underlying_error_description(YkErrorRef error) {
  if (error == nullptr) return nullptr;
  YkMutableStringRef out = YkStringCreateMutable(kYkAllocatorDefault, 0);
  if (out == nullptr) return nullptr;
  YkErrorRef e = error;
  // Stops at the end of the chain or after ten errors, whichever comes first; what lies deeper is
  // dropped without a mark.
  for (int i = 0; e != nullptr && i < kChainLimit; i++) {
    YkStringAppendFormat(out, nullptr, YKSTR("%@ %ld"), get_short_error_domain(e),
                         static_cast<long>(YkErrorGetCode(e)));
    YkDictionaryRef info = YkErrorCopyUserInfo(e);
    YkStringRef text = nullptr;
    YkErrorRef next = nullptr;
    if (info != nullptr) {
      text = orv::yk::as_string(YkDictionaryGetValue(info, kYkErrorDescriptionKey));
      // An error not made by the builders above may carry a failure reason instead of a
      // description.
      if (text == nullptr)
        text = orv::yk::as_string(YkDictionaryGetValue(info, kYkErrorLocalizedFailureReasonKey));
      // The typed lookup leaves next null when there is no underlying error, which ends the loop.
      next = orv::yk::as_error(YkDictionaryGetValue(info, kYkErrorUnderlyingErrorKey));
    }
    if (text != nullptr) YkStringAppendFormat(out, nullptr, YKSTR(" (%@)"), text);
    // Added even when there is no text, so a bare error still ends cleanly, as in "TVD 4;".
    YkStringAppendCString(out, ";", kYkStringEncodingUTF8);
    // The user info holds the next error; the chain's head keeps it alive.
    if (info != nullptr) YkRelease(info);
    e = next;
  }
  return out;
}

// Failing to reach the registry or its options entry is logged; a property that yields no value is
// returned as NULL without a message.
extern "C" YkTypeRef copy_nvram_variable(YkStringRef name) {
  rg_port_t port = 0;
  if (RgMasterPort(kRgMasterPortDefault, &port) != kRgReturnSuccess) {
    suvel_log_msg("Could not get master port\n");
    return nullptr;
  }
  rg_registry_entry_t options = RgRegistryEntryFromPath(port, "RgDeviceTree:/options");
  if (options == Rg_OBJECT_NULL) {
    suvel_log_msg("Could not get options entry from the device tree\n");
    return nullptr;
  }
  // The value has its own reference, so the options entry can be released before it is handed to
  // the caller.
  YkTypeRef value = RgRegistryEntryCreateYkProperty(options, name, kYkAllocatorDefault, 0);
  RgObjectRelease(options);
  return value;
}
