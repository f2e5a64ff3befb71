// The uncaught-exception path of the language runtime.
//
// A program that meets a condition it cannot go on from raises an exception with a name and
// a reason. Nothing catches it on this system: YkExceptionRaise() records the call stack of
// the raising thread in the exported text buffer __last_exception_backtrace__, writes
// "Uncaught exception <name>: <reason>" to the standard error, and aborts the process
// (SIGABRT), so that the crash reporter finds the recorded stack in the held process.
//
// The recorded text is "(" then the return address of every frame, innermost first, each
// as "0x%lx" followed by a space, then ")"; YkExceptionRaise's own frame is left out. At most
// kYkExceptionMaxFrames frames are recorded; the buffer always holds a terminated text. The
// last raise of the process wins (the buffer is filled under no lock: raising ends the
// process).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define kYkExceptionMaxFrames 128
#define kYkLastExceptionBacktraceSize 4096

extern char __last_exception_backtrace__[kYkLastExceptionBacktraceSize];

// name and reason may be NULL ("(null)").
__attribute__((noreturn)) void YkExceptionRaise(const char* name, const char* reason);

#ifdef __cplusplus
}
#endif
