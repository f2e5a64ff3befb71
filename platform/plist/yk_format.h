// printf-style formatting with the object directive "%@".
//
// The format is printf's (flags, width and precision including "*", length modifiers
// hh h l ll j z t L q, conversions d i u o x X c s p f F e E g G a A % n-excluded) plus
// "%@", which takes one object (YkTypeRef) and inserts YkCopyDescription's text: a
// string's characters as they are, a number's decimal value, and so on ("(null)" for
// NULL). "%@" honours a width and the "-" flag. "%n" and positional arguments ("%1$d")
// are not supported: such a directive is copied to the output as it stands and formatting
// continues with the next argument unconsumed. Invalid UTF-8 produced by "%s" or "%c" is
// replaced by U+FFFD so that the result is always a valid string.
#pragma once

#include "platform/plist/yk_base.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// format_options must be NULL.
YkStringRef YkStringCreateWithFormat(YkAllocatorRef alloc, YkDictionaryRef format_options,
                                     YkStringRef format, ...);
YkStringRef YkStringCreateWithFormatAndArguments(YkAllocatorRef alloc,
                                                 YkDictionaryRef format_options, YkStringRef format,
                                                 va_list args);
// The same with the format given as a UTF-8 C string.
YkStringRef YkStringCreateWithCFormat(const char* format, ...);
YkStringRef YkStringCreateWithCFormatAndArguments(const char* format, va_list args);
void YkStringAppendFormat(YkMutableStringRef str, YkDictionaryRef format_options,
                          YkStringRef format, ...);

#ifdef __cplusplus
}

namespace orv::yk {
// UTF-8 result of formatting (used by loggers that accept "%@").
std::string vformat(const char* format, va_list args);
std::string format(const char* format, ...);
}  // namespace orv::yk
#endif
