// copy_files_in_set over real trees in a device directory: set membership, the attributes
// taken from post.qit (or 0755 root when absent), compression by the per-file record, phase-0
// progress, the compression status line, file errors, and destinations too long to name.
#include "update/plugin/support/qit_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fileflags/fileflags.h"
#include "platform/plist/yk_ref.h"
#include "update/archive/archive_qit.h"
#include "update/archive/archive_write.h"
#include "update/archive/stream/stream.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/testing/log_ring.h"
#include "update/plugin/support/testing/suvel_device.h"

namespace {

namespace fs = std::filesystem;
using orv::yk::adopt;
using orv::yk::str;
using suvel::testing::LogRing;

// Sink for the archive writer: obj is the byte vector named in the writer's parameters, and
// returning n reports the whole chunk as taken.
int64_t VecWrite(void* obj, const void* b, uint64_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(obj);
  v->insert(v->end(), static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
  return static_cast<int64_t>(n);
}

// The Qit file of a host tree, with per-file records when `records`. The archive writer runs
// outside the device directory (host paths throughout).
bool MakeQit(const std::string& dir, const std::string& out, bool records) {
  // Copied into a string because unsetenv may invalidate the pointer getenv returned, and the
  // value is needed again to restore the variable below.
  std::string root = getenv("ORVANE_ROOT") ? getenv("ORVANE_ROOT") : "";
  unsetenv("ORVANE_ROOT");
  std::vector<uint8_t> arc;
  ParallelArchiveWriterParams wp = {0, VecWrite, &arc};
  ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
  ParallelArchiveWriteDirParams dp = {dir.c_str(), 0x1FFFF & ~uint32_t{0x800}, 2, 0, 0, nullptr,
                                      nullptr};
  // A failure is carried in ok instead of returned at once, so the writer and the stream are still
  // freed and ORVANE_ROOT is put back for the rest of the test.
  bool ok = ParallelArchiveWriteDirContents(w, &dp) > 0;
  ParallelArchiveWriterDestroy(w);
  IMemStream* m = createIMemStream(arc.data(), arc.size());
  ParallelArchiveGenerateQITParams qp = {0, out.c_str(), 0, IMemStreamRead, m};
  // The short circuit keeps a Qit file from being generated out of an archive that failed; either
  // generator reports success as 0.
  ok = ok && (records ? ParallelArchiveGenerateWEXQIT(&qp) : ParallelArchiveGenerateQIT(&qp)) == 0;
  destroyIMemStream(m);
  if (!root.empty()) setenv("ORVANE_ROOT", root.c_str(), 1);
  return ok;
}

// Creates missing parent directories with default attributes; mode and owner apply to the file
// alone. Giving files to other users needs root, so a run without that privilege shows up as a
// failure naming the path.
void WriteFile(const fs::path& p, const std::string& data, mode_t mode, uid_t uid, gid_t gid) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // its owner and mode are set.
  std::ofstream(p, std::ios::binary) << data;
  if (chown(p.c_str(), uid, gid) != 0) ADD_FAILURE() << p;
  // Must follow the chown: Linux clears the set-user-ID bit of an executable when its owner
  // changes, which would turn 04711 into 0711. An explicit chmod also keeps the umask out of the
  // result.
  chmod(p.c_str(), mode);
}

struct Attrs {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  uint32_t flags;
};
// Reads a host path without following a link, so a link reports its own attributes. The mode keeps
// the set-ID and sticky bits and drops the file type, which lets tests compare with values such as
// 04711.
Attrs AttrsOf(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  // The flags call takes a device path.
  std::string device = p.string();
  const char* root = getenv("ORVANE_ROOT");
  // Removes the device directory's prefix when the path starts with it: with a root of "/tmp/d",
  // "/tmp/d/mnt1/etc/conf" becomes "/mnt1/etc/conf". Other paths go through unchanged.
  if (root != nullptr && device.rfind(root, 0) == 0) device = device.substr(strlen(root));
  uint32_t flags = 0;
  orv_getflags(device.c_str(), &flags);
  return {st.st_mode & 07777, st.st_uid, st.st_gid, flags};
}

// The caller owns the returned set and adopts it. The set's callbacks retain each string, so the
// temporary reference from str can go at the end of the statement.
YkTypeRef MakeSet(std::initializer_list<const char*> members) {
  YkMutableSetRef s = YkSetCreateMutable(nullptr, 0, &kYkTypeSetCallBacks);
  for (const char* m : members) YkSetAddValue(s, str(m).get());
  return s;
}

class QitCopyTest : public suvel::testing::SuvelDeviceTest {
 protected:
  void SetUp() override {
    SuvelDeviceTest::SetUp();
    fs::create_directories(host("/mnt1"));
    fs::create_directories(host("/pkg"));
  }
  // A context whose package is "/pkg/".
  suvel_update_context* NewContext() {
    // Zeroed memory leaves every field that is not set here null or 0, including flags (not
    // calculating) and the error slot that perrorinfo points to.
    auto* c = static_cast<suvel_update_context*>(calloc(1, sizeof(suvel_update_context)));
    snprintf(c->package_path, sizeof c->package_path, "/pkg/");
    c->perrorinfo = &c->error;
    c->status_dictionary = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                     &kYkTypeDictionaryValueCallBacks);
    for (auto& p : c->phases) p.rate = 1.0;
    return c;
  }
  // The post-update tree in /post, its Qit file as /pkg/post.qit, and the source /src holding
  // the same files with other modes and owners, plus one file post.qit does not know.
  void MakeTrees(bool records = true) {
    // Each file here differs in mode and owner from its twin under /src, so a match after the copy
    // can only have come from post.qit and not from the source.
    WriteFile(host("/post/usr/standalone/update/fw.bin"), std::string(300000, 'f'), 0640, 501, 20);
    // Marked for compression: the writer's per-file record carries the compressed flag.
    ASSERT_EQ(orv_chflags("/post/usr/standalone/update/fw.bin", ORV_UF_COMPRESSED), 0);
    WriteFile(host("/post/usr/bin/tool"), "tool", 04711, 0, 80);
    WriteFile(host("/post/etc/conf"), "conf", 0600, 7, 8);
    // Runs after the compressed flag is set, since the records are made from the tree as it stands
    // now. ASSERT leaves only this helper, so a failure here reaches the caller through the
    // HasFailure check at the end of its body.
    ASSERT_TRUE(MakeQit(host("/post"), host("/pkg/post.qit"), records));
    WriteFile(host("/src/usr/standalone/update/fw.bin"), std::string(300000, 'f'), 0666, 1, 1);
    WriteFile(host("/src/usr/bin/tool"), "tool", 0666, 1, 1);
    WriteFile(host("/src/etc/conf"), "conf", 0666, 1, 1);
    WriteFile(host("/src/etc/unknown.conf"), "new", 0600, 3, 3);
    fs::create_symlink("conf", host("/src/etc/conf.link"));
  }
};

// Three of the four source files are members. The tool and the link are left out of the set, to
// show that a plain file is then skipped while a link is still copied.
TEST_F(QitCopyTest, MembersOnlyWithQitAttributesAndCompression) {
  ASSERT_TRUE(InChild([&] {
    MakeTrees();
    suvel_update_context* c = NewContext();
    auto set =
        adopt(MakeSet({"./usr/standalone/update/fw.bin", "./etc/conf", "./etc/unknown.conf"}));
    if (!copy_files_in_set(c, "/src", "/mnt1/", set.get(), "prepared")) return 1;
    std::string log = LogRing();
    EXPECT_NE(log.find("Copying 3 prepared files...\n"), std::string::npos) << log;
    // Not a member: never copied.
    EXPECT_FALSE(fs::exists(host("/mnt1/usr/bin/tool")));
    Attrs fw = AttrsOf(host("/mnt1/usr/standalone/update/fw.bin"));
    EXPECT_EQ(fw.mode, 0640u);
    EXPECT_EQ(fw.uid, 501u);
    EXPECT_EQ(fw.gid, 20u);
    EXPECT_EQ(fw.flags & ORV_UF_COMPRESSED, uint32_t{ORV_UF_COMPRESSED});
    Attrs conf = AttrsOf(host("/mnt1/etc/conf"));
    EXPECT_EQ(conf.mode, 0600u);
    EXPECT_EQ(conf.uid, 7u);
    EXPECT_EQ(conf.gid, 8u);
    EXPECT_EQ(conf.flags & ORV_UF_COMPRESSED, 0u);
    // Absent from post.qit: 0755, root.
    Attrs unknown = AttrsOf(host("/mnt1/etc/unknown.conf"));
    // The source has 0600 and 3:3, so these values show the fallback being applied and not the
    // source's attributes being kept.
    EXPECT_EQ(unknown.mode, 0755u);
    EXPECT_EQ(unknown.uid, 0u);
    EXPECT_EQ(unknown.gid, 0u);
    // Links are always handed over; chowned themselves, their target untouched.
    EXPECT_TRUE(fs::is_symlink(host("/mnt1/etc/conf.link")));
    EXPECT_EQ(fs::read_symlink(host("/mnt1/etc/conf.link")), "conf");
    EXPECT_EQ(AttrsOf(host("/mnt1/etc/conf")).mode, 0600u);
    EXPECT_EQ(fs::file_size(host("/mnt1/usr/standalone/update/fw.bin")), 300000u);
    // Phase 0 counted the members' bytes.
    EXPECT_EQ(c->phases[0].done, 300000 + 4 + 3);
    // An exact count works only in a process that has made no earlier attempt, because the tallies
    // are never reset. Only fw.bin is marked, hence 1.
    EXPECT_EQ(suvel::TotalSuccessfulFileCompressions(), 1u);
    EXPECT_EQ(suvel::TotalFailedFileCompressions(), 0u);
    EXPECT_EQ(c->error, nullptr);
    // Failed EXPECTs do not stop the body, so they are turned into a nonzero result here.
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(QitCopyTest, ArraySelectionAndCalculatingMode) {
  ASSERT_TRUE(InChild([&] {
    MakeTrees();
    suvel_update_context* c = NewContext();
    c->flags |= SUVEL_FLAG_CALCULATING;
    auto list = adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
    // One array entry selects both files below /usr, as the list is matched by path and not by
    // exact membership; nothing below /etc matches it.
    YkArrayAppendValue(list.get(), str("/usr/").get());
    if (!copy_files_in_set(c, "/src", "/mnt1/", list.get(), "array")) return 1;
    EXPECT_TRUE(fs::exists(host("/mnt1/usr/bin/tool")));
    EXPECT_TRUE(fs::exists(host("/mnt1/usr/standalone/update/fw.bin")));
    EXPECT_FALSE(fs::exists(host("/mnt1/etc/conf")));
    // The set-user-ID bit survives only when the mode is applied after the owner, since the chown
    // would clear it.
    EXPECT_EQ(AttrsOf(host("/mnt1/usr/bin/tool")).mode, 04711u);
    EXPECT_EQ(AttrsOf(host("/mnt1/usr/bin/tool")).gid, 80u);
    // While calculating, the byte updates are not reported.
    EXPECT_EQ(c->phases[0].done, 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(QitCopyTest, CountsNoPostQitAndRecordlessEntries) {
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = NewContext();
    auto empty = adopt(MakeSet({}));
    // Nothing to copy: true without post.qit.
    EXPECT_TRUE(copy_files_in_set(c, "/src", "/mnt1/", empty.get(), "empty"));
    auto one = adopt(MakeSet({"./etc/conf"}));
    EXPECT_FALSE(copy_files_in_set(c, "/src", "/mnt1/", one.get(), "single"));
    std::string log = LogRing();
    EXPECT_NE(log.find("Copying 0 empty files...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Copying 1 single file...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("open_package_post_qit("), std::string::npos) << log;
    EXPECT_NE(log.find("unable to open '/pkg/post.qit'"), std::string::npos) << log;
    // A Qit file without per-file records: its attributes, no compression.
    MakeTrees(false);
    auto fw = adopt(MakeSet({"./usr/standalone/update/fw.bin"}));
    EXPECT_TRUE(copy_files_in_set(c, "/src", "/mnt1/", fw.get(), "plain"));
    Attrs a = AttrsOf(host("/mnt1/usr/standalone/update/fw.bin"));
    EXPECT_EQ(a.uid, 501u);
    EXPECT_EQ(a.flags & ORV_UF_COMPRESSED, 0u);
    EXPECT_NE(LogRing().find("Missing file_info_t or bad magic from opaque data for file: "
                             "./usr/standalone/update/fw.bin"),
              std::string::npos);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(QitCopyTest, FileErrorGoesToTheErrorSlot) {
  ASSERT_TRUE(InChild([&] {
    MakeTrees();
    // A non-empty directory where a member goes cannot be replaced.
    fs::create_directories(host("/mnt1/etc/conf/inside"));
    suvel_update_context* c = NewContext();
    auto set = adopt(MakeSet({"./etc/conf", "./etc/unknown.conf"}));
    EXPECT_FALSE(copy_files_in_set(c, "/src", "/mnt1/", set.get(), "prepared"));
    EXPECT_NE(LogRing().find("QITCopierCopy failed"), std::string::npos);
    EXPECT_NE(LogRing().find("warning: ./etc/conf already exists"), std::string::npos);
    // Checked before the domain and the description are read from it, as those need a real error.
    if (c->error == nullptr) return 1;
    EXPECT_EQ(orv::yk::utf8(YkErrorGetDomain(c->error)), "YkPOSIXErrorDomain");
    auto text = adopt(YkErrorCopyDescription(c->error));
    // Compares the start of the text only; the wording after the dash is the system's.
    EXPECT_EQ(orv::yk::utf8(text.get()).rfind("file error: ./etc/conf (66) - ", 0), 0u)
        << orv::yk::utf8(text.get());
    // The copy went on past the failed entry.
    EXPECT_TRUE(fs::exists(host("/mnt1/etc/unknown.conf")));
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(QitCopyTest, DestinationTooLongGetsNoAttributes) {
  ASSERT_TRUE(InChild([&] {
    MakeTrees();
    // A destination root leaving too little room for the entry's path.
    std::string root = "/mnt1/";
    while (root.size() < 1000) root += "d123456789/";
    fs::create_directories(host(root));
    suvel_update_context* c = NewContext();
    auto set = adopt(MakeSet({"./usr/standalone/update/fw.bin", "./etc/conf"}));
    if (!copy_files_in_set(c, "/src", root.c_str(), set.get(), "long")) return 1;
    // "etc/conf" fits, the longer path does not: it keeps the copier's (the source's) mode.
    EXPECT_EQ(AttrsOf(host(root + "etc/conf")).uid, 7u);
    Attrs fw = AttrsOf(host(root + "usr/standalone/update/fw.bin"));
    EXPECT_EQ(fw.mode, 0666u);
    EXPECT_EQ(fw.uid, 1u);
    EXPECT_EQ(fw.flags & ORV_UF_COMPRESSED, 0u);
    EXPECT_NE(LogRing().find("its attributes are not applied"), std::string::npos);
    // Nothing landed on the path cut at 1023 bytes.
    std::string cut = (root + "usr/standalone/update/fw.bin").substr(0, 1023);
    EXPECT_FALSE(fs::exists(host(cut)));
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

// One marked file per attempt brings the tally to exactly 1000, the first point at which a status
// line is due.
TEST_F(QitCopyTest, CompressionStatusEveryThousandAttempts) {
  ASSERT_TRUE(InChild([&] {
    for (int i = 0; i < 1000; i++) {
      std::string name = "/usr/standalone/update/f" + std::to_string(i);
      WriteFile(host("/post" + name), "x", 0644, 0, 0);
      if (orv_chflags(("/post" + name).c_str(), ORV_UF_COMPRESSED) != 0) return 1;
      WriteFile(host("/src" + name), "x", 0644, 0, 0);
    }
    if (!MakeQit(host("/post"), host("/pkg/post.qit"), true)) return 1;
    suvel_update_context* c = NewContext();
    auto list = adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
    // The entry stops in the middle of a name, so it selects f0 to f999 by their common beginning.
    YkArrayAppendValue(list.get(), str("/usr/standalone/update/f").get());
    if (!copy_files_in_set(c, "/src", "/mnt1/", list.get(), "marked")) return 1;
    std::string log = LogRing();
    size_t at = log.find("Compression Status -- Successful:1000 Failed:0, Free-Space:");
    EXPECT_NE(at, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    // Searching on from just after the first hit shows that the line was logged once.
    EXPECT_EQ(log.find("Compression Status", at + 1), std::string::npos);
    // A count of 999 would mean the line was built before the thousandth attempt had been added.
    EXPECT_EQ(log.find("Compression Status -- Successful:999"), std::string::npos);
    EXPECT_EQ(suvel::TotalSuccessfulFileCompressions(), 1000u);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

// Calls the hooks directly with host paths, so it needs neither the device directory nor a
// context; null is passed for the latter.
TEST(QitHooks, OpenCreatesThroughTheHookAndReadsBack) {
  char tmpl[] = "/tmp/qithookXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/f";
  int fd = suvel::QitOpen(nullptr, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  EXPECT_EQ(suvel::QitClose(nullptr, fd), 0);
  fd = suvel::QitOpen(nullptr, path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // Zeroed and one byte larger than the content, so the three bytes read form a terminated string,
  // and asking for four shows a short read at the end of the file.
  char buf[4] = {};
  EXPECT_EQ(suvel::QitRead(nullptr, fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  suvel::QitClose(nullptr, fd);
  EXPECT_EQ(suvel::QitOpen(nullptr, (std::string(tmpl) + "/none").c_str(), O_RDONLY, 0), -1);
  fs::remove_all(tmpl);
}

}  // namespace
