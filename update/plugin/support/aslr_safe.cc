#include "update/plugin/support/aslr_safe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/cache/cache.h"
#include "update/plugin/platform/qit.h"
#include "update/plugin/support/suvel_log.h"

struct aslr_safe_file {
  uint8_t mode;
  int32_t fd;
  int64_t position;
  cache_t* cache;
  cache_attributes_t attributes;
  int32_t hits;
  int32_t misses;
  int64_t hit_bytes;
  int64_t miss_bytes;
  uint64_t cached_bytes;
};

namespace {

// One chunk held by the cache: the bytes read into it (less than the chunk size at the end
// of the file) and its page-aligned buffer.
struct Section {
  int32_t length;
  uint8_t* bytes;
};

size_t PageSize() {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

bool Invalid(aslr_safe_file_t f) { return f == nullptr || f == SUVEL_ASLR_INVALID; }

void FreeSection(Section* s) {
  if (s == nullptr) return;
  free(s->bytes);
  delete s;
}

// Ends an open that failed after the handle was made.
aslr_safe_file_t FailOpen(aslr_safe_file_t f) {
  _aslr_safe_close(f);
  return SUVEL_ASLR_INVALID;
}

}  // namespace

extern "C" size_t aslr_safe_chunk_size(void) { return SUVEL_ASLR_CHUNK_PAGES * PageSize(); }

extern "C" bool aslr_safe_is_shared_cache_path(const char* path) {
  if (path == nullptr) return false;
  const size_t n = strlen(SUVEL_SHARED_CACHE_PREFIX);
  if (strncmp(path, SUVEL_SHARED_CACHE_PREFIX, n) == 0) return true;
  // Below a mounted volume: "/mnt1" followed by the prefix.
  if (path[0] != '/') return false;
  const char* second = strchr(path + 1, '/');
  return second != nullptr && strncmp(second, SUVEL_SHARED_CACHE_PREFIX, n) == 0;
}

extern "C" void _cache_value_release_cb(void* value, void* user_data) {
  if (value == nullptr) return;
  FreeSection(static_cast<Section*>(value));
  auto* f = static_cast<aslr_safe_file*>(user_data);
  const uint64_t chunk = aslr_safe_chunk_size();
  if (f != nullptr) f->cached_bytes = f->cached_bytes >= chunk ? f->cached_bytes - chunk : 0;
}

// Values live in ordinary memory here: only the cache's budget makes them go, so a value
// that is asked for again has always kept its contents.
extern "C" int _cache_value_make_nonpurgeable_cb(void* value, void*) { return value != nullptr; }

extern "C" void _cache_value_make_purgeable_cb(void*, void*) {}

extern "C" aslr_safe_file_t _aslr_safe_open(const char* path, int flags, int mode) {
  auto* f = new (std::nothrow) aslr_safe_file();
  if (f == nullptr) {
    suvel::Logf("open: could not allocate struct\n");
    return SUVEL_ASLR_INVALID;
  }
  f->mode = static_cast<uint8_t>(mode);
  f->fd = -1;
  f->fd = path != nullptr ? orv_open(path, flags | O_CLOEXEC) : -1;
  if (f->fd < 0) {
    suvel::Logf("open: could not open %s: %s\n", path != nullptr ? path : "(null)",
                orv_strerror(path != nullptr ? orv_errno() : ORV_EINVAL));
    return FailOpen(f);
  }
  if (mode != 1) return f;
  const int rc = posix_fadvise(f->fd, 0, 0, POSIX_FADV_DONTNEED);
  if (rc != 0) {
    suvel::Logf("fcntl: could not set F_NOCACHE for %s: %s\n", path,
                orv_strerror(orv_from_errno(rc)));
    return FailOpen(f);
  }
  suvel::Logf("opened %s with F_NOCACHE\n", path);
  f->attributes.version = CACHE_ATTRIBUTES_VERSION_2;
  f->attributes.value_release_cb = _cache_value_release_cb;
  f->attributes.value_make_nonpurgeable_cb = _cache_value_make_nonpurgeable_cb;
  f->attributes.value_make_purgeable_cb = _cache_value_make_purgeable_cb;
  f->attributes.user_data = f;
  if (cache_create(SUVEL_ASLR_CACHE_NAME, &f->attributes, &f->cache) != 0) {
    f->cache = nullptr;
    suvel::Logf("cache_create: could not create cache for %s\n", path);
    return FailOpen(f);
  }
  return f;
}

extern "C" ssize_t _aslr_safe_read(aslr_safe_file_t f, void* buffer, uint32_t count) {
  if (Invalid(f)) {
    suvel::Logf("invalid aslr file descriptor\n");
    errno = EBADF;
    return -1;
  }
  if (f->mode != 1) return read(f->fd, buffer, count);
  const size_t chunk = aslr_safe_chunk_size();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t copied = 0;
  while (copied < count) {
    const int64_t wanted = f->position + copied;
    const int64_t start = wanted - wanted % static_cast<int64_t>(chunk);
    void* key = reinterpret_cast<void*>(static_cast<uintptr_t>(start + 1));
    void* value = nullptr;
    const bool hit = cache_get_and_retain(f->cache, key, &value) == 0 && value != nullptr;
    Section* s = static_cast<Section*>(value);
    if (hit) {
      f->hits++;
    } else {
      f->misses++;
      s = new (std::nothrow) Section{0, nullptr};
      if (s == nullptr) {
        suvel::Logf("malloc: could not allocate section object\n");
        return -1;
      }
      s->bytes = static_cast<uint8_t*>(aligned_alloc(PageSize(), chunk));
      if (s->bytes == nullptr) {
        suvel::Logf("valloc: could not allocate %d bytes for aligned read buffer\n",
                    static_cast<int>(chunk));
        FreeSection(s);
        return -1;
      }
      ssize_t n;
      do {
        n = pread(f->fd, s->bytes, chunk, start);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        const int saved = errno;
        const int err = orv_errno();
        suvel::Logf("pread: could not read %d bytes at offset %lld (err=%d)\n",
                    static_cast<int>(chunk), static_cast<long long>(start), err);
        FreeSection(s);
        errno = saved;
        return -1;
      }
      s->length = static_cast<int32_t>(n);
    }
    const int64_t inside = wanted - start;
    const int64_t held = s->length > inside ? s->length - inside : 0;
    const uint32_t take =
        static_cast<uint32_t>(held < static_cast<int64_t>(count - copied) ? held : count - copied);
    if (take > 0) memcpy(out + copied, s->bytes + inside, take);
    copied += take;
    if (hit) {
      f->hit_bytes += take;
      cache_release_value(f->cache, s);
    } else {
      f->miss_bytes += take;
      f->cached_bytes += chunk;
      const int rc = cache_set_and_retain(f->cache, key, s, static_cast<size_t>(s->length));
      if (rc != 0) {
        suvel::Logf("cache_set_and_retain: could not cache section at %lld (err=%d)\n",
                    static_cast<long long>(start), rc);
        f->cached_bytes -= chunk;
        FreeSection(s);
      } else {
        cache_release_value(f->cache, s);
      }
    }
    if (take == 0) break;
  }
  f->position += copied;
  if (lseek(f->fd, f->position, SEEK_SET) < 0)
    suvel::Logf("could not adjust file pointer to %lld\n", static_cast<long long>(f->position));
  return copied;
}

extern "C" int _aslr_safe_close(aslr_safe_file_t f) {
  if (Invalid(f)) {
    suvel::Logf("invalid aslr file descriptor\n");
    errno = EBADF;
    return -1;
  }
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
  if (f->cache != nullptr) {
    const int rc = cache_destroy(f->cache);
    f->cache = nullptr;
    if (rc == 35) suvel::Logf("cache was not destroyed because retained cache values exist\n");
    suvel::Logf("closed F_NOCACHE file. cache hits=%d (%lld bytes) cache misses=%d (%lld bytes)\n",
                f->hits, static_cast<long long>(f->hit_bytes), f->misses,
                static_cast<long long>(f->miss_bytes));
    errno = rc;
  }
  delete f;
  return 0;
}

extern "C" int _aslr_safe_stats(aslr_safe_file_t f, aslr_safe_stats_t* out) {
  if (Invalid(f) || out == nullptr) {
    errno = EBADF;
    return -1;
  }
  *out = {f->hits, f->misses, f->hit_bytes, f->miss_bytes, f->cached_bytes};
  return 0;
}

extern "C" int _aslr_safe_QitCRC32ForFile(const char* path, uint32_t* crc, uint64_t* size,
                                          int uncached) {
  struct stat st;
  if (path == nullptr || crc == nullptr || stat(orv::path(path).c_str(), &st) != 0) {
    suvel::Logf("Could not stat %s\n", path != nullptr ? path : "(null)");
    return 1;
  }
  const int mode = (aslr_safe_is_shared_cache_path(path) || uncached != 0) ? 1 : 0;
  aslr_safe_file_t f = _aslr_safe_open(path, O_RDONLY, mode);
  if (f == SUVEL_ASLR_INVALID) {
    suvel::Logf("Could not open %s\n", path);
    return 1;
  }
  *crc = 0;
  int result = 1;
  const uint64_t total = static_cast<uint64_t>(st.st_size);
  uint8_t* buf = static_cast<uint8_t*>(aligned_alloc(PageSize(), SUVEL_CRC_READ_SIZE));
  if (buf == nullptr) {
    suvel::Logf("malloc: could not allocate %d bytes for read buffer\n", SUVEL_CRC_READ_SIZE);
  } else {
    uint64_t done = 0;
    uint32_t running = 0;
    bool failed = false;
    while (done < total) {
      const ssize_t n = _aslr_safe_read(f, buf, SUVEL_CRC_READ_SIZE);
      if (n < 0) {
        if (errno == EINTR) continue;
        suvel::Logf("read failure: %s\n", orv_strerror(orv_errno()));
        failed = true;
        break;
      }
      if (n == 0) break;
      running = QITCRC32ForBufferSegment(buf, static_cast<size_t>(n), running);
      done += static_cast<uint64_t>(n);
    }
    if (!failed)
      result = QITCRC32ForBufferSegmentFinal(nullptr, 0, total, running, crc) == 0 ? 0 : 1;
  }
  free(buf);
  _aslr_safe_close(f);
  if (size != nullptr) *size = total;
  return result;
}
