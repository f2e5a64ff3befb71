// The logging context: domains, categories, destinations, log files and the history.
#include "probe/core/log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/registry.h"
#include "platform/syslog/syslog.h"
#include "probe/core/errors.h"

namespace {

// Guard words at the two ends of an Entry. free_entry and walk compare them, and a mismatch shows
// that something wrote over the entry.
constexpr uint32_t kEntryHead = 0xaa1122aa;
constexpr uint32_t kEntryTail = 0xee1122ee;
constexpr int kMaxSequence = 10;     // log files of one name open at once
constexpr int kStaleLineMax = 1024;  // line length read when recovering a stale file
constexpr long kPruneAge = 604800;   // dated files older than this are removed
constexpr const char* kSharedDir = "/var/log/zandorclient";

// Node of the list at c->domains, made by find_domain on first use of a key. History entries and
// the filter list hold plain pointers to it, so a domain must outlive both.
struct Domain {
  Domain* next = nullptr;
  std::string ident;
  std::string key;
  int severity = 0;
  std::string description;
  // Highest priority number that ZDlogv forwards for this domain. Lower numbers are more urgent,
  // so 6 lets Info through and stops Debug (7).
  int max_priority = 6;
  // Index into the context's slots, or -1. While bound, the severity here and the one in the slot
  // are kept equal by ZDlog_level_set and ZDlog_domain_set.
  int bound_slot = -1;
};

// One history record. It owns msg, which is freed with free() because it comes from strdup.
struct Entry {
  uint32_t head = kEntryHead;
  char* msg = nullptr;
  // Second copy of the msg pointer, not a second buffer. If the two differ, the entry was damaged,
  // and only msg is passed to free().
  char* msg2 = nullptr;
  Entry* next = nullptr;
  time_t secs = 0;
  struct timeval tv {};
  Domain* domain = nullptr;
  int priority = 5;
  uint32_t tail = kEntryTail;
};

// One category, stored at the index of its single mask bit, so a used slot b holds the mask 1 <<
// b.
struct Slot {
  uint64_t mask = 0;
  uint32_t severity = 0;
  std::string name;
  std::string description;
  bool used = false;
};

// Owns the descriptor. open_path outlives the close, because callers close first and then rename
// the file from that path.
struct FileHolder {
  int fd = -1;
  std::string open_path;  // device path of the "_current" file
};

}  // namespace

struct ZDlog_ctx_s {
  // Recursive because logging happens with the lock held: ZDlog_history_save calls ZDlog under its
  // own Locked when the open fails.
  std::recursive_mutex mu;
  // Once set, live() returns null. The context stays allocated, so ZDlog_terminate can still read
  // cur_path from it.
  bool shutdown = false;
  bool thread_names = false;
  bool thread_detail = false;
  uint64_t stdout_mask = 0;
  int syslog_min = 0;
  // Lowest category severity that is copied to stderr. The built-in categories go up to 7, so 9
  // keeps this off until a caller lowers it or registers a higher severity.
  int stderr_threshold = 9;
  // Bit 0x1 checks entries as they are freed, 0x2 walks the history on lock and 0x4 on unlock. The
  // default 2 makes each Locked call cost a pass over the whole history.
  int check_flags = 2;
  Slot slots[64];
  std::string dir;  // device path; empty: no files
  std::string base;
  FileHolder def_file;
  std::string cur_name;
  unsigned cur_seq = 0;
  // Name last left through ZDlog_name(nullptr). Its file is closed but still called "_current", so
  // that a return to the same name can go on appending to it.
  std::string prev_name;
  unsigned prev_seq = 0;
  FileHolder named_file;
  Domain* def_domain = nullptr;
  // Set by ZDlog_terminate before shutdown, and then built into the closed file names by
  // closed_name.
  std::string cause_name;
  std::string cur_path;
  // Local date of the last completed prune. ZDlogv prunes again when the current date differs.
  int day = 0, month = 0, year = 0;
  bool tags = false;
  bool want_file = false;
  Domain* domains = nullptr;
  // Borrowed descriptor of def_file or named_file, or -1. It has to be reset before the holder
  // closes, or forward would write to a closed or reused descriptor.
  int attached_fd = -1;
  // History.
  bool hist_active = true;
  // Most entries kept. -1 means no limit; 0 and other negative values record nothing.
  int depth = 1024;
  int count = 0;
  Entry* hist_head = nullptr;
  // Address of the link where the next entry goes: the last entry's next, or hist_head when the
  // list is empty. Appending therefore needs no empty case, but each removal of the last entry
  // must reset it.
  Entry** hist_tail = &hist_head;
  std::vector<Domain*> filters;
  std::vector<std::string> snapshot;
  // Index of the line last returned, -1 before the first, or the snapshot size once the end was
  // reached.
  long snap_cursor = -1;
  // First damaged entry found by free_entry or walk. It is kept, not freed, so that walk can print
  // its contents.
  Entry* corrupt = nullptr;
  int corrupt_err = 0;
  bool corrupt_reported = false;
};

namespace {

// Means "not initialised yet", as opposed to null. The first logging call replaces it through
// ZDlog_init, and live() rejects both values.
ZDlog_ctx_t* const kSentinel = reinterpret_cast<ZDlog_ctx_t*>(0x1110ff);
// The context pointer between two fixed words. A stray write that runs over the pointer is likely
// to hit a neighbour too, which anomalous() then notices.
struct Guarded {
  uintptr_t before;
  ZDlog_ctx_t* ctx;
  uintptr_t after;
};
Guarded g_log = {0xbef0ff, kSentinel, 0xaf00ff};
std::mutex g_init_mu;
bool g_anomaly_reported = false;
thread_local std::string* t_thread_name = nullptr;
// Frees the name of a thread when that thread ends. ZDlog_thread_name mentions t_name_free so that
// the object is used in each thread that sets a name.
struct ThreadNameFree {
  ~ThreadNameFree() {
    delete t_thread_name;
    t_thread_name = nullptr;
  }
};
thread_local ThreadNameFree t_name_free;

// Returns true when a word beside the context pointer has changed; callers then give up without
// following the pointer. The details are printed once per process. Nothing is checked while the
// sentinel is in place.
bool anomalous(const char* fn, const char* stage) {
  if (g_log.ctx == kSentinel) return false;
  if (g_log.before == 0xbef0ff && g_log.after == 0xaf00ff) return false;
  if (!g_anomaly_reported) {
    g_anomaly_reported = true;
    fprintf(stderr, "\n!!!!!!!!!! Anomaly detected in Zandor logging %s %s !!!!!!!!!!\n", stage,
            fn);
    fprintf(stderr, "Signature before: %p @ %p\n", reinterpret_cast<void*>(g_log.before),
            static_cast<void*>(&g_log.before));
    fprintf(stderr, "Log control key : %p @ %p\n", static_cast<void*>(g_log.ctx),
            static_cast<void*>(&g_log.ctx));
    fprintf(stderr, "Signature after : %p @ %p\n", reinterpret_cast<void*>(g_log.after),
            static_cast<void*>(&g_log.after));
    fprintf(stderr,
            "Please report this problem with the log files described in the probe library's "
            "README (section \"Log files\").\n");
    fprintf(stderr, "\n!!!!!!!!!! No further Zandor logging for this session !!!!!!!!!!\n\n");
  }
  return true;
}

// Returns the context only if it can be used: not the sentinel, not null and not shut down. It
// takes no lock, so callers lock afterwards.
ZDlog_ctx_t* live() {
  ZDlog_ctx_t* c = g_log.ctx;
  if (c == kSentinel || c == nullptr || c->shutdown) return nullptr;
  return c;
}

// Turns a device path into the path used for system calls. The context stores device paths, and
// messages show those, so convert at the call and not earlier.
std::string hp(const std::string& device_path) { return orv::path(device_path); }

// Maps severity, where higher is worse, to syslog priority, where lower is worse. From 1 to 8 the
// result is 8 - s, so severity 5 gives 3 (Error). Zero and values out of range give 5 (Notice).
int sev_priority(int s) {
  static const int t[] = {5, 7, 6, 5, 4, 3, 2, 1, 0};
  return (s >= 0 && s <= 8) ? t[s] : 5;
}

const char* prio_name(int p) {
  static const char* n[] = {"Emergency", "Alert",  "Critical", "Error",
                            "Warning",   "Notice", "Info",     "Debug"};
  return (p >= 0 && p <= 7) ? n[p] : zdlog_syslog_level_unknown;
}

// Formats into a stack buffer and takes a second pass only for long text. That pass uses ap
// itself, so the caller must do nothing with ap afterwards except va_end.
std::string vfmt(const char* fmt, va_list ap, bool* ok) {
  va_list cp;
  // The first vsnprintf uses up its argument list, so it runs on a copy and leaves ap for the
  // second pass.
  va_copy(cp, ap);
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, cp);
  va_end(cp);
  if (n < 0) {
    *ok = false;
    return std::string();
  }
  *ok = true;
  // n excludes the terminator: 511 characters still fit the 512-byte buffer, while 512 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // One extra byte for the terminator that vsnprintf writes; the resize below drops it again.
  std::string s(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

std::string sfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ignores the status from vfmt, so a formatting failure yields an empty string.
std::string sfmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool ok;
  std::string s = vfmt(fmt, ap, &ok);
  va_end(ap);
  return s;
}

// Local time in a fixed layout of 20 characters for four-digit years, such as
// "_2024-03-05_07.08.09". rename_closed counts on this length, and parse_date_part reads the
// layout back.
std::string date_part(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  return sfmt("_%04d-%02d-%02d_%02d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Parses a date part "_YYYY-MM-DD_hh.mm.ss" anywhere in name; true with the time.
bool parse_date_part(const std::string& name, time_t* out) {
  for (size_t i = 0; i + 20 <= name.size(); i++) {
    int y, mo, d, h, mi, s;
    char tail;
    if (name[i] != '_') continue;
    // The seventh conversion takes the character after the seconds, which must be a dot. In
    // "zandor_2024-03-05_07.08.09.log" the match starts at index 6 and the tail is the dot of
    // ".log".
    if (sscanf(name.c_str() + i, "_%4d-%2d-%2d_%2d.%2d.%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) ==
            7 &&
        tail == '.' && y >= 1901 && mo >= 1 && mo <= 12) {
      struct tm tm {};
      tm.tm_year = y - 1900;
      tm.tm_mon = mo - 1;
      tm.tm_mday = d;
      tm.tm_hour = h;
      tm.tm_min = mi;
      tm.tm_sec = s;
      // -1 lets mktime work out daylight saving for that date, since the name holds local time
      // without a zone.
      tm.tm_isdst = -1;
      *out = mktime(&tm);
      return true;
    }
  }
  return false;
}

// Builds the name of an open log. With base "zandor", an empty name and seq 0 give
// "zandor_current.log"; name "net" and seq 2 give "zandor_net_2_current.log".
std::string open_name(ZDlog_ctx_t* c, const std::string& name, unsigned seq) {
  if (name.empty())
    return seq == 0
               ? sfmt("%s/%s%s%s", c->dir.c_str(), c->base.c_str(), "_current", ".log")
               : sfmt("%s/%s_%u%s%s", c->dir.c_str(), c->base.c_str(), seq, "_current", ".log");
  return seq == 0 ? sfmt("%s/%s_%s%s%s", c->dir.c_str(), c->base.c_str(), name.c_str(), "_current",
                         ".log")
                  : sfmt("%s/%s_%s_%u%s%s", c->dir.c_str(), c->base.c_str(), name.c_str(), seq,
                         "_current", ".log");
}

// Builds the final name as base, name, cause and date, leaving out empty parts. The sequence
// number is not included, so two sessions can arrive at the same name; rename_closed deals with
// that.
std::string closed_name(ZDlog_ctx_t* c, const std::string& name, time_t when) {
  std::string stem = c->dir + "/" + c->base;
  if (!name.empty()) stem += "_" + name;
  if (!c->cause_name.empty()) stem += "_" + c->cause_name;
  return stem + date_part(when) + ".log";
}

// Renames from -> to without replacing an existing file (two sessions closed within one
// second would otherwise lose the first log); when the name is taken, "_n" (1 to 9) goes
// before the final 24 characters (the date part and ".log").
bool rename_noreplace(const std::string& from, const std::string& to) {
  // The kernel refuses an existing target within the rename itself, so no other process can create
  // the file between a check and the rename.
  return renameat2(AT_FDCWD, hp(from).c_str(), AT_FDCWD, hp(to).c_str(), RENAME_NOREPLACE) == 0;
}

// Tries the plain name and then nine numbered ones, after any kind of failure.
// "zandor_2024-03-05_07.08.09.log" becomes "zandor_1_2024-03-05_07.08.09.log". If all attempts
// fail, the file keeps its old name.
void rename_closed(const std::string& from, const std::string& to) {
  if (rename_noreplace(from, to)) return;
  if (to.size() < 24) return;
  std::string head = to.substr(0, to.size() - 24), tail = to.substr(to.size() - 24);
  for (unsigned i = 1; i <= 9; i++)
    if (rename_noreplace(from, sfmt("%s_%u%s", head.c_str(), i, tail.c_str()))) return;
}

void mkdirs(const std::string& device_dir, bool shared_leaf) {
  std::string host = hp(device_dir);
  // Creates one level at each slash and at the end: "/var/log/x" makes "/var", "/var/log" and
  // "/var/log/x". Starting at 1 skips the empty part before the leading slash.
  for (size_t i = 1; i <= host.size(); i++) {
    if (i != host.size() && host[i] != '/') continue;
    std::string part = host.substr(0, i);
    // The result is ignored, since existing levels fail too. A directory that could not be made
    // shows up when open_file tries to open a file in it.
    mkdir(part.c_str(), 0755);
  }
  if (shared_leaf) {
    struct stat st;
    // The shared directory is made sticky and writable by all only while it is ours.
    if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) != 01777)
      chmod(host.c_str(), 01777);
  }
}

// Renames a "_current" file that no live process holds to its "_crash" name.
void recover_stale(ZDlog_ctx_t* c, const std::string& name) {
  for (unsigned seq = 0; seq < kMaxSequence; seq++) {
    std::string p = open_name(c, name, seq);
    int fd = open(hp(p).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A missing number does not end the scan, because a lower-numbered file may have been closed
    // and renamed while a higher one stayed.
    if (fd < 0) continue;
    // open_file holds this lock for as long as its descriptor is open. Failing to get it means
    // that the file is in use, possibly by this very process, so it is left alone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
      close(fd);
      continue;
    }
    static const char* kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int mon = -1, day = 0, hh = 0, mm = 0, ss = 0;
    char line[kStaleLineMax + 1];
    // Reads to the end, so the last stamped line wins and dates the crash. Longer lines arrive in
    // pieces, and lines without a stamp change nothing.
    while (fgets(line, sizeof line, f) != nullptr) {
      const char* s = line;
      while (*s == ' ' || *s == '\t') s++;
      for (int m = 0; m < 12; m++) {
        int d, h, mi, se;
        // Matches the stamp that forward() puts at the start of a line, such as "Mar 05 07:08:09".
        if (strncmp(s, kMon[m], 3) == 0 &&
            sscanf(s + 3, " %02d %02d:%02d:%02d", &d, &h, &mi, &se) == 4) {
          mon = m;
          day = d;
          hh = h;
          mm = mi;
          ss = se;
        }
      }
    }
    // Used when no line carried a stamp, for example in an empty file.
    time_t when = time(nullptr);
    if (mon >= 0) {
      struct tm now;
      localtime_r(&when, &now);
      struct tm tm {};
      // Stamps have no year. A month later than the current one must be last year's: a December
      // stamp (11) read in January (0) gives the year before.
      tm.tm_year = now.tm_year - (mon > now.tm_mon ? 1 : 0);
      tm.tm_mon = mon;
      tm.tm_mday = day;
      tm.tm_hour = hh;
      tm.tm_min = mm;
      tm.tm_sec = ss;
      tm.tm_isdst = -1;
      when = mktime(&tm);
    }
    // Searches from the right because the directory or the log name may itself contain "_current".
    size_t cut = p.rfind("_current");
    std::string to = p.substr(0, cut) + "_crash" + date_part(when) + ".log";
    // Renamed before fclose, which also closes fd and so drops the lock. Until then another
    // session that opens the file fails to lock it and moves to the next number.
    rename_closed(p, to);
    fclose(f);
  }
}

// Removes week-old dated files of this user that belong to this base name.
void prune(ZDlog_ctx_t* c) {
  // Returning here or below leaves the stored date unchanged, so ZDlogv calls again with the next
  // message.
  if (c->dir.empty()) return;
  DIR* d = opendir(hp(c->dir).c_str());
  if (d == nullptr) return;
  time_t now = time(nullptr);
  struct dirent* e;
  // The underscore keeps out programs whose name merely begins with this base: "zandor_" does not
  // match "zandorx_...".
  std::string prefix = c->base + "_";
  while ((e = readdir(d)) != nullptr) {
    std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    // Open logs and crash logs are kept whatever their age.
    if (n.find("_current") != std::string::npos || n.find("crash") != std::string::npos) continue;
    time_t t;
    // Undated names are kept, and so is a file exactly kPruneAge seconds old; only older ones go
    // on.
    if (!parse_date_part(n, &t) || now - t <= kPruneAge) continue;
    std::string full = hp(c->dir + "/" + n);
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is not a regular file here and stays.
    // The owner check matters in the shared directory, where other users keep logs too.
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
      unlink(full.c_str());
  }
  closedir(d);
  // Records the day of this pass, which limits ZDlogv to one prune per calendar day.
  struct tm tm;
  localtime_r(&now, &tm);
  c->day = tm.tm_mday;
  c->month = tm.tm_mon + 1;
  c->year = tm.tm_year + 1900;
}

// In the default directory: removes this user's "zandor.log" and undated "zandor_*.log"
// files that are not open logs.
void clean_default_dir(ZDlog_ctx_t* c) {
  DIR* d = opendir(hp(c->dir).c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    bool plain = n == "zandor.log";
    // Needs at least one character between "zandor_" and ".log", and leaves out names ending in
    // "_current.log", which may be in use.
    bool undated = n.size() > 11 && n.compare(0, 7, "zandor_") == 0 &&
                   n.compare(n.size() - 4, 4, ".log") == 0 &&
                   (n.size() < 12 || n.compare(n.size() - 12, 12, "_current.log") != 0);
    time_t t;
    // Dated files are left to prune, which removes them by age.
    if (undated && parse_date_part(n, &t)) undated = false;
    if (!plain && !undated) continue;
    std::string full = hp(c->dir + "/" + n);
    struct stat st;
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
      unlink(full.c_str());
  }
  closedir(d);
}

// Opens the "_current" file of name, trying sequence numbers; 0, -27 or -21.
int open_file(ZDlog_ctx_t* c, const std::string& name, unsigned* seq, FileHolder* h) {
  mkdirs(c->dir, c->dir == kSharedDir);
  // Tries ten numbers from the starting one, so a start of 0 covers 0 to 9.
  for (unsigned n = *seq; n < *seq + kMaxSequence; n++) {
    std::string p = open_name(c, name, n);
    // Appends without truncating, which lets ZDlog_name continue a log it left. O_NOFOLLOW refuses
    // a symbolic link as the file, and O_CLOEXEC keeps the descriptor, and with it the lock, out
    // of programs started later.
    int fd = open(hp(p).c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // An open error ends the search at once; only a file that cannot be locked leads to the next
    // number.
    if (fd < 0) {
      int e = errno;
      fprintf(stderr, "\n!!!!!!!!!! Error: %d (%s) opening log file %s !!!!!!!!!!\n", e,
              strerror(e), p.c_str());
      if (e == EACCES || e == EPERM) {
        fprintf(stderr,
                "!!!!!!!!!! Please enter the following commands to set proper permissions:\n");
        fprintf(stderr, "!!!!!!!!!!   $ sudo chmod 0775 %s\n", c->dir.c_str());
        fprintf(stderr, "!!!!!!!!!!   $ sudo chown $USER %s\n", p.c_str());
      }
      fprintf(stderr, "\n!!!!!!!!!! No Zandor log file in use for this session !!!!!!!!!!\n\n");
      return ZANDOR_ERR_NOTFOUND;
    }
    // Held until the descriptor closes. It marks the file as live for recover_stale and for other
    // sessions.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    *seq = n;
    h->fd = fd;
    h->open_path = p;
    return 0;
  }
  fprintf(stderr, "\n!!!!!!!!!! Unable to create unique log file !!!!!!!!!!\n");
  fprintf(stderr, "\n!!!!!!!!!! No Zandor log file in use for this session !!!!!!!!!!\n\n");
  return ZANDOR_ERR_NOTUNIQUE;
}

// Leaves open_path set, because callers still need it for the rename. Calling it on a closed
// holder does nothing.
void close_holder(FileHolder* h) {
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
}

// With base "zandor" in any case, the key "net" gives "Zandor.console.net"; with base "tool" it
// gives "Zandor.tool.net". An empty key drops the last part.
std::string make_ident(ZDlog_ctx_t* c, const std::string& key) {
  bool console = strcasecmp(c->base.c_str(), "zandor") == 0;
  if (key.empty())
    return console ? sfmt("%s.console", "Zandor") : sfmt("%s.%s", "Zandor", c->base.c_str());
  return console ? sfmt("%s.console.%s", "Zandor", key.c_str())
                 : sfmt("%s.%s.%s", "Zandor", c->base.c_str(), key.c_str());
}

// A null key means the default domain, which is not in the list. Keys match without regard to
// case, and the spelling of the first use is kept. Null comes back for an unknown key without
// create, or when memory runs out.
Domain* find_domain(ZDlog_ctx_t* c, const char* key, bool create) {
  if (key == nullptr) return c->def_domain;
  for (Domain* d = c->domains; d != nullptr; d = d->next)
    if (strcasecmp(d->key.c_str(), key) == 0) return d;
  if (!create) return nullptr;
  Domain* d = new (std::nothrow) Domain();
  if (d == nullptr) return nullptr;
  d->key = key;
  d->ident = make_ident(c, d->key);
  d->next = c->domains;
  c->domains = d;
  return d;
}

// Writes one line to the attached file and, for urgent priorities, the system log.
void forward(ZDlog_ctx_t* c, Domain* d, int prio, const std::string& msg) {
  // Warning (4) and more urgent go to the system log. The text is passed as an argument, so
  // percent signs in it are not taken as formats.
  if (prio <= 4) orv_syslog(prio, d->ident.c_str(), "%s", msg.c_str());
  if (c->attached_fd < 0) return;
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm);
  std::string line = sfmt("%s %s[%d] <%s>: %s", stamp, d->ident.c_str(), static_cast<int>(getpid()),
                          prio_name(prio), msg.c_str());
  // Keeps one message from running into the next; a newline already there is not doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  ssize_t w = write(c->attached_fd, line.data(), line.size());
  (void)w;
}

// point only chooses the separator before the microseconds, "07:08:09.000123" or
// "07:08:09:000123".
std::string entry_line(const Entry* e, bool point) {
  struct tm tm;
  time_t s = e->tv.tv_sec;
  localtime_r(&s, &tm);
  return sfmt(point ? "%02u:%02u:%02u.%06u|%s <%s> %s" : "%02u:%02u:%02u:%06u|%s <%s> %s",
              static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
              static_cast<unsigned>(tm.tm_sec), static_cast<unsigned>(e->tv.tv_usec),
              e->domain != nullptr ? e->domain->ident.c_str() : "", prio_name(e->priority), e->msg);
}

// The caller must have unlinked e already. With flag 0x1 a damaged entry is remembered and not
// freed, since its pointers may be wrong.
void free_entry(ZDlog_ctx_t* c, Entry* e) {
  if (c->check_flags & 0x1) {
    if (e->head != kEntryHead || e->tail != kEntryTail) {
      if (c->corrupt == nullptr) {
        c->corrupt = e;
        c->corrupt_err = ZANDOR_ERR_BADPARAM;
      }
      return;
    }
    if (e->msg != e->msg2) {
      if (c->corrupt == nullptr) {
        c->corrupt = e;
        c->corrupt_err = ZANDOR_ERR_INVAL;
      }
      return;
    }
  }
  free(e->msg);
  delete e;
}

void pop_oldest(ZDlog_ctx_t* c) {
  Entry* e = c->hist_head;
  if (e == nullptr) return;
  c->hist_head = e->next;
  // Without this the tail would point into the entry freed below, and the next record() would
  // write there.
  if (c->hist_head == nullptr) c->hist_tail = &c->hist_head;
  c->count--;
  free_entry(c, e);
}

void clear_history(ZDlog_ctx_t* c) {
  while (c->hist_head != nullptr) pop_oldest(c);
}

bool filtered(ZDlog_ctx_t* c, Domain* d) {
  for (Domain* f : c->filters)
    if (f == d) return true;
  return false;
}

// Follows the address of each link, so removing the head needs no special case. The next pointer
// is read before the entry is freed.
void remove_domain_entries(ZDlog_ctx_t* c, Domain* d) {
  Entry** link = &c->hist_head;
  while (*link != nullptr) {
    Entry* e = *link;
    if (e->domain == d) {
      *link = e->next;
      c->count--;
      free_entry(c, e);
    } else {
      link = &e->next;
    }
  }
  // The last entry may have been among those removed, so the tail is found again from the head.
  c->hist_tail = &c->hist_head;
  while (*c->hist_tail != nullptr) c->hist_tail = &(*c->hist_tail)->next;
}

void record(ZDlog_ctx_t* c, Domain* d, int prio, const std::string& msg) {
  if (filtered(c, d) || !c->hist_active || !(c->depth == -1 || c->depth >= 1)) return;
  // Makes room before adding, so the count does not pass the depth: at depth 3 with 3 entries, one
  // is dropped and then one added.
  if (c->depth != -1)
    while (c->count >= c->depth && c->hist_head != nullptr) pop_oldest(c);
  Entry* e = new (std::nothrow) Entry();
  if (e == nullptr) return;
  // The history keeps its own copy. If memory runs out, the message is left out of the history
  // without an error to the caller.
  e->msg = strdup(msg.c_str());
  if (e->msg == nullptr) {
    delete e;
    return;
  }
  e->msg2 = e->msg;
  gettimeofday(&e->tv, nullptr);
  e->secs = e->tv.tv_sec;
  e->domain = d;
  e->priority = prio;
  *c->hist_tail = e;
  c->hist_tail = &e->next;
  c->count++;
}

// Walks the history for damaged entries (check flags 0x2 on lock, 0x4 on unlock).
void walk(ZDlog_ctx_t* c, bool locking, const char* fn) {
  if (!(c->check_flags & (locking ? 0x2 : 0x4))) return;
  // Skipped when free_entry has already found a damaged entry; that one is then reported below.
  if (c->corrupt == nullptr) {
    for (Entry* e = c->hist_head; e != nullptr; e = e->next) {
      if (e->head != kEntryHead || e->tail != kEntryTail) {
        c->corrupt = e;
        c->corrupt_err = ZANDOR_ERR_BADENV;
        break;
      }
      if (e->msg != e->msg2) {
        c->corrupt = e;
        c->corrupt_err = ZANDOR_ERR_IFSTATE;
        break;
      }
    }
  }
  // Damage ends the process through abort(), after the entry's guard words and both message
  // pointers are printed.
  if (c->corrupt != nullptr && !c->corrupt_reported) {
    c->corrupt_reported = true;
    Entry* e = c->corrupt;
    fprintf(stderr,
            "{%s::%s@%d} [ABORT] history(%p) walk detected %s %s: START=0x%08X, END=0x%08X, "
            "buf=%p, buf_match=%p, error=%s\n",
            "ZDlog", "zdlog_check_history_walk", 274, static_cast<void*>(e),
            locking ? "locking" : "unlocking", fn, e->head, e->tail, static_cast<void*>(e->msg),
            static_cast<void*>(e->msg2), ZDstrerror(c->corrupt_err));
    abort();
  }
}

// Holds the context lock for a scope and checks the history at both ends. The closing walk runs
// before the unlock, so no other thread can change the list under it.
class Locked {
 public:
  Locked(ZDlog_ctx_t* c, const char* fn) : c_(c), fn_(fn) {
    c_->mu.lock();
    walk(c_, true, fn_);
  }
  ~Locked() {
    walk(c_, false, fn_);
    c_->mu.unlock();
  }

 private:
  ZDlog_ctx_t* c_;
  const char* fn_;
};

// Built-in categories from bit 63 down to bit 46. Rows without a name set up a slot only, named
// rows get a domain as well, and the zero mask ends the table.
const ZDlog_category_t kLevels[] = {
    {0x8000000000000000ULL, 3, "User", "User interaction"},
    {0x4000000000000000ULL, 3, "Input", "Input"},
    {0x2000000000000000ULL, 3, "Output", "Output"},
    {0x1000000000000000ULL, 1, "Status", "Status/State"},
    {0x0800000000000000ULL, 1, "Prompt", "Prompt"},
    {0x0400000000000000ULL, 3, "Std", "Standard"},
    {0x0200000000000000ULL, 5, "Error", "Error detected"},
    {0x0100000000000000ULL, 3, "Begin", "Beginning of set"},
    {0x0080000000000000ULL, 3, "End", "End of set"},
    {0x0040000000000000ULL, 4, "Warn", "Warning"},
    {0x0020000000000000ULL, 6, "Bug", "Bug detected"},
    {0x0010000000000000ULL, 7, nullptr, "Temporary level"},
    {0x0008000000000000ULL, 6, nullptr, "Crash level"},
    {0x0004000000000000ULL, 5, nullptr, "Error level"},
    {0x0002000000000000ULL, 4, nullptr, "Warning level"},
    {0x0001000000000000ULL, 3, nullptr, "Standard level"},
    {0x0000800000000000ULL, 2, nullptr, "Low level"},
    {0x0000400000000000ULL, 1, nullptr, "Raw level"},
    {0, 0, nullptr, nullptr},
};

int bit_of(uint64_t m) {
  // m & (m - 1) clears the lowest set bit and is zero only for a single bit: 0x20 gives 0 and thus
  // bit 5, while 0x28 leaves 0x20 and is rejected.
  if (m == 0 || (m & (m - 1)) != 0) return -1;
  return __builtin_ctzll(m);
}

// Reads rows up to the zero mask that must end the table. A mask with several bits stops it with
// an error, but the rows before it stay registered. A bit already in use is overwritten.
int register_categories(ZDlog_ctx_t* c, const ZDlog_category_t* t) {
  for (; t->mask != 0; t++) {
    int b = bit_of(t->mask);
    if (b < 0) return ZANDOR_ERR_INVAL;
    Slot& s = c->slots[b];
    s.used = true;
    s.mask = t->mask;
    s.severity = t->severity;
    s.name = t->name != nullptr ? t->name : "";
    s.description = t->description != nullptr ? t->description : "";
    if (t->name != nullptr) {
      // Ties the domain of the same name to the slot, so messages logged under that key also get
      // the category's bit in ZDlogv.
      Domain* d = find_domain(c, t->name, true);
      if (d != nullptr) {
        d->severity = static_cast<int>(t->severity);
        d->description = s.description;
        d->bound_slot = b;
      }
    }
  }
  return 0;
}

// Only lends the descriptor to forward(); the FileHolder still owns and closes it.
void attach_all(ZDlog_ctx_t* c, int fd) { c->attached_fd = fd; }

// The caller must hold the lock. to_syslog goes through forward(), so those lines also land in the
// attached file, while the system log takes only priorities up to 4.
void dump_locked(ZDlog_ctx_t* c, int severity, bool to_stdout, bool to_syslog) {
  static const char* kOpen = "vvvvvvvvvvvvvvvvvvvv DUMP OF HISTORY LOG vvvvvvvvvvvvvvvvvvvv";
  static const char* kClose = "^^^^^^^^^^^^^^^^^^^^ DUMP OF HISTORY LOG ^^^^^^^^^^^^^^^^^^^^";
  if (to_stdout) {
    printf("%s\n", kOpen);
    fflush(stdout);
  }
  // Used for the banners only; entries keep their own priority. A severity above 8 counts as 0 and
  // gives Notice.
  int prio = sev_priority(severity > 8 ? 0 : severity);
  // The default domain and the first other domain met each get an opening banner, and the closing
  // ones after the loop match them. Further domains get none.
  Domain* first_other = nullptr;
  bool def_banner = false;
  for (Entry* e = c->hist_head; e != nullptr; e = e->next) {
    if (to_syslog) {
      if (e->domain == c->def_domain && !def_banner) {
        def_banner = true;
        forward(c, c->def_domain, prio, kOpen);
      } else if (e->domain != c->def_domain && first_other == nullptr && e->domain != nullptr) {
        first_other = e->domain;
        forward(c, first_other, prio, kOpen);
      }
    }
    if (to_stdout) {
      // A message that ends in a newline is printed as it is, with the dot separator; others get
      // the colon form and an added newline.
      size_t n = strlen(e->msg);
      if (n > 0 && e->msg[n - 1] == '\n')
        fputs(entry_line(e, true).c_str(), stdout);
      else
        printf("%s\n", entry_line(e, false).c_str());
    }
    if (to_syslog && e->domain != nullptr) forward(c, e->domain, e->priority, e->msg);
  }
  if (to_syslog) {
    if (def_banner) forward(c, c->def_domain, prio, kClose);
    if (first_other != nullptr) forward(c, first_other, prio, kClose);
  }
  if (to_stdout) {
    printf("%s\n", kClose);
    fflush(stdout);
  }
}

void axlog_assert_upcall(void*, int cause, int argument, uint64_t mask) {
  if (cause == 3)
    ZDlog("ZDLOG", ZDLOG_ERROR, "Abnormal %s(%d) termination: Assert Area Mask = 0x%016llX",
          ZDassert_cause_name(cause), argument, static_cast<unsigned long long>(mask));
  else
    ZDlog("ZDLOG", ZDLOG_ERROR, "Abnormal %s termination: Assert Area Mask = 0x%016llX",
          ZDassert_cause_name(cause), static_cast<unsigned long long>(mask));
}

// Expands the log directory (device path); "" means no file logging.
std::string expand_dir(const char* dir, std::string* warning) {
  // Either id counts. Root does not get a home-based directory but the shared one; an absolute
  // path is still used as given.
  bool root = getuid() == 0 || geteuid() == 0;
  std::string d = dir != nullptr ? dir : "";
  std::string out;
  if (!d.empty() && d[0] == '/') {
    out = d;
  } else if (d.empty() || d[0] == '~') {
    std::string rest = d.empty() ? "" : d.substr(1);
    const char* home = getenv("HOME");
    if (root) {
      *warning =
          sfmt("Warning: Default logging location requested when running as root (using [%s])\n",
               kSharedDir);
      out = d.empty() ? kSharedDir : std::string(kSharedDir) + "/" + rest;
    } else if (home == nullptr || home[0] != '/') {
      *warning = sfmt(
          "Warning: Unable to access Zandor log directory [~/Library/Logs/Zandor] (using alternate "
          "[%s])\n",
          kSharedDir);
      out = d.empty() ? kSharedDir : std::string(kSharedDir) + "/" + rest;
    } else {
      // With HOME "/Users/a", an empty dir gives "/Users/a/Library/Logs/Zandor" and "~/logs" gives
      // "/Users/a/logs".
      out = d.empty() ? sfmt("%s/Library/Logs/Zandor", home) : std::string(home) + rest;
    }
  } else {
    // A relative path such as "logs/x" turns off log files and sets no warning.
    return std::string();
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // With trailing slashes gone, "/var/log/zandorclient/" equals kSharedDir, which decides whether
  // mkdirs opens the directory to all users.
  return out;
}

}  // namespace

extern "C" {

const char zdlog_syslog_level_unknown[] = "?";

// Builds the context completely and installs it last. A later call while one is installed returns
// 0 and ignores its arguments. Failing to open the log file is not an error here: the session goes
// on without one.
int ZDlog_init_dir(const char* dir, const char* program, bool log_file) {
  if (anomalous("ZDlog_init_dir", "before")) return ZANDOR_ERR_ANOMALY;
  std::lock_guard<std::mutex> g(g_init_mu);
  // Checked under the mutex, so of several threads starting at once only the first creates a
  // context.
  if (g_log.ctx != kSentinel) return 0;
  ZDlog_ctx_t* c = new (std::nothrow) ZDlog_ctx_t();
  if (c == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
  std::string warning;
  c->dir = expand_dir(dir, &warning);
  // Directories are made when a file is first opened there, so a session without log
  // files leaves no trace.
  if (!c->dir.empty() && log_file) mkdirs(c->dir, c->dir == kSharedDir);
  // Keeps the last path component: "/usr/bin/tool" gives "tool". A trailing slash leaves nothing,
  // and the check below falls back to "zandor".
  const char* slash = program != nullptr ? strrchr(program, '/') : nullptr;
  c->base = program != nullptr && program[0] != '\0' ? (slash != nullptr ? slash + 1 : program)
                                                     : "zandor";
  if (c->base.empty()) c->base = "zandor";
  // Only when the caller named no directory; one chosen by the caller is not cleaned this way.
  if (!c->dir.empty() && (dir == nullptr || dir[0] == '\0')) clean_default_dir(c);
  if (!c->dir.empty()) prune(c);
  // Runs before def_domain exists, which works because find_domain is called only for rows with a
  // name.
  int rc = register_categories(c, kLevels);
  if (rc != 0) {
    delete c;
    return rc;
  }
  c->want_file = log_file && !c->dir.empty();
  c->def_domain = new (std::nothrow) Domain();
  if (c->def_domain == nullptr) {
    delete c;
    return ZANDOR_ERR_OUTOFMEMORY;
  }
  c->def_domain->severity = 3;
  c->def_domain->description = "Zandor default logging context";
  c->def_domain->ident = make_ident(c, "");
  if (c->want_file) {
    // Comes before open_file, which would otherwise append to the file left by a session that did
    // not close it.
    recover_stale(c, "");
    unsigned seq = 0;
    if (open_file(c, "", &seq, &c->def_file) == 0) {
      c->cur_path = c->def_file.open_path;
      attach_all(c, c->def_file.fd);
    }
  }
  // Guarded by g_init_mu. It outlives the context, so a context made after
  // ZDlog_init_with_ctx(nullptr) does not register the callback twice.
  static bool upcall_registered = false;
  if (!upcall_registered) {
    upcall_registered = true;
    ZDassert_register("axlog_assert_upcall", nullptr, ~0ULL, axlog_assert_upcall);
  }
  // Must come before the ZDlog call below: with the sentinel still set, ZDlog would start another
  // init and wait for g_init_mu, which this thread holds.
  g_log.ctx = c;
  if (!warning.empty()) ZDlog("ZDLOG", ZDLOG_LVL_WARNING, "%s", warning.c_str());
  return 0;
}

int ZDlog_init(const char* program, bool log_file) {
  return ZDlog_init_dir(nullptr, program, log_file);
}

// Returns 0 even when the directory could not be made.
int ZDlog_setup_default(void) {
  mkdirs(kSharedDir, true);
  return 0;
}

ZDlog_ctx_t* ZDlog_get_ctx(void) { return g_log.ctx == kSentinel ? nullptr : g_log.ctx; }

// Installs a context made elsewhere. Null goes back to "not initialised", so the next logging call
// makes a new one; the previous context is not freed.
int ZDlog_init_with_ctx(ZDlog_ctx_t* ctx) {
  if (anomalous("ZDlog_init_with_ctx", "before")) return ZANDOR_ERR_ANOMALY;
  // Does not wait: if an initialisation is running, the call fails and changes nothing.
  std::unique_lock<std::mutex> g(g_init_mu, std::try_to_lock);
  if (!g.owns_lock()) {
    printf("ZDlog_init_with_ctx: lock could not be obtained");
    return ZANDOR_ERR_ANOMALY;
  }
  g_log.ctx = ctx != nullptr ? ctx : kSentinel;
  return 0;
}

// Used by most entry points. On first use it creates a default context without a log file; null
// means a damaged guard, a failed init or a finished shutdown.
static ZDlog_ctx_t* ensure(const char* fn) {
  if (anomalous(fn, "before")) return nullptr;
  if (g_log.ctx == kSentinel) ZDlog_init(nullptr, false);
  return live();
}

// Works out the targets from mask, domain and settings, formats only if at least one applies,
// writes to the console, and then passes the decorated text to the history and forward().
int ZDlogv(const char* key, uint64_t mask, const char* fmt, va_list ap) {
  if (anomalous("ZDlogv", "before")) return ZANDOR_ERR_ANOMALY;
  if (g_log.ctx == kSentinel) ZDlog_init(nullptr, false);
  ZDlog_ctx_t* c = live();
  if (fmt == nullptr) return ZANDOR_ERR_INVAL;
  if (c == nullptr) {
    // Without a context, only messages with both the user and output bits are still shown, on
    // stderr if the error bit is set. The result is ZANDOR_ERR_NOTCONN even when the text was
    // printed.
    if ((mask & (ZDLOG_USER | ZDLOG_OUTPUT)) == (ZDLOG_USER | ZDLOG_OUTPUT)) {
      bool ok;
      std::string m = vfmt(fmt, ap, &ok);
      if (!ok) return ZANDOR_ERR_INVAL;
      if (mask & ZDLOG_ERROR) {
        if (m.empty() || m.back() != '\n') m += '\n';
        fputs(m.c_str(), stderr);
      } else {
        fputs(m.c_str(), stdout);
        fflush(stdout);
      }
    }
    return ZANDOR_ERR_NOTCONN;
  }
  Locked lk(c, "ZDlogv");
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  if (tm.tm_mday != c->day || tm.tm_mon + 1 != c->month || tm.tm_year + 1900 != c->year) prune(c);
  Domain* d = find_domain(c, key, true);
  if (d == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
  // Logging under a bound key counts as logging to its category, so the category's severity and
  // stdout setting apply too.
  if (d->bound_slot >= 0) mask |= c->slots[d->bound_slot].mask;
  const uint64_t lv = ZDlog_level_mask(mask);
  bool to_stdout = (ZDlog_domain_mask(mask) & ZDlog_domain_mask(c->stdout_mask)) != 0 ||
                   (lv & ZDlog_level_mask(c->stdout_mask)) != 0;
  // Prompt, status and standard text for the user is printed without an added newline, so the
  // cursor can stay on a prompt's line.
  bool to_stdout_raw = !to_stdout && (lv & ZDLOG_USER) && (lv & ZDLOG_OUTPUT) &&
                       (lv & (ZDLOG_PROMPT | ZDLOG_STATUS | ZDLOG_STD));
  bool to_stderr = (lv & ZDLOG_UOE) == ZDLOG_UOE;
  int sev = 0;
  std::string tagtext;
  // The highest severity among the set bits wins. An unregistered bit adds no severity and shows
  // up only as a tag, such as "#Tag5".
  for (int b = 0; b < 64; b++) {
    if (!(mask & (1ULL << b))) continue;
    if (c->slots[b].used && c->slots[b].mask == (1ULL << b)) {
      if (static_cast<int>(c->slots[b].severity) > sev)
        sev = static_cast<int>(c->slots[b].severity);
      if (c->tags) tagtext += " #" + c->slots[b].name;
    } else if (c->tags) {
      tagtext += sfmt(" #Tag%d", b);
    }
  }
  // Compares the category severity alone; the domain's severity does not bring a message to
  // stderr.
  bool sev_stderr = !to_stderr && sev >= c->stderr_threshold;
  // The domain's severity applies if it is higher or if the bits gave none. Domain 5 with bits 3
  // gives 5, domain 3 with bits 5 gives 5, and both zero end as 3.
  int eff = ((d->severity != 0 && d->severity > sev) || sev == 0) ? d->severity : sev;
  if (eff == 0) eff = 3;
  int prio = sev_priority(eff);
  bool to_hist = !filtered(c, d) && c->hist_active && (c->depth == -1 || c->depth >= 1);
  // Severity 1 becomes priority 7, above the default limit of 6, so such a message reaches neither
  // the system log nor the log file here.
  bool to_sys = prio <= d->max_priority && eff >= c->syslog_min;
  // Returns before formatting, so a message without a target costs no vsnprintf.
  if (!to_stdout && !to_stdout_raw && !to_stderr && !sev_stderr && !to_hist && !to_sys) return 0;
  bool ok;
  std::string m = vfmt(fmt, ap, &ok);
  if (!ok) return ZANDOR_ERR_INVAL;
  if (to_stdout) {
    fputs(m.c_str(), stdout);
    if (m.empty() || m.back() != '\n') fputc('\n', stdout);
    fflush(stdout);
  } else if (to_stdout_raw) {
    fputs(m.c_str(), stdout);
    fflush(stdout);
  }
  if (to_stderr || sev_stderr) {
    fputs(m.c_str(), stderr);
    if (m.empty() || m.back() != '\n') fputc('\n', stderr);
    fflush(stderr);
  }
  // Console output is already done, so tags and the thread prefix appear only in the history and
  // the forwarded text. The tags go on a line of their own.
  if (c->tags) {
    if (m.empty() || m.back() != '\n') m += '\n';
    m += tagtext;
  }
  std::string prefix;
  char tname[64] = "";
  // The system's thread name comes first, then the name from ZDlog_thread_name, then the thread id
  // if thread_names is on.
  if (c->thread_detail && pthread_getname_np(pthread_self(), tname, sizeof tname) == 0 &&
      tname[0] != '\0')
    prefix = sfmt("(%s) ", tname);
  else if (t_thread_name != nullptr)
    prefix = sfmt("(%s) ", t_thread_name->c_str());
  else if (c->thread_names)
    prefix = sfmt("(0x%08X) ", static_cast<unsigned>(pthread_self()));
  if (!prefix.empty()) m = prefix + m;
  if (to_hist) record(c, d, prio, m);
  if (to_sys) forward(c, d, prio, m);
  return 0;
}

int ZDlog(const char* key, uint64_t mask, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = ZDlogv(key, mask, fmt, ap);
  va_end(ap);
  return rc;
}

bool zandor_log_would_format(const char* key, uint64_t mask) {
  ZDlog_ctx_t* c = ensure("zandor_log_would_format");
  if (c == nullptr) return false;
  Locked lk(c, "zandor_log_would_format");
  Domain* d = find_domain(c, key, false);
  // An unknown key answers true and, unlike in ZDlogv, does not create a domain.
  if (d == nullptr) return true;
  if (d->bound_slot >= 0) mask |= c->slots[d->bound_slot].mask;
  if ((ZDlog_domain_mask(mask) & c->stdout_mask) || (ZDlog_level_mask(mask) & c->stdout_mask))
    return true;
  int sev = 0;
  for (int b = 0; b < 64; b++)
    if ((mask & (1ULL << b)) && c->slots[b].used && static_cast<int>(c->slots[b].severity) > sev)
      sev = static_cast<int>(c->slots[b].severity);
  // The same severity rule as in ZDlogv; change the two together.
  int eff = ((d->severity != 0 && d->severity > sev) || sev == 0) ? d->severity : sev;
  if (eff == 0) eff = 3;
  return (!filtered(c, d) && c->hist_active && (c->depth == -1 || c->depth >= 1)) ||
         (sev_priority(eff) <= d->max_priority && eff >= c->syslog_min) ||
         sev >= c->stderr_threshold;
}

// Changes a guard word, so once a context is installed the entry points that call anomalous()
// refuse to work.
void zandor_log_test_damage_guard(void) { g_log.after = 0; }

int ZDlog_categories(const ZDlog_category_t* table) {
  ZDlog_ctx_t* c = ensure("ZDlog_categories");
  if (c == nullptr) return ZANDOR_ERR_NOTCONN;
  if (table == nullptr) return ZANDOR_ERR_INVAL;
  Locked lk(c, "ZDlog_categories");
  return register_categories(c, table);
}

uint64_t ZDlog_stdout_get(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_stdout_get");
  return c != nullptr ? c->stdout_mask : 0;
}
// Returns the earlier mask so that callers can restore it. 0 also stands for "no context".
uint64_t ZDlog_stdout_set(uint64_t mask) {
  ZDlog_ctx_t* c = ensure("ZDlog_stdout_set");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_stdout_set");
  uint64_t old = c->stdout_mask;
  c->stdout_mask = mask;
  return old;
}
int ZDlog_stderr_get(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_stderr_get");
  return c != nullptr ? c->stderr_threshold : 0;
}
int ZDlog_stderr_set(int severity) {
  ZDlog_ctx_t* c = ensure("ZDlog_stderr_set");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_stderr_set");
  int old = c->stderr_threshold;
  c->stderr_threshold = severity;
  return old;
}
int ZDlog_syslog_get(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_syslog_get");
  return c != nullptr ? c->syslog_min : 0;
}
int ZDlog_syslog_set(int severity) {
  ZDlog_ctx_t* c = ensure("ZDlog_syslog_set");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_syslog_set");
  int old = c->syslog_min;
  c->syslog_min = severity;
  return old;
}

int ZDlog_level_get(uint64_t mask) {
  ZDlog_ctx_t* c = ensure("ZDlog_level_get");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_level_get");
  int best = 0;
  for (int b = 0; b < 64; b++)
    if ((mask & (1ULL << b)) && c->slots[b].used && static_cast<int>(c->slots[b].severity) > best)
      best = static_cast<int>(c->slots[b].severity);
  return best;
}

// Returns the highest severity the mask had before. Callers that set several bits at once cannot
// restore each one from it.
int ZDlog_level_set(uint64_t mask, int severity) {
  int old = ZDlog_level_get(mask);
  ZDlog_ctx_t* c = live();
  if (c == nullptr) return old;
  Locked lk(c, "ZDlog_level_set");
  for (int b = 0; b < 64; b++) {
    if (!(mask & (1ULL << b)) || !c->slots[b].used) continue;
    c->slots[b].severity = static_cast<uint32_t>(severity);
    // Named categories have a domain that carries the same severity, so it is updated as well.
    if (!c->slots[b].name.empty())
      for (Domain* d = c->domains; d != nullptr; d = d->next)
        if (d->bound_slot == b) d->severity = severity;
  }
  return old;
}

// Severities 6 and 8 share the crash level. 3, 0 and values out of range give the standard level.
uint64_t ZDlog_level_category(int s) {
  switch (s) {
    case 1:
      return ZDLOG_LVL_RAW;
    case 2:
      return ZDLOG_LVL_LOW;
    case 4:
      return ZDLOG_LVL_WARNING;
    case 5:
      return ZDLOG_LVL_ERROR;
    case 6:
    case 8:
      return ZDLOG_LVL_CRASH;
    case 7:
      return ZDLOG_LVL_TEMP;
    default:
      return ZDLOG_LVL_STANDARD;
  }
}

int ZDlog_syslog_priority(int severity) { return sev_priority(severity); }

int ZDlog_domain_get(const char* key) {
  ZDlog_ctx_t* c = ensure("ZDlog_domain_get");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_domain_get");
  // Asking for an unknown key creates its domain, which then reports 0. A null key reads the
  // default domain.
  Domain* d = find_domain(c, key, true);
  return d != nullptr ? d->severity : 0;
}

int ZDlog_domain_set(const char* key, int severity) {
  ZDlog_ctx_t* c = ensure("ZDlog_domain_set");
  if (c == nullptr) return ZANDOR_ERR_NOTCONN;
  Locked lk(c, "ZDlog_domain_set");
  Domain* d = find_domain(c, key, true);
  if (d == nullptr) return ZANDOR_ERR_NOTCONN;
  d->severity = severity;
  // Keeps the bound category equal; otherwise ZDlogv could still take the old, higher value from
  // the slot.
  if (d->bound_slot >= 0) c->slots[d->bound_slot].severity = static_cast<uint32_t>(severity);
  return 0;
}

// Keys separated by spaces, newest first, without the default domain. The caller frees the string;
// null means no keys or no context.
char* ZDlog_domain_list(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_domain_list");
  if (c == nullptr) return nullptr;
  Locked lk(c, "ZDlog_domain_list");
  std::string s;
  for (Domain* d = c->domains; d != nullptr; d = d->next) {
    if (!s.empty()) s += ' ';
    s += d->key;
  }
  return s.empty() ? nullptr : strdup(s.c_str());
}

// Returns the bits of the used slots with this name, ignoring case; a null name collects those of
// every used slot.
uint64_t ZDlog_domain_category(const char* name) {
  ZDlog_ctx_t* c = ensure("ZDlog_domain_category");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_domain_category");
  uint64_t m = 0;
  for (int b = 0; b < 64; b++)
    if (c->slots[b].used && (name == nullptr || strcasecmp(c->slots[b].name.c_str(), name) == 0))
      m |= c->slots[b].mask;
  return m;
}

// Switches to the log of the given name, or back to the default log for null. A log left through
// null stays parked under its "_current" name until another name is chosen or shutdown gives it
// its final name.
int ZDlog_name(const char* name) {
  ZDlog_ctx_t* c = ensure("ZDlog_name");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_name");
  if (c->dir.empty()) return 0;
  if ((name == nullptr && c->cur_name.empty()) ||
      (name != nullptr && c->cur_name == name && c->named_file.fd >= 0))
    return 0;
  // Detached before a holder closes, so that attached_fd does not keep a closed descriptor.
  attach_all(c, -1);
  c->cur_path.clear();
  time_t now = time(nullptr);
  if (name != nullptr) {
    bool taken_back = false;
    if (c->named_file.fd >= 0) {
      close_holder(&c->named_file);
      rename_closed(c->named_file.open_path, closed_name(c, c->cur_name, now));
    } else if (!c->prev_name.empty()) {
      // Back to the name that was just left: the same sequence number is used again, and the file
      // continues where it stopped.
      if (c->prev_name == name) {
        taken_back = true;
        c->cur_seq = c->prev_seq;
      } else {
        rename_closed(open_name(c, c->prev_name, c->prev_seq), closed_name(c, c->prev_name, now));
      }
      c->prev_name.clear();
    }
    c->cur_name = name;
    // A log taken back is closed and unlocked, so recover_stale would treat it as stale and rename
    // it to "_crash". Hence it is skipped here.
    if (!taken_back) {
      recover_stale(c, c->cur_name);
      c->cur_seq = 0;
    }
    // On failure output goes back to the default file, if one is open, and the name is cleared so
    // that the next call tries again.
    if (open_file(c, c->cur_name, &c->cur_seq, &c->named_file) != 0) {
      c->cur_name.clear();
      if (c->def_file.fd >= 0) {
        attach_all(c, c->def_file.fd);
        c->cur_path = c->def_file.open_path;
      }
      return ZANDOR_ERR_OUTOFMEMORY;
    }
    attach_all(c, c->named_file.fd);
    c->cur_path = c->named_file.open_path;
    // Copies the kept history into the log just opened, so it also holds what came before. Urgent
    // entries reach the system log again on the way.
    for (Entry* e = c->hist_head; e != nullptr; e = e->next)
      if (e->domain != nullptr) forward(c, e->domain, e->priority, e->msg);
    return 0;
  }
  if (!c->prev_name.empty())
    rename_closed(open_name(c, c->prev_name, c->prev_seq), closed_name(c, c->prev_name, now));
  // Parks the current log: its name and number are kept, and the file is closed without a rename.
  c->prev_name = c->cur_name;
  c->prev_seq = c->cur_seq;
  c->cur_name.clear();
  close_holder(&c->named_file);
  if (c->want_file && c->def_file.fd >= 0) {
    attach_all(c, c->def_file.fd);
    c->cur_path = c->def_file.open_path;
  }
  return 0;
}

// The pointer belongs to the context and goes stale when ZDlog_name or ZDlog_shutdown changes the
// path. Null means no log file.
const char* ZDlog_fname_get(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_fname_get");
  if (c == nullptr || c->cur_path.empty()) return nullptr;
  return c->cur_path.c_str();
}

const char* zandor_zdlog_get_base_dir_name(void) {
  ZDlog_ctx_t* c = ensure("zandor_zdlog_get_base_dir_name");
  return c != nullptr ? c->dir.c_str() : nullptr;
}

// The string starts with an underscore, ready to be added to a file name. The caller frees it.
char* zandor_zdlog_date_time(void) { return strdup(date_part(time(nullptr)).c_str()); }

// Stores a copy for the calling thread; null removes it. In either case thread_names is switched
// on, so threads without a name are shown by id from then on.
int ZDlog_thread_name(const char* name) {
  ZDlog_ctx_t* c = ensure("ZDlog_thread_name");
  delete t_thread_name;
  t_thread_name = name != nullptr ? new (std::nothrow) std::string(name) : nullptr;
  (void)t_name_free;
  if (c != nullptr) c->thread_names = true;
  return 0;
}

int ZDlog_thread_detail(bool on) {
  ZDlog_ctx_t* c = ensure("ZDlog_thread_detail");
  if (c != nullptr) c->thread_detail = on;
  return 0;
}

int ZDlog_hardware_model(void) {
  const uint64_t err = ZDLOG_ERROR;
  rg_service_t s = RgServiceGetMatchingService(0, RgServiceMatching("RgPlatformExpertDevice"));
  if (s == nullptr) {
    ZDlog("HostInfo", err, "Can't get hardware model - failed to find matching RgService");
    return ZANDOR_ERR_NOTFOUND;
  }
  auto key = orv::yk::str("model");
  // The property comes from a Create call, so adopt takes over its reference; the service can be
  // released before the value is read.
  auto v = orv::yk::adopt(RgRegistryEntryCreateYkProperty(s, key.get(), nullptr, 0));
  RgObjectRelease(s);
  if (!v) {
    ZDlog("HostInfo", err, "Can't get hardware model - failed to get property");
    return ZANDOR_ERR_NOTFOUND;
  }
  std::string model;
  // The property may be raw bytes or a string. For bytes, strnlen stops at the first zero and does
  // not read past the given length.
  if (YkDataRef d = orv::yk::as_data(v.get()))
    model.assign(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                 strnlen(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                         static_cast<size_t>(YkDataGetLength(d))));
  else if (orv::yk::as_string(v.get()) != nullptr)
    model = orv::yk::utf8(v.get());
  else {
    ZDlog("HostInfo", err, "Can't get hardware model - failed to create string");
    return ZANDOR_ERR_INVAL;
  }
  ZDlog("HostInfo", ZDLOG_STD, "Hardware model: %s", model.c_str());
  return 0;
}

int ZDlog_os_build(void) {
  const uint64_t err = ZDLOG_ERROR;
  std::string p = orv::path("/System/Library/Keelwork/SystemVersion.plist");
  FILE* f = fopen(p.c_str(), "rb");
  if (f == nullptr) {
    ZDlog("HostInfo", err, "Can't get OS build version - failed to open ReadStream");
    return ZANDOR_ERR_NOTFOUND;
  }
  // Reading stops once 1 MiB has been collected. A cut or empty file then has to get past the
  // dictionary check below.
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (1u << 20)) data.append(buf, n);
  fclose(f);
  auto pl = orv::yk::adopt(
      YkPropertyListCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<YkIndex>(data.size()), 0, nullptr, nullptr));
  YkDictionaryRef dict = orv::yk::as_dict(pl.get());
  if (dict == nullptr) {
    ZDlog("HostInfo", err, "Can't get OS build version - failed to create plist");
    return ZANDOR_ERR_INVAL;
  }
  YkStringRef b = orv::yk::get_string(dict, "ProductBuildVersion");
  if (b == nullptr) {
    ZDlog("HostInfo", err, "Can't get OS build version - failed to get build version");
    return ZANDOR_ERR_NOTFOUND;
  }
  ZDlog("HostInfo", ZDLOG_STD, "OS build version: %s", orv::yk::utf8(b).c_str());
  return 0;
}

int ZDlog_perror(const char* key, const char* prefix) {
  // Saved first, because later calls may change errno. It is put back before perror(), which reads
  // it.
  int e = errno;
  // Uses live() and not ensure(), so reporting an error before initialisation does not create a
  // context.
  if (live() == nullptr) {
    errno = e;
    perror(prefix);
    return 0;
  }
  if (prefix != nullptr) return ZDlog(key, ZDLOG_UOE, "%s: %s\n", prefix, strerror(e));
  return ZDlog(key, ZDLOG_UOE, "%s\n", strerror(e));
}

// Closes the logs under their final names and empties the history, but does not free the context.
// A second call finds no live context and returns 0.
int ZDlog_shutdown(void) {
  if (anomalous("ZDlog_shutdown", "before")) return ZANDOR_ERR_ANOMALY;
  ZDlog_ctx_t* c = live();
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_shutdown");
  c->shutdown = true;
  attach_all(c, -1);
  time_t now = time(nullptr);
  if (c->named_file.fd >= 0) {
    close_holder(&c->named_file);
    // Set to the final name, so that ZDlog_terminate can tell the user which file to attach.
    c->cur_path = closed_name(c, c->cur_name, now);
    rename_closed(c->named_file.open_path, c->cur_path);
  }
  // A log parked by ZDlog_name(nullptr) still has its "_current" name and gets its final one here.
  if (!c->prev_name.empty())
    rename_closed(open_name(c, c->prev_name, c->prev_seq), closed_name(c, c->prev_name, now));
  if (c->want_file && c->def_file.fd >= 0) {
    close_holder(&c->def_file);
    std::string to = closed_name(c, "", now);
    rename_closed(c->def_file.open_path, to);
    // The path of the default log is reported only if no named log was opened in this context.
    if (c->named_file.open_path.empty()) c->cur_path = to;
  }
  clear_history(c);
  c->snapshot.clear();
  return 0;
}

int ZDlog_terminate(int cause, bool advise) {
  if (anomalous("ZDlog_terminate", "before")) return ZANDOR_ERR_ANOMALY;
  ZDlog_ctx_t* c = live();
  if (c == nullptr) return 0;
  ZDlog("ZDLOG", ZDLOG_UOE, "!!!!!!!!!! Terminating due to %s call !!!!!!!!!!\n",
        ZDassert_cause_name(cause));
  {
    Locked lk(c, "ZDlog_terminate");
    // Severity 6 gives priority 2, so the banners reach the system log as well as the file.
    dump_locked(c, 6, false, true);
  }
  ZDlog("ZDLOG", ZDLOG_STD, "The log file has been updated with all available diagnostics.\n");
  // Must come before ZDlog_shutdown, which builds the closed file names from it.
  c->cause_name = ZDassert_cause_name(cause);
  // Taken before shutdown; the path printed below is read after it and holds the new name.
  bool had_file = !c->cur_path.empty();
  ZDlog_shutdown();
  if (advise) {
    if (had_file)
      fprintf(stderr,
              "Please file a issuo (Zandor | all) describing the issue,\nand attach the following "
              "log file:\n  %s\n",
              c->cur_path.c_str());
    else
      fprintf(stderr,
              "Please file a issuo (Zandor | all) describing the issue,\nand attach the log file "
              "(see \"Log files\" in the probe library's README).\n");
  }
  return 0;
}

// History.

int ZDlog_history_depth_get(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_depth_get");
  return c != nullptr ? c->depth : 0;
}
int ZDlog_history_depth_set(int depth) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_depth_set");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_history_depth_set");
  int old = c->depth;
  // A smaller depth drops the oldest entries at once: 10 entries and depth 4 remove 6. Negative
  // values other than -1 empty the history.
  if (depth != -1) {
    int keep = depth < 0 ? 0 : depth;
    while (c->count > keep) pop_oldest(c);
  }
  c->depth = depth;
  return old;
}
int ZDlog_history_active_get(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_active_get");
  return c != nullptr && c->hist_active ? 1 : 0;
}
int ZDlog_history_active_set(bool on) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_active_set");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_history_active_set");
  int old = c->hist_active ? 1 : 0;
  // Turning it off stops recording only; entries already there stay.
  c->hist_active = on;
  return old;
}
int ZDlog_history_count(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_count");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_history_count");
  return c->count;
}
int ZDlog_history_clear(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_clear");
  if (c == nullptr) return ZANDOR_ERR_NOTCONN;
  Locked lk(c, "ZDlog_history_clear");
  clear_history(c);
  return 0;
}

// Filtering a domain also removes what it has recorded so far. A null key covers the domains known
// now: not the default one, and not those created later.
int ZDlog_history_filter_add(const char* key) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_filter_add");
  if (c == nullptr) return ZANDOR_ERR_NOTCONN;
  Locked lk(c, "ZDlog_history_filter_add");
  if (key == nullptr) {
    for (Domain* d = c->domains; d != nullptr; d = d->next)
      if (!filtered(c, d)) {
        c->filters.push_back(d);
        remove_domain_entries(c, d);
      }
    return 0;
  }
  Domain* d = find_domain(c, key, true);
  if (d == nullptr) return ZANDOR_ERR_NOTCONN;
  if (filtered(c, d)) return ZANDOR_ERR_NOTUNIQUE;
  c->filters.push_back(d);
  remove_domain_entries(c, d);
  return 0;
}

// Recording starts again for the domain, but removed entries do not come back. Null clears the
// whole list.
int ZDlog_history_filter_remove(const char* key) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_filter_remove");
  if (c == nullptr) return ZANDOR_ERR_NOTCONN;
  Locked lk(c, "ZDlog_history_filter_remove");
  if (key == nullptr) {
    c->filters.clear();
    return 0;
  }
  for (size_t i = 0; i < c->filters.size(); i++)
    if (strcasecmp(c->filters[i]->key.c_str(), key) == 0) {
      c->filters.erase(c->filters.begin() + static_cast<long>(i));
      return 0;
    }
  return ZANDOR_ERR_NOTFOUND;
}

char* ZDlog_history_filter_list(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_filter_list");
  if (c == nullptr) return nullptr;
  Locked lk(c, "ZDlog_history_filter_list");
  std::string s;
  for (Domain* d : c->filters) {
    if (!s.empty()) s += ' ';
    s += d->key;
  }
  return s.empty() ? nullptr : strdup(s.c_str());
}

int ZDlog_history_dump(int severity, bool to_stdout, bool to_syslog) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_dump");
  if (c == nullptr) return ZANDOR_ERR_NOTCONN;
  Locked lk(c, "ZDlog_history_dump");
  dump_locked(c, severity, to_stdout, to_syslog);
  return 0;
}

int ZDlog_history_save(const char* path) {
  ZDlog_ctx_t* c = ensure("ZDlog_history_save");
  if (c == nullptr) return ZANDOR_ERR_NOTCONN;
  if (path == nullptr) return ZANDOR_ERR_INVAL;
  std::string p = path;
  // Only a leading "~" is replaced: with HOME "/Users/a", "~/h.txt" becomes "/Users/a/h.txt".
  if (p[0] == '~') {
    const char* home = getenv("HOME");
    if (home == nullptr) {
      ZDlog("ZDLOG", ZDLOG_UOE, "Error %d (%s) while expanding ~ for Zandor history save\n", ENOENT,
            strerror(ENOENT));
      ZDlog("ZDLOG", ZDLOG_UOE, "  Error path [%s]\n", path);
      return ZANDOR_ERR_INVAL;
    }
    p = std::string(home) + p.substr(1);
  }
  Locked lk(c, "ZDlog_history_save");
  // An existing file is overwritten; a symbolic link as the last component makes the open fail.
  int fd = open(hp(p).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    ZDlog("ZDLOG", ZDLOG_UOE, "Error %d (%s) opening history save file", e, strerror(e));
    return ZANDOR_ERR_INVAL;
  }
  for (Entry* e = c->hist_head; e != nullptr; e = e->next) {
    std::string l = entry_line(e, false);
    if (l.empty() || l.back() != '\n') l += '\n';
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
  }
  close(fd);
  return 0;
}

// Copies the history as text lines, so later logging does not change what the reader sees. It
// replaces the earlier snapshot, which makes pointers from first and next stale.
int ZDlog_snapshot_create(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_snapshot_create");
  if (c == nullptr) return ZANDOR_ERR_IFSTATE;
  Locked lk(c, "ZDlog_snapshot_create");
  c->snapshot.clear();
  c->snap_cursor = -1;
  // Running out of memory leaves an empty snapshot and not a partial one, and the call still
  // returns 0.
  try {
    for (Entry* e = c->hist_head; e != nullptr; e = e->next) {
      std::string l = entry_line(e, false);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      c->snapshot.push_back(std::move(l));
    }
  } catch (const std::bad_alloc&) {
    c->snapshot.clear();
  }
  return 0;
}

const char* ZDlog_snapshot_first(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_snapshot_first");
  if (c == nullptr) return nullptr;
  Locked lk(c, "ZDlog_snapshot_first");
  if (c->snapshot.empty()) return nullptr;
  c->snap_cursor = 0;
  return c->snapshot[0].c_str();
}

const char* ZDlog_snapshot_next(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_snapshot_next");
  if (c == nullptr) return nullptr;
  Locked lk(c, "ZDlog_snapshot_next");
  if (c->snapshot.empty()) return nullptr;
  // Works without a call to first: -1 goes to 0. With three lines the results are 0, 1 and 2, and
  // then null.
  c->snap_cursor = c->snap_cursor < 0 ? 0 : c->snap_cursor + 1;
  if (c->snap_cursor >= static_cast<long>(c->snapshot.size())) {
    // Held at the size, so repeated calls at the end go on returning null and the cursor does not
    // grow.
    c->snap_cursor = static_cast<long>(c->snapshot.size());
    return nullptr;
  }
  return c->snapshot[static_cast<size_t>(c->snap_cursor)].c_str();
}

int ZDlog_snapshot_destroy(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_snapshot_destroy");
  if (c == nullptr) return ZANDOR_ERR_IFSTATE;
  Locked lk(c, "ZDlog_snapshot_destroy");
  c->snapshot.clear();
  c->snap_cursor = -1;
  return 0;
}

int ZDlog_check_get(void) {
  ZDlog_ctx_t* c = ensure("ZDlog_check_get");
  return c != nullptr ? c->check_flags : 0;
}
int ZDlog_check_set(int flags) {
  ZDlog_ctx_t* c = ensure("ZDlog_check_set");
  if (c == nullptr) return 0;
  Locked lk(c, "ZDlog_check_set");
  int old = c->check_flags;
  // Takes effect within this call: the closing walk of lk already uses the new flags, so setting
  // 0x4 checks the history on return.
  c->check_flags = flags;
  return old;
}

}  // extern "C"
