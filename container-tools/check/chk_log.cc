/*
 * Printed lines pass through chk_vprint, which clears the progress line, makes sure the log has
 * started, writes to standard error and then copies the text to the log. LogStart settles the
 * destination once, so a run logs either to the open stream or to the memory buffer and does not
 * switch midway. Both live in g_log, which ExitHandler finishes and releases. Because the handler
 * is registered when the log starts, a run that logs nothing leaves no stamps.
 */
#include "container-tools/check/chk_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "platform/base/progress.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"

namespace {

constexpr const char* kLogPath = "/var/log/velkverify.log";
constexpr size_t kLogBufferStep = 4096;

struct LogState {
  bool started = false;
  bool exit_handler_registered = false;
  FILE* stream = nullptr;
  char* buf = nullptr;
  // Text length without the terminating NUL. While buf is set, used stays below cap, so there is
  // room for the NUL.
  size_t used = 0;
  size_t cap = 0;
  char* device = nullptr;
  int debug = 0;
};

LogState g_log;

std::unique_ptr<orv::Progress> g_walk;

const char* DeviceName() { return g_log.device ? g_log.device : "UNKNOWN-DEV"; }

// The text ends in a newline, in the fallback too, and lives in ctime's static storage, which a
// later call overwrites.
const char* NowText() {
  time_t now = time(nullptr);
  const char* t = ctime(&now);
  return t ? t : "(unknown time)\n";
}

// Opens the log target for appending: created with mode 0666, never through a symbolic link,
// and only a regular file is accepted (anything else fails with EPERM).
FILE* OpenLogFile(const char* path) {
  int fd = orv_open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  // The check is made on the open descriptor rather than the path, so it describes the very file
  // that will be written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EPERM;
    return nullptr;
  }
  FILE* f = fdopen(fd, "a");
  if (f == nullptr) {
    // close may change errno, and WriteBufferAtExit reads errno to decide whether to retry.
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

// Formats straight into the free space and grows the buffer only when the result did not fit. Each
// pass works on its own copy of ap, since vsnprintf consumes the list it is given.
void BufferAppendV(const char* format, va_list ap) {
  if (g_log.buf == nullptr) return;
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(g_log.buf + g_log.used, g_log.cap - g_log.used, format, copy);
  va_end(copy);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  if (len + 1 <= g_log.cap - g_log.used) {
    g_log.used += len;
    return;
  }
  // Rounds the text length up to whole steps: 9001 characters give 12288, taking a 4096-byte
  // buffer to 16384. The byte that was already free leaves room for the NUL.
  size_t grow = (len + kLogBufferStep - 1) / kLogBufferStep * kLogBufferStep;
  if (grow < kLogBufferStep) grow = kLogBufferStep;
  char* bigger = static_cast<char*>(realloc(g_log.buf, g_log.cap + grow));
  if (bigger == nullptr) {
    g_log.buf[g_log.used] = '\0';  // the text is dropped; the buffer stays as it was
    return;
  }
  g_log.buf = bigger;
  g_log.cap += grow;
  va_copy(copy, ap);
  n = vsnprintf(g_log.buf + g_log.used, g_log.cap - g_log.used, format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<size_t>(n) + 1 <= g_log.cap - g_log.used) {
    g_log.used += static_cast<size_t>(n);
  } else {
    g_log.buf[g_log.used] = '\0';
  }
}

void BufferAppend(const char* format, ...) __attribute__((format(printf, 1, 2)));
void BufferAppend(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  BufferAppendV(format, ap);
  va_end(ap);
}

// Writes the memory log to its file at exit (the caller has already forked when root).
void WriteBufferAtExit() {
  char target[1024];
  if (getuid() == 0) {
    snprintf(target, sizeof target, "%s", kLogPath);
  } else {
    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_dir == nullptr) return;
    int n = snprintf(target, sizeof target, "%s/Library/Logs/velkverify.log", pw->pw_dir);
    // A cut-off path would name a different file, so nothing is written.
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) return;
  }
  for (int attempt = 0; attempt < 2; attempt++) {
    FILE* f = OpenLogFile(target);
    if (f != nullptr) {
      fwrite(g_log.buf, 1, g_log.used, f);
      fflush(f);
      fclose(f);
      return;
    }
    // Only a read-only file system is worth a second try; other errors end the attempt at once.
    if (errno != EROFS) return;
    if (attempt == 0) orv_sleep_s(1);
  }
}

void ExitHandler() {
  if (g_log.buf != nullptr) {
    BufferAppend("velkverify completed at %s\n", NowText());
  } else if (g_log.stream != nullptr) {
    fprintf(g_log.stream, "%s: velkverify completed at %s\n", DeviceName(), NowText());
  }
  if (g_log.stream != nullptr) {
    fflush(g_log.stream);
    fclose(g_log.stream);
    g_log.stream = nullptr;
    return;
  }
  if (g_log.buf != nullptr) {
    bool write_it = true;
    if (getuid() == 0) {
      // Flushing before fork keeps pending output from being copied into the child and written
      // twice.
      fflush(stdout);
      fflush(stderr);
      pid_t pid = fork();
      // The parent exits at once; the child (or, when fork fails, the process itself)
      // writes the log.
      if (pid > 0) write_it = false;
    }
    if (write_it) {
      fclose(stdout);
      fclose(stdin);
      fclose(stderr);
      WriteBufferAtExit();
    }
    // After a fork, parent and child each free their own copy. Since started stays true, text
    // logged after this point finds no buffer and is dropped.
    free(g_log.buf);
    g_log.buf = nullptr;
    g_log.used = g_log.cap = 0;
  }
}

void LogStart() {
  if (g_log.started || g_log.stream != nullptr) return;
  g_log.stream = OpenLogFile(kLogPath);
  if (g_log.stream != nullptr) {
    // Line buffering hands each finished line to the system at once, so little is lost if the
    // process dies without running exit handlers.
    setvbuf(g_log.stream, nullptr, _IOLBF, 0);
    fprintf(g_log.stream, "\n%s: velkverify started at %s", DeviceName(), NowText());
    fflush(g_log.stream);
  } else if (g_log.buf == nullptr) {
    g_log.buf = static_cast<char*>(malloc(kLogBufferStep));
    if (g_log.buf != nullptr) {
      g_log.cap = kLogBufferStep;
      g_log.used = 0;
      g_log.buf[0] = '\0';
      BufferAppend("\nvelkverify started at %s", NowText());
    }
  }
  if (g_log.stream != nullptr || g_log.buf != nullptr) {
    if (!g_log.exit_handler_registered) {
      atexit(ExitHandler);
      g_log.exit_handler_registered = true;
    }
    g_log.started = true;
  }
}

// Joins prefix and format so that chk_vprint runs once and the device name appears once per
// message. The prefix becomes part of the format, so it must hold no percent sign. With "warning:
// " (9 characters), formats up to 502 characters fit the stack array; if malloc fails for a longer
// one, the message goes out without its prefix.
void PrefixedVPrint(const char* prefix, const char* format, va_list ap) {
  size_t lp = strlen(prefix), lf = strlen(format);
  char stack[512];
  char* glued = lp + lf + 1 <= sizeof stack ? stack : static_cast<char*>(malloc(lp + lf + 1));
  if (glued == nullptr) {
    chk_vprint(format, ap);
    return;
  }
  memcpy(glued, prefix, lp);
  memcpy(glued + lp, format, lf + 1);
  chk_vprint(glued, ap);
  if (glued != stack) free(glued);
}

}  // namespace

extern "C" void chk_vprint(const char* format, va_list ap) {
  orv::progress_clear();
  LogStart();
  va_list copy;
  va_copy(copy, ap);
  vfprintf(stderr, format, copy);
  va_end(copy);
  if (g_log.stream != nullptr) {
    fprintf(g_log.stream, "%s: ", DeviceName());
    va_copy(copy, ap);
    vfprintf(g_log.stream, format, copy);
    va_end(copy);
  } else {
    BufferAppendV(format, ap);
  }
}

extern "C" void chk_print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  chk_vprint(format, ap);
  va_end(ap);
}

extern "C" void chk_warning(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  PrefixedVPrint("warning: ", format, ap);
  va_end(ap);
}

extern "C" void chk_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  PrefixedVPrint("error: ", format, ap);
  va_end(ap);
}

extern "C" void chk_debug(const char* format, ...) {
  if (!g_log.debug) return;
  va_list ap;
  va_start(ap, format);
  chk_vprint(format, ap);
  va_end(ap);
}

extern "C" void chk_log_writer(struct msg_ctx*, const char* text) {
  LogStart();
  if (g_log.stream != nullptr) {
    fprintf(g_log.stream, "%s: %s", DeviceName(), text);
  } else {
    // The "%s" keeps percent signs in the text from being read as conversions.
    BufferAppend("%s", text);
  }
}

extern "C" void chk_set_device_name(const char* name) {
  free(g_log.device);
  // If strdup fails, the name falls back to the default. Lines already logged keep the earlier
  // name.
  g_log.device = name ? strdup(name) : nullptr;
}

extern "C" void chk_progress_begin(void) {
  g_walk =
      std::make_unique<orv::Progress>("checking, objects read", 0, orv::ProgressUnit::kObjects);
}

extern "C" void chk_progress_object(void) {
  // Outside a begin and end pair g_walk is null, and the call does nothing.
  if (g_walk) g_walk->add(1);
}

extern "C" void chk_progress_end(void) { g_walk.reset(); }

extern "C" void chk_set_debug(int on) { g_log.debug = on; }
extern "C" int chk_get_debug(void) { return g_log.debug; }

extern "C" const char* record_type_name(uint32_t type) {
  static const char* const kNames[] = {"Any",        "SnapMetadata", "PhysExtent", "Inode",
                                       "Xattr",      "SiblingLink",  "DstreamID",  "CryptoState",
                                       "FileExtent", "DirRecord",    "DirSize",    "SnapName"};
  if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
  // Shared by all unknown types, so a result must be used or copied before the next such call.
  static char unknown[32];
  snprintf(unknown, sizeof unknown, "Unknown type %d", static_cast<int>(type));
  return unknown;
}

extern "C" const char* chk_log_buffer(void) { return g_log.buf; }
extern "C" int chk_log_is_file(void) { return g_log.stream != nullptr; }
