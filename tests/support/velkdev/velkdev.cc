// velkdev: a test and demo driver of the volume library on image files and devices.
//
//   velkdev newfs IMG SIZE OPTS        make (or truncate) IMG as a sparse file of SIZE bytes and
//                                      format a container with one volume ("-" for no options;
//                                      "case=insensitive", "fstree=mtree", "volname=x", ...);
//                                      SIZE "-" formats IMG as it is (a device)
//   velkdev IMG mkdir PATH | touch PATH | ln EXISTING NEW | symlink TARGET PATH | rm PATH |
//               rmdir PATH | ls -l PATH | stat PATH | setxattr PATH NAME VALUE |
//               getxattr PATH NAME | deletefs SLOT | dump | model | batch
//   velkdev hash                       name hashes and comparisons (see do_hash)
//
// Every command mounts the container and its first volume, does one thing and unmounts.
// "batch" reads one command a line from standard input (the same words without IMG, plus
// "remount") in one mount and prints "ok" or "err N" after each. "model" prints the namespace
// in a fixed form for the tests: "V files dirs symlinks other next_obj_id", one
// "I ino parent mode count name" per inode (count: nlink, or nchildren for a directory) and
// one "D parent name file_id" per directory entry, in tree order. Exit status 0, 1 for a usage
// error, 2 when the library refuses (the error number is printed).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "container/core/mount/nx_mount.h"
#include "container/core/mount/nx_options.h"
#include "container/core/nxlog.h"
#include "container/omap/reaper.h"
#include "container/tree/tree.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "tests/support/velkdev/velkdev_snap.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: velkdev newfs IMG SIZE OPTS\n"
          "       velkdev IMG mkdir|touch|rm|rmdir|stat PATH\n"
          "       velkdev IMG ln EXISTING NEW | symlink TARGET PATH | ls -l PATH\n"
          "       velkdev IMG setxattr PATH NAME VALUE | getxattr PATH NAME\n"
          "       velkdev IMG deletefs SLOT | dump | model | batch\n"
          "       velkdev IMG snap create|delete NAME | snap rename OLD NEW | snap list\n"
          "       velkdev IMG at SNAPNAME CMD ...\n");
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
  printf("ino %llu\nparent %llu\nmode %o\n%s %u\nname %s\nuid %u\ngid %u\nsize %llu\n"
         "change_counter %u\ninternal_flags 0x%llx\n",
         (unsigned long long)i->obj_id, (unsigned long long)i->parent_id, i->mode,
         (i->mode & 0xF000) == 0x4000 ? "nchildren" : "nlink", i->nchildren_or_nlink,
         n ? n : "", i->uid, i->gid, (unsigned long long)inode_size(i), i->change_counter,
         (unsigned long long)i->internal_flags);
  if (i->symlink) printf("target %s\n", i->symlink);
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

int do_setxattr(velk_t* v, const std::string& path, const std::string& name, const std::string& val) {
  if (name == VELK_SYMLINK_XATTR) return ORV_EPERM;
  jobj_inode* i = nullptr;
  int err = resolve(v, split_path(path), split_path(path).size(), &i);
  if (err) return err;
  uint64_t xid = 0;
  err = fs_tx_enter(v, FS_TX_CREATE, 2, 0, &xid);
  if (!err) {
    err = fs_set_xattr(v, i->obj_id, name.c_str(), val.data(), static_cast<uint32_t>(val.size()), xid);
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
  jobj_xattr* x = nullptr;
  err = fs_lookup_xattr(v, i->obj_id, nullptr, name.c_str(), &x);
  if (!err) {
    fwrite(x->data, 1, x->xdata_len, stdout);
    printf("\n");
    jobj_free(x);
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
  if (err == ORV_ENOENT) err = 0;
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
  printf("volume %s index %u files %llu dirs %llu symlinks %llu other %llu next_obj_id %llu "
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
         (unsigned long long)sb->velk_num_other_fsobjects, (unsigned long long)sb->velk_next_obj_id);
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
  if (op == "model" && need(1)) return do_model(v);
  if (op == "remount" && need(1) && img) {
    nx_velk_unmount(v);
    *vp = nullptr;
    return nx_velk_mount_with_options(img, "", vp);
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
      if (e) printf("err %d\n", e);
      else printf("%06x\n", h);
    } else {
      bool eq = false;
      int e = normalizeCaseFoldAndCompare(pa, static_cast<uint32_t>(na.size()),
                                          reinterpret_cast<const uint8_t*>(nb.data()),
                                          static_cast<uint32_t>(nb.size()), &eq);
      if (e) printf("err %d\n", e);
      else printf("eq %d\n", eq ? 1 : 0);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
  int err = nx_velk_mount_with_options(img, "", &v);
  if (err) return report("mount", err);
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
      if (e < 0) printf("err usage\n");
      else if (e) printf("err %d\n", e);
      else printf("ok\n");
      fflush(stdout);
    }
    if (v) nx_velk_unmount(v);
    return failures ? 2 : 0;
  }
  err = run(&v, a, img);
  if (v) nx_velk_unmount(v);
  if (err < 0) return usage();
  if (err) return report(a[0].c_str(), err);
  return 0;
}
