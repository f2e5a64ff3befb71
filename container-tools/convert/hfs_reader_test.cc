// The HFS Plus reader's name conversion and order, node checks, and the converter's write
// cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "container-tools/convert/hfs_reader.h"
#include "container-tools/convert/velkmigrate.h"

namespace {

std::vector<uint8_t> be_units(std::initializer_list<uint16_t> u) {
  std::vector<uint8_t> out;
  for (uint16_t x : u) out.push_back(static_cast<uint8_t>(x >> 8)), out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(HfsNames, ToUtf8Table) {
  struct Row {
    std::vector<uint8_t> in;
    int result;
    std::string out;
  } rows[] = {
      {be_units({'a', '/', 'b'}), 0, "a:b"},
      {be_units({'x', 0, 'y'}), 0, "x\xE2\x90\x80y"},
      {be_units({0xD83D, 0xDE00}), 0, "\xF0\x9F\x98\x80"},
      {be_units({0xD83D, 'a'}), 22, ""},   // high surrogate without its low half
      {be_units({0xDE00}), 22, ""},        // a low surrogate alone
      {be_units({0xFFFF}), 22, ""},
      {be_units({0x00E9}), 0, "\xC3\xA9"},
  };
  for (const Row& r : rows) {
    char out[64];
    size_t len = 0;
    EXPECT_EQ(hfs_utf16_to_utf8(r.in.data(), static_cast<uint32_t>(r.in.size() / 2), out, sizeof out, &len),
              r.result);
    if (r.result == 0) {
      EXPECT_EQ(std::string(out, len), r.out);
    }
  }
  char tiny[2];
  size_t len = 0;
  const auto three = be_units({'a', 'b', 'c'});
  EXPECT_EQ(hfs_utf16_to_utf8(three.data(), 3, tiny, sizeof tiny, &len), 63);
}

TEST(HfsNames, FromUtf8MapsBack) {
  uint16_t u[8];
  uint32_t n = 0;
  ASSERT_EQ(hfs_utf8_to_utf16("a:b\xE2\x90\x80", 6, u, 8, &n), 0);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(u[1], '/');
  EXPECT_EQ(u[3], 0);
  ASSERT_EQ(hfs_utf8_to_utf16("\xF0\x9F\x98\x80", 4, u, 8, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(u[0], 0xD83D);
  EXPECT_EQ(hfs_utf8_to_utf16("\xC3", 1, u, 8, &n), 22);
  EXPECT_EQ(hfs_utf8_to_utf16("\xED\xA0\x80", 3, u, 8, &n), 22);  // an encoded surrogate
  EXPECT_EQ(hfs_utf8_to_utf16("abc", 3, u, 2, &n), 63);
}

TEST(HfsNames, CaseInsensitiveOrder) {
  const uint16_t a[] = {'A', 'b'}, b[] = {'a', 'B'}, c[] = {'a', 'c'}, z[] = {'a', 0};
  const uint16_t ign[] = {'a', 0x200C, 'b'};
  EXPECT_EQ(hfs_fast_unicode_compare(a, 2, b, 2), 0);
  EXPECT_LT(hfs_fast_unicode_compare(a, 2, c, 2), 0);
  EXPECT_EQ(hfs_fast_unicode_compare(ign, 3, a, 2), 0);  // ignorable units do not count
  EXPECT_GT(hfs_fast_unicode_compare(z, 2, c, 2), 0);    // U+0000 sorts after everything
  EXPECT_LT(hfs_fast_unicode_compare(a, 1, a, 2), 0);    // a prefix sorts first
}

TEST(HfsDates, Conversion) {
  EXPECT_EQ(hfs_date_to_ns(0), 0u);
  EXPECT_EQ(hfs_date_to_ns(2082844800u), 0u);  // 1970-01-01 itself
  EXPECT_EQ(hfs_date_to_ns(2082844801u), 1000000000u);
  EXPECT_EQ(hfs_date_to_ns(2082844800u + 1600000000u), 1600000000ull * 1000000000ull);
}

// A node of 512 bytes with two records, then damage.
struct NodeFixture {
  hfs_btree t;
  std::vector<uint8_t> node = std::vector<uint8_t>(512, 0);
  NodeFixture() {
    t.node_size = 512;
    t.total_nodes = 8;
    t.compare = hfs_cmp_catalog_binary;
    node[8] = 0xFF;
    put_be16(node.data() + 10, 2);
    // Record 0: key (parent 2, "a"), 4 data bytes; record 1 likewise ("b").
    const uint8_t r0[] = {0, 8, 0, 0, 0, 2, 0, 1, 0, 'a', 1, 2, 3, 4};
    memcpy(node.data() + 14, r0, sizeof r0);
    memcpy(node.data() + 28, r0, sizeof r0);
    node[28 + 9] = 'b';
    put_be16(node.data() + 510, 14);
    put_be16(node.data() + 508, 28);
    put_be16(node.data() + 506, 42);
  }
};

TEST(HfsNodes, CheckTable) {
  struct Row {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    int check;
    int record1;
  } rows[] = {
      {"good", [](std::vector<uint8_t>&) {}, 0, 0},
      {"forward link past the node count", [](std::vector<uint8_t>& n) { put_be32(n.data(), 9); }, 92, 0},
      {"record offset outside the node", [](std::vector<uint8_t>& n) { put_be16(n.data() + 508, 600); }, 92, 0},
      {"offsets out of order", [](std::vector<uint8_t>& n) { put_be16(n.data() + 508, 10); }, 92, 0},
      {"too many records for the node", [](std::vector<uint8_t>& n) { put_be16(n.data() + 10, 300); }, 92, 0},
      {"unknown kind", [](std::vector<uint8_t>& n) { n[8] = 7; }, 92, 0},
      {"key longer than its record", [](std::vector<uint8_t>& n) { put_be16(n.data() + 28, 200); }, 0, 92},
      {"name longer than its key", [](std::vector<uint8_t>& n) { put_be16(n.data() + 28 + 6, 40); }, 0, 92},
  };
  for (const Row& r : rows) {
    NodeFixture f;
    r.damage(f.node);
    EXPECT_EQ(hfs_node_check(f.t, f.node.data()), r.check) << r.what;
    if (r.check == 0) {
      hfs_record rec;
      EXPECT_EQ(hfs_node_record(f.t, f.node.data(), 1, &rec), r.record1) << r.what;
      EXPECT_EQ(hfs_node_record(f.t, f.node.data(), 2, &rec), 92) << r.what;
    }
  }
}

// The device layer's cache, on a seam that counts device writes.
struct counting_disk : conv_disk {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20, 0);
  int writes = 0;
  ssize_t pread(int, void* buf, size_t len, uint64_t off) override {
    memcpy(buf, bytes.data() + off, len);
    return static_cast<ssize_t>(len);
  }
  ssize_t pwrite(int, const void* buf, size_t len, uint64_t off) override {
    writes++;
    memcpy(bytes.data() + off, buf, len);
    return static_cast<ssize_t>(len);
  }
  int fsync(int) override { return 0; }
  int barrier(int, bool) override { return 0; }
};

TEST(ConvDevice, CacheJoinsConsecutiveWritesAndServesReads) {
  conv_ctx c;
  counting_disk disk;
  c.disk = &disk;
  c.plain_fd = c.crypto_fd = 3;
  c.sector_size = 512;
  c.sector_count = 2048;
  c.block_size = 512;
  c.block_count = 2048;
  c.cache.assign(1 << 20, 0);
  c.head.dh_ops = &kConvDevOps;
  dev_handle_t* d = &c.head;
  std::vector<uint8_t> a(512, 'a'), b(512, 'b'), got(1024);
  ASSERT_EQ(dev_write(d, 10, 1, a.data(), nullptr), 0);
  ASSERT_EQ(dev_write(d, 11, 1, b.data(), nullptr), 0);
  EXPECT_EQ(disk.writes, 0);
  ASSERT_EQ(dev_read(d, 10, 2, got.data(), nullptr), 0);  // from the cache
  EXPECT_EQ(got[0], 'a');
  EXPECT_EQ(got[600], 'b');
  ASSERT_EQ(dev_write(d, 20, 1, a.data(), nullptr), 0);  // not consecutive: the run goes out
  EXPECT_EQ(disk.writes, 1);
  EXPECT_EQ(disk.bytes[11 * 512], 'b');
  ASSERT_EQ(dev_barrier(d, 0), 0);
  EXPECT_EQ(disk.writes, 2);
  EXPECT_EQ(dev_set_block_size(d, 4096), 0);
  EXPECT_EQ(dev_block_count(d), 2048u / 8);
  EXPECT_EQ(dev_write(d, 1000, 1, a.data(), nullptr), 6);  // beyond the device
}

}  // namespace
