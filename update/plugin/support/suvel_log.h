// The plug-in log.
//
// Every text the plug-in logs goes through suvel_log_msg, which formats it (the "%@"
// directive takes an object) and hands it to the daemon's restore log prefixed "suvel: ".
// A message whose UTF-8 form may exceed 1024 bytes is converted into an allocation of its
// own and logged whole; when that fails the fallback text
// "suvel_log_msgv_yk: Failure to log\n" is logged instead. Logging never fails visibly.
//
// The live update log: suvel_log_start_log_stream creates (or truncates) the file
// "/mnt2/suvel-<boot time, ten digits>.log" (never through a symbolic link) and registers
// it with the daemon, which first writes its buffered log into it; the name is computed once
// per process (ten zeros when the boot time cannot be read). suvel_log_stop_log_stream
// unregisters and closes it. Start and stop run on the handler's thread only.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void suvel_log_msg(const char* format, ...);
void suvel_log_msgv(const char* format, va_list args);
// The hook handed to libraries: the handle and level are ignored.
void logfunction(void* handle, int level, const char* format, ...);
void logfunctionv(void* handle, int level, const char* format, va_list args);

void suvel_log_start_log_stream(void);
void suvel_log_stop_log_stream(void);
// The live log's descriptor (-1 when closed) and path ("" until first computed).
int suvel_log_stream_fd(void);
const char* suvel_log_stream_path(void);

// The partition library's hooks: a printf-style message logged with a line break, and
// command output written with a line break to standard error.
void wex_partition_logger(const char* format, va_list args);
void wex_partition_execution_logger(const char* buffer, size_t length);

#ifdef __cplusplus
}

namespace suvel {
// logfunction for the plug-in's own C++ code: a printf-style format (no "%@"), checked by
// the compiler.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Test hook: forgets the live log's path so that the next start computes it again.
void ResetLogStreamForTest();
}  // namespace suvel
#endif
