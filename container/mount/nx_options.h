// Container and volume option strings: the records the format and mount entry points take,
// and their parsers.
//
// An option string is comma-separated, as mount options are written. Every parser has one
// contract: called with a null string it resets its record to the defaults and returns null;
// called with a string it applies each option in order to the record as it stands and
// returns null when all were accepted, or a pointer into the caller's string at the first
// option it does not accept (options before it stay applied). Keywords are compared without
// regard to case. The mount parsers return an empty string ("") when the option machinery
// itself fails.
//
// Sizes ("fssize=", "fsreserve=", "fsquota=", "blocksize="): decimal digits, optionally
// followed by exactly one of K, M, G, T (either case) for 2^10 .. 2^40; nothing else.
#pragma once

#include <cstdint>

// Tree type words of the object-map options.
inline constexpr uint32_t NX_OPT_TREE_PHYS_BTREE = 0x40000002u;
inline constexpr uint32_t NX_OPT_TREE_EPH_BTREE = 0x80000002u;
inline constexpr uint32_t NX_OPT_TREE_PHYS_MTREE = 0x40000004u;

struct nx_format_options {
  uint8_t uuid[16];     // all zero: generate one
  uint32_t block_size;  // 0: let nx_format choose
  uint32_t omap_type;   // tree type word of the container object map
};

struct velk_format_options {
  uint8_t uuid[16];
  uint64_t reserve;
  uint64_t quota;
  uint32_t omap_type;
  uint32_t fstree_type;
  uint32_t extentref_type;
  uint32_t snapmeta_type;
  uint32_t index;  // all ones: any free slot
  uint16_t flags;  // 0x1 encrypted, 0x2 effaceable, 0x4 case-insensitive
  uint16_t role;
  char name[256];
};

// nx_mount_options flags.
inline constexpr uint8_t NX_MOUNT_SKIP_SANITY = 0x1;
inline constexpr uint8_t NX_MOUNT_DEV_INITIALISED = 0x2;  // set by callers only
inline constexpr uint8_t NX_MOUNT_DEMO = 0x4;
// Mount flag bit 0: read-only.
inline constexpr uint32_t NX_MNT_RDONLY = 0x1;

struct nx_mount_options {
  uint32_t mount_flags;
  int32_t checkpoint_index;  // -1: the newest valid checkpoint
  uint8_t flags;
};

struct velk_mount_options {
  uint32_t mount_flags;
  uint32_t flags2;
};

const char* nx_format_options_parse(const char* s, nx_format_options* o);
const char* velk_format_options_parse(const char* s, velk_format_options* o);
const char* nx_mount_options_parse(const char* s, nx_mount_options* o);
const char* velk_mount_options_parse(const char* s, velk_mount_options* o);

typedef const char* (*nx_options_parse_fn)(const char* s, void* record);
// Hands one mixed string to a container and a volume parser; returns the first option that
// neither accepts, or null.
const char* nx_or_velk_options_parse(const char* s, nx_options_parse_fn nx_parse, void* nx_rec,
                                     nx_options_parse_fn velk_parse, void* velk_rec);
// Adapters of the four parsers to nx_options_parse_fn.
const char* nx_format_options_parse_any(const char* s, void* r);
const char* velk_format_options_parse_any(const char* s, void* r);
const char* nx_mount_options_parse_any(const char* s, void* r);
const char* velk_mount_options_parse_any(const char* s, void* r);

// The size syntax above; false when invalid (or beyond 64 bits).
bool nx_option_size_parse(const char* s, uint32_t len, uint64_t* out);
