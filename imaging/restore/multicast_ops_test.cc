// The multicast table: its answers before the program registers one, a registered table's
// functions reached through it, and null putting the unregistered answers back.
#include "imaging/restore/multicast_ops.h"

#include <gtest/gtest.h>

#include "imaging/restore/restore.h"
#include "platform/base/errors.h"

namespace orv::blockcast {
namespace {

TEST(MulticastOps, UnregisteredAnswersAsABuildWithoutMulticast) {
  RegisterMulticastOps(nullptr);
  const MulticastOps& m = Multicast();
  BlockcastContext c{};
  bool done = true;
  uint64_t offset = 7, size = 9;
  EXPECT_EQ(m.receive_image(&c, &done), ORV_ENOTSUP);
  EXPECT_EQ(m.open_streamed_image(&c), ORV_ENOTSUP);
  EXPECT_EQ(m.close_streamed_image(&c), 0);
  EXPECT_EQ(m.close_streamed_image(nullptr), 0);
  EXPECT_EQ(m.active_copy_source(), nullptr);
  EXPECT_EQ(m.stream_filesystems(), nullptr);
  EXPECT_EQ(m.stream_partition_extent(1, &offset, &size), ORV_ENOTSUP);
  EXPECT_EQ(offset, 7u);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(m.read_server_configuration("/nowhere.plist", nullptr), ORV_ENOTSUP);
}

struct Heard {
  int calls = 0;
  uint32_t partition = 0;
};
Heard g_heard;

TEST(MulticastOps, ARegisteredTableIsReachedUntilNullPutsTheAnswersBack) {
  static const MulticastOps kDoubles = {
      [](BlockcastContext*, bool* done) {
        ++g_heard.calls;
        *done = true;
        return 0;
      },
      [](BlockcastContext*) { return ++g_heard.calls, 5; },
      [](BlockcastContext*) { return ++g_heard.calls, 6; },
      []() -> StreamCopySource* { return ++g_heard.calls, nullptr; },
      []() -> YkDictionaryRef { return ++g_heard.calls, nullptr; },
      [](uint32_t id, uint64_t* offset, uint64_t* size) {
        ++g_heard.calls;
        g_heard.partition = id;
        *offset = 64;
        *size = 128;
        return 0;
      },
      [](const std::string&, YkDictionaryRef) { return ++g_heard.calls, 1; },
  };
  g_heard = {};
  RegisterMulticastOps(&kDoubles);
  bool done = false;
  uint64_t offset = 0, size = 0;
  EXPECT_EQ(Multicast().receive_image(nullptr, &done), 0);
  EXPECT_TRUE(done);
  EXPECT_EQ(Multicast().open_streamed_image(nullptr), 5);
  EXPECT_EQ(Multicast().close_streamed_image(nullptr), 6);
  EXPECT_EQ(Multicast().active_copy_source(), nullptr);
  EXPECT_EQ(Multicast().stream_filesystems(), nullptr);
  EXPECT_EQ(Multicast().stream_partition_extent(3, &offset, &size), 0);
  EXPECT_EQ(Multicast().read_server_configuration("", nullptr), 1);
  EXPECT_EQ(g_heard.calls, 7);
  EXPECT_EQ(g_heard.partition, 3u);
  EXPECT_EQ(offset, 64u);
  EXPECT_EQ(size, 128u);
  RegisterMulticastOps(nullptr);
  EXPECT_EQ(Multicast().open_streamed_image(nullptr), ORV_ENOTSUP);
  EXPECT_EQ(g_heard.calls, 7);
}

}  // namespace
}  // namespace orv::blockcast
