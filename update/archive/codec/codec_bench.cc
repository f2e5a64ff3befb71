// Side-by-side benchmark of the LZ4 and deflate codecs against their standard peers on one
// run-time corpus (generated text, binary and mixed data, and real data of every kind from
// this machine: see real_corpus): our LZ4 encoder and decoder beside liblz4
// (LZ4_compress_default, LZ4_decompress_safe), our inflate beside zlib and libdeflate. After the
// Google Benchmark output a table gives MB/s, our speed relative to the peer's, and compression
// ratios. The machine may be shared: run with --benchmark_repetitions=5 and the table uses the
// medians.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/test_corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sample {
  std::string name;
  Bytes raw, lz4_theirs, lz4_ours, deflated;
};

std::vector<Sample>& samples() {
  static std::vector<Sample> s = [] {
    using namespace orv_codec_test;
    std::vector<Sample> v = {{"text", make_text(4u << 20, 1), {}, {}, {}},
                             {"binary", make_binary(4u << 20), {}, {}, {}},
                             {"mixed", make_mixed(4u << 20, 2), {}, {}, {}}};
    // Real data of every kind (headers, whole shared libraries, documentation with its
    // compressed files, an already-compressed file).
    for (auto& r : real_corpus()) v.push_back({r.name, std::move(r.data), {}, {}, {}});
    Bytes scratch(compression_encode_scratch_buffer_size(CODEC_ID_LZ4_RAW));
    for (auto& x : v) {
      x.lz4_theirs.resize(LZ4_compressBound(static_cast<int>(x.raw.size())));
      x.lz4_theirs.resize(LZ4_compress_default(
          reinterpret_cast<const char*>(x.raw.data()), reinterpret_cast<char*>(x.lz4_theirs.data()),
          static_cast<int>(x.raw.size()), static_cast<int>(x.lz4_theirs.size())));
      x.lz4_ours.resize(x.raw.size() + x.raw.size() / 100 + 1024);
      x.lz4_ours.resize(compression_encode_buffer(x.lz4_ours.data(), x.lz4_ours.size(),
                                                  x.raw.data(), x.raw.size(), scratch.data(),
                                                  CODEC_ID_LZ4_RAW));
      uLongf n = compressBound(x.raw.size());
      Bytes z(n);
      z_stream zs{};
      deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      zs.next_in = x.raw.data();
      zs.avail_in = static_cast<uInt>(x.raw.size());
      zs.next_out = z.data();
      zs.avail_out = static_cast<uInt>(z.size());
      deflate(&zs, Z_FINISH);
      z.resize(zs.total_out);
      deflateEnd(&zs);
      x.deflated = z;
    }
    return v;
  }();
  return s;
}

void finish(benchmark::State& st, const Sample& x, size_t packed) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * x.raw.size()));
  st.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(x.raw.size());
}

void Lz4EncodeOurs(benchmark::State& st) {
  const Sample& x = samples()[st.range(0)];
  Bytes out(x.raw.size() + x.raw.size() / 100 + 1024), scratch(32768);
  size_t n = 0;
  for (auto _ : st) {
    n = compression_encode_buffer(out.data(), out.size(), x.raw.data(), x.raw.size(),
                                  scratch.data(), CODEC_ID_LZ4_RAW);
    benchmark::DoNotOptimize(n);
  }
  finish(st, x, n);
}

void Lz4EncodeLiblz4(benchmark::State& st) {
  const Sample& x = samples()[st.range(0)];
  Bytes out(LZ4_compressBound(static_cast<int>(x.raw.size())));
  int n = 0;
  for (auto _ : st) {
    n = LZ4_compress_default(reinterpret_cast<const char*>(x.raw.data()),
                             reinterpret_cast<char*>(out.data()), static_cast<int>(x.raw.size()),
                             static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  finish(st, x, static_cast<size_t>(n));
}

void Lz4DecodeOurs(benchmark::State& st) {
  const Sample& x = samples()[st.range(0)];
  Bytes out(x.raw.size());
  for (auto _ : st) {
    size_t n = compression_decode_buffer(out.data(), out.size(), x.lz4_theirs.data(),
                                         x.lz4_theirs.size(), nullptr, CODEC_ID_LZ4_RAW);
    if (n != x.raw.size()) st.SkipWithError("decode failed");
  }
  finish(st, x, x.lz4_theirs.size());
}

void Lz4DecodeLiblz4(benchmark::State& st) {
  const Sample& x = samples()[st.range(0)];
  Bytes out(x.raw.size());
  for (auto _ : st) {
    int n = LZ4_decompress_safe(
        reinterpret_cast<const char*>(x.lz4_theirs.data()), reinterpret_cast<char*>(out.data()),
        static_cast<int>(x.lz4_theirs.size()), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  finish(st, x, x.lz4_theirs.size());
}

void InflateOurs(benchmark::State& st) {
  const Sample& x = samples()[st.range(0)];
  Bytes out(x.raw.size());
  for (auto _ : st) {
    size_t n = compression_decode_buffer(out.data(), out.size(), x.deflated.data(),
                                         x.deflated.size(), nullptr, CODEC_ID_DEFLATE);
    if (n != x.raw.size()) st.SkipWithError("inflate failed");
  }
  finish(st, x, x.deflated.size());
}

void InflateZlib(benchmark::State& st) {
  const Sample& x = samples()[st.range(0)];
  Bytes out(x.raw.size());
  for (auto _ : st) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(x.deflated.data());
    z.avail_in = static_cast<uInt>(x.deflated.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    benchmark::DoNotOptimize(inflate(&z, Z_FINISH));
    inflateEnd(&z);
  }
  finish(st, x, x.deflated.size());
}

void InflateLibdeflate(benchmark::State& st) {
  const Sample& x = samples()[st.range(0)];
  Bytes out(x.raw.size());
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : st) {
    size_t got = 0;
    benchmark::DoNotOptimize(libdeflate_deflate_decompress(d, x.deflated.data(), x.deflated.size(),
                                                           out.data(), out.size(), &got));
  }
  libdeflate_free_decompressor(d);
  finish(st, x, x.deflated.size());
}

void every_sample(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < samples().size(); ++i) b->Arg(static_cast<int64_t>(i));
}

#define SAMPLES ->Apply(every_sample)->Unit(benchmark::kMillisecond)
BENCHMARK(Lz4EncodeOurs) SAMPLES;
BENCHMARK(Lz4EncodeLiblz4) SAMPLES;
BENCHMARK(Lz4DecodeOurs) SAMPLES;
BENCHMARK(Lz4DecodeLiblz4) SAMPLES;
BENCHMARK(InflateOurs) SAMPLES;
BENCHMARK(InflateZlib) SAMPLES;
BENCHMARK(InflateLibdeflate) SAMPLES;

// Keeps every run's speed and ratio for the comparison table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  struct Row {
    double mbs;
    double ratio;
  };
  std::map<std::string, Row> rows;
  std::set<std::string> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      auto rt = r.counters.find("ratio");
      if (it == r.counters.end()) continue;
      // With --benchmark_repetitions the median stands for the benchmark.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string key = r.run_name.str();
      if (!median && medians.count(key)) continue;
      if (median) medians.insert(key);
      rows[key] = {it->second.value / 1e6, rt == r.counters.end() ? 0.0 : rt->second.value};
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TableReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  struct Cmp {
    const char* what;
    const char* ours;
    const char* peer;
  };
  const Cmp cmps[] = {{"LZ4 encode vs liblz4", "Lz4EncodeOurs", "Lz4EncodeLiblz4"},
                      {"LZ4 decode vs liblz4", "Lz4DecodeOurs", "Lz4DecodeLiblz4"},
                      {"inflate vs zlib", "InflateOurs", "InflateZlib"},
                      {"inflate vs libdeflate", "InflateOurs", "InflateLibdeflate"}};
  printf("\n%-24s %-11s %10s %10s %8s %9s %9s\n", "comparison", "sample", "ours MB/s", "peer MB/s",
         "speed", "our ratio", "peer ratio");
  for (const Cmp& c : cmps) {
    for (size_t i = 0; i < samples().size(); ++i) {
      const std::string suffix = "/" + std::to_string(i);
      auto o = rep.rows.find(std::string(c.ours) + suffix);
      auto p = rep.rows.find(std::string(c.peer) + suffix);
      if (o == rep.rows.end() || p == rep.rows.end()) continue;
      printf("%-24s %-11s %10.1f %10.1f %7.2fx %9.3f %9.3f\n", c.what, samples()[i].name.c_str(),
             o->second.mbs, p->second.mbs, o->second.mbs / p->second.mbs, o->second.ratio,
             p->second.ratio);
    }
  }
  benchmark::Shutdown();
  return 0;
}
