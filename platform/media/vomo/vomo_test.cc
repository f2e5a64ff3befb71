// The Vomo library: geometry, headers (create, checksum, validate, check, repair), chunk
// lookup, partition adjustment, media-info export, the key roll against a recording driver,
// and utf_encodestr2.
#include "platform/media/vomo/vomo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

VomoMediaProperties geom(uint64_t size, uint32_t bs = 4096) {
  VomoMediaProperties p{};
  EXPECT_EQ(vomoInitMediaGeometry(&p, size, bs), 0);
  return p;
}

TEST(VomoGeometry, Table) {
  struct Row {
    uint64_t size;
    uint32_t bs;
    int result;
    uint32_t chunk_shift, chunks;
  } rows[] = {
      {16ull << 30, 4096, 0, 24, 1024},
      {15ull << 30, 4096, 0, 24, 960},
      {1ull << 41, 4096, 0, 31, 1024},
      {(1ull << 41) + 1, 4096, -1, 0, 0},  // a 2^32-byte chunk does not fit 32 bits
      {16ull << 30, 16384, 0, 24, 1024},
      {16ull << 30, 2048, -1, 0, 0},
      {16ull << 30, 32768, -1, 0, 0},
  };
  for (const Row& r : rows) {
    VomoMediaProperties p{};
    EXPECT_EQ(vomoInitMediaGeometry(&p, r.size, r.bs), r.result) << r.size << " " << r.bs;
    if (r.result == 0) {
      EXPECT_EQ(p.chunk_shift, r.chunk_shift);
      EXPECT_EQ(p.chunk_count, r.chunks);
      EXPECT_EQ(p.usable_size, uint64_t(r.chunks - 8) << r.chunk_shift);
    }
  }
  EXPECT_EQ(vomoInitMediaGeometry(nullptr, 1 << 30, 4096), -1);
}

TEST(VomoHeader, CreatedHeaderPassesEverything) {
  VomoMediaProperties p = geom(16ull << 30);
  VomoHeader h;
  ASSERT_EQ(vomoCreateHeader(&p, &h), 0);
  vomoSetHeaderCRC(&h);
  EXPECT_EQ(h.partitions[0].begin, 24576u);
  EXPECT_EQ(h.chunk_map[0], VOMO_CHUNK_HEADER);
  EXPECT_EQ(h.chunk_map[1], 0);
  EXPECT_EQ(h.chunk_map[1016], 1015);
  EXPECT_EQ(h.chunk_map[1017], VOMO_CHUNK_FREE);
  EXPECT_EQ(h.chunk_map[1023], VOMO_CHUNK_FREE);
  EXPECT_EQ(vomoCheckHeader(&p, &h), 0);
  VomoHeader copy = h;
  EXPECT_EQ(vomoValidateHeader(&copy), 0);
  EXPECT_EQ(vomoRepairHeader(&p, &copy, 1), 0);
  EXPECT_EQ(memcmp(&copy, &h, sizeof h), 0);
  VomoMediaProperties p15 = geom(15ull << 30);
  ASSERT_EQ(vomoCreateHeader(&p15, &h), 0);
  EXPECT_EQ(h.chunk_map[953], VOMO_CHUNK_FREE);
  EXPECT_EQ(h.chunk_map[960], VOMO_CHUNK_INVALID);
  EXPECT_EQ(vomoCheckHeader(&p15, &h), 0);
}

TEST(VomoHeader, Validation) {
  VomoMediaProperties p = geom(1ull << 30);
  VomoHeader h;
  vomoCreateHeader(&p, &h);
  vomoSetHeaderCRC(&h);
  VomoHeader bad = h;
  bad.chunk_map[5] ^= 1;
  EXPECT_EQ(vomoValidateHeader(&bad), -1);
  bad = h;
  bad.identifier[0] ^= 1;
  EXPECT_EQ(vomoValidateHeader(&bad), -2);
  // The plain kind carries no checksum.
  static const uint8_t plain[16] = {0xb1, 0x89, 0xa5, 0x19, 0x4f, 0x59, 0x4b, 0x1d,
                                    0xad, 0x44, 0x1e, 0x12, 0x7a, 0xaf, 0x45, 0x39};
  bad = h;
  memcpy(bad.identifier, plain, 16);
  bad.checksum = 12345;
  EXPECT_EQ(vomoValidateHeader(&bad), 0);
}

// Each row breaks one rule; the check names it.
TEST(VomoHeader, CheckTable) {
  VomoMediaProperties p = geom(1ull << 30);
  VomoHeader base;
  vomoCreateHeader(&p, &base);
  struct Row {
    const char* what;
    void (*edit)(VomoHeader*);
  } rows[] = {
      {"media size", [](VomoHeader* h) { h->media_size++; }},
      {"count", [](VomoHeader* h) { h->partition_count = 9; }},
      {"type zero", [](VomoHeader* h) { memset(h->partitions[0].type, 0, 16); }},
      {"identity zero", [](VomoHeader* h) { memset(h->partitions[0].identity, 0, 16); }},
      {"too low", [](VomoHeader* h) { h->partitions[0].begin = 4096; }},
      {"too high", [](VomoHeader* h) { h->partitions[0].end += 4096; }},
      {"order", [](VomoHeader* h) { h->partitions[0].end = h->partitions[0].begin; }},
      {"aligned", [](VomoHeader* h) { h->partitions[0].end -= 1; }},
      {"missing chunk", [](VomoHeader* h) { h->chunk_map[3] = VOMO_CHUNK_FREE; }},
      {"chunk twice", [](VomoHeader* h) { h->chunk_map[1020] = h->chunk_map[4]; }},
      {"orphan", [](VomoHeader* h) { h->partitions[5].begin = 1; }},
      {"chunk zero", [](VomoHeader* h) { h->chunk_map[0] = VOMO_CHUNK_FREE; }},
      {"nonexistent partition", [](VomoHeader* h) { h->chunk_map[1020] = 3u << 12; }},
      {"invalid tail", [](VomoHeader* h) { h->chunk_map[1023] = VOMO_CHUNK_FREE; }},
  };
  VomoMediaProperties small = geom(768ull << 20);  // 768 chunks: entries beyond are invalid
  for (const Row& r : rows) {
    VomoHeader h = base;
    const VomoMediaProperties* pp = &p;
    if (!strcmp(r.what, "invalid tail")) {
      vomoCreateHeader(&small, &h);
      pp = &small;
    }
    r.edit(&h);
    EXPECT_EQ(vomoCheckHeader(pp, &h), -1) << r.what;
  }
}

TEST(VomoHeader, RepairDropsAndTruncates) {
  VomoMediaProperties p = geom(1ull << 30);  // 1 MiB chunks
  VomoHeader h;
  vomoCreateHeader(&p, &h);
  // Partition 0 of 10 chunks, partition 1 of 4 without its chunk 0.
  VomoPartitionRecord& a = h.partitions[0];
  a.end = a.begin + 10 * uint64_t(p.chunk_size);
  VomoPartitionRecord& b = h.partitions[1];
  b = a;
  b.identity[0] ^= 0xFF;
  b.begin = a.end;
  b.end = b.begin + 4 * uint64_t(p.chunk_size);
  h.partition_count = 2;
  for (uint32_t e = 1; e < p.chunk_count; e++) h.chunk_map[e] = VOMO_CHUNK_FREE;
  for (uint32_t k = 0; k < 10; k++) h.chunk_map[1 + k] = static_cast<uint16_t>(k);
  for (uint32_t k = 1; k < 4; k++) h.chunk_map[20 + k] = static_cast<uint16_t>((1 << 12) | k);
  VomoHeader strict = h;
  EXPECT_EQ(vomoRepairHeader(&p, &strict, 1), -1);
  EXPECT_EQ(vomoRepairHeader(&p, &h, 0), 0);
  EXPECT_EQ(h.partition_count, 1u);
  EXPECT_EQ(h.chunk_map[21], VOMO_CHUNK_FREE);  // reclaimed
  // Partition 0 missing chunk 5: truncated to 5 chunks, 6 to 9 reclaimed.
  h.chunk_map[6] = VOMO_CHUNK_FREE;
  EXPECT_EQ(vomoRepairHeader(&p, &h, 0), 0);
  EXPECT_EQ(h.partitions[0].end - h.partitions[0].begin, 5ull * p.chunk_size);
  for (int e = 7; e <= 10; e++) EXPECT_EQ(h.chunk_map[e], VOMO_CHUNK_FREE) << e;
  EXPECT_EQ(vomoCheckHeader(&p, &h), 0);
}

// Four partitions of two chunks each (System, Data, Baseband Data, Update), identities unique.
VomoHeader four_partitions(const VomoMediaProperties& p) {
  VomoHeader h;
  vomoCreateHeader(&p, &h);
  const uint64_t two = 2ull * p.chunk_size;
  for (uint32_t e = 1; e < p.chunk_count; e++) h.chunk_map[e] = VOMO_CHUNK_FREE;
  for (uint32_t i = 0; i < 4; i++) {
    VomoPartitionRecord& r = h.partitions[i];
    r = h.partitions[0];
    r.identity[15] = static_cast<uint8_t>(0xA0 + i);
    r.begin = h.partitions[0].begin + i * two;
    r.end = r.begin + two;
    // Scattered: partition i's chunk k at entry 40 - 8i + k.
    for (uint32_t k = 0; k < 2; k++) h.chunk_map[40 - 8 * i + k] = uint16_t(i << 12 | k);
  }
  h.partition_count = 4;
  return h;
}

// Readers follow a partition by its identity: a header in which two share one is refused by
// the check and by a strict repair, and a lenient repair keeps only the partitions before
// the second of them.
TEST(VomoHeader, RepeatedPartitionIdentityIsRefused) {
  VomoMediaProperties p = geom(1ull << 30);
  const VomoHeader good = four_partitions(p);
  ASSERT_EQ(vomoCheckHeader(&p, &good), 0);
  struct Row {
    uint32_t copy, from;
    const char* message;
  } rows[] = {
      {3, 1, "vomo: partition 3 has the identity of partition 1\n"},  // Update as Data
      {3, 0, "vomo: partition 3 has the identity of partition 0\n"},  // Update as System
      {1, 0, "vomo: partition 1 has the identity of partition 0\n"},
  };
  for (const Row& r : rows) {
    VomoHeader h = good;
    memcpy(h.partitions[r.copy].identity, h.partitions[r.from].identity, 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vomoCheckHeader(&p, &h), -1) << r.message;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    VomoHeader strict = h;
    EXPECT_EQ(vomoRepairHeader(&p, &strict, 1), -1) << r.message;
    VomoHeader lenient = h;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vomoRepairHeader(&p, &lenient, 0), 0) << r.message;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(lenient.partition_count, r.copy) << r.message;
    EXPECT_EQ(vomoCheckHeader(&p, &lenient), 0) << r.message;
  }
}

TEST(VomoChunks, Lookup) {
  VomoMediaProperties p = geom(1ull << 30);
  VomoHeader h;
  vomoCreateHeader(&p, &h);
  uint16_t c = 0;
  EXPECT_EQ(vomoChunkContainingPartitionByte(&p, &h, 0, 3ull * p.chunk_size + 7, &c), 0);
  EXPECT_EQ(c, 4);
  EXPECT_EQ(vomoChunkContainingPartitionBlock(&p, &h, 0, 2, &c), 0);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(vomoChunkContainingPartitionByte(&p, &h, 8, 0, &c), -1);
  EXPECT_EQ(vomoChunkContainingPartitionByte(&p, &h, 0, h.partitions[0].end, &c), -1);
}

TEST(VomoGPT, Adjust) {
  VomoMediaProperties p = geom(1ull << 30);
  VomoGPTHeader g{};
  g.FirstUsableLBA = 6;
  g.LastUsableLBA = 100;
  VomoGPTEntry e[8] = {};
  g.NumberOfPartitionEntries = 0;
  ASSERT_EQ(vomoAdjustPartition(&p, &g, e, 0, 1), 0);  // one byte: one block
  EXPECT_EQ(g.NumberOfPartitionEntries, 1u);
  EXPECT_EQ(e[0].StartingLBA, 6u);
  EXPECT_EQ(e[0].EndingLBA, 6u);
  EXPECT_EQ(e[0].PartitionTypeGUID[0], 0x00);  // 48465300 byte-reversed
  EXPECT_EQ(e[0].PartitionTypeGUID[3], 0x48);
  EXPECT_EQ(vomoAdjustPartition(&p, &g, e, 1, 200ull * 4096), -1);  // does not fit
  EXPECT_EQ(g.NumberOfPartitionEntries, 1u);
  ASSERT_EQ(vomoAdjustPartition(&p, &g, e, 0, 0), 0);
  EXPECT_EQ(g.NumberOfPartitionEntries, 0u);
  EXPECT_EQ(vomoAdjustPartition(&p, &g, e, 0, 0), -1);  // zero-sized creation
  EXPECT_EQ(vomoAdjustPartition(&p, &g, e, 9, 1), -1);
}

// Three entries with room left; (first, last) of each after a change.
struct Table {
  VomoGPTHeader g{};
  VomoGPTEntry e[8] = {};
  Table() {
    g.FirstUsableLBA = 6;
    g.LastUsableLBA = 100;  // 95 blocks
    const uint64_t len[3] = {10, 20, 5};
    uint64_t pos = 6;
    for (int i = 0; i < 3; i++) {
      e[i].StartingLBA = pos;
      e[i].EndingLBA = pos + len[i] - 1;
      e[i].UniquePartitionGUID[0] = static_cast<uint8_t>(i + 1);
      pos += len[i];
    }
    g.NumberOfPartitionEntries = 3;
  }
  uint64_t length(int i) const { return e[i].EndingLBA - e[i].StartingLBA + 1; }
};

TEST(VomoGPT, MaximisingGrowsToExactlyTheFreeBlocks) {
  VomoMediaProperties p = geom(1ull << 30);
  Table t;
  const Table before = t;
  // The all-ones request does not fit (it must not round to zero blocks, a deletion).
  ASSERT_EQ(vomoAdjustPartition(&p, &t.g, t.e, 1, UINT64_MAX), -1);
  EXPECT_EQ(memcmp(t.e, before.e, sizeof t.e), 0);
  EXPECT_EQ(t.g.NumberOfPartitionEntries, 3u);
  // The caller's fit test: the excess of the all-ones request, then that much less.
  const uint64_t want_blocks = UINT64_MAX / 4096 + 1;
  const uint64_t excess = (want_blocks + 10 + 5 - 95) * 4096;
  ASSERT_EQ(vomoAdjustPartition(&p, &t.g, t.e, 1, UINT64_MAX - excess), 0);
  EXPECT_EQ(t.length(1), 20u + 60u);  // all 60 free blocks
  EXPECT_EQ(t.length(0), 10u);
  EXPECT_EQ(t.length(2), 5u);
  EXPECT_EQ(t.e[2].EndingLBA, 100u);
  EXPECT_EQ(t.e[1].UniquePartitionGUID[0], 2);
}

TEST(VomoGPT, RoundingAndRefusalsTable) {
  VomoMediaProperties p = geom(1ull << 30);
  struct Row {
    int index;
    uint64_t size;
    int result;
    uint64_t length;  // of entry `index` afterwards (0: not checked)
  } rows[] = {
      {0, 1, 0, 1},                     // one byte is one block
      {0, 4096, 0, 1},                  // exactly a block
      {0, 4097, 0, 2},                  // a byte more is two
      {1, (20 + 60) * 4096ull, 0, 80},  // the table filled exactly
      {1, (20 + 60) * 4096ull + 1, -1, 0},
      {3, 60 * 4096ull, 0, 60},       // a new entry filling the room
      {3, UINT64_MAX, -1, 0},         // never wraps to a small size
      {3, UINT64_MAX - 4094, -1, 0},  // (size + 4095) would wrap to 0 blocks
      {2, 0, 0, 0},                   // removal
      {4, 1, -1, 0},                  // past the entry count
  };
  for (const Row& r : rows) {
    Table t;
    const Table before = t;
    EXPECT_EQ(vomoAdjustPartition(&p, &t.g, t.e, r.index, r.size), r.result)
        << r.index << " " << r.size;
    if (r.result != 0) {
      EXPECT_EQ(memcmp(t.e, before.e, sizeof t.e), 0) << r.size;
      EXPECT_EQ(t.g.NumberOfPartitionEntries, 3u);
    } else if (r.length) {
      EXPECT_EQ(t.length(r.index), r.length) << r.size;
    }
  }
}

TEST(VomoSignature, ExportedConstantIsTheDocumentedWord) {
  EXPECT_EQ(vomo_media_signature, VOMO_MEDIA_SIGNATURE);
  uint8_t block0[512] = {};
  memcpy(block0 + VOMO_MEDIA_SIGNATURE_OFFSET, &vomo_media_signature, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block0) + 440, 4), "VoMo");
}

TEST(VomoUtf, Encode) {
  const uint16_t s[] = {0x0041, 0x0000, 0x00E9};
  uint8_t out[8];
  size_t n = 0;
  utf_encodestr2(s, sizeof s, out, &n, sizeof out);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(memcmp(out, "\x41\xC3\xA9", 3), 0);
  utf_encodestr2(s, sizeof s, out, &n, 2);
  EXPECT_EQ(n, 1u);
  // A surrogate pair becomes one four-byte sequence.
  const uint16_t pair[] = {0xD83D, 0xDE00};
  utf_encodestr2(pair, sizeof pair, out, &n, sizeof out);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(memcmp(out, "\xF0\x9F\x98\x80", 4), 0);
}

std::vector<std::pair<unsigned long, std::vector<uint8_t>>> g_calls;
int g_answer = 0;
int recorder(int, unsigned long req, void* arg) {
  const size_t n = req == VOMO_IOC_MEDIA_KEY_ROLL ? 20 : 32;
  const auto* b = static_cast<const uint8_t*>(arg);
  g_calls.push_back({req, std::vector<uint8_t>(b, b + n)});
  if (g_answer) {
    errno = g_answer;
    return -1;
  }
  return 0;
}

std::string temp_image(size_t bytes) {
  char path[] = "/tmp/vomo_testXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  close(fd);
  return path;
}

TEST(VomoExport, ExtentsOfAHeaderOnAnImage) {
  const std::string img = temp_image(64u << 20);
  VomoMediaProperties p = geom(64u << 20);
  VomoHeader h;
  vomoCreateHeader(&p, &h);
  // Scatter partition 0: chunks 0-1 at 1-2, chunk 2 at 10, the rest after.
  const uint64_t n = (p.usable_size + p.chunk_size - 1) / p.chunk_size;
  for (uint32_t e = 1; e < p.chunk_count; e++) h.chunk_map[e] = VOMO_CHUNK_FREE;
  std::vector<uint32_t> phys;
  for (uint32_t e = 1; phys.size() < n; e++)
    if (e != 3) phys.push_back(e);
  for (uint64_t k = 0; k < n; k++) h.chunk_map[phys[k]] = static_cast<uint16_t>(k);
  vomoSetHeaderCRC(&h);
  FILE* f = fopen(img.c_str(), "r+");
  fwrite(&h, sizeof h, 1, f);
  fclose(f);
  const int fd = open(img.c_str(), O_RDONLY);
  uint8_t id[16];
  VomoMediaInfo* info = nullptr;
  ASSERT_EQ(Vomo_ExportMediaInfo(fd, id, &info), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, "Vomo");
  ASSERT_EQ(info->extent_count, 2u);
  EXPECT_EQ(info->extents[0].offset, 1ull * p.chunk_size);
  EXPECT_EQ(info->extents[0].length, 2ull * p.chunk_size);
  EXPECT_EQ(info->extents[1].offset, 4ull * p.chunk_size);
  EXPECT_EQ(memcmp(id, h.media_identity, 16), 0);
  free(info->extents);
  free(info);
  // A header that fails a rule is not used.
  h.partitions[0].end += 4096;
  vomoSetHeaderCRC(&h);
  pwrite(fd, &h, sizeof h, 0);
  close(fd);
  const int wfd = open(img.c_str(), O_RDWR);
  pwrite(wfd, &h, sizeof h, 0);
  EXPECT_EQ(Vomo_ExportMediaInfo(wfd, id, &info), -1);
  close(wfd);
  unlink(img.c_str());
}

TEST(VomoRoll, AlreadyRolledDoesNotWalk) {
  const std::string img = temp_image(1u << 20);
  vomo_set_ioctl(recorder);
  g_calls.clear();
  g_answer = EEXIST;
  uint8_t part[16] = {1, 2, 3};
  EXPECT_EQ(rollMediaKey(img.c_str(), "/nonexistent", part), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].first, VOMO_IOC_MEDIA_KEY_ROLL);
  EXPECT_EQ(g_calls[0].second[1], 0x01);  // 0x100, little-endian
  g_answer = EPERM;
  EXPECT_EQ(rollMediaKey(img.c_str(), "/nonexistent", part), 1);
  g_answer = 0;
  EXPECT_EQ(rollMediaKey("/nonexistent-medium", "/x", part), 1);
  vomo_set_ioctl(nullptr);
  unlink(img.c_str());
}

}  // namespace
