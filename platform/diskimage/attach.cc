/*
 * Attaches and detaches loop devices by running losetup as a child process, and passes eject
 * requests to a handler that another part of the program may register. AttachRange takes the
 * device path from the child's output; Detach needs just the exit status.
 */
#include "platform/diskimage/attach.h"

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/base/errors.h"

namespace orv::diskimage {
namespace {

const char* losetup_path() {
  if (access("/usr/sbin/losetup", X_OK) == 0) return "/usr/sbin/losetup";
  if (access("/sbin/losetup", X_OK) == 0) return "/sbin/losetup";
  return nullptr;
}

// Runs argv with its standard output in *out; the exit status, or -1.
int run(const std::vector<std::string>& args, std::string* out) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(p[1]);
  char buf[256];
  ssize_t n;
  // Output past the limit is still read but dropped, so a talkative child cannot block on a full
  // pipe before waitpid.
  while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0 && out && out->size() < 4096) out->append(buf, size_t(n));
  close(p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  // A child killed by a signal gives -1, a failed execv gives 127; callers treat both as failure.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int AttachRange(const std::string& host_path, uint64_t offset, uint64_t length, bool read_only,
                std::string* loop_device) {
  const char* tool = losetup_path();
  if (!tool) return ORV_ENOTSUP;
  std::vector<std::string> args = {tool, "--find", "--show", "--offset", std::to_string(offset)};
  if (length) {
    args.push_back("--sizelimit");
    args.push_back(std::to_string(length));
  }
  if (read_only) args.push_back("--read-only");
  args.push_back(host_path);
  std::string out;
  if (run(args, &out) != 0) return ORV_ENXIO;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Success needs a device path as well as exit status 0; *loop_device stays untouched otherwise.
  if (out.compare(0, 9, "/dev/loop") != 0) return ORV_ENXIO;
  *loop_device = out;
  return ORV_OK;
}

int Detach(const std::string& loop_device) {
  const char* tool = losetup_path();
  if (!tool) return ORV_ENOTSUP;
  if (loop_device.compare(0, 9, "/dev/loop") != 0) return ORV_EINVAL;
  return run({tool, "-d", loop_device}, nullptr) == 0 ? ORV_OK : ORV_EBUSY;
}

namespace {
// Atomic, so registration may happen while another thread ejects.
std::atomic<EjectHandler> g_eject_handler{nullptr};
}  // namespace

void RegisterEjectHandler(EjectHandler handler) { g_eject_handler.store(handler); }

int EjectDisk(int fd) {
  EjectHandler h = g_eject_handler.load();
  return h ? h(fd) : ORV_ENOTTY;
}

}  // namespace orv::diskimage
