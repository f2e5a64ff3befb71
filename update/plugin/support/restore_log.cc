// The restore log's report and the plug-in's own restore log.
#include "update/plugin/support/restore_log.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"
#include "platform/fileflags/fileflags.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/mount_table.h"
#include "platform/system/system.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace {

// Keeps a process-wide restore log that is opened, written and closed through one shared
// descriptor, and turns a finished restore log into a report for the fault logs directory.
// Submitting closes the shared log if it is open, reads the whole file into memory, scrubs it in
// place, writes a header and the scrubbed bytes to a new path, and then removes the source log.
// Scrubbing never changes the length, so one byte count holds from the read to the final
// truncation. A failing step ends the submission with -1 and leaves the source log where it was.
constexpr int kNeverOpened = -1;
// Unlike kNeverOpened, this state makes openRestoreLogFile refuse unless it is forced.
constexpr int kClosed = -2;
// The platform's data-protection class "readable at any time".
constexpr int kProtectionClassAlways = 4;
// The serial number's buffer, terminating NUL included.
constexpr size_t kSerialBuffer = 32;
// The report's path buffer, terminating NUL excluded.
constexpr size_t kReportPathMax = 1024;
// The user "mobile" when the device does not know it.
constexpr uid_t kMobileDefaultId = 501;

// Holds a descriptor when 0 or more, otherwise one of the two negative states above. Test for an
// open log with >= 0, since 0 is a valid descriptor.
int g_restore_log_fd = kNeverOpened;
bool g_fail_stat_for_test = false;

// Applied from top to bottom, each rule seeing the text as the earlier ones left it, so order
// matters. The long digit runs come before the shorter ones: if the 14-digit rule ran first, a run
// of 40 would be taken as 14 + 14 with 12 digits left over. A replacement longer than its match is
// cut, a shorter one is filled up with '>'. The [^\n] classes keep a match within one line.
const suvel::ScrubRule kRules[] = {
    {"'[^\n]*' has been added", "'<<File name>>' has been added "},
    {"verify_callback: '[^\n]*' did not verify and is not on the exception list.",
     "verify_callback: '<<File name>>' did not verify and is not on the exception list."},
    {"'[^\n]*' is on the exception list", "'<<File name>>' is on the exception list"},
    {"[:-][0-9a-fA-F]{8}", "XXXX"},
    {"[:-] [0-9a-fA-F]{8}", "XXXX"},
    {"[:-] [a-zA-Z0-9]{18}[[:>:]]", "XXXX"},
    {"[:-][a-zA-Z0-9]{8}[:-][a-zA-Z0-9]{16}", "XXXX"},
    {"[0-9a-fA-F]{40}", "<<<<<<<<<<<<<<<<<<UDID>>>>>>>>>>>>>>>>>>"},
    {"[0-9a-fA-F]{20}", "<<<<<<<<ICCID>>>>>>>"},
    {"[0-9a-fA-F]{19}", "<<<<<<<ICCID>>>>>>>"},
    {"[0-9]{15}", "<<<<<IMEI>>>>>>"},
    {"ecid=0x[0-9a-fA-F]*,", "ecid=0xXXXXXXXXXXX"},
    {"[0-9a-fA-F]{14}", "<<<<<MEID>>>>>"},
    {"\"ChipSerialNo\"[^\n]*bytes = 0x[0-9a-fA-F]*}", "\"ChipSerialNo\" "},
    {"snum=0x[0-9a-fA-F]*,", "snum=0xXXXXXXXX"},
    {"BbSNUM[^\n]*", "\"BbSNUM\"} = 0xXXXXXXXX }"},
};

// The word-boundary brackets of the patterns in the host library's spelling.
std::string TranslatePattern(const char* pattern) {
  std::string p(pattern);
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"[[:>:]]", "\\>"},
                                 std::pair<const char*, const char*>{"[[:<:]]", "\\<"}}) {
    const size_t n = strlen(from);
    // The search goes on behind the two characters just put in, so a replacement is not scanned
    // again.
    for (size_t at = p.find(from); at != std::string::npos; at = p.find(from, at + 2))
      p.replace(at, n, to);
  }
  return p;
}

// Overwrites every match in text[0, length) (see the header); 0 or -1.
int Substitute(char* text, size_t length, const char* pattern, const char* replacement) {
  regex_t re;
  const std::string translated = TranslatePattern(pattern);
  const int rc = regcomp(&re, translated.c_str(), REG_EXTENDED);
  if (rc != 0) {
    suvel_log_msg("unable to compile regex '%s': %d\n", pattern, rc);
    return -1;
  }
  // Text is overwritten, never moved, so length stays valid for the caller. ":1a2b3c4d" (9 bytes)
  // with "XXXX" becomes "XXXX>>>>>"; "'a' has been added" (18 bytes) with a longer replacement
  // gets just its first 18 bytes.
  const size_t rlen = strlen(replacement);
  int result = 0;
  size_t at = 0;
  while (at < length) {
    regmatch_t m;
    // With REG_STARTEND these two fields are input as well: they bound the search by offsets
    // instead of a terminating NUL, so text behind a NUL byte is searched too. They must be set
    // again on each round because regexec overwrites them with the match.
    m.rm_so = static_cast<regoff_t>(at);
    m.rm_eo = static_cast<regoff_t>(length);
    // REG_NOTBOL keeps '^' from matching where a later round resumes in the middle of the text.
    const int r = regexec(&re, text, 1, &m, REG_STARTEND | (at > 0 ? REG_NOTBOL : 0));
    if (r == REG_NOMATCH) break;
    if (r != 0) {
      suvel_log_msg("regex matching failed for '%s': %d\n", pattern, r);
      result = -1;
      break;
    }
    const size_t so = static_cast<size_t>(m.rm_so);
    const size_t mlen = static_cast<size_t>(m.rm_eo - m.rm_so);
    const size_t copy = rlen < mlen ? rlen : mlen;
    memcpy(text + so, replacement, copy);
    memset(text + so + copy, '>', mlen - copy);
    // An empty match moves on by one byte, so that the search always ends.
    at = so + (mlen > 0 ? mlen : 1);
  }
  regfree(&re);
  return result;
}

// Every occurrence of serial (case ignored) in text[0, length) becomes "X"s.
void OverwriteSerial(char* text, size_t length, const char* serial) {
  const size_t n = strlen(serial);
  // An empty serial would match everywhere and advance i by 0, so the loop below would not end.
  if (n == 0 || n > length) return;
  for (size_t i = 0; i + n <= length;) {
    if (strncasecmp(text + i, serial, n) == 0) {
      memset(text + i, 'X', n);
      i += n;
    } else {
      i++;
    }
  }
}

// open(2) of a device path that never follows a link at the last component and accepts a
// regular file of one link only (anything else fails with EINVAL: a hard link planted at the
// name would be written and handed to mobile); the descriptor is blocking.
int OpenRegular(const char* path, int flags, mode_t mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at this name; it is taken off again once the
  // file is known to be regular. With O_NOFOLLOW a link as the last component makes the open fail.
  const int fd = orv_open_dprotected(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                     kProtectionClassAlways, mode);
  if (fd < 0) return -1;
  struct stat st;
  int e = 0;
  // The check runs on the descriptor, so it concerns the very file that was opened, even if the
  // name is changed meanwhile.
  if (fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
    e = EINVAL;
  if (e != 0) {
    close(fd);
    // close may change errno, and openRestoreLogFile decides by errno whether to unlink and try
    // again.
    errno = e;
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// The "BuildVersion" answer as a new string, or "Unknown".
YkStringRef CopyBuildVersion() {
  // Each way out returns a reference the caller must release: the answer itself, or a retained
  // constant. An answer that is not a string is released here.
  YkTypeRef v = QuerilCopyAnswer(YKSTR("BuildVersion"), nullptr);
  if (v != nullptr && orv::yk::as_string(v) != nullptr) return static_cast<YkStringRef>(v);
  if (v != nullptr) YkRelease(v);
  return static_cast<YkStringRef>(YkRetain(YKSTR("Unknown")));
}

// The header dictionary of the report, in its entries' order.
YkMutableDictionaryRef CreateHeader(YkErrorRef error) {
  YkMutableDictionaryRef d = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks);
  if (d == nullptr) return nullptr;
  auto version = orv::yk::adopt(CopyBuildVersion());
  // Borrowed, either from the constant or from info. That is why info is declared outside the
  // branch: it must live until payload_text has been formatted.
  YkTypeRef payload_version = YKSTR("Unknown");
  orv::yk::Ref<YkDictionaryRef> info;
  std::string code = "-1";
  if (error != nullptr) {
    code = std::to_string(static_cast<long long>(YkErrorGetCode(error)));
    info = orv::yk::adopt(YkErrorCopyUserInfo(error));
    if (info.get() != nullptr) {
      YkTypeRef t = YkDictionaryGetValue(info.get(), YKSTR("target_update"));
      if (t != nullptr) payload_version = t;
    }
  }
  // Formatting with %@ gives a string whatever type target_update has.
  auto payload_text = orv::yk::adopt(YkStringCreateWithCFormat("%@", payload_version));
  auto code_text = orv::yk::str(code);
  YkDictionarySetValue(d, YKSTR("melodek_version"), version.get());
  YkDictionarySetValue(d, YKSTR("os_version"), version.get());
  YkDictionarySetValue(d, YKSTR("restore_payload_version"), payload_text.get());
  YkDictionarySetValue(d, YKSTR("restore_type"), YKSTR("OTAUpdate"));
  YkDictionarySetValue(d, YKSTR("name"), YKSTR("CorvelRestore"));
  YkDictionarySetValue(d, YKSTR("bug_type"), YKSTR("183"));
  YkDictionarySetValue(d, YKSTR("restore_error"), code_text.get());
  return d;
}

// "{" + the entries + "}" and a line break, in UTF-8.
std::string HeaderText(YkDictionaryRef header) {
  auto s = orv::yk::adopt(YkStringCreateMutable(nullptr, 0));
  YkDictionaryApplyFunction(header, append_item_to_string, s.get());
  auto data = orv::yk::adopt(
      YkStringCreateExternalRepresentation(nullptr, s.get(), kYkStringEncodingUTF8, '?'));
  std::string items;
  if (data.get() != nullptr)
    items.assign(reinterpret_cast<const char*>(YkDataGetBytePtr(data.get())),
                 static_cast<size_t>(YkDataGetLength(data.get())));
  // append_item_to_string ends each entry with a comma; the last one goes, giving for example
  // {"name":"CorvelRestore","bug_type":"183"}.
  if (!items.empty() && items.back() == ',') items.pop_back();
  return "{" + items + "}\n";
}

// The report's path for now, or "" (logged).
std::string ReportPath(const char* data_mount) {
  std::string dir = SUVEL_FAULTLOGS_DIRECTORY;
  if (data_mount != nullptr) {
    // Trailing slashes are dropped because the directory is appended directly; a mount of "/"
    // becomes empty and leaves the plain directory.
    std::string mount(data_mount);
    while (!mount.empty() && mount.back() == '/') mount.pop_back();
    dir = mount + dir;
  }
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) {
    suvel_log_msg("localtime failed\n");
    return "";
  }
  char stamp[64];
  if (strftime(stamp, sizeof stamp, "%F-%H-%M-%S", &tm) == 0) {
    suvel_log_msg("strftime failed\n");
    return "";
  }
  const std::string path = dir + "/OTAUpdate-" + stamp + ".ips";
  if (path.size() > kReportPathMax) {
    auto p = orv::yk::str(path);
    suvel_log_msg("Could not get file path from %@\n", p.get());
    return "";
  }
  return path;
}

// Writes the report file; true on success (failures logged).
bool WriteReport(const std::string& path, const std::string& header, const char* log,
                 size_t length) {
  // There is no O_TRUNC here: an existing file at this path is overwritten from the start, and the
  // ftruncate below cuts off what remains of it. A 200-byte header and a 1000-byte log leave
  // exactly 1200 bytes.
  const int fd = OpenRegular(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) {
    suvel_log_msg("open\n");
    return false;
  }
  bool ok = true;
  if (!suvel::WriteAllBytes(fd, header.data(), header.size())) {
    suvel_log_msg("write hdr\n");
    ok = false;
  } else if (!suvel::WriteAllBytes(fd, log, length)) {
    suvel_log_msg("write payload\n");
    ok = false;
  } else if (ftruncate(fd, static_cast<off_t>(header.size() + length)) != 0) {
    suvel_log_msg("ftruncate\n");
    ok = false;
  }
  if (ok) {
    uid_t uid = kMobileDefaultId;
    gid_t gid = kMobileDefaultId;
    if (!orv::system::LookupUser("mobile", &uid, &gid)) {
      suvel_log_msg("unable to look up mobile user uid/gid. Defaulting to 501/501\n\n");
      uid = kMobileDefaultId;
      gid = kMobileDefaultId;
    }
    // A failed change of owner counts as a failed report, so the caller keeps the source log.
    if (fchown(fd, uid, gid) != 0) {
      suvel_log_msg("unable to chown file '%s': %s\n\n", path.c_str(), strerror(errno));
      ok = false;
    }
  }
  close(fd);
  return ok;
}

// checkForRestoreLogFile, with the number of bytes read.
int ReadRestoreLog(const char* path, char** buffer, size_t* length) {
  // On success the caller owns *buffer and releases it with free; on failure neither *buffer nor
  // *length is touched.
  suvel_log_msg("entering %s\n", "checkForRestoreLogFile");
  if (path == nullptr || buffer == nullptr) return -1;
  const int fd = OpenRegular(path, O_RDONLY, 0);
  if (fd < 0) {
    suvel_log_msg("restore log (%s) does not exist\n", path);
    return -1;
  }
  struct stat st;
  if (g_fail_stat_for_test) errno = EIO;
  if (g_fail_stat_for_test || fstat(fd, &st) != 0) {
    // Without a size nothing is read.
    suvel_log_msg("fstat on restore log failed: %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  // The size seen here bounds the read: bytes appended later are left out. A size equal to the
  // limit is still accepted.
  const unsigned long long size = static_cast<unsigned long long>(st.st_size);
  suvel_log_msg("found restore log (size = %llu)\n", size);
  if (size > SUVEL_RESTORE_LOG_LIMIT) {
    suvel_log_msg("restore log is suspiciously large - ignoring\n");
    close(fd);
    return -1;
  }
  // One byte more than the size, for the NUL that lets callers treat the buffer as a C string; an
  // empty log gives "".
  char* b = static_cast<char*>(malloc(size + 1));
  if (b == nullptr) {
    suvel_log_msg("unable to allocate memory to read restore log\n");
    close(fd);
    return -1;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t r = read(fd, b + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      suvel_log_msg("unable to read from restore log file: %s\n", strerror(errno));
      free(b);
      close(fd);
      return -1;
    }
    if (r == 0) break;  // the file got shorter
    done += static_cast<size_t>(r);
  }
  b[done] = '\0';
  *buffer = b;
  *length = done;
  close(fd);
  return 0;
}

}  // namespace

extern "C" {

// Returns the shared descriptor, opening the log if needed; callers must not close it themselves.
// An open log is returned as it is, whatever force says. After a close or a failed open, only a
// non-zero force tries again.
int openRestoreLogFile(int force) {
  if (g_restore_log_fd >= 0) return g_restore_log_fd;
  if (g_restore_log_fd == kClosed && force == 0) return -1;
  const char* path = SUVEL_OWN_RESTORE_LOG;
  if (mkparentdir(path, 0755) != 0) {
    suvel_log_msg("Could not create path %s: %s\n", path, strerror(errno));
    // The state stays unchanged here and after a failed unlink, so a later call may try again
    // without force. Only a failed open marks the log closed.
    return -1;
  }
  const int flags = O_WRONLY | O_CREAT | O_APPEND;
  int fd = OpenRegular(path, flags, 0644);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    // A file that may not be opened is removed and created anew, once. ENOENT is fine, as the name
    // is then already free.
    if (unlink(orv::path(path).c_str()) != 0 && errno != ENOENT) {
      suvel_log_msg("Failed to unlink '%s': %s\n", path, strerror(errno));
      return -1;
    }
    fd = OpenRegular(path, flags, 0644);
  }
  if (fd < 0) {
    g_restore_log_fd = kClosed;
    suvel_log_msg("Could not open '%s': %s\n", path, strerror(errno));
    return -1;
  }
  g_restore_log_fd = fd;
  return fd;
}

// One plain write: it may store fewer bytes than asked, and the result must be looked at. With no
// open log the negative state is passed as descriptor, and write fails with EBADF.
ssize_t writeToRestoreLogFile(const void* buffer, size_t length) {
  return write(g_restore_log_fd, buffer, length);
}

// Never returns 0: the result is the state afterwards, -1 if the log was never opened, else -2. A
// log never opened keeps that state and can still be opened without force.
int closeRestoreLogFile(void) {
  if (g_restore_log_fd < 0) return g_restore_log_fd;
  close(g_restore_log_fd);
  g_restore_log_fd = kClosed;
  return kClosed;
}

// A descriptor of 0 is open too.
bool isRestoreLogOpen(void) { return g_restore_log_fd >= 0; }

// The length is dropped, so a caller that uses strlen sees a log with a NUL byte only up to that
// byte. The buffer is the caller's to free.
int checkForRestoreLogFile(const char* path, char** buffer) {
  size_t length = 0;
  return ReadRestoreLog(path, buffer, &length);
}

// Returns 0 only when the report is written and the source log removed. If just the removal fails,
// the result is -1 although the report exists. The shared log is left closed, so writing to it
// again needs openRestoreLogFile with force.
int submitRestoreLogFile(YkErrorRef error, const char* log_path, const char* data_mount) {
  if (isRestoreLogOpen()) closeRestoreLogFile();
  const char* path = log_path != nullptr ? log_path : SUVEL_OWN_RESTORE_LOG;
  char* log = nullptr;
  // The bytes read, NUL bytes inside the log included: every one of them is scrubbed.
  size_t length = 0;
  if (ReadRestoreLog(path, &log, &length) != 0) {
    suvel_log_msg("unable to read from restore log file\n");
    return -1;
  }
  int result = -1;
  YkTypeRef answer = QuerilCopyAnswer(YKSTR("SerialNumber"), nullptr);
  // Borrowed from answer, which is therefore released only at the end. Without a string answer no
  // report is written; an empty serial goes on with the pattern rules alone.
  YkStringRef serial = orv::yk::as_string(answer);
  char serial_text[kSerialBuffer] = "";
  if (serial == nullptr) {
    suvel_log_msg("failed to query device serial number\n");
  } else {
    if (YkStringGetLength(serial) == 0)
      suvel_log_msg("device has no serial number for scrubbing\n");
    else if (!YkStringGetCString(serial, serial_text, kSerialBuffer, kYkStringEncodingUTF8))
      suvel_log_msg("unable to get c string for device serial number\n");
    // Must come before WriteReport: log is changed in place, and the report gets the same buffer.
    if (!suvel::ScrubLog(log, length, serial_text)) {
      suvel_log_msg("failed to scrub log\n");
    } else {
      auto header = orv::yk::adopt(CreateHeader(error));
      if (header.get() == nullptr) {
        suvel_log_msg("failed to create faultlogsDictionary\n");
      } else {
        const std::string report = ReportPath(data_mount);
        if (!report.empty()) {
          suvel_log_msg("Trying to write faultlogs log file %s\n", report.c_str());
          if (!WriteReport(report, HeaderText(header.get()), log, length)) {
            suvel_log_msg("failed to create %s\n", report.c_str());
          } else if (unlink(orv::path(path).c_str()) == 0) {
            result = 0;
          }
        }
      }
    }
  }
  if (answer != nullptr) YkRelease(answer);
  free(log);
  return result;
}

// Works on text up to its first NUL and never makes it longer, so the buffer needs no spare room.
// No match is a success with the text unchanged.
int _KxRRegexSubstitution(char* text, const char* pattern, const char* replacement) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr) return -1;
  return Substitute(text, strlen(text), pattern, replacement);
}

// Called once per entry by YkDictionaryApplyFunction; context is the mutable string that collects
// the entries. HeaderText relies on the trailing comma.
void append_item_to_string(const void* key, const void* value, void* context) {
  YkStringAppendFormat(static_cast<YkMutableStringRef>(context), nullptr, YKSTR("\"%@\":\"%@\","),
                       key, value);
}

}  // extern "C"

namespace suvel {

// Goes on after short writes and interrupted calls. A write of 0 bytes counts as failure, since
// retrying could loop forever. On false, part of the bytes may already be in the file.
bool WriteAllBytes(int fd, const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The table is static and borrowed, so it must not be freed; count may be null.
const ScrubRule* ScrubRules(size_t* count) {
  if (count != nullptr) *count = sizeof kRules / sizeof kRules[0];
  return kRules;
}

// The serial goes first because it is compared literally: a pattern that had overwritten part of
// it would hide the rest. A failing rule stops at once with the text only partly scrubbed, so the
// caller must discard it on false.
bool ScrubLog(char* text, size_t length, const char* serial) {
  if (serial != nullptr) OverwriteSerial(text, length, serial);
  for (const ScrubRule& r : kRules)
    if (Substitute(text, length, r.pattern, r.replacement) != 0) return false;
  for (size_t i = 0; i < length; i++) {
    // isprint and isspace are undefined for negative values, which a plain char may hold. NUL
    // bytes turn into '.' here, while line breaks and tabs stay.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isprint(c) && !isspace(c)) text[i] = '.';
  }
  return true;
}

int RestoreLogStateForTest() { return g_restore_log_fd; }
// Only replaces the number: a descriptor held before is not closed and remains the test's to
// close.
void SetRestoreLogStateForTest(int state) { g_restore_log_fd = state; }
// Makes ReadRestoreLog take its fstat failure path with EIO until it is switched off again.
void FailRestoreLogStatForTest(bool fail) { g_fail_stat_for_test = fail; }

}  // namespace suvel
