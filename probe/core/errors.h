// Error codes of the probe client library and the checks that log failures.
//
// Every operation of the library returns 0 or one negative code of one table (0 to -60).
// ZDstrerror / ZDstrerror_text / ZDerror_indications look codes up (fixed answers for
// unknown codes); ZDstr_cs_error names the probe's own status codes and
// zandor_cs_status_to_error maps them to library errors. The verification functions log a
// failure through ZDlog and return; the assertion functions log, run the registered upcalls
// and end the logging session (ZDlog_terminate) but never end the process.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZANDOR_ERR_OK = 0,
  ZANDOR_ERR_NOMEM = -1,
  ZANDOR_ERR_NOTCONN = -2,
  ZANDOR_ERR_ISCONN = -3,
  ZANDOR_ERR_BADHOST = -4,
  ZANDOR_ERR_WAIT = -5,
  ZANDOR_ERR_INVAL = -6,
  ZANDOR_ERR_TGTOFF = -7,
  ZANDOR_ERR_CPUNOTHALTED = -8,
  ZANDOR_ERR_CPUHALTED = -9,
  ZANDOR_ERR_JTAGERROR = -10,
  ZANDOR_ERR_NOTEXPLORED = -11,
  ZANDOR_ERR_TIMEOUT = -12,
  ZANDOR_ERR_BADFIRMWARE = -13,
  ZANDOR_ERR_BADPROTOCOL = -14,
  ZANDOR_ERR_TGTLOST = -15,
  ZANDOR_ERR_PROBEINUSE = -16,
  ZANDOR_ERR_PROBEEOF = -17,
  ZANDOR_ERR_EENOTFOUND = -18,
  ZANDOR_ERR_VARNOTFOUND = -19,
  ZANDOR_ERR_BADENV = -20,
  ZANDOR_ERR_NOTFOUND = -21,
  ZANDOR_ERR_NOTSUPPORTED = -22,
  ZANDOR_ERR_NOBOARDINFO = -23,
  ZANDOR_ERR_IGNORED = -24,
  ZANDOR_ERR_NODP = -25,
  ZANDOR_ERR_NOAP = -26,
  ZANDOR_ERR_NOTUNIQUE = -27,
  ZANDOR_ERR_TGTSTATE = -28,
  ZANDOR_ERR_BADPARAM = -29,
  ZANDOR_ERR_IFSTATE = -30,
  ZANDOR_ERR_ANOMALY = -31,
  ZANDOR_ERR_PROBECOMMAND = -32,
  ZANDOR_ERR_TOOMANY = -33,
  ZANDOR_ERR_PROBED = -34,
  ZANDOR_ERR_SLEEPING = -35,
  ZANDOR_ERR_LOSTCONN = -36,
  ZANDOR_ERR_NOTOPEN = -37,
  ZANDOR_ERR_NODEVICE = -38,
  ZANDOR_ERR_EXPIRED = -39,
  ZANDOR_ERR_EMPTY = -40,
  ZANDOR_ERR_NOCPU = -41,
  ZANDOR_ERR_INVALCOMMAND = -42,
  ZANDOR_ERR_PROBEERROR = -43,
  ZANDOR_ERR_PROBETIMEOUT = -44,
  ZANDOR_ERR_PROBEHWERR = -45,
  ZANDOR_ERR_MISSINGPARAM = -46,
  ZANDOR_ERR_RESETTING = -47,
  ZANDOR_ERR_FAILURE = -48,
  ZANDOR_ERR_MISMATCH = -49,
  ZANDOR_ERR_OUTOFMEMORY = -50,
  ZANDOR_ERR_NODATA = -51,
  ZANDOR_ERR_USB_NOTOPEN = -52,
  ZANDOR_ERR_USB_PROBED = -53,
  ZANDOR_ERR_USB_NODEVICE = -54,
  ZANDOR_ERR_USB_EXPIRED = -55,
  ZANDOR_ERR_USB_EMPTY = -56,
  ZANDOR_ERR_NOSOC = -57,
  ZANDOR_ERR_HTTP_FAILURE = -58,
  ZANDOR_ERR_PENDING = -59,
  ZANDOR_ERR_STOPCLOCK = -60,
};

typedef struct ZDerror_s {
  int32_t code;
  const char* name;
  const char* text;
  uint64_t indications;
} ZDerror_t;

// The table, 0 down to -60, ended by a row with null name and text.
extern const ZDerror_t zandor_error_table[];

const char* ZDstrerror(int code);
const char* ZDstrerror_text(int code);
int ZDerror_code(const char* name, bool* found);
uint64_t ZDerror_indications(int code);
const char* ZDstr_cs_error(unsigned status);
// Library error of a probe status code (low 15 bits); *known false when unmapped.
int zandor_cs_status_to_error(unsigned code, bool* known);

// Termination causes.
enum { ZDASSERT_NORMAL = 0, ZDASSERT_ASSERT = 1, ZDASSERT_ABORT = 2, ZDASSERT_EXIT = 3 };
extern const char zdassert_term_cause_unknown[];
const char* ZDassert_cause_name(int cause);

typedef void (*ZDassert_upcall_fn)(void* context, int cause, int argument, uint64_t mask);
typedef struct ZDassert_upcall_s {
  struct ZDassert_upcall_s* next;
  const char* name;
  void* context;
  uint32_t mask_lo;
  uint32_t mask_hi;
  ZDassert_upcall_fn function;
} ZDassert_upcall_t;

ZDassert_upcall_t* ZDassert_register(const char* name, void* context, uint64_t mask,
                                     ZDassert_upcall_fn function);

void ZDverify_code(const char* key, uint64_t mask, int code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ZDverify_bool(const char* key, uint64_t mask, bool ok, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ZDverify_bool_err(const char* key, uint64_t mask, bool ok, int* err, int value,
                       const char* fmt, ...) __attribute__((format(printf, 6, 7)));

void ZDassert_bool(const char* key, uint64_t mask, bool ok, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ZDassert_code(const char* key, uint64_t mask, int code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ZDassert_abort(const char* key, uint64_t mask, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ZDassert_exit(const char* key, uint64_t mask, int status, bool advise, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

void ZDverify_issuo_request(const char* key, const char* file, const char* function, int line);
// True once the critical-error report was given in this process (tests).
bool zandor_issuo_reported(void);

#ifdef __cplusplus
}
#endif
