// Type-word predicates of the object header.
#include "container/layout/obj_phys.h"

extern "C" bool obj_type_checkpoint_traversable(uint32_t type) {
  uint32_t code = type & OBJ_TYPE_MASK;
  // Mask 0x2832 has bits 1, 4, 5, 11 and 13 set; the bound of 14 keeps the shift count valid.
  return code < 14 && ((0x2832u >> code) & 1u) != 0;
}

extern "C" bool tree_type_is_checkpoint_traversable(uint32_t tree_type) {
  if (tree_type & OBJ_EPHEMERAL) return true;
  return obj_type_checkpoint_traversable(tree_type);
}
