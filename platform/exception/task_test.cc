/*
 * Checks the ELF reader and the process inspection against live targets: the test program's own
 * image and a forked child with paused threads. The marker function ties the two sides together,
 * since its run-time address and its name are both known here and symbolize must lead from one to
 * the other.
 */
#include "platform/exception/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/exception/elf.h"

namespace orv::task {
namespace {

// extern "C" keeps the symbol name unmangled, so the tests can compare it with a plain string.
extern "C" __attribute__((noinline)) void orv_task_test_marker() { asm volatile(""); }

TEST(Elf, OwnImageHasBuildIdAndSymbols) {
  elf::Info info;
  ASSERT_TRUE(elf::read_file("/proc/self/exe", &info, true));
  EXPECT_GE(info.build_id.size(), 16u);
  EXPECT_FALSE(info.symbols.empty());
  std::vector<Image> images;
  ASSERT_EQ(list_images(getpid(), &images), 0);
  // The address is the function's first byte, so is_return must be false; with true the lookup
  // would fall one byte before it.
  Symbolized s = symbolize(images, reinterpret_cast<uint64_t>(&orv_task_test_marker), false);
  ASSERT_TRUE(s.image);
  EXPECT_EQ(s.symbol, "orv_task_test_marker");
  EXPECT_EQ(s.symbol_start, reinterpret_cast<uint64_t>(&orv_task_test_marker));
  EXPECT_TRUE(s.image->has_uuid);
  EXPECT_EQ(memcmp(s.image->uuid, info.build_id.data(), 16), 0);
}

TEST(Elf, TruncatedAndDamagedImagesAreRefusedOrReadSafely) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(all.size(), 4096u);
  // 63 and 64 lie on either side of the size of a 64-bit ELF header. The result of parse is not
  // checked, only that it stays within the buffer.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{63}, size_t{64}, size_t{4096}, all.size() / 2}) {
    // An exact-size copy: ASan reports any read past it.
    std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<long>(cut));
    elf::Info info;
    elf::parse(part.data(), part.size(), &info, true);
  }
  std::vector<uint8_t> bad = all;
  // Section header offset far away, and huge entry counts.
  uint64_t off = ~0ull >> 1;
  // Byte 40 of a 64-bit ELF header is e_shoff, the offset of the section headers. The image is
  // expected to parse still, but without symbols.
  memcpy(bad.data() + 40, &off, 8);
  elf::Info info;
  EXPECT_TRUE(elf::parse(bad.data(), bad.size(), &info, true));
  EXPECT_TRUE(info.symbols.empty());
}

// Several threads symbolizing in the same images at once (as five crash reports do): the
// symbols one thread uses stay alive while others fill the cache.
TEST(Task, ConcurrentSymbolizationKeepsSymbolsAlive) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::vector<Image> images;
        list_images(getpid(), &images);
        Symbolized s = symbolize(images, reinterpret_cast<uint64_t>(&orv_task_test_marker), false);
        if (s.symbol == "orv_task_test_marker") ++found;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 20 rounds: a single failed lookup shows in the count.
  EXPECT_EQ(found.load(), 160);
}

TEST(Task, LiveSampleStopsThreadsBrieflyAndLeavesTheProcessRunning) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 3; ++i) {
      pthread_t t;
      pthread_create(
          &t, nullptr,
          [](void*) -> void* {
            prctl(PR_SET_NAME, "sampled");
            for (;;) pause();
          },
          nullptr);
    }
    // Gives the threads time to set their names and reach pause before the byte on the pipe lets
    // the parent start sampling.
    usleep(50000);
    (void)!write(fds[1], "x", 1);
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  std::vector<ThreadSample> samples;
  ASSERT_EQ(sample_live(child, &samples), 0);
  // The main thread and the three it started.
  ASSERT_EQ(samples.size(), 4u);
  std::vector<Mapping> maps;
  read_maps(child, &maps);
  for (const auto& s : samples) {
    EXPECT_TRUE(s.regs.valid);
    // The threads run again by now, but all sit in pause, so their stacks still match the sampled
    // registers. Two entries mean the pc and at least one return address found on the stack.
    EXPECT_GE(walk_stack(child, s.regs, maps).size(), 2u) << s.thread.tid;
  }
  EXPECT_EQ(samples[1].thread.name, "sampled");
  int st;
  EXPECT_EQ(waitpid(child, &st, WNOHANG), 0);  // still running
  kill(child, SIGKILL);
  waitpid(child, &st, 0);
}

}  // namespace
}  // namespace orv::task
