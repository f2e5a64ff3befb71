// Devices, mounts and programs of blockcast.
//
// The simulated device mounts nothing on its own: a device is mounted only when the
// device's mount table (platform/system) says so. Unmounting goes through that table: a
// recorded mount is removed from it, a real mount inside the device directory (a FUSE server
// of a volume) is unmounted, and the server's exclusive lock on the disk is then waited for
// (at most kUnmountSettleSeconds of device time) so that nothing it still writes back lands
// over the restore. Ejecting is the platform's disk eject control (platform/diskimage).
// Programs are started by absolute path inside the device directory with an argument
// vector, never through a shell.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "container-tools/velkfs/holder.h"
#include "imaging/restore/cmdline.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/restore.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/diskimage/attach.h"
#include "platform/media/device_node.h"
#include "platform/media/fsinfo.h"
#include "platform/media/hfsplus_layout.h"
#include "platform/system/mount_table.h"

namespace hfl = orv::media::hfsplus_layout;

namespace orv::blockcast {

// A child process whose standard output the parent reads.
bool OpenProcessPipe(const std::string& program, const std::vector<std::string>& args,
                     ProcessPipe* pp) {
  std::string host = orv::path(program);
  if (host.empty()) return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    if (fds[1] != 1) {
      dup2(fds[1], 1);
      close(fds[1]);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(host.c_str(), argv.data());
    _exit(errno ? errno : 1);
  }
  close(fds[1]);
  pp->out = fdopen(fds[0], "r");
  if (!pp->out) {
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return false;
  }
  pp->pid = pid;
  return true;
}

int CloseProcessPipe(ProcessPipe* pp) {
  if (pp->out) fclose(pp->out);
  pp->out = nullptr;
  int st = 0;
  while (waitpid(pp->pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return st;
}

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

// Runs the program at a device path and keeps the last line of its standard output (at most
// `keep` bytes, without its newline). The raw wait status, or -1 when it cannot be started.
int RunProgramLastLine(const std::string& device_path, const std::vector<std::string>& args,
                       size_t keep, std::string* last_line) {
  last_line->clear();
  if (access(orv::path(device_path).c_str(), X_OK) != 0) return -1;
  ProcessPipe pp;
  if (!OpenProcessPipe(device_path, args, &pp)) return -1;
  char line[1024];
  bool continued = false;  // the rest of a line longer than the buffer
  while (fgets(line, sizeof line, pp.out)) {
    size_t n = strlen(line);
    const bool whole = n > 0 && line[n - 1] == '\n';
    if (whole) line[--n] = 0;
    if (!continued) last_line->assign(line, std::min(n, keep));
    continued = !whole;
  }
  return CloseProcessPipe(&pp);
}

// The file-system probe utilities, tried in this order.
struct ProbeUtility {
  const char* path;
  int32_t code;
};
constexpr ProbeUtility kProbeUtilities[] = {
    {"/System/Library/Filesystems/hfs.fs/Contents/Resources/plusprobe", kFsHFSPlus},
    {"/System/Library/Filesystems/msdos.fs/Contents/Resources/msdos.util", kFsFAT},
    {"/System/Library/Filesystems/ntfs.fs/Contents/Resources/ntfs.util", kFsNTFS},
    {"/System/Library/Filesystems/exfat.fs/Contents/Resources/exfat.util", kFsExFAT},
};
constexpr size_t kVolumeNameBytes = 255;
constexpr int kProbeNotRecognised = 253;

// A row whose utility the device directory does not provide is answered by the media
// framework's detector: recognised when the detector names that row's file system (no
// volume name is known then).
int DetectorProbe(int32_t code, const std::string& node) {
  media::MediumRef m;
  if (media::OpenDeviceNode(node, media::OpenOptions{}, &m) != ORV_OK) return kProbeNotRecognised;
  const media::FsKind k = media::XwFileSystemDetect(*m);
  const bool match =
      (code == kFsHFSPlus && (k == media::FsKind::kHFSPlus || k == media::FsKind::kHFSX)) ||
      (code == kFsFAT && k == media::FsKind::kFAT) ||
      (code == kFsNTFS && k == media::FsKind::kNTFS) ||
      (code == kFsExFAT && k == media::FsKind::kExFAT);
  return match ? 0 : kProbeNotRecognised;
}

// One row: its utility when present, else the detector.
int ProbeRow(const ProbeUtility& u, std::string* name, const std::string& node) {
  if (access(orv::path(u.path).c_str(), X_OK) == 0) return RunFileSystemProbe(u.path, name, node);
  if (name) name->clear();
  return DetectorProbe(u.code, node);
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

namespace {

// Waits until nobody holds an exclusive lock on the file that holds `node` (the whole disk of
// a partition node): a volume server keeps one until it has written its volume back.
int WaitForDiskLock(const std::string& node) {
  const int64_t deadline = orv_monotonic_ns() + int64_t(kUnmountSettleSeconds) * 1000000000;
  for (;;) {
    int fd = -1;
    const int rc = velkfs_lock_container(node, &fd);
    if (rc == 0) {
      close(fd);
      return 0;
    }
    if (rc == ORV_ENOENT) return 0;  // nothing there to wait for
    if (rc != ORV_EBUSY || orv_monotonic_ns() >= deadline) return rc;
    orv_sleep_ms(20);
  }
}

// Whether a mount's device lies on `node`: the node itself, or a node inside it ("s" and a
// number once or more: the partitions of a disk, the volumes of a container in a partition,
// "/dev/disk2s2s1" for "/dev/disk2s2").
bool MountedFromWithin(const std::string& device, const std::string& node) {
  if (device.compare(0, node.size(), node) != 0) return false;
  if (device.size() == node.size()) return true;
  size_t i = node.size();
  while (i < device.size()) {
    if (device[i] != 's' || i + 1 >= device.size() || device[i + 1] < '0' || device[i + 1] > '9')
      return false;
    i++;
    while (i < device.size() && device[i] >= '0' && device[i] <= '9') i++;
  }
  return true;
}

}  // namespace

int UnmountDevice(const std::string& device_name, std::string* failed_at) {
  const std::string node = "/dev/" + device_name;
  if (failed_at) failed_at->clear();
  // Each round takes the newest mount of the device (or of a volume or partition inside it)
  // off; a device mounted in several places (or stacked) goes round again, at most once per
  // entry the table can hold.
  for (size_t round = 0; round < orv::system::kMaxMounts; round++) {
    std::vector<orv::system::MountEntry> mounts;
    if (orv::system::ListMounts(&mounts) != 0) return 0;
    const orv::system::MountEntry* top = nullptr;
    for (const auto& m : mounts)
      if (MountedFromWithin(m.device, node)) top = &m;
    if (!top) return 0;
    // A kernel mount stacked over a recorded one at the same point goes first.
    const bool kernel = top->kernel;
    const std::string point = top->path;
    int rc = orv::system::Unmount(point);
    if (rc == 0 && kernel) rc = WaitForDiskLock(node);
    if (rc != 0) {
      if (failed_at) *failed_at = point;
      return rc;
    }
  }
  return ORV_EBUSY;
}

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
  const std::string node = "/dev/" + device_name;
  std::string label;
  int rc = ProbeVolumeName(&label, node);
  if (rc != 0) return rc;
  int32_t code = 0;
  if ((rc = ProbeFileSystemType(node, &code)) != 0) return rc;
  const char* type = code == kFsHFSPlus || code == kFsHFSX ? "hfs"
                     : code == kFsFAT || code == kFsExFAT  ? "msdos"
                     : code == kFsNTFS                     ? "ntfs"
                                                           : "unknownfs";
  const std::string point = MountPointForLabel(label);
  mkdir(orv::path("/Volumes").c_str(), 0755);
  if (mkdir(orv::path(point).c_str(), 0700) != 0 && errno != EEXIST) return orv_errno();
  // The simulated device mounts by recording the mount (read-only, as "-o ro" asks).
  orv::system::MountEntry e;
  e.device = node;
  e.path = point;
  e.type = type;
  e.read_only = true;
  return orv::system::AddMount(e);
}

int RemountVolume(const std::string& mount_point, bool owners) {
  orv::system::MountEntry m;
  struct stat st;
  int rc = 0;
  if (stat(orv::path(mount_point).c_str(), &st) != 0)
    rc = orv_errno();
  else if (!orv::system::FindMountAt(mount_point, &m))
    rc = ORV_EINVAL;  // nothing is mounted there: no mount to update
  if (rc != 0) {
    Warn("Couldn't stat mount-point: %s", orv_strerror(rc));
    return rc;
  }
  const char* mount = "/sbin/mount";
  // The device's table records no device, exec, set-id or browse restrictions: each pair
  // keeps the mount as it is (allowed), the read-only pair follows the mount.
  const std::vector<std::string> args = {mount,
                                         "-t",
                                         m.type.empty() ? "unknownfs" : m.type,
                                         "-u",
                                         "-odev",
                                         "-oexec",
                                         "-osuid",
                                         m.read_only ? "-ordonly" : "-orw",
                                         "-obrowse",
                                         owners ? "-oowners" : "-onoowners",
                                         m.device,
                                         mount_point};
  if (access(orv::path(mount).c_str(), X_OK) != 0) {
    // A device without the mount program updates its table itself, as MountDevice records;
    // a real mount inside the device directory keeps the flags it was mounted with.
    return m.kernel ? 0 : orv::system::RemountMount(mount_point, m.read_only);
  }
  std::string last;
  int st_wait = RunProgramLastLine(mount, args, 1023, &last);
  if (st_wait == -1) {
    rc = orv_errno();
    fprintf(stderr, "Couldn't run \"%s\"\n", mount);
    return rc ? rc : ORV_ENOENT;
  }
  if ((rc = ResultOfStatus(st_wait)) != 0) {
    fprintf(stderr, "%s failed with error %d\n", mount, st_wait);
    fprintf(stderr, "%s\n", last.c_str());
  }
  return rc;
}

int EjectDevice(const std::string& device_name) {
  const std::string raw = "/dev/r" + device_name;
  int fd = orv_open(raw.c_str(), O_RDONLY | O_CLOEXEC);
  // A disk the simulated image controller attached has its block node only.
  if (fd < 0 && errno == ENOENT)
    fd = orv_open(("/dev/" + device_name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int rc = orv_errno();
    Warn("open(%s): %s", raw.c_str(), orv_strerror(rc));
    return rc;
  }
  int rc = orv::diskimage::EjectDisk(fd);
  if (rc != 0) Warn("ioctl(%s, DKIOCEJECT): %s", raw.c_str(), orv_strerror(rc));
  if (close(fd) != 0 && rc == 0) {
    rc = orv_errno();
    Warn("close(%s): %s", raw.c_str(), orv_strerror(rc));
  }
  return rc;
}

int RunFileSystemProbe(const std::string& utility, std::string* name, const std::string& node) {
  if (name) name->clear();
  if (node.compare(0, 5, "/dev/") != 0) return ORV_EBADF;
  std::string device = node.substr(5);
  if (!device.empty() && device[0] == 'r') device = device.substr(1);
  std::string line;
  int st = RunProgramLastLine(utility, {utility, "-p", device, "removable", "readonly"},
                              kVolumeNameBytes, &line);
  if (st == -1) return ORV_ENOENT;
  if (WIFSIGNALED(st)) return st;
  if (!WIFEXITED(st)) return st;
  if (WEXITSTATUS(st) != 255) return WEXITSTATUS(st);
  if (name) *name = line;
  return 0;
}

int ProbeVolumeName(std::string* name, const std::string& node) {
  name->clear();
  if (node.compare(0, 5, "/dev/") != 0) return ORV_EBADF;
  int rc = kProbeNotRecognised;
  for (const ProbeUtility& u : kProbeUtilities)
    if ((rc = ProbeRow(u, name, node)) == 0) return 0;
  return rc;
}

int ReadHFSSignatureKind(const std::string& node, int32_t* code) {
  *code = kFsUnknown;
  media::MediumRef m;
  int rc = media::OpenDeviceNode(node, media::OpenOptions{}, &m);
  if (rc != ORV_OK) return rc;
  uint8_t s[512];
  if ((rc = m->read(2, 1, s)) != ORV_OK) return rc;
  const uint16_t sig = uint16_t(s[0] << 8 | s[1]);
  if (sig == hfl::kSigX)
    *code = kFsHFSX;
  else if (sig == hfl::kSigPlus || sig == hfl::kSigWrapper)
    *code = kFsHFSPlus;
  return 0;
}

int ProbeFileSystemType(const std::string& node, int32_t* code) {
  *code = kFsUnknown;
  if (node.compare(0, 5, "/dev/") != 0) return ORV_EBADF;
  for (const ProbeUtility& u : kProbeUtilities) {
    if (ProbeRow(u, nullptr, node) != 0) continue;
    *code = u.code;
    if (u.code == kFsHFSPlus) {
      int32_t refined = kFsUnknown;
      ReadHFSSignatureKind(node, &refined);
      *code = refined;
    }
    break;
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
    PostMessage(kMsgText, kFlagFreshLine, "FormatDevice: not a legal dev entry: \"%s\"",
                node.c_str());
    return ORV_EBADF;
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
  if (access(host.c_str(), X_OK) != 0) return ORV_EINVAL;
  int st = RunProgram(tool, {tool, "-s", node});
  if (st == -1) return ORV_EINVAL;
  if (WIFSIGNALED(st)) {
    errno = WTERMSIG(st);
    return -1;
  }
  if (!WIFEXITED(st)) return ORV_EINVAL;
  return WEXITSTATUS(st) == 253 ? 0 : WEXITSTATUS(st);
}

}  // namespace orv::blockcast
