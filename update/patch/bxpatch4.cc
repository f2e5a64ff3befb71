// BufferDecoder, loadFileContents and the bsdiff-family applier.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/base/sysroot.h"
#include "update/archive/codec/lzma_limit.h"
#include "update/archive/stream/pc_digest.h"
#include "update/archive/stream/pc_log.h"
#include "update/patch/bxpatch.h"
#include "update/patch/patch_int.h"

using namespace orv_patch;

namespace {

constexpr size_t kWorkBuffer = 0x20000;
constexpr size_t kMaxReadPiece = 0x40000000;

// One decoder call (see BufferDecoderRead); on a decoder error -1 with its code in *code and
// nothing logged, so that a decoder running ahead of its reader reports an error only where
// the reader reaches it.
int64_t decoder_step(BufferDecoder* d, void* buffer, size_t count, int* code);

void report_decoder_error(int codec, int code) {
  if (codec == 0)
    PC_LOG_FAIL("BZ2_bzDecompress error %d\n", code);
  else
    PC_LOG_FAIL("lzma_code error %d\n", code);
}

// A stream of a large patch decoded ahead of the applier on a thread of its own, into a ring
// of a few 1 MiB slots: the three streams then decode beside each other and the applier. The
// reader sees what BufferDecoderRead would give it, in the same order: the bytes, then 0 at
// the end, or -1 (and the decoder's message) at an error. Memory stays bounded by the ring
// whatever the stream claims. Small streams, or when no thread can be had, are read straight.
class ReadAhead {
 public:
  static constexpr size_t kFrom = size_t(256) << 10;  // compressed bytes
  static constexpr size_t kSlot = size_t(1) << 20;
  static constexpr unsigned kSlots = 3;

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void start(BufferDecoder* d, size_t compressed) {
    d_ = d;
    if (compressed < kFrom) return;
    try {
      for (Slot& s : slots_) s.data.reset(new uint8_t[kSlot]);
      thread_ = std::thread([this] { produce(); });
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
  }

  int64_t read(void* buf, size_t n) {
    if (!thread_.joinable()) return BufferDecoderRead(d_, buf, n);
    if (n == 0) return 0;
    Slot* s;
    {
      std::unique_lock<std::mutex> lk(m_);
      cv_.wait(lk, [this] { return head_ != tail_; });
      s = &slots_[head_ % kSlots];
    }
    if (off_ < s->len) {
      const size_t k = n < s->len - off_ ? n : s->len - off_;
      memcpy(buf, s->data.get() + off_, k);
      off_ += k;
      if (off_ == s->len && !s->last) {
        {
          std::lock_guard<std::mutex> lk(m_);
          head_++;
        }
        off_ = 0;
        cv_.notify_all();
      }
      return static_cast<int64_t>(k);
    }
    // The last slot, read to its end.
    if (s->failed) {
      if (!reported_) report_decoder_error(d_->codec, s->code);
      reported_ = true;
      return -1;
    }
    return 0;
  }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
    bool last = false;
    bool failed = false;
    int code = 0;
  };

  void produce() {
    for (;;) {
      Slot* s;
      {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return stop_ || tail_ - head_ < kSlots; });
        if (stop_) return;
        s = &slots_[tail_ % kSlots];
      }
      s->len = 0;
      while (s->len < kSlot) {
        int code = 0;
        const int64_t r = decoder_step(d_, s->data.get() + s->len, kSlot - s->len, &code);
        if (r <= 0) {
          s->last = true;
          s->failed = r < 0;
          s->code = code;
          break;
        }
        s->len += static_cast<size_t>(r);
      }
      {
        std::lock_guard<std::mutex> lk(m_);
        tail_++;
      }
      cv_.notify_all();
      if (s->last) return;
    }
  }

  BufferDecoder* d_ = nullptr;
  Slot slots_[kSlots];
  std::mutex m_;
  std::condition_variable cv_;
  unsigned head_ = 0, tail_ = 0;  // slots taken by the reader, and filled by the decoder
  bool stop_ = false;
  size_t off_ = 0;  // read so far of the slot at head_
  bool reported_ = false;
  std::thread thread_;
};

int64_t read_ahead_proc(void* obj, void* buf, uint64_t count) {
  return static_cast<ReadAhead*>(obj)->read(buf, static_cast<size_t>(count));
}

struct Decoders {
  BufferDecoder d[3];
  int started = 0;
  ~Decoders() {
    for (int i = 0; i < started; i++) BufferDecoderDestroy(&d[i]);
  }
};

}  // namespace

extern "C" {

int BufferDecoderInit(BufferDecoder* d, int codec, const void* data, size_t size) {
  memset(d, 0, sizeof(*d));
  d->codec = codec;
  d->next_in = static_cast<const uint8_t*>(data);
  d->in_left = size;
  if (codec == 0) {
    if (BZ2_bzDecompressInit(&d->bz, 0, 0) != BZ_OK) return -1;
  } else {
    d->lz = LZMA_STREAM_INIT;
    if (lzma_auto_decoder(&d->lz, kLzmaDecodeMemLimit, 0) != LZMA_OK) return -1;
  }
  return 0;
}

// One decoder call per read with all remaining input. The decoder is also called once the
// input is used up until it reports the end or makes no progress, because it may still
// hold decoded bytes it had no room for.
int64_t BufferDecoderRead(BufferDecoder* d, void* buffer, size_t count) {
  int code = 0;
  const int64_t r = decoder_step(d, buffer, count, &code);
  if (r < 0) report_decoder_error(d->codec, code);
  return r;
}

}  // extern "C"

namespace {

int64_t decoder_step(BufferDecoder* d, void* buffer, size_t count, int* code) {
  if (count == 0 || d->ended) return 0;
  if (count > UINT32_MAX) count = UINT32_MAX;  // bzip2 counts are 32-bit
  if (d->codec == 0) {
    const size_t give = d->in_left > UINT32_MAX ? UINT32_MAX : d->in_left;
    d->bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(d->next_in));
    d->bz.avail_in = static_cast<unsigned>(give);
    d->bz.next_out = static_cast<char*>(buffer);
    d->bz.avail_out = static_cast<unsigned>(count);
    const int r = BZ2_bzDecompress(&d->bz);
    if (r != BZ_OK && r != BZ_STREAM_END) {
      *code = r;
      return -1;
    }
    const size_t used = give - d->bz.avail_in;
    d->next_in += used;
    d->in_left -= used;
    if (r == BZ_STREAM_END) d->ended = 1;
    return static_cast<int64_t>(count - d->bz.avail_out);
  }
  d->lz.next_in = d->next_in;
  d->lz.avail_in = d->in_left;
  d->lz.next_out = static_cast<uint8_t*>(buffer);
  d->lz.avail_out = count;
  const lzma_ret r = lzma_code(&d->lz, LZMA_RUN);
  if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR) {
    *code = static_cast<int>(r);
    return -1;
  }
  const size_t used = d->in_left - d->lz.avail_in;
  d->next_in += used;
  d->in_left -= used;
  if (r == LZMA_STREAM_END) d->ended = 1;
  return static_cast<int64_t>(count - d->lz.avail_out);
}

}  // namespace

extern "C" {

void BufferDecoderDestroy(BufferDecoder* d) {
  if (d->codec == 0)
    BZ2_bzDecompressEnd(&d->bz);
  else
    lzma_end(&d->lz);
}

int loadFileContents(const char* path, uint8_t** data, size_t* size) {
  *data = nullptr;
  *size = 0;
  const std::string host = orv::path(path);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    PC_LOG_FAIL("file size doesn't fit on size_t");
    return -1;
  }
  const size_t n = static_cast<size_t>(st.st_size);
  if (n == 0) return 0;
  uint8_t* buf = static_cast<uint8_t*>(malloc(n));
  if (!buf) {
    PC_LOG_PERROR("malloc");
    return -1;
  }
  const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    PC_LOG_PERROR(path);
    free(buf);
    return -1;
  }
  size_t done = 0;
  while (done < n) {
    size_t want = n - done;
    if (want > kMaxReadPiece) want = kMaxReadPiece;
    const ssize_t r = read(fd, buf + done, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      PC_LOG_PERROR(path);
      break;
    }
    if (r == 0) {
      PC_LOG_FAIL("Error reading contents: %s", path);
      break;
    }
    done += static_cast<size_t>(r);
  }
  close(fd);
  if (done != n) {
    free(buf);
    return -1;
  }
  *data = buf;
  *size = n;
  return 0;
}

int BXPatch4(const uint8_t* in, size_t in_size, const uint8_t* patch, size_t patch_size,
             OStreamWriteProc write_proc, void* write_obj) {
  if (patch_size < 32) {
    PC_LOG_FAIL("Invalid patch length");
    return -1;
  }
  int codec;
  size_t header = 32;
  if (memcmp(patch, "BSDIFF40", 8) == 0) {
    codec = 0;
  } else if (memcmp(patch, "BXDIFF40", 8) == 0) {
    codec = 1;
  } else if (memcmp(patch, "BXDIFF41", 8) == 0) {
    codec = 1;
    header = 52;
  } else {
    PC_LOG_FAIL("Invalid patch header");
    return -1;
  }
  uint64_t ctrl_len, diff_len, out_size;
  if (patch_size < header || !patch_sm_length(patch + 8, &ctrl_len) ||
      !patch_sm_length(patch + 16, &diff_len) || !patch_sm_length(patch + 24, &out_size) ||
      ctrl_len + diff_len > patch_size - header) {  // both below 2^32: the sum cannot wrap
    PC_LOG_FAIL("Invalid patch header contents");
    return -1;
  }
  if (header == 52) {
    uint8_t digest[20];
    getBufferSHA1Digest(in, in_size, digest);
    if (memcmp(digest, patch + 32, 20) != 0) {
      PC_LOG_FAIL("Input file digest and patch digest do not match");
      return -1;
    }
  }
  uint8_t* buf = static_cast<uint8_t*>(malloc(kWorkBuffer));
  if (!buf) {
    PC_LOG_PERROR("malloc");
    return -1;
  }
  struct BufFree {
    uint8_t* p;
    ~BufFree() { free(p); }
  } buf_free{buf};
  Decoders dec;
  const uint8_t* ctrl = patch + header;
  const uint8_t* diff = ctrl + ctrl_len;
  const uint8_t* extra = diff + diff_len;
  const size_t extra_len = patch_size - header - ctrl_len - diff_len;
  if (BufferDecoderInit(&dec.d[0], codec, ctrl, ctrl_len) != 0 ||
      (dec.started = 1, BufferDecoderInit(&dec.d[1], codec, diff, diff_len) != 0) ||
      (dec.started = 2, BufferDecoderInit(&dec.d[2], codec, extra, extra_len) != 0)) {
    PC_LOG_FAIL("BufferDecoderInit");
    return -1;
  }
  dec.started = 3;
  // Declared after the decoders, so their threads stop before the decoders go.
  ReadAhead ahead[3];
  ahead[0].start(&dec.d[0], ctrl_len);
  ahead[1].start(&dec.d[1], diff_len);
  ahead[2].start(&dec.d[2], extra_len);
  int64_t ipos = 0;
  uint64_t opos = 0;
  for (;;) {
    uint8_t rec[24];
    const int64_t got = patch_read_full(read_ahead_proc, &ahead[0], rec, 24);
    if (got < 0) {
      PC_LOG_FAIL("BufferDecoderRead");
      return -1;
    }
    // The end of the records must be the end of the compressed stream: a stream cut short
    // on a record boundary is as truncated as one cut inside a record.
    if (got == 0 && (ctrl_len == 0 || dec.d[0].ended)) break;
    if (got != 24) {
      PC_LOG_FAIL("Truncated control stream");
      return -1;
    }
    uint64_t add, copy;
    if (!patch_sm_length(rec, &add) || !patch_sm_length(rec + 8, &copy)) {
      PC_LOG_FAIL("invalid patch, negative or oversized length in control record");
      return -1;
    }
    const int64_t seek = patch_sm_value(rec + 16);
    while (add > 0) {
      const size_t n = add < kWorkBuffer ? static_cast<size_t>(add) : kWorkBuffer;
      if (patch_read_full(read_ahead_proc, &ahead[1], buf, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("Truncated add stream");
        return -1;
      }
      if (ipos < 0) {
        PC_LOG_FAIL("invalid patch, input before buffer");
        return -1;
      }
      if (static_cast<uint64_t>(ipos) > in_size || n > in_size - static_cast<uint64_t>(ipos)) {
        PC_LOG_FAIL("invalid patch, input after buffer");
        return -1;
      }
      if (opos + n > out_size) {
        PC_LOG_FAIL("invalid patch, output after buffer");
        return -1;
      }
      const uint8_t* src = in + ipos;
      for (size_t i = 0; i < n; i++) buf[i] = static_cast<uint8_t>(buf[i] + src[i]);
      if (write_proc(write_obj, buf, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("Write failed");
        return -1;
      }
      ipos += static_cast<int64_t>(n);
      opos += n;
      add -= n;
    }
    while (copy > 0) {
      const size_t n = copy < kWorkBuffer ? static_cast<size_t>(copy) : kWorkBuffer;
      if (patch_read_full(read_ahead_proc, &ahead[2], buf, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("Truncated lit stream");
        return -1;
      }
      if (opos + n > out_size) {
        PC_LOG_FAIL("invalid patch, output after buffer");
        return -1;
      }
      if (write_proc(write_obj, buf, n) != static_cast<int64_t>(n)) {
        PC_LOG_FAIL("Write failed");
        return -1;
      }
      opos += n;
      copy -= n;
    }
    if (__builtin_add_overflow(ipos, seek, &ipos)) {
      PC_LOG_FAIL("invalid patch, input before buffer");
      return -1;
    }
  }
  if (opos != out_size) {
    PC_LOG_FAIL("Number of written bytes and expected output size do not match");
    return -1;
  }
  return 0;
}

}  // extern "C"
