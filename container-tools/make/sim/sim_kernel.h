// Internals shared by the vnode cache (sim_vfs.cc), the system-call layer (sim_sys.cc) and
// the root file system: the vnode, mount and type records and the calls on them that take
// the cache lock "vnlock" themselves unless their name ends in _locked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "container-tools/make/sim/sim_vfs.h"

struct sim_nspace;

struct sim_vnode {
  uint64_t vnid;
  sim_nspace* mount;    // none while free
  sim_nspace* mounted;  // the mount on this vnode, when it is a mount point
  char remove;
  char busy;
  char list;  // 0 free, 1 unused, 2 in use
  sim_vnode* mprev;
  sim_vnode* mnext;
  sim_vnode* lprev;
  sim_vnode* lnext;
  int32_t rcnt;
  void* data;
};

struct sim_fstype {
  int slot;
  char fixed;
  char name[32];
  int rcnt;
  sim_vnode_ops ops;
};

struct sim_nspace {
  uint64_t nsid;
  uint64_t dev;
  uint64_t ino;
  sim_fstype* fs;
  sim_vnode* vhead;
  sim_vnode* vtail;
  void* data;
  sim_vnode* root;
  sim_vnode* covered;
  sim_nspace* prev;
  sim_nspace* next;
  char unmounting;
};

namespace simk {

constexpr uint32_t kConfigWord = 0x12200000;
constexpr uint32_t kVnodes = kConfigWord >> 15;             // 9280
constexpr uint32_t kUnusedKept = kConfigWord >> 17;         // 2320
constexpr uint32_t kMountSlots = kConfigWord >> 17;         // 2320
constexpr uint32_t kFsTypeSlots = kConfigWord >> 18;        // 1160
constexpr uint32_t kKernelDescriptors = kConfigWord >> 15;  // 9280
constexpr int kMaxLinksPerWalk = 16;
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxName = 255;

std::mutex& vnlock();
sim_vnode* root_vnode();
sim_nspace* mount_list();

// Adds a reference to a vnode that is already referenced or cached (lock held).
void ref_locked(sim_vnode* v);
// Drops a reference (lock held); the lock may be released and taken again inside.
void release_locked(std::unique_lock<std::mutex>& lk, sim_vnode* v, char reenter);
void release(sim_vnode* v, char reenter);
sim_vnode* lookup_locked(uint64_t nsid, uint64_t vnid);
void set_errno(int err);

// Normalises a path argument into out: 2 for an empty path, 63 for one of 1024 characters or
// more or with a component above 255; a trailing "/" gets "." appended.
int normalize_path(const char* path, std::string* out);

// The path walk: a referenced vnode for path (normalised here), following a symbolic link in
// the last component when follow is set.
int walk_path(bool kernel, int dirfd, const char* path, bool follow, sim_vnode** out);

// The descriptor-table half, made by sim_init.
void init_descriptors();
// The root file system's operation table.
const sim_vnode_ops* rootfs_ops();

}  // namespace simk
