// Fletcher-64 over little-endian 32-bit words, modulo 2^32 - 1.
//
// The defining form is sequential (sum1 += w; sum2 += sum1), reduced every 1024 words.
// Because both sums are only ever taken modulo 2^32 - 1, any grouping that yields the
// same residues gives the same result. This implementation splits the words into chunks
// of 8 and keeps eight lanes: per lane j, A_j = sum of the lane's words and
// B_j = sum over chunks k of (K - 1 - k) * w(8k + j) for K chunks. For a run of 8K words
// that starts with sums (s1, s2):
//   s2 += 8K * s1 + 8 * sum(B_j) + sum((8 - j) * A_j)
//   s1 += sum(A_j)
// which is exactly what K x 8 sequential steps add. Runs are bounded so that no lane
// overflows 64 bits before it is reduced.
#include "container/core/fletcher64.h"

#include <string.h>

#include <atomic>

#include "container/core/fletcher64_internal.h"
#include "container/core/nxlog.h"
#include "container/layout/obj_phys.h"
#include "platform/base/errors.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

namespace {

constexpr uint64_t kMod = 0xffffffffull;
// Chunks of 8 words per run: B_j < 2^22 * 2^32 fits easily.
constexpr size_t kMaxChunks = 2048;

struct Sums {
  uint64_t s1, s2;  // both < 2^32 on entry to each run
};

inline uint32_t load32(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

inline void combine(Sums& s, size_t chunks, const uint64_t a[8], const uint64_t b[8]) {
  uint64_t sa = 0, sb = 0, sw = 0;
  for (int j = 0; j < 8; j++) {
    sa += a[j] % kMod;
    sb += b[j] % kMod;
    sw += (uint64_t)(8 - j) * (a[j] % kMod);
  }
  s.s2 = (s.s2 + ((8 * chunks) % kMod) * s.s1 % kMod + (8 * (sb % kMod)) % kMod + sw % kMod) % kMod;
  s.s1 = (s.s1 + sa) % kMod;
}

void run_generic(Sums& s, const uint8_t* p, size_t chunks) {
  uint64_t a[8] = {0}, b[8] = {0};
  for (size_t k = 0; k < chunks; k++, p += 32) {
    for (int j = 0; j < 8; j++) {
      b[j] += a[j];
      a[j] += load32(p + 4 * j);
    }
  }
  combine(s, chunks, a, b);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void run_avx2(Sums& s, const uint8_t* p, size_t chunks) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, b0 = a0, b1 = a0;
  size_t k = 0;
  // Two chunks per step: b += 2a + v0; a += v0 + v1.
  for (; k + 2 <= chunks; k += 2, p += 64) {
    __m256i v = _mm256_loadu_si256((const __m256i*)p);
    __m256i w = _mm256_loadu_si256((const __m256i*)(p + 32));
    __m256i v0 = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v));
    __m256i v1 = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1));
    __m256i w0 = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(w));
    __m256i w1 = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(w, 1));
    b0 = _mm256_add_epi64(b0, _mm256_add_epi64(_mm256_slli_epi64(a0, 1), v0));
    b1 = _mm256_add_epi64(b1, _mm256_add_epi64(_mm256_slli_epi64(a1, 1), v1));
    a0 = _mm256_add_epi64(a0, _mm256_add_epi64(v0, w0));
    a1 = _mm256_add_epi64(a1, _mm256_add_epi64(v1, w1));
  }
  for (; k < chunks; k++, p += 32) {
    __m256i v = _mm256_loadu_si256((const __m256i*)p);
    b0 = _mm256_add_epi64(b0, a0);
    b1 = _mm256_add_epi64(b1, a1);
    a0 = _mm256_add_epi64(a0, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)));
    a1 = _mm256_add_epi64(a1, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
  }
  alignas(32) uint64_t a[8], b[8];
  _mm256_store_si256((__m256i*)a, a0);
  _mm256_store_si256((__m256i*)(a + 4), a1);
  _mm256_store_si256((__m256i*)b, b0);
  _mm256_store_si256((__m256i*)(b + 4), b1);
  combine(s, chunks, a, b);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

using RunFn = void (*)(Sums&, const uint8_t*, size_t);

RunFn best_run() {
#if defined(__x86_64__)
  if (have_avx2()) return run_avx2;
#endif
  return run_generic;
}

uint64_t fletcher64_with(RunFn run, const void* data, size_t byte_len, uint64_t init) {
  size_t words = byte_len / 4;
  if (words == 0) return init;
  Sums s{(init & 0xffffffffull) % kMod, (init >> 32) % kMod};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t chunks = words / 8;
  while (chunks) {
    size_t n = chunks < kMaxChunks ? chunks : kMaxChunks;
    run(s, p, n);
    p += n * 32;
    chunks -= n;
  }
  for (size_t i = 0; i < words % 8; i++, p += 4) {
    s.s1 += load32(p);
    s.s2 += s.s1;
  }
  s.s1 %= kMod;
  s.s2 %= kMod;
  return (s.s2 << 32) | s.s1;
}

}  // namespace

extern "C" uint64_t fletcher64(const void* data, size_t byte_len, uint64_t init) {
  static const RunFn run = best_run();
  return fletcher64_with(run, data, byte_len, init);
}

uint64_t fletcher64_portable(const void* data, size_t byte_len, uint64_t init) {
  return fletcher64_with(run_generic, data, byte_len, init);
}

extern "C" uint64_t fletcher64_verify(const void* cksum, const void* data, size_t data_len,
                                      uint64_t init) {
  uint64_t r = fletcher64(data, data_len, init);
  return fletcher64(cksum, 8, r);
}

extern "C" void obj_checksum_set_phys(void* obj_buf, const void* data, size_t data_len,
                                      uint64_t init) {
  uint64_t r = fletcher64(data, data_len, init);
  uint64_t sum1 = r & 0xffffffffull, sum2 = r >> 32;
  uint64_t c1 = kMod - ((sum1 + sum2) % kMod);
  uint64_t c2 = kMod - ((sum1 + c1) % kMod);
  uint64_t ck = (c2 << 32) | c1;
  memcpy(obj_buf, &ck, 8);
}

extern "C" int obj_checksum_verify_phys(const void* obj_buf, uint32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(obj_buf);
  if (size >= OBJ_PHYS_SIZE && fletcher64_verify(p, p + 8, size - 8, 0) == 0) return 0;
  obj_phys hdr;
  memset(&hdr, 0, sizeof hdr);
  memcpy(&hdr, p, size < sizeof hdr ? size : sizeof hdr);
  NXLOG_ERROR("failed: cksum 0x%016llx, oid 0x%llx, type 0x%x/0x%x, size %d\n",
              (unsigned long long)hdr.o_cksum, (unsigned long long)hdr.o_oid, hdr.o_type,
              hdr.o_subtype, (int)size);
  // A tolerant reader (a diagnostic one): the mismatch is logged and the object used.
  return obj_checksum_tolerant() ? 0 : ORV_EILSEQ;
}

namespace {
std::atomic<int> g_checksum_tolerant{0};
}  // namespace

extern "C" void obj_checksum_set_tolerant(int on) {
  g_checksum_tolerant.store(on ? 1 : 0, std::memory_order_relaxed);
}

extern "C" int obj_checksum_tolerant(void) {
  return g_checksum_tolerant.load(std::memory_order_relaxed);
}
