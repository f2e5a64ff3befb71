// Fuzz target: a fresh volume damaged by the input, then checked, measured, repaired and
// resized. The input is a list of 5-byte patches {big-endian 32-bit byte offset (taken
// modulo the volume size), new byte}; nothing may crash, hang or read past the medium.
#include <string.h>

#include <vector>

#include "imaging/hfsplus/hfsplus.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr uint64_t kSectors = 8192;  // 4 MiB
constexpr size_t kMaxPatches = 4096;

struct Disk {
  std::vector<uint8_t> bytes;
  orv::media::MediumRef m;
};

void Open(Disk* d) {
  orv::media::MediumOps ops;
  ops.sector_count = kSectors;
  ops.read = [d](uint64_t s, uint64_t n, void* buf) {
    memcpy(buf, d->bytes.data() + s * 512, n * 512);
    return 0;
  };
  ops.write = [d](uint64_t s, uint64_t n, const void* buf) {
    memcpy(d->bytes.data() + s * 512, buf, n * 512);
    return 0;
  };
  orv::media::XwMediaCreate(ops, &d->m);
}

const std::vector<uint8_t>& Pristine() {
  static std::vector<uint8_t> image = [] {
    Disk d;
    d.bytes.assign(kSectors * 512, 0);
    Open(&d);
    orv::hfsplus::MakeOptions o;
    o.name = "Fuzz";
    orv::hfsplus::MakeVolume(*d.m, o);
    std::vector<uint8_t> data(20000, 0x5A);
    uint32_t id = 0;
    orv::hfsplus::AddFile(*d.m, "a", data, 0, &id);
    orv::hfsplus::AddFile(*d.m, "b", data, 900, &id);
    return d.bytes;
  }();
  return image;
}

// A 1 MiB volume of 512-byte blocks at the start of the medium: its bitmap block covers
// 2 MiB, so growing it to the whole medium grows the allocation file.
const std::vector<uint8_t>& SmallPristine() {
  static std::vector<uint8_t> image = [] {
    Disk d;
    d.bytes.assign(kSectors * 512, 0);
    Open(&d);
    orv::hfsplus::MakeOptions o;
    o.name = "Small";
    o.block_size = 512;
    o.sectors = kSectors / 4;
    orv::hfsplus::MakeVolume(*d.m, o);
    std::vector<uint8_t> data(3000, 0x33);
    uint32_t id = 0;
    orv::hfsplus::AddFile(*d.m, "a", data, 0, &id);
    return d.bytes;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Disk d;
  d.bytes = Pristine();
  Open(&d);
  for (size_t i = 0; i + 5 <= size && i / 5 < kMaxPatches; i += 5)
    d.bytes[orv::be32(data + i) % d.bytes.size()] = data[i + 4];
  orv::hfsplus::JournalReplay jr;
  orv::hfsplus::ReplayJournal(*d.m, false, &jr);
  orv::hfsplus::ReplayJournal(*d.m, true, &jr);
  orv::hfsplus::CheckResult r;
  orv::hfsplus::CheckVolume(*d.m, false, &r, nullptr);
  uint64_t in_use = 0;
  orv::hfsplus::VolumeTidemark(*d.m, &in_use);
  orv::hfsplus::CheckVolume(*d.m, true, &r, nullptr);
  orv::hfsplus::RebuildResult rb;
  orv::hfsplus::RebuildCatalog(*d.m, nullptr, &rb);
  orv::hfsplus::ResizeVolume(*d.m, kSectors / 2);
  orv::hfsplus::ResizeVolume(*d.m, kSectors);
  std::vector<uint8_t> file(3000, 1);
  uint32_t id = 0;
  orv::hfsplus::AddFile(*d.m, "c", file, 0, &id);
  // Growth past the allocation file, on the small volume damaged the same way.
  Disk g;
  g.bytes = SmallPristine();
  Open(&g);
  for (size_t i = 0; i + 5 <= size && i / 5 < kMaxPatches; i += 5)
    g.bytes[orv::be32(data + i) % (kSectors / 4 * 512)] = data[i + 4];
  orv::hfsplus::ResizeVolume(*g.m, kSectors);
  orv::hfsplus::CheckVolume(*g.m, false, &r, nullptr);
  orv::hfsplus::ResizeVolume(*g.m, kSectors / 2);
  return 0;
}
