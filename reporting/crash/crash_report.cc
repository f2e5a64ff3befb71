/*
 * Collects what can be learned of one failing or simulated process and renders it as a text
 * report. The members are filled from a live pid or from a corpse buffer; both paths end in
 * finishExtractionUsingCorpse, which reads annotations, images and stacks from the task and may
 * run external tools. Rendering comes afterwards: generateCustomLogAtLevel turns the members into
 * sections and hands each to a callback, and streamContentAtLevel joins a section into bytes.
 * Problems met on the way go into notes(), printed near the end, so extraction carries on with
 * whatever could be read.
 */
#include "reporting/crash/crash_report.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/bundle/bundle.h"
#include "platform/clock/clock.h"
#include "platform/exception/elf.h"
#include "platform/exception/stackshot.h"
#include "platform/plist/yk_ref.h"
#include "platform/report/settings.h"
#include "platform/syslog/syslog.h"
#include "reporting/crash/app_registry.h"

extern char** environ;

namespace orv::crash {

using report::Dict;
using report::Value;

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

std::string basename_of(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

using orv::rd32;
using orv::rd64;

// The aggregate counter store of this system: a debug line in the system log.
void add_scalar(const std::string& key) {
  orv_syslog(ORV_LOG_DEBUG, "faultscribe", "counter %s += 1", key.c_str());
}

int32_t cpu_type_for(uint16_t machine) {
  switch (machine) {
    case 62:
      return 0x1000007;
    case 3:
      return 7;
    case 40:
      return 12;
    case 183:
      return 0x100000C;
    default:
      return 0;
  }
}

}  // namespace

// Runs a tool with its standard output on a pipe and returns what it printed. Failures come back
// as text in the same string, because the result goes straight into the report; a timeout replaces
// the output gathered so far. The calling thread is blocked while the output is read and until the
// child has been reaped.
std::string run_diagnostic_tool(const char* path, const std::vector<std::string>& args,
                                int limit_seconds) {
  std::string host = orv::path(path);
  orv_syslog(ORV_LOG_INFO, "faultscribe", "invoking %s", path);
  fflush(stdout);
  int p[2];
  // Both ends close on exec, so a child spawned at the same moment by another thread does not
  // inherit the write end and hold off end-of-file. The dup2 below gives the tool its own
  // descriptor 1 without that flag.
  if (pipe2(p, O_CLOEXEC) != 0) return fmt("Unable to open '%s' (errno %d)", path, errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(host.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, host.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end, or read would never return 0 after the tool
  // exits.
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return fmt("Unable to open '%s' (errno %d)", path, rc);
  }
  std::string out;
  auto deadline = orv::clk::Deadline::after(std::chrono::seconds(limit_seconds));
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    struct pollfd pf = {p[0], POLLIN, 0};
    int r = poll(&pf, 1, deadline.host_timeout_ms());
    if (r < 0 && errno == EINTR) continue;
    // The deadline is tested even when data is ready, so a tool that prints without pause cannot
    // run past its limit.
    if (r == 0 || deadline.expired()) {
      timed_out = true;
      break;
    }
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out += fmt("\nError reading output from '%s' (errno %d)", path, errno);
      break;
    }
    if (n == 0) break;
    // Past the limit the output is still read and thrown away; if reading stopped, the tool would
    // block on a full pipe until the deadline.
    if (out.size() < kMaxToolOutput)
      out.append(buf, std::min<size_t>(static_cast<size_t>(n), kMaxToolOutput - out.size()));
  }
  if (timed_out) kill(pid, SIGKILL);
  if (close(p[0]) != 0) out += fmt("\nError closing pipe of '%s' (errno %d)", path, errno);
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return fmt("Timeout executing '%s'", path);
  return out;
}

// Settings are read once per process, on first use, under call_once so that parallel first callers
// wait for the values; a preference changed later has no effect until a restart. A boolean
// preference that is not found counts as off.
const CrashSettings& crash_settings() {
  static CrashSettings s;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* dom = "com.tavix.Faultlogs";
    bool found = false;
    bool v = report::DilytPreferencesGetBoolValue("SymbolicateCrashes", dom, &found);
    s.symbolicate_requested = found && v;
    int64_t t = report::DilytPreferencesGetIntegerValue("ExcDiagToolTimeout", dom, &found);
    if (found && t > 0 && t < INT_MAX) s.diag_tool_timeout = static_cast<int>(t);
    v = report::DilytPreferencesGetBoolValue("ExtraInfo", dom, &found);
    s.extra_info_enabled = found && v;
    s.diag_info_disabled = report::DilytGetDATaskingValue("disableDiagInfo").as_bool();
    if (!s.diag_info_disabled)
      s.memory_graph_enabled = report::DilytGetDATaskingValue("enableMemoryGraph").as_bool();
    s.save_ext_hang_logs = report::DilytGetDATaskingValue("saveExtHangLogs").as_bool();
    s.log_query_disabled = report::DilytGetDATaskingValue("disableLogQuery").as_bool();
  });
  return s;
}

CrashReport::CrashReport(const CrashTask& task, int exception_type, pid_t thread, int flavor,
                         const uint32_t* state, uint32_t state_count)
    : task_(task), exc_type_(exception_type), thread_port_(thread), flavor_(flavor) {
  setCaptureTime(report::absolute_time_now());
  if (state && state_count) state_.assign(state, state + state_count);
  // The note goes into the first report of the process only: call_once runs the lambda a single
  // time, and just the report that ran it sees first become true.
  static std::once_flag noted;
  bool first = false;
  std::call_once(noted, [&] { first = true; });
  if (first && crash_settings().symbolicate_requested)
    notes().push_back("Symbolication has been requested by preference.");
}

// The caller owns the returned object. Type 32 has no name in exceptionTypeDescription and prints
// as 00000020; with flavor 5 and no state words, threadStateDescription says that no registers are
// available.
CrashReport* CrashReport::simulated(const CrashTask& task, const char* reason) {
  auto* r = new CrashReport(task, 32, -1, 5, nullptr, 0);
  r->is_simulated_ = true;
  if (reason) r->setApplicationSpecificInformation(reason);
  return r;
}

void CrashReport::setApplicationSpecificInformation(const char* text) {
  if (!text) return;
  std::string t = trim(text);
  if (!t.empty()) app_info_.push_back(t);
}

// A non-zero thread_id takes precedence over the thread given to the constructor when
// extractBacktraces looks for the crashed thread, so this has to be called before the extraction.
void CrashReport::noteCaller(const char* caller, uint64_t thread_id) {
  caller_name_ = caller ? caller : "";
  thread_id_ = thread_id;
}

// Splits the packed first code: bits 24 to 31 hold the signal, bits 20 to 23 the original
// exception type, and the low 20 bits the code proper. 0x0B100001 gives signal 11, type 1 and code
// 1, printed later as EXC_BAD_ACCESS (SIGSEGV) with KERN_INVALID_ADDRESS. A zero type field keeps
// the type already set. It must run once per set of codes, since a second pass would read the
// masked value and set the signal to 0.
void CrashReport::unpackExceptionCodes() {
  if (codes_.empty()) return;
  uint64_t c0 = static_cast<uint64_t>(codes_[0]);
  signal_ = static_cast<int>((c0 >> 24) & 0xFF);
  if ((c0 >> 20) & 0xF) exc_type_ = static_cast<int>((c0 >> 20) & 0xF);
  codes_[0] = static_cast<int64_t>(c0 & 0xFFFFF);
}

// Fills the report from /proc for a process that still exists. The codes are stored as given,
// without unpackExceptionCodes, so the whole first code remains for later comparisons. Whatever
// cannot be read is left unset, and the extraction goes on.
void CrashReport::inspectLivePid(pid_t pid, const int64_t* codes, uint32_t count) {
  orv_syslog(ORV_LOG_DEBUG, "faultscribe", "Inspecting live process for pid %d", pid);
  proc_id_ = pid;
  if (codes && count) codes_.assign(codes, codes + count);
  std::string base = "/proc/" + std::to_string(pid);
  std::string stat = read_line(base + "/stat");
  // The name field of stat is in parentheses and may itself hold spaces or parentheses, so parsing
  // starts after the last closing one. For "42 (a b) S 1 ..." the fields begin at S: f[0] is the
  // state, f[1] the parent and f[19] the start time in clock ticks since boot.
  size_t rp = stat.rfind(')');
  if (rp != std::string::npos) {
    std::istringstream ss(stat.substr(rp + 2));
    std::vector<std::string> f;
    std::string w;
    while (ss >> w && f.size() < 22) f.push_back(w);
    if (f.size() >= 20) {
      ppid_ = atoi(f[1].c_str());
      uint64_t start_ticks = strtoull(f[19].c_str(), nullptr, 10);
      // Boot time from /proc/stat "btime".
      std::ifstream ps("/proc/stat");
      std::string line;
      uint64_t btime = 0;
      while (std::getline(ps, line))
        if (line.rfind("btime ", 0) == 0) btime = strtoull(line.c_str() + 6, nullptr, 10);
      long hz = sysconf(_SC_CLK_TCK);
      // With 100 ticks a second, 12345 start ticks are 123.45 seconds after boot; adding the boot
      // time and taking off the epoch gives the scale that WqDateString is given elsewhere.
      if (btime && hz > 0)
        start_time_ = static_cast<double>(btime) + static_cast<double>(start_ticks) / hz -
                      report::kAbsoluteTimeEpoch;
    }
  }
  char exe[PATH_MAX];
  ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    proc_path_ = exe;
    orv::elf::Info info;
    if (orv::elf::read_file(proc_path_, &info, false)) {
      cpu_type_ = cpu_type_for(info.machine);
      is64_ = info.is64;
      if (info.build_id.size() >= 16) {
        const uint8_t* u = info.build_id.data();
        snprintf(slice_uuid_, sizeof slice_uuid_,
                 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                 u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                 u[15]);
      }
    }
  }
  // The process's name is its executable's (the main thread may have renamed itself).
  proc_name_ = proc_path_.empty() ? read_line(base + "/comm") : basename_of(proc_path_);
  if (proc_name_.empty() && proc_path_.empty()) notes().push_back("Failed to create VtProcInfo");
  finishExtractionUsingCorpse(false);
}

// Walks a buffer of tagged items: a 16-byte header with type, size and flags, then the payload. A
// fixed-size value is read only after the payload length has been checked, so a short item leaves
// its member alone. An unusable buffer adds a note and still goes to finishExtractionUsingCorpse,
// so a report can be made without it.
void CrashReport::autopsyCorpse(const uint8_t* data, size_t size) {
  has_extra_info_ = true;
  if (!data || !size) {
    notes().push_back("Couldn't map kcdata from kernel");
    finishExtractionUsingCorpse(true);
    return;
  }
  if (size < 16 || rd32(data) != 0xDEADF157 || rd32(data + 4) > size - 16) {
    notes().push_back("invalid corpse info provided for EXC_CORPSE_NOTIFY");
    finishExtractionUsingCorpse(true);
    return;
  }
  size_t off = 0;
  // Bounded: every item moves forward by at least 16 bytes.
  while (off + 16 <= size) {
    uint32_t type = rd32(data + off), isz = rd32(data + off + 4);
    uint64_t flags = rd64(data + off + 8);
    if (type == 0xF19158ED) break;
    // off + 16 <= size holds here, so the subtraction cannot wrap. An item that claims more than
    // what is left ends the walk, and what came before it is kept.
    if (isz > size - off - 16) break;
    const uint8_t* p = data + off + 16;
    uint32_t pad = static_cast<uint32_t>(flags & 0xF);
    // The low four flag bits give the padding at the end of the payload: size 16 with flags 0xC
    // leaves 4 usable bytes. For the listed types these bits are not taken as padding. Padding
    // larger than the item leaves a length of 0, which fails the length tests below.
    uint32_t ps = (type == 0x11 || type == 0x13 || (type >= 0x20 && type <= 0x2F))
                      ? isz
                      : (isz >= pad ? isz - pad : 0);
    switch (type) {
      case 0xDEADF157:
        break;
      case 0x805:
        if (ps >= 4) proc_id_ = static_cast<pid_t>(rd32(p));
        orv_syslog(ORV_LOG_DEBUG, "faultscribe", "Parsing corpse data for pid %d", proc_id_);
        break;
      case 0x806:
        if (ps >= 4) ppid_ = static_cast<pid_t>(rd32(p));
        break;
      case 0x809:
        // The short name is used only while there is no name yet, and the path item below
        // overwrites it, so a path with a file name wins whichever item comes first.
        if (proc_name_.empty() && ps >= 1) {
          proc_name_ =
              std::string(reinterpret_cast<const char*>(p),
                          strnlen(reinterpret_cast<const char*>(p), std::min<uint32_t>(ps, 16)));
          orv_syslog(ORV_LOG_DEBUG, "faultscribe", "Parsing corpse data for proccess %s [pid %d]",
                     proc_name_.c_str(), proc_id_);
        }
        break;
      case 0x80E:
        // A later code item replaces an earlier one, and at most 16 codes are kept. Type 11 keeps
        // its first code whole, because exceptionCodesDescriptionWithPrefix and the choice of
        // tools read its kind from the top three bits.
        codes_.clear();
        for (uint32_t i = 0; i + 8 <= ps && codes_.size() < 16; i += 8)
          codes_.push_back(static_cast<int64_t>(rd64(p + i)));
        if (exc_type_ != 11) unpackExceptionCodes();
        break;
      case 0x80F:
        proc_path_ = std::string(reinterpret_cast<const char*>(p),
                                 strnlen(reinterpret_cast<const char*>(p), ps));
        if (!basename_of(proc_path_).empty()) proc_name_ = basename_of(proc_path_);
        break;
      case 0x810:
        if (ps >= 4) cs_status_ = rd32(p);
        break;
      case 0x815:
        if (ps >= 4) is64_ = (rd32(p) & 4) != 0;
        break;
      case 0x816:
        if (ps >= 4) cpu_type_ = static_cast<int32_t>(rd32(p));
        break;
      case 0x818:
        if (ps >= 4) responsible_pid_ = static_cast<pid_t>(rd32(p));
        break;
      case 0x819:
        if (ps >= 4) dirty_flags_ = rd32(p);
        break;
      case 0x81A:
        if (ps >= 8) thread_id_ = rd64(p);
        break;
      case 0x1001:
        exit_snapshot_.assign(p, p + ps);
        break;
      case 0x38: {
        // The nested exit reason: its own items, walked within this item's payload.
        size_t noff = 0;
        // The same checks as in the outer loop, but against ps, so a nested item cannot reach into
        // the next outer one. An exit snapshot found here fills the same member as an outer item
        // of type 0x1001, and the later one stands.
        while (noff + 16 <= ps) {
          uint32_t nt = rd32(p + noff), ns = rd32(p + noff + 4);
          uint64_t nf = rd64(p + noff + 8);
          if (nt == 0xF19158ED || ns > ps - noff - 16) break;
          const uint8_t* np = p + noff + 16;
          uint32_t npad = static_cast<uint32_t>(nf & 0xF);
          uint32_t nps = ns >= npad ? ns - npad : 0;
          if (nt == 0x36 && nps >= 4) {
            terminator_pid_ = static_cast<int>(rd32(np));
          } else if (nt == 0x37) {
            terminator_proc_ = std::string(reinterpret_cast<const char*>(np),
                                           strnlen(reinterpret_cast<const char*>(np), nps));
          } else if (nt == 0x1002) {
            terminator_reason_ = std::string(reinterpret_cast<const char*>(np),
                                             strnlen(reinterpret_cast<const char*>(np), nps));
          } else if (nt == 0x1003) {
            exit_payload_.assign(np, np + nps);
          } else if (nt == 0x1001) {
            exit_snapshot_.assign(np, np + nps);
          } else if (nt != 0x53A20900) {
            orv_syslog(ORV_LOG_DEBUG, "faultscribe", "unknown nested kcdata type: 0x%x, size: %d",
                       nt, static_cast<int>(ns));
          }
          noff += 16 + static_cast<size_t>(ns);
        }
        break;
      }
      default:
        break;
    }
    off += 16 + static_cast<size_t>(isz);
  }
  finishExtractionUsingCorpse(true);
}

// The common end of both extraction paths. The name is settled first, because the counters, notes
// and file names below contain it; then come the parent, the task's contents and the tools. The
// tools go last, since their choice can depend on abort_cause_, which extractImages sets by way of
// extractAnnotations.
void CrashReport::finishExtractionUsingCorpse(bool corpse) {
  size_t z = proc_name_.find('\0');
  if (z != std::string::npos) proc_name_.resize(z);
  if (proc_name_.empty()) proc_name_ = "Unknown";
  if (proc_name_.size() > 64) proc_name_.resize(64);
  // Signal 6 with flag 0x100 is what exceptionCodesDescriptionWithPrefix reports as LAUNCH_HANG;
  // it is counted apart from the crashes.
  if (signal_ == 6 && (dirty_flags_ & 0x100))
    add_scalar("com.tavix.extension.failureToLaunch." + proc_name_);
  else
    add_scalar("com.tavix.crashCount." + proc_name_);
  parent_name_ = ppid_ > 0 ? read_line("/proc/" + std::to_string(ppid_) + "/comm") : "";
  if (parent_name_.empty()) notes().push_back("Failed to create VtProcInfo for parent process");
  if (task_.valid()) {
    extractLastExceptionBacktrace();
    extractImages();
    extractBacktraces(corpse);
  } else {
    notes().push_back(
        fmt("Failed to determine task_t for %s[%d], so no last exception, backtraces, binary "
            "images, or lodk info",
            proc_name_.c_str(), proc_id_));
  }
  uint64_t c0 = codes_.empty() ? 0 : static_cast<uint64_t>(codes_[0]);
  std::vector<std::string> tools;
  // Kind 3 in the top three bits is the one printed as MEMORY. The constants compared below do not
  // fit in the 20 bits that unpackExceptionCodes keeps, so as a first code they match only when
  // the code was stored whole.
  if (exc_type_ == 11 && (c0 >> 61) == 3 && proc_id_ != 0) {
    add_scalar("com.tavix.memory.highwater." + proc_name_);
    tools = {"/usr/bin/regionwalk", "/usr/bin/pilecount"};
  } else if (c0 == 0xc105ca11) {
    tools = {"/usr/bin/regionwalk"};
  } else if (c0 == 0xbace5a1e) {
    tools = {"/usr/bin/regionwalk", "/usr/bin/pilecount"};
  } else if (abort_cause_ == 0x54544c54 || (c0 == 0x54544c54 && is_simulated_)) {
    tools = {"/usr/bin/pilecount"};
  }
  if (!tools.empty()) captureDiagInfo(tools);
}

// Runs the tools for one report at a time and stores pairs of tool and output for the Diagnostic
// Output sections. It does nothing unless this is an internal install with diagnostics enabled.
void CrashReport::captureDiagInfo(const std::vector<std::string>& tools) {
  const CrashSettings& s = crash_settings();
  if (!isInternalInstall() || s.diag_info_disabled) return;
  static std::mutex slot;
  spewage_diag_.clear();
  // A second report in the same process does not wait for the slot, which may be held for several
  // tool timeouts; it records the tool names with a remark instead. Each return after a successful
  // try_lock has to unlock, as both ends below do.
  if (!slot.try_lock()) {
    std::string all;
    for (size_t i = 0; i < tools.size(); ++i) all += (i ? ", " : "") + tools[i];
    spewage_diag_.emplace_back(all, "concurrent diagnostic collection underway");
    return;
  }
  if (s.memory_graph_enabled) {
    uint64_t c0 = codes_.empty() ? 0 : static_cast<uint64_t>(codes_[0]);
    std::string path = "/var/mobile/Library/Logs/Faultlogs/MemoryGraph_" + proc_name_ + "_" +
                       report::WqDateString(captureTime(), 3) + "-" +
                       (c0 == 0xbace5a1e ? "sysmemreset" : "resource");
    // The log counter of the subtype: a preference of its own domain.
    std::string subtype = "memgraph_" + proc_name_;
    bool found = false;
    int64_t count = report::DilytPreferencesGetIntegerValue(
        subtype.c_str(), "com.tavix.faultscribe.LogCounter", &found);
    std::string out = run_diagnostic_tool(
        "/usr/bin/drainwatch",
        {"--outputGraph", path, "--nonIPSMemgraphCount", std::to_string(count), "--ipsIncidentID",
         incidentID(), "--rateLimit", "--getCorpseFromParent", std::to_string(proc_id_)},
        s.diag_tool_timeout);
    spewage_diag_.emplace_back("/usr/bin/drainwatch", out);
    // The quoted file name: '...MemoryGraph_<name>.<ext>'.
    size_t m = out.find("MemoryGraph_");
    size_t open_q = m == std::string::npos ? std::string::npos : out.rfind('\'', m);
    size_t close_q = m == std::string::npos ? std::string::npos : out.find('\'', m);
    // For output such as wrote '/tmp/MemoryGraph_foo.bin' the quotes nearest to the marker delimit
    // the stored path. The dot is sought only from the marker on, so one in a directory name does
    // not count.
    if (open_q != std::string::npos && close_q != std::string::npos &&
        out.substr(m, close_q - m).find('.') != std::string::npos) {
      memgraph_filename_ = out.substr(open_q + 1, close_q - open_q - 1);
      orv_syslog(ORV_LOG_DEBUG, "faultscribe", "parsed filename: %s", memgraph_filename_.c_str());
    } else {
      notes().push_back("memgraph unable to parse filename from results");
    }
    report::DilytPreferencesSetValue(subtype.c_str(), Value(static_cast<long long>(count + 1)),
                                     "com.tavix.faultscribe.LogCounter");
    slot.unlock();
    return;
  }
  for (const auto& t : tools)
    spewage_diag_.emplace_back(
        t, run_diagnostic_tool(t.c_str(), {"--getCorpseFromParent", std::to_string(proc_id_)},
                               s.diag_tool_timeout));
  slot.unlock();
}

// Rewrites a parenthesised list of hex addresses, taking 4 from each and then clearing its lowest
// bit: "(0x1007 0x2008)" becomes "(0x1002 0x2004)". Text without both parentheses gives an empty
// string. Characters other than spaces, the closing parenthesis and hex numbers are dropped.
std::string decode_last_exception_backtrace(const std::string& text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return "";
  std::string out = "(";
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ') {
      out += c;
    } else if (c == ')') {
      out += c;
      break;
    } else if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      uint64_t v = 0;
      size_t j = i + 2;
      while (j < text.size() && hex(text[j]) >= 0)
        v = v * 16 + static_cast<uint64_t>(hex(text[j++]));
      out += fmt("0x%llx", static_cast<unsigned long long>((v - 4) & ~1ull));
      i = j - 1;
    }
  }
  return out;
}

void CrashReport::extractLastExceptionBacktrace() {
  // The runtime's buffer: in the image named "Bexil" when the process loaded one; the
  // property-list library is linked into each program of this system, so otherwise the first
  // image (by address) that defines the symbol.
  std::vector<orv::task::Mapping> maps;
  std::vector<orv::task::Image> imgs;
  if (orv::task::read_maps(task_.pid, &maps) != 0 || orv::task::images_from_maps(maps, &imgs) != 0)
    return;
  std::stable_partition(imgs.begin(), imgs.end(),
                        [](const orv::task::Image& im) { return im.name == "Bexil"; });
  for (const auto& im : imgs) {
    orv::elf::Info info;
    if (!orv::elf::read_file(im.path, &info, true)) continue;
    for (const auto& sym : info.symbols) {
      if (sym.name != "__last_exception_backtrace__") continue;
      std::string text;
      // The symbol's value is relative to the file; adding the bias gives its address in the
      // process. The search ends at the first definition even when its text cannot be read.
      if (readStringAtTaskAddress(sym.value + im.bias, false, maps, &text))
        last_exception_backtrace_ = decode_last_exception_backtrace(text);
      return;
    }
  }
}

// Copies a zero-terminated string out of the task. It reads at most two pages, from the start of
// the page that holds addr and clipped to the mapping: for addr 0x1010 in a mapping that ends at
// 0x5000 it reads 0x1000 to 0x3000, so a longer string is cut at 8176 bytes.
bool CrashReport::readStringAtTaskAddress(uint64_t addr, bool immutable_only,
                                          const std::vector<orv::task::Mapping>& maps,
                                          std::string* out) {
  const orv::task::Mapping* m = nullptr;
  for (const auto& x : maps)
    if (x.start <= addr && addr < x.end && x.r) m = &x;
  if (!m) return false;
  // With immutable_only, text is accepted only from a mapping that is not writable and lies wholly
  // within this address range; extractAnnotations asks for this outside internal installs.
  if (immutable_only && (m->w || m->start < 0x1A000000 || m->end > 0x40000000)) return false;
  uint64_t page = 4096;
  uint64_t from = addr & ~(page - 1);
  uint64_t to = std::min<uint64_t>(m->end, from + 2 * page);
  std::vector<char> buf(to - from + 1, 0);
  ssize_t n = orv::task::read_memory(task_.pid, from, buf.data(), to - from);
  if (n <= 0 || static_cast<uint64_t>(n) <= addr - from) {
    orv_syslog(ORV_LOG_ERR, "faultscribe", "remote task vm_read(%zu) failed with %d",
               static_cast<size_t>(to - from), errno);
    return false;
  }
  const char* s = buf.data() + (addr - from);
  *out = std::string(s, strnlen(s, static_cast<size_t>(n) - (addr - from)));
  return true;
}

// Reads up to eight 64-bit words from an image's crash record: word 0 must be at least 5, words 1
// and 4 are addresses of messages, and word 7 is the abort cause. Messages go to app_info_ in that
// order, and an unreadable one becomes a note.
void CrashReport::extractAnnotations(const orv::task::Image& im,
                                     const std::vector<orv::task::Mapping>& maps) {
  // The record must lie inside a mapping of the image; otherwise it is ignored.
  bool inside = false;
  uint64_t want = std::min<uint64_t>(im.crash_info_size, 64);
  for (const auto& m : maps)
    if (m.path == im.path && m.start <= im.crash_info_addr &&
        im.crash_info_addr - m.start + want <= m.end - m.start)
      inside = true;
  if (!inside || want == 0) {
    notes().push_back(fmt("__crash_info of %s lies outside its mapping; ignored", im.name.c_str()));
    return;
  }
  // The words start at zero, so those that a short record does not reach count as absent: a record
  // of 40 bytes fills w[0] to w[4], and w[7] stays 0.
  uint64_t w[8] = {};
  ssize_t n = orv::task::read_memory(task_.pid, im.crash_info_addr, w, static_cast<size_t>(want));
  if (n < 8) return;
  if (w[0] < 5) return;
  bool immutable_only = !isInternalInstall();
  for (int k : {1, 4}) {
    if (!w[k]) continue;
    std::string msg;
    if (readStringAtTaskAddress(w[k], immutable_only, maps, &msg)) {
      std::string t = trim(msg);
      if (!t.empty()) app_info_.push_back(t);
      if (k == 1)
        orv_syslog(ORV_LOG_NOTICE, "faultscribe", "__crash_info: [%s] '%s'", im.name.c_str(),
                   msg.c_str());
    } else {
      notes().push_back(fmt("__crash_info message of %s at 0x%" PRIx64 " is not readable; ignored",
                            im.name.c_str(), w[k]));
    }
  }
  if (w[7]) {
    abort_cause_ = w[7];
    app_info_.push_back(fmt("Abort Cause %lld", static_cast<long long>(w[7])));
  }
}

// Annotations are read before the image list is built. The list is then sorted by start address,
// the order in which imageForAddress searches it and the Binary Images section prints it.
void CrashReport::extractImages() {
  std::vector<orv::task::Mapping> maps;
  std::vector<orv::task::Image> imgs;
  if (orv::task::read_maps(task_.pid, &maps) != 0 || orv::task::images_from_maps(maps, &imgs) != 0)
    return;
  for (const auto& im : imgs)
    if (im.has_crash_info) extractAnnotations(im, maps);
  for (const auto& im : imgs) {
    ImageInfo i;
    i.identifier = im.name.empty() ? "nonprintable-binary" : im.name;
    i.path = im.path;
    i.arch = orv::elf::machine_name(im.machine);
    memcpy(i.uuid, im.uuid, 16);
    i.has_uuid = im.has_uuid;
    i.has_range = true;
    i.start = im.start;
    i.size = im.end - im.start;
    images_.push_back(i);
  }
  std::stable_sort(images_.begin(), images_.end(),
                   [](const ImageInfo& a, const ImageInfo& b) { return a.start < b.start; });
}

// Walks the stack of each thread and decides which one to blame. backtraces_ and thread_names_
// grow together, so one index means the same thread in both, and in crashed_ and highlighted_. A
// task with held registers is walked from those; otherwise the threads are sampled now.
void CrashReport::extractBacktraces(bool) {
  std::vector<orv::task::Thread> threads;
  std::vector<orv::task::ThreadSample> live;
  if (task_.held.empty()) {
    int rc = orv::task::sample_live(task_.pid, &live);
    if (rc != 0 && live.empty()) {
      notes().push_back(fmt("sampling all threads of task %d returned no stacks", task_.pid));
      return;
    }
  } else {
    orv::task::list_threads(task_.pid, &threads);
    for (const auto& t : threads) {
      orv::task::ThreadSample s;
      s.thread = t;
      auto it = task_.held.find(t.tid);
      if (it != task_.held.end()) s.regs = it->second;
      live.push_back(s);
    }
  }
  std::vector<orv::task::Mapping> maps;
  orv::task::read_maps(task_.pid, &maps);
  std::vector<orv::task::Image> imgs;
  orv::task::images_from_maps(maps, &imgs);
  bool symbolicate = crash_settings().symbolicate_requested;
  size_t best = 0;
  for (size_t i = 0; i < live.size(); ++i) {
    const auto& s = live[i];
    if (crashed_ < 0) {
      // The thread ID decides when it is known; otherwise the thread passed to the constructor
      // does. The first match stands unless an abort frame is found below.
      if (thread_id_ != 0 ? static_cast<uint64_t>(s.thread.tid) == thread_id_
                          : s.thread.tid == thread_port_)
        crashed_ = static_cast<int>(i);
    }
    thread_names_.push_back(s.thread.name);
    std::vector<Frame> frames;
    std::vector<uint64_t> addrs = orv::task::walk_stack(task_.pid, s.regs, maps);
    for (size_t j = 0; j < addrs.size(); ++j) {
      Frame f;
      f.address = addrs[j] & ~1ull;
      if (symbolicate) {
        orv::task::Symbolized sym = orv::task::symbolize(imgs, addrs[j], j > 0);
        if (!sym.symbol.empty()) {
          f.symbol = sym.symbol;
          f.symbol_start = sym.symbol_start;
          // For signal 6, a thread with abort on its stack takes over as the crashed one, even
          // from an earlier match. This needs symbol names, so it has an effect only when
          // symbolication was requested.
          if (signal_ == 6 && (sym.symbol == "abort" || sym.symbol == "__abort"))
            crashed_ = static_cast<int>(i);
        }
      }
      frames.push_back(f);
    }
    // While no crashed thread is known, the deepest stack is remembered; depths 5, 9 and 9 give
    // index 1, as a tie keeps the first. The report shows it only if crashed_ is still negative at
    // the end.
    if (crashed_ < 0 && frames.size() > best) {
      best = frames.size();
      highlighted_ = static_cast<int>(i);
    }
    backtraces_.push_back(std::move(frames));
  }
  if (backtraces_.empty())
    notes().push_back(fmt("sampling all threads of task %d returned no stacks", task_.pid));
}

// Finds or appends the child of node for this address and returns it, so that a caller can descend
// one frame per call. The kernel bit shares the count field, and an address seen in both modes
// gets two children. New children go to the end, which gives appendStack its first-seen order for
// equal counts. Null means that allocation failed.
StackTreeNode* add_frame_to_stack_tree(StackTreeNode* node, uint64_t address, bool kernel) {
  StackTreeNode** link = &node->child;
  for (StackTreeNode* c = node->child; c; c = c->next) {
    if (c->address == address && ((c->count & kStackTreeKernel) != 0) == kernel) {
      // The count stops at its largest value; one more would carry into the kernel bit.
      if ((c->count & ~kStackTreeKernel) < ~kStackTreeKernel) ++c->count;
      return c;
    }
    link = &c->next;
  }
  auto* c = static_cast<StackTreeNode*>(calloc(1, sizeof(StackTreeNode)));
  if (!c) return nullptr;
  c->address = address;
  c->count = 1 | (kernel ? kStackTreeKernel : 0);
  *link = c;
  return c;
}

// Frees the nodes below root but not root itself, which microstackshotSection keeps as a local
// variable. The nodes come from calloc, hence free and not delete.
void free_stack_tree(StackTreeNode* root) {
  // Iterative: a path is as deep as a sample has frames.
  std::vector<StackTreeNode*> todo;
  for (StackTreeNode* c = root->child; c; c = c->next) todo.push_back(c);
  root->child = nullptr;
  while (!todo.empty()) {
    StackTreeNode* n = todo.back();
    todo.pop_back();
    for (StackTreeNode* c = n->child; c; c = c->next) todo.push_back(c);
    free(n);
  }
}

// Prints a line for each node in the list and for what hangs below it, two columns deeper per
// level, with kernel frames marked by *. Siblings with counts 2, 5 and 5 come out as 5, 5, 2.
void CrashReport::appendStack(const StackTreeNode* first, std::vector<std::string>* lines,
                              int indent, int width) const {
  // Siblings by descending count, equal counts in list order; each node is followed at once
  // by its children. An explicit stack keeps deep paths off the call stack.
  struct Level {
    std::vector<const StackTreeNode*> order;
    size_t next = 0;
    int indent = 0;
  };
  auto level_of = [](const StackTreeNode* head, int ind) {
    Level l;
    l.indent = ind;
    for (const StackTreeNode* c = head; c; c = c->next) l.order.push_back(c);
    std::stable_sort(l.order.begin(), l.order.end(),
                     [](const StackTreeNode* a, const StackTreeNode* b) {
                       return (a->count & ~kStackTreeKernel) > (b->count & ~kStackTreeKernel);
                     });
    return l;
  };
  std::vector<Level> stack;
  stack.push_back(level_of(first, indent));
  while (!stack.empty()) {
    Level& l = stack.back();
    if (l.next == l.order.size()) {
      stack.pop_back();
      continue;
    }
    const StackTreeNode* n = l.order[l.next++];
    // The indent is copied out because push_back below may move the vector's elements and leave l
    // dangling; l must not be used after it.
    int ind = l.indent;
    char mark = (n->count & kStackTreeKernel) ? '*' : ' ';
    int count = static_cast<int>(n->count & ~kStackTreeKernel);
    const ImageInfo* im = imageForAddress(n->address);
    if (im)
      lines->push_back(fmt("%*s %c%-*d %s %#" PRIx64 " + %" PRId64 " [%#" PRIx64 "]", ind, "", mark,
                           width, count, im->identifier.empty() ? "???" : im->identifier.c_str(),
                           im->start, static_cast<int64_t>(n->address - im->start), n->address));
    else
      lines->push_back(
          fmt("%*s %c%-*d ??? [%#" PRIx64 "]", ind, "", mark, width, count, n->address));
    if (n->child) stack.push_back(level_of(n->child, ind + 2));
  }
}

// Builds one call tree from a buffer of samples and prints it. Records carry context forward: a
// time record sets now for the task records after it, and a task record sets ours for the stack
// records after it, so they must be read in order. Returns false, with title and lines untouched,
// on malformed data or when no sample belongs to this process.
bool CrashReport::microstackshotSection(const uint8_t* d, size_t size, std::string* title,
                                        std::vector<std::string>* lines) {
  StackTreeNode root = {};
  uint64_t now = 0, earliest = 0, latest = 0;
  int total = 0;
  bool ours = false, failed = false;
  size_t off = 0;
  // Every record moves forward by its fixed size at least; each length is checked against
  // what is left before it is used.
  while (off < size && !failed) {
    size_t left = size - off;
    if (left < 4) break;
    const uint8_t* r = d + off;
    uint32_t magic = rd32(r);
    size_t len;
    if (magic == 0x31C54011) {
      len = 27;
      if (left < len) break;
      now = rd64(r + 8);
    } else if (magic == 0xDECAFBAD) {
      len = 293;
      if (left < len) break;
      uint64_t n = rd32(r + 56), each = (rd32(r + 80) & 1) ? 24 : 20;
      // Dividing what is left avoids a product that has not been checked yet. With n = 3 and bit 0
      // set, the record is 293 + 3 * 24 = 365 bytes long.
      if (n > (left - len) / each) break;
      len += static_cast<size_t>(n * each);
      ours = proc_id_ != 0 && static_cast<pid_t>(rd32(r + 4)) == proc_id_;
      if (ours) {
        if (earliest == 0 || now < earliest) earliest = now;
        if (latest == 0 || now > latest) latest = now;
      }
    } else if (magic == 0xFEEDFACE) {
      len = 316;
      if (left < len) break;
      uint8_t flags = r[68];
      if (flags & 4) len += 8;
      if (left < len) break;
      uint64_t nk = rd32(r + 4), nu = rd32(r + 8);
      // Bit 1 selects 8-byte kernel frames, bit 0 8-byte user frames, and bit 2 has already added
      // 8 bytes before them. With all three set, 2 kernel and 5 user frames make 316 + 8 + 16 + 40
      // = 380 bytes.
      size_t ks = (flags & 2) ? 8 : 4, us = (flags & 1) ? 8 : 4;
      size_t rest = left - len;
      if (nk > rest / ks) break;
      rest -= static_cast<size_t>(nk) * ks;
      if (nu > rest / us) break;
      const uint8_t* kf = r + len;
      const uint8_t* uf = kf + nk * ks;
      len += static_cast<size_t>(nk) * ks + static_cast<size_t>(nu) * us;
      if (rd64(r + 28) == 0) {
        notes().push_back("Microstackshot error: Bad threadID");
        failed = true;
        break;
      }
      if (ours) {
        ++total;
        ++root.count;
        auto frame = [](const uint8_t* p, size_t each) {
          return each == 8 ? rd64(p) : static_cast<uint64_t>(rd32(p));
        };
        StackTreeNode* node = &root;
        // Frames go in from the highest index down, so samples that agree there share nodes near
        // the root, and kernel frames hang below the user frames. The last two user entries are
        // left out: with nu = 5 the loop takes 2, 1 and 0, and with fewer than 3 it takes none.
        // The index is signed so that it can drop below zero.
        for (int64_t i = static_cast<int64_t>(nu) - 3; i >= 0 && node; --i)
          node = add_frame_to_stack_tree(node, frame(uf + static_cast<size_t>(i) * us, us), false);
        for (int64_t i = static_cast<int64_t>(nk) - 1; i >= 0 && node; --i)
          node = add_frame_to_stack_tree(node, frame(kf + static_cast<size_t>(i) * ks, ks), true);
        uint64_t cont = rd64(r + 20);
        if (nk == 0 && cont != 0 && node) add_frame_to_stack_tree(node, cont, true);
      }
    } else {
      notes().push_back(fmt("Microstackshot error: Bad magic 0x%X", magic));
      failed = true;
      break;
    }
    off += len;
  }
  // A record that did not fit left the loop with off short of size; this is where that case turns
  // into a failure.
  if (!failed && off != size) {
    notes().push_back("Microstackshot error: data inconsistent");
    failed = true;
  }
  if (failed || total == 0) {
    free_stack_tree(&root);
    return false;
  }
  int width = static_cast<int>(ceil(log10(static_cast<double>(total))));
  lines->clear();
  appendStack(root.child, lines, 0, width);
  free_stack_tree(&root);
  *title = fmt(
      "Microstackshots: %d (from %s to %s)", total,
      report::WqDateString(static_cast<double>(earliest) - report::kAbsoluteTimeEpoch, 2).c_str(),
      report::WqDateString(static_cast<double>(latest) - report::kAbsoluteTimeEpoch, 2).c_str());
  return true;
}

const ImageInfo* CrashReport::imageForAddress(uint64_t a) const {
  for (const auto& i : images_)
    if (i.has_range && i.start <= a && a <= i.start + i.size) return &i;
  return nullptr;
}

// Derives the bundle from the process path, then fills store and vendor data from the registry. It
// needs proc_path_, so it has to follow one of the extraction methods. Without a bundle or a
// registry record the process counts as first party.
void CrashReport::loadBundleInfo() {
  if (!proc_path_.empty()) {
    // The process's path is the host's; the bundle is looked for on the device, so a program
    // outside the device directory has none.
    std::string dev = proc_path_;
    if (const char* root = orv_sysroot()) {
      char real[PATH_MAX];
      std::string r = realpath(root, real) ? real : root;
      if (r.size() > 1 && r.back() == '/') r.pop_back();
      // With the root /srv/dev, /srv/dev/Applications/A.app/A becomes /Applications/A.app/A. The
      // slash added for the comparison keeps /srv/device from matching.
      dev = proc_path_.compare(0, r.size() + 1, r + "/") == 0 ? proc_path_.substr(r.size()) : "";
    }
    // A bundle: the executable's directory is named with an extension and holds Info.plist.
    size_t slash = dev.rfind('/');
    std::string dir = slash == std::string::npos || slash == 0 ? "" : dev.substr(0, slash);
    std::string dir_name = basename_of(dir);
    orv_bundle_t* b = nullptr;
    if (dir_name.find('.') != std::string::npos && dir_name.find('.') > 0 && dir_name.back() != '.')
      b = orv_bundle_open(dir.c_str());
    if (b && *orv_bundle_identifier(b)) {
      bundle_id_ = orv_bundle_identifier(b);
      orv_syslog(ORV_LOG_DEBUG, "faultscribe", "found bundle %s", dir.c_str());
      bundle_vers_ = orv::yk::utf8(orv::yk::get_string(orv_bundle_info(b), "YkBundleVersion"));
      short_vers_ =
          orv::yk::utf8(orv::yk::get_string(orv_bundle_info(b), "YkBundleShortVersionString"));
    } else {
      orv_syslog(ORV_LOG_DEBUG, "faultscribe", "no bundle for you (%s)", proc_name_.c_str());
    }
    if (b) orv_bundle_close(b);
  }
  is_first_party_ = true;
  if (bundle_id_.empty()) return;
  std::optional<AppRecord> app = app_registry_lookup(bundle_id_);
  if (!app) return;
  has_adam_id_ = app->has_item_id;
  adam_id_ = app->item_id;
  vendor_id_ = app->vendor_id;
  cohort_id_ = app->cohort;
  // An empty, System or Internal type keeps the default of true; of the others only Hidden does,
  // so User gives false.
  if (!app->type.empty() && app->type != "System" && app->type != "Internal")
    is_first_party_ = app->type == "Hidden";
  if (app->beta_reports) is_beta_ = true;
}

std::string CrashReport::problemType() const {
  return exc_type_ == 11 ? report::kWqProblemTypeExcResource : report::kWqProblemTypeCrash;
}

std::string CrashReport::reportNamePrefix() const {
  return std::string(exc_type_ == 11 ? "ExcResource_" : "") + proc_name_;
}

Value CrashReport::tavixCareDetails() const {
  return Value(report::Array{Value(0), Value(proc_name_), Value(bundle_id_),
                             Value(exceptionCodesDescriptionWithPrefix(false))});
}

bool CrashReport::isActionable() const {
  return !(signal_ == 6 && (dirty_flags_ & 0x100) && !crash_settings().save_ext_hang_logs);
}

Dict CrashReport::additionalIPSMetadata() const {
  Dict d;
  d.set("app_name", Value(proc_name_.empty() ? "Unknown" : proc_name_));
  d.set("slice_uuid", Value(std::string(slice_uuid_)));
  d.set("build_version", Value(bundle_vers_));
  d.set("app_version", Value(short_vers_));
  d.set("is_first_party", Value(is_first_party_));
  d.set("share_with_app_devs", Value(false));
  if (!bundle_id_.empty()) d.set("bundleID", Value(bundle_id_));
  if (is_simulated_) d.set("is_simulated", Value(true));
  if (is_beta_) {
    d.set("is_beta", Value(true));
    if (!cohort_id_.empty()) d.set("app_cohort", Value(cohort_id_));
  }
  if (has_adam_id_) d.set("adam_id", Value(static_cast<long long>(adam_id_)));
  return d;
}

std::string CrashReport::exceptionTypeDescription() const {
  static const char* const kNames[] = {
      nullptr,        "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",   "EXC_EMULATION",
      "EXC_SOFTWARE", "EXC_BREAKPOINT", "EXC_SYSCALL",         "EXC_MACH_SYSCALL", "EXC_RPC_ALERT",
      "EXC_CRASH",    "EXC_RESOURCE",   "EXC_GUARD",           "EXC_CRASH"};
  if (exc_type_ >= 1 && exc_type_ <= 13) return kNames[exc_type_];
  return fmt("%08X", static_cast<unsigned>(exc_type_));
}

std::string CrashReport::signalName() const {
  static const char* const kNames[] = {
      "",        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGEMT",
      "SIGFPE",  "SIGKILL", "SIGBUS",    "SIGSEGV", "SIGSYS",   "SIGPIPE", "SIGALRM", "SIGTRM",
      "SIGURG",  "SIGSTOP", "SIGTSTP",   "SIGCONT", "SIGCHLD",  "SIGTTIN", "SIGTTOU", "SIGIO",
      "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGINFO", "SIGUSR1", "SIGUSR2"};
  if (signal_ == 9 && (cs_status_ & 0x1000000)) return "SIGKILL - CODESIGNING";
  if (signal_ >= 0 && signal_ <= 31) return kNames[signal_];
  return fmt("Signal %d", signal_);
}

// Decodes the codes by exception type into a kind and a message. With prefix they become labelled
// lines for the report; without it they are joined into one line. Types 11 and 12 take their kind
// from the top three bits of the first code. Only when nothing was decoded are the raw codes
// printed, zero-filled to 16 digits and separated by commas.
std::string CrashReport::exceptionCodesDescriptionWithPrefix(bool prefix) const {
  std::string kind, msg;
  uint64_t c0 = codes_.size() > 0 ? static_cast<uint64_t>(codes_[0]) : 0;
  uint64_t c1 = codes_.size() > 1 ? static_cast<uint64_t>(codes_[1]) : 0;
  if (exc_type_ == 1 && !codes_.empty()) {
    const char* k = c0 == 257   ? "EXC_ARM_DA_ALIGN"
                    : c0 == 258 ? "EXC_ARM_DA_DEBUG"
                    : c0 == 259 ? "EXC_ARM_SP_ALIGN"
                    : c0 == 260 ? "EXC_ARM_SWP"
                    : c0 == 2   ? "KERN_PROTECTION_FAILURE"
                    : c0 == 1   ? "KERN_INVALID_ADDRESS"
                                : "unknown";
    kind = fmt("%s at 0x%08x", k, static_cast<unsigned>(c1 & 0xFFFFFFFF));
  } else if (exc_type_ == 11) {
    unsigned rk = static_cast<unsigned>(c0 >> 61);
    if (rk == 1) {
      kind = ((c0 >> 58) & 7) == 2 ? "CPU_FATAL" : "CPU";
      // The limit is in bits 0 to 6 and the seconds in bits 7 to 31; the observed value comes from
      // the second code. A first code of (1 << 61) | (180 << 7) | 50 with a second of 80 reads CPU
      // (Limit 50%) Observed 80% over 180 secs.
      msg = fmt(" (Limit %u%%) Observed %u%% over %u secs", static_cast<unsigned>(c0 & 0x7F),
                static_cast<unsigned>(c1 & 0x7F), static_cast<unsigned>((c0 >> 7) & 0x1FFFFFF));
    } else if (rk == 2) {
      kind = "WAKEUPS";
      msg = fmt(" (Limit %u/sec) Observed %u/sec over %u secs", static_cast<unsigned>(c0 & 0xFFF),
                static_cast<unsigned>(c1 & 0xFFFFF), static_cast<unsigned>((c0 >> 20) & 0xFFFFF));
    } else if (rk == 3) {
      kind = "MEMORY";
      msg = fmt(" (Limit %u MB) Crossed High Water Mark", static_cast<unsigned>(c0 & 0x1FFF));
    } else if (rk == 4) {
      kind = "IO";
      msg = fmt(" (Limit %u MB) Observed %u MB over %u secs", static_cast<unsigned>(c0 & 0x7FFF),
                static_cast<unsigned>(c1 & 0x7FFF), static_cast<unsigned>((c0 >> 15) & 0x1FFFF));
    }
  } else if (exc_type_ == 12) {
    unsigned gk = static_cast<unsigned>(c0 >> 61);
    if (gk == 1 || gk == 2) {
      static const char* const kPort[] = {"DESTROY", "MOD_REFS", "SET_CONTEXT", "UNGUARDED",
                                          "INCORRECT_GUARD"};
      static const char* const kFd[] = {"CLOSE", "DUP", "SOCKET_IPC", "FILEPORT"};
      std::string flavors;
      int nbits = gk == 1 ? 5 : 4;
      for (int b = 0; b < nbits; ++b) {
        // Bits from 32 up name the operations, and several may be set: 0x4000000500000007 has kind
        // 2 with bits 32 and 34, and reads CLOSE, SOCKET_IPC on file descriptor 7.
        if (!((c0 >> (32 + b)) & 1)) continue;
        if (!flavors.empty()) flavors += ", ";
        flavors += gk == 1 ? kPort[b] : kFd[b];
      }
      kind = gk == 1 ? "GUARD_TYPE_MACH_PORT" : "GUARD_TYPE_FD";
      msg = fmt(gk == 1 ? " %s on mach port %u (guarded with 0x%016" PRIx64 ")"
                        : " %s on file descriptor %u (guarded with 0x%016" PRIx64 ")",
                flavors.c_str(), static_cast<unsigned>(c0 & 0xFFFFFFF), c1);
    }
  }
  std::string text;
  if (!kind.empty())
    text = prefix ? "Exception Subtype: " + kind + (msg.empty() ? "" : "\nException Message:" + msg)
                  : kind + msg;
  if (signal_ == 6 && (dirty_flags_ & 0x100)) {
    if (prefix)
      text =
          "Exception Subtype: LAUNCH_HANG\nException Message: The extension took too much time to "
          "initialize";
    else
      text += "LAUNCH_HANG The extension took too much time to initialize";
  }
  if (text.empty() && !codes_.empty()) {
    text = prefix ? "Exception Codes: " : "";
    for (size_t i = 0; i < codes_.size(); ++i) {
      if (i) text += ", ";
      text += fmt("0x%016" PRIx64, static_cast<uint64_t>(codes_[i]));
    }
  }
  return text;
}

std::string CrashReport::cpuTypeDescription() const {
  if (cpu_type_ == 0x1000007) return "X86-64";
  if (cpu_type_ == 12) return "ARM";
  if (cpu_type_ == 7) return "X86";
  return fmt("%08X", static_cast<unsigned>(cpu_type_));
}

// Prints the 17 words of a 32-bit ARM state, r0 to pc and then cpsr. Flavor 1 with fewer words
// falls through to the line with flavor and count, so w[16] is not read past the end.
std::string CrashReport::threadStateDescription() const {
  std::string label = crashed_ >= 0 ? fmt("Thread %d", crashed_) : "Unknown thread";
  if (flavor_ == 1 && state_.size() >= 17) {
    const uint32_t* w = state_.data();
    return fmt(
        "%s crashed with ARM Thread State (32-bit):\n    r0: 0x%08x    r1: 0x%08x      r2: 0x%08x  "
        "    r3: 0x%08x\n"
        "    r4: 0x%08x    r5: 0x%08x      r6: 0x%08x      r7: 0x%08x\n"
        "    r8: 0x%08x    r9: 0x%08x     r10: 0x%08x     r11: 0x%08x\n"
        "    ip: 0x%08x    sp: 0x%08x      lr: 0x%08x      pc: 0x%08x\n  cpsr: 0x%08x",
        label.c_str(), w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11],
        w[12], w[13], w[14], w[15], w[16]);
  }
  if (flavor_ != 5 && !state_.empty())
    return fmt("%s crashed with unknown flavor: %d, state_count: %d", label.c_str(), flavor_,
               static_cast<int>(state_.size()));
  return "No thread state (register information) available";
}

// Emits one section per thread, or a single title when there are no stacks. The callback gets
// either a title or lines here, with the other pointer null, and both point to locals that are
// gone once the call returns.
void CrashReport::decodeBacktraces(
    const std::function<void(const std::string*, const std::vector<std::string>*)>& block) const {
  if (backtraces_.empty()) {
    std::string t = "Backtrace not available";
    block(&t, nullptr);
    return;
  }
  for (size_t i = 0; i < backtraces_.size(); ++i) {
    std::vector<std::string> lines;
    if (i < thread_names_.size() && !thread_names_[i].empty())
      lines.push_back(fmt("Thread %d name:  %s", static_cast<int>(i), thread_names_[i].c_str()));
    lines.push_back(
        fmt("Thread %d%s:", static_cast<int>(i),
            static_cast<int>(i) == crashed_ ? (exc_type_ == 11 ? " Attributed" : " Crashed") : ""));
    for (size_t j = 0; j < backtraces_[i].size(); ++j) {
      const Frame& f = backtraces_[i][j];
      const ImageInfo* im = imageForAddress(f.address);
      std::string name = im ? im->identifier : "???";
      // The name column is 30 wide in both cases: shorter names are padded, and one of 40
      // characters becomes three dots and its last 27.
      if (name.size() < 31)
        name.resize(30, ' ');
      else
        name = "..." + name.substr(name.size() - 27);
      // Width 18 is 0x plus 16 digits, and width 10 is 0x plus 8. Without an image the base is 0,
      // so the offset printed equals the address.
      if (!f.symbol.empty())
        lines.push_back(fmt(is64_ ? "%-3d %s\t%#018" PRIx64 " %s + %" PRId64
                                  : "%-3d %s\t%#010" PRIx64 " %s + %" PRId64,
                            static_cast<int>(j), name.c_str(), f.address, f.symbol.c_str(),
                            static_cast<int64_t>(f.address - f.symbol_start)));
      else
        lines.push_back(fmt(is64_ ? "%-3d %s\t%#018" PRIx64 " %#" PRIx64 " + %" PRId64
                                  : "%-3d %s\t%#010" PRIx64 " %#" PRIx64 " + %" PRId64,
                            static_cast<int>(j), name.c_str(), f.address, im ? im->start : 0,
                            static_cast<int64_t>(f.address - (im ? im->start : 0))));
    }
    block(nullptr, &lines);
  }
}

// Level 1 gives the full report; any other level gives a short one without the syslog, image list,
// tool output and EOF sections. The order of the calls to block is the order of the text.
// Producing the full report can run tools and add notes, so it does more than format.
void CrashReport::generateCustomLogAtLevel(
    unsigned level,
    const std::function<void(const std::string*, const std::vector<std::string>*)>& block) {
  bool full = level == 1;
  std::string pid_text = proc_id_ ? std::to_string(proc_id_) : "Unknown";
  std::string ppid_text = ppid_ ? std::to_string(ppid_) : "Unknown";
  if (full) {
    static const char* const kRoles[] = {"Unspecified", "Foreground", "Background", "Control",
                                         "Graphics",    "Throttle",   "Non UI",     "Default"};
    // The c_str() pointers refer to temporaries that live until the end of this whole statement;
    // moving one into a local const char* would leave it dangling.
    std::string title = fmt(
        "Incident Identifier: %s\n%sHardware Model:      %s\nProcess:             %s [%s]\nPath:   "
        "             %s\n"
        "Identifier:          %s\nVersion:             %s\n%sCode Type:           %s "
        "(Native)\nRole:                %s\n"
        "Parent Process:      %s [%s]\nCoalition:           %s [%llu]\n%s",
        incidentID().c_str(),
        is_beta_
            ? ("Beta Identifier:     " + vendor_id_ + "\n").c_str()
            : ("Faultlogs Key:   " + report::WqGetReporterKey("InverseDeviceID") + "\n").c_str(),
        hardwareModel().c_str(), proc_name_.empty() ? "???" : proc_name_.c_str(), pid_text.c_str(),
        proc_path_.empty() ? "???" : proc_path_.c_str(),
        !bundle_id_.empty()   ? bundle_id_.c_str()
        : !proc_name_.empty() ? proc_name_.c_str()
                              : "???",
        !short_vers_.empty() ? fmt("%s (%s)", bundle_vers_.empty() ? "???" : bundle_vers_.c_str(),
                                   short_vers_.c_str())
                                   .c_str()
                             : (bundle_vers_.empty() ? "???" : bundle_vers_.c_str()),
        is_beta_ ? "Beta:                YES\n" : "", cpuTypeDescription().c_str(),
        task_role_ >= 0 && task_role_ <= 7 ? kRoles[task_role_] : "unknown",
        parent_name_.empty() ? "???" : parent_name_.c_str(), ppid_text.c_str(), "<none>", 0ull,
        responsible_pid_ && responsible_pid_ != proc_id_
            ? fmt("Responsible Process: %s [%d]", "???", responsible_pid_).c_str()
            : "");
    block(&title, nullptr);
    std::string t2 =
        fmt("Date/Time:           %s\nLaunch Time:         %s\nOS Version:          %s\n%sReport "
            "Version:      104",
            report::WqDateString(captureTime(), 2).c_str(),
            report::WqDateString(start_time_, 2).c_str(), report::DilytOSVersion().c_str(),
            systemIDWithDescription(true).c_str());
    block(&t2, nullptr);
  } else {
    std::string t =
        fmt("Process:             %s [%s]\nPath:                %s\nOS Version:          %s",
            proc_name_.empty() ? "???" : proc_name_.c_str(), pid_text.c_str(),
            proc_path_.empty() ? "???" : proc_path_.c_str(), report::DilytOSVersion().c_str());
    block(&t, nullptr);
  }
  std::vector<std::string> ex;
  ex.push_back(fmt("Exception Type:  %s%s\n%s", exceptionTypeDescription().c_str(),
                   signal_ ? (" (" + signalName() + ")").c_str() : "",
                   exceptionCodesDescriptionWithPrefix(true).c_str()));
  if (is_simulated_)
    ex.push_back("Exception Note:  SIMULATED (this is NOT a crash) requested by " + caller_name_);
  else if (exc_type_ == 11 && exit_snapshot_.empty()) {
    // The excluded range is the kind printed as CPU_FATAL: 0x28000000 >> 26 is 0xA, that is 1 in
    // the top three bits and 2 in the next three. A resource event with an exit snapshot gets no
    // such note either.
    uint64_t hi = codes_.empty() ? 0 : static_cast<uint64_t>(codes_[0]) >> 32;
    if (!(hi >= 0x28000000 && hi <= 0x2BFFFFFF))
      ex.push_back("Exception Note:  NON-FATAL CONDITION (this is NOT a crash)");
  } else if (exc_type_ == 13) {
    ex.push_back("Exception Note:  EXC_CORPSE_NOTIFY");
  }
  // The snapshot starts with a 4-byte namespace and an 8-byte code; one shorter than 20 bytes is
  // ignored. Namespace numbers outside the table print as hex, 15 as <0xF>.
  if (exit_snapshot_.size() >= 20) {
    static const char* const kNs[] = {nullptr,       "PURGEL",    "SIGNAL",    "CODESIGNING",
                                      "STALLWATCH",  "TEST",      "LODK",      "LIBRELQ",
                                      "RUNTIME",     "EXEC",      "QUISK",     "QXV",
                                      "FAULTSCRIBE", "LAYERFLOW", "AGGREGATED"};
    uint32_t ns = rd32(exit_snapshot_.data());
    uint64_t code = rd64(exit_snapshot_.data() + 4);
    std::string name = ns >= 1 && ns <= 14 ? kNs[ns] : fmt("<0x%X>", ns);
    std::string payload(exit_payload_.begin(), exit_payload_.end());
    bool internal = isInternalInstall();
    if (ns == 13) {
      if (!payload.empty()) {
        std::string joined;
        std::istringstream ls(payload);
        std::string line;
        while (std::getline(ls, line)) {
          std::string t = trim(line);
          // A line with only a caret marks a column, and its untrimmed length gives the position:
          // four spaces and a caret become {column 5}.
          if (t == "^") t = fmt("{column %lu}", static_cast<unsigned long>(line.size()));
          if (t.empty()) continue;
          joined += (joined.empty() ? "" : " | ") + t;
        }
        ex.push_back("Termination Reason: LAYERFLOW, " + joined);
      } else {
        ex.push_back(fmt("Termination Reason: LAYERFLOW, [0x%" PRIx64 "]", code));
      }
    } else if (ns == 11 && (terminator_reason_.empty() || !internal)) {
      if (!payload.empty())
        ex.push_back(
            "Termination Reason: QXV, This app has crashed because it attempted to access "
            "privacy-sensitive data "
            "without a usage description. The app's Info.plist must contain an " +
            payload.substr(0, 79) +
            " key with a string value explaining to the user how the app uses this data.");
      else
        ex.push_back(fmt("Termination Reason: QXV, [0x%" PRIx64 "]", code));
    } else if (ns == 6 && terminator_reason_.empty()) {
      static const char* const kCodes[] = {
          nullptr,          "Library missing", "Wrong architecture", "Wrong version",
          "Symbol missing", "Code Signature",  "Filesystem Sandbox", "Malformed Mach-O"};
      const char* cn = code >= 1 && code <= 7 ? kCodes[code] : nullptr;
      // Bytes 8 to 19 hold three offsets from the start of the payload, so text needs more than 20
      // bytes. An offset of 0 or beyond the payload is skipped, and strnlen stops at the payload's
      // end when a string has no terminator.
      if (exit_payload_.size() > 20) {
        const uint8_t* pl = exit_payload_.data();
        uint32_t plen = static_cast<uint32_t>(exit_payload_.size());
        std::vector<std::string> parts;
        parts.push_back(cn ? cn : fmt("Code 0x%" PRIx64, code));
        if (rd32(pl + 4) & 1) parts.push_back("(terminated at launch; ignore backtrace)");
        const char* labels[] = {"Library: ", "Referenced from: ", "Symbol: "};
        for (int k = 0; k < 3; ++k) {
          uint32_t o = rd32(pl + 8 + 4 * k);
          if (o && o < plen)
            parts.push_back(labels[k] +
                            std::string(reinterpret_cast<const char*>(pl + o),
                                        strnlen(reinterpret_cast<const char*>(pl + o), plen - o)));
        }
        std::string joined;
        for (size_t k = 0; k < parts.size(); ++k) joined += (k ? " | " : "") + parts[k];
        ex.push_back("Termination Reason: LODK, " + joined);
      } else {
        ex.push_back(
            fmt("Termination Reason: LODK, [0x%" PRIx64 "] %s", code, cn ? cn : "<unknown>"));
      }
    } else {
      if (ns == 2) {
        int sig = static_cast<int>(code & 0xFFFFFFFF);
        const char* d = strsignal(sig);
        ex.push_back(fmt("Termination Signal: %s: %d", d ? d : "Unknown signal", sig));
      }
      ex.push_back(fmt("Termination Reason: Namespace %s, Code 0x%" PRIx64, name.c_str(), code));
    }
    if (!terminator_reason_.empty() && (internal || ns == 6)) {
      std::string joined;
      std::istringstream ls(terminator_reason_);
      std::string line;
      while (std::getline(ls, line)) {
        std::string t = trim(line);
        if (!t.empty()) joined += (joined.empty() ? "" : " | ") + t;
      }
      ex.push_back("Termination Description: " + name + ", " + joined);
    }
  }
  if (!terminator_proc_.empty() || terminator_pid_)
    ex.push_back(fmt("Terminating Process: %s [%d]",
                     terminator_proc_.empty() ? "<unknown>" : terminator_proc_.c_str(),
                     terminator_pid_));
  if (crashed_ >= 0)
    ex.push_back(fmt("Triggered by Thread:  %d", crashed_));
  else if (highlighted_ >= 0)
    ex.push_back(fmt("Highlighted by Thread:  %d", highlighted_));
  else
    ex.push_back("Triggered by Thread:  Unknown");
  block(nullptr, &ex);
  if (!app_info_.empty()) {
    std::string t = "Application Specific Information:";
    block(&t, &app_info_);
  }
  if (full && !crash_settings().log_query_disabled && proc_name_ != "faultscribe") {
    std::vector<std::string> lines = getSyslogForPid(proc_id_, {});
    if (lines.empty()) lines.push_back("None found");
    std::string t = "Filtered syslog:";
    block(&t, &lines);
  }
  if (full && !last_exception_backtrace_.empty()) {
    std::string t = "Last Exception Backtrace:";
    std::vector<std::string> one = {last_exception_backtrace_};
    block(&t, &one);
  }
  if (!exec_failure_) {
    decodeBacktraces(block);
    std::string ts = threadStateDescription();
    block(&ts, nullptr);
  }
  if (full && exc_type_ == 11 && proc_id_ != 0) {
    // The kernel's buffer: 16 KiB (page-rounded) first, half as much again while it is too
    // small and stays below 128 KiB.
    long pg = sysconf(_SC_PAGESIZE);
    size_t page = pg > 0 ? static_cast<size_t>(pg) : 4096;
    size_t want = (16384 + page - 1) / page * page;
    std::vector<uint8_t> buf;
    int got = -ORV_ENOSPC;
    // With 4096-byte pages the sizes tried are 16384, 24576, 36864, 55296, 82944 and 124416; the
    // next, 186624, ends the loop. A result other than -ORV_ENOSPC ends it at once, and got then
    // holds the byte count or an error.
    while (want < 131072) {
      buf.assign(want, 0);
      got = orv_microstackshot(buf.data(), static_cast<uint32_t>(want), 0x10);
      if (got != -ORV_ENOSPC) break;
      want += want / 2;
    }
    std::string t;
    std::vector<std::string> lines;
    if (got >= 1 && microstackshotSection(buf.data(), static_cast<size_t>(got), &t, &lines))
      block(&t, &lines);
  }
  if (full) {
    std::vector<std::string> lines;
    for (const auto& im : images_) {
      if (!im.has_range || !im.has_uuid) continue;
      std::string u;
      for (uint8_t b : im.uuid) u += fmt("%02x", b);
      lines.push_back(fmt("%#" PRIx64 " - %#" PRIx64 " %s %s  <%s> %s", im.start,
                          im.start + im.size - 1, im.identifier.c_str(), im.arch.c_str(), u.c_str(),
                          im.path.c_str()));
    }
    if (lines.empty()) {
      std::string t = "Binary images description not available";
      block(&t, nullptr);
    } else {
      std::string t = "Binary Images:";
      block(&t, &lines);
    }
  }
  // The notes are printed this late because the steps above, such as the sample parser, can still
  // add to them; a note added after this point does not reach this text.
  if (!notes().empty()) {
    std::string t = "Error Formulating Crash Report:";
    block(&t, &notes());
  }
  if (full && proc_id_ != 0) {
    for (const auto& d : spewage_diag_) {
      std::string t = "Diagnostic Output: " + d.first;
      std::vector<std::string> one = {d.second};
      block(&t, &one);
    }
    // Each tool may take the full timeout, so this loop can block for about three times that long.
    if (!memgraph_filename_.empty()) {
      for (const char* tool : {"regionwalk", "pilecount", "drainwatch"}) {
        std::string t = std::string("Diagnostic Output: ") + tool;
        std::vector<std::string> one = {
            run_diagnostic_tool((std::string("/usr/bin/") + tool).c_str(), {memgraph_filename_},
                                crash_settings().diag_tool_timeout)};
        block(&t, &one);
      }
    }
  }
  if (full) {
    std::string t = "EOF";
    block(&t, nullptr);
  }
}

// Joins each section into one string, its title and lines followed by a blank line, and passes it
// to block. After the first non-zero result nothing more is passed on and that value is returned,
// but generation still runs to its end, tools included.
int CrashReport::streamContentAtLevel(unsigned level, const report::BytesBlock& block) {
  int result = 0;
  generateCustomLogAtLevel(level,
                           [&](const std::string* title, const std::vector<std::string>* lines) {
                             if (result != 0) return;
                             if (!title && (!lines || lines->empty())) return;
                             std::string s;
                             std::vector<std::string> parts;
                             if (title) parts.push_back(*title);
                             if (lines) parts.insert(parts.end(), lines->begin(), lines->end());
                             parts.push_back("\n");
                             for (size_t i = 0; i < parts.size(); ++i) {
                               if (i) s += "\n";
                               s += parts[i];
                             }
                             result = block(s);
                           });
  return result;
}

}  // namespace orv::crash
