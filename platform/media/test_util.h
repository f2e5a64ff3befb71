// Helpers of the media tests: memory media and temporary files.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/media/medium.h"

namespace orv::media::testing {

struct MemDisk {
  std::vector<uint8_t> bytes;
  // Read again on every request, so a test can set or clear it after the medium exists; a negative
  // value turns it off.
  int fail_read_at = -1;  // sector whose read fails with ORV_EIO
};

// Both lambdas share ownership of the disk, so a test that keeps its own pointer sees the written
// bytes. The sector count is fixed here.
inline MediumRef MemMedium(std::shared_ptr<MemDisk> d) {
  MediumOps ops;
  ops.sector_count = d->bytes.size() / kSectorSize;
  ops.read = [d](uint64_t s, uint64_t n, void* buf) {
    // The whole request fails if it touches the bad sector: with 5, reading 4 sectors from 2
    // fails, reading 3 does not.
    if (d->fail_read_at >= 0 && uint64_t(d->fail_read_at) >= s && uint64_t(d->fail_read_at) < s + n)
      return int(ORV_EIO);
    memcpy(buf, d->bytes.data() + s * kSectorSize, n * kSectorSize);
    return int(ORV_OK);
  };
  ops.write = [d](uint64_t s, uint64_t n, const void* buf) {
    memcpy(d->bytes.data() + s * kSectorSize, buf, n * kSectorSize);
    return int(ORV_OK);
  };
  MediumRef m;
  XwMediaCreate(std::move(ops), &m);
  return m;
}

class TempFile {
 public:
  explicit TempFile(uint64_t size) {
    char t[] = "/tmp/orv-media-XXXXXX";
    int fd = mkstemp(t);
    path_ = t;
    if (fd >= 0) {
      if (ftruncate(fd, off_t(size)) != 0) path_.clear();
      close(fd);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns the wait status of pclose, not the bare exit code: exit 1 shows as 256. Output is
// drained even when out is null.
inline int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  return pclose(p);
}

inline bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1 || test -x /usr/sbin/" +
                    name + " || test -x /sbin/" + name;
  return system(cmd.c_str()) == 0;
}

}  // namespace orv::media::testing
