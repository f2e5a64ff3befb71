// The object-type descriptor table.
//
// One row per object kind tells the object cache how to create, open, close and reap
// objects of that kind: {type, subtype 0, default physical size 4096, in-memory size,
// init, open, close, reap}. The table holds rows for types 1 (container superblock),
// 3 (B-tree node; also answers type 2), 4 (mtree), 5 (space manager), 6 (CAB), 7 (CIB),
// 11 (object map), 13 (volume), 17 (reaper) and 18 (reap list).
//
// The operations belong to the modules that own each kind. Each such module fills its row
// once, before any container is formatted or mounted, with obj_type_desc_register; a row
// that was not filled has in-memory size 0 and no functions. Registration and lookup are
// safe from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "container/layout/obj_phys.h"

#ifdef __cplusplus
extern "C" {
#endif

// The in-memory handle of one cached object; defined by the object cache.
typedef struct obj obj_t;

// Formats the on-disk body of a newly created object (creation only).
typedef int (*obj_init_fn)(void* obj_buf, uint32_t phys_size, void* params);
// Builds the kind's in-memory state from the on-disk object (after creation and every read).
typedef int (*obj_open_fn)(obj_t* obj, void* params);
// Releases the kind's in-memory state when the handle is destroyed.
typedef int (*obj_close_fn)(obj_t* obj);
// One deferred-deletion step: reap flag bit 0 = final call, bit 1 = cleanup. Returns 0
// when finished, 36 (EINPROGRESS) to be called again with the same state, else an error.
typedef int (*obj_reap_fn)(obj_t* obj, uint32_t reap_flags, void* state, uint32_t state_size,
                           xid_t xid);

typedef struct obj_type_desc {
  uint32_t otd_type;          // object type code, no flag bits
  uint32_t otd_subtype;       // default subtype: 0
  uint32_t otd_default_size;  // physical size used when a call passes size 0: 4096
  uint32_t otd_mem_size;      // sizeof(obj_t) plus the kind's own state
  obj_init_fn otd_init;
  obj_open_fn otd_open;
  obj_close_fn otd_close;
  obj_reap_fn otd_reap;
} obj_type_desc;

// Copies the row for the low 16 bits of type_word into *desc and returns 0. Type 2 yields
// the type-3 row with its type field set to 2. Types 1, 3, 4, 5, 11, 13, 17 and 18 yield
// their rows; every other code (6 and 7 included) returns 22 and writes nothing. On
// success, when flags is non-NULL, *flags is ORed with the high 16 bits of type_word and
// of the row's type field.
int obj_type_desc_lookup(uint32_t type_word, uint32_t* flags, obj_type_desc* desc);

// Direct access to a row of the table, 6 and 7 included (the space manager uses those two
// rows itself): copies the row of the given type code into *desc and returns 0, or 22 when
// the table has no row for the code.
int obj_type_desc_get_row(uint32_t type, obj_type_desc* desc);

// Fills the row whose type equals row->otd_type with row's in-memory size and functions
// (type, subtype and default size of the table stay as they are). Returns 0, or 22 when
// the table has no such row, or when the in-memory size is 0.
int obj_type_desc_register(const obj_type_desc* row);

#ifdef __cplusplus
}
#endif
