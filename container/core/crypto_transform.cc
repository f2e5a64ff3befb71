// The crypto transform: a copy in this system.
#include "container/core/crypto_transform.h"

#include <string.h>

extern "C" int crypto_encrypt_data(struct crypto_hash_entry*, uint32_t, uint64_t, uint32_t,
                                   const void* src, uint64_t len, void* dst) {
  if (len) memcpy(dst, src, (size_t)len);
  return 0;
}

extern "C" int crypto_decrypt_data(struct crypto_hash_entry*, uint32_t, uint64_t, uint32_t,
                                   const void* src, uint64_t len, void* dst) {
  if (len) memcpy(dst, src, (size_t)len);
  return 0;
}
