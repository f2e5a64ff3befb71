/*
 * Keeps values with a cost and a reference count under one mutex, and frees unreferenced ones,
 * oldest release first, while the total cost exceeds the budget. An entry is found by key through
 * map and by value through by_value; when its count drops to zero it also joins lru, where Trim
 * picks its victims. An entry removed or replaced while still held leaves map but lives on until
 * its last release. The caller's callbacks run with the mutex locked, so they must not call back
 * into the same cache.
 */
#include "platform/cache/cache.h"

#include <stdlib.h>

#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/base/errors.h"

namespace {

struct Entry {
  void* key;
  void* value;
  size_t cost;
  uint32_t refs;
  bool in_map;
  std::list<Entry*>::iterator lru;  // valid when refs == 0 and in_map
};

}  // namespace

struct cache_s {
  std::string name;
  cache_attributes_t attrs{};
  uint64_t budget = CACHE_DEFAULT_BUDGET_BYTES;
  uint64_t bytes = 0;
  uint64_t hits = 0, misses = 0;
  std::mutex mu;
  // Reads attrs through the pointer at each call, because the map is built before cache_create
  // fills attrs in.
  struct KeyHash {
    cache_s* c;
    size_t operator()(void* k) const {
      return c->attrs.key_hash_cb ? c->attrs.key_hash_cb(k, c->attrs.user_data)
                                  : std::hash<uintptr_t>()(reinterpret_cast<uintptr_t>(k));
    }
  };
  struct KeyEq {
    cache_s* c;
    bool operator()(void* a, void* b) const {
      return c->attrs.key_is_equal_cb ? c->attrs.key_is_equal_cb(a, b, c->attrs.user_data) != 0
                                      : a == b;
    }
  };
  std::unordered_map<void*, Entry*, KeyHash, KeyEq> map;
  std::unordered_map<void*, Entry*> by_value;  // every value still alive
  std::list<Entry*> lru;                       // unreferenced values in the map, oldest first

  cache_s() : map(16, KeyHash{this}, KeyEq{this}) {}

  void FreeEntry(Entry* e) {
    by_value.erase(e->value);
    bytes -= e->cost;
    if (attrs.value_release_cb) attrs.value_release_cb(e->value, attrs.user_data);
    if (attrs.key_release_cb) attrs.key_release_cb(e->key, attrs.user_data);
    delete e;
  }
  // Takes an entry out of the key map; frees it at once when nobody holds it.
  void Detach(Entry* e) {
    // Must come while the key is alive, since erasing hashes and compares it.
    map.erase(e->key);
    e->in_map = false;
    if (e->refs == 0) {
      lru.erase(e->lru);
      FreeEntry(e);
    }
  }
  // Held values cannot be evicted, so bytes may stay over the budget. With a budget of 100 and
  // held values of 80 and 50 it stays at 130; releasing the 80 evicts it and leaves 50.
  void Trim() {
    while (bytes > budget && !lru.empty()) Detach(lru.front());
  }
};

extern "C" {

int cache_create(const char* name, const cache_attributes_t* attrs, cache_t** out) {
  if (!attrs || !out || attrs->version != CACHE_ATTRIBUTES_VERSION_2) return ORV_EINVAL;
  auto* c = new (std::nothrow) cache_s();
  if (!c) return ORV_ENOMEM;
  c->name = name ? name : "";
  c->attrs = *attrs;
  if (const char* s = getenv("ORVANE_CACHE_BYTES")) {
    char* end = nullptr;
    // "100" sets the budget; "100k" stops at the k and "" has no digit, so both keep the default.
    unsigned long long v = strtoull(s, &end, 10);
    if (end && *end == 0 && end != s) c->budget = v;
  }
  *out = c;
  return 0;
}

int cache_set_and_retain(cache_t* c, void* key, void* value, size_t cost) {
  if (!c || !value) return ORV_EINVAL;
  std::lock_guard<std::mutex> g(c->mu);
  auto it = c->map.find(key);
  if (it != c->map.end()) c->Detach(it->second);
  auto* e = new (std::nothrow) Entry{key, value, cost, 1, true, {}};
  if (!e) return ORV_ENOMEM;
  // The map must hold the cache's own copy of the key, so the copy is made before the insertion.
  if (c->attrs.key_retain_cb) c->attrs.key_retain_cb(key, &e->key, c->attrs.user_data);
  try {
    c->map.emplace(e->key, e);
    c->by_value.emplace(value, e);
  } catch (...) {
    // Does nothing when the first emplace threw, and takes the key out again when the second did.
    // The value is not released here and stays with the caller.
    c->map.erase(e->key);
    if (c->attrs.key_release_cb) c->attrs.key_release_cb(e->key, c->attrs.user_data);
    delete e;
    return ORV_ENOMEM;
  }
  c->bytes += cost;
  c->Trim();
  return 0;
}

int cache_get_and_retain(cache_t* c, void* key, void** value_out) {
  if (!c || !value_out) return ORV_EINVAL;
  std::lock_guard<std::mutex> g(c->mu);
  auto it = c->map.find(key);
  if (it == c->map.end()) {
    c->misses++;
    return ORV_ENOENT;
  }
  Entry* e = it->second;
  if (e->refs == 0) {
    // A false answer means the contents are gone: the entry is freed and the look-up counts as a
    // miss.
    if (c->attrs.value_make_nonpurgeable_cb &&
        !c->attrs.value_make_nonpurgeable_cb(e->value, c->attrs.user_data)) {
      c->Detach(e);
      c->misses++;
      return ORV_ENOENT;
    }
    c->lru.erase(e->lru);
  }
  e->refs++;
  c->hits++;
  *value_out = e->value;
  return 0;
}

int cache_release_value(cache_t* c, void* value) {
  if (!c) return ORV_EINVAL;
  std::lock_guard<std::mutex> g(c->mu);
  auto it = c->by_value.find(value);
  // Refusing a zero count keeps a second release from wrapping the unsigned refs.
  if (it == c->by_value.end() || it->second->refs == 0) return ORV_EINVAL;
  Entry* e = it->second;
  if (--e->refs == 0) {
    if (!e->in_map) {
      c->FreeEntry(e);
      return 0;
    }
    if (c->attrs.value_make_purgeable_cb)
      c->attrs.value_make_purgeable_cb(e->value, c->attrs.user_data);
    // Age counts from the last release, not the last get. Trim may free the value at once, so the
    // caller must not touch it after releasing.
    e->lru = c->lru.insert(c->lru.end(), e);
    c->Trim();
  }
  return 0;
}

int cache_remove(cache_t* c, void* key) {
  if (!c) return ORV_EINVAL;
  std::lock_guard<std::mutex> g(c->mu);
  auto it = c->map.find(key);
  if (it == c->map.end()) return ORV_ENOENT;
  c->Detach(it->second);
  return 0;
}

int cache_remove_all(cache_t* c) {
  if (!c) return ORV_EINVAL;
  std::lock_guard<std::mutex> g(c->mu);
  while (!c->map.empty()) c->Detach(c->map.begin()->second);
  return 0;
}

int cache_destroy(cache_t* c) {
  if (!c) return ORV_EINVAL;
  {
    std::lock_guard<std::mutex> g(c->mu);
    // A copy, because FreeEntry erases from by_value during the loop. Unlike map, by_value also
    // holds detached entries.
    std::unordered_map<void*, Entry*> all = c->by_value;
    c->map.clear();
    c->lru.clear();
    for (auto& kv : all) c->FreeEntry(kv.second);
  }
  // Stands after the block so that the guard unlocks mu before it is destroyed.
  delete c;
  return 0;
}

int cache_set_budget(cache_t* c, uint64_t bytes) {
  if (!c) return ORV_EINVAL;
  std::lock_guard<std::mutex> g(c->mu);
  c->budget = bytes;
  c->Trim();
  return 0;
}

void cache_get_stats(cache_t* c, uint64_t* hits, uint64_t* misses, uint64_t* count,
                     uint64_t* bytes) {
  if (!c) return;
  std::lock_guard<std::mutex> g(c->mu);
  if (hits) *hits = c->hits;
  if (misses) *misses = c->misses;
  if (count) *count = c->map.size();
  if (bytes) *bytes = c->bytes;
}

void cache_release_cb_free(void* value, void*) { free(value); }
void cache_value_make_purgeable_cb(void*, void*) {}
int cache_value_make_nonpurgeable_cb(void*, void*) { return 1; }

}  // extern "C"
