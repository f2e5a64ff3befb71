// Building and checking space-manager objects, CABs and CIBs, and the IP bitmap pool list.
//
// spaceman_phys_init fills a new space-manager object from a geometry: sizes, both devices
// fully free, the IP fields, the free-queue node limits, the array offsets and an IP bitmap
// pool list that holds every pool block in order. The caller gives a zeroed buffer of at
// least geometry.sm_size bytes.
//
// spaceman_phys_check is the open check of a space manager read from disk or just created:
// it compares the stored object with the geometry its own sizes give and with the container
// superblock; every mismatch is corruption (92, through nx_corruption_detected). A failing
// geometry is returned as is. With `formatting` the block-count and placement tests that
// need a finished superblock are skipped.
//
// spaceman_cab_check / spaceman_cib_check validate one CAB or CIB for the device and index
// it was read for (92 on any difference).
//
// spaceman_ip_bm_block_alloc / _free keep the singly linked list of free IP bitmap pool
// blocks (head, tail, next array). alloc: 28 when the list is empty, 92 when the head is out
// of range. free: 22 when the block is outside the pool, 92 when the tail is out of range.
// Callers hold the IP lock.
#pragma once

#include <cstdint>

#include "container/core/nx_superblock.h"
#include "container/layout/spaceman_phys.h"
#include "container/space/manager/spaceman_geometry.h"

// Byte offsets of the variable arrays for a geometry.
struct spaceman_offsets {
  uint32_t xid, index, free_next, addr[2], end;
};
spaceman_offsets spaceman_offsets_for(const spaceman_geometry& g);

int spaceman_phys_init(void* buf, uint32_t size, const spaceman_geometry& g);

int spaceman_phys_check(const spaceman_phys* sm, uint32_t size, const nx_superblock* nx,
                        bool formatting);

// Expected entry counts of a CAB / CIB at an index of a device.
uint32_t spaceman_cab_expected_count(const spaceman_phys* sm, uint32_t dev, uint32_t index);
uint32_t spaceman_cib_expected_count(const spaceman_phys* sm, uint32_t dev, uint32_t index);
int spaceman_cab_check(const spaceman_phys* sm, uint32_t dev, uint32_t index, const void* buf,
                       uint32_t size);
int spaceman_cib_check(const spaceman_phys* sm, uint32_t dev, uint32_t index, const void* buf,
                       uint32_t size);

int spaceman_ip_bm_block_alloc(spaceman_phys* sm, uint64_t* out_block);
int spaceman_ip_bm_block_free(spaceman_phys* sm, uint64_t block);
