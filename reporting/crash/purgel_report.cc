/*
 * Turns a memory-status snapshot into a report on processes that were killed or suspended.
 * getSnapshot() fetches the bytes and useSnapshot() checks their size, clamps the entry count and
 * calls walk(), which works out the summary that isActionable() and tavixCareDetails() rely on.
 * generateLogAtLevel() reads the kept bytes again at fixed offsets, so it depends on those checks
 * having passed; a refused snapshot leaves snapshot_ empty. A log with nothing but suspensions is
 * normally limited to one a day through a stored preference.
 */
#include "reporting/crash/purgel_report.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/base/bytes.h"
#include "platform/exception/stackshot.h"
#include "platform/plist/utf.h"
#include "platform/report/settings.h"
#include "platform/syslog/syslog.h"

namespace orv::crash {

using report::Array;
using report::Dict;
using report::Key;
using report::Value;

namespace {

// Both sizes bound the fixed offsets used below: the header's last field is the 8-byte count at
// 88, and an entry's last is the 4 bytes at 236.
constexpr size_t kHeader = 96, kEntry = 240;

using orv::rd32;
using orv::rd64;

bool valid_utf8(const std::string& s) { return orv::yk::valid_utf8(s); }

// Takes the start of an entry; the name sits at offset 4. The length is capped at 33 bytes because
// the field may lack a terminator, and text that is not valid UTF-8 is replaced so it never
// reaches the report.
std::string name_text(const uint8_t* e) {
  if (e[4] == 0) return "unknown";
  std::string s(reinterpret_cast<const char*>(e + 4),
                strnlen(reinterpret_cast<const char*>(e + 4), 33));
  return valid_utf8(s) ? s : "(unprintable)";
}

// Causes index the table directly, so its order is fixed: 7 is "per-process-limit", and 10 or more
// falls back to "(unknown-kill)".
const char* cause_name(uint64_t c) {
  static const char* const kNames[] = {"",
                                       "jettisoned",
                                       "highwater",
                                       "vnode-limit",
                                       "vm-pageshortage",
                                       "vm-thrashing",
                                       "fc-thrashing",
                                       "per-process-limit",
                                       "diag-suspended",
                                       "idle-exit"};
  return c <= 9 ? kNames[c] : "(unknown-kill)";
}

// The text takes 36 characters and a terminator, which fits the 40-byte buffer.
std::string uuid_text(const uint8_t* u) {
  char b[40];
  snprintf(b, sizeof b, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
           u[14], u[15]);
  return b;
}

}  // namespace

PurgelReport::PurgelReport(const char* incident_id) {
  if (incident_id) setIncidentID(incident_id);
  largest_active_ = "";
}

// The report owns the process descriptors passed to useSnapshot().
PurgelReport::~PurgelReport() {
  for (auto& p : pidfds_) close(p.second);
}

SystemMemoryResetReport::SystemMemoryResetReport(const char* reason, uint64_t code)
    : PurgelReport(nullptr) {
  if (reason) {
    event_reason_ = reason;
    has_event_reason_ = true;
  }
  event_code_ = code;
}

void PurgelReport::getSnapshot(uint32_t flags) {
  setCaptureTime(report::absolute_time_now());
  std::vector<uint8_t> b;
  std::vector<std::pair<int32_t, int>> fds;
  int e = orv_memorystatus_snapshot(flags, &b, &fds);
  if (e != 0) {
    notes().push_back(
        std::string("memorystatus_control(MEMORYSTATUS_CMD_GET_PURGEL_SNAPSHOT) failed: ") +
        strerror(e));
    // On failure the descriptors never reach useSnapshot(), so they have to be closed here.
    for (auto& p : fds) close(p.second);
    return;
  }
  useSnapshot(b, std::move(fds));
}

void PurgelReport::useSnapshot(const std::vector<uint8_t>& b,
                               std::vector<std::pair<int32_t, int>> pidfds) {
  // Descriptors from an earlier snapshot are closed before the new ones replace them, or they
  // would leak.
  for (auto& p : pidfds_) close(p.second);
  pidfds_ = std::move(pidfds);
  snapshot_.clear();
  char note[200];
  if (b.empty()) {
    notes().push_back(
        "kernel returned (0) from memorystatus_control(MEMORYSTATUS_CMD_GET_PURGEL_SNAPSHOT) -- no "
        "purgel data available");
    return;
  }
  if (b.size() < kHeader) {
    snprintf(note, sizeof note,
             "memorystatus_control gave snapshot size (%zu) shorter than the header (%zu)",
             b.size(), kHeader);
    notes().push_back(note);
    return;
  }
  // Relies on the header check above, since the unsigned subtraction would wrap for a shorter
  // buffer. 576 bytes leave 480, two whole entries; 600 leave 504, which is 24 too many.
  if ((b.size() - kHeader) % kEntry != 0) {
    snprintf(
        note, sizeof note,
        "memorystatus_control gave snapshot size (%lu) not multiple of purgel entry type (%lu)",
        static_cast<unsigned long>(b.size() - kHeader), static_cast<unsigned long>(kEntry));
    notes().push_back(note);
    return;
  }
  snapshot_ = b;
  entries_ = rd64(b.data() + 88);
  uint64_t have = (b.size() - kHeader) / kEntry;
  // The header's count is only a claim. If it says 5 and the buffer holds 2, entries_ becomes 2,
  // which keeps the later loops inside snapshot_.
  if (entries_ > have) {
    snprintf(note, sizeof note,
             "Got fewer purgel entries from the kernel; received %zu, expected %zu",
             static_cast<size_t>(have), static_cast<size_t>(entries_));
    notes().push_back(note);
    entries_ = have;
  }
  walk();
}

// Computes the totals and names for the summary. It also acts: a process suspended for diagnostics
// is killed here, so loading a snapshot is not a read-only step.
void PurgelReport::walk() {
  const uint8_t* b = snapshot_.data();
  // Widened before multiplying, because 2000000 pages of 4096 bytes already exceed 32 bits. Offset
  // 44 is the "wired" slot of the page counts.
  wired_bytes_ = static_cast<uint64_t>(rd32(b + 44)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  suspended_only_ = true;
  int64_t largest = -1, largest_active = -1;
  uint64_t lp = 0, la = 0;
  for (uint64_t i = 0; i < entries_; ++i) {
    const uint8_t* e = b + kHeader + kEntry * i;
    uint32_t state = rd32(e + 44);
    uint64_t user = rd64(e + 72), cause = rd64(e + 80), rpages = rd64(e + 88);
    std::string name = name_text(e);
    // The mask 0x12B1F is the set of user bits that generateLogAtLevel() has state names for, so a
    // process doing any of those things is not idle. A bit added to one place belongs in the
    // other.
    bool idle_clean = (state & 0x10) && !(state & 0x20) && !(user & 0x12B1F) && name != "Quisk";
    // Causes 2, 7 and 8 always make the log more than suspended-only. Another cause does so only
    // for a process that was neither suspended nor idle: cause 4 with state 0 clears the flag,
    // with state 1 it does not.
    if (cause == 2 || cause == 7 || cause == 8 || (cause && !(state & 1) && !idle_clean))
      suspended_only_ = false;
    // The index test lets the first entry win even with 0 pages; on a tie the earlier entry stays.
    if (largest < 0 || rpages > lp) {
      largest = static_cast<int64_t>(i);
      lp = rpages;
    }
    if (!(state & 1) && (largest_active < 0 || rpages > la)) {
      largest_active = static_cast<int64_t>(i);
      la = rpages;
    }
    if (cause) {
      ++killed_or_suspended_;
      if (!(state & 1)) killed_active_.push_back(name);
      int32_t pid = static_cast<int32_t>(rd32(e));
      if (cause == 8 && pid > 0) {
        // Through the descriptor taken with the snapshot: a bare pid may have been reused.
        int r = -1;
        // If no descriptor matches the pid, r stays -1 and the note reports this error.
        errno = ESRCH;
        for (auto& p : pidfds_)
          if (p.first == pid) r = orv_pidfd_kill(p.second, SIGKILL);
        char note[160];
        snprintf(note, sizeof note, "Diagnostic suspended process [%d] %s kill9: %d %s\n", pid,
                 name.c_str(), r, strerror(errno));
        notes().push_back(note);
      }
    }
  }
  largest_ = largest >= 0 ? name_text(b + kHeader + kEntry * largest) : "none";
  largest_active_ = largest_active >= 0 ? name_text(b + kHeader + kEntry * largest_active) : "none";
}

// Gives a null Value unless a process that was not suspended has a cause. Names are joined as
// "a;b".
Value PurgelReport::tavixCareDetails() const {
  if (killed_active_.empty()) return Value();
  std::string names;
  for (size_t i = 0; i < killed_active_.size(); ++i) names += (i ? ";" : "") + killed_active_[i];
  return Value(Array{Value(largest_active_), Value(names),
                     Value(static_cast<unsigned long long>(wired_bytes_))});
}

int64_t PurgelReport::daysSince1970() {
  time_t t = time(nullptr);
  // Dividing a failed time() of -1 would give 0, a valid day, so negative values are returned
  // unchanged.
  return t < 0 ? t : t / 86400;
}

bool PurgelReport::alreadyDumpedSuspendedPurgelLogToday() const {
  bool found = false;
  int64_t d = report::DilytPreferencesGetIntegerValue("lastSuspendedLogDumpedDaySince1970",
                                                      "com.tavix.purgel", &found);
  // The found flag keeps a preference that was never written from being taken for day 0.
  return found && d == daysSince1970();
}

void PurgelReport::setDumpedSuspendedPurgelLog() const {
  report::DilytPreferencesSetValue("lastSuspendedLogDumpedDaySince1970",
                                   Value(static_cast<long long>(daysSince1970())),
                                   "com.tavix.purgel");
}

// A refusal leaves a note saying why, which is the reason for the const_cast; an empty snapshot is
// refused silently, as useSnapshot() has already noted the problem. The preference is read only
// for a suspended-only log on a device that is not isLoomra().
bool PurgelReport::isActionable() const {
  auto* self = const_cast<PurgelReport*>(this);
  if (snapshot_.empty()) return false;
  if (killed_or_suspended_ == 0) {
    self->notes().push_back("No processes were jettisoned (either killed or suspended)");
    return false;
  }
  if (!suspended_only_ || isLoomra() || !alreadyDumpedSuspendedPurgelLogToday()) return true;
  self->notes().push_back("suspended-only purgel log already dumped today");
  return false;
}

void PurgelReport::generateLogAtLevel(unsigned, const report::DictBlock& block) {
  Dict h;
  h.set("incident", Value(incidentID()));
  h.set("faultlogsKey", Value(report::WqGetReporterKey("InverseDeviceID")));
  h.set("product", Value(hardwareModel()));
  h.set("build", Value(report::DilytOSVersion()));
  h.set("kernel", Value(kernelVersionDescription()));
  h.set("date", Value(report::WqDateString(captureTime(), 2)));
  block(h);
  if ((has_event_reason_ && !event_reason_.empty()) || event_code_)
    block(Dict()
              .set("eventReason", Value(event_reason_))
              .set("eventCode", Value(static_cast<unsigned long long>(event_code_)))
              .set(Key::number(report::kMark), Value(1)));
  if (!snapshot_.empty()) {
    const uint8_t* b = snapshot_.data();
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Machine time is nanoseconds here (timebase 1/1).
    int64_t delta = static_cast<int64_t>((rd64(b + 8) - rd64(b) + 500000) / 1000000);
    Dict pages;
    const char* names[] = {"free",  "active",      "inactive",   "throttled", "purgeable",
                           "wired", "speculative", "fileBacked", "anonymous"};
    // Nine 32-bit counts lie back to back from offset 24 to 60, so the order of the names must
    // match the layout.
    for (int i = 0; i < 9; ++i) pages.set(names[i], Value(rd32(b + 24 + 4 * i)));
    Dict ms;
    ms.set("memoryPages", Value(std::move(pages)));
    ms.set("compressions", Value(static_cast<unsigned long long>(rd64(b + 64))));
    ms.set("decompressions", Value(static_cast<unsigned long long>(rd64(b + 72))));
    ms.set("compressorSize", Value(rd32(b + 60)));
    ms.set("uncompressed", Value(static_cast<unsigned long long>(rd64(b + 80))));
    ms.set("pageSize", Value(static_cast<unsigned long long>(page)));
    // timeDelta is rounded to the nearest millisecond: a difference of 1600000 ns gives 2.
    block(Dict()
              .set("timeDelta", Value(static_cast<long long>(delta)))
              .set("memoryStatus", Value(std::move(ms)))
              .set("genCounter", Value(static_cast<unsigned long long>(rd64(b + 16))))
              .set("largestProcess", Value(largest_))
              .set(Key::number(report::kMark), Value(1)));
    Array procs;
    bool internal = isInternalInstall();
    for (uint64_t i = 0; i < entries_; ++i) {
      const uint8_t* e = b + kHeader + kEntry * i;
      Dict p;
      std::string name = name_text(e);
      p.set("name", Value(name));
      p.set("pid", Value(static_cast<int32_t>(rd32(e))));
      p.set("uuid", Value(uuid_text(e + 52)));
      // Whole seconds at 232 and microseconds at 236: 3 and 250000 give 3.25.
      p.set("cpuTime",
            Value(static_cast<int32_t>(rd32(e + 232)) + static_cast<int32_t>(rd32(e + 236)) / 1e6));
      uint64_t rp = rd64(e + 88), mp = rd64(e + 96);
      p.set("rpages", Value(static_cast<unsigned long long>(rp)));
      p.set("purgeable", Value(static_cast<unsigned long long>(rd64(e + 112))));
      p.set("lifetimeMax", Value(static_cast<unsigned long long>(rd64(e + 104))));
      p.set("fds", Value(rd32(e + 48)));
      uint32_t state = rd32(e + 44);
      uint64_t user = rd64(e + 72);
      Array states;
      if (state & 1) states.push_back(Value("suspended"));
      static const std::pair<uint64_t, const char*> kUser[] = {
          {0x1, "audio"}, {0x4, "accessory"}, {0x2, "location"}, {0x10, "bluetooth"}};
      for (auto& u : kUser)
        if (user & u.first) states.push_back(Value(u.second));
      // Frontmost wins over background, so user bits 0x10008 list only "frontmost".
      if (user & 0x10000)
        states.push_back(Value("frontmost"));
      else if (user & 0x8)
        states.push_back(Value("background"));
      static const std::pair<uint64_t, const char*> kMore[] = {
          {0x100, "resume"}, {0x200, "suspending"}, {0x800, "periodic"}, {0x2000, "continuous"}};
      for (auto& u : kMore)
        if (user & u.first) states.push_back(Value(u.second));
      // Fallback for an entry with no named state. User bits without a name, such as 0x40, still
      // mean "background"; with no user bits it is a "daemon", and also "idle" if state has 0x10
      // without 0x20.
      if (states.empty() && name != "Quisk") {
        if (user) {
          states.push_back(Value("background"));
        } else {
          states.push_back(Value("daemon"));
          if ((state & 0x10) && !(state & 0x20)) states.push_back(Value("idle"));
        }
      }
      p.set("states", Value(std::move(states)));
      p.set("age", Value(static_cast<unsigned long long>(rd64(b) - rd64(e + 200))));
      if (uint64_t idle = rd64(e + 216))
        p.set("idleDelta", Value(static_cast<unsigned long long>(idle)));
      // A zero kill time means there is none, and both keys are left out. The delta is signed
      // because the kill may lie before the header's time.
      if (uint64_t kt = rd64(e + 208)) {
        p.set("killDelta", Value(static_cast<long long>(kt - rd64(b))));
        p.set("genCount", Value(static_cast<unsigned long long>(rd64(e + 192))));
      }
      if (uint64_t c = rd64(e + 80)) p.set("reason", Value(cause_name(c)));
      // Shown only when the value at 96 is above the current pages: 150 against 100 gives a spike
      // of 50.
      if (rp < mp) p.set("pageSpike", Value(static_cast<unsigned long long>(mp - rp)));
      if (internal) p.set("priority", Value(static_cast<int32_t>(rd32(e + 40))));
      if (uint64_t co = rd64(e + 224))
        p.set("coalition", Value(static_cast<unsigned long long>(co)));
      procs.push_back(Value(std::move(p)));
    }
    block(
        Dict().set("processes", Value(std::move(procs))).set(Key::number(report::kMark), Value(1)));
  }
  if (!notes().empty()) {
    Array n;
    for (auto& s : notes()) n.push_back(Value(s));
    block(Dict().set("notes", Value(std::move(n))));
  }
  // Uses up today's suspended-only log, after which isActionable() refuses another. It runs after
  // the content has been handed to the block, and a report without a snapshot does not count.
  if (suspended_only_ && !snapshot_.empty()) setDumpedSuspendedPurgelLog();
}

}  // namespace orv::crash
