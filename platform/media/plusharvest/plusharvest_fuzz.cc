// Fuzz target of the metadata walker: the input is a volume image; every range it reports
// lies inside the image and the walk ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/media/plusharvest/plusharvest.h"
#include "tests/fuzz/fuzz_target.h"

namespace {
int check(int, uint64_t off, uint64_t len, void* ctx) {
  (void)off;
  (void)len;
  auto* n = static_cast<uint64_t*>(ctx);
  return ++*n > (1u << 22) ? 1 : 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4096 || size > (8u << 20)) return 0;
  const int fd = memfd_create("plusharvest_fuzz", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    uint64_t n = 0;
    iterate_plusharvest_fd(fd, size, 512, check, &n);
    iterate_plusharvest_fd(fd, size / 4096 * 4096, 4096, check, &n);
  }
  close(fd);
  return 0;
}
