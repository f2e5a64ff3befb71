#include "imaging/restore/wrapped_media.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/base/errors.h"

namespace orv::blockcast {
namespace {

struct Mem {
  std::vector<uint8_t> b;
};

media::MediumRef MemMedium(std::shared_ptr<Mem> m) {
  media::MediumOps ops;
  ops.sector_count = m->b.size() / 512;
  ops.read = [m](uint64_t s, uint64_t n, void* buf) {
    memcpy(buf, m->b.data() + s * 512, n * 512);
    return 0;
  };
  ops.write = [m](uint64_t s, uint64_t n, const void* buf) {
    memcpy(m->b.data() + s * 512, buf, n * 512);
    return 0;
  };
  media::MediumRef r;
  media::XwMediaCreate(ops, &r);
  return r;
}

TEST(ScrambleMedium, ScramblesTheFirstSectorsOnlyAndReadsPlain) {
  auto mem = std::make_shared<Mem>();
  mem->b.assign(64 * 512, 0);
  std::shared_ptr<ScrambleMedium> s;
  ASSERT_EQ(ScrambleMediaCreate(MemMedium(mem), &s), 0);
  s->set_active(true);
  s->set_scramble_sectors(32);
  std::vector<uint8_t> data(10 * 512, 0x11);
  ASSERT_EQ(s->write(30, 10, data.data()), 0);  // sectors 30..39
  EXPECT_EQ(mem->b[30 * 512], 0x11 ^ kScrambleByte);
  EXPECT_EQ(mem->b[31 * 512 + 511], 0x11 ^ kScrambleByte);
  EXPECT_EQ(mem->b[32 * 512], 0x11);
  std::vector<uint8_t> back(64 * 512);
  ASSERT_EQ(s->read(0, 64, back.data()), 0);
  EXPECT_EQ(back[30 * 512], 0x11);
  EXPECT_EQ(back[0], kScrambleByte);  // never written: the stored zeros read combined
  s->set_read_zeroes(true);
  std::vector<uint8_t> one(512, 0xFF);
  mem->b[512] = 0x77;
  ASSERT_EQ(s->read(1, 1, one.data()), 0);
  EXPECT_EQ(one, std::vector<uint8_t>(512, 0));
  ASSERT_EQ(s->read(30, 1, one.data()), 0);
  EXPECT_EQ(one[0], 0x11);
}

TEST(RoundingFileMedium, TailReadsAsZeroesAndCannotBeWritten) {
  char path[] = "/tmp/orv-round-XXXXXX";
  int fd = mkstemp(path);
  std::vector<uint8_t> content(1000, 0x42);
  ASSERT_EQ(write(fd, content.data(), content.size()), 1000);
  close(fd);
  media::MediumRef m;
  ASSERT_EQ(RoundingFileMediaCreate(path, 4096, &m), 0);
  EXPECT_EQ(m->sector_count(), 8u);
  std::vector<uint8_t> buf(8 * 512, 0xEE);
  ASSERT_EQ(m->read(0, 8, buf.data()), 0);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 1000, [](uint8_t b) { return b == 0x42; }));
  EXPECT_TRUE(std::all_of(buf.begin() + 1000, buf.end(), [](uint8_t b) { return b == 0; }));
  std::vector<uint8_t> four(4 * 512, 0xEE);
  ASSERT_EQ(m->read(0, 4, four.data()), 0);
  EXPECT_EQ(four[999], 0x42);
  EXPECT_EQ(four[1000], 0);
  EXPECT_EQ(m->write(1, 1, buf.data()), ORV_EINVAL);  // sector 1 is not a whole file sector
  EXPECT_EQ(m->read(8, 1, buf.data()), ORV_EINVAL);
  unlink(path);
}

}  // namespace
}  // namespace orv::blockcast
