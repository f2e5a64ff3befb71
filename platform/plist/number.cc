// Numbers, booleans and UIDs.
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/plist/object.h"

using namespace orv::yk;

namespace {

constexpr __int128 kMinInt = -(static_cast<__int128>(1) << 63);
constexpr __int128 kMaxInt = (static_cast<__int128>(1) << 64) - 1;

constinit YkBooleanImpl g_true(true);
constinit YkBooleanImpl g_false(false);

bool is_num(YkTypeRef p) { return kind_of(p) == Kind::kNumber; }

YkNumberRef make_int(__int128 v) {
  if (v < kMinInt || v > kMaxInt) return nullptr;
  auto* n = make<YkNumberImpl>();
  if (n) n->i = v;
  return n;
}

YkNumberRef make_real(double d) {
  auto* n = make<YkNumberImpl>();
  if (n) {
    n->is_real = true;
    n->d = d;
  }
  return n;
}

template <class T>
bool store_int(__int128 v, void* out) {
  T t = static_cast<T>(v);  // wraps to the width (two's complement)
  memcpy(out, &t, sizeof t);
  return static_cast<__int128>(t) == v;
}

// Real to integer type T: truncation toward zero, clamped to T's range.
template <class T>
bool store_real_as_int(double d, void* out) {
  T t;
  bool exact;
  if (std::isnan(d)) {
    t = 0;
    exact = false;
  } else if (d <= static_cast<double>(std::numeric_limits<T>::min())) {
    t = std::numeric_limits<T>::min();
    exact = d == static_cast<double>(t);
  } else if (d >= static_cast<double>(std::numeric_limits<T>::max())) {
    t = std::numeric_limits<T>::max();
    exact = false;
  } else {
    t = static_cast<T>(d);
    exact = static_cast<double>(t) == d;
  }
  memcpy(out, &t, sizeof t);
  return exact;
}

}  // namespace

extern "C" {

const YkBooleanRef kYkBooleanTrue = &g_true;
const YkBooleanRef kYkBooleanFalse = &g_false;

bool YkBooleanGetValue(YkBooleanRef b) { return kind_of(b) == Kind::kBoolean && b->value; }

// Every integer number type with the C type it stands for, for the switches below.
#define YK_INTEGER_NUMBER_TYPES(X)    \
  X(kYkNumberSInt8Type, int8_t)       \
  X(kYkNumberSInt16Type, int16_t)     \
  X(kYkNumberSInt32Type, int32_t)     \
  X(kYkNumberSInt64Type, int64_t)     \
  X(kYkNumberCharType, signed char)   \
  X(kYkNumberShortType, short)        \
  X(kYkNumberIntType, int)            \
  X(kYkNumberLongType, long)          \
  X(kYkNumberLongLongType, long long) \
  X(kYkNumberIndexType, YkIndex)      \
  X(kYkNumberUInt8Type, uint8_t)      \
  X(kYkNumberUInt16Type, uint16_t)    \
  X(kYkNumberUInt32Type, uint32_t)    \
  X(kYkNumberUInt64Type, uint64_t)

YkNumberRef YkNumberCreate(YkAllocatorRef, YkNumberType type, const void* p) {
  if (!p) return nullptr;
  switch (type) {
#define INT_CASE(tag, T)     \
  case tag: {                \
    T v;                     \
    memcpy(&v, p, sizeof v); \
    return make_int(v);      \
  }
    YK_INTEGER_NUMBER_TYPES(INT_CASE)
#undef INT_CASE
    case kYkNumberFloat32Type:
    case kYkNumberFloatType: {
      float f;
      memcpy(&f, p, sizeof f);
      return make_real(f);
    }
    case kYkNumberFloat64Type:
    case kYkNumberDoubleType: {
      double d;
      memcpy(&d, p, sizeof d);
      return make_real(d);
    }
  }
  return nullptr;
}

YkNumberRef YkNumberCreateInt64(int64_t v) { return make_int(v); }
YkNumberRef YkNumberCreateUInt64(uint64_t v) { return make_int(v); }
YkNumberRef YkNumberCreateDouble(double d) { return make_real(d); }

YkNumberType YkNumberGetType(YkNumberRef n) {
  if (!is_num(n)) return kYkNumberSInt64Type;
  if (n->is_real) return kYkNumberFloat64Type;
  return n->i > INT64_MAX ? kYkNumberUInt64Type : kYkNumberSInt64Type;
}

bool YkNumberIsFloatType(YkNumberRef n) { return is_num(n) && n->is_real; }
bool YkNumberIsUnsignedBig(YkNumberRef n) { return is_num(n) && !n->is_real && n->i > INT64_MAX; }

bool YkNumberGetValue(YkNumberRef n, YkNumberType type, void* out) {
  if (!is_num(n) || !out) return false;
  if (type == kYkNumberFloat32Type || type == kYkNumberFloatType) {
    double d = n->is_real ? n->d : static_cast<double>(n->i);
    float f = static_cast<float>(d);
    memcpy(out, &f, sizeof f);
    return static_cast<double>(f) == d || std::isnan(d);
  }
  if (type == kYkNumberFloat64Type || type == kYkNumberDoubleType) {
    double d = n->is_real ? n->d : static_cast<double>(n->i);
    memcpy(out, &d, sizeof d);
    return n->is_real || static_cast<__int128>(d) == n->i;
  }
  switch (type) {
#define INT_CASE(tag, T) \
  case tag:              \
    return n->is_real ? store_real_as_int<T>(n->d, out) : store_int<T>(n->i, out);
    YK_INTEGER_NUMBER_TYPES(INT_CASE)
#undef INT_CASE
    default:
      return false;
  }
}

YkComparisonResult YkNumberCompare(YkNumberRef a, YkNumberRef b, void*) {
  if (!is_num(a) || !is_num(b)) return kYkCompareEqualTo;
  if (!a->is_real && !b->is_real)
    return a->i < b->i   ? kYkCompareLessThan
           : a->i > b->i ? kYkCompareGreaterThan
                         : kYkCompareEqualTo;
  long double x = a->is_real ? a->d : static_cast<long double>(a->i);
  long double y = b->is_real ? b->d : static_cast<long double>(b->i);
  return x < y ? kYkCompareLessThan : x > y ? kYkCompareGreaterThan : kYkCompareEqualTo;
}

YkUIDRef YkUIDCreate(YkAllocatorRef, uint64_t v) {
  auto* u = make<YkUIDImpl>();
  if (u) u->value = v;
  return u;
}

uint64_t YkUIDGetValue(YkUIDRef u) { return kind_of(u) == Kind::kUID ? u->value : 0; }

}  // extern "C"
