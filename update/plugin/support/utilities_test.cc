#include "update/plugin/support/utilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"
#include "update/plugin/support/testing/log_ring.h"

namespace {

using orv::yk::adopt;
using orv::yk::utf8;

class UtilitiesTest : public orv::testing::TempRootTest {
 protected:
  UtilitiesTest() : TempRootTest("suvel_util") {}
  std::string LogText() { return suvel::testing::LogRing(); }
};

TEST_F(UtilitiesTest, IsOnList) {
  auto list = adopt(copy_ignored_paths());
  ASSERT_EQ(YkArrayGetCount(list), 9);
  EXPECT_EQ(utf8(YkArrayGetValueAtIndex(list, 0)), "/private/var/");
  EXPECT_EQ(utf8(YkArrayGetValueAtIndex(list, 8)), "/System/Library/Caches/com.tavix.factorydata/");
  struct Case {
    const char* path;
    bool on;
  };
  const Case cases[] = {
      {"./private/var/mobile/x", true},
      {"/private/etc/fstab.bak", true},  // a prefix match
      {"/usr/", true},                   // a directory holding an excused path
      {"/usr", false},
      {"/System/Library/Caches/sigpass.der", true},
      {"./System/Library/Caches/", true},
      {"/bin/sh", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_on_list(c.path, list), c.on) << c.path;
  EXPECT_FALSE(is_on_list(nullptr, list));
  EXPECT_FALSE(is_on_list("/usr/", nullptr));
}

TEST_F(UtilitiesTest, GetDictionaryItem) {
  auto inner = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  int32_t five = 5;
  auto n = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &five));
  YkDictionarySetValue(inner, YKSTR("B"), n);
  auto outer = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(outer, YKSTR("A"), inner);
  EXPECT_EQ(get_dictionary_item(outer, YKSTR("A"), YKSTR("B"), nullptr), n.get());
  EXPECT_EQ(get_dictionary_item(outer, YKSTR("Z"), YKSTR("B"), nullptr), nullptr);
  auto flat = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(flat, YKSTR("A"), n);
  tolvar::ResetLogRingForTest();
  EXPECT_EQ(get_dictionary_item(flat, YKSTR("A"), YKSTR("B"), nullptr), nullptr);
  EXPECT_NE(LogText().find("current dictionary pointer not a dictionary\n"), std::string::npos);
  EXPECT_EQ(get_dictionary_item(flat, n.get(), nullptr), nullptr);
  EXPECT_NE(LogText().find("5: invalid key type\n"), std::string::npos);
  EXPECT_EQ(get_dictionary_item(reinterpret_cast<YkDictionaryRef>(n.get()), YKSTR("A"), nullptr),
            nullptr);
}

TEST_F(UtilitiesTest, FormatDigest) {
  uint8_t d[20];
  for (int i = 0; i < 20; i++) d[i] = static_cast<uint8_t>(i * 13);
  char small[40];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(format_digest(d, small, sizeof small), 0);
  EXPECT_EQ(small[0], 'x');
  char text[41];
  EXPECT_EQ(format_digest(d, text, sizeof text), 1);
  EXPECT_STREQ(text, "000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7");
  uint8_t e[20];
  memcpy(e, d, 20);
  EXPECT_TRUE(digest_is_equal(d, e));
  e[19] ^= 1;
  EXPECT_FALSE(digest_is_equal(d, e));
}

std::string Sha1sum(const std::string& host) {
  std::string cmd = "sha1sum '" + host + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  return std::string(buf, n).substr(0, 40);
}

TEST_F(UtilitiesTest, DigestFileMatchesSha1sum) {
  std::mt19937 rng(7);
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    write("/f.bin", bytes);
    for (int uncached : {0, 1}) {
      uint8_t d[20];
      uint64_t t = 12345;
      ASSERT_EQ(digest_file("/f.bin", d, &t, uncached), 0);
      char text[41];
      format_digest(d, text, sizeof text);
      EXPECT_EQ(text, Sha1sum(host("/f.bin"))) << size;
      if (size == 0) {
        EXPECT_EQ(t, 12345u);  // no read, no time
      }
    }
  }
  tolvar::ResetLogRingForTest();
  uint8_t d[20];
  EXPECT_EQ(digest_file("/f.bin", d, nullptr, 1), 0);
  EXPECT_NE(LogText().find("opened /f.bin with F_NOCACHE\n"), std::string::npos);
  EXPECT_EQ(digest_file("/missing", d, nullptr, 0), ORV_ENOENT);
  EXPECT_NE(LogText().find("open \"/missing\" failed\n"), std::string::npos);
}

void Collect(const char* bytes, size_t length, void* context) {
  auto* pieces = static_cast<std::vector<std::string>*>(context);
  EXPECT_EQ(strlen(bytes), length);  // NUL-terminated
  pieces->emplace_back(bytes, length);
}

TEST_F(UtilitiesTest, ExecuteCommandDeliversOutputInPieces) {
  std::filesystem::create_directories(host("/bin"));
  std::filesystem::copy_file("/bin/sh", host("/bin/sh"));
  std::vector<std::string> pieces;
  const char* argv[] = {"/bin/sh", "-c",
                        "i=0; while [ $i -lt 300 ]; do printf 0123456789; i=$((i+1)); done; "
                        "exit 3",
                        nullptr};
  EXPECT_EQ(wex_execute_command_with_callback(argv, Collect, &pieces), 3);
  std::string all;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 1023u);
    all += p;
  }
  EXPECT_GE(pieces.size(), 3u);
  EXPECT_EQ(all.size(), 3000u);
  const char* missing[] = {"/bin/none", nullptr};
  pieces.clear();
  EXPECT_EQ(wex_execute_command_with_callback(missing, Collect, &pieces), 1);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces[0].rfind("execv: /bin/none: ", 0), 0u);
  const char* killed[] = {"/bin/sh", "-c", "kill -9 $$", nullptr};
  EXPECT_EQ(wex_execute_command_with_callback(killed, nullptr, nullptr), -1);
}

TEST_F(UtilitiesTest, Mkparentdir) {
  ASSERT_EQ(mkparentdir("/a/b/c", 0755), 0);
  EXPECT_TRUE(std::filesystem::is_directory(host("/a/b")));
  EXPECT_FALSE(std::filesystem::exists(host("/a/b/c")));
  EXPECT_EQ(mkparentdir("/a/b/c", 0755), 0);  // already there
  write("/file", "x");
  EXPECT_EQ(mkparentdir("/file/sub/x", 0755), -1);
  errno = 0;
  EXPECT_EQ(mkparentdir(nullptr, 0755), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(UtilitiesTest, StoreDictReplacesWholeFileAndKeepsMode) {
  write("/l.plist", std::string(10000, ' '));
  chmod(host("/l.plist").c_str(), 0600);
  auto d = adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(d, YKSTR("k"), YKSTR("v"));
  ASSERT_EQ(store_dict_with_mode(d, "/l.plist", 0644), 0);
  auto xml = adopt(YkPropertyListCreateXMLData(kYkAllocatorDefault, d));
  EXPECT_EQ(std::filesystem::file_size(host("/l.plist")),
            static_cast<uintmax_t>(YkDataGetLength(xml)));
  struct stat st;
  ASSERT_EQ(stat(host("/l.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the old file's mode
  ASSERT_EQ(store_dict(d, "/new.plist"), 0);
  ASSERT_EQ(stat(host("/new.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = adopt(static_cast<YkDictionaryRef>(load_mutable_dict("/l.plist")));
  ASSERT_TRUE(back);
  EXPECT_EQ(utf8(YkDictionaryGetValue(back, YKSTR("k"))), "v");
  YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(back.get()), YKSTR("k2"), YKSTR("w"));
  auto frozen = adopt(static_cast<YkDictionaryRef>(load_dict("/l.plist")));
  EXPECT_TRUE(frozen);
  // No temporary file is left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(root_)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(store_dict_with_mode(d, "/nodir/x.plist", 0644), -1);
}

TEST_F(UtilitiesTest, LoadDataAndBadPlists) {
  write("/data.bin", "hello");
  auto data = adopt(load_data_from_path(YKSTR("/data.bin")));
  ASSERT_TRUE(data);
  EXPECT_EQ(YkDataGetLength(data), 5);
  EXPECT_EQ(load_data_from_path(YKSTR("/nothing")), nullptr);
  write("/bad.plist", "<plist><dict><key>a</key></plist");
  EXPECT_EQ(load_dict("/bad.plist"), nullptr);
  EXPECT_EQ(load_dict("/nothing.plist"), nullptr);
}

TEST_F(UtilitiesTest, FileInfoFlagAndCompression) {
  file_info_t info = {0, 1};
  EXPECT_EQ(isFileInfoFlagSet(&info, 0), 1);
  info.flags = 2;
  EXPECT_EQ(isFileInfoFlagSet(&info, 0), 0);
  tolvar::ResetLogRingForTest();
  EXPECT_EQ(isFileInfoFlagSet(nullptr, 0), 0);
  EXPECT_NE(LogText().find("Can't check file info flag on NULL info object\n"), std::string::npos);
  write("/c.txt", "compress me");
  EXPECT_EQ(hfs_compress_file("/c.txt", nullptr), 1);
  EXPECT_EQ(read("/c.txt"), "compress me");
  EXPECT_EQ(hfs_compress_file("/none.txt", nullptr), 0);
}

}  // namespace
