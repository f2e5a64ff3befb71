#include "services/trampoline/trampoline.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk.h"
#include "platform/service/service.h"
#include "platform/system/system.h"
#include "services/trampoline/spawn_apply.h"
#include "services/trampoline/spawnattr_blob.h"

namespace orv::trampoline {
namespace {

// Time a reply may take before the request counts as failed.
constexpr int kReplyTimeoutMs = 30000;

char g_crash_message[128];
std::string g_label;
bool g_suppress_details = false;

int bootstrap_fd() {
  const char* v = std::getenv("ORVANE_BOOTSTRAP_FD");
  if (v == nullptr || *v == '\0') return -1;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  if (*end != '\0' || fd < 0 || fd > 65535 || ::fcntl(int(fd), F_GETFD) < 0) return -1;
  return int(fd);
}

unsigned bootstrap_flags() {
  const char* v = std::getenv("ORVANE_BOOTSTRAP_FLAGS");
  return v != nullptr ? unsigned(std::strtoul(v, nullptr, 0) & 0xFF) : 0;
}

void set_number(YkMutableDictionaryRef d, const char* key, int64_t v) {
  auto n = yk::adopt(YkNumberCreateInt64(v));
  YkDictionarySetValue(d, yk::str(key).get(), n.get());
}
void set_bool(YkMutableDictionaryRef d, const char* key, bool v) {
  YkDictionarySetValue(d, yk::str(key).get(), v ? kYkBooleanTrue : kYkBooleanFalse);
}

int send(int routine, YkMutableDictionaryRef message, bool pre_exec) {
  int fd = bootstrap_fd();
  if (fd < 0) return kNoBootstrap;
  set_number(message, "subsystem", 2);
  set_number(message, "routine", routine);
  if (pre_exec) set_bool(message, "pre-exec", true);
  return orv::service::send_message(fd, message);
}

bool is_being_traced() {
  static int traced = -1;
  if (traced < 0) {
    traced = 0;
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("TracerPid:", 0) == 0) traced = std::atoi(line.c_str() + 10) != 0;
  }
  return traced == 1;
}

int64_t number_value(YkTypeRef obj, bool* ok) {
  int64_t v = 0;
  YkNumberRef n = yk::as_number(obj);
  *ok = n != nullptr && YkNumberGetValue(n, kYkNumberSInt64Type, &v);
  return v;
}

// Reads an array of integers; false when it is not one.
bool int_array(YkArrayRef a, std::vector<int64_t>* out) {
  if (a == nullptr) return false;
  YkIndex n = YkArrayGetCount(a);
  for (YkIndex i = 0; i < n; ++i) {
    bool ok = false;
    int64_t v = number_value(YkArrayGetValueAtIndex(a, i), &ok);
    if (!ok) return false;
    out->push_back(v);
  }
  return true;
}

[[noreturn]] void shell_failure(int code) {
  char name[64];
  std::snprintf(name, sizeof name, "Could not create shell: code %d", code);
  ::prctl(PR_SET_NAME, name);
  enter_kernel_debugger(name);
}

[[noreturn]] void single_user(int argc, char** argv) {
  if (argc < 3) shell_failure(ORV_EINVAL);
  int fd = orv_open(argv[1], O_RDWR);
  if (fd < 0) shell_failure(orv_errno());
  ::setsid();
  ::ioctl(fd, TIOCSCTTY, 0);
  (void)!::write(fd, argv[2], std::strlen(argv[2]));
  for (int i = 0; i < 3; ++i) ::dup2(fd, i);
  if (fd > 2) ::close(fd);
  std::vector<const char*> env = {
      "RELQ_SERVICES_UNAVAILABLE=1",
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/Developer/usr/bin", "TERM=vt100"};
  if (!(bootstrap_flags() & 1)) env.push_back("RELQ_NULL_BOOTSTRAP=1");
  env.push_back(nullptr);
  const char* args[] = {"-sh", nullptr};
  std::string sh = orv::path("/bin/sh");
  ::execve(sh.c_str(), const_cast<char**>(args), const_cast<char**>(env.data()));
  shell_failure(orv_errno());
}

}  // namespace

void set_crash_message(const char* message) {
  char old[17] = {};
  ::prctl(PR_GET_NAME, old);
  char name[160];
  if (old[0] != '\0') {
    std::snprintf(name, sizeof name, "%s <%s>", message, old);
  } else {
    std::snprintf(name, sizeof name, "%s", message);
  }
  ::prctl(PR_SET_NAME, name);
  std::snprintf(g_crash_message, sizeof g_crash_message, "%s", message);
  std::fprintf(stderr, "%s\n", message);
}

void enter_kernel_debugger(const char* reason) {
  const char* args[] = {"0x1000", reason};
  orv_power_request("debugger", args, 2);
  std::_Exit(kExitFailure);
}

int call_service_manager(int routine, YkMutableDictionaryRef message,
                         yk::Ref<YkDictionaryRef>* reply) {
  int rc = send(routine, message, !(bootstrap_flags() & 0x80));
  if (rc != 0) return rc;
  int fd = bootstrap_fd();
  rc = orv::service::receive_message(fd, reply, kReplyTimeoutMs);
  if (rc != 0) return rc;
  orv::service::Peer peer;
  if (orv::service::peer_of(fd, &peer) != 0 || peer.pid != 1) {
    set_crash_message("Configuration error: bootstrap port must lead to PID 1");
    ::abort();
  }
  bool ok = false;
  int64_t err = number_value(YkDictionaryGetValue(reply->get(), yk::str("error").get()), &ok);
  if (ok && err == 156) {
    char msg[128];
    std::snprintf(msg, sizeof msg, "RELQ API Misuse: %s",
                  "The process attempted to create a prohibited domain.");
    set_crash_message(msg);
    ::abort();
  }
  return ok ? int(err) : ORV_EINVAL;
}

int call_service_manager_oneway(int routine, YkMutableDictionaryRef message) {
  return send(routine, message, false);
}

void report_setup_failure(int code, int subcode, const std::string& string, unsigned line,
                          bool setup_event) {
  auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  set_bool(d.get(), "self", true);
  set_number(d.get(), "code", code);
  set_number(d.get(), "subcode", subcode);
  set_number(d.get(), "line", line);
  set_bool(d.get(), "setup-event", setup_event);
  if (!string.empty() && !g_suppress_details)
    YkDictionarySetValue(d.get(), yk::str("string").get(), yk::str(string).get());
  // This build carries no image UUID: all zero, as for an image without one.
  std::vector<uint8_t> uuid(16, 0);
  auto u = yk::adopt(YkDataCreate(nullptr, uuid.data(), YkIndex(uuid.size())));
  YkDictionarySetValue(d.get(), yk::str("uuid").get(), u.get());
  set_number(d.get(), "pc", 0);
  call_service_manager_oneway(701, d.get());
  std::_Exit(kExitFailure);
}

int spawnhop_main(int argc, char** argv) {
  ::setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
  if (::getppid() != 1 && !is_being_traced()) {
    const char* name = argc > 0 ? argv[0] : "spawnhop";
    const char* slash = std::strrchr(name, '/');
    std::printf("%s cannot be run directly.\n", slash != nullptr ? slash + 1 : name);
    std::fflush(stdout);
    return kExitFailure;
  }
  if (argc < 2) return kExitRequestFailed;
  g_label = argv[1];
  ::prctl(PR_SET_NAME, g_label.c_str());
  if (bootstrap_flags() & 2) single_user(argc, argv);

  auto req = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                 &kYkTypeDictionaryValueCallBacks));
  set_bool(req.get(), "self", true);
  yk::Ref<YkDictionaryRef> reply;
  if (call_service_manager(700, req.get(), &reply) != 0) return kExitRequestFailed;

  YkDataRef blob_data = yk::get_data(reply.get(), "blob");
  if (blob_data == nullptr) report_setup_failure(ORV_EINVAL, 0, "", __LINE__, false);
  std::vector<uint8_t> bytes(YkDataGetBytePtr(blob_data),
                             YkDataGetBytePtr(blob_data) + YkDataGetLength(blob_data));
  SpawnBlob blob;
  if (!blob.assign(bytes.data(), bytes.size()))
    report_setup_failure(ORV_EINVAL, 0, "", __LINE__, false);
  if (int prio = int32_t(blob.u32(SpawnBlob::kPriority)); prio != 0)
    ::setpriority(PRIO_PROCESS, 0, prio);
  std::vector<int64_t> ports, fds;
  if (!int_array(yk::get_array(reply.get(), "ports"), &ports) || ports.empty() ||
      !int_array(yk::get_array(reply.get(), "fds"), &fds) || fds.size() % 2 != 0)
    report_setup_failure(ORV_EINVAL, 0, "", __LINE__, false);
  g_suppress_details = blob.flag(SpawnBlob::kFlagSuppressDetails);

  std::vector<int> port_fds;
  for (int64_t p : ports) port_fds.push_back(p >= 0 && p <= 65535 ? int(p) : -1);
  std::vector<FdPair> pairs;
  for (size_t i = 0; i + 1 < fds.size(); i += 2)
    pairs.push_back({fds[i] >= 0 && fds[i] <= 65535 ? int(fds[i]) : -1, fds[i + 1]});
  // The bootstrap socket stays open for the failure report; the job does not inherit it.
  Failure f;
  set_job_label(g_label);
  apply_spawn_attributes(blob, port_fds, pairs, &f);
  report_setup_failure(f.code, f.subcode, f.message, __LINE__, false);
}

}  // namespace orv::trampoline
