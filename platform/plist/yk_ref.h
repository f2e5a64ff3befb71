// C++ helpers for holding property-list objects.
//
// orv::yk::Ref<T> owns one reference to a Yk object and releases it on destruction:
//   auto s = yk::adopt(YkStringCreateWithCString(...));   // takes a Create/Copy result
//   auto d = yk::retain(YkDictionaryGetValue(...));         // keeps a borrowed value
// get() lends the pointer, release() hands the reference to the caller (for returning
// through a C interface). Helpers convert to std::string and look up typed values.
#pragma once

#include <string>
#include <utility>

#include "platform/plist/yk.h"

namespace orv::yk {

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(const Ref& o) : p_(o.p_) { YkRetain(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~Ref() { YkRelease(p_); }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  static Ref adopt(T p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref retain(T p) {
    YkRetain(p);
    return adopt(p);
  }
  T get() const { return p_; }
  T release() { return std::exchange(p_, nullptr); }
  void reset(T p = nullptr) { *this = adopt(p); }
  // For out-parameters: releases the current object and returns the slot.
  T* out() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  operator T() const { return p_; }

 private:
  T p_ = nullptr;
};

template <class T>
Ref<T> adopt(T p) {
  return Ref<T>::adopt(p);
}
template <class T>
Ref<T> retain(T p) {
  return Ref<T>::retain(p);
}

// UTF-8 text of a string ("" for NULL or a non-string).
std::string utf8(YkTypeRef str);
// YkCopyDescription as UTF-8.
std::string describe(YkTypeRef obj);
// New string from UTF-8 (NULL for invalid UTF-8).
Ref<YkStringRef> str(const std::string& utf8);

// Typed look-ups: the value when it has that type, otherwise NULL (borrowed).
YkStringRef get_string(YkDictionaryRef dict, const char* key);
YkNumberRef get_number(YkDictionaryRef dict, const char* key);
YkDataRef get_data(YkDictionaryRef dict, const char* key);
YkDictionaryRef get_dict(YkDictionaryRef dict, const char* key);
YkArrayRef get_array(YkDictionaryRef dict, const char* key);
YkBooleanRef get_bool(YkDictionaryRef dict, const char* key);

// Casts with a type check: NULL when obj is not of that type.
YkStringRef as_string(YkTypeRef obj);
YkNumberRef as_number(YkTypeRef obj);
YkDataRef as_data(YkTypeRef obj);
YkDictionaryRef as_dict(YkTypeRef obj);
YkArrayRef as_array(YkTypeRef obj);
YkBooleanRef as_bool(YkTypeRef obj);
YkDateRef as_date(YkTypeRef obj);
YkErrorRef as_error(YkTypeRef obj);

// Sets every entry of src in dst (retained by dst), replacing values of the same keys; the
// other entries of dst stay. A NULL or non-dictionary src sets nothing.
void set_all(YkMutableDictionaryRef dst, YkDictionaryRef src);

}  // namespace orv::yk
