// The firmware rows and the updaters' requests with a device directory and the firmware
// service's double: the image loader's paths and bounds, the progress points, the task's
// failures and the daemon's, the time-out (with and without baseband debug arguments, and
// a task that goes on after it), and the step-tracking path of a delta.
#include "update/plugin/flow/firmware_steps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/testing/firmware_daemon_double.h"
#include "update/plugin/flow/verify_steps.h"
#include "update/plugin/support/personalized.h"
#include "update/plugin/support/testing/suvel_device.h"
#include "update/plugin/support/trace.h"
#include "update/plugin/support/utilities.h"

// The flow's baseband-size query is the daemon's; this test answers none needed.
extern "C" uint32_t tolvar_baseband_update_required_baseband_data_filesystem_size(YkErrorRef*) {
  // A size of 0 makes the baseband data volume not required, and the message expected for the
  // unmounted data volume in TaskOutcomes depends on that.
  return 0;
}

namespace {

namespace fs = std::filesystem;
using orv::yk::adopt;
using orv::yk::str;
using suvel::testing::FirmwareDaemon;

// The trailing slash matters: file names are appended to it directly, as in kBoot +
// "BuildManifest.plist".
const char kBoot[] = "/mnt1/var/update/target/boot/";

// The device identity is built from these values; TaskOutcomes overwrites the file with an empty
// dictionary to make that step fail with 1074.
const char kCapabilities[] = R"(<plist version="1.0"><dict>
<key>UniqueChipID</key><integer>4660</integer>
<key>BoardId</key><integer>8</integer>
<key>ChipID</key><integer>32784</integer>
<key>SigningFuse</key><true/>
<key>CertificateSecurityMode</key><true/>
<key>EffectiveProductionStatusAp</key><false/>
<key>EffectiveSecurityModeAp</key><true/>
</dict></plist>)";

// The PersonalizedFirmware paths carry no "/mnt1", so the loader has to add it to reach the files
// SetUp writes. The updater's "se.bin" is a bare name and lies beside the manifest instead. No ZUK
// image is named, and the restore image is listed so that a test can see it left out.
const char kManifest[] = R"(<plist version="1.0"><dict><key>BuildIdentities</key><array>
<dict><key>Variant</key><string>Customer Upgrade Install</string><key>Components</key><dict/>
</dict></array>
<key>PersonalizedFirmware</key><dict>
  <key>Brum</key><string>/usr/standalone/firmware/brum.img</string>
  <key>OSSELRestoreOS</key><string>/usr/standalone/firmware/ossel-restore.img</string>
  <key>flash0</key><string>/usr/standalone/firmware/flash0.img</string>
</dict>
<key>Updaters</key><dict><key>SE</key><dict><key>Firmware</key><string>se.bin</string>
  <key>Response</key><dict><key>Signed</key><true/></dict></dict></dict>
</dict></plist>)";

// A missing log reads as empty text, so a search in it fails the expectation instead of crashing.
// The buffer belongs to the caller, hence the free after the copy.
std::string Log() {
  char* log = tolvar_copy_log_buffer();
  std::string s = log ? log : "";
  free(log);
  return s;
}

// Tests change process-wide state (the daemon double's fields, the image hook, the checkpoint
// path) inside InChild and do not put it back; they count on the child's end for that. Files
// written to the device directory do outlast a child.
class FirmwareStepsTest : public suvel::testing::SuvelDeviceTest {
 protected:
  // Two tests also call this by hand in their loops, so for their first case it runs twice in a
  // row and has to leave the same files both times.
  void SetUp() override {
    SuvelDeviceTest::SetUp();
    write("/capabilities.plist", kCapabilities);
    // create_directories accepts a directory that already exists, which the repeated SetUp calls
    // need.
    fs::create_directories(host(kBoot));
    fs::create_directories(host("/mnt1/usr/standalone/firmware"));
    write(std::string(kBoot) + "BuildManifest.plist", kManifest);
    write("/mnt1/usr/standalone/firmware/brum.img", "brum-bytes");
    // The image really exists, so its absence from the pieces shows that it was left out and not
    // that it failed to load.
    write("/mnt1/usr/standalone/firmware/ossel-restore.img", "restore-os");
    write("/mnt1/usr/standalone/firmware/flash0.img", "flash0-bytes");
    write(std::string(kBoot) + "se.bin", "se-firmware");
  }
  // A run state over a fresh context (in the child).
  static suvel::RunState* NewRun() {
    // Zeroed memory leaves package_info NULL, so a run is not a delta until a test sets that
    // field.
    auto* ctx = static_cast<suvel_update_context*>(calloc(1, sizeof(suvel_update_context)));
    snprintf(ctx->boot_path, sizeof ctx->boot_path, "%s", kBoot);
    ctx->trace = WEXTraceCreate();
    auto* rs = new suvel::RunState;
    rs->ctx = ctx;
    rs->start_time = time(nullptr);
    return rs;
  }
  // The third row runs only while the status is still 0, so a failure from the first two, such as
  // the time-out's 1051, stays in rs.status for the test to read.
  static void RunRows(suvel::RunState& rs) {
    suvel::step_dispatch_firmware_update(rs);
    suvel::step_wait_firmware_update_thread(rs);
    if (rs.status == 0) suvel::step_store_failure_info(rs);
  }
  // The encoded trace has one letter per point after a count and a colon: points 27 and 28 give
  // "2:ab", and point 20 shows as "T".
  static std::string Crumbs(suvel_update_context* ctx) {
    auto s = adopt(WEXTraceEncodeToString(ctx->trace));
    return orv::yk::utf8(s.get());
  }
};

TEST_F(FirmwareStepsTest, ImagePathsAreOnTheSystemVolume) {
  // Tells a path used as it stands from one prefixed twice: a loader that always added "/mnt1"
  // would look for "/mnt1/mnt1/a" and fail.
  write("/mnt1/a", "at-mnt1-a");
  struct Case {
    const char* url;    // a path, or a relative URL text
    const char* bytes;  // NULL: refused
    const char* log;
  } cases[] = {
      {"/usr/standalone/firmware/brum.img", "brum-bytes", nullptr},
      {"/mnt1/a", "at-mnt1-a", nullptr},
      {"a/b", nullptr, "is not absolute"},
      {"/nope", nullptr, "Could not open firmware image /mnt1/nope"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(InChild([&] {
      auto text = str(c.url);
      // Text starting with "/" becomes a file URL; "a/b" is made from URL text with no base, so it
      // reaches the loader still relative.
      auto url = adopt(c.url[0] == '/' ? YkURLCreateWithFileSystemPath(nullptr, text.get(),
                                                                       kYkURLPOSIXPathStyle, false)
                                       : YkURLCreateWithString(nullptr, text.get(), nullptr));
      auto data = adopt(load_firmware_image_from_url(url.get()));
      if (c.bytes == nullptr) {
        EXPECT_FALSE(data) << c.url;
        EXPECT_NE(Log().find(c.log), std::string::npos) << c.url << "\n" << Log();
      } else {
        EXPECT_TRUE(data) << c.url;
        if (data) {
          // The bytes carry no terminating zero, so the string is built with the data's own
          // length.
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(data.get())),
                                YkDataGetLength(data.get())),
                    c.bytes);
        }
      }
      EXPECT_EQ(load_firmware_image_from_url(nullptr), nullptr);
      return HasFailure() ? 1 : 0;
    }));
  }
}

TEST_F(FirmwareStepsTest, ImagesOverTheBoundOrShrinkingFailTheLoad) {
  // Above the file-load bound: refused before anything is allocated (a sparse file).
  fs::resize_file(host("/mnt1/usr/standalone/firmware/flash0.img"), SUVEL_MAX_FILE_LOAD + 1);
  // One byte over the bound is the smallest size that must be refused.
  ASSERT_TRUE(InChild([&] {
    auto url = adopt(YkURLCreateWithFileSystemPath(
        nullptr, str("/usr/standalone/firmware/flash0.img").get(), kYkURLPOSIXPathStyle, false));
    EXPECT_FALSE(adopt(load_firmware_image_from_url(url.get())));
    // A NULL result alone could also mean a file that did not open; the log line proves which
    // check refused it.
    EXPECT_NE(Log().find("Could not allocate buffer for firmware image"), std::string::npos);
    return HasFailure() ? 1 : 0;
  }));
  // A file that shrinks after its size was taken ends the load (it used to spin for ever).
  const std::string brum = host("/mnt1/usr/standalone/firmware/brum.img");
  ASSERT_TRUE(InChild([&] {
    // The loader has already taken the size, 10 bytes for "brum-bytes", when the hook cuts the
    // file to 3. The read then meets the end 7 bytes short, which must count as a failure and not
    // as a shorter image.
    suvel::SetImageReadHookForTest([&](const char*) { fs::resize_file(brum, 3); });
    auto url = adopt(YkURLCreateWithFileSystemPath(
        nullptr, str("/usr/standalone/firmware/brum.img").get(), kYkURLPOSIXPathStyle, false));
    EXPECT_FALSE(adopt(load_firmware_image_from_url(url.get())));
    EXPECT_NE(Log().find("Could not read from /mnt1/usr/standalone/firmware/brum.img: file ended "
                         "early"),
              std::string::npos);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FirmwareStepsTest, PiecesKeepTheRestoreImageOut) {
  ASSERT_TRUE(InChild([&] {
    KxAuthInstallRef object = KxAuthInstallCreate(nullptr);
    suvel_device_identity_t id{};
    // The object needs the device identity before the pieces can be taken from the personalised
    // bundle.
    if (!_copy_device_identity(&id) || !configure_authinstall_object(object, &id)) return 1;
    auto pieces = adopt(_suvelCopyFirmwareImagePieces(object, kBoot));
    _release_device_identity(&id);
    KxAuthInstallRelease(object);
    if (!pieces) return 1;
    YkDictionaryRef all = orv::yk::get_dict(pieces.get(), "all_flash");
    EXPECT_NE(orv::yk::get_data(pieces.get(), "Brum"), nullptr);
    EXPECT_EQ(orv::yk::get_data(pieces.get(), "OSSEL"), nullptr);
    // The manifest names no ZUK image, yet the key must still hold a dictionary.
    EXPECT_NE(orv::yk::get_dict(pieces.get(), "ZUK"), nullptr);
    if (all == nullptr) return 1;
    // Of the manifest's three images, Brum has its own key and the restore image is dropped, which
    // leaves one.
    EXPECT_EQ(YkDictionaryGetCount(all), 1);  // flash0 only: no boot loader, no restore image
    EXPECT_NE(orv::yk::get_data(all, "flash0"), nullptr);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FirmwareStepsTest, UpdaterResponseCarriesTheFirmwareData) {
  ASSERT_TRUE(InChild([&] {
    suvel::RunState* rs = NewRun();
    KxAuthInstallRef object = KxAuthInstallCreate(nullptr);
    suvel_device_identity_t id{};
    if (!_copy_device_identity(&id) || !configure_authinstall_object(object, &id)) return 1;
    _release_device_identity(&id);
    suvel::firmware_data_t fw{};
    fw.update_context = rs->ctx;
    fw.authinstall = object;
    // The callback does not get the firmware context itself but a pointer to this record, whose
    // first word points to the context.
    struct {
      void* context;
      unsigned loop;
    } ref{&fw, 0};
    auto info = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                &kYkTypeDictionaryValueCallBacks));
    YkErrorRef error = nullptr;
    // "SE" selects the manifest's entry under Updaters; the result must join the bytes of its
    // firmware file to the "Signed" key of its Response.
    auto response = adopt(copy_updater_response("SE", info.get(), &ref, &error));
    EXPECT_EQ(error, nullptr);
    if (!response) return 1;
    YkDataRef data = orv::yk::get_data(response.get(), "FirmwareData");
    EXPECT_NE(data, nullptr);
    if (data) {
      EXPECT_EQ(
          std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(data)), YkDataGetLength(data)),
          "se-firmware");
    }
    EXPECT_NE(orv::yk::get_bool(response.get(), "Signed"), nullptr);
    // An updater the bundle does not know: 1073 over the library's error.
    EXPECT_FALSE(adopt(copy_updater_response("USBC", info.get(), &ref, &error)));
    EXPECT_NE(error, nullptr);
    if (error) {
      EXPECT_EQ(YkErrorGetCode(error), 1073);
      auto d = adopt(YkErrorCopyDescription(error));
      EXPECT_NE(orv::yk::utf8(d.get()).find("failed to copy USBC updater firmware"),
                std::string::npos);
      // The error belongs to the caller. It is released and cleared here so that the next check
      // cannot read the old 1073.
      YkRelease(error);
      error = nullptr;
    }
    // No firmware context: 9; without an error out only the log line.
    suvel::firmware_data_t empty{};
    ref.context = &empty;
    EXPECT_FALSE(adopt(copy_updater_response("SE", info.get(), &ref, &error)));
    // With no error set the expression gives 0, so the check fails cleanly instead of asking NULL
    // for a code.
    EXPECT_EQ(error != nullptr ? YkErrorGetCode(error) : 0, 9);
    if (error) YkRelease(error);
    EXPECT_FALSE(adopt(copy_updater_response("SE", info.get(), &ref, nullptr)));
    EXPECT_NE(Log().find("context does not contain fimrware data struct"), std::string::npos);
    // With neither a context record nor an error out, the call must still return NULL without
    // following either pointer.
    EXPECT_EQ(copy_updater_response("SE", info.get(), nullptr, nullptr), nullptr);
    KxAuthInstallRelease(object);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FirmwareStepsTest, ProgressPointsOncePerOperation) {
  ASSERT_TRUE(InChild([&] {
    suvel::RunState* rs = NewRun();
    suvel::firmware_data_t fw{};
    fw.update_context = rs->ctx;
    // The point is 27 plus the operation. The second 0 equals the last operation seen and adds
    // nothing, and 7 lies outside 0 to 5. The first 0 counts as new because the last operation
    // starts at -1 in this process.
    for (uint32_t op : {0u, 0u, 1u, 7u}) firmware_update_progress(op, 10, &fw);
    EXPECT_EQ(Crumbs(rs->ctx), "2:ab");  // 27 and 28, once each; nothing for 7
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FirmwareStepsTest, TaskOutcomes) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int status;        // of the rows
    const char* text;  // in the run's error
  } cases[] = {
      {"success", [] {}, 0, nullptr},
      {"authinstall object",
       [this] {
         // The named path is the root, which is always present, so creating the object fails in
         // this case.
         write("/authinstall.plist",
               "<plist version=\"1.0\"><dict><key>FailCreateWhenPresent"
               "</key><string>/</string></dict></plist>");
       },
       1001, "Could not create authinstall object"},
      {"no identity",
       [this] { write("/capabilities.plist", "<plist version=\"1.0\"><dict/></plist>"); }, 1074,
       "Failed to populate device identity"},
      {"no bundle", [this] { fs::remove(host(std::string(kBoot) + "BuildManifest.plist")); }, 1076,
       "Could not load firmware paths from bundle"},
      {"daemon fails",
       [] {
         // The code 1234 is arbitrary; it must come out unchanged as the run's status, whereas a
         // failure that brings no error ends as 1041.
         FirmwareDaemon().result = false;
         FirmwareDaemon().error_code = 1234;
       },
       1234, nullptr},
      {"daemon fails without an error", [] { FirmwareDaemon().result = false; }, 1041, nullptr},
      // Data needed with a baseband data size of 0: the baseband data volume is not required;
      // the data volume's empty node fails the task.
      {"needed volume not mounted", [] { FirmwareDaemon().requires_data = true; }, 1078,
       "Not all partitions required for firmware update are mounted:\n"
       "system filesystem not required and not mounted\n"
       "data filesystem is required and not mounted\n"
       "baseband data filesystem not required and not mounted\n"},
  };
  for (const Case& c : cases) {
    // An earlier case may have replaced or removed device files, so they are rebuilt before this
    // one.
    SetUp();
    ASSERT_TRUE(InChild([&] {
      // Runs in the child, so settings on the daemon double end with the case, and before the
      // rows, which read both the files and the double.
      c.arrange();
      suvel::RunState* rs = NewRun();
      RunRows(*rs);
      EXPECT_EQ(rs->status, c.status) << c.what;
      EXPECT_EQ(rs->rv, c.status == 0 ? -1 : -1);
      if (c.text != nullptr) {
        auto d = adopt(rs->error ? YkErrorCopyDescription(rs->error) : nullptr);
        EXPECT_NE(orv::yk::utf8(d.get()).find(c.text), std::string::npos) << c.what;
      }
      if (c.status == 0) {
        EXPECT_TRUE(rs->firmware_ok);
        EXPECT_EQ(FirmwareDaemon().brum, std::vector<std::string>{"brum-bytes"});
      }
      // The wait signalled: trace point 20 ("T").
      EXPECT_NE(Crumbs(rs->ctx).find('T'), std::string::npos) << c.what;
      return HasFailure() ? 1 : 0;
    })) << c.what;
    TearDown();
  }
}

TEST_F(FirmwareStepsTest, TimeoutPanicsAndTheTaskOutlivesTheRun) {
  // Set before the child starts, so that the child inherits it.
  setenv("ORVANE_TIME_SCALE", "10000", 1);  // 1800 device seconds in 0.18 s
  for (bool debug_args : {false, true}) {
    SetUp();
    ASSERT_TRUE(InChild([&] {
      FirmwareDaemon().hang = true;
      if (debug_args) suvel::bbDebugArgs = YKSTR("-v");
      suvel::RunState* rs = NewRun();
      suvel::step_dispatch_firmware_update(*rs);
      suvel::step_wait_firmware_update_thread(*rs);
      EXPECT_EQ(rs->status, 1051);
      EXPECT_EQ(rs->rv, -1);
      // Baseband debug arguments change just the result, from 2 to 0; the status, the error text
      // and the reboot request are expected either way.
      EXPECT_EQ(rs->result, debug_args ? 0 : 2);
      auto d = adopt(YkErrorCopyDescription(rs->error));
      EXPECT_NE(orv::yk::utf8(d.get()).find(
                    "timeout after 1800 seconds updating device firmware in parallel"),
                std::string::npos);
      EXPECT_NE(read("/power-requests.log").find("reboot 0x1000"), std::string::npos);
      EXPECT_EQ(Crumbs(rs->ctx).find('T'), std::string::npos);  // no point 20
      // The run ends and its state goes; the task then finishes into its own record.
      delete rs;
      // The task is let go only after the run state is deleted, so whatever it still writes must
      // go to the record it shares, which it now keeps alive by itself.
      suvel::testing::ReleaseFirmwareHang();
      // Polls for at most 500 times 10 ms, which is 5 seconds.
      for (int i = 0; i < 500 && FirmwareDaemon().calls == 1 && tolvar_update_get_checkpoint_path();
           i++)
        usleep(10000);
      // Gives the task's thread a further 0.1 second to finish before the child ends.
      usleep(100000);
      return HasFailure() ? 1 : 0;
    }));
    TearDown();
  }
  unsetenv("ORVANE_TIME_SCALE");
}

// A delta with no checkpoint path gets "/mnt2" while the daemon works and has it cleared
// afterwards. A path set beforehand is used and left alone, and a run that is not a delta sets
// none.
TEST_F(FirmwareStepsTest, CheckpointPathOfADelta) {
  struct Case {
    bool delta;
    const char* preset;  // NULL: none set by the daemon
    const char* during;
    const char* after;
  } cases[] = {{true, nullptr, "/mnt2", ""},
               {true, "/var/ckpt", "/var/ckpt", "/var/ckpt"},
               {false, nullptr, "", ""}};
  for (const Case& c : cases) {
    ASSERT_TRUE(InChild([&] {
      suvel::RunState* rs = NewRun();
      auto info = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                  &kYkTypeDictionaryValueCallBacks));
      // The presence of "BaseUpdate" in the package information is what makes the run a delta
      // here.
      if (c.delta) YkDictionarySetValue(info.get(), str("BaseUpdate").get(), str("12A").get());
      // The context is given a plain pointer while info keeps its own reference, so info has to
      // live until the rows are done.
      rs->ctx->package_info = info.get();
      if (c.preset) tolvar_update_set_checkpoint_path(str(c.preset).get());
      RunRows(*rs);
      EXPECT_EQ(rs->status, 0);
      // The double notes the path during its own call, since by the time the rows return it may
      // already be cleared.
      EXPECT_EQ(FirmwareDaemon().checkpoint_path_during, c.during);
      YkStringRef now = tolvar_update_get_checkpoint_path();
      // No path at all reads as empty text, so "" in the table also covers NULL.
      EXPECT_EQ(now ? orv::yk::utf8(now) : "", c.after);
      return HasFailure() ? 1 : 0;
    }));
  }
}

}  // namespace
