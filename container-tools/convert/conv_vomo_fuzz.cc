// Fuzz target of the converter's Vomo probe and partition-map reader: the input is a medium's
// first sectors (a Vomo header at byte 0, a partition table at byte 4096) on a sparse medium
// whose size the first byte selects. A header that passes the rules is walked: every slice's
// extent list, both address mappings at offsets from the input, the dry run's partition layout.
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "container-tools/convert/velkmigrate.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// Pages of 4096 bytes; pages never written read as zeros.
struct sparse_disk : conv_disk {
  uint64_t size = 0;
  std::map<uint64_t, std::vector<uint8_t>> pages;
  ssize_t pread(int, void* buf, size_t len, uint64_t off) override {
    if (off > size || len > size - off) return errno = EIO, -1;
    auto* out = static_cast<uint8_t*>(buf);
    for (size_t done = 0; done < len;) {
      const uint64_t at = off + done, page = at / 4096, in = at % 4096;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(4096 - in, len - done));
      auto it = pages.find(page);
      if (it == pages.end())
        memset(out + done, 0, n);
      else
        memcpy(out + done, it->second.data() + in, n);
      done += n;
    }
    return static_cast<ssize_t>(len);
  }
  ssize_t pwrite(int, const void* buf, size_t len, uint64_t off) override {
    if (off > size || len > size - off) return errno = EIO, -1;
    const auto* in = static_cast<const uint8_t*>(buf);
    for (size_t done = 0; done < len;) {
      const uint64_t at = off + done, page = at / 4096, o = at % 4096;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(4096 - o, len - done));
      auto& p = pages[page];
      p.resize(4096);
      memcpy(p.data() + o, in + done, n);
      done += n;
    }
    return static_cast<ssize_t>(len);
  }
  int barrier(int, bool) override { return 0; }
};

uint64_t word(const uint8_t* data, size_t size, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && at + i < size; i++) v |= uint64_t(data[at + i]) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  sparse_disk disk;
  disk.size = uint64_t(1) << (22 + data[0] % 8);  // 4 MiB to 512 MiB
  disk.pwrite(0, data + 1, std::min<size_t>(size - 1, 1 << 16), 0);
  conv_ctx c;
  c.disk = &disk;
  c.plain_fd = 0;
  c.sector_size = 4096;
  c.device_size = disk.size;
  c.sector_count = disk.size / 4096;
  c.container_size = disk.size;
  c.block_size = 4096;
  c.opt.finalize = false;
  int err = 0;
  (void)conv_gpt_has_container(&c, &err);
  std::unique_ptr<conv_manager> m(conv_probe_vomo(&c, &err));
  if (!m) return 0;
  const uint32_t n = m->slice_count();
  for (uint32_t i = 0; i < n; i++) m->slice_size(i);
  for (size_t k = 0; k < 4; k++) {
    const uint64_t off = word(data, size, 1 + 8 * k) % (disk.size * 2);
    uint64_t dev = 0, len = 0;
    if (m->hfs_to_phys(static_cast<uint32_t>(k % (n + 1)), off, 1 << 20, &dev, &len) == 0 &&
        (dev > disk.size * 2 || len > (1u << 20)))
      __builtin_trap();
    int32_t slice = 0;
    int64_t soff = 0;
    if (m->physical_to_logical(off % disk.size, 1 << 20, &slice, &soff, &len) == 0 &&
        len > (1u << 20))
      __builtin_trap();
  }
  (void)m->free_bytes();
  if (m->prepare(&c) == 0) {
    std::vector<uint8_t> bits(64, 0);
    m->keep_blocks(&c, 0, 512, bits.data());
  }
  return 0;
}
