#include "update/plugin/partition/device_io.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "platform/base/errors.h"
#include "platform/system/mount_table.h"

namespace libpartition {

namespace {
constexpr uint32_t kImageBlockSize = 4096;
BlockSizeAnswer g_block_size_answer = nullptr;
}  // namespace

void set_block_size_answer(BlockSizeAnswer fn) { g_block_size_answer = fn; }

bool is_raw_node(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISREG(st.st_mode);
}

int device_block_size(int fd, uint32_t* block_size) {
  if (g_block_size_answer != nullptr) return g_block_size_answer(fd, block_size);
  struct stat st {};
  if (fstat(fd, &st) != 0) return orv_errno();
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    int ss = 0;
    if (ioctl(fd, BLKSSZGET, &ss) != 0) return orv_errno();
    if (ss <= 0) return ORV_EINVAL;
    *block_size = static_cast<uint32_t>(ss);
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    *block_size = kImageBlockSize;
    return 0;
  }
  return ORV_ENOTTY;
}

int device_block_count(int fd, uint64_t* block_count) {
  uint32_t bs = 0;
  if (int err = device_block_size(fd, &bs)) return err;
  if (bs == 0) return ORV_EINVAL;
  struct stat st {};
  if (fstat(fd, &st) != 0) return orv_errno();
  uint64_t bytes = 0;
  if (S_ISREG(st.st_mode)) {
    bytes = static_cast<uint64_t>(st.st_size);
  } else if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    return orv_errno();
  }
  *block_count = bytes / bs;
  return 0;
}

int list_mounts(std::vector<Mount>* out) {
  std::vector<orv::system::MountEntry> all;
  if (int err = orv::system::ListMounts(&all)) return err;
  out->clear();
  for (const auto& m : all) out->push_back({m.device, m.path, m.type});
  return 0;
}

}  // namespace libpartition
