// The authorised-install library's firmware calls: what a firmware update asks of a
// personalised bundle (bundle.h) besides its build identities.
//
// Manifest keys (top level of "BuildManifest.plist", each optional):
//   "PersonalizedFirmware": dictionary image key -> path. The paths are those of the images
//       on the system volume the bundle belongs to ("/usr/standalone/firmware/x.img"); they
//       are handed back as file URLs made from the path exactly as written (a relative path
//       stays relative: the caller decides what it means). The boot loader is under
//       kKxAuthInstallBuildIdentityApBrumKey, the co-processor images under the OSSEL keys.
//   "ZUKFirmware": dictionary image name -> file path relative to the bundle.
//   "BasebandFirmware": array of file paths relative to the bundle, one per baseband stage.
//   "Updaters": dictionary updater name -> {"Firmware": path relative to the bundle,
//       "Response": dictionary (optional)}.
// Relative paths follow the rules of bundle.h (no leading "/", no "", "." or ".." part).
//
// Baseband: the updater output set with KxAuthInstallBasebandSetParametersWithUpdaterOutput
// carries the stage the baseband is at ("Stage", an integer; absent means 0). The next
// component is the entry of "BasebandFirmware" at that stage, from the bundle of the object's
// last bundle call. A nonce given with KxAuthInstallBasebandSetNonce is kept with the
// baseband parameters.
//
// Updaters: KxAuthInstallUpdaterSetInfo keeps the updater's information and hands back the
// bytes of its "Firmware" file; KxAuthInstallUpdaterCopyResponse then answers a new mutable
// dictionary: the manifest's "Response" entries, "Updater" = the name and "Info" = the
// information last set. Their errors are of kKxAuthInstallErrorDomain with the status as the
// code and its text as the description.
//
// Fault seam (tests): "/authinstall.plist" in the device directory, read at every
// KxAuthInstallCreate: {"FailCreateWhenPresent": device path, "FailCreateWhenContains":
// text (optional)}; while that path exists (and, with a text, is a file of at most
// KX_AUTHINSTALL_MAX_MANIFEST bytes holding the text), KxAuthInstallCreate returns NULL
// (logged as "KxAuthInstallCreate: out of memory").
//
// Outputs are new references the caller releases; on a failure they are left untouched.
// The reserved arguments must be 0/NULL.
#pragma once

#include <stdbool.h>

#include "platform/authinstall/bundle.h"
#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const YkStringRef kKxAuthInstallBuildIdentityApBrumKey;  // "Brum"
extern const YkStringRef kKxAuthInstallErrorDomain;             // "KxAuthInstallErrorDomain"

// Image key -> file URL for every "PersonalizedFirmware" entry (an empty dictionary without).
int KxAuthInstallBundleCopyPersonalizedFirmwareURLs(KxAuthInstallRef object, YkURLRef bundle,
                                                    YkDictionaryRef reserved, YkDictionaryRef* out);
// Image name -> the file's bytes for every "ZUKFirmware" entry (an empty dictionary without).
int KxAuthInstallBundleCopyPersonalizedZUKFirmwareImages(KxAuthInstallRef object, YkURLRef bundle,
                                                         YkDictionaryRef reserved,
                                                         YkDictionaryRef* out);
int KxAuthInstallBasebandSetNonce(KxAuthInstallRef object, YkDataRef nonce);
// kKxAuthInstallNotConfigured without baseband parameters or a bundle call before;
// kKxAuthInstallEntryNotFound past the last stage.
int KxAuthInstallBundleCopyNextBasebandComponentName(KxAuthInstallRef object, YkStringRef* name);
bool KxAuthInstallUpdaterSetInfo(KxAuthInstallRef object, YkStringRef name, YkDictionaryRef info,
                                 YkURLRef bundle, void* reserved1, void* reserved2, void* reserved3,
                                 void* reserved4, YkDataRef* firmware, YkErrorRef* error);
YkDictionaryRef KxAuthInstallUpdaterCopyResponse(KxAuthInstallRef object, YkStringRef name,
                                                 YkURLRef bundle, YkErrorRef* error);

#ifdef __cplusplus
}
#endif
