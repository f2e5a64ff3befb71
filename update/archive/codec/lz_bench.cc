// LZFSE (0x801) and LZVN (0x900) beside zlib level 5 and zstd level 3 on one corpus in one
// run: encode and decode speed (MB/s of uncompressed data) and compression ratio. After the
// benchmarks a table prints each codec's figures and its decode speed relative to zlib.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/test_corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 8 MiB of text, shared-library bytes, mixed data, zeros and random bytes, then up to 2 MiB of
// each kind of real data of this machine (headers, whole libraries, documentation with its
// compressed files, an already-compressed file).
const Bytes& Corpus() {
  // Built by the first call and then shared, so each codec is measured on identical bytes. The
  // benchmarks bind it before their timed loop, which keeps the building out of the figures.
  static const Bytes corpus = [] {
    using namespace orv_codec_test;
    Bytes c;
    auto add = [&](const Bytes& b) { c.insert(c.end(), b.begin(), b.end()); };
    add(make_text(2u << 20, 1));
    add(make_binary(3u << 20));
    add(make_mixed(1u << 20, 2));
    add(Bytes(1u << 20, 0));
    add(make_random(1u << 20, 3));
    for (const Sample& r : real_corpus(2u << 20)) add(r.data);
    return c;
  }();
  return corpus;
}

// Both functions return the number of bytes written, and 0 stands for failure. An encoder resizes
// `out` itself; a decoder takes out->size() as its capacity, so the caller has to size `out`
// first.
struct Codec {
  const char* name;
  size_t (*encode)(Bytes* out, const Bytes& in, void* scratch);
  size_t (*decode)(Bytes* out, const Bytes& in, void* scratch);
  int32_t id;  // library identifier, or 0
};

size_t LibEncode(int32_t id, Bytes* out, const Bytes& in, void* scratch) {
  // Leaves headroom for input that does not shrink: 8000 bytes of input get 8000 + 1000 + 4096 =
  // 13096.
  out->resize(in.size() + in.size() / 8 + 4096);
  return compression_encode_buffer(out->data(), out->size(), in.data(), in.size(), scratch, id);
}

size_t LibDecode(int32_t id, Bytes* out, const Bytes& in, void* scratch) {
  return compression_decode_buffer(out->data(), out->size(), in.data(), in.size(), scratch, id);
}

// main registers the benchmarks and prints the rows in this order. Each benchmark keeps a pointer
// to its entry, so the array has to outlive the runs. The name "zlib_5" is also looked up in main
// as the baseline of the last column.
const Codec kCodecs[] = {
    {"lzfse_0x801",
     [](Bytes* o, const Bytes& i, void* s) { return LibEncode(CODEC_ID_LZFSE, o, i, s); },
     [](Bytes* o, const Bytes& i, void* s) { return LibDecode(CODEC_ID_LZFSE, o, i, s); },
     CODEC_ID_LZFSE},
    {"lzvn_0x900",
     [](Bytes* o, const Bytes& i, void* s) { return LibEncode(CODEC_ID_LZVN, o, i, s); },
     [](Bytes* o, const Bytes& i, void* s) { return LibDecode(CODEC_ID_LZVN, o, i, s); },
     CODEC_ID_LZVN},
    {"zlib_5",
     [](Bytes* o, const Bytes& i, void*) -> size_t {
       // `n` goes in as the capacity and comes back as the compressed length.
       uLongf n = compressBound(i.size());
       o->resize(n);
       return compress2(o->data(), &n, i.data(), i.size(), 5) == Z_OK ? n : 0;
     },
     [](Bytes* o, const Bytes& i, void*) -> size_t {
       uLongf n = o->size();
       return uncompress(o->data(), &n, i.data(), i.size()) == Z_OK ? n : 0;
     },
     0},
    {"zstd_3",
     [](Bytes* o, const Bytes& i, void*) -> size_t {
       o->resize(ZSTD_compressBound(i.size()));
       size_t n = ZSTD_compress(o->data(), o->size(), i.data(), i.size(), 3);
       return ZSTD_isError(n) ? 0 : n;
     },
     [](Bytes* o, const Bytes& i, void*) -> size_t {
       size_t n = ZSTD_decompress(o->data(), o->size(), i.data(), i.size());
       return ZSTD_isError(n) ? 0 : n;
     },
     0},
};

struct Figures {
  double enc = 0, dec = 0, ratio = 0;
};
// Speeds arrive here from TableReporter and ratios from BM_Encode, joined by codec name. Looking
// up a codec whose benchmarks did not run creates a row of zeros.
std::map<std::string, Figures>& Results() {
  static std::map<std::string, Figures> r;
  return r;
}

// Identifier 0 yields an empty buffer, which the benchmarks pass on as a null pointer; the zlib
// and zstd entries ignore that argument.
Bytes Scratch(int32_t id, bool encode) {
  if (!id) return {};
  return Bytes(encode ? compression_encode_scratch_buffer_size(id)
                      : compression_decode_scratch_buffer_size(id));
}

void BM_Encode(benchmark::State& state, const Codec* c) {
  const Bytes& in = Corpus();
  // `out` lives outside the loop, so its allocation is paid for in the first iteration and later
  // resizes to the same size reuse it.
  Bytes out, scratch = Scratch(c->id, true);
  size_t n = 0;
  for (auto _ : state) {
    n = c->encode(&out, in, scratch.empty() ? nullptr : scratch.data());
    benchmark::DoNotOptimize(out.data());
  }
  if (n == 0) state.SkipWithError("encode failed");
  // Counts uncompressed bytes, as BM_Decode does, so the two speeds can be compared and do not
  // depend on the ratio.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = n ? static_cast<double>(in.size()) / n : 0;
  Results()[c->name].ratio = state.counters["ratio"];
}

void BM_Decode(benchmark::State& state, const Codec* c) {
  const Bytes& in = Corpus();
  Bytes enc, scratch = Scratch(c->id, false);
  size_t n = c->encode(&enc, in, nullptr);
  // Decoders take enc.size() as the input length, so the encoder's headroom has to be cut off.
  // This happens once, outside the timed loop.
  enc.resize(n);
  Bytes out(in.size());
  size_t m = 0;
  for (auto _ : state) {
    m = c->decode(&out, enc, scratch.empty() ? nullptr : scratch.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Comparing the contents is left until after the loop to keep it out of the timing, so it checks
  // the output of the last iteration.
  if (m != in.size() || out != in) state.SkipWithError("decode mismatch");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Records MB/s per benchmark for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregate rows such as means or deviations would otherwise overwrite the measured speed
      // under the same codec.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const double mbs = it->second.value / 1e6;
      const size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      // "BM_Decode/zlib_5" gives "zlib_5", the key BM_Encode uses for the ratio. A suffix added by
      // a benchmark option, such as "/threads:2", would stay in the key and miss the table row.
      const std::string codec = name.substr(slash + 1);
      if (name.rfind("BM_Encode", 0) == 0) Results()[codec].enc = mbs;
      if (name.rfind("BM_Decode", 0) == 0) Results()[codec].dec = mbs;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Codec& c : kCodecs) {
    benchmark::RegisterBenchmark((std::string("BM_Encode/") + c.name).c_str(), BM_Encode, &c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Decode/") + c.name).c_str(), BM_Decode, &c)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Valid only after the run, since the reporter fills it. It stays 0 when a filter leaves out
  // zlib decoding, and the last column then prints 0.00.
  const double zlib_dec = Results()["zlib_5"].dec;
  printf("\ncorpus %zu bytes\n%-12s %12s %12s %8s %14s\n", Corpus().size(), "codec", "encode MB/s",
         "decode MB/s", "ratio", "decode/zlib");
  for (const Codec& c : kCodecs) {
    const Figures& f = Results()[c.name];
    printf("%-12s %12.1f %12.1f %8.3f %14.2f\n", c.name, f.enc, f.dec, f.ratio,
           zlib_dec > 0 ? f.dec / zlib_dec : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
