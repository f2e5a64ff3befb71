// The source check of velkmigrate: before anything is written, every HFS Plus slice is read
// once more as a whole and refused when a converted container could not describe it.
//
// The check collects every extent that the volume's records claim (the volume header and
// its alternate, the special files of the header, the data and resource forks of catalog
// file records, the extents-overflow records, and the fork and extent records of
// attributes) and refuses the slice when
//   - an extent reaches past the volume's last allocation block, covers a block that the
//     allocation file lists as free, or overlaps another extent;
//   - a fork's extents do not add up to its block count, its overflow records do not follow
//     on from its first eight extents, or its logical size is larger than its blocks;
//   - an overflow record belongs to no fork that the catalog or the header declares;
//   - a catalog record has an unknown type, is too short for its type, has a name that does
//     not convert, repeats another record's file number or name, names a parent that is no
//     folder, is a folder whose item count differs from its children, or is a file to be
//     converted whose mode names no file type;
//   - an attribute record has an unknown type, is too short, or has a name that is too long
//     or does not convert;
//   - an extents-overflow record has a bad key or fork type.
// The bitmap is read in pieces of 1 MiB, so memory grows with the records, not the volume.
//
// Result: 0, with the claimed blocks left in the slice's `claimed` runs (the freeing phase
// frees what the allocation file lists as used beyond them), or the fatal failure (location
// 138, error 92) after a message that names the slice, the record and the rule.
#pragma once

#include "container-tools/convert/hfs_reader.h"
#include "container-tools/convert/velkmigrate.h"

inline constexpr int kConvDamagedSourceLocation = 138;

int conv_validate_slice(conv_ctx* c, hfs_slice& s);
