/*
 * Exercises image size inference, the order in which an address is matched against images, and
 * shared cache targeting. Segment lists are built with addImage and handed to a
 * BinaryImageCatalog, whose searchFrame turns an address into an image index and an offset. An
 * image gets its index the first time it is hit, so the order of the lookups fixes the expected
 * numbers. Measured shared cache ranges outlive a single catalog, so the last test resets them
 * first.
 */
#include "reporting/crash/library/binary_image_catalog.h"

#include <gtest/gtest.h>

namespace orv::crash {
namespace {

const uint8_t kU1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kU2[16] = {0xAA, 0xBB};
const uint8_t kZero[16] = {};

TEST(Catalog, SortingInfersSizesAndCapsGaps) {
  SegmentList l;
  addImage(&l, kU1, 0x3000, 0);
  addImage(&l, kU2, 0x1000, 0);
  sortByAddressAndSetInferredSizes(&l);
  // Sorted by start, the first image reaches to the next one, 0x3000 - 0x1000 = 0x2000; the last
  // has no successor and gets the cap.
  EXPECT_EQ(l[0]->symbolInfo().start(), 0x1000u);
  EXPECT_EQ(l[0]->symbolInfo().size(), 0x2000u);
  EXPECT_EQ(l[1]->symbolInfo().size(), kSizeCap);
  SegmentList far;
  addImage(&far, kU1, 0, 0);
  addImage(&far, kU2, 0x80000000, 0);
  sortByAddressAndSetInferredSizes(&far);
  EXPECT_EQ(far[0]->symbolInfo().size(), kSizeCap);
  SegmentList same;
  addImage(&same, kU1, 0x10, 0);
  addImage(&same, kU2, 0x10, 0);
  sortByAddressAndSetInferredSizes(&same);
  // Two images at the same start leave a gap of zero, so the first has size 0.
  EXPECT_EQ(same[0]->symbolInfo().size(), 0u);
}

TEST(Catalog, SearchOrderNumberingAndAbsoluteImage) {
  BinaryImageCatalog c;
  SegmentList kernel;
  addImage(&kernel, kU1, 0x1000, 0x1000);
  addImage(&kernel, kU2, 0x5000, 0x1000);
  c.setKernelImages(kernel);
  SegmentList proc;
  addImage(&proc, kU2, 0x10000, 0x100);
  bool claimed = true;
  // Between the kernel segments, outside everything: the absolute image.
  FrameRef a = c.searchFrame(0x3000, proc, &claimed);
  EXPECT_FALSE(claimed);
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(a.offset, 0x3000u);
  FrameRef k = c.searchFrame(0x5010, proc, &claimed);
  EXPECT_TRUE(claimed);
  EXPECT_EQ(k.index, 1u);
  EXPECT_EQ(k.offset, 0x10u);
  FrameRef p = c.searchFrame(0x10100 - 1, proc, nullptr);
  EXPECT_EQ(p.index, 2u);
  EXPECT_EQ(c.searchFrame(0x10100, proc, &claimed).index, 0u);  // end is exclusive
  EXPECT_EQ(c.searchFrame(0x7, proc, nullptr).index, 0u);       // absolute listed once
  // Claiming again keeps the first index and source.
  EXPECT_EQ(c.markImageAsUsed(proc[0], 'K'), 2u);
  auto used = c.reportUsedImages();
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(used[0].as_array()[0].as_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(used[0].as_array()[2].as_string(), "A");
  EXPECT_EQ(used[1].as_array()[2].as_string(), "K");
  EXPECT_EQ(used[2].as_array()[2].as_string(), "P");
  EXPECT_EQ(used[1].as_array()[0].as_string(), "aabb0000-0000-0000-0000-000000000000");
  // The prelinked kernel image takes everything at or above its start.
  c.setMirovex(kU1, 0x5000, 0);
  // 0x10010 also lies inside proc[0], but the prelinked image wins and takes the next free index,
  // 3.
  EXPECT_EQ(c.searchFrame(0x10010, proc, nullptr).index, 3u);
  EXPECT_EQ(c.reportUsedImages()[3].as_array()[2].as_string(), "U");
}

TEST(Catalog, SharedCacheTargetingMeasuresOncePerProcess) {
  BinaryImageCatalog::resetSharedCacheRanges();
  BinaryImageCatalog c;
  c.targetSharedCache(kZero, 0, 0x1000);
  EXPECT_FALSE(c.isAddressInTargetedCache(0x1000));
  EXPECT_EQ(BinaryImageCatalog::sharedCacheMeasurements(), 0u);
  c.targetSharedCache(kU1, 0x100, 0x20100);
  EXPECT_TRUE(c.isAddressInTargetedCache(0x20100));
  EXPECT_FALSE(c.isAddressInTargetedCache(0x20000));
  c.targetSharedCache(kU1, 0x100, 0x20100);
  BinaryImageCatalog other;
  other.targetSharedCache(kU1, 0x100, 0x20100);
  // Three targeting calls with one UUID, spread over two catalogs, cost a single measurement.
  EXPECT_EQ(BinaryImageCatalog::sharedCacheMeasurements(), 1u);
  // With no process images the targeted cache answers: 0x20110 - 0x20100 = 0x10.
  FrameRef f = other.searchFrame(0x20110, {}, nullptr);
  EXPECT_EQ(f.offset, 0x10u);
  EXPECT_EQ(other.reportUsedImages()[0].as_array()[2].as_string(), "S");
}

}  // namespace
}  // namespace orv::crash
