/*
 * Implements the table as chained buckets, with each entry on two doubly linked lists at once: its
 * bucket's chain, which lookups search, and a list of all entries, which destruction walks. Insert
 * and remove must update both lists and the count together. Nothing here locks, so callers sharing
 * a table have to serialize their calls.
 */
#include "container-tools/make/sim/sim_hash.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/base/errors.h"

namespace {

constexpr uint32_t kBuckets = 512;  // the largest power of two not above 1000
constexpr size_t kManyEntries = 2000;

// bnext and bprev link the bucket chain, anext and aprev the list of all entries. A null bprev or
// aprev marks the head of that list.
struct sim_hash_entry {
  void* value;
  uint64_t vnid;
  uint64_t nsid;
  sim_hash_entry* bnext;
  sim_hash_entry* bprev;
  sim_hash_entry* anext;
  sim_hash_entry* aprev;
};

}  // namespace

struct sim_hash {
  sim_hash_entry** buckets;
  uint32_t mask;
  size_t count;
  sim_hash_entry* all;
};

namespace {

sim_hash_entry* find(const sim_hash* h, uint64_t vnid, uint64_t nsid) {
  // Only vnid picks the bucket: 1 and 513 both land in bucket 1, as does vnid 1 of every mount, so
  // both key parts are compared.
  for (sim_hash_entry* e = h->buckets[static_cast<uint32_t>(vnid) & h->mask]; e; e = e->bnext)
    if (e->vnid == vnid && e->nsid == nsid) return e;
  return nullptr;
}

[[noreturn]] void die(const char* msg) {
  fputs(msg, stdout);
  // abort need not flush stdio buffers, so without this the message could be lost.
  fflush(stdout);
  abort();
}

}  // namespace

sim_hash* sim_hash_create() {
  auto* h = new (std::nothrow) sim_hash;
  if (!h) die("out of memory\n");
  // calloc makes every bucket start as an empty chain.
  h->buckets = static_cast<sim_hash_entry**>(calloc(kBuckets, sizeof(sim_hash_entry*)));
  if (!h->buckets) {
    delete h;
    return nullptr;
  }
  h->mask = kBuckets - 1;
  h->count = 0;
  h->all = nullptr;
  return h;
}

void sim_hash_destroy(sim_hash* h) {
  if (!h) return;
  while (h->all) {
    sim_hash_entry* e = h->all;
    h->all = e->anext;
    free(e);
    h->count--;
  }
  if (h->count != 0) die("hashtable not empty?\n");
  free(h->buckets);
  delete h;
}

int sim_hash_insert(sim_hash* h, uint64_t vnid, uint64_t nsid, void* value) {
  if (!h) die("bad argument! \n");
  if (h->count >= kManyEntries) {
    printf("there are a lot of vnodes! (hashtable size %d) \n", static_cast<int>(h->count));
  }
  // A duplicate keeps its old value.
  if (find(h, vnid, nsid)) return ORV_EEXIST;
  auto* e = static_cast<sim_hash_entry*>(calloc(1, sizeof(sim_hash_entry)));
  if (!e) return ORV_ENOMEM;
  e->value = value;
  e->vnid = vnid;
  e->nsid = nsid;
  sim_hash_entry** b = &h->buckets[static_cast<uint32_t>(vnid) & h->mask];
  e->bnext = *b;
  if (*b) (*b)->bprev = e;
  *b = e;
  e->anext = h->all;
  if (h->all) h->all->aprev = e;
  h->all = e;
  h->count++;
  return 0;
}

// *value is written only when the key is found.
int sim_hash_lookup(sim_hash* h, uint64_t vnid, uint64_t nsid, void** value) {
  if (!h || h->count == 0) return ORV_ENOENT;
  sim_hash_entry* e = find(h, vnid, nsid);
  if (!e) return ORV_ENOENT;
  *value = e->value;
  return 0;
}

int sim_hash_remove(sim_hash* h, uint64_t vnid, uint64_t nsid) {
  if (!h || h->count == 0) return ORV_ENOENT;
  sim_hash_entry* e = find(h, vnid, nsid);
  if (!e) return ORV_ENOENT;
  // Insert accepts a null value, but removing such an entry ends the process.
  if (!e->value) die("sim entry without valid vnode ptr?\n");
  if (e->bprev)
    e->bprev->bnext = e->bnext;
  else
    h->buckets[static_cast<uint32_t>(vnid) & h->mask] = e->bnext;
  if (e->bnext) e->bnext->bprev = e->bprev;
  if (e->aprev)
    e->aprev->anext = e->anext;
  else
    h->all = e->anext;
  if (e->anext) e->anext->aprev = e->aprev;
  free(e);
  h->count--;
  return 0;
}

size_t sim_hash_count(const sim_hash* h) { return h ? h->count : 0; }
