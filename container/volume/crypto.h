// Crypto states and the crypto cache of a volume.
//
// Nothing is enciphered in this system: encryption and decryption copy the data, unwrapping
// always succeeds and no key material is made; CryptoState records, ids, counts and the
// cache are kept exactly, so that a volume stays consistent for a system that does
// encipher. An encrypted volume gets a cache of at most VELK_CRYPTO_CACHE_LIMIT entries
// (LRU of unreferenced entries, a list of referenced ones) under "crypto_cache_lock"; when
// every entry is referenced an insert is admitted above the limit rather than waiting.
//
// Errors: 12 no memory, 17 an id already cached, 22 no cache; record errors as they come.
// A reference count released below 0 and a cache destroyed with a referenced entry stop the
// program (broken caller).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "container/core/nx.h"
#include "container/layout/velk_phys.h"
#include "container/volume/fs_records.h"

struct velk_t;

inline constexpr uint32_t VELK_CRYPTO_CACHE_LIMIT = 999;
inline constexpr uint32_t VELK_CRYPTO_CACHE_BUCKETS = 512;

struct crypto_hash_entry {
  uint64_t crypto_id;
  crypto_state_head state;
  uint32_t flags;
  int32_t refcount;
  crypto_hash_entry* hash_next;
  crypto_hash_entry** hash_pprev;
  crypto_hash_entry* list_next;
  crypto_hash_entry** list_pprev;
  uint64_t* key_handle;
};

struct crypto_hash_t {
  pthread_mutex_t lock;  // "crypto_cache_lock"
  crypto_hash_entry** buckets;
  uint64_t mask;
  uint32_t bucket_count;
  uint32_t count;
  uint32_t flags;
  crypto_hash_entry* lru_head;
  crypto_hash_entry** lru_tailp;
  crypto_hash_entry* ref_head;
  crypto_hash_entry** ref_tailp;
};

// The packed build number of the running system ("kern.osversion"): 0 for an empty text, 1
// (and a log line) for one that does not parse. Cached once computed (not for an empty text).
uint32_t cp_os_version();
// The packing of one text, for tests (log_bad: log a text that does not parse).
uint32_t cp_os_version_parse(const char* text, bool log_bad);

int crypto_hash_create(crypto_hash_t** out);
void crypto_hash_destroy(crypto_hash_t* hash);
crypto_hash_entry* crypto_hash_entry_alloc();
void crypto_hash_entry_free(crypto_hash_entry* e);
crypto_hash_entry* crypto_hash_lookup(crypto_hash_t* hash, uint64_t id);
crypto_hash_entry* crypto_hash_get(velk_t* velk, uint64_t id);
int crypto_hash_refcount(velk_t* velk, uint64_t id);
int crypto_hash_insert(velk_t* velk, crypto_hash_entry* e);
int crypto_state_release(velk_t* velk, crypto_hash_entry* e);
void crypto_state_put(velk_t* velk, crypto_hash_entry* e);
void crypto_mark_plaintext(crypto_hash_entry* e);
bool crypto_is_plaintext(const crypto_hash_entry* e);
int crypto_encrypt_data(const crypto_hash_entry* e, const void* src, uint64_t len, void* dst);
int crypto_decrypt_data(const crypto_hash_entry* e, const void* src, uint64_t len, void* dst);
int crypto_unwrap_metadata_key(velk_t* velk);
void init_crypto_state(crypto_state_head* state);
void create_meta_crypto_state(wrapped_meta_crypto_state* out);

int get_new_crypto_id(velk_t* velk, uint32_t prot_class, bool want_new, uint64_t xid,
                      uint64_t* in_out_id);
crypto_hash_entry* get_crypto_state_for_id(velk_t* velk, uint64_t id, uint64_t* hint);
int fs_insert_crypto_state(velk_t* velk, uint64_t id, uint64_t xid);
int decrement_crypto_state_refcnt(velk_t* velk, uint64_t id, uint64_t xid);
void set_crypto_mode(velk_t* velk);

void crypto_state_to_jobj(velk_t* velk, const crypto_hash_entry* e, jobj_crypto_state* j);
int crypto_state_from_jobj(velk_t* velk, const jobj_crypto_state* j, crypto_hash_entry* e);
void crypto_state_release_by_id(velk_t* velk, uint64_t id, uint32_t prot_class);
void load_default_crypto_state(velk_t* velk, jobj_inode* inode, uint64_t id);
int change_crypto_id_prot_class(velk_t* velk, uint64_t id, uint64_t new_id, uint32_t new_class,
                                uint64_t xid);
int crypto_id_converter(jobj* extent, void* ctx);
int change_dstream_prot_class(velk_t* velk, jobj_inode* inode, uint64_t xid, uint32_t new_class);
// how 1 loads, 2 unloads; 1 when a state cannot be loaded, 22 for another how.
int inode_load_crypto_states(velk_t* velk, jobj_inode* inode, int how);
// Erases the key of every encrypted or effaceable volume of the container in the registered
// key store (velk_keys.h): 0, or the first store error; 45 when no store that can wipe is
// registered (a container with no such volume: 0 with a store); 12 without memory.
int wipe_volume_keys(nx_t* nx);
