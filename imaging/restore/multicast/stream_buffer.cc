/*
 * Keeps a sliding window of a repeating stream in a ring and serves blocking reads from it.
 * Incoming packets go through StoreLocked(), which places them relative to the head end E_ and its
 * ring position HR_, while table_ records which stream ranges the ring really holds. Read() copies
 * what table_ lists, then waits for Wake() or a short timeout, or gives up on data that has gone
 * by. rw_ guards the window, wait_mu_ the wake generation and refused_mu_ the loss count;
 * refused_mu_ may be taken while rw_ is held. Setup() must succeed before data can be stored or
 * read.
 */
#include "imaging/restore/multicast/stream_buffer.h"

#include <string.h>

#include <chrono>
#include <new>

#include "imaging/restore/context.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/multicast/packets.h"
#include "platform/base/errors.h"

namespace orv::blockcast::mcast {

StreamBuffer& TheStreamBuffer() {
  static StreamBuffer b;
  return b;
}

int StreamBuffer::Setup(uint64_t image_size, uint32_t payload_size, uint64_t buffer_bytes) {
  std::unique_lock<std::shared_mutex> l(rw_);
  if (payload_size == 0) return ORV_EINVAL;
  payload_ = payload_size;
  // Rounds up to whole payloads: 1000 bytes at a payload of 300 make a stream of 1200. C_ below is
  // a multiple of the payload as well.
  L_ = (image_size + payload_size - 1) / payload_size * payload_size;
  uint64_t packets = buffer_bytes ? buffer_bytes / payload_size : kDefaultStreamBufferPackets;
  if (packets == 0) packets = 1;
  C_ = std::min<uint64_t>(L_, packets * payload_size);
  if (C_ > kMaxStreamBufferBytes) return ORV_ENOMEM;
  W_ = std::max<uint64_t>(C_, kMinStaleDistance);
  // Until SetRepairReach() narrows it, a hole counts as lost once it lies half the ring behind the
  // head.
  reach_ = std::max<uint64_t>(1, C_ / 2);
  try {
    ring_.assign(C_, 0);
  } catch (const std::bad_alloc&) {
    return ORV_ENOMEM;
  }
  table_.clear();
  E_ = HR_ = 0;
  empty_ = true;
  stale_check_ = false;
  high_water_ = 0;
  error_ = 0;
  {
    std::lock_guard<std::mutex> g(refused_mu_);
    refused_.clear();
    refused_bytes_ = 0;
  }
  return 0;
}

uint64_t StreamBuffer::Behind(uint64_t p) const {
  uint64_t e = E_ % L_;
  return (e + L_ - p % L_) % L_;
}

// An entry that straddles a border is cut, not dropped: erasing [300, 500) from [0, 1000) leaves
// [0, 300) and [500, 1000). The first step handles an entry starting at or before a, the loop
// those starting later.
void StreamBuffer::EraseStream(uint64_t a, uint64_t b) {
  if (a >= b) return;
  auto it = table_.upper_bound(a);
  if (it != table_.begin()) {
    auto prev = std::prev(it);
    if (prev->second > a) {
      uint64_t s = prev->first, e = prev->second;
      table_.erase(prev);
      if (s < a) table_[s] = a;
      if (e > b) table_[b] = e;
    }
  }
  it = table_.lower_bound(a);
  while (it != table_.end() && it->first < b) {
    uint64_t e = it->second;
    it = table_.erase(it);
    if (e > b) {
      table_[b] = e;
      break;
    }
  }
}

// Ranges that overlap or merely touch become one entry: [0, 100) and [100, 200) give [0, 200).
// HasLocked() depends on this, as it looks at a single entry only.
void StreamBuffer::Insert(uint64_t a, uint64_t b) {
  if (a >= b) return;
  auto it = table_.upper_bound(a);
  if (it != table_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= a) {
      a = prev->first;
      b = std::max(b, prev->second);
      table_.erase(prev);
    }
  }
  it = table_.lower_bound(a);
  while (it != table_.end() && it->first <= b) {
    b = std::max(b, it->second);
    it = table_.erase(it);
  }
  table_[a] = b;
}

// Counts back from the head's ring position. With C_ = 400, HR_ = 100 and E_ = 300, offset 250 is
// 50 behind and lies at (100 + 400 - 50) % 400 = 50. The result means something only for offsets
// inside the window.
uint64_t StreamBuffer::PosOf(uint64_t p) const {
  uint64_t b = Behind(p);
  if (b == 0) b = L_;  // a full stream behind (only when the ring holds the whole stream)
  return (HR_ + C_ - b % C_) % C_;
}

void StreamBuffer::WriteRing(uint64_t offset, const uint8_t* data, uint64_t length) {
  uint64_t pos = PosOf(offset);
  // The range may run over the ring's end; since it is never longer than C_, two copies cover it.
  uint64_t first = std::min(length, C_ - pos);
  memcpy(ring_.data() + pos, data, first);
  if (length > first) memcpy(ring_.data(), data + first, length - first);
}

void StreamBuffer::CopyRing(uint64_t offset, uint8_t* out, uint64_t length) const {
  uint64_t pos = PosOf(offset);
  uint64_t first = std::min(length, C_ - pos);
  memcpy(out, ring_.data() + pos, first);
  if (length > first) memcpy(out + first, ring_.data(), length - first);
}

int StreamBuffer::StoreLocked(uint64_t o, const uint8_t* data, uint64_t n) {
  if (n > C_) return ORV_ENOMEM;
  if (n == 0 || L_ == 0) return 0;
  o %= L_;
  // A range is cut at the stream end instead of wrapping, so no entry in table_ crosses L_.
  if (o + n > L_) n = L_ - o;
  // Drops the whole window and starts a new one with this range at ring position 0. HR_ becomes 0
  // again when the range fills the ring.
  auto fresh = [&] {
    table_.clear();
    memcpy(ring_.data(), data, n);
    HR_ = n % C_;
    E_ = o + n;
    empty_ = false;
    table_[o] = o + n;
  };
  if (empty_) {
    fresh();
    return 0;
  }
  // Only the new bytes of a range that reaches past the head end.
  if (o < E_ && o + n > E_) {
    data += E_ - o;
    n = o + n - E_;
    o = E_;
  }
  uint64_t e = E_ % L_;
  uint64_t ahead_start = (o + L_ - e) % L_;
  uint64_t behind_start = Behind(o);
  if (behind_start == 0) behind_start = L_;
  // Has to win over inside: when the ring holds the whole stream (C_ = L_ = 1000) and E_ = 300, a
  // range at 300 is also 1000 bytes behind, yet it must move the head on.
  bool linear_ahead = o >= E_ && o + n - E_ < C_;
  bool inside = !linear_ahead && behind_start >= n && behind_start <= C_;
  // The last test also lets the head pass the stream end: with L_ = 1000, C_ = 400 and E_ = 950, a
  // range of 100 at offset 50 gives 100 + 100 = 200 < 400 and moves the window.
  if (!linear_ahead && !inside && !(ahead_start + n < C_)) {
    fresh();
    return 0;
  }
  if (inside) {
    WriteRing(o, data, n);
    Insert(o, o + n);
    return 0;
  }
  // The window moves ahead by d: what lies more than C bytes behind the new head goes.
  uint64_t d = ahead_start + n;
  // With L_ = 1000, C_ = 400 and E_ = 300, the window begins at 900. Moving on by d = 150 forgets
  // [900, 1050), which is [900, 1000) and [0, 50).
  uint64_t drop_from = (e + L_ - C_ % L_) % L_;  // E - C (mod L)
  uint64_t drop_len = std::min(d, C_);
  uint64_t a = drop_from, b = drop_from + drop_len;
  if (b <= L_) {
    EraseStream(a, b);
  } else {
    EraseStream(a, L_);
    EraseStream(0, b - L_);
  }
  // The head must move before WriteRing(), because PosOf() measures from HR_ and E_. Bytes skipped
  // between the old head and o stay out of table_, so they read as a hole.
  HR_ = (HR_ + d) % C_;
  E_ = o + n;
  WriteRing(o, data, n);
  Insert(o, o + n);
  return 0;
}

int StreamBuffer::Store(uint64_t offset, const uint8_t* data, uint64_t length) {
  std::unique_lock<std::shared_mutex> l(rw_);
  return StoreLocked(offset, data, length);
}

bool StreamBuffer::HasLocked(uint64_t offset, uint64_t length) const {
  auto it = table_.upper_bound(offset);
  if (it == table_.begin()) return false;
  --it;
  return it->first <= offset && offset + length <= it->second;
}

bool StreamBuffer::Has(uint64_t offset, uint64_t length) {
  std::shared_lock<std::shared_mutex> l(rw_);
  return HasLocked(offset, length);
}

int StreamBuffer::ApplyParityRepair(const StreamEntry* entries, size_t count, bool wake,
                                    bool blocking, uint64_t* rebuilt) {
  std::unique_lock<std::shared_mutex> l(rw_, std::defer_lock);
  if (blocking)
    l.lock();
  else if (!l.try_lock())
    return ORV_EBUSY;
  int rc = 0;
  std::vector<uint8_t> acc, member;
  for (size_t i = 0; i < count && rc == 0; ++i) {
    const StreamEntry& en = entries[i];
    if (!en.parity) {
      rc = StoreLocked(en.offset, en.payload, en.length);
      continue;
    }
    if (en.members == 0 || en.stride == 0) continue;
    uint64_t step = uint64_t(en.stride) * en.length;
    // Distance from the first member's start to the last one's end: 4 members at stride 3 and
    // length 100 start at 0, 300, 600 and 900 and span (3 * 3 + 1) * 100 = 1000 bytes.
    uint64_t span = (uint64_t(en.members - 1) * en.stride + 1) * en.length;
    if (HasLocked(en.offset, span)) continue;
    int64_t missing = -1;
    bool two = false;
    for (uint32_t k = 0; k < en.members; ++k) {
      uint64_t m = en.offset + k * step;
      if (!HasLocked(m, en.length)) {
        if (missing >= 0) {
          two = true;
          break;
        }
        missing = int64_t(m);
      }
    }
    // Parity can restore exactly one member. With two gone nothing can be solved, and with none
    // gone there is nothing to do.
    if (two || missing < 0) continue;
    // Starts from the parity and folds in the members still held; what remains is the lost one.
    acc.assign(en.payload, en.payload + en.length);
    member.resize(en.length);
    for (uint32_t k = 0; k < en.members; ++k) {
      uint64_t m = en.offset + k * step;
      if (int64_t(m) == missing) continue;
      CopyRing(m, member.data(), en.length);
      ComputeParity(acc.data(), member.data(), en.length);
    }
    if (g_debug) {
      if (g_puppet_strings)
        PrintStatusLine("XVDG\tforward error correction at %llu", (unsigned long long)missing);
      else
        printf("Applying FEC fix\n");
    }
    if (rebuilt) ++*rebuilt;
    rc = StoreLocked(uint64_t(missing), acc.data(), en.length);
  }
  // Released before waking, so that the readers can take the shared lock at once.
  l.unlock();
  if (wake) Wake();
  return rc;
}

uint64_t StreamBuffer::OldestLocked() const {
  if (table_.empty()) return 0;
  // The entry after the one holding the head, or the first one.
  uint64_t e = E_ % L_;
  // Finds the first entry at or after the head, which is left from the pass before. With E_ = 300
  // and entries [100, 300) and [900, 1000), the oldest byte is 900.
  auto it = table_.upper_bound(e == 0 ? L_ - 1 : e - 1);
  if (it == table_.end()) it = table_.begin();
  return it->first;
}

namespace {

void ReportRefused(uint64_t length, uint64_t offset, uint64_t stream_at) {
  if (g_puppet_strings)
    PrintStatusLine("XDBG\tfailed request for %lu bytes at position %llu", (unsigned long)length,
                    (unsigned long long)offset);
  else
    printf("\nCould not get data at position %llu (stream at %llu).  Returning EAGAIN\n",
           (unsigned long long)offset, (unsigned long long)stream_at);
}

}  // namespace

int StreamBuffer::Read(void* destination, uint64_t offset, uint64_t length, Holes* holes) {
  uint8_t* out = static_cast<uint8_t*>(destination);
  {
    std::unique_lock<std::shared_mutex> l(rw_);
    if (offset + length > high_water_) high_water_ = offset + length;
  }
  uint64_t cur = offset, end = offset + length;
  // Marks [cur, up to) missing (skipping reads) and moves on.
  auto give_up = [&](uint64_t up_to) {
    // Moves on by at least one byte, so the loop cannot stall, and joins a hole to the one right
    // before it. The destination bytes of a hole are left unwritten.
    up_to = std::max(std::min(up_to, end), cur + 1);
    if (!holes->empty() && holes->back().second == cur)
      holes->back().second = up_to;
    else
      holes->push_back({cur, up_to});
    cur = up_to;
  };
  while (cur < end) {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> w(wait_mu_);
      // Taken before the lookup: a Wake() that comes between the lookup and the wait changes
      // generation_, so the wait ends at once instead of missing it.
      gen = generation_;
    }
    {
      std::shared_lock<std::shared_mutex> l(rw_);
      if (error_) return error_;
      if (L_ == 0) return ORV_EINVAL;
      bool progressed = false;
      while (cur < end) {
        uint64_t p = cur % L_;
        auto it = table_.upper_bound(p);
        if (it != table_.begin()) {
          auto held = std::prev(it);
          if (p < held->second) {
            uint64_t n = std::min(end - cur, held->second - p);
            CopyRing(p, out + (cur - offset), n);
            cur += n;
            progressed = true;
            continue;
          }
        }
        // Nothing at cur. With the stale check on, a hole the head passed by farther than
        // parity can still reach will not fill in this pass: a plain read is refused, a
        // skipping read gives it up and goes on with what follows it.
        if (!stale_check_ || empty_) break;
        uint64_t head = E_ % L_ ? E_ % L_ : L_;
        // With the head at 900 and a reach of 200, a hole at 600 is 300 behind and given up, while
        // one at 750 is still waited for.
        if (p >= head || head - p < reach_) break;
        if (!holes) {
          if (g_debug) ReportRefused(length, offset, p);
          NoteRefusedLocked(offset, end);
          return ORV_EAGAIN;
        }
        uint64_t next = it == table_.end() ? L_ : it->first;
        give_up(cur + (std::min(next, head) - p));
        progressed = true;
      }
      if (cur >= end) return 0;
      if (!progressed && stale_check_ && !table_.empty()) {
        uint64_t oldest = OldestLocked();
        // Distance forward from the oldest byte to the wanted one, over the stream end if need be:
        // in a stream of 1000 MiB with the oldest byte at 500 MiB, a read at 490 MiB is 990 MiB
        // ahead.
        uint64_t ahead = (cur % L_ + L_ - oldest) % L_;
        if (ahead >= W_) {
          if (g_debug) ReportRefused(length, offset, oldest);
          if (!holes) {
            NoteRefusedLocked(offset, end);
            return ORV_EAGAIN;
          }
          // It passed by: missing up to the next buffered data.
          uint64_t p = cur % L_;
          auto it = table_.upper_bound(p);
          give_up(cur + ((it == table_.end() ? L_ : it->first) - p));
          progressed = true;
        }
      }
      if (progressed) continue;
    }
    std::unique_lock<std::mutex> w(wait_mu_);
    // Store() does not wake anyone, so the timeout bounds how long its data can go unnoticed.
    wait_cv_.wait_for(w, std::chrono::milliseconds(100), [&] { return generation_ != gen; });
  }
  return 0;
}

// Walks the gaps between entries: with [100, 200) and [300, 400) held and the head at 400, a
// refused read of [50, 350) adds [50, 100) and [200, 300), 150 bytes. Readers share rw_, hence the
// separate lock for the refused set.
void StreamBuffer::NoteRefusedLocked(uint64_t offset, uint64_t end) {
  if (L_ == 0 || offset >= L_) return;
  const uint64_t head = E_ % L_ ? E_ % L_ : L_;
  end = std::min({end, L_, head});
  std::lock_guard<std::mutex> g(refused_mu_);
  auto add = [&](uint64_t a, uint64_t b) {
    // Merges [a, b) into the refused set; bytes counted before are not counted again.
    auto it = refused_.upper_bound(a);
    if (it != refused_.begin() && std::prev(it)->second >= a) --it;
    uint64_t lo = a, hi = b, overlap = 0;
    while (it != refused_.end() && it->first <= hi) {
      const uint64_t x = std::max(a, it->first), y = std::min(b, it->second);
      // Only the new part is counted: adding [150, 250) to [100, 200) overlaps by 50, so the total
      // grows by 50.
      if (y > x) overlap += y - x;
      lo = std::min(lo, it->first);
      hi = std::max(hi, it->second);
      it = refused_.erase(it);
    }
    refused_[lo] = hi;
    refused_bytes_ += (b - a) - overlap;
  };
  uint64_t cur = offset;
  auto it = table_.upper_bound(cur);
  if (it != table_.begin() && std::prev(it)->second > cur) cur = std::prev(it)->second;
  while (cur < end) {
    const uint64_t next = it == table_.end() ? end : std::min(end, it->first);
    if (next > cur) add(cur, next);
    if (it == table_.end()) break;
    cur = std::max(cur, it->second);
    ++it;
  }
}

uint64_t StreamBuffer::RefusedBytes() {
  std::lock_guard<std::mutex> g(refused_mu_);
  return refused_bytes_;
}

void StreamBuffer::ResetRefused() {
  std::lock_guard<std::mutex> g(refused_mu_);
  refused_.clear();
  refused_bytes_ = 0;
}

void StreamBuffer::SetRepairReach(uint64_t bytes) {
  std::unique_lock<std::shared_mutex> l(rw_);
  // Capped at half the ring so that data following a given-up hole is still buffered when the
  // reader gets to it.
  reach_ = std::max<uint64_t>(1, std::min(bytes, C_ / 2));
}

uint64_t StreamBuffer::Head() {
  std::shared_lock<std::shared_mutex> l(rw_);
  if (error_ || empty_) return 0;
  return E_;
}

void StreamBuffer::SetError(int error) {
  {
    std::unique_lock<std::shared_mutex> l(rw_);
    // Stays set until the next Setup(), or until it is set to 0; until then reads fail even for
    // bytes still in the ring.
    error_ = error;
    high_water_ = 0;
  }
  Wake();
}

int StreamBuffer::error() {
  std::shared_lock<std::shared_mutex> l(rw_);
  return error_;
}

uint64_t StreamBuffer::high_water() {
  std::shared_lock<std::shared_mutex> l(rw_);
  return error_ ? 0 : high_water_;
}

void StreamBuffer::SetStaleCheck(bool on) {
  std::unique_lock<std::shared_mutex> l(rw_);
  stale_check_ = on;
}

void StreamBuffer::Wake() {
  {
    std::lock_guard<std::mutex> w(wait_mu_);
    ++generation_;
  }
  wait_cv_.notify_all();
}

}  // namespace orv::blockcast::mcast
