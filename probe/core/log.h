// The probe library's logging: one process-wide context written through ZDlog.
//
// A message has a log key (its domain, created on first use, compared ignoring case) and a
// 64-bit mask: level bits in the high word, domain bits in the low word. By its mask and
// severity it goes to standard output, standard error, the system log (platform/syslog,
// one identity per domain) and the session's log file in the log directory, and into the
// in-memory history. Log files are "<base>[_<name>][_<n>]_current.log" while open and are
// renamed to dated names when closed; a "_current" file that no live process holds is
// renamed "_crash" at the next start. Files are created 0644 without following symbolic
// links; directories 0755, the shared one 01777 (never changed when another user owns it);
// pruning removes only week-old dated files of this user whose names begin with the base.
// Every function is thread-safe (one mutex per context).
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Level bits (high word of the mask).
#define ZDLOG_USER 0x8000000000000000ULL
#define ZDLOG_INPUT 0x4000000000000000ULL
#define ZDLOG_OUTPUT 0x2000000000000000ULL
#define ZDLOG_STATUS 0x1000000000000000ULL
#define ZDLOG_PROMPT 0x0800000000000000ULL
#define ZDLOG_STD 0x0400000000000000ULL
#define ZDLOG_ERROR 0x0200000000000000ULL
#define ZDLOG_BEGIN 0x0100000000000000ULL
#define ZDLOG_END 0x0080000000000000ULL
#define ZDLOG_WARN 0x0040000000000000ULL
#define ZDLOG_BUG 0x0020000000000000ULL
#define ZDLOG_LVL_TEMP 0x0010000000000000ULL
#define ZDLOG_LVL_CRASH 0x0008000000000000ULL
#define ZDLOG_LVL_ERROR 0x0004000000000000ULL
#define ZDLOG_LVL_WARNING 0x0002000000000000ULL
#define ZDLOG_LVL_STANDARD 0x0001000000000000ULL
#define ZDLOG_LVL_LOW 0x0000800000000000ULL
#define ZDLOG_LVL_RAW 0x0000400000000000ULL
#define ZDLOG_UOE (ZDLOG_USER | ZDLOG_OUTPUT | ZDLOG_ERROR)
#define ZDLOG_UOS (ZDLOG_USER | ZDLOG_OUTPUT | ZDLOG_STD)

// Domain bits (low word).
#define ZDLOG_DOM_CONNECT 0x001ULL
#define ZDLOG_DOM_AP 0x002ULL
#define ZDLOG_DOM_DP 0x004ULL
#define ZDLOG_DOM_CPU 0x008ULL
#define ZDLOG_DOM_JTAG 0x010ULL
#define ZDLOG_DOM_EICE 0x020ULL
#define ZDLOG_DOM_MEMAP 0x080ULL
#define ZDLOG_DOM_MINISWD 0x100ULL
#define ZDLOG_DOM_XACT 0x200ULL

#define ZDlog_level_mask(m) ((m)&0xffffffff00000000ULL)
#define ZDlog_domain_mask(m) ((m)&0x00000000ffffffffULL)

typedef struct ZDlog_category_s {
  uint64_t mask;
  uint32_t severity;
  const char* name;
  const char* description;
} ZDlog_category_t;

typedef struct ZDlog_ctx_s ZDlog_ctx_t;

int ZDlog(const char* key, uint64_t mask, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ZDlogv(const char* key, uint64_t mask, const char* fmt, va_list ap);
int ZDlog_init(const char* program, bool log_file);
int ZDlog_init_dir(const char* dir, const char* program, bool log_file);
int ZDlog_setup_default(void);
ZDlog_ctx_t* ZDlog_get_ctx(void);
int ZDlog_init_with_ctx(ZDlog_ctx_t* ctx);
int ZDlog_categories(const ZDlog_category_t* table);
uint64_t ZDlog_stdout_get(void);
uint64_t ZDlog_stdout_set(uint64_t mask);
int ZDlog_stderr_get(void);
int ZDlog_stderr_set(int severity);
int ZDlog_syslog_get(void);
int ZDlog_syslog_set(int severity);
int ZDlog_level_get(uint64_t mask);
int ZDlog_level_set(uint64_t mask, int severity);
uint64_t ZDlog_level_category(int severity);
int ZDlog_syslog_priority(int severity);
int ZDlog_domain_get(const char* key);
int ZDlog_domain_set(const char* key, int severity);
char* ZDlog_domain_list(void);
uint64_t ZDlog_domain_category(const char* name);
int ZDlog_name(const char* name);
const char* ZDlog_fname_get(void);
const char* zandor_zdlog_get_base_dir_name(void);
char* zandor_zdlog_date_time(void);
int ZDlog_thread_name(const char* name);
int ZDlog_thread_detail(bool on);
int ZDlog_hardware_model(void);
int ZDlog_os_build(void);
int ZDlog_perror(const char* key, const char* prefix);
int ZDlog_shutdown(void);
int ZDlog_terminate(int cause, bool advise);

// History and snapshots.
extern const char zdlog_syslog_level_unknown[];
int ZDlog_history_depth_get(void);
int ZDlog_history_depth_set(int depth);
int ZDlog_history_active_get(void);
int ZDlog_history_active_set(bool on);
int ZDlog_history_count(void);
int ZDlog_history_clear(void);
int ZDlog_history_filter_add(const char* key);
int ZDlog_history_filter_remove(const char* key);
char* ZDlog_history_filter_list(void);
int ZDlog_history_dump(int severity, bool to_stdout, bool to_syslog);
int ZDlog_history_save(const char* path);
int ZDlog_snapshot_create(void);
const char* ZDlog_snapshot_first(void);
const char* ZDlog_snapshot_next(void);
int ZDlog_snapshot_destroy(void);
int ZDlog_check_get(void);
int ZDlog_check_set(int flags);

// For tests and the benchmark: whether a message of this key and mask would be formatted.
bool zandor_log_would_format(const char* key, uint64_t mask);
// For tests: damages the guard words (the anomaly check then stops all logging).
void zandor_log_test_damage_guard(void);

#ifdef __cplusplus
}
#endif
