// Message framing of the host protocol: a 4-byte unsigned big-endian length followed by
// exactly that many bytes.
//
// ReadFrame reads one frame into body. It never allocates what the peer announces: the body
// grows as bytes arrive, and an announced length above `max` (64 MiB by default) is refused
// before anything is read. Every failure is logged with the receive texts of the protocol
// (each line followed by one extra newline) and returns false; the connection is then
// unusable. WriteFrame sends the length and the bytes, looping over partial sends; it logs
// "send(%d, %lu) failed: %s" and returns false on failure. Sockets are blocking.
//
// The bodies of all frames being received at once share one budget
// (ORVANE_TOLVAR_FRAME_BUDGET bytes, default kDefaultFrameBudget), so that many connections
// each sending a large frame cannot exhaust the daemon's memory: a body charges the budget
// for the memory it takes as it grows, and a frame whose growth would pass the budget is
// refused as a receive failure of its own connection ("message of %u bytes would pass the
// frame budget of %lu bytes"). The charge lasts while the frame is received, or while the
// caller keeps the FrameHold it passed in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tolvar {

constexpr uint32_t kMaxFrame = 64u << 20;
constexpr size_t kDefaultFrameBudget = size_t{256} << 20;

// A charge against the frame budget; returned to it when the hold is destroyed or reset.
class FrameHold {
 public:
  FrameHold() = default;
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;
  ~FrameHold() { Reset(); }
  // Charges n more bytes; false (nothing charged) when that would pass the budget.
  bool Add(size_t n);
  void Reset();
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

// The budget: ORVANE_TOLVAR_FRAME_BUDGET when it is a positive number of bytes, read once.
size_t FrameBudget();
// Bytes charged at present by all holds.
size_t FrameBudgetInUse();

bool ReadFrame(int sock, std::vector<uint8_t>* body, uint32_t max = kMaxFrame,
               FrameHold* hold = nullptr);

// Frames of at least this many bytes leave the allocator's free memory to be returned.
constexpr uint32_t kLargeFrame = 1u << 20;
// Called by a connection once it is done with what it received (the frame, the message built
// from it and the reply): after a frame of kLargeFrame bytes or more read on this thread,
// returns the free memory of the C library's allocator to the system and true. The allocator
// keeps memory freed by large frames (it raises its own thresholds after large blocks), so
// rounds of large frames would otherwise leave the daemon's resident memory at their peak.
bool ReleaseFrameMemory();
// Fixes the C library allocator's thresholds for the serving process: blocks of kLargeFrame
// bytes and more are mapped on their own and unmapped when freed, and free memory at the top
// of a thread's heap goes back at once. Left to itself the allocator raises both thresholds
// after each large block it frees, and the heaps of the connection threads then keep what
// their large frames took (the C library's trim does not cut those heaps).
void FixAllocatorThresholds();
bool WriteFrame(int sock, const void* data, size_t len);

}  // namespace tolvar
