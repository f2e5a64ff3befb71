// Run-time test corpus (see test_corpus.h).
#include "update/archive/codec/test_corpus.h"

#include <dirent.h>
#include <stdio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

namespace orv_codec_test {

// Builds the input data for codec tests: synthetic samples from seeded generators, and samples
// read from the machine's own libraries, headers and documents. The generators append whole pieces
// until they hold at least n bytes, then cut to exactly n, so a sample may end mid-word or
// mid-repeat. make_mixed embeds make_text output, and make_binary falls back on make_mixed when it
// finds no library to read. corpus and real_corpus wrap the results in named samples; what the
// machine-based ones hold depends on what is installed.
std::vector<uint8_t> make_text(size_t n, uint32_t seed) {
  static const char* kWords[] = {"the",    "update",  "archive", "stream",  "block",  "of",
                                 "and",    "device",  "codec",   "history", "window", "match",
                                 "offset", "literal", "length",  "buffer",  "to",     "a",
                                 "in",     "is",      "value",   "table",   "state",  "return"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  // The last round starts at n - 1 bytes or fewer and adds at most a 7-letter word, 2 bytes of
  // ending and a 6-byte number, so the size peaks at n + 14 and never outgrows the reservation.
  out.reserve(n + 16);
  size_t line = 0;
  while (out.size() < n) {
    const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    while (*w) out.push_back(static_cast<uint8_t>(*w++));
    // Counts words, not lines: every twelfth word ends a sentence and line, the others get a
    // space.
    if (++line % 12 == 0) {
      out.push_back('.');
      out.push_back('\n');
    } else {
      out.push_back(' ');
    }
    if (rng() % 50 == 0) {
      char num[16];
      snprintf(num, sizeof num, "%u ", static_cast<unsigned>(rng() % 100000));
      for (char* c = num; *c; ++c) out.push_back(static_cast<uint8_t>(*c));
    }
  }
  out.resize(n);
  return out;
}

std::vector<uint8_t> make_binary(size_t n) {
  // Filled by the first call and reused afterwards, so the libraries are read once per process.
  static std::vector<uint8_t> pool;
  if (pool.empty()) {
    const char* dirs[] = {"/usr/lib/x86_64-linux-gnu", "/usr/lib"};
    for (const char* dir : dirs) {
      DIR* d = opendir(dir);
      if (!d) continue;
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        std::string nm = e->d_name;
        if (nm.find(".so") != std::string::npos) names.push_back(std::string(dir) + "/" + nm);
      }
      closedir(d);
      // readdir returns names in no fixed order; sorting keeps the pool the same from run to run
      // on one installation.
      std::sort(names.begin(), names.end());
      for (const std::string& path : names) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) continue;
        uint8_t buf[65536];
        size_t got;
        // The limit is tested before a block is added, so the pool may pass 6 MiB by less than one
        // 64 KiB block.
        while ((got = fread(buf, 1, sizeof buf, f)) > 0 && pool.size() < (6u << 20))
          pool.insert(pool.end(), buf, buf + got);
        fclose(f);
        if (pool.size() >= (6u << 20)) break;
      }
      if (pool.size() >= (6u << 20)) break;
    }
    if (pool.empty()) pool = make_mixed(6u << 20, 99);
  }
  // An n beyond the pool size repeats the pool from its start. The loop ends only because the pool
  // is not empty here, which the fallback above ensures.
  std::vector<uint8_t> out;
  while (out.size() < n) out.insert(out.end(), pool.begin(), pool.end());
  out.resize(n);
  return out;
}

std::vector<uint8_t> make_random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Runs of bytes, short repeats at small distances, text and noise: exercises every match
// distance class of the coders.
std::vector<uint8_t> make_mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    switch (rng() % 5) {
      case 0:
        out.insert(out.end(), rng() % 300, static_cast<uint8_t>(rng()));
        break;
      case 1: {
        size_t period = 1 + rng() % 40, len = rng() % 2000;
        for (size_t i = 0; i < period; ++i) out.push_back(static_cast<uint8_t>(rng()));
        // The source index moves along with the growing end, so the first period bytes repeat:
        // period 3 with A B C and len 4 gives ABCABCA.
        for (size_t i = 0; i < len; ++i) out.push_back(out[out.size() - period]);
        break;
      }
      case 2:
        for (size_t i = rng() % 200; i > 0; --i) out.push_back(static_cast<uint8_t>(rng()));
        break;
      case 3:
        // With 1000 bytes or fewer this case adds nothing and the loop draws again.
        if (out.size() > 1000) {
          // Distances reach 70000, past the 16-bit range. When len exceeds dist the copy reads
          // bytes it has just appended: dist 2 after XY with len 5 appends XYXYX.
          size_t dist = 1 + rng() % std::min<size_t>(out.size(), 70000), len = rng() % 600;
          size_t from = out.size() - dist;
          for (size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
        }
        break;
      default: {
        auto t = make_text(rng() % 400, rng());
        out.insert(out.end(), t.begin(), t.end());
      }
    }
  }
  out.resize(n);
  return out;
}

std::vector<uint8_t> make_kind(int kind, size_t n) {
  // The size doubles as the seed, so a shorter sample is not a prefix of a longer one.
  return kind == 0   ? make_text(n, static_cast<uint32_t>(n))
         : kind == 1 ? make_binary(n)
                     : make_random(n, static_cast<uint32_t>(n));
}

std::vector<Sample> corpus(size_t max_size) {
  // Many sizes come as a power of two with its two neighbours, such as 32767, 32768 and 32769, to
  // hit block and window edges.
  static const size_t kSizes[] = {0,      1,      4,      12,     13,       127,     128,   129,
                                  300,    4096,   32767,  32768,  32769,    65535,   65536, 65537,
                                  131071, 131072, 131073, 200000, 1u << 20, 4u << 20};
  std::vector<Sample> out;
  for (size_t n : kSizes) {
    if (n > max_size) continue;
    // Exactly 1 MiB is not big; only the 4 MiB size goes without zeros and mixed samples.
    const bool big = n > (1u << 20);
    out.push_back({"text" + std::to_string(n), make_text(n, static_cast<uint32_t>(n))});
    out.push_back({"binary" + std::to_string(n), make_binary(n)});
    if (!big) out.push_back({"zeros" + std::to_string(n), std::vector<uint8_t>(n, 0)});
    out.push_back({"random" + std::to_string(n), make_random(n, static_cast<uint32_t>(n) + 7)});
    if (!big) out.push_back({"mixed" + std::to_string(n), make_mixed(n, static_cast<uint32_t>(n))});
  }
  return out;
}

namespace {

// The first max bytes a fixed command writes (an empty vector when it cannot run).
std::vector<uint8_t> command_output(const char* cmd, size_t max) {
  std::vector<uint8_t> out;
  FILE* p = popen(cmd, "r");
  if (!p) return out;
  uint8_t buf[65536];
  size_t got;
  while (out.size() < max && (got = fread(buf, 1, sizeof buf, p)) > 0)
    out.insert(out.end(), buf, buf + std::min(got, max - out.size()));
  // The exit status is ignored, so output cut off at max, or written before a command failed, is
  // still used.
  pclose(p);
  return out;
}

std::vector<uint8_t> file_bytes(const std::string& path, size_t max) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t got;
  while (out.size() < max && (got = fread(buf, 1, sizeof buf, f)) > 0)
    out.insert(out.end(), buf, buf + std::min(got, max - out.size()));
  fclose(f);
  return out;
}

std::vector<uint8_t> whole_libraries(size_t max) {
  std::vector<std::string> names;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib"}) {
    DIR* d = opendir(dir);
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string nm = e->d_name;
      if (nm.find(".so") != std::string::npos) names.push_back(std::string(dir) + "/" + nm);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<uint8_t> out;
  for (const std::string& path : names) {
    std::error_code ec;
    // This follows symbolic links, so a library reachable under several names is added once per
    // name, giving long repeats far apart.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // A file too large for the remaining room is skipped, not cut, and later smaller ones may
    // still fit.
    if (ec || size == 0 || out.size() + size > max) continue;  // whole files only
    std::vector<uint8_t> b = file_bytes(path, max - out.size());
    out.insert(out.end(), b.begin(), b.end());
    if (out.size() + 4096 > max) break;
  }
  return out;
}

// Picks the largest .gz, .xz or .bz2 file of at most max bytes, or returns nothing if there is
// none.
std::vector<uint8_t> compressed_file(size_t max) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string best;
  uintmax_t best_size = 0;
  size_t walked = 0;
  for (fs::recursive_directory_iterator it("/usr/share/doc", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (++walked > 200000) break;  // a bound on the walk
    const fs::path& p = it->path();
    const std::string ext = p.extension().string();
    if (ext != ".gz" && ext != ".xz" && ext != ".bz2") continue;
    // Separate from ec, which the loop condition tests: an unreadable entry is passed over without
    // ending the walk.
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const uintmax_t size = it->file_size(e2);
    if (!e2 && size <= max && size > best_size) {
      best = p.string();
      best_size = size;
    }
  }
  return best.empty() ? std::vector<uint8_t>() : file_bytes(best, max);
}

}  // namespace

// A source that yields nothing leaves out its sample, so callers can't count on a fixed number or
// position.
std::vector<Sample> real_corpus(size_t max_size) {
  std::vector<Sample> out;
  std::vector<uint8_t> headers =
      command_output("tar --sort=name -cf - -C /usr/include . 2>/dev/null", max_size);
  if (!headers.empty()) out.push_back({"headers.tar", headers});
  std::vector<uint8_t> libs = whole_libraries(max_size);
  if (!libs.empty()) out.push_back({"shared-libs", libs});
  std::vector<uint8_t> docs =
      command_output("tar --sort=name -cf - -C /usr/share/doc . 2>/dev/null", max_size);
  if (!docs.empty()) out.push_back({"docs.tar", docs});
  std::vector<uint8_t> packed = compressed_file(max_size);
  // Without a packed document, the headers archive is compressed instead. compress2 takes the
  // buffer's capacity in n and returns the written length there, hence the second resize.
  if (packed.empty() && !headers.empty()) {
    uLongf n = compressBound(headers.size());
    packed.resize(n);
    if (compress2(packed.data(), &n, headers.data(), headers.size(), 9) == Z_OK)
      packed.resize(n);
    else
      packed.clear();
  }
  if (!packed.empty()) out.push_back({"compressed", packed});
  return out;
}

}  // namespace orv_codec_test
