/*
 * Implements stream objects as small zeroed heap records, each paired with a read or write
 * procedure that receives the record as an opaque pointer. Filtering streams keep a downstream or
 * source procedure with its object and call it from their own procedure, so streams can be
 * chained. File streams apply their skip and limit on each call and move bytes through one shared
 * retry loop. Memory streams advance a pointer through a range that stays the caller's. The
 * records carry no locking, and destroying one frees that record but never the stream it is
 * chained to.
 */
#include "update/archive/stream/stream.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/digest/digest.h"
#include "update/archive/stream/pc_log.h"

struct OBlockEOFStream {
  OStreamWriteProc proc;
  void* obj;
};

struct OSHA1Stream {
  orv_digest_ctx sha;
  OStreamWriteProc proc;
  void* obj;
};

struct IMagicStream {
  size_t magic_size;
  // Bytes of the prefix not yet delivered; the next one sits at magic_size - magic_left.
  size_t magic_left;
  IStreamReadProc proc;
  void* obj;
  // Start of a trailing array: the record is allocated with magic_size extra bytes, so the whole
  // prefix fits behind it.
  uint8_t magic[1];
};

struct IFileStream {
  int32_t fd;
  // Non-zero when destroy must close fd. It stays zero for a descriptor supplied by the caller.
  uint32_t owns;
  // Bytes still to be skipped. The first read does the skipping and then sets this to 0.
  uint64_t skip;
  uint64_t limit;
};

struct OFileStream {
  int32_t fd;
  uint32_t owns;
  uint64_t limit;
};

// room shrinks as written grows, so their sum stays the size given at creation.
struct OMemStream {
  uint8_t* p;
  size_t room;
  size_t written;
};

struct IMemStream {
  const uint8_t* p;
  size_t left;
  size_t nread;
};

namespace {

constexpr size_t kSkipChunk = 4096;

template <typename T>
T* alloc_record(size_t extra = 0) {
  // calloc leaves the fields zero, which the create functions rely on for owns, written and nread.
  // No constructor runs, so T has to be a plain record.
  T* r = static_cast<T*>(calloc(1, sizeof(T) + extra));
  if (!r) PC_LOG_PERROR("malloc");
  return r;
}

void print_errno(const char* what) { fprintf(stderr, "%s: %s\n", what, orv_strerror(orv_errno())); }

// Moves count bytes between fd and p with io (read or write), at most 1 GiB a call, again
// after EINTR, until the end of the file: the bytes moved, or -1 after printing the error
// (named `what`).
template <class Byte, class Io>
int64_t transfer(int fd, Byte* p, uint64_t count, const char* what, Io io) {
  uint64_t total = 0;
  while (total < count) {
    uint64_t want = count - total;
    if (want > (uint64_t(1) << 30)) want = uint64_t(1) << 30;
    const ssize_t r = io(fd, p + total, static_cast<size_t>(want));
    if (r < 0) {
      // A signal interrupted the call before it moved anything, so the same range is tried again.
      if (errno == EINTR) continue;
      print_errno(what);
      return -1;
    }
    // For a read this is the end of the file; the caller gets a total smaller than count.
    if (r == 0) break;
    total += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(total);
}

}  // namespace

extern "C" {

int64_t IZeroStreamRead(void*, void* buf, uint64_t count) {
  if (count) memset(buf, 0, count);
  return static_cast<int64_t>(count);
}

int64_t ONullStreamWrite(void*, const void*, uint64_t count) { return static_cast<int64_t>(count); }

OBlockEOFStream* createOBlockEOFStream(OStreamWriteProc proc, void* obj) {
  OBlockEOFStream* s = alloc_record<OBlockEOFStream>();
  if (!s) return nullptr;
  // A missing procedure becomes the sink, so the write procedure can call proc without a null
  // check.
  s->proc = proc ? proc : ONullStreamWrite;
  s->obj = proc ? obj : nullptr;
  return s;
}

int64_t OBlockEOFStreamWrite(void* stream, const void* bytes, uint64_t count) {
  OBlockEOFStream* s = static_cast<OBlockEOFStream*>(stream);
  if (count == 0) return 0;
  return s->proc(s->obj, bytes, count);
}

void destroyOBlockEOFStream(OBlockEOFStream* stream) { free(stream); }

OSHA1Stream* createOSHA1Stream(OStreamWriteProc proc, void* obj) {
  OSHA1Stream* s = alloc_record<OSHA1Stream>();
  if (!s) return nullptr;
  if (orv_digest_init(&s->sha, ORV_DIGEST_SHA1) != 0) {
    PC_LOG_PERROR("malloc");
    free(s);
    return nullptr;
  }
  s->proc = proc ? proc : ONullStreamWrite;
  s->obj = proc ? obj : nullptr;
  return s;
}

int64_t OSHA1StreamWrite(void* stream, const void* bytes, uint64_t count) {
  OSHA1Stream* s = static_cast<OSHA1Stream*>(stream);
  // Hashing comes before forwarding, so the digest covers the full count even if the downstream
  // accepts less. An end call adds nothing to the hash but is still forwarded.
  if (count) orv_digest_update(&s->sha, bytes, count);
  return s->proc(s->obj, bytes, count);
}

// Destroying sends no end call downstream; a caller that needs one must write count 0 first.
void destroyOSHA1Stream(OSHA1Stream* stream, uint8_t* digest) {
  if (!stream) return;
  uint8_t d[ORV_SHA1_DIGEST_LENGTH];
  orv_digest_final(&stream->sha, d);
  if (digest) memcpy(digest, d, sizeof d);
  free(stream);
}

IMagicStream* createIMagicStream(IStreamReadProc proc, void* obj, size_t magic_size) {
  IMagicStream* s = alloc_record<IMagicStream>(magic_size);
  if (!s) return nullptr;
  s->magic_size = magic_size;
  s->proc = proc;
  s->obj = obj;
  // A short read counts as failure and is not retried, so the source must be able to deliver
  // magic_size bytes in one call. With a magic_size of 0 the source is not called.
  const int64_t n = magic_size ? proc(obj, s->magic, magic_size) : 0;
  if (n != static_cast<int64_t>(magic_size)) {
    PC_LOG_FAIL("Error reading magic[%zu]", magic_size);
    free(s);
    return nullptr;
  }
  s->magic_left = magic_size;
  return s;
}

// The pointer refers to memory inside the record: reads leave it unchanged, and it is valid until
// the stream is destroyed.
const uint8_t* getIMagicStreamMagic(IMagicStream* stream) { return stream->magic; }

int64_t IMagicStreamRead(void* stream, void* buf, uint64_t count) {
  IMagicStream* s = static_cast<IMagicStream*>(stream);
  if (s->magic_left == 0) return s->proc(s->obj, buf, count);
  const size_t n = count < s->magic_left ? static_cast<size_t>(count) : s->magic_left;
  // With a magic size of 8, a first read of 3 copies offsets 0 to 2 and leaves 5. A following read
  // of 10 copies offsets 3 to 7, then asks the source for the other 5.
  memcpy(buf, s->magic + (s->magic_size - s->magic_left), n);
  s->magic_left -= n;
  // A request met entirely from the prefix returns here without touching the source.
  if (n == count) return static_cast<int64_t>(n);
  const int64_t r = s->proc(s->obj, static_cast<uint8_t*>(buf) + n, count - n);
  if (r < 0) return -1;
  return static_cast<int64_t>(n) + r;
}

void destroyIMagicStream(IMagicStream* stream) { free(stream); }

IFileStream* createIFileStreamWithFilename(const char* path, uint64_t skip, uint64_t limit) {
  if (!path) return nullptr;
  IFileStream* s = alloc_record<IFileStream>();
  if (!s) return nullptr;
  s->fd = orv_open(path, O_RDONLY);
  if (s->fd < 0) {
    PC_LOG_PERROR(path);
    free(s);
    return nullptr;
  }
  s->owns = 1;
  s->skip = skip;
  s->limit = limit;
  return s;
}

// The descriptor is borrowed, since owns stays zero. A negative one is accepted here and makes the
// reads return -1.
IFileStream* createIFileStreamWithFD(int fd, uint64_t skip, uint64_t limit) {
  IFileStream* s = alloc_record<IFileStream>();
  if (!s) return nullptr;
  s->fd = fd;
  s->skip = skip;
  s->limit = limit;
  return s;
}

int64_t IFileStreamRead(void* stream, void* buf, uint64_t count) {
  IFileStream* s = static_cast<IFileStream*>(stream);
  if (s->fd < 0) return -1;
  if (s->skip) {
    const off_t want = static_cast<off_t>(s->skip);
    // The seek is absolute, so on a seekable file skip counts from the start of the file, not from
    // the descriptor's current position.
    const off_t got = lseek(s->fd, want, SEEK_SET);
    if (got >= 0 && got != want) {
      PC_LOG_FAIL("lseek didn't return the expected position");
      return -1;
    }
    if (got < 0) {
      // ESPIPE means the descriptor cannot seek, as with a pipe; the bytes are then read and
      // thrown away. Other seek errors fail the read.
      if (errno != ESPIPE) {
        PC_LOG_PERROR("lseek");
        return -1;
      }
      uint8_t chunk[kSkipChunk];
      uint64_t left = s->skip;
      while (left > 0) {
        // Never asks for more than is left to skip, so no wanted byte is consumed. A skip of 10000
        // with full reads takes 4096, 4096 and 1808.
        const size_t n = left < kSkipChunk ? static_cast<size_t>(left) : kSkipChunk;
        const ssize_t r = read(s->fd, chunk, n);
        if (r < 0) {
          if (errno == EINTR) continue;
          PC_LOG_PERROR("read");
          return -1;
        }
        if (r == 0) {
          PC_LOG_PERROR("truncated input");
          return -1;
        }
        left -= static_cast<uint64_t>(r);
      }
    }
    s->skip = 0;
  }
  if (count > s->limit) count = s->limit;
  if (count == 0) return 0;
  const int64_t total = transfer(s->fd, static_cast<uint8_t*>(buf), count, "read",
                                 [](int fd, uint8_t* at, size_t n) { return read(fd, at, n); });
  // UINT64_MAX stands for unlimited and is never reduced. Otherwise a limit of 100 falls to 0
  // after 100 bytes, and later reads return 0.
  if (total >= 0 && s->limit != UINT64_MAX) s->limit -= static_cast<uint64_t>(total);
  return total;
}

void destroyIFileStream(IFileStream* stream) {
  if (!stream) return;
  if (stream->owns && stream->fd >= 0) close(stream->fd);
  free(stream);
}

OFileStream* createOFileStreamWithFilename(const char* path, uint64_t limit) {
  if (!path) return nullptr;
  OFileStream* s = alloc_record<OFileStream>();
  if (!s) return nullptr;
  // An existing file is emptied as soon as the stream is created, before any write.
  s->fd = orv_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (s->fd < 0) {
    PC_LOG_PERROR(path);
    free(s);
    return nullptr;
  }
  s->owns = 1;
  s->limit = limit;
  return s;
}

OFileStream* createOFileStreamWithFD(int fd, uint64_t limit) {
  OFileStream* s = alloc_record<OFileStream>();
  if (!s) return nullptr;
  s->fd = fd;
  s->limit = limit;
  return s;
}

int64_t OFileStreamWrite(void* stream, const void* bytes, uint64_t count) {
  OFileStream* s = static_cast<OFileStream*>(stream);
  if (s->fd < 0) return -1;
  if (count > s->limit) count = s->limit;
  // Reached both by the end call and by a write after the limit is used up; neither touches the
  // descriptor.
  if (count == 0) return 0;
  const int64_t total =
      transfer(s->fd, static_cast<const uint8_t*>(bytes), count, "write",
               [](int fd, const uint8_t* at, size_t n) { return write(fd, at, n); });
  if (total >= 0 && s->limit != UINT64_MAX) s->limit -= static_cast<uint64_t>(total);
  return total;
}

void destroyOFileStream(OFileStream* stream) {
  if (!stream) return;
  if (stream->owns && stream->fd >= 0) close(stream->fd);
  free(stream);
}

OMemStream* createOMemStream(void* address, size_t size) {
  OMemStream* s = alloc_record<OMemStream>();
  if (!s) return nullptr;
  s->p = static_cast<uint8_t*>(address);
  s->room = size;
  return s;
}

int64_t OMemStreamWrite(void* stream, const void* bytes, uint64_t count) {
  OMemStream* s = static_cast<OMemStream*>(stream);
  // Counts of 2^32 or more are refused before anything is copied, leaving the position and totals
  // as they were.
  if (count >> 32) return -1;
  const size_t n = count < s->room ? static_cast<size_t>(count) : s->room;
  // The end call may pass null bytes, so memcpy is skipped when there is nothing to copy.
  if (n) memcpy(s->p, bytes, n);
  s->p += n;
  s->room -= n;
  s->written += n;
  return static_cast<int64_t>(n);
}

size_t getOMemStreamNWritten(OMemStream* stream) { return stream->written; }
void destroyOMemStream(OMemStream* stream) { free(stream); }

IMemStream* createIMemStream(const void* address, size_t size) {
  IMemStream* s = alloc_record<IMemStream>();
  if (!s) return nullptr;
  s->p = static_cast<const uint8_t*>(address);
  s->left = size;
  return s;
}

int64_t IMemStreamRead(void* stream, void* buf, uint64_t count) {
  IMemStream* s = static_cast<IMemStream*>(stream);
  if (count >> 32) return -1;
  const size_t n = count < s->left ? static_cast<size_t>(count) : s->left;
  if (n) memcpy(buf, s->p, n);
  s->p += n;
  s->left -= n;
  s->nread += n;
  return static_cast<int64_t>(n);
}

size_t getIMemStreamNRead(IMemStream* stream) { return stream->nread; }
void destroyIMemStream(IMemStream* stream) { free(stream); }

}  // extern "C"
