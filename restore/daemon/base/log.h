// The restore log.
//
// Every line the daemon, its plug-ins and the tools it runs produce goes through one log:
// it is echoed to standard output (unless the no-echo form is used), written whole to every
// registered log descriptor, and kept in a 1 MiB in-memory ring that the host can fetch and
// that a descriptor registered later receives first as a backlog. The ring holds at most the
// most recent 1,048,575 bytes; a line enters it with at most its first 4095 characters.
//
// None of the log functions adds a newline. Log failures never reach the caller: a
// descriptor whose write fails is reported on standard error, dropped and closed.
//
// Locks, in the order they may be held: the log mutex, then the descriptor-set mutex.
// Removing a descriptor takes only the set mutex. Any thread may log.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// tolvar_log_msg, tolvar_add_log_fd, tolvar_remove_log_fd and tolvar_copy_log_buffer, which
// plug-ins call, are declared in restore/plugin_host.h.

void tolvar_log_msgv(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void tolvar_log_msg_noecho(const char* format, ...) __attribute__((format(printf, 1, 2)));

void tolvar_log_set_buffermsgs(bool on);
void tolvar_set_syslog_flush_msgs(bool on);

// Logs the formatted text followed by one newline (used by the message framing).
void tolvar_log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}

namespace tolvar {

constexpr size_t kLogRingSize = 1048576;
constexpr size_t kLogStackLine = 4096;

// Test hook: empties the ring and forgets that anything was logged (descriptors stay).
void ResetLogRingForTest();

}  // namespace tolvar
#endif
