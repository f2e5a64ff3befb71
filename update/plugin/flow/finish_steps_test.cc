// The finishing rows that need no volumes: the bounds of the scratch removal, the unlink
// rows, auto-boot's mark and the success result. Each case runs in a forked child with a
// device directory of its own.
#include "update/plugin/flow/finish_steps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "restore/daemon/base/log.h"
#include "restore/plugin_host.h"
#include "update/plugin/support/testing/suvel_device.h"

// The daemon's firmware module is not linked: no baseband data volume is needed.
extern "C" uint32_t tolvar_baseband_update_required_baseband_data_filesystem_size(YkErrorRef*) {
  return 0;
}

namespace {

namespace fs = std::filesystem;

// Gives each test a small device tree plus a directory beside it that a removal must leave alone.
// RunRow drives a single row and returns its log, which is how most tests here see what a row
// decided, since refusals do not change the status.
class FinishStepsTest : public suvel::testing::SuvelDeviceTest {
 public:
  // Replaces the mount table with a single entry at the given device path, so a directory counts
  // as a mount point without a real mount.
  void Mount(const std::string& at) {
    write("/mount-table.plist",
          "<plist version=\"1.0\"><dict><key>mounts</key><array><dict><key>device</key>"
          "<string>/dev/disk0s1s2</string><key>path</key><string>" +
              at +
              "</string><key>type</key><string>velk</string><key>read-only</key><false/>"
              "</dict></array></dict></plist>");
  }

 protected:
  void SetUp() override {
    SuvelDeviceTest::SetUp();
    // The system volume as the device lays it out: var -> private/var, the scratch
    // directory of an update with files, a directory and a link to something outside.
    fs::create_directories(host("/mnt1/System/Library"));
    write("/mnt1/System/Library/a.txt", "system\n");
    fs::create_directories(host("/mnt1/private/var/Zupkit/update/source/payloadv2/usr"));
    write("/mnt1/private/var/Zupkit/update/source/payloadv2/usr/x", "x\n");
    write("/mnt1/private/var/Zupkit/Update.plist", "<plist/>");
    write("/mnt1/private/var/mobile.txt", "user data\n");
    // The target is relative, so it resolves inside the test's own /mnt1 and not on the host.
    fs::create_symlink("private/var", host("/mnt1/var"));
    // The suffix makes it a sibling of the device directory, for example /tmp/x.outside beside
    // /tmp/x. A path that leads here has left the device.
    outside_ = root_ + ".outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/keep.txt") << "outside\n";
    fs::create_symlink(outside_, host("/mnt1/private/var/Zupkit/update/source/link-out"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
    SuvelDeviceTest::TearDown();
  }

  // Runs a row with a context whose scratch path is given; the log of the run.
  static std::string RunRow(void (*step)(suvel::RunState&), const char* scratch = "") {
    // The context is static and shared by the calls, so memset clears what the previous row left
    // in it.
    static suvel_update_context ctx;
    memset(&ctx, 0, sizeof ctx);
    snprintf(ctx.scratch_path, sizeof ctx.scratch_path, "%s", scratch);
    suvel::RunState rs;
    rs.ctx = &ctx;
    // Emptied first so that the returned text holds this row's messages alone; tests also assert
    // that a message is absent.
    tolvar::ResetLogRingForTest();
    step(rs);
    // Holds for refused and failed removals too, as these rows only log their trouble.
    EXPECT_EQ(rs.status, 0);
    char* log = tolvar_copy_log_buffer();
    std::string s = log != nullptr ? log : "";
    free(log);
    return s;
  }

  // lstat reports a link itself, so a dangling link still counts as present.
  bool Exists(const std::string& device_path) const {
    struct stat st;
    return lstat(host(device_path).c_str(), &st) == 0;
  }

  std::string outside_;
};

// A post.qit that cannot be read leaves the walk without a finding: the row fails all the
// same, with the error naming the file.
TEST_F(FinishStepsTest, PostQitThatCannotBeReadFailsTheRow) {
  static suvel_update_context ctx;
  memset(&ctx, 0, sizeof ctx);
  snprintf(ctx.rootA, sizeof ctx.rootA, "/mnt1/");
  ctx.rootA_path = ctx.rootA;
  snprintf(ctx.package_path, sizeof ctx.package_path, "/mnt1/private/var/Zupkit/update/source/");
  // Error slots write through perrorinfo, so it has to point at the context's own error field.
  ctx.perrorinfo = &ctx.error;
  suvel::RunState rs;
  rs.ctx = &ctx;
  suvel::step_verify_postqit(rs);
  // The row's own code appears as status although the walk itself reported no error.
  EXPECT_EQ(rs.status, 1040);
  EXPECT_EQ(rs.rv, -1);
  ASSERT_NE(ctx.error, nullptr);
  EXPECT_NE(orv::yk::describe(ctx.error).find("source/post.qit"), std::string::npos)
      << orv::yk::describe(ctx.error);
  YkRelease(ctx.error);
  if (rs.error != nullptr) YkRelease(rs.error);
  rs.error = nullptr;
}

// Checks each reason to refuse and two accepted spellings, and after each row that files outside
// the scratch directory survived.
TEST_F(FinishStepsTest, ScratchRemovalStaysBelowTheSystemVolume) {
  struct Row {
    const char* label;
    const char* scratch;
    std::function<void(FinishStepsTest*)> prepare;
    const char* problem;  // NULL: removed
  };
  // "/mnt1/../mnt2/" starts with the right text; its parent resolves to the device root, which
  // makes the canonical path "/mnt2", and only then is it refused. "/mnt1/var" is refused as a
  // link before the data volume's own path could match.
  const Row rows[] = {
      {"the system volume", "/mnt1/", nullptr, "it is not below /mnt1/"},
      {"the system volume without slash", "/mnt1", nullptr, "it is not below /mnt1/"},
      {"above it", "/mnt1/../mnt1/System/../..", nullptr, "it ends in a dot component"},
      {"beside it through ..", "/mnt1/../mnt2/", nullptr, "it is not below /mnt1/"},
      {"the data volume", "/mnt1/private/var/", nullptr, "it is /mnt1/private/var"},
      {"the data volume through var", "/mnt1/var", nullptr, "it is a symbolic link"},
      {"a mount point", "/mnt1/private/var/Zupkit/update/",
       [](FinishStepsTest* t) { t->Mount("/mnt1/private/var/Zupkit/update"); },
       "it is a mount point"},
      {"a mount point below it", "/mnt1/private/var/Zupkit/",
       [](FinishStepsTest* t) { t->Mount("/mnt1/private/var/Zupkit/update/source"); },
       "a volume is mounted below it"},
      {"a link out", "/mnt1/private/var/Zupkit/update/source/link-out/", nullptr,
       "it is a symbolic link"},
      {"below a link out", "/mnt1/private/var/Zupkit/update/source/link-out/sub", nullptr,
       "it leads out of the device"},
      {"a file", "/mnt1/private/var/Zupkit/Update.plist", nullptr, "it is not a directory"},
      {"absent", "/mnt1/private/var/Zupkit/other/", nullptr, "it does not exist"},
      {"no scratch path", "", nullptr, "no scratch path is set"},
      {"the update's scratch", "/mnt1/private/var/Zupkit/update/", nullptr, nullptr},
      {"through the var link", "/mnt1/var/Zupkit/update/", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row needs a fresh tree: accepted rows delete the scratch directory, and Mount leaves a
    // table behind. The first pass discards the tree that the framework had just set up.
    TearDown();
    SetUp();
    if (row.prepare) row.prepare(this);
    // Gives the path through link-out a real directory to lose, so its survival below proves
    // something.
    fs::create_directories(outside_ + "/sub");
    ASSERT_TRUE(InChild([&] {
      const std::string log = RunRow(suvel::step_remove_scratch_path, row.scratch);
      if (row.problem != nullptr) {
        // A refusal quotes the path as it was configured, trailing slash included, not its
        // canonical form.
        EXPECT_NE(log.find(std::string("scratch not removed: '") + row.scratch +
                           "': " + row.problem + "\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("scratch removed\n"), std::string::npos) << log;
        if (strcmp(row.label, "absent") != 0 && strcmp(row.label, "no scratch path") != 0) {
          EXPECT_TRUE(Exists("/mnt1/private/var/Zupkit/update/source/payloadv2/usr/x"));
        }
      } else {
        EXPECT_NE(log.find("remove_scratch_path("), std::string::npos);
        EXPECT_NE(log.find("): scratch removed\n"), std::string::npos) << log;
        EXPECT_FALSE(Exists("/mnt1/private/var/Zupkit/update"));
        // Update.plist lies beside the scratch directory, so it shows that the removal stopped at
        // the directory it was given.
        EXPECT_TRUE(Exists("/mnt1/private/var/Zupkit/Update.plist"));
      }
      // Nothing else is ever touched.
      EXPECT_EQ(read("/mnt1/System/Library/a.txt"), "system\n");
      EXPECT_EQ(read("/mnt1/private/var/mobile.txt"), "user data\n");
      EXPECT_TRUE(fs::exists(outside_ + "/keep.txt"));
      EXPECT_TRUE(fs::is_directory(outside_ + "/sub"));
      // A failed expectation is recorded in the child's memory only; the return value carries it
      // to the parent.
      return HasFailure() ? 1 : 0;
    }));
  }
}

// A directory whose entries cannot be removed: read-only for a user, immutable (the
// file system's flag) for root. Undone when the guard goes.
class Undeletable {
 public:
  explicit Undeletable(const std::string& dir) : dir_(dir) {
    // Permission bits do not hold root back, so root needs the immutable flag while mode bits are
    // enough for other users.
    if (geteuid() != 0) {
      // Without write permission the directory can still be listed and entered, but its entries
      // cannot be unlinked.
      ok_ = chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      // Both members are set together, so the destructor clears the flag only where it was really
      // set. File systems without such flags leave ok() false.
      ok_ = immutable_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
  }
  // Has to restore access before TearDown, which could not delete the tree otherwise.
  ~Undeletable() {
    if (!immutable_) {
      chmod(dir_.c_str(), 0755);
      return;
    }
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
  bool immutable_ = false;
};

// Locks payloadv2: the walk can empty usr below it, but removing usr itself fails. That error
// passes up through source and update, which stay because they are not empty, and the row logs the
// canonical path without its trailing slash.
TEST_F(FinishStepsTest, ScratchRemovalReportsWhatItCouldNotRemove) {
  Undeletable locked(host("/mnt1/private/var/Zupkit/update/source/payloadv2"));
  if (!locked.ok()) GTEST_SKIP() << "no directory here can be made undeletable";
  ASSERT_TRUE(InChild([&] {
    const std::string log =
        RunRow(suvel::step_remove_scratch_path, "/mnt1/private/var/Zupkit/update/");
    EXPECT_NE(log.find("scratch not removed completely: '/mnt1/private/var/Zupkit/update': "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("scratch removed\n"), std::string::npos) << log;
    EXPECT_TRUE(Exists("/mnt1/private/var/Zupkit/update/source/payloadv2/usr"));
    return HasFailure() ? 1 : 0;
  }));
}

// Runs each row twice, with the file present and then absent. A missing Update.plist is logged
// with error 2, while a missing restore.log leaves no message.
TEST_F(FinishStepsTest, UnlinkRows) {
  write("/mnt1/private/var/Zupkit/restore.log", "old log\n");
  ASSERT_TRUE(InChild([&] {
    std::string log = RunRow(suvel::step_unlink_update_plist);
    EXPECT_NE(log.find("): '/mnt1/var/Zupkit/Update.plist' unlinked.\n"), std::string::npos);
    EXPECT_FALSE(Exists("/mnt1/private/var/Zupkit/Update.plist"));
    log = RunRow(suvel::step_unlink_update_plist);
    EXPECT_NE(log.find("): '/mnt1/var/Zupkit/Update.plist' could not be unlinked (2).\n"),
              std::string::npos)
        << log;
    log = RunRow(suvel::step_unlink_restore_log);
    EXPECT_NE(log.find("): old log file unlinked.\n"), std::string::npos) << log;
    EXPECT_FALSE(Exists("/mnt1/private/var/Zupkit/restore.log"));
    log = RunRow(suvel::step_unlink_restore_log);
    EXPECT_EQ(log.find("old log file"), std::string::npos) << log;
    // Another error than an absent file: a directory in its place.
    fs::create_directories(host("/mnt1/private/var/Zupkit/restore.log"));
    log = RunRow(suvel::step_unlink_restore_log);
    EXPECT_NE(log.find("): warning: old log file could not be unlinked: "), std::string::npos)
        << log;
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FinishStepsTest, AutoBootMarkAndSuccessResult) {
  ASSERT_TRUE(InChild([&] {
    suvel::RunState rs;
    suvel::step_reenable_autoboot(rs);
    EXPECT_TRUE(rs.autoboot_reenable);
    EXPECT_EQ(rs.status, 0);
    // Starts from an older failure value, so the test shows that the row replaces it.
    SetNvram("ota-result", "WEX 1040");
    RunRow(suvel::step_ota_result_success);
    EXPECT_EQ(Nvram("ota-result"), "success");
    return HasFailure() ? 1 : 0;
  }));
}

}  // namespace
