/*
 * Exercises check-in, look-up and framed messages over real Unix sockets, with one process playing
 * both service and client. A test checks a name in and connects to it by the same name; no second
 * thread is needed, because a connection waits in the listening socket's queue until it is
 * accepted. Closing a listener without orv_service_check_out leaves its path behind, which is how
 * the tests get a stale socket. The hand-over test plants a descriptor and the LISTEN_* variables
 * instead.
 */
#include "platform/service/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/errors.h"
#include "platform/base/testing/temp_root.h"

namespace orv::service {
namespace {

class Service : public orv::testing::TempRootTest {};

yk::Ref<YkDictionaryRef> dict_with(const char* key, const char* value) {
  auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(d, yk::str(key).get(), yk::str(value).get());
  return yk::retain(static_cast<YkDictionaryRef>(d.get()));
}

TEST_F(Service, MessagesCarryTheKernelsPeerCredentials) {
  int l = -1;
  ASSERT_EQ(orv_service_check_in("com.test.svc", &l), ORV_OK);
  int c = -1;
  ASSERT_EQ(orv_service_connect("com.test.svc", &c), ORV_OK);
  int s = -1;
  Peer p;
  ASSERT_EQ(accept_peer(l, &s, &p), ORV_OK);
  // Both ends belong to this process, so the kernel reports the test's own ids.
  EXPECT_EQ(p.pid, getpid());
  EXPECT_EQ(p.uid, getuid());
  ASSERT_EQ(send_message(c, dict_with("operation", "x")), ORV_OK);
  yk::Ref<YkDictionaryRef> m;
  ASSERT_EQ(receive_message(s, &m, 1000), ORV_OK);
  EXPECT_EQ(yk::utf8(yk::get_string(m, "operation")), "x");
  // A packet whose length word disagrees is refused; the next good one still arrives.
  const uint8_t bad[] = {0, 0, 0, 9, 'b', 'p'};
  // The length word says 9, but the packet has 6 bytes, 2 of them after the word, so neither count
  // matches.
  ASSERT_EQ(send(c, bad, sizeof bad, 0), static_cast<ssize_t>(sizeof bad));
  EXPECT_EQ(receive_message(s, &m, 1000), ORV_EBADMSG);
  ASSERT_EQ(send_message(c, dict_with("k", "v")), ORV_OK);
  EXPECT_EQ(receive_message(s, &m, 1000), ORV_OK);
  EXPECT_EQ(receive_message(s, &m, 10), ORV_ETIMEDOUT);
  // Nothing is queued now, so the closed peer shows as a reset, where the open but silent one gave
  // the timeout.
  close(c);
  EXPECT_EQ(receive_message(s, &m, 1000), ORV_ECONNRESET);
  // A second check-in while the first one listens is refused.
  int l2 = -1;
  EXPECT_EQ(orv_service_check_in("com.test.svc", &l2), ORV_EADDRINUSE);
  close(s);
  close(l);
  // The stale socket is replaced.
  EXPECT_EQ(orv_service_check_in("com.test.svc", &l2), ORV_OK);
  close(l2);
}

// A byte-stream service: a live one of either type is never replaced by the other's
// check-in; a stale one is.
TEST_F(Service, StreamServicesKeepTheirTypeAndLiveSocketsOfTheOtherType) {
  int l = -1;
  ASSERT_EQ(orv_service_check_in("com.test.stream", &l, SOCK_STREAM), ORV_OK);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(getsockopt(l, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  int other = -1;
  // On Linux a connect to a live Unix socket of another type fails too (EPROTOTYPE), so a failed
  // connect alone does not prove a socket stale.
  EXPECT_EQ(orv_service_check_in("com.test.stream", &other), ORV_EADDRINUSE);
  int seq = -1;
  ASSERT_EQ(orv_service_check_in("com.test.seq", &seq), ORV_OK);
  EXPECT_EQ(orv_service_check_in("com.test.seq", &other, SOCK_STREAM), ORV_EADDRINUSE);
  // The live one still answers.
  int c = -1;
  EXPECT_EQ(orv_service_connect("com.test.seq", &c), ORV_OK);
  close(c);
  close(seq);
  close(l);
  EXPECT_EQ(orv_service_check_in("com.test.seq", &other, SOCK_STREAM), ORV_OK);
  close(other);
  EXPECT_EQ(orv_service_check_in("com.test.bad", &other, SOCK_DGRAM), ORV_EINVAL);
}

TEST_F(Service, NamesStayInsideTheServiceDirectoryAndFilesAreNeverReplaced) {
  int fd;
  // The '/' is what rules this name out; dots are allowed characters.
  EXPECT_EQ(orv_service_check_in("../etc", &fd), ORV_EINVAL);
  EXPECT_EQ(orv_service_check_in("a/b", &fd), ORV_EINVAL);
  std::filesystem::create_directories(host("/var/run/services"));
  write("/var/run/services/com.file", "keep");
  EXPECT_EQ(orv_service_check_in("com.file", &fd), ORV_EEXIST);
  EXPECT_EQ(read("/var/run/services/com.file"), "keep");
}

TEST_F(Service, HandedOverSocketsAreTakenByName) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  // Descriptor 4 may be in use, even by the pair just made, so it is saved and put back at the
  // end; -1 means it was free.
  int saved = dup(4);
  ASSERT_EQ(dup2(sv[0], 4), 4);
  setenv("LISTEN_FDS", "2", 1);
  // Names count from descriptor 3: "other" is 3 and "com.test.named" is 4.
  setenv("LISTEN_FDNAMES", "other:com.test.named", 1);
  unsetenv("LISTEN_PID");
  int fd = -1;
  EXPECT_EQ(orv_service_check_in("com.test.named", &fd), ORV_OK);
  EXPECT_EQ(fd, 4);
  // The environment is shared by the whole process, so a later check-in would see these variables.
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (saved >= 0) {
    dup2(saved, 4);
    close(saved);
  } else {
    close(4);
  }
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace orv::service
