#include "update/archive/stream/pc_digest.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/base/sysroot.h"
#include "platform/digest/digest.h"
#include "update/archive/stream/pc_log.h"

namespace {

constexpr size_t kReadChunk = 65536;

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
  uint32_t crc = ctx->crc;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    crc ^= uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
    crc = kCrc.t[3][crc >> 24] ^ kCrc.t[2][(crc >> 16) & 0xFF] ^ kCrc.t[1][(crc >> 8) & 0xFF] ^
          kCrc.t[0][crc & 0xFF];
  }
  for (; i < size; ++i) crc = crc_step(crc, p[i]);
  ctx->crc = crc;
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
