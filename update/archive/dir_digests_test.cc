// The digest feed against one-shot digests of the same bytes: file lengths on either side of
// the slot size and of the room rule, many files sharing slots, every selection of digests,
// with helper threads and without, and a failed read in the middle of a run.
#include "update/archive/dir_digests.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.h"
#include "update/archive/stream/pc_digest.h"

namespace {

using orv::testing::TempDir;

std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Digests {
  uint32_t cks = 0;
  uint8_t sha1[20] = {0};
  uint8_t sha256[32] = {0};
};

Digests expected(const std::string& s) {
  Digests d;
  CKSUM_CTX c;
  CKSUM_Init(&c);
  CKSUM_Update(&c, s.data(), s.size());
  CKSUM_Final(reinterpret_cast<uint8_t*>(&d.cks), &c);
  orv_sha1(s.data(), s.size(), d.sha1);
  orv_sha256(s.data(), s.size(), d.sha256);
  return d;
}

// Feeds every file of `sizes` (written to dir) and compares each selected digest.
void feedAndCompare(const std::string& dir, const std::vector<size_t>& sizes, bool cks, bool sha1,
                    bool sha256, bool helpers) {
  std::vector<std::string> data;
  for (size_t i = 0; i < sizes.size(); ++i) {
    data.push_back(bytes(sizes[i], static_cast<unsigned>(i)));
    const std::string p = dir + "/" + std::to_string(i);
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data[i].data(), data[i].size()), static_cast<ssize_t>(data[i].size()));
    close(fd);
  }
  std::vector<Digests> got(sizes.size());
  {
    DigestFeed feed;
    ASSERT_TRUE(feed.init(cks, sha1, sha256, helpers));
    EXPECT_EQ(feed.threaded(), helpers && (sha1 || sha256));
    for (size_t i = 0; i < sizes.size(); ++i) {
      const int fd = open((dir + "/" + std::to_string(i)).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const DigestTarget t = {cks ? &got[i].cks : nullptr, sha1 ? got[i].sha1 : nullptr,
                              sha256 ? got[i].sha256 : nullptr};
      EXPECT_EQ(feed.feed(fd, sizes[i], t), 0) << i;
      close(fd);
      // A finish in the middle of the run leaves the feed usable.
      if (i == sizes.size() / 2) feed.finish();
    }
    feed.finish();
  }
  const Digests none;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Digests want = expected(data[i]);
    const std::string at = "file " + std::to_string(i) + " of " + std::to_string(sizes[i]);
    EXPECT_EQ(got[i].cks, cks ? want.cks : 0u) << at;
    EXPECT_EQ(memcmp(got[i].sha1, sha1 ? want.sha1 : none.sha1, 20), 0) << at;
    EXPECT_EQ(memcmp(got[i].sha256, sha256 ? want.sha256 : none.sha256, 32), 0) << at;
  }
}

TEST(DigestFeed, LengthsAroundTheSlotAndTheRoomRule) {
  const size_t slot = kDigestSlotSize;
  const std::vector<size_t> lengths = {0,        1,    4095,     65535,    65536,       65537,
                                       slot - 1, slot, slot + 1, 2 * slot, 3 * slot + 7};
  for (bool helpers : {false, true}) {
    // Each length alone, then each after a file that leaves little room in the slot.
    for (size_t n : lengths) {
      TempDir d;
      feedAndCompare(d.path, {n}, true, true, true, helpers);
    }
    for (size_t n : lengths) {
      TempDir d;
      feedAndCompare(d.path, {slot - 100, n, slot - 65536, n, 3}, true, true, true, helpers);
    }
  }
}

TEST(DigestFeed, ManySmallFilesEverySelection) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 5000; ++i) sizes.push_back(i % 7 == 0 ? 0 : (i * 37) % 3000);
  sizes.push_back(5 * kDigestSlotSize / 2);
  for (size_t i = 0; i < 300; ++i) sizes.push_back(i * 411);
  const struct {
    bool cks, sha1, sha256;
  } selections[] = {{true, true, true},   {true, false, false}, {false, true, false},
                    {false, false, true}, {true, false, true},  {false, true, true}};
  for (const auto& s : selections)
    for (bool helpers : {false, true}) {
      SCOPED_TRACE(std::to_string(s.cks) + std::to_string(s.sha1) + std::to_string(s.sha256) +
                   (helpers ? " helpers" : " inline"));
      TempDir d;
      feedAndCompare(d.path, sizes, s.cks, s.sha1, s.sha256, helpers);
    }
}

// A read that fails (a directory) reports -1 with the system error; the files around it keep
// their own digests.
TEST(DigestFeed, FailedReadLeavesTheOthersIntact) {
  for (bool helpers : {false, true}) {
    TempDir d;
    const std::string a = bytes(300000, 1), b = bytes(kDigestSlotSize + 5, 2);
    for (const auto& [name, s] : {std::pair<std::string, const std::string*>{"a", &a}, {"b", &b}}) {
      const int fd = open((d.path + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, s->data(), s->size()), static_cast<ssize_t>(s->size()));
      close(fd);
    }
    Digests ga, gx, gb;
    {
      DigestFeed feed;
      ASSERT_TRUE(feed.init(true, true, true, helpers));
      int fd = open((d.path + "/a").c_str(), O_RDONLY);
      EXPECT_EQ(feed.feed(fd, a.size(), {&ga.cks, ga.sha1, ga.sha256}), 0);
      close(fd);
      fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      errno = 0;
      EXPECT_EQ(feed.feed(fd, 4096, {&gx.cks, gx.sha1, gx.sha256}), -1);
      EXPECT_EQ(errno, EISDIR);
      close(fd);
      fd = open((d.path + "/b").c_str(), O_RDONLY);
      EXPECT_EQ(feed.feed(fd, b.size(), {&gb.cks, gb.sha1, gb.sha256}), 0);
      close(fd);
    }
    for (const auto& [got, src] : {std::pair<Digests*, const std::string*>{&ga, &a}, {&gb, &b}}) {
      const Digests want = expected(*src);
      EXPECT_EQ(got->cks, want.cks);
      EXPECT_EQ(memcmp(got->sha1, want.sha1, 20), 0);
      EXPECT_EQ(memcmp(got->sha256, want.sha256, 32), 0);
    }
  }
}

}  // namespace
