// Internal entry points of the property-list readers and writers.
//
// Readers return a new reference or NULL with *err set to a short reason. Writers append
// to *out and return false with *err set when the value is not a property list they can
// write. check_plist() is the shared validity walk (depth, cycles, key types).
//
// A list may share objects (a binary list references one object from many places), so the
// tree a walk sees can be far larger than the input. Every walk that expands sharing (the
// readers' results, copies, the writers and the validity walk) stays within a node budget:
// 16 nodes per input byte (at least 65536) and never more than kMaxExpandedNodes, each
// shared object counted once per reference.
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
// Refuses a value larger than kMaxExpandedNodes when walked as a tree.
bool check_plist(YkTypeRef plist, bool allow_uid, std::string* err);

constexpr size_t kMaxExpandedNodes = size_t{1} << 22;
// The expanded-node budget of a list read from len bytes.
size_t expanded_node_budget(size_t len);
// Nodes of plist walked as a tree (arrays, dictionaries with keys and values, leaves),
// or limit + 1 when there are more than limit. Nesting deeper than the reader's limit
// and cycles are not followed (the validity walk reports them).
size_t expanded_node_count(YkTypeRef plist, size_t limit);

}  // namespace orv::yk
