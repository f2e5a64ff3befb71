// Disk-image attach calls of blockcast over the disk-image controller (see disk_attach.h).
#include "imaging/restore/disk_attach.h"

#include <string>
#include <vector>

#include "imaging/attach/attach_request.h"
#include "imaging/attach/controller_client.h"
#include "imaging/restore/plist_utils.h"
#include "platform/base/errors.h"
#include "platform/registry/user_client.h"

namespace orv::blockcast {
namespace {

yk::Ref<YkMutableDictionaryRef> NewDict() {
  return yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
}

void Put(YkMutableDictionaryRef d, const char* key, YkTypeRef value) {
  YkDictionarySetValue(d, yk::str(key).get(), value);
}

yk::Ref<YkNumberRef> Number64(uint64_t v) {
  int64_t s = int64_t(v);
  return yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &s));
}

int StatusOfReturn(rg_return_t r) {
  switch (r) {
    case kRgReturnSuccess:
      return 0;
    case kRgReturnNotFound:
      return ORV_ENOENT;
    case kRgReturnBadArgument:
      return ORV_EINVAL;
    case kRgReturnUnsupported:
      return ORV_ENOTSUP;
    case kRgReturnNoMemory:
      return ORV_ENOMEM;
    case kRgReturnNotPermitted:
      return ORV_EAUTH;  // an encrypted image that its passphrase does not open
    default:
      return ORV_EIO;
  }
}

}  // namespace

int CreateAttachOptions(const char* url_text, const char* passphrase, bool section,
                        uint64_t section_start, uint64_t section_length,
                        yk::Ref<YkMutableDictionaryRef>* out) {
  Url url;
  if (!url_text || !CreateURLFromCString(url_text, &url)) return ORV_EINVAL;
  auto o = NewDict();
  if (!o) return ORV_ENOMEM;
  Put(o.get(), "main-url", yk::str(url.text).get());
  if (passphrase) {
    auto image_options = NewDict();
    Put(image_options.get(), "passphrase", yk::str(passphrase).get());
    Put(o.get(), "image-options", image_options.get());
  }
  for (const char* key : {"suppress-uiagent", "system-image", "read-only", "force-outkernel",
                          "mount-nobrowse", "skip-verify"})
    Put(o.get(), key, kYkBooleanTrue);
  Put(o.get(), "mount-required", kYkBooleanFalse);
  Put(o.get(), "mount-attempted", kYkBooleanFalse);
  if (section) {
    auto start = Number64(section_start), length = Number64(section_length);
    if (!start || !length) return ORV_ENOMEM;
    Put(o.get(), "section-start", start.get());
    Put(o.get(), "section-length", length.get());
    Put(o.get(), "skip-in-use-check", kYkBooleanTrue);
  }
  *out = o;
  return 0;
}

int KqHLDiskImageAttach(YkDictionaryRef options, yk::Ref<YkDictionaryRef>* results) {
  Url url;
  const std::string text = yk::utf8(yk::get_string(options, "main-url"));
  if (text.empty() || !CreateURLFromCString(text.c_str(), &url)) return ORV_EINVAL;
  if (url.scheme != "file") return ORV_ENOTSUP;
  const std::string uid = imgattach::new_uuid();
  auto req = NewDict();
  auto path = yk::adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(url.path.data()),
                                     YkIndex(url.path.size())));
  if (!req || !path) return ORV_ENOMEM;
  Put(req.get(), "image-path", path.get());
  Put(req.get(), "imgattach-unique-identifier", yk::str(uid).get());
  Put(req.get(), "autodiskmount", kYkBooleanFalse);
  for (const char* key : {"read-only", "section-start", "section-length", "image-options"})
    if (YkTypeRef v = YkDictionaryGetValue(options, yk::str(key).get())) Put(req.get(), key, v);
  if (!imgattach::LoadController("blockcast")) return ORV_ENODEV;
  int rc = StatusOfReturn(imgattach::SendAttachRequest(req.get()));
  if (rc != 0) return rc;
  std::vector<imgattach::AttachedMedia> media;
  if ((rc = imgattach::CollectAttachedMedia(uid, &media)) != 0) return rc;
  auto entities = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  for (const auto& m : media) {
    auto e = NewDict();
    Put(e.get(), "dev-entry", yk::str(m.dev_entry).get());
    if (!m.content_hint.empty()) Put(e.get(), "content-hint", yk::str(m.content_hint).get());
    YkArrayAppendValue(entities.get(), e.get());
  }
  auto r = NewDict();
  Put(r.get(), "system-entities", entities.get());
  results->reset(r.release());
  return 0;
}

int AttachDiskImage(const char* url_text, const char* passphrase,
                    yk::Ref<YkDictionaryRef>* results) {
  yk::Ref<YkMutableDictionaryRef> o;
  int rc = CreateAttachOptions(url_text, passphrase, false, 0, 0, &o);
  return rc != 0 ? rc : KqHLDiskImageAttach(o.get(), results);
}

int AttachDiskImageRange(const char* url_text, const char* passphrase, uint64_t section_start,
                         uint64_t section_length, yk::Ref<YkDictionaryRef>* results) {
  yk::Ref<YkMutableDictionaryRef> o;
  int rc = CreateAttachOptions(url_text, passphrase, true, section_start, section_length, &o);
  return rc != 0 ? rc : KqHLDiskImageAttach(o.get(), results);
}

}  // namespace orv::blockcast
