// Settings of the report services, read from the simulated device directory.
//
//   "/preferences.plist"   {domain: {key: value}}   preferences by domain; the setter writes
//                                                   the file back (locked, atomic)
//   "/tasking.plist"       {key: value}             tasked values
//   "/capabilities.plist"  capability answers (platform/system)
// A file that is missing or damaged answers "not found".
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include "platform/report/value.h"

namespace orv::report {

// The boolean preference; *found (optional) tells whether it was set. Numbers count as
// booleans (non-zero true).
bool DilytPreferencesGetBoolValue(const char* key, const char* domain, bool* found);
int64_t DilytPreferencesGetIntegerValue(const char* key, const char* domain, bool* found);
// Sets (or, for a null value, removes) a preference; false when it could not be written.
bool DilytPreferencesSetValue(const char* key, const Value& value, const char* domain);
// A tasked value: null when absent. Strings, numbers, booleans and dictionaries of those.
Value DilytGetDATaskingValue(const char* key);
// The capability answer as a boolean.
bool QYGetBoolAnswer(const char* question);

}  // namespace orv::report
