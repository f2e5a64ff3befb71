// A client of the device's system log: reads its records by number.
//
// Inside a device directory the system log is the file "/var/log/system.log" that
// orv_syslog appends to (syslog.h); record n is its n-th complete line, counted from 0 (a
// last line still without its newline is not a record yet). Outside a device directory the
// host's log cannot be read, and opening a client gives NULL.
//
// orv_syslog_client_fetch returns up to `max` records from number `first` on, oldest first,
// and fewer (0 included) at the end of the log. A line that does not have the writer's shape
// ("<seconds>.<micros> <program>[<pid>] <level>: <text>") is a record whose text is the whole
// line (no time, program or level). A line longer than ORV_SYSLOG_MAX_RECORD bytes is cut
// there (the writer's lines are never that long).
// The records and their strings belong to the client and stay valid until its next fetch or
// its close. Each fetch reads only the lines it returns: the client remembers where the
// record after the last one fetched begins (per process, for the same file), so that polling
// forward from a cursor costs the new lines only. A client is used by one thread at a time;
// clients of different threads are independent.
//
// orv_syslog_format_record writes the standard message format:
//   "<Mon dd HH:MM:SS> <program>[<pid>] <Level>: <text>\n"
// with the record's time in local time and every byte of the text that is not printable
// ASCII (control characters, DEL, bytes of 0x80 and above) written safely as a backslash and
// three octal digits, a backslash itself as two. A record without a time or program is just
// its encoded text and the newline. Returns the length the full text needs (as snprintf).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/syslog/syslog.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orv_syslog_client orv_syslog_client_t;

typedef struct {
  uint64_t id;      // the record's number
  int has_header;   // 0: a line of another shape (only `text` is set)
  int64_t seconds;  // time since the epoch
  int32_t micros;
  const char* program;  // "" when unknown
  int32_t pid;
  const char* level;  // as written ("error", "info", ...); "" when unknown
  const char* text;   // the message (the subsystem prefix, when any, included)
} orv_syslog_record_t;

// Records fetched at most per call, and the longest line kept of a record.
#define ORV_SYSLOG_FETCH_MAX 256
#define ORV_SYSLOG_MAX_RECORD (ORV_SYSLOG_MAX_LINE + 512)

orv_syslog_client_t* orv_syslog_client_open(void);
void orv_syslog_client_close(orv_syslog_client_t* client);
size_t orv_syslog_client_fetch(orv_syslog_client_t* client, uint64_t first, size_t max,
                               orv_syslog_record_t* out);
int orv_syslog_format_record(const orv_syslog_record_t* record, char* buf, size_t size);

#ifdef __cplusplus
}
#endif
