// Digests of a worker's regular files from one read (see dir_digests.h).
#include "update/archive/dir_digests.h"

#include <errno.h>
#include <unistd.h>

#include <new>

namespace {

// Segments a slot can describe: a slot of tiny files ends here rather than at its size.
constexpr size_t kSegmentsPerSlot = 2048;
// A file starts in a fresh slot when less than this is left of the current one and the file
// does not fit: reading it in slivers would cost more calls than the room is worth.
constexpr size_t kMinRoom = 65536;

}  // namespace

DigestFeed::~DigestFeed() {
  finish();
  stopHelpers();
  for (auto& h : hashers_) orv_digest_free(&h.ctx);
}

bool DigestFeed::init(bool cks, bool sha1, bool sha256, bool helpers) {
  try {
    for (const orv_digest_kind k : {ORV_DIGEST_SHA1, ORV_DIGEST_SHA256}) {
      if (!(k == ORV_DIGEST_SHA1 ? sha1 : sha256)) continue;
      hashers_.emplace_back();
      hashers_.back().sha = true;
      hashers_.back().kind = k;
    }
    const bool shas = !hashers_.empty();
    if (cks) {
      if (hashers_.empty()) hashers_.emplace_back();
      hashers_.front().cks = true;
    }
    const size_t count = helpers && shas ? kDigestHelperSlots : 1;
    storage_.reset(new (std::nothrow) uint8_t[count * kDigestSlotSize]);
    if (!storage_) return false;
    slots_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      slots_[i].data = storage_.get() + i * kDigestSlotSize;
      slots_[i].segments.reserve(kSegmentsPerSlot);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (slots_.size() > 1) {
    threaded_ = true;
    for (auto& h : hashers_) {
      try {
        h.thread = std::thread(&DigestFeed::helperLoop, this, &h);
      } catch (...) {
        // Hashing on the feeding thread gives the same digests.
        stopHelpers();
        threaded_ = false;
        break;
      }
    }
  }
  return true;
}

void DigestFeed::stopHelpers() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& h : hashers_)
    if (h.thread.joinable()) h.thread.join();
}

uint64_t DigestFeed::doneByAll() const {
  uint64_t d = produced_;
  for (const auto& h : hashers_)
    if (h.done < d) d = h.done;
  return d;
}

DigestFeed::Slot* DigestFeed::acquire() {
  const size_t count = threaded_ ? slots_.size() : 1;
  Slot& s = slots_[produced_ % count];
  if (!acquired_) {
    if (threaded_) {
      std::unique_lock<std::mutex> lk(mutex_);
      freed_.wait(lk, [&] { return produced_ - doneByAll() < count; });
    }
    s.used = 0;
    s.segments.clear();
    acquired_ = true;
  }
  return &s;
}

void DigestFeed::publish() {
  if (!acquired_) return;
  acquired_ = false;
  if (!threaded_) {
    const Slot& s = slots_[0];
    for (auto& h : hashers_) hash(h, s);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mutex_);
    ++produced_;
  }
  work_.notify_all();
}

void DigestFeed::hash(Hasher& h, const Slot& s) {
  for (const Segment& g : s.segments) {
    const uint8_t* bytes = s.data + g.offset;
    if (h.sha) {
      if (g.flags & kFirst) orv_digest_init(&h.ctx, h.kind);
      orv_digest_update(&h.ctx, bytes, g.length);
      if (g.flags & kLast)
        orv_digest_final(&h.ctx, h.kind == ORV_DIGEST_SHA1 ? g.target.sha1 : g.target.sha256);
    }
    if (h.cks) {
      if (g.flags & kFirst) CKSUM_Init(&h.ck);
      if (g.length) CKSUM_Update(&h.ck, bytes, g.length);
      if (g.flags & kLast) CKSUM_Final(reinterpret_cast<uint8_t*>(g.target.cks), &h.ck);
    }
  }
}

void DigestFeed::helperLoop(Hasher* h) {
  const size_t count = slots_.size();
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    work_.wait(lk, [&] { return stop_ || h->done < produced_; });
    if (h->done == produced_) return;
    const Slot& s = slots_[h->done % count];
    lk.unlock();
    hash(*h, s);
    lk.lock();
    ++h->done;
    freed_.notify_all();
  }
}

int DigestFeed::feed(int fd, uint64_t sizeHint, const DigestTarget& target) {
  Slot* s = acquire();
  {
    const size_t room = kDigestSlotSize - s->used;
    if (s->segments.size() + 2 > kSegmentsPerSlot || (room < kMinRoom && room <= sizeHint)) {
      publish();
      s = acquire();
    }
  }
  uint8_t first = kFirst;
  int result = 0;
  int err = 0;
  for (;;) {
    const size_t room = kDigestSlotSize - s->used;
    const ssize_t n = read(fd, s->data + s->used, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      result = -1;
      break;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    s->segments.push_back(
        {target, static_cast<uint32_t>(s->used), static_cast<uint32_t>(got), first});
    first = 0;
    s->used += got;
    // A regular file reads short only at its end: no further call to find it.
    if (got < room) break;
    publish();
    s = acquire();
  }
  // The closing segment carries no bytes; the room for it was kept above.
  s->segments.push_back(
      {target, static_cast<uint32_t>(s->used), 0, static_cast<uint8_t>(first | kLast)});
  if (result != 0) errno = err;
  return result;
}

void DigestFeed::finish() {
  publish();
  if (threaded_) {
    std::unique_lock<std::mutex> lk(mutex_);
    freed_.wait(lk, [&] { return doneByAll() == produced_; });
  }
}
