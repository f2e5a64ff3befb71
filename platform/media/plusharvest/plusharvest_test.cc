// The metadata walker on volumes made by the HFS Plus fixture builder.
#include "platform/media/plusharvest/plusharvest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/errors.h"

namespace {

struct range {
  uint64_t off, len;
};

int collect(int, uint64_t off, uint64_t len, void* ctx) {
  static_cast<std::vector<range>*>(ctx)->push_back({off, len});
  return 0;
}

int stop_at_first(int, uint64_t, uint64_t, void*) { return 77; }

std::string make_volume(const std::string& extra) {
  char dir[] = "/tmp/plusharvestXXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string img = std::string(dir) + "/v.img";
  const std::string script =
      "import sys; sys.path.insert(0, '" ORVANE_SOURCE_DIR_PATH
      "/tests/support/hfsfixture')\n"
      "import hfsfixture as hf\n"
      "v = hf.Volume(block_size=4096, size=8 << 20, journal=True)\n"
      "d = v.mkdir(v.root, 'd')\n"
      "v.file(d, 'x', b'q' * 50000, xattrs={'user.f': (b'z' * 9000, 'fork')})\n"
      "v.symlink(v.root, 's', b'd/x')\n" +
      extra + "v.write('" + img + "')\n";
  const std::string py = std::string(dir) + "/mk.py";
  FILE* f = fopen(py.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  EXPECT_EQ(system(("python3 " + py).c_str()), 0);
  return img;
}

uint64_t file_size(int fd) { return static_cast<uint64_t>(lseek(fd, 0, SEEK_END)); }

TEST(Plusharvest, ReportsHeadersJournalSpecialFilesLinksAndForkAttributes) {
  const std::string img = make_volume("");
  const int fd = open(img.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const uint64_t size = file_size(fd);
  std::vector<range> r;
  ASSERT_EQ(iterate_plusharvest_fd(fd, size, 4096, collect, &r), 0);
  // Symbolic-link data and the fork attribute first, then the list: the two header blocks.
  ASSERT_GE(r.size(), 8u);
  size_t i = 0;
  while (i < r.size() && !(r[i].off == 0 && r[i].len == 4096)) i++;
  ASSERT_EQ(i, 2u);  // one symlink extent and one attribute extent come first
  EXPECT_EQ(r[i + 1].off, size - 4096);
  EXPECT_EQ(r[i + 1].len, 4096u);
  for (const range& x : r) EXPECT_LE(x.off + x.len, size);
  // A callback's non-zero result stops the walk and is returned.
  EXPECT_EQ(iterate_plusharvest_fd(fd, size, 4096, stop_at_first, nullptr), 77);
  // 512-byte device blocks: the header ranges are the blocks holding them.
  r.clear();
  ASSERT_EQ(iterate_plusharvest_fd(fd, size, 512, collect, &r), 0);
  EXPECT_EQ(r[2].off, 1024u);
  EXPECT_EQ(r[2].len, 512u);
  EXPECT_EQ(r[3].off, size - 1024);
  close(fd);
}

TEST(Plusharvest, DisagreeingHeadersReportNothing) {
  const std::string img = make_volume("");
  const int fd = open(img.c_str(), O_RDWR);
  const uint64_t size = file_size(fd);
  uint8_t b = 0;
  pread(fd, &b, 1, static_cast<off_t>(size - 1024 + 0x110 + 20));
  b ^= 1;
  pwrite(fd, &b, 1, static_cast<off_t>(size - 1024 + 0x110 + 20));
  std::vector<range> r;
  EXPECT_EQ(iterate_plusharvest_fd(fd, size, 4096, collect, &r), 22);
  EXPECT_TRUE(r.empty());
  close(fd);
}

TEST(Plusharvest, PathsOutsideTheDevicePatternAreRefused) {
  const std::string img = make_volume("");
  std::vector<range> r;
  EXPECT_EQ(iterate_plusharvest(img.c_str(), collect, &r), 22);
  EXPECT_NE(iterate_plusharvest("/nonexistent/x", collect, &r), 0);
}

// A device path that cannot be looked up answers the system's error number, not the host's
// (they differ from 35 up).
TEST(Plusharvest, AMissingDeviceAnswersTheSystemsErrorNumber) {
  char dir[] = "/tmp/plusharvestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string loop = std::string(dir) + "/loop";
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  const struct {
    std::string path;
    int want;
  } rows[] = {
      {std::string(dir) + "/" + std::string(300, 'n'), ORV_ENAMETOOLONG},  // a component too long
      {loop + "/x", ORV_ELOOP},
      {std::string(dir) + "/absent", ORV_ENOENT},
      {"", ORV_ENOENT},
  };
  for (const auto& row : rows) {
    std::vector<range> r;
    EXPECT_EQ(iterate_plusharvest(row.path.c_str(), collect, &r), row.want) << row.path;
    EXPECT_TRUE(r.empty());
  }
  EXPECT_EQ(iterate_plusharvest(nullptr, collect, nullptr), ORV_ENOENT);
  unlink(loop.c_str());
  rmdir(dir);
}

}  // namespace
