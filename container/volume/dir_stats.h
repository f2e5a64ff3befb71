// Directory sizes: a directory that maintains its size (an origin) owns a DirSize record with
// the entry count and the allocated bytes of its whole hierarchy; every object below carries
// the record's key (extended field 10) so that size changes reach it directly. An origin
// below another origin chains its record to the upper one. Also the work list of the
// directory walks: pairs of ids taken last in, first out.
//
// Errors: 22 not a directory, or a sub-directory that cannot be loaded while sizes are
// computed; 12 a work list that cannot grow (the walk stops); record errors as they come.
#pragma once

#include <cstdint>

#include "container/volume/fs_records.h"

struct velk_t;

// A work list holds at most this many pairs; beyond it a push fails with 12.
inline constexpr int WORKLIST_MAX = 1 << 22;

struct worklist {
  int count;
  int capacity;
  uint64_t (*items)[2];
};

int worklist_push(worklist* wl, uint64_t a, uint64_t b);
bool worklist_pop(worklist* wl, uint64_t* a, uint64_t* b);
void worklist_free(worklist* wl);

int set_maintain_dir_size(velk_t* velk, jobj_inode* dir);
int fs_calculate_dir_size(velk_t* velk, jobj_inode* dir, uint64_t* out_total, uint64_t* out_count);
int get_dir_size(velk_t* velk, jobj_inode* dir, uint64_t* total, uint64_t* count, worklist* wl);
int fs_adjust_dir_stat_keys(velk_t* velk, jobj_inode* dir, uint64_t key);
// A data size as directory sizes count it: alloced_size minus the sparse bytes.
uint64_t inode_counted_size(const jobj_inode* inode);
