// The perform loop through test step tables: retries, terminate, warnings and info texts,
// shutdown, the point of no return, nesting, concurrency, misuse and the host message.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "restore/daemon/checkpoint/checkpoint_test_util.h"

namespace {

using ckpt_test::CheckpointTest;
using ckpt_test::Table;

// What a step does at each attempt.
struct StepPlan {
  uint32_t id;
  int retries;
  std::vector<int> statuses;  // status set at attempt i (the last one repeats); empty: 0
  bool terminate = false;
  int infos = 0;
  int warnings = 0;
  bool point_of_no_return = false;
  bool shutdown = false;
};

struct EngineCase {
  const char* name;
  std::vector<StepPlan> steps;
  std::vector<std::string> events;
  int final_status;
  std::vector<int> runs;  // runs of each step
  const char* logged;     // a text the restore log must hold, or nullptr
};

class CheckpointEngineTest : public CheckpointTest {
 protected:
  void SetUp() override {
    CheckpointTest::SetUp();
    engine_ = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
    ASSERT_NE(engine_, nullptr);
    tolvar::ResetLogRingForTest();
  }
  void TearDown() override {
    checkpoint_engine_free(engine_);
    CheckpointTest::TearDown();
  }
  checkpoint_engine_t* engine_ = nullptr;
};

TEST_F(CheckpointEngineTest, EdgeCasesOfTheStepTable) {
  const EngineCase cases[] = {
      {"one step then a row without a name", {{0x10, 0, {}}}, {"BEGIN", "END"}, 0, {1}, nullptr},
      {"retries used up",
       {{0x20, 2, {5}}, {0x21, 0, {}}},
       {"BEGIN", "IMMED_RETRY", "BEGIN", "IMMED_RETRY", "BEGIN", "FAILURE"},
       5,
       {3, 0},
       "CHECKPOINT FAILURE:(FAILURE:5) UNIT_TEST:[0x0020] s0\n"},
      {"immediate retry that helps",
       {{0x30, 5, {192, 0}}, {0x31, 0, {}}},
       {"BEGIN", "IMMED_RETRY", "BEGIN", "END", "BEGIN", "END"},
       0,
       {2, 1},
       "CHECKPOINT IMMED_RETRY:(FAILURE:192) UNIT_TEST:[0x0030] s0\n"},
      {"failure after terminate is not retried",
       {{0x40, 3, {3}, true}, {0x41, 0, {}}},
       {"BEGIN", "FAILURE", "TERMINATED"},
       3,
       {1, 0},
       nullptr},
      {"success with terminate ends the table",
       {{0x50, 0, {}, true}, {0x51, 0, {}}},
       {"BEGIN", "END", "TERMINATED"},
       0,
       {1, 0},
       "CHECKPOINT TERMINATED: UNIT_TEST:[0x0050] s0\n"},
      {"two info texts: the first is kept",
       {{0x60, 0, {}, false, 2}},
       {"BEGIN", "INFO", "END"},
       0,
       {1},
       "CHECKPOINT_INTERNAL_ERROR(checkpoint_closure_info): ignoring additional step info\n"},
      {"warning",
       {{0x70, 0, {}, false, 0, 1}},
       {"BEGIN", "WARNING", "END"},
       0,
       {1},
       "CHECKPOINT WARNING: UNIT_TEST:[0x0070] warning 0\n"},
      {"shutdown request",
       {{0x80, 0, {}, false, 0, 0, false, true}},
       {"BEGIN", "END", "SHUTDOWN"},
       0,
       {1},
       "CHECKPOINT SHUTDOWN: UNIT_TEST:[0x0080] s0\n"},
      {"second point of no return is an anomaly",
       {{0x90, 0, {}, false, 0, 0, true}, {0x91, 0, {}, false, 0, 0, true}},
       {"BEGIN", "END", "BEGIN", "END"},
       0,
       {1, 1},
       "CHECKPOINT ANOMALY: [step_access]already_crossed_PoNR_not_rebootRetry\n"},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    tolvar::ResetCheckpointForTest();
    checkpoint_engine_free(engine_);
    engine_ = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
    tolvar::ResetLogRingForTest();
    int status = 0;
    std::vector<int> runs(c.steps.size(), 0);
    std::vector<int> seen_on_entry;
    Table t;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const StepPlan& s = c.steps[i];
      t.Add(
          s.id, "s" + std::to_string(i),
          [&, i, s] {
            int a = runs[i]++;
            seen_on_entry.push_back(status);
            for (int k = 0; k < s.infos; k++) checkpoint_closure_info(engine_, "info %d", k);
            for (int k = 0; k < s.warnings; k++)
              checkpoint_closure_warning(engine_, "warning %d", k);
            if (s.terminate) checkpoint_closure_terminate(engine_);
            if (s.point_of_no_return) checkpoint_closure_point_of_no_return(engine_);
            if (s.shutdown) checkpoint_closure_shutdown(engine_, "bye");
            if (!s.statuses.empty()) {
              status = s.statuses[std::min<size_t>(a, s.statuses.size() - 1)];
            }
          },
          s.retries);
    }
    checkpoint_engine_perform(engine_, t.Build(), &status, nullptr);
    EXPECT_EQ(StepEvents(), c.events);
    EXPECT_EQ(status, c.final_status);
    EXPECT_EQ(runs, c.runs);
    for (int v : seen_on_entry) EXPECT_EQ(v, 0);  // the entry value comes back before a retry
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
  }
}

TEST_F(CheckpointEngineTest, RetriedStepLeavesResultsAndItsBeginEntry) {
  int status = 0;
  int attempt = 0;
  Table t;
  t.Add(
      0x40A, "load_plugins", [&] { status = attempt++ < 2 ? 5 : 0; }, 2);
  checkpoint_engine_perform(engine_, t.Build(), &status, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Stored(kVarStepResults), "{0x1107040A:{0:5;1:5;2:0}}");
  EXPECT_EQ(Stored(kVarStepIds), "{0x1103040A:1}");
  EXPECT_EQ(Stored(kVarStepNames), "{0x1103040A:load_plugins}");
  // A step that succeeds at once leaves no trace in the ids and names.
  Table ok;
  ok.Add(0x40B, "next", [] {});
  checkpoint_engine_perform(engine_, ok.Build(), &status, nullptr);
  EXPECT_EQ(Stored(kVarStepIds), "{0x1103040A:1}");
  EXPECT_EQ(Stored(kVarStepUptime).empty(), false);
}

TEST_F(CheckpointEngineTest, FailureRecordsTheErrorInTheVariables) {
  int status = 0;
  YkErrorRef err = nullptr;
  Table t;
  t.Add(0x501, "fails", [&] {
    status = 192;
    const void* k[] = {kYkErrorDescriptionKey};
    const void* v[] = {YKSTR("closure error message")};
    err = YkErrorCreateWithUserInfoKeysAndValues(
        kYkAllocatorDefault, YKSTR("CheckpointUnitTestErrorDomain"), 191, k, v, 1);
  });
  checkpoint_engine_perform(engine_, t.Build(), &status, &err);
  ASSERT_NE(err, nullptr);  // the engine neither clears nor releases the slot
  YkRelease(err);
  EXPECT_EQ(status, 192);
  EXPECT_EQ(Stored(kVarStepResults), "{0x11070501:{0:192}}");
  EXPECT_EQ(Stored(kVarStepCodes), "{0x11070501:{0:191}}");
  EXPECT_EQ(Stored(kVarStepDomains), "{0x11070501:{0:\"CheckpointUnitTestErrorDomain\"}}");
  EXPECT_EQ(Stored(kVarStepError), "{0x11070501:\"[0]D(closure error message)\"}");
  EXPECT_TRUE(
      Logged("CHECKPOINT FAILURE:(FAILURE:192) UNIT_TEST:[0x0501] fails "
             "[0]D(closure error message)\n"));
  // The first failure asks for a synchronous commit.
  EXPECT_TRUE(Logged("[sync=true] (first failure)"));
}

TEST_F(CheckpointEngineTest, NestedEngineRunsInsideAStepAndPerformOnTheSameEngineIsRefused) {
  int status = 0;
  int inner_runs = 0;
  Table inner;
  inner.Add(0x601, "inner_1", [&] { inner_runs++; });
  inner.Add(0x602, "inner_2", [&] { inner_runs++; });
  const checkpoint_step_t* inner_rows = inner.Build();
  Table outer;
  outer.Add(0x600, "outer", [&] {
    checkpoint_engine_perform(engine_, inner_rows, &status, nullptr);  // refused
    checkpoint_engine_free(engine_);                                   // refused
    checkpoint_engine_t* nested =
        checkpoint_engine_init(UNKNOWN, CHECKPOINT_ENGINE_VELK_CONVERT, 0);
    int inner_status = 0;
    checkpoint_engine_perform(nested, inner_rows, &inner_status, nullptr);
    checkpoint_engine_free(nested);
    EXPECT_EQ(checkpoint_closure_get_step_desc(engine_)->id, 0x600u);
  });
  checkpoint_engine_perform(engine_, outer.Build(), &status, nullptr);
  EXPECT_EQ(inner_runs, 2);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_engine_perform): checkpoint engine "
             "within step\n"));
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_engine_free): checkpoint engine "
             "within step\n"));
  EXPECT_TRUE(Logged("CHECKPOINT BEGIN: VELK_CONVERT:[0x0601] inner_1\n"));
  EXPECT_EQ(StepEvents(),
            (std::vector<std::string>{"BEGIN", "BEGIN", "END", "BEGIN", "END", "END"}));
  // Purpose 0 after OTA keeps OTA and logs nothing.
  EXPECT_FALSE(Logged("mixed checkpointing purposes"));
  EXPECT_EQ(Chassis()->purpose, OTA);
}

TEST_F(CheckpointEngineTest, MisuseIsLoggedAndIgnored) {
  struct Call {
    const char* fn;
    std::function<void()> call;
    const char* text;
  } calls[] = {
      {"checkpoint_engine_perform",
       [] { checkpoint_engine_perform(nullptr, nullptr, nullptr, nullptr); },
       "checkpoint engine not initialized"},
      {"checkpoint_engine_free", [] { checkpoint_engine_free(nullptr); },
       "checkpoint engine not initialized"},
      {"checkpoint_closure_terminate", [this] { checkpoint_closure_terminate(engine_); },
       "checkpoint engine not within step"},
      {"checkpoint_closure_info", [this] { checkpoint_closure_info(engine_, "x"); },
       "checkpoint engine not within step"},
      {"checkpoint_closure_is_reboot_retry",
       [this] { EXPECT_FALSE(checkpoint_closure_is_reboot_retry(engine_)); },
       "checkpoint engine not within step"},
      {"checkpoint_closure_get_step_desc",
       [] { EXPECT_EQ(checkpoint_closure_get_step_desc(nullptr), nullptr); },
       "checkpoint engine not initialized"},
  };
  for (auto& c : calls) {
    tolvar::ResetLogRingForTest();
    c.call();
    EXPECT_TRUE(Logged(std::string("CHECKPOINT_INTERNAL_ERROR(") + c.fn + "): " + c.text + "\n"))
        << c.fn;
  }
  EXPECT_TRUE(checkpoint_closure_supports_reboot_retry(engine_));  // needs no step
  checkpoint_engine_t* other = checkpoint_engine_init(RESTORE, CHECKPOINT_ENGINE_UNIT_TEST, 0);
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_engine_init): mixed checkpointing "
             "purposes (initial=OTA) (latest=RESTORE)\n"));
  checkpoint_engine_free(other);
}

// A chassis made by an engine without a purpose takes the whole first-purpose path when a
// purpose first arrives: the signed-image query, and for RESTORE the point of no return (and
// the AP nonce, already consumed here by the first attempt's NVRAM check).
TEST_F(CheckpointTest, ChassisWithoutPurposeTakesTheFirstPurposePathLater) {
  Write("capabilities.plist",
        "<plist version=\"1.0\"><dict><key>VessaSupported</key><true/></dict></plist>");
  checkpoint_engine_t* fw = checkpoint_engine_init(UNKNOWN, CHECKPOINT_ENGINE_FIRMWARE, 0);
  ASSERT_NE(fw, nullptr);
  ASSERT_NE(Chassis(), nullptr);
  EXPECT_EQ(Chassis()->purpose, UNKNOWN);
  EXPECT_FALSE(Chassis()->no_return_crossed);
  // Another engine without a purpose changes nothing.
  checkpoint_engine_t* fw2 = checkpoint_engine_init(UNKNOWN, CHECKPOINT_ENGINE_FIRMWARE, 0);
  EXPECT_FALSE(Chassis()->no_return_crossed);
  tolvar::ResetLogRingForTest();
  checkpoint_engine_t* main = checkpoint_engine_init(RESTORE, CHECKPOINT_ENGINE_MAIN, 0);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Chassis()->purpose, RESTORE);
  EXPECT_TRUE(Chassis()->nonce_clearable);
  EXPECT_TRUE(Chassis()->no_return_crossed);
  EXPECT_TRUE(Chassis()->nonce_consumed);
  EXPECT_TRUE(Logged("Vessa device: AP nonce clearable")) << Ring();
  EXPECT_FALSE(Logged("mixed checkpointing purposes"));
  // Once it has a purpose, another one is refused.
  checkpoint_engine_t* ota = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
  EXPECT_EQ(Chassis()->purpose, RESTORE);
  EXPECT_TRUE(Logged("mixed checkpointing purposes (initial=RESTORE) (latest=OTA)"));
  for (auto* e : {fw, fw2, main, ota}) checkpoint_engine_free(e);
}

TEST_F(CheckpointEngineTest, ConcurrentEnginesShareTheChassis) {
  std::vector<std::thread> threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
      int status = 0;
      Table t;
      t.Add(0x700 + i, "multi_thread_" + std::to_string(i + 1) + "_step", [&] { ran++; });
      checkpoint_engine_perform(e, t.Build(), &status, nullptr);
      checkpoint_engine_free(e);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 8);
  int begins = 0, ends = 0;
  for (auto& e : StepEvents()) {
    begins += e == "BEGIN";
    ends += e == "END";
  }
  EXPECT_EQ(begins, 8);
  EXPECT_EQ(ends, 8);
  EXPECT_EQ(Stored(kVarStepIds), "{}");
}

// The host message goes out only with a connected socket and when the host asked for it.
TEST_F(CheckpointEngineTest, HostMessageWithSocketAndRequest) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  tolvar::ResetCheckpointForTest();
  checkpoint_engine_free(engine_);
  engine_ = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, sv[0]);
  auto types = orv::yk::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(types.get(), YKSTR("CheckpointMsg"), kYkBooleanTrue);
  auto opts = orv::yk::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(opts.get(), YKSTR("SupportedMessageTypes"), types.get());
  checkpoint_engine_examine_options(opts.get());
  int status = 0;
  Table t;
  t.Add(0x1234, "hosted", [&] {
    checkpoint_closure_info(engine_, "some info");
    checkpoint_closure_warning(engine_, "a warning");
    status = 3;
  });
  checkpoint_engine_perform(engine_, t.Build(), &status, nullptr);
  uint32_t len = 0;
  ASSERT_EQ(read(sv[1], &len, 4), 4);
  len = ntohl(len);
  ASSERT_GT(len, 0u);
  ASSERT_LT(len, 65536u);
  std::vector<uint8_t> body(len);
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(sv[1], body.data() + got, len - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  auto msg = orv::yk::adopt(
      YkPropertyListCreateWithBytes(kYkAllocatorDefault, body.data(), len, 0, nullptr, nullptr));
  YkDictionaryRef d = orv::yk::as_dict(msg.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(d, "MsgType")), "CheckpointMsg");
  int64_t id = 0, result = 0;
  YkNumberGetValue(orv::yk::get_number(d, "CHECKPOINT_ID"), kYkNumberSInt64Type, &id);
  YkNumberGetValue(orv::yk::get_number(d, "CHECKPOINT_RESULT"), kYkNumberSInt64Type, &result);
  EXPECT_EQ(id, 0x1234);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(d, "CHECKPOINT_INFO")), "some info");
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(d, "CHECKPOINT_WARNING")), "a warning");
  close(sv[0]);
  close(sv[1]);
}

TEST_F(CheckpointEngineTest, NoHostMessageWithSocketZero) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto types = orv::yk::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(types.get(), YKSTR("CheckpointMsg"), kYkBooleanTrue);
  auto opts = orv::yk::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(opts.get(), YKSTR("SupportedMessageTypes"), types.get());
  checkpoint_engine_examine_options(opts.get());
  int status = 0;
  Table t;
  t.Add(1, "quiet", [] {});
  checkpoint_engine_perform(engine_, t.Build(), &status, nullptr);
  char b;
  EXPECT_EQ(recv(sv[1], &b, 1, MSG_DONTWAIT), -1);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
