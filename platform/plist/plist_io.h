// Internal entry points of the property-list readers and writers.
//
// Readers return a new reference or NULL with *err set to a short reason. Writers append
// to *out and return false with *err set when the value is not a property list they can
// write. check_plist() is the shared validity walk (depth, cycles, key types).
#pragma once

#include <cstdint>
#include <string>

#include "platform/plist/yk_base.h"

namespace orv::yk {

YkTypeRef read_xml(const uint8_t* data, size_t len, std::string* err);
YkTypeRef read_binary(const uint8_t* data, size_t len, std::string* err);
bool write_xml(YkTypeRef plist, std::string* out, std::string* err);
bool write_binary(YkTypeRef plist, std::string* out, std::string* err);
// True when plist is a property list (UIDs allowed only with allow_uid).
bool check_plist(YkTypeRef plist, bool allow_uid, std::string* err);

}  // namespace orv::yk
