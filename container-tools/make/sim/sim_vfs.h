// The simulated kernel: a user-space virtual file system layer, so that file-system code
// written against kernel-style interfaces (vnodes named by 64-bit numbers, a table of
// operations per file-system type, mounts) runs inside the process.
//
// sim_init() makes the vnode cache, the mount table, the file-system type table and the kernel
// descriptor table, and mounts the in-memory "rootfs" at "/". File systems call get_vnode,
// put_vnode, new_vnode and remove_vnode from their operations; everything else reaches them
// through the sys_* calls below.
//
// Results: P calls give 0 or a positive error number; N calls a count or a negative error
// number; E calls as N and they also set the thread's error number (sim_errno()). Error
// numbers are the platform's (platform/base/errors.h).
//
// Every operation of a file system is called without the cache lock held. Broken invariants
// (a reference count below zero, a failed write-back, no vnode left) end the process through
// sim_panic().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The stat record of the sys_* calls.
struct sim_stat {
  uint32_t st_dev;
  uint16_t st_mode;
  uint16_t st_nlink;
  uint64_t st_ino;
  uint32_t st_uid;
  uint32_t st_gid;
  uint32_t st_rdev;
  int64_t st_atime_sec, st_atime_nsec;
  int64_t st_mtime_sec, st_mtime_nsec;
  int64_t st_ctime_sec, st_ctime_nsec;
  int64_t st_birthtime_sec, st_birthtime_nsec;
  int64_t st_size;
  int64_t st_blocks;
  int32_t st_blksize;
};

// wstat mask bits.
enum : long {
  SIM_WSTAT_MODE = 1,
  SIM_WSTAT_UID = 2,
  SIM_WSTAT_GID = 4,
  SIM_WSTAT_SIZE = 8,
  SIM_WSTAT_ATIME = 16,
  SIM_WSTAT_MTIME = 32,
  SIM_WSTAT_CRTIME = 64,
};

// One directory entry in a readdir buffer; entries follow each other d_reclen bytes apart,
// so only the header and the name (with its NUL) need to lie inside the buffer.
struct sim_dirent {
  uint64_t d_ino;
  uint64_t d_seekoff;
  uint16_t d_reclen;
  uint16_t d_namlen;
  uint8_t d_type;
  char d_name[1024];
};

struct sim_fsinfo {
  uint64_t dev;
  uint64_t root;
  uint32_t flags;
  uint32_t block_size;
  uint32_t io_size;
  uint64_t total_blocks;
  uint64_t free_blocks;
  uint64_t total_nodes;
  uint64_t free_nodes;
  char device_name[128];
  char volume_name[32];
  char fsh_name[32];
};

// Open modes.
enum : int {
  SIM_O_RDONLY = 0,
  SIM_O_WRONLY = 1,
  SIM_O_RDWR = 2,
  SIM_O_ACCMODE = 3,
  SIM_O_APPEND = 8,
  SIM_O_CREAT = 0x200,
};

// The operations a file system supplies; an absent slot makes the calls that need it fail
// with 22. Each takes the mount's private data first. A "node" is the file system's own
// object for a vnode; "reenter" tells whether the call comes from inside one of the file
// system's own operations (set) or from the kernel on its own (clear).
struct sim_vnode_ops {
  int (*read_vnode)(void* ns, uint64_t vnid, char reenter, void** node);  // 0
  int (*write_vnode)(void* ns, void* node, char reenter);                 // 1
  int (*remove_vnode)(void* ns, void* node, char reenter);                // 2
  // Finds name in dir and takes a reference on it with get_vnode. When link is given and
  // the name is a symbolic link, *link receives a malloc'ed normalised copy of its target
  // instead and no reference is taken.
  int (*walk)(void* ns, void* dir, const char* name, char** link, uint64_t* vnid);  // 3
  int (*access)(void* ns, void* node, int mode);                                    // 4
  int (*create)(void* ns, void* dir, const char* name, int omode, int perms, uint64_t* vnid,
                void** cookie);                                               // 5
  int (*mkdir)(void* ns, void* dir, const char* name, int perms);             // 6
  int (*symlink)(void* ns, void* dir, const char* name, const char* target);  // 7
  int (*link)(void* ns, void* dir, const char* name, void* node);             // 8
  int (*rename)(void* ns, void* olddir, const char* oldname, void* newdir,
                const char* newname);                    // 9
  int (*unlink)(void* ns, void* dir, const char* name);  // 10
  int (*rmdir)(void* ns, void* dir, const char* name);   // 11
  // *len: in the buffer size, out the target's full length.
  int (*readlink)(void* ns, void* node, char* buf, size_t* len);  // 12
  int (*opendir)(void* ns, void* node, void** cookie);            // 13
  int (*closedir)(void* ns, void* node, void* cookie);            // 14
  int (*free_dircookie)(void* ns, void* node, void* cookie);      // 15
  int (*rewinddir)(void* ns, void* node, void* cookie);           // 16
  // *num: in the most entries wanted, out the entries written.
  int (*readdir)(void* ns, void* node, void* cookie, long* num, sim_dirent* buf,
                 size_t bufsize);                                                        // 17
  int (*open)(void* ns, void* node, int omode, void** cookie);                           // 18
  int (*close)(void* ns, void* node, void* cookie);                                      // 19
  int (*free_cookie)(void* ns, void* node, void* cookie);                                // 20
  int (*read)(void* ns, void* node, void* cookie, int64_t pos, void* buf, size_t* len);  // 21
  int (*write)(void* ns, void* node, void* cookie, int64_t pos, const void* buf,
               size_t* len);                                                         // 22
  int (*ioctl)(void* ns, void* node, void* cookie, int cmd, void* buf, size_t len);  // 23
  int (*rstat)(void* ns, void* node, sim_stat* st);                                  // 24
  int (*wstat)(void* ns, void* node, const sim_stat* st, long mask);                 // 25
  void* unused26;                                                                    // 26
  int (*clone)(void* ns, void* node, void* dir, const char* name);                   // 27
  // *len: in the buffer size, out the length used (or needed).
  int (*listxattr)(void* ns, void* node, char* buf, size_t* len);                    // 28
  int (*readxattr)(void* ns, void* node, const char* name, void* buf, size_t* len);  // 29
  int (*writexattr)(void* ns, void* node, const char* name, const void* buf,
                    size_t len);                               // 30
  int (*removexattr)(void* ns, void* node, const char* name);  // 31
  int (*mount)(uint64_t nsid, const char* device, uint32_t flags, void* parms, size_t len,
               void** data, uint64_t* root_vnid);  // 32
  int (*unmount)(void* ns);                        // 33
  int (*sync)(void* ns);                           // 34
  int (*fsinfo)(void* ns, sim_fsinfo* info);       // 35
};

// Start-up: the caches, the tables and the root file system at "/". Call once per process
// before anything else; later calls do nothing.
void sim_init();
// Prints msg and ends the process; never returns.
[[noreturn]] void sim_panic(const char* msg);
// The calling thread's error number, set by the E calls.
int sim_errno();

// File-system types. Registration copies the table; 0 or ORV_EMFILE when the type table is
// full (ORV_EEXIST when the name is taken, ORV_EINVAL for a name above 31 bytes).
int sim_register_fs(const char* name, const sim_vnode_ops* ops, bool fixed);

// For file systems.
int get_vnode(uint64_t nsid, uint64_t vnid, void** node);
int put_vnode(uint64_t nsid, uint64_t vnid);
int new_vnode(uint64_t nsid, uint64_t vnid, void* node);
int remove_vnode(uint64_t nsid, uint64_t vnid);
int unremove_vnode(uint64_t nsid, uint64_t vnid);
int is_vnode_removed(uint64_t nsid, uint64_t vnid);  // 1 or 0, or ORV_ENOENT when not cached

// Mounts. sys_mount answers the file system's private data, or none with sim_errno() set.
void* sys_mount(bool kernel, const char* fsname, int dirfd, const char* path, const char* device,
                uint32_t flags, void* parms, size_t len);
int sys_unmount(bool kernel, int dirfd, const char* path);

// The system calls. `kernel` selects the kernel descriptor table (true) or the current I/O
// context's (false); relative paths start at dirfd, or at the current directory when dirfd
// is negative.
int sys_chdir(bool kernel, int dirfd, const char* path);
int sys_access(bool kernel, int dirfd, const char* path, int mode);
int sys_symlink(bool kernel, const char* target, int dirfd, const char* path);
ssize_t sys_readlink(bool kernel, int dirfd, const char* path, char* buf, size_t size);
int sys_mkdir(bool kernel, int dirfd, const char* path, int perms);
int sys_opendir(bool kernel, int dirfd, const char* path);
int sys_closedir(bool kernel, int fd);
int sys_readdir(bool kernel, int fd, sim_dirent* buf, size_t size, long count);
int sys_rewinddir(bool kernel, int fd);
int sys_open(bool kernel, int dirfd, const char* path, int omode, int perms, bool coe);
int sys_close(bool kernel, int fd);
// A descriptor for vnode vnid of the mount that holds path (relative to dirfd; no path: the
// mount of dirfd's vnode), found by number as get_vnode finds it. It holds a reference and
// nothing else: it starts path walks (dirfd arguments; no path names the vnode itself) and
// serves the calls that take any descriptor; sys_close ends it. E: descriptor.
int sys_open_vnode(bool kernel, int dirfd, const char* path, uint64_t vnid);
int64_t sys_lseek(bool kernel, int fd, int64_t pos, int whence);
ssize_t sys_read(bool kernel, int fd, void* buf, size_t count);
ssize_t sys_write(bool kernel, int fd, const void* buf, size_t count);
int sys_ioctl(bool kernel, int fd, int cmd, void* arg, size_t len);
int sys_link(bool kernel, int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
int sys_unlink(bool kernel, int dirfd, const char* path);
int sys_rmdir(bool kernel, int dirfd, const char* path);
int sys_rename(bool kernel, int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
int sys_rstat(bool kernel, int dirfd, const char* path, sim_stat* st, bool follow);
int sys_wstat(bool kernel, int dirfd, const char* path, const sim_stat* st, long mask, bool follow);
int sys_clone(bool kernel, int dirfd, const char* existing, const char* newpath);
ssize_t sys_listxattr(bool kernel, int fd, char* buf, size_t size);
ssize_t sys_readxattr(bool kernel, int fd, const char* name, void* buf, size_t size);
ssize_t sys_writexattr(bool kernel, int fd, const char* name, const void* buf, size_t size);
int sys_removexattr(bool kernel, int fd, const char* name);
int sys_fsinfo(bool kernel, int dirfd, const char* path, sim_fsinfo* info);
int sys_sync();

// A descriptor table for the current I/O context (none is installed by default).
void sim_ioctx_install_fdtable(int descriptors);
