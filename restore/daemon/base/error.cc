#include "restore/daemon/base/error.h"

#include "platform/plist/yk_ref.h"

extern "C" const YkStringRef kYkErrorDomainTolvar = YKSTR("TolvarErrorDomain");

namespace {

void Store(YkErrorRef* error_out, YkStringRef domain, YkIndex code, YkErrorRef underlying,
           YkStringRef description) {
  const void* keys[2] = {kYkErrorDescriptionKey, kYkErrorUnderlyingErrorKey};
  const void* values[2] = {description != nullptr ? description : YKSTR(""), underlying};
  *error_out = YkErrorCreateWithUserInfoKeysAndValues(kYkAllocatorDefault, domain, code, keys,
                                                      values, underlying != nullptr ? 2 : 1);
}

}  // namespace

extern "C" void tolvar_create_error_yk(YkErrorRef* error_out, YkStringRef domain, YkIndex code,
                                       YkErrorRef underlying, YkStringRef format, ...) {
  if (error_out == nullptr) return;
  va_list ap;
  va_start(ap, format);
  auto desc = orv::yk::adopt(
      YkStringCreateWithFormatAndArguments(kYkAllocatorDefault, nullptr, format, ap));
  va_end(ap);
  Store(error_out, domain, code, underlying, desc.get());
}

extern "C" void tolvar_create_error_yk_cstring(YkErrorRef* error_out, YkStringRef domain,
                                               YkIndex code, YkErrorRef underlying,
                                               const char* format, ...) {
  if (error_out == nullptr) return;
  va_list ap;
  va_start(ap, format);
  auto desc = orv::yk::adopt(YkStringCreateWithCFormatAndArguments(format, ap));
  va_end(ap);
  Store(error_out, domain, code, underlying, desc.get());
}
