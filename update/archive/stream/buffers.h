// Buffers and thread helpers shared by the archive, compression and patch code.
//
// MemBuffer: a growable byte buffer holding one contiguous run of bytes (not a ring),
//   filled from a read procedure and flushed to a write procedure. Sizes are bytes; the
//   functions that return a size return -1 after a message on failure. A buffer whose growth
//   failed has lost its storage and must only be destroyed.
// transmitThroughMemBuffer: pumps `count` bytes (UINT64_MAX: to the end of the input) from a
//   read procedure to a write procedure through the buffer; the write procedure receives the
//   zero-byte end call when the input ends before the count is reached. Returns the bytes
//   moved or -1 ("read", "write", "truncated write", "MemBuffer is not allocated").
// SharedBuffer: a bounded pipe between exactly one producing and one consuming thread; the
//   two sides take strict turns through two semaphores. SharedBufferWrite is an
//   OStreamWriteProc (count 0 ends the stream), SharedBufferRead an IStreamReadProc that
//   blocks until the count is satisfied or the stream has ended. Two calls let one side stop
//   the other from waiting forever:
//     SharedBufferFail (producer): ends the stream as failed; the reader gets the bytes still
//       held, then -1 for every read (nothing happens when the stream has already ended).
//     SharedBufferClose (consumer): the reader reads no more; every later data write fails
//       with -1 instead of waiting for room, and end calls return 0.
// BlobBuffer: an append-only store of byte strings addressed by (offset, length), owned by
//   a caller's record that starts zeroed; growth starts at 65536 bytes and goes by halves.
// Semaphore: a counting semaphore (mutex, condition variable, counter); a release wakes the
//   waiters only on the change from 0. Failures print their fixed message and return -1.
// getDefaultNThreads: the number of logical processors ("hw.logicalcpu"), 1 when unknown.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MemBuffer MemBuffer;

MemBuffer* createMemBuffer(size_t capacity);
int64_t updateMemBufferCapacity(MemBuffer* buffer, size_t capacity);
void destroyMemBuffer(MemBuffer* buffer);
size_t getMemBufferDataSize(const MemBuffer* buffer);
size_t getMemBufferCapacity(const MemBuffer* buffer);
size_t getMemBufferFreeSize(const MemBuffer* buffer);
uint8_t* getMemBufferDataPtr(MemBuffer* buffer);
uint8_t* getMemBufferFreePtr(MemBuffer* buffer);
int64_t decreaseMemBufferSize(MemBuffer* buffer, size_t n);
int64_t increaseMemBufferSize(MemBuffer* buffer, size_t n);
void clearMemBuffer(MemBuffer* buffer);
int64_t fillMemBuffer(MemBuffer* buffer, size_t max_bytes, IStreamReadProc proc, void* obj);
int64_t flushMemBuffer(MemBuffer* buffer, size_t max_bytes, OStreamWriteProc proc, void* obj);
int64_t transmitThroughMemBuffer(MemBuffer* buffer, uint64_t count, IStreamReadProc rproc,
                                 void* robj, OStreamWriteProc wproc, void* wobj);

typedef struct Semaphore {
  int32_t count;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
} Semaphore;

// SemSpinWait: a short bounded spin (a few microseconds) until *counter is above 0, read
// without the lock, before a waiter takes the mutex and sleeps on the condition. A hand-over
// between two running threads then costs no sleep and wake-up; whatever the spin sees, the
// caller still checks the counter under its mutex.
void SemSpinWait(const int32_t* counter);

int SemInit(Semaphore* sem, int count);
int SemAcquire(Semaphore* sem);
int SemRelease(Semaphore* sem);
int SemDestroy(Semaphore* sem);

typedef struct SharedBuffer SharedBuffer;

SharedBuffer* createSharedBuffer(size_t capacity);
void destroySharedBuffer(SharedBuffer* buffer);
int64_t SharedBufferWrite(void* buffer, const void* bytes, uint64_t count);
int64_t SharedBufferRead(void* buffer, void* bytes, uint64_t count);
void SharedBufferFail(SharedBuffer* buffer);
void SharedBufferClose(SharedBuffer* buffer);

typedef struct BlobBuffer {
  uint32_t capacity;
  uint32_t size;
  uint8_t* storage;
} BlobBuffer;

typedef struct BlobRef {
  uint32_t offset;
  uint32_t length;
} BlobRef;

int BlobBufferStore(BlobBuffer* blobs, const void* bytes, uint32_t length, BlobRef* ref);
void BlobBufferFree(BlobBuffer* blobs);

int getDefaultNThreads(void);

#ifdef __cplusplus
}
#endif
