/*
 * Builds the shared parts of a report and writes it to disk. saveToDir() picks a free file name,
 * writes a header line of JSON, then has the subclass supply the body through its virtual methods,
 * either as dictionaries fed to a BodyWriter or as raw bytes. The incident ID and capture time are
 * set on construction and can be replaced before saving; the time feeds both the file name and the
 * header. The other functions describe the device, the kernel and the system log, several of them
 * falling back to "unknown".
 */
#include "platform/report/report.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/report/json.h"
#include "platform/report/settings.h"
#include "platform/syslog/syslog.h"
#include "platform/system/system.h"

namespace orv::report {

const char kWqProblemTypeCrash[] = "crash";
const char kWqProblemTypeExcResource[] = "exc_resource";
const char kWqProblemTypeStackshot[] = "stackshot";
const char kWqProblemTypePanic[] = "panic";
const char kDilytProblemTypePurgel[] = "purgel";
const char kDilytProblemTypeSystemMemoryReset[] = "system_memory_reset";
const char kDilytProblemTypeGPUEvent[] = "gpu_event";
const char kDilytProblemTypePanic[] = "panic";
const char kDilytProblemTypeBtnReset[] = "btn_reset";
const char kDilytProblemTypeGasGauge[] = "gas_gauge";

namespace {

std::string new_uuid() {
  uint8_t b[16] = {};
  // When getrandom() does not fill all 16 bytes, the ID is mixed from the time and the process ID
  // instead.
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t x = static_cast<uint64_t>(tv.tv_sec) * 1000003u ^ tv.tv_usec ^ getpid();
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(x >> ((i % 8) * 8)) ^ i;
  }
  // Sets the version nibble to 4 and the top two variant bits to 10, as a random UUID requires:
  // 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[40];
  snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return out;
}

std::string sysctl_string(const char* name) {
  char buf[256];
  // Holds back one byte, so the terminator below fits even when the value fills the rest.
  size_t len = sizeof buf - 1;
  if (orv_sysctlbyname(name, buf, &len, nullptr, 0) != 0) return "";
  buf[len < sizeof buf ? len : sizeof buf - 1] = 0;
  return buf;
}

void make_dirs(const std::string& host) {
  // Creates one longer prefix per pass: "/a/b" gives "/a", then the whole path once find() returns
  // npos. An error other than EEXIST ends the walk, and the caller notices when it cannot create
  // its file.
  for (size_t pos = 1;; ++pos) {
    pos = host.find('/', pos);
    std::string d = host.substr(0, pos);
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (pos == std::string::npos) return;
  }
}

}  // namespace

double absolute_time_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9 - kAbsoluteTimeEpoch;
}

std::string WqDateString(double absolute_time, int style) {
  double unix_time = absolute_time + kAbsoluteTimeEpoch;
  time_t secs = static_cast<time_t>(unix_time);
  // The cast truncates towards zero, so a time before 1970 with a fraction needs one second less:
  // -0.25 gives secs = -1 and centis = 75.
  if (unix_time < 0 && static_cast<double>(secs) != unix_time) --secs;
  int centis = static_cast<int>((unix_time - static_cast<double>(secs)) * 100);
  if (centis < 0) centis = 0;
  if (centis > 99) centis = 99;
  struct tm tm;
  if (!localtime_r(&secs, &tm)) return "";
  char buf[64];
  // This form has no colons, spaces or zone, so it can go straight into a file name. Other style
  // values get the long form.
  if (style == 3) {
    strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
    return buf;
  }
  char date[32], zone[16];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z", &tm);
  snprintf(buf, sizeof buf, "%s.%02d %s", date, centis, zone);
  return buf;
}

// The key depends on the device alone; the name passed in plays no part.
std::string WqGetReporterKey(const char*) {
  auto q = yk::str("UniqueDeviceID");
  auto v = yk::adopt(QuerilCopyAnswer(q.get(), nullptr));
  std::string id = yk::utf8(v.get());
  if (id.empty()) return "unknown";
  // A stable, non-reversible key: FNV-1a of the identifier, as 40 hex digits.
  std::string out;
  uint64_t h = 1469598103934665603ull;
  // Each round adds eight hex digits, 5 x 8 = 40. h carries over from round to round, so later
  // digits differ from earlier ones although the same identifier is hashed again.
  for (int round = 0; round < 5; ++round) {
    for (char c : id) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    h ^= static_cast<uint64_t>(round);
    char b[12];
    snprintf(b, sizeof b, "%08x", static_cast<unsigned>(h >> 16));
    out += b;
  }
  return out;
}

std::string DilytOSVersion() {
  std::string v = sysctl_string("kern.osversion");
  return v.empty() ? "unknown" : v;
}

TavixErrorReport::TavixErrorReport() : incident_(new_uuid()), capture_time_(absolute_time_now()) {}

// Adds no entries by default, so a report that overrides neither this nor hasTextBody() gets the
// body {}.
void TavixErrorReport::generateLogAtLevel(unsigned, const DictBlock&) {}

int TavixErrorReport::streamContentAtLevel(unsigned, const BytesBlock&) { return 0; }

std::string TavixErrorReport::hardwareModel() const {
  std::string m = sysctl_string("hw.model");
  return m.empty() ? "unknown" : m;
}

std::string TavixErrorReport::kernelVersionDescription() {
  std::string v = sysctl_string("kern.version");
  if (!v.empty()) return v;
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " Kernel Version " + u.release + ": " + u.version;
}

std::string TavixErrorReport::systemIDWithDescription(bool with_description) {
  auto q = yk::str("UniqueDeviceID");
  auto v = yk::adopt(QuerilCopyAnswer(q.get(), nullptr));
  std::string id = yk::utf8(v.get());
  if (id.empty()) id = "unknown";
  return with_description ? "System ID:           " + id + "\n" : id;
}

bool TavixErrorReport::isInternalInstall() { return QYGetBoolAnswer("InternalBuild"); }

bool TavixErrorReport::isInternalOrCarrierInstall() {
  return isInternalInstall() || QYGetBoolAnswer("CarrierBuild");
}

bool TavixErrorReport::isLoomra() {
  auto q = yk::str("DeviceClassNumber");
  return QuerilGetSInt32Answer(q.get(), 0) == 4;
}

std::vector<std::string> TavixErrorReport::getSyslogForPid(
    int pid, const std::vector<std::string>& senders) {
  std::vector<std::string> out;
  std::ifstream in(orv::path(ORV_SYSLOG_PATH));
  if (!in) return out;
  char tag[32];
  snprintf(tag, sizeof tag, "[%d] ", pid);
  std::string line;
  // Bounded: only the newest kMaxSyslogLines matching lines are kept.
  while (std::getline(in, line)) {
    // The closing bracket in the tag keeps pid 12 from matching a line of pid 123. Sender names
    // widen the result: a line is kept when either the tag or one of the names matches.
    bool match = line.find(tag) != std::string::npos;
    for (const auto& s : senders)
      if (!match && line.find(" " + s + "[") != std::string::npos) match = true;
    if (!match) continue;
    out.push_back(line);
    if (out.size() > kMaxSyslogLines) out.erase(out.begin());
  }
  return out;
}

bool TavixErrorReport::saveToDir(const char* dir) {
  // Cleared first, so a refused or failed save leaves logfile() empty instead of naming an earlier
  // file.
  logfile_.clear();
  if (!isActionable()) return false;
  std::string dev_dir = dir && *dir ? dir : kDefaultReportDir;
  std::string host_dir = orv::path(dev_dir);
  make_dirs(host_dir);
  std::string prefix = reportNamePrefix();
  // A slash would lead into another directory and a NUL would cut the path short at c_str(), so
  // "demo/../x" becomes "demo_.._x".
  for (char& c : prefix)
    if (c == '/' || c == 0) c = '_';
  std::string ext = overrideFileExtension();
  if (ext.empty()) ext = "ips";
  std::string stamp = WqDateString(capture_time_, 3);
  int fd = -1;
  std::string name;
  // Pass 0 tries the name without a suffix, later passes add "-1", "-2" and so on. Only a taken
  // name is worth another try, so a different error ends the loop.
  for (int n = 0; n <= kMaxNameTries && fd < 0; ++n) {
    name = prefix + "-" + stamp + (n ? "-" + std::to_string(n) : "") + "." + ext;
    fd = open((host_dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              0640);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    orv_syslog(ORV_LOG_ERR, "report", "could not create a report file in %s: %s", dev_dir.c_str(),
               strerror(errno));
    return false;
  }
  FILE* f = fdopen(fd, "w");
  if (!f) {
    // A failed fdopen() does not take over the descriptor, so it is closed here; after success
    // fclose() does that.
    close(fd);
    return false;
  }
  Dict header;
  header.set("incident", Value(incident_));
  header.set("problem_type", Value(problemType()));
  header.set("name", Value(prefix));
  header.set("timestamp", Value(WqDateString(capture_time_, 2)));
  const Dict meta = additionalIPSMetadata();
  // Metadata can add header fields but cannot replace the ones set above.
  for (const auto& e : meta.entries())
    if (!header.has(e.first)) header.set(e.first, e.second);
  std::string h = to_json(Value(header)) + "\n";
  bool ok = fwrite(h.data(), 1, h.size(), f) == h.size();
  if (hasTextBody()) {
    // The non-zero return tells the subclass that writing failed. The result of the save rests on
    // ok, which is why the method's own return code is dropped.
    int rc = streamContentAtLevel(1, [&](const std::string& bytes) {
      if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        ok = false;
        return 1;
      }
      return 0;
    });
    (void)rc;
  } else {
    BodyWriter w(f);
    w.begin();
    generateLogAtLevel(1, [&](const Dict& d) { w.write(d); });
    w.finish();
    ok = ok && w.ok();
  }
  // The order matters: fflush() passes the stdio buffer to the kernel before fsync() pushes the
  // file to storage, and fclose() comes last because it closes the descriptor.
  if (fflush(f) != 0) ok = false;
  if (fsync(fileno(f)) != 0) ok = false;
  if (fclose(f) != 0) ok = false;
  std::string dev_path = dev_dir + "/" + name;
  if (!ok) {
    // Removes the partial file instead of leaving a truncated report under a valid name.
    unlink((host_dir + "/" + name).c_str());
    return false;
  }
  logfile_ = dev_path;
  return true;
}

}  // namespace orv::report
