// Fuzz target: the archive file-system view over a hostile mount map. The map is written to a
// temporary file; when the view accepts it, every entry is walked, named, stat-ed and, for
// regular files, read (the payload files it names rarely exist, so reads mostly fail
// cleanly; the corpus seeds name none either).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/fuzz/fuzz_target.h"
#include "update/archive/archive_fs.h"

namespace {

int64_t sink(void*, const void*, uint64_t count) { return static_cast<int64_t>(count); }

std::string scratch_map() {
  static std::string path;
  if (path.empty()) {
    char dir[] = "/tmp/mountmap_fuzz.XXXXXX";
    if (!mkdtemp(dir)) abort();
    path = std::string(dir) + "/map";
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string map = scratch_map();
  FILE* f = fopen(map.c_str(), "wb");
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  fclose(f);
  ParallelArchiveFSCreateParams p = {0, map.c_str(), 4096, 0, 0};
  ParallelArchiveFS* fs = ParallelArchiveFSCreate(&p);
  if (!fs) return 0;
  char path[1024];
  for (ParallelArchiveFSEntry e = 0;; e++) {
    struct stat st;
    if (ParallelArchiveFSEntryStat(fs, e, &st) != 0) break;
    ParallelArchiveFSEntryName(fs, e);
    ParallelArchiveFSEntryLink(fs, e);
    // Lookups rely on the map's sort order, which a hostile map need not keep: any answer.
    if (ParallelArchiveFSEntryPath(fs, e, path)) ParallelArchiveFSEntryLookup(fs, path);
    ParallelArchiveFSEntryParent(fs, e);
    ParallelArchiveFSEntryFirstChild(fs, e);
    ParallelArchiveFSEntryNextSibling(fs, e);
    for (uint64_t off = 0; off < static_cast<uint64_t>(st.st_size) && off < (1 << 20); off += 65536)
      ParallelArchiveFSEntryRead(fs, e, off, 65536, sink, nullptr);
  }
  ParallelArchiveFSDestroy(fs);
  return 0;
}
