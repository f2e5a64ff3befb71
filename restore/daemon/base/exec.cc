#include "restore/daemon/base/exec.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "restore/daemon/base/bootargs.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/log.h"

extern char** environ;

namespace tolvar {
namespace {

constexpr size_t kChunk = 1024;  // a chunk holds at most kChunk - 1 bytes

void DefaultCallback(const char* chunk, size_t, void*) { tolvar_log_msg("%s", chunk); }

// The environment a tool gets: empty but for the variables that place a program inside the
// simulated device (the device directory and the clock scale).
std::vector<std::string> ToolEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (strncmp(*e, "ORVANE_", 7) == 0) env.emplace_back(*e);
  }
  return env;
}

void LogCommand(const char* const argv[]) {
  tolvar_log_msg("executing %s", argv[0]);
  for (int i = 1; i < 10 && argv[i] != nullptr; i++) tolvar_log_msg(" %s", argv[i]);
  tolvar_log_msg("\n");
}

std::string RegexQuote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Sends the boot-argument-chosen signal to the child after its delay.
void InjectSignal(const char* path, pid_t pid) {
  std::string host = orv::path(path);
  char real[PATH_MAX];
  if (realpath(host.c_str(), real) == nullptr) return;
  const char* slash = strrchr(real, '/');
  std::string tool = slash != nullptr ? slash + 1 : real;
  const char* bootargs = CachedBootArgs();
  if (bootargs == nullptr || *bootargs == '\0') return;
  std::string pattern =
      "\\btolvar_exec-" + RegexQuote(tool) + "=(0[xX][0-9a-fA-F]+|0[0-7]*|[-+]?[1-9][0-9]*)";
  regex_t re;
  int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NEWLINE);
  if (rc != 0) {
    char msg[128];
    regerror(rc, &re, msg, sizeof(msg));
    tolvar_log_msg("regcomp failed: %s\n", msg);
    return;
  }
  regmatch_t m[2];
  bool found = regexec(&re, bootargs, 2, m, 0) == 0;
  regfree(&re);
  if (!found) return;
  int len = static_cast<int>(m[1].rm_eo - m[1].rm_so);
  tolvar_log_msg("found tolvar_execute_command option in boot-args: tolvar_exec-%s=%.*s\n",
                 tool.c_str(), len, bootargs + m[1].rm_so);
  std::string num(bootargs + m[1].rm_so, static_cast<size_t>(len));
  unsigned long v = strtoul(num.c_str(), nullptr, 0);
  int sig = static_cast<int>(v & 0x1f);
  int delay = static_cast<int>((v >> 8) & 0xffff);
  if (sig == 0) return;
  tolvar_log_msg("sending signal %d to process %d in %d millisecond(s)...\n", sig, pid, delay);
  SleepMs(static_cast<unsigned>(delay));
  if (kill(pid, sig) != 0) {
    tolvar_log_msg("could not send signal %d to process %d: error %d\n", sig, pid, orv_errno());
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the tool's standard output
  int in = -1;   // write end of its standard input, when fed
};

bool Spawn(const char* const argv[], bool merge_stderr, bool feed, Child* child) {
  int out[2];
  int in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) {
    tolvar_log_msg("pipe failed while preparing to execute %s: %s\n", argv[0],
                   orv_strerror(orv_errno()));
    return false;
  }
  if (feed && pipe2(in, O_CLOEXEC) != 0) {
    tolvar_log_msg("pipe failed while preparing to execute %s: %s\n", argv[0],
                   orv_strerror(orv_errno()));
    close(out[0]);
    close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (merge_stderr) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  if (feed) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
  }
  std::vector<std::string> env = ToolEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string host = orv::path(argv[0]);
  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, host.c_str(), &fa, nullptr, const_cast<char* const*>(argv), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (feed) close(in[0]);
  if (rc != 0) {
    tolvar_log_msg("posix_spawn %s failed: %s\n", argv[0], orv_strerror(orv_from_errno(rc)));
    close(out[0]);
    if (feed) close(in[1]);
    return false;
  }
  child->pid = pid;
  child->out = out[0];
  child->in = feed ? in[1] : -1;
  InjectSignal(argv[0], pid);
  return true;
}

// Waits for the child and turns its status into the result.
int Reap(const char* path, pid_t pid, bool verbose) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    tolvar_log_msg("waitpid failed for %s: %s\n", path, orv_strerror(orv_errno()));
    return -1;
  }
  if (verbose) tolvar_log_msg("child exited\n");
  if (WIFSTOPPED(status)) {
    tolvar_log_msg("%s was stopped by signal %d\n", path, WSTOPSIG(status));
    return -1;
  }
  if (WIFSIGNALED(status)) {
    tolvar_log_msg("%s was terminated by signal %d\n", path, WTERMSIG(status));
    return -1;
  }
  int code = WEXITSTATUS(status);
  if (verbose) tolvar_log_msg("exit status: %d\n", code);
  return code;
}

// Copies the last chunk without its trailing newlines to the start of result.
void KeepLast(const std::string& last, char* result, size_t result_size) {
  if (result == nullptr || last.empty()) return;
  size_t n = last.size();
  while (n > 0 && last[n - 1] == '\n') n--;
  if (n > result_size) n = result_size;
  memcpy(result, last.data(), n);
}

// Reads the output to its end (and feeds the input, when given) in one poll loop.
void Pump(Child* c, const char* path, const unsigned char* data, size_t size, size_t chunk,
          tolvar_exec_callback_t cb, void* ctx, std::string* last) {
  std::vector<char> buf(chunk + 1);
  size_t fed = 0;
  if (c->in >= 0) {
    fcntl(c->in, F_SETFL, fcntl(c->in, F_GETFL) | O_NONBLOCK);
    if (size == 0) {
      close(c->in);
      c->in = -1;
    }
  }
  while (c->out >= 0 || c->in >= 0) {
    pollfd p[2];
    int n = 0;
    int oi = -1, ii = -1;
    if (c->out >= 0) {
      p[n] = {c->out, POLLIN, 0};
      oi = n++;
    }
    if (c->in >= 0) {
      p[n] = {c->in, POLLOUT, 0};
      ii = n++;
    }
    if (poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ii >= 0 && (p[ii].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = write(c->in, data + fed, size - fed);
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        tolvar_log_msg("write failed for %s: %s\n", path, orv_strerror(orv_errno()));
        close(c->in);
        c->in = -1;
      } else if (w > 0) {
        fed += static_cast<size_t>(w);
        if (fed == size) {
          close(c->in);
          c->in = -1;
        }
      }
    }
    if (oi >= 0 && (p[oi].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      ssize_t r = read(c->out, buf.data(), chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        close(c->out);
        c->out = -1;
        // Once the tool's output is closed it may still read its input; keep feeding.
        if (c->in >= 0) fcntl(c->in, F_SETFL, fcntl(c->in, F_GETFL) & ~O_NONBLOCK);
        continue;
      }
      buf[static_cast<size_t>(r)] = '\0';
      cb(buf.data(), static_cast<size_t>(r), ctx);
      last->assign(buf.data(), static_cast<size_t>(r));
    }
  }
  if (c->in >= 0) close(c->in);
  if (c->out >= 0) close(c->out);
  c->in = c->out = -1;
}

int RunWithCallback(const char* const argv[], tolvar_exec_callback_t cb, void* ctx, char* result) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  LogCommand(argv);
  Child c;
  if (!Spawn(argv, true, false, &c)) return -1;
  std::string last;
  Pump(&c, argv[0], nullptr, 0, kChunk - 1, cb, ctx, &last);
  KeepLast(last, result, kChunk - 1);
  return Reap(argv[0], c.pid, false);
}

int RunWithInput(const char* const argv[], const void* data, size_t size, char* result,
                 size_t result_size) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  // A tool that closes its input early must not kill the daemon: the broken-pipe signal is
  // blocked on this thread for the call and a pending one is taken back afterwards. (The
  // process-wide disposition is left alone, so concurrent calls cannot undo each other.)
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  tolvar_log_msg("entering tolvar_execute_command_with_input_data: %s (%p - %zu)\n", argv[0], data,
                 size);
  LogCommand(argv);
  int ret = -1;
  Child c;
  if (Spawn(argv, false, true, &c)) {
    size_t chunk = kChunk - 1;
    if (result != nullptr && result_size >= 2) chunk = std::min(result_size, kChunk) - 1;
    std::string last;
    Pump(&c, argv[0], static_cast<const unsigned char*>(data), data == nullptr ? 0 : size, chunk,
         DefaultCallback, result, &last);
    if (result != nullptr) KeepLast(last, result, result_size);
    tolvar_log_msg("waiting for child to exit\n");
    ret = Reap(argv[0], c.pid, true);
  }
  timespec zero = {0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ret;
}

}  // namespace
}  // namespace tolvar

using namespace tolvar;

extern "C" int tolvar_execute_command(const char* const argv[]) {
  return RunWithCallback(argv, DefaultCallback, nullptr, nullptr);
}

extern "C" int tolvar_execute_command_with_callback(const char* const argv[],
                                                    tolvar_exec_callback_t callback,
                                                    void* context) {
  return RunWithCallback(argv, callback != nullptr ? callback : DefaultCallback, context, nullptr);
}

extern "C" int tolvar_execute_command_get_cstring_result(const char* const argv[], char* result) {
  return RunWithCallback(argv, DefaultCallback, result, result);
}

extern "C" int tolvar_execute_command_with_input_data(const char* const argv[], const void* data,
                                                      size_t size) {
  return RunWithInput(argv, data, size, nullptr, 0);
}

extern "C" int tolvar_execute_command_with_input_data_get_cstring_result(const char* const argv[],
                                                                         const void* data,
                                                                         size_t size, char* result,
                                                                         size_t result_size) {
  return RunWithInput(argv, data, size, result, result_size);
}
