#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/base/testing/temp_root.h"
#include "platform/nvram/nvram_store.h"
#include "platform/plist/yk_ref.h"

namespace {

namespace yk = orv::yk;

const char kRegistry[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
 <key>resources</key><array><string>RgNVRAM</string></array>
 <key>entries</key><array>
  <dict><key>class</key><string>RgPlatformExpertDevice</string>
   <key>name</key><string>device-tree</string>
   <key>properties</key><dict><key>RgPlatformSerialNumber</key><string>SN123</string></dict>
   <key>children</key><array>
    <dict><key>class</key><string>RgService</string><key>name</key><string>chosen</string>
     <key>properties</key><dict><key>chip-id</key><data>AIAAAA==</data></dict></dict>
    <dict><key>class</key><string>RgDTNVRAM</string><key>name</key><string>options</string></dict>
   </array></dict>
  <dict><key>class</key><string>RgPMU</string><key>superclasses</key><array><string>RgPMUBase</string></array>
   <key>properties</key><dict><key>RgPMUBootErrorClear</key><integer>0</integer></dict></dict>
  <dict><key>class</key><string>RgWatchDogTimer</string><key>set-result</key><integer>3758097122</integer></dict>
  <dict><key>class</key><string>RgBlockStorageDriver</string><key>name</key><string>nand</string>
   <key>children</key><array>
    <dict><key>class</key><string>RgMedia</string><key>name</key><string>disk0</string>
     <key>properties</key><dict><key>BSD Name</key><string>disk0</string></dict>
     <key>children</key><array>
      <dict><key>class</key><string>RgGUIDPartitionScheme</string>
       <key>superclasses</key><array><string>RgPartitionScheme</string></array>
       <key>children</key><array>
        <dict><key>class</key><string>RgMedia</string><key>name</key><string>System</string>
         <key>location</key><string>1</string>
         <key>properties</key><dict><key>BSD Name</key><string>disk0s1</string>
          <key>Leaf</key><true/></dict></dict>
        <dict><key>class</key><string>RgMedia</string><key>name</key><string>Data</string>
         <key>location</key><string>2</string><key>path</key><string>RgService:/data-alias</string>
         <key>properties</key><dict><key>BSD Name</key><string>disk0s2</string></dict></dict>
       </array></dict>
     </array></dict>
   </array></dict>
 </array></dict></plist>
)";

class RegistryTest : public orv::testing::TempRootTest {
 protected:
  RegistryTest() : TempRootTest("registry_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    write("/registry.plist", kRegistry);
  }
  static std::string name(rg_object_t o) {
    rg_name_t n = "";
    RgRegistryEntryGetName(o, n);
    return n;
  }
  // Names of what the iterator still yields, each followed by a comma.
  static std::string names_of(rg_iterator_t it) {
    std::string names;
    while (rg_object_t o = RgIteratorNext(it)) {
      names += name(o) + ",";
      RgObjectRelease(o);
    }
    return names;
  }
  std::string nvram_tool(const std::string& args) {
    // The nvram program is built beside this test: <build>/platform/{registry,nvram}/.
    char self[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/'));
    std::string cmd = dir + "/../nvram/nvram " + args;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) last_status_ = pclose(p);
    return out;
  }
  int last_status_ = -1;
};

struct Obj {
  rg_object_t o;
  ~Obj() {
    if (o) RgObjectRelease(o);
  }
};

TEST_F(RegistryTest, MatchingByClassNamePropertyBsdNameAndResource) {
  struct {
    YkMutableDictionaryRef matching;
    const char* want;  // entry name, or nullptr for no match
  } cases[] = {
      {RgServiceMatching("RgPartitionScheme"), "RgGUIDPartitionScheme"},
      {RgServiceMatching("RgPMUBase"), "RgPMU"},
      {RgServiceMatching("RgMedia"), "disk0"},
      {RgServiceMatching("RgNoSuchClass"), nullptr},
      {RgServiceNameMatching("Data"), "Data"},
      {RgBSDNameMatching(kRgMasterPortDefault, 0, "disk0s1"), "System"},
      {RgBSDNameMatching(kRgMasterPortDefault, 0, "disk9"), nullptr},
  };
  for (auto& c : cases) {
    Obj s{RgServiceGetMatchingService(kRgMasterPortDefault, c.matching)};
    if (c.want) {
      ASSERT_TRUE(s.o) << c.want;
      EXPECT_EQ(name(s.o), c.want);
    } else {
      EXPECT_FALSE(s.o);
    }
  }
  // Class RgService with a property match, as the boot-stage look-up does.
  YkMutableDictionaryRef m = RgServiceMatching("RgService");
  auto pm = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(pm.get(), YKSTR("RgPMUBootErrorClear"),
                       yk::adopt(YkNumberCreateInt64(0)).get());
  YkDictionarySetValue(m, YKSTR("RgPropertyMatch"), pm.get());
  Obj pmu{RgServiceGetMatchingService(kRgMasterPortDefault, m)};
  ASSERT_TRUE(pmu.o);
  EXPECT_TRUE(RgObjectConformsTo(pmu.o, "RgPMUBase"));
  EXPECT_TRUE(RgObjectConformsTo(pmu.o, "RgService"));
  EXPECT_FALSE(RgObjectConformsTo(pmu.o, "RgMedia"));

  auto resource = [](const char* r) {
    YkMutableDictionaryRef d = RgServiceMatching("RgResources");
    YkDictionarySetValue(d, YKSTR("RgResourceMatch"), yk::str(r).get());
    Obj o{RgServiceGetMatchingService(kRgMasterPortDefault, d)};
    return o.o != nullptr;
  };
  EXPECT_TRUE(resource("RgNVRAM"));
  EXPECT_FALSE(resource("RgOther"));

  rg_iterator_t it;
  ASSERT_EQ(RgServiceGetMatchingServices(kRgMasterPortDefault, RgServiceMatching("RgMedia"), &it),
            kRgReturnSuccess);
  std::string names = names_of(it);
  RgObjectRelease(it);
  EXPECT_EQ(names, "disk0,System,Data,");
  EXPECT_FALSE(RgServiceGetMatchingService(kRgMasterPortDefault, nullptr));
}

TEST_F(RegistryTest, PathsParentsChildrenAndLocations) {
  Obj chosen{RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/chosen")};
  ASSERT_TRUE(chosen.o);
  auto chip = yk::adopt(RgRegistryEntryCreateYkProperty(chosen.o, YKSTR("chip-id"), nullptr, 0));
  ASSERT_TRUE(yk::as_data(chip));
  EXPECT_EQ(YkDataGetLength(yk::as_data(chip)), 4);
  rg_string_t path;
  ASSERT_EQ(RgRegistryEntryGetPath(chosen.o, kRgDeviceTreePlane, path), kRgReturnSuccess);
  EXPECT_STREQ(path, "RgDeviceTree:/chosen");
  Obj alias{RgRegistryEntryFromPath(kRgMasterPortDefault, "RgService:/data-alias")};
  ASSERT_TRUE(alias.o);
  EXPECT_EQ(name(alias.o), "Data");
  Obj sys{RgRegistryEntryFromPath(kRgMasterPortDefault,
                                  "RgService:/nand/disk0/RgGUIDPartitionScheme/System")};
  ASSERT_TRUE(sys.o);
  rg_name_t loc;
  EXPECT_EQ(RgRegistryEntryGetLocationInPlane(sys.o, kRgServicePlane, loc), kRgReturnSuccess);
  EXPECT_STREQ(loc, "1");
  Obj scheme{nullptr};
  ASSERT_EQ(RgRegistryEntryGetParentEntry(sys.o, kRgServicePlane, &scheme.o), kRgReturnSuccess);
  EXPECT_TRUE(RgObjectConformsTo(scheme.o, "RgPartitionScheme"));
  EXPECT_FALSE(RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/nope"));
  EXPECT_FALSE(RgRegistryEntryFromPath(kRgMasterPortDefault, "Bogus:/chosen"));
  Obj top{RgRegistryEntryFromPath(kRgMasterPortDefault, "RgService:/nand")};
  Obj none{nullptr};
  EXPECT_EQ(RgRegistryEntryGetParentEntry(top.o, kRgServicePlane, &none.o), kRgReturnNotFound);

  // Descendants in order; direct children only without the recursive option.
  rg_iterator_t it;
  ASSERT_EQ(
      RgRegistryEntryCreateIterator(top.o, kRgServicePlane, kRgRegistryIterateRecursively, &it),
      kRgReturnSuccess);
  std::string names = names_of(it);
  RgIteratorReset(it);
  Obj again{RgIteratorNext(it)};
  EXPECT_EQ(name(again.o), "disk0");
  RgObjectRelease(it);
  EXPECT_EQ(names, "disk0,RgGUIDPartitionScheme,System,Data,");
  // A property found through the parents.
  auto bsd = yk::adopt(RgRegistryEntrySearchYkProperty(scheme.o, kRgServicePlane, YKSTR("BSD Name"),
                                                       nullptr, kRgRegistryIterateParents));
  EXPECT_EQ(yk::utf8(bsd), "disk0");
}

TEST_F(RegistryTest, PropertySetsPersistAndFailuresAreReported) {
  Obj pmu{RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgPMU"))};
  int32_t stage = 255;
  auto n = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &stage));
  EXPECT_EQ(RgRegistryEntrySetYkProperty(pmu.o, YKSTR("RgPMUBootStage"), n), kRgReturnSuccess);
  // The file holds it, and a held entry as well as a new look-up see it.
  EXPECT_NE(read("/registry.plist").find("<key>RgPMUBootStage</key>"), std::string::npos);
  auto v = yk::adopt(RgRegistryEntryCreateYkProperty(pmu.o, YKSTR("RgPMUBootStage"), nullptr, 0));
  EXPECT_TRUE(YkEqual(v, n));
  Obj again{RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgPMU"))};
  YkMutableDictionaryRef props = nullptr;
  ASSERT_EQ(RgRegistryEntryCreateYkProperties(again.o, &props, nullptr, 0), kRgReturnSuccess);
  EXPECT_EQ(YkDictionaryGetCount(props), 2);
  YkRelease(props);

  Obj wd{RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgWatchDogTimer"))};
  EXPECT_EQ(RgRegistryEntrySetYkProperties(wd.o, n), static_cast<int>(0xE00002E2));

  Obj res{RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgResources"))};
  EXPECT_EQ(RgRegistryEntrySetYkProperties(res.o, kYkBooleanTrue), kRgReturnSuccess);
  Obj res2{RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("RgResources"))};
  auto sp =
      yk::adopt(RgRegistryEntryCreateYkProperty(res2.o, YKSTR("RgSetProperties"), nullptr, 0));
  EXPECT_EQ(sp.get(), static_cast<YkTypeRef>(kYkBooleanTrue));
}

TEST_F(RegistryTest, ChangesByOtherWritersAreSeen) {
  Obj chosen{RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/chosen")};
  std::string text = kRegistry;
  text.replace(text.find("AIAAAA=="), 8, "AQIDBAUG");
  sleep(0);
  write("/registry.plist.new", text);
  ASSERT_EQ(rename(host("/registry.plist.new").c_str(), host("/registry.plist").c_str()), 0);
  auto chip = yk::adopt(RgRegistryEntryCreateYkProperty(chosen.o, YKSTR("chip-id"), nullptr, 0));
  EXPECT_EQ(YkDataGetLength(yk::as_data(chip)), 6);
  // A damaged file reads as an empty registry rather than failing the process.
  write("/registry.plist", "<plist><dict>");
  EXPECT_FALSE(RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/chosen"));
}

TEST_F(RegistryTest, OptionsEntryAndNvramProgramAgree) {
  Obj opts{RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/options")};
  ASSERT_TRUE(opts.o);
  nvram_tool("tolvar-nvram-session=1766354400 -s ota-result=crash");
  ASSERT_EQ(last_status_, 0);
  auto v = yk::adopt(RgRegistryEntryCreateYkProperty(opts.o, YKSTR("ota-result"), nullptr, 0));
  EXPECT_EQ(yk::utf8(v), "crash");
  YkMutableDictionaryRef all = nullptr;
  ASSERT_EQ(RgRegistryEntryCreateYkProperties(opts.o, &all, nullptr, 0), kRgReturnSuccess);
  EXPECT_EQ(YkDictionaryGetCount(all), 2);
  YkRelease(all);

  EXPECT_EQ(RgRegistryEntrySetYkProperty(opts.o, YKSTR("boot-args"), YKSTR("tolvar_debug=1")),
            kRgReturnSuccess);
  EXPECT_EQ(nvram_tool("boot-args"), "boot-args\ttolvar_debug=1\n");
  nvram_tool("-d ota-result");
  EXPECT_FALSE(yk::adopt(RgRegistryEntryCreateYkProperty(opts.o, YKSTR("ota-result"), nullptr, 0)));
  EXPECT_EQ(yk::utf8(orv::nvram::copy(YKSTR("boot-args"))), "tolvar_debug=1");
}

TEST_F(RegistryTest, DeleteKeyOfTheOptionsEntryDeletesTheNamedVariable) {
  Obj opts{RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/options")};
  ASSERT_TRUE(opts.o);
  ASSERT_EQ(RgRegistryEntrySetYkProperty(opts.o, YKSTR("gone"), YKSTR("x")), kRgReturnSuccess);
  ASSERT_EQ(RgRegistryEntrySetYkProperty(opts.o, YKSTR("kept"), YKSTR("y")), kRgReturnSuccess);
  EXPECT_EQ(RgRegistryEntrySetYkProperty(opts.o, YKSTR("RgNVRAM-DELETE-PROPERTY"), YKSTR("gone")),
            kRgReturnSuccess);
  EXPECT_FALSE(orv::nvram::copy(YKSTR("gone")));
  EXPECT_FALSE(orv::nvram::copy(YKSTR("RgNVRAM-DELETE-PROPERTY")));
  const uint8_t name[] = {'k', 'e', 'p', 't', 0};
  auto data = yk::adopt(YkDataCreate(nullptr, name, sizeof name));
  EXPECT_EQ(RgRegistryEntrySetYkProperty(opts.o, YKSTR("RgNVRAM-DELETE-PROPERTY"), data.get()),
            kRgReturnSuccess);
  EXPECT_FALSE(orv::nvram::copy(YKSTR("kept")));
}

}  // namespace
