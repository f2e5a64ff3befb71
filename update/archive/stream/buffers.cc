/*
 * Carries bytes from read procedures to write procedures, either inside one thread through a
 * MemBuffer or between two threads through a SharedBuffer. A SharedBuffer has no lock around its
 * bytes: a permit passes between its two semaphores, and the side that took it may touch the data,
 * which it then hands over by releasing the other semaphore. Ending, failing and closing work by
 * leaving a permit behind, so that the other side wakes and sees the flag. The semaphores spin
 * briefly before they sleep, and the BlobBuffer at the end keeps byte strings in one block that
 * moves as it grows.
 */
#include "update/archive/stream/buffers.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "platform/system/system.h"
#include "update/archive/stream/pc_log.h"

namespace {
// Pause instructions a waiter spins before it sleeps: about 10 microseconds.
constexpr int kSpinRounds = 400;

// Spinning only helps when the thread it waits for runs on another processor.
bool spinWorthwhile() {
  // The affinity mask tells how many processors the calling thread may use, which can be fewer
  // than the machine has. If it can't be read, the answer is no.
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

}  // namespace

// The held bytes run from data_offset to free_offset, so free_offset == data_offset + data_size
// after each operation, and an empty buffer has both offsets at 0.
struct MemBuffer {
  size_t capacity;
  size_t data_size;
  size_t data_offset;
  size_t free_offset;
  uint8_t* storage;
};

// A ring whose storage lies directly behind the struct in the same allocation. The plain fields
// are guarded only by the permit; `failed` and `closed` are atomic because they are also used
// without it.
struct SharedBuffer {
  Semaphore read_sem;
  Semaphore write_sem;
  size_t capacity;
  size_t data_size;
  size_t read_offset;
  size_t write_offset;
  int end;
  std::atomic<int> failed;  // producer gave up: reads fail
  std::atomic<int> closed;  // consumer gave up: data writes fail
  uint8_t* storage;
};

extern "C" {

// --- MemBuffer ---------------------------------------------------------------------------

MemBuffer* createMemBuffer(size_t capacity) {
  MemBuffer* b = static_cast<MemBuffer*>(calloc(1, sizeof(MemBuffer)));
  if (!b) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  // The zeroed struct makes this first growth a plain allocation, since realloc of a null pointer
  // acts like malloc. Capacity 0 succeeds without any storage.
  if (updateMemBufferCapacity(b, capacity) < 0) {
    destroyMemBuffer(b);
    return nullptr;
  }
  return b;
}

// Only grows: a request at or below the present capacity changes nothing and returns that
// capacity. Growth may move the storage, so pointers taken earlier are no longer valid.
int64_t updateMemBufferCapacity(MemBuffer* b, size_t capacity) {
  if (capacity > b->capacity) {
    uint8_t* p = static_cast<uint8_t*>(realloc(b->storage, capacity));
    if (!p) {
      // A failed realloc keeps the old block, so it is freed here and the buffer is left empty
      // with capacity 0.
      free(b->storage);
      b->storage = nullptr;
      b->capacity = 0;
      b->data_size = b->data_offset = b->free_offset = 0;
      errno = ENOMEM;
      PC_LOG_PERROR("malloc");
      return -1;
    }
    b->storage = p;
    b->capacity = capacity;
  }
  return static_cast<int64_t>(b->capacity);
}

void destroyMemBuffer(MemBuffer* b) {
  if (!b) return;
  free(b->storage);
  free(b);
}

size_t getMemBufferDataSize(const MemBuffer* b) { return b->data_size; }
size_t getMemBufferCapacity(const MemBuffer* b) { return b->capacity; }
// Counts the gap in front of the data too, which can be used only after getMemBufferFreePtr has
// moved the data down.
size_t getMemBufferFreeSize(const MemBuffer* b) { return b->capacity - b->data_size; }
uint8_t* getMemBufferDataPtr(MemBuffer* b) { return b->storage + b->data_offset; }

// Moves the data to the start so that all free space is in one piece. With capacity 100 and 30
// bytes at offset 50 only 20 bytes follow the data; after the move 70 do. An earlier data pointer
// is stale afterwards.
uint8_t* getMemBufferFreePtr(MemBuffer* b) {
  if (b->data_size && b->data_offset) {
    memmove(b->storage, b->storage + b->data_offset, b->data_size);
    b->data_offset = 0;
    b->free_offset = b->data_size;
  }
  return b->storage + b->free_offset;
}

int64_t decreaseMemBufferSize(MemBuffer* b, size_t n) {
  if (n > b->data_size) {
    PC_LOG_FAIL("Decrease size of MemBuffer is too large");
    return -1;
  }
  // Emptying the buffer resets both offsets, which regains the full capacity without moving bytes.
  if (n == b->data_size) {
    clearMemBuffer(b);
    return 0;
  }
  b->data_size -= n;
  b->data_offset += n;
  return static_cast<int64_t>(b->data_size);
}

// The limit is the space behind the data, not the free size, so getMemBufferFreePtr has to be
// called before bytes are stored and counted.
int64_t increaseMemBufferSize(MemBuffer* b, size_t n) {
  if (n > b->capacity - b->free_offset) {
    PC_LOG_FAIL("Increase size of MemBuffer is too large");
    return -1;
  }
  b->free_offset += n;
  b->data_size += n;
  return static_cast<int64_t>(b->data_size);
}

void clearMemBuffer(MemBuffer* b) {
  b->data_size = 0;
  b->data_offset = 0;
  b->free_offset = 0;
}

// Reads until the wanted amount is there or the input ends. The result is the total held,
// including older bytes, so 0 means that nothing is left to process. After a read error the new
// bytes are not counted.
int64_t fillMemBuffer(MemBuffer* b, size_t max_bytes, IStreamReadProc proc, void* obj) {
  size_t want = getMemBufferFreeSize(b);
  if (max_bytes < want) want = max_bytes;
  if (want == 0) return static_cast<int64_t>(b->data_size);
  uint8_t* p = getMemBufferFreePtr(b);
  size_t got = 0;
  while (got < want) {
    const int64_t r = proc(obj, p + got, want - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return increaseMemBufferSize(b, got);
}

// Returns the number of bytes still held. On an error nothing is removed, although part of the
// data may already have been written.
int64_t flushMemBuffer(MemBuffer* b, size_t max_bytes, OStreamWriteProc proc, void* obj) {
  size_t n = b->data_size < max_bytes ? b->data_size : max_bytes;
  if (n == 0) return static_cast<int64_t>(b->data_size);
  const uint8_t* p = getMemBufferDataPtr(b);
  size_t done = 0;
  while (done < n) {
    const int64_t r = proc(obj, p + done, n - done);
    if (r < 0) return -1;
    // A result of 0 would repeat the same call forever, so it counts as a failure.
    if (r == 0) {
      PC_LOG_FAIL("write proc returned 0");
      return -1;
    }
    // Clamped, so that a procedure reporting more than it was given can't push `done` past n.
    done += static_cast<size_t>(r) < n - done ? static_cast<size_t>(r) : n - done;
  }
  return decreaseMemBufferSize(b, n);
}

int64_t transmitThroughMemBuffer(MemBuffer* b, uint64_t count, IStreamReadProc rproc, void* robj,
                                 OStreamWriteProc wproc, void* wobj) {
  if (!rproc && !wproc) return static_cast<int64_t>(count);
  if (!rproc) {
    rproc = IZeroStreamRead;
    robj = nullptr;
  }
  if (!wproc) {
    wproc = ONullStreamWrite;
    wobj = nullptr;
  }
  // With no room each read would ask for 0 bytes and look like the end of the input.
  if (b->capacity == 0) {
    PC_LOG_FAIL("MemBuffer is not allocated");
    return -1;
  }
  clearMemBuffer(b);
  if (count == 0) return 0;
  const bool unlimited = count == UINT64_MAX;
  uint64_t left = count, total = 0;
  auto next = [&]() -> int64_t {
    const uint64_t want = left < b->capacity ? left : b->capacity;
    return rproc(robj, b->storage, want);
  };
  int64_t n = next();
  if (n < 0) {
    PC_LOG_FAIL("read");
    return -1;
  }
  for (;;) {
    // The write comes before the test for n == 0, so the end of the input is passed on as a
    // zero-byte call. With a capacity of 4 and a count of 10, full reads give 4, 4 and 2 and the
    // function returns without an end call; an input of only 6 bytes gives 4, 2 and 0, and the 0
    // is written.
    const int64_t w = wproc(wobj, b->storage, static_cast<uint64_t>(n));
    if (w < 0) {
      PC_LOG_FAIL("write");
      return -1;
    }
    if (w < n) {
      PC_LOG_FAIL("truncated write");
      return -1;
    }
    if (n == 0) return static_cast<int64_t>(total);
    total += static_cast<uint64_t>(n);
    // An unlimited count leaves `left` at UINT64_MAX, so only the end of the input or an error
    // stops the loop.
    if (!unlimited) left -= static_cast<uint64_t>(n);
    if (left == 0) return static_cast<int64_t>(total);
    n = next();
    if (n < 0) {
      PC_LOG_FAIL("read");
      return -1;
    }
  }
}

// --- Semaphore ---------------------------------------------------------------------------

int SemInit(Semaphore* sem, int count) {
  if (pthread_mutex_init(&sem->mutex, nullptr) != 0) {
    fputs("SemInit: pthread_mutex_init failed\n", stderr);
    return -1;
  }
  if (pthread_cond_init(&sem->cond, nullptr) != 0) {
    fputs("SemInit: pthread_cond_init failed\n", stderr);
    pthread_mutex_destroy(&sem->mutex);
    return -1;
  }
  sem->count = count;
  return 0;
}

void SemSpinWait(const int32_t* counter) {
  // Determined once, by the first caller, and then kept for the whole process.
  static const bool spin = spinWorthwhile();
  if (!spin) return;
  for (int i = 0; i < kSpinRounds; ++i) {
    if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) > 0) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Waits until the count is above 0 and takes one. The test is repeated after each wake-up because
// a release wakes all waiters and another may have been faster.
int SemAcquire(Semaphore* sem) {
  SemSpinWait(&sem->count);
  if (pthread_mutex_lock(&sem->mutex) != 0) {
    fputs("SemAcquire: pthread_mutex_lock failed\n", stderr);
    return -1;
  }
  // The counter changes only under the mutex, but SemSpinWait reads it without: its writes
  // are atomic so that the read is not a race.
  while (__atomic_load_n(&sem->count, __ATOMIC_RELAXED) <= 0) {
    if (pthread_cond_wait(&sem->cond, &sem->mutex) != 0) {
      fputs("SemAcquire: pthread_cond_wait failed\n", stderr);
      return -1;
    }
  }
  __atomic_fetch_sub(&sem->count, 1, __ATOMIC_RELAXED);
  if (pthread_mutex_unlock(&sem->mutex) != 0) {
    fputs("SemAcquire: pthread_mutex_unlock failed\n", stderr);
    return -1;
  }
  return 0;
}

int SemRelease(Semaphore* sem) {
  if (pthread_mutex_lock(&sem->mutex) != 0) {
    fputs("SemRelease: pthread_mutex_lock failed\n", stderr);
    return -1;
  }
  // Waiters sleep only while the count is 0 or less, so later releases (1 to 2) need no wake-up.
  // That requires a broadcast here: a signal would wake one thread, and a second release could
  // leave another asleep with the count above 0.
  if (__atomic_fetch_add(&sem->count, 1, __ATOMIC_RELEASE) == 0 &&
      pthread_cond_broadcast(&sem->cond) != 0) {
    fputs("SemRelease: pthread_cond_broadcast failed\n", stderr);
    pthread_mutex_unlock(&sem->mutex);
    return -1;
  }
  if (pthread_mutex_unlock(&sem->mutex) != 0) {
    fputs("SemRelease: pthread_mutex_unlock failed\n", stderr);
    return -1;
  }
  return 0;
}

int SemDestroy(Semaphore* sem) {
  if (pthread_mutex_destroy(&sem->mutex) == 0) pthread_cond_destroy(&sem->cond);
  return 0;
}

// --- SharedBuffer ------------------------------------------------------------------------

SharedBuffer* createSharedBuffer(size_t capacity) {
  if (capacity == 0) {
    PC_LOG_FAIL("capacity 0");
    return nullptr;
  }
  // Keeps the sum of struct and capacity from wrapping around to a small allocation.
  if (capacity > SIZE_MAX - sizeof(SharedBuffer)) {
    errno = ENOMEM;
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  void* mem = malloc(sizeof(SharedBuffer) + capacity);
  if (!mem) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  // The atomics need a constructor call, which malloc doesn't make; the empty parentheses also
  // zero the sizes, offsets and flags.
  SharedBuffer* b = new (mem) SharedBuffer();
  b->capacity = capacity;
  b->storage = reinterpret_cast<uint8_t*>(b + 1);
  if (SemInit(&b->read_sem, 0) != 0) {
    b->~SharedBuffer();
    free(mem);
    return nullptr;
  }
  if (SemInit(&b->write_sem, 0) != 0) {
    SemDestroy(&b->read_sem);
    b->~SharedBuffer();
    free(mem);
    return nullptr;
  }
  // Gives the producer the first turn; without this permit both sides would wait forever.
  if (SemRelease(&b->write_sem) != 0) {
    SemDestroy(&b->read_sem);
    SemDestroy(&b->write_sem);
    b->~SharedBuffer();
    free(mem);
    return nullptr;
  }
  return b;
}

void destroySharedBuffer(SharedBuffer* b) {
  if (!b) return;
  // Bytes that were never read only cause a warning; the memory is released all the same. Both
  // threads must have finished with the buffer.
  if (b->data_size) fputs("WARNING: SharedBufferDestroy called on a non empty buffer", stderr);
  SemDestroy(&b->read_sem);
  SemDestroy(&b->write_sem);
  b->~SharedBuffer();
  free(b);
}

int64_t SharedBufferWrite(void* buffer, const void* bytes, uint64_t count) {
  SharedBuffer* b = static_cast<SharedBuffer*>(buffer);
  if (count == 0) {
    // A repeated end call, or one after the consumer has closed, returns at once without taking a
    // turn.
    if (b->end || b->closed.load()) return 0;
    if (SemAcquire(&b->write_sem) != 0) return -1;
    // Checked again because the consumer may have closed while this side was waiting. The permit
    // is put back so that later calls don't block.
    if (b->closed.load()) {
      SemRelease(&b->write_sem);
      return 0;
    }
    b->end = 1;
    if (SemRelease(&b->read_sem) != 0) return -1;
    return 0;
  }
  if (b->end) {
    PC_LOG_FAIL("receiving extra bytes after EOF");
    return -1;
  }
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t left = count;
  while (left > 0) {
    if (b->closed.load()) return -1;
    if (SemAcquire(&b->write_sem) != 0) return -1;
    if (b->closed.load()) {
      SemRelease(&b->write_sem);  // every later write passes and fails too
      return -1;
    }
    // Takes as much as fits and hands over after each lot, full or not. Writing 10 bytes through a
    // capacity of 4 takes at least three turns.
    size_t n = b->capacity - b->data_size;
    if (n > left) n = static_cast<size_t>(left);
    size_t done = 0;
    // At most two rounds: with capacity 8, write_offset 6 and n = 5, two bytes go to offset 6 and
    // three to offset 0.
    while (done < n) {
      if (b->write_offset == b->capacity) b->write_offset = 0;
      size_t run = b->capacity - b->write_offset;
      if (run > n - done) run = n - done;
      memcpy(b->storage + b->write_offset, p + done, run);
      b->write_offset += run;
      done += run;
    }
    b->data_size += n;
    p += n;
    left -= n;
    if (SemRelease(&b->read_sem) != 0) return -1;
  }
  return static_cast<int64_t>(count);
}

int64_t SharedBufferRead(void* buffer, void* bytes, uint64_t count) {
  SharedBuffer* b = static_cast<SharedBuffer*>(buffer);
  if (count == 0) return 0;
  uint8_t* p = static_cast<uint8_t*>(bytes);
  uint64_t done = 0;
  while (done < count) {
    if (SemAcquire(&b->read_sem) != 0) return -1;
    size_t n = b->data_size;
    if (n > count - done) n = static_cast<size_t>(count - done);
    size_t got = 0;
    while (got < n) {
      if (b->read_offset == b->capacity) b->read_offset = 0;
      size_t run = b->capacity - b->read_offset;
      if (run > n - got) run = n - got;
      memcpy(p + done + got, b->storage + b->read_offset, run);
      b->read_offset += run;
      got += run;
    }
    if (b->read_offset == b->capacity) b->read_offset = 0;
    b->data_size -= n;
    done += n;
    // Once the stream has ended, the read permit is put back, so no later read waits. With 5 bytes
    // held, reads of 3 return 3, then 2, then 0, or -1 if the producer failed.
    if (b->end) {
      SemRelease(&b->read_sem);
      // A failed producer: the bytes it made are delivered first, then every read fails.
      if (b->failed.load() && done == 0) return -1;
      return static_cast<int64_t>(done);
    }
    if (SemRelease(&b->write_sem) != 0) return -1;
  }
  return static_cast<int64_t>(done);
}

void SharedBufferFail(SharedBuffer* b) {
  if (!b || b->end) return;
  // Takes the producer's turn first, so the flags never change while the reader is working.
  // `failed` is set before the permit is released, so the reader that wakes sees both.
  if (SemAcquire(&b->write_sem) != 0) return;
  b->failed.store(1);
  b->end = 1;
  SemRelease(&b->read_sem);
}

void SharedBufferClose(SharedBuffer* b) {
  if (!b) return;
  // The flag is set before the release, so a producer woken by the permit finds it and gives up.
  b->closed.store(1);
  SemRelease(&b->write_sem);
}

// --- BlobBuffer --------------------------------------------------------------------------

int BlobBufferStore(BlobBuffer* blobs, const void* bytes, uint32_t length, BlobRef* ref) {
  if (length == 0) return -1;
  // Added in 64 bits, because the sum of two 32-bit sizes can wrap; a store whose size would not
  // fit in 32 bits is refused.
  const uint64_t need = uint64_t(blobs->size) + length;
  if (need > UINT32_MAX) {
    errno = ENOMEM;
    PC_LOG_PERROR("malloc");
    return -1;
  }
  if (blobs->capacity < need) {
    // Capacities run 65536, 98304, 147456 and so on. The 64-bit `cap` can pass the 32-bit limit
    // without wrapping and is then cut to it, which still covers `need`.
    uint64_t cap = blobs->capacity;
    while (cap < need) cap = cap == 0 ? 65536 : cap + cap / 2;
    if (cap > UINT32_MAX) cap = UINT32_MAX;
    uint8_t* p = static_cast<uint8_t*>(realloc(blobs->storage, static_cast<size_t>(cap)));
    if (!p) {
      // All strings stored before are lost here, so refs handed out earlier must not be used any
      // more.
      free(blobs->storage);
      blobs->storage = nullptr;
      blobs->capacity = blobs->size = 0;
      PC_LOG_PERROR("malloc");
      return -1;
    }
    blobs->storage = p;
    blobs->capacity = static_cast<uint32_t>(cap);
  }
  memcpy(blobs->storage + blobs->size, bytes, length);
  // The ref holds an offset, not a pointer, because the next growth may move the storage.
  ref->offset = blobs->size;
  ref->length = length;
  blobs->size += length;
  return 0;
}

// Leaves a zeroed record, which can be filled again or freed a second time.
void BlobBufferFree(BlobBuffer* blobs) {
  free(blobs->storage);
  blobs->storage = nullptr;
  blobs->capacity = 0;
  blobs->size = 0;
}

int getDefaultNThreads(void) {
  int32_t n = 0;
  size_t len = sizeof n;
  if (orv_sysctlbyname("hw.logicalcpu", &n, &len, nullptr, 0) != 0 || len != sizeof n || n < 1) {
    // The call may succeed with an unusable size or value and leave errno at 0; EINVAL then gives
    // the message a reason. The fallback of 1 is a usable thread count, not an error code.
    if (errno == 0) errno = EINVAL;
    PC_LOG_PERROR("sysctlbyname");
    return 1;
  }
  return n;
}

}  // extern "C"
