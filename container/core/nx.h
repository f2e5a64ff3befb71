// The container object: the in-memory state of a container superblock (object type 1).
//
// One exists per formatted or mounted container. Its handle head is an obj_t; its buffer is
// the in-memory superblock (nx_sb points at it). It keeps the device, the object cache, the
// transaction manager, the handles of the space manager, object map and reaper it holds, and
// the flags that steer writes: read-only, untrusted (external storage), demo mode (nothing
// written), formatting (tx_xid_is_current compares with nx_next_xid), conversion, and
// "block 0 must be rewritten before the first transaction".
//
// nx_obj_init / nx_obj_open / nx_obj_close are the type operations of kind 1, taking an
// nx_create_params. They are referenced by the object type table.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "container/core/dev.h"
#include "container/core/nx_conversion.h"
#include "container/core/nx_superblock.h"
#include "container/core/obj_cache.h"

struct tx_mgr_t;

struct nx_create_params {
  uint32_t dev_block_size;
  uint32_t block_size;
  uint64_t block_count;
  dev_handle_t* dev;
  uint64_t xid;
  uint32_t readonly;
  uint32_t untrusted;
  uint32_t demo;
  uint8_t uuid[16];
};

struct nx_t {
  obj_t nx_obj;
  nx_superblock* nx_sb;
  uint32_t nx_dev_block_size;
  uint32_t nx_block_ratio;
  dev_handle_t* nx_dev;
  uint32_t nx_readonly;
  uint32_t nx_untrusted;
  uint32_t nx_demo;
  obj_cache_t* nx_cache;
  tx_mgr_t* nx_tx;
  obj_t* nx_spaceman;  // held by the space manager module (spaceman_get)
  obj_t* nx_omap;
  obj_t* nx_reaper;
  bool nx_formatting;
  bool nx_conversion;
  const nx_conversion_hooks* nx_conv_hooks;  // during nx_format of a conversion, else null
  bool nx_rewrite_block0;
  void* nx_demo_clone;  // demo mode: the frozen space manager the space glue keeps, else null
  pthread_mutex_t nx_omap_lock;  // "nx-omap-lock"
};

int nx_obj_init(void* buf, uint32_t size, void* params);
int nx_obj_open(obj_t* o, void* params);
int nx_obj_close(obj_t* o);
// Fills the type-1 row of the object type table (idempotent; obj_cache_create calls it).
void nx_obj_register_type();

inline nx_t* obj_nx(obj_t* o) { return reinterpret_cast<nx_t*>(o); }
inline uint32_t nx_block_size(const nx_t* nx) { return nx->nx_sb->nx_block_size; }

// Checksums the in-memory superblock and writes it to block 0.
int nx_write_block0(nx_t* nx);
