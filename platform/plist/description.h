// Internal helpers shared by description, formatting and the writers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/plist/yk_base.h"

namespace orv::yk {

// "%@" text of a value (UTF-8).
std::string description(YkTypeRef obj);
// Shortest text that reads back as exactly d ("inf", "-inf", "nan" for the specials);
// always shows a decimal point or exponent.
std::string real_text(double d);
std::string int_text(__int128 v);
// Absolute time (whole seconds, rounded down) to a UTC civil date; false out of range.
bool civil_from_abs(double at, int64_t* y, int* mo, int* d, int* h, int* mi, int* s);
double abs_from_civil(int64_t y, int mo, int d, int h, int mi, int s);

}  // namespace orv::yk
