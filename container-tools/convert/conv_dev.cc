// The converter's device layer: the library's dev_ops over the conversion context. Writes are
// gathered until the next barrier and then written sorted by offset, adjacent blocks joined;
// see velkmigrate.h.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "container-tools/convert/velkmigrate.h"
#include "container/volume/crypto.h"
#include "platform/base/errors.h"

ssize_t conv_disk::pread(int fd, void* buf, size_t len, uint64_t off) {
  return ::pread(fd, buf, len, static_cast<off_t>(off));
}
// The counters take only what was really transferred: a failed or zero-length write leaves both
// alone, and a short one adds the short count.
ssize_t conv_disk::pwrite(int fd, const void* buf, size_t len, uint64_t off) {
  const ssize_t n = ::pwrite(fd, buf, len, static_cast<off_t>(off));
  if (n > 0) writes++, write_bytes += static_cast<uint64_t>(n);
  return n;
}
// Both sync calls return the errno value itself, 0 for success, where the two transfer calls
// return -1 and leave the code in errno.
int conv_disk::fsync(int fd) { return ::fsync(fd) ? errno : 0; }
// The default treats a full and a plain barrier alike; an override can tell them apart.
int conv_disk::barrier(int fd, bool) { return ::fdatasync(fd) ? errno : 0; }

namespace {

// The handle is the conversion context itself under another type, so these operations must be
// given only handles made from a conv_ctx, and closing one frees nothing.
conv_ctx* ctx_of(dev_handle_t* d) { return reinterpret_cast<conv_ctx*>(d); }

// No crypto entry and an entry marked as plaintext both count as plain.
bool encrypted(crypto_hash_entry* crypto) { return crypto && !crypto_is_plaintext(crypto); }

uint32_t op_block_size(dev_handle_t* d) { return ctx_of(d)->block_size; }
uint64_t op_block_count(dev_handle_t* d) { return ctx_of(d)->block_count; }
uint32_t op_phys_block_size(dev_handle_t* d) { return ctx_of(d)->sector_size; }

int op_get_features(dev_handle_t* d, uint32_t* features, uint32_t* writable, uint32_t* external) {
  if (features) *features = ctx_of(d)->features;
  if (writable) *writable = 1;
  if (external) *external = 0;
  return 0;
}

// The pointer holds only until the slab is resized or the slot size changes, so callers compute it
// anew for each copy.
uint8_t* slot_data(conv_ctx* c, uint32_t slot) {
  return c->cache.data() + size_t(slot) * c->pending_slot_size;
}

// One positional write of the device layer (container-relative offset).
int write_run(conv_ctx* c, const uint8_t* buf, size_t len, uint64_t off, bool enc) {
  if (c->opt.verbose & 0x100)
    printf("cache_flush: offset=0x%llx size=0x%zx%s\n", static_cast<unsigned long long>(off), len,
           enc ? " (encrypted)" : "");
  const int fd = enc ? c->crypto_fd : c->plain_fd;
  // Cache keys and block addresses count from the container's start; the device position is formed
  // only here and in the read path.
  const uint64_t pos = c->container_offset + off;
  const ssize_t n = c->disk->pwrite(fd, buf, len, pos);
  if (n < 0) {
    const int e = errno;
    fprintf(stderr, "cache_flush: Error %d from pwrite(fd=%d, size=0x%zx, offset=%llx\n", e, fd,
            len, static_cast<unsigned long long>(pos));
    // A bad descriptor leaves its number and kind in the context's suffix, in addition to the
    // message.
    if (e == EBADF) {
      char tmp[64];
      snprintf(tmp, sizeof tmp, " wr_fd=%d crypto=%d", fd, enc ? 1 : 0);
      c->suffix += tmp;
    }
    return orv_from_errno(e);
  }
  // A short write is an error, not a partial success. The flush then keeps the whole run pending.
  return static_cast<size_t>(n) == len ? 0 : ORV_EIO;
}

// Returns the newest contents of a range, merging blocks still waiting in the cache with what the
// device holds.
int op_read(dev_handle_t* d, uint64_t addr, uint32_t count, void* buf, crypto_hash_entry* crypto) {
  conv_ctx* c = ctx_of(d);
  if (!dev_range_ok(c->block_count, addr, count)) return ORV_EBADRANGE;
  const uint64_t off = addr * c->block_size;
  const size_t bytes = size_t(count) * c->block_size;
  const bool enc = encrypted(crypto);
  if (c->opt.verbose & 0x100)
    printf("dev_read: offset=0x%llx size=0x%zx%s\n", static_cast<unsigned long long>(off), bytes,
           enc ? " (encrypted)" : "");
  // Pending blocks in the range: with the transfer's kind they are the current contents; of the
  // other kind they are written first and the whole range comes from the device.
  size_t held = 0;
  bool other_kind = false;
  // Pending keys and this offset are multiples of the same block size, so no pending block can
  // begin before the range and reach into it.
  const auto first = c->pending.lower_bound(off);
  for (auto it = first; it != c->pending.end() && it->first < off + bytes; ++it) {
    if (it->second.encrypted != enc) other_kind = true;
    held++;
  }
  if (other_kind) {
    // The flush empties the map and makes its iterators invalid; with held at 0 the overlay below
    // is skipped and the device supplies the whole range.
    if (int e = conv_cache_flush(c)) return e;
    held = 0;
  }
  auto* out = static_cast<uint8_t*>(buf);
  // The device is left alone when the cache covers everything. With 4096-byte blocks and a read of
  // four, four held blocks give 16384, not less than 16384, so nothing is read; with three held,
  // all four are read and three are then overlaid.
  if (held * c->pending_slot_size < bytes) {
    const int fd = crypto ? c->crypto_fd : c->plain_fd;
    const ssize_t n = c->disk->pread(fd, buf, bytes, c->container_offset + off);
    if (n < 0) {
      const int e = errno;
      fprintf(stderr, "dev_read: Error %d from pread(fd=%d, size=0x%zx, offset=%llx\n", e, fd,
              bytes, static_cast<unsigned long long>(c->container_offset + off));
      if (e == EBADF) {
        char tmp[64];
        snprintf(tmp, sizeof tmp, " rd_fd=%d crypto=%d", fd, crypto ? 1 : 0);
        c->suffix += tmp;
      }
      return orv_from_errno(e);
    }
    if (static_cast<size_t>(n) != bytes) return ORV_EIO;
  }
  // Must follow the device read, which fills the whole buffer and would otherwise overwrite the
  // newer pending blocks with stale data.
  if (held)
    for (auto it = c->pending.lower_bound(off); it != c->pending.end() && it->first < off + bytes;
         ++it)
      memcpy(out + (it->first - off), slot_data(c, it->second.slot), c->pending_slot_size);
  return 0;
}

// Success means the data was accepted, not that it reached the device: a write that fits the cache
// is copied there, and its I/O error can surface from a later write, read, barrier or close.
int op_write(dev_handle_t* d, uint64_t addr, uint32_t count, const void* buf,
             crypto_hash_entry* crypto) {
  conv_ctx* c = ctx_of(d);
  if (!dev_range_ok(c->block_count, addr, count)) return ORV_EBADRANGE;
  const uint64_t off = addr * c->block_size;
  const size_t bytes = size_t(count) * c->block_size;
  const bool enc = encrypted(crypto);
  if (c->opt.verbose & 0x100)
    printf("dev_write: offset=0x%llx size=0x%zx%s\n", static_cast<unsigned long long>(off), bytes,
           enc ? " (encrypted)" : "");
  if (!bytes) return 0;
  if (bytes > c->pending_cap) {
    // Larger than the cache: written at once, after what is pending (which it may supersede).
    if (int e = conv_cache_flush(c)) return e;
    return write_run(c, static_cast<const uint8_t*>(buf), bytes, off, enc);
  }
  // The slot size may change only while nothing is pending, because it gives the position of every
  // slot in the slab.
  if (c->pending.empty()) {
    c->pending_slot_size = c->block_size;
    c->pending_used = 0;
  }
  // At least 1 here, since a block is no larger than the transfer and the transfer fits the cache.
  // A capacity of 1 MiB with 4096-byte blocks gives 256 slots.
  const uint32_t slots = c->pending_cap / c->pending_slot_size;
  const auto* in = static_cast<const uint8_t*>(buf);
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t at = off + uint64_t(i) * c->block_size;
    // A block that is already pending is overwritten in its own slot, so each offset appears once
    // and repeated writes use no further room.
    auto it = c->pending.find(at);
    if (it == c->pending.end()) {
      if (c->pending_used == slots) {
        // Full: everything pending goes out now, and the slots start again.
        if (int e = conv_cache_flush(c)) return e;
        c->pending_used = 0;
      }
      // The slab grows as slots are first used (its room is reserved once).
      const size_t need = size_t(c->pending_used + 1) * c->pending_slot_size;
      if (c->cache.size() < need) c->cache.resize(need);
      it = c->pending.emplace(at, conv_ctx::pending_block{c->pending_used++, enc}).first;
    }
    it->second.encrypted = enc;  // the later write decides the descriptor too
    memcpy(slot_data(c, it->second.slot), in + size_t(i) * c->block_size, c->block_size);
  }
  return 0;
}

// Empties the cache before syncing, since a sync covers only what has been handed to the
// descriptor. The crypto descriptor is skipped when it is the plain one, which avoids syncing the
// same descriptor twice.
int dev_flush(conv_ctx* c) {
  const int err = conv_cache_flush(c);
  if (c->crypto_fd >= 0 && c->crypto_fd != c->plain_fd) {
    if (int e = c->disk->fsync(c->crypto_fd)) {
      errno = e;
      perror("_dev_flush:fsync(crypto_fd)");
    }
  }
  if (c->plain_fd >= 0) {
    if (int e = c->disk->fsync(c->plain_fd)) {
      errno = e;
      perror("_dev_flush:fsync(plain_fd)");
    }
  }
  return err;
}

int op_barrier(dev_handle_t* d, uint32_t full) {
  conv_ctx* c = ctx_of(d);
  // Pending data that could not be written ends the barrier here, so it never reports success for
  // blocks still in memory.
  if (int e = dev_flush(c)) return e;
  const int e = c->disk->barrier(c->plain_fd, full != 0);
  if (e && (c->opt.verbose & 0x100)) printf("dev_barrier: Error %d\n", e);
  return orv_from_errno(e);
}

int op_trim(dev_handle_t*, uint64_t, uint64_t) { return 0; }
int op_trim_flush(dev_handle_t*) { return 0; }

int op_close(dev_handle_t* d) {
  conv_ctx* c = ctx_of(d);
  int e = conv_cache_flush(c);
  if (e) fprintf(stderr, "dev_close:cache_flush: %s\n", orv_strerror(e));
  // Flushes again, so runs left pending by a failed first attempt get a second try; the status
  // returned is that of this call.
  e = dev_flush(c);
  if (e) fprintf(stderr, "dev_close:_dev_flush: %s\n", orv_strerror(e));
  return e;
}

// Accepts only nonzero multiples of the sector size, and changes nothing in the context's block
// geometry if the flush fails.
int op_set_block_size(dev_handle_t* d, uint32_t size) {
  conv_ctx* c = ctx_of(d);
  if (!size || size % c->sector_size) {
    fprintf(stderr, "Can't set block size to %u (not a multiple of %u)\n", size, c->sector_size);
    return ORV_EINVAL;
  }
  // Pending blocks are slots of the old size: they go out first.
  if (int e = conv_cache_flush(c)) return e;
  c->block_size = size;
  // Rounds down: with 512-byte sectors and a size of 4096, 1001 sectors give 1001 / 8 = 125
  // blocks, and the last sector lies outside the addressable range.
  c->block_count = c->sector_count / (size / c->sector_size);
  return 0;
}

uint32_t op_is_writable(dev_handle_t*) { return 1; }
uint32_t op_is_external(dev_handle_t*) { return 0; }
uint32_t op_reserved(dev_handle_t*) { return 0; }

}  // namespace

// Drops pending blocks without writing them, so it belongs before the first write. Reserving the
// full capacity keeps the slab from being reallocated as it grows.
void conv_cache_init(conv_ctx* c) {
  c->cache.clear();
  c->cache.reserve(c->pending_cap);
  c->pending.clear();
  c->pending_slot_size = c->block_size;
  c->pending_used = 0;
}

// Writes in ascending offset order, whatever order the blocks arrived in. On failure the runs
// already written are gone from the map while the failing one and those after it stay, so a later
// flush resumes there.
int conv_cache_flush(conv_ctx* c) {
  const uint32_t bs = c->pending_slot_size;
  while (!c->pending.empty()) {
    // The next run: blocks that follow each other, all of one kind, at most kConvJoinMax bytes.
    const auto begin = c->pending.begin();
    const bool enc = begin->second.encrypted;
    auto end = std::next(begin);
    size_t len = bs;
    // With 4096-byte blocks pending at 0, 4096 and 12288, all of one kind, the first two leave as
    // one write of 8192 bytes and the third goes alone. A change of kind also ends a run, because
    // the two kinds go to different descriptors.
    while (end != c->pending.end() && end->first == begin->first + len &&
           end->second.encrypted == enc && len + bs <= kConvJoinMax) {
      ++end;
      len += bs;
    }
    const uint8_t* data = slot_data(c, begin->second.slot);
    // Neighbours on the device may sit in distant slots, so a joined run is gathered into one
    // buffer; a single block is written straight from its slot.
    if (len > bs) {
      c->join_buf.resize(len);
      size_t at = 0;
      for (auto it = begin; it != end; ++it, at += bs)
        memcpy(c->join_buf.data() + at, slot_data(c, it->second.slot), bs);
      data = c->join_buf.data();
    }
    if (int e = write_run(c, data, len, begin->first, enc)) return e;
    c->pending.erase(begin, end);
  }
  c->pending_used = 0;
  return 0;
}

// For transfers that address the device directly and bypass the cache. One overlapping block is
// enough to flush everything pending; without an overlap the cache is left as it is.
int conv_cache_sync(conv_ctx* c, uint64_t dev_off, uint64_t len) {
  if (c->pending.empty()) return 0;
  // Container-relative range of the transfer, clipped to the container.
  const uint64_t lo = dev_off > c->container_offset ? dev_off - c->container_offset : 0;
  // A range that ends at or before the container's start cannot touch it, and leaving here keeps
  // the subtraction below from wrapping.
  if (dev_off + len <= c->container_offset) return 0;
  const uint64_t hi = dev_off + len - c->container_offset;
  // Finds a block that starts before the range but reaches into it. With 0x1000-byte slots and lo
  // 0x2800, from is 0x1801, so a block at 0x2000 is found while one at 0x1000, ending at 0x1fff,
  // is not.
  const uint64_t from = lo >= c->pending_slot_size ? lo - c->pending_slot_size + 1 : 0;
  const auto it = c->pending.lower_bound(from);
  if (it == c->pending.end() || it->first >= hi) return 0;
  return conv_cache_flush(c);
}

// Unlike op_barrier, this goes from the flush straight to the disk's barrier, without the separate
// fsync calls.
int conv_barrier(conv_ctx* c, bool full) {
  if (int e = conv_cache_flush(c)) return e;
  return orv_from_errno(c->disk->barrier(c->plain_fd, full));
}

// Filled by position, so the order has to follow the members of dev_ops. The null entry is an
// operation this layer does not provide.
const dev_ops kConvDevOps = {
    op_block_size,      op_block_count,    op_get_features, op_read,        op_write,
    op_barrier,         op_trim,           nullptr,         op_trim_flush,  op_close,
    op_phys_block_size, op_set_block_size, op_is_writable,  op_is_external, op_reserved,
};
