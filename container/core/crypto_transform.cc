// The crypto transform: AES-256-XTS per data unit through libcrypto. See crypto_transform.h.
#include "container/core/crypto_transform.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/errors.h"

struct crypto_xts_key {
  uint8_t bytes[CRYPTO_XTS_KEY_LEN];
};

namespace {

std::atomic<crypto_key_of_fn> g_key_of{nullptr};

size_t page_size() {
  const long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096u;
}

// A key object in pages of its own: left out of core dumps, and locked in memory where the
// process may lock (a refusal is no error: the key then may be swapped, never dumped).
crypto_xts_key* key_pages_alloc() {
  const size_t n = page_size();
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (madvise(p, n, MADV_DONTDUMP) != 0) {
    munmap(p, n);
    return nullptr;
  }
  (void)mlock(p, n);
  return static_cast<crypto_xts_key*>(p);
}

void key_pages_free(crypto_xts_key* k) {
  const size_t n = page_size();
  OPENSSL_cleanse(k, n);
  (void)munlock(k, n);
  munmap(k, n);
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const crypto_xts_key* key_of(const crypto_hash_entry* e) {
  crypto_key_of_fn fn = g_key_of.load(std::memory_order_acquire);
  return e && fn ? fn(e) : nullptr;
}

int transform(crypto_hash_entry* e, int enc, uint64_t position, uint32_t unit, const void* src,
              uint64_t len, void* dst) {
  const crypto_xts_key* k = key_of(e);
  if (!k) {
    if (len) memcpy(dst, src, (size_t)len);
    return ORV_OK;
  }
  return crypto_xts_transform(k, enc, unit, position, src, len, dst);
}

}  // namespace

extern "C" void crypto_transform_register_key_of(crypto_key_of_fn fn) {
  g_key_of.store(fn, std::memory_order_release);
}

extern "C" int crypto_encrypt_data(struct crypto_hash_entry* e, uint32_t, uint64_t position,
                                   uint32_t unit, const void* src, uint64_t len, void* dst) {
  return transform(e, 1, position, unit, src, len, dst);
}

extern "C" int crypto_decrypt_data(struct crypto_hash_entry* e, uint32_t, uint64_t position,
                                   uint32_t unit, const void* src, uint64_t len, void* dst) {
  return transform(e, 0, position, unit, src, len, dst);
}

extern "C" int crypto_xts_key_create(const uint8_t* key, size_t len, crypto_xts_key** out) {
  *out = nullptr;
  if (!key || len != CRYPTO_XTS_KEY_LEN) return ORV_EINVAL;
  if (CRYPTO_memcmp(key, key + CRYPTO_XTS_KEY_LEN / 2, CRYPTO_XTS_KEY_LEN / 2) == 0)
    return ORV_EINVAL;
  crypto_xts_key* k = key_pages_alloc();
  if (!k) return ORV_ENOMEM;
  memcpy(k->bytes, key, CRYPTO_XTS_KEY_LEN);
  *out = k;
  return ORV_OK;
}

extern "C" void crypto_xts_key_destroy(crypto_xts_key* k) {
  if (!k) return;
  key_pages_free(k);
}

extern "C" int crypto_xts_transform(const crypto_xts_key* k, int enc, uint32_t unit,
                                    uint64_t position, const void* src, uint64_t len, void* dst) {
  if (!k || unit < 16 || len % unit != 0 || position % unit != 0) return ORV_EINVAL;
  if (len == 0) return ORV_OK;
  CipherCtx c;
  if (!c.ctx || EVP_CipherInit_ex(c.ctx, EVP_aes_256_xts(), nullptr, k->bytes, nullptr, enc) != 1)
    return ORV_EIO;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  const uint64_t first = position / unit;
  for (uint64_t i = 0; i < len / unit; i++) {
    uint8_t tweak[16] = {};
    const uint64_t n = first + i;
    for (int b = 0; b < 8; b++) tweak[b] = static_cast<uint8_t>(n >> (8 * b));
    int outl = 0;
    if (EVP_CipherInit_ex(c.ctx, nullptr, nullptr, nullptr, tweak, enc) != 1 ||
        EVP_CipherUpdate(c.ctx, out + i * unit, &outl, in + i * unit, static_cast<int>(unit)) !=
            1 ||
        outl != static_cast<int>(unit))
      return ORV_EIO;
  }
  return ORV_OK;
}

extern "C" int crypto_random_bytes(uint8_t* out, size_t len) {
  return RAND_bytes(out, static_cast<int>(len)) == 1 ? ORV_OK : ORV_EIO;
}

namespace {

int wrap_op(int enc, const uint8_t* kek, const uint8_t* in, size_t in_len, uint8_t* out,
            size_t out_len) {
  CipherCtx c;
  if (!c.ctx) return ORV_EIO;
  EVP_CIPHER_CTX_set_flags(c.ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0, m = 0;
  if (EVP_CipherInit_ex(c.ctx, EVP_aes_256_wrap(), nullptr, kek, nullptr, enc) != 1) return ORV_EIO;
  if (EVP_CipherUpdate(c.ctx, out, &n, in, static_cast<int>(in_len)) != 1 ||
      EVP_CipherFinal_ex(c.ctx, out + n, &m) != 1 || static_cast<size_t>(n + m) != out_len) {
    OPENSSL_cleanse(out, out_len);
    return enc ? ORV_EIO : ORV_EAUTH;
  }
  return ORV_OK;
}

}  // namespace

extern "C" int crypto_key_wrap(const uint8_t* kek, const uint8_t* key, size_t len, uint8_t* out) {
  if (!kek || !key || !out || len < 16 || len % 8 != 0 || len > 4096) return ORV_EINVAL;
  return wrap_op(1, kek, key, len, out, len + CRYPTO_WRAP_OVERHEAD);
}

extern "C" int crypto_key_unwrap(const uint8_t* kek, const uint8_t* wrapped, size_t wrapped_len,
                                 uint8_t* out) {
  if (!kek || !wrapped || !out || wrapped_len < 24 || wrapped_len % 8 != 0 ||
      wrapped_len > 4096 + CRYPTO_WRAP_OVERHEAD)
    return ORV_EINVAL;
  return wrap_op(0, kek, wrapped, wrapped_len, out, wrapped_len - CRYPTO_WRAP_OVERHEAD);
}
