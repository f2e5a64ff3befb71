// The platform layer beneath the file functions: URLs to paths, and the system calls.
// Paths taken from URLs are device paths; inside a device directory they are resolved
// there before any system call.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/base/sysroot.h"
#include "restore/support/kxsupport/kxsupport.h"

namespace {
constexpr size_t kPathMax = 1024;
constexpr size_t kHostNameMax = 256;
constexpr size_t kSysctlText = 32;
// Deepest directory tree the recursive removal descends into.
constexpr int kMaxRemoveDepth = 256;

// The URL's device path into buf (kPathMax bytes); false when it does not fit or convert.
bool url_path(YkURLRef url, char* buf) {
  if (!url || YkGetTypeID(url) != YkURLGetTypeID()) return false;
  return YkURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(buf), kPathMax);
}

std::string host(const char* device_path) { return orv::path(device_path); }

void fatal(const char* expr) {
  fprintf(stderr, "assertion failed: %s (KxSupportPlatform)\n", expr);
  abort();
}

std::once_flag g_once;
YkURLRef g_temp_dir_url = nullptr;
YkStringRef g_platform_info = nullptr;

// The kernel's version text and the machine name, as the system controls give them.
std::string read_control(const char* file, size_t max) {
  std::string value;
  FILE* f = fopen(file, "r");
  if (f) {
    char buf[kSysctlText];
    if (fgets(buf, static_cast<int>(max), f)) {
      buf[strcspn(buf, "\n")] = 0;
      value = buf;
    }
    fclose(f);
  }
  return value;
}

void _KxSupportPlatformTempDirURLInitialize() {
  g_temp_dir_url =
      YkURLCreateWithFileSystemPath(kYkAllocatorDefault, YKSTR("/tmp"), kYkURLPOSIXPathStyle, true);
  if (!g_temp_dir_url) fatal("_tempDirURL != NULL");
  std::string version = read_control("/proc/sys/kernel/version", kSysctlText);
  struct utsname u;
  std::string machine;
  if (uname(&u) == 0) machine.assign(u.machine, strnlen(u.machine, kSysctlText - 1));
  if (version.empty()) version = "???";
  if (machine.empty()) machine = "???";
  g_platform_info = YkStringCreateWithCFormat("dask/%s/%s", version.c_str(), machine.c_str());
}

int remove_directory_contents(const std::string& host_dir, int depth) {
  if (depth > kMaxRemoveDepth) return ELOOP;
  DIR* dir = opendir(host_dir.c_str());
  if (!dir) return errno;
  int err = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    char child[kPathMax * 4];
    snprintf(child, sizeof child, "%s%c%s", host_dir.c_str(), '/', entry->d_name);
    struct stat st;
    if (lstat(child, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      err = remove_directory_contents(child, depth + 1);
      if (err == 0 && rmdir(child) != 0) err = errno;
    } else if (unlink(child) != 0) {
      err = errno;
    }
    if (err) break;
  }
  closedir(dir);
  return err;
}
}  // namespace

extern "C" {

const int kKxSupportURLPathStyle = 0;

int KxSupportPlatformFileURLExists(YkURLRef url, bool* out_exists) {
  if (!url || !out_exists) return kKxSupportMissingArgument;
  char path[kPathMax];
  if (!url_path(url, path)) return kKxSupportConversionFailed;
  struct stat st;
  *out_exists = stat(host(path).c_str(), &st) == 0;
  return 0;
}

int KxSupportPlatformMakeDirectoryForURL(YkURLRef url) {
  static const char kFn[] = "KxSupportPlatformMakeDirectoryForURL";
  char path[kPathMax];
  if (!url_path(url, path)) return kKxSupportConversionFailed;
  if (!YkURLHasDirectoryPath(url)) {
    char* slash = strrchr(path, '/');
    if (slash) *slash = 0;
  }
  char prefix[kPathMax] = "";
  char* save = nullptr;
  for (char* part = strtok_r(path, "/", &save); part; part = strtok_r(nullptr, "/", &save)) {
    char next[kPathMax];
    if (snprintf(next, sizeof next, "%s%c%s", prefix, '/', part) >= static_cast<int>(sizeof next))
      return kKxSupportConversionFailed;
    memcpy(prefix, next, sizeof prefix);
    std::string h = host(prefix);
    struct stat st;
    if (stat(h.c_str(), &st) == 0) continue;
    if (errno != ENOENT) {
      KxSupportLogInternal(3, kFn, "Could not stat (%s)", strerror(errno));
      KxSupportLogInternal(7, kFn, "%s", prefix);
      return kKxSupportIOFailed;
    }
    if (mkdir(h.c_str(), 0755) != 0 && errno != EEXIST) {
      KxSupportLogInternal(3, kFn, "Could not mkdir (%s)", strerror(errno));
      KxSupportLogInternal(7, kFn, "%s", prefix);
      return kKxSupportIOFailed;
    }
  }
  return 0;
}

int KxSupportPlatformRemoveFile(YkURLRef url) {
  static const char kFn[] = "KxSupportPlatformRemoveFile";
  char path[kPathMax];
  if (!url_path(url, path)) return kKxSupportConversionFailed;
  if (unlink(host(path).c_str()) != 0) {
    KxSupportLogInternal(3, kFn, "failed to file: %s", strerror(errno));
    KxSupportLogInternal(7, kFn, "url=%@, path=%s", url, path);
    return kKxSupportIOFailed;
  }
  return 0;
}

int KxSupportPlatformRemoveDirectory(YkURLRef url) {
  static const char kFn[] = "KxSupportPlatformRemoveDirectory";
  char path[kPathMax];
  if (!url_path(url, path)) return kKxSupportConversionFailed;
  std::string h = host(path);
  int err = remove_directory_contents(h, 0);
  if (err == 0 && rmdir(h.c_str()) != 0) err = errno;
  if (err != 0) {
    KxSupportLogInternal(3, kFn, "failed to remove directory: %s", strerror(err));
    KxSupportLogInternal(7, kFn, "url=%@, path=%s", url, path);
    return kKxSupportIOFailed;
  }
  return 0;
}

int KxSupportPlatformCopyURLToNewTempDirectory(YkAllocatorRef alloc, const char* name_template,
                                               YkURLRef* out_url) {
  static const char kFn[] = "KxSupportPlatformCopyURLToNewTempDirectory";
  if (!name_template || !out_url) return kKxSupportMissingArgument;
  char device_path[kPathMax];
  if (snprintf(device_path, sizeof device_path, "/tmp/%s", name_template) >=
          static_cast<int>(sizeof device_path) ||
      strchr(name_template, '/')) {
    KxSupportLogInternal(3, kFn, "failed to create tmp dir: %s", strerror(EINVAL));
    KxSupportLogInternal(8, kFn, "tmp dir template: %s", device_path);
    return kKxSupportIOFailed;
  }
  std::string h = host(device_path);
  std::string root = host("/tmp");
  mkdir(root.c_str(), 01777);
  if (!mkdtemp(h.data())) {
    KxSupportLogInternal(3, kFn, "failed to create tmp dir: %s", strerror(errno));
    KxSupportLogInternal(8, kFn, "tmp dir template: %s", device_path);
    return kKxSupportIOFailed;
  }
  // The unique name mkdtemp chose is the tail of the host path.
  size_t tail = strlen(device_path) - strlen(name_template);
  memcpy(device_path + tail, h.c_str() + h.size() - strlen(name_template), strlen(name_template));
  YkURLRef url = YkURLCreateFromFileSystemRepresentation(
      alloc, reinterpret_cast<const uint8_t*>(device_path), strlen(device_path), true);
  if (!url) return kKxSupportAllocationFailed;
  *out_url = url;
  return 0;
}

int KxSupportPlatformCopyURLWithAppendedComponent(YkAllocatorRef alloc, YkURLRef url,
                                                  YkStringRef component, bool is_directory,
                                                  YkURLRef* out_url) {
  if (!url || YkGetTypeID(url) != YkURLGetTypeID() || !component || !out_url)
    return kKxSupportMissingArgument;
  YkURLRef r = YkURLCreateCopyAppendingPathComponent(alloc, url, component, is_directory);
  if (!r) return kKxSupportAllocationFailed;
  *out_url = r;
  return 0;
}

int KxSupportPlatformCopyURLWithAppendedExtension(YkAllocatorRef alloc, YkURLRef url,
                                                  YkStringRef extension, YkURLRef* out_url) {
  if (!out_url) return kKxSupportMissingArgument;
  YkURLRef r = YkURLCreateCopyAppendingPathExtension(alloc, url, extension);
  if (!r) return kKxSupportAllocationFailed;
  *out_url = r;
  return 0;
}

YkURLRef KxSupportPlatformGetURLForTempDirectoryRoot(void) {
  std::call_once(g_once, _KxSupportPlatformTempDirURLInitialize);
  return g_temp_dir_url;
}

int KxSupportPlatformCreateBufferFromNativeFilePath(uint8_t** out_buffer, size_t* out_length,
                                                    const char* path) {
  static const char kFn[] = "KxSupportPlatformCreateBufferFromNativeFilePath";
  if (!out_buffer || !out_length || !path) return kKxSupportMissingArgument;
  int fd = open(host(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    KxSupportLogInternal(3, kFn, "open failed: %s", strerror(errno));
    KxSupportLogInternal(7, kFn, "%s", path);
    return kKxSupportIOFailed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    KxSupportLogInternal(3, kFn, "fstat failed: %s", strerror(errno));
    KxSupportLogInternal(7, kFn, "%s", path);
    close(fd);
    return kKxSupportIOFailed;
  }
  size_t size = static_cast<size_t>(st.st_size);
  uint8_t* buffer = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (!buffer) {
    KxSupportLogInternal(3, kFn, "malloc(%d) failed: %s", static_cast<int>(size), strerror(errno));
    close(fd);
    return kKxSupportAllocationFailed;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that shrank under us is read as far as it goes; an error fails.
      if (n == 0) break;
      KxSupportLogInternal(3, kFn, "read failed: %s", strerror(errno));
      free(buffer);
      close(fd);
      return kKxSupportIOFailed;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  *out_buffer = buffer;
  *out_length = done;
  return 0;
}

int KxSupportPlatformCreateBufferFromUTF8FilePath(uint8_t** out_buffer, size_t* out_length,
                                                  const char* path) {
  return KxSupportPlatformCreateBufferFromNativeFilePath(out_buffer, out_length, path);
}

int KxSupportPlatformCreateDataFromFileURL(YkAllocatorRef alloc, YkDataRef* out_data,
                                           YkURLRef url) {
  if (!out_data) return kKxSupportMissingArgument;
  char path[kPathMax];
  if (!url_path(url, path)) return kKxSupportConversionFailed;
  uint8_t* buffer = nullptr;
  size_t length = 0;
  int rc = KxSupportPlatformCreateBufferFromNativeFilePath(&buffer, &length, path);
  if (rc != 0) return rc;
  YkDataRef data = YkDataCreateWithBytesNoCopy(alloc, buffer, static_cast<YkIndex>(length));
  if (!data) return kKxSupportAllocationFailed;
  *out_data = data;
  return 0;
}

int KxSupportPlatformWriteBufferToNativeFilePath(const void* buffer, size_t length,
                                                 const char* path) {
  static const char kFn[] = "KxSupportPlatformWriteBufferToNativeFilePath";
  if (!path || (!buffer && length)) return kKxSupportMissingArgument;
  std::string h = host(path);
  int fd = open(h.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    KxSupportLogInternal(3, kFn, "failed to open file for writing: %s", strerror(errno));
    KxSupportLogInternal(7, kFn, "path: %s", path);
    return kKxSupportIOFailed;
  }
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      close(fd);
      unlink(h.c_str());
      KxSupportLogInternal(3, kFn, "failed to open file for writing: %s", strerror(err));
      KxSupportLogInternal(7, kFn, "path: %s", path);
      return kKxSupportIOFailed;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(h.c_str());
    KxSupportLogInternal(3, kFn, "failed to open file for writing: %s", strerror(err));
    KxSupportLogInternal(7, kFn, "path: %s", path);
    return kKxSupportIOFailed;
  }
  return 0;
}

int KxSupportPlatformWriteBufferToUTF8FilePath(const void* buffer, size_t length,
                                               const char* path) {
  return KxSupportPlatformWriteBufferToNativeFilePath(buffer, length, path);
}

int KxSupportPlatformWriteDataToFileURL(YkDataRef data, YkURLRef url) {
  if (!data) return kKxSupportMissingArgument;
  char path[kPathMax];
  if (!url_path(url, path)) return kKxSupportConversionFailed;
  return KxSupportPlatformWriteBufferToNativeFilePath(
      YkDataGetBytePtr(data), static_cast<size_t>(YkDataGetLength(data)), path);
}

FILE* KxSupportPlatformOpenFileStreamWithURL(YkURLRef url, const char* mode) {
  static const char kFn[] = "KxSupportPlatformOpenFileStreamWithURL";
  if (!mode) return nullptr;
  char path[kPathMax];
  if (!url_path(url, path)) {
    KxSupportLogInternal(3, kFn, "failed to convert url to file system representation");
    KxSupportLogInternal(3, kFn, "%@", url);
    return nullptr;
  }
  return fopen(host(path).c_str(), mode);
}

int KxSupportPlatformMapFileIntoMemory(YkURLRef url, void** out_address, size_t* out_length) {
  static const char kFn[] = "KxSupportPlatformMapFileIntoMemory";
  if (!url) fatal("fileURL != NULL");
  if (!out_address) fatal("outMapping != NULL");
  if (!out_length) fatal("outLength != NULL");
  char path[kPathMax];
  if (!url_path(url, path)) return kKxSupportConversionFailed;
  int fd = open(host(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    KxSupportLogInternal(3, kFn, "failed to open file for reading: %s", strerror(errno));
    return kKxSupportIOFailed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    KxSupportLogInternal(3, kFn, "failed to stat file: %s", strerror(errno));
    close(fd);
    return kKxSupportIOFailed;
  }
  void* addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  int err = errno;
  close(fd);
  if (addr == MAP_FAILED) {
    KxSupportLogInternal(3, kFn, "failed to map file into memory: %s", strerror(err));
    return kKxSupportAllocationFailed;
  }
  *out_address = addr;
  *out_length = static_cast<size_t>(st.st_size);
  return 0;
}

int KxSupportPlatformUnmapMemory(void* address, size_t length) {
  if (munmap(address, length) != 0) {
    KxSupportLogInternal(3, "KxSupportPlatformUnmapMemory", "munmap() returned error: %s",
                         strerror(errno));
    return kKxSupportMissingArgument;
  }
  return 0;
}

int KxSupportPlatformCreateSoftLink(YkURLRef link, YkURLRef target) {
  static const char kFn[] = "KxSupportPlatformCreateSoftLink";
  char link_path[kPathMax], target_path[kPathMax];
  if (!url_path(link, link_path) || !url_path(target, target_path))
    return kKxSupportConversionFailed;
  // The link holds the target's host path, so that it resolves on this machine.
  if (symlink(host(target_path).c_str(), host(link_path).c_str()) != 0) {
    KxSupportLogInternal(3, kFn, "failed to create link: %s", strerror(errno));
    KxSupportLogInternal(7, kFn, "source path: %s; dest path: %s", link_path, target_path);
    return kKxSupportIOFailed;
  }
  return 0;
}

int KxSupportPlatformCopyLocalIPAddressString(YkAllocatorRef, YkStringRef* out_string) {
  static const char kFn[] = "KxSupportPlatformCopyLocalIPAddressString";
  if (!out_string) return kKxSupportMissingArgument;
  char name[kHostNameMax + 1] = {0};
  if (gethostname(name, kHostNameMax) != 0) {
    KxSupportLogInternal(3, kFn, "gethostname() failed: %s", strerror(errno));
    return kKxSupportOperationFailed;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0 || !res) {
    KxSupportLogInternal(3, kFn, "gethostbyname() failed: %s", gai_strerror(rc));
    if (res) freeaddrinfo(res);
    return kKxSupportOperationFailed;
  }
  char text[INET_ADDRSTRLEN];
  const auto* sin = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
  const char* ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  int err = errno;
  freeaddrinfo(res);
  if (!ok) {
    KxSupportLogInternal(3, kFn, "addr2ascii() failed: %s", strerror(err));
    return kKxSupportOperationFailed;
  }
  YkStringRef s = YkStringCreateWithCString(kYkAllocatorDefault, text, kYkStringEncodingASCII);
  if (!s) return kKxSupportConversionFailed;
  *out_string = s;
  return 0;
}

YkStringRef KxSupportPlatformGetPlatformInfoString(void) {
  std::call_once(g_once, _KxSupportPlatformTempDirURLInitialize);
  return g_platform_info;
}

YkStringRef KxSupportPlatformGetSimplePlatformInfoString(void) { return YKSTR("Pelor"); }

}  // extern "C"
