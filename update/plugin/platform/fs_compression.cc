#include "update/plugin/platform/fs_compression.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/sysroot.h"
#include "platform/fileflags/fileflags.h"

struct CompressionQueue {
  int unused;
};

struct StreamCompressorQueue {
  std::atomic<int> open_compressors{0};
};

struct StreamCompressor {
  int fd;
  StreamCompressorQueue* queue;
  uint64_t written;
};

extern "C" {

const char* const kQZPKAllowLargeResourceForks = "QZPKAllowLargeResourceForks";

CompressionQueueRef CreateCompressionQueue(void*, void*, void*, void*) {
  return static_cast<CompressionQueueRef>(calloc(1, sizeof(CompressionQueue)));
}

int CompressFile(CompressionQueueRef queue, const char* path, YkDictionaryRef) {
  if (!queue || !path) return 0;
  struct stat st;
  if (lstat(orv::path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  uint32_t flags = 0;
  if (orv_getflags(path, &flags) != 0) return 0;
  return orv_chflags(path, flags | ORV_UF_COMPRESSED) == 0 ? 1 : 0;
}

void FinishCompressionAndCleanUp(CompressionQueueRef queue) { free(queue); }

StreamCompressorQueueRef CreateStreamCompressorQueueWithOptions(YkDictionaryRef) {
  return new (std::nothrow) StreamCompressorQueue();
}

int DrainStreamCompressorQueue(StreamCompressorQueueRef queue) { return queue ? 0 : -1; }

int FinishStreamCompressorQueue(StreamCompressorQueueRef queue) {
  if (!queue) return -1;
  delete queue;
  return 0;
}

StreamCompressorRef CreateStreamCompressor(int fd, const char*, uint64_t,
                                           StreamCompressorQueueRef queue) {
  if (fd < 0 || !queue) return nullptr;
  StreamCompressor* c = new (std::nothrow) StreamCompressor{fd, queue, 0};
  if (c) queue->open_compressors.fetch_add(1);
  return c;
}

int64_t WriteToStreamCompressor(StreamCompressorRef c, const void* bytes, uint64_t count) {
  if (!c) return -1;
  if (count == 0) return 0;
  const size_t n = count > (uint64_t(1) << 30) ? size_t(1) << 30 : static_cast<size_t>(count);
  for (;;) {
    const ssize_t w = write(c->fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    c->written += static_cast<uint64_t>(w);
    return w;
  }
}

bool CloseStreamCompressor(StreamCompressorRef c) {
  if (!c) return false;
  uint32_t flags = 0;
  const bool ok =
      orv_fgetflags(c->fd, &flags) == 0 && orv_fchflags(c->fd, flags | ORV_UF_COMPRESSED) == 0;
  c->queue->open_compressors.fetch_sub(1);
  delete c;
  return ok;
}

}  // extern "C"
