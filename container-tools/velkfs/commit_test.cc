// Commits of a mounted volume on a memory disk behind a fault device: a commit is durable
// when it returns 0 (a power cut right after it keeps the file), a failing barrier is the
// commit's error, and the next commit after the device recovers writes a checkpoint that a
// power cut keeps. A close of a file written before a failed commit reports its error once.
#include "container-tools/velkfs/commit.h"

#include <gtest/gtest.h>

#include "container/testdev/faultdev.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/testing/volume_files_fixture.h"
#include "container/volume/velk_register.h"
#include "platform/clock/clock.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_volume_testing::VolumeFilesTest;

class CommitTest : public VolumeFilesTest {
 protected:
  const char* DevicePrefix() const override { return "commit"; }

  // The volume remounted on a fault device over the same disk.
  void MountFaulty() {
    Unmount();
    plan_ = std::make_shared<velk_testdev::FaultPlan>();
    cut_dev_ = dev_ + "-faulty";
    velk_testdev::RegisterDevice(cut_dev_, disk_, plan_);
    MountOn(cut_dev_);
    c_.v = v_;
  }
  // What a mount finds after the power is cut now.
  void PowerCutAndRemount() {
    auto survivor = disk_->PowerCut();
    Unmount();  // its writes reach only the old disk
    const std::string name = dev_ + "-after";
    velk_testdev::RegisterDevice(name, survivor);
    disk_ = survivor;
    MountOn(name);
    names_.push_back(name);
  }
  void TearDown() override {
    VolumeFilesTest::TearDown();
    for (const auto& n : names_) velk_testdev::UnregisterDevice(n);
  }

  std::shared_ptr<velk_testdev::FaultPlan> plan_;
  velkfs_committer c_;
  std::vector<std::string> names_;
};

TEST_F(CommitTest, ACommitThatReturnedSurvivesAPowerCut) {
  MountFaulty();
  Write("kept", Pattern(70000, 7));
  velkfs_note_changes(&c_);
  EXPECT_GE(c_.due_ns, 0);
  const uint64_t barriers = plan_->barriers();
  ASSERT_EQ(velkfs_commit(&c_), 0);
  EXPECT_GT(plan_->barriers(), barriers);
  EXPECT_EQ(c_.due_ns, -1);
  EXPECT_EQ(c_.commits, 1u);
  Write("lost", Pattern(5000, 8));
  PowerCutAndRemount();
  EXPECT_TRUE(Read("kept") == Pattern(70000, 7));
  EXPECT_EQ(Read("lost"), "<missing>");
}

TEST_F(CommitTest, NoChangesWriteNothing) {
  MountFaulty();
  ASSERT_EQ(velkfs_commit(&c_), 0);  // whatever the mount left open
  const uint64_t writes = plan_->writes();
  velkfs_note_changes(&c_);
  EXPECT_EQ(c_.due_ns, -1);
  EXPECT_EQ(velkfs_commit_timeout_ms(&c_), -1);
  EXPECT_EQ(velkfs_commit_if_due(&c_), 0);
  EXPECT_EQ(plan_->writes(), writes);
}

TEST_F(CommitTest, AFailingBarrierIsTheErrorAndTheNextCommitWritesACheckpoint) {
  // Each row: which barrier of the commit fails (the ordering one before the superblock copy,
  // or the full one after it).
  for (const int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    MountFaulty();
    const std::string name = "f" + std::to_string(nth);
    Write(name, Pattern(40000, static_cast<uint32_t>(nth)));
    plan_->FailBarrier(plan_->barriers() + static_cast<uint64_t>(nth));
    EXPECT_EQ(velkfs_commit(&c_), ORV_EIO);
    EXPECT_EQ(c_.fail_seq, 1u);
    EXPECT_EQ(c_.fail_err, ORV_EIO);
    EXPECT_TRUE(c_.force_checkpoint);
    plan_->Clear();
    ASSERT_EQ(velkfs_commit(&c_), 0);
    EXPECT_FALSE(c_.force_checkpoint);
    PowerCutAndRemount();
    EXPECT_TRUE(Read(name) == Pattern(40000, static_cast<uint32_t>(nth))) << "lost " << name;
    c_ = velkfs_committer{};
  }
}

TEST_F(CommitTest, ACloseReportsACommitThatFailedAfterTheFileWasWrittenOnce) {
  MountFaulty();
  ASSERT_EQ(velkfs_commit(&c_), 0);
  // Files as the server opens them: one written, one only read, one written and then fsync'd.
  velkfs_file_errors written{c_.fail_seq, false}, read{c_.fail_seq, false},
      synced{c_.fail_seq, false};
  Write("w", Pattern(30000, 3));
  written.wrote = synced.wrote = true;
  EXPECT_EQ(velkfs_flush_error(&c_, &written), 0);  // nothing failed yet
  plan_->FailBarrier(plan_->barriers() + 1);
  const int err = velkfs_commit(&c_);
  ASSERT_EQ(err, ORV_EIO);
  velkfs_file_synced(&c_, &synced);  // its fsync's reply was the commit's error
  velkfs_file_errors opened_later{c_.fail_seq, true};
  EXPECT_EQ(velkfs_flush_error(&c_, &written), err);
  EXPECT_EQ(velkfs_flush_error(&c_, &written), 0);  // told once
  EXPECT_EQ(velkfs_flush_error(&c_, &read), 0);
  EXPECT_EQ(velkfs_flush_error(&c_, &synced), 0);
  EXPECT_EQ(velkfs_flush_error(&c_, &opened_later), 0);
  // The device recovers: a good commit adds nothing to tell; a later failure is told again.
  plan_->Clear();
  ASSERT_EQ(velkfs_commit(&c_), 0);
  EXPECT_EQ(velkfs_flush_error(&c_, &written), 0);
  Write("w", Pattern(30000, 4));
  plan_->FailBarrier(plan_->barriers() + 2);
  ASSERT_EQ(velkfs_commit(&c_), ORV_EIO);
  EXPECT_EQ(velkfs_flush_error(&c_, &written), ORV_EIO);
  EXPECT_EQ(velkfs_flush_error(&c_, &opened_later), ORV_EIO);
  plan_->Clear();
}

TEST_F(CommitTest, TheDueTimeIsTheIntervalAfterTheFirstChange) {
  MountFaulty();
  ASSERT_EQ(velkfs_commit(&c_), 0);
  c_.interval_ns = 3600ll * 1000000000;  // an hour of device time: never reached here
  Write("a", "first");
  const int64_t before = orv_monotonic_ns();
  velkfs_note_changes(&c_);
  const int64_t due = c_.due_ns;
  EXPECT_GE(due, before + c_.interval_ns);
  Write("a", "second");
  velkfs_note_changes(&c_);
  EXPECT_EQ(c_.due_ns, due);  // a later change does not push the commit back
  EXPECT_GT(velkfs_commit_timeout_ms(&c_), 0);
  EXPECT_EQ(velkfs_commit_if_due(&c_), 0);
  EXPECT_TRUE(velkfs_has_open_changes(v_));
  c_.due_ns = orv_monotonic_ns();  // the interval has passed
  EXPECT_EQ(velkfs_commit_timeout_ms(&c_), 0);
  EXPECT_EQ(velkfs_commit_if_due(&c_), 0);
  EXPECT_FALSE(velkfs_has_open_changes(v_));
  EXPECT_EQ(c_.due_ns, -1);
}

}  // namespace
