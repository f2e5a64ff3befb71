// Arrays, dictionaries and sets.
#include "platform/plist/object.h"

using namespace orv::yk;

extern "C" {
// The create functions below test only whether a callback pointer is null, so the contents of
// these tables do not matter: a non-null pointer makes a container that retains, a null one a
// container of raw pointers that are never retained or released.
const YkArrayCallBacks kYkTypeArrayCallBacks = {0};
const YkDictionaryKeyCallBacks kYkTypeDictionaryKeyCallBacks = {0};
const YkDictionaryKeyCallBacks kYkCopyStringDictionaryKeyCallBacks = {0};
const YkDictionaryValueCallBacks kYkTypeDictionaryValueCallBacks = {0};
const YkSetCallBacks kYkTypeSetCallBacks = {0};
}

namespace {

bool is_arr(YkTypeRef p) { return kind_of(p) == Kind::kArray; }
bool is_dict(YkTypeRef p) { return kind_of(p) == Kind::kDictionary; }
bool is_set(YkTypeRef p) { return kind_of(p) == Kind::kSet; }

// Compares the length with the room left instead of adding, since location + length could
// overflow. With n = 5, location 3 allows length 2 but not 3, and location 5 with length 0 is a
// valid empty range.
bool range_ok(YkRange r, size_t n) {
  return r.location >= 0 && r.length >= 0 && static_cast<size_t>(r.location) <= n &&
         static_cast<size_t>(r.length) <= n - static_cast<size_t>(r.location);
}

// The index maps a key to its position in entries, and an erase moves the later entries down:
// removing the second of three turns position 2 into 1. Refilling it all makes a removal linear in
// the size.
void rebuild(YkDictionaryImpl* d) {
  d->index.clear();
  for (size_t i = 0; i < d->entries.size(); i++) d->index.emplace(d->entries[i].first, i);
}

void rebuild(YkSetImpl* s) {
  s->index.clear();
  for (size_t i = 0; i < s->items.size(); i++) s->index.emplace(s->items[i], i);
}

// mode: 0 add if absent, 1 set, 2 replace if present.
void dict_put(YkMutableDictionaryRef d, const void* key, const void* value, int mode) {
  // A retaining dictionary cannot hold a null value, so the call does nothing; with raw values
  // null is a legal value.
  if (!is_dict(d) || !key || (d->retain_values && !value)) return;
  try {
    auto it = d->index.find(key);
    if (it != d->index.end()) {
      if (mode == 0) return;
      // An existing entry keeps its first key object and its place in the order; only the value
      // changes.
      auto& slot = d->entries[it->second].second;
      if (d->retain_values) {
        // The new value is retained first: if it is the object already in the slot and the slot
        // holds its last reference, releasing first would destroy it.
        YkRetain(value);
        YkRelease(slot);
      }
      slot = value;
      return;
    }
    if (mode == 2) return;
    d->entries.emplace_back(key, value);
    try {
      // entries and index must describe the same keys, so a failed index insertion takes the new
      // entry back out.
      d->index.emplace(key, d->entries.size() - 1);
    } catch (...) {
      d->entries.pop_back();
      return;
    }
    // References are taken once the entry is in both places, so the failure paths above have none
    // to give back.
    if (d->retain_keys) YkRetain(key);
    if (d->retain_values) YkRetain(value);
  } catch (...) {
  }
}

}  // namespace

extern "C" {

// ---- arrays

YkArrayRef YkArrayCreate(YkAllocatorRef, const void** values, YkIndex count,
                         const YkArrayCallBacks* cb) {
  if (count < 0 || (count > 0 && !values)) return nullptr;
  YkMutableArrayRef a = YkArrayCreateMutable(nullptr, count, cb);
  if (!a) return nullptr;
  for (YkIndex i = 0; i < count; i++) YkArrayAppendValue(a, values[i]);
  // Appending drops a null in a retaining array, and an item that finds no memory, without a word;
  // the count reveals either. {a, NULL, b} with callbacks ends with 2 of 3 items and returns null;
  // without callbacks all 3 are kept.
  if (static_cast<YkIndex>(a->items.size()) != count) {
    YkRelease(a);
    return nullptr;
  }
  return a;
}

YkArrayRef YkArrayCreateCopy(YkAllocatorRef, YkArrayRef src) {
  return YkArrayCreateMutableCopy(nullptr, 0, src);
}

YkMutableArrayRef YkArrayCreateMutable(YkAllocatorRef, YkIndex, const YkArrayCallBacks* cb) {
  return make<YkArrayImpl>(cb != nullptr);
}

YkMutableArrayRef YkArrayCreateMutableCopy(YkAllocatorRef, YkIndex, YkArrayRef src) {
  if (!is_arr(src)) return nullptr;
  auto* a = make<YkArrayImpl>(src->retains);
  if (!a) return nullptr;
  try {
    // The pointers are copied before any is retained, so a copy that fails has no item references
    // to undo.
    a->items = src->items;
  } catch (...) {
    YkRelease(a);
    return nullptr;
  }
  if (a->retains)
    for (auto* v : a->items) YkRetain(v);
  return a;
}

YkIndex YkArrayGetCount(YkArrayRef a) {
  return is_arr(a) ? static_cast<YkIndex>(a->items.size()) : 0;
}

const void* YkArrayGetValueAtIndex(YkArrayRef a, YkIndex i) {
  if (!is_arr(a) || i < 0 || static_cast<size_t>(i) >= a->items.size()) return nullptr;
  return a->items[static_cast<size_t>(i)];
}

void YkArrayGetValues(YkArrayRef a, YkRange r, const void** out) {
  if (!is_arr(a) || !out || !range_ok(r, a->items.size())) return;
  for (YkIndex k = 0; k < r.length; k++) out[k] = a->items[static_cast<size_t>(r.location + k)];
}

// The result counts from the start of the array, not of the range: a match at item 3 in a range
// starting at 2 returns 3. Retaining arrays compare with YkEqual; raw ones compare pointers, since
// their items need not be objects.
YkIndex YkArrayGetFirstIndexOfValue(YkArrayRef a, YkRange r, const void* v) {
  if (!is_arr(a) || !range_ok(r, a->items.size())) return kYkNotFound;
  for (YkIndex k = r.location; k < r.location + r.length; k++) {
    const void* x = a->items[static_cast<size_t>(k)];
    if (a->retains ? YkEqual(x, v) : x == v) return k;
  }
  return kYkNotFound;
}

bool YkArrayContainsValue(YkArrayRef a, YkRange r, const void* v) {
  return YkArrayGetFirstIndexOfValue(a, r, v) != kYkNotFound;
}

void YkArrayInsertValueAtIndex(YkMutableArrayRef a, YkIndex i, const void* v) {
  // An index equal to the count is accepted and appends, which is how YkArrayAppendValue works.
  if (!is_arr(a) || i < 0 || static_cast<size_t>(i) > a->items.size() || (a->retains && !v)) return;
  try {
    a->items.insert(a->items.begin() + i, v);
  } catch (...) {
    return;
  }
  if (a->retains) YkRetain(v);
}

void YkArrayAppendValue(YkMutableArrayRef a, const void* v) {
  if (is_arr(a)) YkArrayInsertValueAtIndex(a, static_cast<YkIndex>(a->items.size()), v);
}

void YkArrayAppendArray(YkMutableArrayRef a, YkArrayRef other, YkRange r) {
  if (!is_arr(a) || !is_arr(other) || !range_ok(r, other->items.size())) return;
  // The range is copied out first because other may be a itself, whose storage can move as it
  // grows. Appending all of [x, y] to itself gives [x, y, x, y].
  std::vector<const void*> copy(other->items.begin() + r.location,
                                other->items.begin() + r.location + r.length);
  for (auto* v : copy) YkArrayAppendValue(a, v);
}

void YkArraySetValueAtIndex(YkMutableArrayRef a, YkIndex i, const void* v) {
  if (!is_arr(a) || i < 0 || (a->retains && !v)) return;
  size_t k = static_cast<size_t>(i);
  // Setting one past the end appends and anything further is ignored, so the array never gets a
  // gap.
  if (k == a->items.size()) return YkArrayAppendValue(a, v);
  if (k > a->items.size()) return;
  if (a->retains) {
    YkRetain(v);
    YkRelease(a->items[k]);
  }
  a->items[k] = v;
}

void YkArrayRemoveValueAtIndex(YkMutableArrayRef a, YkIndex i) {
  if (!is_arr(a) || i < 0 || static_cast<size_t>(i) >= a->items.size()) return;
  const void* v = a->items[static_cast<size_t>(i)];
  // The slot goes before the reference does, so whatever the release tears down cannot be found in
  // the array any more.
  a->items.erase(a->items.begin() + i);
  if (a->retains) YkRelease(v);
}

void YkArrayRemoveAllValues(YkMutableArrayRef a) {
  if (!is_arr(a)) return;
  std::vector<const void*> old;
  old.swap(a->items);
  if (a->retains)
    for (auto* v : old) YkRelease(v);
}

void YkArrayApplyFunction(YkArrayRef a, YkRange r, YkArrayApplierFunction f, void* ctx) {
  if (!is_arr(a) || !f || !range_ok(r, a->items.size())) return;
  // The range was checked once, against the size at the start, so f must not shorten the array.
  for (YkIndex k = r.location; k < r.location + r.length; k++)
    f(a->items[static_cast<size_t>(k)], ctx);
}

// ---- dictionaries

YkDictionaryRef YkDictionaryCreate(YkAllocatorRef, const void** keys, const void** values,
                                   YkIndex count, const YkDictionaryKeyCallBacks* kcb,
                                   const YkDictionaryValueCallBacks* vcb) {
  if (count < 0 || (count > 0 && (!keys || !values))) return nullptr;
  YkMutableDictionaryRef d = YkDictionaryCreateMutable(nullptr, count, kcb, vcb);
  if (!d) return nullptr;
  // Matching keys collapse into one entry with the first key and the last value, so {k:1, k:2}
  // gives k = 2. A count below the one asked for is therefore not treated as a failure, unlike in
  // YkArrayCreate.
  for (YkIndex i = 0; i < count; i++) YkDictionarySetValue(d, keys[i], values[i]);
  return d;
}

YkDictionaryRef YkDictionaryCreateCopy(YkAllocatorRef, YkDictionaryRef src) {
  return YkDictionaryCreateMutableCopy(nullptr, 0, src);
}

YkMutableDictionaryRef YkDictionaryCreateMutable(YkAllocatorRef, YkIndex,
                                                 const YkDictionaryKeyCallBacks* kcb,
                                                 const YkDictionaryValueCallBacks* vcb) {
  return make<YkDictionaryImpl>(kcb != nullptr, vcb != nullptr);
}

YkMutableDictionaryRef YkDictionaryCreateMutableCopy(YkAllocatorRef, YkIndex, YkDictionaryRef src) {
  if (!is_dict(src)) return nullptr;
  auto* d = make<YkDictionaryImpl>(src->retain_keys, src->retain_values);
  if (!d) return nullptr;
  for (auto& [k, v] : src->entries) dict_put(d, k, v, 1);
  // The source's keys are already distinct, so a smaller count means an entry could not be added;
  // a partial copy is never returned.
  if (d->entries.size() != src->entries.size()) {
    YkRelease(d);
    return nullptr;
  }
  return d;
}

YkIndex YkDictionaryGetCount(YkDictionaryRef d) {
  return is_dict(d) ? static_cast<YkIndex>(d->entries.size()) : 0;
}

// The result tells a stored null, possible with raw values, from an absent key. When the key is
// absent *value is left untouched, so YkDictionaryGetValue starts from null.
bool YkDictionaryGetValueIfPresent(YkDictionaryRef d, const void* key, const void** value) {
  if (!is_dict(d) || !key) return false;
  auto it = d->index.find(key);
  if (it == d->index.end()) return false;
  if (value) *value = d->entries[it->second].second;
  return true;
}

const void* YkDictionaryGetValue(YkDictionaryRef d, const void* key) {
  const void* v = nullptr;
  YkDictionaryGetValueIfPresent(d, key, &v);
  return v;
}

bool YkDictionaryContainsKey(YkDictionaryRef d, const void* key) {
  return YkDictionaryGetValueIfPresent(d, key, nullptr);
}

void YkDictionaryGetKeysAndValues(YkDictionaryRef d, const void** keys, const void** values) {
  if (!is_dict(d)) return;
  // Position i in both outputs belongs to the same entry. Each array that is passed needs room for
  // the full count, and the pointers are borrowed.
  for (size_t i = 0; i < d->entries.size(); i++) {
    if (keys) keys[i] = d->entries[i].first;
    if (values) values[i] = d->entries[i].second;
  }
}

void YkDictionaryAddValue(YkMutableDictionaryRef d, const void* k, const void* v) {
  dict_put(d, k, v, 0);
}
void YkDictionarySetValue(YkMutableDictionaryRef d, const void* k, const void* v) {
  dict_put(d, k, v, 1);
}
void YkDictionaryReplaceValue(YkMutableDictionaryRef d, const void* k, const void* v) {
  dict_put(d, k, v, 2);
}

void YkDictionaryRemoveValue(YkMutableDictionaryRef d, const void* key) {
  if (!is_dict(d) || !key) return;
  auto it = d->index.find(key);
  if (it == d->index.end()) return;
  // The pair is copied because the erase destroys it while both pointers are still needed for the
  // releases at the end.
  auto entry = d->entries[it->second];
  d->entries.erase(d->entries.begin() + static_cast<std::ptrdiff_t>(it->second));
  try {
    rebuild(d);
  } catch (...) {
  }
  // The index compares keys, so the key is released after the rebuild and not before it.
  if (d->retain_keys) YkRelease(entry.first);
  if (d->retain_values) YkRelease(entry.second);
}

void YkDictionaryRemoveAllValues(YkMutableDictionaryRef d) {
  if (!is_dict(d)) return;
  std::vector<std::pair<const void*, const void*>> old;
  // The dictionary is emptied, index included, before the first release, so nothing in it refers
  // to an object that is being torn down.
  old.swap(d->entries);
  d->index.clear();
  for (auto& [k, v] : old) {
    if (d->retain_keys) YkRelease(k);
    if (d->retain_values) YkRelease(v);
  }
}

void YkDictionaryApplyFunction(YkDictionaryRef d, YkDictionaryApplierFunction f, void* ctx) {
  if (!is_dict(d) || !f) return;
  // This walks entries directly, in insertion order, so f must not add or remove entries of d.
  for (auto& [k, v] : d->entries) f(k, v, ctx);
}

// ---- sets

YkMutableSetRef YkSetCreateMutable(YkAllocatorRef, YkIndex, const YkSetCallBacks* cb) {
  return make<YkSetImpl>(cb != nullptr);
}

YkSetRef YkSetCreate(YkAllocatorRef, const void** values, YkIndex count, const YkSetCallBacks* cb) {
  if (count < 0 || (count > 0 && !values)) return nullptr;
  YkMutableSetRef s = YkSetCreateMutable(nullptr, count, cb);
  // Nulls and duplicates are skipped, so {a, a, b} gives a set of 2; the count is not checked
  // afterwards.
  for (YkIndex i = 0; s && i < count; i++) YkSetAddValue(s, values[i]);
  return s;
}

YkMutableSetRef YkSetCreateMutableCopy(YkAllocatorRef, YkIndex, YkSetRef src) {
  if (!is_set(src)) return nullptr;
  YkMutableSetRef s = make<YkSetImpl>(src->retains);
  for (size_t i = 0; s && i < src->items.size(); i++) YkSetAddValue(s, src->items[i]);
  // The source holds no duplicates, so a shortfall here can only come from a failed insertion.
  if (s && s->items.size() != src->items.size()) {
    YkRelease(s);
    return nullptr;
  }
  return s;
}

YkIndex YkSetGetCount(YkSetRef s) { return is_set(s) ? static_cast<YkIndex>(s->items.size()) : 0; }

bool YkSetContainsValue(YkSetRef s, const void* v) {
  return is_set(s) && v && s->index.count(v) > 0;
}

void YkSetGetValues(YkSetRef s, const void** out) {
  if (!is_set(s) || !out) return;
  for (size_t i = 0; i < s->items.size(); i++) out[i] = s->items[i];
}

void YkSetAddValue(YkMutableSetRef s, const void* v) {
  // The first of several matching values stays; adding another neither replaces it nor takes a
  // reference.
  if (!is_set(s) || !v || s->index.count(v)) return;
  try {
    s->items.push_back(v);
    try {
      s->index.emplace(v, s->items.size() - 1);
    } catch (...) {
      s->items.pop_back();
      return;
    }
  } catch (...) {
    return;
  }
  if (s->retains) YkRetain(v);
}

void YkSetRemoveValue(YkMutableSetRef s, const void* v) {
  if (!is_set(s) || !v) return;
  auto it = s->index.find(v);
  if (it == s->index.end()) return;
  // The stored object may be a different one from v that merely matches it. The set's reference is
  // on the stored one, so that is what gets released.
  const void* old = s->items[it->second];
  s->items.erase(s->items.begin() + static_cast<std::ptrdiff_t>(it->second));
  try {
    rebuild(s);
  } catch (...) {
  }
  if (s->retains) YkRelease(old);
}

void YkSetApplyFunction(YkSetRef s, YkSetApplierFunction f, void* ctx) {
  if (!is_set(s) || !f) return;
  // f must not change the set, since the loop runs over its own storage.
  for (auto* v : s->items) f(v, ctx);
}

}  // extern "C"
