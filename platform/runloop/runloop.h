// Run loops: one per thread, serving sources in named modes until stopped.
//
// A source is a file descriptor (its callback runs when the descriptor is readable) or a
// timer (its callback runs every interval of device time, first after one interval). A
// source belongs to one mode; a run in a mode serves only that mode's sources.
//
// OrvRunLoopRunInMode (mode, seconds, return after a handled source) runs the current
// thread's loop and returns why it stopped: kOrvRunLoopRunFinished (no source in the mode),
// kOrvRunLoopRunStopped (OrvRunLoopStop), kOrvRunLoopRunTimedOut (the time passed) or
// kOrvRunLoopRunHandledSource. OrvRunLoopRun runs the default mode until stopped or out of
// sources. OrvRunLoopStop may be called from any thread and from a signal handler; a stop
// that arrives while the loop is not running ends its next run at once.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvRunLoop* OrvRunLoopRef;
typedef struct OrvRunLoopSource* OrvRunLoopSourceRef;
typedef void (*OrvRunLoopCallback)(void* info);

extern const char* const kOrvRunLoopDefaultMode;

enum {
  kOrvRunLoopRunFinished = 1,
  kOrvRunLoopRunStopped = 2,
  kOrvRunLoopRunTimedOut = 3,
  kOrvRunLoopRunHandledSource = 4,
};

OrvRunLoopRef OrvRunLoopGetCurrent(void);
OrvRunLoopSourceRef OrvRunLoopAddFileDescriptor(OrvRunLoopRef loop, int fd,
                                                OrvRunLoopCallback callback, void* info,
                                                const char* mode);
OrvRunLoopSourceRef OrvRunLoopAddTimer(OrvRunLoopRef loop, double interval_seconds,
                                       OrvRunLoopCallback callback, void* info, const char* mode);
// Removes the source (also from inside its own callback).
void OrvRunLoopRemoveSource(OrvRunLoopRef loop, OrvRunLoopSourceRef source);
int OrvRunLoopRunInMode(const char* mode, double seconds, bool return_after_source_handled);
void OrvRunLoopRun(void);
void OrvRunLoopStop(OrvRunLoopRef loop);

#ifdef __cplusplus
}
#endif
