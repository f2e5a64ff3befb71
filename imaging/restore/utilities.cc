// Devices, mounts and programs of blockcast.
//
// The simulated device mounts nothing on its own: a device is mounted only when the
// device's mount table (platform/system) says so, and unmounting
// is a no-op. Programs are started by absolute path inside the
// device directory with an argument vector, never through a shell.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "imaging/restore/messages.h"
#include "imaging/restore/restore.h"
#include "platform/system/mount_table.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/media/fsinfo.h"

// The container resize library is not part of this system yet.
extern "C" __attribute__((weak)) int VelkContainerResize(const char*, uint64_t) { return ORV_ENOTSUP; }

namespace orv::blockcast {
namespace {

// Runs the program at a device path with its output to /dev/null; the raw wait status, or
// -1 when it cannot be started.
int RunProgram(const std::string& device_path, const std::vector<std::string>& args) {
  std::string host = orv::path(device_path);
  if (host.empty() || access(host.c_str(), X_OK) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(host.c_str(), argv.data());
    _exit(errno ? errno : 1);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return st;
}

int ResultOfStatus(int st) {
  if (st == -1) return 1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 1;
}

}  // namespace

std::string RawNode(const std::string& device) {
  if (device.size() > 5 && device.compare(0, 5, "/dev/") == 0 && device[5] == 'r') return device;
  if (device.compare(0, 5, "/dev/") == 0) return "/dev/r" + device.substr(5);
  return "/dev/r" + device;
}

// The device's mount table (platform/system); a device it does not list is not mounted.
int GetMountPointOfDevice(std::string* mount_point, const std::string& device_node) {
  mount_point->clear();
  std::vector<orv::system::MountEntry> mounts;
  if (orv::system::ListMounts(&mounts) != 0) return 0;
  for (const auto& m : mounts) {
    if (m.device == device_node) {
      *mount_point = m.path;
      break;
    }
  }
  return 0;
}

int UnmountDevice(const std::string&) { return 0; }

std::string MountPointForLabel(const std::string& label) {
  std::string name;
  for (char ch : label.substr(0, 255)) {
    if (ch == 0) break;
    name += ch == '/' ? ':' : ch;  // a label never names a deeper or outer directory
  }
  if (name.empty() || name == "." || name == "..") name = "Untitled";
  return "/Volumes/" + name;
}

int MountDevice(const std::string& device_name) {
  int32_t code = 0;
  int rc = ProbeFileSystemType("/dev/" + device_name, &code);
  if (rc != 0) return rc;
  (void)MountPointForLabel(device_name);
  return ORV_ENOTSUP;  // the simulated device has no mount program
}

int EjectDevice(const std::string&) { return 0; }

int ProbeFileSystemType(const std::string& node, int32_t* code) {
  *code = kFsUnknown;
  if (node.compare(0, 5, "/dev/") != 0) return 9;
  media::MediumRef m;
  if (media::OpenDeviceNode(node, media::OpenOptions{}, &m) != ORV_OK) return 0;
  switch (media::XwFileSystemDetect(*m)) {
    case media::FsKind::kHFSPlus: *code = kFsHFSPlus; break;
    case media::FsKind::kHFSX: *code = kFsHFSX; break;
    case media::FsKind::kFAT: *code = kFsFAT; break;
    case media::FsKind::kNTFS: *code = kFsNTFS; break;
    case media::FsKind::kExFAT: *code = kFsExFAT; break;
    default: break;
  }
  return 0;
}

int WipeMediumEnds(media::Medium& m) {
  std::vector<uint8_t> zero(64 * media::kSectorSize, 0);
  uint64_t n = std::min<uint64_t>(64, m.sector_count());
  int rc = m.write(0, n, zero.data());
  if (rc == ORV_OK && m.sector_count() >= 64) rc = m.write(m.sector_count() - 64, 64, zero.data());
  if (rc == ORV_OK) rc = m.flush();
  return rc;
}

int FormatDeviceMSDOS(const std::string& node, const char* volume_name) {
  if (node.compare(0, 5, "/dev/") != 0) {
    PostMessage(kMsgText, kFlagFreshLine, "FormatDevice: not a legal dev entry: \"%s\"", node.c_str());
    return 9;
  }
  std::vector<std::string> args = {"/sbin/newfs_msdos"};
  if (volume_name) {
    args.push_back("-v");
    args.push_back(volume_name);
  }
  args.push_back(RawNode(node));
  int st = RunProgram("/sbin/newfs_msdos", args);
  if (st == -1) {
    PostMessage(kMsgText, kFlagFreshLine, "Couldn't run \"%s\"", "/sbin/newfs_msdos");
    return ORV_ENOENT;
  }
  int rc = ResultOfStatus(st);
  if (rc != 0)
    PostMessage(kMsgText, kFlagFreshLine, "%s failed with error %d", "/sbin/newfs_msdos", st);
  return rc;
}

int EraseVaultStorage(const std::string& device_name) {
  std::string host = orv::path("/usr/sbin/vaultutil");
  if (access(host.c_str(), X_OK) != 0) return orv_errno();
  int st = RunProgram("/usr/sbin/vaultutil", {"/usr/sbin/vaultutil", "--erase-disk", device_name});
  if (st == -1) return ORV_ENOENT;
  return WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st);
}


int GrowTargetContainer(const std::string& device, uint64_t size) {
  return VelkContainerResize(device.c_str(), size);
}

int MarkContainerUnique(const std::string& node) {
  const std::string tool = "/System/Library/Filesystems/velk.fs/Contents/Resources/velkprobe";
  std::string host = orv::path(tool);
  if (access(host.c_str(), X_OK) != 0) return 22;
  int st = RunProgram(tool, {tool, "-s", node});
  if (st == -1) return 22;
  if (WIFSIGNALED(st)) {
    errno = WTERMSIG(st);
    return -1;
  }
  if (!WIFEXITED(st)) return 22;
  return WEXITSTATUS(st) == 253 ? 0 : WEXITSTATUS(st);
}

}  // namespace orv::blockcast
