// The exception supervisor's tracer: follows a program it seized (PTRACE_SEIZE with
// PTRACE_O_TRACECLONE, PTRACE_O_TRACEEXIT and PTRACE_O_EXITKILL) and every thread the program
// starts, and turns the program's fatal signals into exception messages for the crash service.
//
// When a thread stops for a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP that
// the program neither catches nor ignores), every other thread is stopped too, the registers of
// all are read, and the exception message (exception_message.h) goes to the service, or to the
// crash port the program set (crash_port.h); the faulting thread is held until the reply comes
// (at most kReplyTimeoutMs), then the signal is delivered. In corpse mode the message is sent
// instead at the exit event, as a corpse notification (type 13) whose "corpse" data holds the
// kcdata crash information (pid, parent, name, path, codes with the signal, thread id). With
// timing, "fault-to-reply <microseconds>" goes to standard error for each message. Other
// signals are passed on unchanged; without a reachable service the signal is simply delivered.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/exception/exception_message.h"
#include "platform/plist/yk_ref.h"

namespace orv::exc {

class Supervisor {
 public:
  // child: the seized program, running; service: the default service of its messages.
  Supervisor(pid_t child, std::string service, bool corpse, bool timing)
      : child_(child), service_(std::move(service)), corpse_(corpse), timing_(timing) {}
  // Traces the program until it ends, and ends as it did: its exit status, or the same signal
  // raised here with core dumps off (128 + the signal should the raise return).
  int run();

 private:
  struct Held {
    int pending = 0;  // signal to deliver when it goes on
  };

  void on_stop(pid_t tid, int st);
  void on_signal(pid_t tid, int sig);
  void stop_others(pid_t except);
  void resume_others(pid_t except);
  orv::yk::Ref<YkMutableDictionaryRef> message(pid_t tid, int sig, const siginfo_t& si);
  void send_and_wait(YkDictionaryRef msg);
  std::vector<uint8_t> corpse_info(pid_t tid, int sig, const Mapped& m);

  pid_t child_;
  std::string service_;
  bool corpse_;
  bool timing_;
  struct timespec fault_at_ = {};
  std::set<pid_t> threads_;
  std::map<pid_t, Held> held_;
  // Corpse mode: the fatal signal seen, sent at the first exit event.
  bool corpse_pending_ = false;
  orv::yk::Ref<YkMutableDictionaryRef> corpse_msg_;
};

}  // namespace orv::exc
