/*
 * Computes SHA-1 and SHA-256 through libcrypto's EVP interface. Initialising a context picks the
 * implementation for its kind and allocates the libcrypto state; updates feed it, and the final
 * call writes the digest and frees it. The one-shot functions run that same sequence on a local
 * context. A null state pointer marks a context as inactive, which makes updates and finals fail.
 */
#include "platform/digest/digest.h"

#include <openssl/evp.h>

namespace {

// The implementations are fetched once and kept for the life of the process: a digest set up
// from the built-in descriptions would look its implementation up again on every start, which
// costs more than hashing a small file.
const EVP_MD* fetched(const char* name, const EVP_MD* builtin) {
  // If the fetch fails, the built-in description is used, so hashing can still go on.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : builtin;
}

const EVP_MD* md_of(orv_digest_kind kind) {
  switch (kind) {
    case ORV_DIGEST_SHA1: {
      // A function-local static is initialised once, even when several threads arrive together.
      static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
      return md;
    }
    case ORV_DIGEST_SHA256: {
      static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
      return md;
    }
  }
  // Reached for a value outside the enum, which makes orv_digest_init() fail.
  return nullptr;
}

int one_shot(orv_digest_kind kind, const void* bytes, size_t size, uint8_t* digest) {
  orv_digest_ctx c;
  if (orv_digest_init(&c, kind) != 0) return -1;
  if (orv_digest_update(&c, bytes, size) != 0) {
    orv_digest_free(&c);
    return -1;
  }
  // The final call frees the state whether or not it succeeds, so only a failed update needs its
  // own cleanup.
  return orv_digest_final(&c, digest);
}

}  // namespace

extern "C" {

size_t orv_digest_length(orv_digest_kind kind) {
  switch (kind) {
    case ORV_DIGEST_SHA1:
      return ORV_SHA1_DIGEST_LENGTH;
    case ORV_DIGEST_SHA256:
      return ORV_SHA256_DIGEST_LENGTH;
  }
  return 0;
}

int orv_digest_init(orv_digest_ctx* ctx, orv_digest_kind kind) {
  if (!ctx) return -1;
  // The old pointer is overwritten unread, so ctx may be raw memory, but an active context must be
  // finished or freed first or its state leaks.
  ctx->md = nullptr;
  ctx->kind = kind;
  const EVP_MD* md = md_of(kind);
  if (!md) return -1;
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  if (!m) return -1;
  if (EVP_DigestInit_ex(m, md, nullptr) != 1) {
    EVP_MD_CTX_free(m);
    return -1;
  }
  ctx->md = m;
  return 0;
}

int orv_digest_update(orv_digest_ctx* ctx, const void* bytes, size_t size) {
  if (!ctx || !ctx->md) return -1;
  // Returning early keeps a null pointer with size 0 from reaching libcrypto.
  if (size == 0) return 0;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->md), bytes, size) == 1 ? 0 : -1;
}

int orv_digest_final(orv_digest_ctx* ctx, uint8_t* digest) {
  if (!ctx || !ctx->md) return -1;
  unsigned int n = 0;
  const int ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx->md), digest, &n);
  orv_digest_free(ctx);
  return ok == 1 ? 0 : -1;
}

void orv_digest_free(orv_digest_ctx* ctx) {
  if (!ctx || !ctx->md) return;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx->md));
  // Clearing the pointer makes a second free harmless.
  ctx->md = nullptr;
}

int orv_sha1(const void* bytes, size_t size, uint8_t digest[ORV_SHA1_DIGEST_LENGTH]) {
  return one_shot(ORV_DIGEST_SHA1, bytes, size, digest);
}

int orv_sha256(const void* bytes, size_t size, uint8_t digest[ORV_SHA256_DIGEST_LENGTH]) {
  return one_shot(ORV_DIGEST_SHA256, bytes, size, digest);
}

}  // extern "C"
