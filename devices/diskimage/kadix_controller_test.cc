// The controller's attach input: magic, version and request bounds, refused before anything
// is attached; the load trigger adds the controller service once.
#include "devices/diskimage/kadix_controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/testing/temp_root.h"
#include "platform/diskimage/attach.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"

namespace {

const char kRegistry[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array/></dict></plist>
)";

class KadixTest : public orv::testing::TempRootTest {
 protected:
  KadixTest() : TempRootTest("kadix_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    write("/registry.plist", kRegistry);
    orv::devices::kadix_register();
  }
  rg_connect_t open_controller() {
    rg_service_t res =
        RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgResources"));
    EXPECT_NE(res, nullptr);
    EXPECT_EQ(RgRegistryEntrySetYkProperty(res, YKSTR("com.tavix.TavixDiskImageController.load"),
                                           kYkBooleanTrue),
              kRgReturnSuccess);
    RgObjectRelease(res);
    rg_service_t ctl =
        RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgKadixController"));
    EXPECT_NE(ctl, nullptr);
    rg_connect_t c = nullptr;
    EXPECT_EQ(RgServiceOpen(ctl, RgTaskSelf(), 0, &c), kRgReturnSuccess);
    RgObjectRelease(ctl);
    return c;
  }
};

void fill(uint8_t* in, uint32_t magic, uint32_t version, const void* p, uint64_t len) {
  std::memset(in, 0, 256);
  uint64_t addr = reinterpret_cast<uintptr_t>(p);
  std::memcpy(in, &magic, 4);
  std::memcpy(in + 4, &version, 4);
  std::memcpy(in + 8, &addr, 8);
  std::memcpy(in + 16, &len, 8);
}

TEST_F(KadixTest, RefusesMalformedAttachInput) {
  rg_connect_t c = open_controller();
  ASSERT_NE(c, nullptr);
  std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>image-path</key>"
      "<data>cmFtOi8vMA==</data><key>imgattach-unique-identifier</key><string>X</string>"
      "</dict></plist>";  // ram://0
  uint8_t in[256], out[4];
  size_t out_size = sizeof out;
  struct Case {
    uint32_t magic, version;
    uint64_t len;
    size_t in_size;
  } cases[] = {
      {0xBEEFFEEE, 1, xml.size(), 256}, {0xBEEFFEED, 2, xml.size(), 256},
      {0xBEEFFEED, 1, 0, 256},          {0xBEEFFEED, 1, (1u << 20) + 1, 256},
      {0xBEEFFEED, 1, xml.size(), 255}, {0xBEEFFEED, 1, xml.size(), 256},  // ram://0: no sectors
      {0xBEEFFEED, 1, 10, 256},                                            // not a property list
  };
  for (const Case& k : cases) {
    fill(in, k.magic, k.version, xml.data(), k.len);
    EXPECT_EQ(RgConnectCallStructMethod(c, 0, in, k.in_size, out, &out_size), kRgReturnBadArgument)
        << k.magic << " " << k.version << " " << k.len;
  }
  EXPECT_EQ(RgConnectCallStructMethod(c, 1, in, 256, out, &out_size), kRgReturnUnsupported);
  RgServiceClose(c);
  // Nothing was attached: no disk node, no backing store.
  EXPECT_EQ(read("/registry.plist").find("BackingStore"), std::string::npos);
  // The controller service was added once.
  std::string reg = read("/registry.plist");
  EXPECT_EQ(reg.find("RgKadixController"), reg.rfind("RgKadixController"));
}

// An encrypted request needs both keys at their sizes and an enciphered image file.
TEST_F(KadixTest, EncryptedRequestsWithoutUsableKeysAttachNothing) {
  // The controller is loaded already (the load trigger fires once per process).
  write("/registry.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
<dict><key>class</key><string>RgKadixController</string></dict></array></dict></plist>
)");
  rg_connect_t c = open_controller();
  ASSERT_NE(c, nullptr);
  write("/enc.img", std::string(8192, 'x'));
  const std::string k16 = "<data>AAAAAAAAAAAAAAAAAAAAAA==</data>";
  const std::string k20 = "<data>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</data>";
  const std::string k15 = "<data>AAAAAAAAAAAAAAAAAAAA</data>";
  struct Row {
    const char* name;
    std::string secrets;
    rg_return_t want;
  } rows[] = {
      {"no secrets", "", kRgReturnBadArgument},
      {"short cipher key",
       "<key>image-secrets</key><dict><key>encryption-key</key>" + k15 + "<key>hmacsha1-key</key>" +
           k20 + "</dict>",
       kRgReturnBadArgument},
      {"no hmac key", "<key>image-secrets</key><dict><key>encryption-key</key>" + k16 + "</dict>",
       kRgReturnBadArgument},
      {"keys for a file that is not enciphered",
       "<key>image-secrets</key><dict><key>encryption-key</key>" + k16 + "<key>hmacsha1-key</key>" +
           k20 + "</dict>",
       kRgReturnBadArgument},
  };
  for (const Row& r : rows) {
    std::string xml =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>image-path</key>"
        "<data>L2VuYy5pbWc=</data><key>imgattach-unique-identifier</key><string>X</string>"
        "<key>image-encrypted</key><true/>" +
        r.secrets + "</dict></plist>";  // /enc.img
    uint8_t in[256], out[4];
    size_t out_size = sizeof out;
    fill(in, kKadixAttachMagic, 1, xml.data(), xml.size());
    EXPECT_EQ(RgConnectCallStructMethod(c, 0, in, 256, out, &out_size), r.want) << r.name;
  }
  RgServiceClose(c);
  EXPECT_EQ(read("/registry.plist").find("BackingStore"), std::string::npos);
}

TEST_F(KadixTest, EjectRefusesWhatItDidNotMake) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(orv_disk_eject(fd), kRgReturnNotPermitted);
  // The platform's eject control reaches the controller once it is registered.
  orv::devices::kadix_register();
  EXPECT_EQ(orv::diskimage::EjectDisk(fd), ORV_EPERM);
  ::close(fd);
}

}  // namespace
