// Object model: reference counting, type identifiers, equality and hashing.
#include "platform/plist/object.h"

#include <cmath>
#include <cstring>

using namespace orv::yk;

namespace {

void destroy(const Object* o) {
  switch (o->kind) {
    case Kind::kString:
      delete static_cast<const YkStringImpl*>(o);
      break;
    case Kind::kNumber:
      delete static_cast<const YkNumberImpl*>(o);
      break;
    case Kind::kUID:
      delete static_cast<const YkUIDImpl*>(o);
      break;
    case Kind::kData:
      delete static_cast<const YkDataImpl*>(o);
      break;
    case Kind::kDate:
      delete static_cast<const YkDateImpl*>(o);
      break;
    case Kind::kArray: {
      auto* a = static_cast<const YkArrayImpl*>(o);
      if (a->retains)
        for (auto* v : a->items) YkRelease(v);
      delete a;
      break;
    }
    case Kind::kDictionary: {
      auto* d = static_cast<const YkDictionaryImpl*>(o);
      for (auto& [k, v] : d->entries) {
        if (d->retain_keys) YkRelease(k);
        if (d->retain_values) YkRelease(v);
      }
      delete d;
      break;
    }
    case Kind::kSet: {
      auto* s = static_cast<const YkSetImpl*>(o);
      if (s->retains)
        for (auto* v : s->items) YkRelease(v);
      delete s;
      break;
    }
    case Kind::kError: {
      auto* e = static_cast<const YkErrorImpl*>(o);
      YkRelease(e->domain);
      YkRelease(e->user_info);
      delete e;
      break;
    }
    case Kind::kURL: {
      auto* u = static_cast<const YkURLImpl*>(o);
      YkRelease(u->str);
      YkRelease(u->base);
      delete u;
      break;
    }
    case Kind::kBoolean:
    case Kind::kNone:
      break;
  }
}

YkHashCode mix(YkHashCode h, YkHashCode v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

extern "C" {

YkTypeRef YkRetain(YkTypeRef p) {
  if (p && !obj(p)->immortal)
    const_cast<Object*>(obj(p))->refs.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void YkRelease(YkTypeRef p) {
  if (!p || obj(p)->immortal) return;
  auto* o = const_cast<Object*>(obj(p));
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(o);
}

YkIndex YkGetRetainCount(YkTypeRef p) {
  if (!p) return 0;
  if (obj(p)->immortal) return 0x7fffffff;
  return obj(p)->refs.load(std::memory_order_relaxed);
}

YkTypeID YkGetTypeID(YkTypeRef p) { return static_cast<YkTypeID>(kind_of(p)); }
YkTypeID YkStringGetTypeID(void) { return static_cast<YkTypeID>(Kind::kString); }
YkTypeID YkNumberGetTypeID(void) { return static_cast<YkTypeID>(Kind::kNumber); }
YkTypeID YkBooleanGetTypeID(void) { return static_cast<YkTypeID>(Kind::kBoolean); }
YkTypeID YkDataGetTypeID(void) { return static_cast<YkTypeID>(Kind::kData); }
YkTypeID YkDateGetTypeID(void) { return static_cast<YkTypeID>(Kind::kDate); }
YkTypeID YkArrayGetTypeID(void) { return static_cast<YkTypeID>(Kind::kArray); }
YkTypeID YkDictionaryGetTypeID(void) { return static_cast<YkTypeID>(Kind::kDictionary); }
YkTypeID YkSetGetTypeID(void) { return static_cast<YkTypeID>(Kind::kSet); }
YkTypeID YkErrorGetTypeID(void) { return static_cast<YkTypeID>(Kind::kError); }
YkTypeID YkUIDGetTypeID(void) { return static_cast<YkTypeID>(Kind::kUID); }

YkStringRef YkCopyTypeIDDescription(YkTypeID id) {
  static const char* const names[] = {
      "YkUnknown",    "YkString", "YkNumber", "YkBoolean",          "YkData", "YkDate", "YkArray",
      "YkDictionary", "YkSet",    "YkError",  "YkKeyedArchiverUID", "YkURL"};
  const char* n = id < sizeof(names) / sizeof(names[0]) ? names[id] : names[0];
  return YkStringMakeConstant(n);
}

bool YkEqual(YkTypeRef a, YkTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  Kind ka = kind_of(a), kb = kind_of(b);
  if (ka != kb) return false;
  switch (ka) {
    case Kind::kString:
      return static_cast<YkStringRef>(a)->utf8 == static_cast<YkStringRef>(b)->utf8;
    case Kind::kNumber: {
      auto* x = static_cast<YkNumberRef>(a);
      auto* y = static_cast<YkNumberRef>(b);
      if (!x->is_real && !y->is_real) return x->i == y->i;
      if (x->is_real && y->is_real) return x->d == y->d || (std::isnan(x->d) && std::isnan(y->d));
      // An integer equals a real only when the real is exactly that integer.
      const YkNumberImpl* r = x->is_real ? x : y;
      const YkNumberImpl* n = x->is_real ? y : x;
      if (!(r->d == std::floor(r->d)) || std::fabs(r->d) >= 1.9e19) return false;
      return static_cast<__int128>(r->d) == n->i;
    }
    case Kind::kBoolean:
      return static_cast<YkBooleanRef>(a)->value == static_cast<YkBooleanRef>(b)->value;
    case Kind::kUID:
      return static_cast<YkUIDRef>(a)->value == static_cast<YkUIDRef>(b)->value;
    case Kind::kData:
      return static_cast<YkDataRef>(a)->bytes == static_cast<YkDataRef>(b)->bytes;
    case Kind::kDate: {
      double x = static_cast<YkDateRef>(a)->at, y = static_cast<YkDateRef>(b)->at;
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Kind::kArray: {
      auto* x = static_cast<YkArrayRef>(a);
      auto* y = static_cast<YkArrayRef>(b);
      if (x->items.size() != y->items.size()) return false;
      bool by_value = x->retains && y->retains;
      for (size_t i = 0; i < x->items.size(); i++) {
        if (by_value ? !YkEqual(x->items[i], y->items[i]) : x->items[i] != y->items[i])
          return false;
      }
      return true;
    }
    case Kind::kDictionary: {
      auto* x = static_cast<YkDictionaryRef>(a);
      auto* y = static_cast<YkDictionaryRef>(b);
      if (x->entries.size() != y->entries.size()) return false;
      for (auto& [k, v] : x->entries) {
        const void* w = nullptr;
        if (!YkDictionaryGetValueIfPresent(y, k, &w)) return false;
        if (x->retain_values && y->retain_values ? !YkEqual(v, w) : v != w) return false;
      }
      return true;
    }
    case Kind::kSet: {
      auto* x = static_cast<YkSetRef>(a);
      auto* y = static_cast<YkSetRef>(b);
      if (x->items.size() != y->items.size()) return false;
      for (auto* v : x->items)
        if (!YkSetContainsValue(y, v)) return false;
      return true;
    }
    case Kind::kURL: {
      auto* x = static_cast<YkURLRef>(a);
      auto* y = static_cast<YkURLRef>(b);
      return YkEqual(x->str, y->str) && YkEqual(x->base, y->base);
    }
    case Kind::kError: {
      auto* x = static_cast<YkErrorRef>(a);
      auto* y = static_cast<YkErrorRef>(b);
      return x->code == y->code && YkEqual(x->domain, y->domain) &&
             YkEqual(x->user_info, y->user_info);
    }
    case Kind::kNone:
      break;
  }
  return false;
}

YkHashCode YkHash(YkTypeRef p) {
  if (!p) return 0;
  switch (kind_of(p)) {
    case Kind::kString:
      return std::hash<std::string>()(static_cast<YkStringRef>(p)->utf8);
    case Kind::kNumber: {
      auto* n = static_cast<YkNumberRef>(p);
      double d = n->is_real ? n->d : static_cast<double>(n->i);
      if (std::isnan(d)) return 0x7ff8;
      if (d == 0) return 0;  // +0.0 and -0.0 are equal
      // Integers and reals of equal value hash alike.
      if (!n->is_real || (d == std::floor(d) && std::fabs(d) < 1.8e19)) {
        __int128 v = n->is_real ? static_cast<__int128>(d) : n->i;
        return std::hash<uint64_t>()(static_cast<uint64_t>(v)) ^ static_cast<YkHashCode>(v >> 64);
      }
      return std::hash<double>()(d);
    }
    case Kind::kBoolean:
      return static_cast<YkBooleanRef>(p)->value ? 1 : 2;
    case Kind::kUID:
      return std::hash<uint64_t>()(static_cast<YkUIDRef>(p)->value);
    case Kind::kData: {
      auto& b = static_cast<YkDataRef>(p)->bytes;
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Kind::kDate:
      return std::hash<double>()(static_cast<YkDateRef>(p)->at);
    case Kind::kArray: {
      auto* a = static_cast<YkArrayRef>(p);
      YkHashCode h = a->items.size();
      if (a->retains && !a->items.empty()) h = mix(h, YkHash(a->items[0]));
      return h;
    }
    case Kind::kDictionary:
      return 0xd1c7 + static_cast<YkDictionaryRef>(p)->entries.size();
    case Kind::kSet:
      return 0x5e7 + static_cast<YkSetRef>(p)->items.size();
    case Kind::kError:
      return static_cast<YkHashCode>(static_cast<YkErrorRef>(p)->code);
    case Kind::kURL:
      return YkHash(static_cast<YkURLRef>(p)->str);
    case Kind::kNone:
      break;
  }
  return 0;
}

}  // extern "C"
