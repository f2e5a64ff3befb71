// The volume layer's registration, for programs that contain no volume layer: nothing to
// register. Weak, so that the volume layer's definition replaces it wherever both are linked.
#include "container/core/peer_ops.h"

__attribute__((weak)) void velk_register_all() {}
