// Conversion between property-list objects and report values.
//
// from_yk(): strings, numbers, booleans, data (as a lower-case hexadecimal string), dates
// (absolute seconds), arrays and dictionaries (string keys only); anything else is null.
// Nesting is followed to at most kMaxDepth levels (deeper containers become null).
// to_yk(): the reverse for null-free values; numeric dictionary keys become their decimal
// text. Both return new objects owned by the caller.
#pragma once

#include "platform/plist/yk_ref.h"
#include "platform/report/value.h"

namespace orv::report {

constexpr int kMaxDepth = 64;
Value from_yk(YkTypeRef obj);
yk::Ref<YkTypeRef> to_yk(const Value& v);

}  // namespace orv::report
