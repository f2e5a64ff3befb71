// The local notification centre: matching by name and object, delivery on the posting
// thread before the post returns, and removal during a post.
#include "platform/notify/notification_center.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace {

// One observer's log. Its address is what gets registered, so a Seen must stay alive for as long
// as the centre may still call it.
struct Seen {
  std::vector<std::string> calls;
  std::thread::id thread;
  bool remove_self = false;
};

void record(YkNotificationCenterRef center, void* observer, YkStringRef name, const void*,
            YkDictionaryRef info) {
  auto* s = static_cast<Seen*>(observer);
  std::string text = orv::yk::utf8(name);
  // With a dictionary the entry carries its count, as in "progress:1"; without one it is the bare
  // name, so the expected lists below also show which posts passed info.
  if (info) text += ":" + std::to_string(YkDictionaryGetCount(info));
  s->calls.push_back(text);
  s->thread = std::this_thread::get_id();
  // Removal happens inside the delivery and after the call is logged, so a self-removing observer
  // still leaves one entry.
  if (s->remove_self) YkNotificationCenterRemoveEveryObserver(center, s);
}

TEST(NotificationCenter, MatchesNameAndObjectAndDeliversBeforeReturning) {
  YkNotificationCenterRef c = YkNotificationCenterGetLocalCenter();
  ASSERT_EQ(c, YkNotificationCenterGetLocalCenter());
  // Both hold 0, so nothing but their addresses can tell the two posting objects apart.
  int handle_a = 0, handle_b = 0;
  Seen by_object, any_object, every_name;
  YkNotificationCenterAddObserver(c, &by_object, record, YKSTR("progress"), &handle_a, 4);
  YkNotificationCenterAddObserver(c, &any_object, record, YKSTR("progress"), nullptr, 4);
  YkNotificationCenterAddObserver(c, &every_name, record, nullptr, nullptr, 4);
  auto info = orv::yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(info.get(), YKSTR("k"), YKSTR("v"));
  // Posting from a second thread tells delivery on the posting thread apart from delivery on the
  // main one. The join orders its log entries before the posts that follow.
  std::thread([&] {
    YkNotificationCenterPostNotification(c, YKSTR("progress"), &handle_a, info.get(), true);
    // Delivered before the post returned, on this thread.
    EXPECT_EQ(by_object.calls.size(), 1u);
    EXPECT_EQ(by_object.thread, std::this_thread::get_id());
  }).join();
  YkNotificationCenterPostNotification(c, YKSTR("progress"), &handle_b, nullptr, true);
  // This name fails the filter of by_object and any_object, so every_name, registered with a null
  // name, is alone in reaching three entries.
  YkNotificationCenterPostNotification(c, YKSTR("other"), &handle_a, nullptr, true);
  EXPECT_EQ(by_object.calls, (std::vector<std::string>{"progress:1"}));
  EXPECT_EQ(any_object.calls, (std::vector<std::string>{"progress:1", "progress"}));
  EXPECT_EQ(every_name.calls, (std::vector<std::string>{"progress:1", "progress", "other"}));
  // The centre is shared with the next test while the observers are locals of this one, so leaving
  // them registered would let a later post call into dead stack memory.
  for (Seen* s : {&by_object, &any_object, &every_name})
    YkNotificationCenterRemoveEveryObserver(c, s);
  YkNotificationCenterPostNotification(c, YKSTR("progress"), &handle_a, nullptr, true);
  EXPECT_EQ(every_name.calls.size(), 3u);
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalledAgain) {
  YkNotificationCenterRef c = YkNotificationCenterGetLocalCenter();
  Seen first, second;
  first.remove_self = true;
  second.remove_self = true;
  YkNotificationCenterAddObserver(c, &first, record, YKSTR("n"), nullptr, 4);
  YkNotificationCenterAddObserver(c, &first, record, YKSTR("n"), nullptr, 4);
  YkNotificationCenterAddObserver(c, &second, record, YKSTR("n"), nullptr, 4);
  YkNotificationCenterPostNotification(c, YKSTR("n"), nullptr, nullptr, true);
  // first's second registration went with its first call.
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(second.calls.size(), 1u);
  // Both observers removed themselves during the first post, so this one must leave the total at
  // 2.
  YkNotificationCenterPostNotification(c, YKSTR("n"), nullptr, nullptr, true);
  EXPECT_EQ(first.calls.size() + second.calls.size(), 2u);
}

}  // namespace
