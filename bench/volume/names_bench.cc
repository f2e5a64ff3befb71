// Directory-name hashing: normalizeCaseFoldAndHash (with the CRC-32C it feeds) on ASCII and on
// combining-heavy names, beside ICU's full case folding plus NFD plus the same CRC-32C over
// UTF-32LE in the same run. Items per second are names.
#include <benchmark/benchmark.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "container/volume/names.h"

namespace {

// Names builds 1024 distinct names, the index in the middle of each, before any timing starts.
// Ours and Icu then walk that list as a ring, one name per iteration, and XOR each hash into a
// sink. For a given flag both sides build the same list, so their rates compare the hashing work
// alone.
std::vector<std::string> Names(bool combining) {
  std::vector<std::string> out;
  for (int i = 0; i < 1024; i++) {
    std::string s =
        combining ? "Cafe\xcc\x81-\xc3\x89t\xc3\xa9-a\xcc\x81\xcc\xa3\xcc\x88-" : "Document-";
    s += std::to_string(i);
    s += combining ? "-\xea\xb0\x80\xc3\x9f.txt" : "-Report.TXT";
    out.push_back(s);
  }
  return out;
}

void Ours(benchmark::State& st, bool combining) {
  const auto names = Names(combining);
  size_t i = 0;
  uint32_t sink = 0;
  for (auto _ : st) {
    // The mask wraps the index without a division and relies on Names returning exactly 1024
    // entries: iteration 1024 takes name 0 again.
    const std::string& n = names[i++ & 1023];
    uint32_t h = 0;
    name_hash(reinterpret_cast<const uint8_t*>(n.data()), static_cast<uint32_t>(n.size()), &h);
    sink ^= h;
  }
  // Makes the sink count as used, so the compiler cannot drop the hashing.
  benchmark::DoNotOptimize(sink);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void Icu(benchmark::State& st, bool combining) {
  const auto names = Names(combining);
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(ec);
  size_t i = 0;
  uint32_t sink = 0;
  // Declared outside the loop because clear() keeps the capacity; after the first few names no
  // allocation is timed here.
  std::vector<uint8_t> buf;
  for (auto _ : st) {
    const std::string& n = names[i++ & 1023];
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(n);
    u.foldCase();
    UErrorCode e2 = U_ZERO_ERROR;
    icu::UnicodeString d = nfd->normalize(u, e2);
    buf.clear();
    for (int32_t k = 0; k < d.length();) {
      const UChar32 c = d.char32At(k);
      for (int b = 0; b < 4; b++) buf.push_back(static_cast<uint8_t>(c >> (8 * b)));
      // k counts UTF-16 units, so a code point above U+FFFF advances it by 2, others by 1.
      k += U16_LENGTH(c);
    }
    sink ^= crc32c_update(0xFFFFFFFFu, buf.data(), static_cast<uint32_t>(buf.size())) & 0x3FFFFF;
  }
  benchmark::DoNotOptimize(sink);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

BENCHMARK_CAPTURE(Ours, ascii, false);
BENCHMARK_CAPTURE(Icu, ascii, false);
BENCHMARK_CAPTURE(Ours, combining, true);
BENCHMARK_CAPTURE(Icu, combining, true);

}  // namespace

BENCHMARK_MAIN();
