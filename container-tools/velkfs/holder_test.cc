// Who holds a container: the volume of a device path, and the volume byte locks beside the
// container's flock (what an unmount of one volume waits for).
#include "container-tools/velkfs/holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/base/errors.h"

namespace {

class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkfs_holder_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/disk1";
    const int fd = open(file_.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override {
    unlink(file_.c_str());
    rmdir(dir_.c_str());
  }
  int open_ro() const { return open(file_.c_str(), O_RDONLY | O_CLOEXEC); }
  std::string dir_, file_;
};

TEST_F(HolderTest, VolumeOfADevicePath) {
  struct Case {
    std::string device;
    bool ok;
    std::string container;
    uint32_t slot;
  } cases[] = {
      {file_, true, file_, 0},  // a file is a container and its first volume
      {"/dev/disk7s3", true, "/dev/disk7", 2},
      {"/dev/disk7s1s4", true, "/dev/disk7s1", 3},
      {"/dev/disk7", false, "", 0},
      {"/dev/disk7s0", false, "", 0},
      {"/no/such/thing", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string container;
    // Starts at a number no case expects, so a success that leaves slot unset is noticed.
    uint32_t slot = 99;
    EXPECT_EQ(velkfs_volume_of(c.device, &container, &slot), c.ok) << c.device;
    if (!c.ok) continue;
    EXPECT_EQ(container, c.container) << c.device;
    EXPECT_EQ(slot, c.slot) << c.device;
  }
}

TEST_F(HolderTest, VolumeLocksAreSeenPerSlotAndGoWithTheirDescriptor) {
  // Two opens give two open file descriptions; asked through the server's own, its locks would not
  // show as conflicts.
  const int server = open_ro(), waiter = open_ro();
  ASSERT_GE(server, 0);
  ASSERT_GE(waiter, 0);
  EXPECT_FALSE(velkfs_volume_held(waiter, 1));
  // Slots 1 and 3 leave 0 and 2 free beside them, which shows that each lock covers one byte.
  ASSERT_EQ(velkfs_hold_volume(server, 1), 0);
  ASSERT_EQ(velkfs_hold_volume(server, 3), 0);
  EXPECT_TRUE(velkfs_volume_held(waiter, 1));
  EXPECT_TRUE(velkfs_volume_held(waiter, 3));
  EXPECT_FALSE(velkfs_volume_held(waiter, 0));
  EXPECT_FALSE(velkfs_volume_held(waiter, 2));
  // The container's flock and the byte locks do not meet.
  int lock = -1;
  ASSERT_EQ(velkfs_lock_container(file_, &lock), 0);
  EXPECT_TRUE(velkfs_volume_held(waiter, 1));
  // Closing this descriptor must leave the server's byte locks alone; traditional POSIX locks
  // would drop when their process closes any descriptor of the file.
  close(lock);
  velkfs_release_volume(server, 1);
  EXPECT_FALSE(velkfs_volume_held(waiter, 1));
  EXPECT_TRUE(velkfs_volume_held(waiter, 3));
  close(server);
  EXPECT_FALSE(velkfs_volume_held(waiter, 3));
  close(waiter);
}

TEST_F(HolderTest, AKilledHolderReleasesItsVolumes) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened after the fork, so the child alone has this open file description; one shared with
    // the parent would keep the lock alive past the child's death.
    const int fd = open_ro();
    const char ok = fd >= 0 && velkfs_hold_volume(fd, 2) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    // Keeps the descriptor, and with it the lock, until the kill.
    pause();
    _exit(0);
  }
  // Without the parent's copy of the write end, the read below returns 0 if the child dies before
  // writing, instead of blocking.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 1);
  const int waiter = open_ro();
  ASSERT_GE(waiter, 0);
  EXPECT_TRUE(velkfs_volume_held(waiter, 2));
  kill(child, SIGKILL);
  int status = 0;
  // Waiting for the child first matters: by the time it can be reaped, the kernel has closed its
  // descriptors.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(velkfs_volume_held(waiter, 2));
  close(waiter);
}

}  // namespace
