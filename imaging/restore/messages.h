// The message channel of blockcast: PostMessage, the progress printer, status lines and the
// termination signals.
//
// PostMessage(kind, argument, format, ...) hands every report to the installed callback
// (none installed: 0). ReportProgress is the tool's callback: kind 0 prints a C-format
// message, 1 a property-list format (with "%@"), 2 reads a yes/no answer, 3 starts a
// progress phase, 4 reports a percent, 5 ends a phase, 6 polls for cancel, 7 names a
// stage. Flags of kinds 0 and 1: 1 no newline, 2 a leading tab, 4 start on a fresh line,
// 8 ring the bell. Once a cancel was requested every kind answers 89.
//
// Status lines ("XSTA\t...", "PINF\t...") are printed only under --puppetstrings;
// SetUpStatusOutput then joins standard error to standard output.
//
// HandleTerminationSignal (SIGINT, SIGTERM) uses only descriptor writes and atomics:
// outside a clean-up it removes the partial target file, writes "\nKilled\n" and exits 1;
// during one it writes "\nCleaning up...\n" and requests cancellation.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace orv::blockcast {

enum MessageKind : int {
  kMsgText = 0,
  kMsgFormat = 1,
  kMsgPrompt = 2,
  kMsgPhaseStart = 3,
  kMsgProgress = 4,
  kMsgPhaseEnd = 5,
  kMsgCancelPoll = 6,
  kMsgStage = 7,
};

enum MessageFlags : intptr_t {
  kFlagNoNewline = 1,
  kFlagTab = 2,
  kFlagFreshLine = 4,
  kFlagBell = 8,
  kFlagsTitle = 3,
  kFlagsError = 4,
  kFlagsNote = 2,
  kFlagsQuestion = 11,
};

using MessageCallback = int (*)(void* user, int kind, intptr_t argument, const void* format,
                                va_list args);

MessageCallback SetMessageCallback(MessageCallback cb, void* user, void** previous_user);
int PostMessage(int kind, intptr_t argument, const void* format, ...);
int ReportProgress(void* user, int kind, intptr_t argument, const void* format, va_list args);

void SetUpStatusOutput();
void PrintStatusLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

void HandleTerminationSignal(int sig);
void InstallTerminationHandlers();

// Convenience forms of PostMessage.
int PostTitle(const char* fmt, ...);  // kind 1, flags 3
int PostDone();                       // kind 1 "done", flags 0
int PostError(const char* fmt, ...);  // kind 1, flags 4
int PostNote(const char* fmt, ...);   // kind 1, flags 2
int PostPlain(const char* fmt, ...);  // kind 1, flags 0
int PollCancel();                     // kind 6

}  // namespace orv::blockcast
