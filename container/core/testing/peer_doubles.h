// Small stand-ins for the space manager, object map, reaper, trees and volumes, behind the
// interfaces the object cache and transaction manager call (container/core/peer_ops.h).
// Linked only by tests (library velk_core_doubles), one source file per peer so that a test
// that links a real peer takes only the doubles it still needs.
//
// Space manager: an ephemeral object of type 5 whose body carries the block size (as the
// real one does at offset 32); blocks are handed out from a cursor, and single blocks freed
// in transaction x become reusable once x is durable (the space table's set_durable_xid).
// Object map: an in-memory map (owner, oid, xid) -> (paddr, size), plus a physical object of
// type 11 so that the container names one. Reaper: an ephemeral object of type 17.
// Test tree: an ephemeral object of type 2 at nx_test_oid; its checkpoint traversal takes
// every ephemeral node registered with doubles_add_tree_node through the same phase.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "container/core/peer_ops.h"

struct nx_t;
typedef struct obj obj_t;

struct doubles_state {
  // Space manager.
  uint64_t alloc_base = 0, alloc_end = 0, cursor = 0;
  std::vector<uint64_t> free_blocks;                        // reusable now
  std::vector<std::pair<uint64_t, uint64_t>> pending_free;  // (xid, block) not yet durable
  uint64_t durable_xid = 0;
  uint64_t reserved = 0;
  uint64_t allocs = 0, frees = 0;
  int fail_tx_start = 0;  // the space double's tx_start returns this when non-zero
  bool needs_flush = false;
  // Object map.
  std::map<std::tuple<const obj_t*, uint64_t, uint64_t>, std::pair<uint64_t, uint32_t>> omap;
  uint64_t omap_sets = 0, omap_deletes = 0;
  int fail_omap_set = 0;
  bool omap_keep_old =
      false;  // the map double's delete keeps the mapping (a map holding snapshots)
  // Test tree.
  std::vector<uint64_t> tree_nodes;
  // Checkpoint fixups done, in order: (object type code, comparator passed or NULL).
  std::vector<std::pair<uint32_t, const void*>> fixups;
};

// One lock serialises the doubles' state (the cache calls them from several threads).
std::recursive_mutex& doubles_mutex();

// The state of the doubles for one container (created on first use).
doubles_state& doubles_for(nx_t* nx);
void doubles_forget(nx_t* nx);
// Registers rows 2/3, 5, 11 and 17 of the object type table for the doubles' objects, and
// the doubles as the object store's peers (each by its own file's function below).
void doubles_register_types();
void doubles_register_space();
void doubles_register_omap();
void doubles_register_reaper();
void doubles_register_trees();
void doubles_register_volume();
// The doubles' comparator for a tree subtype (NULL for none).
tree_key_cmp_fn tree_key_cmp_lookup(uint32_t subtype);
void doubles_add_tree_node(nx_t* nx, uint64_t oid);
