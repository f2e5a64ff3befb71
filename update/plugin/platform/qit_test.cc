// Qit reader and copier: a tree archived, written as a Qit file by the archive library and
// read back; the copier copies a tree with owners and modes through the installed hooks,
// follows its handlers and never writes through a planted destination link.
#include "update/plugin/platform/qit.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.h"
#include "update/archive/archive_qit.h"
#include "update/archive/archive_write.h"
#include "update/archive/stream/stream.h"
#include "update/plugin/platform/qit_copier.h"

namespace {

using orv::testing::TempDir;

void writeFile(const std::string& p, const std::string& data, mode_t mode) {
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  chmod(p.c_str(), mode);
}

int64_t vecWrite(void* obj, const void* b, uint64_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(obj);
  v->insert(v->end(), static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
  return static_cast<int64_t>(n);
}

void makeTree(const std::string& d) {
  mkdir((d + "/etc").c_str(), 0750);
  writeFile(d + "/etc/conf", "setting=1\n", 0640);
  writeFile(d + "/tool", std::string(3 << 20, 't'), 04755);
  writeFile(d + "/skip-me", "no", 0644);
  symlink("tool", (d + "/ln").c_str());
  link((d + "/tool").c_str(), (d + "/etc/tool2").c_str());
  if (geteuid() == 0) {
    chown((d + "/etc/conf").c_str(), 501, 20);
    chown((d + "/tool").c_str(), 0, 80);
  }
  chmod((d + "/tool").c_str(), 04755);  // a change of owner clears the setuid bit
}

std::string makeQit(const std::string& dir, const std::string& out, bool wex) {
  std::vector<uint8_t> arc;
  ParallelArchiveWriterParams wp = {0, vecWrite, &arc};
  ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
  ParallelArchiveWriteDirParams dp = {dir.c_str(), 0x1FFFF & ~uint32_t{0x800}, 2, 0, 0, nullptr,
                                      nullptr};
  EXPECT_GT(ParallelArchiveWriteDirContents(w, &dp), 0);
  ParallelArchiveWriterDestroy(w);
  IMemStream* m = createIMemStream(arc.data(), arc.size());
  ParallelArchiveGenerateQITParams qp = {0, out.c_str(), 0, IMemStreamRead, m};
  EXPECT_EQ(wex ? ParallelArchiveGenerateWEXQIT(&qp) : ParallelArchiveGenerateQIT(&qp), 0);
  destroyIMemStream(m);
  return out;
}

// The per-file record asks for compression for files below /usr/standalone/update (by path,
// without the compressed flag) and for nothing else, the directory itself included.
TEST(Qit, WriterMarksStandaloneUpdateFilesForCompression) {
  TempDir src, tmp;
  mkdir((src.path + "/usr").c_str(), 0755);
  mkdir((src.path + "/usr/standalone").c_str(), 0755);
  mkdir((src.path + "/usr/standalone/update").c_str(), 0755);
  writeFile(src.path + "/usr/standalone/update/fw.bin", "firmware", 0644);
  writeFile(src.path + "/usr/plain", "plain", 0644);
  QITQitRef q = QITQitOpen(makeQit(src.path, tmp.path + "/a.qit", true).c_str(), 0);
  ASSERT_TRUE(q);
  for (auto [rel, flag] : {std::pair{"usr/standalone/update/fw.bin", 1},
                           {"usr/plain", 0},
                           {"usr/standalone/update", 0}}) {
    QITFSObjectRef o = QITQitGetFSObjectAtPath(q, rel);
    ASSERT_TRUE(o) << rel;
    ASSERT_EQ(QITFSObjectOpaqueDataSize(o), 8u) << rel;
    const uint8_t* info = static_cast<const uint8_t*>(QITFSObjectOpaqueData(o));
    EXPECT_EQ(info[0], 0xF1) << rel;
    EXPECT_EQ(info[4], flag) << rel;
    QITFSObjectFree(o);
  }
  QITQitFree(q);
}

TEST(Qit, WriterOutputReadsBack) {
  TempDir src, tmp;
  makeTree(src.path);
  QITQitRef q = QITQitOpen(makeQit(src.path, tmp.path + "/a.qit", true).c_str(), 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(QITQitFSObjectCount(q), 7u);  // root, etc, etc/conf, etc/tool2, ln, skip-me, tool
  QITFSObjectRef o = QITQitGetFSObjectAtPath(q, "etc/conf");
  ASSERT_TRUE(o);
  EXPECT_STREQ(QITFSObjectPathName(o), "./etc/conf");
  EXPECT_EQ(QITFSObjectMode(o), 0100640u);
  EXPECT_EQ(QITFSObjectSize(o), 10u);
  uint32_t crc = QITCRC32ForBufferSegment("setting=", 8, 0), v = 0;
  crc = QITCRC32ForBufferSegment("1\n", 2, crc);
  ASSERT_EQ(QITCRC32ForBufferSegmentFinal(nullptr, 0, 10, crc, &v), 0);
  EXPECT_EQ(QITFSObjectChecksum(o), v);
  ASSERT_EQ(QITFSObjectOpaqueDataSize(o), 8u);
  EXPECT_EQ(static_cast<const uint8_t*>(QITFSObjectOpaqueData(o))[0], 0xF1);
  QITFSObjectFree(o);
  o = QITQitGetFSObjectAtPath(q, "./ln");
  ASSERT_TRUE(o);
  EXPECT_EQ(QITFSObjectType(o), B_LinkType);
  EXPECT_STREQ(QITFSObjectSymlinkTarget(o), "tool");
  QITFSObjectFree(o);
  o = QITQitGetFSObjectAtPath(q, "etc/tool2");
  ASSERT_TRUE(o);
  EXPECT_EQ(QITFSObjectLinkCount(o), 2u);
  EXPECT_EQ(QITFSObjectMode(o), 0104755u);
  QITFSObjectFree(o);
  EXPECT_FALSE(QITQitFSObjectExistsAtPath(q, "nothing"));
  QITQitFree(q);
}

TEST(Qit, DamagedFilesAreRefused) {
  TempDir src, tmp;
  makeTree(src.path);
  const std::string good = makeQit(src.path, tmp.path + "/a.qit", false);
  FILE* f = fopen(good.c_str(), "rb");
  std::vector<uint8_t> bytes(1 << 20);
  bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
  fclose(f);
  // Cut at every 97th length, and flip every 13th byte of the header and tables.
  for (size_t cut = 0; cut < bytes.size(); cut += 97) {
    const std::string p = tmp.path + "/cut.qit";
    FILE* o = fopen(p.c_str(), "wb");
    fwrite(bytes.data(), 1, cut, o);
    fclose(o);
    QITQitRef q = QITQitOpen(p.c_str(), 0);
    EXPECT_EQ(q, nullptr) << cut;
    QITQitFree(q);
  }
  for (size_t at = 0; at < bytes.size(); at += 13) {
    std::vector<uint8_t> b = bytes;
    b[at] ^= 0xFF;
    const std::string p = tmp.path + "/flip.qit";
    FILE* o = fopen(p.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), o);
    fclose(o);
    QITQitRef q = QITQitOpen(p.c_str(), 0);  // may open; must not crash
    if (q) {
      QITQitEnumeratorRef e = QITQitEnumeratorNew(q);
      while (QITFSObjectRef obj = QITQitEnumeratorNext(e)) QITFSObjectFree(obj);
      QITQitEnumeratorFree(e);
    }
    QITQitFree(q);
  }
}

struct Hooks {
  int opens = 0, reads = 0, closes = 0;
  std::set<std::string> started, finished;
  uint64_t lastUpdate = 0;
};

int hookOpen(void* ctx, const char* path, int flags, mode_t mode) {
  ++static_cast<Hooks*>(ctx)->opens;
  return open(path, flags, mode);
}
ssize_t hookRead(void* ctx, int fd, void* buf, size_t n) {
  ++static_cast<Hooks*>(ctx)->reads;
  return read(fd, buf, n);
}
int hookClose(void* ctx, int fd) {
  ++static_cast<Hooks*>(ctx)->closes;
  return close(fd);
}
int onStarted(QITCopierRef c, const char* path, int) {
  auto* h = static_cast<Hooks*>(QITCopierUserData(c));
  h->started.insert(path);
  return strcmp(path, "./skip-me") == 0 ? 1 : 0;
}
void onUpdate(QITCopierRef c, const char*, uint64_t copied) {
  static_cast<Hooks*>(QITCopierUserData(c))->lastUpdate = copied;
}
void onFinished(QITCopierRef c, const char* path) {
  static_cast<Hooks*>(QITCopierUserData(c))->finished.insert(path);
}

// A copier reading through the counting hooks, with the recording handlers.
struct HookedCopier {
  Hooks hooks;
  QitSysRef sys = nullptr;
  QITCopierRef c = nullptr;
  HookedCopier() {
    if (QitSys_init(&sys, &hooks) != 0) return;
    QitSys_set_open(sys, hookOpen);
    QitSys_set_read(sys, hookRead);
    QitSys_set_close(sys, hookClose);
    c = QITCopierNewWithSys(sys);
    if (c == nullptr) return;
    QITCopierSetUserData(c, &hooks);
    QITCopierSetCopyFileStartedHandler(c, onStarted);
    QITCopierSetCopyFileUpdateHandler(c, onUpdate);
    QITCopierSetCopyFileFinishedHandler(c, onFinished);
  }
  ~HookedCopier() {
    QITCopierFree(c);
    QitSys_free(sys);
  }
};

TEST(Qit, CopierCopiesTreeWithOwnersAndModesThroughHooks) {
  TempDir src, dst, outside;
  makeTree(src.path);
  // A planted link where the copy's directory goes: replaced, never written through.
  symlink(outside.path.c_str(), (dst.path + "/etc").c_str());
  HookedCopier copier;
  ASSERT_TRUE(copier.c);
  const Hooks& hooks = copier.hooks;
  EXPECT_EQ(QITCopierCopy(copier.c, src.path.c_str(), dst.path.c_str()), 0);
  EXPECT_EQ(hooks.opens, 6);  // etc/conf, etc/tool2, tool: read and created
  EXPECT_EQ(hooks.opens, hooks.closes);
  EXPECT_GE(hooks.reads, 6);
  EXPECT_TRUE(hooks.started.count("./skip-me"));
  EXPECT_FALSE(hooks.finished.count("./skip-me"));
  EXPECT_TRUE(hooks.finished.count("./etc/conf"));
  EXPECT_EQ(hooks.lastUpdate, 3u << 20);
  struct stat sb;
  EXPECT_NE(lstat((dst.path + "/skip-me").c_str(), &sb), 0);
  EXPECT_NE(lstat((outside.path + "/conf").c_str(), &sb), 0);
  // The copy matches the source's Qit file.
  TempDir tmp;
  QITQitRef q = QITQitOpen(makeQit(src.path, tmp.path + "/a.qit", false).c_str(), 0);
  ASSERT_TRUE(q);
  for (const char* rel : {"etc", "etc/conf", "tool", "ln"}) {
    QITFSObjectRef o = QITQitGetFSObjectAtPath(q, rel);
    ASSERT_TRUE(o) << rel;
    ASSERT_EQ(lstat((dst.path + "/" + rel).c_str(), &sb), 0) << rel;
    EXPECT_EQ(sb.st_mode, QITFSObjectMode(o)) << rel;
    EXPECT_EQ(sb.st_uid, QITFSObjectUserID(o)) << rel;
    EXPECT_EQ(sb.st_gid, QITFSObjectGroupID(o)) << rel;
    if (S_ISREG(sb.st_mode)) {
      EXPECT_EQ(static_cast<uint64_t>(sb.st_size), QITFSObjectSize(o));
    }
    QITFSObjectFree(o);
  }
  QITQitFree(q);
}

TEST(Qit, CopierCopiesAFileSourceAsTheDestinationPath) {
  TempDir src, dst;
  const std::string file = src.path + "/kernelcache.img";
  {
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    fputs("kernel cache bytes\n", f);
    fclose(f);
  }
  chmod(file.c_str(), 0640);
  HookedCopier copier;
  ASSERT_TRUE(copier.c);
  QITCopierRef c = copier.c;
  const Hooks& hooks = copier.hooks;
  const std::string target = dst.path + "/mirovex";
  // Twice: the second copy replaces the first (a conflict without a handler).
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(QITCopierCopy(c, file.c_str(), target.c_str()), 0) << round;
    struct stat sb;
    ASSERT_EQ(lstat(target.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kernel cache bytes\n");
  }
  EXPECT_EQ(hooks.started, std::set<std::string>{"./kernelcache.img"});
  EXPECT_EQ(hooks.finished, std::set<std::string>{"./kernelcache.img"});
  EXPECT_EQ(hooks.opens, hooks.closes);
  // A destination whose directory is missing is refused.
  EXPECT_NE(QITCopierCopy(c, file.c_str(), (dst.path + "/none/mirovex").c_str()), 0);
}

// The read hook of a cut: hands out `limit` bytes of the source, then tells the parent
// through the pipe and waits to be killed.
struct CutHook {
  size_t read = 0;
  size_t limit = 0;
  int signal_fd = -1;
};

ssize_t cutRead(void* ctx, int fd, void* buf, size_t n) {
  auto* h = static_cast<CutHook*>(ctx);
  if (h->read >= h->limit) {
    const char c = 1;
    if (write(h->signal_fd, &c, 1) != 1) _exit(3);
    for (;;) pause();
  }
  const ssize_t got = read(fd, buf, std::min(n, h->limit - h->read));
  if (got > 0) h->read += static_cast<size_t>(got);
  return got;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A copier killed while it copies a file over an existing one (a power cut) leaves the old
// file under the name; the copy run again gives the new file and nothing else beside it.
TEST(Qit, CopierCutWhileCopyingKeepsWhatWasThere) {
  TempDir src;
  const std::string fresh(3 << 20, 'n');
  writeFile(src.path + "/f", fresh, 0644);
  for (const size_t at : {size_t(1) << 20, size_t(2) << 20, fresh.size() - 1}) {
    TempDir dst;
    writeFile(dst.path + "/f", "old contents", 0644);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      CutHook hook;
      hook.limit = at;
      hook.signal_fd = fds[1];
      QitSysRef sys = nullptr;
      if (QitSys_init(&sys, &hook) != 0) _exit(4);
      QitSys_set_read(sys, cutRead);
      QITCopierRef c = QITCopierNewWithSys(sys);
      if (!c) _exit(5);
      QITCopierCopy(c, src.path.c_str(), dst.path.c_str());
      _exit(2);
    }
    close(fds[1]);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1) << at;
    close(fds[0]);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    const std::string after = slurp(dst.path + "/f");
    EXPECT_TRUE(after == "old contents")
        << "cut at " << at << ": " << after.size() << " bytes under the name";
    QitSysRef sys = nullptr;
    ASSERT_EQ(QitSys_init(&sys, nullptr), 0);
    QITCopierRef copier = QITCopierNewWithSys(sys);
    ASSERT_TRUE(copier);
    EXPECT_EQ(QITCopierCopy(copier, src.path.c_str(), dst.path.c_str()), 0) << at;
    QITCopierFree(copier);
    QitSys_free(sys);
    EXPECT_TRUE(slurp(dst.path + "/f") == fresh) << at;
    EXPECT_EQ(dirNames(dst.path), std::vector<std::string>{"f"}) << at;
  }
}

}  // namespace
