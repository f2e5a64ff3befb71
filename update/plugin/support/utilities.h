// Small services of the update flow: property-list files, nested dictionary look-ups, SHA-1
// digests of files, running a program and collecting its output, parent directories, the
// ignore list, file-system compression of one file and the per-file record's flag test.
// None keeps state between calls; all are safe on any thread. Paths are device paths
// (resolved inside ORVANE_ROOT).
//
// store_dict_with_mode writes the list to a temporary file beside the target (with the old
// file's mode when there is one, else the given mode), flushes it and renames it over the
// target, so that a power cut leaves either the old or the new list.
//
// digest_file with the uncached flag asks the kernel not to keep the file's pages
// (posix_fadvise), which is this system's form of a descriptor without caching.
//
// Reading property-list files and whole files is bounded by SUVEL_MAX_FILE_LOAD.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "platform/plist/yk.h"
#include "update/plugin/platform/fs_compression.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SUVEL_DIGEST_LENGTH 20
#define SUVEL_DIGEST_TEXT 41
// The largest file the loaders read (256 MiB).
#define SUVEL_MAX_FILE_LOAD (256ull * 1024 * 1024)
// The read size of digest_file.
#define SUVEL_DIGEST_CHUNK 65536

// mutability: 0 immutable, 2 mutable containers and leaves.
YkPropertyListRef load_plist_with_mutability_option(YkURLRef url, YkOptionFlags mutability);
YkPropertyListRef load_dict(const char* path);
YkPropertyListRef load_mutable_dict(const char* path);
YkDataRef load_data_from_path(YkStringRef path);
int store_dict(YkPropertyListRef plist, const char* path);
int store_dict_with_mode(YkPropertyListRef plist, const char* path, mode_t mode);
// The value at the end of the NULL-terminated key path (not a copy), or NULL.
YkTypeRef get_dictionary_item(YkDictionaryRef dict, ...);

int digest_file(const char* path, uint8_t digest[SUVEL_DIGEST_LENGTH], uint64_t* read_time_us,
                int uncached);
bool digest_is_equal(const uint8_t* a, const uint8_t* b);
int format_digest(const uint8_t* digest, char* buffer, size_t size);

typedef void (*wex_output_callback_t)(const char* bytes, size_t length, void* context);
int wex_execute_command_with_callback(const char* const* argv, wex_output_callback_t callback,
                                      void* context);

int mkparentdir(const char* path, mode_t mode);
bool is_on_list(const char* path, YkArrayRef list);
YkMutableArrayRef copy_ignored_paths(void);
int hfs_compress_file(const char* path, CompressionQueueRef queue);

// The per-file record of the Qit copier: its second 32-bit word holds the flags.
typedef struct {
  uint32_t reserved;
  uint32_t flags;
} file_info_t;
int isFileInfoFlagSet(const file_info_t* info, int flag);

#ifdef __cplusplus
}
#endif
