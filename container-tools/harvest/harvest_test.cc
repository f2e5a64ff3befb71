// The harvest's block bitmap and sparse bundle writer.
#include "container-tools/harvest/harvest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "container/core/fletcher64.h"
#include "container/rawdev/fd_dev.h"
#include "container/volume/velk_register.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);
[[maybe_unused]] const bool g_raw_devices = (fd_dev_register(), true);
// Checksum-tolerant, as the program is.
[[maybe_unused]] const bool g_tolerant = (obj_checksum_set_tolerant(1), true);

// Collects the set runs as (first, length) pairs. Each search resumes at the end of the run just
// found, so the loop ends when no set bit is left at or after that point.
std::vector<std::pair<uint64_t, uint64_t>> runs(const block_bitmap& b) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t from = 0, first = 0, n = 0;
  while (b.next_run(from, &first, &n)) {
    out.emplace_back(first, n);
    from = first + n;
  }
  return out;
}

TEST(BlockBitmap, RunsAreMaximalAndEndAtTheBlockCount) {
  block_bitmap b;
  // 1000 blocks: the words cover a whole bitmap block (512 * 8 bits) beyond the count.
  ASSERT_TRUE(b.init(1000, 512, true));
  // The rounded-up words hold 4096 bits, so a run that ignored the count would reach past block
  // 1000.
  EXPECT_EQ(runs(b), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1000}}));
  b.clear_range(0, 10);
  b.clear_range(63, 66);   // across two word boundaries
  b.clear_range(990, 50);  // clipped to the count
  b.clear_range(5000, 3);  // beyond the count: nothing
  // Blocks 10 to 62 remain (53 of them). The second clear ends before 63 + 66 = 129, so the next
  // run is 129 to 989, which is 861 blocks.
  EXPECT_EQ(runs(b), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 53}, {129, 861}}));
  b.set_range(0, 1);
  b.set_range(995, 1ull << 62);  // clipped, never wrapped
  EXPECT_EQ(runs(b),
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {10, 53}, {129, 861}, {995, 5}}));
  // Block 1000 would sit in word 15, which is allocated, so the block count sets the limit here
  // and not the size of the vector.
  EXPECT_FALSE(b.test(1000));
}

TEST(BlockBitmap, EmptyAndFullWords) {
  block_bitmap b;
  ASSERT_TRUE(b.init(256, 4096, false));
  EXPECT_TRUE(runs(b).empty());
  // Exactly words 1 and 2: the run has to join across full words and stop at the empty word after
  // them.
  b.set_range(64, 128);
  EXPECT_EQ(runs(b), (std::vector<std::pair<uint64_t, uint64_t>>{{64, 128}}));
  // With a block size of 0 there is no bitmap block to round up to, so init must report failure.
  EXPECT_FALSE(b.init(1, 0, true));
}

// Gives each test its own temporary directory, deleted with its contents even when an assertion
// fails midway.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ORVANE_ROOT");
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/harvest_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
  // Returns an empty string for a file that cannot be opened too, so a test expecting an empty
  // file must check separately that it exists.
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(BundleTest, EntriesAndModes) {
  sparse_bundle b;
  ASSERT_EQ(create_sparse_bundle(&b, dir_, "velkharvest", 42, 3ull << 30), 0);
  EXPECT_EQ(b.path, dir_ + "/velkharvest-42.sparsebundle");
  const std::string plist = read(b.path + "/Info.plist");
  EXPECT_EQ(plist, read(b.path + "/Info.bckup"));
  // The keys in their order.
  size_t at = 0;
  for (const char* k :
       {"YkBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>",
        "band-size</key>\n\t<integer>8388608</integer>",
        "bundle-backingstore-version</key>\n\t<integer>1</integer>",
        "diskimage-bundle-type</key>\n\t<string>com.tavix.diskimage.sparsebundle</string>",
        "size</key>\n\t<integer>3221225472</integer>"}) {
    // Searching from the previous match makes a key that is out of order come back as npos. The
    // patterns include the values, so the last one cannot match inside "band-size".
    const size_t p = plist.find(k, at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p;
  }
  struct stat st {};
  ASSERT_EQ(stat(b.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((b.path + "/bands").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"/Info.plist", "/Info.bckup", "/token"}) {
    ASSERT_EQ(stat((b.path + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(read(b.path + "/token"), "");
  // A second bundle of the same name is refused, and the first one is left alone.
  sparse_bundle again;
  // The size differs from the first bundle's, so an overwritten Info.plist would show up in the
  // comparison below.
  EXPECT_EQ(create_sparse_bundle(&again, dir_, "velkharvest", 42, 1), 17);
  EXPECT_EQ(read(b.path + "/Info.plist"), plist);
  remove_sparse_bundle(&b);
  EXPECT_NE(stat(b.path.c_str(), &st), 0);
}

TEST_F(BundleTest, APieceAcrossABandBoundaryGoesToBothBands) {
  sparse_bundle b;
  ASSERT_EQ(create_sparse_bundle(&b, dir_, "h", 1, 64ull << 20), 0);
  std::string piece(1 << 20, '\0');
  for (size_t i = 0; i < piece.size(); i++) piece[i] = static_cast<char>(i * 7 + 1);
  // Offset 7864320: the 1 MiB piece puts 524288 bytes at the end of band 0 and the other 524288 at
  // the start of band 1.
  const uint64_t at = kBandSize - 512 * 1024;
  ASSERT_EQ(write_to_sparse_bundle(&b, at, piece.data(), piece.size()), 0);
  // Band 17 tells the hexadecimal file name "11" from a decimal one.
  ASSERT_EQ(write_to_sparse_bundle(&b, 0x11ull * kBandSize, "x", 1), 0);
  // Back to a band written before: the file is opened again, not truncated.
  ASSERT_EQ(write_to_sparse_bundle(&b, 8192, "back", 4), 0);
  ASSERT_EQ(sync_sparse_bundle(&b), 0);
  EXPECT_EQ(b.band_fd, -1);
  EXPECT_TRUE(b.left.empty());
  const std::string b0 = read(b.path + "/bands/0"), b1 = read(b.path + "/bands/1");
  // The first write ran to the end of the band, so the file has full length; truncating it on
  // reopening would have left 8196 bytes.
  ASSERT_EQ(b0.size(), kBandSize);
  EXPECT_EQ(b0.substr(at), piece.substr(0, 512 * 1024));
  EXPECT_EQ(b0.substr(0, 4096), std::string(4096, '\0'));
  EXPECT_EQ(b0.substr(8192, 4), "back");
  EXPECT_EQ(b1, piece.substr(512 * 1024));
  EXPECT_EQ(read(b.path + "/bands/11"), "x");
  struct stat st {};
  ASSERT_EQ(stat((b.path + "/bands/0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Band 0 is sparse: only the written part holds blocks.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 2ull << 20);
}

TEST_F(BundleTest, StreamFramesEveryBandWrite) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  sparse_bundle b;
  // Both fields must be set before the create call, which already prints its line to the stream.
  b.stream = true;
  b.out = out;
  ASSERT_EQ(create_sparse_bundle(&b, "<DIR>", "velkharvest", 7, 16ull << 20), 0);
  std::string piece(1 << 20, 'p');
  // Distinct first and last bytes show whether the two halves land in the right frames.
  piece[0] = 'a';
  piece[piece.size() - 1] = 'z';
  ASSERT_EQ(write_to_sparse_bundle(&b, kBandSize - 512 * 1024, piece.data(), piece.size()), 0);
  // The same FILE is read next, and C requires a flush or a reposition between writing and
  // reading.
  fflush(out);
  rewind(out);
  std::string got;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) got.append(buf, n);
  fclose(out);
  const std::string name = "<DIR>/velkharvest-7.sparsebundle";
  // Offsets count from the start of the band, hence 7864320 and then 0. The raw bytes have no
  // newline after them: the next frame follows directly, and only the size in the data line marks
  // their end.
  const std::string want =
      "> create_sparse_bundle name=\"" + name + "\" band-size=8388608 size=16777216\n" +
      "> write_band bundle=\"" + name + "\" band_num=0 offset=7864320 size=524288\n" +
      "> data binary 524288\n" + piece.substr(0, 524288) + "> write_band bundle=\"" + name +
      "\" band_num=1 offset=0 size=524288\n" + "> data binary 524288\n" + piece.substr(524288);
  EXPECT_EQ(got, want);
  // Nothing was made in any directory.
  struct stat st {};
  EXPECT_NE(stat(name.c_str(), &st), 0);
}

}  // namespace
