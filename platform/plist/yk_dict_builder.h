// A mutable dictionary filled one typed value at a time, for building messages:
//   yk::DictBuilder d;
//   d.set_text("op", "send");
//   d.set_int("serial", 7);
//   send(d.get());
// A NULL value (or a string that is not UTF-8) leaves the key out.
#pragma once

#include <cstdint>
#include <string>

#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"

namespace orv::yk {

class DictBuilder {
 public:
  DictBuilder()
      : d_(adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks))) {}
  void set(const char* k, YkTypeRef v) {
    if (v) YkDictionarySetValue(d_.get(), str(k).get(), v);
  }
  void set_text(const char* k, const std::string& v) {
    set(k, static_cast<YkTypeRef>(str(v).get()));
  }
  void set_flag(const char* k, bool v) {
    set(k, static_cast<YkTypeRef>(v ? kYkBooleanTrue : kYkBooleanFalse));
  }
  void set_int(const char* k, int64_t v) {
    auto n = adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v));
    set(k, static_cast<YkTypeRef>(n.get()));
  }
  void set_real(const char* k, double v) {
    auto n = adopt(YkNumberCreate(nullptr, kYkNumberFloat64Type, &v));
    set(k, static_cast<YkTypeRef>(n.get()));
  }
  YkDictionaryRef get() const { return d_.get(); }

 private:
  Ref<YkMutableDictionaryRef> d_;
};

}  // namespace orv::yk
