/*
 * Applies the spawn attributes held in a blob to the calling process itself, so that what it execs
 * afterwards inherits them. Scheduling and I/O priority change at once, through
 * apply_spawn_extensions. Memory and CPU limits go into a cgroup the process joins; when that
 * fails they are queued as LateLimit entries, which take effect when the caller runs
 * apply_late_limits. The cgroup helpers report failure as false, which leads to that fallback,
 * while the priority and rlimit helpers return an error code. stop_before_exec is a separate last
 * step.
 */
#include "services/trampoline/spawn_extensions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/errors.h"

namespace orv::trampoline {

// The QoS value indexes this table directly, so the order of rows is part of the blob's meaning.
// Class 5, for example, gives SCHED_OTHER, nice -5 and best-effort level 2.
const QosRow kQosRows[7] = {
    {SCHED_OTHER, 0, kIoClassBestEffort, 4},    // 0: unchanged (not applied)
    {SCHED_IDLE, 19, kIoClassIdle, 0},          // 1: maintenance
    {SCHED_BATCH, 10, kIoClassBestEffort, 7},   // 2: background
    {SCHED_OTHER, 5, kIoClassBestEffort, 6},    // 3: utility
    {SCHED_OTHER, 0, kIoClassBestEffort, 4},    // 4: default
    {SCHED_OTHER, -5, kIoClassBestEffort, 2},   // 5: user initiated
    {SCHED_OTHER, -10, kIoClassBestEffort, 0},  // 6: user interactive
};

namespace {

using B = SpawnBlob;

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
// A cgroup file this program reads is a line or two; anything longer is not one.
constexpr size_t kMaxCgroupFile = 64 * 1024;

// Mirrors the kernel's sched_attr structure, which sched_setattr reads as raw memory: field order
// and widths must stay as they are. The fields add up to 48 bytes without padding, and size tells
// the kernel how much of the structure it was given.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};

int set_io_priority(int io_class, int level) {
  // The class sits above the 13 bits of the level: best effort (2) at level 4 is 2 << 13 | 4 =
  // 16388. Target 0 in the call below means the caller.
  int value = (io_class << kIoprioClassShift) | level;
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) != 0) return orv_errno();
  return 0;
}

// The caller must have checked qos against the table, since it is used as an index unchecked. An
// error returns at once and leaves the steps before it in force.
int apply_qos(uint32_t qos, bool keep_nice) {
  const QosRow& row = kQosRows[qos];
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = uint32_t(row.policy);
  // -1 is also a valid nice value, so errno has to be cleared first to tell it from a failure.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return orv_errno();
  // sched_setattr sets the nice value together with the policy. Keeping the present one therefore
  // means reading it and passing it back; a zero here would reset it.
  attr.sched_nice = keep_nice ? nice : row.nice;
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return orv_errno();
  // The idle policy leaves the nice value alone; it is kept all the same, so that a later
  // change of policy finds it.
  if (::setpriority(PRIO_PROCESS, 0, attr.sched_nice) != 0) return orv_errno();
  return set_io_priority(row.io_class, row.io_level);
}

// Reads until the end rather than asking for the size first, because files under /proc report a
// size of 0. The buffer has one byte more than the limit, so a file of exactly 64 KiB passes and a
// longer one is refused. On failure *out is untouched.
bool read_small(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes(kMaxCgroupFile + 1, '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  if (bytes.size() > kMaxCgroupFile) return false;
  *out = std::move(bytes);
  return true;
}

// The text goes out in a single write because the kernel takes each write to a cgroup file as one
// complete request; a short write counts as failure. Without O_CREAT, a control file that does not
// exist is an error too.
bool write_text(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  return n == ssize_t(text.size());
}

// Compares whole words, as a substring search would find "cpu" inside "cpuset".
bool has_word(const std::string& list, const std::string& word) {
  std::istringstream in(list);
  std::string w;
  while (in >> w)
    if (w == word) return true;
  return false;
}

// The directory of the process's own cgroup in the cgroup v2 hierarchy; empty when there
// is none.
std::string own_cgroup_dir() {
  std::string info, groups;
  if (!read_small("/proc/self/mountinfo", &info) || !read_small("/proc/self/cgroup", &groups))
    return {};
  std::string mount;
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    // A mountinfo line has a varying number of optional fields before " - ", so the filesystem
    // type can only be found from the separator, not by counting from the left.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    head >> id >> parent >> dev >> root >> point;
    // Paths in /proc/self/cgroup start at the root of the hierarchy, so they can be appended only
    // to a mount that shows that root, not to one of a subtree.
    if (root == "/" && !point.empty()) {
      mount = point;
      break;
    }
  }
  if (mount.empty()) return {};
  std::istringstream gl(groups);
  for (std::string line; std::getline(gl, line);) {
    // The v2 entry has hierarchy number 0 and no controller names: "0::/jobs/a" gives "/jobs/a",
    // which is appended to the mount point.
    if (line.rfind("0::", 0) != 0) continue;
    std::string rel = line.substr(3);
    // The kernel shows "/.." when the process's cgroup lies outside its cgroup namespace;
    // appending that would lead out of the mount.
    if (rel.empty() || rel[0] != '/' || rel.find("/..") != std::string::npos) return {};
    return rel == "/" ? mount : mount + rel;
  }
  return {};
}

// Children of dir named "<prefix><pid>" that are empty go (rmdir refuses one that is not).
void remove_stale_children(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* pid = e->d_name + prefix.size();
    // Only digits may follow the prefix. For label "a" the prefix is "relq.a.", which also begins
    // "relq.a.b.7", a child of label "a.b"; its rest "b.7" is not a number, so it is left alone.
    if (*pid == '\0' || std::strspn(pid, "0123456789") != std::strlen(pid)) continue;
    ::rmdir((dir + "/" + e->d_name).c_str());
  }
  ::closedir(d);
}

// Makes and joins the job's cgroup with the limits; false (nothing left behind) when it
// cannot.
bool join_job_cgroup(const std::string& label, uint64_t memory_bytes, uint32_t cpu_percent,
                     std::string* made) {
  std::string parent = own_cgroup_dir();
  if (parent.empty()) return false;
  std::vector<std::string> needed;
  if (memory_bytes != 0) needed.push_back("memory");
  if (cpu_percent != 0) needed.push_back("cpu");
  std::string controllers, enabled;
  if (!read_small(parent + "/cgroup.controllers", &controllers) ||
      !read_small(parent + "/cgroup.subtree_control", &enabled))
    return false;
  // A child gets memory.max or cpu.max only if the parent passes that controller down in
  // cgroup.subtree_control. One missing controller fails the whole function, so the caller then
  // uses the fallback for both limits.
  for (const std::string& c : needed) {
    if (!has_word(controllers, c)) return false;
    if (!has_word(enabled, c) && !write_text(parent + "/cgroup.subtree_control", "+" + c))
      return false;
  }
  std::string name = cgroup_name_for(label, int(::getpid()));
  // Cuts at the last dot because the label may contain dots itself: "relq.com.example.job.42"
  // becomes "relq.com.example.job.".
  std::string prefix = name.substr(0, name.rfind('.') + 1);
  // Comes before the mkdir, which would fail on an empty leftover bearing the same pid.
  remove_stale_children(parent, prefix);
  std::string dir = parent + "/" + name;
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  bool ok = true;
  if (memory_bytes != 0) ok = write_text(dir + "/memory.max", std::to_string(memory_bytes));
  if (ok && cpu_percent != 0) {
    // 50 percent becomes 50 * 1000 = 50000, written as "50000 100000"; 200 percent lets the job
    // use two CPUs' worth of time.
    uint64_t quota = uint64_t(cpu_percent) * (kCpuPeriodUs / 100);
    ok = write_text(dir + "/cpu.max", std::to_string(quota) + " " + std::to_string(kCpuPeriodUs));
  }
  // Joining comes last, so the process is never in the child without its limits, and a failed
  // attempt leaves an empty directory that rmdir can remove.
  if (ok) ok = write_text(dir + "/cgroup.procs", std::to_string(::getpid()));
  if (!ok) {
    ::rmdir(dir.c_str());
    return false;
  }
  *made = dir;
  return true;
}

int lower_limit(int resource, rlim_t value, bool hard_too) {
  struct rlimit lim {};
  if (::getrlimit(resource, &lim) != 0) return orv_errno();
  // A value above a finite hard limit is reduced to it: asking for 100 under a hard limit of 64
  // sets 64.
  if (lim.rlim_max != RLIM_INFINITY && value > lim.rlim_max) value = lim.rlim_max;
  lim.rlim_cur = value;
  if (hard_too) lim.rlim_max = value;
  if (::setrlimit(resource, &lim) != 0) return orv_errno();
  return 0;
}

}  // namespace

// The fixed "relq." start keeps a label such as ".." from becoming a path component of its own.
// Replacement works byte by byte and can merge labels: "a/b" and "a_b" both give "relq.a_b.42" for
// pid 42.
std::string cgroup_name_for(const std::string& label, int pid) {
  std::string safe = label.empty() ? "job" : label;
  for (char& c : safe) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return "relq." + safe + "." + std::to_string(pid);
}

// Works in list order and stops at the first error; limits set before it stay in force.
int apply_late_limits(const std::vector<LateLimit>& late) {
  for (const LateLimit& l : late) {
    if (int rc = lower_limit(l.resource, rlim_t(l.value), l.hard_too); rc != 0) return rc;
  }
  return 0;
}

// Appends to late and recorded without clearing them. An error return does not undo priorities
// already changed, and *message is set only for an unknown QoS class.
int apply_spawn_extensions(const B& blob, const std::string& label, std::vector<LateLimit>* late,
                           std::vector<std::string>* recorded, std::string* message) {
  char line[160];
  uint32_t qos = blob.u32(B::kQos);
  if (qos >= sizeof kQosRows / sizeof kQosRows[0]) {
    std::snprintf(line, sizeof line, "unknown QoS class %u", qos);
    *message = line;
    return ORV_EINVAL;
  }
  if (qos != 0) {
    if (int rc = apply_qos(qos, blob.u32(B::kPriority) != 0); rc != 0) return rc;
  }
  // Has to follow the QoS step, which sets an I/O class of its own and would overwrite the idle
  // class.
  if (blob.flag(B::kFlagIoThrottle)) {
    if (int rc = set_io_priority(kIoClassIdle, 0); rc != 0) return rc;
  }

  // Widened before the shift: 4096 MiB is 2^32 bytes, which would wrap to 0 in 32 bits and read as
  // no limit.
  uint64_t memory = uint64_t(blob.u32(B::kMemActive)) << 20;
  uint32_t interval = blob.u32(B::kCpuMonInterval);
  uint32_t percent = blob.u8(B::kCpuMonPercent);
  bool cpu = blob.flag(B::kFlagCustomCpuMon) && (percent != 100 || interval != 0);
  // A monitor of 0 % still lets the job run: one percent is the least a period can grant.
  uint32_t cpu_percent = cpu ? (percent == 0 ? 1 : percent) : 0;
  if (memory != 0 || cpu) {
    std::string made;
    if (join_job_cgroup(label, memory, cpu_percent, &made)) {
      recorded->push_back("cgroup " + made);
    } else {
      if (memory != 0) late->push_back({RLIMIT_AS, memory, true});
      if (cpu && interval != 0) {
        // Half a CPU over an interval of 60 gives 30 seconds; 10 percent of 1 rounds down to 0 and
        // is raised to 1. RLIMIT_CPU counts the process's total CPU time and does not start again
        // with each interval.
        uint64_t seconds = uint64_t(interval) * cpu_percent / 100;
        late->push_back({RLIMIT_CPU, seconds == 0 ? 1 : seconds, false});
      } else if (cpu) {
        recorded->push_back("cpu monitor without an interval: no limit");
      }
    }
  }

  std::snprintf(line, sizeof line,
                "recorded: cpumon flags %u%u inactive-memory %u memory-pressure %u/%u "
                "background-throttle %u",
                unsigned(blob.flag(B::kFlagCpuMon0)), unsigned(blob.flag(B::kFlagCpuMon1)),
                blob.u32(B::kMemInactive), blob.u16(B::kMemFlags), blob.u32(B::kMemPriority),
                unsigned(blob.flag(B::kFlagBgThrottle)));
  recorded->emplace_back(line);
  return 0;
}

void stop_before_exec(const B& blob) {
  // raise returns only after SIGCONT has arrived, so whatever the caller does next waits for it.
  if (blob.u8(B::kSuspended) != 0) ::raise(SIGSTOP);
}

}  // namespace orv::trampoline
