/*
 * Puts a block cache in front of a device handle by swapping its operation table for a copy whose
 * read, write, trim, close and set_block_size come here. The cache holds one malloc'd copy per
 * block, keyed by block address. Reads take hits until the first miss; writes reach the device
 * first and then refresh the cache. Trimming drops the blocks concerned, and closing undoes the
 * swap.
 */
#include "container-tools/check/cached_dev.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "container-tools/check/chk.h"
#include "platform/base/errors.h"
#include "platform/cache/cache.h"

namespace {

// The table beneath the cache, set by cached_dev_wrap and shared by all wrapped handles. They must
// therefore have the same raw table, and a handle must not be wrapped twice, or the functions here
// would call themselves.
const dev_ops* g_raw_ops = nullptr;

cache_t* CacheOf(dev_handle_t* dev) { return static_cast<cache_t*>(dev->dh_cache); }
void* KeyOf(uint64_t addr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(addr)); }

void InsertBlock(dev_handle_t* dev, uint64_t addr, const uint8_t* data, uint32_t bs) {
  cache_t* c = CacheOf(dev);
  void* copy = malloc(bs);
  if (!copy) {
    // Caching is optional, but an older copy must not outlive a write, so the entry is dropped
    // when no new one can be stored.
    cache_remove(c, KeyOf(addr));
    return;
  }
  memcpy(copy, data, bs);
  if (cache_set_and_retain(c, KeyOf(addr), copy, bs) != 0) {
    cache_remove(c, KeyOf(addr));
    free(copy);
    return;
  }
  // Gives up the hold that cache_set_and_retain took; the cache then owns the copy and frees it
  // through the release callback.
  cache_release_value(c, copy);
}

int CachedRead(dev_handle_t* dev, uint64_t addr, uint32_t count, void* buf,
               crypto_hash_entry* crypto) {
  return cached_dev_read_flags(dev, addr, count, buf, crypto, 0);
}
int CachedWrite(dev_handle_t* dev, uint64_t addr, uint32_t count, const void* buf,
                crypto_hash_entry* crypto) {
  return cached_dev_write_flags(dev, addr, count, buf, crypto, 0);
}

int CachedTrim(dev_handle_t* dev, uint64_t first, uint64_t byte_len) {
  int err = g_raw_ops->trim(dev, first, byte_len);
  if (err) return err;
  uint32_t bs = g_raw_ops->block_size(dev);
  if (bs == 0) return 0;
  // first is a block address but byte_len counts bytes, so a partial last block is rounded up:
  // 10000 bytes in 4096-byte blocks drop 3 entries.
  uint64_t blocks = byte_len / bs + (byte_len % bs ? 1 : 0);
  for (uint64_t i = 0; i < blocks; i++) cache_remove(CacheOf(dev), KeyOf(first + i));
  return 0;
}

int CachedSetBlockSize(dev_handle_t* dev, uint32_t size) {
  int err = g_raw_ops->set_block_size(dev, size);
  // Cached copies have the old block size, while a hit copies as many bytes as the new one says.
  if (err == 0) cache_remove_all(CacheOf(dev));
  return err;
}

int CachedClose(dev_handle_t* dev) {
  if (dev->dh_cache) cache_destroy(CacheOf(dev));
  dev->dh_cache = nullptr;
  const dev_ops* priv = dev->dh_ops;
  // The raw table goes back before dev_close, which must not find the table deleted here.
  dev->dh_ops = g_raw_ops;
  delete priv;
  return dev_close(dev);
}

}  // namespace

int cached_dev_read_flags(dev_handle_t* dev, uint64_t addr, uint32_t count, void* buf,
                          crypto_hash_entry* crypto, uint32_t flags) {
  if (count == 0) return ORV_EINVAL;
  uint32_t bs = g_raw_ops->block_size(dev);
  auto* out = static_cast<uint8_t*>(buf);
  cache_t* c = CacheOf(dev);
  for (uint32_t i = 0; i < count; i++) {
    void* v = nullptr;
    if (c && cache_get_and_retain(c, KeyOf(addr + i), &v) == 0) {
      memcpy(out + static_cast<size_t>(i) * bs, v, bs);
      cache_release_value(c, v);
      continue;
    }
    // The first miss reads the whole remainder in one call, even blocks that are cached: with
    // count 8 and hits on the first 3, it reads 5 blocks from addr + 3.
    int err = g_raw_ops->read(dev, addr + i, count - i, out + static_cast<size_t>(i) * bs, crypto);
    // CHK_NO_CACHE only keeps new blocks out; hits were still served above.
    if (err || (flags & CHK_NO_CACHE) || !c) return err;
    for (uint32_t j = i; j < count; j++)
      InsertBlock(dev, addr + j, out + static_cast<size_t>(j) * bs, bs);
    return 0;
  }
  return 0;
}

int cached_dev_write_flags(dev_handle_t* dev, uint64_t addr, uint32_t count, const void* buf,
                           crypto_hash_entry* crypto, uint32_t flags) {
  int err = g_raw_ops->write(dev, addr, count, buf, crypto);
  if (err) return err;
  uint32_t bs = g_raw_ops->block_size(dev);
  const auto* in = static_cast<const uint8_t*>(buf);
  for (uint32_t i = 0; i < count; i++) {
    if (flags & CHK_NO_CACHE) {
      // The device now holds newer data, so a copy left from earlier would be stale.
      cache_remove(CacheOf(dev), KeyOf(addr + i));
    } else {
      InsertBlock(dev, addr + i, in + static_cast<size_t>(i) * bs, bs);
    }
  }
  return 0;
}

int cached_dev_wrap(dev_handle_t* dev) {
  auto* priv = new (std::nothrow) dev_ops;
  if (!priv) return ORV_ENOMEM;
  *priv = *dev->dh_ops;
  priv->read = CachedRead;
  priv->write = CachedWrite;
  priv->trim = CachedTrim;
  priv->close = CachedClose;
  priv->set_block_size = CachedSetBlockSize;
  g_raw_ops = dev->dh_ops;
  cache_attributes_t a{};
  a.version = CACHE_ATTRIBUTES_VERSION_2;
  // Matches the malloc in InsertBlock.
  a.value_release_cb = cache_release_cb_free;
  a.value_make_purgeable_cb = cache_value_make_purgeable_cb;
  a.value_make_nonpurgeable_cb = cache_value_make_nonpurgeable_cb;
  a.user_data = dev;
  cache_t* c = nullptr;
  int err = cache_create("com.tavix.filesystems.fsck.velk", &a, &c);
  if (err) {
    delete priv;
    return err;
  }
  // The handle is changed only once nothing can fail, so after an error it still has its raw table
  // and cached_dev_init can close it normally.
  dev->dh_ops = priv;
  dev->dh_cache = c;
  return 0;
}

int cached_dev_init(const char* path, int oflags, dev_handle_t** out) {
  *out = nullptr;
  dev_handle_t* dev = nullptr;
  int err = dev_init(path, oflags, &dev);
  if (err) return err;
  err = cached_dev_wrap(dev);
  if (err) {
    dev_close(dev);
    return err;
  }
  *out = dev;
  return 0;
}

void cached_dev_stats(dev_handle_t* dev, uint64_t* hits, uint64_t* misses) {
  *hits = *misses = 0;
  // A null or unwrapped handle reports zero for both counts.
  if (dev && dev->dh_cache) cache_get_stats(CacheOf(dev), hits, misses, nullptr, nullptr);
}
