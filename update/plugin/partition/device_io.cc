/*
 * Opens a disk node and hands back a medium with its block size and block count, then reads and
 * writes whole blocks on it. A node with a directory entry goes through a file descriptor, and one
 * without goes through the device layer's node provider. Both paths let the two process-wide test
 * answers replace the measured values, block size first and block count second. Block numbers
 * become sector numbers only in the read and write calls.
 */
#include "update/plugin/partition/device_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/mount_table.h"

namespace libpartition {

namespace {

BlockSizeAnswer g_block_size_answer = nullptr;
BlockCountAnswer g_block_count_answer = nullptr;

uint32_t preferred_block_size(const std::string& node) {
  orv::yk::Ref<YkDictionaryRef> props;
  if (orv::media::CopyMediaProperties(orv::media::BSDNameOfNode(node), &props) != ORV_OK)
    return orv::media::kSectorSize;
  int64_t v = 0;
  YkNumberRef n = orv::yk::get_number(props.get(), "Preferred Block Size");
  // The 1 MiB ceiling keeps the cast to 32 bits lossless: 4096 is taken, while 0 or 2097152 falls
  // back to the sector size.
  if (n && YkNumberGetValue(n, kYkNumberSInt64Type, &v) && v > 0 && v <= (1 << 20))
    return static_cast<uint32_t>(v);
  return orv::media::kSectorSize;
}

}  // namespace

void set_block_size_answer(BlockSizeAnswer fn) { g_block_size_answer = fn; }

void set_block_count_answer(BlockCountAnswer fn) { g_block_count_answer = fn; }

// *out is assigned only on success, so a failed open leaves the caller's Device as it was.
int open_device(const char* node, bool writable, bool raw, Device* out, OpenFault* fault) {
  *fault = OpenFault::kNone;
  // The comma expression stores the fault first and then returns the error number; the later
  // failure returns use the same form.
  if (node == nullptr) return *fault = OpenFault::kOpen, ORV_EINVAL;
  const std::string n = node;
  struct stat st {};
  uint32_t bs = 0;
  uint64_t count = 0;
  // lstat looks at the entry itself, so a link whose target is gone still takes this branch and is
  // not handed to the driver.
  if (lstat(orv::path(n).c_str(), &st) == 0) {
    const int fd = orv_open(node, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return *fault = OpenFault::kOpen, orv_errno();
    // Refills st from the opened descriptor, so that the regular-file test below judges a link's
    // target and not the link.
    if (fstat(fd, &st) != 0) {
      // The error number is saved before close, which may change it.
      const int err = orv_errno();
      close(fd);
      return *fault = OpenFault::kStat, err;
    }
    if (raw && !orv::media::XwNodeIsCharacterDevice(n, fd)) {
      close(fd);
      return *fault = OpenFault::kNotRaw, ORV_ENOTBLK;
    }
    int err = orv::media::XwNodeGeometry(n, fd, &bs, &count);
    // Runs before a file's count is derived, because that count depends on it: a 1 MiB file holds
    // 256 blocks of 4096 bytes but 2048 of 512.
    if (err == ORV_OK && g_block_size_answer != nullptr) err = g_block_size_answer(&bs);
    if (err != ORV_OK) {
      close(fd);
      return *fault = OpenFault::kBlockSize, err;
    }
    // The count for the block size in force (a test's answer may differ from the node's).
    if (S_ISREG(st.st_mode)) count = bs ? static_cast<uint64_t>(st.st_size) / bs : 0;
    flock(fd, LOCK_SH);
    orv::media::MediumRef m;
    err = orv::media::XwMediaCreateWithFileDescriptor(fd, writable, true, &m);
    if (err == ORV_OK && g_block_count_answer != nullptr) err = g_block_count_answer(&count);
    if (err != ORV_OK) {
      close(fd);
      return *fault = OpenFault::kBlockCount, err;
    }
    *out = {m, bs, count};
    return 0;
  }
  // A driver's node.
  orv::media::OpenOptions o;
  o.writable = writable;
  orv::media::MediumRef m;
  if (int err = orv::media::OpenDeviceNode(n, o, &m)) return *fault = OpenFault::kOpen, err;
  bs = preferred_block_size(n);
  if (g_block_size_answer != nullptr) {
    if (int err = g_block_size_answer(&bs)) return *fault = OpenFault::kBlockSize, err;
  }
  // Block transfers are made in whole sectors, so a size of 1000 is refused here, even when a test
  // answer supplied it.
  if (bs % orv::media::kSectorSize != 0) return *fault = OpenFault::kBlockSize, ORV_EINVAL;
  count = bs ? m->sector_count() * orv::media::kSectorSize / bs : 0;
  if (g_block_count_answer != nullptr) {
    if (int err = g_block_count_answer(&count)) return *fault = OpenFault::kBlockCount, err;
  }
  *out = {m, bs, count};
  return 0;
}

// With 4096-byte blocks and 512-byte sectors, per is 8, so block 3 with count 2 reads 16 sectors
// from sector 24.
int read_blocks(const Device& d, uint64_t block, uint64_t count, void* buf) {
  const uint64_t per = d.block_size / orv::media::kSectorSize;
  return orv::media::XwMediaReadSectors(*d.medium, block * per, count * per, buf);
}

int write_blocks(const Device& d, uint64_t block, uint64_t count, const void* buf) {
  const uint64_t per = d.block_size / orv::media::kSectorSize;
  int err = orv::media::XwMediaWriteSectors(*d.medium, block * per, count * per, buf);
  // The flush runs only after a successful write, so 0 means that both steps succeeded.
  if (err == 0) err = d.medium->flush();
  return err;
}

int list_mounts(std::vector<Mount>* out) {
  std::vector<orv::system::MountEntry> all;
  if (int err = orv::system::ListMounts(&all)) return err;
  // Cleared only once the listing has succeeded, so an error leaves the caller's vector untouched.
  out->clear();
  for (const auto& m : all) out->push_back({m.device, m.path, m.type});
  return 0;
}

}  // namespace libpartition
