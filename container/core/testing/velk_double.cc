/*
 * Gives the volume table fixed answers, so that code calling volume operations can run with no
 * real volume behind it. The checkpoint traversal does nothing, and the fix-up leaves an entry in
 * the shared fixups list.
 */
#include <mutex>

#include "container/core/nx.h"
#include "container/core/peer_ops.h"
#include "container/core/testing/peer_doubles.h"

static int velk_traverse_row(nx_t*, obj_t*, tx_record_t*, obj_t*, int) { return 0; }
static int velk_fixup_row(nx_t* nx, obj_t*, obj_t*) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  doubles_for(nx).fixups.emplace_back(OBJ_TYPE_FS, nullptr);
  return 0;
}
static uint64_t fs_flags(const obj_t*) { return 1; }
static bool is_unmounting(const obj_t*) { return false; }
// The out pointers stay unset, so a caller must not read them after the 45.
static int omap_slot(obj_t*, uint64_t**, pthread_mutex_t**) { return 45; }
static spaceman_fs* space_fs(obj_t*) { return nullptr; }
static int blockout_count(nx_t*, uint64_t, uint64_t*) { return 45; }
static int blockout_step(nx_t*, uint64_t) { return 45; }
static crypto_hash_entry* crypto_context(obj_t*) { return nullptr; }
// The table is filled by position; blockout_step serves two neighbouring slots.
static const nx_volume_ops k_volume_double = {fs_flags,      is_unmounting,  omap_slot,
                                              space_fs,      blockout_count, blockout_step,
                                              blockout_step, crypto_context};

void doubles_register_volume() {
  nx_volume_ops_register(&k_volume_double);
  obj_checkpoint_register(OBJ_TYPE_FS, velk_traverse_row, velk_fixup_row);
}
