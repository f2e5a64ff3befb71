// The rows that patch, extract, link and copy the system volume's files, on a device
// directory with real assets, and the patch driver's progress procedures. Everything that
// starts queues or touches the daemon's state runs in forked children.
#include "update/plugin/flow/files_steps.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/context.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/testing/log_ring.h"
#include "update/plugin/support/testing/suvel_device.h"

// The daemon's baseband query lives in its firmware library, which this test does not link
// (its log function would meet the plug-in's); no row here asks it.
extern "C" uint32_t tolvar_baseband_update_required_baseband_data_filesystem_size(YkErrorRef*) {
  return 0;
}

namespace {

class FilesStepsTest : public suvel::testing::SuvelDeviceTest {
 protected:
  static void Drain(suvel_update_context* c) {
    // A report queues the sink's block behind the procedure's: twice to the end.
    for (int i = 0; i < 2; i++) orv_sync_f(c->progress_queue, nullptr, [](void*) {});
  }
  // A context whose system root is "/mnt1/" and whose assets are "/assets/".
  suvel_update_context* Context() {
    suvel_update_context* c = suvel::CreateUpdateContext();
    if (c == nullptr) return nullptr;
    strcpy(c->rootA, "/mnt1/");
    c->rootA_path = c->rootA;
    strcpy(c->payload_path, "/assets/");
    return c;
  }
};

// Device time for the procedures: each call of the source is where the test put it.
uint64_t g_ticks = 0;
uint64_t Ticks() { return g_ticks; }

TEST_F(FilesStepsTest, ProgressReportsOnlyGrowingPercentagesFirstAsOneSecond) {
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = Context();
    if (c == nullptr) return 1;
    c->patch_bytes = 1000;
    c->payload_bytes = 5000;
    suvel::SetTickSourceForTest(Ticks);
    suvel::ResetFileProgressForTest();
    tolvar::ResetLogRingForTest();
    // percent, device microseconds before the call
    const std::vector<std::pair<int, uint64_t>> calls = {{10, 0}, {10, 700}, {5, 900}, {40, 2500}};
    g_ticks = 1000000000;
    for (const auto& [percent, wait_us] : calls) {
      g_ticks += wait_us * 1000;
      suvel::parallelPatchCallback(c, percent);
      Drain(c);
    }
    // Reports for 10 (10 % of the patch bytes, one second) and 40 (30 %, the time since the
    // report for 10); the repeated 10 and the 5 change nothing.
    EXPECT_EQ(c->phases[2].done, 100 + 300);
    EXPECT_EQ(c->phases[2].time, 1000000 + 700 + 900 + 2500);
    std::string log = suvel::testing::LogRing();
    size_t lines = 0;
    for (size_t at = log.find("parallelPatchCallback("); at != std::string::npos;
         at = log.find("parallelPatchCallback(", at + 1))
      lines++;
    EXPECT_EQ(lines, 4u);
    EXPECT_NE(log.find("percent 5%\n"), std::string::npos);

    // The extraction's procedure keeps its own pair: its first report is one second too,
    // of payload bytes; a cut in the fraction is truncated.
    g_ticks += 123000;
    suvel::parallelArchiveCallback(c, 3);
    Drain(c);
    EXPECT_EQ(c->phases[2].done, 400 + 150);
    EXPECT_EQ(c->phases[2].time, 1000000 + 4100 + 1000000);
    c->payload_bytes = 333;
    suvel::parallelArchiveCallback(c, 4);  // (4 - 3) * 333 / 100 = 3.33
    Drain(c);
    EXPECT_EQ(c->phases[2].done, 550 + 3);
    suvel::SetTickSourceForTest(nullptr);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FilesStepsTest, ObsoletePathsRemovedOrRefused) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    const char* removed;
    int status;
  };
  const std::vector<Case> cases = {
      {"a file and a directory", "gone.txt\nold/\n", 0},
      {"a line leaving the target", "gone.txt\n../outside.txt\n", 1029},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    fs::remove_all(host("/assets"));
    fs::remove_all(host("/mnt1"));
    fs::create_directories(host("/assets"));
    fs::create_directories(host("/mnt1/old/deep"));
    write("/mnt1/gone.txt", "bye\n");
    write("/mnt1/kept.txt", "stays\n");
    write("/outside.txt", "not the system's\n");
    write("/assets/removed.txt", k.removed);
    ASSERT_TRUE(InChild([&] {
      suvel_update_context* c = Context();
      if (c == nullptr) return 1;
      tolvar::ResetLogRingForTest();
      suvel::RunState rs;
      rs.ctx = c;
      suvel::step_delete_obsolete(rs);
      EXPECT_EQ(rs.status, k.status);
      const std::string log = suvel::testing::LogRing();
      EXPECT_NE(log.find("Deleting obsolete paths in parallel...\n"), std::string::npos);
      if (k.status == 0) {
        EXPECT_TRUE(rs.scratch_flag);
        EXPECT_NE(log.find("seconds elapsed so far"), std::string::npos);
        return HasFailure() ? 1 : 0;
      }
      EXPECT_EQ(rs.rv, -1);
      if (rs.error == nullptr || c->error == nullptr) return 1;
      EXPECT_EQ(YkErrorGetCode(rs.error), 1029);
      EXPECT_EQ(YkErrorGetCode(c->error), 1047);
      EXPECT_NE(orv::yk::describe(c->error).find("ParallelPatchRemoveFiles() returned -1"),
                std::string::npos);
      EXPECT_EQ(Nvram("ota-failure-reason")
                    .rfind("WEX 1029 (failed to delete obsolete paths);WEX 1047 (", 0),
                0u);
      return HasFailure() ? 1 : 0;
    }));
    EXPECT_TRUE(fs::exists(host("/outside.txt")));
    EXPECT_TRUE(fs::exists(host("/mnt1/kept.txt")));
    if (k.status == 0) {
      EXPECT_FALSE(fs::exists(host("/mnt1/gone.txt")));
      EXPECT_FALSE(fs::exists(host("/mnt1/old")));
      EXPECT_FALSE(fs::exists(host("/assets/removed.txt")));  // used up
    } else {
      EXPECT_TRUE(fs::exists(host("/assets/removed.txt")));  // kept for the retry
    }
  }
}

TEST_F(FilesStepsTest, PreparedCopyWithoutPostQitFails1046) {
  namespace fs = std::filesystem;
  fs::create_directories(host("/mnt1"));
  fs::create_directories(host("/pkg"));
  write("/src/usr/standalone/update/fw.bin", "firmware\n");
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = Context();
    if (c == nullptr) return 1;
    strcpy(c->package_path, "/pkg/");
    strcpy(c->rootB_path, "/src/");
    YkSetAddValue(c->prepared_set, orv::yk::str("./usr/standalone/update/fw.bin").get());
    tolvar::ResetLogRingForTest();
    suvel::RunState rs;
    rs.ctx = c;
    suvel::step_copy_prepared_files(rs);
    EXPECT_EQ(rs.status, 1046);
    EXPECT_EQ(rs.rv, -1);
    EXPECT_FALSE(rs.scratch_flag);
    const std::string log = suvel::testing::LogRing();
    EXPECT_NE(log.find("Copying 1 prepared file...\n"), std::string::npos);
    EXPECT_NE(log.find("unable to open '/pkg/post.qit'"), std::string::npos);
    EXPECT_EQ(Nvram("ota-result"), "WEX 1046");
    EXPECT_EQ(log.find("stage:After copying prepared files"), std::string::npos);
    return HasFailure() ? 1 : 0;
  }));
  EXPECT_FALSE(fs::exists(host("/mnt1/usr")));
}

// Three patches that the driver rejects (no patch magic), with ignore lists.
class RejectedPatchesTest : public FilesStepsTest {
 protected:
  void Lay() {
    namespace fs = std::filesystem;
    fs::create_directories(host("/mnt1"));
    fs::create_directories(host("/assets/patches"));
    for (const char* n : {"p1", "p2", "p3"}) {
      write(std::string("/mnt1/") + n, "old\n");
      write(std::string("/assets/patches/") + n, "not a patch at all\n");
    }
  }
};

TEST_F(RejectedPatchesTest, FirstPathNotOnTheExceptionListFailsTheRow) {
  struct Case {
    const char* label;
    bool patches;
    std::vector<std::string> ignored;
  };
  const std::vector<Case> cases = {
      {"one not on the list", true, {"/p1", "/p3"}},
      {"two not on the list: only the first is named", true, {"/p1"}},
      {"all on the list", true, {"/p1", "/p2", "/p3"}},
      {"no rejected patch", false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::filesystem::remove_all(host("/assets"));
    std::filesystem::remove_all(host("/mnt1"));
    Lay();
    if (!k.patches) {
      std::filesystem::remove_all(host("/assets/patches"));
      std::filesystem::create_directories(host("/assets/patches"));
    }
    ASSERT_TRUE(InChild([&] {
      suvel_update_context* c = Context();
      if (c == nullptr) return 1;
      c->ignore_list = YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks);
      for (const std::string& n : k.ignored)
        YkArrayAppendValue(c->ignore_list, orv::yk::str(n).get());
      tolvar::ResetLogRingForTest();
      suvel::RunState rs;
      rs.ctx = c;
      suvel::step_copy_patched_files(rs);
      std::string log = suvel::testing::LogRing();
      // The driver's order, as the row logs the array.
      std::vector<std::pair<size_t, std::string>> order;
      const size_t listed = log.find(".rejectedPatches = ");
      if (k.patches) {
        EXPECT_NE(listed, std::string::npos);
        if (listed == std::string::npos) return 1;
        for (const char* n : {"p1", "p2", "p3"}) order.push_back({log.find(n, listed), n});
        std::sort(order.begin(), order.end());
      } else {
        EXPECT_EQ(listed, std::string::npos);
      }
      std::string failing;
      for (const auto& [at, n] : order)
        if (std::find(k.ignored.begin(), k.ignored.end(), "/" + n) == k.ignored.end()) {
          failing = "/" + n;
          break;
        }
      if (failing.empty()) {
        EXPECT_EQ(rs.status, 0);
        EXPECT_EQ(c->error, nullptr);
        EXPECT_NE(log.find("stage:After copying patched files"), std::string::npos) << log;
        return HasFailure() ? 1 : 0;
      }
      EXPECT_EQ(rs.status, 1033);
      EXPECT_EQ(rs.rv, -1);
      EXPECT_FALSE(rs.scratch_flag);
      if (rs.error == nullptr || c->error == nullptr) return 1;
      EXPECT_EQ(YkErrorGetCode(rs.error), 1033);
      EXPECT_EQ(YkErrorGetCode(c->error), 1049);
      const std::string want =
          "'" + failing + "' could not be patched and is not on the exception list";
      EXPECT_NE(orv::yk::describe(c->error).find(want), std::string::npos)
          << orv::yk::describe(c->error);
      // The examination ends at the first: a later path off the list is never named.
      for (const char* n : {"/p1", "/p2", "/p3"})
        if (n != failing) {
          EXPECT_EQ(log.find(std::string("'") + n + "' could not be patched"), std::string::npos);
        }
      const std::string reason = Nvram("ota-failure-reason");
      EXPECT_NE(reason.find("WEX 1033 (failed to copy patched files);WEX 1049 (" + want),
                std::string::npos)
          << reason;
      EXPECT_EQ(log.find("stage:After copying patched files"), std::string::npos);
      return HasFailure() ? 1 : 0;
    }));
  }
}

}  // namespace
