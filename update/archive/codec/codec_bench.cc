// Side-by-side benchmark of the LZ4 and deflate codecs against their standard peers: our LZ4
// encoder and decoder beside liblz4 (LZ4_compress_default, LZ4_decompress_safe), our inflate
// beside zlib and libdeflate. Each figure is measured in interleaved pairs (ours, the peer's,
// ours, the peer's, ...), each turn the best of a few back-to-back runs, and the median of the
// pairs' time ratios (of thread CPU time) is reported, so that load on a shared machine falls on
// both sides alike. Before any timing the outputs are checked: our decoders must give back the
// input exactly and our LZ4 encoding must decode (through liblz4) to the input.
//
// Usage: update_codec_bench [--pairs N] [FILE...]
//   Without files: generated text, binary and mixed data and real data of this machine (see
//   real_corpus). Ratio = our time / the peer's time (below 1: ours is faster).
#include <libdeflate.h>
#include <lz4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/test_corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sample {
  std::string name;
  Bytes raw, lz4, deflated;
};

// The thread's CPU time: on a loaded machine the time spent waiting for a core is left out.
double now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Bytes read_file(const char* path) {
  Bytes b;
  FILE* f = fopen(path, "rb");
  if (!f) return b;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

void prepare(Sample* x) {
  x->lz4.resize(LZ4_compressBound(static_cast<int>(x->raw.size())));
  x->lz4.resize(LZ4_compress_default(
      reinterpret_cast<const char*>(x->raw.data()), reinterpret_cast<char*>(x->lz4.data()),
      static_cast<int>(x->raw.size()), static_cast<int>(x->lz4.size())));
  Bytes z(compressBound(x->raw.size()));
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = x->raw.data();
  zs.avail_in = static_cast<uInt>(x->raw.size());
  zs.next_out = z.data();
  zs.avail_out = static_cast<uInt>(z.size());
  deflate(&zs, Z_FINISH);
  z.resize(zs.total_out);
  deflateEnd(&zs);
  x->deflated = std::move(z);
}

// One turn: the best of runs of `f` repeated for at least `budget` seconds (at least 2 runs).
double turn(const std::function<void()>& f, double budget) {
  double best = 1e30, start = now();
  for (int i = 0; i < 2 || now() - start < budget; ++i) {
    double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

struct Figure {
  double ours, peer, ratio;  // best seconds each side, median of the pair ratios
};

Figure pairs(const std::function<void()>& ours, const std::function<void()>& peer, int n) {
  std::vector<double> ratios;
  Figure fig{1e30, 1e30, 0};
  const double budget = 0.15;
  for (int i = 0; i < n; ++i) {
    double a = turn(ours, budget), b = turn(peer, budget);
    fig.ours = std::min(fig.ours, a);
    fig.peer = std::min(fig.peer, b);
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  fig.ratio = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  return fig;
}

uint32_t our_lz4_encode(const Sample& x, Bytes* out, Bytes* scratch) {
  return compression_encode_buffer(out->data(), out->size(), x.raw.data(), x.raw.size(),
                                   scratch->data(), CODEC_ID_LZ4_RAW);
}

}  // namespace

int main(int argc, char** argv) {
  int npairs = 7;
  std::vector<Sample> samples;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--pairs") && i + 1 < argc) {
      npairs = std::max(1, atoi(argv[++i]));
    } else if (!strncmp(argv[i], "--benchmark", 11)) {
      // Options of the former Google Benchmark form are accepted and ignored.
    } else {
      Sample s;
      const char* base = strrchr(argv[i], '/');
      s.name = base ? base + 1 : argv[i];
      s.raw = read_file(argv[i]);
      if (s.raw.empty()) {
        fprintf(stderr, "update_codec_bench: cannot read %s (or it is empty)\n", argv[i]);
        return 2;
      }
      samples.push_back(std::move(s));
    }
  }
  if (samples.empty()) {
    using namespace orv_codec_test;
    samples.push_back({"text", make_text(4u << 20, 1), {}, {}});
    samples.push_back({"binary", make_binary(4u << 20), {}, {}});
    samples.push_back({"mixed", make_mixed(4u << 20, 2), {}, {}});
    for (auto& r : real_corpus()) samples.push_back({r.name, std::move(r.data), {}, {}});
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf(
      "codec benchmark: %d interleaved pairs per figure; load average %.2f %.2f %.2f on %ld CPUs\n",
      npairs, load[0], load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));
  printf("%-26s %-22s %9s %10s %10s %7s\n", "figure", "sample", "MiB", "ours MB/s", "peer MB/s",
         "ratio");
  int bad = 0;
  libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
  for (Sample& x : samples) {
    prepare(&x);
    const size_t n = x.raw.size();
    Bytes out(n + 64), enc(n + n / 100 + 1024), peer_enc(LZ4_compressBound(static_cast<int>(n)));
    Bytes scratch(compression_encode_scratch_buffer_size(CODEC_ID_LZ4_RAW));
    // Outputs checked before timing.
    uint32_t elen = our_lz4_encode(x, &enc, &scratch);
    int back = LZ4_decompress_safe(reinterpret_cast<const char*>(enc.data()),
                                   reinterpret_cast<char*>(out.data()), static_cast<int>(elen),
                                   static_cast<int>(n));
    bool enc_ok = elen > 0 && back == static_cast<int>(n) && !memcmp(out.data(), x.raw.data(), n);
    size_t got = compression_decode_buffer(out.data(), n, x.lz4.data(), x.lz4.size(), nullptr,
                                           CODEC_ID_LZ4_RAW);
    bool dec_ok = got == n && !memcmp(out.data(), x.raw.data(), n);
    got = compression_decode_buffer(out.data(), n, x.deflated.data(), x.deflated.size(), nullptr,
                                    CODEC_ID_DEFLATE);
    bool inf_ok = got == n && !memcmp(out.data(), x.raw.data(), n);
    auto row = [&](const char* what, bool ok, const std::function<void()>& a,
                   const std::function<void()>& b) {
      if (!ok) {
        printf("%-26s %-22s  OUTPUT DIFFERS: not timed\n", what, x.name.c_str());
        ++bad;
        return;
      }
      Figure f = pairs(a, b, npairs);
      printf("%-26s %-22s %9.1f %10.1f %10.1f %7.2f\n", what, x.name.c_str(),
             static_cast<double>(n) / 1048576.0, static_cast<double>(n) / f.ours / 1e6,
             static_cast<double>(n) / f.peer / 1e6, f.ratio);
      fflush(stdout);
    };
    row(
        "LZ4 encode vs liblz4", enc_ok, [&] { our_lz4_encode(x, &enc, &scratch); },
        [&] {
          LZ4_compress_default(reinterpret_cast<const char*>(x.raw.data()),
                               reinterpret_cast<char*>(peer_enc.data()), static_cast<int>(n),
                               static_cast<int>(peer_enc.size()));
        });
    row(
        "LZ4 decode vs liblz4", dec_ok,
        [&] {
          compression_decode_buffer(out.data(), n, x.lz4.data(), x.lz4.size(), nullptr,
                                    CODEC_ID_LZ4_RAW);
        },
        [&] {
          LZ4_decompress_safe(reinterpret_cast<const char*>(x.lz4.data()),
                              reinterpret_cast<char*>(out.data()), static_cast<int>(x.lz4.size()),
                              static_cast<int>(n));
        });
    auto ours_inflate = [&] {
      compression_decode_buffer(out.data(), n, x.deflated.data(), x.deflated.size(), nullptr,
                                CODEC_ID_DEFLATE);
    };
    row("inflate vs libdeflate", inf_ok, ours_inflate, [&] {
      size_t g = 0;
      libdeflate_deflate_decompress(ld, x.deflated.data(), x.deflated.size(), out.data(), n, &g);
    });
    row("inflate vs zlib", inf_ok, ours_inflate, [&] {
      z_stream z{};
      inflateInit2(&z, -15);
      z.next_in = const_cast<Bytef*>(x.deflated.data());
      z.avail_in = static_cast<uInt>(x.deflated.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(n);
      inflate(&z, Z_FINISH);
      inflateEnd(&z);
    });
    printf("%-26s %-22s %9s   ratios: our LZ4 %.3f, liblz4 %.3f, deflate %.3f\n", "", "", "",
           static_cast<double>(elen) / static_cast<double>(n),
           static_cast<double>(x.lz4.size()) / static_cast<double>(n),
           static_cast<double>(x.deflated.size()) / static_cast<double>(n));
  }
  libdeflate_free_decompressor(ld);
  getloadavg(load, 3);
  printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return bad ? 1 : 0;
}
