#include "update/plugin/support/utilities.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_log.h"

namespace {

constexpr size_t kPathMax = 1024;
constexpr size_t kOutputPiece = 1023;

// Reads the whole file at the host path, or nothing (bounded by SUVEL_MAX_FILE_LOAD).
bool ReadWhole(const std::string& host, std::vector<uint8_t>* out) {
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > SUVEL_MAX_FILE_LOAD) {
    close(fd);
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

YkPropertyListRef LoadPath(const char* path, YkOptionFlags mutability) {
  if (path == nullptr) return nullptr;
  YkStringRef s = YkStringCreateWithCString(kYkAllocatorDefault, path, kYkStringEncodingUTF8);
  if (s == nullptr) return nullptr;
  YkURLRef url = YkURLCreateWithFileSystemPath(kYkAllocatorDefault, s, kYkURLPOSIXPathStyle, false);
  YkRelease(s);
  if (url == nullptr) return nullptr;
  YkPropertyListRef p = load_plist_with_mutability_option(url, mutability);
  YkRelease(url);
  return p;
}

}  // namespace

extern "C" YkPropertyListRef load_plist_with_mutability_option(YkURLRef url,
                                                               YkOptionFlags mutability) {
  if (url == nullptr) return nullptr;
  uint8_t path[kPathMax + 1];
  if (!YkURLGetFileSystemRepresentation(url, true, path, sizeof path)) return nullptr;
  std::vector<uint8_t> bytes;
  if (!ReadWhole(orv::path(reinterpret_cast<const char*>(path)), &bytes)) return nullptr;
  return YkPropertyListCreateWithBytes(kYkAllocatorDefault, bytes.data(), bytes.size(), mutability,
                                       nullptr, nullptr);
}

extern "C" YkPropertyListRef load_dict(const char* path) {
  return LoadPath(path, kYkPropertyListImmutable);
}

extern "C" YkPropertyListRef load_mutable_dict(const char* path) {
  return LoadPath(path, kYkPropertyListMutableContainersAndLeaves);
}

extern "C" YkDataRef load_data_from_path(YkStringRef path) {
  if (path == nullptr) return nullptr;
  char buf[kPathMax + 1];
  if (!YkStringGetCString(path, buf, sizeof buf, kYkStringEncodingUTF8)) return nullptr;
  std::vector<uint8_t> bytes;
  if (!ReadWhole(orv::path(buf), &bytes)) return nullptr;
  return YkDataCreate(kYkAllocatorDefault, bytes.data(), static_cast<YkIndex>(bytes.size()));
}

extern "C" int store_dict(YkPropertyListRef plist, const char* path) {
  return store_dict_with_mode(plist, path, 0644);
}

extern "C" int store_dict_with_mode(YkPropertyListRef plist, const char* path, mode_t mode) {
  if (plist == nullptr || path == nullptr) return -1;
  const std::string host = orv::path(path);
  if (host.empty()) return -1;
  struct stat old;
  const mode_t use = stat(host.c_str(), &old) == 0 ? (old.st_mode & 07777) : mode;
  std::string tmp = host + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0 || fchmod(fd, use) != 0) {
    if (fd >= 0) {
      close(fd);
      unlink(tmp.c_str());
    }
    suvel::Logf("open\n");
    return -1;
  }
  YkDataRef data = YkPropertyListCreateData(kYkAllocatorDefault, plist,
                                            kYkPropertyListXMLFormat_v1_0, 0, nullptr);
  bool ok = data != nullptr;
  if (ok) {
    const size_t len = static_cast<size_t>(YkDataGetLength(data));
    ok = write(fd, YkDataGetBytePtr(data), len) == static_cast<ssize_t>(len);
    YkRelease(data);
  }
  if (!ok) {
    suvel::Logf("write\n");
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), host.c_str()) != 0) {
    suvel::Logf("write\n");
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

extern "C" YkTypeRef get_dictionary_item(YkDictionaryRef dict, ...) {
  if (orv::yk::as_dict(dict) == nullptr) return nullptr;
  va_list ap;
  va_start(ap, dict);
  YkTypeRef current = dict;
  for (YkTypeRef key = va_arg(ap, YkTypeRef); key != nullptr; key = va_arg(ap, YkTypeRef)) {
    if (orv::yk::as_string(key) == nullptr) {
      suvel::Logf("%s", orv::yk::format("%@: invalid key type\n", key).c_str());
      current = nullptr;
      break;
    }
    YkDictionaryRef d = orv::yk::as_dict(current);
    if (d == nullptr) {
      suvel::Logf("current dictionary pointer not a dictionary\n");
      current = nullptr;
      break;
    }
    current = YkDictionaryGetValue(d, key);
    if (current == nullptr) break;
  }
  va_end(ap);
  return current;
}

extern "C" int digest_file(const char* path, uint8_t digest[SUVEL_DIGEST_LENGTH],
                           uint64_t* read_time_us, int uncached) {
  int fd = orv_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = orv_errno();
    suvel::Logf("open \"%s\" failed\n", path);
    return err;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = orv_errno();
    suvel::Logf("fstat \"%s\" failed\n", path);
    close(fd);
    return err;
  }
  if (uncached == 1) {
    int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (rc != 0) {
      int err = orv_from_errno(rc);
      suvel::Logf("fcntl: could not set F_NOCACHE for %s: %s\n", path, orv_strerror(err));
      close(fd);
      return err;
    }
    suvel::Logf("opened %s with F_NOCACHE\n", path);
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[SUVEL_DIGEST_CHUNK]);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1) {
    close(fd);
    return ORV_ENOMEM;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t done = 0;
  while (done < size) {
    uint64_t start = 0;
    measure_time_start(&start);
    const size_t want =
        static_cast<size_t>(size - done < SUVEL_DIGEST_CHUNK ? size - done : SUVEL_DIGEST_CHUNK);
    ssize_t n = read(fd, buf.get(), want);
    if (read_time_us != nullptr) *read_time_us = measure_time_elapsed(start);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = orv_errno();
      suvel::Logf("read %lu of \"%s\" failed\n", static_cast<unsigned long>(want), path);
      close(fd);
      return err;
    }
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), buf.get(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  unsigned int len = SUVEL_DIGEST_LENGTH;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  close(fd);
  return 0;
}

extern "C" bool digest_is_equal(const uint8_t* a, const uint8_t* b) {
  return a != nullptr && b != nullptr && memcmp(a, b, SUVEL_DIGEST_LENGTH) == 0;
}

extern "C" int format_digest(const uint8_t* digest, char* buffer, size_t size) {
  if (digest == nullptr || buffer == nullptr || size < SUVEL_DIGEST_TEXT) return 0;
  for (int i = 0; i < SUVEL_DIGEST_LENGTH; i++) snprintf(buffer + 2 * i, 3, "%.2x", digest[i]);
  buffer[SUVEL_DIGEST_TEXT - 1] = '\0';
  return 1;
}

extern "C" int wex_execute_command_with_callback(const char* const* argv,
                                                 wex_output_callback_t callback, void* context) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  const char* program = argv[0];
  const std::string host = orv::path(program);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    suvel::Logf("pipe failed while preparing to execute %s: %s\n", program,
                orv_strerror(orv_errno()));
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    suvel::Logf("fork %s failed: %s\n", program, orv_strerror(orv_errno()));
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(1);
    if (dup2(fds[1], STDERR_FILENO) < 0) _exit(2);
    close(fds[0]);
    execv(host.c_str(), const_cast<char* const*>(argv));
    char msg[1200];
    int n = snprintf(msg, sizeof msg, "execv: %s: %s", program, strerror(errno));
    if (n > 0) {
      ssize_t w =
          write(STDERR_FILENO, msg, static_cast<size_t>(n) < sizeof msg ? n : sizeof msg - 1);
      (void)w;
    }
    _exit(1);
  }
  close(fds[1]);
  char piece[kOutputPiece + 1];
  for (;;) {
    ssize_t n = read(fds[0], piece, kOutputPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    piece[n] = '\0';
    if (callback != nullptr) callback(piece, static_cast<size_t>(n), context);
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  close(fds[0]);
  if (w < 0) {
    int err = orv_errno();
    suvel::Logf("waitpid failed for %s: %s\n", program, orv_strerror(err));
    return err;
  }
  if (WIFSTOPPED(status)) {
    suvel::Logf("%s was stopped by signal %d\n", program, WSTOPSIG(status));
    return -1;
  }
  if (WIFSIGNALED(status)) {
    suvel::Logf("%s was terminated by signal %d\n", program, WTERMSIG(status));
    return -1;
  }
  return WEXITSTATUS(status);
}

extern "C" int mkparentdir(const char* path, mode_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string p(path, strnlen(path, kPathMax));
  size_t i = p.empty() || p[0] != '/' ? 0 : 1;
  for (; i < p.size(); i++) {
    if (p[i] != '/') continue;
    const std::string prefix = p.substr(0, i);
    const std::string host = orv::path(prefix);
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
      if (mkdir(host.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}

extern "C" bool is_on_list(const char* path, YkArrayRef list) {
  if (path == nullptr || list == nullptr) return false;
  const char* p = strncmp(path, "./", 2) == 0 ? path + 1 : path;
  const std::string s(p);
  const bool dir = !s.empty() && s.back() == '/';
  const YkIndex n = YkArrayGetCount(list);
  for (YkIndex i = 0; i < n; i++) {
    YkStringRef e = orv::yk::as_string(YkArrayGetValueAtIndex(list, i));
    if (e == nullptr) continue;
    const std::string entry = orv::yk::utf8(e);
    if (s.compare(0, entry.size(), entry) == 0) return true;
    if (dir && entry.compare(0, s.size(), s) == 0) return true;
  }
  return false;
}

extern "C" YkMutableArrayRef copy_ignored_paths(void) {
  static const char* const kDefault[] = {
      "/private/var/",
      "/restore.log",
      "/System/Library/Caches/com.tavix.mirovexs/mirovex",
      "/private/etc/fstab",
      "/usr/local/standalone/firmware/Baseband/",
      "/usr/standalone/firmware/",
      "/System/Library/Caches/sigpass.der",
      "/.SedrinDepot/",
      "/System/Library/Caches/com.tavix.factorydata/",
  };
  YkMutableArrayRef out = YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks);
  if (out == nullptr) return nullptr;
  for (const char* e : kDefault) YkArrayAppendValue(out, YkStringMakeConstant(e));
  return out;
}

extern "C" int hfs_compress_file(const char* path, CompressionQueueRef queue) {
  if (queue != nullptr) return CompressFile(queue, path, nullptr);
  CompressionQueueRef q = CreateCompressionQueue(nullptr, nullptr, nullptr, nullptr);
  if (q == nullptr) {
    suvel::Logf("Failed to create compression queue to compress file.\n\n");
    return 0;
  }
  int r = CompressFile(q, path, nullptr);
  FinishCompressionAndCleanUp(q);
  return r;
}

extern "C" int isFileInfoFlagSet(const file_info_t* info, int) {
  if (info == nullptr) {
    suvel::Logf("Can't check file info flag on NULL info object\n");
    return 0;
  }
  return (info->flags & 1u) != 0;
}
