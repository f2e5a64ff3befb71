#include "platform/report/yk_value.h"

#include <inttypes.h>
#include <stdio.h>

namespace orv::report {

namespace {

Value from_yk_depth(YkTypeRef obj, int depth) {
  if (!obj || depth > kMaxDepth) return Value();
  if (auto s = yk::as_string(obj)) return Value(yk::utf8(s));
  if (auto b = yk::as_bool(obj)) return Value(YkBooleanGetValue(b));
  if (auto n = yk::as_number(obj)) {
    if (YkNumberIsFloatType(n)) {
      double d = 0;
      YkNumberGetValue(n, kYkNumberFloat64Type, &d);
      return Value(d);
    }
    if (YkNumberIsUnsignedBig(n)) {
      uint64_t u = 0;
      YkNumberGetValue(n, kYkNumberUInt64Type, &u);
      return Value(static_cast<unsigned long long>(u));
    }
    int64_t i = 0;
    YkNumberGetValue(n, kYkNumberSInt64Type, &i);
    return Value(static_cast<long long>(i));
  }
  if (auto d = yk::as_data(obj)) {
    std::string hex;
    const uint8_t* p = YkDataGetBytePtr(d);
    for (YkIndex i = 0; i < YkDataGetLength(d); ++i) {
      char b[4];
      snprintf(b, sizeof b, "%02x", p[i]);
      hex += b;
    }
    return Value(hex);
  }
  if (auto dt = yk::as_date(obj)) return Value(YkDateGetAbsoluteTime(dt));
  if (auto a = yk::as_array(obj)) {
    Array out;
    for (YkIndex i = 0; i < YkArrayGetCount(a); ++i)
      out.push_back(from_yk_depth(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(a, i)), depth + 1));
    return Value(std::move(out));
  }
  if (auto d = yk::as_dict(obj)) {
    YkIndex n = YkDictionaryGetCount(d);
    std::vector<const void*> keys(n), vals(n);
    YkDictionaryGetKeysAndValues(d, keys.data(), vals.data());
    Dict out;
    for (YkIndex i = 0; i < n; ++i) {
      auto k = yk::as_string(static_cast<YkTypeRef>(keys[i]));
      if (!k) continue;
      out.set(Key(yk::utf8(k)), from_yk_depth(static_cast<YkTypeRef>(vals[i]), depth + 1));
    }
    return Value(std::move(out));
  }
  return Value();
}

}  // namespace

Value from_yk(YkTypeRef obj) { return from_yk_depth(obj, 0); }

yk::Ref<YkTypeRef> to_yk(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return nullptr;
    case Value::Type::kBool:
      return yk::retain(static_cast<YkTypeRef>(v.as_bool() ? kYkBooleanTrue : kYkBooleanFalse));
    case Value::Type::kInt:
      return yk::adopt(static_cast<YkTypeRef>(YkNumberCreateInt64(v.as_int())));
    case Value::Type::kUInt:
      return yk::adopt(static_cast<YkTypeRef>(YkNumberCreateUInt64(v.as_uint())));
    case Value::Type::kDouble:
      return yk::adopt(static_cast<YkTypeRef>(YkNumberCreateDouble(v.as_double())));
    case Value::Type::kString: {
      auto s = yk::str(v.as_string());
      return yk::retain(static_cast<YkTypeRef>(s.get()));
    }
    case Value::Type::kArray: {
      auto a = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
      for (const auto& e : v.as_array()) {
        auto x = to_yk(e);
        if (x) YkArrayAppendValue(a, x.get());
      }
      return yk::retain(static_cast<YkTypeRef>(a.get()));
    }
    case Value::Type::kDict: {
      auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                   &kYkTypeDictionaryValueCallBacks));
      for (const auto& e : v.as_dict().entries()) {
        std::string k = e.first.numeric ? std::to_string(e.first.num) : e.first.str;
        auto ks = yk::str(k);
        auto x = to_yk(e.second);
        if (ks && x) YkDictionarySetValue(d, ks.get(), x.get());
      }
      return yk::retain(static_cast<YkTypeRef>(d.get()));
    }
  }
  return nullptr;
}

}  // namespace orv::report
