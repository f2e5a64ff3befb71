// The plug-in's errors, their domains and chained descriptions, and the reading of one NVRAM
// variable through the device registry.
//
// Every builder returns a new error (the caller releases it) or NULL when its user-info
// dictionary cannot be made, and logs "<domain> error <code> - <text>\n" through the plug-in
// log. The text (a format whose "%@" takes an object) goes under kYkErrorDescriptionKey,
// the underlying error under kYkErrorUnderlyingErrorKey and the target-update value under
// "target_update", each only when given.
//
// Short domains: "ZupkitErrorDomain" is "WEX", "TolvarErrorDomain" is "TVD", every other
// domain stands for itself. The chained description walks at most 10 errors of the
// underlying chain: "<short> <code> (<text>);" for each ("(text)" left out when the error
// has none).
#pragma once

#include <stdarg.h>

#include "platform/plist/yk.h"

#define SUVEL_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Data symbols of the plug-in.
SUVEL_EXPORT extern const YkStringRef kYkErrorDomainZupkit;            // "ZupkitErrorDomain"
SUVEL_EXPORT extern const YkStringRef kWEXOptionsKeySuvelFailAt;       // "SuvelFailAt"
SUVEL_EXPORT extern const YkStringRef kWEXOptionsKeySuvelFailureType;  // "SuvelFailureType"
SUVEL_EXPORT extern const YkStringRef kWEXOptionsKeySuvelCRCFailOnce;  // "SuvelCRCFailOnce"

// "ZupkitQITErrorDomain": checksum mismatches of the Qit verification (code 1).
extern const YkStringRef kWEXErrorDomainQIT;

// Codes of the plug-in's own failures raised outside the steps.
enum {
  kWEXErrorRegisterOptions = 14,  // the registration options dictionary
  kWEXErrorProgrammedFault = 15,  // a programmed fault at a trace point
  kWEXErrorCancelled = 12,        // the status client cancelled
  kWEXErrorClientFailure = 7,     // the status client could not be reached
};

YkErrorRef _create_error_internal(YkStringRef domain, YkIndex code, YkErrorRef underlying,
                                  YkTypeRef target_update, const char* format, ...);
YkErrorRef _create_error_internal_with_userinfo(YkStringRef domain, YkIndex code,
                                                YkErrorRef underlying, YkTypeRef target_update,
                                                YkDictionaryRef user_info, const char* format, ...);
YkErrorRef _vcreate_error_internal_with_userinfo(YkStringRef domain, YkIndex code,
                                                 YkErrorRef underlying, YkTypeRef target_update,
                                                 YkDictionaryRef user_info, const char* format,
                                                 va_list args);

// "WEX", "TVD" or the error's own domain (not a copy); NULL for NULL.
YkStringRef get_short_error_domain(YkErrorRef error);
// A new mutable string describing the chain, or NULL for a NULL error.
YkMutableStringRef copy_underlying_error_description(YkErrorRef error);

// A copy of the named property of "RgDeviceTree:/options", or NULL.
YkTypeRef copy_nvram_variable(YkStringRef name);

#ifdef __cplusplus
}
#endif
