/*
 * Carries reports from the restore code to one installed callback and, for the command-line tool,
 * prints them on standard output. The Post functions pass their arguments through vpost;
 * ReportProgress then prints text, reads an answer or advances the percent row, whose state is
 * kept in globals and reset at each phase start. Status lines bypass the callback. Signal handling
 * meets this path in one flag: once a cancel is requested, the next message through ReportProgress
 * answers ORV_ECANCELED and the caller can unwind.
 */
#include "imaging/restore/messages.h"

#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "imaging/restore/context.h"
#include "platform/base/errors.h"
#include "platform/plist/yk_ref.h"

namespace orv::blockcast {

BlockcastVerbParameters g_params;
bool g_verbose, g_debug, g_puppet_strings, g_no_prompt;

namespace {

std::atomic<bool> g_cleanup_pending{false};
std::atomic<bool> g_cancel_requested{false};
char g_partial_file_path[1024];
std::atomic<bool> g_partial_set{false};
char g_program_name[256] = "blockcast";

MessageCallback g_callback;
void* g_user;

// Progress printer state.
int g_last_percent;
uint64_t g_last_count;
char g_phase[32];
bool g_last_open;  // the last text message ended without a newline

int vpost(int kind, intptr_t argument, const void* format, va_list args) {
  if (!g_callback) return 0;
  return g_callback(g_user, kind, argument, format, args);
}

// Holds the stdout lock so that the parts of one message stay together. Flags add up:
// kFlagsQuestion, 11, gives a tab, no newline and the bell.
void print_text(intptr_t flags, const std::string& text) {
  flockfile(stdout);
  if ((flags & kFlagFreshLine) && g_last_open) fputc('\n', stdout);
  if (flags & kFlagTab) fputc('\t', stdout);
  fputs(text.c_str(), stdout);
  if (!(flags & kFlagNoNewline)) fputc('\n', stdout);
  g_last_open = flags & kFlagNoNewline;
  if (flags & kFlagBell) fputc(7, stdout);
  fflush(stdout);
  funlockfile(stdout);
}

// Only reads, so the question has to be posted beforehand. End of input and any answer not
// starting with y or Y count as a refusal.
int prompt_answer() {
  char line[80];
  if (!fgets(line, sizeof line, stdin)) return ORV_ECANCELED;
  const char* p = line;
  while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  return (*p == 'y' || *p == 'Y') ? 0 : ORV_ECANCELED;
}

// Draws one mark for every 2 percent. From 0, a report of 7.9 draws the marks for 2, 4 and 6 and
// remembers 6, so the next is due at 8. Multiples of ten appear as numbers.
void progress(double percent, const uint64_t* count) {
  int p = int(percent);
  if (p > 100 || p < 0) return;
  uint64_t c = count ? *count : g_last_count;
  // Either too little progress for a new mark or a step back: after 50, a report of 30 lowers the
  // remembered percent, and marks resume at 32.
  if (g_last_percent + 2 > p) {
    g_last_count = c;
    g_last_percent = p & ~1;
    return;
  }
  flockfile(stdout);
  for (int s = g_last_percent + 2; s <= p; s += 2) {
    if (g_puppet_strings) {
      printf("PINF\t%d\t100\t%s\n", s, g_phase);
    } else if (s % 10 == 0) {
      printf("%d", s);
    } else {
      fputs(c > g_last_count ? "x" : ".", stdout);
    }
  }
  fflush(stdout);
  funlockfile(stdout);
  g_last_count = c;
  g_last_percent = p & ~1;
}

int vpost_fmt(int kind, intptr_t flags, const char* fmt, va_list ap) {
  return vpost(kind, flags, fmt, ap);
}

}  // namespace

// NTFS and exFAT share one type name, so the type cannot be turned back into a file system. An
// unknown value gives an empty string, not null.
const char* PartitionTypeForFs(int32_t fs) {
  switch (fs) {
    case kFsHFSPlus:
      return "Tavix_HFS";
    case kFsHFSX:
      return "Tavix_HFSX";
    case kFsFAT:
      return "DOS_FAT_32";
    case kFsNTFS:
    case kFsExFAT:
      return "Windows_NTFS";
    case kFsVelk:
      return "Tavix_Velk";
    default:
      return "";
  }
}

bool IsCleanupPending() { return g_cleanup_pending.load(); }
void SetCleanupPending(bool flag) { g_cleanup_pending.store(flag); }
const char* GetPartialFilePath() { return g_partial_set.load() ? g_partial_file_path : ""; }
// The flag is cleared before the buffer changes and set only after the copy is complete, so a
// signal in between finds no path instead of a half-written one. An empty path counts as none.
void SetPartialFilePath(const char* path) {
  g_partial_set.store(false);
  if (path) {
    strncpy(g_partial_file_path, path, sizeof g_partial_file_path - 1);
    g_partial_file_path[sizeof g_partial_file_path - 1] = 0;
    g_partial_set.store(g_partial_file_path[0] != 0);
  } else {
    g_partial_file_path[0] = 0;
  }
}
bool IsCancelRequested() { return g_cancel_requested.load(); }
void SetCancelRequested(bool flag) {
  if (flag) g_cancel_requested.store(true);  // never cleared once set
}

const char* ProgramName() { return g_program_name; }
void SetProgramName(const char* argv0) {
  const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
  snprintf(g_program_name, sizeof g_program_name, "%s", slash ? slash + 1 : argv0 ? argv0 : "");
}

MessageCallback SetMessageCallback(MessageCallback cb, void* user, void** previous_user) {
  MessageCallback prev = g_callback;
  if (previous_user) *previous_user = g_user;
  g_callback = cb;
  g_user = user;
  return prev;
}

int PostMessage(int kind, intptr_t argument, const void* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = vpost(kind, argument, format, ap);
  va_end(ap);
  return rc;
}

int ReportProgress(void*, int kind, intptr_t argument, const void* format, va_list args) {
  // Checked before the kind, so after a cancel request nothing more is printed here, error
  // messages included, and any post can stop its caller.
  if (IsCancelRequested()) return ORV_ECANCELED;
  switch (kind) {
    case kMsgText: {
      print_text(argument, orv::yk::vformat(static_cast<const char*>(format), args));
      return 0;
    }
    case kMsgFormat: {
      std::string text = orv::yk::vformat(static_cast<const char*>(format), args);
      print_text(argument, text);
      return 0;
    }
    case kMsgPrompt:
      return prompt_answer();
    case kMsgPhaseStart: {
      g_last_percent = 0;
      g_last_count = 0;
      const char* name = reinterpret_cast<const char*>(argument);
      snprintf(g_phase, sizeof g_phase, "%s", name ? name : "");
      return 0;
    }
    case kMsgProgress: {
      const double* pct = reinterpret_cast<const double*>(argument);
      if (pct) progress(*pct, static_cast<const uint64_t*>(format));
      return 0;
    }
    case kMsgPhaseEnd:
      if (!g_puppet_strings) {
        fputc('\n', stdout);
        fflush(stdout);
        g_last_open = false;
      }
      return 0;
    default:
      return 0;
  }
}

void SetUpStatusOutput() {
  if (!g_puppet_strings) return;
  fflush(stdout);
  // Without buffering, and with both streams on one descriptor, error text and status lines come
  // out in the order they were written.
  setvbuf(stdout, nullptr, _IONBF, 0);
  dup2(1, 2);
  fflush(stderr);
}

void PrintStatusLine(const char* format, ...) {
  if (!g_puppet_strings) return;
  flockfile(stdout);
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
}

// Outside a clean-up it ends with _exit, because exit handlers and stdio flushing are not allowed
// in a signal handler. During one it returns, and the interrupted work learns of the cancel at its
// next post.
void HandleTerminationSignal(int) {
  if (!g_cleanup_pending.load()) {
    if (g_partial_set.load()) unlink(g_partial_file_path);
    ssize_t w = write(1, "\nKilled\n", 8);
    (void)w;
    _exit(1);
  }
  ssize_t w = write(1, "\nCleaning up...\n", 16);
  (void)w;
  g_cancel_requested.store(true);
}

void InstallTerminationHandlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  // sa_flags stays 0, without SA_RESTART, so during a clean-up a blocking call can fail with EINTR
  // instead of resuming.
  sa.sa_handler = HandleTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int PostTitle(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vpost_fmt(kMsgFormat, kFlagsTitle, fmt, ap);
  va_end(ap);
  return rc;
}
int PostDone() { return PostMessage(kMsgFormat, 0, "done"); }
int PostError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vpost_fmt(kMsgFormat, kFlagsError, fmt, ap);
  va_end(ap);
  return rc;
}
int PostNote(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vpost_fmt(kMsgFormat, kFlagsNote, fmt, ap);
  va_end(ap);
  return rc;
}
int PostPlain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vpost_fmt(kMsgFormat, 0, fmt, ap);
  va_end(ap);
  return rc;
}
// Non-zero means stop. With no callback installed the answer is 0 even after a cancel request.
int PollCancel() { return PostMessage(kMsgCancelPoll, 0, nullptr); }

}  // namespace orv::blockcast
