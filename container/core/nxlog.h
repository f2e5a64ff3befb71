// Logging of the container library.
//
// Five levels with one signature: the calling function's name, its source line, a printf
// format and its arguments. Every level does the same: it writes "%s:%u: " (function name
// and line) to standard error, then the formatted message. No newline is added (every
// message text of the library ends in "\n"), no level word is printed, nothing is filtered
// and nothing is buffered here. The return value is that of the final formatted write and
// is ignored by callers. Safe from any thread; two messages from different threads may
// interleave between prefix and text.
//
// nxlog_set_thread_quiet(1) drops info and notice messages of the calling thread (for a
// caller that only looks at a container in passing, such as a registry look-up); warnings,
// errors and faults are always written. It returns the previous setting.
//
// A program keeps the trace of a successful run off the terminal with nxlog_to_program_log
// (path of its log file, already resolved to a host path, or nullptr for none): from then on
// every message is appended to that file (created when missing) instead of standard error, and
// the last kNxlogHeldBytes of them are held in memory. nxlog_release_held() writes what is
// held to standard error and returns to writing there; a program calls it when it fails, so
// a failure still shows its trace. nxlog_to_program_log is called once, before threads start.
//
// The NXLOG_* macros pass __func__ and __LINE__:  NXLOG_ERROR("failed: %d\n", err);
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int nxlog_info(const char* func, uint32_t line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int nxlog_notice(const char* func, uint32_t line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int nxlog_warning(const char* func, uint32_t line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int nxlog_error(const char* func, uint32_t line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int nxlog_fault(const char* func, uint32_t line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int nxlog_set_thread_quiet(int quiet);
void nxlog_to_program_log(const char* path);
void nxlog_release_held(void);
// nxlog_to_program_log(path), and at exit (exit or a return from main) with a non-zero status
// the held trace is written to standard error: the usual start of a program whose run is
// quiet unless it fails or is asked to be verbose (it then does not call this).
void nxlog_quiet_unless_failed(const char* path);

#ifdef __cplusplus
}
#endif

#define NXLOG_INFO(...) nxlog_info(__func__, __LINE__, __VA_ARGS__)
#define NXLOG_NOTICE(...) nxlog_notice(__func__, __LINE__, __VA_ARGS__)
#define NXLOG_WARNING(...) nxlog_warning(__func__, __LINE__, __VA_ARGS__)
#define NXLOG_ERROR(...) nxlog_error(__func__, __LINE__, __VA_ARGS__)
#define NXLOG_FAULT(...) nxlog_fault(__func__, __LINE__, __VA_ARGS__)
