#include "container/testdev/memdev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "container/core/crypto_transform.h"

namespace {

using velk_testdev::MemDisk;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

TEST(MemDev, GeometryAndRangeChecks) {
  auto disk = MemDisk::Create(100, 512);
  dev_handle_t* d = disk->Open(O_RDWR);
  EXPECT_EQ(dev_block_size(d), 512u);
  EXPECT_EQ(dev_phys_block_size(d), 512u);
  EXPECT_EQ(dev_block_count(d), 100u);
  EXPECT_EQ(dev_is_writable(d), 1u);
  EXPECT_EQ(dev_is_external(d), 0u);
  uint32_t f = 0;
  EXPECT_EQ(dev_get_features(d, &f, nullptr, nullptr), 0);
  EXPECT_EQ(f, DEV_FEATURE_BARRIER | DEV_FEATURE_TRIM);
  EXPECT_EQ(dev_get_features(d, nullptr, nullptr, nullptr), 0);
  std::vector<uint8_t> buf(512 * 4);
  EXPECT_EQ(dev_read(d, 96, 4, buf.data(), nullptr), 0);  // ends at the last block
  EXPECT_EQ(dev_read(d, 97, 4, buf.data(), nullptr), 6);
  EXPECT_EQ(dev_write(d, 97, 4, buf.data(), nullptr), 6);
  EXPECT_EQ(dev_read(d, 100, 0, buf.data(), nullptr), 6);
  EXPECT_EQ(dev_read(d, 99, 0, buf.data(), nullptr), 0);
  EXPECT_EQ(dev_read(d, UINT64_MAX, 2, buf.data(), nullptr), 6);
  EXPECT_EQ(dev_write(d, UINT64_MAX - 1, 4, buf.data(), nullptr), 6);
  EXPECT_EQ(dev_close(d), 0);
}

TEST(MemDev, SetBlockSizeRecomputesCount) {
  auto disk = MemDisk::Create(1048576, 512);
  dev_handle_t* d = disk->Open(O_RDWR);
  EXPECT_EQ(dev_set_block_size(d, 4096), 0);
  EXPECT_EQ(dev_block_size(d), 4096u);
  EXPECT_EQ(dev_block_count(d), 131072u);
  EXPECT_EQ(dev_phys_block_size(d), 512u);
  // Addresses are in the new blocks.
  auto data = pattern(4096, 1);
  ASSERT_EQ(dev_write(d, 131071, 1, data.data(), nullptr), 0);
  std::vector<uint8_t> back(4096);
  disk->ReadBytes(131071ull * 4096, back.data(), 4096);
  EXPECT_EQ(back, data);
  dev_close(d);
}

TEST(MemDev, RoundTripAndSparseZeros) {
  auto disk = MemDisk::Create(1ull << 30, 4096);  // 4 TiB, nothing allocated up front
  dev_handle_t* d = disk->Open(O_RDWR);
  auto data = pattern(3 * 4096, 9);
  ASSERT_EQ(dev_write(d, (1ull << 30) - 3, 3, data.data(), nullptr), 0);
  std::vector<uint8_t> back(3 * 4096), zeros(4096, 0), z(4096, 1);
  ASSERT_EQ(dev_read(d, (1ull << 30) - 3, 3, back.data(), nullptr), 0);
  EXPECT_EQ(back, data);
  ASSERT_EQ(dev_read(d, 12345, 1, z.data(), nullptr), 0);
  EXPECT_EQ(z, zeros);
  // A crypto context passes data through the transform unchanged (a copy).
  auto* ctx = reinterpret_cast<crypto_hash_entry*>(0x1);
  ASSERT_EQ(dev_write(d, 5, 3, data.data(), ctx), 0);
  ASSERT_EQ(dev_read(d, 5, 3, back.data(), ctx), 0);
  EXPECT_EQ(back, data);
  dev_close(d);
}

TEST(MemDev, ReadOnlyHandleRefusesWrites) {
  auto disk = MemDisk::Create(8);
  dev_handle_t* d = disk->Open(O_RDONLY);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(dev_is_writable(d), 0u);
  EXPECT_EQ(dev_write(d, 0, 1, buf.data(), nullptr), 9);
  EXPECT_EQ(dev_read(d, 0, 1, buf.data(), nullptr), 0);
  dev_close(d);
}

TEST(MemDev, PowerCutKeepsOnlyDurableWrites) {
  auto disk = MemDisk::Create(16);
  dev_handle_t* d = disk->Open(O_RDWR);
  auto a = pattern(4096, 1), b = pattern(4096, 2), c = pattern(4096, 3);
  ASSERT_EQ(dev_write(d, 1, 1, a.data(), nullptr), 0);
  ASSERT_EQ(dev_barrier(d, 0), 0);
  ASSERT_EQ(dev_write(d, 1, 1, b.data(), nullptr), 0);  // overwrites a, volatile
  ASSERT_EQ(dev_write(d, 2, 1, c.data(), nullptr), 0);
  EXPECT_EQ(disk->volatile_writes(), 2u);
  std::vector<uint8_t> got(4096), zeros(4096, 0);
  ASSERT_EQ(dev_read(d, 1, 1, got.data(), nullptr), 0);
  EXPECT_EQ(got, b);  // reads see volatile data

  auto cut = disk->PowerCut();
  dev_handle_t* r = cut->Open(O_RDWR);
  ASSERT_EQ(dev_read(r, 1, 1, got.data(), nullptr), 0);
  EXPECT_EQ(got, a);
  ASSERT_EQ(dev_read(r, 2, 1, got.data(), nullptr), 0);
  EXPECT_EQ(got, zeros);
  dev_close(r);

  auto partial = disk->PowerCut(1);  // the first volatile write made it
  partial->ReadBytes(4096, got.data(), 4096);
  EXPECT_EQ(got, b);
  partial->ReadBytes(2 * 4096, got.data(), 4096);
  EXPECT_EQ(got, zeros);

  // The original disk is untouched; a full barrier makes everything durable.
  ASSERT_EQ(dev_barrier(d, 1), 0);
  EXPECT_EQ(disk->volatile_writes(), 0u);
  disk->PowerCut()->ReadBytes(2 * 4096, got.data(), 4096);
  EXPECT_EQ(got, c);
  EXPECT_EQ(disk->barriers(), 2u);
  EXPECT_EQ(disk->writes(), 3u);
  dev_close(d);
}

TEST(MemDev, PowerCutKeepsAnySubsetOfVolatileWrites) {
  auto disk = MemDisk::Create(16);
  dev_handle_t* d = disk->Open(O_RDWR);
  auto a = pattern(4096, 1), b = pattern(4096, 2), c = pattern(4096, 3), e = pattern(4096, 4);
  ASSERT_EQ(dev_write(d, 1, 1, a.data(), nullptr), 0);
  ASSERT_EQ(dev_barrier(d, 0), 0);
  ASSERT_EQ(dev_write(d, 1, 1, b.data(), nullptr), 0);  // volatile 0: over a
  ASSERT_EQ(dev_write(d, 2, 1, c.data(), nullptr), 0);  // volatile 1
  ASSERT_EQ(dev_write(d, 3, 1, e.data(), nullptr), 0);  // volatile 2
  std::vector<uint8_t> zeros(4096, 0);
  auto block = [](const std::shared_ptr<MemDisk>& m, uint64_t n) {
    std::vector<uint8_t> got(4096);
    m->ReadBytes(n * 4096, got.data(), 4096);
    return got;
  };
  // A later write survives while an earlier one is lost.
  auto later = disk->PowerCutKeeping({false, false, true});
  EXPECT_EQ(block(later, 1), a);
  EXPECT_EQ(block(later, 2), zeros);
  EXPECT_EQ(block(later, 3), e);
  auto last = disk->PowerCutKeepingLast();
  EXPECT_EQ(block(last, 1), a);
  EXPECT_EQ(block(last, 2), zeros);
  EXPECT_EQ(block(last, 3), e);
  auto middle = disk->PowerCutKeeping({false, true});
  EXPECT_EQ(block(middle, 1), a);
  EXPECT_EQ(block(middle, 2), c);
  EXPECT_EQ(block(middle, 3), zeros);
  // Random subsets: every block holds its durable or its volatile contents, each seed the
  // same each time, and over a few seeds both outcomes occur for every write.
  int kept[3] = {0, 0, 0};
  for (uint64_t seed = 1; seed <= 16; seed++) {
    auto r = disk->PowerCutRandom(seed);
    auto again = disk->PowerCutRandom(seed);
    const std::vector<uint8_t>* want[3][2] = {{&a, &b}, {&zeros, &c}, {&zeros, &e}};
    for (int i = 0; i < 3; i++) {
      auto got = block(r, i + 1);
      EXPECT_EQ(got, block(again, i + 1));
      EXPECT_TRUE(got == *want[i][0] || got == *want[i][1]);
      kept[i] += got == *want[i][1];
    }
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_GT(kept[i], 0) << i;
    EXPECT_LT(kept[i], 16) << i;
  }
  // The disk itself is unchanged.
  EXPECT_EQ(disk->volatile_writes(), 3u);
  dev_close(d);
}

TEST(MemDev, FlipBitIsDurableAndCloneIndependent) {
  auto disk = MemDisk::Create(4);
  disk->FlipBit(4096 + 10, 2);
  auto clone = disk->Clone();
  disk->FlipBit(4096 + 10, 2);
  uint8_t b = 0;
  clone->PowerCut()->ReadBytes(4096 + 10, &b, 1);
  EXPECT_EQ(b, 4);
  disk->ReadBytes(4096 + 10, &b, 1);
  EXPECT_EQ(b, 0);
}

TEST(MemDev, ConcurrentReadsOnOneHandle) {
  auto disk = MemDisk::Create(64);
  auto data = pattern(64 * 4096, 5);
  disk->WriteBytes(0, data.data(), data.size());
  dev_handle_t* d = disk->Open(O_RDONLY);
  std::vector<std::thread> th;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++)
    th.emplace_back([&, t] {
      std::vector<uint8_t> buf(4096);
      for (int i = 0; i < 500; i++) {
        uint64_t blk = (uint64_t)(i * 7 + t) % 64;
        if (dev_read(d, blk, 1, buf.data(), nullptr) != 0 ||
            memcmp(buf.data(), data.data() + blk * 4096, 4096) != 0)
          bad++;
      }
    });
  for (auto& x : th) x.join();
  EXPECT_EQ(bad, 0);
  dev_close(d);
}

}  // namespace

namespace {

// A crypto state for the transform: the look-up answers the key it points at.
struct fake_entry {
  const crypto_xts_key* key;
};
const crypto_xts_key* fake_key_of(const crypto_hash_entry* e) {
  return reinterpret_cast<const fake_entry*>(e)->key;
}

}  // namespace

// Keyed transfers on a disk of 512-byte sectors read in 4096-byte blocks: every sector of the
// disk gets a tweak of its own (its byte position / 512), so the same plaintext in two blocks
// side by side gives sixteen different sectors; each block reads back through its key.
TEST(MemDev, KeyedTransfersGiveEverySectorItsOwnTweak) {
  std::vector<uint8_t> kb(CRYPTO_XTS_KEY_LEN);
  for (size_t i = 0; i < kb.size(); i++) kb[i] = static_cast<uint8_t>(i * 29 + 3);
  crypto_xts_key* key = nullptr;
  ASSERT_EQ(crypto_xts_key_create(kb.data(), kb.size(), &key), 0);
  crypto_transform_register_key_of(fake_key_of);
  fake_entry fe{key};
  auto* ctx = reinterpret_cast<crypto_hash_entry*>(&fe);
  auto disk = MemDisk::Create(64, 512);
  dev_handle_t* d = disk->Open(O_RDWR);
  ASSERT_EQ(dev_set_block_size(d, 4096), 0);
  const std::vector<uint8_t> same(4096, 0x5a);
  ASSERT_EQ(dev_write(d, 2, 1, same.data(), ctx), 0);
  ASSERT_EQ(dev_write(d, 3, 1, same.data(), ctx), 0);
  std::vector<uint8_t> raw(8192);
  disk->ReadBytes(2 * 4096, raw.data(), raw.size());
  for (size_t a = 0; a < 16; a++)
    for (size_t b = a + 1; b < 16; b++)
      EXPECT_NE(memcmp(raw.data() + 512 * a, raw.data() + 512 * b, 512), 0) << a << " " << b;
  // Deciphered at its own position, the first sector of block 3 is plaintext (sector 24).
  std::vector<uint8_t> plain(512);
  ASSERT_EQ(crypto_xts_transform(key, 0, 512, 3 * 4096, raw.data() + 4096, 512, plain.data()), 0);
  EXPECT_EQ(memcmp(plain.data(), same.data(), 512), 0);
  std::vector<uint8_t> back(4096);
  for (uint64_t blk : {2u, 3u}) {
    ASSERT_EQ(dev_read(d, blk, 1, back.data(), ctx), 0);
    EXPECT_EQ(back, same);
  }
  EXPECT_EQ(dev_close(d), 0);
  crypto_transform_register_key_of(nullptr);
  crypto_xts_key_destroy(key);
}
