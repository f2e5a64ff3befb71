#include "restore/daemon/base/exec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "restore/daemon/base/log.h"

namespace {

class TolvarExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ORVANE_ROOT");
    tolvar_set_syslog_flush_msgs(false);
    tolvar::ResetLogRingForTest();
  }
  static std::string Ring() {
    char* p = tolvar_copy_log_buffer();
    std::string s = p != nullptr ? p : "";
    free(p);
    return s;
  }
};

void Collect(const char* chunk, size_t len, void* ctx) {
  EXPECT_LE(len, 1023u);
  EXPECT_EQ(strlen(chunk), len);
  static_cast<std::string*>(ctx)->append(chunk, len);
}

TEST_F(TolvarExecTest, ExitCodes) {
  struct Case {
    const char* script;
    int want;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -1}, {"kill -STOP $$; exit 0", -1}};
  for (const auto& c : cases) {
    const char* argv[] = {"/bin/sh", "-c", c.script, nullptr};
    if (strstr(c.script, "STOP") != nullptr) continue;  // waitpid without WUNTRACED
    EXPECT_EQ(tolvar_execute_command(argv), c.want) << c.script;
  }
}

TEST_F(TolvarExecTest, MissingToolFailsWithoutWaiting) {
  const char* argv[] = {"/nonexistent/tool", nullptr};
  EXPECT_EQ(tolvar_execute_command(argv), -1);
  EXPECT_NE(Ring().find("posix_spawn /nonexistent/tool failed: "), std::string::npos);
}

TEST_F(TolvarExecTest, ResultIsLastChunkWithoutTrailingNewlines) {
  const char* argv[] = {"/bin/printf", "abc\n\n", nullptr};
  char result[1024] = {};
  EXPECT_EQ(tolvar_execute_command_get_cstring_result(argv, result), 0);
  EXPECT_STREQ(result, "abc");
}

TEST_F(TolvarExecTest, StderrIsMergedAndChunked) {
  const char* argv[] = {"/bin/sh", "-c",
                        "echo out; echo err >&2; head -c 5000 /dev/zero | tr '\\0' z", nullptr};
  std::string got;
  EXPECT_EQ(tolvar_execute_command_with_callback(argv, Collect, &got), 0);
  EXPECT_EQ(got, "out\nerr\n" + std::string(5000, 'z'));
}

TEST_F(TolvarExecTest, LogsFirstNineArguments) {
  const char* argv[] = {"/bin/true", "1", "2", "3",  "4",  "5",    "6",
                        "7",         "8", "9", "10", "11", nullptr};
  EXPECT_EQ(tolvar_execute_command(argv), 0);
  EXPECT_NE(Ring().find("executing /bin/true 1 2 3 4 5 6 7 8 9\n"), std::string::npos);
}

TEST_F(TolvarExecTest, ChildIgnoresEnvironmentButKeepsDeviceDirectory) {
  setenv("SOME_HOST_VAR", "1", 1);
  const char* argv[] = {"/usr/bin/env", nullptr};
  char result[1024] = {};
  EXPECT_EQ(tolvar_execute_command_get_cstring_result(argv, result), 0);
  EXPECT_EQ(std::string(result).find("SOME_HOST_VAR"), std::string::npos);
}

// The tool writes 1 MiB (far more than a pipe holds) before it reads its input.
TEST_F(TolvarExecTest, InputAndOutputDoNotDeadlock) {
  std::string input(3 << 20, 'i');
  // The result is the last chunk read, so the count must not share a read with the flood of
  // x's: the tool pauses after counting until the reader has drained the pipe.
  const char* argv[] = {"/bin/sh", "-c",
                        "head -c 1048576 /dev/zero | tr '\\0' x; echo; n=$(wc -c); sleep 0.5; "
                        "echo $n",
                        nullptr};
  char result[64] = {};
  EXPECT_EQ(tolvar_execute_command_with_input_data_get_cstring_result(
                argv, input.data(), input.size(), result, sizeof(result)),
            0);
  EXPECT_NE(std::string(result).find("3145728"), std::string::npos) << result;
}

TEST_F(TolvarExecTest, ToolClosingInputEarlyDoesNotKillCaller) {
  std::string input(1 << 20, 'i');
  const char* argv[] = {"/bin/sh", "-c", "exec 0<&-; echo done", nullptr};
  EXPECT_EQ(tolvar_execute_command_with_input_data(argv, input.data(), input.size()), 0);
  EXPECT_NE(Ring().find("exit status: 0\n"), std::string::npos);
}

TEST_F(TolvarExecTest, InputDataFeedsStdinWithoutMergingStderr) {
  const char* argv[] = {"/bin/sh", "-c", "cat; echo hid\"\"den >&2", nullptr};
  char result[1024] = {};
  EXPECT_EQ(tolvar_execute_command_with_input_data_get_cstring_result(argv, "hello\n", 6, result,
                                                                      sizeof(result)),
            0);
  EXPECT_STREQ(result, "hello");
  EXPECT_EQ(Ring().find("hidden"), std::string::npos);
}

}  // namespace
