/*
 * Inspects another process from outside through /proc, ptrace and process_vm_readv. For a stack
 * trace, read_maps gives the mappings, ptrace_regs or syscall_regs the starting registers,
 * walk_stack turns both into addresses, and symbolize names them with the images that
 * images_from_maps built. Image details and symbols go through elf_info, whose cache, guarded by
 * g_elf_lock, is the state that calls share. Unless its threads are stopped, the target can change
 * between two calls, so their results may not match each other.
 */
#include "platform/exception/task.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>

namespace orv::task {

namespace {

// An unreadable file gives the same empty string as an empty one. The limit is tested before each
// read, so the result may pass max by up to one buffer: with max 64, a single read may still
// return 4096 bytes.
std::string read_small_file(const std::string& path, size_t max = 1 << 16) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string s;
  char buf[4096];
  ssize_t n;
  while (s.size() < max && (n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

struct ElfKey {
  std::string path;
  dev_t dev;
  ino_t ino;
  int64_t mtime;
  bool operator<(const ElfKey& o) const {
    return std::tie(path, dev, ino, mtime) < std::tie(o.path, o.dev, o.ino, o.mtime);
  }
};

std::mutex g_elf_lock;
std::map<ElfKey, std::shared_ptr<elf::Info>> g_elf_cache;
constexpr size_t kMaxCachedImages = 4096;

std::shared_ptr<elf::Info> elf_info(const std::string& path, bool symbols) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  ElfKey key{path, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec)};
  {
    std::lock_guard<std::mutex> g(g_elf_lock);
    auto it = g_elf_cache.find(key);
    // An entry read without symbols serves only callers that want none. A caller that wants them
    // reads the file again, unless type is 0xFFFF, the mark for an image already searched and
    // found to have none.
    if (it != g_elf_cache.end() &&
        (!symbols || !it->second->symbols.empty() || it->second->type == 0xFFFF))
      return it->second;
  }
  auto info = std::make_shared<elf::Info>();
  // The file is read with the lock released, so a slow read does not hold up other threads. Two
  // threads may read the same file at once; the slot check below settles which result stays.
  if (!elf::read_file(path, info.get(), symbols)) return nullptr;
  if (symbols && info->symbols.empty()) info->type = 0xFFFF;  // read, has none
  std::lock_guard<std::mutex> g(g_elf_lock);
  if (g_elf_cache.size() >= kMaxCachedImages) g_elf_cache.clear();
  auto& slot = g_elf_cache[key];
  // An entry with symbols (read by another thread meanwhile) is kept; callers hold their
  // own references, so a replaced entry lives on until they drop it.
  if (!slot || (symbols && slot->symbols.empty() && slot->type != 0xFFFF)) slot = info;
  return slot;
}

}  // namespace

int read_maps(pid_t pid, std::vector<Mapping>* out) {
  out->clear();
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return errno ? errno : ESRCH;
  std::string line;
  while (std::getline(in, line) && out->size() < kMaxMappings) {
    Mapping m;
    char perms[8] = {};
    unsigned long long s, e, off;
    int path_at = 0;
    // The starred fields and %n do not count, so a complete line yields 4. The path is the rest of
    // the line, spaces included; path_at may equal the line length, which makes the path empty.
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &s, &e, perms, &off, &path_at) < 4)
      continue;
    m.start = s;
    m.end = e;
    m.offset = off;
    m.r = perms[0] == 'r';
    m.w = perms[1] == 'w';
    m.x = perms[2] == 'x';
    if (path_at > 0 && static_cast<size_t>(path_at) <= line.size()) m.path = line.substr(path_at);
    out->push_back(m);
  }
  return 0;
}

int images_from_maps(const std::vector<Mapping>& maps, std::vector<Image>* out) {
  out->clear();
  // Holds indexes, not pointers, because push_back may move the images.
  std::map<std::string, size_t> by_path;
  for (const auto& m : maps) {
    if (m.path.empty() || m.path[0] != '/') continue;
    auto it = by_path.find(m.path);
    if (it == by_path.end()) {
      Image im;
      im.path = m.path;
      size_t slash = m.path.rfind('/');
      im.name = m.path.substr(slash + 1);
      im.start = m.start;
      im.end = m.end;
      if (m.offset == 0) im.bias = m.start;
      by_path[m.path] = out->size();
      out->push_back(im);
    } else {
      Image& im = (*out)[it->second];
      if (m.start < im.start) im.start = m.start;
      if (m.end > im.end) im.end = m.end;
    }
  }
  for (auto& im : *out) {
    auto info = elf_info(im.path, false);
    if (!info) continue;
    im.machine = info->machine;
    im.is64 = info->is64;
    // An image linked at 0x400000 and mapped there gets bias 0; one with min_vaddr 0 mapped at
    // 0x7f0000000000 gets that address as its bias.
    im.bias = im.start - info->min_vaddr;
    if (info->has_crash_info) {
      im.has_crash_info = true;
      im.crash_info_addr = info->crash_info_addr + im.bias;
      im.crash_info_size = info->crash_info_size;
    }
    if (info->build_id.size() >= 1) {
      size_t n = std::min<size_t>(16, info->build_id.size());
      memcpy(im.uuid, info->build_id.data(), n);
      im.has_uuid = true;
    }
  }
  std::sort(out->begin(), out->end(),
            [](const Image& a, const Image& b) { return a.start < b.start; });
  return 0;
}

int list_images(pid_t pid, std::vector<Image>* out) {
  std::vector<Mapping> maps;
  int rc = read_maps(pid, &maps);
  if (rc) return rc;
  return images_from_maps(maps, out);
}

int list_threads(pid_t pid, std::vector<Thread>* out) {
  out->clear();
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return errno ? errno : ESRCH;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (out->size() >= kMaxThreads) break;
    Thread t;
    t.tid = atoi(e->d_name);
    std::string base = dir + "/" + e->d_name;
    // A thread that ends during the listing is still added, with an empty name and state '?' if
    // its files are already gone.
    t.name = read_small_file(base + "/comm", 64);
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::string stat = read_small_file(base + "/stat", 4096);
    // The name in parentheses may itself hold spaces or ')', so parsing starts after the last one.
    // f[0] is then field 3 of stat, the state, which puts field N at f[N - 3]: utime, field 14, is
    // f[11].
    size_t rp = stat.rfind(')');
    if (rp != std::string::npos && rp + 2 < stat.size()) {
      std::istringstream ss(stat.substr(rp + 2));
      std::vector<std::string> f;
      std::string w;
      while (ss >> w && f.size() < 20) f.push_back(w);
      if (f.size() >= 17) {
        t.state = f[0][0];
        t.utime_ticks = strtoull(f[11].c_str(), nullptr, 10);
        t.stime_ticks = strtoull(f[12].c_str(), nullptr, 10);
        t.priority = atoi(f[15].c_str());
        t.nice = atoi(f[16].c_str());
      }
    }
    out->push_back(t);
  }
  closedir(d);
  std::sort(out->begin(), out->end(),
            [](const Thread& a, const Thread& b) { return a.tid < b.tid; });
  return 0;
}

ssize_t read_memory(pid_t pid, uint64_t addr, void* buf, size_t len) {
  struct iovec local = {buf, len};
  struct iovec remote = {reinterpret_cast<void*>(addr), len};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0);
}

Regs ptrace_regs(pid_t tid) {
  Regs r;
#if defined(__x86_64__)
  struct user_regs_struct u;
  // Works only from the thread that traces tid, while tid is stopped; on failure valid stays false
  // and words stays empty.
  if (ptrace(PTRACE_GETREGS, tid, nullptr, &u) != 0) return r;
  r.valid = true;
  r.pc = u.rip;
  r.sp = u.rsp;
  r.fp = u.rbp;
  const uint64_t* w = reinterpret_cast<const uint64_t*>(&u);
  r.words.assign(w, w + sizeof u / sizeof(uint64_t));
#elif defined(__aarch64__)
  struct user_regs_struct u;
  struct iovec io = {&u, sizeof u};
  if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(1), &io) != 0) return r;
  r.valid = true;
  r.pc = u.pc;
  r.sp = u.sp;
  r.fp = u.regs[29];
  const uint64_t* w = reinterpret_cast<const uint64_t*>(&u);
  r.words.assign(w, w + sizeof u / sizeof(uint64_t));
#endif
  return r;
}

Regs syscall_regs(pid_t pid, pid_t tid) {
  Regs r;
  std::string s = read_small_file(
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall", 512);
  std::istringstream ss(s);
  std::vector<std::string> f;
  std::string w;
  while (ss >> w && f.size() < 10) f.push_back(w);
  // A thread blocked in a call shows nine fields: call number, six arguments, stack pointer and
  // program counter, hence f[7] and f[8].
  if (f.size() < 9) return r;  // "running" or no permission
  r.sp = strtoull(f[7].c_str(), nullptr, 16);
  r.pc = strtoull(f[8].c_str(), nullptr, 16);
  r.valid = r.pc != 0;
  return r;
}

std::vector<uint64_t> walk_stack(pid_t pid, const Regs& regs, const std::vector<Mapping>& maps,
                                 size_t max_frames) {
  std::vector<uint64_t> out;
  if (!regs.valid || max_frames == 0) return out;
  out.push_back(regs.pc);
  const Mapping* stack = nullptr;
  for (const auto& m : maps)
    if (m.start <= regs.sp && regs.sp < m.end) stack = &m;
  if (!stack) return out;
  uint64_t lo = regs.sp & ~7ull;
  uint64_t hi = std::min<uint64_t>(stack->end, lo + kStackWindow);
  if (hi <= lo + 16) return out;
  // One read copies the window and the walk then works on this copy. hi shrinks to what was really
  // read, so that word and valid_fp check against the bytes present.
  std::vector<uint8_t> win(hi - lo);
  ssize_t got = read_memory(pid, lo, win.data(), win.size());
  if (got <= 16) return out;
  hi = lo + static_cast<uint64_t>(got);
  auto word = [&](uint64_t a, uint64_t* v) {
    if (a < lo || a + 8 > hi) return false;
    memcpy(v, win.data() + (a - lo), 8);
    return true;
  };
  auto exec = [&](uint64_t a) {
    for (const auto& m : maps)
      if (m.x && m.start <= a && a < m.end) return true;
    return false;
  };
  auto valid_fp = [&](uint64_t f) { return f >= lo && f + 16 <= hi && (f & 7) == 0; };
  uint64_t fp = regs.fp;
  uint64_t v0, v1;
  bool fp_ok = valid_fp(fp) && word(fp, &v0) && word(fp + 8, &v1) && exec(v1);
  if (!fp_ok) {
    fp = 0;
    // A frame is two words, the caller's frame pointer and then the return address. A slot at
    // 0x7000 that holds 0x7040, followed by an address in executable memory, is taken as fp
    // 0x7000; frames nearer the stack pointer may be missing from the trace.
    for (uint64_t a = lo; a + 16 <= hi && a < lo + kScanBytes; a += 8) {
      if (word(a, &v0) && word(a + 8, &v1) && valid_fp(v0) && v0 > a && exec(v1)) {
        fp = a;
        break;
      }
    }
  }
  while (fp && valid_fp(fp) && out.size() < max_frames) {
    uint64_t next, ret;
    if (!word(fp, &next) || !word(fp + 8, &ret) || ret == 0) break;
    if (!exec(ret)) break;
    out.push_back(ret);
    // Each frame must lie above the last, so a damaged chain cannot loop. An outermost frame whose
    // saved pointer is 0 ends the walk here, after its return address was added.
    if (next <= fp) break;
    fp = next;
  }
  return out;
}

std::shared_ptr<const elf::Info> image_symbols(const Image& image) {
  return elf_info(image.path, true);
}

Symbolized symbolize(const std::vector<Image>& images, uint64_t addr, bool is_return) {
  Symbolized s;
  // A call that is the last instruction of its function returns to the first byte of whatever
  // follows. For return address 0x1000 the lookup uses 0xfff, still inside the caller.
  uint64_t a = is_return && addr ? addr - 1 : addr;
  for (const auto& im : images) {
    if (im.start <= a && a < im.end) {
      // Points into the caller's vector, which must stay alive and unchanged while the result is
      // used.
      s.image = &im;
      break;
    }
  }
  if (!s.image) return s;
  std::shared_ptr<const elf::Info> info = image_symbols(*s.image);
  if (!info) return s;
  const elf::Symbol* sym = info->lookup(a - s.image->bias);
  if (!sym) return s;
  s.symbol = sym->name;
  s.symbol_start = sym->value + s.image->bias;
  return s;
}

int sample_live(pid_t pid, std::vector<ThreadSample>* out) {
  out->clear();
  std::vector<Thread> threads;
  int rc = list_threads(pid, &threads);
  if (rc) return rc;
  std::vector<pid_t> attached;
  int err = 0;
  for (const auto& t : threads) {
    if (ptrace(PTRACE_SEIZE, t.tid, nullptr, nullptr) != 0) {
      if (errno == ESRCH) continue;  // ended meanwhile
      // The threads already seized are still waited for, read and detached after this. The output
      // then lists every thread found, those not attached with regs.valid false.
      err = errno;
      break;
    }
    attached.push_back(t.tid);
    ptrace(PTRACE_INTERRUPT, t.tid, nullptr, nullptr);
  }
  for (pid_t tid : attached) {
    int st;
    // A bounded wait for the interrupt stop of each thread.
    for (int i = 0; i < 2000; ++i) {
      pid_t w = waitpid(tid, &st, __WALL | WNOHANG);
      if (w == tid || w < 0) break;
      // 2000 rounds of 500 microseconds give each thread roughly a second to stop before the loop
      // moves on without it.
      usleep(500);
    }
  }
  for (const auto& t : threads) {
    ThreadSample s;
    s.thread = t;
    if (std::find(attached.begin(), attached.end(), t.tid) != attached.end())
      s.regs = ptrace_regs(t.tid);
    out->push_back(s);
  }
  for (pid_t tid : attached) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return err;
}

}  // namespace orv::task
