#include "update/archive/pcompress/pcompress_filter.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_log.h"

namespace {

constexpr int64_t kNoBlock = -1;
constexpr int64_t kEndBlock = -2;
constexpr uint64_t kPayloadReadStep = uint64_t(1) << 20;  // decoding reads payloads in steps
constexpr size_t kSmallSizeThreshold = 1024;
constexpr size_t kLargeSizeThreshold = 10485760;
constexpr uint64_t kEstimateBlockSize = 2097152;
constexpr size_t kPageSize = 4096;

std::atomic<int> g_fail_thread_at{-1};
std::atomic<int> g_thread_counter{0};

struct State;

struct Worker {
  State* st = nullptr;
  int index = 0, reader = 0, writer = 0;
  uint64_t errors = 0;
  PCompressFilterProc filter = nullptr;
  uint8_t* in_buf = nullptr;
  size_t in_cap = 0;
  int64_t in_index = kNoBlock;
  uint64_t in_size = 0, in_raw = 0;
  Semaphore in_full, in_empty;
  uint8_t* out_buf = nullptr;
  size_t out_cap = 0;
  int64_t out_index = kNoBlock;
  uint64_t out_raw = 0;
  int64_t out_size = 0;
  Semaphore out_full, out_empty;
  pthread_t thread{};
  bool started = false;
  int sems = 0;  // semaphores initialised
  // One reader: the worker asks for blocks (wants_input) and keeps its outputs in out_buf
  // until written, one after another; only the worker touches the three counters.
  std::atomic<bool> wants_input{false};
  Semaphore out_written;  // writer -> worker: one of its outputs left out_buf
  bool written_sem = false;
  uint64_t out_tail = 0;  // end of the outputs still held in out_buf
  uint64_t out_held = 0;  // outputs handed to the writer and not yet acknowledged
  uint64_t last_out = 0;  // the size of this worker's last output (0: none yet)
};

// One block on its way from the worker to the writer (one reader only).
struct Handoff {
  Worker* w = nullptr;
  int64_t index = kNoBlock;
  uint64_t raw = 0, offset = 0;
  int64_t size = 0;
  Semaphore done, free_slot;  // worker -> writer; writer -> reader (the entry may be reused)
  int sems = 0;
};

struct IOThread {
  State* st = nullptr;
  uint64_t bytes = 0, errors = 0;
  int index = 0;
  pthread_t thread{};
  bool started = false;
  double busy = 0, since = 0;
};

struct State {
  PCompressFilterParams p;
  PCompressFilterIO io;
  int nw = 0;
  std::unique_ptr<Worker[]> workers;
  std::unique_ptr<IOThread[]> readers, writers;
  std::atomic<bool> abort{false};
  // One reader: blocks go to whichever worker asks first and reach the writers through a
  // ring of hand-offs indexed by block number.
  bool shared = false;
  int nh = 0;
  std::unique_ptr<Handoff[]> handoffs;
  Semaphore idle;  // workers asking for a block
  bool idle_sem = false;
  std::atomic<int> idle_scan{0};
};

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

bool grow(uint8_t** buf, size_t* cap, size_t need) {
  if (*cap >= need) return true;
  uint8_t* p = static_cast<uint8_t*>(realloc(*buf, need));
  if (!p) return false;
  *buf = p;
  *cap = need;
  return true;
}

int64_t read_with_state(State* st, void* buf, uint64_t count, uint64_t* counter) {
  const int v = st->p.verbosity;
  uint8_t* p = static_cast<uint8_t*>(buf);
  uint64_t total = 0;
  while (total < count) {
    const int64_t r = st->io.readProc(st->io.readObj, p + total, count - total);
    if (r < 0) {
      if (v >= 2) fprintf(stderr, "Reader: ERROR\n");
      return -1;
    }
    *counter += static_cast<uint64_t>(r);
    if (r == 0) {
      if (v >= 2) fprintf(stderr, "Reader: reached EOF\n");
      break;
    }
    if (v >= 2) fprintf(stderr, "Reader: %lld bytes from user callback\n", (long long)r);
    total += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(total);
}

// Reads one "pbz" block into the worker's input slot; false ends the input.
bool read_decode_block(State* st, IOThread* t, Worker* w, int64_t k) {
  const int v = st->p.verbosity;
  uint8_t hdr[16] = {};
  const int64_t n = read_with_state(st, hdr, 16, &t->bytes);
  if (n < 0) {
    if (v >= 1) fprintf(stderr, "ERROR: read(%p,%llu)\n", (void*)hdr, 16ull);
    ++t->errors;
    return false;
  }
  if (n == 0) return false;
  if (n < 16) {
    if (v >= 1) fprintf(stderr, "ERROR: failed to read the entire block to decode\n");
    ++t->errors;
    return false;
  }
  const uint64_t raw = get_be64(hdr), payload = get_be64(hdr + 8);
  if (raw == 0 && payload == 0) return false;  // an all-zero header ends the stream
  const uint64_t B = st->p.blockSize;
  // A header that declares raw bytes without a payload is damage (a cut or zeroed stream),
  // not an end: it must not end the output silently short.
  if (raw == 0 || payload == 0 || raw > B || payload > B) {
    if (v >= 1)
      fprintf(stderr, "ERROR: invalid block header: raw size %llu, payload size %llu\n",
              (unsigned long long)raw, (unsigned long long)payload);
    ++t->errors;
    return false;
  }
  uint64_t got = 0;
  while (got < payload) {
    uint64_t step = payload - got;
    if (step > kPayloadReadStep && step > w->in_cap - got) step = kPayloadReadStep;
    if (w->in_cap < got + step) {
      size_t want = w->in_cap * 2;
      if (want < got + step) want = static_cast<size_t>(got + step);
      if (want > payload) want = static_cast<size_t>(payload);
      if (!grow(&w->in_buf, &w->in_cap, want)) {
        if (v >= 1) fprintf(stderr, "ERROR: malloc(%llu)\n", (unsigned long long)want);
        ++t->errors;
        return false;
      }
    }
    const int64_t m = read_with_state(st, w->in_buf + got, step, &t->bytes);
    if (m < 0) {
      if (v >= 1)
        fprintf(stderr, "ERROR: read(%p,%llu)\n", (void*)w->in_buf, (unsigned long long)B);
      ++t->errors;
      return false;
    }
    got += static_cast<uint64_t>(m);
    if (static_cast<uint64_t>(m) < step) {
      if (v >= 1) fprintf(stderr, "ERROR: failed to read the entire block to decode\n");
      ++t->errors;
      return false;
    }
  }
  w->in_index = k;
  w->in_size = payload;
  w->in_raw = raw;
  return true;
}

// Reads block k's bytes into the worker's input slot for encoding (sequentially, or at
// k x block size without a sequential procedure): the count read, or -1 after counting the
// error.
int64_t read_encode_block(State* st, IOThread* t, Worker* w, int64_t k) {
  const uint64_t B = st->p.blockSize;
  int64_t n;
  if (st->io.readProc) {
    n = read_with_state(st, w->in_buf, B, &t->bytes);
  } else {
    n = st->io.preadProc(st->io.readObj, w->in_buf, B, static_cast<uint64_t>(k) * B, t->index);
    if (n >= 0) t->bytes += static_cast<uint64_t>(n);
  }
  if (n < 0) {
    if (st->p.verbosity >= 1)
      fprintf(stderr, "ERROR: read(%p,%llu)\n", (void*)w->in_buf, (unsigned long long)B);
    ++t->errors;
  }
  return n;
}

void* reader_thread(void* arg) {
  IOThread* t = static_cast<IOThread*>(arg);
  State* st = t->st;
  const int v = st->p.verbosity;
  const double born = now_seconds();
  std::vector<char> finished(static_cast<size_t>(st->nw), 0);
  int remaining = 0;
  for (int w = 0; w < st->nw; ++w)
    if (w % st->p.nReaderThreads == t->index) ++remaining;
  bool ended = false;
  const uint64_t B = st->p.blockSize;
  for (int64_t k = 0; remaining > 0; ++k) {
    const int wi = static_cast<int>(k % st->nw);
    if (wi % st->p.nReaderThreads != t->index || finished[wi]) continue;
    Worker* w = &st->workers[wi];
    if (SemAcquire(&w->in_empty) != 0) ++t->errors;
    if (st->abort.load()) return nullptr;
    const double t0 = now_seconds();
    w->in_index = kEndBlock;
    w->in_size = 0;
    w->in_raw = 0;
    if (!ended) {
      // Only encoding comes here (decoding has one reader and takes the shared pipeline).
      const int64_t n = read_encode_block(st, t, w, k);
      if (n <= 0) {
        ended = true;
      } else {
        w->in_index = k;
        w->in_size = static_cast<uint64_t>(n);
        if (static_cast<uint64_t>(n) < B) ended = true;
      }
    }
    if (w->in_index == kEndBlock) {
      finished[wi] = 1;
      --remaining;
    }
    if (SemRelease(&w->in_full) != 0) ++t->errors;
    t->busy += now_seconds() - t0;
  }
  if (v >= 1) {
    const double life = now_seconds() - born;
    fprintf(stderr, "Read thread occupancy: %5.1f%%\n", life > 0 ? 100.0 * t->busy / life : 0.0);
  }
  return nullptr;
}

// Encodes the block in w's input slot into out_buf from its start with a whole block of
// room: an encoding that fails or is not smaller stores the block. Returns the output size.
int64_t encode_from_start(State* st, Worker* w) {
  const size_t r = w->filter(w->out_buf, st->p.blockSize, w->in_buf, w->in_size);
  if (r != SIZE_MAX && r < w->in_size) return static_cast<int64_t>(r);
  memcpy(w->out_buf, w->in_buf, w->in_size);
  return static_cast<int64_t>(w->in_size);
}

void report_encoded(const State* st, const Worker* w, int64_t size) {
  if (st->p.verbosity >= 2)
    fprintf(stderr, "Worker: encode block %5lld: %7llu => %7llu\n", (long long)w->in_index,
            (unsigned long long)w->in_size, (unsigned long long)size);
}

// Decodes the block in w's input slot into out_buf from its start; it must give the block's
// raw size, else the block is dropped (0). Returns the output size.
int64_t decode_block(State* st, Worker* w, uint64_t* errors) {
  if (!grow(&w->out_buf, &w->out_cap, w->in_raw)) {
    ++*errors;
    return 0;
  }
  int64_t size = 0;
  if (w->in_size == w->in_raw) {
    memcpy(w->out_buf, w->in_buf, w->in_size);
    size = static_cast<int64_t>(w->in_size);
  } else {
    const size_t r = w->filter(w->out_buf, w->in_raw, w->in_buf, w->in_size);
    if (r != w->in_raw) {
      PC_LOG_FAIL(
          "invalid output size: block=%lld, inSize=%lld, outSize=%lld, "
          "expectedOutSize=%lld",
          (long long)w->in_index, (long long)w->in_size,
          (long long)(r == SIZE_MAX ? -1 : (long long)r), (long long)w->in_raw);
      ++*errors;
    } else {
      size = static_cast<int64_t>(r);
    }
  }
  if (st->p.verbosity >= 2)
    fprintf(stderr, "Worker: decode block %5lld: %7llu => %7llu\n", (long long)w->in_index,
            (unsigned long long)w->in_size, (unsigned long long)size);
  return size;
}

// Writes block k: its header when encoding, then its bytes (sequentially, or at k x block
// size without a sequential procedure); counts the bytes written and the errors.
void write_block(State* st, IOThread* t, int64_t k, uint64_t raw, const uint8_t* out,
                 int64_t size) {
  const int v = st->p.verbosity;
  if (!st->p.decode) {
    uint8_t hdr[16];
    put_be64(hdr, raw);
    put_be64(hdr + 8, static_cast<uint64_t>(size));
    if (PCompressWrite(st->io.writeProc, st->io.writeObj, hdr, 16) != 16) {
      ++t->errors;
    } else {
      t->bytes += 16;
    }
  }
  if (size == 0) return;
  const uint64_t n = static_cast<uint64_t>(size);
  if (!st->io.writeProc) {
    const uint64_t off = static_cast<uint64_t>(k) * st->p.blockSize;
    if (st->io.pwriteProc(st->io.writeObj, out, n, off, t->index) != size) {
      if (v >= 1)
        fprintf(stderr, "ERROR: random write(%p,%llu,%lld)\n", (const void*)out,
                (unsigned long long)n, (long long)off);
      ++t->errors;
    } else {
      t->bytes += n;
    }
  } else {
    if (v >= 2) fprintf(stderr, "Writer: %lld bytes to user callback\n", (long long)size);
    if (PCompressWrite(st->io.writeProc, st->io.writeObj, out, n) != size) {
      if (v >= 1)
        fprintf(stderr, "ERROR: seq write(%p,%llu)\n", (const void*)out, (unsigned long long)n);
      ++t->errors;
    } else {
      t->bytes += n;
    }
  }
}

// The writer's end marker: the zero-byte end-of-stream call, once per writer.
void write_end(State* st, IOThread* t) {
  if (!st->io.writeProc) return;
  if (st->p.verbosity >= 2) fprintf(stderr, "Writer: sending EOF callback\n");
  if (st->io.writeProc(st->io.writeObj, nullptr, 0) < 0) {
    if (st->p.verbosity >= 1) fprintf(stderr, "ERROR: EOF write failed\n");
    ++t->errors;
  }
}

void* worker_thread(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  State* st = w->st;
  PCompressKeepCodecMemory(1);
  for (;;) {
    if (SemAcquire(&w->in_full) != 0) ++w->errors;
    if (SemAcquire(&w->out_empty) != 0) ++w->errors;
    if (st->abort.load()) {
      PCompressKeepCodecMemory(0);
      return nullptr;
    }
    w->out_index = w->in_index;
    w->out_raw = w->in_size;
    w->out_size = 0;
    // Only encoding comes here (decoding has one reader and takes the shared pipeline).
    if (w->in_index >= 0 && w->in_size > 0) {
      w->out_size = encode_from_start(st, w);
      report_encoded(st, w, w->out_size);
    }
    const int64_t idx = w->out_index;
    if (SemRelease(&w->in_empty) != 0) ++w->errors;
    if (SemRelease(&w->out_full) != 0) ++w->errors;
    if (idx == kEndBlock) {
      PCompressKeepCodecMemory(0);
      return nullptr;
    }
  }
}

void* writer_thread(void* arg) {
  IOThread* t = static_cast<IOThread*>(arg);
  State* st = t->st;
  const int v = st->p.verbosity;
  const double born = now_seconds();
  std::vector<char> finished(static_cast<size_t>(st->nw), 0);
  int remaining = 0;
  for (int w = 0; w < st->nw; ++w)
    if (w % st->p.nWriterThreads == t->index) ++remaining;
  bool sent_eof = false;
  for (int64_t k = 0; remaining > 0; ++k) {
    const int wi = static_cast<int>(k % st->nw);
    if (wi % st->p.nWriterThreads != t->index || finished[wi]) continue;
    Worker* w = &st->workers[wi];
    if (SemAcquire(&w->out_full) != 0) ++t->errors;
    if (st->abort.load()) return nullptr;
    const double t0 = now_seconds();
    if (w->out_index == kEndBlock) {
      if (!sent_eof) write_end(st, t);
      sent_eof = true;
      finished[wi] = 1;
      --remaining;
    } else if (w->out_index >= 0) {
      write_block(st, t, w->out_index, w->out_raw, w->out_buf, w->out_size);
    }
    if (SemRelease(&w->out_empty) != 0) ++t->errors;
    t->busy += now_seconds() - t0;
  }
  if (v >= 1) {
    const double life = now_seconds() - born;
    fprintf(stderr, "Write thread occupancy: %5.1f%%\n", life > 0 ? 100.0 * t->busy / life : 0.0);
  }
  return nullptr;
}

// --- One reader: blocks to whichever worker is free ----------------------------------------
//
// With a single reader, block k is not tied to worker k mod nWorkerThreads: the reader hands
// each block to a worker that has asked for one, so a worker that finishes early starts the
// next block at once instead of waiting behind a slower block of its own turn. A worker asks
// again as soon as its input buffer is free. Its outputs stay in its output buffer until the
// writer has taken them: an encoder whose earlier outputs are still held codes the next block
// into the room after them when that room is large enough for what its blocks have been
// giving (a codec whose output does not depend on the room given, see tail_room_codec), and
// otherwise, or when the block did not fit, waits until they are written and codes it from
// the start of the buffer with the full block size of room, exactly as with no block held.
// So the bytes of every block are the same and memory stays at two block buffers a worker.
// Each block's worker, place and size reach the writers through a ring of hand-offs indexed
// by block number; the ring's entries are handed around by counting semaphores.

bool tail_room_codec(PCompressCodec c) {
  return c == PCOMPRESS_CODEC_ZLIB5 || c == PCOMPRESS_CODEC_LZMA6 || c == PCOMPRESS_CODEC_COPY;
}

// Counts the outputs of w the writers have taken since the last look, without waiting; with
// none held any more the buffer is free from its start.
void collect_written(Worker* w, uint64_t* errors) {
  while (w->out_held > 0 && __atomic_load_n(&w->out_written.count, __ATOMIC_ACQUIRE) > 0) {
    if (SemAcquire(&w->out_written) != 0) ++*errors;
    --w->out_held;
  }
  if (w->out_held == 0) w->out_tail = 0;
}

// Waits until the writers have taken every output of w; false when the filter is aborted.
bool wait_written(Worker* w, uint64_t* errors) {
  while (w->out_held > 0) {
    if (SemAcquire(&w->out_written) != 0) ++*errors;
    if (w->st->abort.load()) return false;
    --w->out_held;
  }
  w->out_tail = 0;
  return true;
}

void ask_for_block(State* st, Worker* w) {
  w->wants_input.store(true, std::memory_order_release);
  SemRelease(&st->idle);
}

// The reader's side: a worker that asked for a block (null when the filter is aborted).
Worker* take_idle_worker(State* st, uint64_t* errors) {
  if (SemAcquire(&st->idle) != 0) ++*errors;
  if (st->abort.load()) return nullptr;
  // The semaphore counts the requests, so one flag at least is up; scanning from where the
  // last search ended spreads the blocks.
  for (int i = st->idle_scan.load(std::memory_order_relaxed);; i = (i + 1) % st->nw) {
    Worker* w = &st->workers[i];
    bool want = true;
    if (w->wants_input.compare_exchange_strong(want, false, std::memory_order_acq_rel)) {
      st->idle_scan.store((i + 1) % st->nw, std::memory_order_relaxed);
      return w;
    }
  }
}

void* shared_reader_thread(void* arg) {
  IOThread* t = static_cast<IOThread*>(arg);
  State* st = t->st;
  const int v = st->p.verbosity;
  const double born = now_seconds();
  const uint64_t B = st->p.blockSize;
  int64_t k = 0;
  for (;;) {
    Handoff* h = &st->handoffs[k % st->nh];
    if (SemAcquire(&h->free_slot) != 0) ++t->errors;
    if (st->abort.load()) return nullptr;
    Worker* w = take_idle_worker(st, &t->errors);
    if (!w) return nullptr;
    const double t0 = now_seconds();
    bool more = false;
    if (st->p.decode) {
      more = read_decode_block(st, t, w, k);
    } else {
      const int64_t n = read_encode_block(st, t, w, k);
      if (n > 0) {
        w->in_index = k;
        w->in_size = static_cast<uint64_t>(n);
        w->in_raw = 0;
        more = true;
        if (static_cast<uint64_t>(n) < B) {  // a short block is the last one
          if (SemRelease(&w->in_full) != 0) ++t->errors;
          t->busy += now_seconds() - t0;
          ++k;
          if (SemAcquire(&st->handoffs[k % st->nh].free_slot) != 0) ++t->errors;
          if (st->abort.load()) return nullptr;
          w = take_idle_worker(st, &t->errors);
          if (!w) return nullptr;
          more = false;
        }
      }
    }
    if (more) {
      if (SemRelease(&w->in_full) != 0) ++t->errors;
      t->busy += now_seconds() - t0;
      ++k;
      continue;
    }
    // The end: every worker gets the end marker (w, taken above, is the first), and every
    // writer finds one at its first block from k on; the hand-off of block k is held already.
    for (int i = 0; i < st->nw; ++i) {
      if (i > 0 && !(w = take_idle_worker(st, &t->errors))) return nullptr;
      w->in_index = kEndBlock;
      w->in_size = 0;
      w->in_raw = 0;
      if (SemRelease(&w->in_full) != 0) ++t->errors;
    }
    for (int i = 0; i < st->nw; ++i) {
      Handoff* e = &st->handoffs[(k + i) % st->nh];
      if (i > 0 && SemAcquire(&e->free_slot) != 0) ++t->errors;
      if (st->abort.load()) return nullptr;
      e->w = nullptr;
      e->index = kEndBlock;
      e->size = 0;
      if (SemRelease(&e->done) != 0) ++t->errors;
    }
    t->busy += now_seconds() - t0;
    break;
  }
  if (v >= 1) {
    const double life = now_seconds() - born;
    fprintf(stderr, "Read thread occupancy: %5.1f%%\n", life > 0 ? 100.0 * t->busy / life : 0.0);
  }
  return nullptr;
}

// Codes the block in w's input slot into out_buf; returns false when the filter is aborted.
bool shared_code_block(State* st, Worker* w) {
  const uint64_t B = st->p.blockSize;
  const uint64_t n = w->in_size;
  collect_written(w, &w->errors);
  uint64_t off = 0;
  int64_t size = 0;
  bool done = false;
  if (!st->p.decode) {
    if (w->out_held > 0 && tail_room_codec(st->p.codec) && w->last_out > 0) {
      const uint64_t room = B - w->out_tail;
      const uint64_t want = w->last_out + w->last_out / 4 + 1024;
      if (room >= want) {
        uint8_t* at = w->out_buf + w->out_tail;
        const size_t r = w->filter(at, room, w->in_buf, n);
        if (r != SIZE_MAX && r < n) {
          size = static_cast<int64_t>(r);
          done = true;
        } else if (room >= n) {  // what the whole room would have given: a stored block
          memcpy(at, w->in_buf, n);
          size = static_cast<int64_t>(n);
          done = true;
        }
        if (done) off = w->out_tail;
      }
    }
    if (!done) {
      if (!wait_written(w, &w->errors)) return false;
      size = encode_from_start(st, w);
    }
    report_encoded(st, w, size);
  } else {
    if (!wait_written(w, &w->errors)) return false;
    size = decode_block(st, w, &w->errors);
  }
  Handoff* h = &st->handoffs[w->in_index % st->nh];
  h->w = w;
  h->index = w->in_index;
  h->raw = st->p.decode ? w->in_raw : n;
  h->offset = off;
  h->size = size;
  w->out_tail = off + static_cast<uint64_t>(size);
  w->last_out = size > 0 ? static_cast<uint64_t>(size) : n;
  ++w->out_held;
  if (SemRelease(&h->done) != 0) ++w->errors;
  return true;
}

// The reader fills the workers' first blocks one after another; pages it would fault in
// one at a time on the way are faulted in here first, by every worker at once. Only the first
// kTouchBytes of a slot: the input may be far smaller than a block per worker, and the rest of
// a large block is faulted in by the reader as before.
constexpr size_t kTouchBytes = size_t(1) << 20;
void touch_pages(uint8_t* p, size_t n) {
  volatile uint8_t* v = p;
  n = std::min(n, kTouchBytes);
  for (size_t i = 0; i < n; i += kPageSize) v[i] = 0;
}

void* shared_worker_thread(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  State* st = w->st;
  PCompressKeepCodecMemory(1);
  touch_pages(w->in_buf, w->in_cap);
  // The filter's thread says when every thread has started; the first request follows.
  if (SemAcquire(&w->in_empty) != 0) ++w->errors;
  if (!st->abort.load()) ask_for_block(st, w);
  for (;;) {
    if (SemAcquire(&w->in_full) != 0) ++w->errors;
    if (st->abort.load() || w->in_index == kEndBlock) break;
    if (!shared_code_block(st, w)) break;
    ask_for_block(st, w);  // the input slot is free again
  }
  PCompressKeepCodecMemory(0);
  return nullptr;
}

void* shared_writer_thread(void* arg) {
  IOThread* t = static_cast<IOThread*>(arg);
  State* st = t->st;
  const int v = st->p.verbosity;
  const double born = now_seconds();
  // Block k is this writer's when (k mod nWorkerThreads) mod nWriterThreads is its index.
  for (int64_t k = t->index; t->index < st->nw; ++k) {
    if (static_cast<int>(k % st->nw) % st->p.nWriterThreads != t->index) continue;
    Handoff* h = &st->handoffs[k % st->nh];
    if (SemAcquire(&h->done) != 0) ++t->errors;
    if (st->abort.load()) return nullptr;
    const double t0 = now_seconds();
    if (h->index == kEndBlock) {
      write_end(st, t);
      t->busy += now_seconds() - t0;
      break;
    }
    write_block(st, t, k, h->raw, h->w->out_buf + h->offset, h->size);
    Worker* w = h->w;
    if (SemRelease(&h->free_slot) != 0) ++t->errors;
    if (SemRelease(&w->out_written) != 0) ++t->errors;
    t->busy += now_seconds() - t0;
  }
  if (v >= 1) {
    const double life = now_seconds() - born;
    fprintf(stderr, "Write thread occupancy: %5.1f%%\n", life > 0 ? 100.0 * t->busy / life : 0.0);
  }
  return nullptr;
}

bool start_thread(pthread_t* t, void* (*fn)(void*), void* arg) {
  const int fail_at = g_fail_thread_at.load();
  if (fail_at >= 0 && g_thread_counter.fetch_add(1) == fail_at) {
    errno = EAGAIN;
    return false;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // The pool runs at the caller's scheduling class and priority.
  pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
  const int rc = pthread_create(t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}

void free_worker(Worker* w) {
  free(w->in_buf);
  free(w->out_buf);
  Semaphore* sems[4] = {&w->in_full, &w->in_empty, &w->out_full, &w->out_empty};
  for (int i = 0; i < w->sems; ++i) SemDestroy(sems[i]);
  if (w->written_sem) SemDestroy(&w->out_written);
}

// Hand-offs for one reader: enough for every worker to hold a few outputs, and at least one
// per worker for the end markers.
constexpr int kHandoffsPerWorker = 4;

int init_shared(State* st) {
  st->shared = true;
  if (st->nw > INT_MAX / kHandoffsPerWorker) return -1;
  st->nh = st->nw * kHandoffsPerWorker;
  st->handoffs.reset(new (std::nothrow) Handoff[st->nh]);
  if (!st->handoffs) return -1;
  for (int i = 0; i < st->nh; ++i) {
    Handoff* h = &st->handoffs[i];
    if (SemInit(&h->done, 0) != 0) return -1;
    ++h->sems;
    if (SemInit(&h->free_slot, 1) != 0) return -1;
    ++h->sems;
  }
  for (int i = 0; i < st->nw; ++i) {
    if (SemInit(&st->workers[i].out_written, 0) != 0) return -1;
    st->workers[i].written_sem = true;
  }
  if (SemInit(&st->idle, 0) != 0) return -1;
  st->idle_sem = true;
  return 0;
}

void free_shared(State* st) {
  if (st->handoffs) {
    for (int i = 0; i < st->nh; ++i) {
      if (st->handoffs[i].sems > 0) SemDestroy(&st->handoffs[i].done);
      if (st->handoffs[i].sems > 1) SemDestroy(&st->handoffs[i].free_slot);
    }
    st->handoffs.reset();
  }
  if (st->idle_sem) SemDestroy(&st->idle);
  st->idle_sem = false;
}

int init_state(State* st) {
  const int nw = st->p.nWorkerThreads;
  st->nw = nw;
  st->workers.reset(new (std::nothrow) Worker[nw]);
  st->readers.reset(new (std::nothrow) IOThread[st->p.nReaderThreads]);
  st->writers.reset(new (std::nothrow) IOThread[st->p.nWriterThreads]);
  if (!st->workers || !st->readers || !st->writers) return -1;
  for (int i = 0; i < nw; ++i) {
    Worker* w = &st->workers[i];
    w->st = st;
    w->index = i;
    w->reader = i % st->p.nReaderThreads;
    w->writer = i % st->p.nWriterThreads;
    w->filter = st->p.decode ? PCompressGetDecoderFilter(st->p.codec)
                             : PCompressGetEncoderFilter(st->p.codec);
    if (!w->filter) return -1;
    Semaphore* sems[4] = {&w->in_full, &w->in_empty, &w->out_full, &w->out_empty};
    for (Semaphore* s : sems) {
      if (SemInit(s, 0) != 0) return -1;
      ++w->sems;
    }
    if (!st->p.decode) {
      if (st->p.blockSize > SIZE_MAX) return -1;
      const size_t b = static_cast<size_t>(st->p.blockSize);
      if (!grow(&w->in_buf, &w->in_cap, b) || !grow(&w->out_buf, &w->out_cap, b)) return -1;
    }
  }
  for (int i = 0; i < st->p.nReaderThreads; ++i) {
    st->readers[i].st = st;
    st->readers[i].index = i;
  }
  for (int i = 0; i < st->p.nWriterThreads; ++i) {
    st->writers[i].st = st;
    st->writers[i].index = i;
  }
  return st->p.nReaderThreads == 1 ? init_shared(st) : 0;
}

int create_threads(State* st) {
  for (int i = 0; i < st->nw; ++i) {
    Worker* w = &st->workers[i];
    if (!start_thread(&w->thread, st->shared ? shared_worker_thread : worker_thread, w)) return -1;
    w->started = true;
  }
  for (int i = 0; i < st->p.nReaderThreads; ++i) {
    IOThread* t = &st->readers[i];
    if (!start_thread(&t->thread, st->shared ? shared_reader_thread : reader_thread, t)) return -1;
    t->started = true;
  }
  for (int i = 0; i < st->p.nWriterThreads; ++i) {
    IOThread* t = &st->writers[i];
    if (!start_thread(&t->thread, st->shared ? shared_writer_thread : writer_thread, t)) return -1;
    t->started = true;
  }
  return 0;
}

// Ends threads that started when the pipeline cannot run: each wakes, sees the abort flag
// and returns.
void abort_threads(State* st) {
  st->abort.store(true);
  for (int i = 0; i < st->nw; ++i) {
    Worker* w = &st->workers[i];
    if (w->sems < 4) continue;
    SemRelease(&w->in_full);
    SemRelease(&w->in_empty);
    SemRelease(&w->out_full);
    SemRelease(&w->out_empty);
    if (w->written_sem) SemRelease(&w->out_written);
  }
  if (st->idle_sem) SemRelease(&st->idle);
  if (st->handoffs) {
    for (int i = 0; i < st->nh; ++i) {
      if (st->handoffs[i].sems > 0) SemRelease(&st->handoffs[i].done);
      if (st->handoffs[i].sems > 1) SemRelease(&st->handoffs[i].free_slot);
    }
  }
}

int join_threads(State* st) {
  int rc = 0;
  for (int i = 0; i < st->nw; ++i)
    if (st->workers[i].started && pthread_join(st->workers[i].thread, nullptr) != 0) rc = -1;
  for (int i = 0; i < st->p.nReaderThreads; ++i)
    if (st->readers[i].started && pthread_join(st->readers[i].thread, nullptr) != 0) rc = -1;
  for (int i = 0; i < st->p.nWriterThreads; ++i)
    if (st->writers[i].started && pthread_join(st->writers[i].thread, nullptr) != 0) rc = -1;
  return rc;
}

int free_state(State* st, PCompressFilterStats* counts) {
  uint64_t errors = 0;
  if (st->workers) {
    for (int i = 0; i < st->nw; ++i) {
      if (st->workers[i].errors) {
        PC_LOG_FAIL("worker errors");
        errors += st->workers[i].errors;
      }
      free_worker(&st->workers[i]);
    }
  }
  if (st->readers) {
    for (int i = 0; i < st->p.nReaderThreads; ++i) {
      if (st->readers[i].errors) {
        PC_LOG_FAIL("readers errors");
        errors += st->readers[i].errors;
      }
      counts->bytesRead += st->readers[i].bytes;
    }
  }
  if (st->writers) {
    for (int i = 0; i < st->p.nWriterThreads; ++i) {
      if (st->writers[i].errors) {
        PC_LOG_FAIL("writers errors");
        errors += st->writers[i].errors;
      }
      counts->bytesWritten += st->writers[i].bytes;
    }
  }
  free_shared(st);
  st->workers.reset();
  st->readers.reset();
  st->writers.reset();
  if (errors) {
    PC_LOG_FAIL("PCompressFreeFilterState");
    return -1;
  }
  return 0;
}

// Decoding holds up to two blocks a worker (a payload and its raw bytes), each at most the
// header's block size: the workers are lowered to what the memory budget holds, and a block
// size of which not even one worker fits is refused.
int fit_decode_budget(PCompressFilterParams* p) {
  const uint64_t budget = pc_decode_memory_budget();
  const uint64_t per_worker = p->blockSize > UINT64_MAX / 2 ? UINT64_MAX : 2 * p->blockSize;
  if (per_worker > budget) {
    PC_LOG_FAIL(
        "blockSize %llu in input stream needs %llu bytes of buffers, above the decoding "
        "memory budget of %llu bytes (ORVANE_PBZ_DECODE_MEMORY)",
        (unsigned long long)p->blockSize, (unsigned long long)per_worker,
        (unsigned long long)budget);
    return -1;
  }
  const uint64_t fit = budget / per_worker;
  if (static_cast<uint64_t>(p->nWorkerThreads) > fit) {
    if (p->verbosity >= 1)
      fprintf(stderr, "Decoder: %llu worker threads instead of %d (memory budget %llu bytes)\n",
              (unsigned long long)fit, p->nWorkerThreads, (unsigned long long)budget);
    p->nWorkerThreads = static_cast<int>(fit);
  }
  return 0;
}

PCompressFilterProc decoder_for_letter(int letter) {
  for (int c = 0; c < PCOMPRESS_CODEC_COUNT; ++c)
    if (PCompressGetDecoderKey(c) == letter) return PCompressGetDecoderFilter(c);
  return nullptr;
}

const PCompressStreamEngine kEngine = {ParallelCompressionEncode, ParallelCompressionDecode,
                                       decoder_for_letter};

int64_t counter_proc(void* obj, const void*, uint64_t count) {
  *static_cast<uint64_t*>(obj) += count;
  return static_cast<int64_t>(count);
}

}  // namespace

extern "C" {

void PCompressTestFailThreadStart(int n) {
  g_thread_counter.store(0);
  g_fail_thread_at.store(n);
}

void PCompressInstallStreamEngine(void) { PCompressRegisterStreamEngine(&kEngine); }

int64_t PCompressRead(IStreamReadProc proc, void* obj, void* buf, uint64_t count) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  uint64_t total = 0;
  while (total < count) {
    const int64_t r = proc(obj, p + total, count - total);
    if (r < 0) return -1;
    if (r == 0) break;
    total += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(total);
}

int64_t PCompressWrite(OStreamWriteProc proc, void* obj, const void* bytes, uint64_t count) {
  if (!proc) return -1;
  if (count == 0) return proc(obj, nullptr, 0);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t total = 0;
  while (total < count) {
    const int64_t r = proc(obj, p + total, count - total);
    if (r < 0) return -1;
    if (r == 0) {  // a procedure that takes nothing would be called forever
      PC_LOG_FAIL("write proc returned 0");
      return -1;
    }
    total += static_cast<uint64_t>(r) < count - total ? static_cast<uint64_t>(r) : count - total;
  }
  return static_cast<int64_t>(total);
}

int PCompressCheckFilterParameters(const PCompressFilterParams* p, const PCompressFilterIO* io) {
  const char* msg = nullptr;
  if (p->decode && p->nWriterThreads >= 2 && !io->pwriteProc)
    msg = "ERROR: nWriterThreads>1 requires random output callback\n";
  else if (p->decode && p->nReaderThreads >= 2)
    msg = "ERROR: nReaderThreads>1 is invalid for decoding\n";
  else if (!p->decode && p->nReaderThreads >= 2 && !io->preadProc)
    msg = "ERROR: nReaderThreads>1 requires random input callback\n";
  else if (!p->decode && p->nWriterThreads >= 2)
    msg = "ERROR: nWriterThreads>1 is invalid for encoding\n";
  else if (p->nWorkerThreads < 1 || p->nReaderThreads < 1 || p->nWriterThreads < 1)
    msg = "ERROR: a thread count is <1\n";
  else if (!p->decode && p->blockSize == 0)
    msg = "ERROR: invalid blockSize\n";
  else if (p->decode ? !io->readProc : !io->writeProc)
    msg = "ERROR: the stream header needs a sequential callback\n";
  else if (!p->decode && !io->readProc && !io->preadProc)
    msg = "ERROR: no input callback\n";
  else if (p->decode && !io->writeProc && !io->pwriteProc)
    msg = "ERROR: no output callback\n";
  if (!msg) return 0;
  if (p->verbosity >= 1) fputs(msg, stderr);
  return -1;
}

int PCompressProcessFileHeader(PCompressFilterParams* p, const PCompressFilterIO* io,
                               PCompressFilterStats* stats) {
  uint8_t h[12];
  if (!p->decode) {
    const PCompressCodec dec = PCompressGetEncoderDecoder(p->codec);
    if (PCompressGetHeader(dec, h) != 0) return -1;
    put_be64(h + 4, p->blockSize);
    if (PCompressWrite(io->writeProc, io->writeObj, h, 4) != 4) return -1;
    if (stats) stats->bytesWritten += 4;
    if (PCompressWrite(io->writeProc, io->writeObj, h + 4, 8) != 8) return -1;
    if (stats) stats->bytesWritten += 8;
    if (p->verbosity >= 1)
      fprintf(stderr, "Encoder: %s\n", PCompressGetEncoderDescription(p->codec));
    return 0;
  }
  if (PCompressRead(io->readProc, io->readObj, h, 4) != 4) return -1;
  if (stats) stats->bytesRead += 4;
  PCompressCodec found = -1;
  for (int c = 0; c < PCOMPRESS_CODEC_COUNT && found < 0; ++c) {
    uint8_t mine[4];
    if (PCompressGetHeader(c, mine) == 0 && memcmp(mine, h, 4) == 0) found = c;
  }
  if (found < 0) {
    if (p->verbosity >= 1) fprintf(stderr, "ERROR: invalid header in input stream\n");
    return -1;
  }
  if (PCompressRead(io->readProc, io->readObj, h + 4, 8) != 8) return -1;
  if (stats) stats->bytesRead += 8;
  const uint64_t bs = get_be64(h + 4);
  if (bs == 0) {
    if (p->verbosity >= 1) fprintf(stderr, "ERROR: invalid blockSize in input stream\n");
    return -1;
  }
  if (bs > pc_max_block_size()) {
    if (p->verbosity >= 1)
      fprintf(stderr, "ERROR: blockSize %llu in input stream is above the limit %llu\n",
              (unsigned long long)bs, (unsigned long long)pc_max_block_size());
    return -1;
  }
  p->codec = found;
  p->blockSize = bs;
  if (p->verbosity >= 1) fprintf(stderr, "Decoder: %s\n", PCompressGetDecoderDescription(found));
  return 0;
}

int PCompressFilter(PCompressFilterParams* params, const PCompressFilterIO* io,
                    PCompressFilterStats* stats) {
  PCompressFilterStats counts = {0, 0};
  if (stats) *stats = counts;
  if (PCompressCheckFilterParameters(params, io) != 0) {
    PC_LOG_FAIL("PCompressCheckFilterParameters");
    return -1;
  }
  if (PCompressProcessFileHeader(params, io, &counts) != 0) {
    PC_LOG_FAIL("PCompressProcessFileHeader");
    if (stats) *stats = counts;
    return -1;
  }
  State st;
  st.p = *params;
  st.io = *io;
  if (st.p.decode && fit_decode_budget(&st.p) != 0) {
    if (stats) *stats = counts;
    return -1;
  }
  int rc = 0;
  if (init_state(&st) != 0) {
    PC_LOG_FAIL("PCompressInitFilterState");
    rc = -1;
  } else if (create_threads(&st) != 0) {
    PC_LOG_PERROR("PCompressCreateFilterThreads");
    rc = -1;
  }
  if (rc == 0) {
    for (int i = 0; i < st.nw; ++i) {
      SemRelease(&st.workers[i].in_empty);
      if (!st.shared) SemRelease(&st.workers[i].out_empty);
    }
  } else if (st.workers) {
    abort_threads(&st);
  }
  if (st.workers && join_threads(&st) != 0) {
    PC_LOG_FAIL("PCompressJoinFilterThreads");
    rc = -1;
  }
  if (free_state(&st, &counts) != 0) rc = -1;
  if (stats) *stats = counts;
  return rc;
}

int ParallelCompressionEncode(const ParallelCompressionParams* params) {
  PCompressFilterParams p = {params->codec,    0, params->nThreads, 1, 1, params->blockSize,
                             params->verbosity};
  PCompressFilterIO io = {params->readProc,  nullptr, params->readObj,
                          params->writeProc, nullptr, params->writeObj};
  return PCompressFilter(&p, &io, nullptr);
}

int ParallelCompressionDecode(const ParallelDecompressionParams* params) {
  PCompressFilterParams p = {0, 1, params->nThreads, 1, 1, 0, params->verbosity};
  PCompressFilterIO io = {params->readProc,  nullptr, params->readObj,
                          params->writeProc, nullptr, params->writeObj};
  return PCompressFilter(&p, &io, nullptr);
}

size_t getCompressedSize(const void* bytes, size_t size, PCompressCodec codec) {
  if (size < kSmallSizeThreshold) return size;
  if (size > kLargeSizeThreshold) {
    IMemStream* in = createIMemStream(bytes, size);
    if (!in) {
      PC_LOG_FAIL("createIMemStream");
      return SIZE_MAX;
    }
    uint64_t counted = 0;
    ParallelCompressionParams p = {
        0,  getDefaultNThreads(), codec,   kEstimateBlockSize, IMemStreamRead,
        in, counter_proc,         &counted};
    const int rc = ParallelCompressionEncode(&p);
    destroyIMemStream(in);
    if (rc != 0) {
      PC_LOG_FAIL("ParallelCompressionEncode");
      return SIZE_MAX;
    }
    return counted < size ? static_cast<size_t>(counted) : size;
  }
  uint8_t* out = static_cast<uint8_t*>(malloc(size));
  if (!out) {
    PC_LOG_PERROR("malloc");
    return SIZE_MAX;
  }
  PCompressFilterProc enc = PCompressGetEncoderFilter(codec);
  if (!enc) {
    PC_LOG_FAIL("invalid algorithm: %d", codec);
    free(out);
    return SIZE_MAX;
  }
  const size_t r = enc(out, size, static_cast<const uint8_t*>(bytes), size);
  free(out);
  return r == SIZE_MAX ? size : r;
}

}  // extern "C"
