// The volume operations the object cache and transaction manager call, for programs that
// contain no volume layer yet: a container holds no mounted volume. Weak, so that the volume
// layer's definitions replace them wherever both are linked.
#include "container/core/peer_ops.h"

__attribute__((weak)) int velk_checkpoint_traverse(nx_t*, tx_record_t*, velk_t*, int) { return 0; }
__attribute__((weak)) int velk_checkpoint_fixup(nx_t*, velk_t*) { return 0; }
__attribute__((weak)) uint64_t velk_get_fs_flags(const obj_t*) { return 1; }
__attribute__((weak)) bool velk_is_unmounting(const obj_t*) { return false; }
__attribute__((weak)) int velk_omap_slot(obj_t*, uint64_t**, pthread_mutex_t**) { return 45; }
__attribute__((weak)) spaceman_fs* velk_spaceman_fs(obj_t*) { return nullptr; }
__attribute__((weak)) void velk_register_all() {}
__attribute__((weak)) int velk_blockout_snapshot_count(nx_t*, uint64_t, uint64_t*) { return 45; }
__attribute__((weak)) int velk_blockout_evict(nx_t*, uint64_t) { return 45; }
__attribute__((weak)) int velk_blockout_clear_zero_ref(nx_t*, uint64_t) { return 45; }
