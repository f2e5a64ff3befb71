/*
 * Checks the trace's text form directly, and the fault hooks through what they leave behind: the
 * error slot, the NVRAM variables, the log and the way the process ends. Cases that use the hooks
 * run in forked children, since the hooks change process-wide state and some of them end or block
 * the process. Each such case builds its own context with the point and action to fire, and NVRAM
 * is read back through the nvram program.
 */
#include "update/plugin/support/trace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "restore/plugin_host.h"
#include "update/plugin/support/testing/suvel_device.h"

namespace {

using orv::yk::adopt;
using orv::yk::utf8;

// The encoded string does not depend on the trace, so the trace can be released before the text is
// read; adopt takes over the string's reference.
std::string Encode(std::initializer_list<int32_t> points) {
  WEXTraceRef t = WEXTraceCreate();
  for (int32_t p : points) WEXTraceRecordTracePoint(t, p);
  auto s = adopt(WEXTraceEncodeToString(t));
  WEXTraceRelease(t);
  return utf8(s.get());
}

TEST(Trace, Breadcrumbs) {
  EXPECT_EQ(Encode({2, 3, 40}), "2:BC|40|");
  EXPECT_EQ(Encode({}), "2:");
  EXPECT_EQ(Encode({2, 36, 27}), "2:Bja");
  // Covers both edges of the single-character range, 1 and 37, and the numbers just outside it.
  // Each barred item brings its own two bars, so neighbours such as 38 and 0 show a double bar
  // between them.
  EXPECT_EQ(Encode({1, 26, 37, 38, 0, -4}), "2:AZk|38||0||-4|");
}

TEST(Trace, CodesAndActions) {
  struct Code {
    const char* text;
    int32_t point;
  };
  for (const Code& c :
       {Code{"k", 37}, Code{"", -1}, Code{"A", 1}, Code{"/", 64}, Code{"Bx", 2}, Code{"%", -1}}) {
    EXPECT_EQ(WEXTraceCodeFromString(orv::yk::str(c.text)), c.point) << c.text;
  }
  struct Action {
    const char* text;
    int32_t action;
  };
  // Only a null string selects the fail action; the word "fail" is unknown and gives -1, as does a
  // different letter case.
  EXPECT_EQ(WEXTraceActionFromString(nullptr), kWEXTraceActionFail);
  for (const Action& a : {Action{"crash", 1}, Action{"panic", 3}, Action{"hang", 5},
                          Action{"Crash", -1}, Action{"", -1}, Action{"fail", -1}}) {
    EXPECT_EQ(WEXTraceActionFromString(orv::yk::str(a.text)), a.action) << a.text;
  }
}

TEST(Trace, ConcurrentRecordingKeepsEveryPoint) {
  WEXTraceRef t = WEXTraceCreate();
  std::thread a([&] {
    for (int i = 0; i < 1000; i++) WEXTraceRecordTracePoint(t, 1);
  });
  for (int i = 0; i < 1000; i++) WEXTraceRecordTracePoint(t, 2);
  a.join();
  auto s = adopt(WEXTraceEncodeToString(t));
  // Two characters for "2:" plus 2000 points of one character each. The order is not checked,
  // because the two threads interleave freely.
  EXPECT_EQ(utf8(s.get()).size(), 2002u);
  WEXTraceRelease(t);
}

class TracePointTest : public suvel::testing::SuvelDeviceTest {
 protected:
  // A context with a trace and an error slot, its fault set as the apply options would.
  static suvel_update_context* Context(int32_t point, int32_t action) {
    // Zero-filled, so the error slot starts empty and a test can tell whether a hook stored
    // anything. perrorinfo points at the context's own error field, which lets the step hook's
    // faults be stored.
    auto* c = static_cast<suvel_update_context*>(calloc(1, sizeof(suvel_update_context)));
    c->trace = WEXTraceCreate();
    c->perrorinfo = &c->error;
    c->fault_point = point;
    c->fault_action = action;
    return c;
  }
};

TEST_F(TracePointTest, FailAtPointFailsTheStepAndRecordsWex15) {
  ASSERT_TRUE(InChild([&] {
    // The engine must be up before the points are recorded, or the breadcrumbs checked below would
    // not be written.
    checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
    EXPECT_NE(e, nullptr);
    suvel_update_context* c = Context(3, kWEXTraceActionFail);
    EXPECT_FALSE(record_trace_point(c, 2));
    EXPECT_EQ(c->error, nullptr);
    EXPECT_TRUE(record_trace_point(c, 3));
    EXPECT_NE(c->error, nullptr);
    if (c->error != nullptr) {
      EXPECT_EQ(YkErrorGetCode(c->error), 15);
    }
    EXPECT_EQ(Nvram("ota-result"), "WEX 15");
    EXPECT_EQ(Nvram("ota-failure-reason"), "WEX 15 (Programmed failure at trace point 3);");
    // The engine's NVRAM tracking is up: the whole trace goes to the breadcrumbs.
    EXPECT_TRUE(checkpoint_is_after_nvram_init());
    // Point 3 is included although it failed, because it is recorded before the fault is examined.
    EXPECT_EQ(Nvram("ota-breadcrumbs"), "2:BC");
    // Failed expectations in the child do not reach the parent's test state, so the return value
    // carries them to ASSERT_TRUE.
    return HasFailure() ? 1 : 0;
  }));
}

// The step helper: a programmed failure becomes the status the step hands to its engine;
// any other point, a hang or no status leave it; the log names the step's function and line.
TEST_F(TracePointTest, StepHelperSetsTheStatusToThePoint) {
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = Context(4, kWEXTraceActionFail);
    int status = 0;
    EXPECT_FALSE(record_step_trace_point_at(c, &status, 3, "some_step", 12));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(record_step_trace_point_at(c, &status, 4, "ticket_update", 34));
    EXPECT_EQ(status, 4);
    // Without a status the programmed failure still fires and returns true; there is just nowhere
    // to put the point.
    EXPECT_TRUE(record_step_trace_point_at(c, nullptr, 4, "ticket_update", 35));
    EXPECT_EQ(Nvram("ota-failure-reason"), "WEX 15 (Programmed failure at trace point 4);");
    // A step ignores the hang action, so this call must return instead of blocking the child, and
    // the status reset to 0 must stay 0.
    suvel_update_context* h = Context(4, kWEXTraceActionHang);
    status = 0;
    EXPECT_FALSE(record_step_trace_point_at(h, &status, 4, "ticket_update", 36));
    EXPECT_EQ(status, 0);
    char* log = tolvar_copy_log_buffer();
    const std::string ring = log != nullptr ? log : "";
    free(log);
    EXPECT_NE(ring.find("ticket_update(34): Recording trace point 4\n"), std::string::npos) << ring;
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(TracePointTest, BreadcrumbsWaitForTheEngine) {
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = Context(0, kWEXTraceActionFail);
    EXPECT_FALSE(record_trace_point(c, 1));  // no engine yet: NVRAM left alone
    EXPECT_EQ(Nvram("ota-breadcrumbs"), "");
    checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
    EXPECT_FALSE(record_trace_point(c, 40));  // the next point writes the whole trace
    EXPECT_EQ(Nvram("ota-breadcrumbs"), "2:A|40|");
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(TracePointTest, HangAtAStepAndUnknownActionDoNothing) {
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* h = Context(4, kWEXTraceActionHang);
    EXPECT_FALSE(record_trace_point(h, 4));
    suvel_update_context* u = Context(4, kWEXTraceActionNone);
    EXPECT_FALSE(record_trace_point(u, 4));
    EXPECT_EQ(h->error, nullptr);
    // This has to be checked before the firmware hook runs below, since that call fills
    // ota-result.
    EXPECT_EQ(Nvram("ota-result"), "");
    // The firmware progress points take a fail as a record only.
    suvel_update_context* f = Context(28, kWEXTraceActionFail);
    record_firmware_trace_point_at(f, 28, "firmware_progress", 1);
    EXPECT_EQ(Nvram("ota-result"), "WEX 15");
    // The failure record is in NVRAM but the error slot stays empty, which separates the firmware
    // hook from the step hook.
    EXPECT_EQ(f->error, nullptr);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(TracePointTest, CrashRaisesSigtrap) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    record_trace_point(Context(5, kWEXTraceActionCrash), 5);
    // Reached only if the hook returns; the child would then exit normally and the WIFSIGNALED
    // check would fail.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTRAP);
}

TEST_F(TracePointTest, PanicRecordsDebuggerRebootAndNeverReturns) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    record_trace_point(Context(6, kWEXTraceActionPanic), 6);
    _exit(0);  // not reached
  }
  std::string requests;
  // Polls because the child never exits to signal that it is done: up to 3000 tries 10 ms apart,
  // about 30 seconds, ending as soon as the request appears.
  for (int i = 0; i < 3000 && requests.empty(); i++) {
    requests = read("/power-requests.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(requests, "reboot 0x1000\n");
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still there, as a device going down
  // The child blocks forever, so it has to be killed and then reaped.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  // Can be read at this point because the failure record is stored before the power request is
  // made, and the request has been seen.
  EXPECT_EQ(Nvram("ota-result"), "WEX 15");
}

}  // namespace
