/*
 * Fills in the sizes; output and state are equal except for SHA384, which cuts a 64-byte state to
 * 48.
 */
#include "platform/digest/descriptor.h"

const orv_digest_descriptor orv_md5_descriptor = {16, 16, 64, "MD5"};
const orv_digest_descriptor orv_sha1_descriptor = {20, 20, 64, "SHA1"};
const orv_digest_descriptor orv_sha256_descriptor = {32, 32, 64, "SHA256"};
const orv_digest_descriptor orv_sha384_descriptor = {48, 64, 128, "SHA384"};
const orv_digest_descriptor orv_sha512_descriptor = {64, 64, 128, "SHA512"};
