// The UTF-8 copy of a string that KxSupportCreateCStringFromYkString and the Base64 decoder
// share; each caller logs and answers a failure in its own words.
#pragma once

#include <stddef.h>

#include "restore/support/kxsupport/kxsupport.h"

namespace kx {

enum class CStringFailure { kNone, kAllocation, kConversion };

// A malloc'ed, NUL-terminated UTF-8 copy of s in a buffer of *size bytes (the most the
// encoding may need), or nullptr with *failure saying which step failed.
char* utf8_copy(YkStringRef s, size_t* size, CStringFailure* failure);

}  // namespace kx
