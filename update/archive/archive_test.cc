// Reader, writer and extraction together: a directory round trip through KEZ (raw and
// "pbz"), the older writer read back, and hostile cpio archives that must not write outside
// the destination.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.h"
#include "platform/digest/digest.h"
#include "platform/fileflags/fileflags.h"
#include "update/archive/archive_extract.h"
#include "update/archive/archive_old_writer.h"
#include "update/archive/archive_read.h"
#include "update/archive/archive_write.h"
#include "update/archive/dir_digests.h"
#include "update/archive/pcompress/pcompress_filter.h"
#include "update/archive/stream/pc_digest.h"
#include "update/archive/stream/stream.h"

namespace {

using orv::testing::TempDir;

void writeFile(const std::string& p, const std::string& data) {
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}
std::string readFile(const std::string& p) {
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return "<missing>";
  std::string s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  fclose(f);
  return s;
}

int64_t vecWrite(void* obj, const void* b, uint64_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(obj);
  v->insert(v->end(), static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
  return static_cast<int64_t>(n);
}

std::vector<uint8_t> archiveDir(const std::string& dir, uint32_t threads) {
  std::vector<uint8_t> out;
  ParallelArchiveWriterParams wp = {0, vecWrite, &out};
  ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
  ParallelArchiveWriteDirParams dp = {
      dir.c_str(), 0x1FFFF & ~uint32_t{KEZ_FIELD_ACL}, threads, 0, 0, nullptr, nullptr};
  const int64_t n = ParallelArchiveWriteDirContents(w, &dp);
  EXPECT_EQ(n, static_cast<int64_t>(out.size()));
  ParallelArchiveWriterDestroy(w);
  return out;
}

uint32_t extract(const std::vector<uint8_t>& a, const std::string& dst) {
  IMemStream* m = createIMemStream(a.data(), a.size());
  ParallelArchiveExtractParams p = {0, dst.c_str(), 0, 0, 2, IMemStreamRead, m, nullptr, nullptr};
  const uint32_t r = ParallelArchiveExtract(&p);
  destroyIMemStream(m);
  return r;
}

void makeTree(const std::string& d) {
  mkdir((d + "/sub").c_str(), 0750);
  writeFile(d + "/sub/a", std::string(3000000, 'a') + "end");
  writeFile(d + "/empty", "");
  writeFile(d + "/b", "hello");
  link((d + "/b").c_str(), (d + "/sub/z").c_str());
  symlink("../b", (d + "/sub/ln").c_str());
  mkfifo((d + "/fifo").c_str(), 0640);
  chmod((d + "/b").c_str(), 0600);
  struct timespec ts[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  utimensat(AT_FDCWD, (d + "/b").c_str(), ts, 0);
  struct timespec dts[2] = {{1500000000, 5000}, {1500000000, 5000}};
  utimensat(AT_FDCWD, (d + "/sub").c_str(), dts, 0);
}

TEST(Archive, DirectoryRoundTripSameForAnyThreadCount) {
  TempDir src, dst;
  makeTree(src.path);
  const auto one = archiveDir(src.path, 1);
  for (uint32_t t : {2u, 7u}) EXPECT_EQ(archiveDir(src.path, t), one) << t;
  ASSERT_EQ(extract(one, dst.path), 0u);
  EXPECT_EQ(readFile(dst.path + "/sub/a"), readFile(src.path + "/sub/a"));
  EXPECT_EQ(readFile(dst.path + "/b"), "hello");
  EXPECT_EQ(readFile(dst.path + "/empty"), "");
  struct stat a, b;
  ASSERT_EQ(stat((dst.path + "/b").c_str(), &a), 0);
  ASSERT_EQ(stat((dst.path + "/sub/z").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_mode & 07777, 0600u);
  EXPECT_EQ(a.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(a.st_mtim.tv_nsec, 123456000);
  char t[64] = {0};
  ASSERT_GT(readlink((dst.path + "/sub/ln").c_str(), t, sizeof t - 1), 0);
  EXPECT_STREQ(t, "../b");
  ASSERT_EQ(lstat((dst.path + "/fifo").c_str(), &a), 0);
  EXPECT_TRUE(S_ISFIFO(a.st_mode));
  ASSERT_EQ(stat((dst.path + "/sub").c_str(), &a), 0);
  EXPECT_EQ(a.st_mode & 07777, 0750u);
  // Its time survives the entries extracted into it afterwards.
  EXPECT_EQ(a.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(a.st_mtim.tv_nsec, 5000);
}

// The entry procedure runs after the worker took the file's status, so it can change the
// file's length behind the announced size: at the file's own entry, before its digest read,
// or at a later entry ("z", examined after it on the one worker), after that read. Growth and
// shrinkage are both caught while the data is copied, for lengths on either side of the 1 MiB
// copy buffer and of the digest slots; an unchanged file archives.
struct Resize {
  std::string file, at;
  long delta;
};
int resizeAfterStatus(void* arg, ParallelArchiveWriteDirEntryInfo* info) {
  const auto* r = static_cast<const Resize*>(arg);
  if (r->at == info->path && r->delta) {
    struct stat st;
    if (stat(r->file.c_str(), &st) != 0 || truncate(r->file.c_str(), st.st_size + r->delta) != 0)
      return -1;
  }
  return 1;
}

TEST(Archive, FileLengthChangedBehindItsHeaderFails) {
  for (bool later : {false, true})
    for (size_t size : {size_t{0}, size_t{5}, size_t{65536}, size_t{65537}, size_t{1048575},
                        size_t{1048576}, size_t{1048577}, size_t{3 << 20}}) {
      for (long delta : {0L, 1L, -1L}) {
        if (size == 0 && delta < 0) continue;
        SCOPED_TRACE(std::to_string(size) + " " + std::to_string(delta) +
                     (later ? " after the digest read" : " at its entry"));
        TempDir src;
        std::string data(size, '\0');
        for (size_t k = 0; k < size; ++k) data[k] = static_cast<char>(k * 7 + 1);
        writeFile(src.path + "/f", data);
        if (later) writeFile(src.path + "/z", "last");
        Resize r = {src.path + "/f", src.path + (later ? "/z" : "/f"), delta};
        std::vector<uint8_t> out;
        ParallelArchiveWriterParams wp = {0, vecWrite, &out};
        ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
        ParallelArchiveWriteDirParams dp = {
            src.path.c_str(), 0x1FFFF & ~uint32_t{KEZ_FIELD_ACL}, 1, 0, 0, resizeAfterStatus, &r};
        const int64_t n = ParallelArchiveWriteDirContents(w, &dp);
        ParallelArchiveWriterDestroy(w);
        if (delta) {
          EXPECT_EQ(n, -1);
          continue;
        }
        ASSERT_EQ(n, static_cast<int64_t>(out.size()));
        TempDir dst;
        ASSERT_EQ(extract(out, dst.path), 0u);
        EXPECT_EQ(readFile(dst.path + "/f"), data);
      }
    }
}

// An entry procedure that leaves out every path ending in "7" and fails on one path.
int leaveOutSevens(void* arg, ParallelArchiveWriteDirEntryInfo* info) {
  const char* fail = static_cast<const char*>(arg);
  const size_t n = strlen(info->path);
  if (fail && strcmp(info->path + n - strlen(fail), fail) == 0) return -1;
  return info->path[n - 1] == '7' ? 0 : 1;
}

int64_t archiveWith(const std::string& dir, uint32_t threads, const char* fail,
                    std::vector<uint8_t>* out) {
  ParallelArchiveWriterParams wp = {0, vecWrite, out};
  ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
  ParallelArchiveWriteDirParams dp = {dir.c_str(),
                                      0x1FFFF & ~uint32_t{KEZ_FIELD_ACL},
                                      threads,
                                      0,
                                      0,
                                      leaveOutSevens,
                                      const_cast<char*>(fail)};
  const int64_t n = ParallelArchiveWriteDirContents(w, &dp);
  ParallelArchiveWriterDestroy(w);
  return n;
}

// Thousands of entries, handed to the workers in runs: the same archive for any thread
// count, every kept entry in it and the left-out files absent (a left-out directory is made
// all the same for the entries inside it); one failing entry anywhere
// fails the whole call before anything is written.
TEST(Archive, ManyEntriesSameArchiveForAnyThreadCount) {
  TempDir src;
  for (int d = 0; d < 30; ++d) {
    const std::string dir = src.path + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < 80; ++f)
      writeFile(dir + "/f" + std::to_string(f),
                std::string(static_cast<size_t>(f * d), 'a' + f % 26));
  }
  std::vector<uint8_t> one;
  ASSERT_GT(archiveWith(src.path, 1, nullptr, &one), 0);
  for (uint32_t t : {2u, 3u, 8u, 15u}) {
    std::vector<uint8_t> other;
    const int64_t n = archiveWith(src.path, t, nullptr, &other);
    EXPECT_EQ(n, static_cast<int64_t>(other.size())) << t;
    EXPECT_EQ(other, one) << t;
  }
  TempDir dst;
  ASSERT_EQ(extract(one, dst.path), 0u);
  for (int d = 0; d < 30; ++d)
    for (int f = 0; f < 80; ++f) {
      const std::string rel = "/d" + std::to_string(d) + "/f" + std::to_string(f);
      EXPECT_EQ(readFile(dst.path + rel), f % 10 == 7 ? "<missing>" : readFile(src.path + rel))
          << rel;
    }
  for (const char* fail : {"/d0/f0", "/d13/f40", "/d29/f79"})
    for (uint32_t t : {1u, 4u}) {
      std::vector<uint8_t> out;
      EXPECT_EQ(archiveWith(src.path, t, fail, &out), -1) << fail << " " << t;
      EXPECT_TRUE(out.empty()) << fail << " " << t;
    }
}

TEST(Archive, PbzCompressedArchiveExtracts) {
  TempDir src, dst;
  makeTree(src.path);
  const auto raw = archiveDir(src.path, 3);
  std::vector<uint8_t> pbz;
  IMemStream* in = createIMemStream(raw.data(), raw.size());
  ParallelCompressionParams cp = {0, 3, 4 /* lzfse */, 1 << 20, IMemStreamRead, in, vecWrite, &pbz};
  ASSERT_EQ(ParallelCompressionEncode(&cp), 0);
  destroyIMemStream(in);
  ASSERT_EQ(extract(pbz, dst.path), 0u);
  EXPECT_EQ(readFile(dst.path + "/sub/a"), readFile(src.path + "/sub/a"));
}

TEST(Archive, TruncatedArchiveFails) {
  TempDir src, dst;
  makeTree(src.path);
  auto raw = archiveDir(src.path, 1);
  raw.resize(raw.size() / 2);
  EXPECT_EQ(extract(raw, dst.path), 0xFFFFFFFFu);
}

TEST(Archive, OlderWriterReadsBack) {
  TempDir src, dst;
  makeTree(src.path);
  std::vector<uint8_t> out;
  ParallelArchiveOLDWriterParams p = {src.path.c_str(), 0, 3, 2, 1 << 18, vecWrite, &out};
  ParallelArchiveOLDWriter* w = ParallelArchiveOLDWriterCreate(&p);
  ASSERT_TRUE(w);
  for (const char* e : {"sub", "sub/a", "b", "sub/z", "sub/ln", "empty"})
    EXPECT_EQ(ParallelArchiveOLDWriterAddEntry(w, e), 0) << e;
  EXPECT_EQ(ParallelArchiveOLDWriterAddEntry(w, "/etc/passwd"), -1);
  ASSERT_EQ(ParallelArchiveOLDWriterDestroy(w), 0);
  ASSERT_EQ(extract(out, dst.path), 0u);
  EXPECT_EQ(readFile(dst.path + "/sub/a"), readFile(src.path + "/sub/a"));
  struct stat a, b;
  ASSERT_EQ(stat((dst.path + "/b").c_str(), &a), 0);
  ASSERT_EQ(stat((dst.path + "/sub/z").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// A 'newc' entry with the given fields.
std::string newc(const std::string& name, uint32_t mode, const std::string& data,
                 uint32_t namesize = 0xFFFFFFFF, uint32_t filesize = 0xFFFFFFFF) {
  char h[111];
  if (namesize == 0xFFFFFFFF) namesize = static_cast<uint32_t>(name.size() + 1);
  if (filesize == 0xFFFFFFFF) filesize = static_cast<uint32_t>(data.size());
  snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1, mode, 0, 0,
           1, 1000, filesize, 0, 0, 0, 0, namesize, 0);
  std::string s(h, 110);
  s += name;
  s.push_back(0);
  while (s.size() % 4) s.push_back(0);
  s += data;
  while (s.size() % 4) s.push_back(0);
  return s;
}
std::string trailer() { return newc("TRAILER!!!", 0, ""); }

uint32_t extractString(const std::string& a, const std::string& dst) {
  return extract(std::vector<uint8_t>(a.begin(), a.end()), dst);
}

TEST(Archive, HostileEntriesNeverEscape) {
  TempDir outer;
  const std::string dst = outer.path + "/t";
  mkdir(dst.c_str(), 0755);
  const std::string a = newc("../x", 0100644, "evil") + newc("a/../../y", 0100644, "evil") +
                        newc("ok", 0100644, "fine") + newc("/etc/x", 0100644, "abs") +
                        newc("d", 0120777, "/") + newc("d/x", 0100644, "through") +
                        newc("e", 0120777, "../..") + newc("e/x", 0100644, "through") + trailer();
  EXPECT_NE(extractString(a, dst), 0u);
  EXPECT_EQ(readFile(outer.path + "/x"), "<missing>");
  EXPECT_EQ(readFile(outer.path + "/y"), "<missing>");
  EXPECT_EQ(readFile(dst + "/ok"), "fine");
  EXPECT_EQ(readFile(dst + "/etc/x"), "abs");
  EXPECT_EQ(readFile("/x"), "<missing>");
  struct stat sb;
  EXPECT_EQ(lstat((dst + "/d").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
}

TEST(Archive, HostileSizesFailClearly) {
  TempDir dst;
  const struct {
    std::string bytes;
  } cases[] = {
      {newc("n", 0100644, "", 0xFFFFFFFFu - 1) + trailer()},            // huge namesize
      {newc("f", 0100644, "0123456789", 0xFFFFFFFF, 0xFFFFFFFFu - 1)},  // huge filesize, 10 bytes
      {newc(std::string(1100, 'n'), 0100644, "x") + trailer()},         // name over 1023
      {newc("l", 0120777, std::string(1100, 't')) + trailer()},         // link over 1023
      {std::string("0707010000")},                                      // short header
  };
  for (const auto& c : cases) EXPECT_NE(extractString(c.bytes, dst.path), 0u);
}

TEST(Archive, HardLinkTargetWithDotDotRefused) {
  TempDir src, dst;
  // A KEZ entry of type H pointing outside.
  KEZHeader h;
  memset(&h, 0, sizeof h);
  h.fields = KEZ_FIELD_TYP | KEZ_FIELD_PAT | KEZ_FIELD_LNK;
  h.type = 'H';
  strcpy(h.path, "hl");
  strcpy(h.link, "../../etc/passwd");
  std::vector<uint8_t> out;
  ParallelArchiveWriterParams wp = {0, vecWrite, &out};
  ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
  ASSERT_EQ(ParallelArchiveWriteEntryHeader(w, &h, nullptr, 0), 0);
  ParallelArchiveWriterDestroy(w);
  const uint32_t r = extract(out, dst.path);
  EXPECT_EQ(r & 0xFC000000u, 0x8C000000u);
  struct stat sb;
  EXPECT_NE(lstat((dst.path + "/hl").c_str(), &sb), 0);
}

TEST(Archive, XattrRecordsOverBufferOrWithoutValueAreSkipped) {
  TempDir dst;
  for (int variant = 0; variant < 2; ++variant) {
    KEZHeader h;
    memset(&h, 0, sizeof h);
    h.fields = KEZ_FIELD_TYP | KEZ_FIELD_PAT | KEZ_FIELD_DAT | KEZ_FIELD_XAT;
    h.type = 'F';
    strcpy(h.path, "f");
    h.dat_size = 2;
    std::string xat;
    if (variant == 0) {
      const uint32_t rs = 2u << 20;
      xat.append(reinterpret_cast<const char*>(&rs), 4);
      xat += "big";
      xat.push_back(0);
      xat.resize(rs, 'v');
    } else {
      const uint32_t rs = 4 + 5;
      xat.append(reinterpret_cast<const char*>(&rs), 4);
      xat += "name";
      xat.push_back(0);
    }
    h.xat_size = xat.size();
    std::vector<uint8_t> out;
    ParallelArchiveWriterParams wp = {0, vecWrite, &out};
    ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
    ASSERT_EQ(ParallelArchiveWriteEntryHeader(w, &h, nullptr, 0), 0);
    ASSERT_EQ(ParallelArchiveWriteEntryData(w, "ok", 2), 0);
    ASSERT_EQ(ParallelArchiveWriteEntryData(w, xat.data(), xat.size()), 0);
    ParallelArchiveWriterDestroy(w);
    EXPECT_EQ(extract(out, dst.path) & 0xFC000000u, 0x8C000000u) << variant;
    EXPECT_EQ(readFile(dst.path + "/f"), "ok");
  }
}

TEST(Archive, OlderWriterWhoseCompressorFailsNeverBlocks) {
  TempDir src;
  makeTree(src.path);
  std::vector<uint8_t> out;
  // A block size of 0 makes the compressor refuse to start.
  ParallelArchiveOLDWriterParams p = {src.path.c_str(), 0, 3, 0, 0, vecWrite, &out};
  ParallelArchiveOLDWriter* w = ParallelArchiveOLDWriterCreate(&p);
  ASSERT_TRUE(w);
  int failed = 0;
  for (int i = 0; i < 3; ++i) failed += ParallelArchiveOLDWriterAddEntry(w, "sub/a") != 0;
  EXPECT_GE(failed, 2);
  EXPECT_EQ(ParallelArchiveOLDWriterDestroy(w), -1);
}

TEST(Archive, CompressedFlagAndForcedCompressionKeepBytes) {
  for (int force = 0; force < 2; ++force) {
    TempDir dst;
    KEZHeader h;
    memset(&h, 0, sizeof h);
    h.fields = KEZ_FIELD_TYP | KEZ_FIELD_PAT | KEZ_FIELD_DAT | KEZ_FIELD_FLG | KEZ_FIELD_MOD;
    h.type = 'F';
    h.mode = 0644;
    strcpy(h.path, "c");
    h.flags = force ? 0 : 0x20;
    const std::string data(2500000, 'z');
    h.dat_size = data.size();
    std::vector<uint8_t> out;
    ParallelArchiveWriterParams wp = {0, vecWrite, &out};
    ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
    ASSERT_EQ(ParallelArchiveWriteEntryHeader(w, &h, nullptr, 0), 0);
    ASSERT_EQ(ParallelArchiveWriteEntryData(w, data.data(), data.size()), 0);
    ParallelArchiveWriterDestroy(w);
    IMemStream* m = createIMemStream(out.data(), out.size());
    ParallelArchiveExtractParams p = {0, dst.path.c_str(), 0,      force, 1, IMemStreamRead,
                                      m, nullptr,          nullptr};
    EXPECT_EQ(ParallelArchiveExtract(&p), 0u);
    destroyIMemStream(m);
    EXPECT_EQ(readFile(dst.path + "/c"), data);
    uint32_t flags = 0;
    ASSERT_EQ(orv_getflags((dst.path + "/c").c_str(), &flags), 0);
    // The entry's own flags are applied after the data: forced compression leaves them.
    EXPECT_EQ(flags, force ? 0u : 0x20u) << force;
  }
}

// Entries that move between directories and back, over a destination that already holds a
// file and a link at their paths: each lands in its own directory, what was there is
// replaced, and a link is never followed.
TEST(Archive, EntriesAcrossDirectoriesReplaceWhatIsThere) {
  TempDir outer;
  const std::string dst = outer.path + "/t";
  mkdir(dst.c_str(), 0755);
  mkdir((dst + "/a").c_str(), 0755);
  mkdir((dst + "/b").c_str(), 0755);
  writeFile(dst + "/a/1", "old contents that are longer");
  writeFile(outer.path + "/outside", "untouched");
  ASSERT_EQ(symlink((outer.path + "/outside").c_str(), (dst + "/b/2").c_str()), 0);
  const std::string a =
      newc("a", 040755, "") + newc("b", 040755, "") + newc("a/1", 0100640, "a1") +
      newc("b/1", 0100644, "b1") + newc("a/2", 0100644, "a2") + newc("b/2", 0100600, "b2") +
      newc("a/sub/x", 0100644, "deep") + newc("a/3", 0100644, "a3") + newc("4", 0100644, "top") +
      newc("a/4", 0100644, "a4") + newc("m/666", 0100666, "x") + newc("m/suid", 0104755, "x") +
      newc("m/ro", 0100400, "x") + newc("m/none", 0100000, "") + trailer();
  const mode_t oldMask = umask(022);  // 0666 then needs its bits set after creation
  EXPECT_EQ(extractString(a, dst), 0u);
  umask(oldMask);
  const struct {
    const char* path;
    const char* data;
  } want[] = {{"a/1", "a1"},       {"b/1", "b1"}, {"a/2", "a2"}, {"b/2", "b2"},
              {"a/sub/x", "deep"}, {"a/3", "a3"}, {"4", "top"},  {"a/4", "a4"}};
  for (const auto& w : want) EXPECT_EQ(readFile(dst + "/" + w.path), w.data) << w.path;
  EXPECT_EQ(readFile(outer.path + "/outside"), "untouched");
  struct stat sb;
  ASSERT_EQ(lstat((dst + "/b/2").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat((dst + "/a/1").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  EXPECT_EQ(sb.st_mtime, 1000);
  const struct {
    const char* path;
    mode_t mode;
  } modes[] = {{"m/666", 0666}, {"m/suid", 04755}, {"m/ro", 0400}, {"m/none", 0}};
  for (const auto& m : modes) {
    ASSERT_EQ(lstat((dst + "/" + m.path).c_str(), &sb), 0) << m.path;
    EXPECT_EQ(sb.st_mode & 07777, m.mode) << m.path;
  }
}

// A source that hands out at most `piece` bytes a call, so that file data reaches the
// extraction in pieces that end anywhere.
struct PieceSource {
  const std::vector<uint8_t>* bytes;
  size_t at;
  size_t piece;
};
int64_t pieceRead(void* obj, void* buf, uint64_t count) {
  auto* s = static_cast<PieceSource*>(obj);
  size_t n = s->bytes->size() - s->at;
  if (n > s->piece) n = s->piece;
  if (n > count) n = static_cast<size_t>(count);
  memcpy(buf, s->bytes->data() + s->at, n);
  s->at += n;
  return static_cast<int64_t>(n);
}
uint32_t extractInPieces(const std::vector<uint8_t>& a, const std::string& dst, size_t piece) {
  PieceSource src = {&a, 0, piece};
  ParallelArchiveExtractParams p = {0, dst.c_str(), 0, 0, 1, pieceRead, &src, nullptr, nullptr};
  return ParallelArchiveExtract(&p);
}

// Files on either side of the sizes where the extraction changes how it hands data over
// (small pieces copied out of the mailbox, larger ones written from it, the 1 MiB buffer),
// many small files, empty ones and an extended attribute, extracted from one read and from
// reads of a few thousand bytes: the same bytes, permission bits and times every time.
TEST(Archive, FilesOfEverySizeAroundTheHandOverLimitsExtract) {
  TempDir src;
  const size_t sizes[] = {0,      1,       4095,    65535,   65536,  65537,
                          200000, 1048575, 1048576, 1048577, 2100003};
  uint32_t seed = 7;
  auto bytes = [&](size_t n) {
    std::string d(n, '\0');
    for (auto& c : d) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    return d;
  };
  std::vector<std::string> names;
  for (size_t n : sizes) {
    names.push_back("f" + std::to_string(n));
    writeFile(src.path + "/" + names.back(), bytes(n));
  }
  mkdir((src.path + "/many").c_str(), 0700);
  for (int i = 0; i < 300; ++i) {
    names.push_back("many/s" + std::to_string(i));
    writeFile(src.path + "/" + names.back(), bytes(static_cast<size_t>(i * 37 % 5000)));
    chmod((src.path + "/" + names.back()).c_str(), i % 2 ? 0640 : 0604);
  }
  const bool xat = setxattr((src.path + "/f65537").c_str(), "user.k", "value", 5, 0) == 0;
  const auto archive = archiveDir(src.path, 2);
  for (size_t piece : {size_t{0}, size_t{7001}, size_t{65536}}) {
    TempDir dst;
    const uint32_t r =
        piece ? extractInPieces(archive, dst.path, piece) : extract(archive, dst.path);
    ASSERT_EQ(r, 0u) << piece;
    for (const auto& n : names) {
      EXPECT_EQ(readFile(dst.path + "/" + n), readFile(src.path + "/" + n)) << n << " " << piece;
      struct stat a, b;
      ASSERT_EQ(lstat((src.path + "/" + n).c_str(), &a), 0);
      ASSERT_EQ(lstat((dst.path + "/" + n).c_str(), &b), 0) << n;
      EXPECT_EQ(a.st_mode, b.st_mode) << n;
      EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << n;
      EXPECT_EQ(a.st_mtim.tv_nsec / 1000, b.st_mtim.tv_nsec / 1000) << n;
    }
    if (xat) {
      char v[16] = {0};
      EXPECT_EQ(getxattr((dst.path + "/f65537").c_str(), "user.k", v, sizeof v), 5);
      EXPECT_STREQ(v, "value");
    }
  }
}

// An archive cut at any byte ends the extraction (cut inside an entry: the reader's failure;
// cut between entries: a shorter archive), never a wait for data that cannot come.
TEST(Archive, ArchiveCutAtAnyByteEndsTheExtraction) {
  TempDir src;
  writeFile(src.path + "/a", "first");
  writeFile(src.path + "/e", "");
  mkdir((src.path + "/d").c_str(), 0755);
  writeFile(src.path + "/d/b", "second");
  symlink("a", (src.path + "/l").c_str());
  writeFile(src.path + "/z", std::string(70000, 'z'));  // last: every header comes before it
  const auto archive = archiveDir(src.path, 1);
  const size_t headers = archive.size() - 70000;
  for (size_t cut = 1; cut < archive.size(); cut += cut < headers + 64 ? 1 : 4099) {
    TempDir dst;
    const std::vector<uint8_t> part(archive.begin(), archive.begin() + static_cast<long>(cut));
    const uint32_t r = extract(part, dst.path);
    EXPECT_TRUE(r == 0u || r == 0xFFFFFFFFu) << cut << " " << r;
  }
}

// Entries that go down, come back up to a parent after a subdirectory, move to siblings,
// and go deeper than the directories kept open: every file lands at its path, every
// directory gets its own time back, and a link planted on the way is still never followed.
TEST(Archive, EntriesThatClimbAndDescendLandAtTheirPaths) {
  TempDir outer;
  const std::string dst = outer.path + "/t";
  mkdir(dst.c_str(), 0755);
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "n" + std::to_string(i % 10) + "/";
  const struct {
    std::string path;
    const char* data;
  } files[] = {{"a/b/c/f", "1"},  {"a/g", "2"},      {"a/b2/h", "3"},
               {"x/y", "4"},      {deep + "f", "5"}, {"a/b/c/f2", "6"},
               {deep + "g", "7"}, {"a/b/i", "8"},    {deep.substr(0, 30) + "h", "9"},
               {"top", "10"}};
  std::string a = newc("a", 040750, "") + newc("a/b", 040705, "") + newc("a/b/c", 040700, "");
  for (const auto& f : files) a += newc(f.path, 0100644, f.data);
  a += newc("a/l", 0120777, outer.path) + newc("a/l/escape", 0100644, "no") + trailer();
  EXPECT_NE(extractString(a, dst), 0u);  // the entry through the link is refused
  for (const auto& f : files) EXPECT_EQ(readFile(dst + "/" + f.path), f.data) << f.path;
  EXPECT_EQ(readFile(outer.path + "/escape"), "<missing>");
  const struct {
    const char* path;
    mode_t mode;
  } dirs[] = {{"a", 0750}, {"a/b", 0705}, {"a/b/c", 0700}};
  for (const auto& d : dirs) {
    struct stat sb;
    ASSERT_EQ(lstat((dst + "/" + d.path).c_str(), &sb), 0) << d.path;
    EXPECT_EQ(sb.st_mode & 07777, d.mode) << d.path;
    EXPECT_EQ(sb.st_mtime, 1000) << d.path;
  }
}

struct ListedDigests {
  std::vector<std::string> paths;
  std::vector<KEZHeader> headers;
};
int collectHeader(void* arg, const KEZHeader* h, const KEZHeaderField*, uint32_t, const uint8_t*,
                  uint64_t) {
  auto* l = static_cast<ListedDigests*>(arg);
  l->paths.push_back(h->path);
  l->headers.push_back(*h);
  return 0;
}

// Files on either side of the digest slot, many small ones sharing slots and a large one
// spanning several: the checksum and both digests stored for each equal those of its bytes,
// and the archive is the same for 1, 4 and 13 workers.
TEST(Archive, StoredDigestsAreThoseOfTheFilesForAnyThreadCount) {
  TempDir src;
  const size_t slot = kDigestSlotSize;
  std::vector<std::pair<std::string, std::string>> files;
  const size_t big[] = {0, 1, 65535, 65536, slot - 1, slot, slot + 1, 3 * slot + 11};
  for (size_t i = 0; i < sizeof big / sizeof big[0]; ++i)
    files.push_back({"big" + std::to_string(i), std::string(big[i], static_cast<char>('A' + i))});
  mkdir((src.path + "/many").c_str(), 0755);
  for (int i = 0; i < 1500; ++i) {
    std::string data;
    for (int k = 0; k < (i * 53) % 2500; ++k) data.push_back(static_cast<char>(i * 7 + k * 13));
    files.push_back({"many/f" + std::to_string(i), data});
  }
  for (const auto& f : files) writeFile(src.path + "/" + f.first, f.second);
  const auto one = archiveDir(src.path, 1);
  ASSERT_FALSE(one.empty());
  for (uint32_t t : {4u, 13u}) EXPECT_EQ(archiveDir(src.path, t), one) << t;
  ListedDigests listed;
  IMemStream* m = createIMemStream(one.data(), one.size());
  ParallelArchiveReadParams rp = {0,       1,       IMemStreamRead, m,       collectHeader, nullptr,
                                  nullptr, nullptr, nullptr,        nullptr, &listed};
  ASSERT_EQ(ParallelArchiveRead(&rp), 0);
  destroyIMemStream(m);
  size_t checked = 0;
  for (const auto& f : files) {
    size_t i = 0;
    while (i < listed.paths.size() && listed.paths[i] != f.first) ++i;
    ASSERT_LT(i, listed.paths.size()) << f.first;
    const KEZHeader& h = listed.headers[i];
    uint32_t cks;
    CKSUM_CTX c;
    CKSUM_Init(&c);
    CKSUM_Update(&c, f.second.data(), f.second.size());
    CKSUM_Final(reinterpret_cast<uint8_t*>(&cks), &c);
    uint8_t sha1[20], sha256[32];
    orv_sha1(f.second.data(), f.second.size(), sha1);
    orv_sha256(f.second.data(), f.second.size(), sha256);
    EXPECT_EQ(h.dat_size, f.second.size()) << f.first;
    EXPECT_EQ(h.cksum, cks) << f.first;
    EXPECT_EQ(memcmp(h.sha1, sha1, 20), 0) << f.first;
    EXPECT_EQ(memcmp(h.sha256, sha256, 32), 0) << f.first;
    ++checked;
  }
  EXPECT_EQ(checked, files.size());
}

// Files around the digest slots' sizes and many files of one worker: the archive is the same
// for any thread count and extracts to the tree, with digests and without.
TEST(Archive, FilesOfManySizesArchiveAlikeWithAndWithoutDigests) {
  TempDir src;
  std::vector<std::string> names;
  auto add = [&](const std::string& name, size_t size) {
    std::string d(size, '\0');
    for (size_t k = 0; k < size; ++k) d[k] = static_cast<char>((k * 131 + name.size() * 7) >> 3);
    writeFile(src.path + "/" + name, d);
    names.push_back(name);
  };
  for (size_t n :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}})
    add("edge" + std::to_string(n), n);
  // Many files of one worker, several digest slots' worth.
  mkdir((src.path + "/fill").c_str(), 0755);
  for (int i = 0; i < 120; ++i) add("fill/f" + std::to_string(i), 40000 + static_cast<size_t>(i));
  const auto one = archiveDir(src.path, 1);
  ASSERT_FALSE(one.empty());
  for (uint32_t t : {4u, 13u}) EXPECT_EQ(archiveDir(src.path, t), one) << t;
  std::vector<uint8_t> nodigest;
  {
    ParallelArchiveWriterParams wp = {0, vecWrite, &nodigest};
    ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
    ParallelArchiveWriteDirParams dp = {
        src.path.c_str(),
        0x1FFFF & ~uint32_t{KEZ_FIELD_ACL | KEZ_FIELD_CKS | KEZ_FIELD_SH1 | KEZ_FIELD_SH2},
        1,
        0,
        0,
        nullptr,
        nullptr};
    ASSERT_GT(ParallelArchiveWriteDirContents(w, &dp), 0);
    ParallelArchiveWriterDestroy(w);
  }
  for (const std::vector<uint8_t>* a :
       {&one, static_cast<const std::vector<uint8_t>*>(&nodigest)}) {
    TempDir dst;
    ASSERT_EQ(extract(*a, dst.path), 0u);
    for (const auto& n : names)
      EXPECT_EQ(readFile(dst.path + "/" + n), readFile(src.path + "/" + n)) << n;
  }
}

// Lookups go relative to the entry's directory. Names that sort around "/" ("a-b", "a.b"
// before "a/") make the directory change back and forth between neighbouring entries; each
// file, small or large, must still be its own.
TEST(Archive, FilesOfTheSameNameInNeighbouringDirectoriesStayApart) {
  TempDir src;
  for (const char* d : {"a", "a/b", "a-b", "a.b", "a/b/c"})
    mkdir((src.path + "/" + d).c_str(), 0755);
  std::vector<std::string> names;
  for (const char* d : {"", "a/", "a/b/", "a-b/", "a.b/", "a/b/c/"})
    for (const char* f : {"f", "g"}) names.push_back(std::string(d) + f);
  auto content = [](const std::string& n) {
    std::string s = n;
    if (n.back() == 'g')
      while (s.size() < 100000) s += n;
    return s;
  };
  for (const auto& n : names) writeFile(src.path + "/" + n, content(n));
  symlink("f", (src.path + "/a-b/l").c_str());
  symlink("../f", (src.path + "/a/b/l").c_str());
  const auto one = archiveDir(src.path, 1);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(archiveDir(src.path, 4), one);
  TempDir dst;
  ASSERT_EQ(extract(one, dst.path), 0u);
  for (const auto& n : names) EXPECT_EQ(readFile(dst.path + "/" + n), content(n)) << n;
  for (const auto& [l, t] :
       {std::pair<const char*, const char*>{"a-b/l", "f"}, {"a/b/l", "../f"}}) {
    char got[64] = {0};
    ASSERT_GT(readlink((dst.path + "/" + l).c_str(), got, sizeof got - 1), 0) << l;
    EXPECT_STREQ(got, t) << l;
  }
}

}  // namespace

namespace {

// The reading side of a cut: hands out the archive up to `limit` bytes, then tells the
// parent through `signal_fd` and waits to be killed.
struct CutReader {
  const std::vector<uint8_t>* data;
  size_t pos;
  size_t limit;
  int signal_fd;
};

int64_t cutRead(void* obj, void* buf, uint64_t n) {
  auto* r = static_cast<CutReader*>(obj);
  if (r->pos >= r->limit) {
    const char c = 1;
    if (write(r->signal_fd, &c, 1) != 1) _exit(3);
    for (;;) pause();
  }
  const size_t k = std::min<size_t>(n, std::min<size_t>(4096, r->limit - r->pos));
  memcpy(buf, r->data->data() + r->pos, k);
  r->pos += k;
  return static_cast<int64_t>(k);
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A process killed while it extracts a file over an existing one (a power cut) leaves the
// old file under the name, whatever it had written; the extraction run again gives the
// new file and leaves nothing of the cut beside it.
TEST(Archive, AFileCutWhileWrittenKeepsWhatWasThere) {
  TempDir src;
  const std::string fresh(3 << 20, 'n');
  writeFile(src.path + "/f", fresh);
  const std::vector<uint8_t> a = archiveDir(src.path, 1);
  for (const double at : {0.2, 0.5, 0.8, 0.99}) {
    TempDir dst;
    writeFile(dst.path + "/f", "old contents");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      CutReader r = {&a, 0, static_cast<size_t>(at * a.size()), fds[1]};
      ParallelArchiveExtractParams p = {0,  dst.path.c_str(), 0,      0, 2, cutRead,
                                        &r, nullptr,          nullptr};
      ParallelArchiveExtract(&p);
      _exit(2);
    }
    close(fds[1]);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1) << at;
    close(fds[0]);
    usleep(200 * 1000);  // the extraction thread writes what it was given
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    const std::string after = readFile(dst.path + "/f");
    EXPECT_TRUE(after == "old contents")
        << "cut at " << at << ": " << after.size() << " bytes under the name";
    EXPECT_EQ(extract(a, dst.path), 0u) << at;
    EXPECT_TRUE(readFile(dst.path + "/f") == fresh) << at;
    EXPECT_EQ(names(dst.path), std::vector<std::string>{"f"}) << at;
  }
}
