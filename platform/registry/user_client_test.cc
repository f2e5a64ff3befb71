// User clients: a registered class answers structure methods through an opened service.
#include "platform/registry/user_client.h"

#include <gtest/gtest.h>
#include <string.h>

#include "platform/base/testing/temp_root.h"

namespace {

int g_closed = 0;
void* open_client(void* ctx, uint32_t) { return ctx; }
rg_return_t call(void* client, uint32_t sel, const void* in, size_t inlen, void* out,
                 size_t* outlen) {
  if (sel != 2 || inlen > *outlen) return kRgReturnBadArgument;
  memcpy(out, in, inlen);
  static_cast<uint8_t*>(out)[0] = *static_cast<uint8_t*>(client);
  *outlen = inlen;
  return kRgReturnSuccess;
}
void close_client(void*) { g_closed++; }

class UserClientTest : public orv::testing::TempRootTest {};

TEST_F(UserClientTest, OpenCallClose) {
  write("/registry.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>entries</key><array>"
        "<dict><key>class</key><string>TestDevice</string></dict>"
        "<dict><key>class</key><string>OtherDevice</string></dict></array></dict></plist>");
  uint8_t tag = 0x5a;
  rg_user_client_ops_t ops = {open_client, call, close_client};
  ASSERT_EQ(RgUserClientRegister("TestDevice", &ops, &tag), kRgReturnSuccess);
  rg_service_t svc = RgServiceGetMatchingService(0, RgServiceMatching("TestDevice"));
  ASSERT_NE(svc, nullptr);
  rg_connect_t h = 0;
  ASSERT_EQ(RgServiceOpen(svc, 0, 0, &h), kRgReturnSuccess);
  EXPECT_NE(h, 0u);
  uint8_t in[4] = {1, 2, 3, 4}, out[8];
  size_t outlen = sizeof out;
  ASSERT_EQ(RgConnectCallStructMethod(h, 2, in, 4, out, &outlen), kRgReturnSuccess);
  EXPECT_EQ(outlen, 4u);
  EXPECT_EQ(out[0], 0x5a);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(RgServiceClose(h), kRgReturnSuccess);
  EXPECT_EQ(g_closed, 1);
  EXPECT_EQ(RgServiceClose(h), kRgReturnBadArgument);
  EXPECT_EQ(RgConnectCallStructMethod(h, 2, in, 4, out, &outlen), kRgReturnBadArgument);
  rg_service_t other = RgServiceGetMatchingService(0, RgServiceMatching("OtherDevice"));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(RgServiceOpen(other, 0, 0, &h), kRgReturnUnsupported);
  RgUserClientRegister("TestDevice", nullptr, nullptr);
  EXPECT_EQ(RgServiceOpen(svc, 0, 0, &h), kRgReturnUnsupported);
  RgObjectRelease(svc);
  RgObjectRelease(other);
}

}  // namespace
