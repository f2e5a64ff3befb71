/*
 * Implements the type operations of the container object: init fills a new superblock, open sets
 * up the nx_t around it, and close releases the lock that open created. Registration puts them
 * into the type table.
 */
#include "container/core/nx.h"

#include <cstring>

#include "container/core/named_lock.h"
#include "container/core/obj_type_desc.h"
#include "platform/base/errors.h"

int nx_obj_init(void* buf, uint32_t, void* params) {
  auto* sb = static_cast<nx_superblock*>(buf);
  auto* p = static_cast<const nx_create_params*>(params);
  // Without parameters the buffer keeps its contents.
  if (!p) return 0;
  sb->nx_block_size = p->block_size;
  sb->nx_block_count = p->block_count;
  sb->nx_magic = NX_MAGIC;
  sb->nx_flags = 0;
  sb->nx_features = 0;
  sb->nx_readonly_compatible_features = 0;
  sb->nx_incompatible_features = NX_INCOMPAT_KNOWN;
  sb->nx_next_oid = NX_MINIMUM_NEXT_OID;
  sb->nx_next_xid = p->xid;
  memcpy(sb->nx_uuid, p->uuid, sizeof(sb->nx_uuid));
  return 0;
}

int nx_obj_open(obj_t* o, void* params) {
  nx_t* nx = obj_nx(o);
  auto* p = static_cast<const nx_create_params*>(params);
  // nx_sb aliases the object's buffer, so edits through it change that buffer.
  nx->nx_sb = static_cast<nx_superblock*>(o->o_buf);
  if (p) {
    nx->nx_dev_block_size = p->dev_block_size;
    // With 4096-byte container blocks on a 512-byte device the ratio is 8. An unknown device size
    // of 0 gives 0 instead of a division by zero.
    nx->nx_block_ratio = p->dev_block_size ? nx->nx_sb->nx_block_size / p->dev_block_size : 0;
    nx->nx_dev = p->dev;
    nx->nx_readonly = p->readonly;
    nx->nx_untrusted = p->untrusted;
    nx->nx_demo = p->demo;
  }
  nx->nx_cache = o->o_cache;
  return named_mutex_init(&nx->nx_omap_lock, "nx-omap-lock");
}

int nx_obj_close(obj_t* o) {
  named_mutex_destroy(&obj_nx(o)->nx_omap_lock);
  return 0;
}

void nx_obj_register_type() {
  obj_type_desc row{};
  row.otd_type = OBJ_TYPE_NX_SUPERBLOCK;
  row.otd_default_size = OBJ_DEFAULT_PHYS_SIZE;
  // The size must cover the whole nx_t, because obj_nx casts the obj_t at its head.
  row.otd_mem_size = sizeof(nx_t);
  row.otd_init = nx_obj_init;
  row.otd_open = nx_obj_open;
  row.otd_close = nx_obj_close;
  obj_type_desc_register(&row);
}

int nx_write_block0(nx_t* nx) {
  const uint32_t bs = nx_block_size(nx);
  // The checksum is stored in the buffer itself, so it must precede the write.
  nx_checksum_set_phys(nx, nx->nx_sb, bs);
  return dev_write(nx->nx_dev, 0, 1, nx->nx_sb, nullptr);
}
