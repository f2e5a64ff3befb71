// Archive search (see archive_search.h).
#include "update/archive/archive_search.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/plist/yk_string.h"
#include "update/archive/archive_read.h"
#include "update/archive/kez.h"
#include "update/archive/sem_stack.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_log.h"

namespace {

// Each thread's buffer starts with 16 MiB reserved. Clearing a vector keeps its capacity, so
// entries up to that size cause no reallocation.
constexpr size_t kInitialCapacity = 16777216;

struct SearchState;

// One search thread and the entry it holds. There is no lock on header, headerSize and buffer: the
// reader side owns them from popping the number off idle until SemRelease, and the thread owns
// them from SemAcquire until it pushes its number again.
struct SearchThread {
  std::thread thread;
  int number = 0;
  SearchState* st = nullptr;
  Semaphore sem;
  bool semReady = false;
  KEZHeader header;
  // Splits buffer into the raw header before it and the payload after it, which is what match
  // offsets are counted from.
  size_t headerSize = 0;
  std::vector<uint8_t> buffer;  // size() is the bytes held
};

// Shared by the reader callbacks and the search threads. ok is atomic because both sides clear it;
// current is touched by the callbacks only and is -1 while no thread is being filled.
struct SearchState {
  ParallelArchiveSearchParams p;
  std::atomic<bool> ok{true};
  SemStack idle;
  int current = -1;
  std::vector<SearchThread> threads;
};

// Changes the ASCII letters A to Z only, whatever the locale, so the bytes of multibyte UTF-8
// characters stay as they are.
uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

int appendPayload(SearchThread* t, const void* bytes, uint64_t size) {
  // Testing size alone first keeps the sum in the second test from wrapping around.
  if (size >= (uint64_t{1} << 32) || t->buffer.size() + size >= (uint64_t{1} << 32)) {
    PC_LOG_FAIL("nbyte out of range");
    return -1;
  }
  try {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    t->buffer.insert(t->buffer.end(), b, b + size);
  } catch (const std::bad_alloc&) {
    PC_LOG_FAIL("reallocf");
    return -1;
  }
  return 0;
}

// Patterns are converted before the first push to idle, so no entry can be handed to a thread that
// is not ready to match it.
void searchThreadMain(SearchThread* t) {
  SearchState* st = t->st;
  std::vector<std::string> patterns;
  const YkIndex n = st->p.patterns ? YkArrayGetCount(st->p.patterns) : 0;
  for (YkIndex i = 0; i < n; ++i) {
    const void* v = YkArrayGetValueAtIndex(st->p.patterns, i);
    if (!v) {
      PC_LOG_FAIL("YkArrayGetValueAtIndex(%d) returned 0", static_cast<int>(i));
      continue;
    }
    const char* c = YkStringGetCStringPtr(static_cast<YkStringRef>(v), kYkStringEncodingUTF8);
    if (!c) {
      PC_LOG_FAIL("YkStringGetCStringPtr returned 0");
      continue;
    }
    std::string s = c;
    if (st->p.ignoreCase)
      for (char& ch : s) ch = static_cast<char>(lower(static_cast<uint8_t>(ch)));
    patterns.push_back(std::move(s));
  }
  for (;;) {
    // The push offers this thread to the reader. The reader may fill the buffer and release before
    // the thread gets to SemAcquire; the semaphore's count keeps that signal.
    if (SemStackPush(&st->idle, t->number) != 0 || SemAcquire(&t->sem) != 0) {
      st->ok = false;
      return;
    }
    // An empty buffer is the stop signal, so an entry without bytes must not be handed over this
    // way.
    if (t->buffer.empty()) return;
    uint8_t* b = t->buffer.data();
    const size_t size = t->buffer.size();
    if (st->p.ignoreCase)
      for (size_t i = 0; i < size; ++i) b[i] = lower(b[i]);
    const size_t ctx = st->p.contextSize;
    for (const std::string& pat : patterns) {
      if (pat.size() <= 1 || pat.size() > size) continue;
      const uint8_t* first = b;
      const uint8_t* end = b + size;
      while (first + pat.size() <= end) {
        const void* hit = memmem(first, static_cast<size_t>(end - first), pat.data(), pat.size());
        if (!hit) break;
        const uint8_t* m = static_cast<const uint8_t*>(hit);
        const size_t pos = static_cast<size_t>(m - b);
        if (st->p.matchProc) {
          ParallelArchiveSearchMatch match;
          match.path = t->header.path;
          // With a 112-byte header, a hit at position 120 gives offset 8 and one at position 100
          // gives -1, even if it runs on into the payload.
          match.offset = pos < t->headerSize ? -1 : static_cast<int64_t>(pos - t->headerSize);
          match.matchBegin = m;
          match.matchEnd = m + pat.size();
          // Distances are compared before a pointer is formed, so the context stays inside the
          // buffer. With contextSize 16 and a hit at position 5, it begins at the buffer's start.
          match.contextBegin = pos > ctx ? m - ctx : b;
          match.contextEnd =
              static_cast<size_t>(end - match.matchEnd) > ctx ? match.matchEnd + ctx : end;
          // The match points into this thread's header and buffer, which the next entry
          // overwrites, so matchProc must copy what it wants to keep.
          st->p.matchProc(st->p.matchArg, &match);
        }
        // Moving on by one byte, not by the pattern's length, finds overlapping hits: "aa" in
        // "aaa" matches at 0 and 1.
        first = m + 1;
      }
    }
  }
}

int searchBeginProc(void* arg, const KEZHeader* h, const KEZHeaderField*, uint32_t,
                    const uint8_t* raw, uint64_t rawSize) {
  SearchState* st = static_cast<SearchState*>(arg);
  int n;
  if (SemStackPop(&st->idle, &n) != 0) {
    st->ok = false;
    // With current at -1 the payload and end callbacks pass over the rest of this entry.
    st->current = -1;
    return -1;
  }
  SearchThread* t = &st->threads[static_cast<size_t>(n)];
  st->current = n;
  t->header = *h;
  t->buffer.clear();
  // Set apart from the append, so it is the full header length even if the append fails.
  t->headerSize = static_cast<size_t>(rawSize);
  if (appendPayload(t, raw, rawSize) != 0) st->ok = false;
  return 0;
}

int searchPayloadProc(void* arg, const void* bytes, uint64_t size) {
  SearchState* st = static_cast<SearchState*>(arg);
  if (st->current < 0) return 0;
  if (appendPayload(&st->threads[static_cast<size_t>(st->current)], bytes, size) != 0)
    st->ok = false;
  return 0;
}

int searchEndProc(void* arg) {
  SearchState* st = static_cast<SearchState*>(arg);
  if (st->current < 0) return 0;
  SearchThread* t = &st->threads[static_cast<size_t>(st->current)];
  // The log line has to come before SemRelease, because after that the thread owns these fields
  // and may already be changing them.
  if (st->p.verbosity >= 2)
    fprintf(stderr, "Thread %d processing '%s', size=%zu, header=%zu, capacity=%zu\n", t->number,
            t->header.path, t->buffer.size(), t->headerSize, t->buffer.capacity());
  st->current = -1;
  if (t->buffer.empty()) {
    // Nothing to search (an entry of no bytes): the thread goes back to the idle stack.
    if (SemStackPush(&st->idle, t->number) != 0) st->ok = false;
    return 0;
  }
  if (SemRelease(&t->sem) != 0) st->ok = false;
  return 0;
}

}  // namespace

// The state lives on this stack frame and the threads point into it, so they are joined before the
// function returns.
extern "C" int ParallelArchiveSearch(const ParallelArchiveSearchParams* p) {
  if (!p || p->nSearchThreads < 1) return -1;
  SearchState st;
  st.p = *p;
  const int n = p->nSearchThreads;
  if (SemStackInit(&st.idle, n) != 0) return -1;
  try {
    // The vector gets its final size here and is not resized later, since each running thread
    // keeps a pointer to its element.
    st.threads = std::vector<SearchThread>(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    PC_LOG_FAIL("calloc");
    SemStackDestroy(&st.idle);
    return -1;
  }
  int started = 0;
  for (int i = 0; i < n; ++i) {
    SearchThread& t = st.threads[static_cast<size_t>(i)];
    t.number = i;
    t.st = &st;
    if (SemInit(&t.sem, 0) != 0) {
      st.ok = false;
      break;
    }
    // Records which semaphores exist, so that cleanup after a partial start destroys only those.
    t.semReady = true;
    // Covers both a failed reservation and a thread that cannot be started; such an element stays
    // unjoinable and is not counted in started.
    try {
      t.buffer.reserve(kInitialCapacity);
      t.thread = std::thread(searchThreadMain, &t);
    } catch (...) {
      PC_LOG_FAIL("malloc");
      st.ok = false;
      break;
    }
    ++started;
  }
  if (started == n) {
    ParallelArchiveReadParams rp;
    // The callbacks left null include paddingProc, so alignment bytes do not enter the buffers.
    memset(&rp, 0, sizeof rp);
    rp.nThreads = p->nThreads;
    rp.readProc = p->readProc;
    rp.readArg = p->readArg;
    rp.beginProc = searchBeginProc;
    rp.payloadProc = searchPayloadProc;
    rp.endProc = searchEndProc;
    rp.procArg = &st;
    if (ParallelArchiveRead(&rp) != 0) {
      PC_LOG_FAIL("Search failed");
      st.ok = false;
    }
  }
  // Each running thread takes one stop signal once it is idle.
  for (int i = 0; i < started; ++i) {
    // The pop yields whichever thread is idle, not thread i. A thread pushes itself only after
    // finishing its entry, so clearing its buffer here loses no work.
    int w;
    if (SemStackPop(&st.idle, &w) != 0) {
      st.ok = false;
      break;
    }
    SearchThread& t = st.threads[static_cast<size_t>(w)];
    t.buffer.clear();
    SemRelease(&t.sem);
  }
  for (auto& t : st.threads) {
    if (t.thread.joinable()) t.thread.join();
    if (t.semReady) SemDestroy(&t.sem);
  }
  // Destroyed after the joins, because the threads push to this stack.
  SemStackDestroy(&st.idle);
  return st.ok ? 0 : -1;
}
