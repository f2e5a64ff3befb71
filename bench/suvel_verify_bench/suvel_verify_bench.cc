// The verification routines beside their peers, turn about (SUVEL_VERIFY_BENCH_PAIRS pairs,
// default 5), outputs checked equal first, median ratios at the end (peer time / ours):
//   verify_postqit over SUVEL_VERIFY_BENCH_FILES files (default 10^4) of
//   SUVEL_VERIFY_BENCH_BYTES in all (default 1 GiB), beside `find -type f -exec cksum {} +`
//   (aim: at least 0.8);
//   the mode-1 CRC of a file of SUVEL_VERIFY_BENCH_CRC_BYTES (default 512 MiB), beside
//   `dd iflag=direct bs=256K | cksum` (aim: at least 0.8);
//   verify_package_contents over the tree's files, beside `find -type f -exec sha1sum {} +`
//   (aim: at least 0.9).
// Files are cached (each side runs once before timing) except for the direct-I/O pair.
// The plug-in log's echo goes to /dev/null while timing.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/quiet_stdout.h"
#include "bench/common/timing.h"
#include "restore/daemon/base/log.h"
#include "update/plugin/support/aslr_safe.h"
#include "update/plugin/support/package_verify.h"
#include "update/plugin/support/qit_verify.h"
#include "update/plugin/support/testing/command_output.h"
#include "update/plugin/support/utilities.h"

namespace fs = std::filesystem;

namespace {

using orv::bench::Median;
using orv::bench::Time;

uint64_t Env(const char* name, uint64_t fallback) {
  const char* e = getenv(name);
  return e != nullptr && *e != '\0' ? strtoull(e, nullptr, 10) : fallback;
}

std::string Run(const std::string& cmd) {
  int status = 0;
  std::string out = suvel::testing::CommandOutput(cmd, &status);
  if (status != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
  return out;
}

void WriteRandom(const fs::path& p, uint64_t size, std::mt19937_64& rng) {
  std::ofstream f(p, std::ios::binary);
  std::vector<uint64_t> block(1 << 14);
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

struct Row {
  const char* name;
  const char* aim;
  std::vector<double> ours, peer;
};

}  // namespace

int main() {
  tolvar_set_syslog_flush_msgs(false);
  const uint64_t files = Env("SUVEL_VERIFY_BENCH_FILES", 10000);
  const uint64_t bytes = Env("SUVEL_VERIFY_BENCH_BYTES", 1ull << 30);
  const uint64_t crc_bytes = Env("SUVEL_VERIFY_BENCH_CRC_BYTES", 512ull << 20);
  const int pairs = static_cast<int>(Env("SUVEL_VERIFY_BENCH_PAIRS", 5));
  char tmpl[] = "/var/tmp/suvel-verify-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  setenv("ORVANE_ROOT", root.c_str(), 1);
  const fs::path tree = root / "data/tree", pkg = root / "data/pkg";
  fs::create_directories(pkg);
  std::mt19937_64 rng(1);
  for (uint64_t i = 0; i < files; i++) {
    const fs::path d = tree / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(d);
    WriteRandom(d / ("f" + std::to_string(i)), bytes / files, rng);
  }
  // The payload Qit file lists the tree with each file's SHA-1; the post-update one lists the
  // tree with the payload file in it.
  std::string edits;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    uint8_t d[SUVEL_DIGEST_LENGTH];
    char hex[SUVEL_DIGEST_TEXT];
    const std::string dev = "/data/tree/" + fs::relative(e.path(), tree).string();
    digest_file(dev.c_str(), d, nullptr, 0);
    format_digest(d, hex, sizeof hex);
    edits += "opaque ./" + fs::relative(e.path(), tree).string() + " " + hex + "\n";
  }
  std::ofstream(root / "edits") << edits;
  const std::string tool = std::string("env -u ORVANE_ROOT ") + SUVEL_BENCH_SUVEL_DEV;
  Run(tool + " archive create '" + tree.string() + "' | " + tool + " qit gen --edit '" +
      (root / "edits").string() + "' '" + (root / "payload.qit").string() + "'");
  fs::rename(root / "payload.qit", tree / "payload.qit");
  Run(tool + " archive create '" + tree.string() + "' | " + tool + " qit gen --wex '" +
      (pkg / "post.qit").string() + "'");
  const fs::path big = root / "big.bin";
  WriteRandom(big, crc_bytes, rng);

  suvel_update_context ctx = {};
  snprintf(ctx.rootA, sizeof ctx.rootA, "/data/tree/");
  ctx.rootA_path = ctx.rootA;
  struct stat st;
  stat(tree.c_str(), &st);
  ctx.rootA_dev = static_cast<int32_t>(st.st_dev);
  ctx.ignore_list = YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks);
  ctx.perrorinfo = &ctx.error;
  for (auto& p : ctx.phases) p.rate = 1.0;

  auto post = [&] {
    snprintf(ctx.package_path, sizeof ctx.package_path, "/data/pkg/");
    orv::bench::QuietStdout q;
    if (verify_postqit(&ctx) != 1) {
      fprintf(stderr, "verify_postqit failed\n");
      exit(1);
    }
  };
  auto contents = [&] {
    snprintf(ctx.package_path, sizeof ctx.package_path, "/data/tree/");
    orv::bench::QuietStdout q;
    if (verify_package_contents(&ctx) != 1) {
      fprintf(stderr, "verify_package_contents failed\n");
      exit(1);
    }
  };
  uint32_t crc = 0;
  uint64_t size = 0;
  auto ours_crc = [&] {
    orv::bench::QuietStdout q;
    _aslr_safe_QitCRC32ForFile("/big.bin", &crc, &size, 1);
  };
  const std::string cksum_tree = "find '" + tree.string() + "' -type f -exec cksum {} + >/dev/null";
  const std::string sha1_tree =
      "find '" + tree.string() + "' -type f -exec sha1sum {} + >/dev/null";
  const std::string dd_crc =
      "dd if='" + big.string() + "' iflag=direct bs=256K status=none | cksum";

  // Outputs first: the peers agree with what the routines checked.
  post();
  contents();
  ours_crc();
  std::ostringstream want;
  want << crc << " " << size << "\n";
  if (Run(dd_crc) != want.str()) {
    fprintf(stderr, "CRC differs from cksum\n");
    return 1;
  }
  Run(cksum_tree);
  Run(sha1_tree);

  Row rows[] = {{"verify_postqit vs find+cksum", ">= 0.80", {}, {}},
                {"uncached CRC vs dd direct|cksum", ">= 0.80", {}, {}},
                {"package contents vs find+sha1sum", ">= 0.90", {}, {}}};
  for (int i = 0; i < pairs; i++) {
    rows[0].ours.push_back(Time(post));
    rows[0].peer.push_back(Time([&] { Run(cksum_tree); }));
    rows[1].ours.push_back(Time(ours_crc));
    rows[1].peer.push_back(Time([&] { Run(dd_crc); }));
    rows[2].ours.push_back(Time(contents));
    rows[2].peer.push_back(Time([&] { Run(sha1_tree); }));
  }
  printf("%-36s %10s %10s %8s %s\n", "", "ours s", "peer s", "ratio", "aim");
  for (Row& r : rows) {
    std::vector<double> ratio;
    for (size_t i = 0; i < r.ours.size(); i++)
      ratio.push_back(r.ours[i] > 0 ? r.peer[i] / r.ours[i] : 0);
    printf("%-36s %10.3f %10.3f %8.2f %s\n", r.name, Median(r.ours), Median(r.peer), Median(ratio),
           r.aim);
  }
  YkRelease(ctx.ignore_list);
  if (ctx.error != nullptr) YkRelease(ctx.error);
  unsetenv("ORVANE_ROOT");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
