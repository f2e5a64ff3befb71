// The memory device: sparse storage, a volatile write log, and the device operations.
#include "container/testdev/memdev.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>

#include "container/core/crypto_transform.h"
#include "platform/base/errors.h"

namespace velk_testdev {

// Works chunk by chunk. Reading 1000 bytes at 65000 takes 536 from chunk 0, then 464 from the
// start of chunk 1. A missing chunk is answered with zeros and not created, so reading never
// allocates.
void SparseBytes::Read(uint64_t off, void* buf, size_t len) const {
  uint8_t* out = static_cast<uint8_t*>(buf);
  while (len) {
    uint64_t idx = off / kChunk, in = off % kChunk;
    size_t n = (size_t)std::min<uint64_t>(len, kChunk - in);
    auto it = chunks_.find(idx);
    if (it == chunks_.end())
      memset(out, 0, n);
    else
      memcpy(out, it->second.get() + in, n);
    out += n;
    off += n;
    len -= n;
  }
}

void SparseBytes::Write(uint64_t off, const void* buf, size_t len) {
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  while (len) {
    uint64_t idx = off / kChunk, in = off % kChunk;
    size_t n = (size_t)std::min<uint64_t>(len, kChunk - in);
    auto& chunk = chunks_[idx];
    if (!chunk) {
      chunk.reset(new uint8_t[kChunk]);
      // A write may cover only part of a new chunk; the rest must read as zeros.
      memset(chunk.get(), 0, kChunk);
    }
    memcpy(chunk.get() + in, src, n);
    src += n;
    off += n;
    len -= n;
  }
}

// Chunks have a single owner, so each is duplicated in full. Offsets are chunk-aligned, so every
// Write here fills exactly one chunk.
SparseBytes SparseBytes::Copy() const {
  SparseBytes out;
  for (auto& [idx, chunk] : chunks_) out.Write(idx * kChunk, chunk.get(), kChunk);
  return out;
}

namespace {

// head must stay first for the cast in mh(). Block size and count belong to the handle, so
// changing them leaves other handles alone. The shared pointer keeps the disk alive while a handle
// is open.
struct MemHandle {
  dev_handle_t head;
  std::shared_ptr<MemDisk> disk;
  uint32_t block_size;
  uint64_t block_count;
  bool writable;
};

MemHandle* mh(dev_handle_t* d) { return reinterpret_cast<MemHandle*>(d); }

uint32_t m_block_size(dev_handle_t* d) { return mh(d)->block_size; }
uint64_t m_block_count(dev_handle_t* d) { return mh(d)->block_count; }
int m_get_features(dev_handle_t* d, uint32_t* f, uint32_t* w, uint32_t* e) {
  if (f) *f = mh(d)->disk->options().features;
  if (w) *w = mh(d)->writable ? 1 : 0;
  if (e) *e = mh(d)->disk->options().external ? 1 : 0;
  return 0;
}

// addr and count are in the handle's blocks, while the disk works in bytes. The range check comes
// before the empty case: on 100 blocks, a zero-length read at 100 fails but one at 99 succeeds.
// Empty transfers return before the disk counts them.
int m_read(dev_handle_t* d, uint64_t addr, uint32_t count, void* buf, crypto_hash_entry* c) {
  MemHandle* h = mh(d);
  if (!dev_range_ok(h->block_count, addr, count)) return ORV_ENXIO;
  uint64_t len = (uint64_t)count * h->block_size, off = addr * h->block_size;
  if (!len) return 0;
  if (!c) return h->disk->HandleRead(off, buf, (size_t)len);
  std::vector<uint8_t> tmp((size_t)len);
  int err = h->disk->HandleRead(off, tmp.data(), tmp.size());
  if (err) return err;
  uint32_t dbs = h->disk->block_size();
  // The transform works in the disk's own block size, not the handle's, so the sector numbering
  // does not depend on dev_set_block_size. On a 512-byte disk, block 3 of a 4096-byte handle
  // starts at byte 12288, which is sector 24.
  return crypto_decrypt_data(c, dbs, off, dbs, tmp.data(), len, buf);
}

int m_write(dev_handle_t* d, uint64_t addr, uint32_t count, const void* buf, crypto_hash_entry* c) {
  MemHandle* h = mh(d);
  if (!dev_range_ok(h->block_count, addr, count)) return ORV_ENXIO;
  if (!h->writable) return ORV_EBADF;
  uint64_t len = (uint64_t)count * h->block_size, off = addr * h->block_size;
  if (!len) return 0;
  if (!c) return h->disk->HandleWrite(off, buf, (size_t)len);
  // The caller's buffer is const, so the ciphertext goes to a temporary; if encryption fails, the
  // disk has not been touched.
  std::vector<uint8_t> tmp((size_t)len);
  uint32_t dbs = h->disk->block_size();
  int err = crypto_encrypt_data(c, dbs, off, dbs, buf, len, tmp.data());
  if (err) return err;
  return h->disk->HandleWrite(off, tmp.data(), tmp.size());
}

// The full flag is ignored: both kinds of barrier make every pending write durable.
int m_barrier(dev_handle_t* d, uint32_t) {
  mh(d)->disk->HandleBarrier();
  return 0;
}
// Trimming succeeds without touching storage, so trimmed blocks keep their contents.
int m_trim(dev_handle_t*, uint64_t, uint64_t) { return 0; }
int m_trim_flush(dev_handle_t*) { return 0; }
int m_close(dev_handle_t* d) {
  delete mh(d);
  return 0;
}
uint32_t m_phys_block_size(dev_handle_t* d) { return mh(d)->disk->block_size(); }
int m_set_block_size(dev_handle_t* d, uint32_t size) {
  if (size == 0) return ORV_EINVAL;
  MemHandle* h = mh(d);
  // The count must be computed before block_size is replaced, as it needs the old size. A partial
  // block at the end is dropped: 100 blocks of 512 bytes become 12 of 4096.
  h->block_count = ((uint64_t)h->block_size * h->block_count) / size;
  h->block_size = size;
  return 0;
}
uint32_t m_is_writable(dev_handle_t* d) { return mh(d)->writable ? 1 : 0; }
uint32_t m_is_external(dev_handle_t* d) { return mh(d)->disk->options().external ? 1 : 0; }
uint32_t m_reserved(dev_handle_t*) { return 0; }

const dev_ops kMemOps = {
    m_block_size,      m_block_count,    m_get_features, m_read,        m_write,
    m_barrier,         m_trim,           nullptr,        m_trim_flush,  m_close,
    m_phys_block_size, m_set_block_size, m_is_writable,  m_is_external, m_reserved};

}  // namespace

std::shared_ptr<MemDisk> MemDisk::Create(uint64_t block_count, uint32_t block_size) {
  MemDiskOptions o;
  o.block_count = block_count;
  o.block_size = block_size;
  return Create(o);
}

std::shared_ptr<MemDisk> MemDisk::Create(const MemDiskOptions& opts) {
  if (opts.block_size == 0) abort();
  return std::make_shared<MemDisk>(opts);
}

dev_handle_t* MemDisk::Open(int oflags) {
  auto* h = new MemHandle;
  h->head = {-1, -1, nullptr, &kMemOps};
  // Needs a disk already owned by a shared_ptr, which Create and the PowerCut family provide.
  h->disk = shared_from_this();
  h->block_size = opts_.block_size;
  h->block_count = opts_.block_count;
  // Masking leaves just the access mode, so extra flags such as O_CREAT do not affect the result.
  h->writable = (oflags & O_ACCMODE) != O_RDONLY;
  return &h->head;
}

static void check_range(const MemDisk& d, uint64_t off, size_t len) {
  // Written as a subtraction so that a huge off or len cannot wrap past the check.
  if (off > d.size_bytes() || d.size_bytes() - off < len) {
    fprintf(stderr, "MemDisk: access [%llu, +%zu) beyond %llu bytes\n", (unsigned long long)off,
            len, (unsigned long long)d.size_bytes());
    abort();
  }
}

void MemDisk::ReadBytes(uint64_t off, void* buf, size_t len) const {
  check_range(*this, off, len);
  std::lock_guard<std::mutex> l(mu_);
  current_.Read(off, buf, len);
}

// Updates the current state, the durable state and any overlapping pending write together, so the
// three agree on these bytes.
void MemDisk::WriteBytes(uint64_t off, const void* buf, size_t len) {
  check_range(*this, off, len);
  std::lock_guard<std::mutex> l(mu_);
  current_.Write(off, buf, len);
  durable_.Write(off, buf, len);
  // A volatile write over the same bytes must not undo this one at the next barrier.
  for (auto& p : pending_) {
    // Ten bytes written at 4090 over a pending write at 4096 give lo 4096 and hi 4100: four bytes,
    // from index 6 of buf, go to the start of the pending data.
    uint64_t lo = std::max(off, p.off), hi = std::min(off + len, p.off + p.data.size());
    if (lo < hi)
      memcpy(p.data.data() + (lo - p.off), static_cast<const uint8_t*>(buf) + (lo - off), hi - lo);
  }
}

// The byte is taken from the current state. If it belongs to a volatile write, its flipped value
// becomes durable at once while its neighbours stay volatile.
void MemDisk::FlipBit(uint64_t byte_off, int bit) {
  uint8_t b;
  ReadBytes(byte_off, &b, 1);
  b ^= (uint8_t)(1u << (bit & 7));
  WriteBytes(byte_off, &b, 1);
}

std::shared_ptr<MemDisk> MemDisk::PowerCut(size_t keep_volatile) const {
  auto out = std::make_shared<MemDisk>(opts_);
  std::lock_guard<std::mutex> l(mu_);
  out->durable_ = durable_.Copy();
  // Replayed in issue order, so the later of two overlapping writes wins. A keep_volatile beyond
  // the log keeps all of it. The new disk starts with an empty log and zero counters.
  for (size_t i = 0; i < keep_volatile && i < pending_.size(); i++)
    out->durable_.Write(pending_[i].off, pending_[i].data.data(), pending_[i].data.size());
  out->current_ = out->durable_.Copy();
  return out;
}

std::shared_ptr<MemDisk> MemDisk::PowerCutKeeping(const std::vector<bool>& keep) const {
  auto out = std::make_shared<MemDisk>(opts_);
  std::lock_guard<std::mutex> l(mu_);
  out->durable_ = durable_.Copy();
  for (size_t i = 0; i < keep.size() && i < pending_.size(); i++)
    if (keep[i])
      out->durable_.Write(pending_[i].off, pending_[i].data.data(), pending_[i].data.size());
  out->current_ = out->durable_.Copy();
  return out;
}

std::shared_ptr<MemDisk> MemDisk::PowerCutRandom(uint64_t seed) const {
  std::mt19937_64 rng(seed);
  // volatile_writes() and PowerCutKeeping() each take mu_, which is not recursive, so this method
  // must not hold it.
  std::vector<bool> keep(volatile_writes());
  // One draw per write, in issue order. The standard fixes this generator's sequence, so a seed
  // picks the same subset for the same number of writes.
  for (size_t i = 0; i < keep.size(); i++) keep[i] = (rng() & 1) != 0;
  return PowerCutKeeping(keep);
}

std::shared_ptr<MemDisk> MemDisk::PowerCutKeepingLast() const {
  std::vector<bool> keep(volatile_writes());
  // With nothing pending, the result is the durable state alone.
  if (!keep.empty()) keep.back() = true;
  return PowerCutKeeping(keep);
}

std::shared_ptr<MemDisk> MemDisk::Clone() const {
  auto out = std::make_shared<MemDisk>(opts_);
  std::lock_guard<std::mutex> l(mu_);
  // Taking both states from current_ is what makes the volatile writes durable in the copy; no log
  // is needed.
  out->durable_ = current_.Copy();
  out->current_ = current_.Copy();
  return out;
}

size_t MemDisk::volatile_writes() const {
  std::lock_guard<std::mutex> l(mu_);
  return pending_.size();
}
uint64_t MemDisk::reads() const {
  std::lock_guard<std::mutex> l(mu_);
  return reads_;
}
uint64_t MemDisk::writes() const {
  std::lock_guard<std::mutex> l(mu_);
  return writes_;
}
uint64_t MemDisk::barriers() const {
  std::lock_guard<std::mutex> l(mu_);
  return barriers_;
}

int MemDisk::HandleRead(uint64_t off, void* buf, size_t len) {
  std::lock_guard<std::mutex> l(mu_);
  reads_++;
  current_.Read(off, buf, len);
  return 0;
}

int MemDisk::HandleWrite(uint64_t off, const void* buf, size_t len) {
  std::lock_guard<std::mutex> l(mu_);
  writes_++;
  current_.Write(off, buf, len);
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  // The data is copied because the caller may reuse buf. Rewriting a block adds a second entry and
  // does not replace the first, so a power cut can keep either one.
  pending_.push_back({off, std::vector<uint8_t>(p, p + len)});
  return 0;
}

void MemDisk::HandleBarrier() {
  std::lock_guard<std::mutex> l(mu_);
  barriers_++;
  // Issue order matters for overlapping writes: the newest must land last for the durable state to
  // match what reads already see.
  for (auto& p : pending_) durable_.Write(p.off, p.data.data(), p.data.size());
  pending_.clear();
}

}  // namespace velk_testdev
