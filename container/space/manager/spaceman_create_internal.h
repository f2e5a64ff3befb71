// Shared by creation and resize: writes every CIB (and CAB) of a device straight to the
// device, taking their blocks from the internal pool. cab and cib are block-size buffers.
#pragma once

#include <cstdint>

#include "container/space/manager/spaceman.h"

int spaceman_build_device(spaceman_t* sm, uint32_t dev, uint64_t xid, uint8_t* cab, uint8_t* cib);
