// The record conversion handlers of velkmigrate (catalog, attributes, extents overflow).
// Each counts the record as done, converts it inside its own transaction and returns 0 or
// an error that ends the scan.
#pragma once

#include "container-tools/convert/hfs_reader.h"
#include "container-tools/convert/velkmigrate.h"

struct velk_t;

int conv_catalog_record(conv_ctx* c, hfs_slice* s, velk_t* v, const hfs_record& r);
int conv_attribute_record(conv_ctx* c, hfs_slice* s, velk_t* v, const hfs_record& r);
int conv_extent_record(conv_ctx* c, hfs_slice* s, velk_t* v, const hfs_record& r);
// Writes the deferred symbolic-link targets (sorted by offset, neighbouring targets read in
// one transfer) and empties the list; 0 or the fatal error.
int conv_flush_symlinks(conv_ctx* c, hfs_slice* s, velk_t* v);
// File extents and physical extents of up to `count` HFS Plus extents of one owner, from
// the fork's allocation block first_block on.
int conv_insert_extents(conv_ctx* c, hfs_slice* s, velk_t* v, const hfs_extent* ext, size_t count,
                        uint64_t owner, uint64_t first_block, bool data_fork, uint64_t xid);
