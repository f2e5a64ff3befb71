// A fault-injecting device for tests of storage code: stacks on any device handle (a
// memory device, a raw device) and fails, shortens or corrupts chosen transfers.
//
//   auto disk = velk_testdev::MemDisk::Create(4096);
//   auto plan = std::make_shared<velk_testdev::FaultPlan>();
//   plan->FailWrite(3);                          // the 3rd write fails with 5
//   plan->ShortRead(2, 1);                       // the 2nd read moves 1 block, returns 5
//   plan->FlipBitOnRead(4096 * 10 + 100, 3);     // reads of that byte see bit 3 flipped
//   plan->CutPowerAtWrite(7);                    // write 7 and everything after fail
//   dev_handle_t* dev = velk_testdev::WrapFaulty(disk->Open(O_RDWR), plan);
//   ... run the code under test on dev ...
//   dev_close(dev);                              // closes the inner handle too
//   auto survivor = disk->PowerCut();            // what a remount would find
//
// Calls are counted per kind (reads, writes, barriers), from 1, over every handle that
// shares the plan; rules name the call number they hit. A rule fires before the call
// reaches the inner device, except short transfers, which pass the first blocks through.
// Range checks (6) are the inner device's and are not counted as faults. The plan may be
// changed while the device is in use; it is thread-safe. Link: velk_testdev.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "container/core/dev.h"

namespace velk_testdev {

class FaultPlan {
 public:
  // The n-th read / write / barrier fails with err; with sticky, every one from the n-th on.
  void FailRead(uint64_t n, int err = 5, bool sticky = false);
  void FailWrite(uint64_t n, int err = 5, bool sticky = false);
  void FailBarrier(uint64_t n, int err = 5, bool sticky = false);
  // The n-th read / write transfers only its first `blocks` blocks (a torn write, a
  // partially filled buffer) and returns 5.
  void ShortRead(uint64_t n, uint32_t blocks);
  void ShortWrite(uint64_t n, uint32_t blocks);
  // Every read that covers the device byte (logical block address x block size + offset)
  // returns it with the bit (0-7) flipped; the inner device is unchanged.
  void FlipBitOnRead(uint64_t byte_off, int bit);
  // From the n-th write on, every write, barrier and read fails with 5: the device lost
  // power. Pair it with MemDisk::PowerCut() to get the state a restart finds.
  void CutPowerAtWrite(uint64_t n);
  // Removes every rule (counters keep running).
  void Clear();

  uint64_t reads() const;
  uint64_t writes() const;
  uint64_t barriers() const;
  // Number of calls a rule made fail, shortened or corrupted.
  uint64_t faults() const;

  enum Kind { kRead, kWrite, kBarrier };
  struct Decision {
    int err = 0;           // fail with this before the transfer
    bool shorten = false;  // pass `blocks` through, then return 5
    uint32_t blocks = 0;
  };
  // Counts one call of the kind and decides its fate (used by the device).
  Decision Next(Kind kind);
  // Applies the bit flips to a buffer read from [byte_off, byte_off + len).
  void ApplyFlips(uint64_t byte_off, void* buf, uint64_t len);

 private:
  struct Rule {
    Kind kind;
    uint64_t n;
    int err;
    bool sticky;
    bool shorten;
    uint32_t blocks;
  };
  struct Flip {
    uint64_t off;
    int bit;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Flip> flips_;
  uint64_t count_[3] = {0, 0, 0};
  uint64_t faults_ = 0;
  uint64_t power_cut_at_ = 0;
  bool power_lost_ = false;
};

// A handle that routes every operation through the plan to inner. Closing it closes inner.
dev_handle_t* WrapFaulty(dev_handle_t* inner, std::shared_ptr<FaultPlan> plan);

}  // namespace velk_testdev
