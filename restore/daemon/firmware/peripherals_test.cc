// The peripheral updaters: the tools they start (recording scripts that exit as told), the
// updater libraries they load (a simulated library at each library's path) and the registry
// entries that say which parts the device has; the battery disconnect flow over the HID event
// FIFO and the charger's "ExternalConnected".
#include "restore/daemon/firmware/peripherals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/boot/ticket.h"
#include "restore/daemon/checkpoint/checkpoint_test_util.h"
#include "restore/daemon/firmware/firmware_update.h"
#include "restore/daemon/firmware/gasgauge_calls.h"

// The simulated gauge of these tests: opens unless told not to, records the disconnect.
namespace {
std::atomic<bool> g_gauge_opens{true};
std::atomic<int> g_gauge_disconnects{0};
std::atomic<int> g_gauge_closes{0};
std::atomic<int> g_gauge_swupdate{0};
int g_gauge_object;
}  // namespace
extern "C" void* gasgauge_open(void) { return g_gauge_opens ? &g_gauge_object : nullptr; }
extern "C" void gasgauge_close(void*) { g_gauge_closes++; }
extern "C" int gasgauge_disconnect(void*) {
  g_gauge_disconnects++;
  return 0;
}
extern "C" int gasgauge_swupdate(void) { return g_gauge_swupdate; }

namespace {
using orv::yk::adopt;
namespace fs = std::filesystem;

struct Host {
  std::vector<std::pair<uint32_t, int32_t>> progress;
  int responses = 0;
  YkDictionaryRef zuk = nullptr;  // handed over (retained) by copy_zuk_images
  void* restore_context[2] = {nullptr, nullptr};
};

void on_progress(uint32_t kind, int32_t percent, void* context) {
  static_cast<Host*>(static_cast<void**>(context)[0])->progress.push_back({kind, percent});
}
YkDictionaryRef copy_zuk(void* context) {
  Host* h = static_cast<Host*>(static_cast<void**>(context)[0]);
  return h->zuk ? static_cast<YkDictionaryRef>(YkRetain(h->zuk)) : nullptr;
}
YkDictionaryRef copy_response(const char* name, YkDictionaryRef query, void* context_and_loop,
                              YkErrorRef*) {
  void* context = *static_cast<void**>(context_and_loop);
  Host* h = static_cast<Host*>(static_cast<void**>(context)[0]);
  h->responses++;
  EXPECT_STREQ(name, "SE");
  EXPECT_NE(query, nullptr);
  YkMutableDictionaryRef r = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks);
  YkDictionarySetValue(r, YKSTR("Response"), YKSTR("from host"));
  return r;
}

class PeripheralsTest : public ckpt_test::CheckpointTest {
 protected:
  void SetUp() override {
    CheckpointTest::SetUp();
    g_gauge_opens = true;
    g_gauge_disconnects = 0;
    g_gauge_closes = 0;
    g_gauge_swupdate = 0;
    more_.copy_updater_response = copy_response;
    callbacks_.progress = on_progress;
    callbacks_.copy_zuk_images = copy_zuk;
    callbacks_.more = &more_;
    restore_options_ = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks));
    context_[0] = &host_;
    context_[1] = const_cast<YkMutableDictionaryRef>(restore_options_.get());
    Registry("");
  }
  void TearDown() override {
    YkRelease(error_);
    YkRelease(host_.zuk);
    CheckpointTest::TearDown();
  }
  // The registry with these service entries beside NVRAM's.
  void Registry(const std::string& entries) {
    Write("registry.plist",
          "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
          "</array><key>entries</key><array><dict><key>class</key>"
          "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
          "<key>children</key><array><dict><key>class</key><string>RgDTNVRAM</string>"
          "<key>name</key><string>options</string></dict></array></dict>" +
              entries + "</array></dict></plist>");
  }
  static std::string Service(const std::string& cls, const std::string& name = "",
                             const std::string& props = "") {
    std::string e = "<dict><key>class</key><string>" + cls + "</string>";
    if (!name.empty()) e += "<key>name</key><string>" + name + "</string>";
    return e + "<key>properties</key><dict>" + props + "</dict></dict>";
  }
  // A tool script at a device path: records its arguments in "/tools.log" and exits with
  // `status`.
  void Tool(const std::string& path, int status) {
    Write(path.substr(1), "#!/bin/sh\necho \"" + fs::path(path).filename().string() +
                              " $*\" >> \"$ORVANE_ROOT/tools.log\"\nexit " +
                              std::to_string(status) + "\n");
    fs::permissions(root_ / path.substr(1), fs::perms::owner_all);
  }
  void Library(const std::string& path) {
    fs::create_directories((root_ / path.substr(1)).parent_path());
    fs::copy_file(TOLVAR_TEST_UPDATER_SIM, root_ / path.substr(1),
                  fs::copy_options::overwrite_existing);
  }
  void Results(const std::string& lines) { Write("updater-results.txt", lines); }
  std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> out;
    std::istringstream in(Read(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  orv::yk::Ref<YkMutableDictionaryRef> Options() {
    return adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  }
  bool Run(tolvar_firmware_updater_t updater, YkDictionaryRef options) {
    YkRelease(error_);
    error_ = nullptr;
    tolvar::ResetLogRingForTest();
    fs::remove(root_ / "tools.log");
    fs::remove(root_ / "updater-calls.log");
    host_.progress.clear();
    host_.responses = 0;
    return updater(options, &callbacks_, context_, &error_);
  }
  long Code() const { return error_ ? YkErrorGetCode(error_) : 0; }
  std::string Text() const {
    return error_ ? orv::yk::utf8(adopt(YkErrorCopyDescription(error_)).get()) : "";
  }

  tolvar_firmware_update_callbacks2_t more_{};
  tolvar_firmware_update_callbacks_t callbacks_{};
  Host host_;
  orv::yk::Ref<YkMutableDictionaryRef> restore_options_;
  void* context_[2] = {nullptr, nullptr};
  YkErrorRef error_ = nullptr;
};

// Tool-driven updaters and what their exit statuses mean, one row each.
TEST_F(PeripheralsTest, ToolExitStatuses) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    tolvar_firmware_updater_t updater;
    bool ok;
    long code;
    const char* text;       // the error's description
    const char* logged;     // a line of the restore log
    const char* tool_call;  // the first line of tools.log, or "" for no tool run
  };
  const std::string sarn_dir = "/usr/local/standalone/firmware/SarnMicro/";
  const std::string sarn_services = Service("TavixSarnMCU", "sarn");
  std::vector<Case> cases = {
      {"scanoutctl missing", [&] {}, update_tcon, true, 0, "", "scanoutctl not found\n", ""},
      {"scanoutctl 0", [&] { Tool("/usr/local/bin/scanoutctl", 0); }, update_tcon, true, 0, "",
       "entering update_TCON\n", "scanoutctl -u"},
      {"scanoutctl 1: no TCON", [&] { Tool("/usr/local/bin/scanoutctl", 1); }, update_tcon, true, 0,
       "", "Device does not have TCON\n", "scanoutctl -u"},
      {"scanoutctl 2", [&] { Tool("/usr/local/bin/scanoutctl", 2); }, update_tcon, false, 1009,
       "update_tcon: /usr/local/bin/scanoutctl returned 2", "", "scanoutctl -u"},
      {"no Sarn MCU", [&] { Tool("/usr/bin/sarnmicroupdate", 0); }, update_sarn, true, 0, "",
       "TavixSarnMCU service not found\n", ""},
      {"Sarn updater missing", [&] { Registry(sarn_services); }, update_sarn, true, 0, "",
       "Sarn updater not found\n", ""},
      {"Sarn firmware directory missing",
       [&] {
         Registry(sarn_services);
         Tool("/usr/bin/sarnmicroupdate", 0);
       },
       update_sarn, true, 0, "", "Sarn FW not found\n", ""},
      {"Sarn firmware directory empty",
       [&] {
         Registry(sarn_services);
         Tool("/usr/bin/sarnmicroupdate", 0);
         fs::create_directories(root_ / sarn_dir.substr(1));
       },
       update_sarn, false, 0, "", "No FW file found in /usr/local/standalone/firmware/SarnMicro/\n",
       ""},
      {"Sarn firmware updated",
       [&] {
         Registry(sarn_services);
         Tool("/usr/bin/sarnmicroupdate", 0);
         Write(sarn_dir.substr(1) + "sarn-fw.bin", "fw");
       },
       update_sarn, true, 0, "", "entering update_sarn\n",
       "sarnmicroupdate /usr/local/standalone/firmware/SarnMicro//sarn-fw.bin"},
      {"Sarn updater failing",
       [&] {
         Registry(sarn_services);
         Tool("/usr/bin/sarnmicroupdate", 3);
         Write(sarn_dir.substr(1) + "sarn-fw.bin", "fw");
       },
       update_sarn, false, 1010, "update_sarn: /usr/bin/sarnmicroupdate returned 3", "",
       "sarnmicroupdate /usr/local/standalone/firmware/SarnMicro//sarn-fw.bin"},
      {"no USB-C port", [&] { Tool("/usr/local/bin/portfwprog", 0); }, update_usbc, true, 0, "",
       "No valid USB-C device found. Skipping updater.\n", ""},
      {"USB-C updated",
       [&] {
         Registry(
             Service("RgService", "port", "<key>usbc-flash-update</key><data>AQAAAA==</data>"));
         Tool("/usr/local/bin/portfwprog", 0);
       },
       update_usbc, true, 0, "", "entering update_usbc\n", "portfwprog --restore"},
      {"USB-C failing",
       [&] {
         Registry(
             Service("RgService", "port", "<key>usbc-flash-update</key><data>AQAAAA==</data>"));
         Tool("/usr/local/bin/portfwprog", 4);
       },
       update_usbc, false, 7, "update_usbc: USB-C firmware update failed with error: 4", "",
       "portfwprog --restore"},
      {"Tarvel without its GPIO", [&] { Tool("/usr/local/bin/tarvel", 0); }, update_tarvel, true, 0,
       "", "update_tarvel: TavixMCDP29XXGPIO service not found\n", ""},
      {"Tarvel bootstrapped and restored",
       [&] {
         Registry(Service("TavixMCDP29XXGPIO") + Service("TavixMCDP29XXIROM"));
         Tool("/usr/local/bin/tarvel", 0);
       },
       update_tarvel, true, 0, "", "update_tarvel: Restoring...\n", "tarvel -bootstrap"},
      {"Tarvel bootstrap failing",
       [&] {
         Registry(Service("TavixMCDP29XXGPIO"));
         Tool("/usr/local/bin/tarvel", 9);
       },
       update_tarvel, false, 7, "update_tarvel: /usr/local/bin/tarvel returned 9", "",
       "tarvel -bootstrap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry("");
    fs::remove_all(root_ / "usr");
    c.setup();
    EXPECT_EQ(Run(c.updater, nullptr), c.ok);
    EXPECT_EQ(Code(), c.code);
    EXPECT_EQ(Text(), c.text);
    if (*c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << Ring();
    }
    const auto calls = Lines("tools.log");
    if (*c.tool_call) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls[0], c.tool_call);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST_F(PeripheralsTest, TarvelRestoresAfterItsBootstrapAndUsbcCanBeSwitchedOff) {
  Registry(Service("TavixMCDP29XXGPIO") + Service("TavixMCDP29XX"));
  Tool("/usr/local/bin/tarvel", 0);
  EXPECT_TRUE(Run(update_tarvel, nullptr));
  EXPECT_EQ(Lines("tools.log"), (std::vector<std::string>{"tarvel -bootstrap", "tarvel -restore"}));
  Registry(Service("RgService", "port", "<key>usbc-flash-update</key><data>AQAAAA==</data>"));
  Tool("/usr/local/bin/portfwprog", 0);
  auto o = Options();
  YkDictionarySetValue(o.get(), YKSTR("USBC"), kYkBooleanFalse);
  EXPECT_TRUE(Run(update_usbc, o.get()));
  EXPECT_TRUE(Lines("tools.log").empty());
}

TEST_F(PeripheralsTest, SwdHidPartsAndTheOverrideEntitlement) {
  Library("/usr/lib/libTavixSWDHIDFlashUpdater.dylib");
  const std::string swd = "<key>swd-flash-update</key><data>AQAAAA==</data>";
  Registry(
      Service("RgService", "multi-touch",
              swd + "<key>RgRegistryEntryID</key><integer>77</integer>") +
      Service("RgService", "keyboard", swd + "<key>RgRegistryEntryID</key><integer>78</integer>") +
      Service("RgService", "tesk", swd) +
      Service("RgService", "other", "<key>RgRegistryEntryID</key><integer>79</integer>"));
  // No override: the part is flashed with its name; unknown names and entries without an
  // identifier are passed over.
  EXPECT_TRUE(Run(update_swdhid, nullptr)) << Text();
  auto calls = Lines("updater-calls.log");
  ASSERT_EQ(calls.size(), 1u) << Read("updater-calls.log");
  EXPECT_EQ(calls[0].rfind("SWD 77 ", 0), 0u) << calls[0];
  EXPECT_NE(calls[0].find("multi-touch"), std::string::npos);
  EXPECT_EQ(calls[0].find("FirmwareOverride"), std::string::npos);
  EXPECT_TRUE(Logged("update_swdhid: Unknown registry entry name: keyboard\n"));
  EXPECT_TRUE(Logged("could not find registry entry ID for service 2\n"));
  EXPECT_TRUE(Logged("SWDFlash PROGRESS: 100%\n"));
  // An override of the multi-touch firmware without the ticket's entitlement fails the step
  // before anything is flashed.
  auto o = Options();
  auto fw = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("fw"), 2));
  YkDictionarySetValue(o.get(), YKSTR("Pruna FW Data"), fw.get());
  EXPECT_FALSE(Run(update_swdhid, o.get()));
  EXPECT_EQ(error_, nullptr);
  EXPECT_TRUE(Logged("Cannot override multi-touch firmware without Sigpass entitlement\n"));
  EXPECT_TRUE(Lines("updater-calls.log").empty());
  // The updater failing.
  Results("swdhid 5\n");
  EXPECT_FALSE(Run(update_swdhid, nullptr));
  EXPECT_EQ(Code(), 7);
  EXPECT_EQ(Text(), "update_swdhid: swd-flash-updater failed with error 5");
}

YkDataRef copy_ticket(void* context) {
  auto* b = static_cast<std::string*>(context);
  return YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(b->data()),
                      static_cast<YkIndex>(b->size()));
}

std::string base64(const std::string& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST_F(PeripheralsTest, SwdHidOverrideWithTheEntitlementReachesTheUpdater) {
  Library("/usr/lib/libTavixSWDHIDFlashUpdater.dylib");
  // A ticket granting the multi-touch override (a boolean "agfi"), accepted as the one the
  // boot loader measured.
  ASSERT_EQ(system(("/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" ORVANE_SOURCE_DIR_PATH
                    "/tests/support/vessa\"); import vessa_builder as vb; "
                    "open(sys.argv[1], \"wb\").write(vb.manifest(vb.manifest_body("
                    "[vb.prop(\"agfi\", vb.boolean(True))], []), bytes(8), []))' " +
                    (root_ / "ticket.der").string())
                       .c_str()),
            0);
  std::string ticket = Read("ticket.der");
  ASSERT_FALSE(ticket.empty());
  unsigned char digest[SHA384_DIGEST_LENGTH];
  SHA384(reinterpret_cast<const unsigned char*>(ticket.data()), ticket.size(), digest);
  const std::string swd = "<key>swd-flash-update</key><data>AQAAAA==</data>";
  Write("registry.plist",
        "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
        "</array><key>entries</key><array><dict><key>class</key>"
        "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
        "<key>children</key><array><dict><key>class</key><string>RgDTNVRAM</string>"
        "<key>name</key><string>options</string></dict><dict><key>class</key><string>RgDTEntry"
        "</string><key>name</key><string>chosen</string><key>properties</key><dict>"
        "<key>vessa-supported</key><data></data><key>crypto-hash-method</key><data>" +
            base64("sha2-384") + "</data><key>boot-manifest-hash</key><data>" +
            base64(std::string(reinterpret_cast<char*>(digest), sizeof digest)) +
            "</data></dict></dict></array></dict>" +
            Service("RgService", "multi-touch",
                    swd + "<key>RgRegistryEntryID</key><integer>77</integer>") +
            "</array></dict></plist>");
  tolvar::ResetTicketForTest();
  YkErrorRef ticket_error = nullptr;
  ASSERT_TRUE(tolvar_ticket_update(nullptr, copy_ticket, &ticket, &ticket_error));
  ASSERT_TRUE(tolvar_ticket_has_boolean_entitlement(0x61676669));
  auto o = Options();
  auto fw = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("pruna-fw"), 8));
  YkDictionarySetValue(o.get(), YKSTR("Pruna FW Data"), fw.get());
  EXPECT_TRUE(Run(update_swdhid, o.get())) << Text();
  const auto calls = Lines("updater-calls.log");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("FirmwareOverride"), std::string::npos) << calls[0];
  EXPECT_TRUE(Logged("calling swd-flash-updater for multi-touch\n"));
  tolvar::ResetTicketForTest();
}

TEST_F(PeripheralsTest, SecureElementUpdaterLoop) {
  Library("/usr/lib/updaters/libChipward.dylib");
  // Without a Brenn controller there is nothing to update.
  EXPECT_TRUE(Run(update_se, nullptr));
  EXPECT_TRUE(Logged("No Brenn present on device, skipping SE update\n"));
  Registry(Service("TavixBrennControl"));
  // Done before any updater exists: success, with error 1015 left for the caller.
  Results("se_done_at_start 1\n");
  EXPECT_TRUE(Run(update_se, nullptr));
  EXPECT_EQ(Code(), 1015);
  EXPECT_EQ(Text(), "update_generic_firmware: SE updater is done failed");
  EXPECT_TRUE(Lines("updater-calls.log").empty());
  // Two stages: each asks the host for its response and performs the next stage with it.
  auto own = Options();
  YkDictionarySetValue(own.get(), YKSTR("Mode"), YKSTR("restore"));
  YkDictionarySetValue(restore_options_.get(), YKSTR("SEOptions"), own.get());
  Results("se_stages 2\n");
  EXPECT_TRUE(Run(update_se, nullptr)) << Text();
  EXPECT_EQ(error_, nullptr);
  EXPECT_EQ(host_.responses, 2);
  const auto calls = Lines("updater-calls.log");
  ASSERT_EQ(calls.size(), 5u) << Read("updater-calls.log");
  EXPECT_EQ(calls[0].rfind("SECreate SE ", 0), 0u);
  EXPECT_NE(calls[0].find("restore"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("RestoreOptions"), std::string::npos);
  EXPECT_EQ(calls[1].rfind("SEExec queryInfo -", 0), 0u);
  EXPECT_EQ(calls[2].rfind("SEExec performNextStage ", 0), 0u);
  EXPECT_NE(calls[2].find("from host"), std::string::npos);
  EXPECT_EQ(host_.progress, (std::vector<std::pair<uint32_t, int32_t>>{{6, 0}}));
  EXPECT_TRUE(Logged("SE updater loop done"));
  // A missing restore options dictionary.
  context_[1] = nullptr;
  EXPECT_FALSE(Run(update_se, nullptr));
  EXPECT_EQ(Code(), 1022);
}

TEST_F(PeripheralsTest, BrennParametersFromTheOptions) {
  Library("/usr/lib/libTapmend.dylib");
  Registry(Service("TavixBrennControl"));
  fs::create_directories(root_ / "usr/standalone/firmware/Tapmend/firmware");
  struct Case {
    const char* jcop;
    const char* key_type;
  } cases[] = {{"Development", "JcopKeyType = 1"},
               {"Production", "JcopKeyType = 2"},
               {"Custom", "JcopKeyType = 0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jcop);
    auto o = Options();
    YkDictionarySetValue(o.get(), YKSTR("JCOP Type"), orv::yk::str(c.jcop).get());
    YkDictionarySetValue(o.get(), YKSTR("Brenn Factory Install"), kYkBooleanTrue);
    YkDictionarySetValue(o.get(), YKSTR("Brenn Skip JCOP"), kYkBooleanFalse);
    YkDictionarySetValue(o.get(), YKSTR("Brenn Postflight Script"), YKSTR("post.sh"));
    ASSERT_TRUE(Run(update_brenn, o.get())) << Text();
    const auto calls = Lines("updater-calls.log");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(c.key_type), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("FactoryInstall = true"), std::string::npos) << calls[0];
    EXPECT_EQ(calls[0].find("JcopUpdateDisable"), std::string::npos);
    EXPECT_NE(calls[0].find("post.sh"), std::string::npos);
    EXPECT_NE(calls[0].find("/usr/standalone/firmware/Tapmend/firmware/"), std::string::npos);
  }
  EXPECT_TRUE(Logged("PROGRESS: 50%\n"));
  EXPECT_TRUE(Logged("tapmend log 7\n"));  // through logfunction
  // A failure carries the library's error; an error with success is handed on.
  Results("tapmend 3\ntapmend_error 12\n");
  EXPECT_FALSE(Run(update_brenn, nullptr));
  EXPECT_EQ(Code(), 1007);
  EXPECT_EQ(Text(), "update_brenn: Tapmend Failed. NfResult: 3");
  Results("tapmend_error 12\n");
  EXPECT_TRUE(Run(update_brenn, nullptr));
  EXPECT_EQ(Code(), 12);
  // Switched off, or no firmware directory: success without the library.
  auto off = Options();
  YkDictionarySetValue(off.get(), YKSTR("Perform brenn install"), kYkBooleanFalse);
  EXPECT_TRUE(Run(update_brenn, off.get()));
  fs::remove_all(root_ / "usr/standalone/firmware/Tapmend");
  EXPECT_TRUE(Run(update_brenn, nullptr));
  EXPECT_TRUE(Logged("Could not find brenn firmware directory\n"));
  EXPECT_TRUE(Lines("updater-calls.log").empty());
}

TEST_F(PeripheralsTest, OptionalUpdatersAreSkippedWithoutTheirLibrary) {
  Registry(Service("TavixBrennControl"));
  fs::create_directories(root_ / "usr/standalone/firmware/Tapmend/firmware");
  const struct {
    const char* name;
    tolvar_firmware_updater_t updater;
    const char* line;
  } rows[] = {
      {"brenn", update_brenn, "Could not find Tapmend.dylib\n"},
      {"swdhid", update_swdhid, "Could not find libTavixSWDHIDFlashUpdater.dylib\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(Run(r.updater, nullptr)) << Text();
    EXPECT_EQ(Code(), 0);
    EXPECT_TRUE(Logged(r.line));
    EXPECT_TRUE(Lines("updater-calls.log").empty());
  }
}

TEST_F(PeripheralsTest, IrMcuLibraryIsLoadedByAbsolutePathOnly) {
  // A library of that name only beside the test (as the loader's search path would find it)
  // is not used.
  fs::create_directories(root_ / "lib");
  fs::copy_file(TOLVAR_TEST_UPDATER_SIM, root_ / "lib/libUartprog.dylib");
  setenv("LD_LIBRARY_PATH", (root_ / "lib").c_str(), 1);
  EXPECT_FALSE(Run(update_ir_mcu, nullptr));
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(Code(), 1003);
  EXPECT_EQ(Text().rfind("update_ir_mcu: unable to open updater library: ", 0), 0u) << Text();
  Library("/usr/lib/libUartprog.dylib");
  EXPECT_TRUE(Run(update_ir_mcu, nullptr)) << Text();
  // Kind 2 at the start; the library's percentages as kind 1, a repeated one once.
  EXPECT_EQ(host_.progress,
            (std::vector<std::pair<uint32_t, int32_t>>{{2, -1}, {1, 10}, {1, 100}}));
  EXPECT_TRUE(Logged("uartprog says 42\n"));
  Results("uartprog 6\n");
  EXPECT_FALSE(Run(update_ir_mcu, nullptr));
  EXPECT_EQ(Text(), "update_ir_mcu: Uartprog returned 6");
}

TEST_F(PeripheralsTest, ZukImagesAreWrittenAndKeysWithASlashRefused) {
  auto o = Options();
  EXPECT_FALSE(Run(install_zuk, nullptr));
  EXPECT_TRUE(Logged("install_zuk: bad argument - no options\n"));
  EXPECT_FALSE(Run(install_zuk, o.get()));
  EXPECT_TRUE(Logged("install_zuk: copy_zuk_data returned NULL\n"));
  host_.zuk = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                        &kYkTypeDictionaryValueCallBacks);
  EXPECT_TRUE(Run(install_zuk, o.get()));
  EXPECT_TRUE(Logged("install_zuk: Host returned empty ZUK dictionary, nothing to do.\n"));
  auto* images = const_cast<YkMutableDictionaryRef>(host_.zuk);
  auto a = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("AAAA"), 4));
  auto b = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("BB"), 2));
  YkDictionarySetValue(images, YKSTR("zuk-main"), a.get());
  YkDictionarySetValue(images, YKSTR("zuk-aux"), b.get());
  ASSERT_TRUE(Run(install_zuk, o.get()));
  EXPECT_EQ(Read("mnt1/usr/standalone/firmware/ZUK/zuk-main.vessa"), "AAAA");
  EXPECT_EQ(Read("mnt1/usr/standalone/firmware/ZUK/zuk-aux.vessa"), "BB");
  EXPECT_TRUE(Logged("install_zuk: Host returned 2 ZUK firmware images to install\n"));
  EXPECT_TRUE(Logged("install_zuk: Done.\n"));
  // A key that would name a file outside the directory fails the step and writes nothing.
  YkDictionaryRemoveAllValues(images);
  YkDictionarySetValue(images, YKSTR("../../../../etc/evil"), a.get());
  EXPECT_FALSE(Run(install_zuk, o.get()));
  EXPECT_FALSE(fs::exists(root_ / "etc/evil.vessa"));
  EXPECT_FALSE(fs::exists(root_ / "mnt1/etc/evil.vessa"));
  EXPECT_FALSE(Logged("install_zuk: Done.\n"));
}

TEST_F(PeripheralsTest, GasGaugeAndFrig) {
  EXPECT_TRUE(Run(update_gas_gauge, nullptr));
  EXPECT_EQ(host_.progress, (std::vector<std::pair<uint32_t, int32_t>>{{2, -1}}));
  g_gauge_swupdate = -4;
  EXPECT_FALSE(Run(update_gas_gauge, nullptr));
  EXPECT_EQ(Code(), 1002);
  EXPECT_EQ(Text(), "update_gas_gauge: gasgauge_swupdate returned -4");
  EXPECT_FALSE(tolvar_device_has_frig());
  Registry(Service("RgFrigControl"));
  EXPECT_TRUE(tolvar_device_has_frig());
  Tool("/usr/local/bin/rgfrig_updater", 0);
  EXPECT_TRUE(tolvar_device_update_frig());
  EXPECT_EQ(Lines("tools.log"), (std::vector<std::string>{"rgfrig_updater "}));
  Tool("/usr/local/bin/rgfrig_updater", 2);
  EXPECT_FALSE(tolvar_device_update_frig());
  EXPECT_TRUE(Logged("failed to update frig controller, tool returned: 2\n"));
}

}  // namespace

namespace {

class BatteryTest : public PeripheralsTest {
 protected:
  void SetUp() override {
    PeripheralsTest::SetUp();
    Write("capabilities.plist",
          "<plist version=\"1.0\"><dict><key>VessaSupported</key><false/>"
          "<key>main-screen-scale</key><real>2.0</real></dict></plist>");
    Write("framebuffer.plist",
          "<plist version=\"1.0\"><dict><key>displays</key><array><dict><key>name</key>"
          "<string>internal</string><key>type</key><integer>0</integer><key>width</key>"
          "<integer>200</integer><key>height</key><integer>200</integer></dict></array>"
          "</dict></plist>");
    const std::string art = (root_ / "usr/share/progressui").string();
    ASSERT_EQ(
        system(
            ("/usr/bin/python3 " ORVANE_SOURCE_DIR_PATH "/tests/support/images/artwork.py " + art)
                .c_str()),
        0);
  }
  void Charger(bool connected) {
    Registry(Service(
        "TavixARMPMUCharger", "charger",
        std::string("<key>ExternalConnected</key>") + (connected ? "<true/>" : "<false/>")));
  }
  static bool WaitLogged(const std::string& text) {
    for (int i = 0; i < 2000; i++) {
      if (Logged(text)) return true;
      usleep(10000);
    }
    return false;
  }
  size_t Frames() {
    size_t n = 0;
    if (fs::exists(root_ / "framebuffer/internal"))
      for (const auto& e : fs::directory_iterator(root_ / "framebuffer/internal"))
        if (e.path().filename().string().rfind("frame-", 0) == 0) n++;
    return n;
  }
};

TEST_F(BatteryTest, WaitsForThePowerButtonThenForExternalPowerToGo) {
  Charger(false);
  std::thread device([&] {
    // The prompt asks for the power button; the user connects power and presses it.
    ASSERT_TRUE(WaitLogged("tolvar_disconnect_battery: waiting for power button\n"));
    Charger(true);
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; i++) {
      fd = open((root_ / "var/run/hid-events").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(10000);
    }
    ASSERT_GE(fd, 0);
    const char press[] = "3 12 48 1\n";
    ASSERT_EQ(write(fd, press, sizeof press - 1), static_cast<ssize_t>(sizeof press - 1));
    close(fd);
    // The disconnect prompt shows while power is connected; then it is unplugged.
    ASSERT_TRUE(WaitLogged("disconnect-prompt"));
    Charger(false);
  });
  const int rc = tolvar_disconnect_battery(1);
  device.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_gauge_disconnects, 1);
  EXPECT_EQ(g_gauge_closes, 1);
  EXPECT_TRUE(Logged(
      "tolvar_disconnect_battery: waiting for 1 seconds before checking for external power\n"));
  EXPECT_TRUE(Logged("tolvar_disconnect_battery: No external power\n"));
  EXPECT_TRUE(Logged("loading image: /usr/share/progressui/power-button-prompt-regular@2x.tga"))
      << Ring();
  EXPECT_TRUE(Logged("loading image: /usr/share/progressui/disconnect-prompt-regular@2x.tga"));
  EXPECT_TRUE(
      Logged("tolvar_disconnect_battery: external power not connected - disconnecting battery to "
             "reset HW\n"));
  // Both prompts reached the display.
  EXPECT_GE(Frames(), 2u);
}

TEST_F(BatteryTest, FailuresBeforeTheDisconnect) {
  g_gauge_opens = false;
  EXPECT_EQ(tolvar_disconnect_battery(0), -1);
  EXPECT_TRUE(
      Logged("tolvar_disconnect_battery: failed to open gasgauge - can't disconnect battery\n"));
  g_gauge_opens = true;
  EXPECT_EQ(tolvar_disconnect_battery(0), -1);
  EXPECT_TRUE(Logged(
      "tolvar_disconnect_battery: Can't find TavixARMPMUCharger to check external power status\n"));
  Registry(
      Service("TavixARMPMUCharger", "charger", "<key>ExternalConnected</key><integer>1</integer>"));
  EXPECT_EQ(tolvar_disconnect_battery(0), -1);
  EXPECT_TRUE(Logged("tolvar_disconnect_battery: \"ExternalConnected\" property not boolean\n"));
  EXPECT_EQ(g_gauge_disconnects, 0);
  EXPECT_EQ(g_gauge_closes, 2);
}

}  // namespace
