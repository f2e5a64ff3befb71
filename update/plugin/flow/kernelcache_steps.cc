// The kernel cache, fstab and boot ticket rows.
#include "update/plugin/flow/kernelcache_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/patch/parallel_patch.h"
#include "update/plugin/flow/identity_steps.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/support/qit_copy.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

namespace {

constexpr const char kKernelCacheDirectory[] = "System/Library/Caches/com.tavix.mirovexs";
constexpr const char kBasebandDataMountPoint[] = "/private/var/wireless/baseband_data";
constexpr const char kTicketRoot[] = "/mnt1";
constexpr int32_t kTraceKernelCacheInstalled = 16;
constexpr int32_t kTraceFstabModified = 17;
constexpr int32_t kTraceSigpassWritten = 18;

void (*fstab_write_hook)(int fd) = nullptr;

const char* SystemRoot(const RunState& rs) {
  return rs.ctx->rootA_path != nullptr ? rs.ctx->rootA_path : rs.ctx->rootA;
}

std::string FstabPath(const RunState& rs) {
  return std::string(SystemRoot(rs)) + "private/etc/fstab";
}

void LogSystemFreeSpace(const char* stage) {
  uint64_t bytes = 0;
  if (RCGetAvailableBytesOnMount("/mnt1", &bytes))
    suvel_log_msg("%s(%d): stage:%s - System partition has %llu bytes available.\n", __func__,
                  __LINE__, stage, static_cast<unsigned long long>(bytes));
  else
    suvel_log_msg("%s(%d): Failed to get free bytes on system partition, can't log it now.\n",
                  __func__, __LINE__);
}

// The kernel cache's copy; false after logging.
bool InstallKernelCache(RunState& rs, const char* directory) {
  const std::string source = rs.ctx->mirovex_path ? orv::yk::utf8(rs.ctx->mirovex_path) : "";
  if (source.size() >= SUVEL_PATH_BUFFER) {
    suvel_log_msg("%s(%d): Could not realpath(3) %s: %s (%s)", "install_kernel_cache", __LINE__,
                  source.c_str(), strerror(ENAMETOOLONG), "");
    return false;
  }
  // Resolved inside the device directory: a path that leaves it is refused.
  char resolved[PATH_MAX] = {};
  if (source.empty() || !orv_patch::pp_resolve(source.c_str(), resolved, sizeof resolved)) {
    const int e = source.empty() ? ENOENT : errno;
    suvel_log_msg("%s(%d): Could not realpath(3) %s: %s (%s)", "install_kernel_cache", __LINE__,
                  source.c_str(), strerror(e), resolved);
    return false;
  }
  const char* slash = strrchr(resolved, '/');
  if (slash == nullptr) {
    suvel_log_msg("%s(%d): could not create mirovex path\n", "install_kernel_cache", __LINE__);
    return false;
  }
  auto member = orv::yk::str(std::string(".") + slash);
  if (!member) {
    suvel_log_msg("%s(%d): could not create mirovex path\n", "install_kernel_cache", __LINE__);
    return false;
  }
  const void* values[] = {member.get()};
  auto set = orv::yk::adopt(YkSetCreate(kYkAllocatorDefault, values, 1, &kYkTypeSetCallBacks));
  if (!set) {
    suvel_log_msg("%s(%d): could not create set\n", "install_kernel_cache", __LINE__);
    return false;
  }
  const std::string image = std::string(directory) + "/mirovex";
  return copy_files_in_set(rs.ctx, resolved, image.c_str(), set.get(), "mirovex");
}

void SyncDirectoryOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : host.substr(0, slash + 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void SetFstabWriteHookForTest(void (*hook)(int fd)) { fstab_write_hook = hook; }

bool write_fstab(const char* path, YkDataRef data) {
  const std::string host = orv::path(path);
  struct stat old;
  const bool had_old = ::lstat(host.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string tmp = host + ".XXXXXX";
  int fd = host.empty() ? -1 : ::mkstemp(tmp.data());
  if (fd < 0) {
    suvel_log_msg("%s(%d): could not open '%s' for writing: %s", "write_fstab", __LINE__, path,
                  strerror(host.empty() ? ENAMETOOLONG : errno));
    return false;
  }
  // The new table keeps the old one's mode and owner.
  const mode_t mode = had_old ? (old.st_mode & 07777) : 0644;
  if (::fchmod(fd, mode) != 0 || (had_old && ::fchown(fd, old.st_uid, old.st_gid) != 0)) {
    suvel_log_msg("%s(%d): could not open '%s' for writing: %s", "write_fstab", __LINE__, path,
                  strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  if (fstab_write_hook != nullptr) fstab_write_hook(fd);
  const uint8_t* bytes = YkDataGetBytePtr(data);
  const size_t length = static_cast<size_t>(YkDataGetLength(data));
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != length) {
    suvel_log_msg("%s(%d): could not write %ld bytes to '%s': %s", "write_fstab", __LINE__,
                  static_cast<long>(length), path, strerror(errno ? errno : EIO));
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    suvel_log_msg("%s(%d): could not write %ld bytes to '%s': %s", "write_fstab", __LINE__,
                  static_cast<long>(length), path, strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), host.c_str()) != 0) {
    suvel_log_msg("%s(%d): could not open '%s' for writing: %s", "write_fstab", __LINE__, path,
                  strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  SyncDirectoryOf(host);
  return true;
}

void step_install_kernel_cache(RunState& rs) {
  suvel_log_msg("%s(%d): Installing kernel cache\n", __func__, __LINE__);
  const std::string directory = std::string(SystemRoot(rs)) + kKernelCacheDirectory;
  struct stat st;
  if (directory.size() >= SUVEL_PATH_BUFFER || ::stat(orv::path(directory).c_str(), &st) != 0) {
    suvel_log_msg("%s(%d): %s does not exist, skipping mirovex installation\n", __func__, __LINE__,
                  directory.c_str());
    rs.rv = 0;
  } else {
    rs.rv = InstallKernelCache(rs, directory.c_str()) ? 0 : -1;
  }
  if (rs.rv == -1) {
    FailStep(rs, 1037, ContextError(rs), "failed to install mirovex");
    return;
  }
  LogRunElapsed(rs, __func__, __LINE__);
  LogSystemFreeSpace("Aftering installing kernel cache");
  StepTracePoint(rs, kTraceKernelCacheInstalled);
}

void step_write_previous_fstab(RunState& rs) {
  const std::string path = FstabPath(rs);
  bool ok = false;
  if (rs.stashed_fstab == nullptr)
    suvel_log_msg("%s(%d): no fstab data provided\n", "write_fstab", __LINE__);
  else
    ok = write_fstab(path.c_str(), rs.stashed_fstab);
  if (ok) return;
  FailStep(rs, 1038, ContextError(rs), "failed to write fstab failed");
  rs.rv = -1;
}

void step_converted_modify_fstab(RunState& rs) {
  if (converted_from_hfs) {
    const std::string path = FstabPath(rs);
    char baseband[kDeviceNodeBuffer] = {};
    int extra = 0;
    auto nodes =
        orv::yk::adopt(YkArrayCreateMutable(kYkAllocatorDefault, 1, &kYkTypeArrayCallBacks));
    auto points =
        orv::yk::adopt(YkArrayCreateMutable(kYkAllocatorDefault, 1, &kYkTypeArrayCallBacks));
    if (nodes && points &&
        tolvar_get_baseband_data_partition_device_node(baseband, sizeof baseband)) {
      YkArrayAppendValue(nodes.get(), orv::yk::str(baseband).get());
      YkArrayAppendValue(points.get(), orv::yk::str(kBasebandDataMountPoint).get());
      extra = 1;
    }
    YkErrorRef e = nullptr;
    const bool ok = tolvar_update_fstab_with_additional_devnodes(
        path.c_str(), system_device_node_path, data_device_node_path, nodes.get(), points.get(),
        extra, 0, &e);
    if (e != nullptr) YkRelease(e);
    if (!ok) {
      FailStep(rs, 1038, ContextError(rs), "failed to modify fstab");
      rs.rv = -1;
    }
  }
  if (rs.status == 0) StepTracePoint(rs, kTraceFstabModified);
}

void step_write_sigpass(RunState& rs) {
  if (rs.ticket_updated && !tolvar_ticket_write(kTicketRoot, ContextErrorSlot(rs))) {
    FailStep(rs, 1039, ContextError(rs), "failed to write sigpass");
    rs.rv = -1;
    return;
  }
  StepTracePoint(rs, kTraceSigpassWritten);
}

}  // namespace suvel
