// The extended attributes the payload lays down, kept from the check before the point of no
// return for the check after the update.
//
// The payload is read whole before the point of no return, right after its digest was found
// to be the one payload.qit lists (and the signature covers payload.qit); its extraction
// removes it, so the check after the update compares the volume with this record of it.
//
// Record: one line per attribute, "PATH NAME SHA1\n": the path below the system root (plain
// form), the attribute's name (archive form) and the SHA-1 of its value, each in lowercase
// hexadecimal. WritePayloadAttributes writes it under a temporary name beside `path`, syncs it
// and renames it into place (true on success, false after a log line).
// ReadPayloadAttributes: 1 with *out filled, 0 when there is no record, -1 (logged) when it
// cannot be read or a line is malformed. Records above kMaxAttributeRecord bytes are refused.
//
// ComparePayloadAttributes (root, record, skip, report): for each path of the record present
// below `root` (a device path, "/mnt1/"), each attribute must be there (never through a link)
// with a value of that SHA-1; a path for which skip(path) is true is not compared. Each
// difference goes to report(path, text) with a text "'%s' lacks the extended attribute %s" or
// "'%s' has another value of the extended attribute %s" (the device path, the name); report
// returns false to stop. Returns false when a report stopped it.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>

#include "update/patch/parallel_check.h"

namespace suvel {

constexpr const char kPayloadAttributesPath[] = "/mnt2/package_attributes";
constexpr size_t kMaxAttributeRecord = 64u << 20;

bool WritePayloadAttributes(const orv_patch::EntryAttributes& attrs, const char* path);
int ReadPayloadAttributes(const char* path, orv_patch::EntryAttributes* out);
bool ComparePayloadAttributes(
    const char* root, const orv_patch::EntryAttributes& attrs,
    const std::function<bool(const std::string&)>& skip,
    const std::function<bool(const std::string&, const std::string&)>& report);

}  // namespace suvel
