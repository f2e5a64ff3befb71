// The checker's print and log module.
//
// Everything velkverify prints goes through here. chk_print / chk_vprint write a line to
// standard error and keep a copy in the log "/var/log/velkverify.log" (through the device
// directory, orv_path). chk_warning and chk_error glue "warning: " or "error: " in front of
// the format; chk_debug prints only while the debug flag is set. chk_log_writer is the
// message module's log writer: it puts text into the log only.
//
// The log starts on the first line printed: the file is opened for appending (created with
// mode 0666, never through a symbolic link, only a regular file is used) and gets
// "\n<device>: velkverify started at <ctime>"; every line then carries "<device>: " in the
// file. When the file cannot be opened the log is kept in a memory buffer (4096 bytes at
// first, grown in steps of 4096) beginning "\nvelkverify started at <ctime>". An exit handler
// writes "velkverify completed at <ctime>" and, for a memory log, writes the buffer to the
// log file at exit (in a forked child when running as root; other users get
// "$HOME/Library/Logs/velkverify.log"), retrying once a second later when the file system is
// read-only. With neither file nor memory nothing is logged and the next line tries again.
//
// The device name is "UNKNOWN-DEV" until chk_set_device_name is called. Single-threaded.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct msg_ctx;

void chk_vprint(const char* format, va_list ap);
void chk_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void chk_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void chk_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void chk_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void chk_log_writer(struct msg_ctx* ctx, const char* text);

// The device path shown in the log (the string is copied); NULL restores "UNKNOWN-DEV".
void chk_set_device_name(const char* name);
void chk_set_debug(int on);
int chk_get_debug(void);

// The name of a file-system record type: "Any", "SnapMetadata", ... "SnapName" for 0 to 11,
// else "Unknown type %d" in a static buffer.
const char* record_type_name(uint32_t type);

// The walk's progress line (objects read), on standard error when it is a terminal:
// chk_progress_begin starts it (again), chk_progress_object counts one object read and
// chk_progress_end erases it. Every line printed here first erases a drawn progress line.
void chk_progress_begin(void);
void chk_progress_object(void);
void chk_progress_end(void);

// What the log holds in memory (NULL when the log is a file or there is none); for tests.
const char* chk_log_buffer(void);
// 1 when the log file is open.
int chk_log_is_file(void);

#ifdef __cplusplus
}
#endif
