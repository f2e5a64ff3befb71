#include <mutex>

#include "container/core/nx.h"
#include "container/core/peer_ops.h"
#include "container/core/testing/peer_doubles.h"

int velk_checkpoint_traverse(nx_t*, tx_record_t*, velk_t*, int) { return 0; }
int velk_checkpoint_fixup(nx_t* nx, velk_t*) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  doubles_for(nx).fixups.emplace_back(OBJ_TYPE_FS, nullptr);
  return 0;
}
uint64_t velk_get_fs_flags(const obj_t*) { return 1; }
bool velk_is_unmounting(const obj_t*) { return false; }
int velk_omap_slot(obj_t*, uint64_t**, pthread_mutex_t**) { return 45; }
spaceman_fs* velk_spaceman_fs(obj_t*) { return nullptr; }
void velk_register_all() {}

static int velk_traverse_row(nx_t* nx, obj_t*, tx_record_t* ctx, obj_t* o, int op) {
  return velk_checkpoint_traverse(nx, ctx, reinterpret_cast<velk_t*>(o), op);
}
static int velk_fixup_row(nx_t* nx, obj_t*, obj_t* o) {
  return velk_checkpoint_fixup(nx, reinterpret_cast<velk_t*>(o));
}
void doubles_register_volume() {
  obj_checkpoint_register(OBJ_TYPE_FS, velk_traverse_row, velk_fixup_row);
}
