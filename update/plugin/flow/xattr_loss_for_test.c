/* Test-only library preloaded into tolvar: a volume that loses an extended attribute while it
   reports success. fsetxattr of the attribute named by ORVANE_TEST_LOST_XATTR (host form)
   sets nothing and returns 0; that of ORVANE_TEST_ALTERED_XATTR sets the value "altered"
   instead of the one given. Every other call goes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>

typedef int (*fsetxattr_fn)(int, const char*, const void*, size_t, int);

static int named(const char* variable, const char* name) {
  const char* want = getenv(variable);
  return want != NULL && name != NULL && strcmp(want, name) == 0;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static fsetxattr_fn real = NULL;
  if (real == NULL) real = (fsetxattr_fn)dlsym(RTLD_NEXT, "fsetxattr");
  if (named("ORVANE_TEST_LOST_XATTR", name)) return 0;
  if (named("ORVANE_TEST_ALTERED_XATTR", name)) return real(fd, name, "altered", 7, flags);
  return real(fd, name, value, size, flags);
}
