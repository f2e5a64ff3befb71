// A flash routine's hold on its connection and access port (see hold.h).
#include "probe/core/flash/hold.h"

#include <pthread.h>

#include "probe/core/conn.h"

namespace {

constexpr uint32_t kCswSizeInc = 0x37, kCswIncSingle = 0x10, kCswSize32 = 2;
constexpr uint32_t kKeepInBlock = 2;

// The open hold of the calling thread (one flash routine runs at a time per thread).
struct HoldState {
  ZDap_t* ap = nullptr;
  int depth = 0;
  bool batch = false;  // the hold opened a batch of its own
  bool csw_tried = false;
  bool csw_set = false;  // CSW is at 32-bit auto-increment
  bool csw_changed = false;
  uint32_t old_csw = 0;
};

thread_local HoldState t_hold;

ZDconn_t* conn_of(ZDap_t* ap) {
  if (ap == nullptr || ap->dp == nullptr || ap->dp->chip == nullptr) return nullptr;
  return ap->dp->chip->conn;
}

}  // namespace

FlashHold::FlashHold(ZDap_t* ap) {
  if (t_hold.depth > 0) {
    if (t_hold.ap == ap) {
      t_hold.depth++;
      mine_ = true;
    }
    return;
  }
  if (ap == nullptr) return;
  t_hold = HoldState{};
  t_hold.ap = ap;
  t_hold.depth = 1;
  mine_ = true;
  ZDconn_t* c = conn_of(ap);
  // A thread without an attitude gets a batch for the routine; one with an attitude of its
  // own (perhaps suspended, perhaps already in a batch) is left as it is.
  if (c != nullptr && pthread_getspecific(c->attitude_key) == nullptr &&
      zandor_batch_attitude_attach(c) == 0) {
    if (zandor_batch_attitude_cop(c) == 0)
      t_hold.batch = true;
    else
      zandor_batch_attitude_detach(c);
  }
}

FlashHold::~FlashHold() {
  if (!mine_ || --t_hold.depth > 0) return;
  ZDap_t* ap = t_hold.ap;
  if (t_hold.csw_changed) ZDap_write(ap, 0, t_hold.old_csw);
  if (t_hold.batch) {
    ZDconn_t* c = conn_of(ap);
    zandor_batch_attitude_lose(c);
    zandor_batch_attitude_detach(c);
  }
  t_hold = HoldState{};
}

uint32_t FlashHold::block_flags(ZDap_t* ap) {
  if (t_hold.depth == 0 || t_hold.ap != ap || ap == nullptr) return 0;
  if (!t_hold.csw_tried) {
    t_hold.csw_tried = true;
    uint32_t csw = 0;
    if (ZDap_read(ap, 0, &csw) != 0) return 0;
    uint32_t want = (csw & ~kCswSizeInc) | kCswIncSingle | kCswSize32;
    if (want != csw) {
      if (ZDap_write(ap, 0, want) != 0) {
        // The write may have landed: put the old value back when the hold closes.
        t_hold.old_csw = csw;
        t_hold.csw_changed = true;
        return 0;
      }
      t_hold.old_csw = csw;
      t_hold.csw_changed = true;
    }
    t_hold.csw_set = true;
  }
  return t_hold.csw_set ? kKeepInBlock : 0;
}

int flash_block_read(ZDap_t* ap, uint64_t addr, void* buf, uint32_t* count) {
  uint32_t flags = *count >= 2 ? FlashHold::block_flags(ap) : 0;
  return ZDmemap_readvals(ap, addr, buf, 4, count, flags);
}

int flash_block_write(ZDap_t* ap, uint64_t addr, const void* buf, uint32_t* count) {
  uint32_t flags = *count >= 2 ? FlashHold::block_flags(ap) : 0;
  return ZDmemap_writevals(ap, addr, buf, 4, count, flags);
}
