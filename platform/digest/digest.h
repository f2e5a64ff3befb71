// Message digests of the system: SHA-1 and SHA-256 (FIPS 180-4), computed by libcrypto.
//
// One-shot calls hash a memory range; the incremental context hashes a stream in pieces.
// A context is the caller's; orv_digest_init() prepares it, orv_digest_update() may be
// called any number of times (a count of 0 is fine, with a null pointer too), and
// orv_digest_final() writes the digest (20 bytes for SHA-1, 32 for SHA-256) and frees what
// the context holds, after which it may be initialised again. orv_digest_free() releases a
// context that is abandoned without a final. Results: 0, or -1 when libcrypto fails (no
// memory); a failed context must only be freed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ORV_SHA1_DIGEST_LENGTH = 20, ORV_SHA256_DIGEST_LENGTH = 32 };

typedef enum { ORV_DIGEST_SHA1 = 1, ORV_DIGEST_SHA256 = 2 } orv_digest_kind;

typedef struct orv_digest_ctx {
  void* md;  // libcrypto's context; NULL when not initialised
  orv_digest_kind kind;
} orv_digest_ctx;

int orv_digest_init(orv_digest_ctx* ctx, orv_digest_kind kind);
int orv_digest_update(orv_digest_ctx* ctx, const void* bytes, size_t size);
int orv_digest_final(orv_digest_ctx* ctx, uint8_t* digest);
void orv_digest_free(orv_digest_ctx* ctx);

// Length of the digest of `kind` (0 for an unknown kind).
size_t orv_digest_length(orv_digest_kind kind);

// One-shot digests of [bytes, bytes + size): 0 or -1.
int orv_sha1(const void* bytes, size_t size, uint8_t digest[ORV_SHA1_DIGEST_LENGTH]);
int orv_sha256(const void* bytes, size_t size, uint8_t digest[ORV_SHA256_DIGEST_LENGTH]);

#ifdef __cplusplus
}
#endif
