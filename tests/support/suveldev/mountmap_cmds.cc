// suvel-dev mountmap ...: the mount map builder and the archive file-system view.
//
//   mountmap build [-v N] [-t N] [--cache DIR] LIST OUT   the map of the payload list LIST
//   mountmap ls MAP [PATH]                 the tree below PATH (default "/"), one line per
//                                          entry: "MODE SIZE MTIME PATH[ -> LINK]"
//   mountmap stat MAP PATH                 "ino=N mode=0O size=N mtime=N nlink=1"
//   mountmap cat [--cache-limit N] MAP PATH...   the files' bytes, read one block's worth
//                                          per call, on standard output
#include "tests/support/suveldev/mountmap_cmds.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"
#include "update/archive/archive_fs.h"
#include "update/archive/archive_mountmap.h"

namespace {

int64_t write_fd(void* obj, const void* bytes, uint64_t count) {
  const int fd = *static_cast<int*>(obj);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t done = 0;
  while (done < count) {
    const ssize_t w = write(fd, p + done, count - done);
    if (w <= 0) return -1;
    done += static_cast<uint64_t>(w);
  }
  return static_cast<int64_t>(count);
}

int64_t read_fd(void* obj, void* buf, uint64_t count) {
  return read(*static_cast<int*>(obj), buf, count);
}

struct Sink {
  uint64_t got = 0;
  bool end = false;
};

int64_t cat_write(void* obj, const void* bytes, uint64_t count) {
  Sink* s = static_cast<Sink*>(obj);
  if (count == 0) {
    s->end = true;
    return 0;
  }
  int fd = 1;
  s->got = count;
  return write_fd(&fd, bytes, count);
}

void ls(ParallelArchiveFS* fs, ParallelArchiveFSEntry e) {
  struct stat st;
  ParallelArchiveFSEntryStat(fs, e, &st);
  char path[1024];
  ParallelArchiveFSEntryPath(fs, e, path);
  const char* link = ParallelArchiveFSEntryLink(fs, e);
  printf("%06o %llu %lld %s%s%s\n", st.st_mode, static_cast<unsigned long long>(st.st_size),
         static_cast<long long>(st.st_mtim.tv_sec), path, link ? " -> " : "", link ? link : "");
  for (ParallelArchiveFSEntry c = ParallelArchiveFSEntryFirstChild(fs, e);
       c != PARALLEL_ARCHIVE_FS_NONE; c = ParallelArchiveFSEntryNextSibling(fs, c))
    ls(fs, c);
}

}  // namespace

int mountmap_cmd(int argc, char** argv) {
  if (argc < 1) return 2;
  const std::string sub = argv[0];
  int verbosity = 0, threads = 0, i = 1;
  const char* cache = nullptr;
  uint64_t limit = 64 << 20;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    const std::string a = argv[i];
    if (a == "-v" && i + 1 < argc)
      verbosity = atoi(argv[++i]);
    else if (a == "-t" && i + 1 < argc)
      threads = atoi(argv[++i]);
    else if (a == "--cache" && i + 1 < argc)
      cache = argv[++i];
    else if (a == "--cache-limit" && i + 1 < argc)
      limit = strtoull(argv[++i], nullptr, 10);
    else
      return 2;
  }
  const int left = argc - i;
  char** args = argv + i;
  if (sub == "build") {
    if (left != 2) return 2;
    int in = orv_open(args[0], O_RDONLY);
    if (in < 0) {
      perror(args[0]);
      return 1;
    }
    int out = orv_open(args[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
      perror(args[1]);
      close(in);
      return 1;
    }
    ParallelArchiveCreateMountMapParams p = {
        verbosity, static_cast<uint32_t>(threads), read_fd, &in, write_fd, &out, cache};
    const int rc = ParallelArchiveCreateMountMap(&p);
    close(in);
    close(out);
    if (rc != 0) unlink(orv::path(args[1]).c_str());
    return rc == 0 ? 0 : 1;
  }
  if (left < 1) return 2;
  ParallelArchiveFSCreateParams cp = {verbosity, args[0], limit, static_cast<uint32_t>(getuid()),
                                      static_cast<uint32_t>(getgid())};
  ParallelArchiveFS* fs = ParallelArchiveFSCreate(&cp);
  if (!fs) return 1;
  int rc = 0;
  if (sub == "ls" && left <= 2) {
    const ParallelArchiveFSEntry e = ParallelArchiveFSEntryLookup(fs, left == 2 ? args[1] : "/");
    if (e == PARALLEL_ARCHIVE_FS_NONE) {
      fprintf(stderr, "not found: %s\n", args[1]);
      rc = 1;
    } else {
      ls(fs, e);
    }
  } else if (sub == "stat" && left == 2) {
    const ParallelArchiveFSEntry e = ParallelArchiveFSEntryLookup(fs, args[1]);
    struct stat st;
    if (ParallelArchiveFSEntryStat(fs, e, &st) != 0) {
      fprintf(stderr, "not found: %s\n", args[1]);
      rc = 1;
    } else {
      printf("ino=%llu mode=0%o size=%llu mtime=%lld nlink=%u\n",
             static_cast<unsigned long long>(st.st_ino), st.st_mode,
             static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
             static_cast<unsigned>(st.st_nlink));
    }
  } else if (sub == "cat" && left >= 2) {
    for (int k = 1; k < left && rc == 0; k++) {
      const ParallelArchiveFSEntry e = ParallelArchiveFSEntryLookup(fs, args[k]);
      uint64_t off = 0;
      for (;;) {
        Sink s;
        if (ParallelArchiveFSEntryRead(fs, e, off, 1 << 20, cat_write, &s) != 0) {
          fprintf(stderr, "read failed: %s at %llu\n", args[k],
                  static_cast<unsigned long long>(off));
          rc = 1;
          break;
        }
        if (s.end) break;
        off += s.got;
      }
    }
  } else {
    rc = 2;
  }
  ParallelArchiveFSDestroy(fs);
  return rc;
}
