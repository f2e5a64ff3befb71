#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/system/system.h"

namespace yk = orv::yk;

namespace {

// The numeric answer as a T (converted as YkNumberGetValue does), else dflt.
template <class T>
T number_answer(YkStringRef question, YkNumberType type, T dflt) {
  auto v = yk::adopt(QuerilCopyAnswer(question, nullptr));
  T out = dflt;
  if (auto n = yk::as_number(v)) YkNumberGetValue(n, type, &out);
  return out;
}

}  // namespace

extern "C" {

YkTypeRef QuerilCopyAnswer(YkStringRef question, YkDictionaryRef) {
  if (YkGetTypeID(question) != YkStringGetTypeID()) return nullptr;
  yk::Ref<YkDictionaryRef> all;
  if (orv::devfile::load("/capabilities.plist", &all) != ORV_OK) return nullptr;
  return YkRetain(YkDictionaryGetValue(all, question));
}

bool QuerilGetBoolAnswer(YkStringRef question) {
  auto v = yk::adopt(QuerilCopyAnswer(question, nullptr));
  if (auto b = yk::as_bool(v)) return YkBooleanGetValue(b);
  if (auto n = yk::as_number(v)) {
    double d = 0;
    YkNumberGetValue(n, kYkNumberFloat64Type, &d);
    return d != 0;
  }
  return false;
}

int32_t QuerilGetSInt32Answer(YkStringRef question, int32_t dflt) {
  return number_answer(question, kYkNumberSInt32Type, dflt);
}

float QuerilGetFloatAnswer(YkStringRef question, float dflt) {
  return number_answer(question, kYkNumberFloat32Type, dflt);
}

}  // extern "C"
