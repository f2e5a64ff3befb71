// The restore log of a finished update and its report, and the plug-in's own append-only
// restore log.
//
// The own log is "/private/var/Zupkit/restore.log" (a device path). Its state is one
// process-wide value: -1 never opened, -2 closed or failed (reopened only when forced), 0 or
// more the open descriptor. It is opened write-only in append mode, created with mode 0644
// (parent directories 0755), never through a symbolic link (O_NOFOLLOW) and only when it is
// a regular file of one link (a planted hard link is refused like a symbolic one). An open refused
// with EACCES or EPERM deletes the file and tries once more.
//
// checkForRestoreLogFile reads a restore log of at most SUVEL_RESTORE_LOG_LIMIT bytes into a
// new NUL-terminated buffer that the caller frees. The log is opened without following a
// link and must be a regular file of one link; a size that cannot be taken ends the read.
//
// submitRestoreLogFile turns a restore log into a report: a one-line header of seven
// key/value pairs, then the log with the device's serial number overwritten by "X"
// (case ignored), the sixteen scrub rules applied (each keeps the text's length) and every
// byte that is neither printable nor white space turned into ".". The report is
// "<data mount>/var/mobile/Library/Logs/Faultlogs/OTAUpdate-<%F-%H-%M-%S>.ips" (local
// time), opened without following a link, regular files of one link only, mode 0644, its
// owner set on the descriptor to the user "mobile" (501/501 when that user is unknown). The
// log is deleted once the report is written; on any failure the log stays and the result
// is -1.
//
// _KxRRegexSubstitution overwrites every match of an extended regular expression in place:
// the replacement cut to the match's length, a shorter one followed by ">" up to it. The
// host's regular-expression library spells the end-of-word bracket "[[:>:]]" as "\>": a
// pattern is translated before it is compiled.
//
// Everything runs on the update handler's thread; the module state is not locked.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

// The largest restore log that is read (1 MiB).
#define SUVEL_RESTORE_LOG_LIMIT 1048576
// The own restore log and the report directory below the data mount (device paths).
#define SUVEL_OWN_RESTORE_LOG "/private/var/Zupkit/restore.log"
#define SUVEL_FAULTLOGS_DIRECTORY "/var/mobile/Library/Logs/Faultlogs"

// The own log's descriptor (opened when needed), or -1.
int openRestoreLogFile(int force);
// write(2) of the buffer to the own log's descriptor.
ssize_t writeToRestoreLogFile(const void* buffer, size_t length);
// -2 after closing an open log; the state value when nothing was open.
int closeRestoreLogFile(void);
bool isRestoreLogOpen(void);

// 0 with *buffer a new NUL-terminated copy of the log (free() it), or -1.
int checkForRestoreLogFile(const char* path, char** buffer);
// error may be NULL (no error), log_path NULL (the own log), data_mount NULL (the report
// directory is then SUVEL_FAULTLOGS_DIRECTORY itself). 0 when the report was written and the
// log deleted, else -1.
int submitRestoreLogFile(YkErrorRef error, const char* log_path, const char* data_mount);

// 0, or -1 when the pattern does not compile or matching fails.
int _KxRRegexSubstitution(char* text, const char* pattern, const char* replacement);
// The header dictionary's visitor: appends "\"key\":\"value\"," to the mutable string
// `context`.
void append_item_to_string(const void* key, const void* value, void* context);

#ifdef __cplusplus
}

namespace suvel {

// One scrub rule: an extended regular expression and its replacement.
struct ScrubRule {
  const char* pattern;
  const char* replacement;
};
// The sixteen scrub rules, in the order they are applied.
const ScrubRule* ScrubRules(size_t* count);
// Writes all n bytes to fd (a short write goes on, EINTR is retried); false on a failure.
bool WriteAllBytes(int fd, const void* bytes, size_t n);
// Scrubs a NUL-terminated log in place: the serial number (when not NULL or empty), the
// sixteen rules, then the non-printable bytes. false when a rule fails.
bool ScrubLog(char* text, size_t length, const char* serial);

// Test hooks: the own log's state value, and setting it (a descriptor is not closed).
int RestoreLogStateForTest();
void SetRestoreLogStateForTest(int state);
// Test hook: the size of an opened restore log cannot be taken (EIO).
void FailRestoreLogStatForTest(bool fail);

}  // namespace suvel
#endif
