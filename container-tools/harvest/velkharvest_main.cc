// velkharvest: copies the metadata of a container, and nothing else, into a sparse disk-image
// bundle (or a framed stream on standard output). Every block of the container is written at
// its own offset except the blocks of file data of any volume and the blocks the space
// manager records as free. The container is read in user space for its structure (the
// checksum-tolerant build of the container library: a damaged object is logged and still
// used) and mounted as a read-only crypto view for its raw blocks.
//
// The harvest holds decrypted metadata: the default mount directory is made exclusively with
// mode 0700, the bundle's directories get 0700 and its files 0600.
#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container-tools/harvest/harvest.h"
#include "container/core/dev.h"
#include "container/core/fletcher64.h"
#include "container/core/nx.h"
#include "container/core/nxlog.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/rawdev/fd_dev.h"
#include "container/volume/velk_register.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

extern char** environ;

namespace {

const char* g_prog = "velkharvest";

// The usage text, as the log helper prints it but without its function:line prefix.
void usage() {
  fprintf(stderr, "Usage : %s -d <disk> [-m <velk mount path>] [-o <output directory>]\n", g_prog);
  fprintf(stderr, "\t-d: container <disk> node to slurp metadata from\n");
  fprintf(stderr, "\t-m: <velk mount path> Velk mountpoint while extracting Velk metadata\n");
  fprintf(
      stderr,
      "\t    if <velk mount path> is not specified, mountpoint is created inside /tmp instead\n");
  fprintf(stderr, "\t-o: <output directory> where metadata sparsebundle will be created\n");
  fprintf(stderr, "\t    if <output directory> is not specified /var/tmp is used instead\n");
}

bool is_dir(const char* p) {
  struct stat st {};
  return stat(orv::path(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_block_device(const char* p) {
  struct stat st {};
  return stat(orv::path(p).c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// The environment the mount tool gets: empty but for the variables that place a program
// inside the device directory.
std::vector<std::string> tool_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++)
    if (strncmp(*e, "ORVANE_", 7) == 0) env.emplace_back(*e);
  return env;
}

int harvest_mount(const char* disk, const char* mount_point) {
  const std::string tool = orv::path("/sbin/velkattach");
  std::vector<std::string> words = {"velkattach", "-c", "-o", "rdonly", disk, mount_point};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = tool_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return orv_from_errno(rc);
  int status = 0;
  pid_t w;
  do w = waitpid(pid, &status, 0);
  while (w < 0 && errno == EINTR);
  if (w < 0) {
    NXLOG_ERROR("waitpid(velkattach) failed (pid=%d, errno=%d)\n", pid, errno);
    return orv_errno();
  }
  if (!WIFEXITED(status)) {
    NXLOG_ERROR("velkattach didn't exit?");
    return ORV_EINVAL;
  }
  if (WEXITSTATUS(status) != 0) {
    NXLOG_ERROR("velkattach @ %s exit status %d\n", mount_point, WEXITSTATUS(status));
    return ORV_EINVAL;
  }
  return 0;
}

// Names the argument that was refused before the usage text, so that a user sees why.
void refused(const char* path, const char* why) {
  struct stat st;
  const bool missing = stat(orv::path(path).c_str(), &st) != 0 && errno == ENOENT;
  fprintf(stderr, "%s: %s: %s\n", g_prog, path, missing ? "No such file or directory" : why);
}

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();           // the volume layer, before any container is formatted or mounted
  fd_dev_register();             // devices are opened through the raw device layer
  obj_checksum_set_tolerant(1);  // damaged objects are logged and read, for diagnosis
  if (const int s_ = orv::cli_standard_options(argc, argv, "velkharvest", usage); s_ >= 0)
    return s_;
  g_prog = orv::cli_program_name(argc, argv, g_prog);
  const char* disk_arg = nullptr;
  const char* mount_arg = nullptr;
  const char* out_arg = nullptr;
  bool stream = false;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "o:m:d:s")) != -1) {
    switch (c) {
      case 'o':
        if (!out_arg) out_arg = optarg;
        break;
      case 'm':
        mount_arg = optarg;
        break;
      case 'd':
        disk_arg = optarg;
        break;
      case 's':
        stream = true;
        break;
      default:
        break;  // other options are ignored
    }
  }
  if (!disk_arg) {
    usage();
    return ORV_EINVAL;
  }
  // The disk: "/dev/" goes in front of a bare name.
  std::string disk;
  if (strncmp(disk_arg, "/dev/", 5) == 0) {
    disk = disk_arg;
  } else {
    disk = std::string("/dev/") + disk_arg;
  }
  if (!is_block_device(disk.c_str())) {
    refused(disk.c_str(), "not a block device");
    usage();
    return ORV_EINVAL;
  }
  std::string out_dir = "/var/tmp";
  if (!stream) {
    if (out_arg) out_dir = out_arg;
    if (!is_dir(out_dir.c_str())) {
      refused(out_dir.c_str(), "the output directory is not a directory");
      usage();
      return ORV_EINVAL;
    }
  }
  if (stream) out_dir = "<DIR>";
  std::string mount_point;
  bool made_mount_point = false;
  if (mount_arg) {
    if (!is_dir(mount_arg)) {
      refused(mount_arg, "the mount point is not a directory");
      usage();
      return ORV_EINVAL;
    }
    mount_point = mount_arg;
  } else {
    char buf[1024];
    const int n = snprintf(buf, sizeof buf, "/tmp/%s_%d_mnt", g_prog, static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
      NXLOG_ERROR("failed to create path for velk mount, error = %d\n", ORV_ENAMETOOLONG);
      return ORV_ENAMETOOLONG;
    }
    // Made here, and only here: an existing entry of that name is refused.
    if (mkdir(orv::path(buf).c_str(), 0700) != 0) {
      const int e = orv_errno();
      NXLOG_ERROR("failed to create path for velk mount, error = %d\n", e);
      return e;
    }
    mount_point = buf;
    made_mount_point = true;
  }

  // The container library's trace goes to the program's log and shows only on a failure (the
  // options and the usage are fixed: there is no -v).
  nxlog_quiet_unless_failed(orv::path("/var/log/velkharvest.log").c_str());
  harvest_options opts;
  opts.prog = g_prog;
  opts.disk = disk;
  opts.mount_point = mount_point;
  opts.out_dir = out_dir;
  opts.stream = stream;
  opts.mount = harvest_mount;
  (void)made_mount_point;
  return harvest_run(opts);
}
