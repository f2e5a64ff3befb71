// URLs: file paths in and out, string URLs, relative references and path operations.
#include <gtest/gtest.h>

#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"

namespace yk = orv::yk;
using yk::adopt;

namespace {

std::string fs_path(YkURLRef u, bool resolve = true) {
  uint8_t buf[256];
  if (!YkURLGetFileSystemRepresentation(u, resolve, buf, sizeof buf)) return "<none>";
  return reinterpret_cast<char*>(buf);
}

TEST(YkURL, FilePathsRoundTripThroughEncoding) {
  struct {
    const char* path;
    bool dir;
    const char* url;
  } cases[] = {
      {"/tmp/a b.txt", false, "file:///tmp/a%20b.txt"},
      {"/tmp/dir", true, "file:///tmp/dir/"},
      {"/mnt1/var/Zupkit/nvram.plist", false, "file:///mnt1/var/Zupkit/nvram.plist"},
      {"/x/100%#?\xC3\xA9", false, "file:///x/100%25%23%3F%C3%A9"},
      {"/", true, "file:///"},
  };
  for (auto& c : cases) {
    auto u =
        adopt(YkURLCreateWithFileSystemPath(nullptr, yk::str(c.path), kYkURLPOSIXPathStyle, c.dir));
    ASSERT_TRUE(u) << c.path;
    EXPECT_EQ(yk::utf8(YkURLGetString(u)), c.url);
    EXPECT_EQ(fs_path(u), c.path);
    EXPECT_EQ(yk::utf8(adopt(YkURLCopyFileSystemPath(u, kYkURLPOSIXPathStyle))), c.path);
    EXPECT_EQ(YkURLHasDirectoryPath(u), c.dir);
    EXPECT_EQ(yk::describe(u), c.url);
  }
  EXPECT_FALSE(YkURLCreateWithFileSystemPath(nullptr, YKSTR(""), kYkURLPOSIXPathStyle, false));
  uint8_t small[4];
  auto u = adopt(
      YkURLCreateWithFileSystemPath(nullptr, YKSTR("/long/path"), kYkURLPOSIXPathStyle, false));
  EXPECT_FALSE(YkURLGetFileSystemRepresentation(u, true, small, sizeof small));
}

TEST(YkURL, StringsSchemesAndRelativeReferences) {
  auto web = adopt(YkURLCreateWithString(nullptr, YKSTR("HTTPS://host/a/b?q=1"), nullptr));
  ASSERT_TRUE(web);
  EXPECT_EQ(yk::utf8(adopt(YkURLCopyScheme(web))), "https");
  EXPECT_EQ(fs_path(web), "<none>");
  EXPECT_EQ(yk::utf8(adopt(YkURLCopyLastPathComponent(web))), "b");
  EXPECT_FALSE(YkURLCreateWithString(nullptr, YKSTR("has space"), nullptr));
  EXPECT_FALSE(YkURLCreateWithString(nullptr, YKSTR(""), nullptr));

  auto base = adopt(
      YkURLCreateWithFileSystemPath(nullptr, YKSTR("/restore/bundle"), kYkURLPOSIXPathStyle, true));
  auto rel = adopt(YkURLCreateWithString(nullptr, YKSTR("Firmware/all%20flash.img4"), base));
  ASSERT_TRUE(rel);
  EXPECT_EQ(YkURLGetBaseURL(rel), base.get());
  EXPECT_EQ(yk::utf8(YkURLGetString(rel)), "Firmware/all%20flash.img4");
  EXPECT_EQ(fs_path(rel), "/restore/bundle/Firmware/all flash.img4");
  EXPECT_EQ(fs_path(rel, false), "Firmware/all flash.img4");
  auto abs = adopt(YkURLCopyAbsoluteURL(rel));
  EXPECT_EQ(yk::utf8(YkURLGetString(abs)), "file:///restore/bundle/Firmware/all%20flash.img4");
  auto rooted = adopt(YkURLCreateWithString(nullptr, YKSTR("/etc/fstab"), base));
  EXPECT_EQ(fs_path(rooted), "/etc/fstab");
}

TEST(YkURL, PathOperations) {
  auto f = adopt(
      YkURLCreateWithFileSystemPath(nullptr, YKSTR("/a/b/c.txt"), kYkURLPOSIXPathStyle, false));
  EXPECT_EQ(yk::utf8(adopt(YkURLCopyLastPathComponent(f))), "c.txt");
  EXPECT_EQ(yk::utf8(adopt(YkURLCopyPathExtension(f))), "txt");
  auto dir = adopt(YkURLCreateCopyDeletingLastPathComponent(nullptr, f));
  EXPECT_EQ(yk::utf8(YkURLGetString(dir)), "file:///a/b/");
  auto up = adopt(YkURLCreateCopyDeletingLastPathComponent(nullptr, dir));
  EXPECT_EQ(yk::utf8(YkURLGetString(up)), "file:///a/");
  auto app = adopt(YkURLCreateCopyAppendingPathComponent(nullptr, dir, YKSTR("d e"), true));
  EXPECT_EQ(yk::utf8(YkURLGetString(app)), "file:///a/b/d%20e/");
  auto noext = adopt(YkURLCreateCopyDeletingPathExtension(nullptr, f));
  EXPECT_EQ(fs_path(noext), "/a/b/c");
  auto ext = adopt(YkURLCreateCopyAppendingPathExtension(nullptr, noext, YKSTR("plist")));
  EXPECT_EQ(fs_path(ext), "/a/b/c.plist");
  auto hidden = adopt(
      YkURLCreateWithFileSystemPath(nullptr, YKSTR("/a/.profile"), kYkURLPOSIXPathStyle, false));
  EXPECT_EQ(yk::utf8(adopt(YkURLCopyPathExtension(hidden))), "");
  // Equality, and URLs are not property lists.
  auto same = adopt(YkURLCreateWithString(nullptr, YKSTR("file:///a/b/c.txt"), nullptr));
  EXPECT_TRUE(YkEqual(f, same));
  EXPECT_EQ(YkHash(f), YkHash(same));
  EXPECT_FALSE(YkPropertyListIsValid(f, kYkPropertyListXMLFormat_v1_0));
}

// Slashes that end a directory URL: the extension operations keep one, paths drop them,
// and the root stays "/".
TEST(YkURL, TrailingSlashesOfDirectories) {
  auto url = [](const char* s) {
    return adopt(YkURLCreateWithString(nullptr, yk::str(s), nullptr));
  };
  auto text = [](YkURLRef u) { return u ? yk::utf8(YkURLGetString(u)) : std::string("<none>"); };
  struct {
    const char* in;
    const char* appended_ext;
    const char* deleted_ext;
    const char* deleted_last;
    const char* fs;
  } cases[] = {
      {"file:///a/b.bundle/", "file:///a/b.bundle.x/", "file:///a/b/", "file:///a/", "/a/b.bundle"},
      {"file:///a/b.bundle//", "file:///a/b.bundle.x/", "file:///a/b/", "file:///a/",
       "/a/b.bundle"},
      {"file:///a/b", "file:///a/b.x", "file:///a/b", "file:///a/", "/a/b"},
      {"file:///", "file:///.x", "file:///", "file:///", "/"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = url(c.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(text(adopt(YkURLCreateCopyAppendingPathExtension(nullptr, u, YKSTR("x")))),
              c.appended_ext);
    EXPECT_EQ(text(adopt(YkURLCreateCopyDeletingPathExtension(nullptr, u))), c.deleted_ext);
    EXPECT_EQ(text(adopt(YkURLCreateCopyDeletingLastPathComponent(nullptr, u))), c.deleted_last);
    EXPECT_EQ(fs_path(u), c.fs);
    EXPECT_EQ(yk::utf8(adopt(YkURLCopyFileSystemPath(u, kYkURLPOSIXPathStyle))), c.fs);
  }
  auto dir = adopt(YkURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>("/a/b//"), 6, false));
  EXPECT_EQ(text(dir), "file:///a/b");
}

}  // namespace
