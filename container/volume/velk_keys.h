// Volume keys: where an encrypted or effaceable volume's key comes from and how it reaches
// the crypto transform.
//
// A volume key (CRYPTO_XTS_KEY_LEN random bytes) is made when the volume is made and
// recovered when it is mounted, both through the key store a program registers (the
// container driver's stand-in does, devices/velkcontainer): the store keeps the key only
// wrapped, under a key-encryption key of its own, and answers, for the volume whose UUID is
// `uuid`:
//   create: 0 with a new key in `key`, or an error (the volume is then not made);
//   unwrap: 0 with the volume's key; ORV_ENOENT when it recorded no key for the volume (one
//           made without a key store); another error when the key cannot be had (its
//           key-encryption key erased, the wrapped key damaged or not the volume's);
//   wipe:   erases what makes the volume's key obtainable (its key-encryption key), for good:
//           0 (also when nothing was recorded), or the store's error.
// Without a registered store a volume is made and mounted without a key, as the library
// alone always did: its data is stored as it is written. A store without `create` only
// unwraps (volumes made meanwhile get no key).
//
// In memory the key lives in one crypto_xts_key owned by the volume, referenced from the
// 8-byte key handle of its metadata crypto state (meta_crypto) and of every state of its
// crypto cache; velk_key_drop clears and frees it when the volume object closes. The
// transform finds it through velk_key_of (registered with the volume layer). Key bytes are
// never logged or returned in a message.
#pragma once

#include <cstddef>
#include <cstdint>

struct nx_t;
struct velk_t;
struct velk_sb;
struct crypto_hash_entry;

struct velk_key_store_ops {
  int (*create)(nx_t* nx, const uint8_t* uuid, uint8_t* key, size_t len);
  int (*unwrap)(nx_t* nx, const uint8_t* uuid, uint8_t* key, size_t len);
  int (*wipe)(nx_t* nx, const uint8_t* uuid);
};
// Registers the store (a table of static storage; null removes it). Safe from any thread.
void velk_key_store_register(const velk_key_store_ops* ops);
bool velk_key_store_registered();

// At creation: a new key from the store, installed in the volume. 0 without a store.
int velk_key_create(velk_t* velk);
// At mount, when the volume has no key yet: the key from the store. 0 without a store or
// when none is recorded; the store's error otherwise.
int velk_key_unwrap(velk_t* velk);
// Installs key bytes as the volume's key (meta_crypto with a key handle): 0, 22, 12.
int velk_key_install(velk_t* velk, const uint8_t* key, size_t len);
// Whether the volume holds a key.
bool velk_has_key(const velk_t* velk);
// Gives entry a key handle of the volume's key (when the volume has one and the entry none).
int velk_key_attach(const velk_t* velk, crypto_hash_entry* entry);
// Frees the volume's key and its metadata crypto state.
void velk_key_drop(velk_t* velk);
// Erases the volume's key in the store (wipe above): 0; ORV_ENOTSUP when no store that can
// wipe is registered; the store's error otherwise. The volume's key in memory is untouched.
int velk_key_wipe(nx_t* nx, const velk_sb* sb);

// For a reader that works on a volume without mounting it (the checker): a crypto state of
// its own holding the key of the volume whose superblock is sb, from the registered store.
// 0 with *out (give it back with velk_key_context_close); ORV_ENOENT (and no state) when no
// store is registered or it recorded no key for the volume; the store's error otherwise.
int velk_key_context_open(nx_t* nx, const velk_sb* sb, crypto_hash_entry** out);
// The same for the volume whose UUID is uuid (16 bytes), for a reader that knows the volume
// only by its UUID (the container's crypto view).
int velk_key_context_open_uuid(const uint8_t* uuid, crypto_hash_entry** out);
void velk_key_context_close(crypto_hash_entry* e);

// The key look-up of the crypto transform; and the volume table's crypto context (the
// volume's meta_crypto, or null).
const struct crypto_xts_key* velk_key_of(const crypto_hash_entry* entry);
crypto_hash_entry* velk_crypto_context(struct obj* velk);
