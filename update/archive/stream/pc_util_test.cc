// Log, digests and file utilities: checked against cksum(1) and sha1sum(1) as independent
// tools, and the tree walk on real directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/base/testing/in_child.h"
#include "update/archive/stream/pc_digest.h"
#include "update/archive/stream/pc_file.h"
#include "update/archive/stream/pc_log.h"

namespace {

// Returns what the shell command wrote to standard output, or an empty string if it could not be
// started. Error output is not collected.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string hex(const uint8_t* d, size_t n) {
  std::string s;
  // Two digits and the terminator that snprintf adds.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Returns the checksum as a number, which works without byte swapping because CKSUM_Final stores
// it in host order.
uint32_t cksum_of(const std::vector<uint8_t>& v) {
  CKSUM_CTX c;
  EXPECT_EQ(CKSUM_Init(&c), 1);
  // In uneven pieces, to check that the state carries over.
  size_t off = 0, step = 1;
  // The pieces grow as 1, 4, 13, 40, 121 and so on, the last one cut to what is left: 255 bytes
  // end with a piece of 76.
  while (off < v.size()) {
    size_t n = std::min(step, v.size() - off);
    EXPECT_EQ(CKSUM_Update(&c, v.data() + off, n), 1);
    off += n;
    step = step * 3 + 1;
  }
  uint32_t d;
  EXPECT_EQ(CKSUM_Final(reinterpret_cast<uint8_t*>(&d), &c), 1);
  return d;
}

// Gives each test a fresh directory under /tmp and deletes it with its contents afterwards. The
// aliases below reuse it so that the tests are grouped under telling names.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/pc_util_test.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string put(const std::string& name, const std::vector<uint8_t>& data) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Directories named in `name` must exist
    // already.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return p;
  }
  std::string dir_;
};

TEST(Cksum, KnownValues) {
  EXPECT_EQ(cksum_of({'a', 'b', 'c'}), 1219131554u);
  // With no data there are no length bytes either, so the value stays 0 and its complement is all
  // ones.
  EXPECT_EQ(cksum_of({}), 0xFFFFFFFFu);
}

using CksumTool = TempDir;

TEST_F(CksumTool, EqualsTheCksumUtility) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (size_t n : {size_t(1), size_t(255), size_t(256), size_t(65537), size_t(1 << 20)}) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    const std::string p = put("f", v);
    const std::string out = run("cksum " + p);
    // The tool prints the checksum, the size and the name separated by spaces. The inner find
    // gives the first space and the outer one the second, so only "checksum size" is compared.
    EXPECT_EQ(std::to_string(cksum_of(v)) + " " + std::to_string(n),
              out.substr(0, out.find(' ', out.find(' ') + 1)))
        << n;
  }
}

// Whole buffers take the wide path from 128 bytes on, single bytes the byte-wise step: the
// two must agree for every length around the block sizes, every start alignment and a
// running value carried in from earlier pieces.
TEST(Cksum, WideAndByteWiseStepsAgree) {
  std::mt19937 rng(11);
  // The 64 spare bytes leave room for the largest start, 33, with the largest length, 4096.
  std::vector<uint8_t> v(4096 + 64);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  // Feeds `head` bytes from the start of v and then n bytes from `off`, one per call. The two
  // ranges may overlap, which does not matter: both lambdas feed the same sequence.
  auto byteWise = [&](size_t head, size_t off, size_t n) {
    CKSUM_CTX c;
    CKSUM_Init(&c);
    for (size_t i = 0; i < head; ++i) CKSUM_Update(&c, &v[i], 1);
    for (size_t i = 0; i < n; ++i) CKSUM_Update(&c, &v[off + i], 1);
    uint32_t d;
    CKSUM_Final(reinterpret_cast<uint8_t*>(&d), &c);
    return d;
  };
  // The same sequence in two calls, so the second begins with the running value and count left by
  // the first.
  auto wide = [&](size_t head, size_t off, size_t n) {
    CKSUM_CTX c;
    CKSUM_Init(&c);
    CKSUM_Update(&c, v.data(), head);
    CKSUM_Update(&c, &v[off], n);
    uint32_t d;
    CKSUM_Final(reinterpret_cast<uint8_t*>(&d), &c);
    return d;
  };
  std::vector<size_t> lengths;
  // Covers each length on both sides of the 128-byte threshold; the longer ones below sit around
  // larger powers of two.
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511, 512, 513, 1023, 1024, 1025, 4000, 4096}) lengths.push_back(n);
  for (size_t n : lengths)
    for (size_t off : {size_t(0), size_t(1), size_t(7), size_t(15), size_t(33)})
      for (size_t head : {size_t(0), size_t(3), size_t(200)})
        ASSERT_EQ(wide(head, off, n), byteWise(head, off, n)) << n << " " << off << " " << head;
}

using Sha1File = TempDir;

TEST_F(Sha1File, WholeFilesAndSegmentsEqualSha1sum) {
  std::vector<uint8_t> v(200000);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
  // 1. A segment read from an offset wrong by 256 would otherwise give the right digest.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  const std::string p = put("data", v);
  uint8_t d[20];
  ASSERT_EQ(getFileSHA1Digest(p.c_str(), d), 0);
  // sha1sum prints the 40 hex digits first and the file name after them.
  EXPECT_EQ(hex(d, 20), run("sha1sum " + p).substr(0, 40));
  // A segment crossing several 64 KiB reads, and one running past the end.
  ASSERT_EQ(getFileSegmentSHA1Digest(p.c_str(), 1000, 150000, d), 0);
  // tail counts bytes from 1, so offset 1000 is written +1001.
  const std::string seg = run("tail -c +1001 " + p + " | head -c 150000 | sha1sum");
  EXPECT_EQ(hex(d, 20), seg.substr(0, 40));
  // Asks for bytes up to 204000 of a 200000-byte file, so just the last 1000 are hashed.
  ASSERT_EQ(getFileSegmentSHA1Digest(p.c_str(), 199000, 5000, d), 0);
  EXPECT_EQ(hex(d, 20), run("tail -c 1000 " + p + " | sha1sum").substr(0, 40));
  // A segment that starts at the end is the digest of nothing.
  ASSERT_EQ(getFileSegmentSHA1Digest(p.c_str(), v.size(), 10, d), 0);
  EXPECT_EQ(hex(d, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  ASSERT_EQ(getBufferSHA1Digest(v.data(), v.size(), d), 0);
  EXPECT_EQ(hex(d, 20), run("sha1sum " + p).substr(0, 40));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(getFileSHA1Digest((dir_ + "/missing").c_str(), d), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("missing"), std::string::npos);
}

// Starts from the smallest accepted buffer and breaks one condition at a time, restoring it before
// the next: the size, the image count, then the version digit.
TEST(Lodk, SizeAndCounts) {
  std::vector<uint8_t> v(152, 0);
  memcpy(v.data(), "lodk_v1", 7);
  v[20] = 1;
  v[28] = 2;
  EXPECT_EQ(isLodkSharedCacheData(v.data(), v.size()), 1);
  EXPECT_EQ(isLodkSharedCacheData(v.data(), 151), 0);
  v[28] = 0;
  EXPECT_EQ(isLodkSharedCacheData(v.data(), v.size()), 0);
  v[28] = 2;
  v[6] = '2';
  EXPECT_EQ(isLodkSharedCacheData(v.data(), v.size()), 0);
}

TEST(Log, Formats) {
  ::testing::internal::CaptureStderr();
  pc_log_fail("fn", 12, "bad %d", 7);
  // Set just before the call because pc_log_perror takes its text from errno. The checks stop at
  // the brackets, as the wording between them is not fixed here.
  errno = ENOENT;
  pc_log_perror("g", 3, "/x");
  // pc_log_info adds no line feed, so the format carries its own.
  pc_log_info("hello %s\n", "there");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error:fn:12: bad 7\n"), std::string::npos) << err;
  EXPECT_NE(err.find("g:3: ["), std::string::npos) << err;
  EXPECT_NE(err.find("] /x\n"), std::string::npos) << err;
  // "[Sat Dec 26 23:54:05 2026] hello there"
  const size_t at = err.find("] hello there\n");
  ASSERT_NE(at, std::string::npos) << err;
  // `at` is the closing bracket; the 24 characters of the time lie before it, which puts the
  // opening one 25 back.
  EXPECT_EQ(err[at - 25], '[');
}

// Failures also reach the system log: inside a device directory, its /var/log/system.log.
TEST(Log, FailuresReachTheSystemLog) {
  // The lambda gives 0 when both messages are in the log, 1 when one is missing and 2 when no
  // directory could be made.
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        char dir[] = "/tmp/pc_syslog.XXXXXX";
        if (!mkdtemp(dir)) return 2;
        // Must come before the first report, so that the system log is written below the new
        // directory.
        setenv("ORVANE_ROOT", dir, 1);
        ::testing::internal::CaptureStderr();
        PC_LOG_FAIL("block %d failed", 12);
        errno = ENOENT;
        PC_LOG_PERROR("/some/path");
        ::testing::internal::GetCapturedStderr();
        std::ifstream f(std::string(dir) + "/var/log/system.log");
        std::string all((std::istreambuf_iterator<char>(f)), {});
        std::filesystem::remove_all(dir);
        // The second search starts at the colon because the error text stands before it.
        const bool ok = all.find("error: archive: block 12 failed") != std::string::npos &&
                        all.find(": /some/path") != std::string::npos;
        return ok ? 0 : 1;
      },
      std::chrono::seconds(20)));
}

// Records the paths a walk hands out, one list per procedure. Strings are stored, not pointers,
// because the walk goes on to overwrite the buffer behind them.
struct Seen {
  std::vector<std::string> entries, enters, leaves;
};

int on_entry(void* o, const char* p) {
  static_cast<Seen*>(o)->entries.push_back(p);
  return 0;
}
int on_enter(void* o, const char* p) {
  static_cast<Seen*>(o)->enters.push_back(p);
  return 0;
}
int on_leave(void* o, const char* p) {
  static_cast<Seen*>(o)->leaves.push_back(p);
  return 0;
}

using Tree = TempDir;

TEST_F(Tree, WalkOrderAndTrailingSlashes) {
  std::filesystem::create_directories(dir_ + "/t/a/b");
  put("t/a/f", {1});
  put("t/g", {2});
  // Both spellings of the start must give identical paths, since trailing slashes are stripped
  // before the walk.
  for (const std::string suffix : {"", "///"}) {
    Seen s;
    EnumerateTreeProcs procs = {&s, on_enter, on_leave, on_entry};
    ASSERT_EQ(enumerateTree(&procs, (dir_ + "/t" + suffix).c_str()), 0);
    // Compared as a set because readdir promises no order; the start itself is not among the
    // entries.
    std::set<std::string> entries(s.entries.begin(), s.entries.end());
    const std::string t = dir_ + "/t";
    EXPECT_EQ(entries, (std::set<std::string>{t + "/a", t + "/a/b", t + "/a/f", t + "/g"}));
    for (const auto& e : s.entries) EXPECT_EQ(e.find("//"), std::string::npos) << e;
    // Pre-order entries, post-order leaves, the start last.
    auto pos = [&](const std::vector<std::string>& v, const std::string& x) {
      return std::find(v.begin(), v.end(), x) - v.begin();
    };
    EXPECT_LT(pos(s.entries, t + "/a"), pos(s.entries, t + "/a/b"));
    // Three directories are left: t, t/a and t/a/b.
    ASSERT_EQ(s.leaves.size(), 3u);
    EXPECT_EQ(s.leaves.back(), t);
    EXPECT_LT(pos(s.leaves, t + "/a/b"), pos(s.leaves, t + "/a"));
    EXPECT_EQ(s.enters.front(), t);
  }
}

TEST_F(Tree, OverlongPathFailsBeforeOpening) {
  Seen s;
  EnumerateTreeProcs procs = {&s, on_enter, on_leave, on_entry};
  // With its terminator this path needs 1025 bytes, one more than the buffer, so it is refused
  // before any procedure is called.
  std::string p(1024, 'a');
  p[0] = '/';
  EXPECT_EQ(enumerateTree(&procs, p.c_str()), -1);
  EXPECT_TRUE(s.enters.empty() && s.leaves.empty());
}

TEST_F(Tree, RemoveTreeKeepsLinkTargets) {
  std::filesystem::create_directories(dir_ + "/keep/inner");
  put("keep/inner/k", {9});
  std::filesystem::create_directories(dir_ + "/r/empty1/empty2");
  put("r/f1", {1});
  put("r/empty1/f2", {2});
  // The link points at a directory with contents, so following it would delete the file checked
  // below.
  ASSERT_EQ(symlink((dir_ + "/keep").c_str(), (dir_ + "/r/link").c_str()), 0);
  ASSERT_EQ(removeTree((dir_ + "/r").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/r"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/keep/inner/k"));
  ::testing::internal::CaptureStderr();
  // The tree is gone by now, so opening it fails and the path is reported.
  EXPECT_EQ(removeTree((dir_ + "/r").c_str()), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("/r"), std::string::npos);
}

TEST_F(Tree, CreateFileTruncatesWithMode0644) {
  // Starts with three bytes so that the size of 0 below proves the truncation.
  const std::string p = put("c", {1, 2, 3});
  ::testing::internal::CaptureStderr();
  int fd = createFile(p.c_str(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0u & 0777 & ~static_cast<unsigned>(umask(umask(0))));
  ::testing::internal::CaptureStderr();
  // The parent directory is missing, which O_CREAT does not make up for.
  EXPECT_EQ(createFile((dir_ + "/no/such/dir").c_str(), 0), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("/no/such/dir"), std::string::npos);
}

}  // namespace
