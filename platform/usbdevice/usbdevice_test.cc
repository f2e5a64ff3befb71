// The USB device controller of the simulated device: configurations, the registry entry that
// stands for the controller, and the description it takes.
#include "platform/usbdevice/usbdevice.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"

namespace {

namespace yk = orv::yk;

std::string Registry(const char* controller) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
  <dict><key>class</key><string>RgPMU</string></dict>)") +
         controller + "</array></dict></plist>\n";
}

class UsbDeviceTest : public orv::testing::TempRootTest {
 protected:
  UsbDeviceTest() : TempRootTest("usbdevice_test") {}
};

TEST_F(UsbDeviceTest, OnlyTheMuxConfigurationExists) {
  UsbDeviceDescriptionRef d = UsbDeviceDescriptionCreateWithType(YKSTR("standardMuxOnly"));
  EXPECT_NE(d, nullptr);
  UsbDeviceDescriptionRelease(d);
  EXPECT_EQ(UsbDeviceDescriptionCreateWithType(YKSTR("standardMuxAndEthernet")), nullptr);
  EXPECT_EQ(UsbDeviceDescriptionCreateWithType(YKSTR("")), nullptr);
  EXPECT_EQ(UsbDeviceDescriptionCreateWithType(nullptr), nullptr);
}

TEST_F(UsbDeviceTest, ControllerIsTheRegistryEntryAndTakesTheDescription) {
  write("/registry.plist", Registry(""));
  UsbDeviceControllerRef c = nullptr;
  EXPECT_EQ(UsbDeviceControllerCreate(&c), kRgReturnNoDevice);
  EXPECT_EQ(c, nullptr);
  // The entry appears later (the file is read again when it changes).
  write("/registry.plist",
        Registry("<dict><key>class</key><string>RgUSBDeviceController</string></dict>"));
  ASSERT_EQ(UsbDeviceControllerCreate(&c), kRgReturnSuccess);
  UsbDeviceDescriptionRef d = UsbDeviceDescriptionCreateWithType(YKSTR("standardMuxOnly"));
  UsbDeviceDescriptionSetSerialString(d, YKSTR("00008301-1122334455667788"));
  EXPECT_EQ(UsbDeviceControllerSetDescription(c, d), kRgReturnSuccess);
  const std::string reg = read("/registry.plist");
  EXPECT_NE(reg.find("<key>DeviceDescription</key>"), std::string::npos) << reg;
  EXPECT_NE(reg.find("<string>standardMuxOnly</string>"), std::string::npos) << reg;
  EXPECT_NE(reg.find("<string>00008301-1122334455667788</string>"), std::string::npos) << reg;
  EXPECT_EQ(UsbDeviceControllerSetDescription(c, nullptr), kRgReturnBadArgument);
  UsbDeviceDescriptionRelease(d);
  UsbDeviceControllerRelease(c);
  UsbDeviceControllerRelease(nullptr);
  UsbDeviceDescriptionRelease(nullptr);
}

TEST_F(UsbDeviceTest, RefusedDescriptionGivesTheEntrysCode) {
  write("/registry.plist", Registry("<dict><key>class</key><string>RgUSBDeviceController</string>"
                                    "<key>set-result</key><integer>3758097090</integer></dict>"));
  UsbDeviceControllerRef c = nullptr;
  ASSERT_EQ(UsbDeviceControllerCreate(&c), kRgReturnSuccess);
  UsbDeviceDescriptionRef d = UsbDeviceDescriptionCreateWithType(YKSTR("standardMuxOnly"));
  EXPECT_EQ(UsbDeviceControllerSetDescription(c, d), static_cast<rg_return_t>(3758097090u));
  UsbDeviceDescriptionRelease(d);
  UsbDeviceControllerRelease(c);
}

}  // namespace
