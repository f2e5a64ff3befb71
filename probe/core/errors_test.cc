// The error table, probe status codes and the verification functions.
#include "probe/core/errors.h"

#include <gtest/gtest.h>
#include <string.h>

#include "probe/core/log.h"

namespace {

// Checks the lookups against separately written rows, then drives the verification, report and
// assertion functions and reads the results back through the log's history and snapshot calls.
// Upcalls and the report flag are process-wide and outlive a test, so the report test expects that
// nothing earlier in the process has asked for a report. Tests that log begin with ZDlog_init, and
// the assertion test ends the session again.
struct Row {
  int code;
  const char* name;
  const char* text;
  uint64_t ind;
};

// Every row of the table, as the library must give it.
const Row kRows[] = {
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
};

// Checks each row in both directions, from code to strings and from name back to code. The
// expected rows are a copy, so a new or changed error code has to be entered here as well.
TEST(ProbeErrors, EveryRowOfTheTable) {
  // Codes 0 to -60 make 61 rows. Without this count, a row missing from the copy would simply go
  // untested.
  ASSERT_EQ(sizeof kRows / sizeof kRows[0], 61u);
  for (const Row& r : kRows) {
    // Adds the code to failure messages, since all rows fail at the same source lines.
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(ZDstrerror(r.code), r.name);
    EXPECT_STREQ(ZDstrerror_text(r.code), r.text);
    EXPECT_EQ(ZDerror_indications(r.code), r.ind);
    bool found = false;
    EXPECT_EQ(ZDerror_code(r.name, &found), r.code);
    EXPECT_TRUE(found);
  }
  // The table itself is in descending order and ends with the empty row.
  for (int i = 0; i <= 60; i++) EXPECT_EQ(zandor_error_table[i].code, -i);
  // Index 61 follows the row for -60. The end row has code 0 like the first one, so only its null
  // name identifies it.
  EXPECT_EQ(zandor_error_table[61].name, nullptr);
}

// Uses 1 and -61, the nearest values outside the table on either side.
TEST(ProbeErrors, UnknownCodesAndNames) {
  EXPECT_STREQ(ZDstrerror(1), "UNKNOWN_CODE");
  EXPECT_STREQ(ZDstrerror(-61), "UNKNOWN_CODE");
  EXPECT_STREQ(ZDstrerror_text(-61), "UNKNOWN CODE");
  EXPECT_EQ(ZDerror_indications(-61), 0u);
  // Starts as true so that the check below proves the failed lookup really writes false.
  bool found = true;
  // The right name in the wrong case must miss. The -6 is the fallback value, not the code of the
  // timeout error, which is -12.
  EXPECT_EQ(ZDerror_code("zandor_err_timeout", &found), -6);
  EXPECT_FALSE(found);
  // Neither a null name nor a null found pointer may be dereferenced.
  EXPECT_EQ(ZDerror_code(nullptr, nullptr), -6);
}

// Runs the same statuses through the name table and the error map, which are separate and must
// agree on what is known. The rows with bit 15 set test the masking: 0xfff1 & 0x7fff is 0x7ff1,
// giving LOSTCONN and -17. The first two rows differ only in that bit and expect the same result.
TEST(ProbeErrors, ProbeStatusCodes) {
  struct {
    unsigned status;
    const char* name;
    int err;
  } rows[] = {{0x8003, "PROBED_LOSTCONN", -36},
              {0x0003, "PROBED_LOSTCONN", -36},
              {0xfff1, "LOSTCONN", -17},
              {0x7ff7, "TIMEOUT", -12},
              {0x3004, "PROBED_USB_REQ_EMPTY", -56},
              {0xfff2, "SLEEPING", -24}};
  for (auto& r : rows) {
    EXPECT_STREQ(ZDstr_cs_error(r.status), r.name);
    bool known = false;
    EXPECT_EQ(zandor_cs_status_to_error(r.status, &known), r.err);
    EXPECT_TRUE(known);
  }
  // 0x7ff9 is a gap in the name table, between 0x7ffa and 0x7ff8.
  EXPECT_STREQ(ZDstr_cs_error(0x7ff9), "UNKNOWN_CS_CODE");
}

TEST(ProbeErrors, VerifyLogsOnlyFailures) {
  ZDlog_init(nullptr, false);
  // Taken after the init, and only differences are compared, so the test does not depend on how
  // many entries the history already holds.
  int before = ZDlog_history_count();
  ZDverify_code("T", ZDLOG_STD, 0, "never %d", 1);
  ZDverify_bool("T", ZDLOG_STD, true, "never");
  EXPECT_EQ(ZDlog_history_count(), before);
  int err = 0;
  ZDverify_bool_err("T", ZDLOG_STD, false, &err, -29, "failed %s", "x");
  EXPECT_EQ(err, -29);
  // A null error pointer must skip the store but not the message, which is why the count below
  // rises by two.
  ZDverify_bool_err("T", ZDLOG_STD, false, nullptr, -29, "failed again");
  EXPECT_EQ(ZDlog_history_count(), before + 2);
}

// Makes two requests and expects one full report plus one short line. The flag is never reset, so
// the test cannot pass if a report was already given in the same process.
TEST(ProbeErrors, IssuoReportOncePerProcess) {
  ZDlog_init(nullptr, false);
  // The first request dumps the log history, and the capture lets the test look for the dump's
  // heading in standard output.
  testing::internal::CaptureStdout();
  ZDverify_issuo_request("T", "f.cc", "fn", 10);
  ZDverify_issuo_request("T", "f.cc", "fn", 11);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DUMP OF HISTORY LOG"), std::string::npos);
  EXPECT_TRUE(zandor_issuo_reported());
  // Taken after both requests so that the walk below sees the lines of each.
  ZDlog_snapshot_create();
  int banners = 0, again = 0;
  for (const char* l = ZDlog_snapshot_first(); l; l = ZDlog_snapshot_next()) {
    // The bool result of the comparison adds 0 or 1. The two search strings differ after "Critical
    // error", so no line of one kind is counted as the other.
    banners += strstr(l, "Critical error encountered.") != nullptr;
    again += strstr(l, "Critical error [issuo already requested]") != nullptr;
  }
  EXPECT_EQ(banners, 1);
  EXPECT_EQ(again, 1);
}

// Calls per upcall, indexed by the number that each registration passes as its context pointer.
int g_calls[3];
// Turns the context back into an index. It is never used as an address, so the null context of the
// first registration is valid and means slot 0.
void upcall(void* ctx, int, int, uint64_t) { g_calls[reinterpret_cast<intptr_t>(ctx)]++; }

// The three masks cover a match, a miss and the full mask. The header offers no way to unregister,
// so these nodes stay in the list and would also count assertions made by later tests.
TEST(ProbeErrors, AssertRunsMatchingUpcallsAndEndsLogging) {
  ZDlog_init(nullptr, false);
  ZDassert_register("a", reinterpret_cast<void*>(0), 0x10, upcall);
  ZDassert_register("b", reinterpret_cast<void*>(1), 0x20, upcall);
  ZDassert_register("c", reinterpret_cast<void*>(2), ~0ULL, upcall);
  // The mask matches the first upcall, but a condition that holds returns before any upcall is
  // considered.
  ZDassert_bool("T", 0x10, true, "holds");
  EXPECT_EQ(g_calls[0], 0);
  // Mask 0x10 shares a bit with 0x10 and with the full mask but none with 0x20, hence the counts
  // 1, 0 and 1.
  ZDassert_code("T", 0x10, -6, "fails %d", 1);
  EXPECT_EQ(g_calls[0], 1);
  EXPECT_EQ(g_calls[1], 0);
  EXPECT_EQ(g_calls[2], 1);
  // The session is over; the process goes on and ZDlog answers "not available".
  EXPECT_EQ(ZDlog("T", ZDLOG_STD, "after"), -2);
  // Valid causes are 0 to 3, so 7 takes the default branch.
  EXPECT_STREQ(ZDassert_cause_name(7), "unknown");
}

}  // namespace
