// Error table, probe status codes, verification and assertion functions.
#include "probe/core/errors.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "probe/core/log.h"

extern "C" {

// Answers questions about numeric codes by scanning constant tables, and turns failed checks into
// log lines. This table covers the library codes; two smaller ones cover probe status codes, which
// are masked to 15 bits before the search. The checks format their message through one shared
// va_list helper. The assertions then run a list of registered upcalls and end the log session, in
// that order. The list object is created on demand and also holds the flag that limits the
// critical-error report to one per process.
const ZDerror_t zandor_error_table[] = {
    {0, "ZANDOR_ERR_OK", "no error", 0},
    {-1, "ZANDOR_ERR_NOMEM", "no MEMAP access", 0x10},
    {-2, "ZANDOR_ERR_NOTCONN", "not connected", 0x4},
    {-3, "ZANDOR_ERR_ISCONN", "already connected", 0},
    {-4, "ZANDOR_ERR_BADHOST", "invalid host name or port", 0x4},
    {-5, "ZANDOR_ERR_WAIT", "operation still in progress", 0x10},
    {-6, "ZANDOR_ERR_INVAL", "invalid parameter", 0},
    {-7, "ZANDOR_ERR_TGTOFF", "target power is OFF", 0x10},
    {-8, "ZANDOR_ERR_CPUNOTHALTED", "CPU is not halted", 0},
    {-9, "ZANDOR_ERR_CPUHALTED", "CPU is halted", 0},
    {-10, "ZANDOR_ERR_JTAGERROR", "some generic JTAG hardware fault", 0x10},
    {-11, "ZANDOR_ERR_NOTEXPLORED", "JTAG chain not yet explored", 0x1},
    {-12, "ZANDOR_ERR_TIMEOUT", "command timed out", 0x60},
    {-13, "ZANDOR_ERR_BADFIRMWARE", "firmware version is too old DEPRECATED", 0},
    {-14, "ZANDOR_ERR_BADPROTOCOL", "protocol version is too old", 0x10},
    {-15, "ZANDOR_ERR_TGTLOST", "target no longer responding", 0x1},
    {-16, "ZANDOR_ERR_PROBEINUSE", "remote probe is currently in use", 0x4},
    {-17, "ZANDOR_ERR_PROBEEOF", "remote probe closed connection", 0x3},
    {-18, "ZANDOR_ERR_EENOTFOUND", "remote EEPROM not found", 0},
    {-19, "ZANDOR_ERR_VARNOTFOUND", "environment variable not found", 0},
    {-20, "ZANDOR_ERR_BADENV", "invalid environment variable", 0},
    {-21, "ZANDOR_ERR_NOTFOUND", "file/object not found", 0},
    {-22, "ZANDOR_ERR_NOTSUPPORTED", "operation not supported", 0},
    {-23, "ZANDOR_ERR_NOBOARDINFO", "no board info file loaded", 0},
    {-24, "ZANDOR_ERR_IGNORED", "probe refused to process the command", 0x20},
    {-25, "ZANDOR_ERR_NODP", "no DP (Debug Port)", 0x10},
    {-26, "ZANDOR_ERR_NOAP", "no AP (Access Port)", 0x10},
    {-27, "ZANDOR_ERR_NOTUNIQUE", "more than one when unique required", 0x4},
    {-28, "ZANDOR_ERR_TGTSTATE", "target not in appropriate state for action", 0x10},
    {-29, "ZANDOR_ERR_BADPARAM", "bad parameter(s) specified", 0},
    {-30, "ZANDOR_ERR_IFSTATE", "interface not in appropriate state for action", 0},
    {-31, "ZANDOR_ERR_ANOMALY", "anomaly detected", 0},
    {-32, "ZANDOR_ERR_PROBECOMMAND", "unable to transfer command to/from remote probe", 0x3},
    {-33, "ZANDOR_ERR_TOOMANY", "too many of something", 0x3},
    {-34, "ZANDOR_ERR_PROBED", "generic error injected by probed", 0x3},
    {-35, "ZANDOR_ERR_SLEEPING", "host is going to sleep", 0xa0},
    {-36, "ZANDOR_ERR_LOSTCONN", "connection to probe is lost", 0x3},
    {-37, "ZANDOR_ERR_NOTOPEN", "connection not currently open", 0x3},
    {-38, "ZANDOR_ERR_NODEVICE", "no device when sending request", 0x3},
    {-39, "ZANDOR_ERR_EXPIRED", "timeout while sending request", 0x3},
    {-40, "ZANDOR_ERR_EMPTY", "empty request encountered", 0x3},
    {-41, "ZANDOR_ERR_NOCPU", "specified CPU is not available", 0x8},
    {-42, "ZANDOR_ERR_INVALCOMMAND", "invalid command", 0},
    {-43, "ZANDOR_ERR_PROBEERROR", "general error reported by probe", 0x10},
    {-44, "ZANDOR_ERR_PROBETIMEOUT", "time out reported by probe", 0x10},
    {-45, "ZANDOR_ERR_PROBEHWERR", "hardware error reported by probe", 0x10},
    {-46, "ZANDOR_ERR_MISSINGPARAM", "required parameter is missing", 0},
    {-47, "ZANDOR_ERR_RESETTING", "target is probably resetting", 0x8},
    {-48, "ZANDOR_ERR_FAILURE", "general-purpose failure", 0},
    {-49, "ZANDOR_ERR_MISMATCH", "mismatch detected", 0x60},
    {-50, "ZANDOR_ERR_OUTOFMEMORY", "out of memory", 0},
    {-51, "ZANDOR_ERR_NODATA", "no data when data expected", 0},
    {-52, "ZANDOR_ERR_USB_NOTOPEN", "USB connection not currently open", 0x3},
    {-53, "ZANDOR_ERR_USB_PROBED", "generic probed USB error", 0x3},
    {-54, "ZANDOR_ERR_USB_NODEVICE", "no USB device", 0x3},
    {-55, "ZANDOR_ERR_USB_EXPIRED", "probed USB transaction timer expired", 0x3},
    {-56, "ZANDOR_ERR_USB_EMPTY", "empty USB packet encountered", 0x3},
    {-57, "ZANDOR_ERR_NOSOC", "no SOC object available", 0x8},
    {-58, "ZANDOR_ERR_HTTP_FAILURE", "HTTP transaction failed", 0},
    {-59, "ZANDOR_ERR_PENDING", "HTTP transaction running in background", 0},
    {-60, "ZANDOR_ERR_STOPCLOCK", "SoC clocks are stopped. No MEMAPs allowed ", 0},
    {0, nullptr, nullptr, 0},
};

}  // extern "C"

namespace {

// Row of the status-name table. Code 0 is a real entry here ("OK"), so a scan has to stop at the
// null name and not at a zero code.
struct CsName {
  unsigned code;
  const char* name;
};
const CsName kCsNames[] = {
    {0x0000, "OK"},
    {0x7fff, "ERR"},
    {0x7ffe, "NOTEXPLORED"},
    {0x7ffd, "CHAINERR"},
    {0x7ffc, "TGTOFF"},
    {0x7ffb, "INVPARM"},
    {0x7ffa, "INVMODE"},
    {0x7ff8, "INVCHIP"},
    {0x7ff7, "TIMEOUT"},
    {0x7ff6, "HWERR"},
    {0x7ff5, "JTAGONLY"},
    {0x7ff4, "SWDONLY"},
    {0x7ff3, "TOOMANY"},
    {0x7ff2, "SLEEPING"},
    {0x7ff1, "LOSTCONN"},
    {0x0001, "PROBED_ERROR"},
    {0x0002, "PROBED_SLEEPING"},
    {0x0003, "PROBED_LOSTCONN"},
    {0x0004, "PROBED_USB_NOTOPEN"},
    {0x3001, "PROBED_USB_REQ_ERROR"},
    {0x3002, "PROBED_USB_REQ_NODEVICE"},
    {0x3003, "PROBED_USB_REQ_TIMEOUT"},
    {0x3004, "PROBED_USB_REQ_EMPTY"},
    {0x2001, "PROBED_USB_RSP_ERROR"},
    {0x2002, "PROBED_USB_RSP_NODEVICE"},
    {0x2003, "PROBED_USB_RSP_TIMEOUT"},
    {0, nullptr},
};

// Row of the map from probe status to library error. It has no entry for status 0, which is what
// lets 0 mark the end. Similar statuses can map apart: 0x7ff1 (LOSTCONN) gives -17, while 0x0003
// (PROBED_LOSTCONN) gives -36. Others fold together: 0x3001 and 0x2001 both give -53.
struct CsMap {
  uint16_t code;
  int32_t err;
};
// Ends at code 0.
const CsMap kCsMap[] = {
    {0x7fff, -14}, {0x7ffe, -11}, {0x7ffd, -10}, {0x7ffc, -7},  {0x7ffb, -6},  {0x7ffa, -6},
    {0x7ff8, -6},  {0x7ff7, -12}, {0x7ff6, -10}, {0x7ff5, -28}, {0x7ff4, -28}, {0x7ff3, -33},
    {0x7ff2, -24}, {0x7ff1, -17}, {0x0001, -34}, {0x0002, -35}, {0x0003, -36}, {0x0004, -52},
    {0x3001, -53}, {0x3002, -54}, {0x3003, -55}, {0x3004, -56}, {0x2001, -53}, {0x2002, -54},
    {0x2003, -55}, {0, 0},
};

// The end row also carries code 0, but a search for 0 returns the first row before reaching it.
// Positive codes and codes below -60 give null, which the callers replace with their fixed
// answers.
const ZDerror_t* find_code(int code) {
  for (const ZDerror_t* e = zandor_error_table; e->name != nullptr; e++)
    if (e->code == code) return e;
  return nullptr;
}

// The process-wide upcall list, created on first use.
struct UpcallList {
  ZDassert_upcall_t* head = nullptr;
  // Address of the pointer that the next appended node is stored in: head while the list is empty,
  // otherwise the next field of the last node. Because it can point into this same object, a
  // copied UpcallList would still refer to the old one.
  ZDassert_upcall_t** tail = &head;
  bool issuo_given = false;
};
UpcallList* g_upcalls = nullptr;

// Returns null when the allocation fails, so callers must check. A failed attempt leaves g_upcalls
// null and the next call tries again.
UpcallList* upcalls() {
  if (g_upcalls == nullptr) g_upcalls = new (std::nothrow) UpcallList();
  return g_upcalls;
}

// Calls, in list order, each upcall whose mask shares at least one bit with the given mask. With
// mask 0x10, a node registered for 0x10 runs and one for 0x20 does not. A zero mask runs nothing,
// not even nodes registered for all bits. The next pointer is read after the call returns, so an
// upcall must not free its own node.
void run_upcalls(int cause, int argument, uint64_t mask) {
  UpcallList* l = upcalls();
  if (l == nullptr) return;
  uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  for (ZDassert_upcall_t* u = l->head; u != nullptr; u = u->next)
    if (((u->mask_lo & lo) | (u->mask_hi & hi)) != 0 && u->function != nullptr)
      u->function(u->context, cause, argument, mask);
}

// Consumes a va_list that the caller has started. Afterwards the caller may only pass it to
// va_end; a second pass over the arguments would need va_copy.
void log_fixed(const char* key, uint64_t mask, const char* fmt, va_list ap) {
  ZDlogv(key, mask, fmt, ap);
}

}  // namespace

extern "C" {

const char zdassert_term_cause_unknown[] = "unknown";

const char* ZDstrerror(int code) {
  const ZDerror_t* e = find_code(code);
  return e != nullptr ? e->name : "UNKNOWN_CODE";
}

const char* ZDstrerror_text(int code) {
  const ZDerror_t* e = find_code(code);
  return e != nullptr ? e->text : "UNKNOWN CODE";
}

// The comparison is case-sensitive and covers the whole name. An unknown name yields -6, which is
// also the answer for "ZANDOR_ERR_INVAL", so only *found tells the two apart. Both pointers may be
// null.
int ZDerror_code(const char* name, bool* found) {
  if (name != nullptr)
    for (const ZDerror_t* e = zandor_error_table; e->name != nullptr; e++)
      if (strcmp(e->name, name) == 0) {
        if (found != nullptr) *found = true;
        return e->code;
      }
  if (found != nullptr) *found = false;
  return ZANDOR_ERR_INVAL;
}

// A result of 0 is ambiguous: -6 is a known code without indications and -61 is unknown, yet both
// give 0.
uint64_t ZDerror_indications(int code) {
  const ZDerror_t* e = find_code(code);
  return e != nullptr ? e->indications : 0;
}

const char* ZDstr_cs_error(unsigned status) {
  // Drops bit 15 and everything above it, so 0x8003 is looked up as 0x0003.
  unsigned code = status & 0x7fff;
  for (const CsName* n = kCsNames; n->name != nullptr; n++)
    if (n->code == code) return n->name;
  return "UNKNOWN_CS_CODE";
}

// Status 0 ends the scan at once and is reported as unmapped: the result is -6 with *known false.
// Callers that treat 0 as success have to test for it before calling.
int zandor_cs_status_to_error(unsigned code, bool* known) {
  code &= 0x7fff;
  for (const CsMap* m = kCsMap; m->code != 0; m++)
    if (m->code == code) {
      if (known != nullptr) *known = true;
      return m->err;
    }
  if (known != nullptr) *known = false;
  return ZANDOR_ERR_INVAL;
}

// The cases match the ZDASSERT_ values. Other causes return the exported array itself, so a caller
// can also recognise them by pointer.
const char* ZDassert_cause_name(int cause) {
  switch (cause) {
    case 0:
      return "normal";
    case 1:
      return "assert";
    case 2:
      return "abort";
    case 3:
      return "exit";
    default:
      return zdassert_term_cause_unknown;
  }
}

// Places the node by its mask: one with all 64 bits set goes to the end, any other to the front.
// Registering a (0x10), b (0x20) and c (all bits) gives the order b, a, c. Full-mask upcalls
// therefore run after the selective ones, in registration order, while selective ones run newest
// first. The name pointer is stored, not copied, so the string must outlive the node.
ZDassert_upcall_t* ZDassert_register(const char* name, void* context, uint64_t mask,
                                     ZDassert_upcall_fn function) {
  UpcallList* l = upcalls();
  // calloc leaves next null, which the append branch relies on to end the list.
  ZDassert_upcall_t* u =
      l != nullptr ? static_cast<ZDassert_upcall_t*>(calloc(1, sizeof(*u))) : nullptr;
  if (u == nullptr) {
    ZDlog(nullptr, ZDLOG_ERROR, "Unable to register assert upcall %s (Insufficient memory)",
          name != nullptr ? name : "");
    return nullptr;
  }
  u->name = name;
  u->context = context;
  u->mask_lo = static_cast<uint32_t>(mask);
  u->mask_hi = static_cast<uint32_t>(mask >> 32);
  u->function = function;
  if (u->mask_lo == 0xffffffffu && u->mask_hi == 0xffffffffu) {
    *l->tail = u;
    // The store through tail has just linked the node, setting head if the list was empty. Now
    // tail must move on to the new last next field.
    l->tail = &u->next;
  } else {
    u->next = l->head;
    // The first node put in front is also the last one, so tail has to leave head. Without this, a
    // later append would overwrite head and lose the node.
    if (l->head == nullptr) l->tail = &u->next;
    l->head = u;
  }
  return u;
}

// Any nonzero code counts as a failure, positive ones included. The code is not added to the
// message; the caller has to format it if it is wanted.
void ZDverify_code(const char* key, uint64_t mask, int code, const char* fmt, ...) {
  if (code == 0) return;
  va_list ap;
  va_start(ap, fmt);
  log_fixed(key, mask, fmt, ap);
  va_end(ap);
}

void ZDverify_bool(const char* key, uint64_t mask, bool ok, const char* fmt, ...) {
  if (ok) return;
  va_list ap;
  va_start(ap, fmt);
  log_fixed(key, mask, fmt, ap);
  va_end(ap);
}

void ZDverify_bool_err(const char* key, uint64_t mask, bool ok, int* err, int value,
                       const char* fmt, ...) {
  if (ok) return;
  // Written only on failure, so several checks can share one variable and a later success does not
  // clear an earlier error.
  if (err != nullptr) *err = value;
  va_list ap;
  va_start(ap, fmt);
  log_fixed(key, mask, fmt, ap);
  va_end(ap);
}

// Log mask for the messages of all assertions. The caller's own mask does not affect the logging;
// it only selects the upcalls.
#define ZD_ASSERT_MASK 0xA200000000000000ULL

// After a failure control returns to the caller, so the code behind the assertion still runs and
// must cope with the condition being false.
void ZDassert_bool(const char* key, uint64_t mask, bool ok, const char* fmt, ...) {
  if (ok) return;
  va_list ap;
  va_start(ap, fmt);
  log_fixed(key, ZD_ASSERT_MASK, fmt, ap);
  va_end(ap);
  // Runs before ZDlog_terminate, so that upcalls are called while this function has not yet ended
  // the log session.
  run_upcalls(1, 0, mask);
  ZDlog_terminate(1, true);
}

void ZDassert_code(const char* key, uint64_t mask, int code, const char* fmt, ...) {
  if (code == 0) return;
  va_list ap;
  va_start(ap, fmt);
  log_fixed(key, ZD_ASSERT_MASK, fmt, ap);
  va_end(ap);
  run_upcalls(1, 0, mask);
  ZDlog_terminate(1, true);
}

// Has no condition: each call logs, runs the upcalls with cause 2 and ends logging.
void ZDassert_abort(const char* key, uint64_t mask, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_fixed(key, ZD_ASSERT_MASK, fmt, ap);
  va_end(ap);
  run_upcalls(2, 0, mask);
  ZDlog_terminate(2, true);
}

// The only assertion that hands the upcalls a real argument, the exit status, and that lets the
// caller choose the flag for ZDlog_terminate. The status goes nowhere else.
void ZDassert_exit(const char* key, uint64_t mask, int status, bool advise, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_fixed(key, ZD_ASSERT_MASK, fmt, ap);
  va_end(ap);
  run_upcalls(3, status, mask);
  ZDlog_terminate(3, advise);
}

// Gives the full report once; later requests log a single line with their own location. The flag
// lives in the upcall list, so this creates the list even if no upcall was ever registered. If
// that allocation fails, the short line is logged as well.
void ZDverify_issuo_request(const char* key, const char* file, const char* function, int line) {
  UpcallList* l = upcalls();
  if (l == nullptr || l->issuo_given) {
    ZDlog(key, ZDLOG_LVL_RAW, "{%s:%s@%d} Critical error [issuo already requested]",
          file != nullptr ? file : "", function != nullptr ? function : "", line);
    return;
  }
  const uint64_t m = 0xA208000000000000ULL;
  std::string bang(80, '!');
  ZDlog(key, m, "\n");
  ZDlog(key, m, "%s", bang.c_str());
  ZDlog(key, m, "{%s:%s@%d} Critical error encountered.", file != nullptr ? file : "",
        function != nullptr ? function : "", line);
  // Decides both the flags of the history dump and the closing text: with a log file the user is
  // asked to attach it, without one to capture the terminal.
  const char* fname = ZDlog_fname_get();
  if (fname == nullptr)
    ZDlog_history_dump(6, true, false);
  else
    ZDlog_history_dump(6, false, true);
  if (fname != nullptr)
    ZDlog(key, m,
          "Please file a issuo (Zandor | all) describing the issue,\nand attach the following "
          "log file:\n  %s",
          fname);
  else
    ZDlog(key, m,
          "Please file a issuo (Zandor | all) describing the issue,\nand include a capture of "
          "this terminal session.");
  ZDlog(key, m, "%s", bang.c_str());
  l->issuo_given = true;
}

// Reads g_upcalls directly instead of through upcalls(), so that asking does not allocate the
// list.
bool zandor_issuo_reported(void) { return g_upcalls != nullptr && g_upcalls->issuo_given; }

}  // extern "C"
