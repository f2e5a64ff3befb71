// The exception supervisor's tracer (supervisor.h).
#include "platform/exception/supervisor.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/exception/crash_port.h"
#include "platform/exception/exception_message.h"
#include "platform/exception/kcdata_writer.h"
#include "platform/exception/task.h"
#include "platform/plist/yk_ref.h"
#include "platform/service/service.h"

namespace orv::exc {

namespace {

using orv::yk::Ref;

// SIGABRT falls to the default case of map_signal(), while the others have cases of their own.
// Signals outside this set pass through on_signal() without a message.
bool fatal_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT ||
         sig == SIGTRAP;
}

// Whether the process catches or ignores the signal (SigCgt / SigIgn of /proc/PID/status).
bool handled_by_program(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Signal n is bit n - 1 of the hexadecimal mask, so SIGSEGV (11) tests 0x400. An unreadable
  // status file ends in false, and the signal then counts as unhandled.
  uint64_t mask = 1ull << (sig - 1);
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      uint64_t v = strtoull(line.c_str() + 7, nullptr, 16);
      if (v & mask) return true;
    }
  }
  return false;
}

// Ends as the program ended (a wait status): by the same signal, with core dumps off, or with
// its exit status.
int end_as(int exit_status) {
  if (WIFSIGNALED(exit_status)) {
    int sig = WTERMSIG(exit_status);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // If the supervisor itself ignored or blocked the signal, raise() would return instead of
    // ending it.
    signal(sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    raise(sig);
    return 128 + sig;
  }
  return WIFEXITED(exit_status) ? WEXITSTATUS(exit_status) : 1;
}

}  // namespace

// Interrupts every traced thread but one, then collects the stops. A thread that cannot be
// interrupted stays out of held_, so it is neither waited for nor resumed. The wait names one
// thread at a time, which leaves the stops of threads not in held_ queued for run().
void Supervisor::stop_others(pid_t except) {
  for (pid_t t : threads_) {
    if (t == except) continue;
    if (ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) != 0) continue;
    held_[t] = Held{};
  }
  // Wait (bounded) for each one to stop; a signal stop of another thread counts as stopped
  // and its signal is kept for later.
  for (auto& h : held_) {
    // 4000 tries, 250 microseconds apart, bound the wait to about one second per thread, so one
    // that never stops cannot hang the supervisor.
    for (int i = 0; i < 4000; ++i) {
      int st;
      pid_t w = waitpid(h.first, &st, __WALL | WNOHANG);
      if (w == h.first) {
        if (WIFSTOPPED(st)) {
          int sig = WSTOPSIG(st);
          int event = st >> 16;
          // An interrupt stop carries an event number, so event 0 means a signal was caught on its
          // way. It has to be kept, because resuming without it would discard it.
          if (event == 0 && sig != SIGTRAP && sig != SIGSTOP) h.second.pending = sig;
        }
        break;
      }
      if (w < 0) break;
      usleep(250);
    }
  }
}

// A kept signal is handed back through PTRACE_CONT and is delivered without going through
// on_signal(). Clearing held_ matters because the next stop_others() waits for every entry in it.
void Supervisor::resume_others(pid_t except) {
  for (auto& h : held_)
    if (h.first != except)
      ptrace(PTRACE_CONT, h.first, nullptr,
             reinterpret_cast<void*>(static_cast<long>(h.second.pending)));
  held_.clear();
}

// Builds the dictionary for one fatal signal. The threads must still be stopped, since ptrace can
// read registers only from a stopped thread. In corpse mode the mapped type and codes go into the
// corpse data instead, and the message itself carries type 13 with two zero codes.
Ref<YkMutableDictionaryRef> Supervisor::message(pid_t tid, int sig, const siginfo_t& si) {
  auto d = orv::yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                    &kYkTypeDictionaryValueCallBacks));
  auto setn = [&](YkMutableDictionaryRef dict, const char* k, int64_t v) {
    auto n = orv::yk::adopt(YkNumberCreateInt64(v));
    YkDictionarySetValue(dict, orv::yk::str(k).get(), n.get());
  };
  orv::exc::Mapped m =
      orv::exc::map_signal(sig, si.si_code, reinterpret_cast<uint64_t>(si.si_addr));
  setn(d, "id", orv::exc::kMsgRaiseStateIdentity);
  setn(d, "exception", corpse_ ? 13 : m.exception);
  auto codes = orv::yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  if (!corpse_) {
    for (int64_t c : m.codes) {
      auto n = orv::yk::adopt(YkNumberCreateInt64(c));
      YkArrayAppendValue(codes, n.get());
    }
  } else {
    for (int64_t c : {int64_t{0}, int64_t{0}}) {
      auto n = orv::yk::adopt(YkNumberCreateInt64(c));
      YkArrayAppendValue(codes, n.get());
    }
  }
  YkDictionarySetValue(d, orv::yk::str("codes").get(), codes.get());
  setn(d, "pid", child_);
  setn(d, "tid", tid);
  setn(d, "signal", sig);
  orv::task::Regs r = orv::task::ptrace_regs(tid);
  setn(d, "flavor", orv::exc::kHostThreadStateFlavor);
  std::vector<uint8_t> words;
  for (uint64_t w : r.words) {
    for (int k = 0; k < 8; ++k) words.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  if (words.size() > orv::exc::kMaxStateWords * 4) words.resize(orv::exc::kMaxStateWords * 4);
  auto state =
      orv::yk::adopt(YkDataCreate(nullptr, words.data(), static_cast<YkIndex>(words.size())));
  YkDictionarySetValue(d, orv::yk::str("state").get(), state.get());
  auto threads = orv::yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  for (pid_t t : threads_) {
    orv::task::Regs tr = t == tid ? r : orv::task::ptrace_regs(t);
    auto td = orv::yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks));
    setn(td, "tid", t);
    if (tr.valid) {
      auto setu = [&](const char* k, uint64_t v) {
        auto n = orv::yk::adopt(YkNumberCreateUInt64(v));
        YkDictionarySetValue(td, orv::yk::str(k).get(), n.get());
      };
      setu("pc", tr.pc);
      setu("sp", tr.sp);
      setu("fp", tr.fp);
    }
    YkArrayAppendValue(threads, td.get());
  }
  YkDictionarySetValue(d, orv::yk::str("threads").get(), threads.get());
  if (corpse_) {
    std::vector<uint8_t> ci = corpse_info(tid, sig, m);
    auto data = orv::yk::adopt(YkDataCreate(nullptr, ci.data(), static_cast<YkIndex>(ci.size())));
    YkDictionarySetValue(d, orv::yk::str("corpse").get(), data.get());
  }
  return d;
}

std::vector<uint8_t> Supervisor::corpse_info(pid_t tid, int sig, const Mapped& m) {
  orv::kcdata::Writer w(1 << 20);
  w.item(0xDEADF157, 0, nullptr, 0);
  w.u32(0x805, static_cast<uint32_t>(child_));
  w.u32(0x806, static_cast<uint32_t>(getpid()));
  std::string comm;
  std::ifstream("/proc/" + std::to_string(child_) + "/comm") >> comm;
  char name[16] = {};
  memcpy(name, comm.data(), std::min<size_t>(comm.size(), 15));
  w.item(0x809, 0, name, 16);
  // Codes as a signal-carrying crash: signal in bits 24-31, exception type in 20-23.
  int64_t codes[2] = {(static_cast<int64_t>(sig) << 24) |
                          (static_cast<int64_t>(m.exception & 0xF) << 20) |
                          (m.codes.empty() ? 0 : (m.codes[0] & 0xFFFFF)),
                      m.codes.size() > 1 ? m.codes[1] : 0};
  // For SIGABRT the first word is 6 << 24 | 5 << 20 | 0x10003 = 0x06510003, and the second is the
  // other mapped code, 6.
  w.item(0x80E, 0, codes, sizeof codes);
  char exe[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(child_) + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    w.string(0x80F, exe);
  }
  uint32_t flags = sizeof(void*) == 8 ? 4 : 0;
  w.u32(0x815, flags);
#if defined(__x86_64__)
  w.u32(0x816, 0x1000007);
#elif defined(__aarch64__)
  w.u32(0x816, 0x100000C);
#endif
  uint64_t t = static_cast<uint64_t>(tid);
  w.item(0x81A, 0, &t, 8);
  // The exit reason: namespace 2 (a signal), code = the signal, as one packed record.
  uint8_t snap[20] = {};
  uint32_t ns = 2;
  uint64_t code = static_cast<uint64_t>(sig);
  // memcpy suits the packed record, where the 8-byte code starts at the unaligned offset 4. The
  // last 8 bytes stay zero.
  memcpy(snap, &ns, 4);
  memcpy(snap + 4, &code, 8);
  // The nested buffer needs 16 + 48 + 16 = 80 bytes, the middle item being a 16-byte header, 20
  // bytes of payload and 12 of padding.
  orv::kcdata::Writer nested(256);
  nested.item(0x53A20900, 0, nullptr, 0);
  nested.item(0x1001, 0, snap, sizeof snap);
  nested.item(0xF19158ED, 0, nullptr, 0);
  w.item(0x38, 0, nested.bytes().data(), nested.bytes().size());
  w.item(0xF19158ED, 0, nullptr, 0);
  return w.bytes();
}

// Blocks until the service replies, the wait times out or an error comes back. Failures are not
// returned, so the caller goes on to release the thread whatever happens; the content of the reply
// is not looked at.
void Supervisor::send_and_wait(YkDictionaryRef msg) {
  int fd = -1;
  // The program's own crash port, when it set one, takes the place of the default.
  std::string port = orv::exc::crash_port_of(child_);
  const std::string& service = port.empty() ? service_ : port;
  int rc = orv::service::orv_service_connect(service, &fd);
  if (rc != ORV_OK) {
    fprintf(stderr, "exception_supervisor: %s unreachable (%d)\n", service.c_str(), rc);
    return;
  }
  rc = orv::service::send_message(fd, msg);
  if (rc == ORV_OK) {
    Ref<YkDictionaryRef> reply;
    rc = orv::service::receive_message(fd, &reply, orv::exc::kReplyTimeoutMs);
    if (rc != ORV_OK) fprintf(stderr, "exception_supervisor: no reply (%d)\n", rc);
    if (timing_) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000000 - 800000 = 200000
      // microseconds.
      long long us =
          (now.tv_sec - fault_at_.tv_sec) * 1000000LL + (now.tv_nsec - fault_at_.tv_nsec) / 1000;
      fprintf(stderr, "fault-to-reply %lld\n", us);
    }
  }
  close(fd);
}

int Supervisor::run() {
  threads_.insert(child_);
  int exit_status = 0;
  for (;;) {
    int st;
    // Any traced thread may report here; __WALL makes the wait cover threads made by clone() as
    // well as ordinary children.
    pid_t tid = waitpid(-1, &st, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      threads_.erase(tid);
      if (tid == child_) {
        exit_status = st;
        break;
      }
      continue;
    }
    if (WIFSTOPPED(st)) on_stop(tid, st);
  }
  return end_as(exit_status);
}

// A stop of a traced thread: a new thread, an exit event (in corpse mode the message goes
// then), a group or interrupt stop, another event, or a signal on its way.
void Supervisor::on_stop(pid_t tid, int st) {
  int sig = WSTOPSIG(st);
  int event = st >> 16;
  if (event == PTRACE_EVENT_CLONE) {
    unsigned long nt = 0;
    ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &nt);
    // Without this entry stop_others() would let the new thread run on and message() would not
    // list it.
    threads_.insert(static_cast<pid_t>(nt));
    ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    return;
  }
  if (event == PTRACE_EVENT_EXIT) {
    // The flag is cleared first so that the message goes out once, at the first exit event after
    // the fatal signal. The thread stays in its exit stop until send_and_wait() returns.
    if (corpse_pending_ && corpse_msg_) {
      corpse_pending_ = false;
      send_and_wait(corpse_msg_.get());
      corpse_msg_.reset();
    }
    ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    return;
  }
  // PTRACE_CONT would undo a group stop, whereas PTRACE_LISTEN leaves the thread stopped yet able
  // to report later events.
  if (event == PTRACE_EVENT_STOP) {
    // Group stops are listened through; interrupt stops just continue.
    if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU)
      ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
    else
      ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    return;
  }
  if (event != 0) {
    ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    return;
  }
  on_signal(tid, sig);
}

// A signal-delivery stop: a fatal signal the program leaves alone is reported first (the
// other threads stopped meanwhile); the signal then goes on.
void Supervisor::on_signal(pid_t tid, int sig) {
  siginfo_t si = {};
  ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si);
  if (fatal_signal(sig) && !handled_by_program(child_, sig)) {
    clock_gettime(CLOCK_MONOTONIC, &fault_at_);
    stop_others(tid);
    auto msg = message(tid, sig, si);
    if (corpse_) {
      // Built while the registers are still readable and kept until PTRACE_EVENT_EXIT; delivering
      // the signal below is what leads there.
      corpse_msg_ = msg;
      corpse_pending_ = true;
    } else {
      send_and_wait(msg.get());
    }
    resume_others(tid);
  }
  // Passing sig delivers it; a 0 here would swallow the signal and let the thread run on.
  ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
}

}  // namespace orv::exc
