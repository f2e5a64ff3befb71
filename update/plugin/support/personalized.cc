// Device identity, bundle look-ups, Info.plist post-processing and the ticket callback.
#include "update/plugin/support/personalized.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "platform/vessa/vessa.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace {

using orv::yk::adopt;
using orv::yk::Ref;

// "pre.build" holds fewer than this many bytes.
constexpr size_t kPreBuildMax = 256;

bool IsType(YkTypeRef v, YkTypeID id) { return v != nullptr && YkGetTypeID(v) == id; }

// A new reference to the answer when it has the type, else NULL (released).
YkTypeRef Answer(const char* question, YkTypeID type) {
  YkTypeRef v = QuerilCopyAnswer(YkStringMakeConstant(question), nullptr);
  if (v != nullptr && YkGetTypeID(v) != type) {
    YkRelease(v);
    return nullptr;
  }
  return v;
}

// *out is written only when the answer exists and is a boolean; on false it keeps its old value,
// so a caller may read it only after a true result.
bool BoolAnswer(const char* question, bool* out) {
  YkTypeRef v = Answer(question, YkBooleanGetTypeID());
  if (v == nullptr) return false;
  *out = YkBooleanGetValue(static_cast<YkBooleanRef>(v));
  YkRelease(v);
  return true;
}

YkURLRef DirectoryURL(const char* path) {
  return YkURLCreateFromFileSystemRepresentation(kYkAllocatorDefault,
                                                 reinterpret_cast<const uint8_t*>(path),
                                                 static_cast<YkIndex>(strlen(path)), true);
}

YkErrorRef Error(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The message is built in two passes: the arguments are formatted here into 1024 bytes, longer
// text being cut to 1023 characters, then passed on through "%s" so that a percent sign in a path
// or key is not read as a format again. The caller owns the error.
YkErrorRef Error(int code, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return _create_error_internal(kYkErrorDomainZupkit, code, nullptr, nullptr, "%s", text);
}

// Takes over e: it goes to *out, or is released when the caller wants no error. An error already
// in *out is released, so a caller's variable must be NULL or hold a reference of its own before
// the call.
void SetError(YkErrorRef* out, YkErrorRef e) {
  if (out == nullptr) {
    if (e) YkRelease(e);
    return;
  }
  if (*out) YkRelease(*out);
  *out = e;
}

// An authorised-install object configured for this device, or NULL with *stage naming the
// step that failed (1 identity, 2 object, 3 configuration).
KxAuthInstallRef ConfiguredObject(int* stage) {
  suvel_device_identity_t id;
  if (!_copy_device_identity(&id)) {
    *stage = 1;
    return nullptr;
  }
  KxAuthInstallRef object = KxAuthInstallCreate(kYkAllocatorDefault);
  if (object == nullptr) {
    _release_device_identity(&id);
    *stage = 2;
    return nullptr;
  }
  // The identity is needed only while the object is configured. Releasing it before ok is tested
  // lets success and failure share one release, and after that only the object is left to free.
  int ok = configure_authinstall_object(object, &id);
  _release_device_identity(&id);
  if (!ok) {
    KxAuthInstallRelease(object);
    *stage = 3;
    return nullptr;
  }
  return object;
}

// One row per component that copy_paths_from_personalized_bundle can look up. ossel rows are asked
// only on a device with "HasOSSEL"; a row that is not required may be missing from the bundle
// without an error.
struct BundleRow {
  const YkStringRef* key;
  int output;  // index into the outputs
  bool ossel;
  bool required;
};

}  // namespace

extern "C" {

// Works on a filled, a partly filled or an already released record: empty slots are skipped and
// the closing memset leaves nothing for a second call to release. Slots set by callers, such as
// ap_nonce, are released as well, so a caller puts in a reference it gives up. A record never
// initialised must not come here.
void _release_device_identity(suvel_device_identity_t* r) {
  if (r == nullptr) return;
  for (YkTypeRef v :
       {static_cast<YkTypeRef>(r->board), static_cast<YkTypeRef>(r->chip),
        static_cast<YkTypeRef>(r->ap_nonce), static_cast<YkTypeRef>(r->baseband_updater_output),
        static_cast<YkTypeRef>(r->coprocessor_nonce), r->digest_type})
    if (v != nullptr) YkRelease(v);
  memset(r, 0, sizeof *r);
}

int _copy_device_identity(suvel_device_identity_t* r) {
  if (r == nullptr) return 0;
  // Cleared before the first question, because later failures run _release_device_identity, which
  // would otherwise take leftover bytes in the slots for objects.
  memset(r, 0, sizeof *r);
  YkTypeRef ecid = Answer("UniqueChipID", YkNumberGetTypeID());
  if (ecid == nullptr) return 0;
  int64_t v = 0;
  bool got = YkNumberGetValue(static_cast<YkNumberRef>(ecid), kYkNumberSInt64Type, &v);
  YkRelease(ecid);
  if (!got) return 0;
  // The identifier is read as signed 64 bits and kept unsigned with the same bits, so a value read
  // as -1 becomes 0xffffffffffffffff. configure_authinstall_object casts it back the same way.
  r->unique_chip_id = static_cast<uint64_t>(v);
  r->board = static_cast<YkNumberRef>(Answer("BoardId", YkNumberGetTypeID()));
  // From here on a failure may have objects to free: the comma expression releases and zeroes the
  // record, then yields 0. The returns above had no object in the record yet.
  if (r->board == nullptr) return _release_device_identity(r), 0;
  r->chip = static_cast<YkNumberRef>(Answer("ChipID", YkNumberGetTypeID()));
  if (r->chip == nullptr) return _release_device_identity(r), 0;
  bool b = false;
  if (!BoolAnswer("SigningFuse", &b)) return _release_device_identity(r), 0;
  r->production_mode = b;
  b = false;
  // The one answer that may be missing or of the wrong type: either counts as no support, where
  // the same for the other modes fails the whole record.
  r->supports_vessa = BoolAnswer("VessaSupported", &b) && b;
  if (!BoolAnswer("CertificateSecurityMode", &b)) return _release_device_identity(r), 0;
  r->security_mode = b;
  if (!BoolAnswer("EffectiveProductionStatusAp", &b)) return _release_device_identity(r), 0;
  r->effective_production_mode = b;
  if (!BoolAnswer("EffectiveSecurityModeAp", &b)) return _release_device_identity(r), 0;
  r->effective_security_mode = b;
  return 1;
}

// Collects the record's values in a dictionary and hands them to the object in one call. The
// record is only read and stays the caller's; a baseband output, if there is one, follows in a
// second call once the AP parameters were accepted. Returns 1 only when each call made succeeded.
int configure_authinstall_object(KxAuthInstallRef object, const suvel_device_identity_t* r) {
  if (object == nullptr || r == nullptr) return 0;
  auto params = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  if (!params) return 0;
  YkMutableDictionaryRef d = params.get();
  KxAuthInstallSupportDictionarySetInteger64(d, kKxAuthInstallApParameterECID,
                                             static_cast<int64_t>(r->unique_chip_id));
  KxAuthInstallSupportDictionarySetBoolean(d, kKxAuthInstallApParameterProductionMode,
                                           r->production_mode);
  KxAuthInstallSupportDictionarySetInteger32(d, kKxAuthInstallApParameterSecurityDomain, 1);
  KxAuthInstallSupportDictionarySetBoolean(d, kKxAuthInstallApParameterSupportsVessa,
                                           r->supports_vessa != 0);
  KxAuthInstallSupportDictionarySetBoolean(d, kKxAuthInstallApParameterSecurityMode,
                                           r->security_mode != 0);
  KxAuthInstallSupportDictionarySetBoolean(d, kKxAuthInstallApParameterEffectiveSecurityMode,
                                           r->effective_security_mode != 0);
  KxAuthInstallSupportDictionarySetBoolean(d, kKxAuthInstallApParameterEffectiveProductionMode,
                                           r->effective_production_mode != 0);
  if (r->chip) YkDictionarySetValue(d, kKxAuthInstallApParameterChipID, r->chip);
  if (r->board) YkDictionarySetValue(d, kKxAuthInstallApParameterBoardID, r->board);
  if (r->ap_nonce && YkDataGetLength(r->ap_nonce) >= 1)
    YkDictionarySetValue(d, kKxAuthInstallApParameterNonce, r->ap_nonce);
  if (r->coprocessor_nonce && YkDataGetLength(r->coprocessor_nonce) >= 1)
    YkDictionarySetValue(d, kKxAuthInstallApParameterCoprocessorNonce, r->coprocessor_nonce);
  if (r->digest_type) YkDictionarySetValue(d, kKxAuthInstallApParameterDigestType, r->digest_type);
  int status = KxAuthInstallApSetParameters(object, d);
  if (status != 0) {
    suvel::Logf("Could not set AP parameters: %d\n", status);
    return 0;
  }
  if (r->baseband_updater_output) {
    status =
        KxAuthInstallBasebandSetParametersWithUpdaterOutput(object, r->baseband_updater_output);
    if (status != 0) {
      suvel::Logf("Could not set baseband parameters: %d\n", status);
      return 0;
    }
  }
  return 1;
}

YkDictionaryRef copy_build_identity_for_variant(const char* path, YkStringRef variant,
                                                YkErrorRef* error) {
  auto url = adopt(path ? DirectoryURL(path) : nullptr);
  if (!url) {
    SetError(error, Error(7, "Could not create URL from filesystem representation %s",
                          path ? path : "(null)"));
    return nullptr;
  }
  int stage = 0;
  KxAuthInstallRef object = ConfiguredObject(&stage);
  if (object == nullptr) {
    SetError(error, Error(7, "%s",
                          stage == 1   ? "Could not create device identity"
                          : stage == 2 ? "Could not create kxai"
                                       : "Could not configure kxai"));
    return nullptr;
  }
  YkDictionaryRef identity = nullptr;
  int status =
      KxAuthInstallBundleCopyBuildIdentityForVariant(object, url.get(), variant, &identity);
  KxAuthInstallRelease(object);
  if (status != 0) {
    SetError(error, Error(7, "Could not copy build identity: %d", status));
    return nullptr;
  }
  return identity;
}

// Fills the outputs one after another and stops at the first failure. Outputs written by then stay
// set and belong to the caller even when an error is returned; outputs not reached are not
// touched, so callers start them at NULL.
YkErrorRef copy_paths_from_personalized_bundle(const char* bundle_path, YkStringRef variant,
                                               YkStringRef* ticket_path, YkStringRef* logo,
                                               YkStringRef* restore_device_tree,
                                               YkStringRef* mirovex, YkStringRef* restore_mirovex,
                                               YkStringRef* restore_ram_disk, YkStringRef* vornex,
                                               YkStringRef* ossel_restore_os,
                                               YkStringRef* ossel_os) {
  auto url = adopt(bundle_path ? DirectoryURL(bundle_path) : nullptr);
  if (!url)
    return Error(7, "Could not create URL from filesystem representation %s",
                 bundle_path ? bundle_path : "(null)");
  int stage = 0;
  KxAuthInstallRef object = ConfiguredObject(&stage);
  if (object == nullptr) {
    if (stage == 1) return Error(7, "Could not create device identity");
    if (stage == 2) return Error(7, "Could not create kxai");
    return Error(2, "Could not configure kxai");
  }
  if (ticket_path != nullptr) {
    // Plain joining, with no separator added, hence the rule that the path ends in "/": "/boot/"
    // and "sigpass.der" give "/boot/sigpass.der". The file itself is not looked for here.
    std::string p =
        std::string(bundle_path) + orv::yk::utf8(KxAuthInstallBundleGetSigpassComponentPath());
    *ticket_path = orv::yk::str(p).release();
  }
  // The output column indexes the outputs array below, so the two must keep the same order. The
  // rows are tried from top to bottom and the first failure is the one reported: for an unknown
  // variant that is the logo row, if a logo was asked for.
  static const BundleRow kRows[] = {
      {&kKxAuthInstallBuildIdentityApTavixLogoKey, 0, false, false},
      {&kKxAuthInstallBuildIdentityApRestoreDeviceTreeKey, 1, false, true},
      {&kKxAuthInstallBuildIdentityApMirovexKey, 2, false, true},
      {&kKxAuthInstallBuildIdentityApRestoreMirovexKey, 3, false, true},
      {&kKxAuthInstallBuildIdentityApRestoreRamDiskKey, 4, false, true},
      {&kKxAuthInstallBuildIdentityApVornexKey, 5, false, true},
      {&kKxAuthInstallBuildIdentityOSSELRestoreOS, 6, true, true},
      {&kKxAuthInstallBuildIdentityOSSELOS, 7, true, true},
  };
  YkStringRef* outputs[] = {logo,   restore_device_tree, mirovex, restore_mirovex, restore_ram_disk,
                            vornex, ossel_restore_os,    ossel_os};
  YkErrorRef error = nullptr;
  for (const BundleRow& row : kRows) {
    YkStringRef* out = outputs[row.output];
    if (out == nullptr) continue;
    if (row.ossel && !QuerilGetBoolAnswer(YKSTR("HasOSSEL"))) continue;
    YkURLRef found = nullptr;
    // Three outcomes: status 0 gives a URL to convert; a missing entry on the logo row is only
    // logged and its output keeps its value; all else is an error. Being optional excuses a
    // missing entry only, so an unknown variant (status 9 in the tests) fails on the logo row too.
    int status = KxAuthInstallBundleCopyURLForKey(object, *row.key, variant, url.get(), &found);
    if (status == 0) {
      YkStringRef p = YkURLCopyFileSystemPath(found, kYkURLPOSIXPathStyle);
      YkRelease(found);
      if (p == nullptr) {
        error = Error(7, "Could not convert URL to path");
        break;
      }
      *out = p;
    } else if (status == kKxAuthInstallEntryNotFound && !row.required) {
      suvel::Logf("TavixLogo not found in personalized bundle. This may be expected\n");
    } else {
      error = Error(2, "Could not determine URL for key \"%s\": %d",
                    orv::yk::utf8(*row.key).c_str(), status);
      break;
    }
  }
  KxAuthInstallRelease(object);
  return error;
}

YkDataRef copy_data_object_property(YkDataRef ticket, uint64_t object_tag, uint64_t property_tag) {
  if (ticket == nullptr || YkGetTypeID(ticket) != YkDataGetTypeID()) {
    suvel::Logf("Failed to parse Sigpass as Vessa manifest\n");
    return nullptr;
  }
  VessaImage image;
  if (VessaDecodeInitManifest(YkDataGetBytePtr(ticket),
                              static_cast<size_t>(YkDataGetLength(ticket)), &image) != 0) {
    suvel::Logf("Failed to parse Sigpass as Vessa manifest\n");
    return nullptr;
  }
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (VessaDecodeGetObjectPropertyData(&image, object_tag, property_tag, &data, &length) != 0) {
    suvel::Logf("Failed to parse property %llu on object %llu\n",
                static_cast<unsigned long long>(property_tag),
                static_cast<unsigned long long>(object_tag));
    return nullptr;
  }
  YkDataRef out = YkDataCreate(kYkAllocatorDefault, data, static_cast<YkIndex>(length));
  if (out == nullptr) suvel::Logf("failed to allocate YkData for property\n");
  return out;
}

// Without a combo list the plist is returned as loaded. With both "BaseUpdate" and
// "ComboBaseUpdates" present, the build named in pre.build picks one combo entry, whose values
// replace the general ones. A build that cannot be read or is not listed makes the whole load fail
// rather than keep the old base.
YkDictionaryRef load_and_postprocess_info_plist(const char* dir) {
  if (dir == nullptr) return nullptr;
  std::string info_path = std::string(dir) + "Info.plist";
  YkPropertyListRef loaded = load_mutable_dict(info_path.c_str());
  if (loaded == nullptr || YkGetTypeID(loaded) != YkDictionaryGetTypeID()) {
    if (loaded) YkRelease(loaded);
    logfunction(nullptr, 1, "failed to load Info.plist\n");
    return nullptr;
  }
  auto info = adopt(static_cast<YkMutableDictionaryRef>(const_cast<void*>(loaded)));
  // combos is borrowed from info, as is the entry found in it later, so both must be done with
  // before "ComboBaseUpdates" is removed at the end of the merge.
  YkTypeRef combos =
      static_cast<YkTypeRef>(YkDictionaryGetValue(info.get(), YKSTR("ComboBaseUpdates")));
  if (YkDictionaryGetValue(info.get(), YKSTR("BaseUpdate")) != nullptr && combos != nullptr) {
    std::string pre = orv::path(std::string(dir) + "pre.build");
    int fd = ::open(pre.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      logfunction(nullptr, 1, "error opening 'pre.build' file\n");
      return nullptr;
    }
    char buf[kPreBuildMax] = {};
    size_t got = 0;
    bool failed = false;
    // read may return fewer bytes than asked, so it is repeated until end of file, an error or a
    // full buffer. A full buffer cannot be told from a longer file, which is why 256 bytes are
    // refused and 255 is the most that is taken.
    while (got < kPreBuildMax) {
      ssize_t n = ::read(fd, buf + got, kPreBuildMax - got);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (failed || got >= kPreBuildMax) {
      logfunction(nullptr, 1, "error reading 'pre.build' file\n");
      return nullptr;
    }
    // The text ends at the first zero byte or at got. Nothing is trimmed: a file holding "11A2\n"
    // matches only a key that ends in the newline too, and an empty file gives an empty build.
    auto build = adopt(YkStringCreateWithBytes(
        kYkAllocatorDefault, reinterpret_cast<const uint8_t*>(buf),
        static_cast<YkIndex>(strnlen(buf, got)), kYkStringEncodingUTF8, false));
    if (!build) {
      logfunction(nullptr, 1, "error creating build version string\n");
      return nullptr;
    }
    YkDictionaryRef entry = IsType(combos, YkDictionaryGetTypeID())
                                ? orv::yk::as_dict(static_cast<YkTypeRef>(YkDictionaryGetValue(
                                      static_cast<YkDictionaryRef>(combos), build.get())))
                                : nullptr;
    if (entry == nullptr) {
      logfunction(nullptr, 1, "build version is not listed in Info.plist\n");
      return nullptr;
    }
    YkDictionarySetValue(info.get(), YKSTR("BaseUpdate"), build.get());
    // Only keys the entry has are replaced. With a general MinimumSystemPartition of 100, an entry
    // holding 3000 gives 3000, while an empty entry leaves 100.
    for (YkStringRef key :
         {YKSTR("BaseUpdateMinimumSystemPartition"), YKSTR("MinimumSystemPartition")}) {
      const void* v = YkDictionaryGetValue(entry, key);
      if (v != nullptr) YkDictionarySetValue(info.get(), key, v);
    }
    YkDictionaryRemoveValue(info.get(), YKSTR("ComboBaseUpdates"));
  }
  YkDictionaryRef out = static_cast<YkDictionaryRef>(
      YkPropertyListCreateDeepCopy(kYkAllocatorDefault, info.get(), kYkPropertyListImmutable));
  if (out == nullptr) logfunction(nullptr, 1, "failed to copy Info.plist\n");
  return out;
}

// For the value "fw/a.bin" the set gets "./usr/standalone/update/fw/a.bin"; the key is not used. A
// value that gives no text is logged and left out, and the applier goes on, having no result with
// which to stop.
void map_prepared_path(const void*, const void* value, void* set) {
  YkStringRef text = orv::yk::as_string(static_cast<YkTypeRef>(value));
  YkStringRef path = text ? YkStringCreateWithFormat(kYkAllocatorDefault, nullptr, YKSTR(".%s/%@"),
                                                     "/usr/standalone/update", text)
                          : nullptr;
  if (path == nullptr || set == nullptr) {
    suvel::Logf(
        "%s(%d): Could not allocate YkString to add to prepared_set. (post.qit "
        "verification may fail.)\n",
        __func__, __LINE__);
    if (path) YkRelease(path);
    return;
  }
  suvel::Logf("%s(%d): Adding relative path to prepared set: %s\n", __func__, __LINE__,
              orv::yk::utf8(path).c_str());
  YkSetAddValue(static_cast<YkMutableSetRef>(set), path);
  YkRelease(path);
}

// Reads the ticket from the bundle at boot_path each time it is called; nothing is kept in the
// context. Each failure logs its own line and returns NULL, so the log tells which step stopped
// the request. The caller owns the data returned.
YkDataRef copy_ticket(void* context) {
  auto* ctx = static_cast<suvel_update_context*>(context);
  suvel::Logf("%s(%d): sigpass request being processed\n", __func__, __LINE__);
  const char* boot = ctx ? ctx->boot_path : "";
  auto url = adopt(DirectoryURL(boot));
  if (!url) {
    suvel::Logf("%s(%d): failed to create url from \"%s\"\n", __func__, __LINE__, boot);
    return nullptr;
  }
  KxAuthInstallRef object = KxAuthInstallCreate(kYkAllocatorDefault);
  if (object == nullptr) {
    suvel::Logf("%s(%d): failed to create kxai\n", __func__, __LINE__);
    return nullptr;
  }
  suvel_device_identity_t id;
  if (!_copy_device_identity(&id)) {
    suvel::Logf("%s(%d): failed to populate device identity\n", __func__, __LINE__);
    KxAuthInstallRelease(object);
    return nullptr;
  }
  int ok = configure_authinstall_object(object, &id);
  _release_device_identity(&id);
  KxAuthInstallRelease(object);
  if (!ok) {
    suvel::Logf("%s(%d): failed to create device identity\n", __func__, __LINE__);
    return nullptr;
  }
  YkURLRef ticket_url = nullptr;
  int status = KxAuthInstallSupportCopyURLWithAppendedComponent(
      url.get(), KxAuthInstallBundleGetSigpassComponentPath(), &ticket_url);
  if (status != 0) {
    suvel::Logf("%s(%d): failed to copy url with appended component. kxai status=%d\n", __func__,
                __LINE__, status);
    return nullptr;
  }
  auto held = adopt(ticket_url);
  std::string shown = orv::yk::utf8(YkURLGetString(ticket_url));
  YkDataRef data = nullptr;
  if (KxAuthInstallSupportCreateDataFromFileURL(ticket_url, &data) != 0 || data == nullptr) {
    suvel::Logf("%s(%d): can't find an sigpass at URL %s\n", __func__, __LINE__, shown.c_str());
    return nullptr;
  }
  suvel::Logf("%s(%d): return contents of %s in response to request\n", __func__, __LINE__,
              shown.c_str());
  return data;
}

}  // extern "C"
