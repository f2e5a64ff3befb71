/*
 * Runs a registered compression engine on a background thread and connects it to the caller
 * through a shared buffer. When decoding, the engine reads the source and fills the buffer that
 * the caller reads; when encoding, the caller fills the buffer and the engine writes its result to
 * the output procedure. Each create function completes the parameters before starting the thread,
 * and each destroy function brings the engine to its end and joins the thread before freeing what
 * it uses. The file variants bundle a file stream with a decoder or encoder and tear them down in
 * that dependency order.
 */
#include "update/archive/stream/threaded_stream.h"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_log.h"

struct IDecoderStream {
  // The thread passes the engine a pointer to this member, so the record must stay in place until
  // the thread is joined.
  ParallelDecompressionParams params;
  const PCompressStreamEngine* engine;
  pthread_t thread;
  int started;
  SharedBuffer* buffer;
};

struct OEncoderStream {
  ParallelCompressionParams params;
  const PCompressStreamEngine* engine;
  // Set once the end call has gone into the buffer. Only the write and destroy functions use it,
  // not the encoder thread, so it needs no atomic.
  int end_sent;
  // Set by the encoder thread and turned into the result of destroy.
  std::atomic<int> failed;
  pthread_t thread;
  int started;
  SharedBuffer* buffer;
};

struct IFileDecoderStream {
  IFileStream* file;
  IDecoderStream* decoder;
};

struct OFileEncoderStream {
  OFileStream* file;
  OEncoderStream* encoder;
};

namespace {

constexpr size_t kDrainChunk = 1024;

// Data goes into the shared buffer; the engine's end call is held back, so that the thread
// can end the buffer as a success or as a failure once the engine has returned.
int64_t decoder_sink_write(void* obj, const void* bytes, uint64_t count) {
  if (count == 0) return 0;
  return SharedBufferWrite(obj, bytes, count);
}

void* decoder_thread(void* arg) {
  IDecoderStream* s = static_cast<IDecoderStream*>(arg);
  // The engine's return value decides how the buffer ends: non-zero marks it failed, zero writes
  // the end call that decoder_sink_write held back.
  if (s->engine->decode(&s->params) != 0) {
    PC_LOG_FAIL("Decoder failed");
    SharedBufferFail(s->buffer);
  } else {
    SharedBufferWrite(s->buffer, nullptr, 0);
  }
  return nullptr;
}

void* encoder_thread(void* arg) {
  OEncoderStream* s = static_cast<OEncoderStream*>(arg);
  if (s->engine->encode(&s->params) != 0) {
    PC_LOG_FAIL("Encoder failed");
    s->failed.store(1);
  }
  // The engine reads no more: a writer waiting for room must not wait forever.
  SharedBufferClose(s->buffer);
  return nullptr;
}

const PCompressStreamEngine* engine_or_fail() {
  const PCompressStreamEngine* e = PCompressGetStreamEngine();
  if (!e) PC_LOG_FAIL("ParallelCompression engine not registered");
  return e;
}

}  // namespace

extern "C" {

IDecoderStream* createIDecoderStream(IStreamReadProc proc, void* obj, size_t capacity,
                                     int nThreads) {
  // Looked up before anything is allocated, so a missing engine needs no cleanup.
  const PCompressStreamEngine* engine = engine_or_fail();
  if (!engine) return nullptr;
  IDecoderStream* s = static_cast<IDecoderStream*>(calloc(1, sizeof(IDecoderStream)));
  if (!s) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  s->engine = engine;
  s->buffer = createSharedBuffer(capacity);
  if (!s->buffer) {
    PC_LOG_FAIL("Buffer init failed");
    free(s);
    return nullptr;
  }
  s->params.verbosity = 0;
  s->params.nThreads = nThreads;
  // The source is used from the background once the thread starts, so obj must outlive the decoder
  // and should not be read elsewhere meanwhile.
  s->params.readProc = proc;
  s->params.readObj = obj;
  s->params.writeProc = decoder_sink_write;
  s->params.writeObj = s->buffer;
  const int rc = pthread_create(&s->thread, nullptr, decoder_thread, s);
  if (rc != 0) {
    // pthread functions return their error code instead of setting errno, so it is copied there
    // for the log macro.
    errno = rc;
    PC_LOG_PERROR("Starting decoder thread");
    // No thread was started, so the buffer can be freed without a join.
    destroySharedBuffer(s->buffer);
    free(s);
    return nullptr;
  }
  s->started = 1;
  return s;
}

int64_t IDecoderStreamRead(void* stream, void* buf, uint64_t count) {
  return SharedBufferRead(static_cast<IDecoderStream*>(stream)->buffer, buf, count);
}

void destroyIDecoderStream(IDecoderStream* s) {
  if (!s) return;
  uint8_t chunk[kDrainChunk];
  for (;;) {
    // The decoder thread may be waiting for room in a full buffer. Reading and discarding until
    // the end lets it finish; without this the join below could wait forever. Destroying a decoder
    // early therefore still costs decoding the rest of the input.
    const int64_t r = SharedBufferRead(s->buffer, chunk, sizeof chunk);
    // An error ends only the draining; the join and the frees still follow.
    if (r < 0) {
      PC_LOG_FAIL("Error flushing shared buffer");
      break;
    }
    if (r == 0) break;
  }
  if (s->started) {
    const int rc = pthread_join(s->thread, nullptr);
    if (rc != 0) {
      errno = rc;
      PC_LOG_PERROR("Joining decoder thread");
    }
  }
  // Freed only after the join, because the thread writes to the buffer up to its last step.
  destroySharedBuffer(s->buffer);
  free(s);
}

OEncoderStream* createOEncoderStream(OStreamWriteProc proc, void* obj, size_t capacity,
                                     PCompressCodec codec, uint64_t blockSize, int nThreads) {
  const PCompressStreamEngine* engine = engine_or_fail();
  if (!engine) return nullptr;
  void* mem = calloc(1, sizeof(OEncoderStream));
  if (!mem) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  // The record holds a std::atomic, so it is constructed in the allocated memory. Each path that
  // frees it must call the destructor by hand first.
  OEncoderStream* s = new (mem) OEncoderStream();
  s->engine = engine;
  s->buffer = createSharedBuffer(capacity);
  if (!s->buffer) {
    PC_LOG_FAIL("Buffer init failed");
    s->~OEncoderStream();
    free(mem);
    return nullptr;
  }
  s->params.verbosity = 0;
  s->params.nThreads = nThreads;
  s->params.codec = codec;
  s->params.blockSize = blockSize;
  s->params.readProc = SharedBufferRead;
  s->params.readObj = s->buffer;
  // The engine's writes go straight to proc, with no filter like the decoder's sink, so an end
  // call made by the engine reaches the output too. Both proc and obj must stay usable until
  // destroy returns.
  s->params.writeProc = proc;
  s->params.writeObj = obj;
  const int rc = pthread_create(&s->thread, nullptr, encoder_thread, s);
  if (rc != 0) {
    errno = rc;
    PC_LOG_PERROR("Starting encoder thread");
    destroySharedBuffer(s->buffer);
    s->~OEncoderStream();
    free(mem);
    return nullptr;
  }
  s->started = 1;
  return s;
}

int64_t OEncoderStreamWrite(void* stream, const void* bytes, uint64_t count) {
  OEncoderStream* s = static_cast<OEncoderStream*>(stream);
  if (count == 0) {
    // A repeated end call is harmless and returns 0, while data after the end is refused below
    // with -1.
    if (s->end_sent) return 0;
    s->end_sent = 1;
    return SharedBufferWrite(s->buffer, nullptr, 0);
  }
  if (s->end_sent) {
    PC_LOG_FAIL("extra bytes written after EOF has been sent");
    return -1;
  }
  // Success here means the bytes entered the buffer, not that they were encoded. A later engine
  // failure is reported by destroyOEncoderStream.
  return SharedBufferWrite(s->buffer, bytes, count);
}

int destroyOEncoderStream(OEncoderStream* s) {
  if (!s) return 0;
  // If the caller never sent the end call it is sent now, because the engine would otherwise not
  // learn that its input is complete and the join could hang. After an explicit end call this step
  // is skipped.
  if (!s->end_sent) {
    s->end_sent = 1;
    SharedBufferWrite(s->buffer, nullptr, 0);
  }
  if (s->started) {
    const int rc = pthread_join(s->thread, nullptr);
    if (rc != 0) {
      errno = rc;
      PC_LOG_PERROR("Joining encoder thread");
    }
  }
  // Read after the join, so the engine has returned and the flag is final. A failure to join is
  // only logged and does not change the result.
  const int result = s->failed.load() ? -1 : 0;
  destroySharedBuffer(s->buffer);
  s->~OEncoderStream();
  free(s);
  return result;
}

IFileDecoderStream* createIFileDecoderStreamWithFilename(const char* path, uint64_t skip,
                                                         uint64_t limit, size_t capacity,
                                                         int nThreads) {
  IFileDecoderStream* s = static_cast<IFileDecoderStream*>(calloc(1, sizeof(IFileDecoderStream)));
  if (!s) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  s->file = createIFileStreamWithFilename(path, skip, limit);
  if (s->file) s->decoder = createIDecoderStream(IFileStreamRead, s->file, capacity, nThreads);
  // One test covers both failures: the zeroed record leaves decoder null when the file could not
  // be opened, and destroyIFileStream accepts the null file.
  if (!s->decoder) {
    destroyIFileStream(s->file);
    free(s);
    return nullptr;
  }
  return s;
}

int64_t IFileDecoderStreamRead(void* stream, void* buf, uint64_t count) {
  return IDecoderStreamRead(static_cast<IFileDecoderStream*>(stream)->decoder, buf, count);
}

void destroyIFileDecoderStream(IFileDecoderStream* s) {
  if (!s) return;
  // The decoder goes first because its thread reads from the file stream until it is joined.
  destroyIDecoderStream(s->decoder);
  destroyIFileStream(s->file);
  free(s);
}

namespace {

// Takes ownership of file: every failure path destroys it, so the callers can pass a create result
// straight in. A null file simply yields null.
OFileEncoderStream* make_file_encoder(OFileStream* file, size_t capacity, PCompressCodec codec,
                                      uint64_t blockSize, int nThreads) {
  if (!file) return nullptr;
  OFileEncoderStream* s = static_cast<OFileEncoderStream*>(calloc(1, sizeof(OFileEncoderStream)));
  if (!s) {
    PC_LOG_PERROR("malloc");
    destroyOFileStream(file);
    return nullptr;
  }
  s->file = file;
  s->encoder = createOEncoderStream(OFileStreamWrite, file, capacity, codec, blockSize, nThreads);
  if (!s->encoder) {
    destroyOFileStream(file);
    free(s);
    return nullptr;
  }
  return s;
}

}  // namespace

// The descriptor stays the caller's and is not closed by destroy. It must remain open until
// destroy returns, since encoded output can still be written during that call.
OFileEncoderStream* createOFileEncoderStreamWithFD(int fd, uint64_t limit, size_t capacity,
                                                   PCompressCodec codec, uint64_t blockSize,
                                                   int nThreads) {
  return make_file_encoder(createOFileStreamWithFD(fd, limit), capacity, codec, blockSize,
                           nThreads);
}

OFileEncoderStream* createOFileEncoderStreamWithFilename(const char* path, uint64_t limit,
                                                         size_t capacity, PCompressCodec codec,
                                                         uint64_t blockSize, int nThreads) {
  return make_file_encoder(createOFileStreamWithFilename(path, limit), capacity, codec, blockSize,
                           nThreads);
}

int64_t OFileEncoderStreamWrite(void* stream, const void* bytes, uint64_t count) {
  return OEncoderStreamWrite(static_cast<OFileEncoderStream*>(stream)->encoder, bytes, count);
}

int destroyOFileEncoderStream(OFileEncoderStream* s) {
  if (!s) return 0;
  // Joining the encoder first lets the remaining output reach the file before the stream is closed
  // and freed. The result is kept so that it can be returned after the cleanup.
  const int rc = destroyOEncoderStream(s->encoder);
  destroyOFileStream(s->file);
  free(s);
  return rc;
}

}  // extern "C"
