#include "update/patch/parallel_check.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/base/testing/temp_root.h"
#include "update/archive/kez.h"
#include "update/patch/patch_test_util.h"

namespace {

namespace fs = std::filesystem;
using orv_patch::testing::Bytes;
using orv_patch::testing::put_le;

// A raw archive entry through the library's own header codec.
Bytes Entry(const char* path, char type, const std::string& data, uint64_t dat_size = UINT64_MAX,
            uint64_t siz = UINT64_MAX, const char* link = nullptr) {
  KEZHeader h = {};
  h.fields = KEZ_FIELD_TYP | KEZ_FIELD_PAT | KEZ_FIELD_MOD;
  h.type = static_cast<uint32_t>(type);
  h.mode = type == 'D' ? 0755 : 0644;
  snprintf(h.path, sizeof h.path, "%s", path);
  if (type == 'F') {
    h.fields |= KEZ_FIELD_DAT;
    h.dat_size = dat_size == UINT64_MAX ? data.size() : dat_size;
  }
  if (siz != UINT64_MAX) {
    h.fields |= KEZ_FIELD_SIZ;
    h.size = siz;
  }
  if (link != nullptr) {
    h.fields |= KEZ_FIELD_LNK;
    snprintf(h.link, sizeof h.link, "%s", link);
  }
  Bytes out(KEZ_MAX_HEADER_SIZE);
  const int n = kez_encodeHeader(out.data(), out.size(), &h, nullptr, 0);
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// An entry with attributes (name, value) in an "XAT" blob after its data.
Bytes EntryWithAttributes(const char* path, char type, const std::string& data,
                          const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::string xat;
  for (const auto& [name, value] : attrs) {
    const uint32_t rs = static_cast<uint32_t>(4 + name.size() + 1 + value.size());
    for (int i = 0; i < 4; i++) xat.push_back(static_cast<char>(rs >> (8 * i)));
    xat += name;
    xat.push_back(0);
    xat += value;
  }
  KEZHeader h = {};
  h.fields = KEZ_FIELD_TYP | KEZ_FIELD_PAT | KEZ_FIELD_MOD | KEZ_FIELD_XAT;
  h.type = static_cast<uint32_t>(type);
  h.mode = type == 'D' ? 0755 : 0644;
  snprintf(h.path, sizeof h.path, "%s", path);
  if (type == 'F') {
    h.fields |= KEZ_FIELD_DAT;
    h.dat_size = data.size();
  }
  if (type == 'L') {
    h.fields |= KEZ_FIELD_LNK;
    snprintf(h.link, sizeof h.link, "%s", data.c_str());
  }
  h.xat_size = xat.size();
  Bytes out(KEZ_MAX_HEADER_SIZE);
  const int n = kez_encodeHeader(out.data(), out.size(), &h, nullptr, 0);
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (type == 'F') out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), xat.begin(), xat.end());
  return out;
}

// A "BXDIFF50" patch with one variant for an input of the given contents (header and
// entry only: no streams).
Bytes Bx50For(const std::string& input) {
  Bytes p = {'B', 'X', 'D', 'I', 'F', 'F', '5', '0'};
  put_le(&p, 1, 4);         // variants
  put_le(&p, 1, 4);         // flags
  put_le(&p, 0, 8);         // output size
  put_le(&p, 0, 8);         // control length
  put_le(&p, 0, 8);         // archive length
  p.resize(p.size() + 20);  // output digest
  put_le(&p, 0, 8);         // the variant's diff length
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), d);
  p.insert(p.end(), d, d + sizeof d);
  return p;
}

class CheckTest : public orv::testing::TempRootTest {
 protected:
  CheckTest() : TempRootTest("ppcheck") {}
  void SetUp() override {
    TempRootTest::SetUp();
    fs::create_directories(host("/t/usr/bin"));
    fs::create_directories(host("/t/usr/share/dir"));
    fs::create_directories(host("/a/patches/usr/bin"));
    Put("/t/usr/bin/tool", "old tool\n");
    Put("/t/usr/share/dir/inside", "x");
    Put("/t/usr/share/file", "y");
  }
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(host(path)).parent_path());
    std::ofstream(host(path), std::ios::binary) << text;
  }
  void PutBytes(const std::string& path, const Bytes& b) {
    fs::create_directories(fs::path(host(path)).parent_path());
    std::ofstream(host(path), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  orv_patch::AssetsCheck Check(bool full = false) {
    orv_patch::AssetsCheck c;
    EXPECT_TRUE(orv_patch::pp_check_assets("/t", "/a", full, &c));
    return c;
  }
  static std::string Joined(const orv_patch::AssetsCheck& c) {
    std::string s;
    for (const auto& p : c.problems) s += p + "\n";
    return s;
  }
};

TEST_F(CheckTest, GoodAssetsPass) {
  PutBytes("/a/patches/usr/bin/tool", Bx50For("old tool\n"));
  Bytes payload = Entry(".", 'D', "");
  orv_patch::testing::append(&payload, Entry("usr/bin/new", 'F', "new\n"));
  orv_patch::testing::append(&payload, Entry("usr/share/dir", 'D', ""));
  orv_patch::testing::append(&payload, Entry("usr/share/file", 'F', "replaced\n"));
  PutBytes("/a/payload", payload);
  Put("/a/removed.txt", "usr/share/gone\n\n");
  Put("/a/links.txt", "=usr/bin/new\n+usr/bin/new2\n=usr/bin/tool\n+usr/bin/tool2\n");
  const auto c = Check();
  EXPECT_TRUE(c.rejected.empty());
  EXPECT_EQ(Joined(c), "");
}

TEST_F(CheckTest, PatchesThatWillNotApplyAreListed) {
  PutBytes("/a/patches/usr/bin/tool", Bx50For("another input\n"));
  Bytes cut = Bx50For("y");
  cut.resize(70);
  PutBytes("/a/patches/usr/share/file", cut);
  Put("/a/patches/usr/share/dir/inside", "BSDIFF40");
  PutBytes("/a/patches/usr/bin/missing", Bx50For(""));
  Put("/a/patches/usr/bin/magic", "NOTAPATCH and more");
  auto c = Check();
  std::sort(c.rejected.begin(), c.rejected.end());
  EXPECT_EQ(c.rejected,
            (std::vector<std::string>{"usr/bin/magic", "usr/bin/missing", "usr/bin/tool",
                                      "usr/share/dir/inside", "usr/share/file"}));
  // A full replacement applies no patch.
  EXPECT_TRUE(Check(true).rejected.empty());
}

TEST_F(CheckTest, ArchiveProblemsAreFound) {
  struct Row {
    const char* what;
    Bytes payload;
    const char* removed;
    const char* want;
  };
  Bytes two = Entry("usr/bin/a", 'F', "a");
  orv_patch::testing::append(&two, Entry("usr/bin/b", 'F', "bb", 1ull << 40));
  const Row rows[] = {
      {"absolute path", Entry("/etc/evil", 'F', "evil"), nullptr,
       "payload: entry /etc/evil names a path outside the target"},
      {"dot-dot path", Entry("usr/../../evil", 'F', "evil"), nullptr,
       "payload: entry usr/../../evil names a path outside the target"},
      {"hard link leaving", Entry("usr/bin/h", 'H', "", UINT64_MAX, UINT64_MAX, "/etc/passwd"),
       nullptr, "payload: hard link usr/bin/h names a target outside"},
      {"size field far past the data", Entry("usr/bin/big", 'F', "abc", UINT64_MAX, 1ull << 40),
       nullptr, "payload: entry usr/bin/big claims 1099511627776 bytes but carries 3"},
      {"data size field far past the data", two, nullptr, "payload: the archive is broken"},
      {"bad header", Bytes{'K', 'E', 'Z', '1', 3, 0}, nullptr, "payload: the archive is broken"},
      {"directory becomes a file", Entry("usr/share/dir", 'F', "now a file"), nullptr,
       "payload: entry usr/share/dir is a non-directory where the target has a directory"},
      {"file becomes a directory", Entry("usr/share/file", 'D', ""), nullptr,
       "payload: entry usr/share/file is a directory where the target has a non-directory"},
      {"below a file", Entry("usr/share/file/x", 'F', "x"), nullptr,
       "payload: entry usr/share/file/x lies below usr/share/file, which is not a directory"},
      {"directory becomes a file, removed first", Entry("usr/share/dir", 'F', "now a file"),
       "usr/share/dir\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PutBytes("/a/payload", row.payload);
    unlink(host("/a/removed.txt").c_str());
    if (row.removed) Put("/a/removed.txt", row.removed);
    const auto c = Check();
    if (row.want[0] == 0) {
      EXPECT_EQ(Joined(c), "");
    } else {
      ASSERT_FALSE(c.problems.empty());
      EXPECT_EQ(c.problems[0].rfind(row.want, 0), 0u) << Joined(c);
    }
  }
}

TEST_F(CheckTest, ListsAreCheckedAsTheRowsTakeThem) {
  fs::create_symlink("usr", host("/t/link"));
  struct Row {
    const char* name;
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {"removed.txt", "../outside\n", "removed.txt: line ../outside names a path"},
      {"removed.txt", "link/bin/tool\n", "removed.txt: line link/bin/tool names a path"},
      {"links.txt", "=usr/bin/tool\n+../../escaped\n", "links.txt: line +../../escaped names"},
      {"links.txt", "+usr/bin/x\n", "links.txt: link usr/bin/x has no source before it"},
      {"links.txt", "=usr/bin/none\n+usr/bin/x\n",
       "links.txt: link source usr/bin/none is neither on the target nor in the payload"},
      {"links.txt", "?usr/bin/tool\n", "links.txt: invalid line ?usr/bin/tool"},
      {"payload_chunks.txt", "0: 12\nnot a line\n", "payload_chunks.txt: syntax error in line 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.text);
    for (const char* n : {"removed.txt", "links.txt", "payload_chunks.txt"})
      unlink(host(std::string("/a/") + n).c_str());
    Put(std::string("/a/") + row.name, row.text);
    const auto c = Check();
    ASSERT_FALSE(c.problems.empty());
    EXPECT_EQ(c.problems[0].rfind(row.want, 0), 0u) << Joined(c);
  }
}

// The pieces of a chunk list are each read whole.
TEST_F(CheckTest, PayloadPiecesAreChecked) {
  Put("/a/payload_chunks.txt", "0: 100\n1: 100\n");
  PutBytes("/a/payload.000", Entry("usr/bin/a", 'F', "a"));
  PutBytes("/a/payload.001", Entry("/abs", 'F', "a"));
  const auto c = Check();
  ASSERT_EQ(c.problems.size(), 1u) << Joined(c);
  EXPECT_EQ(c.problems[0], "payload.001: entry /abs names a path outside the target");
}

// The attributes the payload lays down, as the check after the update will compare them.
TEST_F(CheckTest, PayloadAttributesAreKept) {
  Bytes payload =
      EntryWithAttributes("usr/bin/new", 'F', "new\n", {{"user.a", "1"}, {"user.b", "22"}});
  orv_patch::testing::append(&payload,
                             EntryWithAttributes("usr/share/dir", 'D', "", {{"user.d", "d"}}));
  // A link gets no attributes from extraction.
  orv_patch::testing::append(&payload,
                             EntryWithAttributes("usr/bin/sym", 'L', "new", {{"user.l", "l"}}));
  // A later entry of a path replaces what an earlier one carried.
  orv_patch::testing::append(&payload,
                             EntryWithAttributes("usr/bin/twice", 'F', "1", {{"user.x", "x"}}));
  orv_patch::testing::append(&payload, Entry("usr/bin/twice", 'F', "2"));
  // A name the link list makes a link of another file.
  orv_patch::testing::append(&payload,
                             EntryWithAttributes("usr/bin/linked", 'F', "l", {{"user.y", "y"}}));
  PutBytes("/a/payload", payload);
  Put("/a/links.txt", "=usr/bin/tool\n+usr/bin/linked\n");
  const auto c = Check();
  ASSERT_EQ(Joined(c), "");
  auto sha = [](const std::string& v) {
    orv_patch::AttributeDigest d{};
    SHA1(reinterpret_cast<const uint8_t*>(v.data()), v.size(), d.data());
    return d;
  };
  const orv_patch::EntryAttributes want = {
      {"usr/bin/new", {{"user.a", sha("1")}, {"user.b", sha("22")}}},
      {"usr/share/dir", {{"user.d", sha("d")}}},
  };
  EXPECT_EQ(c.attributes, want);
}

// What the rows will write and what the removal frees, against the target's free space.
TEST_F(CheckTest, SpaceIsTallied) {
  Put("/t/usr/share/dir/big", std::string(100000, 'b'));
  ASSERT_EQ(link(host("/t/usr/share/dir/inside").c_str(), host("/t/usr/bin/keep").c_str()), 0);
  Put("/a/removed.txt", "usr/share/dir\n");
  // A "BSDIFF40" patch of the tool whose header says 1 MiB of output.
  Bytes patch = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  put_le(&patch, 0, 8);
  put_le(&patch, 0, 8);
  put_le(&patch, 1 << 20, 8);
  PutBytes("/a/patches/usr/bin/tool", patch);
  Bytes payload = Entry("usr/share/file", 'F', std::string(300000, 'f'));
  orv_patch::testing::append(&payload, Entry("usr/bin/new", 'F', std::string(5000, 'n')));
  PutBytes("/a/payload", payload);
  const auto c = Check();
  ASSERT_EQ(Joined(c), "");
  ASSERT_TRUE(c.rejected.empty());
  ASSERT_TRUE(c.space_known);
  const uint64_t b = c.block_size;
  ASSERT_GT(b, 0u);
  auto blocks = [&](const char* p) {
    struct stat st;
    EXPECT_EQ(stat(host(p).c_str(), &st), 0) << p;
    return static_cast<uint64_t>(st.st_blocks) * 512;
  };
  auto up = [&](uint64_t n) { return (n + b - 1) / b * b; };
  // The big file goes; the linked one stays under its other name.
  EXPECT_EQ(c.removal_frees, blocks("/t/usr/share/dir/big"));
  const uint64_t slack = 64 * 1024;
  EXPECT_EQ(c.patches.net, int64_t(up(1 << 20)) - int64_t(blocks("/t/usr/bin/tool")));
  EXPECT_EQ(c.patches.need, up(1 << 20) - blocks("/t/usr/bin/tool") + up(1 << 20) + slack);
  const uint64_t replaced = blocks("/t/usr/share/file");
  EXPECT_EQ(c.archive.net, int64_t(up(300000) + up(5000)) - int64_t(replaced));
  EXPECT_EQ(c.archive.need,
            up(300000) - replaced + up(5000) + up(300000) + slack + up(5000) + slack);
  struct statvfs v;
  ASSERT_EQ(statvfs(host("/t").c_str(), &v), 0);
  EXPECT_NEAR(double(c.available), double(v.f_bavail) * v.f_frsize, 64.0 * 1024 * 1024);
}

}  // namespace
