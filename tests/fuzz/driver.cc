// Stand-alone driver for fuzz targets in the ordinary (gcc, sanitizer) build.
//
// Usage: target [--runs=N] [--seed=S] [corpus-dir-or-file ...]
// Every corpus file is fed once, then N inputs made by mutating corpus entries (bit
// flips, byte overwrites, truncation, extension, splicing) and plain random inputs. The
// run is deterministic for a given seed and bounded by N; a crash or sanitizer report
// fails the test. The real libFuzzer build (fuzz preset) replaces this file.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace {

void LoadPath(const std::string& path, std::vector<std::vector<uint8_t>>* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      names.push_back(path + "/" + e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (auto& n : names) LoadPath(n, out);
    return;
  }
  std::ifstream f(path, std::ios::binary);
  out->emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long runs = 10000;
  unsigned long seed = 1;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--runs=", 7) == 0) {
      runs = strtoul(argv[i] + 7, nullptr, 10);
    } else if (strncmp(argv[i], "--seed=", 7) == 0) {
      seed = strtoul(argv[i] + 7, nullptr, 10);
    } else {
      LoadPath(argv[i], &corpus);
    }
  }
  for (auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  LLVMFuzzerTestOneInput(nullptr, 0);

  std::mt19937_64 rng(seed);
  std::vector<uint8_t> buf;
  for (unsigned long r = 0; r < runs; r++) {
    if (corpus.empty() || rng() % 8 == 0) {
      buf.resize(rng() % 4096);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
    } else {
      buf = corpus[rng() % corpus.size()];
      unsigned n = 1 + rng() % 8;
      for (unsigned k = 0; k < n; k++) {
        switch (rng() % 6) {
          case 0:
            if (!buf.empty()) buf[rng() % buf.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 1:
            if (!buf.empty()) buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
            break;
          case 2:
            if (!buf.empty()) buf.resize(rng() % buf.size());
            break;
          case 3: {
            size_t extra = rng() % 64;
            for (size_t j = 0; j < extra; j++) buf.push_back(static_cast<uint8_t>(rng()));
            break;
          }
          case 4: {
            const auto& other = corpus[rng() % corpus.size()];
            if (!other.empty() && !buf.empty()) {
              size_t at = rng() % buf.size();
              size_t from = rng() % other.size();
              size_t len = std::min(other.size() - from, buf.size() - at);
              memcpy(buf.data() + at, other.data() + from, len);
            }
            break;
          }
          default:
            if (buf.size() >= 4) {
              size_t at = rng() % (buf.size() - 3);
              static const uint32_t kInteresting[] = {
                  0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff, 0x80000000u, 0xffffffffu};
              uint32_t v = kInteresting[rng() % 9];
              memcpy(buf.data() + at, &v, 4);
            }
        }
      }
    }
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  printf("fuzz driver: %zu corpus inputs, %lu mutated runs, seed %lu\n", corpus.size(), runs, seed);
  return 0;
}
