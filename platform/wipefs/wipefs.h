// The device-signature wipe: erases the magic strings of every file system, RAID member and
// partition table that the block-id library recognises on a descriptor, so that nothing
// takes the device for what it held before.
#pragma once

#include <cstdint>

struct wipefs_ctx;

// A wipe handle for an open read-write descriptor (flags: none defined, pass 0). Returns 0
// or an ORV_E* error.
int wipefs_alloc(int fd, uint32_t flags, wipefs_ctx** out);
// The same for the bytes [offset, offset + length) of the descriptor only (a partition inside
// a whole disk): signatures are looked for and erased in that range and nowhere else. A
// length of 0 reaches to the end of the descriptor.
int wipefs_alloc_range(int fd, uint64_t offset, uint64_t length, uint32_t flags, wipefs_ctx** out);
// Erases every signature found. Returns 0 or an ORV_E* error.
int wipefs_wipe(wipefs_ctx* ctx);
void wipefs_free(wipefs_ctx** ctx);
