// The vnode hash table of the simulated kernel: maps a key of two 64-bit numbers (a vnode
// number and a mount number) to a value pointer. The vnode cache and the in-memory root file
// system both use it. 512 buckets; the bucket of a key is the low 32 bits of its vnode number
// masked with 511. The table owns its entries, never the values.
#pragma once

#include <cstddef>
#include <cstdint>

struct sim_hash;

// A new empty table, or none when the bucket array cannot be allocated.
sim_hash* sim_hash_create();
// Frees every entry and the table; a table whose count is not 0 afterwards ends the process
// with "hashtable not empty?\n".
void sim_hash_destroy(sim_hash* h);
// 0, or ORV_EEXIST when the key is already present (ORV_ENOMEM without memory). From 2000 entries
// on a warning is printed and the entry is still inserted.
int sim_hash_insert(sim_hash* h, uint64_t vnid, uint64_t nsid, void* value);
// 0 and the value, or ORV_ENOENT when the key is absent.
int sim_hash_lookup(sim_hash* h, uint64_t vnid, uint64_t nsid, void** value);
// 0, or ORV_ENOENT when the key is absent.
int sim_hash_remove(sim_hash* h, uint64_t vnid, uint64_t nsid);
size_t sim_hash_count(const sim_hash* h);
