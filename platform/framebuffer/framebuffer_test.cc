#include "platform/framebuffer/framebuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"

namespace {

using orv::yk::adopt;

class FramebufferTest : public orv::testing::TempRootTest {
 protected:
  FramebufferTest() : TempRootTest("framebuffer") {}
  void SetUp() override {
    TempRootTest::SetUp();
    write("/framebuffer.plist",
          "<plist version=\"1.0\"><dict><key>displays</key><array>"
          "<dict><key>name</key><string>dp</string><key>type</key><integer>1</integer>"
          "<key>timing-modes</key><array><dict><key>ID</key><integer>7</integer>"
          "<key>HorizontalAttributes</key><dict><key>Active</key><integer>40</integer></dict>"
          "<key>VerticalAttributes</key><dict><key>Active</key><integer>30</integer></dict>"
          "</dict></array></dict>"
          "<dict><key>name</key><string>panel</string><key>type</key><integer>0</integer>"
          "<key>width</key><integer>300</integer><key>height</key><integer>20</integer></dict>"
          "</array></dict></plist>");
  }
  RgSurfaceRef Surface(int w, int h, int bpr) {
    int32_t v[3] = {w, h, bpr};
    auto n0 = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &v[0]));
    auto n1 = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &v[1]));
    auto n2 = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &v[2]));
    const void* keys[] = {YKSTR(kRgSurfaceWidth), YKSTR(kRgSurfaceHeight),
                          YKSTR(kRgSurfaceBytesPerRow)};
    const void* values[] = {n0.get(), n1.get(), n2.get()};
    auto d =
        adopt(YkDictionaryCreate(kYkAllocatorDefault, keys, values, 3,
                                 &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
    return RgSurfaceCreate(d.get());
  }
};

TEST_F(FramebufferTest, DisplayListNamesAndTypesInFileOrder) {
  auto list = adopt(RgMobileFramebufferCreateDisplayList());
  ASSERT_TRUE(list);
  ASSERT_EQ(YkArrayGetCount(list.get()), 2);
  auto e = static_cast<YkDictionaryRef>(YkArrayGetValueAtIndex(list.get(), 1));
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(e, kRgFramebufferDisplayNameKey)), "panel");
  int32_t type = -1;
  YkNumberGetValue(orv::yk::get_number(e, kRgFramebufferDisplayTypeKey), kYkNumberSInt32Type,
                   &type);
  EXPECT_EQ(type, 0);
  RgMobileFramebufferRef fb = nullptr;
  EXPECT_EQ(RgMobileFramebufferOpenByName(YKSTR("none"), &fb), kRgReturnNotFound);

  // The external output takes its size from the timing mode set on it, and its attachment
  // from the control file.
  ASSERT_EQ(RgMobileFramebufferOpenByName(YKSTR("dp"), &fb), kRgReturnSuccess);
  int32_t state = -1;
  EXPECT_EQ(RgMobileFramebufferGetDigitalOutState(fb, &state), kRgReturnSuccess);
  EXPECT_EQ(state, 0);
  write("/framebuffer/dp/hotplug", "1\n");
  EXPECT_EQ(RgMobileFramebufferGetDigitalOutState(fb, &state), kRgReturnSuccess);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(RgMobileFramebufferSetDigitalOutMode(fb, 0, 7), kRgReturnSuccess);
  float w = 0, h = 0;
  RgMobileFramebufferGetDisplaySize(fb, &w, &h);
  EXPECT_EQ(w, 40.0f);
  EXPECT_EQ(h, 30.0f);
  EXPECT_EQ(RgMobileFramebufferSetDigitalOutMode(fb, 0, 8), kRgReturnNotFound);
  RgMobileFramebufferRelease(fb);

  write("/framebuffer.plist", "not a plist");
  EXPECT_EQ(RgMobileFramebufferCreateDisplayList(), nullptr);
}

TEST_F(FramebufferTest, SurfacesRoundRowsAndRefuseBadSizes) {
  RgSurfaceRef s = Surface(300, 20, 1200);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(RgSurfaceGetBytesPerRow(s), 1216u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(RgSurfaceGetBaseAddress(s)) % 64, 0u);
  RgSurfaceRelease(s);
  EXPECT_EQ(Surface(0, 20, 0), nullptr);
  EXPECT_EQ(Surface(100000, 20, 0), nullptr);
  EXPECT_EQ(Surface(10, 10, 1 << 30), nullptr);
}

TEST_F(FramebufferTest, SwapEndCompositesTwoLayersIntoNumberedPngFrames) {
  RgMobileFramebufferRef fb = nullptr;
  ASSERT_EQ(RgMobileFramebufferOpenByName(YKSTR("panel"), &fb), kRgReturnSuccess);
  RgSurfaceRef bg = Surface(300, 20, 0), top = Surface(300, 20, 0);
  auto* b = static_cast<uint32_t*>(RgSurfaceGetBaseAddress(bg));
  auto* t = static_cast<uint32_t*>(RgSurfaceGetBaseAddress(top));
  const size_t words = RgSurfaceGetBytesPerRow(bg) / 4;
  for (size_t i = 0; i < words * 20; ++i) b[i] = 0xFF0000FF;  // opaque blue
  t[5 * words + 7] = 0xFFFF0000;                              // opaque red
  t[5 * words + 8] = 0x80FFFFFF;                              // half white
  uint32_t token = 0;
  RgFramebufferRect r = {0, 0, 300, 20};
  ASSERT_EQ(RgMobileFramebufferSwapBegin(fb, &token), kRgReturnSuccess);
  EXPECT_NE(token, 0u);
  RgMobileFramebufferSwapSetLayer(fb, 0, bg, r, r, 0);
  RgMobileFramebufferSwapSetLayer(fb, 1, top, r, r, 0);
  ASSERT_EQ(RgMobileFramebufferSwapEnd(fb), kRgReturnSuccess);
  ASSERT_EQ(RgMobileFramebufferSwapEnd(fb), kRgReturnSuccess);
  EXPECT_EQ(read("/framebuffer/panel/frame-000001.png").substr(1, 3), "PNG");
  EXPECT_EQ(read("/framebuffer/panel/frame-000002.png"), read("/framebuffer/panel/latest.png"));
  // PIL reads the frame as an independent decoder.
  std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" +
                    host("/framebuffer/panel/latest.png") +
                    "'); assert im.size == (300, 20); assert im.getpixel((0, 0)) == (0, 0, 255), "
                    "im.getpixel((0,0)); assert im.getpixel((7, 5)) == (255, 0, 0); "
                    "p = im.getpixel((8, 5)); assert p[0] == 128 and p[2] == 255, p\"";
  EXPECT_EQ(system(cmd.c_str()), 0);
  RgMobileFramebufferRequestPowerChange(fb, 1);
  EXPECT_EQ(read("/framebuffer/panel/power"), "1\n");
  RgSurfaceRelease(bg);
  RgSurfaceRelease(top);
  RgMobileFramebufferRelease(fb);
}

}  // namespace
