// copy_files_in_set: the copier runs with the plug-in's hooks and callbacks; the copy
// context rides along as the copier's user data.
#include "update/plugin/support/qit_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/fileflags/fileflags.h"
#include "platform/plist/yk_ref.h"
#include "update/plugin/platform/fs_compression.h"
#include "update/plugin/platform/qit.h"
#include "update/plugin/platform/qit_copier.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace {

using suvel::Logf;

constexpr int kProtectionClass = 4;
constexpr uint8_t kFileInfoMagic = 0xF1;
constexpr size_t kQitPathMax = 1024;

std::atomic<uint64_t> g_successful_compressions{0};
std::atomic<uint64_t> g_failed_compressions{0};

struct CopyContext {
  suvel_update_context* ctx;
  YkTypeRef set;
  const char* label;
  QITQitRef qit;
  const char* destination;
  uint64_t bytes_reported;
  uint64_t report_time;
  CompressionQueueRef queue;
};

[[noreturn]] void Stop(const char* text) {
  Logf("Assertion failed: (%s)\n", text);
  abort();
}

bool IsSet(YkTypeRef v) { return v != nullptr && YkGetTypeID(v) == YkSetGetTypeID(); }
bool IsArray(YkTypeRef v) { return v != nullptr && YkGetTypeID(v) == YkArrayGetTypeID(); }

CopyContext* Ctx(QITCopierRef copier) {
  return static_cast<CopyContext*>(QITCopierUserData(copier));
}

// The free bytes of a mounted volume, or -1.
int64_t AvailableBytesOnMount(const char* mount) {
  struct statvfs sv;
  if (statvfs(orv::path(mount).c_str(), &sv) != 0) return -1;
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

void qit_fatal_error_handler(QITCopierRef, const char* message) {
  Logf("%s(%d): %s\n", __func__, __LINE__, message);
}

void qit_fatal_file_error_handler(QITCopierRef, const char* path, int error) {
  Logf("%s(%d): %s: %s\n", __func__, __LINE__, path, strerror(error));
}

int copy_started_handler(QITCopierRef copier, const char* path, int kind) {
  if (kind != 1) return 0;
  CopyContext* c = Ctx(copier);
  bool member = false;
  if (IsSet(c->set)) {
    auto s = orv::yk::str(path);
    member = s && YkSetContainsValue(static_cast<YkSetRef>(c->set), s.get());
  } else if (IsArray(c->set)) {
    member = is_on_list(path, static_cast<YkArrayRef>(c->set));
  } else {
    Stop("YkTypeIsArray(copy_ctx->set)");
  }
  if (!member) return 1;
  report_progress(c->ctx, 0, 0, 0);
  c->bytes_reported = 0;
  measure_time_start(&c->report_time);
  return 0;
}

void copy_update_handler(QITCopierRef copier, const char*, uint64_t copied) {
  CopyContext* c = Ctx(copier);
  if (c->ctx->flags & SUVEL_FLAG_CALCULATING) return;
  uint64_t delta = copied >= c->bytes_reported ? copied - c->bytes_reported : 0;
  uint64_t elapsed = measure_time_elapsed(c->report_time);
  report_progress(c->ctx, 0, static_cast<uint32_t>(delta < UINT32_MAX ? delta : UINT32_MAX),
                  static_cast<int32_t>(elapsed < INT32_MAX ? elapsed : INT32_MAX));
  c->bytes_reported = copied;
  measure_time_start(&c->report_time);
}

// Counts one compression attempt and logs the tallies every thousandth.
void CountCompression(bool success) {
  uint64_t ok = success ? ++g_successful_compressions : g_successful_compressions.load();
  uint64_t failed = success ? g_failed_compressions.load() : ++g_failed_compressions;
  if ((ok + failed) % SUVEL_COMPRESSION_STATUS_EVERY != 0) return;
  int64_t free_bytes = AvailableBytesOnMount("/mnt1");
  if (free_bytes < 0) {
    Logf("%s(%d): Failed to get system partitions free byte count\n", "copy_finished_handler",
         __LINE__);
    free_bytes = 0;
  }
  Logf("%s(%d): Compression Status -- Successful:%llu Failed:%llu, Free-Space:%llu bytes\n",
       "copy_finished_handler", __LINE__, static_cast<unsigned long long>(ok),
       static_cast<unsigned long long>(failed), static_cast<unsigned long long>(free_bytes));
}

void copy_finished_handler(QITCopierRef copier, const char* path) {
  CopyContext* c = Ctx(copier);
  std::string dest = c->destination;
  size_t root_length = dest.size();
  if (!dest.empty() && dest.back() == '/') dest += strlen(path) > 2 ? path + 2 : "";
  if (dest.size() > SUVEL_QIT_DEST_MAX || root_length > SUVEL_QIT_DEST_MAX) {
    Logf("%s(%d): destination of %s is longer than %d bytes; its attributes are not applied\n",
         __func__, __LINE__, path, SUVEL_QIT_DEST_MAX);
    return;
  }
  mode_t mode = 0755;
  uid_t owner = 0;
  gid_t group = 0;
  bool compress = false;
  QITFSObjectRef o = QITQitGetFSObjectAtPath(c->qit, path);
  if (o != nullptr) {
    mode = QITFSObjectMode(o);
    owner = QITFSObjectUserID(o);
    group = QITFSObjectGroupID(o);
    const uint8_t* opaque = static_cast<const uint8_t*>(QITFSObjectOpaqueData(o));
    size_t size = QITFSObjectOpaqueDataSize(o);
    if (opaque == nullptr || size < sizeof(file_info_t) || opaque[0] != kFileInfoMagic) {
      Logf("%s(%d): Missing file_info_t or bad magic from opaque data for file: %s\n", __func__,
           __LINE__, path);
    } else {
      file_info_t info;
      memcpy(&info, opaque, sizeof info);
      compress = isFileInfoFlagSet(&info, 1) != 0;
    }
    QITFSObjectFree(o);
  }
  std::string host = orv::path(dest);
  struct stat st;
  bool link = lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  // The owner first: changing it clears the set-id bits the mode may carry.
  if (fchownat(AT_FDCWD, host.c_str(), owner, group, AT_SYMLINK_NOFOLLOW) == -1) {
    int e = errno;
    Logf("%s(%d): chown(\"%s\", %d, %d) -> %d (%s)\n", __func__, __LINE__, dest.c_str(),
         static_cast<int>(owner), static_cast<int>(group), -1, strerror(e));
  }
  // A link's own mode cannot be changed on Linux, and chmod would reach its target.
  if (!link && chmod(host.c_str(), mode & 07777) == -1) {
    int e = errno;
    Logf("%s(%d): chmod(\"%s\", 0%o) -> %d (%s)\n", __func__, __LINE__, dest.c_str(),
         static_cast<unsigned>(mode & 07777), -1, strerror(e));
  }
  if (!compress) return;
  int r = hfs_compress_file(dest.c_str(), c->queue);
  if (r != 1) Logf("%s(%d): Failed to compress file: %s\n", __func__, __LINE__, dest.c_str());
  CountCompression(r == 1);
}

int copy_conflict_handler(QITCopierRef, const char* path) {
  Logf("%s(%d): warning: %s already exists\n", __func__, __LINE__, path);
  return 0;
}

int copy_file_error_handler(QITCopierRef copier, const char* path, int error) {
  CopyContext* c = Ctx(copier);
  if (c->ctx->perrorinfo == nullptr) return 0;
  int code = orv_from_errno(error);
  auto text = orv::yk::str(std::string("file error: ") + path + " (" + std::to_string(code) +
                           ") - " + orv_strerror(code) + "\n");
  auto info = orv::yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks));
  if (text && info) YkDictionarySetValue(info.get(), kYkErrorDescriptionKey, text.get());
  YkErrorRef e = YkErrorCreate(kYkAllocatorDefault, kYkErrorDomainPOSIX, code, info.get());
  if (e == nullptr) return 0;
  if (*c->ctx->perrorinfo != nullptr) YkRelease(*c->ctx->perrorinfo);
  *c->ctx->perrorinfo = e;
  return 0;
}

}  // namespace

namespace suvel {

uint64_t TotalSuccessfulFileCompressions() { return g_successful_compressions.load(); }
uint64_t TotalFailedFileCompressions() { return g_failed_compressions.load(); }

int QitOpen(void*, const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags, mode);
  if (fd < 0) return -1;
  orv_set_protection_class(fd, kProtectionClass);
  if ((flags & O_CREAT) && orv_set_static_content(fd, 1) != 0) {
    int e = errno;
    Logf("%s(%d): %s: fcntl failed - %d (%s)\n", "_open", __LINE__, "_open", e, strerror(e));
  }
  return fd;
}

ssize_t QitRead(void*, int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }

int QitClose(void*, int fd) { return ::close(fd); }

}  // namespace suvel

extern "C" bool copy_files_in_set(suvel_update_context* ctx, const char* source,
                                  const char* destination, YkTypeRef set, const char* label) {
  if (!IsSet(set) && !IsArray(set)) Stop("YkTypeIsSet(set) || YkTypeIsArray(set)");
  long count = IsSet(set) ? static_cast<long>(YkSetGetCount(static_cast<YkSetRef>(set)))
                          : static_cast<long>(YkArrayGetCount(static_cast<YkArrayRef>(set)));
  Logf("%s(%d): Copying %ld %s file%s...\n", __func__, __LINE__, count, label ? label : "",
       count == 1 ? "" : "s");
  if (count == 0) return true;

  char qit_path[kQitPathMax + 1];
  int n = snprintf(qit_path, sizeof qit_path, "%spost.qit", ctx->package_path);
  QITQitRef qit = nullptr;
  if (n > 0 && static_cast<size_t>(n) <= kQitPathMax) qit = QITQitOpen(qit_path, 0);
  if (qit == nullptr) {
    int e = n > 0 && static_cast<size_t>(n) <= kQitPathMax ? errno : ENAMETOOLONG;
    Logf("%s(%d): unable to open '%s': %s", "open_package_post_qit", __LINE__, qit_path,
         strerror(e ? e : ENOENT));
    return false;
  }
  QitSysRef sys = nullptr;
  if (QitSys_init(&sys, ctx) != 0) {
    Logf("%s(%d): Could not init QitSys object\n", __func__, __LINE__);
    QITQitFree(qit);
    return false;
  }
  QitSys_set_open(sys, suvel::QitOpen);
  QitSys_set_read(sys, suvel::QitRead);
  QitSys_set_close(sys, suvel::QitClose);
  QITCopierRef copier = QITCopierNewWithSys(sys);
  if (copier == nullptr) {
    Logf("%s(%d): Could not create QITCopier\n", __func__, __LINE__);
    QitSys_free(sys);
    QITQitFree(qit);
    return false;
  }
  QITCopierSetFatalErrorHandler(copier, qit_fatal_error_handler);
  QITCopierSetFatalFileErrorHandler(copier, qit_fatal_file_error_handler);
  CopyContext copy{ctx, set, label, qit, destination, 0, 0, nullptr};
  copy.queue = CreateCompressionQueue(nullptr, nullptr, nullptr, nullptr);
  QITCopierSetUserData(copier, &copy);
  QITCopierSetCopyFileStartedHandler(copier, copy_started_handler);
  QITCopierSetCopyFileUpdateHandler(copier, copy_update_handler);
  QITCopierSetCopyFileFinishedHandler(copier, copy_finished_handler);
  QITCopierSetFileConflictErrorHandler(copier, copy_conflict_handler);
  QITCopierSetFileErrorHandler(copier, copy_file_error_handler);
  int rc = QITCopierCopy(copier, source, destination);
  if (copy.queue != nullptr) FinishCompressionAndCleanUp(copy.queue);
  QITCopierFree(copier);
  QitSys_free(sys);
  QITQitFree(qit);
  if (rc != 0) {
    Logf("%s(%d): QITCopierCopy failed\n", __func__, __LINE__);
    return false;
  }
  return true;
}
