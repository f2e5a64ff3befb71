// Error objects.
//
// An error has a domain (string), a code (signed integer) and a user-information
// dictionary. The description is the dictionary's kYkErrorDescriptionKey string; without
// one YkErrorCopyDescription makes "The operation couldn't be completed. (<domain> error
// <code>.)". kYkErrorUnderlyingErrorKey holds the error that caused this one and
// kYkErrorLocalizedFailureReasonKey an optional reason. "%@" of an error shows
// "Error Domain=<domain> Code=<code> \"<description>\"" followed, when present, by
// " UserInfo={<other keys>}" (the underlying error described the same way).
// The kYk* string constants of this header are made while this library's static objects
// are initialised; code running in other static initialisers must not read them.
#pragma once

#include "platform/plist/yk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const YkStringRef kYkErrorDomainPOSIX;         // code: the system's error number (ORV_E*)
extern const YkStringRef kYkErrorDomainMach;          // code: a kernel return code
extern const YkStringRef kYkErrorDomainPropertyList;  // property-list reading and writing

extern const YkStringRef kYkErrorDescriptionKey;
extern const YkStringRef kYkErrorUnderlyingErrorKey;
extern const YkStringRef kYkErrorLocalizedFailureReasonKey;

YkTypeID YkErrorGetTypeID(void);
// domain must be a string; user_info may be NULL (it is copied).
YkErrorRef YkErrorCreate(YkAllocatorRef alloc, YkStringRef domain, YkIndex code,
                         YkDictionaryRef user_info);
YkErrorRef YkErrorCreateWithUserInfoKeysAndValues(YkAllocatorRef alloc, YkStringRef domain,
                                                  YkIndex code, const void* const* keys,
                                                  const void* const* values, YkIndex count);
YkStringRef YkErrorGetDomain(YkErrorRef error);
YkIndex YkErrorGetCode(YkErrorRef error);
// Never NULL for an error (possibly empty).
YkDictionaryRef YkErrorCopyUserInfo(YkErrorRef error);
YkStringRef YkErrorCopyDescription(YkErrorRef error);
// NULL when the error carries no failure reason.
YkStringRef YkErrorCopyFailureReason(YkErrorRef error);

#ifdef __cplusplus
}
#endif
