// Property-list reading and writing: format detection, validity, deep copies.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/plist/object.h"
#include "platform/plist/plist_io.h"

namespace orv::yk {
namespace {

// The same limit check_plist enforces. copy() does not charge for dictionary keys, which the
// counter does count, so a list that passed the check cannot exhaust this budget.
constexpr size_t kMaxCopyNodes = kMaxExpandedNodes;

// Memoised count of the expanded tree: each distinct container is summed once.
class ExpandedCounter {
 public:
  explicit ExpandedCounter(size_t limit) : limit_(limit) {}

  // Returns the size of the tree with every reference written out, dictionary keys included. An
  // array holding the same two-string array twice gives 1 + 3 + 3 = 7. Totals above limit_ are
  // reported as limit_ + 1, so levels of sharing cannot make the sums run away.
  size_t count(YkTypeRef p, int depth) {
    Kind k = kind_of(p);
    if (k != Kind::kArray && k != Kind::kDictionary) return 1;
    if (depth > kYkPropertyListMaxDepth) return 1;
    // kOpen marks a container whose sum is still being built. Meeting it again means a cycle,
    // which counts as 1 here so that the recursion ends; check() reports the cycle.
    auto [it, fresh] = memo_.emplace(p, kOpen);
    if (!fresh) return it->second == kOpen ? 1 : it->second;
    size_t n = 1;
    if (k == Kind::kArray) {
      for (auto* v : static_cast<YkArrayRef>(p)->items) {
        n += count(v, depth + 1);
        if (n > limit_) break;
      }
    } else {
      for (auto& [key, v] : static_cast<YkDictionaryRef>(p)->entries) {
        n += count(key, depth + 1) + count(v, depth + 1);
        if (n > limit_) break;
      }
    }
    if (n > limit_) n = limit_ + 1;
    // Looked up again instead of using the iterator, because the recursive calls insert into memo_
    // and a rehash invalidates iterators.
    memo_[p] = n;
    return n;
  }

 private:
  static constexpr size_t kOpen = 0;
  size_t limit_;
  std::unordered_map<YkTypeRef, size_t> memo_;
};

// Walks the tree without memoising, so a shared container is checked once per reference;
// check_plist bounds that work by counting nodes first. open holds the containers on the path from
// the root to p and not the finished ones, which is why sharing is allowed while a cycle is
// refused. The first failure fills err and ends the loops.
bool check(YkTypeRef p, bool allow_uid, int depth, std::unordered_set<YkTypeRef>* open,
           std::string* err) {
  if (depth > kYkPropertyListMaxDepth) {
    *err = "nesting too deep";
    return false;
  }
  switch (kind_of(p)) {
    case Kind::kString:
    case Kind::kNumber:
    case Kind::kBoolean:
    case Kind::kData:
    case Kind::kDate:
      return true;
    case Kind::kUID:
      if (allow_uid) return true;
      *err = "UID objects exist only in the binary format";
      return false;
    case Kind::kArray:
    case Kind::kDictionary:
      break;
    default:
      *err = p ? "value is not a property-list type" : "NULL value";
      return false;
  }
  if (!open->insert(p).second) {
    *err = "reference cycle";
    return false;
  }
  bool ok = true;
  if (kind_of(p) == Kind::kArray) {
    auto* a = static_cast<YkArrayRef>(p);
    // A container that does not retain may hold arbitrary addresses, and kind_of would dereference
    // them, so its elements are not visited.
    if (!a->retains) {
      *err = "array holds raw pointers";
      ok = false;
    }
    for (size_t i = 0; ok && i < a->items.size(); i++)
      ok = check(a->items[i], allow_uid, depth + 1, open, err);
  } else {
    auto* d = static_cast<YkDictionaryRef>(p);
    if (!d->retain_keys || !d->retain_values) {
      *err = "dictionary holds raw pointers";
      ok = false;
    }
    for (size_t i = 0; ok && i < d->entries.size(); i++) {
      // Keys need no check() call: strings cannot nest, and a NULL key has kind kNone and fails
      // here too.
      if (kind_of(d->entries[i].first) != Kind::kString) {
        *err = "dictionary key is not a string";
        ok = false;
      } else {
        ok = check(d->entries[i].second, allow_uid, depth + 1, open, err);
      }
    }
  }
  open->erase(p);
  return ok;
}

// Returns a new reference, or null when the budget or an allocation runs out. Containers are built
// anew under every option; strings and data are duplicated only for the containers-and-leaves
// option and shared otherwise. There is no cycle or depth test here, so callers pass lists that
// check_plist or a reader has accepted.
YkTypeRef copy(YkTypeRef p, YkOptionFlags opt, size_t* budget) {
  // The decrement wraps after zero, but null travels straight up through the recursion, so the
  // wrapped value is not tested again.
  if ((*budget)-- == 0) return nullptr;
  switch (kind_of(p)) {
    case Kind::kArray: {
      auto* a = static_cast<YkArrayRef>(p);
      YkMutableArrayRef r = YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks);
      if (!r) return nullptr;
      for (auto* v : a->items) {
        YkTypeRef c = copy(v, opt, budget);
        if (!c) {
          YkRelease(r);
          return nullptr;
        }
        YkArrayAppendValue(r, c);
        YkRelease(c);
      }
      return r;
    }
    case Kind::kDictionary: {
      auto* d = static_cast<YkDictionaryRef>(p);
      YkMutableDictionaryRef r = YkDictionaryCreateMutable(
          nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
      if (!r) return nullptr;
      for (auto& [k, v] : d->entries) {
        YkTypeRef c = copy(v, opt, budget);
        if (!c) {
          YkRelease(r);
          return nullptr;
        }
        YkDictionarySetValue(r, k, c);
        YkRelease(c);
      }
      return r;
    }
    case Kind::kString:
      if (opt == kYkPropertyListMutableContainersAndLeaves)
        return YkStringCreateMutableCopy(nullptr, 0, static_cast<YkStringRef>(p));
      return YkRetain(p);
    case Kind::kData:
      if (opt == kYkPropertyListMutableContainersAndLeaves)
        return YkDataCreateMutableCopy(nullptr, 0, static_cast<YkDataRef>(p));
      return YkRetain(p);
    default:
      return YkRetain(p);
  }
}

// Does nothing when the caller gave no error pointer. If the description string cannot be made,
// the pair count drops to 0 and the error is requested with domain and code alone.
void set_error(YkErrorRef* error, YkIndex code, const std::string& why) {
  if (!error) return;
  YkStringRef desc = YkStringCreateWithCString(nullptr, why.c_str(), kYkStringEncodingUTF8);
  const void* keys[] = {kYkErrorDescriptionKey};
  const void* values[] = {desc};
  *error = YkErrorCreateWithUserInfoKeysAndValues(nullptr, kYkErrorDomainPropertyList, code, keys,
                                                  values, desc ? 1 : 0);
  YkRelease(desc);
}

}  // namespace

// Largest tree a reader may hand out for len input bytes: 16 nodes per byte but at least 65536, so
// short lists can still share objects. Under the cap, 10000 bytes allow 160000 nodes. The division
// in the first test keeps 16 * len from overflowing.
size_t expanded_node_budget(size_t len) {
  if (len > kMaxExpandedNodes / 16) return kMaxExpandedNodes;
  return std::max<size_t>(size_t{1} << 16, 16 * len);
}

size_t expanded_node_count(YkTypeRef plist, size_t limit) {
  ExpandedCounter c(limit);
  return c.count(plist, 1);
}

bool check_plist(YkTypeRef plist, bool allow_uid, std::string* err) {
  std::unordered_set<YkTypeRef> open;
  try {
    // Counted before walking, because a short list with many levels of sharing can expand
    // exponentially and check() follows each reference.
    if (expanded_node_count(plist, kMaxExpandedNodes) > kMaxExpandedNodes) {
      *err = "too many objects when shared objects are expanded";
      return false;
    }
    return check(plist, allow_uid, 1, &open, err);
  } catch (...) {
    *err = "out of memory";
    return false;
  }
}

}  // namespace orv::yk

using namespace orv::yk;

extern "C" {

// Tells the format from the first bytes, parses, then copies the result if mutability was asked
// for. On success the caller owns the returned reference; on failure the result is null and format
// is left untouched.
YkPropertyListRef YkPropertyListCreateWithBytes(YkAllocatorRef, const uint8_t* bytes, size_t len,
                                                YkOptionFlags options, YkPropertyListFormat* format,
                                                YkErrorRef* error) {
  if (error) *error = nullptr;
  // A null pointer with a length is treated as empty input, so the tests below do not read through
  // it.
  if (!bytes && len) len = 0;
  std::string err;
  YkTypeRef v = nullptr;
  YkPropertyListFormat f = kYkPropertyListXMLFormat_v1_0;
  try {
    if (len >= 6 && memcmp(bytes, "bplist", 6) == 0) {
      f = kYkPropertyListBinaryFormat_v1_0;
      v = read_binary(bytes, len, &err);
    } else {
      // i only looks past a UTF-8 byte order mark and white space; read_xml still receives the
      // whole buffer from its first byte.
      size_t i = 0;
      if (len >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) i = 3;
      while (i < len &&
             (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r'))
        i++;
      bool utf16 = len >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) ||
                                (bytes[0] == 0xFF && bytes[1] == 0xFE));
      if (i < len && (bytes[i] == '<' || utf16))
        v = read_xml(bytes, len, &err);
      else
        err = len ? "data is not a property list" : "empty data";
    }
  } catch (...) {
    YkRelease(v);
    v = nullptr;
    err = "out of memory";
  }
  // An immutable result is returned as parsed, so the same object may appear in several places.
  if (v && options != kYkPropertyListImmutable) {
    // Shared sub-objects are copied apart; every object of an unshared list costs at
    // least a byte of input, so a budget of 16 nodes per input byte only stops expansion.
    size_t budget = expanded_node_budget(len);
    YkTypeRef c = copy(v, options, &budget);
    YkRelease(v);
    v = c;
    if (!v) err = "too many objects to copy";
  }
  if (!v) {
    set_error(error, kYkPropertyListReadCorruptError, err);
    return nullptr;
  }
  if (format) *format = f;
  return v;
}

YkPropertyListRef YkPropertyListCreateWithData(YkAllocatorRef, YkDataRef data,
                                               YkOptionFlags options, YkPropertyListFormat* format,
                                               YkErrorRef* error) {
  // kind_of gives kNone for NULL, so one test covers both a missing object and one of another
  // kind.
  if (kind_of(data) != Kind::kData) {
    if (error) *error = nullptr;
    set_error(error, kYkPropertyListReadCorruptError, "no data");
    return nullptr;
  }
  return YkPropertyListCreateWithBytes(nullptr, data->bytes.data(), data->bytes.size(), options,
                                       format, error);
}

YkPropertyListRef YkPropertyListCreateFromXMLData(YkAllocatorRef, YkDataRef data,
                                                  YkOptionFlags options,
                                                  YkStringRef* error_string) {
  YkErrorRef err = nullptr;
  YkPropertyListRef v = YkPropertyListCreateWithData(nullptr, data, options, nullptr, &err);
  if (error_string) *error_string = err ? YkErrorCopyDescription(err) : nullptr;
  YkRelease(err);
  return v;
}

YkDataRef YkPropertyListCreateData(YkAllocatorRef, YkPropertyListRef plist,
                                   YkPropertyListFormat format, YkOptionFlags, YkErrorRef* error) {
  if (error) *error = nullptr;
  std::string out, err;
  bool ok = false;
  try {
    if (format == kYkPropertyListXMLFormat_v1_0)
      ok = write_xml(plist, &out, &err);
    else if (format == kYkPropertyListBinaryFormat_v1_0)
      ok = write_binary(plist, &out, &err);
    else
      err = "unsupported output format";
  } catch (...) {
    ok = false;
    err = "out of memory";
  }
  if (!ok) {
    set_error(error, kYkPropertyListWriteInvalidError, err);
    return nullptr;
  }
  YkDataRef d = YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(out.data()),
                             static_cast<YkIndex>(out.size()));
  if (!d) set_error(error, kYkPropertyListWriteInvalidError, "out of memory");
  return d;
}

YkDataRef YkPropertyListCreateXMLData(YkAllocatorRef, YkPropertyListRef plist) {
  return YkPropertyListCreateData(nullptr, plist, kYkPropertyListXMLFormat_v1_0, 0, nullptr);
}

// UID objects pass for the binary format only, and a format other than these two makes the answer
// false.
bool YkPropertyListIsValid(YkPropertyListRef plist, YkPropertyListFormat format) {
  std::string err;
  if (format != kYkPropertyListXMLFormat_v1_0 && format != kYkPropertyListBinaryFormat_v1_0)
    return false;
  return check_plist(plist, format == kYkPropertyListBinaryFormat_v1_0, &err);
}

YkPropertyListRef YkPropertyListCreateDeepCopy(YkAllocatorRef, YkPropertyListRef plist,
                                               YkOptionFlags options) {
  std::string err;
  // Needed before copy(), which does not look for cycles or raw pointers itself. UIDs are let
  // through because no output format is involved.
  if (!check_plist(plist, true, &err)) return nullptr;
  size_t budget = kMaxCopyNodes;
  try {
    YkOptionFlags opt = options;
    if (opt == kYkPropertyListImmutable) opt = kYkPropertyListMutableContainers;
    return copy(plist, opt, &budget);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
