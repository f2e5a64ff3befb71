#include "restore/daemon/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t r;
  while ((r = read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(r));
  return s;
}

std::string Ring() {
  char* p = tolvar_copy_log_buffer();
  if (p == nullptr) return "<none>";
  std::string s(p);
  free(p);
  return s;
}

class TolvarLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tolvar_set_syslog_flush_msgs(false);
    tolvar_log_set_buffermsgs(true);
    tolvar::ResetLogRingForTest();
  }
};

TEST_F(TolvarLogTest, EmptyRingGivesNothing) { EXPECT_EQ(Ring(), "<none>"); }

TEST_F(TolvarLogTest, RingKeepsTheMostRecentBytes) {
  std::string line(1000, 'x');
  for (int i = 0; i < 1100; i++) {
    line[0] = static_cast<char>('a' + i % 26);
    tolvar_log_msg_noecho("%s", line.c_str());
  }
  tolvar_log_msg_noecho("END");
  std::string r = Ring();
  ASSERT_EQ(r.size(), tolvar::kLogRingSize - 1);
  EXPECT_EQ(r.substr(r.size() - 3), "END");
}

TEST_F(TolvarLogTest, LongLineEntersRingTruncatedButDescriptorWhole) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  ASSERT_EQ(tolvar_add_log_fd(p[1]), 0);
  std::string big(5000, 'q');
  tolvar_log_msg_noecho("%s", big.c_str());
  EXPECT_EQ(Ring(), std::string(4095, 'q'));
  EXPECT_EQ(ReadAll(p[0]), big);
  EXPECT_EQ(tolvar_remove_log_fd(p[1]), 0);
  close(p[0]);
}

TEST_F(TolvarLogTest, LateDescriptorGetsBacklogFirst) {
  tolvar_log_msg_noecho("one %d\n", 1);
  tolvar_log_msg_noecho("two\n");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  ASSERT_EQ(tolvar_add_log_fd(p[1]), 0);
  tolvar_log_msg_noecho("three\n");
  EXPECT_EQ(ReadAll(p[0]), "one 1\ntwo\nthree\n");
  EXPECT_EQ(tolvar_remove_log_fd(p[1]), 0);
  close(p[0]);
}

TEST_F(TolvarLogTest, BufferOffKeepsOldContents) {
  tolvar_log_msg_noecho("old\n");
  tolvar_log_set_buffermsgs(false);
  tolvar_log_msg_noecho("new\n");
  tolvar_log_set_buffermsgs(true);
  EXPECT_EQ(Ring(), "old\n");
}

TEST_F(TolvarLogTest, FailingDescriptorIsDropped) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // writes now fail with a broken pipe
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(tolvar_add_log_fd(p[1]), 0);
  tolvar_log_msg_noecho("x\n");
  // Already removed and closed by the failed write.
  EXPECT_NE(tolvar_remove_log_fd(p[1]), 0);
}

TEST_F(TolvarLogTest, LogLineAddsNewline) {
  tolvar_log_line("recv(%d) failed", 3);
  EXPECT_EQ(Ring(), "recv(3) failed\n");
}

}  // namespace
