// Stream objects: the edge cases of their procedure contracts, over real pipes and files.
#include "update/archive/stream/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Pieces {  // a source that returns its bytes in fixed pieces
  std::vector<uint8_t> data;
  // Most bytes one call may return; a value as large as data lets a single call deliver
  // everything.
  size_t piece;
  size_t pos = 0;
  int calls = 0;
};

int64_t pieces_read(void* o, void* buf, uint64_t count) {
  Pieces* p = static_cast<Pieces*>(o);
  ++p->calls;
  // Once pos reaches the end of data the last term is 0, which gives the end-of-stream result.
  size_t n = std::min<size_t>({static_cast<size_t>(count), p->piece, p->data.size() - p->pos});
  memcpy(buf, p->data.data() + p->pos, n);
  p->pos += n;
  return static_cast<int64_t>(n);
}

std::vector<uint8_t> iota(size_t n) {
  std::vector<uint8_t> v(n);
  // The i >> 8 term changes the pattern every 256 bytes. Byte 0 is 0 and byte 256 is 1, where i *
  // 7 alone would give 0 for both, so data displaced by 256 bytes does not compare equal.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return v;
}

TEST(MagicStream, StraddlingReadsDeliverEveryByteOnce) {
  // rows: magic size, first read, second read
  const struct {
    size_t magic, a, b;
  } rows[] = {{8, 3, 10}, {8, 8, 4}, {8, 0, 20}, {4, 2, 2}, {12, 11, 2}, {1, 5, 5}};
  // The rows place the end of the prefix differently: {8, 3, 10} crosses it in the second read,
  // {8, 8, 4} stops on it after the first, {8, 0, 20} starts with an empty read, {4, 2, 2} reaches
  // it with the second, {12, 11, 2} takes one byte from each side, and {1, 5, 5} crosses it at
  // once.
  for (const auto& r : rows) {
    Pieces src{iota(64), 64};
    IMagicStream* m = createIMagicStream(pieces_read, &src, r.magic);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmp(getIMagicStreamMagic(m), src.data.data(), r.magic), 0);
    std::vector<uint8_t> out(64);
    int64_t a = IMagicStreamRead(m, out.data(), r.a);
    ASSERT_EQ(a, static_cast<int64_t>(r.a));
    int64_t b = IMagicStreamRead(m, out.data() + a, r.b);
    ASSERT_EQ(b, static_cast<int64_t>(r.b));
    // Asks for more than remains; for {8, 3, 10} 13 bytes are already out, so this returns 51.
    int64_t c = IMagicStreamRead(m, out.data() + a + b, 64);
    EXPECT_EQ(static_cast<size_t>(a + b + c), 64u);
    EXPECT_EQ(out, src.data) << r.magic << " " << r.a << " " << r.b;
    EXPECT_EQ(IMagicStreamRead(m, out.data(), 1), 0);
    destroyIMagicStream(m);
  }
}

TEST(MagicStream, OneSourceCallOnly) {
  // The source gives 3 bytes a call, so the single call for 8 comes back short and creation must
  // fail.
  Pieces src{iota(64), 3};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(createIMagicStream(pieces_read, &src, 8), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Error reading magic[8]"),
            std::string::npos);
  EXPECT_EQ(src.calls, 1);
}

// A pipe fed by a thread with `n` bytes of iota.
struct Pipe {
  int fds[2];
  std::thread t;
  explicit Pipe(size_t n) {
    EXPECT_EQ(pipe(fds), 0);
    // Writing happens on its own thread because a pipe holds a limited amount; writing everything
    // from the test thread could block before anyone reads.
    t = std::thread([this, n] {
      std::vector<uint8_t> v = iota(n);
      size_t off = 0;
      while (off < v.size()) {
        ssize_t w = write(fds[1], v.data() + off, v.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      // Closing the write end is what lets the reader see the end of the data.
      close(fds[1]);
    });
  }
  ~Pipe() {
    // The read end stays open until the writer is done, since writing to a pipe without a reader
    // raises SIGPIPE. A test must therefore read enough for the writer to finish, or this join
    // waits.
    t.join();
    close(fds[0]);
  }
};

TEST(FileStream, SkipOverAPipe) {
  Pipe p(20000);
  // A pipe cannot seek, so this takes the path that reads and discards. The 10000 bytes left
  // arrive as 4000, 4000 and 2000, then 0 ends the loop.
  IFileStream* s = createIFileStreamWithFD(p.fds[0], 10000, UINT64_MAX);
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> out(20000);
  int64_t total = 0, r;
  while ((r = IFileStreamRead(s, out.data() + total, 4000)) > 0) total += r;
  ASSERT_EQ(total, 10000);
  std::vector<uint8_t> all = iota(20000);
  EXPECT_EQ(memcmp(out.data(), all.data() + 10000, 10000), 0);
  destroyIFileStream(s);
}

TEST(FileStream, PipeEndingDuringTheSkipFails) {
  // Only 5000 bytes exist for a skip of 10000, so the pipe ends inside the skip. That must be an
  // error, not an ordinary end of stream.
  Pipe p(5000);
  IFileStream* s = createIFileStreamWithFD(p.fds[0], 10000, UINT64_MAX);
  uint8_t b[16];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(IFileStreamRead(s, b, sizeof b), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("truncated input"), std::string::npos);
  destroyIFileStream(s);
}

TEST(FileStream, LimitSkipAndEndCallOnFiles) {
  char path[] = "/tmp/stream_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  OFileStream* o = createOFileStreamWithFD(fd, UINT64_MAX);
  std::vector<uint8_t> v = iota(1000);
  EXPECT_EQ(OFileStreamWrite(o, v.data(), v.size()), 1000);
  EXPECT_EQ(OFileStreamWrite(o, nullptr, 0), 0);  // the end call writes nothing
  destroyOFileStream(o);
  // The stream only borrowed fd, so destroying it left the descriptor open and the test closes it.
  close(fd);
  IFileStream* s = createIFileStreamWithFilename(path, 0, 100);
  std::vector<uint8_t> out(1000);
  // The limit of 100 cuts the first read short, and the next read reports the end although the
  // file holds 900 more bytes.
  EXPECT_EQ(IFileStreamRead(s, out.data(), 1000), 100);
  EXPECT_EQ(IFileStreamRead(s, out.data(), 1000), 0);
  destroyIFileStream(s);
  s = createIFileStreamWithFilename(path, 900, UINT64_MAX);
  // Skipping 900 of 1000 bytes leaves 100, and the read stops at the end of the file.
  EXPECT_EQ(IFileStreamRead(s, out.data(), 1000), 100);
  EXPECT_EQ(memcmp(out.data(), v.data() + 900, 100), 0);
  destroyIFileStream(s);
  // A limited output stream takes no more than its limit.
  o = createOFileStreamWithFilename(path, 10);
  // The first write uses up the limit of 10, so the second accepts nothing and returns 0, not an
  // error.
  EXPECT_EQ(OFileStreamWrite(o, v.data(), 100), 10);
  EXPECT_EQ(OFileStreamWrite(o, v.data(), 100), 0);
  destroyOFileStream(o);
  EXPECT_EQ(createIFileStreamWithFilename("/nonexistent/x", 0, 0), nullptr);
  unlink(path);
}

struct Rec {
  std::vector<uint64_t> counts;
};
int64_t rec_write(void* o, const void*, uint64_t n) {
  static_cast<Rec*>(o)->counts.push_back(n);
  return static_cast<int64_t>(n);
}

TEST(BlockEOF, HidesTheEndCall) {
  Rec r;
  OBlockEOFStream* s = createOBlockEOFStream(rec_write, &r);
  EXPECT_EQ(OBlockEOFStreamWrite(s, "ab", 2), 2);
  EXPECT_EQ(OBlockEOFStreamWrite(s, nullptr, 0), 0);
  EXPECT_EQ(OBlockEOFStreamWrite(s, "c", 1), 1);
  // Only the two data writes reached the recorder; a forwarded end call would show up as a 0
  // between them.
  EXPECT_EQ(r.counts, (std::vector<uint64_t>{2, 1}));
  destroyOBlockEOFStream(s);
  s = createOBlockEOFStream(nullptr, nullptr);
  EXPECT_EQ(OBlockEOFStreamWrite(s, "abc", 3), 3);
  destroyOBlockEOFStream(s);
}

TEST(MemStreams, RoomAndCounts) {
  uint8_t buf[8];
  OMemStream* o = createOMemStream(buf, sizeof buf);
  EXPECT_EQ(OMemStreamWrite(o, "12345", 5), 5);
  // Five of the eight bytes are used, so 6, 7 and 8 are stored and 9 is dropped.
  EXPECT_EQ(OMemStreamWrite(o, "6789", 4), 3);
  EXPECT_EQ(OMemStreamWrite(o, "x", 1), 0);
  EXPECT_EQ(OMemStreamWrite(o, "x", 1), 0);
  // An oversized count is an error even when the stream is full, and it leaves the written total
  // at 8.
  EXPECT_EQ(OMemStreamWrite(o, "x", uint64_t(1) << 32), -1);
  EXPECT_EQ(getOMemStreamNWritten(o), 8u);
  EXPECT_EQ(memcmp(buf, "12345678", 8), 0);
  destroyOMemStream(o);
  IMemStream* i = createIMemStream(buf, sizeof buf);
  uint8_t out[16];
  EXPECT_EQ(IMemStreamRead(i, out, 5), 5);
  EXPECT_EQ(IMemStreamRead(i, out, 16), 3);
  EXPECT_EQ(IMemStreamRead(i, out, 16), 0);
  EXPECT_EQ(IMemStreamRead(i, out, uint64_t(1) << 33), -1);
  EXPECT_EQ(getIMemStreamNRead(i), 8u);
  destroyIMemStream(i);
}

TEST(Sha1Stream, DigestCoversWhatWasGiven) {
  uint8_t d[20];
  OSHA1Stream* s = createOSHA1Stream(nullptr, nullptr);
  // Nothing was written, so the result must be the SHA-1 of the empty message.
  destroyOSHA1Stream(s, d);
  const uint8_t empty[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                             0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
  EXPECT_EQ(memcmp(d, empty, 20), 0);
  // The digest covers the bytes even when the downstream takes fewer.
  uint8_t room[1];
  OMemStream* m = createOMemStream(room, 1);
  s = createOSHA1Stream(OMemStreamWrite, m);
  // The return value is the downstream's, which had room for one byte, while the digest below
  // still covers all three.
  EXPECT_EQ(OSHA1StreamWrite(s, "abc", 3), 1);
  destroyOSHA1Stream(s, d);
  const uint8_t abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                           0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(memcmp(d, abc, 20), 0);
  destroyOMemStream(m);
  destroyOSHA1Stream(nullptr, d);
}

TEST(ZeroAndNull, Procedures) {
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(IZeroStreamRead(nullptr, b, 4), 4);
  EXPECT_EQ(b[0] | b[1] | b[2] | b[3], 0);
  // The count is far larger than b, which works only because the sink never looks at the bytes.
  EXPECT_EQ(ONullStreamWrite(nullptr, b, 1234567), 1234567);
}

}  // namespace
