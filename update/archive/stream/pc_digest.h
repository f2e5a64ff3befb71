// SHA-1 digests of memory, files and file segments, and the checksum of the POSIX cksum
// utility.
//
// getBufferSHA1Digest (bytes, size, digest): always 0 (digest: 20 bytes of the caller's).
// getFileSegmentSHA1Digest (path, offset, size, digest): hashes up to `size` bytes of the
//   file from `offset`, 65536 bytes per read; a segment running past the end of the file
//   gives the digest of the bytes that exist. 0, or -1 after a message (the path for a
//   failed open or seek, "malloc", "read").
// getFileSHA1Digest (path, digest): the whole file.
// CKSUM_Init / CKSUM_Update / CKSUM_Final: the cksum CRC (polynomial 0x04C11DB7, most
//   significant bit first, the length appended least significant byte first, complemented);
//   all return 1; CKSUM_Final stores the value as a host-order u32.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int getBufferSHA1Digest(const void* bytes, size_t size, uint8_t* digest);
int getFileSegmentSHA1Digest(const char* path, uint64_t offset, uint64_t size, uint8_t* digest);
int getFileSHA1Digest(const char* path, uint8_t* digest);

typedef struct CKSUM_CTX {
  uint32_t crc;
  uint64_t count;
} CKSUM_CTX;

int CKSUM_Init(CKSUM_CTX* ctx);
int CKSUM_Update(CKSUM_CTX* ctx, const void* bytes, size_t size);
int CKSUM_Final(uint8_t* digest, CKSUM_CTX* ctx);

#ifdef __cplusplus
}
#endif
