#include "platform/runloop/runloop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace {

struct Counter {
  int hits = 0;
  int stop_at = 0;
  OrvRunLoopSourceRef self = nullptr;
};

void count_and_stop(void* info) {
  Counter* c = static_cast<Counter*>(info);
  if (++c->hits == c->stop_at) OrvRunLoopStop(OrvRunLoopGetCurrent());
}

void remove_self(void* info) {
  Counter* c = static_cast<Counter*>(info);
  ++c->hits;
  OrvRunLoopRemoveSource(OrvRunLoopGetCurrent(), c->self);
}

TEST(RunLoop, TimersRunUntilStoppedAndModesAreSeparate) {
  OrvRunLoopRef loop = OrvRunLoopGetCurrent();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(OrvRunLoopRunInMode("empty", 1, false), kOrvRunLoopRunFinished);
  Counter c{0, 3};
  OrvRunLoopSourceRef t =
      OrvRunLoopAddTimer(loop, 0.001, count_and_stop, &c, kOrvRunLoopDefaultMode);
  Counter other;
  OrvRunLoopAddTimer(loop, 0.001, count_and_stop, &other, "private");
  OrvRunLoopRun();
  EXPECT_EQ(c.hits, 3);
  EXPECT_EQ(other.hits, 0);  // another mode's source is not served
  EXPECT_EQ(OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 0.01, true), kOrvRunLoopRunHandledSource);
  OrvRunLoopRemoveSource(loop, t);
  EXPECT_EQ(OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 0.01, false), kOrvRunLoopRunFinished);
  EXPECT_EQ(OrvRunLoopRunInMode("private", 0.005, false), kOrvRunLoopRunTimedOut);
  EXPECT_GT(other.hits, 0);
}

TEST(RunLoop, DescriptorSourcesAndStopsFromOtherThreadsAndSignals) {
  OrvRunLoopRef loop = OrvRunLoopGetCurrent();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Counter c;
  c.self = OrvRunLoopAddFileDescriptor(loop, p[0], remove_self, &c, kOrvRunLoopDefaultMode);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 5, true), kOrvRunLoopRunHandledSource);
  EXPECT_EQ(c.hits, 1);
  // The source removed itself: nothing is left to run.
  EXPECT_EQ(OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 0.01, false), kOrvRunLoopRunFinished);

  Counter idle;
  OrvRunLoopSourceRef fd_source =
      OrvRunLoopAddFileDescriptor(loop, p[0], count_and_stop, &idle, kOrvRunLoopDefaultMode);
  std::thread stopper([loop] {
    usleep(20000);
    OrvRunLoopStop(loop);
  });
  EXPECT_EQ(OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 60, false), kOrvRunLoopRunStopped);
  stopper.join();
  // A stop from a signal handler (async-signal-safe) ends the run.
  static OrvRunLoopRef s_loop;
  s_loop = loop;
  signal(SIGALRM, [](int) { OrvRunLoopStop(s_loop); });
  ualarm(20000, 0);
  EXPECT_EQ(OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 60, false), kOrvRunLoopRunStopped);
  signal(SIGALRM, SIG_DFL);
  OrvRunLoopRemoveSource(loop, fd_source);
  close(p[0]);
  close(p[1]);
}

}  // namespace
