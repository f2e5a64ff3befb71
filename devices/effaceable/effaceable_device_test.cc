// The simulated effaceable storage through the registry's user clients, in a device
// directory of its own (forked child).
#include "devices/effaceable/effaceable_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/base/testing/in_child.h"
#include "platform/base/testing/temp_root.h"
#include "platform/registry/registry.h"
#include "platform/registry/user_client.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
  FILE* f = orv_fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

int call7(const char* tag) {
  rg_service_t s = RgServiceGetMatchingService(kRgMasterPortDefault,
                                               RgServiceMatching("TavixEffaceableStorage"));
  if (!s) return 6;
  rg_connect_t c = nullptr;
  if (RgServiceOpen(s, RgTaskSelf(), 0, &c) != kRgReturnSuccess) return 6;
  const uint64_t in = orv::devices::effaceable_tag(tag);
  const int r = RgConnectCallScalarMethod(c, 7, &in, 1, nullptr, nullptr);
  RgServiceClose(c);
  RgObjectRelease(s);
  return r;
}

class Effaceable : public orv::testing::TempRootTest {};

TEST_F(Effaceable, MethodSevenRemovesALockerOnce) {
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        write_file("/registry.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                   "<key>entries</key><array><dict><key>class</key><string>TavixEffaceableStorage"
                   "</string></dict></array></dict></plist>");
        write_file("/effaceable-lockers.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                   "<key>lockers</key><dict><key>Vomo</key><data>AAEC</data><key>velk</key>"
                   "<data>AwQ=</data></dict></dict></plist>");
        if (call7("Vomo") != kRgReturnSuccess) return 1;
        if (call7("Vomo") != orv::devices::kEffaceableNotFound) return 2;
        if (call7("velk") != kRgReturnSuccess) return 3;
        if (call7("none") != orv::devices::kEffaceableNotFound) return 4;
        return 0;
      },
      std::chrono::seconds(60)));
}

}  // namespace
