// The common header of every on-disk object, its type word and the object type codes.
//
// Every block (or run of blocks) the container stores starts with a 32-byte obj_phys,
// little-endian: a Fletcher-64 checksum of bytes 8 to the end of the object, the object
// identifier, the transaction that wrote this version, the type word and the subtype.
// The object body follows at offset 32. The struct below is the exact byte layout on a
// little-endian host.
//
// The type word carries the object type code in its low 16 bits and the storage kind and
// flags in its high 16 bits; the same word is the in-memory type-and-flags word of an
// object handle and the type argument of creation and lookup calls.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t oid_t;    // object identifier
typedef uint64_t xid_t;    // transaction identifier
typedef uint64_t paddr_t;  // physical block address

typedef struct obj_phys {
  uint64_t o_cksum;    // 0: Fletcher-64 check words over bytes 8 .. size - 1
  oid_t o_oid;         // 8
  xid_t o_xid;         // 16
  uint32_t o_type;     // 24: type code (low 16 bits) | storage kind and flags (high 16)
  uint32_t o_subtype;  // 28: for trees, the kind of tree (an object type code)
} obj_phys;

#define OBJ_PHYS_SIZE 32u
#define OBJ_DEFAULT_PHYS_SIZE 4096u

// Storage kind and flags (high 16 bits of the type word).
#define OBJ_VIRTUAL 0x00000000u        // oid translated through an object map
#define OBJ_EPHEMERAL 0x80000000u      // kept in memory, written with every checkpoint
#define OBJ_PHYSICAL 0x40000000u       // oid is the block address
#define OBJ_NOHEADER 0x20000000u       // blocks carry no obj_phys and no checksum
#define OBJ_ENCRYPTED 0x10000000u      // read and written through a volume crypto context
#define OBJ_NONPERSISTENT 0x08000000u  // ephemeral, never written to disk

#define OBJ_STORAGETYPE_MASK 0xc0000000u
#define OBJ_TYPE_MASK 0x0000ffffu
#define OBJ_TYPE_FLAGS_MASK 0xffff0000u

// Object type codes (low 16 bits of o_type; also the o_subtype of trees). Code 10 and
// codes above 19 are not defined.
#define OBJ_TYPE_INVALID 0u
#define OBJ_TYPE_NX_SUPERBLOCK 1u
#define OBJ_TYPE_BTREE 2u
#define OBJ_TYPE_BTREE_NODE 3u
#define OBJ_TYPE_MTREE 4u
#define OBJ_TYPE_SPACEMAN 5u
#define OBJ_TYPE_SPACEMAN_CAB 6u
#define OBJ_TYPE_SPACEMAN_CIB 7u
#define OBJ_TYPE_SPACEMAN_IP_BITMAP 8u
#define OBJ_TYPE_SPACEMAN_FREE_QUEUE 9u
#define OBJ_TYPE_OMAP 11u
#define OBJ_TYPE_CHECKPOINT_MAP 12u
#define OBJ_TYPE_FS 13u
#define OBJ_TYPE_FS_ROOT_TREE 14u
#define OBJ_TYPE_EXTENTREF_TREE 15u
#define OBJ_TYPE_SNAP_META_TREE 16u
#define OBJ_TYPE_NX_REAPER 17u
#define OBJ_TYPE_NX_REAP_LIST 18u
#define OBJ_TYPE_OMAP_SNAPSHOT 19u

// The type code of a type word.
static inline uint32_t obj_type_code(uint32_t type_word) { return type_word & OBJ_TYPE_MASK; }

// True when the flags of a type word form a valid combination: OBJ_EPHEMERAL together
// with OBJ_PHYSICAL is invalid, and so is OBJ_NONPERSISTENT without OBJ_EPHEMERAL.
// Creation and lookup calls fail with 22 (EINVAL) when this is false.
static inline bool obj_type_flags_valid(uint32_t type_word) {
  if ((type_word & OBJ_EPHEMERAL) && (type_word & OBJ_PHYSICAL)) return false;
  if ((type_word & OBJ_NONPERSISTENT) && !(type_word & OBJ_EPHEMERAL)) return false;
  return true;
}

// True when the type code (low 16 bits) is one of 1, 4, 5, 11, 13: the objects that a
// checkpoint write or load must visit.
bool obj_type_checkpoint_traversable(uint32_t type);

// True when the tree type word has OBJ_EPHEMERAL set, else as
// obj_type_checkpoint_traversable.
bool tree_type_is_checkpoint_traversable(uint32_t tree_type);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(obj_phys) == 32, "obj_phys is 32 bytes");
#endif
