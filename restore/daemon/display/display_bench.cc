// Benchmarks of the progress display and the signed-image digests:
//  - PNG decode MB/s (decoded RGBA bytes) of generated images beside libpng's simplified
//    reader on the same files;
//  - ring redraws per second at 312 x 390 (all 100 ticks through their supersampled masks);
//  - the payload digest of a 64 MiB signed image through the libcrypto callbacks beside
//    `openssl dgst -sha384` on the same bytes.
// A table of ratios follows the Google Benchmark output (medians of 5 timed runs).
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/vessa/testing/vessa_crypto.h"
#include "platform/vessa/vessa.h"
#include "restore/daemon/display/display_internal.h"
#include "restore/daemon/display/png_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the value high byte first, the order that both the PNG chunk fields and the DER lengths
// in BigImage need.
void Be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length field counts the data alone, while the CRC covers the four type bytes and the data,
// so those two are joined in td first.
void Chunk(Bytes& png, const char* type, const Bytes& data) {
  Be32(png, static_cast<uint32_t>(data.size()));
  Bytes td(type, type + 4);
  td.insert(td.end(), data.begin(), data.end());
  png.insert(png.end(), td.begin(), td.end());
  Be32(png, static_cast<uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size()))));
}

// A w x h image of the colour type (2 or 6, 8-bit) with a photo-like gradient and noise,
// every filter type in turn.
Bytes MakePng(uint32_t w, uint32_t h, int color) {
  const int ch = color == 6 ? 4 : 3;
  Bytes raw;
  uint32_t seed = 12345;
  // The zeros in prev stand for the row above the first one, as the PNG filters require.
  Bytes prev(w * ch, 0), line(w * ch);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // One step per pixel from a fixed seed gives the same bytes on every run; the noise is 0 to
      // 7 and shared by the pixel's channels.
      seed = seed * 1103515245 + 12345;
      for (int c = 0; c < ch; ++c) {
        line[x * ch + c] = static_cast<uint8_t>((x * (c + 1) + y * 2 + ((seed >> 16) & 7)) & 255);
      }
    }
    // The filter number leads its row in the raw data: 0 none, 1 left, 2 above, 3 average, 4
    // Paeth.
    const uint8_t f = static_cast<uint8_t>(y % 5);
    raw.push_back(f);
    for (size_t i = 0; i < line.size(); ++i) {
      // The left neighbour is the same channel one pixel back, hence ch bytes, and counts as 0 for
      // the first pixel.
      const int a = i >= static_cast<size_t>(ch) ? line[i - ch] : 0, b = prev[i];
      const int c = i >= static_cast<size_t>(ch) ? prev[i - ch] : 0;
      int p = 0;
      if (f == 1) p = a;
      if (f == 2) p = b;
      if (f == 3) p = (a + b) / 2;
      if (f == 4) {
        const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
        // Paeth picks the neighbour nearest to a + b - c, ties going to a, then b. For a = 10, b =
        // 20, c = 12 the distances are 8, 2 and 6, so b is chosen.
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      // The difference wraps modulo 256, which the decoder's addition undoes: 3 - 5 is stored as
      // 254.
      raw.push_back(static_cast<uint8_t>(line[i] - p));
    }
    prev = line;
  }
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(n);
  compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6);
  z.resize(n);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  Be32(ihdr, w);
  Be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(color), 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

const std::vector<Bytes>& Corpus() {
  static const std::vector<Bytes> c = {MakePng(1024, 768, 6), MakePng(1024, 768, 2),
                                       MakePng(312, 390, 6)};
  return c;
}

// Must follow the sizes in Corpus, since the byte rates rest on it: 1694544 pixels, or 6778176
// bytes as RGBA.
size_t CorpusPixels() { return 1024 * 768 * 2 + 312 * 390; }

void DecodeOurs() {
  for (const auto& p : Corpus()) {
    uint8_t* out = nullptr;
    unsigned w, h;
    if (png_decode(&out, &w, &h, p.data(), p.size(), 1) != 0) abort();
    free(out);
  }
}

void DecodeLibpng() {
  for (const auto& p : Corpus()) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, p.data(), p.size())) abort();
    // RGBA makes libpng expand the colour type 2 file to four channels too, as the byte count
    // assumes. PNG_IMAGE_SIZE depends on the format, so it is set first.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) abort();
  }
}

void BM_PngDecodeOurs(benchmark::State& state) {
  for (auto _ : state) DecodeOurs();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CorpusPixels() * 4));
}
BENCHMARK(BM_PngDecodeOurs)->Unit(benchmark::kMillisecond);

void BM_PngDecodeLibpng(benchmark::State& state) {
  for (auto _ : state) DecodeLibpng();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CorpusPixels() * 4));
}
BENCHMARK(BM_PngDecodeLibpng)->Unit(benchmark::kMillisecond);

RgSurfaceRef RingSurface() {
  using namespace tolvar_display;
  // The ring is drawn for the size in the shared display context, so this must match the surface
  // made below.
  display.width = 312;
  display.height = 390;
  int64_t v[3] = {312, 390, 312 * 4};
  const char* keys[3] = {kRgSurfaceWidth, kRgSurfaceHeight, kRgSurfaceBytesPerRow};
  YkMutableDictionaryRef d = YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  for (int i = 0; i < 3; ++i) {
    YkNumberRef n = YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt64Type, &v[i]);
    YkDictionarySetValue(d, YkStringMakeConstant(keys[i]), n);
    YkRelease(n);
  }
  RgSurfaceRef s = RgSurfaceCreate(d);
  YkRelease(d);
  return s;
}

void BM_RingRedraw(benchmark::State& state) {
  RgSurfaceRef s = RingSurface();
  double p = 0;
  for (auto _ : state) {
    tolvar_display::draw_progress_ring(s, p);
    // Steps from 0 to 100 and starts over, so the time averages many fill levels.
    p = p >= 100 ? 0 : p + 1;
  }
  RgSurfaceRelease(s);
}
BENCHMARK(BM_RingRedraw)->Unit(benchmark::kMillisecond);

// A signed image with a 64 MiB payload.
const Bytes& BigImage() {
  static const Bytes img = [] {
    const size_t n = 64u << 20;
    auto tlv = [](uint8_t tag, const Bytes& content) {
      // 0x84 announces a four-byte length: the 64 MiB data gets the header 04 84 04 00 00 00.
      Bytes out = {tag, 0x84};
      Be32(out, static_cast<uint32_t>(content.size()));
      out.insert(out.end(), content.begin(), content.end());
      return out;
    };
    auto ia5 = [](const char* s) {
      // A single length byte is the DER short form, which holds only for strings under 128
      // characters.
      Bytes out = {0x16, static_cast<uint8_t>(strlen(s))};
      out.insert(out.end(), s, s + strlen(s));
      return out;
    };
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    Bytes payload = ia5("VSXP");
    for (const Bytes& part : {ia5("SYSB"), ia5("1.0"), tlv(0x04, data)}) {
      payload.insert(payload.end(), part.begin(), part.end());
    }
    Bytes outer = ia5("VSSA");
    Bytes seq = tlv(0x30, payload);
    outer.insert(outer.end(), seq.begin(), seq.end());
    return tlv(0x30, outer);
  }();
  return img;
}

// Decoding the image structure is timed along with the hash; the 48 bytes are the size of a
// SHA-384 digest.
void PayloadDigest() {
  const Bytes& b = BigImage();
  VessaImage img{};
  if (VessaDecodeInit(b.data(), b.size(), &img) != 0) abort();
  uint8_t out[48];
  if (VessaDecodeCopyPayloadDigest(&img, out, 48, vessa_testing::Sha384Callbacks()) != 0) abort();
  benchmark::DoNotOptimize(out);
}

std::string PayloadFile() {
  static const std::string path = [] {
    const Bytes& b = BigImage();
    VessaImage img{};
    VessaDecodeInit(b.data(), b.size(), &img);
    std::string p = "/tmp/vessa-bench-payload." + std::to_string(getpid());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before openssl reads it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.payloadEncoding.data), img.payloadEncoding.length);
    return p;
  }();
  return path;
}

void OpensslDigest() {
  // Starting the shell and the process and reading the file all count towards the peer's time.
  std::string cmd = "openssl dgst -sha384 " + PayloadFile() + " >/dev/null";
  if (system(cmd.c_str()) != 0) abort();
}

void BM_PayloadDigestCallbacks(benchmark::State& state) {
  for (auto _ : state) PayloadDigest();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_PayloadDigestCallbacks)->Unit(benchmark::kMillisecond);

void BM_PayloadDigestOpensslCommand(benchmark::State& state) {
  // Writes the file ahead of the timed loop, so that only the command is measured.
  PayloadFile();
  for (auto _ : state) OpensslDigest();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
// The hashing runs in a child process, which this process's CPU time does not show, so the rate is
// taken from wall time.
BENCHMARK(BM_PayloadDigestOpensslCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

double MedianSeconds(const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  // The middle of five sorted times, so one slow run, such as a first one that builds the static
  // data, cannot set the result.
  return t[2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double ours = MedianSeconds(DecodeOurs), theirs = MedianSeconds(DecodeLibpng);
  const double mb = CorpusPixels() * 4 / 1e6;
  printf("\n%-34s %12s %12s %8s\n", "figure", "ours", "peer", "ratio");
  // Times are seconds per pass, so peer time over own time is the speed ratio: 20 ms against the
  // peer's 10 ms prints 0.50.
  printf("%-34s %9.1f MB/s %9.1f MB/s %8.2f  (aim >= 0.5, peer libpng)\n", "PNG decode", mb / ours,
         mb / theirs, theirs / ours);
  RgSurfaceRef s = RingSurface();
  const double ring = MedianSeconds([&] {
    for (int i = 0; i < 10; ++i) tolvar_display::draw_progress_ring(s, i * 10.0);
  });
  RgSurfaceRelease(s);
  // The time covers ten draws: 0.05 s prints 200 redraws per second and 0.50 % of a core for one
  // redraw each second.
  printf("%-34s %9.1f /s %12s %8s  (aim >= 30; 1 s blink costs %.2f %% of a core)\n",
         "ring redraws at 312 x 390", 10 / ring, "-", "-", ring / 10 * 100);
  const double dig = MedianSeconds(PayloadDigest), ossl = MedianSeconds(OpensslDigest);
  // 64 MiB is about 67.1 decimal megabytes, hence the factor 1.048576.
  printf("%-34s %9.1f MB/s %9.1f MB/s %8.2f  (aim >= 0.9, peer openssl dgst -sha384)\n",
         "payload digest, 64 MiB", 64 * 1.048576 / dig, 64 * 1.048576 / ossl, ossl / dig);
  remove(PayloadFile().c_str());
  return 0;
}
