// Fuzz target for the decoders of outside input: the threaded "pbz" decoder, the
// single-thread decoder stream (pbz, xz, bzip2, zlib, gzip) and the "pbzx" memory stream.
// Header block sizes are capped at 1 MiB here, so that each input stays small in memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "update/archive/pcompress/pcompress_filter.h"
#include "update/archive/stream/decoder_stream.h"
#include "update/archive/stream/pbzx_stream.h"

namespace {

struct Mem {
  const uint8_t* p;
  size_t n, pos;
};

int64_t mem_read(void* o, void* buf, uint64_t count) {
  Mem* m = static_cast<Mem*>(o);
  size_t k = m->n - m->pos;
  if (k > count) k = static_cast<size_t>(count);
  if (k > 1000) k = 1000;  // short reads, as from a pipe
  if (k) memcpy(buf, m->p + m->pos, k);
  m->pos += k;
  return static_cast<int64_t>(k);
}

int64_t count_write(void* o, const void*, uint64_t count) {
  *static_cast<uint64_t*>(o) += count;
  return static_cast<int64_t>(count);
}

bool init() {
  setenv("ORVANE_PBZ_MAX_BLOCK_SIZE", "1048576", 1);
  PCompressInstallStreamEngine();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = init();
  (void)ready;
  uint64_t out = 0;
  {
    Mem m{data, size, 0};
    ParallelDecompressionParams p = {0, 2, mem_read, &m, count_write, &out};
    ParallelCompressionDecode(&p);
  }
  {
    Mem m{data, size, 0};
    ISingleThreadDecoderStream* s = createISingleThreadDecoderStream(mem_read, &m, 4096);
    if (s) {
      std::vector<uint8_t> buf(65536);
      for (int i = 0; i < 10000 && ISingleThreadDecoderStreamRead(s, buf.data(), buf.size()) > 0;
           ++i) {
      }
      destroyISingleThreadDecoderStream(s);
    }
  }
  {
    ILZMAMemStream* s = createILZMAMemStream(data, size);
    if (s) {
      std::vector<uint8_t> buf(65536);
      for (int i = 0; i < 10000 && ILZMAMemStreamRead(s, buf.data(), buf.size()) > 0; ++i) {
      }
      destroyILZMAMemStream(s);
    }
  }
  return 0;
}
