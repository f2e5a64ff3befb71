// Shared by creation and resize of a space-manager object.
#pragma once

#include <cstdint>

#include "container/space/manager/spaceman.h"

// Writes every CIB (and CAB) of a device straight to the device, taking their blocks from
// the internal pool. cab and cib are block-size buffers.
int spaceman_build_device(spaceman_t* sm, uint32_t dev, uint64_t xid, uint8_t* cab, uint8_t* cib);

// Gives every IP bitmap of p a block from the IP bitmap pool, stamped with xid, and writes
// it zeroed. 0, or the error of the pool or of the write.
int spaceman_ip_bitmaps_write(spaceman_phys* p, spaceman_env* env, uint64_t xid);
