// The library's crypto transform for device transfers with a crypto context.
//
// In this system no data is enciphered: both directions copy len bytes from src to dst
// and return 0. The arguments are those a real transform needs: the crypto state, the
// device block size, the byte position on the device (device block size x address), and
// the device block size again as the unit of the transform. src and dst do not overlap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct crypto_hash_entry;

int crypto_encrypt_data(struct crypto_hash_entry* entry, uint32_t block_size, uint64_t position,
                        uint32_t unit_size, const void* src, uint64_t len, void* dst);
int crypto_decrypt_data(struct crypto_hash_entry* entry, uint32_t block_size, uint64_t position,
                        uint32_t unit_size, const void* src, uint64_t len, void* dst);

#ifdef __cplusplus
}
#endif
