// A loaded updater library resolves the support library's names from its host, and the
// daemon exports every one of them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

namespace {

TEST(KxBinding, LoadedLibraryResolvesSupportFunctionsFromHost) {
  void* h = dlopen(KX_UPDATER_STUB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto run = reinterpret_cast<int (*)(char*, size_t)>(dlsym(h, "kx_stub_run"));
  ASSERT_NE(run, nullptr);
  char out[256] = "";
  ASSERT_EQ(run(out, sizeof out), 0);
  // SHA-256 of "abc" begins ba7816bf.
  EXPECT_STREQ(out, "YWJj BA7816BF Pelor");
  dlclose(h);
}

TEST(KxBinding, DaemonExportsEverySupportName) {
  std::string cmd = std::string("nm -D --defined-only ") + KX_TOLVAR;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  const char* names[] = {"KxSupportSafeRelease",
                         "KxSupportLogInternal",
                         "KxSupportCreateDigest",
                         "KxSupportReadChunks",
                         "KxSupportCopyPreserveFileURL",
                         "KxSupportPlatformMapFileIntoMemory",
                         "KxSupportPlatformGetPlatformInfoString",
                         "kKxSupportErrorDomain",
                         "sha256_digest_info",
                         "md5_digest_info",
                         "kKxSupportURLPathStyle",
                         "KxSupportWriteDictionarytoFileURLBinary"};
  for (const char* name : names)
    EXPECT_NE(out.find(std::string(" ") + name + "\n"), std::string::npos) << name;
}

}  // namespace
