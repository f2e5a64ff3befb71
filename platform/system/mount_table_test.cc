#include "platform/system/mount_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/testing/temp_root.h"
#include "platform/system/hid_events.h"

namespace {

using orv::system::MountEntry;

class MountTableTest : public orv::testing::TempRootTest {
 protected:
  MountTableTest() : TempRootTest("mount_table_test") {}
  static MountEntry E(const std::string& dev, const std::string& path, bool ro = false) {
    MountEntry e;
    e.device = dev;
    e.path = path;
    e.type = "hfs";
    e.read_only = ro;
    return e;
  }
  static std::vector<MountEntry> All() {
    std::vector<MountEntry> v;
    EXPECT_EQ(orv::system::ListMounts(&v), ORV_OK);
    return v;
  }
};

TEST_F(MountTableTest, StackedMountsGoLastFirst) {
  ASSERT_EQ(orv::system::AddMount(E("/dev/disk0s1", "/mnt1", true)), ORV_OK);
  ASSERT_EQ(orv::system::AddMount(E("/dev/disk1", "/mnt1/")), ORV_OK);
  ASSERT_EQ(orv::system::AddMount(E("/dev/disk0s2", "/mnt2")), ORV_OK);
  MountEntry m;
  ASSERT_TRUE(orv::system::FindMountAt("/mnt1", &m));
  EXPECT_EQ(m.device, "/dev/disk1");  // the one on top
  ASSERT_EQ(orv::system::RemountMount("/mnt1", true), ORV_OK);
  ASSERT_EQ(orv::system::Unmount("/mnt1"), ORV_OK);
  ASSERT_TRUE(orv::system::FindMountAt("/mnt1", &m));
  EXPECT_EQ(m.device, "/dev/disk0s1");
  EXPECT_TRUE(m.read_only);
  ASSERT_EQ(orv::system::Unmount("/mnt1"), ORV_OK);
  EXPECT_EQ(orv::system::Unmount("/mnt1"), ORV_EINVAL);
  EXPECT_EQ(orv::system::RemountMount("/mnt1", false), ORV_EINVAL);
  auto left = All();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "/mnt2");
  EXPECT_EQ(orv::system::AddMount(E("/dev/x", "relative")), ORV_EINVAL);
}

TEST_F(MountTableTest, WithoutADeviceDirectoryNothingIsListedOrUnmounted) {
  unsetenv("ORVANE_ROOT");
  std::vector<MountEntry> v;
  EXPECT_EQ(orv::system::ListMounts(&v), ORV_OK);
  EXPECT_TRUE(v.empty());  // the host's own mounts are never listed
  EXPECT_EQ(orv::system::Unmount("/proc"), ORV_EINVAL);
  EXPECT_EQ(orv::system::AddMount(E("/dev/x", "/mnt")), ORV_EINVAL);
}

TEST_F(MountTableTest, KernelMountsInsideTheDirectoryAreMerged) {
  std::filesystem::create_directories(host("/mnt3"));
  if (mount("orvane-test", host("/mnt3").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "this machine lets the test mount no tmpfs";
  ASSERT_EQ(orv::system::AddMount(E("/dev/disk0s2", "/mnt2")), ORV_OK);
  auto v = All();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].path, "/mnt3");
  EXPECT_EQ(v[1].device, "orvane-test");
  EXPECT_EQ(v[1].type, "tmpfs");
  EXPECT_TRUE(v[1].kernel);
  // A kernel mount outside the directory ("/proc") is not there.
  for (const auto& e : v) EXPECT_NE(e.path, "/proc");
  EXPECT_EQ(orv::system::Unmount("/mnt3"), ORV_OK);
  EXPECT_EQ(All().size(), 1u);
  EXPECT_EQ(orv::system::Unmount("/proc"), ORV_EINVAL);
}

TEST_F(MountTableTest, UsersAndGroups) {
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_TRUE(orv::system::LookupUser("mobile", &uid, &gid));
  EXPECT_EQ(uid, 501u);
  EXPECT_FALSE(orv::system::LookupUser("nobody-here", &uid, &gid));
  std::filesystem::create_directories(host("/etc"));
  write("/etc/passwd",
        "# users\nroot:*:0:0::/:/bin/sh\nmobile:*:600:601::/var/mobile:/bin/sh\n"
        "bad:*:x:1::/:\n");
  write("/etc/group", "mobile:*:602:\n");
  ASSERT_TRUE(orv::system::LookupUser("mobile", &uid, &gid));
  EXPECT_EQ(uid, 600u);
  EXPECT_EQ(gid, 601u);
  EXPECT_FALSE(orv::system::LookupUser("bad", &uid, &gid));
  ASSERT_TRUE(orv::system::LookupGroup("mobile", &gid));
  EXPECT_EQ(gid, 602u);
  EXPECT_FALSE(orv::system::LookupGroup("root", &gid));  // the device's file has no root group
}

TEST_F(MountTableTest, HidEventsSkipMalformedLines) {
  int fd = orv_hid_events_open();
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(stat(host(ORV_HID_EVENTS_PATH).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  int w = open(host(ORV_HID_EVENTS_PATH).c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  std::string lines = "3 12 64\nx y z w\n" + std::string(300, '7') + "\n3 12 64 1 9\n3 12 48 1\n";
  ASSERT_EQ(::write(w, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  orv_hid_event ev{};
  ASSERT_EQ(orv_hid_events_next(fd, &ev), 0);
  EXPECT_EQ(ev.type, 3);
  EXPECT_EQ(ev.usage_page, 12);
  EXPECT_EQ(ev.usage, 48);
  EXPECT_EQ(ev.value, 1);
  close(w);
  close(fd);
}

}  // namespace
