// Error objects.
#include "platform/plist/object.h"

using namespace orv::yk;

extern "C" {

const YkStringRef kYkErrorDomainPOSIX = YkStringMakeConstant("YkPOSIXErrorDomain");
const YkStringRef kYkErrorDomainMach = YkStringMakeConstant("YkMachErrorDomain");
const YkStringRef kYkErrorDomainPropertyList = YkStringMakeConstant("YkPropertyListErrorDomain");
const YkStringRef kYkErrorDescriptionKey = YkStringMakeConstant("YkDescription");
const YkStringRef kYkErrorUnderlyingErrorKey = YkStringMakeConstant("YkUnderlyingError");
const YkStringRef kYkErrorLocalizedFailureReasonKey =
    YkStringMakeConstant("YkLocalizedFailureReason");

YkErrorRef YkErrorCreate(YkAllocatorRef, YkStringRef domain, YkIndex code, YkDictionaryRef ui) {
  if (kind_of(domain) != Kind::kString) return nullptr;
  if (ui && kind_of(ui) != Kind::kDictionary) return nullptr;
  auto* e = make<YkErrorImpl>();
  if (!e) return nullptr;
  e->domain = static_cast<YkStringRef>(YkRetain(domain));
  e->code = code;
  e->user_info = ui ? YkDictionaryCreateCopy(nullptr, ui)
                    : YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                &kYkTypeDictionaryValueCallBacks);
  if (!e->user_info) {
    YkRelease(e);
    return nullptr;
  }
  return e;
}

YkErrorRef YkErrorCreateWithUserInfoKeysAndValues(YkAllocatorRef, YkStringRef domain, YkIndex code,
                                                  const void* const* keys,
                                                  const void* const* values, YkIndex count) {
  YkDictionaryRef ui =
      YkDictionaryCreate(nullptr, const_cast<const void**>(keys), const_cast<const void**>(values),
                         count, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  if (!ui) return nullptr;
  YkErrorRef e = YkErrorCreate(nullptr, domain, code, ui);
  YkRelease(ui);
  return e;
}

YkStringRef YkErrorGetDomain(YkErrorRef e) {
  return kind_of(e) == Kind::kError ? e->domain : nullptr;
}

YkIndex YkErrorGetCode(YkErrorRef e) { return kind_of(e) == Kind::kError ? e->code : 0; }

YkDictionaryRef YkErrorCopyUserInfo(YkErrorRef e) {
  if (kind_of(e) != Kind::kError) return nullptr;
  return static_cast<YkDictionaryRef>(YkRetain(e->user_info));
}

YkStringRef YkErrorCopyDescription(YkErrorRef e) {
  if (kind_of(e) != Kind::kError) return nullptr;
  const void* d = YkDictionaryGetValue(e->user_info, kYkErrorDescriptionKey);
  if (kind_of(d) == Kind::kString) return static_cast<YkStringRef>(YkRetain(d));
  return YkStringCreateWithCFormat("The operation couldn't be completed. (%@ error %ld.)",
                                   e->domain, static_cast<long>(e->code));
}

YkStringRef YkErrorCopyFailureReason(YkErrorRef e) {
  if (kind_of(e) != Kind::kError) return nullptr;
  const void* r = YkDictionaryGetValue(e->user_info, kYkErrorLocalizedFailureReasonKey);
  return kind_of(r) == Kind::kString ? static_cast<YkStringRef>(YkRetain(r)) : nullptr;
}

}  // extern "C"
