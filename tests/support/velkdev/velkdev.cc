// velkdev: a test and demo driver of the volume library on image files and devices.
//
//   velkdev newfs IMG SIZE OPTS        make (or truncate) IMG as a sparse file of SIZE bytes and
//                                      format a container with one volume ("-" for no options;
//                                      "case=insensitive", "fstree=mtree", "volname=x", ...);
//                                      SIZE "-" formats IMG as it is (a device)
//   velkdev IMG mkdir PATH | touch PATH | ln EXISTING NEW | symlink TARGET PATH | rm PATH |
//               rmdir PATH | ls -l PATH | stat PATH | setxattr PATH NAME VALUE |
//               getxattr PATH NAME | deletefs SLOT | dump | model | batch |
//               write PATH OFFSET (data on standard input; the file is made when missing) |
//               cat PATH | truncate PATH SIZE (a larger size adds a hole) |
//               put HOSTDIR PATH | get PATH HOSTDIR | dirsize [-m] PATH | df | purge |
//               fill PATH SIZE CHUNK seq|rand (generated data, for benchmarks)
//   velkdev hash                       name hashes and comparisons (see do_hash)
//
// Every command mounts the container and its first volume, does one thing and unmounts.
// "batch" reads one command a line from standard input (the same words without IMG, plus
// "remount") in one mount and prints "ok" or "err N" after each. "model" prints the namespace
// in a fixed form for the tests: "V files dirs symlinks other next_obj_id", one
// "I ino parent mode count name" per inode (count: nlink, or nchildren for a directory) and
// one "D parent name file_id" per directory entry, in tree order. Exit status 0, 1 for a usage
// error, 2 when the library refuses (the error number is printed).
//
// "put" copies a host directory's contents into PATH (made when missing): directories,
// regular files (their holes stay holes), symbolic links, FIFOs, sockets and the "user."
// attributes of files and directories (a device node is refused: the volume keeps no device
// numbers); "get" copies PATH's contents into a host directory the same way. "dirsize"
// prints "size BYTES entries N" of a hierarchy (-m first makes PATH maintain its size); "df"
// prints the volume's block counts. Every read-write mount releases what waits in the
// purgatory before the command runs ("purge" runs it again and prints the counts).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "container/core/nxlog.h"
#include "container/core/peer_ops.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/omap/reaper.h"
#include "container/rawdev/fd_dev.h"
#include "container/rawdev/gather_dev.h"
#include "container/tree/tree.h"
#include "container/volume/dir_stats.h"
#include "container/volume/file_ops.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "container/volume/xattr.h"
#include "devices/velkcontainer/velk_key_store.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "tests/support/velkdev/velkdev_snap.h"

namespace {

int usage() {
  fprintf(
      stderr,
      "usage: velkdev newfs IMG SIZE OPTS\n"
      "       velkdev IMG mkdir|touch|rm|rmdir|stat PATH\n"
      "       velkdev IMG ln EXISTING NEW | symlink TARGET PATH | ls -l PATH\n"
      "       velkdev IMG setxattr PATH NAME VALUE | getxattr PATH NAME\n"
      "       velkdev IMG deletefs SLOT | dump | model | batch\n"
      "       velkdev IMG write PATH OFFSET < DATA | cat PATH | truncate PATH SIZE\n"
      "       velkdev IMG put HOSTDIR PATH | get PATH HOSTDIR | dirsize [-m] PATH | df | purge\n"
      "       velkdev IMG fill PATH SIZE CHUNK seq|rand\n"
      "       velkdev IMG snap create|delete NAME | snap rename OLD NEW | snap list\n"
      "       velkdev IMG at SNAPNAME CMD ... | revert SNAPNAME | clone SRC DST\n"
      "       velkdev IMG blockout START COUNT|- | resize BLOCKS\n");
  return 1;
}

std::vector<std::string> split_path(const std::string& p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The inode of a path (components looked up one by one from the root).
int resolve(velk_t* v, const std::vector<std::string>& parts, size_t n, jobj_inode** out) {
  *out = nullptr;
  uint64_t ino = VELK_ROOT_DIR_INO;
  for (size_t i = 0; i < n; i++) {
    jobj_drec* d = nullptr;
    int err = fs_lookup_drec(v, ino, parts[i].c_str(), 0, nullptr, nullptr, &d);
    if (err) return err;
    ino = d->file_id;
    jobj_free(d);
  }
  *out = fs_get_inode(v, ino);
  return *out ? 0 : ORV_ENOENT;
}

int parent_of(velk_t* v, const std::string& path, jobj_inode** dir, std::string* leaf) {
  std::vector<std::string> parts = split_path(path);
  if (parts.empty()) return ORV_EINVAL;
  *leaf = parts.back();
  return resolve(v, parts, parts.size() - 1, dir);
}

int do_create(velk_t* v, const std::string& path, uint16_t mode) {
  jobj_inode* dir = nullptr;
  std::string leaf;
  int err = parent_of(v, path, &dir, &leaf);
  if (err) return err;
  fs_create_request r{};
  r.velk = v;
  r.parent = dir;
  r.name = leaf.c_str();
  r.mode = mode;
  err = fs_obj_create_do(&r);
  jobj_free(r.out);
  jobj_free(dir);
  return err;
}

uint64_t inode_size(jobj_inode* i) {
  if (i->symlink) return i->symlink_len;
  dstream* ds = inode_get_dstream(i);
  return ds ? ds->size : 0;
}

void mode_text(uint16_t mode, char out[11]) {
  const char* types = "?pc?d?b?-?l?s???";
  out[0] = types[(mode >> 12) & 0xf];
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) out[1 + i] = (mode & (0400 >> i)) ? rwx[i] : '-';
  out[10] = 0;
}

struct ls_ctx {
  velk_t* v;
};

int ls_entry(jobj* j, void* ctx) {
  auto* c = static_cast<ls_ctx*>(ctx);
  auto* d = static_cast<jobj_drec*>(j);
  if (j->type != J_DIR_RECORD) return 0;
  jobj_inode* i = fs_get_inode(c->v, d->file_id);
  if (!i) {
    printf("?????????? ? ? ? ? %s\n", d->name);
    return 0;
  }
  char m[11];
  mode_text(i->mode, m);
  printf("%s %u %u %u %llu %s", m, i->nchildren_or_nlink, i->uid, i->gid,
         (unsigned long long)inode_size(i), d->name);
  if (i->symlink) printf(" -> %s", i->symlink);
  printf("\n");
  jobj_free(i);
  return 0;
}

int do_ls(velk_t* v, const std::string& path) {
  jobj_inode* i = nullptr;
  int err = resolve(v, split_path(path), split_path(path).size(), &i);
  if (err) return err;
  ls_ctx c{v};
  if ((i->mode & 0xF000) == 0x4000) {
    err = iterate_dir_entries(v, i, ls_entry, &c);
  } else {
    char m[11];
    mode_text(i->mode, m);
    printf("%s %u %u %u %llu %s\n", m, i->nchildren_or_nlink, i->uid, i->gid,
           (unsigned long long)inode_size(i), path.c_str());
  }
  jobj_free(i);
  return err;
}

int do_stat(velk_t* v, const std::string& path) {
  jobj_inode* i = nullptr;
  int err = resolve(v, split_path(path), split_path(path).size(), &i);
  if (err) return err;
  const char* n = inode_name(i);
  printf(
      "ino %llu\nparent %llu\nmode %o\n%s %u\nname %s\nuid %u\ngid %u\nsize %llu\n"
      "change_counter %u\ninternal_flags 0x%llx\n",
      (unsigned long long)i->obj_id, (unsigned long long)i->parent_id, i->mode,
      (i->mode & 0xF000) == 0x4000 ? "nchildren" : "nlink", i->nchildren_or_nlink, n ? n : "",
      i->uid, i->gid, (unsigned long long)inode_size(i), i->change_counter,
      (unsigned long long)i->internal_flags);
  if (i->symlink) printf("target %s\n", i->symlink);
  printf("times %llu %llu %llu %llu\nbsd_flags 0x%x\n", (unsigned long long)i->create_time,
         (unsigned long long)i->mod_time, (unsigned long long)i->change_time,
         (unsigned long long)i->access_time, i->bsd_flags);
  jobj_free(i);
  return 0;
}

int do_ln(velk_t* v, const std::string& from, const std::string& to) {
  jobj_inode* i = nullptr;
  int err = resolve(v, split_path(from), split_path(from).size(), &i);
  if (err) return err;
  jobj_inode* dir = nullptr;
  std::string leaf;
  err = parent_of(v, to, &dir, &leaf);
  if (!err) err = fs_link_create(v, i, dir, leaf.c_str());
  jobj_free(dir);
  jobj_free(i);
  return err;
}

int do_symlink(velk_t* v, const std::string& target, const std::string& path) {
  jobj_inode* dir = nullptr;
  std::string leaf;
  int err = parent_of(v, path, &dir, &leaf);
  if (err) return err;
  jobj_inode* i = nullptr;
  err = fs_symlink_create(v, dir, leaf.c_str(), target.c_str(), &i);
  jobj_free(i);
  jobj_free(dir);
  return err;
}

int do_remove(velk_t* v, const std::string& path, bool dir_wanted) {
  jobj_inode* dir = nullptr;
  std::string leaf;
  int err = parent_of(v, path, &dir, &leaf);
  if (err) return err;
  err = fs_remove_name(v, dir, leaf.c_str(), dir_wanted, false);
  jobj_free(dir);
  return err;
}

int do_setxattr(velk_t* v, const std::string& path, const std::string& name,
                const std::string& val) {
  if (name == VELK_SYMLINK_XATTR) return ORV_EPERM;
  jobj_inode* i = nullptr;
  int err = resolve(v, split_path(path), split_path(path).size(), &i);
  if (err) return err;
  uint64_t xid = 0;
  err = fs_tx_enter(v, FS_TX_CREATE, 2, 0, &xid);
  if (!err) {
    err = fs_set_xattr(v, i->obj_id, name.c_str(), val.data(), static_cast<uint32_t>(val.size()),
                       xid);
    int l = fs_tx_leave(v, FS_TX_CREATE, 2, 0, xid);
    if (!err) err = l;
  }
  jobj_free(i);
  return err;
}

int do_getxattr(velk_t* v, const std::string& path, const std::string& name) {
  jobj_inode* i = nullptr;
  int err = resolve(v, split_path(path), split_path(path).size(), &i);
  if (err) return err;
  std::string val;
  err = fs_read_xattr(v, i->obj_id, name.c_str(), &val);
  if (!err) {
    fwrite(val.data(), 1, val.size(), stdout);
    printf("\n");
  }
  jobj_free(i);
  return err;
}

// Prints every record of a tree through the record printer.
int dump_tree(velk_t* v, int idx, const char* title) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(v, idx, 0, &t);
  if (err) return err == ORV_ENOENT ? 0 : err;
  printf("%s\n", title);
  std::vector<uint8_t> key(J_KEY_BUF), val(J_VAL_BUF);
  memset(key.data(), 0, 8);
  tree_iterator_t it{};
  err = tree_iterator_init(&it, t, 0, 0, key.data(), 8, J_KEY_BUF, val.data(), J_VAL_BUF);
  if (err == ORV_ENOENT)
    err = 0;
  else if (!err) {
    while (!(it.flags & TREE_ITER_DONE)) {
      char line[1024];
      jobj_print(line, sizeof line, it.key, it.key_len, it.val, it.val_len, true);
      printf("  %s\n", line);
      int e = tree_iterator_next(&it);
      if (e && e != ORV_ENOENT) {
        err = e;
        break;
      }
    }
    tree_iterator_done(&it);
  }
  fs_put_tree(t);
  return err;
}

int do_dump(velk_t* v) {
  const velk_sb* sb = v->sb;
  printf(
      "volume %s index %u files %llu dirs %llu symlinks %llu other %llu next_obj_id %llu "
      "case-%s\n",
      sb->velk_volname, sb->velk_fs_index, (unsigned long long)sb->velk_num_files,
      (unsigned long long)sb->velk_num_directories, (unsigned long long)sb->velk_num_symlinks,
      (unsigned long long)sb->velk_num_other_fsobjects, (unsigned long long)sb->velk_next_obj_id,
      (sb->velk_incompatible_features & 1) ? "insensitive" : "sensitive");
  int err = dump_tree(v, FS_TREE, "file-system tree");
  if (!err) err = dump_tree(v, EXTENTREF_TREE, "extent-reference tree");
  if (!err) err = dump_tree(v, SNAP_META_TREE, "snapshot metadata tree");
  return err;
}

int model_record(jobj* j, void*) {
  if (j->type == J_INODE) {
    auto* i = static_cast<jobj_inode*>(j);
    const char* n = inode_name(i);
    printf("I %llu %llu %o %u %s\n", (unsigned long long)i->obj_id,
           (unsigned long long)i->parent_id, i->mode, i->nchildren_or_nlink, n ? n : "");
  } else if (j->type == J_DIR_RECORD) {
    auto* d = static_cast<jobj_drec*>(j);
    printf("D %llu %s %llu\n", (unsigned long long)d->obj_id, d->name,
           (unsigned long long)d->file_id);
  }
  return 0;
}

int do_model(velk_t* v) {
  const velk_sb* sb = v->sb;
  printf("V %llu %llu %llu %llu %llu\n", (unsigned long long)sb->velk_num_files,
         (unsigned long long)sb->velk_num_directories, (unsigned long long)sb->velk_num_symlinks,
         (unsigned long long)sb->velk_num_other_fsobjects,
         (unsigned long long)sb->velk_next_obj_id);
  jobj start{J_ANY, JK_ANY, sizeof(jobj), 0};
  return iterate_jobjs(v, FS_TREE, 0, &start, model_record, nullptr);
}

int do_deletefs(velk_t** vp, const std::string& slot_text) {
  char* end = nullptr;
  unsigned long slot = strtoul(slot_text.c_str(), &end, 10);
  if (!end || *end) return ORV_EINVAL;
  nx_t* nx = (*vp)->nx;
  velk_unmount(*vp);
  *vp = nullptr;
  uint64_t id = 0;
  int err = velk_deletefs(nx, static_cast<uint32_t>(slot), &id);
  if (!err) err = nx_reaper_wait(nx, id);
  if (!err) printf("reap id %llu done\n", (unsigned long long)id);
  nx_unmount(nx);
  return err;
}

// ---- file data -------------------------------------------------------------------------

constexpr uint64_t kChunk = 1u << 20;
// A host tree is walked at most this deep.
constexpr int kMaxDepth = 256;
// The longest run of consecutive block writes that "put" hands the device at once.
constexpr size_t kGatherRun = 4u << 20;

bool parse_u64(const std::string& t, uint64_t* out) {
  if (t.empty() || t[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(t.c_str(), &end, 0);
  if (errno || !end || *end) return false;
  *out = v;
  return true;
}

int lookup_path(velk_t* v, const std::string& path, jobj_inode** out) {
  std::vector<std::string> parts = split_path(path);
  return resolve(v, parts, parts.size(), out);
}

// The file at path, made (mode) when missing.
int open_file(velk_t* v, const std::string& path, uint16_t mode, jobj_inode** out) {
  int err = lookup_path(v, path, out);
  if (err != ORV_ENOENT) return err;
  jobj_inode* dir = nullptr;
  std::string leaf;
  err = parent_of(v, path, &dir, &leaf);
  if (err) return err;
  fs_create_request r{};
  r.velk = v;
  r.parent = dir;
  r.name = leaf.c_str();
  r.mode = mode;
  err = fs_obj_create_do(&r);
  jobj_free(dir);
  *out = r.out;
  return err;
}

int write_all(velk_t* v, jobj_inode* f, uint64_t offset, const void* data, uint64_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len) {
    uint64_t n = std::min(len, kChunk);
    const uint64_t want = n;
    int err = fs_write_file(v, f, offset, p, &n);
    if (err) return err;
    if (n != want) return ORV_EIO;
    offset += n;
    p += n;
    len -= n;
  }
  return 0;
}

int do_write(velk_t* v, const std::string& path, const std::string& off_text) {
  uint64_t off = 0;
  if (!parse_u64(off_text, &off)) return -1;
  jobj_inode* f = nullptr;
  int err = open_file(v, path, 0x81A4, &f);
  if (err) return err;
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    const size_t n = fread(buf.data(), 1, buf.size(), stdin);
    if (n == 0) break;
    err = write_all(v, f, off, buf.data(), n);
    if (err) break;
    off += n;
  }
  jobj_free(f);
  return err;
}

uint64_t file_size(jobj_inode* f) {
  dstream* ds = inode_get_dstream(f);
  return ds ? ds->size : 0;
}

// Copies a file's bytes to fd (holes and zero blocks are skipped over when sparse is set).
int read_to_fd(velk_t* v, jobj_inode* f, int fd, bool sparse) {
  if ((f->mode & 0xF000) != 0x8000) return ORV_EINVAL;
  const uint64_t size = file_size(f);
  std::vector<uint8_t> buf(kChunk);
  const uint32_t bs = fs_block_size(v);
  for (uint64_t pos = 0; pos < size;) {
    uint32_t got = 0;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, size - pos));
    int err = fs_read_stream(v, f->private_id, size, pos, buf.data(), want, &got);
    if (err) return err;
    if (got == 0) return ORV_EIO;
    for (uint32_t i = 0; i < got;) {
      const uint32_t n = std::min<uint32_t>(bs, got - i);
      bool zero = sparse;
      for (uint32_t k = 0; zero && k < n; k++) zero = buf[i + k] == 0;
      if (zero) {
        if (lseek(fd, n, SEEK_CUR) < 0) return ORV_EIO;
      } else if (write(fd, buf.data() + i, n) != static_cast<ssize_t>(n)) {
        return ORV_EIO;
      }
      i += n;
    }
    pos += got;
  }
  if (sparse && ftruncate(fd, static_cast<off_t>(size)) != 0) return ORV_EIO;
  return 0;
}

int do_cat(velk_t* v, const std::string& path) {
  jobj_inode* f = nullptr;
  int err = lookup_path(v, path, &f);
  if (err) return err;
  fflush(stdout);
  err = read_to_fd(v, f, 1, false);
  jobj_free(f);
  return err;
}

int do_truncate(velk_t* v, const std::string& path, const std::string& size_text) {
  uint64_t size = 0;
  if (!parse_u64(size_text, &size)) return -1;
  jobj_inode* f = nullptr;
  int err = lookup_path(v, path, &f);
  if (err) return err;
  if ((f->mode & 0xF000) != 0x8000)
    err = ORV_EINVAL;
  else if (size >= file_size(f))
    err = fs_extend_file(v, f, size);
  else
    err = fs_truncate_file(v, f, size);
  jobj_free(f);
  return err;
}

int set_attr(velk_t* v, uint64_t oid, const std::string& name, const std::string& val) {
  uint64_t xid = 0;
  int err = fs_tx_enter(v, FS_TX_CREATE, 2, val.size() / fs_block_size(v) + 1, &xid);
  if (err) return err;
  err = fs_set_xattr(v, oid, name.c_str(), val.data(), static_cast<uint32_t>(val.size()), xid);
  int l = fs_tx_leave(v, FS_TX_CREATE, 2, val.size() / fs_block_size(v) + 1, xid);
  return err ? err : l;
}

// The "user." attributes of an open host file or directory.
int copy_host_attrs(velk_t* v, int fd, uint64_t oid) {
  // Most files have no attribute: one call with a small buffer answers for them.
  char small[512];
  std::vector<char> names;
  ssize_t n = flistxattr(fd, small, sizeof small);
  if (n < 0 && errno == ERANGE) {
    n = flistxattr(fd, nullptr, 0);
    if (n <= 0) return 0;
    names.resize(static_cast<size_t>(n));
    n = flistxattr(fd, names.data(), names.size());
    if (n < 0) return ORV_EIO;
  } else if (n > 0) {
    names.assign(small, small + n);
  }
  if (n <= 0) return 0;  // none, or a file system without attributes
  for (ssize_t i = 0; i < n;) {
    const std::string name(names.data() + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    if (name.compare(0, 5, "user.") != 0) continue;
    ssize_t len = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (len < 0) return ORV_EIO;
    std::string val(static_cast<size_t>(len), '\0');
    len = fgetxattr(fd, name.c_str(), val.data(), val.size());
    if (len < 0) return ORV_EIO;
    val.resize(static_cast<size_t>(len));
    int err = set_attr(v, oid, name, val);
    if (err) return err;
  }
  return 0;
}

// The child `name` of directory `dir_ino`: its inode, or ORV_ENOENT.
int child_of(velk_t* v, uint64_t dir_ino, const std::string& name, jobj_inode** out) {
  *out = nullptr;
  jobj_drec* d = nullptr;
  int err = fs_lookup_drec(v, dir_ino, name.c_str(), 0, nullptr, nullptr, &d);
  if (err) return err;
  const uint64_t id = d->file_id;
  jobj_free(d);
  *out = fs_get_inode(v, id);
  return *out ? 0 : ORV_ENOENT;
}

// `name` made in directory `dir_ino` with `mode`; *out is its inode.
int create_child(velk_t* v, uint64_t dir_ino, const std::string& name, uint16_t mode,
                 jobj_inode** out) {
  *out = nullptr;
  jobj_inode* dir = fs_get_inode(v, dir_ino);
  if (!dir) return ORV_ENOENT;
  fs_create_request r{};
  r.velk = v;
  r.parent = dir;
  r.name = name.c_str();
  r.mode = mode;
  const int err = fs_obj_create_do(&r);
  jobj_free(dir);
  *out = r.out;
  return err;
}

// The child `name` of `dir_ino`, made with `mode` when missing. In a directory that this copy
// made itself (`fresh`) nothing can exist yet, so the look-up is skipped.
int open_child(velk_t* v, uint64_t dir_ino, bool fresh, const std::string& name, uint16_t mode,
               jobj_inode** out, bool* made) {
  *made = false;
  if (!fresh) {
    const int err = child_of(v, dir_ino, name, out);
    if (err != ORV_ENOENT) return err;
  }
  *made = true;
  return create_child(v, dir_ino, name, mode, out);
}

// Copies the open host file `fd` (described by st) as `name` into directory `dir_ino`.
int put_file(velk_t* v, int fd, const struct stat& st, uint64_t dir_ino, bool fresh,
             const std::string& name) {
  jobj_inode* f = nullptr;
  bool made = false;
  int err = open_child(v, dir_ino, fresh, name,
                       static_cast<uint16_t>(0x8000 | (st.st_mode & 07777)), &f, &made);
  if (err) return err;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // One copy buffer for every file of the tree: setting up 1 MiB per file cost more than
  // copying a small file.
  static std::vector<uint8_t> buf;
  if (buf.size() < kChunk) buf.resize(kChunk);
  // Only the data ranges are written; the rest stays a hole. A file within one allocated
  // block has no hole, so the search for data is skipped.
  const bool one_block =
      st.st_blocks > 0 && st.st_blksize > 0 && size <= static_cast<uint64_t>(st.st_blksize);
  off_t pos = 0;
  while (!err && static_cast<uint64_t>(pos) < size) {
    off_t data = one_block ? 0 : lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = one_block ? static_cast<off_t>(size) : lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(size);
    for (off_t at = data; !err && at < hole;) {
      const size_t want =
          static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(kChunk)));
      const ssize_t n = pread(fd, buf.data(), want, at);
      if (n <= 0) {
        err = ORV_EIO;
        break;
      }
      err = write_all(v, f, static_cast<uint64_t>(at), buf.data(), static_cast<uint64_t>(n));
      at += n;
    }
    pos = hole;
  }
  if (!err && file_size(f) < size) err = fs_extend_file(v, f, size);
  if (!err) err = copy_host_attrs(v, fd, f->obj_id);
  jobj_free(f);
  return err;
}

int ensure_dir(velk_t* v, const std::string& path, mode_t mode) {
  jobj_inode* d = nullptr;
  int err = lookup_path(v, path, &d);
  if (!err) {
    const bool dir = (d->mode & 0xF000) == 0x4000;
    jobj_free(d);
    return dir ? 0 : ORV_ENOTDIR;
  }
  if (err != ORV_ENOENT) return err;
  return do_create(v, path, static_cast<uint16_t>(0x4000 | (mode & 07777)));
}

// Copies the host directory open as `dfd` (`host` names it in messages) into the volume's
// directory `dir_ino`, one level at a time: each entry is looked up (or made) in its parent by
// name, never by a walk from the root. Host entries are opened beside their directory, without
// following links, and described from the open file, so each costs one look-up of one name.
int put_tree(velk_t* v, int dfd, const std::string& host, uint64_t dir_ino, bool fresh, int depth) {
  if (depth > kMaxDepth) {
    close(dfd);
    return ORV_ELOOP;
  }
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return ORV_EIO;
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n, e->d_type);
  }
  std::sort(names.begin(), names.end());
  int err = 0;
  for (const auto& [n, dtype] : names) {
    struct stat st {};
    int fd = -1;
    // A file or directory is opened first and described from the open file; a name whose
    // type the listing does not give, or that changed since, is described by name.
    if (dtype == DT_REG || dtype == DT_DIR) {
      const int how = dtype == DT_DIR ? O_DIRECTORY : O_NONBLOCK;
      fd = openat(dirfd(d), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | how);
      if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        fd = -1;
      }
    }
    if (fd < 0 && fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = ORV_EIO;
    if (!err && fd < 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      const int how = S_ISDIR(st.st_mode) ? O_DIRECTORY : O_NONBLOCK;
      fd = openat(dirfd(d), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | how);
      if (fd < 0 || fstat(fd, &st) != 0) err = ORV_EIO;
    }
    const std::string h = host + "/" + n;
    if (err) {
      // nothing more to do for this entry
    } else if (S_ISDIR(st.st_mode)) {
      jobj_inode* di = nullptr;
      bool made = false;
      err = open_child(v, dir_ino, fresh, n, static_cast<uint16_t>(0x4000 | (st.st_mode & 07777)),
                       &di, &made);
      if (!err && (di->mode & 0xF000) != 0x4000) err = ORV_ENOTDIR;
      if (!err) err = copy_host_attrs(v, fd, di->obj_id);
      const uint64_t child = di ? di->obj_id : 0;
      jobj_free(di);
      if (!err) {
        err = put_tree(v, fd, h, child, made, depth + 1);
        fd = -1;  // closed by the walk of the directory
      }
    } else if (S_ISREG(st.st_mode)) {
      err = put_file(v, fd, st, dir_ino, fresh, n);
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
      const ssize_t n2 = readlinkat(dirfd(d), n.c_str(), target.data(), target.size() - 1);
      if (n2 < 0) {
        err = ORV_EIO;
      } else {
        target[static_cast<size_t>(n2)] = 0;
        jobj_inode* dir = fs_get_inode(v, dir_ino);
        if (!dir) {
          err = ORV_ENOENT;
        } else {
          jobj_inode* i = nullptr;
          err = fs_symlink_create(v, dir, n.c_str(), target.data(), &i);
          jobj_free(i);
          jobj_free(dir);
        }
      }
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      jobj_inode* i = nullptr;
      bool made = false;
      const uint16_t type = S_ISFIFO(st.st_mode) ? 0x1000 : 0xC000;
      err = open_child(v, dir_ino, fresh, n, static_cast<uint16_t>(type | (st.st_mode & 07777)), &i,
                       &made);
      if (!err && (i->mode & 0xF000) != type) err = ORV_EEXIST;
      jobj_free(i);
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      // The volume's records have no place for a device number.
      fprintf(stderr, "velkdev: put %s: device nodes are not kept on the volume\n", h.c_str());
      err = ORV_ENOTSUP;
    }
    if (fd >= 0) close(fd);
    if (err) {
      fprintf(stderr, "velkdev: put %s: %d\n", h.c_str(), err);
      break;
    }
  }
  closedir(d);
  return err;
}

int do_put(velk_t* v, const std::string& host, const std::string& path) {
  struct stat st {};
  if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ORV_ENOTDIR;
  int err = split_path(path).empty() ? 0 : ensure_dir(v, path, st.st_mode);
  if (err) return err;
  jobj_inode* top = nullptr;
  err = lookup_path(v, path, &top);
  if (err) return err;
  const uint64_t ino = top->obj_id;
  jobj_free(top);
  const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ORV_EIO;
  return put_tree(v, fd, host, ino, false, 0);
}

struct get_ctx {
  velk_t* v;
  std::vector<std::pair<std::string, uint64_t>> entries;
};

int collect_names_cb(jobj* j, void* ctx) {
  if (j->type != J_DIR_RECORD) return 0;
  auto* c = static_cast<get_ctx*>(ctx);
  auto* d = static_cast<jobj_drec*>(j);
  c->entries.emplace_back(std::string(d->name, strnlen(d->name, d->name_len)), d->file_id);
  return 0;
}

struct attr_names {
  std::vector<std::string> names;
};

int collect_attr_cb(jobj* j, void* ctx) {
  if (j->type != J_XATTR) return 0;
  auto* x = static_cast<jobj_xattr*>(j);
  static_cast<attr_names*>(ctx)->names.emplace_back(x->name, strnlen(x->name, x->name_len));
  return 0;
}

int get_attrs(velk_t* v, uint64_t oid, const std::string& host) {
  attr_names a;
  jobj_xattr* start = static_cast<jobj_xattr*>(jobj_alloc(J_XATTR, JK_ANY, oid, 0));
  if (!start) return ORV_ENOMEM;
  int err = iterate_jobjs(v, FS_TREE, 0, start, collect_attr_cb, &a);
  jobj_free(start);
  if (err) return err;
  for (const std::string& n : a.names) {
    if (n.compare(0, 5, "user.") != 0) continue;
    std::string val;
    err = fs_read_xattr(v, oid, n.c_str(), &val);
    if (err) return err;
    if (lsetxattr(host.c_str(), n.c_str(), val.data(), val.size(), 0) != 0) return ORV_EIO;
  }
  return 0;
}

int get_tree(velk_t* v, jobj_inode* dir, const std::string& host, int depth) {
  if (depth > kMaxDepth) return ORV_ELOOP;
  get_ctx c{v, {}};
  int err = iterate_dir_entries(v, dir, collect_names_cb, &c);
  if (err) return err;
  for (const auto& [name, id] : c.entries) {
    if (name.find('/') != std::string::npos || name == "." || name == "..") return ORV_EINVAL;
    const std::string h = host + "/" + name;
    jobj_inode* i = fs_get_inode(v, id);
    if (!i) return ORV_ENOENT;
    const uint16_t type = i->mode & 0xF000;
    if (type == 0x4000) {
      if (mkdir(h.c_str(), 0700) != 0 && errno != EEXIST) err = ORV_EIO;
      if (!err) err = get_attrs(v, i->obj_id, h);
      if (!err) err = get_tree(v, i, h, depth + 1);
      if (!err && chmod(h.c_str(), i->mode & 07777) != 0) err = ORV_EIO;
    } else if (type == 0x8000) {
      int fd = orv_open(h.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0)
        err = ORV_EIO;
      else {
        err = read_to_fd(v, i, fd, true);
        close(fd);
      }
      if (!err) err = get_attrs(v, i->obj_id, h);
      if (!err && chmod(h.c_str(), i->mode & 07777) != 0) err = ORV_EIO;
    } else if (type == 0xA000) {
      if (!i->symlink || symlink(i->symlink, h.c_str()) != 0) err = ORV_EIO;
    } else if (type == 0x1000 || type == 0xC000) {
      const mode_t m = (type == 0x1000 ? S_IFIFO : S_IFSOCK) | (i->mode & 07777);
      if (mknod(h.c_str(), m, 0) != 0) err = ORV_EIO;
    }
    jobj_free(i);
    if (err) {
      fprintf(stderr, "velkdev: get %s: %d\n", h.c_str(), err);
      return err;
    }
  }
  return 0;
}

int do_get(velk_t* v, const std::string& path, const std::string& host) {
  jobj_inode* d = nullptr;
  int err = lookup_path(v, path, &d);
  if (err) return err;
  if ((d->mode & 0xF000) != 0x4000) err = ORV_ENOTDIR;
  if (!err && mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) err = ORV_EIO;
  if (!err) err = get_tree(v, d, host, 0);
  jobj_free(d);
  return err;
}

int do_dirsize(velk_t* v, const std::string& path, bool maintain) {
  jobj_inode* d = nullptr;
  int err = lookup_path(v, path, &d);
  if (err) return err;
  if (maintain) {
    err = set_maintain_dir_size(v, d);
    jobj_free(d);
    d = nullptr;
    if (!err) err = lookup_path(v, path, &d);
  }
  uint64_t total = 0, count = 0;
  if (!err) err = fs_calculate_dir_size(v, d, &total, &count);
  if (!err)
    printf("size %llu entries %llu\n", (unsigned long long)total, (unsigned long long)count);
  jobj_free(d);
  return err;
}

int do_df(velk_t* v) {
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  int err = velk_spaceman(v, &h, &sm);
  if (err) return err;
  uint32_t bs = 0;
  uint64_t total = 0, reserve = 0, quota = 0, avail = 0, used = 0;
  err = spaceman_info(sm, &v->sm_fs, &bs, &total, &reserve, &quota, &avail, &used);
  obj_release(h);
  if (err) return err;
  const velk_sb* sb = v->sb;
  printf(
      "block_size %u total %llu available %llu volume_blocks %llu data_alloced %llu "
      "data_freed %llu files %llu\n",
      bs, (unsigned long long)total, (unsigned long long)avail,
      (unsigned long long)sb->velk_fs_alloc_count,
      (unsigned long long)sb->velk_total_blocks_alloced,
      (unsigned long long)sb->velk_total_blocks_freed, (unsigned long long)sb->velk_num_files);
  return 0;
}

int do_purge(velk_t* v) {
  purgatory_ctx c{};
  int err = cleanup_purgatory_dir_counts(v, &c);
  if (!err)
    printf("released %llu dangling %llu failed %llu\n", (unsigned long long)c.released,
           (unsigned long long)c.dangling, (unsigned long long)c.failed);
  return err;
}

// "fill": writes SIZE bytes of generated data to PATH in CHUNK-byte writes, in order or at
// chunk-aligned places in a shuffled order (every chunk once); prints the MB/s.
int do_fill(velk_t* v, const std::string& path, const std::string& size_text,
            const std::string& chunk_text, const std::string& order) {
  uint64_t size = 0, chunk = 0;
  if (!parse_u64(size_text, &size) || !parse_u64(chunk_text, &chunk) || chunk == 0 ||
      chunk > (64u << 20) || (order != "seq" && order != "rand"))
    return -1;
  jobj_inode* f = nullptr;
  int err = open_file(v, path, 0x81A4, &f);
  if (err) return err;
  std::vector<uint8_t> buf(chunk);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (uint8_t& b : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  const uint64_t n = (size + chunk - 1) / chunk;
  std::vector<uint64_t> idx(n);
  for (uint64_t i = 0; i < n; i++) idx[i] = i;
  if (order == "rand") {
    for (uint64_t i = n; i > 1; i--) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::swap(idx[i - 1], idx[x % i]);
    }
  }
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (uint64_t i = 0; i < n && !err; i++) {
    const uint64_t off = idx[i] * chunk;
    err = write_all(v, f, off, buf.data(), std::min(chunk, size - off));
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  if (!err)
    printf("wrote %llu bytes in %.3f s, %.1f MB/s\n", (unsigned long long)size, secs,
           secs > 0 ? static_cast<double>(size) / 1e6 / secs : 0.0);
  jobj_free(f);
  return err;
}

// Mounts the container's first volume through a device that gathers consecutive writes
// (a host tree's small files land one after another), for "put".
int mount_gathered(const char* img, velk_t** out, dev_handle_t** gathered) {
  *out = nullptr;
  *gathered = nullptr;
  dev_handle_t* raw = nullptr;
  int err = dev_init(img, O_RDWR, &raw);
  if (err) return err;
  dev_handle_t* dev = nullptr;
  err = gather_dev_wrap(raw, kGatherRun, &dev);
  if (err) {
    dev_close(raw);
    return err;
  }
  err = nx_velk_mount_dev(dev, out);
  if (err) return err;
  *gathered = dev;
  return 0;
}

// After a read-write mount what waits in the purgatory is released.
void after_mount(velk_t* v) {
  if (v && !v->readonly && !v->nx->nx_readonly) cleanup_purgatory_dir(v);
}

int run(velk_t** vp, const std::vector<std::string>& a, const char* img) {
  if (int e = velkdev_snap_run(vp, a, img, run); e != -1) return e;
  velk_t* v = *vp;
  const std::string& op = a[0];
  auto need = [&](size_t n) { return a.size() == n; };
  if (op == "mkdir" && need(2)) return do_create(v, a[1], 0x41ED);
  if (op == "touch" && need(2)) return do_create(v, a[1], 0x81A4);
  if (op == "ln" && need(3)) return do_ln(v, a[1], a[2]);
  if (op == "symlink" && need(3)) return do_symlink(v, a[1], a[2]);
  if (op == "rm" && need(2)) return do_remove(v, a[1], false);
  if (op == "rmdir" && need(2)) return do_remove(v, a[1], true);
  if (op == "ls" && need(3) && a[1] == "-l") return do_ls(v, a[2]);
  if (op == "stat" && need(2)) return do_stat(v, a[1]);
  if (op == "setxattr" && need(4)) return do_setxattr(v, a[1], a[2], a[3]);
  if (op == "getxattr" && need(3)) return do_getxattr(v, a[1], a[2]);
  if (op == "dump" && need(1)) return do_dump(v);
  if (op == "write" && need(3)) return do_write(v, a[1], a[2]);
  if (op == "cat" && need(2)) return do_cat(v, a[1]);
  if (op == "truncate" && need(3)) return do_truncate(v, a[1], a[2]);
  if (op == "put" && need(3)) return do_put(v, a[1], a[2]);
  if (op == "get" && need(3)) return do_get(v, a[1], a[2]);
  if (op == "dirsize" && need(2)) return do_dirsize(v, a[1], false);
  if (op == "dirsize" && need(3) && a[1] == "-m") return do_dirsize(v, a[2], true);
  if (op == "df" && need(1)) return do_df(v);
  if (op == "purge" && need(1)) return do_purge(v);
  if (op == "fill" && need(5)) return do_fill(v, a[1], a[2], a[3], a[4]);
  if (op == "model" && need(1)) return do_model(v);
  if (op == "remount" && need(1) && img) {
    nx_velk_unmount(v);
    *vp = nullptr;
    int err = nx_velk_mount_with_options(img, "", vp);
    if (!err) after_mount(*vp);
    return err;
  }
  return -1;
}

int report(const char* what, int err) {
  printf("velkdev: %s: %d - %s\n", what, err, orv_strerror(err));
  return 2;
}

// "hash": one name a line in hexadecimal on standard input; prints "HASH" (six hex digits)
// or "err N", and for two names on one line (blank between) "eq 0|1" or "err N".
int do_hash() {
  std::string line;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto unhex = [&](const std::string& h, std::string* out) {
    if (h.size() % 2) return false;
    for (size_t i = 0; i < h.size(); i += 2) {
      const int hi = nibble(h[i]), lo = nibble(h[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
  };
  while (std::getline(std::cin, line)) {
    std::istringstream ss(line);
    std::string a, b, na, nb;
    ss >> a >> b;
    if (!unhex(a, &na) || !unhex(b, &nb)) {
      printf("err usage\n");
      continue;
    }
    const auto* pa = reinterpret_cast<const uint8_t*>(na.data());
    if (b.empty()) {
      uint32_t h = 0;
      int e = name_hash(pa, static_cast<uint32_t>(na.size()), &h);
      if (!e) {
        uint32_t stored = 0;
        e = name_stored_len(na.c_str(), static_cast<uint32_t>(na.size()), &stored);
      }
      if (e)
        printf("err %d\n", e);
      else
        printf("%06x\n", h);
    } else {
      bool eq = false;
      int e = normalizeCaseFoldAndCompare(pa, static_cast<uint32_t>(na.size()),
                                          reinterpret_cast<const uint8_t*>(nb.data()),
                                          static_cast<uint32_t>(nb.size()), &eq);
      if (e)
        printf("err %d\n", e);
      else
        printf("eq %d\n", eq ? 1 : 0);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  fd_dev_register();    // devices are opened through the raw device layer
  // In a device directory, keyed volumes the driver made are read with their keys.
  if (const char* root = getenv("ORVANE_ROOT"); root && *root)
    orv::devices::velk_key_store_install_readonly();
  if (argc == 2 && strcmp(argv[1], "hash") == 0) return do_hash();
  if (argc < 3) return usage();
  if (strcmp(argv[1], "newfs") == 0) {
    if (argc != 5) return usage();
    const char* img = argv[2];
    if (strcmp(argv[3], "-") != 0) {
      uint64_t size = 0;
      if (!nx_option_size_parse(argv[3], static_cast<uint32_t>(strlen(argv[3])), &size) || !size)
        return usage();
      int fd = orv_open(img, O_RDWR | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        perror(img);
        if (fd >= 0) close(fd);
        return 2;
      }
      close(fd);
    }
    const char* opts = strcmp(argv[4], "-") == 0 ? "" : argv[4];
    velk_t* v = nullptr;
    int err = nx_velk_newfs_with_options(img, 0, nullptr, opts, nullptr, &v);
    if (err) return report("newfs", err);
    printf("volume %s in slot %u of a container of %llu blocks of %u bytes\n", v->sb->velk_volname,
           v->sb->velk_fs_index, (unsigned long long)v->nx->nx_sb->nx_block_count,
           nx_block_size(v->nx));
    nx_velk_unmount(v);
    return 0;
  }
  const char* img = argv[1];
  std::vector<std::string> a(argv + 2, argv + argc);
  velk_t* v = nullptr;
  dev_handle_t* gathered = nullptr;
  int err =
      a[0] == "put" ? mount_gathered(img, &v, &gathered) : nx_velk_mount_with_options(img, "", &v);
  if (err) return report("mount", err);
  after_mount(v);
  if (a[0] == "deletefs") {
    if (a.size() != 2) {
      nx_velk_unmount(v);
      return usage();
    }
    err = do_deletefs(&v, a[1]);
    return err ? report("deletefs", err) : 0;
  }
  if (a[0] == "batch" && a.size() == 1) {
    std::string line;
    int failures = 0;
    while (std::getline(std::cin, line)) {
      std::istringstream ss(line);
      std::vector<std::string> w;
      for (std::string t; ss >> t;) w.push_back(t);
      if (w.empty()) continue;
      if (!v) {
        printf("err %d\n", ORV_EIO);
        failures++;
        continue;
      }
      int e = run(&v, w, img);
      if (e < 0)
        printf("err usage\n");
      else if (e)
        printf("err %d\n", e);
      else
        printf("ok\n");
      fflush(stdout);
    }
    if (v) nx_velk_unmount(v);
    return failures ? 2 : 0;
  }
  err = run(&v, a, img);
  // A copy succeeded only when every block it wrote reached the device under a durable
  // checkpoint: gathered writes are sent on before the checkpoint's barriers, and a run that
  // was lost fails the copy.
  if (!err && gathered) err = velk_sync(v);
  if (!err && gathered) err = gather_dev_flush(gathered);
  if (v) nx_velk_unmount(v);
  if (err < 0) return usage();
  if (err) return report(a[0].c_str(), err);
  return 0;
}
