// The authorised-install library's object and its calls on a personalised bundle.
//
// An authorised-install object (KxAuthInstallCreate, freed with KxAuthInstallRelease) holds
// the device's application-processor parameters and, optionally, the baseband updater's
// output. Every bundle call needs the parameters set first (kKxAuthInstallNotConfigured).
//
// Bundle format. A personalised bundle is a directory holding:
//   "BuildManifest.plist"  a property-list dictionary (XML or binary, at most
//                          KX_AUTHINSTALL_MAX_MANIFEST bytes):
//       "BuildIdentities": array of dictionaries, one per variant, each with
//           "Variant":    string, the variant's name (unique in the array)
//           "Components": dictionary component key -> file path relative to the bundle
//                         (no leading "/", no "." or ".." component, no empty component)
//         and any other keys, which belong to the build identity as they are.
//   the component files named there, and
//   "sigpass.der"          the boot ticket made for this device (the ticket component path).
// The build identity of a variant is its whole dictionary from the array.
//
// Statuses (besides those of authinstall.h):
//   kKxAuthInstallNotConfigured    the object's parameters were never set
//   kKxAuthInstallMalformedBundle  no readable manifest, a manifest of another shape, or a
//                                  component path that leaves the bundle
//   kKxAuthInstallEntryNotFound    the variant has no such component key, or its file is not
//                                  in the bundle (an optional component may be absent)
//   kKxAuthInstallVariantNotFound  no build identity of that variant
//   kKxAuthInstallReadFailed       a file that cannot be read, or one above
//                                  KX_AUTHINSTALL_MAX_FILE bytes
// Bundle URLs are file URLs; paths are device paths (resolved inside ORVANE_ROOT). Outputs
// are new references the caller releases; on a non-zero status they are left untouched.
// Objects are not shared between threads; the calls keep no other state.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/authinstall/authinstall.h"
#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kKxAuthInstallNotConfigured = 5,
  kKxAuthInstallMalformedBundle = 6,
  kKxAuthInstallReadFailed = 7,
  kKxAuthInstallEntryNotFound = 8,
  kKxAuthInstallVariantNotFound = 9,
};

#define KX_AUTHINSTALL_MAX_MANIFEST (16u * 1024 * 1024)
#define KX_AUTHINSTALL_MAX_FILE (256u * 1024 * 1024)

typedef struct KxAuthInstall* KxAuthInstallRef;

// Component keys of a build identity.
extern const YkStringRef kKxAuthInstallBuildIdentityApTavixLogoKey;          // "TavixLogo"
extern const YkStringRef kKxAuthInstallBuildIdentityApRestoreDeviceTreeKey;  // "RestoreDeviceTree"
extern const YkStringRef kKxAuthInstallBuildIdentityApMirovexKey;            // "Mirovex"
extern const YkStringRef kKxAuthInstallBuildIdentityApRestoreMirovexKey;     // "RestoreMirovex"
extern const YkStringRef kKxAuthInstallBuildIdentityApRestoreRamDiskKey;     // "RestoreRamDisk"
extern const YkStringRef kKxAuthInstallBuildIdentityApVornexKey;             // "Vornex"
extern const YkStringRef kKxAuthInstallBuildIdentityOSSELRestoreOS;          // "OSSELRestoreOS"
extern const YkStringRef kKxAuthInstallBuildIdentityOSSELOS;                 // "OSSELOS"

// Keys of the application-processor parameters.
extern const YkStringRef kKxAuthInstallApParameterECID;                     // 64-bit number
extern const YkStringRef kKxAuthInstallApParameterProductionMode;           // boolean
extern const YkStringRef kKxAuthInstallApParameterSecurityDomain;           // 32-bit number
extern const YkStringRef kKxAuthInstallApParameterSupportsVessa;            // boolean
extern const YkStringRef kKxAuthInstallApParameterSecurityMode;             // boolean
extern const YkStringRef kKxAuthInstallApParameterEffectiveSecurityMode;    // boolean
extern const YkStringRef kKxAuthInstallApParameterEffectiveProductionMode;  // boolean
extern const YkStringRef kKxAuthInstallApParameterChipID;                   // number
extern const YkStringRef kKxAuthInstallApParameterBoardID;                  // number
extern const YkStringRef kKxAuthInstallApParameterNonce;                    // data
extern const YkStringRef kKxAuthInstallApParameterCoprocessorNonce;         // data
extern const YkStringRef kKxAuthInstallApParameterDigestType;               // any value

// NULL only when no memory is left; alloc must be NULL or the default allocator.
KxAuthInstallRef KxAuthInstallCreate(YkAllocatorRef alloc);
void KxAuthInstallRelease(KxAuthInstallRef object);

// Sets the parameters: a dictionary holding at least the ECID, chip and board numbers
// (kKxAuthInstallBadArgument otherwise). The object keeps a copy.
int KxAuthInstallApSetParameters(KxAuthInstallRef object, YkDictionaryRef parameters);
// Keeps a copy of the baseband updater's output (a dictionary).
int KxAuthInstallBasebandSetParametersWithUpdaterOutput(KxAuthInstallRef object,
                                                        YkDictionaryRef output);
// The parameters set (borrowed), or NULL.
YkDictionaryRef KxAuthInstallApCopyParameters(KxAuthInstallRef object);

// The build identity of `variant` in the bundle at the directory URL `bundle`.
int KxAuthInstallBundleCopyBuildIdentityForVariant(KxAuthInstallRef object, YkURLRef bundle,
                                                   YkStringRef variant, YkDictionaryRef* out);
// The ticket's path relative to the bundle ("sigpass.der"); borrowed, never NULL.
YkStringRef KxAuthInstallBundleGetSigpassComponentPath(void);
// The file URL of component `key` of `variant`.
int KxAuthInstallBundleCopyURLForKey(KxAuthInstallRef object, YkStringRef key, YkStringRef variant,
                                     YkURLRef bundle, YkURLRef* out);

// base + "/" + component (a relative path): kKxAuthInstallSuccess or kKxAuthInstallBadArgument.
int KxAuthInstallSupportCopyURLWithAppendedComponent(YkURLRef base, YkStringRef component,
                                                     YkURLRef* out);
// The whole file at a file URL: kKxAuthInstallEntryNotFound when there is no such file,
// kKxAuthInstallReadFailed for another failure or a file above KX_AUTHINSTALL_MAX_FILE.
int KxAuthInstallSupportCreateDataFromFileURL(YkURLRef url, YkDataRef* out);

// Dictionary setters of parameter values (numbers made 32-bit or 64-bit signed).
void KxAuthInstallSupportDictionarySetInteger32(YkMutableDictionaryRef dict, YkStringRef key,
                                                int32_t value);
void KxAuthInstallSupportDictionarySetInteger64(YkMutableDictionaryRef dict, YkStringRef key,
                                                int64_t value);
void KxAuthInstallSupportDictionarySetBoolean(YkMutableDictionaryRef dict, YkStringRef key,
                                              bool value);

#ifdef __cplusplus
}
#endif
