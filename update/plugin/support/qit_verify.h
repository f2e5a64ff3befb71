// Verification of a mounted volume against a Qit file.
//
// verify_uberqit is a generic two-pass walk. The first pass goes over the Qit entries in
// enumeration order and finds entries missing on the volume, entries of another kind, file
// contents that differ (by the Qit CRC, read through the cached reader) and link targets
// that differ (in bytes and in length; a target of SUVEL_LINK_TARGET_MAX bytes or more
// never matches). The second pass walks the volume physically, staying on the root's
// device, and finds paths the Qit file lacks ("./new_dir/" for a directory). Each finding
// goes to the callback with the entry's name ("./usr/lib/x", "." for the root), its record,
// the elapsed microseconds, the open Qit file and the caller's context; the callback
// returns non-zero to go on. Result 0 when the walk ran to its end (or the callback stopped
// it at the start), -1 on any failure or stop.
//
// verify_callback is the plug-in's policy, with the update context as its context: progress
// for phases 1 and 3 (or, in calculating mode, only the phase totals), owner and group
// repaired with lchown, differences tolerated for ignore-list paths and for paths on another
// device (which are added to the ignore list), a content mismatch read again past the cache
// and accepted (its error kept in an empty error slot) when the second reading matches, and
// the forced CRC fault of "SuvelCRCFailOnce". Any other difference stores its error in the
// context's error slot and stops the walk.
//
// verify_postqit and verify_preqit_with_path take the root's device number (rootA_dev) afresh
// before their walk: a volume mounted again may have another number than it had when the
// update's property list was loaded.
//
// Paths are device paths; the root path ends in "/". Device numbers are compared in their low
// 32 bits, the width the update context keeps (rootA_dev).
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "update/plugin/platform/qit.h"
#include "update/plugin/support/update_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Finding codes.
enum {
  SUVEL_VERIFY_START = -1,    // record: suvel_verify_start_t
  SUVEL_VERIFY_OK = 0,        // record: struct stat (lstat of the path)
  SUVEL_VERIFY_MISSING = 1,   // record: none
  SUVEL_VERIFY_TYPE = 2,      // record: struct stat
  SUVEL_VERIFY_CONTENTS = 3,  // record: suvel_verify_mismatch_t
  SUVEL_VERIFY_LINK = 4,      // record: struct stat
  SUVEL_VERIFY_ADDED = 5,     // record: struct stat of the walker, may be NULL
  SUVEL_VERIFY_PRESENT = 6,   // record: struct stat of the walker
};

// Link targets are read into this many bytes; a target that fills them never matches.
#define SUVEL_LINK_TARGET_MAX 1024
// Phase 3 total added per calculating walk (microseconds).
#define SUVEL_VERIFY_SEARCH_ESTIMATE_US 2500000

typedef struct {
  uint64_t bytes;  // approximate bytes represented (block size 1)
  uint32_t count;  // objects of the Qit file
} suvel_verify_start_t;

typedef struct {
  const struct stat* status;  // may be NULL
  const char* path;           // the file's device path
  uint32_t checksum;          // the Qit entry's CRC
  YkErrorRef error;           // "ZupkitQITErrorDomain" code 1; borrowed
} suvel_verify_mismatch_t;

typedef int (*suvel_verify_callback_t)(int finding, const char* name, const void* record,
                                       int32_t elapsed_us, QITQitRef qit, void* context);

int verify_uberqit(const char* qit_path, const char* root_path, suvel_verify_callback_t callback,
                   void* context);
int verify_callback(int finding, const char* name, const void* record, int32_t elapsed_us,
                    QITQitRef qit, void* context);
int verify_preqit_with_path(suvel_update_context* ctx, const char* qit_path);
int verify_postqit(suvel_update_context* ctx);
// Our own check after verify_postqit: every post.qit entry below the root that is on the
// volume with its kind has its permission bits (links excepted), owner and group; a
// difference is tolerated as verify_callback tolerates one (ignore list, another device),
// else its error goes into the error slot and the result is 0. 1 when all match. Then the
// extended attributes of the payload's entries, from the record the check before the point of
// no return made (payload_attrs.h; post.qit has no field for them): each must be on the volume
// with its value, tolerated the same way; prepared files are not compared (their copy comes
// later); no record: not compared (logged); a record that cannot be read: 0.
int verify_postqit_metadata(suvel_update_context* ctx);
bool is_replacement_package(suvel_update_context* ctx);
int fixup_permissions(const char* root_path, const char* name, QITQitRef qit,
                      const struct stat* status);
bool is_path_on_device(const char* path, dev_t device);

#ifdef __cplusplus
}
#endif
