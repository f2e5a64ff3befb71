// The converter's device layer: the library's dev_ops over the conversion context, with a
// write cache of one contiguous run of at most 1 MiB. See velkmigrate.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "container-tools/convert/velkmigrate.h"
#include "container/volume/crypto.h"

ssize_t conv_disk::pread(int fd, void* buf, size_t len, uint64_t off) {
  return ::pread(fd, buf, len, static_cast<off_t>(off));
}
ssize_t conv_disk::pwrite(int fd, const void* buf, size_t len, uint64_t off) {
  const ssize_t n = ::pwrite(fd, buf, len, static_cast<off_t>(off));
  if (n > 0) writes++, write_bytes += static_cast<uint64_t>(n);
  return n;
}
int conv_disk::fsync(int fd) { return ::fsync(fd) ? errno : 0; }
int conv_disk::barrier(int fd, bool) { return ::fdatasync(fd) ? errno : 0; }

namespace {

constexpr uint32_t kCacheSize = 1u << 20;

conv_ctx* ctx_of(dev_handle_t* d) { return reinterpret_cast<conv_ctx*>(d); }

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

int op_read(dev_handle_t* d, uint64_t addr, uint32_t count, void* buf, crypto_hash_entry* crypto) {
  conv_ctx* c = ctx_of(d);
  if (!dev_range_ok(c->block_count, addr, count)) return 6;
  const uint64_t off = addr * c->block_size;
  const size_t bytes = size_t(count) * c->block_size;
  const bool enc = encrypted(crypto);
  if (c->opt.verbose & 0x100)
    printf("dev_read: offset=0x%llx size=0x%zx%s\n", static_cast<unsigned long long>(off), bytes,
           enc ? " (encrypted)" : "");
  if (c->cache_len) {
    const uint64_t run = static_cast<uint64_t>(c->cache_off), run_end = run + c->cache_len;
    if (off >= run && off + bytes <= run_end && enc == c->cache_encrypted) {
      memcpy(buf, c->cache.data() + (off - run), bytes);
      return 0;
    }
    if (off < run_end && off + bytes > run) {
      if (int e = conv_cache_flush(c)) return e;
    }
  }
  const int fd = crypto ? c->crypto_fd : c->plain_fd;
  const ssize_t n = c->disk->pread(fd, buf, bytes, c->container_offset + off);
  if (n < 0) {
    const int e = errno;
    fprintf(stderr, "dev_read: Error %d from pread(fd=%d, size=0x%zx, offset=%llx\n", e, fd, bytes,
            static_cast<unsigned long long>(c->container_offset + off));
    if (e == EBADF) {
      char tmp[64];
      snprintf(tmp, sizeof tmp, " rd_fd=%d crypto=%d", fd, crypto ? 1 : 0);
      c->suffix += tmp;
    }
    return e;
  }
  if (static_cast<size_t>(n) != bytes) return 5;
  return 0;
}

int op_write(dev_handle_t* d, uint64_t addr, uint32_t count, const void* buf,
             crypto_hash_entry* crypto) {
  conv_ctx* c = ctx_of(d);
  if (!dev_range_ok(c->block_count, addr, count)) return 6;
  const uint64_t off = addr * c->block_size;
  const size_t bytes = size_t(count) * c->block_size;
  const bool enc = encrypted(crypto);
  if (c->opt.verbose & 0x100)
    printf("dev_write: offset=0x%llx size=0x%zx%s\n", static_cast<unsigned long long>(off), bytes,
           enc ? " (encrypted)" : "");
  if (c->cache_len && static_cast<uint64_t>(c->cache_off) + c->cache_len == off &&
      c->cache_len + bytes <= kCacheSize && enc == c->cache_encrypted) {
    memcpy(c->cache.data() + c->cache_len, buf, bytes);
    c->cache_len += static_cast<uint32_t>(bytes);
    return 0;
  }
  if (int e = conv_cache_flush(c)) return e;
  if (bytes > kCacheSize) {
    // Larger than the cache: written at once.
    const int fd = crypto ? c->crypto_fd : c->plain_fd;
    const ssize_t n = c->disk->pwrite(fd, buf, bytes, c->container_offset + off);
    if (n < 0) return errno;
    return static_cast<size_t>(n) == bytes ? 0 : 5;
  }
  memcpy(c->cache.data(), buf, bytes);
  c->cache_len = static_cast<uint32_t>(bytes);
  c->cache_off = static_cast<int64_t>(off);
  c->cache_encrypted = enc;
  return 0;
}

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
  if (int e = dev_flush(c)) return e;
  const int e = c->disk->barrier(c->plain_fd, full != 0);
  if (e && (c->opt.verbose & 0x100)) printf("dev_barrier: Error %d\n", e);
  return e;
}

int op_trim(dev_handle_t*, uint64_t, uint64_t) { return 0; }
int op_trim_flush(dev_handle_t*) { return 0; }

int op_close(dev_handle_t* d) {
  conv_ctx* c = ctx_of(d);
  int e = conv_cache_flush(c);
  if (e) {
    errno = e;
    perror("dev_close:cache_flush");
  }
  e = dev_flush(c);
  if (e) {
    errno = e;
    perror("dev_close:_dev_flush");
  }
  c->cache_len = 0;
  c->cache_off = INT64_MAX;
  return e;
}

int op_set_block_size(dev_handle_t* d, uint32_t size) {
  conv_ctx* c = ctx_of(d);
  if (!size || size % c->sector_size) {
    fprintf(stderr, "Can't set block size to %u (not a multiple of %u)\n", size, c->sector_size);
    return 22;
  }
  c->block_size = size;
  c->block_count = c->sector_count / (size / c->sector_size);
  return 0;
}

uint32_t op_is_writable(dev_handle_t*) { return 1; }
uint32_t op_is_external(dev_handle_t*) { return 0; }
uint32_t op_reserved(dev_handle_t*) { return 0; }

}  // namespace

int conv_cache_flush(conv_ctx* c) {
  if (!c->cache_len) return 0;
  if (c->opt.verbose & 0x100)
    printf("cache_flush: offset=0x%llx size=0x%x%s\n", static_cast<unsigned long long>(c->cache_off),
           c->cache_len, c->cache_encrypted ? " (encrypted)" : "");
  const int fd = c->cache_encrypted ? c->crypto_fd : c->plain_fd;
  const uint64_t pos = c->container_offset + static_cast<uint64_t>(c->cache_off);
  const ssize_t n = c->disk->pwrite(fd, c->cache.data(), c->cache_len, pos);
  if (n < 0) {
    const int e = errno;
    fprintf(stderr, "cache_flush: Error %d from pwrite(fd=%d, size=0x%x, offset=%llx\n", e, fd,
            c->cache_len, static_cast<unsigned long long>(pos));
    if (e == EBADF) {
      char tmp[64];
      snprintf(tmp, sizeof tmp, " wr_fd=%d crypto=%d", fd, c->cache_encrypted ? 1 : 0);
      c->suffix += tmp;
    }
    return e;
  }
  if (static_cast<uint32_t>(n) != c->cache_len) return 5;
  c->cache_len = 0;
  return 0;
}

const dev_ops kConvDevOps = {
    op_block_size, op_block_count, op_get_features, op_read,           op_write,
    op_barrier,    op_trim,        nullptr,         op_trim_flush,     op_close,
    op_phys_block_size, op_set_block_size, op_is_writable, op_is_external, op_reserved,
};
