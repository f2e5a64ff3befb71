/*
 * Checks the bounds and access rules of media over a memory disk and over a temporary file. The
 * first test nests one sub-range in another and probes each edge; the second opens the same file
 * read-only, then writable.
 */
#include "platform/media/medium.h"

#include <gtest/gtest.h>
#include <string.h>

#include "platform/media/test_util.h"

namespace orv::media {
namespace {

using testing::MemDisk;
using testing::MemMedium;

TEST(Medium, SubRangeMapsAndBoundsEveryAccess) {
  auto d = std::make_shared<MemDisk>();
  d->bytes.resize(100 * kSectorSize);
  // Each sector is filled with its own number, so one byte read back tells which sector of the
  // disk was reached: inner sector 0 gives 10 + 5 = 15.
  for (size_t i = 0; i < d->bytes.size(); i++) d->bytes[i] = uint8_t(i / kSectorSize);
  MediumRef whole = MemMedium(d), part, inner;
  ASSERT_EQ(XwMediaCreateWithSubRange(whole, 10, 20, &part), ORV_OK);
  ASSERT_EQ(XwMediaCreateWithSubRange(part, 5, 5, &inner), ORV_OK);
  EXPECT_EQ(inner->subrange_offset(), 15u);
  uint8_t buf[512];
  ASSERT_EQ(inner->read(0, 1, buf), ORV_OK);
  EXPECT_EQ(buf[0], 15);
  EXPECT_EQ(inner->read(5, 1, buf), ORV_ENXIO);
  EXPECT_EQ(inner->read(4, 2, buf), ORV_ENXIO);
  // Sector plus count would wrap to 0 here, so a bounds check that adds the two would let this
  // through.
  EXPECT_EQ(inner->read(UINT64_MAX, 1, buf), ORV_ENXIO);
  EXPECT_EQ(part->write(19, 2, buf), ORV_ENXIO);
  EXPECT_EQ(XwMediaCreateWithSubRange(whole, 90, 11, &part), ORV_ENXIO);
  EXPECT_EQ(XwMediaCreateWithSubRange(whole, UINT64_MAX, 2, &part), ORV_ENXIO);
}

TEST(Medium, PathMediumIsReadOnlyUnlessWritable) {
  testing::TempFile f(4096 + 100);  // a partial last sector is not part of the medium
  MediumRef m;
  ASSERT_EQ(XwMediaCreateWithPath(f.path(), OpenOptions{}, &m), ORV_OK);
  EXPECT_EQ(m->sector_count(), 8u);
  uint8_t buf[512] = {1};
  EXPECT_EQ(m->write(0, 1, buf), ORV_EROFS);
  ASSERT_EQ(XwMediaCreateWithPath(f.path(), OpenOptions{true, false}, &m), ORV_OK);
  EXPECT_EQ(m->write(7, 1, buf), ORV_OK);
  EXPECT_EQ(m->write(8, 1, buf), ORV_ENXIO);
  EXPECT_EQ(XwMediaCreateWithPath("/nonexistent/x", OpenOptions{}, &m), ORV_ENOENT);
}

}  // namespace
}  // namespace orv::media
