// The sizing routine, the extractor's space procedure and the shrink to fit, on a device
// directory without a Vomo medium (the e2e test runs them on one): the exits, the live log
// around them, the descriptor listing, the container and the sizes.
#include "update/plugin/flow/sizing_steps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/plist/yk_dict_builder.h"
#include "restore/daemon/base/log.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/context.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/testing/suvel_device.h"

// The daemon's baseband query lives in its firmware library, which the flow's tests do not
// link: the sizing never asks it.
extern "C" uint32_t tolvar_baseband_update_required_baseband_data_filesystem_size(YkErrorRef*) {
  return 0;
}

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char kContainerType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";

class SizingTest : public suvel::testing::SuvelDeviceTest {
 protected:
  void SetUp() override {
    SuvelDeviceTest::SetUp();
    std::filesystem::create_directories(host("/mnt1/private/var"));
  }
  static std::string Ring() {
    char* log = tolvar_copy_log_buffer();
    std::string s = log != nullptr ? log : "";
    free(log);
    return s;
  }
  static bool Logged(const std::string& what) { return Ring().find(what) != std::string::npos; }
  // disk0 holding one Velk container (no volumes): the partition library's sizing calls
  // answer "media is velk formatted" and succeed, and the daemon finds no data partition.
  void ContainerRegistry() {
    const std::string container =
        "<dict><key>class</key><string>RgMedia</string><key>name</key><string>Container"
        "</string><key>properties</key><dict><key>BSD Name</key><string>disk0s1</string>"
        "<key>Leaf</key><true/><key>Content Hint</key><string>" +
        std::string(kContainerType) + "</string></dict></dict>";
    const std::string disk =
        "<dict><key>class</key><string>RgMedia</string><key>name</key><string>disk0</string>"
        "<key>properties</key><dict><key>BSD Name</key><string>disk0</string><key>Leaf</key>"
        "<false/><key>Whole</key><true/></dict><key>children</key><array><dict><key>class"
        "</key><string>RgGUIDPartitionScheme</string><key>superclasses</key><array><string>"
        "RgPartitionScheme</string></array><key>properties</key><dict/><key>children</key>"
        "<array>" +
        container + "</array></dict></array></dict>";
    write("/registry.plist",
          "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
          "</array><key>entries</key><array><dict><key>class</key>"
          "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
          "<key>children</key><array><dict><key>class</key><string>RgDTEntry</string>"
          "<key>name</key><string>options</string></dict></array></dict>" +
              disk + "</array></dict></plist>");
  }
  // The package's Info.plist keys as the sizing reads them.
  static void PackageInfo(suvel_update_context* ctx,
                          const std::function<void(orv::yk::DictBuilder&)>& fill) {
    orv::yk::DictBuilder info;
    fill(info);
    ctx->package_info = static_cast<YkDictionaryRef>(YkRetain(info.get()));
  }
  // A minimum of 1 MiB and no firmware extras: the wanted size is below any volume's.
  static void SmallPackage(suvel_update_context* ctx) {
    PackageInfo(ctx, [](orv::yk::DictBuilder& d) {
      d.set_int("MinimumSystemPartition", 1);
      d.set_int("SystemFirmwareExtrasSize", 0);
    });
  }
  static void Reset() {
    tolvar::ResetLogRingForTest();
    suvel::suvel_using_VELK = false;
    for (char* node : {suvel::system_device_node_path, suvel::data_device_node_path,
                       suvel::baseband_data_device_node_path})
      node[0] = '\0';
  }
};

// The minimum is the base of a size from the package: missing, 0, not a number or negative,
// the routine fails before it looks at a volume, and the live log runs again afterwards.
TEST_F(SizingTest, MinimumMissingZeroNotANumberOrNegativeFails) {
  struct Row {
    const char* what;
    std::function<void(orv::yk::DictBuilder&)> fill;
    bool non_number;
  } rows[] = {
      {"missing", [](orv::yk::DictBuilder&) {}, false},
      {"zero", [](orv::yk::DictBuilder& d) { d.set_int("MinimumSystemPartition", 0); }, false},
      {"big", [](orv::yk::DictBuilder& d) { d.set_text("MinimumSystemPartition", "big"); }, true},
      {"negative", [](orv::yk::DictBuilder& d) { d.set_int("MinimumSystemPartition", -64); },
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(InChild([&] {
      Reset();
      suvel::RunState rs;
      rs.ctx = suvel::CreateUpdateContext();
      PackageInfo(rs.ctx, r.fill);
      suvel_log_start_log_stream();
      int32_t failures = 7;
      EXPECT_FALSE(
          suvel::adjust_system_partition_size_with_free_space(rs.ctx, &failures, -1, true));
      EXPECT_EQ(failures, 0);
      EXPECT_TRUE(Logged("Failed to extract system partition size for resize base size\n"));
      EXPECT_EQ(Logged("get_int_option: option 'MinimumSystemPartition' has non-number value, "
                       "using default\n"),
                r.non_number);
      EXPECT_FALSE(Logged("Trying to resize system partition"));
      EXPECT_GE(suvel_log_stream_fd(), 0);
      // The row of a full replacement (no "BaseUpdate") turns it into 1030, a warning
      // record, and fails before its trace point.
      suvel::step_adjust_system_size_full_assets(rs);
      EXPECT_EQ(rs.status, 1030);
      EXPECT_EQ(rs.rv, -1);
      EXPECT_NE(Nvram("ota-failure-reason")
                    .find("WEX 1030 (failed to adjust system partition size (full assets))"),
                std::string::npos)
          << Nvram("ota-failure-reason");
      EXPECT_EQ(Nvram("ota-result"), "");  // a warning record only
      EXPECT_FALSE(Logged("Recording trace point 9\n"));
      EXPECT_EQ(rs.resize_failures_total, 0);
      return HasFailure() ? 1 : 0;
    }));
  }
}

TEST_F(SizingTest, WithoutACounterTheRoutineFails) {
  ASSERT_TRUE(InChild([&] {
    Reset();
    suvel_update_context* ctx = suvel::CreateUpdateContext();
    PackageInfo(ctx, [](orv::yk::DictBuilder& d) { d.set_int("MinimumSystemPartition", 64); });
    suvel_log_start_log_stream();
    EXPECT_FALSE(suvel::adjust_system_partition_size_with_free_space(ctx, nullptr, -1, true));
    EXPECT_TRUE(Logged("You must pass an integer pointer to track unexpected resize failures\n"));
    EXPECT_GE(suvel_log_stream_fd(), 0);
    return HasFailure() ? 1 : 0;
  }));
}

// The exits that used to leave the live log stopped: the space procedure's request that needs
// no growth (true at once), and the look-up of the data partition after the re-probe.
TEST_F(SizingTest, EveryExitStartsTheLiveLogAgain) {
  struct Row {
    const char* what;
    bool container_media;
    int64_t free_space;
    bool resize_when_not_growing;
    bool result;
    const char* text;
  } rows[] = {
      // "/mnt1" is a directory of the host's file system: one more byte fits.
      {"no growth needed", false, 1, false, true,
       "Resize would have been a shrinking operation on system partition. It will be a no-op.\n"},
      {"data partition not found", true, -1, true, false,
       "Could not find data partition after resize\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(InChild([&] {
      Reset();
      if (r.container_media) ContainerRegistry();
      suvel_update_context* ctx = suvel::CreateUpdateContext();
      SmallPackage(ctx);
      suvel_log_start_log_stream();
      int32_t failures = 0;
      EXPECT_EQ(suvel::adjust_system_partition_size_with_free_space(ctx, &failures, r.free_space,
                                                                    r.resize_when_not_growing),
                r.result);
      EXPECT_TRUE(Logged(r.text));
      EXPECT_EQ(Logged("Successfully resized the system partition.\n"), r.container_media);
      EXPECT_GE(suvel_log_stream_fd(), 0);
      return HasFailure() ? 1 : 0;
    }));
  }
}

// On a container the space procedure has nothing to grow: it returns -1 with the volumes
// still mounted, although the request could not be met otherwise.
TEST_F(SizingTest, SpaceProcedureOnAContainerUnmountsNothing) {
  ASSERT_TRUE(InChild([&] {
    Reset();
    ContainerRegistry();
    write("/mount-table.plist",
          "<plist version=\"1.0\"><dict><key>mounts</key><array><dict><key>device</key>"
          "<string>/dev/disk0s1s1</string><key>path</key><string>/mnt1</string><key>type</key>"
          "<string>velk</string></dict></array></dict></plist>");
    snprintf(suvel::system_device_node_path, suvel::kDeviceNodeBuffer, "/dev/disk0s1s1");
    suvel::suvel_using_VELK = true;
    suvel::RunState rs;
    rs.ctx = suvel::CreateUpdateContext();
    PackageInfo(rs.ctx, [](orv::yk::DictBuilder& d) { d.set_int("MinimumSystemPartition", 64); });
    const std::string table = read("/mount-table.plist");
    EXPECT_EQ(suvel::resize_for_extraction(rs, size_t{1} << 40), -1);
    suvel::parallelArchiveResizeCallback(&rs, "/mnt1", size_t{1} << 40);
    EXPECT_TRUE(
        Logged("ParallelPatchExtractPayload requesting 1099511627776 bytes of free "
               "space\n"));
    EXPECT_TRUE(Logged("no system partition to resize, nothing unmounted\n"));
    EXPECT_FALSE(Logged("Adjusting system partition size"));
    EXPECT_EQ(read("/mount-table.plist"), table);
    return HasFailure() ? 1 : 0;
  }));
}

// The space procedure as the extractor calls it for a piece: both volumes before and after,
// the descriptors, and the routine with the request as the free space wanted.
TEST_F(SizingTest, SpaceProcedureLogsTheVolumesBeforeAndAfter) {
  struct Row {
    const char* what;
    bool container_media;  // the partition library sees a container: the resize "succeeds"
    size_t request;
    int result;
    const char* text;
  } rows[] = {
      {"fits already", false, 4096, 0,
       "Resize would have been a shrinking operation on system partition. It will be a no-op.\n"},
      {"growth, no data partition after it", true, size_t{1} << 50, -1,
       "Could not find data partition after resize\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(InChild([&] {
      Reset();
      if (r.container_media) ContainerRegistry();
      suvel::RunState rs;
      rs.ctx = suvel::CreateUpdateContext();
      SmallPackage(rs.ctx);
      EXPECT_EQ(suvel::resize_for_extraction(rs, r.request), r.result);
      const std::string ring = Ring();
      EXPECT_NE(ring.find("ParallelPatchExtractPayload requesting " + std::to_string(r.request) +
                          " bytes of free space\n"),
                std::string::npos);
      EXPECT_NE(ring.find("File descriptor 0 is open"), std::string::npos);
      const size_t before = ring.find("ParallelPatchExtractPayload (before resize): system size=");
      const size_t after = ring.find("ParallelPatchExtractPayload (after  resize): system size=");
      EXPECT_NE(before, std::string::npos);
      EXPECT_NE(after, std::string::npos);
      EXPECT_LT(before, after);
      EXPECT_NE(ring.find(" MB, data size="), std::string::npos);
      EXPECT_NE(ring.find(r.text), std::string::npos);
      // The callback's own counter: the run's total is untouched.
      suvel::parallelArchiveResizeCallback(&rs, "/mnt1", r.request);
      EXPECT_EQ(rs.resize_failures_total, 0);
      return HasFailure() ? 1 : 0;
    }));
  }
}

// The listing names the open descriptors with their paths, a high number included, and
// nothing that is closed.
TEST_F(SizingTest, OpenDescriptorsFromTheProcessTable) {
  ASSERT_TRUE(InChild([&] {
    Reset();
    const std::string file = host("/mnt1/held-open.bin");
    write("/mnt1/held-open.bin", std::string(1234, 'x'));
    int fd = open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(dup2(fd, 900), 900);
    close(fd);
    close(901);
    const int listed = suvel::log_open_descriptors();
    const std::string ring = Ring();
    EXPECT_NE(ring.find("getdtablesize() returned " + std::to_string(getdtablesize()) + "\n"),
              std::string::npos)
        << ring;
    EXPECT_NE(ring.find("File descriptor 900 is open, dev=0x"), std::string::npos) << ring;
    EXPECT_NE(ring.find(" path=" + std::filesystem::canonical(file).string() + " size=1234\n"),
              std::string::npos)
        << ring;
    EXPECT_EQ(ring.find("File descriptor 901 is open"), std::string::npos);
    // Standard input, output, error and 900 at least; the listing's own descriptor is not.
    EXPECT_GE(listed, 4);
    size_t lines = 0;
    for (size_t at = ring.find("File descriptor "); at != std::string::npos;
         at = ring.find("File descriptor ", at + 1))
      lines++;
    EXPECT_EQ(lines, static_cast<size_t>(listed));
    close(900);
    return HasFailure() ? 1 : 0;
  }));
}

// The shrink's size: the reserve and padding, or 5 MiB when they come to 5 MiB or less.
TEST(FitContentSize, ReservePaddingAndTheRequiredFiveMiB) {
  const uint64_t used = 300 * kMiB + 4096;
  struct Row {
    uint64_t reserve_mib, padding, extra;
    bool required;
  } rows[] = {
      {0, 0, 5 * kMiB, true},         {2, 1 * kMiB, 5 * kMiB, true},  // replaced, not added to
      {5, 0, 5 * kMiB, true},         {10, 0, 10 * kMiB, false},
      {0, 6 * kMiB, 6 * kMiB, false}, {3, 3 * kMiB, 6 * kMiB, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reserve_mib);
    bool required = !r.required;
    EXPECT_EQ(suvel::fit_content_size(used, r.reserve_mib, r.padding, &required), used + r.extra);
    EXPECT_EQ(required, r.required);
  }
  bool required = false;
  EXPECT_EQ(suvel::fit_content_size(UINT64_MAX - 1, 10, 0, &required), UINT64_MAX);
  EXPECT_EQ(suvel::fit_content_size(used, UINT64_MAX, UINT64_MAX, &required), UINT64_MAX);
}

// The two exits of the shrink after the re-probe also start the live log again; the failure
// is counted, trace point 22 still recorded, and the row does not fail.
TEST_F(SizingTest, FailedShrinkCountsAndStartsTheLiveLogAgain) {
  ASSERT_TRUE(InChild([&] {
    Reset();
    ContainerRegistry();
    suvel::RunState rs;
    rs.ctx = suvel::CreateUpdateContext();
    rs.resize_failures_total = 1;
    suvel_log_start_log_stream();
    suvel::step_system_to_fit_content(rs);
    EXPECT_TRUE(
        Logged("Adding a required 5242880 bytes of padding since no padding was "
               "specified."));
    EXPECT_TRUE(Logged("Successfully resized the system partition for content\n"));
    EXPECT_TRUE(Logged("Could not find data partition after resize\n"));
    EXPECT_TRUE(
        Logged("Failed to fit system partition to content size, however we'll keep the "
               "restore going...\n"));
    EXPECT_TRUE(Logged("Recording trace point 22\n"));
    EXPECT_EQ(rs.resize_failures_total, 2);
    EXPECT_EQ(rs.status, 0);
    EXPECT_GE(suvel_log_stream_fd(), 0);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(SizingTest, ResizeRowOnAContainerAndWithoutAnEngine) {
  ASSERT_TRUE(InChild([&] {
    Reset();
    suvel::suvel_using_VELK = true;
    suvel::RunState rs;
    rs.ctx = suvel::CreateUpdateContext();
    suvel::step_not_velk_resize(rs);
    EXPECT_FALSE(Logged("trace point 22"));
    EXPECT_EQ(rs.ctx->error, nullptr);

    suvel::suvel_using_VELK = false;
    suvel::FailResizeEngineForTest(true);
    suvel::step_not_velk_resize(rs);
    suvel::FailResizeEngineForTest(false);
    EXPECT_EQ(rs.status, 0);
    EXPECT_FALSE(Logged("trace point 22"));
    EXPECT_NE(rs.ctx->error, nullptr);
    if (rs.ctx->error != nullptr) {
      EXPECT_EQ(YkErrorGetCode(rs.ctx->error), 1066);
    }
    EXPECT_EQ(Nvram("ota-result"), "WEX 1066");
    EXPECT_EQ(Nvram("ota-failure-reason"),
              "WEX 1066 (Unable to initialize RESIZE checkpoint engine);");
    return HasFailure() ? 1 : 0;
  }));
}

TEST(ResizeTable, Rows) {
  const auto& rows = suvel::ResizeTable();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 0x1100u);
  EXPECT_STREQ(rows[0].name, "system_to_fit_content");
  EXPECT_EQ(rows[1].id, 0x1101u);
  EXPECT_STREQ(rows[1].name, "check_resize_failures");
}

}  // namespace
