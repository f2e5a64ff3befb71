// Internal layout of the property-list objects (not for use outside this module).
//
// Every object starts with Object: its kind (also its type identifier) and an atomic
// reference count. Immortal objects (booleans, interned strings, error keys) ignore
// retain and release. Objects are destroyed by kind, without virtual functions, so that
// the immortal ones can be constant-initialised.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/plist/yk.h"

namespace orv::yk {

enum class Kind : uint8_t {
  kNone = 0,
  kString = 1,
  kNumber = 2,
  kBoolean = 3,
  kData = 4,
  kDate = 5,
  kArray = 6,
  kDictionary = 7,
  kSet = 8,
  kError = 9,
  kUID = 10,
  kURL = 11,
};

struct Object {
  constexpr Object(Kind k, bool immortal_object) : kind(k), immortal(immortal_object) {}
  Kind kind;
  bool immortal;
  std::atomic<long> refs{1};
};

inline const Object* obj(YkTypeRef p) { return static_cast<const Object*>(p); }
inline Kind kind_of(YkTypeRef p) { return p ? obj(p)->kind : Kind::kNone; }

// Hash and equality of container keys/members: by value when the container retains
// (objects), by address otherwise (raw pointers).
struct KeyHash {
  bool by_value;
  size_t operator()(const void* k) const {
    return by_value ? YkHash(k) : std::hash<const void*>()(k);
  }
};
struct KeyEq {
  bool by_value;
  bool operator()(const void* a, const void* b) const { return by_value ? YkEqual(a, b) : a == b; }
};
using Index = std::unordered_map<const void*, size_t, KeyHash, KeyEq>;

}  // namespace orv::yk

struct YkStringImpl : orv::yk::Object {
  YkStringImpl() : Object(orv::yk::Kind::kString, false) {}
  explicit YkStringImpl(std::string s, bool immortal_object = false)
      : Object(orv::yk::Kind::kString, immortal_object), utf8(std::move(s)) {}
  std::string utf8;  // always valid UTF-8
};

struct YkNumberImpl : orv::yk::Object {
  YkNumberImpl() : Object(orv::yk::Kind::kNumber, false) {}
  bool is_real = false;
  __int128 i = 0;  // integers: [-2^63, 2^64-1]
  double d = 0;    // reals
};

struct YkBooleanImpl : orv::yk::Object {
  constexpr explicit YkBooleanImpl(bool v) : Object(orv::yk::Kind::kBoolean, true), value(v) {}
  bool value;
};

struct YkUIDImpl : orv::yk::Object {
  YkUIDImpl() : Object(orv::yk::Kind::kUID, false) {}
  uint64_t value = 0;
};

struct YkDataImpl : orv::yk::Object {
  YkDataImpl() : Object(orv::yk::Kind::kData, false) {}
  std::vector<uint8_t> bytes;
};

struct YkDateImpl : orv::yk::Object {
  YkDateImpl() : Object(orv::yk::Kind::kDate, false) {}
  double at = 0;
};

struct YkArrayImpl : orv::yk::Object {
  explicit YkArrayImpl(bool retain_values)
      : Object(orv::yk::Kind::kArray, false), retains(retain_values) {}
  bool retains;
  std::vector<const void*> items;
};

struct YkDictionaryImpl : orv::yk::Object {
  YkDictionaryImpl(bool rk, bool rv)
      : Object(orv::yk::Kind::kDictionary, false),
        retain_keys(rk),
        retain_values(rv),
        index(8, orv::yk::KeyHash{rk}, orv::yk::KeyEq{rk}) {}
  bool retain_keys;
  bool retain_values;
  std::vector<std::pair<const void*, const void*>> entries;  // insertion order
  orv::yk::Index index;                                      // key -> position in entries
};

struct YkSetImpl : orv::yk::Object {
  explicit YkSetImpl(bool r)
      : Object(orv::yk::Kind::kSet, false),
        retains(r),
        index(8, orv::yk::KeyHash{r}, orv::yk::KeyEq{r}) {}
  bool retains;
  std::vector<const void*> items;
  orv::yk::Index index;
};

struct YkErrorImpl : orv::yk::Object {
  YkErrorImpl() : Object(orv::yk::Kind::kError, false) {}
  YkStringRef domain = nullptr;  // owned reference
  YkIndex code = 0;
  YkDictionaryRef user_info = nullptr;  // owned reference, never NULL once made
};

struct YkURLImpl : orv::yk::Object {
  YkURLImpl() : Object(orv::yk::Kind::kURL, false) {}
  YkStringRef str = nullptr;  // owned: the URL's own string
  YkURLRef base = nullptr;    // owned, NULL for an absolute URL
};

namespace orv::yk {

// The URL resolved against its base, as text.
std::string url_absolute(YkURLRef url);

// Allocation helpers that never throw (NULL on failure).
template <class T, class... A>
T* make(A&&... a) {
  try {
    return new T(std::forward<A>(a)...);
  } catch (...) {
    return nullptr;
  }
}

// A string object from UTF-8 that is already known to be valid.
YkStringRef make_string(std::string utf8);
// Validates first; NULL for invalid UTF-8.
YkStringRef make_string_checked(std::string_view utf8);
const std::string& text(YkStringRef s);

}  // namespace orv::yk
