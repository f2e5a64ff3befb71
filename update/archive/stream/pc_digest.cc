#include "update/archive/stream/pc_digest.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/base/sysroot.h"
#include "platform/digest/digest.h"
#include "update/archive/stream/pc_log.h"

namespace {

constexpr size_t kReadChunk = 65536;
// Below this the tables are as quick as setting up the carry-less folding.
constexpr size_t kFoldMin = 128;

// t[0] is the table of the byte-wise step; t[k][i] is the CRC of byte i followed by k zero
// bytes, so four bytes can be folded in at once.
struct CrcTable {
  uint32_t t[4][256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 4; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
};
const CrcTable kCrc;

inline uint32_t crc_step(uint32_t crc, uint8_t b) {
  return kCrc.t[0][(crc >> 24) ^ b] ^ (crc << 8);
}

// The table form: four bytes per step, then one byte at a time.
uint32_t crc_tables(uint32_t crc, const uint8_t* p, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    crc ^= uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
    crc = kCrc.t[3][crc >> 24] ^ kCrc.t[2][(crc >> 16) & 0xFF] ^ kCrc.t[1][(crc >> 8) & 0xFF] ^
          kCrc.t[0][crc & 0xFF];
  }
  for (; i < size; ++i) crc = crc_step(crc, p[i]);
  return crc;
}

#if defined(__x86_64__)
// x^n mod P, the polynomial 0x04C11DB7 with its x^32 term.
constexpr uint64_t xpow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x100000000ull) r ^= 0x104C11DB7ull;
  }
  return r;
}

// Carry-less folding. The message is read as 16-byte blocks, each a 128-bit polynomial with
// its first byte's top bit as the highest coefficient. A block B followed by n more bits is
// congruent, modulo P, to hi(B) * (x^(n+64) mod P) + lo(B) * (x^n mod P) placed n bits
// later, which is below 96 bits, so it folds into the block n bits on. Four blocks are
// carried at a time (64 bytes apart), then folded into one; the CRC of the message equals the
// CRC of that last 128-bit remainder, which the tables finish.
#define ORV_CLMUL __attribute__((target("pclmul,ssse3")))
ORV_CLMUL inline __m128i load_block(const uint8_t* q) {
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), swap);
}
ORV_CLMUL inline __m128i fold(__m128i a, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)), next);
}

ORV_CLMUL uint32_t crc_folded(uint32_t crc, const uint8_t* p, size_t size) {
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  constexpr long long k576 = xpow_mod(512 + 64), k512 = xpow_mod(512);
  constexpr long long k192 = xpow_mod(128 + 64), k128 = xpow_mod(128);
  const __m128i by64 = _mm_set_epi64x(k576, k512), by16 = _mm_set_epi64x(k192, k128);
  // The running CRC joins the message's first 32 bits.
  __m128i a0 = _mm_xor_si128(load_block(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i a1 = load_block(p + 16), a2 = load_block(p + 32), a3 = load_block(p + 48);
  size_t i = 64;
  for (; i + 64 <= size; i += 64) {
    a0 = fold(a0, by64, load_block(p + i));
    a1 = fold(a1, by64, load_block(p + i + 16));
    a2 = fold(a2, by64, load_block(p + i + 32));
    a3 = fold(a3, by64, load_block(p + i + 48));
  }
  __m128i r = fold(fold(fold(a0, by16, a1), by16, a2), by16, a3);
  for (; i + 16 <= size; i += 16) r = fold(r, by16, load_block(p + i));
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(r, swap));
  return crc_tables(crc_tables(0, last, 16), p + i, size - i);
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

extern "C" {

int getBufferSHA1Digest(const void* bytes, size_t size, uint8_t* digest) {
  orv_sha1(bytes, size, digest);
  return 0;
}

int getFileSegmentSHA1Digest(const char* path, uint64_t offset, uint64_t size, uint8_t* digest) {
  int fd = orv_open(path, O_RDONLY);
  if (fd < 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    PC_LOG_PERROR(path);
    close(fd);
    return -1;
  }
  uint8_t* buf = static_cast<uint8_t*>(malloc(kReadChunk));
  if (!buf) {
    PC_LOG_PERROR("malloc");
    close(fd);
    return -1;
  }
  orv_digest_ctx ctx;
  int rc = orv_digest_init(&ctx, ORV_DIGEST_SHA1) == 0 ? 0 : -1;
  uint64_t left = size;
  while (rc == 0 && left > 0) {
    const size_t want = left < kReadChunk ? static_cast<size_t>(left) : kReadChunk;
    const ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      PC_LOG_PERROR("read");
      rc = -1;
      break;
    }
    if (n == 0) break;
    orv_digest_update(&ctx, buf, static_cast<size_t>(n));
    left -= static_cast<uint64_t>(n);
  }
  if (rc == 0) {
    rc = orv_digest_final(&ctx, digest);
  } else {
    orv_digest_free(&ctx);
  }
  free(buf);
  close(fd);
  return rc;
}

int getFileSHA1Digest(const char* path, uint8_t* digest) {
  return getFileSegmentSHA1Digest(path, 0, UINT64_MAX, digest);
}

int CKSUM_Init(CKSUM_CTX* ctx) {
  ctx->crc = 0;
  ctx->count = 0;
  return 1;
}

int CKSUM_Update(CKSUM_CTX* ctx, const void* bytes, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
#if defined(__x86_64__)
  if (size >= kFoldMin && have_clmul()) {
    ctx->crc = crc_folded(ctx->crc, p, size);
    ctx->count += size;
    return 1;
  }
#endif
  ctx->crc = crc_tables(ctx->crc, p, size);
  ctx->count += size;
  return 1;
}

int CKSUM_Final(uint8_t* digest, CKSUM_CTX* ctx) {
  uint32_t crc = ctx->crc;
  for (uint64_t n = ctx->count; n != 0; n >>= 8) crc = crc_step(crc, static_cast<uint8_t>(n));
  const uint32_t v = ~crc;
  memcpy(digest, &v, 4);
  return 1;
}

}  // extern "C"
