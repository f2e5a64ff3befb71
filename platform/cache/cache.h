// A purgeable-memory cache: a reference-counted LRU of values under pointer-sized keys, with a
// byte budget.
//
// Values are handed to the cache with a cost (bytes). A value is "retained" while a caller
// holds it (cache_set_and_retain, cache_get_and_retain) and stays until cache_release_value;
// an unreferenced value may go at any time: whenever the costs of all values exceed the
// budget, the least recently used unreferenced values are released (value_release_cb) until
// they fit again. A miss is therefore normal and never an error of the caller's data.
//
// Keys are compared with key_is_equal_cb and hashed with key_hash_cb when given, otherwise
// as pointer-sized integers; key_retain_cb / key_release_cb, when given, copy and free keys.
// value_make_purgeable_cb is called when the last reference goes, value_make_nonpurgeable_cb
// when a value is retained again (false from it: the value is gone, a miss).
//
// Budget: ORVANE_CACHE_BYTES in the environment at cache_create (a decimal byte count), else
// 256 MiB. Results are errno numbers of platform/base/errors.h: 0; 2 miss (get); 22 bad
// argument or a value the cache does not hold (release); 12 no memory. Thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cache_s cache_t;

typedef uintptr_t (*cache_key_hash_cb_t)(void* key, void* user_data);
typedef int (*cache_key_is_equal_cb_t)(void* key1, void* key2, void* user_data);
typedef void (*cache_key_retain_cb_t)(void* key_in, void** key_out, void* user_data);
typedef void (*cache_release_cb_t)(void* key_or_value, void* user_data);
typedef int (*cache_value_make_nonpurgeable_cb_t)(void* value, void* user_data);
typedef void (*cache_value_make_purgeable_cb_t)(void* value, void* user_data);

#define CACHE_ATTRIBUTES_VERSION_2 2u
#define CACHE_DEFAULT_BUDGET_BYTES (256ull * 1024 * 1024)

typedef struct cache_attributes_s {
  uint32_t version;
  cache_key_hash_cb_t key_hash_cb;
  cache_key_is_equal_cb_t key_is_equal_cb;
  cache_key_retain_cb_t key_retain_cb;
  cache_release_cb_t key_release_cb;
  cache_release_cb_t value_release_cb;
  cache_value_make_nonpurgeable_cb_t value_make_nonpurgeable_cb;
  cache_value_make_purgeable_cb_t value_make_purgeable_cb;
  void* user_data;
} cache_attributes_t;

// Creates a cache; name is a label (copied). 22 without attributes or an unknown version.
int cache_create(const char* name, const cache_attributes_t* attrs, cache_t** out);
// Inserts (replacing a value under the same key) and retains the value. The cache owns the
// value from here on and releases it with value_release_cb.
int cache_set_and_retain(cache_t* cache, void* key, void* value, size_t cost);
// Finds and retains; 2 on a miss.
int cache_get_and_retain(cache_t* cache, void* key, void** value_out);
// Drops one reference taken by set or get.
int cache_release_value(cache_t* cache, void* value);
// Removes the key's value (released once its last reference goes); 2 when absent.
int cache_remove(cache_t* cache, void* key);
int cache_remove_all(cache_t* cache);
// Releases every value (referenced ones too) and frees the cache.
int cache_destroy(cache_t* cache);

// Sets a new budget (tests, programs with their own setting).
int cache_set_budget(cache_t* cache, uint64_t bytes);
// Counters: lookups that hit and that missed, values held, bytes held.
void cache_get_stats(cache_t* cache, uint64_t* hits, uint64_t* misses, uint64_t* count,
                     uint64_t* bytes);

// Ready-made value callbacks: free(value); purgeable marking (no-op here, values stay in
// ordinary memory and only the budget makes them go); non-purgeable marking (always kept).
void cache_release_cb_free(void* value, void* user_data);
void cache_value_make_purgeable_cb(void* value, void* user_data);
int cache_value_make_nonpurgeable_cb(void* value, void* user_data);

#ifdef __cplusplus
}
#endif
