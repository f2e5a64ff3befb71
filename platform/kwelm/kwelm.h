// Kwelm: the factory-data library, as the update plug-in uses it, over the simulated device.
//
// Sealing map. "/kwelm.plist" in the device directory: {"SealingMap": {ECID: [class, ...]}},
// the ECID written in decimal. A device's identity is its capability answer "UniqueChipID"
// (platform/system). KxKwelmSealingMapGetEntriesForDevice answers the classes listed for
// this device (a new array the caller releases), or NULL when the file, the device or its
// entries are absent or the list is empty: factory data is then not supported.
//
// Store format. A local data store is a directory holding "kwelm-store.plist" (XML or
// binary property list, at most KX_KWELM_MAX_STORE bytes):
//   "Format":  "KWS1"
//   "ECID":    integer, the identity of the device the data is sealed to
//   "Records": {class: {instance: {"Data": data, "Signed": boolean}}}
//   "TrustObjectDigest": data, the digest the store was last bound to (written by a put)
// Other files of the directory are kept as they are.
//
// KxKwelmCreateWithOptions opens a store from its options dictionary: "DataStore" =
// "Local", "DataDirectory" = a file URL of the directory, "Sigpass" and
// "TrustObjectDigest" = non-empty data (the store is bound to that digest), and optionally
// "TrustObject" (data), "StripVessa" and "AllowIncompleteData" (booleans, false when absent).
// KxKwelmSealingMapVerifySealing checks that the store's "ECID" is this device's identity
// and, unless incomplete data is allowed, that every class of the device's sealing map has
// a record. KxKwelmSetOption sets "SignData" (a boolean, true at first). KxKwelmDataPut
// stores data under a class and an instance ("Signed" = the SignData option) and writes the
// store back whole: a temporary file beside it, synced, renamed into place.
//
// Errors are of kKxKwelmErrorDomain, with a code of the enum below and a description; the
// same text goes to the log handler (none at first). Results and errors are new references
// the caller releases. A store object is used by one thread at a time.
#pragma once

#include <stdbool.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kKxKwelmBadOptions = 1,
  kKxKwelmStoreUnreadable = 2,
  kKxKwelmStoreMalformed = 3,
  kKxKwelmNotSealedToDevice = 4,
  kKxKwelmIncompleteData = 5,
  kKxKwelmWriteFailed = 6,
};

#define KX_KWELM_MAX_STORE (64u * 1024 * 1024)

extern const YkStringRef kKxKwelmErrorDomain;  // "KwelmErrorDomain"

typedef struct KxKwelm* KxKwelmRef;
typedef void (*KxKwelmLogHandler)(const char* message);

void KxKwelmLogSetHandler(KxKwelmLogHandler handler);
YkArrayRef KxKwelmSealingMapGetEntriesForDevice(void);
KxKwelmRef KxKwelmCreateWithOptions(YkDictionaryRef options, YkErrorRef* error);
void KxKwelmRelease(KxKwelmRef store);
bool KxKwelmSealingMapVerifySealing(KxKwelmRef store, YkErrorRef* error);
bool KxKwelmSetOption(KxKwelmRef store, YkStringRef key, YkTypeRef value);
bool KxKwelmDataPut(KxKwelmRef store, YkStringRef data_class, YkStringRef instance, YkDataRef data,
                    YkErrorRef* error);

#ifdef __cplusplus
}
#endif
