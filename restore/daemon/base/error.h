// Error objects of the daemon's services.
//
// tolvar_create_error_yk builds an error with a domain, a code, a description formatted
// with the property-list formatting ("%@" allowed) and, when given, an underlying error,
// and stores it into *error_out (a previous value there is not released: the caller owns
// every error it receives). It does nothing when error_out is NULL. By convention the first
// "%s" of every description is the failing function's name.
#pragma once

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// kYkErrorDomainTolvar ("TolvarErrorDomain"), which plug-ins use, is declared in
// restore/plugin_host.h.

void tolvar_create_error_yk(YkErrorRef* error_out, YkStringRef domain, YkIndex code,
                            YkErrorRef underlying, YkStringRef format, ...);
// The same with the format as a UTF-8 C string.
void tolvar_create_error_yk_cstring(YkErrorRef* error_out, YkStringRef domain, YkIndex code,
                                    YkErrorRef underlying, const char* format, ...);

#ifdef __cplusplus
}
#endif
