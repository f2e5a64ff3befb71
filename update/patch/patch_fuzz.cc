// Fuzz targets of the patch appliers: the fuzz input is the patch, applied to a fixed
// 8192-byte input ((i * 7 + 3) & 0xff) that the seed corpus (fuzz_corpus/, written by
// tests/support/patchfix) was made for. PATCH_FUZZ_KIND selects the applier:
//   1 BXPatch4, 2 BXPatch5 into memory and in place, 3 the "QJDIFF10" table in place.
// Output goes to a sink that refuses more than 16 MiB, so every run stays small.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "update/patch/bxpatch.h"
#include "update/patch/cache_patch.h"

namespace {

constexpr uint64_t kSinkLimit = 16 << 20;

[[maybe_unused]] int64_t sink(void* obj, const void*, uint64_t count) {
  uint64_t* total = static_cast<uint64_t*>(obj);
  if (*total + count > kSinkLimit) return -1;
  *total += count;
  return static_cast<int64_t>(count);
}

const std::vector<uint8_t>& fixed_input() {
  static const std::vector<uint8_t> in = [] {
    std::vector<uint8_t> v(8192);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
  }();
  return in;
}

const std::string& work_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/patch_fuzz.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

[[maybe_unused]] bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t>& in = fixed_input();
  const std::string file = work_dir() + "/file", patch = work_dir() + "/patch";
#if PATCH_FUZZ_KIND == 1
  uint64_t total = 0;
  BXPatch4(in.data(), in.size(), data, size, sink, &total);
#elif PATCH_FUZZ_KIND == 2
  uint64_t total = 0;
  BXPatch5(in.data(), in.size(), data, size, sink, &total, 0);
  if (write_file(file, in.data(), in.size())) BXPatch5InPlace(file.c_str(), data, size, 0);
#else
  if (write_file(file, in.data(), in.size()) && write_file(patch, data, size))
    CachePatchInPlace(file.c_str(), patch.c_str(), 0);
#endif
  return 0;
}
