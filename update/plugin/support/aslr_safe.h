// Cached safe reads: a small file reader with two modes, and the Qit CRC of a file.
//
// Mode 0 makes plain reads on the descriptor. Mode 1 asks the kernel not to keep the file's
// pages (posix_fadvise, this system's form of a descriptor without caching) and serves the
// caller from aligned chunks of SUVEL_ASLR_CHUNK_PAGES pages kept in a purgeable cache of
// its own (platform/cache, budget ORVANE_CACHE_BYTES): each chunk is read from the file at
// most once while it stays cached, and a chunk the cache let go is read again (a miss).
// Hit and miss counts and bytes are logged at close.
//
// _aslr_safe_open returns a handle, or SUVEL_ASLR_INVALID (the value -1 as a handle) on
// failure; read and close refuse both NULL and SUVEL_ASLR_INVALID with -1 and errno EBADF.
// A handle is used by one thread at a time.
//
// _aslr_safe_QitCRC32ForFile computes the cksum CRC that Qit entries carry (128 KiB reads,
// finished with the file's size). It reads in mode 1 when asked, and always for files below
// the shared-cache prefix: a path that begins with SUVEL_SHARED_CACHE_PREFIX, or whose first
// component (a mount point such as "/mnt1") is followed by it. Result 0, or 1 on failure
// (the size is stored also after a read failure).
//
// Paths are device paths (resolved inside ORVANE_ROOT). Every failure is logged through the
// plug-in log.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aslr_safe_file* aslr_safe_file_t;

#define SUVEL_ASLR_INVALID ((aslr_safe_file_t)(intptr_t)-1)
#define SUVEL_ASLR_CHUNK_PAGES 64
#define SUVEL_ASLR_CACHE_NAME "com.tavix.mobile.ruveriradirivi.cache"
#define SUVEL_SHARED_CACHE_PREFIX "/System/Library/Caches/com.tavix.lodk/lodk_shared_cache_"
#define SUVEL_CRC_READ_SIZE 131072

// Counters of a handle (tests and benchmarks).
typedef struct {
  int32_t hits;
  int32_t misses;
  int64_t hit_bytes;
  int64_t miss_bytes;
  uint64_t cached_bytes;
} aslr_safe_stats_t;

aslr_safe_file_t _aslr_safe_open(const char* path, int flags, int mode);
ssize_t _aslr_safe_read(aslr_safe_file_t file, void* buffer, uint32_t count);
int _aslr_safe_close(aslr_safe_file_t file);
int _aslr_safe_stats(aslr_safe_file_t file, aslr_safe_stats_t* out);

// The value functions given to the purgeable cache (user data: the handle).
void _cache_value_release_cb(void* value, void* user_data);
int _cache_value_make_nonpurgeable_cb(void* value, void* user_data);
void _cache_value_make_purgeable_cb(void* value, void* user_data);

// The chunk size in bytes (64 pages of the platform's page size).
size_t aslr_safe_chunk_size(void);
// Whether the path lies below the shared-cache prefix (see above).
bool aslr_safe_is_shared_cache_path(const char* path);

int _aslr_safe_QitCRC32ForFile(const char* path, uint32_t* crc, uint64_t* size, int uncached);

#ifdef __cplusplus
}
#endif
