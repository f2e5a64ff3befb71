// The library's crypto transform for device transfers with a crypto context, and the
// cipher primitives behind it (all from libcrypto).
//
// A transfer with a crypto state whose key handle holds a volume key is enciphered with
// AES-256-XTS, one data unit at a time: the unit is the device block size, and the tweak of
// a unit is its unit number (byte position / unit size, plus the unit's index in the
// transfer) as a 128-bit little-endian number, so that the same plaintext at two positions
// gives two different ciphertexts and a block read back at its own position deciphers.
// A crypto state without a key (or none, or a state marked as needing no encryption, or a
// program whose volume layer registered no key look-up) copies len bytes from src to dst
// unchanged: plain volumes and images made without keys stay byte for byte as they are.
//
// The key look-up is registered by the volume layer, which owns the crypto state's layout
// (crypto_transform_register_key_of); this module only sees keys through it.
//
// A transfer of 64 KiB or more is shared, in pieces of whole units, between its caller and up
// to three helper threads of the process (made at the first such transfer; a forked child
// makes its own); while another transfer holds them it runs on its caller's thread alone. The
// call returns when every unit is done.
//
// Results: 0; 22 when a keyed transfer is not a whole number of units (or a unit is smaller
// than 16 bytes); 5 when the cipher fails. src and dst do not overlap.
//
// Keys: crypto_xts_key holds a copy of the 64 key bytes in a page of its own that is marked
// to be left out of core dumps (MADV_DONTDUMP) and locked in memory where the process may
// lock (a refused lock is no error), cleared when the key is destroyed; the
// wrap and unwrap helpers are AES key wrap (RFC 3394) under a 256-bit key-encryption key.
// No function here logs or returns key bytes other than into the caller's buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct crypto_hash_entry;
struct crypto_xts_key;

#define CRYPTO_XTS_KEY_LEN 64u   // AES-256-XTS: two 256-bit keys
#define CRYPTO_KEK_LEN 32u       // AES-256 key wrap
#define CRYPTO_WRAP_OVERHEAD 8u  // a wrapped key is 8 bytes longer than the key

int crypto_encrypt_data(struct crypto_hash_entry* entry, uint32_t block_size, uint64_t position,
                        uint32_t unit_size, const void* src, uint64_t len, void* dst);
int crypto_decrypt_data(struct crypto_hash_entry* entry, uint32_t block_size, uint64_t position,
                        uint32_t unit_size, const void* src, uint64_t len, void* dst);

// The key of a crypto state, or null when its I/O is not enciphered.
typedef const struct crypto_xts_key* (*crypto_key_of_fn)(const struct crypto_hash_entry* entry);
// Registers the look-up (null: every transfer copies). Safe from any thread.
void crypto_transform_register_key_of(crypto_key_of_fn fn);

// A key object from CRYPTO_XTS_KEY_LEN bytes: 0; 22 for another length or equal halves
// (which XTS refuses); 12 without memory.
int crypto_xts_key_create(const uint8_t* key, size_t len, struct crypto_xts_key** out);
// Clears and frees a key (null is ignored).
void crypto_xts_key_destroy(struct crypto_xts_key* key);
// The transform with an explicit key (encrypt non-zero: encipher); results as above.
int crypto_xts_transform(const struct crypto_xts_key* key, int encrypt, uint32_t unit_size,
                         uint64_t position, const void* src, uint64_t len, void* dst);

// Random bytes from libcrypto's generator: 0 or 5.
int crypto_random_bytes(uint8_t* out, size_t len);
// AES key wrap of key (a multiple of 8 bytes, at least 16) under kek (CRYPTO_KEK_LEN bytes)
// into out (len + CRYPTO_WRAP_OVERHEAD bytes): 0, 22 for bad lengths, 5 on failure.
int crypto_key_wrap(const uint8_t* kek, const uint8_t* key, size_t len, uint8_t* out);
// The reverse: 0; 22 for bad lengths; 80 (authentication error) when the wrapped bytes do
// not unwrap under kek (a wrong key-encryption key or damaged bytes). out has
// wrapped_len - CRYPTO_WRAP_OVERHEAD bytes; on failure it is cleared.
int crypto_key_unwrap(const uint8_t* kek, const uint8_t* wrapped, size_t wrapped_len, uint8_t* out);

#ifdef __cplusplus
}
#endif
