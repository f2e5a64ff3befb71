/*
 * Creates files, recognises shared-cache data by its header, and walks directory trees through
 * procedures the caller supplies. The walk keeps one path buffer for all its recursion levels:
 * each level appends an entry's name, hands the path out, descends if needed, then cuts the buffer
 * back to its own length. Tree removal is that same walk with two procedures, one unlinking
 * whatever is not a directory as it is met, the other removing each directory after its contents.
 */
#include "update/archive/stream/pc_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/fileflags/fileflags.h"
#include "update/archive/stream/pc_log.h"

namespace {

constexpr size_t kPathMax = 1024;
constexpr int kProtectionClassNone = 4;

// Opens write-only with O_CREAT and `flags`, mode 0644, protection class 4, marked static
// content on request (a failure there only warns). An existing name is reported only when
// `report_exists` is set, so that a caller trying fresh names stays quiet.
int create_file(const char* path, int flags, int static_content, bool report_exists) {
  const int fd = orv_open_dprotected(path, O_WRONLY | O_CREAT | flags, kProtectionClassNone, 0644);
  if (fd < 0) {
    if (report_exists || errno != EEXIST) PC_LOG_PERROR(path);
    return -1;
  }
  if (static_content && orv_set_static_content(fd, 1) != 0)
    fprintf(stderr, "Warning: F_SETSTATICCONTENT failed: %s\n", path);
  return fd;
}

struct Walk {
  const EnumerateTreeProcs* procs;
  char path[kPathMax];
};

// Walks the directory whose path is w->path[0, len): 0 or -1.
int walk_dir(Walk* w, size_t len) {
  // An empty path stands for the root, since enumerateTree strips trailing slashes; the names
  // below it then still begin with a single slash.
  const std::string host = orv::path(len ? w->path : "/");
  DIR* d = opendir(host.c_str());
  if (!d) {
    PC_LOG_PERROR(len ? w->path : "/");
    return -1;
  }
  bool failed = false;
  const EnumerateTreeProcs* p = w->procs;
  if (p->enterDir && p->enterDir(p->obj, w->path) < 0) failed = true;
  while (!failed) {
    // readdir returns null both at the end and on an error, so only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) {
        PC_LOG_PERROR("readdir_r");
        failed = true;
      }
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const size_t nlen = strlen(e->d_name);
    // The slash and the name must leave room for the terminator: with len 1000 a 22-character name
    // gives 1023 and fits, one of 23 does not.
    if (len + 1 + nlen > kPathMax - 1) {
      failed = true;
      break;
    }
    w->path[len] = '/';
    memcpy(w->path + len + 1, e->d_name, nlen + 1);
    bool is_dir = false;
    // Some file systems leave the type unknown. lstat rather than stat keeps a link to a directory
    // from being descended into.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(orv::path(w->path).c_str(), &st) != 0) {
        PC_LOG_PERROR(w->path);
        failed = true;
        w->path[len] = 0;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    bool marked = false;
    if (p->entry && p->entry(p->obj, w->path) < 0) marked = true;
    if (is_dir && walk_dir(w, len + 1 + nlen) < 0) failed = true;
    // The deeper level wrote past len in the shared buffer; without this cut leaveDir would
    // receive a child's path.
    w->path[len] = 0;
    if (marked) failed = true;
  }
  closedir(d);
  // Runs after a failure too, so every directory that was opened gets its leave call.
  if (p->leaveDir && p->leaveDir(p->obj, w->path) < 0) failed = true;
  return failed ? -1 : 0;
}

int remove_entry(void*, const char* path) {
  const std::string host = orv::path(path);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  // Directories still have contents at this point; remove_leave_dir takes them once the walk has
  // emptied them.
  if (S_ISDIR(st.st_mode)) return 0;
  if (unlink(host.c_str()) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  return 0;
}

int remove_leave_dir(void*, const char* path) {
  if (rmdir(orv::path(path[0] ? path : "/").c_str()) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int isLodkSharedCacheData(const void* bytes, size_t size) {
  if (size < 152 || size == SIZE_MAX) return 0;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  if (memcmp(b, "lodk_v0", 7) != 0 && memcmp(b, "lodk_v1", 7) != 0) return 0;
  // Copied out because the buffer need not be aligned for a 32-bit read.
  uint32_t images, mappings;
  memcpy(&images, b + 28, 4);
  memcpy(&mappings, b + 20, 4);
  return images != 0 && mappings != 0;
}

int createFile(const char* path, int static_content) {
  return create_file(path, O_TRUNC, static_content, true);
}

int createNewFile(const char* path, int static_content) {
  return create_file(path, O_EXCL | O_NOFOLLOW, static_content, false);
}

int enumerateTree(const EnumerateTreeProcs* procs, const char* path) {
  if (!procs || !path) return -1;
  const size_t n = strlen(path);
  if (n + 1 > kPathMax) return -1;
  Walk w;
  w.procs = procs;
  memcpy(w.path, path, n + 1);
  size_t len = n;
  while (len > 0 && w.path[len - 1] == '/') w.path[--len] = 0;
  return walk_dir(&w, len);
}

int removeTree(const char* path) {
  EnumerateTreeProcs procs = {nullptr, nullptr, remove_leave_dir, remove_entry};
  return enumerateTree(&procs, path);
}

}  // extern "C"
