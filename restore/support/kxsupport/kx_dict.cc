// Dictionary helpers: overrides, key paths and recursive merging.
#include <vector>

#include "restore/support/kxsupport/kxsupport.h"

namespace {
// Deepest key path or merge nesting followed; deeper input fails instead of recursing on.
constexpr int kMaxKeyPathDepth = 64;

bool is_dict(YkTypeRef v) { return v && YkGetTypeID(v) == YkDictionaryGetTypeID(); }

YkMutableDictionaryRef new_dict() {
  return YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                   &kYkTypeDictionaryValueCallBacks);
}

YkDictionaryRef set_at_path(YkAllocatorRef alloc, YkDictionaryRef dict, YkStringRef path,
                            YkTypeRef value, int depth) {
  static const char kFn[] = "KxSupportCopySetValueForKeyPathInDict";
  if (depth > kMaxKeyPathDepth) return nullptr;
  YkRange dot = YkStringFind(path, YKSTR("."), 0);
  if (dot.location == kYkNotFound) {
    YkMutableDictionaryRef copy = YkDictionaryCreateMutableCopy(alloc, 0, dict);
    if (!copy) return nullptr;
    YkDictionarySetValue(copy, path, value);
    return copy;
  }
  YkStringRef key = YkStringCreateWithSubstring(alloc, path, YkRangeMake(0, dot.location));
  if (!key) {
    KxSupportLogInternal(3, kFn, "failed to create key substring");
    return nullptr;
  }
  YkIndex rest_at = dot.location + 1;
  YkStringRef rest = YkStringCreateWithSubstring(
      alloc, path, YkRangeMake(rest_at, YkStringGetLength(path) - rest_at));
  if (!rest) {
    KxSupportLogInternal(3, kFn, "failed to create current substring");
    YkRelease(key);
    return nullptr;
  }
  YkTypeRef current = YkDictionaryGetValue(dict, key);
  YkDictionaryRef sub = nullptr;
  if (!current) {
    sub = new_dict();
  } else if (is_dict(current)) {
    sub = YkDictionaryCreateCopy(alloc, static_cast<YkDictionaryRef>(current));
  } else {
    KxSupportLogInternal(3, kFn, "item %@ not a dictionary", current);
  }
  YkDictionaryRef result = nullptr;
  if (sub) {
    YkDictionaryRef updated = set_at_path(alloc, sub, rest, value, depth + 1);
    if (updated) {
      YkMutableDictionaryRef copy = YkDictionaryCreateMutableCopy(alloc, 0, dict);
      if (copy) {
        YkDictionarySetValue(copy, key, updated);
        result = copy;
      }
      YkRelease(updated);
    }
    YkRelease(sub);
  }
  YkRelease(rest);
  YkRelease(key);
  return result;
}

int merge(YkAllocatorRef alloc, YkDictionaryRef base, YkDictionaryRef overlay,
          YkMutableDictionaryRef* out, int depth) {
  if (depth > kMaxKeyPathDepth) return kKxSupportMergeTypeConflict;
  YkIndex n = YkDictionaryGetCount(overlay);
  std::vector<const void*> keys(n), values(n);
  if (n > 0) YkDictionaryGetKeysAndValues(overlay, keys.data(), values.data());
  for (YkIndex i = 0; i < n; ++i) {
    if (!*out) {
      *out = YkDictionaryCreateMutableCopy(alloc, 0, base);
      if (!*out) return kKxSupportAllocationFailed;
    }
    if (is_dict(values[i])) {
      YkTypeRef existing = YkDictionaryGetValue(base, keys[i]);
      YkDictionaryRef sub_base = nullptr;
      if (!existing) {
        sub_base = new_dict();
        if (!sub_base) return kKxSupportAllocationFailed;
      } else if (is_dict(existing)) {
        sub_base = static_cast<YkDictionaryRef>(YkRetain(existing));
      } else {
        return kKxSupportMergeTypeConflict;
      }
      YkMutableDictionaryRef merged = nullptr;
      int rc = merge(alloc, sub_base, static_cast<YkDictionaryRef>(values[i]), &merged, depth + 1);
      if (rc == 0) {
        // An empty overlay dictionary leaves the base's value as it is.
        YkDictionarySetValue(*out, keys[i], merged ? static_cast<YkTypeRef>(merged) : sub_base);
      }
      YkRelease(merged);
      YkRelease(sub_base);
      if (rc != 0) return rc;
    } else {
      YkDictionarySetValue(*out, keys[i], values[i]);
    }
  }
  return 0;
}
}  // namespace

extern "C" {

int KxSupportApplyDictionaryOverrides(YkAllocatorRef, YkDictionaryRef overrides,
                                      YkMutableDictionaryRef* target, YkStringRef key_filter) {
  static const char kFn[] = "KxSupportApplyDictionaryOverrides";
  if (!overrides || !target || !*target) return kKxSupportMissingArgument;
  YkIndex n = YkDictionaryGetCount(overrides);
  std::vector<const void*> keys(n), values(n);
  if (n > 0) YkDictionaryGetKeysAndValues(overrides, keys.data(), values.data());
  for (YkIndex i = 0; i < n; ++i) {
    if (!keys[i]) {
      KxSupportLogInternal(3, kFn, "invalid overridesKey");
      return kKxSupportOperationFailed;
    }
    if (!values[i]) {
      KxSupportLogInternal(3, kFn, "invalid overridesValue");
      return kKxSupportOperationFailed;
    }
    if (key_filter) {
      if (YkGetTypeID(keys[i]) != YkStringGetTypeID()) continue;
      if (YkStringFind(static_cast<YkStringRef>(keys[i]), key_filter, 0).location == kYkNotFound)
        continue;
    }
    YkDictionarySetValue(*target, keys[i], values[i]);
  }
  return 0;
}

YkTypeRef KxSupportGetValueForKeyPathInDict(YkAllocatorRef alloc, YkDictionaryRef dict,
                                            YkStringRef key_path) {
  static const char kFn[] = "KxSupportGetValueForKeyPathInDict";
  if (!dict) {
    KxSupportLogInternal(3, kFn, "dict is NULL");
    return nullptr;
  }
  if (!key_path) {
    KxSupportLogInternal(3, kFn, "keyPath is NULL");
    return nullptr;
  }
  YkArrayRef keys = YkStringCreateArrayBySeparatingStrings(alloc, key_path, YKSTR("."));
  if (!keys) {
    KxSupportLogInternal(3, kFn, "keys is NULL");
    return nullptr;
  }
  YkTypeRef current = dict;
  YkIndex n = YkArrayGetCount(keys);
  for (YkIndex i = 0; i < n && current; ++i) {
    if (!is_dict(current)) {
      current = nullptr;
      break;
    }
    YkStringRef key = static_cast<YkStringRef>(YkArrayGetValueAtIndex(keys, i));
    if (!key || YkStringGetLength(key) == 0) {
      KxSupportLogInternal(3, kFn, "key is NULL");
      current = nullptr;
      break;
    }
    YkTypeRef next = YkDictionaryGetValue(static_cast<YkDictionaryRef>(current), key);
    if (!next) KxSupportLogInternal(8, kFn, "'%@' not found in '%@'", key, current);
    current = next;
  }
  YkRelease(keys);
  return current;
}

YkDictionaryRef KxSupportCopySetValueForKeyPathInDict(YkAllocatorRef alloc, YkDictionaryRef dict,
                                                      YkStringRef key_path, YkTypeRef value) {
  static const char kFn[] = "KxSupportCopySetValueForKeyPathInDict";
  if (!dict) {
    KxSupportLogInternal(3, kFn, "dict is NULL");
    return nullptr;
  }
  if (!key_path) {
    KxSupportLogInternal(3, kFn, "keyPath is NULL");
    return nullptr;
  }
  if (!value) {
    KxSupportLogInternal(3, kFn, "value is NULL");
    return nullptr;
  }
  return set_at_path(alloc, dict, key_path, value, 0);
}

int KxSupportCreateMergedDictionary(YkAllocatorRef alloc, YkDictionaryRef base,
                                    YkDictionaryRef overlay, YkMutableDictionaryRef* out_result) {
  if (!base || !overlay || !out_result) return kKxSupportMissingArgument;
  *out_result = nullptr;
  return merge(alloc, base, overlay, out_result, 0);
}

void KxSupportApplyBlockToDictionary(YkDictionaryRef dict, KxSupportDictionaryBlock block,
                                     void* context) {
  if (!dict || !block) return;
  YkIndex n = YkDictionaryGetCount(dict);
  if (n == 0) return;
  std::vector<const void*> keys(n), values(n);
  YkDictionaryGetKeysAndValues(dict, keys.data(), values.data());
  for (YkIndex i = 0; i < n; ++i)
    if (block(keys[i], values[i], context) != 1) break;
}

}  // extern "C"
