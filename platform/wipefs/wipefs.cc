#include "platform/wipefs/wipefs.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/base/errors.h"

struct wipefs_ctx {
  int fd;
  blkid_probe pr;
};

namespace {

// Signatures on a device are few; the walk stops at this many even if the library keeps
// finding some (a damaged device must not keep it busy).
constexpr int kMaxSignatures = 256;

}  // namespace

int wipefs_alloc(int fd, uint32_t flags, wipefs_ctx** out) {
  return wipefs_alloc_range(fd, 0, 0, flags, out);
}

int wipefs_alloc_range(int fd, uint64_t offset, uint64_t length, uint32_t flags, wipefs_ctx** out) {
  *out = nullptr;
  if (fd < 0 || flags || offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset)
    return ORV_EINVAL;
  blkid_probe pr = blkid_new_probe();
  if (!pr) return ORV_ENOMEM;
  if (blkid_probe_set_device(pr, fd, blkid_loff_t(offset), blkid_loff_t(length)) != 0) {
    blkid_free_probe(pr);
    return ORV_EINVAL;
  }
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
  blkid_probe_enable_partitions(pr, 1);
  blkid_probe_set_partitions_flags(pr, BLKID_PARTS_MAGIC | BLKID_PARTS_FORCE_GPT);
  *out = new wipefs_ctx{fd, pr};
  return 0;
}

int wipefs_wipe(wipefs_ctx* ctx) {
  if (!ctx) return ORV_EINVAL;
  for (int n = 0; n < kMaxSignatures; n++) {
    const int r = blkid_do_probe(ctx->pr);
    if (r == 1) break;  // nothing more
    if (r < 0) return ORV_EIO;
    if (blkid_do_wipe(ctx->pr, 0) != 0) return errno ? orv_errno() : ORV_EIO;
  }
  if (fsync(ctx->fd) != 0 && errno != EINVAL) return orv_errno();
  return 0;
}

void wipefs_free(wipefs_ctx** ctx) {
  if (!ctx || !*ctx) return;
  blkid_free_probe((*ctx)->pr);
  delete *ctx;
  *ctx = nullptr;
}
