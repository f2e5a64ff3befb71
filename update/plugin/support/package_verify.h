// Package signature and contents.
//
// verify_package_signature: the signature file "payload.qit.signature" of the source
// directory holds a raw RSA PKCS#1 v1.5 signature over the SHA-1 digest of "payload.qit";
// the key is the public key of the PEM certificate SUVEL_PACKAGE_CERTIFICATE of the running
// system (the device directory). libcrypto parses the certificate, runs a trust evaluation
// whose verdict is not used, and verifies the signature. A signature file over
// SUVEL_MAX_SIGNATURE_BYTES and a certificate file over SUVEL_MAX_CERTIFICATE_BYTES are
// refused before anything is allocated for them. Result 1 when the signature verifies, else
// 0, with nothing in the error slot.
//
// verify_package_contents: every regular payload entry of at least one byte carries its
// file's SHA-1 (20 bytes of opaque data); the file is the source directory followed by the
// entry name without "./". An entry of 0 bytes is checked too: its file must be empty (its
// digest the empty file's, whether or not the entry carries one). Names with a ".."
// component or a leading "/" are refused, so nothing outside the package is read. Then every
// entry below the assets directory (payload_path, which the update rows read) must be a
// regular file or directory that payload.qit lists as such, or a link it lists as a link
// (not under one of the names the rows open there: "payload*", "prepare_*", "patches",
// "removed.txt", "links.txt"); anything else ("The package file %s is not listed in
// payload.qit") is refused, so that nothing the signature does not cover reaches the rows.
// Progress goes to phase 1; every mismatch and refusal is logged (a mismatch also with
// whether it persists on a reading past the cache), the first problem goes into the error
// slot, result 1 or 0. In calculating mode only the Qit file's approximate size is added to
// the total of phase 1.
//
// _createYkDataWithContentsOfFile reads a whole file (at most SUVEL_MAX_FILE_LOAD bytes)
// into a new data object: 0 and the object, or -1 and NULL.
#pragma once

#include "platform/plist/yk.h"
#include "update/plugin/support/update_context.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SUVEL_PACKAGE_CERTIFICATE "/System/Library/Tethra/CorvelRuveriraDirivi.pem"
// 16384-bit keys.
#define SUVEL_MAX_SIGNATURE_BYTES 2048
#define SUVEL_MAX_CERTIFICATE_BYTES (1024 * 1024)
// Error code of the contents check's problems.
#define SUVEL_PACKAGE_ERROR_CODE 7

int verify_package_signature(suvel_update_context* ctx);
int verify_package_contents(suvel_update_context* ctx);
int _createYkDataWithContentsOfFile(YkStringRef path, YkDataRef* out);

#ifdef __cplusplus
}
#endif
