// The stream buffer: a ring of memory holding a window of the received image file, from
// which the restore reads while the stream goes by.
//
// Stream offsets are taken modulo the stream length L (the image size raised to a whole
// number of packet payloads): the stream repeats pass after pass. The ring holds the C
// bytes before the head end E (the end of the newest range); offset p lives at ring
// position (head ring end - (E - p)) modulo C. A range that lands inside the window is
// written in place; one that lies ahead within C bytes moves the window (what falls out is
// forgotten); anything else starts the buffer afresh.
//
// Readers wait for data that has not come yet. With the stale check on, a read of data
// lying W = max(C, 64 MiB) or more ahead of the oldest buffered byte is refused at once
// with 35 (it passed by and comes back only with the next pass); a recorded error ends
// every read with that error.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace orv::blockcast::mcast {

// Packets the ring holds when --streambuffersize is not given (7,975,000 bytes at 1450).
constexpr uint64_t kDefaultStreamBufferPackets = 5500;
constexpr uint64_t kMinStaleDistance = 64ull << 20;
// A ring larger than this is refused (12) rather than allocated.
constexpr uint64_t kMaxStreamBufferBytes = 2ull << 30;

// One received packet handed to the buffer.
struct StreamEntry {
  const uint8_t* payload = nullptr;
  uint32_t length = 0;  // the packet payload size
  uint64_t offset = 0;
  bool parity = false;
  uint32_t members = 0, stride = 0;
};

class StreamBuffer {
 public:
  // Stream length and capacity from the image size, the packet payload size and
  // --streambuffersize (0: not given). 0, 22 (no payload size) or 12 (no memory).
  int Setup(uint64_t image_size, uint32_t payload_size, uint64_t buffer_bytes);
  uint64_t stream_length() const { return L_; }
  uint64_t capacity() const { return C_; }

  // Stores a range under the write lock: 0, or 12 for a range longer than the ring.
  int Store(uint64_t offset, const uint8_t* data, uint64_t length);
  // Stores the entries in order, rebuilding a single lost member of each parity group;
  // wakes the readers when asked. The non-blocking form answers 16 when readers hold the
  // lock (nothing stored). `rebuilt` counts the members rebuilt.
  int ApplyParityRepair(const StreamEntry* entries, size_t count, bool wake, bool blocking,
                        uint64_t* rebuilt = nullptr);

  // 0, 35 (stale) or the recorded error. With the stale check on, a hole that the head has
  // passed by the repair reach or more (parity for it can no longer come in this pass) is
  // refused with 35 as well, without waiting for it to leave the window.
  //
  // A skipping read (holes given) copies what it can and lists the stream ranges it had to
  // give up, in order, instead of answering 35. It never waits for a passed hole, so the
  // data behind it is still in the window when its turn comes.
  using Holes = std::vector<std::pair<uint64_t, uint64_t>>;
  int Read(void* destination, uint64_t offset, uint64_t length, Holes* holes = nullptr);
  // How far behind the head a lost packet can still be rebuilt from parity (at most half
  // the ring; half the ring until set).
  void SetRepairReach(uint64_t bytes);
  // Head end, 0 when empty or after an error.
  uint64_t Head();
  // Bytes present (tests and accounting).
  bool Has(uint64_t offset, uint64_t length);
  void SetError(int error);
  int error();
  uint64_t high_water();
  void SetStaleCheck(bool on);
  void Wake();
  // What plain reads were refused for since the last reset: the bytes of their ranges that
  // the head had passed without bringing, each byte counted once. A reader that needs a
  // whole unit (a compressed chunk of a disk image) gives the unit up for one such hole;
  // this is the stream data that was really lost, which the loss judgement weighs.
  uint64_t RefusedBytes();
  void ResetRefused();

 private:
  // Records the gaps of [offset, end) below the head; called under the shared lock.
  void NoteRefusedLocked(uint64_t offset, uint64_t end);
  uint64_t Behind(uint64_t p) const;         // (E - p) mod L
  uint64_t PosOf(uint64_t p) const;          // ring position of a buffered offset
  void EraseStream(uint64_t a, uint64_t b);  // forgets [a, b), a <= b <= L
  void Insert(uint64_t a, uint64_t b);
  void WriteRing(uint64_t offset, const uint8_t* data, uint64_t length);
  void CopyRing(uint64_t offset, uint8_t* out, uint64_t length) const;
  bool HasLocked(uint64_t offset, uint64_t length) const;
  int StoreLocked(uint64_t offset, const uint8_t* data, uint64_t length);
  uint64_t OldestLocked() const;

  uint64_t L_ = 0, C_ = 0, W_ = 0, payload_ = 0, reach_ = 1;
  std::vector<uint8_t> ring_;
  std::map<uint64_t, uint64_t> table_;  // stream start -> end, merged
  uint64_t E_ = 0, HR_ = 0;             // head end (0 < E <= L once set) and head ring end
  bool empty_ = true;
  bool stale_check_ = false;
  uint64_t high_water_ = 0;
  int error_ = 0;
  std::shared_mutex rw_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  uint64_t generation_ = 0;
  std::mutex refused_mu_;
  std::map<uint64_t, uint64_t> refused_;  // start -> end, merged
  uint64_t refused_bytes_ = 0;
};

// The process's stream buffer.
StreamBuffer& TheStreamBuffer();

}  // namespace orv::blockcast::mcast
