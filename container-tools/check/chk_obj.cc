// Object resolution and the validating object reader; the repair question helper.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "container-tools/check/cached_dev.h"
#include "container-tools/check/chk.h"
#include "container-tools/check/chk_log.h"
#include "container-tools/check/fsck_messages.h"
#include "container/core/fletcher64.h"
#include "container/layout/omap_phys.h"
#include "container/omap/omap.h"
#include "platform/base/errors.h"

// Handed to dev_read and dev_write for file system root tree objects only; all other objects are
// transferred with a null context.
crypto_hash_entry* chk_crypto_ctx = nullptr;

// Formats the question and returns 1 only for a clear yes; any other result of msgAskYesNo counts
// as no. Text beyond 1023 characters is cut off. The finished text is passed through "%s", so a
// percent sign in it is not read as a format again.
int chk_ask(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  return msgAskYesNo(fsck_msg_ctx, "%s", text) == 1 ? 1 : 0;
}

// Sets the mode in both the options and the message context, because chk_ask asks through the
// context and never looks at opts. With null opts the context is still switched.
void chk_answer_no_from_now(checker_options* opts) {
  if (opts) opts->answer_mode = fsckAnswerNo;
  msgSetAnswerMode(fsck_msg_ctx, fsckAnswerNo);
}

// Gives a short label for log messages. The subtype matters only for tree nodes and the types
// labelled mt, where it tells which tree the object belongs to. The result is a string literal and
// must not be freed.
const char* obj_type_short_name(uint16_t type, uint32_t subtype) {
  switch (type) {
    case 1:
      return "nx";
    case 2:
    case 3:
      switch (subtype) {
        case 11:
          return "om: btn";
        case 14:
          return "velk_root: btn";
        case 15:
          return "velk_extentref: btn";
        case 16:
          return "velk_snap_meta: btn";
        default:
          return "btn";
      }
    case 4:
      switch (subtype) {
        case 11:
          return "om: mt";
        case 14:
          return "velk_root: mt";
        case 15:
          return "velk_extentref: mt";
        case 16:
          return "velk_snap_meta: mt";
        default:
          return "mt";
      }
    case 5:
      return "sm";
    case 6:
      return "cab";
    case 7:
      return "cib";
    case 8:
      return "sm_ip";
    case 11:
      return "om";
    case 12:
      return "cpm";
    case 13:
      return "velk";
    case 17:
      return "nr";
    case 18:
      return "nrl";
    case 19:
      return "oms";
    default:
      return "?";
  }
}

// Looks up an ephemeral object in the maps of the current checkpoint. It returns ORV_ENOENT if no
// map lists the oid and ORV_EILSEQ if a map block or the entry has the wrong type. paddr and size
// are set only on success and come straight from the disk, so the caller has to check their range.
int _xp_get_obj_addr_and_size(dev_handle_t* dev, const nx_superblock* nx, uint64_t oid,
                              uint32_t type_flags, uint32_t type, uint64_t* paddr, uint32_t* size) {
  const uint32_t bs = nx->nx_block_size;
  if (nx->nx_xp_desc_len <= 1 || nx->nx_xp_desc_blocks == 0) return ORV_ENOENT;
  auto* buf = static_cast<uint8_t*>(calloc(1, bs));
  if (!buf) return ORV_ENOMEM;
  uint32_t dev_blocks = bs / dev_block_size(dev);
  (void)dev_blocks;
  const uint32_t cap = checkpoint_map_capacity(bs);
  int result = ORV_ENOENT;
  // The search goes on only while the result is still ORV_ENOENT, so a hit or any other error ends
  // it. The last descriptor block is left out because it holds the superblock.
  for (uint32_t i = 0; i + 1 < nx->nx_xp_desc_len && result == ORV_ENOENT; i++) {
    uint64_t a = nx->nx_xp_desc_base + (uint64_t(nx->nx_xp_desc_index) + i) % nx->nx_xp_desc_blocks;
    int err = dev_read(dev, a, 1, buf, nullptr);
    if (err) {
      result = err;
      break;
    }
    auto* m = reinterpret_cast<checkpoint_map*>(buf);
    if (m->cpm_o.o_type != CHECKPOINT_MAP_TYPE_WORD) {
      result = ORV_EILSEQ;
      break;
    }
    // Only the type of the map is tested here, so its count is cut to the capacity to keep the
    // loop inside the block.
    uint32_t n = m->cpm_count < cap ? m->cpm_count : cap;
    for (uint32_t j = 0; j < n; j++) {
      const checkpoint_mapping& e = m->cpm_map[j];
      if (e.cpm_oid != oid) continue;
      // The whole type word must match, flags included. A type of 0 accepts any entry with the
      // right oid.
      if (type != 0 && e.cpm_type != (type | type_flags | OBJ_EPHEMERAL)) {
        result = ORV_EILSEQ;
      } else {
        *paddr = e.cpm_paddr;
        *size = e.cpm_size;
        result = 0;
      }
      break;
    }
  }
  free(buf);
  return result;
}

// Splits a tree type word into its kind, while tree_type_storage gives its storage: 0x40000002 is
// a physical B-tree and plain 2 a virtual one. An unknown word gives 0 here but OBJ_VIRTUAL there,
// so only this result reveals it.
uint32_t tree_type_obj_type(uint32_t w) {
  if (w == 2 || w == 0x40000002u) return OBJ_TYPE_BTREE;
  if (w == 4 || w == 0x40000004u) return OBJ_TYPE_MTREE;
  return 0;
}
uint32_t tree_type_storage(uint32_t w) {
  return (w == 0x40000002u || w == 0x40000004u) ? OBJ_PHYSICAL : OBJ_VIRTUAL;
}

// Resolves a virtual oid at a given xid through the volume's object map, or through the
// container's if vsb is null. The map object itself is read as physical, which needs no object
// map, so the mutual calls with read_and_validate_obj come to an end. A map that cannot be read is
// reported as ORV_ENOENT.
int _omap_get_obj_addr_and_size(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                                uint64_t oid, uint64_t xid, uint64_t* paddr, uint32_t* size) {
  uint64_t om_oid = vsb ? vsb->velk_omap_oid : nx->nx_omap_oid;
  auto* om = static_cast<omap_phys*>(read_and_validate_obj(
      dev, nx, nullptr, OBJ_PHYSICAL, om_oid, 0, 0, OBJ_TYPE_OMAP, 0, nullptr, nullptr, 0, 0));
  if (!om) return ORV_ENOENT;
  uint32_t tt = om->om_tree_type;
  uint32_t storage = OBJ_VIRTUAL, kind = 0;
  if (tt == 0x40000002u || tt == 0x40000004u) storage = OBJ_PHYSICAL;
  if (tt == 0x80000002u || tt == 0x80000004u) storage = OBJ_EPHEMERAL;
  if (tt == 0x40000002u || tt == 0x80000002u) kind = 2;
  if (tt == 0x40000004u || tt == 0x80000004u) kind = 4;
  tree_desc d;
  tree_desc_init_from_type(&d, storage, kind, OBJ_TYPE_OMAP, nx->nx_block_size, 16, 16,
                           om->om_tree_oid, omap_key_cmp);
  free(om);
  omap_key k{oid, xid};
  omap_val v{};
  uint32_t klen = 16, vlen = 16;
  int err = validated_lookup(dev, nx, nullptr, &d, 0, -1, &k, &klen, 16, &v, &vlen);
  if (err) return err;
  // The key is compared again after the lookup, so an entry of another object counts as not found.
  // So does a mapping marked deleted or a value that is not 16 bytes long.
  if (k.ok_oid != oid || (v.ov_flags & OV_DELETED) || vlen != 16) return ORV_ENOENT;
  *paddr = v.ov_paddr;
  *size = v.ov_size;
  return 0;
}

namespace {

// Compares the header with what the reference to the object promised. The xid may not exceed that
// of the chosen checkpoint, since anything newer is not part of it.
bool HeaderChecks(const obj_phys* o, const nx_superblock* nx, uint64_t oid, uint32_t storage,
                  uint32_t exp_flags, uint32_t exp_type, uint32_t exp_subtype, const char* name) {
  bool ok = true;
  if (o->o_oid != oid) {
    chk_error("%s: invalid o_oid (0x%llx)\n", name, (unsigned long long)o->o_oid);
    return false;
  }
  if (o->o_xid < 1 || o->o_xid > nx->nx_o.o_xid) {
    chk_error("(oid 0x%llx) %s: invalid o_xid (0x%llx)\n", (unsigned long long)oid, name,
              (unsigned long long)o->o_xid);
    return false;
  }
  if ((o->o_type & OBJ_TYPE_MASK) != exp_type) ok = false;
  if ((o->o_type & OBJ_STORAGETYPE_MASK) != storage) ok = false;
  // The mask keeps bits 16 to 29, the flags between the type and the storage bits. They must match
  // exactly, so an unexpected flag fails just like a missing one.
  if ((o->o_type & 0x3fff0000u) != exp_flags) ok = false;
  if (!ok) {
    chk_error("(oid 0x%llx) %s: invalid o_type (0x%x)\n", (unsigned long long)oid, name, o->o_type);
    return false;
  }
  if (o->o_subtype != exp_subtype) {
    chk_error("(oid 0x%llx) %s: invalid o_subtype (%u)\n", (unsigned long long)oid, name,
              o->o_subtype);
    return false;
  }
  return true;
}

}  // namespace

// Turns an oid into a checked copy of the object: it finds the address by storage class, tests the
// range, reads, verifies checksum and header, and optionally records the blocks. The caller must
// free the buffer. Failure gives nullptr without an error code, and out_paddr and out_size are
// then left untouched.
void* read_and_validate_obj(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                            uint32_t storage, uint64_t oid, uint64_t xid, uint32_t exp_flags,
                            uint32_t exp_type, uint32_t exp_subtype, uint64_t* out_paddr,
                            uint32_t* out_size, int record, uint32_t owner_tag) {
  chk_progress_object();
  const char* name = obj_type_short_name(static_cast<uint16_t>(exp_type), exp_subtype);
  const uint32_t bs = nx->nx_block_size;
  const unsigned long long uoid = oid;
  uint64_t paddr = 0;
  uint32_t size = 0;
  if (bs == 0) return nullptr;
  if (storage == OBJ_PHYSICAL) {
    // For a physical object the oid is the block address. Block 0 is excluded, and the object is
    // always one block long.
    if (oid < 1 || oid > nx->nx_block_count - 1) {
      chk_error("(oid 0x%llx) %s: invalid object address (0x%llx)\n", uoid, name, uoid);
      return nullptr;
    }
    paddr = oid;
    size = bs;
  } else {
    const bool eph = storage == OBJ_EPHEMERAL;
    int err = eph ? _xp_get_obj_addr_and_size(dev, nx, oid, exp_flags, exp_type, &paddr, &size)
                  : _omap_get_obj_addr_and_size(dev, nx, vsb, oid, xid, &paddr, &size);
    if (err) {
      if (eph) {
        chk_error("(oid 0x%llx) %s: _xp_get_obj_addr_and_size(0x%llx): %s\n", uoid, name, uoid,
                  orv_strerror(err));
      } else {
        chk_error("(oid 0x%llx) %s: _omap_get_obj_addr_and_size(0x%llx, 0x%llx): %s\n", uoid, name,
                  uoid, (unsigned long long)xid, orv_strerror(err));
      }
      return nullptr;
    }
    // No object of a container is larger than CHK_MAX_OBJECT_BYTES: a larger claim is damage,
    // never an allocation.
    if (size == 0 || size % bs != 0 || size / bs > nx->nx_block_count ||
        size > CHK_MAX_OBJECT_BYTES) {
      chk_error(eph ? "(oid 0x%llx) %s: invalid cpm_size (0x%x)\n"
                    : "(oid 0x%llx) %s: invalid ov_size (0x%x)\n",
                uoid, name, size);
      return nullptr;
    }
    uint64_t n = size / bs;
    // paddr is tested against the count first, so the subtraction cannot wrap. In a container of
    // 1000 blocks, 2 blocks at 998 are accepted and 3 are not.
    if (paddr < 1 || paddr > nx->nx_block_count || n > nx->nx_block_count - paddr) {
      chk_error(eph ? "(oid 0x%llx) %s: invalid cpm_paddr (0x%llx)\n"
                    : "(oid 0x%llx) %s: invalid ov_paddr (0x%llx)\n",
                uoid, name, (unsigned long long)paddr);
      return nullptr;
    }
  }
  const uint32_t n = size / bs;
  auto* buf = static_cast<uint8_t*>(calloc(1, size));
  if (!buf) {
    chk_error("(oid 0x%llx) %s: malloc(%u)\n", uoid, name, size);
    return nullptr;
  }
  crypto_hash_entry* crypto = exp_subtype == OBJ_TYPE_FS_ROOT_TREE ? chk_crypto_ctx : nullptr;
  int err = dev_read(dev, paddr, n, buf, crypto);
  if (err) {
    chk_error("(oid 0x%llx) %s: dev_read(%llu, %u): %s\n", uoid, name, (unsigned long long)paddr, n,
              orv_strerror(err));
    free(buf);
    return nullptr;
  }
  // In a volume not marked unencrypted, the root tree nodes must carry the encrypted flag, so it
  // joins the flags that HeaderChecks compares.
  if (exp_subtype == OBJ_TYPE_FS_ROOT_TREE && vsb && !(vsb->velk_fs_flags & VELK_FS_UNENCRYPTED)) {
    exp_flags |= OBJ_ENCRYPTED;
  }
  // Objects without a header have neither checksum nor identity to test, so they are returned as
  // read.
  if (!(exp_flags & OBJ_NOHEADER)) {
    auto* o = reinterpret_cast<obj_phys*>(buf);
    bool fix = false;
    if (size < 8 || fletcher64_verify(buf, buf + 8, size - 8, 0) != 0) {
      chk_error("(oid 0x%llx) %s: invalid o_cksum (0x%llx)\n", uoid, name,
                (unsigned long long)o->o_cksum);
      // Declining the repair drops the object. Accepting corrects only the buffer for now, and the
      // header checks still have to pass.
      if (!chk_ask("Fix object checksum (block %llu)? ", (unsigned long long)paddr)) {
        free(buf);
        return nullptr;
      }
      obj_checksum_set_phys(buf, buf + 8, size - 8, 0);
      fix = true;
    }
    if (!HeaderChecks(o, nx, oid, storage, exp_flags, exp_type, exp_subtype, name)) {
      free(buf);
      return nullptr;
    }
    // A corrected checksum is written only for an object whose header is sound.
    if (fix) {
      err = dev_write(dev, paddr, n, buf, crypto);
      if (err) {
        chk_error("(oid 0x%llx) %s: dev_write(%llu, %u): %s\n", uoid, name,
                  (unsigned long long)paddr, n, orv_strerror(err));
        free(buf);
        return nullptr;
      }
    }
  }
  // Virtual objects are not recorded here, even if record is set.
  if (storage != OBJ_VIRTUAL && record) {
    err = space_verify_record_extent(paddr, n, oid, exp_type, exp_subtype, owner_tag);
    if (err == ORV_EEXIST) {
      chk_error("(oid 0x%llx) %s: object range(%lld, %u) overlaps with existing object on disk\n",
                uoid, name, (long long)paddr, n);
    }
    // Any recording error rejects the object, so a block range already claimed is not used a
    // second time.
    if (err) {
      free(buf);
      return nullptr;
    }
  }
  if (out_paddr) *out_paddr = paddr;
  if (out_size) *out_size = size;
  return buf;
}

// Updates the checksum inside the caller's buffer and then writes it. size must be at least 8 and
// a multiple of the block size, since only whole blocks are written. The subtype selects the same
// crypto context that read_and_validate_obj uses, so a root tree node goes back the way it was
// read.
int write_obj_with_checksum(dev_handle_t* dev, const nx_superblock* nx, void* obj, uint32_t subtype,
                            uint64_t paddr, uint32_t size) {
  auto* b = static_cast<uint8_t*>(obj);
  obj_checksum_set_phys(b, b + 8, size - 8, 0);
  uint32_t n = size / nx->nx_block_size;
  int err =
      dev_write(dev, paddr, n, b, subtype == OBJ_TYPE_FS_ROOT_TREE ? chk_crypto_ctx : nullptr);
  if (err) {
    chk_error("%s : dev_write(%llu, %u) %p", orv_strerror(err), (unsigned long long)paddr, n,
              static_cast<void*>(dev));
  }
  return err;
}
