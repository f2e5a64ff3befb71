// The authorised-install library's re-encoding of a signed image.
//
// KxAuthInstallApVessaEncodeRestoreInfo takes a Vessa container (DER: SEQUENCE { IA5String
// "VSSA"; payload SEQUENCE; [0] manifest, optional; [1] restore info, optional }, ending
// exactly where the data ends) and a restore-info dictionary, and hands back a new container
// holding the same type string, payload and manifest, byte for byte, followed by the
// restore-info section [1] SEQUENCE { IA5String "VSXR"; SET { property, ... } } built from
// the dictionary (a restore-info section the image had is replaced). Each dictionary key is
// a code of four ASCII characters; its property is the private constructed element whose
// tag number is the code, holding SEQUENCE { IA5String code; value }, the value being an
// OCTET STRING for data, a BOOLEAN for a boolean, an INTEGER for an integer number and an
// IA5String for an ASCII string. The properties are ordered as DER orders a SET. A null
// dictionary re-encodes the image without a restore-info section.
//
// Returns kKxAuthInstallSuccess with *out a new data object the caller releases, or a
// status below with *out untouched. Nothing outside the given objects is read or changed;
// every length in the image is checked against the data before use. Thread-safe.
//
// The library's log: each refused call is reported as one line of text ("<function>: <status
// text>", no line break) to the handler installed with KxAuthInstallLogSetHandler (none at
// first; NULL removes it). The handler may be called on any thread that calls the library.
#pragma once

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kKxAuthInstallSuccess = 0,
  kKxAuthInstallBadArgument = 1,     // a null image or out pointer
  kKxAuthInstallMalformedImage = 2,  // not a Vessa container
  kKxAuthInstallBadRestoreInfo = 3,  // a key that is no code, or a value of another type
  kKxAuthInstallNoMemory = 4,
};

int KxAuthInstallApVessaEncodeRestoreInfo(YkDataRef image, YkDictionaryRef restore_info,
                                          YkDataRef* out);
// The text of a status ("unknown status" for others); never null.
const char* KxAuthInstallGetStatusString(int status);

typedef void (*KxAuthInstallLogHandler)(const char* message);
void KxAuthInstallLogSetHandler(KxAuthInstallLogHandler handler);

#ifdef __cplusplus
}
#endif
