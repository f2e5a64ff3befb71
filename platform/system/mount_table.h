// The mount table of the simulated device, and its users and groups.
//
// Mounts: the device's own mount table is "/mount-table.plist" of the device directory,
// {"mounts": [{"device": "/dev/disk0s1s2", "path": "/mnt2", "type": "hfs",
// "read-only": false, "journaled": true (optional)}, ...]} in mount order. Tools that stand in for
// mounting (the HFS Plus and container mount tools of tests/support) add entries; unmounting
// removes them. The kernel's own table is merged in for file systems mounted inside the device
// directory (a FUSE mount at "<ORVANE_ROOT>/mnt2" is listed as "/mnt2", with its source as the
// device), so that real user-space mounts show beside the recorded ones. Nothing outside the device
// directory is ever listed or unmounted. Without ORVANE_ROOT the table is empty and every
// unmount answers ORV_EINVAL: the host's mounts are never touched.
//
// Users and groups: "/etc/passwd" and "/etc/group" of the device directory, in the usual
// colon-separated form; without them the device knows "root" (0) and "mobile" (501).
//
// Results are ORV_E* codes. The file is rewritten atomically under a lock (platform/devfile),
// so several processes may mount and unmount at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orv::system {

constexpr const char kMountTablePath[] = "/mount-table.plist";
// Most entries read from either table.
constexpr size_t kMaxMounts = 4096;

struct MountEntry {
  std::string device;  // the mounted node ("/dev/disk0s1s2") or the kernel's source
  std::string path;    // the mount point, a device path
  std::string type;
  bool read_only = false;
  bool kernel = false;  // from the kernel's table (a real mount inside the directory)
  int journaled = -1;   // "journaled" of a recorded mount (set by the journaling tool), -1 unset
};

// Every mount, device table first, then the kernel's.
int ListMounts(std::vector<MountEntry>* out);
// Records a mount (the mount point must be an absolute device path).
int AddMount(const MountEntry& entry);
// Changes the read-only flag of the mount at `path`; ORV_EINVAL when nothing is mounted there.
int RemountMount(const std::string& path, bool read_only);
// Unmounts the file system mounted last at `path`: a recorded one is removed from the table,
// a kernel one (inside the directory only) is unmounted with umount2. ORV_EINVAL when
// nothing is mounted there, ORV_EBUSY (or another umount2 error) when it cannot go.
int Unmount(const std::string& path);
// The entry mounted last at `path`, if any.
bool FindMountAt(const std::string& path, MountEntry* out);

// User and group numbers by name; false when unknown.
bool LookupUser(const std::string& name, uid_t* uid, gid_t* gid);
bool LookupGroup(const std::string& name, gid_t* gid);

}  // namespace orv::system
