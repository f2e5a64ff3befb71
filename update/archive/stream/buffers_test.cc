// MemBuffer, transmitThroughMemBuffer, SharedBuffer between real threads, BlobBuffer,
// Semaphore and the default thread count.
#include "update/archive/stream/buffers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/in_child.h"

namespace {

// A scripted byte source. pos survives between calls, so successive reads continue where the last
// one stopped, and piece caps a single read so that a test can force short ones.
struct Src {
  std::vector<uint8_t> data;
  size_t pos = 0;
  size_t piece = SIZE_MAX;
};
int64_t src_read(void* o, void* buf, uint64_t n) {
  Src* s = static_cast<Src*>(o);
  // With data used up the minimum is 0, which is how this source reports its end. Copying is
  // skipped then, while pos stays where it is.
  size_t k = std::min<size_t>({static_cast<size_t>(n), s->piece, s->data.size() - s->pos});
  if (k) memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<int64_t>(k);
}
// Collects what is written and counts zero-length writes as end calls. The default of -2 in fixed
// lies outside the range that sink_write treats as an override.
struct Sink {
  std::vector<uint8_t> data;
  int end_calls = 0;
  int64_t fixed = -2;  // when >= -1, returned for every call
};
int64_t sink_write(void* o, const void* b, uint64_t n) {
  Sink* s = static_cast<Sink*>(o);
  // An override returns before anything is stored or counted, so a sink with fixed set keeps empty
  // data and zero end_calls whatever it is sent.
  if (s->fixed >= -1) return s->fixed;
  if (n == 0) ++s->end_calls;
  const uint8_t* p = static_cast<const uint8_t*>(b);
  if (n) s->data.insert(s->data.end(), p, p + n);
  return static_cast<int64_t>(n);
}

std::vector<uint8_t> bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // Gives 1, 14, 27 and so on, wrapping at 256. As 13 is odd, values repeat only every 256 bytes,
  // so a shift or swap smaller than that shows up in a comparison.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
  return v;
}

TEST(MemBuffer, CompactsBeforeFilling) {
  MemBuffer* b = createMemBuffer(16);
  Src s{bytes(40)};
  EXPECT_EQ(fillMemBuffer(b, 10, src_read, &s), 10);
  // The return value is what remains: 10 held minus 4 dropped from the front.
  EXPECT_EQ(decreaseMemBufferSize(b, 4), 6);
  // The 4 bytes dropped at the front count as free space again: 16 - 6 = 10.
  EXPECT_EQ(getMemBufferFreeSize(b), 10u);
  // A fill returns the total now held, not the bytes just read. The request for 100 is cut to the
  // 10 free bytes, giving 6 + 10 = 16.
  EXPECT_EQ(fillMemBuffer(b, 100, src_read, &s), 16);
  // The buffer now holds source bytes 4 to 19 in one run, so the 6 kept bytes must have stayed in
  // order ahead of the 10 new ones.
  EXPECT_EQ(memcmp(getMemBufferDataPtr(b), s.data.data() + 4, 16), 0);
  ::testing::internal::CaptureStderr();
  // One byte more than is held, or than is free on the next line, is refused. The contents stay
  // untouched, as the later decrease by exactly 16 shows.
  EXPECT_EQ(decreaseMemBufferSize(b, 17), -1);
  EXPECT_EQ(increaseMemBufferSize(b, 1), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Decrease size of MemBuffer is too large"), std::string::npos);
  EXPECT_NE(err.find("Increase size of MemBuffer is too large"), std::string::npos);
  EXPECT_EQ(decreaseMemBufferSize(b, 16), 0);
  EXPECT_EQ(getMemBufferDataPtr(b), getMemBufferFreePtr(b));
  EXPECT_EQ(updateMemBufferCapacity(b, 8), 16);  // never shrinks
  destroyMemBuffer(b);
  destroyMemBuffer(nullptr);
  // Capacity 0 yields a real object, not null. MissingProceduresAndFailures relies on this to
  // reach the error for an unallocated buffer.
  b = createMemBuffer(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(getMemBufferCapacity(b), 0u);
  destroyMemBuffer(b);
}

TEST(MemBuffer, FlushFailsOnAWriterThatTakesNothing) {
  MemBuffer* b = createMemBuffer(16);
  Src s{bytes(16)};
  fillMemBuffer(b, 16, src_read, &s);
  Sink k;
  // The sink now claims to have taken 0 bytes on each call, which a flush must report as failure
  // instead of retrying forever.
  k.fixed = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(flushMemBuffer(b, 16, sink_write, &k), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("write proc returned 0"),
            std::string::npos);
  Sink ok;
  // The failed flush dropped nothing: 16 bytes were still held, so writing 5 leaves 11, and that
  // remainder is the return value.
  EXPECT_EQ(flushMemBuffer(b, 5, sink_write, &ok), 11);
  EXPECT_EQ(ok.data.size(), 5u);
  destroyMemBuffer(b);
}

TEST(Transmit, EndOfStreamRules) {
  // rows: input size, count, expected result, expected end calls
  const struct {
    size_t input;
    uint64_t count;
    int64_t result;
    int ends;
  } rows[] = {
      {100, UINT64_MAX, 100, 1},  // until the end: exactly one end call
      {0, UINT64_MAX, 0, 1},
      {100, 100, 100, 0},  // an exact count the input satisfies: no end call
      {100, 40, 40, 0},
      {100, 250, 100, 1},  // more than the input: the end call, the shorter total
      {100, 0, 0, 0},
  };
  for (const auto& r : rows) {
    // Seven bytes of buffer against 100 of input means that a passing row has carried its data
    // through many refills, with partial ones at the end.
    MemBuffer* b = createMemBuffer(7);
    Src s{bytes(r.input), 0, 13};
    Sink k;
    EXPECT_EQ(transmitThroughMemBuffer(b, r.count, src_read, &s, sink_write, &k), r.result)
        << r.input << " " << r.count;
    EXPECT_EQ(k.end_calls, r.ends) << r.input << " " << r.count;
    EXPECT_EQ(k.data.size(), static_cast<size_t>(r.result));
    if (!k.data.empty()) {
      EXPECT_EQ(memcmp(k.data.data(), s.data.data(), k.data.size()), 0);
    }
    destroyMemBuffer(b);
  }
}

TEST(Transmit, MissingProceduresAndFailures) {
  MemBuffer* b = createMemBuffer(64);
  Src s{bytes(1000)};
  // Without a writer the input is still read to its end and counted, but goes nowhere.
  EXPECT_EQ(transmitThroughMemBuffer(b, UINT64_MAX, src_read, &s, nullptr, nullptr), 1000);
  Sink k;
  // Without a reader the data is zeros. Such a source has no end of its own, so the count alone
  // stops the transfer.
  EXPECT_EQ(transmitThroughMemBuffer(b, 300, nullptr, nullptr, sink_write, &k), 300);
  EXPECT_EQ(k.data, std::vector<uint8_t>(300, 0));
  EXPECT_EQ(transmitThroughMemBuffer(b, 77, nullptr, nullptr, nullptr, nullptr), 77);
  Src s2{bytes(1000)};
  Sink shorty;
  // Each write reports 1 byte taken, less than the chunk offered, which has to end the transfer
  // with an error and not a retry of the rest.
  shorty.fixed = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(transmitThroughMemBuffer(b, UINT64_MAX, src_read, &s2, sink_write, &shorty), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("truncated write"), std::string::npos);
  MemBuffer* empty = createMemBuffer(0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(transmitThroughMemBuffer(empty, 10, src_read, &s2, sink_write, &k), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("MemBuffer is not allocated"),
            std::string::npos);
  destroyMemBuffer(empty);
  destroyMemBuffer(b);
}

// With room for one byte, the 777-byte writes and 1000-byte reads have to hand over to each other
// again and again. A lost wakeup would hang, so the work runs in a child process with a time
// limit.
TEST(SharedBuffer, CapacityOneBetweenTwoThreads) {
  ASSERT_TRUE(orv::testing::finishes_in_child(
      [] {
        SharedBuffer* b = createSharedBuffer(1);
        const std::vector<uint8_t> in = bytes(20000);
        std::thread w([&] {
          for (size_t off = 0; off < in.size(); off += 777)
            SharedBufferWrite(b, in.data() + off, std::min<size_t>(777, in.size() - off));
          // The zero-length write marks the end of the data. Without it the reader would keep
          // waiting once the 20000 bytes are through.
          SharedBufferWrite(b, nullptr, 0);
        });
        // Larger than the input because each read may store up to 1000 bytes past got, even when
        // got is already 20000.
        std::vector<uint8_t> out(30000);
        size_t got = 0;
        int64_t r;
        while ((r = SharedBufferRead(b, out.data() + got, 1000)) > 0) got += r;
        w.join();
        out.resize(got);
        destroySharedBuffer(b);
        // The read loop stops on 0 and on -1 alike, so r is checked to tell a proper end from a
        // failure.
        return out == in && r == 0 ? 0 : 1;
      },
      std::chrono::seconds(60)));
}

TEST(SharedBuffer, EndRules) {
  ASSERT_TRUE(orv::testing::finishes_in_child(
      [] {
        SharedBuffer* b = createSharedBuffer(64);
        const std::vector<uint8_t> in = bytes(30);
        int64_t w1 = 0, w2 = 0, w3 = 0, w4 = 0;
        std::string err;
        std::thread w([&] {
          // The 30 bytes fit in the capacity of 64, so this write can finish whether or not the
          // reader has started.
          w1 = SharedBufferWrite(b, in.data(), 30);
          w2 = SharedBufferWrite(b, nullptr, 0);
          w3 = SharedBufferWrite(b, nullptr, 0);
          ::testing::internal::CaptureStderr();
          // Once the end is marked, a repeated end is accepted with 0, but a write that carries
          // data must fail.
          w4 = SharedBufferWrite(b, in.data(), 1);
          err = ::testing::internal::GetCapturedStderr();
        });
        uint8_t out[100];
        // A read waits for its full count unless the end is marked, so asking for 100 returns the
        // 30 bytes there are, and later reads return 0 each time.
        const int64_t r1 = SharedBufferRead(b, out, 100);
        const int64_t r2 = SharedBufferRead(b, out, 100);
        w.join();
        const int64_t r3 = SharedBufferRead(b, out, 100);
        destroySharedBuffer(b);
        const bool ok = w1 == 30 && w2 == 0 && w3 == 0 && w4 == -1 &&
                        err.find("receiving extra bytes after EOF") != std::string::npos &&
                        r1 == 30 && memcmp(out, in.data(), 30) == 0 && r2 == 0 && r3 == 0;
        return ok ? 0 : 1;
      },
      std::chrono::seconds(30)));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(createSharedBuffer(0), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("capacity 0"), std::string::npos);
}

TEST(SharedBuffer, AFailedProducerOrAClosedConsumerNeverLeavesTheOtherWaiting) {
  ASSERT_TRUE(orv::testing::finishes_in_child(
      [] {
        // The reader waits for more than there is; the producer fails: the reader gets the
        // bytes made, then -1.
        SharedBuffer* b = createSharedBuffer(8);
        std::thread p([&] {
          SharedBufferWrite(b, "abc", 3);
          // The pause makes it likely that the reader already holds "abc" and is asleep waiting
          // for the other 97 bytes when the failure arrives.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          SharedBufferFail(b);
        });
        uint8_t out[100];
        const int64_t r1 = SharedBufferRead(b, out, 100);
        const int64_t r2 = SharedBufferRead(b, out, 100);
        p.join();
        destroySharedBuffer(b);
        // The writer faces a full ring; the consumer closes.
        SharedBuffer* c = createSharedBuffer(4);
        std::thread q([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          SharedBufferClose(c);
        });
        // Only 4 of the 10 bytes fit, so the writer blocks until the close wakes it. The result is
        // then -1, not a partial count.
        const int64_t w1 = SharedBufferWrite(c, "0123456789", 10);
        const int64_t w2 = SharedBufferWrite(c, "0", 1);
        // Marking the end still succeeds after the consumer has closed, unlike a write with data.
        const int64_t w3 = SharedBufferWrite(c, nullptr, 0);
        q.join();
        uint8_t drain[4];
        SharedBufferRead(c, drain, 0);
        destroySharedBuffer(c);
        return r1 == 3 && r2 == -1 && w1 == -1 && w2 == -1 && w3 == 0 ? 0 : 1;
      },
      std::chrono::seconds(30)));
}

TEST(BlobBuffer, GrowthAndReferences) {
  BlobBuffer bb = {};
  BlobRef r;
  // An empty blob is refused before anything is allocated, hence the capacity of 0 on the next
  // line.
  EXPECT_EQ(BlobBufferStore(&bb, "x", 0, &r), -1);
  EXPECT_EQ(bb.capacity, 0u);
  ASSERT_EQ(BlobBufferStore(&bb, "hello", 5, &r), 0);
  EXPECT_EQ(bb.capacity, 65536u);
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.length, 5u);
  std::vector<uint8_t> big(100000, 7);
  ASSERT_EQ(BlobBufferStore(&bb, big.data(), static_cast<uint32_t>(big.size()), &r), 0);
  EXPECT_EQ(r.offset, 5u);
  // The second blob needs 5 + 100000 = 100005 bytes. Capacity grows by half at a time, and 98304
  // is still too small, so a second step follows.
  EXPECT_EQ(bb.capacity, 147456u);  // 65536 -> 98304 -> 147456
  EXPECT_EQ(memcmp(bb.storage, "hello", 5), 0);
  BlobBufferFree(&bb);
  EXPECT_EQ(bb.capacity | bb.size, 0u);
  EXPECT_EQ(bb.storage, nullptr);
}

TEST(Semaphore, CountsAcrossThreads) {
  Semaphore s;
  ASSERT_EQ(SemInit(&s, 2), 0);
  EXPECT_EQ(SemAcquire(&s), 0);
  EXPECT_EQ(SemAcquire(&s), 0);
  std::thread t([&] { SemRelease(&s); });
  // This passes whether the release comes before or after the wait begins, since a release is
  // counted and not lost.
  EXPECT_EQ(SemAcquire(&s), 0);  // waits for the release
  t.join();
  // 2 - 1 - 1 + 1 - 1 = 0. The other thread is joined first, so nothing else touches the count
  // while it is read.
  EXPECT_EQ(s.count, 0);
  SemDestroy(&s);
}

TEST(DefaultThreads, DeviceValueHostValueAndFallback) {
  // Each row in a child with its own device directory.
  const struct {
    const char* plist;
    int expected;  // -1: the host's count
  } rows[] = {
      {nullptr, -1},
      {"<plist><dict><key>hw.logicalcpu</key><integer>5</integer></dict></plist>", 5},
      {"garbage", 1},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(orv::testing::finishes_in_child(
        [&] {
          char dir[] = "/tmp/nthreads.XXXXXX";
          if (!mkdtemp(dir)) return 2;
          // Set inside the child, so the variable never reaches the parent or the next row. It has
          // to be in place before getDefaultNThreads runs.
          setenv("ORVANE_ROOT", dir, 1);
          const std::string plist = std::string(dir) + "/sysctl.plist";
          // The null row leaves the file absent, which selects the host's count. A file that is
          // present but unreadable as a plist gives 1 instead.
          if (row.plist) {
            FILE* f = fopen(plist.c_str(), "w");
            fputs(row.plist, f);
            fclose(f);
          }
          const int want =
              row.expected < 0 ? static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) : row.expected;
          const int got = getDefaultNThreads();
          // The directory must be empty before rmdir. In the null row there is no file, and the
          // failed unlink does no harm.
          unlink(plist.c_str());
          rmdir(dir);
          return got == want ? 0 : 1;
        },
        std::chrono::seconds(20)));
  }
}

}  // namespace
