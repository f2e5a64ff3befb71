// exception_supervisor: runs a program under ptrace and turns its fatal signals into
// exception messages for the crash service.
//
//   exception_supervisor [--corpse] [--timing] [--service NAME] [--] PROGRAM [ARG ...]
//
// The program runs as our child with core dumps off (RLIMIT_CORE 0; the host's core
// pattern is never read or changed), seized with PTRACE_SEIZE, every thread it starts
// traced as well. When a thread stops for a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP that the program neither catches nor ignores), every other thread is
// stopped too, the registers of all are read, and the exception message (exception_message.h)
// goes to the service (default "com.tavix.faultscribe"); the faulting thread is held until
// the reply comes (at most kReplyTimeoutMs), then the signal is delivered and kills the
// process. With --corpse (or ORVANE_EXC_CORPSE=1) the message is sent instead at the exit
// event, as a corpse notification (type 13) whose "corpse" data holds the kcdata crash
// information (pid, parent, name, path, codes with the signal, thread id).
// --timing prints "fault-to-reply <microseconds>" on standard error for each message.
// Other signals are passed on unchanged. Without a reachable service the signal is simply
// delivered. A program that set its own crash port (crash_port.h) has its messages sent to
// that service instead. The supervisor ends as its child ended: with its exit status, or by the
// same signal (with core dumps off).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/cli.h"
#include "platform/exception/supervisor.h"

namespace {

// Exit statuses of the supervisor itself: the program cannot be started, or may not be traced.
constexpr int kExitCannotStart = 71;
constexpr int kExitNoPtrace = 70;

// What the command line asks for; program: the index in argv of the program to run.
struct Options {
  bool corpse = false;
  bool timing = false;
  std::string service = "com.tavix.faultscribe";
  int program = 1;
};

// The options before the program; false (after the usage line) without a program.
bool parse_options(int argc, char** argv, Options* o) {
  o->corpse = getenv("ORVANE_EXC_CORPSE") && strcmp(getenv("ORVANE_EXC_CORPSE"), "1") == 0;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--corpse") == 0) {
      o->corpse = true;
    } else if (strcmp(argv[i], "--timing") == 0) {
      o->timing = true;
    } else if (strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
      o->service = argv[++i];
    } else if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) {
    fprintf(stderr,
            "usage: exception_supervisor [--corpse] [--timing] [--service NAME] [--] PROGRAM [ARG "
            "...]\n");
    return false;
  }
  o->program = i;
  return true;
}

// Starts the program as our child with core dumps off, stopped until it is seized, then lets it
// run. 0 with *child set, else the exit status: kExitCannotStart when it cannot be started,
// kExitNoPtrace when ptrace is not permitted (the child is killed).
int start_program(char** argv, pid_t* child) {
  *child = fork();
  if (*child < 0) return kExitCannotStart;
  if (*child == 0) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    raise(SIGSTOP);
    execvp(argv[0], argv);
    _exit(127);
  }
  int st;
  if (waitpid(*child, &st, WUNTRACED) != *child || !WIFSTOPPED(st)) return kExitCannotStart;
  long opts = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SEIZE, *child, nullptr, reinterpret_cast<void*>(opts)) != 0) {
    fprintf(stderr, "exception_supervisor: ptrace not permitted: %s\n", strerror(errno));
    kill(*child, SIGKILL);
    return kExitNoPtrace;
  }
  kill(*child, SIGCONT);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) return orv::kUsageStatus;
  pid_t child = 0;
  if (const int status = start_program(argv + o.program, &child); status != 0) return status;
  orv::exc::Supervisor s(child, o.service, o.corpse, o.timing);
  return s.run();
}
