// Object-type operations of the space manager's on-disk kinds for the object cache's
// descriptor table.
//
// spaceman_obj_init formats a new space-manager object (type 5) from a spaceman_geometry given
// as the init parameter. spaceman_cab_obj_open / spaceman_cib_obj_open (types 6 and 7) check
// an object read from disk: with a spaceman_obj_open_param its size, index and entry count
// (spaceman_cab_check / spaceman_cib_check), without one only that its size is the container
// block size. Every difference is 92.
//
// spaceman_register_types fills rows 6 and 7 of the table (in-memory size: the bare handle).
// The type-5 row stays with the code that keeps the space manager on the mounted container.
#pragma once

#include <cstdint>

#include "container/core/obj_type_desc.h"
#include "container/layout/spaceman_phys.h"

struct spaceman_obj_open_param {
  const spaceman_phys* sm;
  uint32_t dev;
  uint32_t index;
};

int spaceman_obj_init(void* buf, uint32_t size, void* params);
int spaceman_cab_obj_open(obj_t* o, void* params);
int spaceman_cib_obj_open(obj_t* o, void* params);
int spaceman_register_types();
