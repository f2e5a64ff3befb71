// Fuzz target: the checker's own driver (run_checker) on a damaged image. The first call makes
// a small container with one volume in a fresh device directory; every input is a list of
// 5-byte patches (u16 index into the image's metadata blocks, u16 offset, u8 value) laid over
// it, then checked with -n (read-only) and -q; the patched blocks are put back afterwards.
// The checker must end with 0, 3 or 8 and never crash, hang or allocate without bound.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "container-tools/check/velkverify_entry.h"
#include "container/rawdev/fd_dev.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);
[[maybe_unused]] const bool g_raw_devices = (fd_dev_register(), true);

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kImageBytes = 16ull << 20;
std::string g_root;  // removed at exit

struct Base {
  std::string root;
  std::string host;  // the image's host path
  std::vector<uint64_t> blocks;
  std::vector<std::vector<uint8_t>> originals;
  bool ok = false;
};

Base* Make() {
  auto* b = new Base();
  char t[] = "/tmp/checker_fuzz_XXXXXX";
  if (!mkdtemp(t)) return b;
  std::string root = t;
  b->root = root;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  g_root = root;
  mkdir((root + "/var").c_str(), 0755);
  mkdir((root + "/var/log").c_str(), 0755);
  setenv("ORVANE_ROOT", root.c_str(), 1);
  b->host = root + "/img";
  int fd = open(b->host.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, off_t(kImageBytes)) != 0) return b;
  close(fd);
  velk_t* v = nullptr;
  if (nx_velk_newfs_with_options("/img", 0, nullptr, "", nullptr, &v) != 0) return b;
  nx_velk_unmount(v);
  fd = open(b->host.c_str(), O_RDONLY);
  std::vector<uint8_t> blk(kBlock);
  for (uint64_t i = 0; i < kImageBytes / kBlock; i++) {
    if (pread(fd, blk.data(), kBlock, off_t(i * kBlock)) != ssize_t(kBlock)) break;
    bool used = false;
    for (int j = 0; j < 64 && !used; j++) used = blk[j] != 0;
    if (used) b->blocks.push_back(i), b->originals.push_back(blk);
  }
  close(fd);
  b->ok = !b->blocks.empty();
  return b;
}

int Check(const char* opt) {
  checker_options o{};
  o.device_path = "/img";
  o.container_path = const_cast<char*>("/img");
  o.volume_index = -1;
  o.output_style = 4;  // silent
  o.answer_mode = 1;
  o.read_only = 1;
  o.quick = opt[1] == 'q';
  return run_checker(&o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base* base = Make();
  if (!base->ok || size > 5 * 64) return 0;
  int fd = open(base->host.c_str(), O_RDWR);
  if (fd < 0) return 0;
  std::vector<size_t> touched;
  for (size_t at = 0; at + 5 <= size; at += 5) {
    size_t which = (data[at] | (data[at + 1] << 8)) % base->blocks.size();
    uint32_t off = (data[at + 2] | (data[at + 3] << 8)) % kBlock;
    pwrite(fd, &data[at + 4], 1, off_t(base->blocks[which] * kBlock + off));
    touched.push_back(which);
  }
  for (const char* opt : {"-n", "-q"}) {
    int status = Check(opt);
    if (status != 0 && status != 3 && status != 8) abort();
  }
  for (size_t which : touched) {
    pwrite(fd, base->originals[which].data(), kBlock, off_t(base->blocks[which] * kBlock));
  }
  close(fd);
  return 0;
}
