/*
 * Turns a signal, its si_code and fault address into an exception type and two codes, in one
 * stateless switch.
 */
#include "platform/exception/exception_message.h"

#include <signal.h>

namespace orv::exc {

Mapped map_signal(int sig, int si_code, uint64_t addr) {
  Mapped m;
  int64_t a = static_cast<int64_t>(addr);
  switch (sig) {
    case SIGSEGV:
      m.exception = 1;
      m.codes = {si_code == SEGV_ACCERR ? 2 : 1, a};
      break;
    case SIGBUS:
      m.exception = 1;
      m.codes = {1, a};
      break;
    case SIGILL:
      m.exception = 2;
      m.codes = {1, a};
      break;
    case SIGFPE:
      m.exception = 3;
      m.codes = {1, a};
      break;
    case SIGTRAP:
      m.exception = 6;
      m.codes = {1, a};
      break;
    default:
      m.exception = 5;
      // SIGABRT lands here, so its second code is the signal number 6, not an address.
      m.codes = {0x10003, sig};
      break;
  }
  return m;
}

}  // namespace orv::exc
