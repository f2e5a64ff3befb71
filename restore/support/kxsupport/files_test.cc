// Files, preserved versions, directories and URLs of the support library, inside a device
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"
#include "restore/support/kxsupport/kxsupport.h"

namespace {
using orv::yk::adopt;
namespace fs = std::filesystem;

class KxFiles : public orv::testing::TempRootTest {
 protected:
  orv::yk::Ref<YkURLRef> url(const std::string& path, bool dir = false) {
    auto s = adopt(YkStringCreateWithCString(nullptr, path.c_str(), kYkStringEncodingUTF8));
    return adopt(YkURLCreateWithFileSystemPath(nullptr, s.get(), kYkURLPOSIXPathStyle, dir));
  }
  orv::yk::Ref<YkDataRef> data(const std::string& text) {
    return adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<YkIndex>(text.size())));
  }
  void put(const std::string& device_path, const std::string& text) {
    std::ofstream(host(device_path), std::ios::binary) << text;
  }
  std::string get(const std::string& device_path) {
    std::ifstream f(host(device_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string read_url(YkURLRef u) {
    YkDataRef d = nullptr;
    if (KxSupportCreateDataFromFileURL(nullptr, &d, u) != 0) return "<fail>";
    std::string s(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                  static_cast<size_t>(YkDataGetLength(d)));
    YkRelease(d);
    return s;
  }
};

TEST_F(KxFiles, PreservingWriteTakesFirstFreeVersionAndReaderReadsNewest) {
  put("/f", "v0");
  put("/f~1", "v1");
  auto u = url("/f");
  ASSERT_EQ(KxSupportWriteDataToFileURL(nullptr, data("v2"), u.get(), false), 0);
  EXPECT_EQ(get("/f~2"), "v2");
  EXPECT_EQ(get("/f"), "v0");
  EXPECT_EQ(get("/f~1"), "v1");
  EXPECT_EQ(read_url(u.get()), "v2");
  // Overwrite replaces the URL itself.
  ASSERT_EQ(KxSupportWriteDataToFileURL(nullptr, data("new"), u.get(), true), 0);
  EXPECT_EQ(get("/f"), "new");
}

TEST_F(KxFiles, MissingFileReadsTheUrlItselfAndFails) {
  auto u = url("/absent");
  YkURLRef chosen = nullptr;
  ASSERT_EQ(KxSupportCopyPreserveFileURL(nullptr, u.get(), &chosen, false), 0);
  EXPECT_TRUE(YkEqual(chosen, u.get()));
  YkRelease(chosen);
  YkDataRef d = nullptr;
  EXPECT_EQ(KxSupportCreateDataFromFileURL(nullptr, &d, u.get()), 4);
  EXPECT_EQ(d, nullptr);
}

TEST_F(KxFiles, VersionThirtyOneIsTheLastAndIsReplaced) {
  put("/g", "base");
  for (int i = 1; i <= 30; ++i) put("/g~" + std::to_string(i), "x");
  put("/g~31", "old");
  auto u = url("/g");
  ASSERT_EQ(KxSupportWriteDataToFileURL(nullptr, data("last"), u.get(), false), 0);
  EXPECT_EQ(get("/g~31"), "last");
  EXPECT_FALSE(fs::exists(host("/g~32")));
}

TEST_F(KxFiles, MakeDirectoryForFileAndDirectoryUrls) {
  ASSERT_EQ(KxSupportMakeDirectory(url("/a/b/c.txt").get()), 0);
  EXPECT_TRUE(fs::is_directory(host("/a/b")));
  EXPECT_FALSE(fs::exists(host("/a/b/c.txt")));
  ASSERT_EQ(KxSupportMakeDirectory(url("/a/b/c", true).get()), 0);
  EXPECT_TRUE(fs::is_directory(host("/a/b/c")));
  // A file in the way fails with 4.
  put("/a/file", "x");
  EXPECT_EQ(KxSupportMakeDirectory(url("/a/file/sub", true).get()), 4);
}

TEST_F(KxFiles, RemoveDirectoryRemovesLinksNotTheirTargets) {
  fs::create_directories(host("/keep/inner"));
  put("/keep/inner/precious", "p");
  fs::create_directories(host("/gone/sub"));
  put("/gone/sub/f", "x");
  fs::create_directory_symlink(host("/keep"), host("/gone/link"));
  ASSERT_EQ(KxSupportRemoveDirectory(url("/gone", true).get()), 0);
  EXPECT_FALSE(fs::exists(host("/gone")));
  EXPECT_EQ(get("/keep/inner/precious"), "p");
  EXPECT_EQ(KxSupportRemoveDirectory(url("/gone", true).get()), 4);
  // Removing a file that is not there is fine.
  EXPECT_EQ(KxSupportRemoveFile(url("/none").get()), 0);
}

TEST_F(KxFiles, CopyFileMakesDirectoriesAndPlistRoundTrip) {
  put("/src", "payload");
  ASSERT_EQ(KxSupportCopyFile(nullptr, url("/src").get(), url("/d1/d2/dst").get()), 0);
  EXPECT_EQ(get("/d1/d2/dst"), "payload");
  EXPECT_NE(KxSupportCopyFile(nullptr, url("/nosrc").get(), url("/d1/x").get()), 0);

  auto dict = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                              &kYkTypeDictionaryValueCallBacks));
  KxSupportYkDictionarySetInteger32(dict.get(), YKSTR("n"), 5);
  KxSupportYkDictionarySetBoolean(dict.get(), YKSTR("b"), true);
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    auto u = url(binary ? "/p.bin" : "/p.xml");
    ASSERT_EQ(binary ? KxSupportWriteDictionarytoFileURLBinary(nullptr, dict.get(), u.get())
                     : KxSupportWriteDictionarytoFileURL(nullptr, dict.get(), u.get()),
              0);
    EXPECT_EQ(get(binary ? "/p.bin" : "/p.xml").substr(0, binary ? 6 : 5),
              binary ? "bplist" : "<?xml");
    YkDictionaryRef back = nullptr;
    ASSERT_EQ(KxSupportCreateDictionaryFromFileURL(nullptr, &back, u.get()), 0);
    EXPECT_TRUE(YkEqual(back, dict.get()));
    YkRelease(back);
    YkArrayRef arr = nullptr;
    EXPECT_EQ(KxSupportCreateArrayFromFileURL(nullptr, &arr, u.get()), 14);
  }
  put("/junk", "not a plist");
  YkDictionaryRef d = nullptr;
  YkArrayRef a = nullptr;
  EXPECT_EQ(KxSupportCreateDictionaryFromFileURL(nullptr, &d, url("/junk").get()), 3);
  EXPECT_EQ(KxSupportCreateArrayFromFileURL(nullptr, &a, url("/junk").get()), 2);
}

TEST_F(KxFiles, UrlsStringsAndPlatformStrings) {
  auto web = adopt(KxSupportCreateURLFromString(nullptr, YKSTR("https://host/x")));
  ASSERT_TRUE(web);
  EXPECT_EQ(orv::yk::utf8(YkURLGetString(web.get())), "https://host/x");
  auto file = adopt(KxSupportCreateURLFromString(nullptr, YKSTR("/a b/c")));
  ASSERT_TRUE(file);
  auto path = adopt(YkURLCopyFileSystemPath(file.get(), kYkURLPOSIXPathStyle));
  EXPECT_EQ(orv::yk::utf8(path.get()), "/a b/c");
  auto again = adopt(KxSupportCreateURLFromString(nullptr, file.get()));
  EXPECT_EQ(again.get(), file.get());
  EXPECT_EQ(KxSupportCreateURLFromString(nullptr, nullptr), nullptr);

  YkStringRef replaced = nullptr;
  ASSERT_EQ(KxSupportCopyStringReplacingLastComponent(nullptr, YKSTR("a/b/c"), YKSTR("/"),
                                                      YKSTR("d"), &replaced),
            0);
  EXPECT_EQ(orv::yk::utf8(replaced), "a/b/d");
  YkRelease(replaced);
  EXPECT_EQ(orv::yk::utf8(KxSupportPlatformGetSimplePlatformInfoString()), "Pelor");
  std::string info = orv::yk::utf8(KxSupportPlatformGetPlatformInfoString());
  EXPECT_EQ(info.rfind("dask/", 0), 0u) << info;

  YkURLRef tmp = nullptr;
  ASSERT_EQ(KxSupportCopyURLToNewTempDirectory(nullptr, "kx.XXXXXX", &tmp), 0);
  auto tpath = adopt(YkURLCopyFileSystemPath(tmp, kYkURLPOSIXPathStyle));
  std::string t = orv::yk::utf8(tpath.get());
  EXPECT_EQ(t.rfind("/tmp/kx.", 0), 0u);
  EXPECT_EQ(t.find("XXXXXX"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(host(t)));
  YkRelease(tmp);
}

TEST_F(KxFiles, MapAndLinkAndFailedWriteLeavesNothing) {
  put("/m", "mapped");
  void* addr = nullptr;
  size_t len = 0;
  ASSERT_EQ(KxSupportPlatformMapFileIntoMemory(url("/m").get(), &addr, &len), 0);
  EXPECT_EQ(std::string(static_cast<char*>(addr), len), "mapped");
  EXPECT_EQ(KxSupportPlatformUnmapMemory(addr, len), 0);
  ASSERT_EQ(KxSupportPlatformCreateSoftLink(url("/lnk").get(), url("/m").get()), 0);
  EXPECT_EQ(get("/lnk"), "mapped");
  // Writing into a directory that does not exist fails with 4.
  EXPECT_EQ(KxSupportPlatformWriteDataToFileURL(data("x"), url("/no/such/f").get()), 4);
  // A full device: the partly written file is removed.
  if (access("/dev/full", W_OK) == 0) {
    fs::create_directories(host("/dev"));
    fs::create_symlink("/dev/full", host("/dev/full"));
    EXPECT_EQ(KxSupportPlatformWriteBufferToNativeFilePath("abc", 3, "/dev/full"), 4);
  }
}

}  // namespace
