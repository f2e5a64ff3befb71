// KxSupportCreateDigest of a 100 MiB file read in 1 MiB chunks, SHA-256 and SHA-384, beside
// sha256sum and openssl dgst -sha384 on the same file (aim: at least 0.9 of their speed).
// Each figure is the best of five runs, the file in the page cache for every run; the
// ratio printed at the end is theirs / ours in time (above 1 is faster). Usage:
// kxdigest_bench [MiB] (default 100).
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "restore/support/kxsupport/kxsupport.h"

namespace fs = std::filesystem;

namespace {

double seconds_of(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best of five runs of fn, in seconds; a failed run gives -1.
template <typename Fn>
double best_of_five(Fn fn) {
  double best = 1e30;
  for (int i = 0; i < 5; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!fn()) return -1;
    best = std::min(best, seconds_of(t0));
  }
  return best;
}

bool run_tool(const std::string& command) {
  const int st = system((command + " >/dev/null 2>&1").c_str());
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::max(1L, atol(argv[1])) : 100;
  char tmpl[] = "/tmp/kxdigest-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  setenv("ORVANE_ROOT", root.c_str(), 1);
  const fs::path file = root / "image.bin";
  {
    std::vector<uint8_t> chunk(1 << 20);
    std::mt19937_64 rng(7);
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) return 1;
    for (long i = 0; i < mib; i++) {
      for (auto& b : chunk) b = static_cast<uint8_t>(rng());
      fwrite(chunk.data(), 1, chunk.size(), f);
    }
    fclose(f);
  }
  auto path =
      orv::yk::adopt(YkStringCreateWithCString(nullptr, "/image.bin", kYkStringEncodingUTF8));
  auto url = orv::yk::adopt(
      YkURLCreateWithFileSystemPath(nullptr, path.get(), kYkURLPOSIXPathStyle, false));
  struct Row {
    const char* name;
    KxSupportDigestInfo info;
    std::string peer;
  } rows[] = {
      {"SHA-256", {32, &sha256_digest_info}, "sha256sum '" + file.string() + "'"},
      {"SHA-384", {48, &sha384_digest_info}, "openssl dgst -sha384 '" + file.string() + "'"},
  };
  printf("%-8s %10s %10s %8s  (%ld MiB, 1 MiB chunks, MB/s)\n", "digest", "ours", "peer", "ratio",
         mib);
  for (Row& r : rows) {
    const double ours = best_of_five([&] {
      YkErrorRef err = nullptr;
      YkDataRef d = KxSupportCreateDigest(url.get(), 1 << 20, &r.info, &err);
      if (err) YkRelease(err);
      if (!d) return false;
      YkRelease(d);
      return true;
    });
    const double peer = best_of_five([&] { return run_tool(r.peer); });
    const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
    if (ours <= 0 || peer <= 0) {
      printf("%-8s %10s %10s %8s\n", r.name, ours <= 0 ? "fail" : "-", peer <= 0 ? "fail" : "-",
             "-");
      continue;
    }
    printf("%-8s %10.1f %10.1f %8.2f\n", r.name, mb / ours, mb / peer, peer / ours);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
