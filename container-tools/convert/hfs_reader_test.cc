// The HFS Plus reader's name conversion and order, node checks, and the converter's write
// gathering.
#include "container-tools/convert/hfs_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "container-tools/convert/velkmigrate.h"
#include "container/volume/crypto.h"
#include "platform/base/errors.h"

namespace {

std::vector<uint8_t> be_units(std::initializer_list<uint16_t> u) {
  std::vector<uint8_t> out;
  for (uint16_t x : u)
    out.push_back(static_cast<uint8_t>(x >> 8)), out.push_back(static_cast<uint8_t>(x));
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
      {be_units({0xD83D, 'a'}), 22, ""},  // high surrogate without its low half
      {be_units({0xDE00}), 22, ""},       // a low surrogate alone
      {be_units({0xFFFF}), 22, ""},
      {be_units({0x00E9}), 0, "\xC3\xA9"},
  };
  for (const Row& r : rows) {
    char out[64];
    size_t len = 0;
    EXPECT_EQ(hfs_utf16_to_utf8(r.in.data(), static_cast<uint32_t>(r.in.size() / 2), out,
                                sizeof out, &len),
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
      {"forward link past the node count", [](std::vector<uint8_t>& n) { put_be32(n.data(), 9); },
       92, 0},
      {"record offset outside the node",
       [](std::vector<uint8_t>& n) { put_be16(n.data() + 508, 600); }, 92, 0},
      {"offsets out of order", [](std::vector<uint8_t>& n) { put_be16(n.data() + 508, 10); }, 92,
       0},
      {"too many records for the node",
       [](std::vector<uint8_t>& n) { put_be16(n.data() + 10, 300); }, 92, 0},
      {"unknown kind", [](std::vector<uint8_t>& n) { n[8] = 7; }, 92, 0},
      {"key longer than its record", [](std::vector<uint8_t>& n) { put_be16(n.data() + 28, 200); },
       0, 92},
      {"name longer than its key", [](std::vector<uint8_t>& n) { put_be16(n.data() + 28 + 6, 40); },
       0, 92},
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

// The device layer's write gathering, on a seam that logs every device write and barrier.
struct counting_disk : conv_disk {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4 << 20, 0);
  // "w<fd>:<offset>+<length>" or "b", in issue order.
  std::vector<std::string> log;
  int fail_write = 0;  // the n-th write from now fails with fail_errno
  int fail_read = 0;   // likewise the n-th read
  int fail_errno = EIO;
  int barrier_errno = 0;  // what the barrier answers
  ssize_t pread(int, void* buf, size_t len, uint64_t off) override {
    if (fail_read && --fail_read == 0) return errno = fail_errno, -1;
    memcpy(buf, bytes.data() + off, len);
    return static_cast<ssize_t>(len);
  }
  ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t off) override {
    if (fail_write && --fail_write == 0) return errno = fail_errno, -1;
    log.push_back("w" + std::to_string(fd) + ":" + std::to_string(off / 512) + "+" +
                  std::to_string(len / 512));
    memcpy(bytes.data() + off, buf, len);
    return static_cast<ssize_t>(len);
  }
  int fsync(int) override { return 0; }
  int barrier(int, bool) override {
    log.push_back("b");
    return barrier_errno;
  }
  size_t writes_logged() const {
    size_t n = 0;
    for (const auto& e : log) n += e[0] == 'w';
    return n;
  }
};

struct DeviceFixture {
  conv_ctx c;
  counting_disk disk;
  dev_handle_t* d = &c.head;
  crypto_hash_entry enc{};  // not plaintext: transfers go to the crypto descriptor
  DeviceFixture() {
    c.disk = &disk;
    c.plain_fd = 3;
    c.crypto_fd = 4;
    c.sector_size = 512;
    c.sector_count = (4 << 20) / 512;
    c.block_size = 512;
    c.block_count = c.sector_count;
    c.head.dh_ops = &kConvDevOps;
    conv_cache_init(&c);
  }
  void put(uint64_t block, char fill, bool encrypted = false, uint32_t count = 1) {
    std::vector<uint8_t> b(size_t(count) * 512, static_cast<uint8_t>(fill));
    ASSERT_EQ(dev_write(d, block, count, b.data(), encrypted ? &enc : nullptr), 0);
  }
  char on_disk(uint64_t block) const { return static_cast<char>(disk.bytes[block * 512]); }
};

TEST(ConvDevice, WritesWaitForTheBarrierAndGoOutSortedAndJoined) {
  DeviceFixture f;
  for (uint64_t b : {20, 12, 10, 11, 30, 21}) f.put(b, static_cast<char>('a' + b % 26));
  f.put(11, 'Z');  // written again: the later bytes win, still one block
  EXPECT_EQ(f.disk.log.size(), 0u);
  // Reads see the pending bytes: a range wholly pending, and one only partly pending.
  std::vector<uint8_t> got(3 * 512);
  ASSERT_EQ(dev_read(f.d, 10, 3, got.data(), nullptr), 0);
  EXPECT_EQ(got[0], 'a' + 10);
  EXPECT_EQ(got[512], 'Z');
  EXPECT_EQ(got[1024], 'a' + 12);
  f.disk.bytes[13 * 512] = 'd';
  ASSERT_EQ(dev_read(f.d, 12, 2, got.data(), nullptr), 0);
  EXPECT_EQ(got[0], 'a' + 12);
  EXPECT_EQ(got[512], 'd');
  EXPECT_EQ(f.disk.log.size(), 0u);
  ASSERT_EQ(dev_barrier(f.d, 0), 0);
  const std::vector<std::string> want = {"w3:10+3", "w3:20+2", "w3:30+1", "b"};
  EXPECT_EQ(f.disk.log, want);
  EXPECT_EQ(f.on_disk(11), 'Z');
  EXPECT_EQ(f.on_disk(21), 'a' + 21);
  // Nothing stays pending across a barrier: the next interval starts empty.
  f.put(5, 'q');
  ASSERT_EQ(dev_barrier(f.d, 1), 0);
  EXPECT_EQ(f.disk.log.back(), "b");
  EXPECT_EQ(f.disk.log[f.disk.log.size() - 2], "w3:5+1");
}

// What each barrier makes durable: every block written before it, nothing written after it.
TEST(ConvDevice, EachBarrierCoversExactlyTheWritesBeforeIt) {
  DeviceFixture f;
  f.put(40, 'a');
  f.put(8, 'b');
  ASSERT_EQ(dev_barrier(f.d, 0), 0);
  f.put(9, 'c');  // adjacent to a block of the last interval: not joined across the barrier
  ASSERT_EQ(dev_barrier(f.d, 1), 0);
  f.put(0, 'd');
  ASSERT_EQ(dev_close(f.d), 0);
  const std::vector<std::string> want = {"w3:8+1", "w3:40+1", "b", "w3:9+1", "b", "w3:0+1"};
  EXPECT_EQ(f.disk.log, want);
}

TEST(ConvDevice, KindsStayApartAndAReadOfTheOtherKindWritesFirst) {
  DeviceFixture f;
  f.put(10, 'p');
  f.put(11, 'e', true);
  f.put(12, 'e', true);
  f.put(13, 'p');
  // A plain read over encrypted pending blocks: everything pending goes out, then the read.
  std::vector<uint8_t> got(512);
  ASSERT_EQ(dev_read(f.d, 11, 1, got.data(), nullptr), 0);
  const std::vector<std::string> want = {"w3:10+1", "w4:11+2", "w3:13+1"};
  EXPECT_EQ(f.disk.log, want);
  EXPECT_EQ(got[0], 'e');
  // A block written plain, then encrypted: the later write decides where it goes.
  f.put(20, 'p');
  f.put(20, 'E', true);
  ASSERT_EQ(dev_barrier(f.d, 0), 0);
  EXPECT_EQ(f.disk.log[3], "w4:20+1");
  EXPECT_EQ(f.on_disk(20), 'E');
}

TEST(ConvDevice, MemoryIsBoundedByTheCap) {
  DeviceFixture f;
  f.c.pending_cap = 64 << 10;  // a small cap, so the test's device stays small
  conv_cache_init(&f.c);
  const uint64_t slots = f.c.pending_cap / 512;
  ASSERT_LE(2 * slots + 16, f.c.sector_count);
  // Every other block first, then the ones between: `slots` blocks fill the cache.
  for (uint64_t i = 0; i < slots / 2; i++) f.put(2 * i, 'x');
  EXPECT_EQ(f.disk.writes_logged(), 0u);
  for (uint64_t i = 0; i < slots / 2; i++) f.put(2 * i + 1, 'y');
  EXPECT_EQ(f.disk.writes_logged(), 0u);
  f.put(slots + 4, 'z');  // one more block than the cache holds: the pending ones go out first
  EXPECT_EQ(f.c.cache.size(), f.c.pending_cap);
  ASSERT_EQ(f.disk.log.size(), 1u);  // all of them adjacent now: one write, at most the cap
  EXPECT_EQ(f.disk.log[0], "w3:0+" + std::to_string(slots));
  EXPECT_EQ(f.c.pending.size(), 1u);
  // A write larger than the cap goes straight out, after the pending block it overlaps.
  f.put(slots + 4, 'p');
  std::vector<uint8_t> big(f.c.pending_cap + 512, 'B');
  ASSERT_EQ(dev_write(f.d, 8, static_cast<uint32_t>(slots + 1), big.data(), nullptr), 0);
  EXPECT_EQ(f.disk.log.back(), "w3:8+" + std::to_string(slots + 1));
  EXPECT_EQ(f.on_disk(slots + 4), 'B');
  EXPECT_TRUE(f.c.pending.empty());
}

TEST(ConvDevice, AFailedWriteKeepsWhatIsPending) {
  DeviceFixture f;
  f.put(1, 'a');
  f.put(5, 'b');
  f.put(6, 'c');
  f.disk.fail_write = 2;  // the second run fails
  EXPECT_EQ(dev_barrier(f.d, 0), EIO);
  EXPECT_EQ(f.on_disk(1), 'a');
  EXPECT_EQ(f.on_disk(5), 0);
  ASSERT_EQ(dev_barrier(f.d, 0), 0);  // retried
  EXPECT_EQ(f.on_disk(6), 'c');
  const std::vector<std::string> want = {"w3:1+1", "w3:5+2", "b"};
  EXPECT_EQ(f.disk.log, want);
}

// Transfers that bypass the device layer (slice I/O of the driver) see and supersede the
// pending blocks they touch; others leave them pending.
TEST(ConvDevice, BypassingTransfersWritePendingBlocksTheyTouch) {
  DeviceFixture f;
  f.put(10, 'a', false, 2);
  ASSERT_EQ(conv_cache_sync(&f.c, 0, 10 * 512), 0);
  ASSERT_EQ(conv_cache_sync(&f.c, 12 * 512, 512), 0);
  EXPECT_EQ(f.disk.log.size(), 0u);
  ASSERT_EQ(conv_cache_sync(&f.c, 11 * 512 + 100, 10), 0);
  const std::vector<std::string> want = {"w3:10+2"};
  EXPECT_EQ(f.disk.log, want);
  // The driver's own barriers cover the library's pending writes too.
  f.put(30, 'b');
  ASSERT_EQ(conv_barrier(&f.c, false), 0);
  EXPECT_EQ(f.disk.log.back(), "b");
  EXPECT_EQ(f.on_disk(30), 'b');
}

// The container library gets the device's failures in the system's numbering, whatever number
// the host gave them (the host's and the system's differ from 35 up).
TEST(ConvDevice, FailuresAreTheSystemsErrorNumbers) {
  const struct {
    int host, want;
  } rows[] = {{EDQUOT, ORV_EDQUOT}, {EOVERFLOW, ORV_EOVERFLOW}, {EIO, ORV_EIO}};
  for (const auto& r : rows) {
    DeviceFixture f;
    f.disk.fail_errno = r.host;
    f.put(7, 'w');
    f.disk.fail_write = 1;
    EXPECT_EQ(dev_barrier(f.d, 0), r.want) << r.host;
    f.disk.fail_read = 1;
    std::vector<uint8_t> got(512);
    EXPECT_EQ(dev_read(f.d, 20, 1, got.data(), nullptr), r.want) << r.host;
    f.disk.barrier_errno = r.host;
    EXPECT_EQ(dev_barrier(f.d, 1), r.want) << r.host;
    EXPECT_EQ(conv_barrier(&f.c, true), r.want) << r.host;
  }
  // A device without ordering barriers: the journal step takes ORV_ENOTSUP as that answer.
  DeviceFixture f;
  f.disk.barrier_errno = EOPNOTSUPP;
  EXPECT_EQ(conv_barrier(&f.c, false), ORV_ENOTSUP);
}

TEST(ConvDevice, BlockSizeChangesAndRange) {
  DeviceFixture f;
  f.put(3, 'a');
  EXPECT_EQ(dev_set_block_size(f.d, 4096), 0);
  EXPECT_EQ(f.on_disk(3), 'a');  // the 512-byte slots went out before the size changed
  EXPECT_EQ(dev_block_count(f.d), f.c.sector_count / 8);
  std::vector<uint8_t> b(4096, 'k');
  ASSERT_EQ(dev_write(f.d, 1, 1, b.data(), nullptr), 0);
  ASSERT_EQ(dev_barrier(f.d, 0), 0);
  EXPECT_EQ(f.disk.log[1], "w3:8+8");
  EXPECT_EQ(dev_write(f.d, f.c.block_count, 1, b.data(), nullptr), 6);  // beyond the device
}

// A medium of zeros whose n-th read fails with a chosen host errno.
struct failing_disk : conv_disk {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4 << 20, 0);
  int fail_read = 0;  // the n-th read from the start fails
  int fail_errno = 0;
  int reads = 0;
  ssize_t pread(int, void* buf, size_t len, uint64_t off) override {
    if (++reads == fail_read) return errno = fail_errno, -1;
    if (off > bytes.size() || len > bytes.size() - off) return errno = EIO, -1;
    memcpy(buf, bytes.data() + off, len);
    return static_cast<ssize_t>(len);
  }
  ssize_t pwrite(int, const void*, size_t, uint64_t) override { return errno = EROFS, -1; }
  int barrier(int, bool) override { return 0; }
  bool in_memory() const override { return true; }
};

// A failed read of the device is the conversion's result in the system's numbering, whatever
// number the host gave it (the host's and the system's differ from 35 up).
TEST(ConvDriver, DeviceReadFailuresAreTheSystemsErrorNumbers) {
  struct Row {
    const char* what;
    uint32_t sector_size;
    int fail_read, host_errno, want, location;
  } rows[] = {
      // The reads in order: the partition map's header (sector 1), block 0, the Vomo header
      // (4096-byte sectors only), then the volume header through the slice mapping.
      {"partition map header", 512, 1, EOVERFLOW, ORV_EOVERFLOW, 55},
      {"block 0", 512, 2, EOVERFLOW, ORV_EOVERFLOW, 52},
      {"Vomo header", 4096, 3, EDQUOT, ORV_EDQUOT, 111},
      {"volume header, whole sectors", 512, 3, EOVERFLOW, ORV_EOVERFLOW, 92},
      {"volume header, whole sectors", 512, 3, EDQUOT, ORV_EDQUOT, 92},
      {"volume header, bounce buffer", 4096, 4, EOVERFLOW, ORV_EOVERFLOW, 92},
      {"volume header, bounce buffer", 4096, 4, ESTALE, ORV_ESTALE, 92},
      {"volume header, below 35", 512, 3, EIO, ORV_EIO, 92},
  };
  for (const Row& r : rows) {
    failing_disk disk;
    disk.fail_read = r.fail_read;
    disk.fail_errno = r.host_errno;
    conv_ctx c;
    c.disk = &disk;
    c.plain_fd = open("/dev/null", O_RDWR | O_CLOEXEC);  // opened: the run reads through `disk`
    ASSERT_GE(c.plain_fd, 0);
    c.crypto_fd = c.plain_fd;
    c.device_path = "/dev/disk9";
    c.sector_size = r.sector_size;
    c.device_size = disk.bytes.size();
    c.opt.finalize = false;
    bool skipped = true;
    EXPECT_EQ(conv_run(&c, &skipped), r.want) << r.what << " errno " << r.host_errno;
    EXPECT_EQ(c.result, r.want) << r.what;
    EXPECT_EQ(c.location, r.location) << r.what;
    EXPECT_FALSE(skipped) << r.what;
    EXPECT_EQ(disk.reads, r.fail_read) << r.what;  // nothing read after the failure
    delete c.manager;
    c.manager = nullptr;
    close(c.plain_fd);
  }
}

}  // namespace
