/*
 * Reads the device's log file by record number and turns records back into display text. A fetch
 * reopens the file, starts at a remembered line start or at the top, counts newlines up to the
 * wanted record, and then splits the kept lines into header fields. The remembered position is one
 * per process, shared by all clients under a mutex, while the fetched strings belong to the
 * client. Records handed out point into those strings, so the next fetch or a close ends their
 * life.
 */
#include "platform/syslog/syslog_client.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/syslog/syslog.h"

struct orv_syslog_client {
  std::string path;  // host path of the log file
  // What the last fetch handed out (the records point into these).
  std::vector<std::string> lines;
  // Runs parallel to `lines`: entry k holds the program of record k, or stays empty when the line
  // has no header.
  std::vector<std::string> programs;
  std::vector<std::string> levels;
};

namespace {

// Where a record begins, remembered across clients of this process for one file.
struct Mark {
  // The position holds for one file only, told by path, device and inode together.
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  // Number of the record that begins at `offset`; the two must change together or later records
  // get wrong numbers.
  uint64_t id = 0;
  off_t offset = 0;
  bool valid = false;
};

std::mutex g_mark_mutex;
Mark g_mark;

constexpr size_t kChunk = 64 * 1024;

// Splits a writer's line; false when it has another shape.
bool ParseHeader(const std::string& line, orv_syslog_record_t* r, std::string* program,
                 std::string* level, size_t* text_at) {
  const char* s = line.c_str();
  char* end = nullptr;
  // strtoll reports overflow through errno alone, so an old value must be cleared first.
  errno = 0;
  long long secs = strtoll(s, &end, 10);
  if (end == s || *end != '.' || errno != 0 || secs < 0) return false;
  const char* p = end + 1;
  // Read as a plain count, not as a decimal fraction: "13.5" gives 5 microseconds. The writer pads
  // to six digits, so its own lines are read back exactly.
  long micros = strtol(p, &end, 10);
  if (end == p || *end != ' ' || micros < 0 || micros > 999999) return false;
  p = end + 1;
  const char* open = strchr(p, '[');
  const char* space = strchr(p, ' ');
  // The program name ends at the first '['; a space before it means another shape.
  if (open == nullptr || (space != nullptr && space < open)) return false;
  long pid = strtol(open + 1, &end, 10);
  if (end == open + 1 || end[0] != ']' || end[1] != ' ' || pid < 0 || pid > INT32_MAX) return false;
  const char* lv = end + 2;
  const char* colon = strstr(lv, ": ");
  if (colon == nullptr || colon == lv) return false;
  for (const char* q = lv; q < colon; ++q)
    if (!islower(static_cast<unsigned char>(*q))) return false;
  // Results are stored only after every check has passed, so a refused line leaves them untouched.
  program->assign(p, static_cast<size_t>(open - p));
  level->assign(lv, static_cast<size_t>(colon - lv));
  r->has_header = 1;
  r->seconds = secs;
  r->micros = static_cast<int32_t>(micros);
  r->pid = static_cast<int32_t>(pid);
  *text_at = static_cast<size_t>(colon + 2 - s);
  return true;
}

// Appends `c` in the safe encoding.
void PutSafe(std::string* out, unsigned char c) {
  // Doubling the backslash keeps the encoding unambiguous: a tab becomes \011, while a typed \011
  // becomes \\011.
  if (c == '\\') {
    *out += "\\\\";
  } else if (c < 0x20 || c >= 0x7f) {
    char oct[8];
    snprintf(oct, sizeof oct, "\\%03o", c);
    *out += oct;
  } else {
    *out += static_cast<char>(c);
  }
}

}  // namespace

extern "C" orv_syslog_client_t* orv_syslog_client_open(void) {
  if (orv_sysroot() == nullptr) return nullptr;
  auto* c = new (std::nothrow) orv_syslog_client();
  if (c == nullptr) return nullptr;
  // An exception must not pass through the C interface, so a failed path gives NULL like a failed
  // allocation.
  try {
    c->path = orv::path(ORV_SYSLOG_PATH);
  } catch (...) {
    delete c;
    return nullptr;
  }
  return c;
}

extern "C" void orv_syslog_client_close(orv_syslog_client_t* client) { delete client; }

extern "C" size_t orv_syslog_client_fetch(orv_syslog_client_t* client, uint64_t first, size_t max,
                                          orv_syslog_record_t* out) {
  if (client == nullptr || out == nullptr || max == 0) return 0;
  // A larger request is cut without notice, so a full batch says nothing about the end of the log;
  // callers go on until they get 0.
  if (max > ORV_SYSLOG_FETCH_MAX) max = ORV_SYSLOG_FETCH_MAX;
  client->lines.clear();
  client->programs.clear();
  client->levels.clear();
  const int fd = open(client->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  // Start at the remembered record when it is of this file and not after `first`.
  uint64_t id = 0;
  off_t offset = 0;
  {
    std::lock_guard<std::mutex> g(g_mark_mutex);
    // The scan runs forward only, so a mark past `first` is of no use and counting restarts at
    // record 0. An offset beyond the file's size means the file was truncated.
    if (g_mark.valid && g_mark.path == client->path && g_mark.dev == st.st_dev &&
        g_mark.ino == st.st_ino && g_mark.id <= first && g_mark.offset <= st.st_size) {
      id = g_mark.id;
      offset = g_mark.offset;
    }
  }
  // A file replaced in place (the same inode again) no longer has a line end before the mark.
  char before = '\n';
  if (offset > 0 && (pread(fd, &before, 1, offset - 1) != 1 || before != '\n')) {
    id = 0;
    offset = 0;
  }
  std::vector<char> buf(kChunk);
  std::string line;
  try {
    while (client->lines.size() < max) {
      ssize_t n = pread(fd, buf.data(), buf.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      // At the end of the file an unfinished line is dropped. The mark still points at its start,
      // so a later fetch reads it again in full.
      if (n <= 0) break;
      size_t i = 0;
      for (; i < static_cast<size_t>(n) && client->lines.size() < max; ++i) {
        char ch = buf[i];
        if (ch != '\n') {
          // Extra bytes are dropped but the scan goes on to the newline, so an overlong line still
          // counts as one record.
          if (line.size() < ORV_SYSLOG_MAX_RECORD) line += ch;
          continue;
        }
        // Earlier lines are counted but not kept; they move the mark forward too.
        if (id >= first) client->lines.push_back(line);
        id++;
        line.clear();
        // The record after this line begins here.
        std::lock_guard<std::mutex> g(g_mark_mutex);
        g_mark.path = client->path;
        g_mark.dev = st.st_dev;
        g_mark.ino = st.st_ino;
        g_mark.id = id;
        // The byte after the newline: with a 26-byte first line, its newline is at 26 and record 1
        // begins at 27.
        g_mark.offset = offset + static_cast<off_t>(i) + 1;
        g_mark.valid = true;
      }
      offset += static_cast<off_t>(i);
    }
  } catch (const std::bad_alloc&) {
    // What was read so far is handed out.
  }
  close(fd);
  const size_t count = client->lines.size();
  // Sized before any pointer is taken, because growing a vector later could move its strings and
  // leave records dangling.
  client->programs.resize(count);
  client->levels.resize(count);
  // Kept records are consecutive and end at id - 1: a fetch of 4 from record 3 stops with id 7, so
  // base is 3.
  const uint64_t base = id - count;
  for (size_t k = 0; k < count; ++k) {
    orv_syslog_record_t& r = out[k];
    r = orv_syslog_record_t{};
    r.id = base + k;
    r.program = "";
    r.level = "";
    size_t text_at = 0;
    if (!ParseHeader(client->lines[k], &r, &client->programs[k], &client->levels[k], &text_at)) {
      r = orv_syslog_record_t{};
      r.id = base + k;
      r.program = "";
      r.level = "";
      text_at = 0;
    } else {
      r.program = client->programs[k].c_str();
      r.level = client->levels[k].c_str();
    }
    // Without a header text_at is 0 and the text is the whole line.
    r.text = client->lines[k].c_str() + text_at;
  }
  return count;
}

// Builds the full text first and then copies what fits, so the result is the needed length even
// for a null or short buffer. A null record gives -1.
extern "C" int orv_syslog_format_record(const orv_syslog_record_t* record, char* buf, size_t size) {
  if (record == nullptr) return -1;
  std::string out;
  if (record->has_header) {
    time_t t = static_cast<time_t>(record->seconds);
    struct tm tm;
    char when[32] = "";
    // %e pads the day with a space ("Jan  1"). A time that cannot be converted leaves this part
    // empty.
    if (localtime_r(&t, &tm) != nullptr) strftime(when, sizeof when, "%b %e %H:%M:%S", &tm);
    out += when;
    out += ' ';
    for (const char* p = record->program; p && *p; ++p)
      PutSafe(&out, static_cast<unsigned char>(*p));
    char pid[24];
    snprintf(pid, sizeof pid, "[%d] <", static_cast<int>(record->pid));
    out += pid;
    for (const char* p = record->level; p && *p; ++p)
      out += static_cast<char>(p == record->level ? toupper(static_cast<unsigned char>(*p)) : *p);
    out += ">: ";
  }
  for (const char* p = record->text; p && *p; ++p) PutSafe(&out, static_cast<unsigned char>(*p));
  out += '\n';
  if (buf != nullptr && size > 0) {
    size_t n = out.size() < size ? out.size() : size - 1;
    memcpy(buf, out.data(), n);
    buf[n] = '\0';
  }
  return static_cast<int>(out.size());
}
