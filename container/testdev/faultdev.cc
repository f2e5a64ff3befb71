// The fault-injecting device: a plan of rules and a handle that consults it.
#include "container/testdev/faultdev.h"

#include <algorithm>

#include "platform/base/errors.h"

namespace velk_testdev {

void FaultPlan::FailRead(uint64_t n, int err, bool sticky) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back({kRead, n, err, sticky, false, 0});
}
void FaultPlan::FailWrite(uint64_t n, int err, bool sticky) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back({kWrite, n, err, sticky, false, 0});
}
void FaultPlan::FailBarrier(uint64_t n, int err, bool sticky) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back({kBarrier, n, err, sticky, false, 0});
}
void FaultPlan::ShortRead(uint64_t n, uint32_t blocks) {
  std::lock_guard<std::mutex> l(mu_);
  // With shorten set, Next() hands over `blocks` and leaves err at 0, so f_read gets as far as the
  // partial transfer and returns ORV_EIO itself afterwards.
  rules_.push_back({kRead, n, ORV_EIO, false, true, blocks});
}
void FaultPlan::ShortWrite(uint64_t n, uint32_t blocks) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back({kWrite, n, ORV_EIO, false, true, blocks});
}
void FaultPlan::FlipBitOnRead(uint64_t byte_off, int bit) {
  std::lock_guard<std::mutex> l(mu_);
  // The mask keeps the shift in ApplyFlips within one byte: bit 9 is stored as 1.
  flips_.push_back({byte_off, bit & 7});
}
void FaultPlan::CutPowerAtWrite(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  power_cut_at_ = n;
}
// Also forgets a power cut that has already happened. The call counters stay, so a rule added
// later still names an absolute number: after 6 reads, FailRead(7) hits the next one.
void FaultPlan::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  rules_.clear();
  flips_.clear();
  power_cut_at_ = 0;
  power_lost_ = false;
}

uint64_t FaultPlan::reads() const {
  std::lock_guard<std::mutex> l(mu_);
  return count_[kRead];
}
uint64_t FaultPlan::writes() const {
  std::lock_guard<std::mutex> l(mu_);
  return count_[kWrite];
}
uint64_t FaultPlan::barriers() const {
  std::lock_guard<std::mutex> l(mu_);
  return count_[kBarrier];
}
uint64_t FaultPlan::faults() const {
  std::lock_guard<std::mutex> l(mu_);
  return faults_;
}

// Counting and deciding share one lock, so threads and handles using the same plan each get their
// own call number. Rules are tried in the order they were added, and the first match alone decides
// the call.
FaultPlan::Decision FaultPlan::Next(Kind kind) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t n = ++count_[kind];
  Decision d;
  // Only a write triggers the cut, but the latch is tested for every kind and ahead of the rules,
  // so later reads and barriers fail too. Zero means no cut is set.
  if (kind == kWrite && power_cut_at_ && n >= power_cut_at_) power_lost_ = true;
  if (power_lost_) {
    d.err = ORV_EIO;
    faults_++;
    return d;
  }
  for (const Rule& r : rules_) {
    // Read 2 matches FailRead(2); a sticky rule also matches reads 3, 4 and so on.
    if (r.kind != kind || !(r.n == n || (r.sticky && n >= r.n))) continue;
    faults_++;
    if (r.shorten) {
      d.shorten = true;
      d.blocks = r.blocks;
    } else {
      d.err = r.err;
    }
    return d;
  }
  return d;
}

void FaultPlan::ApplyFlips(uint64_t byte_off, void* buf, uint64_t len) {
  std::lock_guard<std::mutex> l(mu_);
  for (const Flip& f : flips_) {
    // Subtracting only after the comparison avoids forming byte_off + len, which could wrap. A
    // flip at 12305 in a read of 8192 bytes from 8192 lands at index 4113.
    if (f.off >= byte_off && f.off - byte_off < len) {
      static_cast<uint8_t*>(buf)[f.off - byte_off] ^= (uint8_t)(1u << f.bit);
      faults_++;
    }
  }
}

namespace {

// head must stay the first member: callers hold its address, and fh() casts that back to the whole
// struct.
struct FaultHandle {
  dev_handle_t head;
  dev_handle_t* inner;
  std::shared_ptr<FaultPlan> plan;
};

FaultHandle* fh(dev_handle_t* d) { return reinterpret_cast<FaultHandle*>(d); }
dev_handle_t* in(dev_handle_t* d) { return fh(d)->inner; }

uint32_t f_block_size(dev_handle_t* d) { return dev_block_size(in(d)); }
uint64_t f_block_count(dev_handle_t* d) { return dev_block_count(in(d)); }
int f_get_features(dev_handle_t* d, uint32_t* f, uint32_t* w, uint32_t* e) {
  return dev_get_features(in(d), f, w, e);
}

int f_read(dev_handle_t* d, uint64_t addr, uint32_t count, void* buf, crypto_hash_entry* c) {
  dev_handle_t* i = in(d);
  // Checked before Next(), so an out-of-range call uses up no call number.
  if (!dev_range_ok(dev_block_count(i), addr, count)) return ORV_ENXIO;
  FaultPlan::Decision dec = fh(d)->plan->Next(FaultPlan::kRead);
  if (dec.err) return dec.err;
  uint32_t bs = dev_block_size(i);
  // A limit above count moves the whole request and still ends in ORV_EIO; a limit of 0 skips the
  // inner call.
  uint32_t n = dec.shorten ? std::min(dec.blocks, count) : count;
  int err = n ? dev_read(i, addr, n, buf, c) : 0;
  if (err) return err;
  fh(d)->plan->ApplyFlips(addr * bs, buf, (uint64_t)n * bs);
  return dec.shorten ? ORV_EIO : 0;
}

int f_write(dev_handle_t* d, uint64_t addr, uint32_t count, const void* buf, crypto_hash_entry* c) {
  dev_handle_t* i = in(d);
  if (!dev_range_ok(dev_block_count(i), addr, count)) return ORV_ENXIO;
  FaultPlan::Decision dec = fh(d)->plan->Next(FaultPlan::kWrite);
  if (dec.err) return dec.err;
  uint32_t n = dec.shorten ? std::min(dec.blocks, count) : count;
  int err = n ? dev_write(i, addr, n, buf, c) : 0;
  if (err) return err;
  return dec.shorten ? ORV_EIO : 0;
}

int f_barrier(dev_handle_t* d, uint32_t full) {
  // A failed barrier stops here, so inner's volatile writes stay volatile.
  FaultPlan::Decision dec = fh(d)->plan->Next(FaultPlan::kBarrier);
  if (dec.err) return dec.err;
  return dev_barrier(in(d), full);
}
int f_trim(dev_handle_t* d, uint64_t a, uint64_t len) { return dev_trim(in(d), a, len); }
int f_trim_flush(dev_handle_t* d) { return dev_trim_flush(in(d)); }
int f_close(dev_handle_t* d) {
  // Inner is closed first because in() reads the handle. The handle is freed even when that close
  // returns an error.
  int err = dev_close(in(d));
  delete fh(d);
  return err;
}
uint32_t f_phys_block_size(dev_handle_t* d) { return dev_phys_block_size(in(d)); }
int f_set_block_size(dev_handle_t* d, uint32_t size) { return dev_set_block_size(in(d), size); }
uint32_t f_is_writable(dev_handle_t* d) { return dev_is_writable(in(d)); }
uint32_t f_is_external(dev_handle_t* d) { return dev_is_external(in(d)); }
uint32_t f_reserved(dev_handle_t* d) { return dev_reserved_op(in(d)); }

// Filled by position, so the entries must keep the order of dev_ops.
const dev_ops kFaultOps = {
    f_block_size,      f_block_count,    f_get_features, f_read,        f_write,
    f_barrier,         f_trim,           nullptr,        f_trim_flush,  f_close,
    f_phys_block_size, f_set_block_size, f_is_writable,  f_is_external, f_reserved};

}  // namespace

dev_handle_t* WrapFaulty(dev_handle_t* inner, std::shared_ptr<FaultPlan> plan) {
  auto* h = new FaultHandle;
  h->head = {-1, -1, nullptr, &kFaultOps};
  h->inner = inner;
  h->plan = plan ? std::move(plan) : std::make_shared<FaultPlan>();
  return &h->head;
}

}  // namespace velk_testdev
