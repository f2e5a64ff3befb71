// Helpers shared by the space manager's source files: lock guards, atomic loads of the
// counters read outside the lock, and the chunk walk that gets a chunk's CAB, CIB and
// bitmap through the environment, copying each to a new internal-pool block the first time a
// transaction changes it.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "container/space/manager/spaceman.h"

class sm_guard {
 public:
  explicit sm_guard(pthread_mutex_t* m) : m_(m) { lock(); }
  ~sm_guard() {
    if (held_) pthread_mutex_unlock(m_);
  }
  void lock() {
    pthread_mutex_lock(m_);
    held_ = true;
  }
  void unlock() {
    held_ = false;
    pthread_mutex_unlock(m_);
  }
  sm_guard(const sm_guard&) = delete;
  sm_guard& operator=(const sm_guard&) = delete;

 private:
  pthread_mutex_t* m_;
  bool held_ = false;
};

inline uint64_t sm_load(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

inline uint64_t sm_min(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The blocked-out range of the container: [*first, *end), empty when none.
void sm_blocked_out(spaceman_t* sm, uint64_t* first, uint64_t* end);

// Takes count blocks from the container's reservation and, with fs, from the file system's;
// one that holds less is logged and set to zero. The caller holds sm_lock.
void sm_unreserve_locked(spaceman_t* sm, spaceman_fs* fs, uint64_t count);

// A walk over the chunks of one device. Objects stay held until the walk moves to another
// CAB / CIB / chunk or ends.
struct sm_chunk_walk {
  spaceman_t* sm;
  uint32_t dev;
  bool change;
  uint64_t xid;
  sm_ref cab{}, cib{}, bm{};
  int64_t cab_idx = -1, cib_idx = -1, bm_chunk = -1;
  uint64_t chunk = 0;
  chunk_info* ci = nullptr;
  sm_chunk_walk(spaceman_t* s, uint32_t d, bool ch, uint64_t x)
      : sm(s), dev(d), change(ch), xid(x) {}
  ~sm_chunk_walk() { done(); }
  // Makes `chunk`'s CIB entry current (ci). With change, the CAB and CIB are taken for change
  // and copied to new internal-pool blocks when they were written in another transaction.
  int enter(uint64_t chunk);
  // The bitmap of the current chunk: with change, copied or (create) made when the chunk has
  // none or it was written in another transaction; without change, read when it exists.
  // *out is the bitmap words, or NULL when the chunk has none (read only).
  int bitmap(bool create, uint64_t** out);
  void release_bitmap();
  void done();
  chunk_info_block* cib_buf() { return static_cast<chunk_info_block*>(cib.buf); }
  cib_addr_block* cab_buf() { return static_cast<cib_addr_block*>(cab.buf); }
};
