/*
 * Builds kernel-style reports out of /proc text and two device files, packing them by hand into
 * records with fixed byte offsets. Whole-system captures start from all_pids() and read each
 * process separately while it may be running or exiting, so one that vanishes is skipped or keeps
 * zero fields. The stackshot goes through the kcdata writer, whose limit is checked once at the
 * end; the memory-status snapshot collects its 240-byte entries first and writes its header once
 * their count is known. Calls share no state beyond the cached tick rate.
 */
#include "platform/exception/stackshot.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/devfile/devfile.h"
#include "platform/exception/kcdata_writer.h"
#include "platform/exception/task.h"
#include "platform/plist/yk_ref.h"

namespace {

constexpr size_t kMaxProcesses = 32768;

std::vector<int32_t> all_pids() {
  std::vector<int32_t> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    // Process directories have numeric names that never start with 0, so the first character is
    // enough to pass over entries such as self and meminfo.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (pids.size() >= kMaxProcesses) break;
    pids.push_back(atoi(e->d_name));
  }
  closedir(d);
  return pids;
}

// Maps each /proc/meminfo label, without its colon, to its number, so "MemFree: 8192 kB" gives
// 8192 under "MemFree"; lines that do not parse are skipped. Values stay in kB, and the callers
// convert them to pages.
std::map<std::string, uint64_t> meminfo() {
  std::map<std::string, uint64_t> m;
  std::ifstream in("/proc/meminfo");
  std::string k;
  uint64_t v;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    if (ss >> k >> v) {
      if (!k.empty() && k.back() == ':') k.pop_back();
      m[k] = v;
    }
  }
  return m;
}

std::string comm_of(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

uint64_t ticks_to_ns(uint64_t ticks) {
  // The tick rate is queried once and falls back to 100. At 100 ticks a second one tick is
  // 10000000 ns, so 250 ticks give 2.5 seconds.
  static long hz = sysconf(_SC_CLK_TCK);
  return ticks * (1000000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

}  // namespace

uint64_t orv_mach_absolute_time(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int orv_stackshot_capture(uint32_t, int32_t only_pid, std::vector<uint8_t>* out) {
  using orv::kcdata::Writer;
  Writer w(kMaxStackshotBytes);
  w.item(0x59A25807, 0, nullptr, 0);
  uint32_t tb[2] = {1, 1};
  w.item(0x32, 0, tb, 8);
  w.u64(0x33, orv_mach_absolute_time());
  uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  w.u32(0x910, page);
  uint8_t sc[32] = {};
  w.item(0x908, 0, sc, 32);
  auto mi = meminfo();
  uint8_t mem[64] = {};
  // Kilobytes become pages: 8192 kB with 4096-byte pages is 2048. A label missing from meminfo
  // reads as 0, since operator[] inserts a zero value.
  auto pages = [&](const char* k) { return static_cast<uint32_t>(mi[k] * 1024 / page); };
  put32(mem + 4, pages("MemFree"));
  put32(mem + 8, pages("Active"));
  put32(mem + 12, pages("Inactive"));
  put32(mem + 20, pages("Unevictable"));
  put32(mem + 32, pages("Cached"));
  w.item(0x902, 0, mem, 64);
  // The kernel task.
  w.begin_container(0x903, 0);
  uint8_t ts[120] = {};
  put32(ts + 84, 0);
  memcpy(ts + 88, "kernel_task", 11);
  w.item(0x905, 0, ts, sizeof ts);
  w.end_container(0);
  std::vector<int32_t> pids = only_pid > 0 ? std::vector<int32_t>{only_pid} : all_pids();
  for (int32_t pid : pids) {
    std::vector<orv::task::Thread> threads;
    // This test comes before begin_container(), so a process that ended since the listing leaves
    // no half-open container behind.
    if (orv::task::list_threads(pid, &threads) != 0) continue;
    std::vector<orv::task::Mapping> maps;
    orv::task::read_maps(pid, &maps);
    std::vector<orv::task::Image> images;
    orv::task::images_from_maps(maps, &images);
    w.begin_container(0x903, static_cast<uint64_t>(pid));
    // Each load info is 24 bytes, the address in the first 8 and the UUID in the next 16; the
    // stride here must match the element size given to w.array().
    std::vector<uint8_t> li(images.size() * 24);
    for (size_t i = 0; i < images.size(); ++i) {
      put64(li.data() + 24 * i, images[i].start);
      memcpy(li.data() + 24 * i + 8, images[i].uuid, 16);
    }
    if (!images.empty()) w.array(0x31, static_cast<uint32_t>(images.size()), li.data(), 24);
    uint8_t t[120] = {};
    uint64_t rss = 0;
    {
      std::ifstream sm("/proc/" + std::to_string(pid) + "/statm");
      uint64_t size = 0;
      sm >> size >> rss;
    }
    put64(t + 40, rss * page);
    put32(t + 84, static_cast<uint32_t>(pid));
    std::string name = comm_of(pid);
    // At most 31 bytes are copied into the last 32 of the zeroed record, which keeps the name
    // terminated.
    memcpy(t + 88, name.data(), std::min<size_t>(name.size(), 31));
    w.item(0x905, 0, t, sizeof t);
    for (const auto& th : threads) {
      w.begin_container(0x904, static_cast<uint64_t>(th.tid));
      uint8_t s[104] = {};
      put64(s, static_cast<uint64_t>(th.tid));
      put64(s + 48, ticks_to_ns(th.utime_ticks));
      put64(s + 56, ticks_to_ns(th.stime_ticks));
      uint32_t state = th.state == 'R' ? 0x4 : th.state == 'D' ? 0x9 : th.state == 'T' ? 0x2 : 0x1;
      put32(s + 88, state);
      int16_t pri = static_cast<int16_t>(th.priority);
      memcpy(s + 96, &pri, 2);
      memcpy(s + 98, &pri, 2);
      w.item(0x906, 0, s, sizeof s);
      w.string(0x909, th.name);
      orv::task::Regs regs = orv::task::syscall_regs(pid, th.tid);
      std::vector<uint64_t> frames = orv::task::walk_stack(pid, regs, maps, 128);
      if (!frames.empty()) {
        std::vector<uint8_t> fr(frames.size() * 16, 0);
        for (size_t i = 0; i < frames.size(); ++i) put64(fr.data() + 16 * i, frames[i]);
        w.array(0x90D, static_cast<uint32_t>(frames.size()), fr.data(), 16);
      }
      w.end_container(static_cast<uint64_t>(th.tid));
    }
    w.end_container(static_cast<uint64_t>(pid));
  }
  w.item(0xF19158ED, 0, nullptr, 0);
  // After the limit is hit the writer drops everything that follows, so one check here covers all
  // the writes above, and the caller's buffer is left untouched on failure.
  if (!w.ok()) return ENOSPC;
  *out = std::move(w.bytes());
  return 0;
}

int orv_memorystatus_priority_list(std::vector<orv_priority_entry>* out) {
  out->clear();
  for (int32_t pid : all_pids()) {
    orv_priority_entry e = {};
    e.pid = pid;
    std::ifstream in("/proc/" + std::to_string(pid) + "/oom_score_adj");
    int adj = 0;
    in >> adj;
    // Linux scores a likelier victim higher, while this scale runs the other way: adj 250 gives 10
    // - 2 = 8, 999 gives 1 and 1000 gives 0. Zero, negative and unreadable scores give 10.
    e.priority = adj <= 0 ? 10 : adj < 1000 ? 10 - adj / 100 : 0;
    std::string n = comm_of(pid);
    memcpy(e.name, n.data(), std::min<size_t>(n.size(), 32));
    out->push_back(e);
  }
  return out->empty() ? -1 : static_cast<int>(out->size());
}

int orv_pidfd_open(int32_t pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int orv_pidfd_kill(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int orv_memorystatus_snapshot(uint32_t, std::vector<uint8_t>* out,
                              std::vector<std::pair<int32_t, int>>* pidfds) {
  using orv::yk::Ref;
  uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::vector<uint8_t>> entries;
  // Live processes and recorded events both go through here, so they share one 240-byte layout;
  // bytes not set stay zero. Only an entry with a cause gets a time stamp.
  auto add = [&](int32_t pid, const std::string& name, int32_t prio, uint32_t state, uint64_t cause,
                 uint64_t rpages, uint64_t maxpages) {
    std::vector<uint8_t> e(240, 0);
    put32(e.data(), static_cast<uint32_t>(pid));
    memcpy(e.data() + 4, name.data(), std::min<size_t>(name.size(), 33));
    put32(e.data() + 40, static_cast<uint32_t>(prio));
    put32(e.data() + 44, state);
    put64(e.data() + 80, cause);
    put64(e.data() + 88, rpages);
    put64(e.data() + 96, maxpages);
    put64(e.data() + 104, maxpages);
    put64(e.data() + 200, 0);
    if (cause) put64(e.data() + 208, orv_mach_absolute_time());
    if (pidfds) {
      // A process that has already gone yields no descriptor, so pidfds can be shorter than the
      // entry list and must be matched by pid, not by index.
      int fd = orv_pidfd_open(pid);
      if (fd >= 0) pidfds->emplace_back(pid, fd);
    }
    entries.push_back(std::move(e));
  };
  for (int32_t pid : all_pids()) {
    std::ifstream sm("/proc/" + std::to_string(pid) + "/statm");
    uint64_t size = 0, rss = 0;
    if (!(sm >> size >> rss)) continue;
    add(pid, comm_of(pid), 10, 0, 0, rss, rss);
  }
  Ref<YkDictionaryRef> events;
  if (orv::devfile::load("/var/db/purgel-events.plist", &events) == ORV_OK) {
    // The file's root is a dictionary {"events": [...]}.
    YkArrayRef a = orv::yk::get_array(events, "events");
    for (YkIndex i = 0; a && i < YkArrayGetCount(a) && entries.size() < kMaxProcesses; ++i) {
      auto d = orv::yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(a, i)));
      if (!d) continue;
      auto num = [&](const char* k) {
        // A missing number leaves v at 0, so an incomplete event still gives an entry.
        int64_t v = 0;
        if (auto n = orv::yk::get_number(d, k)) YkNumberGetValue(n, kYkNumberSInt64Type, &v);
        return v;
      };
      add(static_cast<int32_t>(num("pid")), orv::yk::utf8(orv::yk::get_string(d, "name")),
          static_cast<int32_t>(num("priority")), static_cast<uint32_t>(num("state")),
          static_cast<uint64_t>(num("cause")), static_cast<uint64_t>(num("rpages")),
          static_cast<uint64_t>(num("maxpages")));
    }
  }
  auto mi = meminfo();
  std::vector<uint8_t> b(96, 0);
  put64(b.data(), orv_mach_absolute_time());
  put64(b.data() + 8, orv_mach_absolute_time());
  auto pages = [&](const char* k) { return static_cast<uint32_t>(mi[k] * 1024 / page); };
  put32(b.data() + 24, pages("MemFree"));
  put32(b.data() + 28, pages("Active"));
  put32(b.data() + 32, pages("Inactive"));
  put32(b.data() + 44, pages("Unevictable"));
  put32(b.data() + 52, pages("Cached"));
  put32(b.data() + 56, pages("AnonPages"));
  // The count goes in only now that the entries are complete; entry i starts at 96 + 240 * i, so
  // three entries make a buffer of 816 bytes.
  put64(b.data() + 88, entries.size());
  for (auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  *out = std::move(b);
  return 0;
}

int orv_microstackshot(void* buf, uint32_t size, uint32_t) {
  int fd = open(orv::path("/var/db/microstackshots.bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -orv_errno();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = fstat(fd, &st) != 0 ? orv_errno() : ORV_EINVAL;
    close(fd);
    return -e;
  }
  if (static_cast<uint64_t>(st.st_size) > size) {
    close(fd);
    return -ORV_ENOSPC;
  }
  size_t want = static_cast<size_t>(st.st_size), got = 0;
  while (got < want) {
    ssize_t n = read(fd, static_cast<uint8_t*>(buf) + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is saved before close(), which may overwrite errno.
      int e = orv_errno();
      close(fd);
      return -e;
    }
    // The file can shrink after fstat(); the bytes read so far are then the answer.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<int>(got);
}
