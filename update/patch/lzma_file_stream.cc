#include "update/patch/lzma_file_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <lzma.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/base/sysroot.h"
#include "update/archive/codec/lzma_limit.h"
#include "update/archive/stream/pc_log.h"

namespace {
constexpr size_t kInputBufferSize = 65536;
}

struct LZMA_StreamDecoder {
  int fd;
  lzma_stream lz;
  uint8_t in[kInputBufferSize];
  size_t consumed;  // buffered bytes already given to the decoder
  size_t buffered;  // bytes in the buffer
  bool lz_started;
  bool at_eof;
};

namespace {

// Moves the unconsumed bytes to the front and fills the rest from the file: the number of
// new bytes (0 at the end of the file), or -1.
ssize_t refillBuffer(LZMA_StreamDecoder* r) {
  const size_t left = r->buffered - r->consumed;
  if (left && r->consumed) memmove(r->in, r->in + r->consumed, left);
  r->consumed = 0;
  r->buffered = left;
  for (;;) {
    const ssize_t n = read(r->fd, r->in + r->buffered, kInputBufferSize - r->buffered);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PC_LOG_PERROR("LZMA read");
      return -1;
    }
    r->buffered += static_cast<size_t>(n);
    if (n == 0) r->at_eof = true;
    return n;
  }
}

}  // namespace

extern "C" {

LZMA_StreamDecoder* LZMA_StreamDecoderOpen(const char* path, uint64_t offset) {
  LZMA_StreamDecoder* r = static_cast<LZMA_StreamDecoder*>(calloc(1, sizeof(LZMA_StreamDecoder)));
  if (!r) return nullptr;
  r->fd = orv_open(path, O_RDONLY | O_CLOEXEC);
  if (r->fd < 0) {
    PC_LOG_PERROR(path);
    free(r);
    return nullptr;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      lseek(r->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) errno = EINVAL;
    PC_LOG_PERROR(path);
    close(r->fd);
    free(r);
    return nullptr;
  }
  r->lz = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&r->lz, kLzmaDecodeMemLimit, LZMA_TELL_NO_CHECK) != LZMA_OK) {
    close(r->fd);
    free(r);
    return nullptr;
  }
  r->lz_started = true;
  return r;
}

ssize_t LZMA_StreamDecoderRead(LZMA_StreamDecoder* r, void* buffer, size_t size) {
  if (!r || size > static_cast<size_t>(SSIZE_MAX)) return -1;
  if (size == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t produced = 0;
  for (;;) {
    r->lz.next_in = r->in + r->consumed;
    r->lz.avail_in = r->buffered - r->consumed;
    r->lz.next_out = out + produced;
    r->lz.avail_out = size - produced;
    const lzma_ret ret = lzma_code(&r->lz, LZMA_RUN);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_NO_CHECK && ret != LZMA_BUF_ERROR) {
      PC_LOG_FAIL("lzma_code failed: %d", static_cast<int>(ret));
      return -1;
    }
    const size_t used = (r->buffered - r->consumed) - r->lz.avail_in;
    const size_t made = (size - produced) - r->lz.avail_out;
    r->consumed += used;
    produced += made;
    if (produced == size) return static_cast<ssize_t>(size);
    if (ret == LZMA_STREAM_END) {  // asked for more than the stream holds
      PC_LOG_FAIL("LZMA stream ended before the requested size");
      return -1;
    }
    const bool stuck = made == 0 && used == 0;
    if (stuck && (r->at_eof || (r->consumed == 0 && r->buffered == kInputBufferSize))) {
      PC_LOG_FAIL("LZMA stream truncated");
      return -1;
    }
    if (r->consumed == r->buffered || (made == 0 && used == 0)) {
      if (refillBuffer(r) < 0) return -1;
    }
  }
}

void LZMA_StreamDecoderClose(LZMA_StreamDecoder* r) {
  if (!r) return;
  if (r->lz_started) lzma_end(&r->lz);
  if (r->fd >= 0) close(r->fd);
  free(r);
}

}  // extern "C"
