// The Vomo volume manager of the converter on a medium in memory: probing, the extent lists
// of interleaved partitions, both address mappings, the free chunks, the partition layout of
// prepare and the partition map that finish writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "container-tools/convert/velkmigrate.h"
#include "platform/media/vomo/vomo.h"

namespace {

constexpr uint64_t kMedia = uint64_t(64) << 20;  // chunks of 64 KiB
constexpr uint32_t kChunk = 64 * 1024;

struct mem_disk : conv_disk {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kMedia, 0);
  ssize_t pread(int, void* buf, size_t len, uint64_t off) override {
    if (off > bytes.size() || len > bytes.size() - off) return errno = EIO, -1;
    memcpy(buf, bytes.data() + off, len);
    return static_cast<ssize_t>(len);
  }
  ssize_t pwrite(int, const void* buf, size_t len, uint64_t off) override {
    if (off > bytes.size() || len > bytes.size() - off) return errno = EIO, -1;
    memcpy(bytes.data() + off, buf, len);
    return static_cast<ssize_t>(len);
  }
  int barrier(int, bool) override { return 0; }
};

// Two partitions whose chunks interleave: physical 1-3 hold partition 0's chunks 0-2,
// 4-5 partition 1's chunks 0-1, 6-12 partition 0's chunks 3-9, 13-16 partition 1's 2-5.
VomoHeader two_partitions(uint64_t len1 = 6ull * kChunk) {
  VomoMediaProperties p{};
  EXPECT_EQ(vomoInitMediaGeometry(&p, kMedia, 4096), 0);
  VomoHeader h{};
  EXPECT_EQ(vomoCreateHeader(&p, &h), 0);
  h.partition_count = 2;
  VomoPartitionRecord& a = h.partitions[0];
  a.end = a.begin + 10ull * kChunk;
  VomoPartitionRecord& b = h.partitions[1];
  memcpy(b.type, a.type, 16);
  memset(b.identity, 0x42, 16);
  b.begin = a.end;
  b.end = b.begin + len1;
  for (int i = 1; i < 1024; i++) h.chunk_map[i] = VOMO_CHUNK_FREE;
  auto put = [&](int phys, int part, int k) {
    h.chunk_map[phys] = static_cast<uint16_t>(part << 12 | k);
  };
  for (int k = 0; k < 3; k++) put(1 + k, 0, k);
  for (int k = 0; k < 2; k++) put(4 + k, 1, k);
  for (int k = 3; k < 10; k++) put(3 + k, 0, k);
  for (int k = 2; k < 6; k++) put(11 + k, 1, k);
  vomoSetHeaderCRC(&h);
  EXPECT_EQ(vomoCheckHeader(&p, &h), 0);
  return h;
}

// A context on the medium in memory: 4096-byte sectors, the whole medium.
void on_medium(conv_ctx* c, conv_disk* disk) {
  c->disk = disk;
  c->plain_fd = 0;
  c->sector_size = 4096;
  c->device_size = kMedia;
  c->sector_count = kMedia / 4096;
  c->container_size = kMedia;
  c->block_size = 4096;
}

struct Medium : ::testing::Test {
  mem_disk disk;
  conv_ctx c;
  std::unique_ptr<conv_manager> m;
  void SetUp() override { on_medium(&c, &disk); }
  void Store(const VomoHeader& h) {
    memcpy(disk.bytes.data(), &h, sizeof h);
    memcpy(disk.bytes.data() + kChunk - 4096, &h, sizeof h);
  }
  conv_manager* Probe() {
    int err = 0;
    m.reset(conv_probe_vomo(&c, &err));
    EXPECT_EQ(err, 0);
    return m.get();
  }
};

TEST_F(Medium, SmallSectorsAreNeverVomo) {
  Store(two_partitions());
  c.sector_size = 512;
  c.sector_count = kMedia / 512;
  EXPECT_EQ(Probe(), nullptr);
}

TEST_F(Medium, AHeaderThatBreaksARuleIsNotVomo) {
  VomoHeader h = two_partitions();
  h.partitions[1].begin = h.partitions[0].begin;  // overlapping partitions
  vomoSetHeaderCRC(&h);
  Store(h);
  EXPECT_EQ(Probe(), nullptr);
  h = two_partitions();
  h.chunk_map[20] ^= 1;  // stale checksum
  Store(h);
  EXPECT_EQ(Probe(), nullptr);
}

TEST_F(Medium, InterleavedPartitionsMapPieceByPiece) {
  Store(two_partitions());
  conv_manager* vm = Probe();
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->kind, 1);
  ASSERT_EQ(vm->slice_count(), 2u);
  EXPECT_EQ(vm->slice_size(0), 10ull * kChunk);
  EXPECT_EQ(vm->slice_size(1), 6ull * kChunk);
  struct Row {
    uint32_t slice;
    uint64_t off, len, dev, dev_len;
  } rows[] = {
      {0, 0, 10 * kChunk, 1ull * kChunk, 3ull * kChunk},                 // first run of slice 0
      {0, 2 * kChunk + 100, kChunk, 3ull * kChunk + 100, kChunk - 100},  // cut at the run's end
      {0, 3 * kChunk, 7 * kChunk, 6ull * kChunk, 7ull * kChunk},
      {1, 0, kChunk / 2, 4ull * kChunk, kChunk / 2},
      {1, 5 * kChunk + 8, 4096, 16ull * kChunk + 8, 4096},
  };
  for (const Row& r : rows) {
    uint64_t dev = 0, len = 0;
    ASSERT_EQ(vm->hfs_to_phys(r.slice, r.off, r.len, &dev, &len), 0) << r.off;
    EXPECT_EQ(dev, r.dev) << r.off;
    EXPECT_EQ(len, r.dev_len) << r.off;
    // And back.
    int32_t slice = -2;
    int64_t soff = -2;
    uint64_t back = 0;
    ASSERT_EQ(vm->physical_to_logical(dev, len, &slice, &soff, &back), 0);
    EXPECT_EQ(slice, static_cast<int32_t>(r.slice));
    EXPECT_EQ(soff, static_cast<int64_t>(r.off));
  }
  uint64_t dev = 0, len = 0;
  EXPECT_EQ(vm->hfs_to_phys(0, 10ull * kChunk, 4096, &dev, &len), -124);  // past the last extent
  EXPECT_EQ(vm->hfs_to_phys(1, 6ull * kChunk, 4096, &dev, &len), -124);
  int32_t slice = 0;
  int64_t soff = 0;
  EXPECT_EQ(vm->physical_to_logical(100, kChunk, &slice, &soff, &len), 0);  // the header chunk
  EXPECT_EQ(slice, -1);
  EXPECT_EQ(soff, -1);
  EXPECT_EQ(len, kChunk - 100u);
  EXPECT_EQ(vm->physical_to_logical(20ull * kChunk, 5 * kChunk, &slice, &soff, &len), 0);  // free
  EXPECT_EQ(slice, -1);
  EXPECT_EQ(len, kChunk);
}

TEST_F(Medium, FreeChunksAndThePartitionTail) {
  // Partition 1 ends half way into its last chunk: the rest counts as free space.
  Store(two_partitions(5ull * kChunk + kChunk / 2));
  conv_manager* vm = Probe();
  ASSERT_NE(vm, nullptr);
  vm->slice_size(0);
  vm->slice_size(1);
  // Chunk 0 (the header) and chunks 17 to 1023, two runs.
  ASSERT_EQ(vm->free_extents.size(), 2u);
  EXPECT_EQ(vm->free_extents[0], std::make_pair(uint64_t(0), uint64_t(kChunk)));
  EXPECT_EQ(vm->free_extents[1],
            std::make_pair(uint64_t(17) * kChunk, kMedia - uint64_t(17) * kChunk));
  EXPECT_EQ(vm->free_bytes(), kChunk + (kMedia - uint64_t(17) * kChunk) + kChunk / 2);
  // Past the partition's end inside its last chunk: in the slice, at no slice offset.
  int32_t slice = 0;
  int64_t soff = 0;
  uint64_t len = 0;
  EXPECT_EQ(vm->physical_to_logical(16ull * kChunk + kChunk / 2, 4096, &slice, &soff, &len), 0);
  EXPECT_EQ(slice, 1);
  EXPECT_EQ(soff, -1);
}

TEST_F(Medium, DryRunKeepsTheBackupHeaderAndWritesNoMap) {
  Store(two_partitions());
  c.opt.finalize = false;
  conv_manager* vm = Probe();
  ASSERT_NE(vm, nullptr);
  // In a dry run the header chunk's free extent stops before the backup header.
  EXPECT_EQ(vm->free_extents[0].second, kChunk - 4096u);
  const std::vector<uint8_t> before = disk.bytes;
  ASSERT_EQ(vm->prepare(&c), 0);
  EXPECT_EQ(disk.bytes, before);
  EXPECT_EQ(c.container_offset % (8 * 4096), 0u);
  EXPECT_GE(c.container_offset, 6u * 4096);  // after the primary map
  EXPECT_LE(c.container_offset + c.container_size, kMedia - 5 * 4096);
  // Free extents are container-relative and start past the container's block 0.
  EXPECT_EQ(vm->free_extents[0].first, 4096u);
  // The backup header's block stays allocated in the initial bitmap.
  const uint64_t backup_block = (kChunk - 4096 - c.container_offset) / 4096;
  std::vector<uint8_t> bits(8, 0);
  vm->keep_blocks(&c, 0, 64, bits.data());
  EXPECT_TRUE(bits[backup_block / 8] & (1u << (backup_block % 8)));
  int err = 0;
  EXPECT_FALSE(conv_gpt_has_container(&c, &err));
}

TEST_F(Medium, FinishReplacesTheHeaderByOneContainerPartition) {
  Store(two_partitions());
  conv_manager* vm = Probe();
  ASSERT_NE(vm, nullptr);
  ASSERT_EQ(vm->prepare(&c), 0);
  // The backup header is zeroed at once; the main header stays until the end.
  EXPECT_EQ(std::vector<uint8_t>(disk.bytes.begin() + kChunk - 4096, disk.bytes.begin() + kChunk),
            std::vector<uint8_t>(4096, 0));
  VomoHeader h{};
  memcpy(&h, disk.bytes.data(), sizeof h);
  EXPECT_EQ(vomoValidateHeader(&h), 0);
  int err = 0;
  EXPECT_FALSE(conv_gpt_has_container(&c, &err));
  ASSERT_EQ(vm->finish(&c), 0);
  EXPECT_TRUE(conv_gpt_has_container(&c, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(disk.bytes[510], 0x55);
  EXPECT_EQ(disk.bytes[511], 0xAA);
  EXPECT_EQ(disk.bytes[446 + 4], 0xEE);
  // The entry: the container type, "Container", the partition prepare chose.
  const uint8_t* e = disk.bytes.data() + 2 * 4096;
  EXPECT_EQ(e[0], 0xEF);
  uint64_t first = 0, last = 0;
  memcpy(&first, e + 32, 8);
  memcpy(&last, e + 40, 8);
  EXPECT_EQ(first * 4096, c.container_offset);
  EXPECT_EQ((last + 1) * 4096, c.container_offset + c.container_size);
  EXPECT_EQ(e[56], 'C');
  // A damaged entry array is no container partition.
  disk.bytes[2 * 4096 + 200] ^= 1;
  EXPECT_FALSE(conv_gpt_has_container(&c, &err));
}

// A medium that keeps what a power cut would leave: the bytes as of the last barrier and the
// writes since, which may reach the medium in any order and any number.
struct cut_disk : mem_disk {
  std::vector<uint8_t> durable = bytes;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> since;  // writes after the barrier
  std::function<void(const std::vector<uint8_t>&, const char*)> on_cut;
  ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t off) override {
    const ssize_t n = mem_disk::pwrite(fd, buf, len, off);
    if (n < 0) return n;
    const auto* p = static_cast<const uint8_t*>(buf);
    since.push_back({off, std::vector<uint8_t>(p, p + len)});
    if (on_cut) {
      // This write alone reached the medium, ahead of the others since the barrier...
      std::vector<uint8_t> alone = durable;
      memcpy(alone.data() + off, buf, len);
      on_cut(alone, "this write alone");
      // ...or every write so far did.
      on_cut(bytes, "every write so far");
    }
    return n;
  }
  int barrier(int, bool) override {
    durable = bytes;
    since.clear();
    return 0;
  }
};

// What a restart finds on a medium: the Vomo header or the container's partition map.
bool one_layout_readable(const std::vector<uint8_t>& medium) {
  VomoHeader h{};
  memcpy(&h, medium.data(), sizeof h);
  if (vomoValidateHeader(&h) == 0) return true;
  mem_disk d;
  d.bytes = medium;
  conv_ctx c;
  on_medium(&c, &d);
  int err = 0;
  return conv_gpt_has_container(&c, &err) && err == 0;
}

TEST(VomoFinish, APowerCutAtAnyWriteLeavesOneLayoutReadable) {
  cut_disk disk;
  conv_ctx c;
  on_medium(&c, &disk);
  const VomoHeader h = two_partitions();
  memcpy(disk.bytes.data(), &h, sizeof h);
  memcpy(disk.bytes.data() + kChunk - 4096, &h, sizeof h);
  disk.durable = disk.bytes;
  int err = 0;
  std::unique_ptr<conv_manager> vm(conv_probe_vomo(&c, &err));
  ASSERT_NE(vm, nullptr);
  ASSERT_EQ(vm->prepare(&c), 0);
  ASSERT_EQ(disk.barrier(0, true), 0);
  int cuts = 0;
  disk.on_cut = [&](const std::vector<uint8_t>& medium, const char* how) {
    cuts++;
    EXPECT_TRUE(one_layout_readable(medium))
        << "a power cut after write " << disk.since.size() << " of the partition map (" << how
        << ") leaves neither the Vomo header nor the container's partition map";
  };
  ASSERT_EQ(vm->finish(&c), 0);
  disk.on_cut = nullptr;
  EXPECT_GE(cuts, 10);  // the map's four pieces and the record at byte 0, two states each
  EXPECT_TRUE(conv_gpt_has_container(&c, &err));
}

}  // namespace
