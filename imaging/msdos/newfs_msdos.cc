// newfs_msdos: formats a device of the simulated device as FAT with the host's mkfs.fat.
//
//   newfs_msdos [-v name] device
//
// A partition node ("/dev/rdisk2s4") is its disk's partition in the current map: mkfs.fat
// writes into the disk's host file or loop device at the partition's offset, limited to
// its size, so nothing outside the partition is touched. A whole-disk node or a file is
// formatted whole. mkfs.fat is run by its host path with an argument vector (no shell).
// Exit status: mkfs.fat's, 1 when the device cannot be resolved or mkfs.fat is missing,
// 64 for a usage error.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/media/partition_map.h"

namespace {

const char* const kMkfsPaths[] = {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"};

bool ValidLabel(const std::string& s) {
  if (s.empty() || s.size() > 11) return false;
  for (char c : s)
    if (c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '\\' || c == '|')
      return false;
  return true;
}

}  // namespace

namespace {
const char kCliUsage[] =
    "usage: newfs_msdos [-v name] device\n"
    "Makes a FAT file system on a device (through mkfs.fat).\n"
    "  -v name    volume label (default \"NO NAME\")\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "newfs_msdos", kCliUsage); s_ >= 0)
    return s_;
  std::string name = "NO NAME", dev;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-v") == 0 && i + 1 < argc) {
      name = argv[++i];
    } else if (argv[i][0] != '-' && dev.empty()) {
      dev = argv[i];
    } else {
      fprintf(stderr, "usage: newfs_msdos [-v name] device\n");
      return orv::kUsageStatus;
    }
  }
  if (dev.empty() || !ValidLabel(name)) {
    fprintf(stderr, "usage: newfs_msdos [-v name] device (a name of 1 to 11 characters)\n");
    return orv::kUsageStatus;
  }
  std::string host;
  uint64_t offset = 0, sectors = 0;
  int disk = 0, slice = 0;
  if (dev.compare(0, 5, "/dev/") == 0 && orv::media::XwBSDSlice(dev, &disk, &slice) == 2) {
    std::string whole = "/dev/disk" + std::to_string(disk);
    orv::media::MediumRef m;
    orv::media::PartitionMap map;
    if (orv::media::XwMediaCreateWithPath(whole, orv::media::OpenOptions{}, &m) != ORV_OK ||
        orv::media::XwYkReadMedia(*m, &map) != ORV_OK) {
      fprintf(stderr, "newfs_msdos: %s: no partition map\n", dev.c_str());
      return 1;
    }
    bool found = false;
    for (const auto& p : map.partitions)
      if (p.id == uint32_t(slice)) {
        offset = p.offset;
        sectors = p.size;
        found = true;
      }
    if (!found) {
      fprintf(stderr, "newfs_msdos: %s: no such partition\n", dev.c_str());
      return 1;
    }
    host = orv::path(whole);
  } else {
    host = orv::path(dev);
  }
  const char* mkfs = nullptr;
  for (const char* p : kMkfsPaths)
    if (access(p, X_OK) == 0) mkfs = p;
  if (!mkfs) {
    fprintf(stderr, "newfs_msdos: mkfs.fat is not installed\n");
    return 1;
  }
  std::vector<std::string> args = {"mkfs.fat", "-I", "-n", name};
  if (sectors) {
    args.push_back("--offset");
    args.push_back(std::to_string(offset));
  }
  args.push_back(host);
  if (sectors) args.push_back(std::to_string(sectors / 2));  // 1 KiB blocks
  std::vector<char*> av;
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execv(mkfs, av.data());
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) < 0) return 1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
