// Digest descriptors of the crypto library: one constant record per algorithm, giving the
// sizes that callers use to lay out a running state, and the algorithm libcrypto computes.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orv_digest_descriptor {
  size_t output_size;  // digest length in bytes
  size_t state_size;   // chaining state in bytes
  size_t block_size;   // input block in bytes
  const char* name;    // libcrypto's name of the algorithm
} orv_digest_descriptor;

extern const orv_digest_descriptor orv_md5_descriptor;
extern const orv_digest_descriptor orv_sha1_descriptor;
extern const orv_digest_descriptor orv_sha256_descriptor;
extern const orv_digest_descriptor orv_sha384_descriptor;
extern const orv_digest_descriptor orv_sha512_descriptor;

#ifdef __cplusplus
}
#endif
