// A flash routine's hold on its connection and access port.
#pragma once

#include <stdint.h>

#include "probe/core/chain.h"

// While a hold is open the calling thread keeps the connection's command lock from its first
// command to the end of the routine (a batch of its own; a thread that already manages its
// batches keeps its own arrangement), so no other thread's command falls between the steps of
// a controller sequence. The access port's CSW is put at 32-bit transfers with address
// auto-increment the first time a block transfer asks for it and written back as found when
// the outermost hold closes: every block transfer is then one probe command instead of a CSW
// read, change and restore around each. Holds nest (the inner one shares the outer one); a
// hold on another port than the open one holds nothing.
class FlashHold {
 public:
  explicit FlashHold(ZDap_t* ap);
  ~FlashHold();
  FlashHold(const FlashHold&) = delete;
  FlashHold& operator=(const FlashHold&) = delete;

  // Transfer flags for a block of several 32-bit values at increasing addresses through ap:
  // keep each request inside a 1 KB block on a CSW already set for auto-increment (set up
  // here on first use), or 0 (the MEM-AP layer sets CSW up around the transfer itself) when no
  // hold is open on ap or its CSW could not be set.
  static uint32_t block_flags(ZDap_t* ap);

 private:
  bool mine_ = false;
};

// One block transfer of count 32-bit values from or to consecutive addresses, with the flags
// of the open hold.
int flash_block_read(ZDap_t* ap, uint64_t addr, void* buf, uint32_t* count);
int flash_block_write(ZDap_t* ap, uint64_t addr, const void* buf, uint32_t* count);
