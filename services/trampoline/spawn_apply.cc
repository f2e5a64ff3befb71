#include "services/trampoline/spawn_apply.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "services/trampoline/spawn_extensions.h"
#include "services/trampoline/support_bundle.h"

namespace orv::trampoline {
namespace {

using B = SpawnBlob;

std::string& job_label() {
  static std::string* label = new std::string("job");
  return *label;
}

bool fail(Failure* f, int code, std::string message = {}) {
  f->code = code;
  f->message = std::move(message);
  return false;
}

// The device's resource numbering onto Linux's.
int linux_resource(uint16_t r) {
  switch (r) {
    case 0:
      return RLIMIT_CPU;
    case 1:
      return RLIMIT_FSIZE;
    case 2:
      return RLIMIT_DATA;
    case 3:
      return RLIMIT_STACK;
    case 4:
      return RLIMIT_CORE;
    case 5:
      return RLIMIT_AS;
    case 6:
      return RLIMIT_MEMLOCK;
    case 7:
      return RLIMIT_NPROC;
    case 8:
      return RLIMIT_NOFILE;
    default:
      return -1;
  }
}

// An optional string field: false when the offset is set but yields no string.
bool optional_string(const B& blob, B::Field f, std::string* out) {
  uint32_t off = blob.u32(f);
  if (off == 0) return true;
  const char* s = blob.string_at(off);
  if (s == nullptr) return false;
  *out = s;
  return true;
}

// open(2) of a stream path as the job's file-system identity.
int open_stream(const std::string& path, int flags, bool nofollow) {
  if (nofollow) flags |= O_NOFOLLOW;
  return ::open(orv::path(path).c_str(), flags | O_NOCTTY | O_CLOEXEC, 0666);
}

// The support bundle's role account: the process becomes it and the plan's program the
// bundle's. The module stays loaded (the process is about to be replaced).
bool switch_to_role_account(Plan* plan, Failure* failure) {
  std::string module = orv::path(kSupportBundlePath);
  struct stat st {};
  if (::stat(module.c_str(), &st) != 0) return fail(failure, orv_errno());
  void* handle = ::dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(failure, ORV_ENOEXEC, why != nullptr ? why : "");
  }
  auto call =
      reinterpret_cast<relq_support_role_account_fn>(::dlsym(handle, kSupportRoleAccountSymbol));
  if (call == nullptr) return fail(failure, ORV_ENOENT);
  char* program = nullptr;
  char* message = nullptr;
  int rc = call(&program, &message);
  if (rc != 0 || program == nullptr) {
    std::free(program);
    if (message != nullptr) {
      std::string text = message;
      std::free(message);
      return fail(failure, ORV_EINVAL, text);
    }
    return fail(failure, ORV_EPERM);
  }
  std::free(message);
  plan->program = program;
  std::free(program);
  if (plan->program_as_args) plan->args = {plan->program};
  return true;
}

// The extensions' limits, then the blob's (which have the last word): those of the address
// space only (folded into one change: the trampoline may not map anything once it is
// lowered), or all others.
bool set_limits(const std::vector<LateLimit>& extension, const std::vector<B::Rlimit>& blob_limits,
                bool address_space, Failure* failure) {
  if (address_space) {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_AS, &lim) != 0) return fail(failure, orv_errno());
    const struct rlimit before = lim;
    for (const LateLimit& l : extension) {
      if (l.resource != RLIMIT_AS) continue;
      rlim_t v = lim.rlim_max != RLIM_INFINITY && l.value > lim.rlim_max ? lim.rlim_max : l.value;
      lim.rlim_cur = v;
      if (l.hard_too) lim.rlim_max = v;
    }
    for (const B::Rlimit& r : blob_limits) {
      if (linux_resource(r.resource) != RLIMIT_AS) continue;
      if (r.set_hard) lim.rlim_max = r.hard;
      if (r.set_soft) lim.rlim_cur = r.soft;
    }
    if (lim.rlim_cur == before.rlim_cur && lim.rlim_max == before.rlim_max) return true;
    if (::setrlimit(RLIMIT_AS, &lim) != 0) return fail(failure, orv_errno());
    return true;
  }
  std::vector<LateLimit> others;
  for (const LateLimit& l : extension)
    if (l.resource != RLIMIT_AS) others.push_back(l);
  if (int rc = apply_late_limits(others); rc != 0) return fail(failure, rc);
  for (const B::Rlimit& r : blob_limits) {
    int res = linux_resource(r.resource);
    if (res == RLIMIT_AS) continue;
    struct rlimit lim {};
    if (res < 0 || ::getrlimit(res, &lim) != 0)
      return fail(failure, res < 0 ? ORV_EINVAL : orv_errno());
    if (r.set_hard) lim.rlim_max = r.hard;
    if (r.set_soft) lim.rlim_cur = r.soft;
    if (::setrlimit(res, &lim) != 0) return fail(failure, orv_errno());
  }
  return true;
}

}  // namespace

void set_job_label(const std::string& label) { job_label() = label; }

int make_parent_directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ORV_EINVAL;
  std::string parent = path.substr(0, slash);
  if (parent.empty()) return 0;
  struct stat st {};
  std::string host = orv::path(parent);
  if (::stat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ORV_ENOTDIR;
  // Walk down from the top, one component at a time; the number of components is bounded
  // by the path's length.
  for (size_t at = 1; at <= parent.size(); ++at) {
    if (at != parent.size() && parent[at] != '/') continue;
    std::string part = orv::path(parent.substr(0, at));
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return orv_errno();
  }
  if (::stat(host.c_str(), &st) != 0) return orv_errno();
  return S_ISDIR(st.st_mode) ? 0 : ORV_ENOTDIR;
}

bool plan_spawn(const B& blob, const std::vector<int>& ports, Plan* plan, Failure* failure) {
  const char* program = blob.string_at(blob.u32(B::kPathOff));
  if (program == nullptr) return fail(failure, ORV_EINVAL);
  plan->program = program;
  plan->bundle = blob.flag(B::kFlagBundle);
  uint32_t argc = blob.u32(B::kArgCount);
  if (argc == 0) {
    plan->program_as_args = true;
    plan->args = {plan->program};
  } else if (!blob.strings_at(blob.u32(B::kArgOff), argc, &plan->args)) {
    return fail(failure, ORV_EINVAL);
  }
  if (!blob.strings_at(blob.u32(B::kEnvOff), blob.u32(B::kEnvCount), &plan->env))
    return fail(failure, ORV_EINVAL);
  if (!blob.array_inside(blob.u32(B::kCpuOff), blob.u32(B::kCpuCount), 4))
    return fail(failure, ORV_EINVAL);
  if (!blob.rlimits(&plan->rlimits)) return fail(failure, ORV_EINVAL);

  std::vector<uint32_t> special;
  if (!blob.words(blob.u32(B::kPortOff), blob.u32(B::kPortCount), &special))
    return fail(failure, ORV_EINVAL);
  for (size_t i = 0; i < special.size(); ++i) {
    if (i >= ports.size() || ports[i] < 0 || ::fcntl(ports[i], F_GETFD) < 0)
      return fail(failure, ORV_EINVAL);
    char line[64];
    std::snprintf(line, sizeof line, "special-port %u fd %d", special[i], ports[i]);
    plan->recorded.emplace_back(line);
  }

  // Dirty tracking and the flags the job sees.
  unsigned long long rflags = blob.flag(B::kFlagDirtyDefaults) ? 0x19
                              : blob.flag(B::kFlagDirty)       ? 9
                                                               : 1;
  if (blob.flag(B::kFlagReport10)) rflags |= 4;
  if (blob.flag(B::kFlagReport12)) rflags |= 0x20;
  if (blob.flag(B::kFlagExtension)) rflags |= 0x400;
  if (blob.flag(B::kFlagReport6)) rflags |= 0x1000;
  char line[96];
  if (blob.flag(B::kFlagDirtyDefaults) || blob.flag(B::kFlagDirty)) {
    std::snprintf(line, sizeof line, "dirty tracking 0x%x",
                  blob.flag(B::kFlagDirtyDefaults) ? (blob.flag(B::kFlagExtension) ? 0xf : 7) : 0);
    plan->recorded.emplace_back(line);
  }
  std::snprintf(line, sizeof line, "%s=0x%llx", "RELQ_FLAGS", rflags);
  plan->env.emplace_back(line);

  std::string user, group;
  if (!optional_string(blob, B::kUserOff, &user) || !optional_string(blob, B::kGroupOff, &group))
    return fail(failure, ORV_EINVAL);
  uint32_t uid = blob.u32(B::kUid);
  plan->has_uid = uid != 0 || blob.flag(B::kFlagUidGiven);
  if (!plan->has_uid && user.empty() && !group.empty()) user = "root";
  // A bundle job's identity is the support bundle's role account.
  plan->change_identity = !plan->bundle && (plan->has_uid || !user.empty() || !group.empty());
  plan->uid = uid;
  plan->user = user;
  plan->group = group;
  if (plan->change_identity) {
    auto unknown = [&](int err) {
      if (err != 0) return fail(failure, orv_from_errno(err));
      if (!blob.flag(B::kFlagSuppressDetails)) {
        failure->detail = {{"UserName", user}, {"GroupName", group}};
      }
      return fail(failure, 114);
    };
    errno = 0;
    struct passwd* pw = plan->has_uid ? ::getpwuid(uid) : ::getpwnam(user.c_str());
    if (pw == nullptr) return unknown(errno == ENOENT || errno == ESRCH ? 0 : errno);
    plan->uid = pw->pw_uid;
    plan->user = pw->pw_name;
    uint32_t gid = pw->pw_gid;
    std::string home = pw->pw_dir, shell = pw->pw_shell;
    if (!group.empty()) {
      errno = 0;
      struct group* gr = ::getgrnam(group.c_str());
      if (gr == nullptr) return unknown(errno == ENOENT || errno == ESRCH ? 0 : errno);
      gid = gr->gr_gid;
    }
    plan->group = std::to_string(gid);
    plan->env.push_back("LOGNAME=" + plan->user);
    plan->env.push_back("USER=" + plan->user);
    plan->env.push_back("HOME=" + home);
    plan->env.push_back("SHELL=" + shell);
    if (plan->uid > 501) plan->env.push_back("TMPDIR=" + home + "/tmp");
  }

  if (!optional_string(blob, B::kCwdOff, &plan->cwd)) return fail(failure, ORV_EINVAL);
  if (plan->cwd.empty()) plan->cwd = "/";
  const B::Field stream_fields[3] = {B::kStdinOff, B::kStdoutOff, B::kStderrOff};
  for (int i = 0; i < 3; ++i) {
    if (!optional_string(blob, stream_fields[i], &plan->stdio[i])) return fail(failure, ORV_EINVAL);
    if (!plan->stdio[i].empty() && plan->stdio[i][0] != '/')
      plan->stdio[i] = plan->cwd + "/" + plan->stdio[i];
  }
  std::string profile, container;
  if (!optional_string(blob, B::kProfileOff, &profile) ||
      !optional_string(blob, B::kContainerOff, &container))
    return fail(failure, ORV_EINVAL);
  if (!profile.empty() || !container.empty())
    plan->recorded.push_back("sandbox profile " + profile + " container " + container);

  // Environment: the first occurrence of each name is kept; malformed entries are refused.
  std::vector<std::string> env;
  std::set<std::string> names;
  for (const std::string& e : plan->env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) return fail(failure, ORV_EINVAL);
    if (names.insert(e.substr(0, eq)).second) env.push_back(e);
  }
  plan->env = std::move(env);
  return true;
}

void apply_spawn_attributes(const B& blob, const std::vector<int>& ports,
                            const std::vector<FdPair>& fds, Failure* failure) {
  Plan plan;
  if (!plan_spawn(blob, ports, &plan, failure)) return;
  std::string message;
  std::vector<LateLimit> late;
  if (int rc = apply_spawn_extensions(blob, job_label(), &late, &plan.recorded, &message);
      rc != 0) {
    fail(failure, rc, message);
    return;
  }
  if (plan.bundle && !switch_to_role_account(&plan, failure)) return;
  if (!set_limits(late, plan.rlimits, false, failure)) return;

  gid_t gid = plan.change_identity ? gid_t(std::stoul(plan.group)) : ::getgid();
  uid_t uid = plan.change_identity ? uid_t(plan.uid) : ::getuid();
  bool as_root = uid == 0;

  // Standard streams, opened with the job's file-system identity.
  int old_fsgid = ::setfsgid(gid);
  int old_fsuid = ::setfsuid(uid);
  int stream[3] = {-1, -1, -1};
  int err = 0;
  for (int i = 0; i < 3 && err == 0; ++i) {
    int flags = i == 0 ? O_RDONLY : O_RDWR | O_APPEND;
    if (plan.stdio[i].empty()) {
      stream[i] = ::open("/dev/null", flags | O_NOCTTY | O_CLOEXEC);
    } else {
      err = make_parent_directory(plan.stdio[i]);
      if (err == 0) stream[i] = open_stream(plan.stdio[i], flags | O_CREAT, !as_root);
    }
    if (err == 0 && stream[i] < 0) err = orv_errno();
  }
  ::setfsuid(old_fsuid);
  ::setfsgid(old_fsgid);
  if (err != 0) {
    fail(failure, err);
    return;
  }

  // Inherited descriptors: duplicated first so that placing one never closes another.
  long table = ::sysconf(_SC_OPEN_MAX);
  std::vector<std::pair<int, int>> placed;
  for (const FdPair& p : fds) {
    if (p.target < 0 || p.target >= table) {
      fail(failure, ORV_EBADF);
      return;
    }
    int d = ::fcntl(p.fd, F_DUPFD_CLOEXEC, 3);
    if (d < 0) {
      fail(failure, ORV_EBADF);
      return;
    }
    placed.emplace_back(d, int(p.target));
  }
  for (const FdPair& p : fds)
    if (p.fd > 2) ::close(p.fd);
  for (int i = 0; i < 3; ++i) {
    ::dup2(stream[i], i);
    ::close(stream[i]);
  }
  std::set<int> keep = {0, 1, 2};
  for (auto& [d, target] : placed) {
    ::dup2(d, target);
    keep.insert(target);
  }
  for (auto& [d, target] : placed)
    if (!keep.count(d)) ::close(d);

  if (plan.change_identity) {
    if (::setgid(gid) != 0) return void(fail(failure, orv_errno()));
    int rc = blob.flag(B::kFlagNoGroups) ? ::setgroups(0, nullptr)
                                         : ::initgroups(plan.user.c_str(), gid);
    if (rc != 0) return void(fail(failure, orv_errno()));
    if (::setuid(uid) != 0) return void(fail(failure, orv_errno()));
  }

  if (blob.flag(B::kFlagUmask)) ::umask(blob.u16(B::kUmask) & 0777);
  if (!blob.flag(B::kFlagKeepTerminal)) {
    ::setsid();
  } else {
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
      ::ioctl(tty, TIOCNOTTY);
      ::close(tty);
    }
    ::setpgid(0, 0);
  }

  if (::chdir(orv::path(plan.cwd).c_str()) != 0) {
    int e = orv_errno();
    char msg[1200];
    std::snprintf(msg, sizeof msg,
                  "Unable to set current working directory. error = %d: %s, path = %s", e,
                  orv_strerror(e), plan.cwd.c_str());
    fail(failure, e, msg);
    return;
  }
  if (blob.flag(B::kFlagExtension) && ::getuid() == 0) {
    fail(failure, ORV_EPERM, "extensions cannot run as root");
    return;
  }

  // Every descriptor other than the streams and the placed ones closes at exec.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int self = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd == self || keep.count(fd)) continue;
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(d);
  }
  for (int fd : keep) ::fcntl(fd, F_SETFD, 0);

  std::vector<char*> argv, envp;
  for (std::string& a : plan.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : plan.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  bool search = blob.flag(B::kFlagSearchPath) && plan.program.find('/') == std::string::npos;
  std::string exe = search ? plan.program : orv::path(plan.program);
  // Address-space limits last, once nothing more is allocated before the exec: the
  // trampoline itself may need more than its job may have.
  if (!set_limits(late, plan.rlimits, true, failure)) return;
  stop_before_exec(blob);
  if (search) {
    ::execvpe(exe.c_str(), argv.data(), envp.data());
  } else {
    ::execve(exe.c_str(), argv.data(), envp.data());
  }
  int e = orv_errno();
  if ((e == ORV_ENOENT || e == ORV_EACCES || e == ORV_ENOTDIR) && plan.program[0] == '/' &&
      ::access(exe.c_str(), X_OK) != 0) {
    failure->code = 111;
    failure->subcode = e;
    failure->detail = {{"Executable", plan.program}};
    return;
  }
  fail(failure, e);
}

}  // namespace orv::trampoline
