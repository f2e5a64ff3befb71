// Records and the recorder: history line formats, the history queue bound, the history
// file of the engine (thread) and of the monitor (inline).
#include <sstream>
#include <string>

#include "restore/daemon/checkpoint/checkpoint_test_util.h"

namespace {

using ckpt_test::CheckpointTest;
namespace fs = std::filesystem;
using ckpt_test::Table;

// Whether a line starts with "[hh:mm:ss.ffff-GMT]{ppid>pid} CHECKPOINT ".
bool HeaderShape(const std::string& line) {
  const std::string shape = "[00:00:00.0000-GMT]{";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) {
      return false;
    }
  }
  size_t i = shape.size(), start = i;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) i++;
  if (i == start || i >= line.size() || line[i++] != '>') return false;
  start = i;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) i++;
  return i > start && line.compare(i, 13, "} CHECKPOINT ") == 0;
}

// What follows " CHECKPOINT " in a line.
std::string Body(const std::string& line) {
  size_t p = line.find(" CHECKPOINT ");
  return p == std::string::npos ? line : line.substr(p + 12);
}

TEST(CheckpointRecordTest, HistoryLineForms) {
  checkpoint_chassis_t c;
  checkpoint_init_alloc_context(&c);
  c.provider = kCheckpointProviderMonitor;
  c.purpose = OTA;
  YkErrorRef err = YkErrorCreate(kYkAllocatorDefault, YKSTR("D"), 3, nullptr);
  struct Case {
    checkpoint_event_t event;
    int kind;
    uint32_t id;
    const char* text;
    int status;
    YkErrorRef error;
    const char* body;
  } cases[] = {
      {CHECKPOINT_EVENT_BEGIN, CHECKPOINT_ENGINE_MAIN, 0x40A, "load_plugins", 0, nullptr,
       "BEGIN: MAIN:[0x040A] load_plugins"},
      {CHECKPOINT_EVENT_MONITOR, CHECKPOINT_ENGINE_MONITOR, 0x205, "region_spew_failed", -1,
       nullptr, "MONITOR:(FAILURE:-1) [0x0205] region_spew_failed"},
      {CHECKPOINT_EVENT_NOTICE, CHECKPOINT_ENGINE_INTERNAL, 0x104, "note", 0, nullptr,
       "NOTICE: note"},
      {CHECKPOINT_EVENT_FAILURE, CHECKPOINT_ENGINE_SUVEL, 1, "s", 0, nullptr,
       "FAILURE:(SUCCESS) SUVEL:[0x0001] s"},
      {CHECKPOINT_EVENT_FAILURE, 99, 2, "k", 4, err, "FAILURE:(FAILURE:4) NONE:[0x0002] k [0]"},
      {CHECKPOINT_EVENT_FINISHED_ENGINES, CHECKPOINT_ENGINE_INTERNAL, 0, "FINISHED", 0, nullptr,
       "FINISHED-ENGINES:(SUCCESS) "},
      {CHECKPOINT_EVENT_FINISHED_ENGINES, CHECKPOINT_ENGINE_INTERNAL, 0, "FINISHED", 2, nullptr,
       "FINISHED-ENGINES:(FAILURE:2) "},
  };
  for (const Case& k : cases) {
    checkpoint_chassis_t fresh;  // no step results of earlier cases
    checkpoint_init_alloc_context(&fresh);
    fresh.provider = kCheckpointProviderMonitor;
    fresh.purpose = OTA;
    checkpoint_record_s* r =
        checkpoint_record(&fresh, k.event, k.kind, 0, k.id, k.text, 0, k.status, k.error);
    ASSERT_NE(r, nullptr);
    std::string line = checkpoint_history_line(&fresh, r);
    EXPECT_EQ(Body(line), k.body);
    EXPECT_TRUE(HeaderShape(line)) << line;
    EXPECT_EQ(r->tag, 0x11000000u | ((static_cast<uint32_t>(k.event) & 0xff) << 16) | k.id);
  }
  EXPECT_STREQ(checkpoint_event_name(28), "GENERAL");
  EXPECT_STREQ(checkpoint_kind_name(22), "NONE");
  EXPECT_STREQ(checkpoint_purpose_name(4), "UNKNOWN");
  EXPECT_STREQ(checkpoint_failure_name(7), "GENERAL");
  // A finished result shows the step results unless they are empty.
  checkpoint_nvram_store_by_id_try_int(&c, kVarStepResults, 0x11070501, 0, 9);
  checkpoint_record_s* r =
      checkpoint_record(&c, CHECKPOINT_EVENT_FINISHED_ENGINES, CHECKPOINT_ENGINE_INTERNAL, 0, 0,
                        "FINISHED", 0, 9, nullptr);
  EXPECT_EQ(Body(checkpoint_history_line(&c, r)),
            "FINISHED-ENGINES:(FAILURE:9)  {0x11070501:{0:9}}");
  YkRelease(err);
}

TEST(CheckpointRecordTest, HistoryKeepsTheNewest512) {
  checkpoint_chassis_t c;
  checkpoint_init_alloc_context(&c);
  c.provider = kCheckpointProviderMonitor;
  c.purpose = QUIET;
  for (int i = 0; i < 600; i++) {
    checkpoint_record(&c, CHECKPOINT_EVENT_NOTICE, CHECKPOINT_ENGINE_INTERNAL, 0, 0x104,
                      std::to_string(i).c_str(), 0, 0, nullptr);
  }
  ASSERT_EQ(c.history.size(), 512u);
  EXPECT_EQ(c.history.front()->text, "88");
  EXPECT_EQ(c.history.back()->text, "599");
}

class CheckpointRecorderTest : public CheckpointTest {};

TEST_F(CheckpointRecorderTest, EngineFileGetsEarlierLinesNewlinesAndTheEnd) {
  checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_SUVEL, 0);
  int status = 0;
  Table before;
  before.Add(0x501, "before_path", [] {});
  checkpoint_engine_perform(e, before.Build(), &status, nullptr);
  checkpoint_engine_recorder_path("/mnt5/");  // a trailing slash gives no doubled one
  Table after;
  after.Add(0x502, "two\nlines", [] {});
  checkpoint_engine_perform(e, after.Build(), &status, nullptr);
  checkpoint_engine_free(e);
  checkpoint_engine_finished_result(0);
  tolvar::ResetCheckpointForTest();  // the recorder thread has ended
  std::string file = Read("mnt5/checkpoint/ota_patch.txt");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  EXPECT_NE(file.find("CHECKPOINT BEGIN: SUVEL:[0x0501] before_path\n"), std::string::npos);
  EXPECT_NE(file.find("CHECKPOINT BEGIN: SUVEL:[0x0502] two|lines\n"), std::string::npos);
  EXPECT_NE(file.find("CHECKPOINT FINISHED-ENGINES:(SUCCESS) \n"), std::string::npos);
  EXPECT_NE(file.find("CHECKPOINT NOTICE: NVRAM access available on initial check\n"),
            std::string::npos);
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(HeaderShape(line)) << line;
}

TEST_F(CheckpointRecorderTest, RestorePurposeWritesThePerformFile) {
  checkpoint_engine_t* e = checkpoint_engine_init(RESTORE, CHECKPOINT_ENGINE_MAIN, 0);
  checkpoint_engine_recorder_path("/mnt5");
  checkpoint_engine_free(e);
  checkpoint_engine_finished_result(1);
  tolvar::ResetCheckpointForTest();
  std::string file = Read("mnt5/checkpoint/restore_perform.txt");
  EXPECT_NE(file.find("CHECKPOINT FINISHED-ENGINES:(FAILURE:1) "), std::string::npos);
}

TEST_F(CheckpointRecorderTest, PurposeZeroNeverOpensAFile) {
  checkpoint_engine_t* e = checkpoint_engine_init(UNKNOWN, CHECKPOINT_ENGINE_FIRMWARE, 0);
  checkpoint_engine_recorder_path("/mnt5");
  checkpoint_engine_free(e);
  checkpoint_engine_finished_result(0);
  EXPECT_FALSE(fs::exists(root_ / "mnt5/checkpoint"));
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_recorder_t_file_access): not [fully] "
             "configured: providerType=2, purpose=0, path=/mnt5\n"));
}

TEST_F(CheckpointRecorderTest, RecorderPathWithoutChassis) {
  checkpoint_engine_recorder_path("/mnt5");
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_engine_recorder_path): checkpoint "
             "chassis not initialized\n"));
  checkpoint_engine_finished_result(0);
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_engine_finished_result): checkpoint "
             "chassis not initialized\n"));
}

TEST_F(CheckpointRecorderTest, MonitorFinalLineLoggedThreeTimesWrittenOnce) {
  checkpoint_monitor_init(OTA);
  checkpoint_monitor_step(0x313, "unit_test_monitor_start", 0, nullptr);
  checkpoint_monitor_recorder_path("/mnt5");
  checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_EXIT, 1);
  checkpoint_monitor_final_result();
  std::string file = Read("mnt5/checkpoint/ota_monitor.txt");
  EXPECT_NE(file.find("CHECKPOINT MONITOR: [0x0313] unit_test_monitor_start\n"), std::string::npos);
  const std::string final_line = "CHECKPOINT FINAL-MONITOR:(FAILURE:1)  [EXIT]";
  size_t at = file.find(final_line);
  ASSERT_NE(at, std::string::npos) << file;
  EXPECT_EQ(file.find(final_line, at + 1), std::string::npos);
  EXPECT_EQ(file.substr(file.size() - 1), "\n");
  std::string ring = Ring();
  int logged = 0;
  for (size_t p = ring.find(final_line); p != std::string::npos; p = ring.find(final_line, p + 1)) {
    logged++;
  }
  EXPECT_EQ(logged, 3);
  EXPECT_NE(ring.find(std::string(80, '^')), std::string::npos);
}

}  // namespace
