// The factory-data migration over the Kwelm library: everything is checked and read before
// the system volume is touched, and the directory is swapped by renames.
#include "update/plugin/support/factory_data.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/filecopy/filecopy.h"
#include "platform/kwelm/kwelm.h"
#include "platform/plist/yk_ref.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/personalized.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace suvel {
namespace {

using orv::yk::adopt;

constexpr size_t kPathMax = 1024;
constexpr char kFactoryDataDir[] = "/System/Library/Caches/com.tavix.factorydata";
constexpr char kNewSuffix[] = ".suvel-new";
constexpr char kOldSuffix[] = ".suvel-old";
// Nesting of the prepared store that the copy follows.
constexpr int kMaxDepth = 32;

std::atomic<bool> g_fail_copy{false};

constexpr uint32_t Tag(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint8_t(s[3]);
}

YkErrorRef Error(suvel_update_context* ctx, int code, YkErrorRef underlying, const char* text) {
  return _create_error_internal(kYkErrorDomainZupkit, code, underlying,
                                ctx ? ctx->target_update : nullptr, "%s", text);
}

bool Exists(const std::string& device_path, struct stat* st = nullptr) {
  struct stat s;
  return lstat(orv::path(device_path).c_str(), st ? st : &s) == 0;
}

// Removes a tree (device path); 0 or an errno (ENOENT when there was nothing).
int RemoveTree(const std::string& device_path, int depth = 0) {
  const std::string host = orv::path(device_path);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return unlink(host.c_str()) == 0 ? 0 : errno;
  if (depth > kMaxDepth) return ELOOP;
  DIR* d = opendir(host.c_str());
  if (d == nullptr) return errno;
  int rc = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    int r = RemoveTree(device_path + "/" + e->d_name, depth + 1);
    if (r != 0 && r != ENOENT && rc == 0) rc = r;
  }
  closedir(d);
  if (rc == 0 && rmdir(host.c_str()) != 0) rc = errno;
  return rc;
}

// Copies a tree with data and file status (device paths); 0 or an errno.
int CopyTree(const std::string& from, const std::string& to, int depth, int* files) {
  const std::string hfrom = orv::path(from), hto = orv::path(to);
  struct stat st;
  if (lstat(hfrom.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    char target[kPathMax + 1];
    ssize_t n = readlink(hfrom.c_str(), target, kPathMax);
    if (n < 0) return errno;
    target[n] = '\0';
    return symlink(target, hto.c_str()) == 0 ? 0 : errno;
  }
  if (S_ISREG(st.st_mode)) {
    if (g_fail_copy.load() && *files >= 1) return EIO;
    (*files)++;
    return orv_copyfile(from.c_str(), to.c_str(), ORV_COPYFILE_DATA | ORV_COPYFILE_STAT) == 0
               ? 0
               : errno;
  }
  if (!S_ISDIR(st.st_mode)) return 0;  // sockets, devices: not part of a store
  if (depth > kMaxDepth) return ELOOP;
  if (mkdir(hto.c_str(), 0700) != 0) return errno;
  DIR* d = opendir(hfrom.c_str());
  if (d == nullptr) return errno;
  int rc = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    rc = CopyTree(from + "/" + e->d_name, to + "/" + e->d_name, depth + 1, files);
    if (rc != 0) break;
  }
  closedir(d);
  if (rc != 0) return rc;
  // The directory's own status last, once nothing more is written into it.
  if (lchown(hto.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return errno;
  if (chmod(hto.c_str(), st.st_mode & 07777) != 0) return errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (utimensat(AT_FDCWD, hto.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

int SyncDirectory(const std::string& device_path) {
  int fd = orv_open(device_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

// A run cut between the two renames left the old directory aside: put it back.
void RecoverInterruptedSwap(const std::string& dir) {
  const std::string old = dir + kOldSuffix;
  if (Exists(dir) || !Exists(old)) return;
  if (rename(orv::path(old).c_str(), orv::path(dir).c_str()) == 0)
    suvel_log_msg("%s(%d): restored %s from an interrupted migration\n", __func__, __LINE__,
                  dir.c_str());
}

std::string Parent(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
}

// Puts a copy of `store` at `dir`; NULL or an error (the old directory is then as it was).
YkErrorRef ReplaceDirectory(suvel_update_context* ctx, const std::string& store,
                            const std::string& dir) {
  const std::string fresh = dir + kNewSuffix, old = dir + kOldSuffix;
  char text[3 * kPathMax];
  RecoverInterruptedSwap(dir);
  int rc = RemoveTree(fresh);
  if (rc != 0 && rc != ENOENT) {
    snprintf(text, sizeof text, "Failed to removefile(3) path %s: %s", fresh.c_str(), strerror(rc));
    return Error(ctx, 13, nullptr, text);
  }
  int files = 0;
  rc = CopyTree(store, fresh, 0, &files);
  if (rc == 0) rc = SyncDirectory(fresh);
  if (rc != 0) {
    snprintf(text, sizeof text, "Failed to copyfile(3) from path %s to %s: %s", store.c_str(),
             dir.c_str(), strerror(rc));
    RemoveTree(fresh);
    return Error(ctx, 13, nullptr, text);
  }
  const bool had_old = Exists(dir);
  if (had_old) {
    RemoveTree(old);
    if (rename(orv::path(dir).c_str(), orv::path(old).c_str()) != 0) rc = errno;
  }
  if (rc == 0 && rename(orv::path(fresh).c_str(), orv::path(dir).c_str()) != 0) {
    rc = errno;
    if (had_old) rename(orv::path(old).c_str(), orv::path(dir).c_str());
  }
  if (rc != 0) {
    snprintf(text, sizeof text, "Failed to copyfile(3) from path %s to %s: %s", store.c_str(),
             dir.c_str(), strerror(rc));
    RemoveTree(fresh);
    return Error(ctx, 13, nullptr, text);
  }
  SyncDirectory(Parent(dir));
  if (had_old) {
    rc = RemoveTree(old);
    if (rc != 0 && rc != ENOENT) {
      // Recorded, not fatal: the new data is in place.
      snprintf(text, sizeof text, "Failed to removefile(3) path %s: %s", old.c_str(), strerror(rc));
      YkErrorRef e = Error(ctx, 13, nullptr, text);
      suvel_store_failure_info(e);
      YkRelease(e);
    }
  }
  return nullptr;
}

}  // namespace

void FailFactoryDataCopyForTest(bool fail) { g_fail_copy.store(fail); }

}  // namespace suvel

extern "C" void kwelm_log_handler(const char* message) {
  suvel_log_msg("%s\n\n", message != nullptr ? message : "");
}

extern "C" bool kwelm_is_supported(void) {
  KxKwelmLogSetHandler(kwelm_log_handler);
  YkArrayRef entries = KxKwelmSealingMapGetEntriesForDevice();
  if (entries == nullptr) return false;
  YkRelease(entries);
  return true;
}

extern "C" YkErrorRef copy_temp_data_store_path(suvel_update_context* ctx, char** path,
                                                YkURLRef* url) {
  using orv::yk::adopt;
  using suvel::Error;
  const char* scratch = ctx != nullptr ? ctx->scratch_path : "";
  auto base = adopt(YkURLCreateFromFileSystemRepresentation(
      kYkAllocatorDefault, reinterpret_cast<const uint8_t*>(scratch),
      static_cast<YkIndex>(strlen(scratch)), true));
  if (!base || scratch[0] == '\0') return Error(ctx, 7, nullptr, "failed to create scratch URL");
  auto store = adopt(YkURLCreateCopyAppendingPathComponent(
      kYkAllocatorDefault, base.get(), YKSTR("temporary_kwelm_data_store"), true));
  if (!store) return Error(ctx, 7, nullptr, "Failed to create temporary Kwelm data store URL");
  uint8_t buf[suvel::kPathMax + 1];
  if (!YkURLGetFileSystemRepresentation(store.get(), true, buf, suvel::kPathMax))
    return Error(ctx, 7, nullptr, "Failed to get path from URL");
  if (path != nullptr) {
    *path = strdup(reinterpret_cast<const char*>(buf));
    if (*path == nullptr) return Error(ctx, 7, nullptr, "Failed to get path from URL");
  }
  if (url != nullptr) *url = store.release();
  return nullptr;
}

extern "C" YkErrorRef migrate_kwelm_data(suvel_update_context* ctx, const char* system_root,
                                         YkDataRef ticket) {
  using namespace suvel;
  using orv::yk::adopt;
  if (!kwelm_is_supported()) {
    suvel_log_msg("Kwelm is not supported.\n");
    return nullptr;
  }
  if (ticket == nullptr) return Error(ctx, 13, nullptr, "No Sigpass provided");
  char* store_c = nullptr;
  if (YkErrorRef e = copy_temp_data_store_path(ctx, &store_c, nullptr)) return e;
  std::string store = store_c;
  free(store_c);
  while (store.size() > 1 && store.back() == '/') store.pop_back();

  if (system_root == nullptr) return Error(ctx, 7, nullptr, "Failed to construct data store path");
  const std::string dir = std::string(system_root) + kFactoryDataDir;
  if (dir.size() > kPathMax) return Error(ctx, 7, nullptr, "Failed to get path to data store");
  auto dir_url = adopt(YkURLCreateFromFileSystemRepresentation(
      kYkAllocatorDefault, reinterpret_cast<const uint8_t*>(dir.c_str()),
      static_cast<YkIndex>(dir.size()), true));
  if (!dir_url) return Error(ctx, 7, nullptr, "Failed to construct data store URL");

  // Everything the store needs is read first: a missing piece leaves the old data in place.
  std::string trust_path = std::string(ctx ? ctx->scratch_path : "");
  while (trust_path.size() > 1 && trust_path.back() == '/') trust_path.pop_back();
  trust_path += "/trustobject";
  auto trust_str = orv::yk::str(trust_path);
  if (!trust_str) return Error(ctx, 7, nullptr, "Could not create trust object path");
  auto trust = adopt(load_data_from_path(trust_str.get()));
  if (!trust) {
    return _create_error_internal(kYkErrorDomainZupkit, 13, nullptr,
                                  ctx ? ctx->target_update : nullptr,
                                  "Failed to load trust object from %s", trust_path.c_str());
  }
  auto digest = adopt(copy_data_object_property(ticket, Tag("rfta"), Tag("DGST")));
  if (!digest) return Error(ctx, 13, nullptr, "Could not get trust object digest from Sigpass");

  char text[2 * kPathMax];
  if (mkparentdir(dir.c_str(), 0755) != 0) {
    snprintf(text, sizeof text, "Failed to create path %s: %s", dir.c_str(), strerror(errno));
    return Error(ctx, 13, nullptr, text);
  }
  if (YkErrorRef e = ReplaceDirectory(ctx, store, dir)) return e;

  auto options = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 7, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  if (!options) return Error(ctx, 13, nullptr, "Failed to create data store options");
  YkDictionarySetValue(options.get(), YKSTR("DataStore"), YKSTR("Local"));
  YkDictionarySetValue(options.get(), YKSTR("DataDirectory"), dir_url.get());
  YkDictionarySetValue(options.get(), YKSTR("TrustObject"), trust.get());
  YkDictionarySetValue(options.get(), YKSTR("TrustObjectDigest"), digest.get());
  YkDictionarySetValue(options.get(), YKSTR("Sigpass"), ticket);
  YkDictionarySetValue(options.get(), YKSTR("StripVessa"), kYkBooleanFalse);
  YkDictionarySetValue(options.get(), YKSTR("AllowIncompleteData"), kYkBooleanTrue);

  YkErrorRef lib = nullptr;
  KxKwelmRef kw = KxKwelmCreateWithOptions(options.get(), &lib);
  if (kw == nullptr) {
    YkErrorRef e = Error(ctx, 13, lib, "Failed to create data store");
    if (lib != nullptr) YkRelease(lib);
    return e;
  }
  YkErrorRef out = nullptr;
  if (!KxKwelmSealingMapVerifySealing(kw, &lib)) {
    out = Error(ctx, 13, lib, "Kwelm data in system partition did not verify");
  } else {
    KxKwelmSetOption(kw, YKSTR("SignData"), kYkBooleanFalse);
    if (!KxKwelmDataPut(kw, YKSTR("trustobject"), YKSTR("current"), trust.get(), &lib))
      out = Error(ctx, 13, lib, "Failed to store trust object in data store");
  }
  KxKwelmRelease(kw);
  if (lib != nullptr) YkRelease(lib);
  return out;
}
