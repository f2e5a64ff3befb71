// Copying a chosen set of files into the system volume with the platform's Qit copier.
//
// copy_files_in_set (context, source root, destination root, set, label) copies the members
// of `set` (a set of entry paths as strings, "./usr/standalone/update/x", or an array matched
// with is_on_list) from the source tree to the destination root; directories and links of
// the source are always handed to the copier, files only when they are members. Source
// files are read, and destination files created, through hooks that open with protection
// class 4 and mark each created file as static content. After each copied entry its mode,
// owner and group come from the package's "post.qit" (0755 and root:wheel when the entry is
// not in it; a link keeps its own mode, as Linux cannot change it, and is chowned itself,
// never its target), and a file whose per-file record asks for it is compressed. Progress
// goes to phase 0 of the status reports (nothing while the context is calculating). A
// destination root ending in "/" receives the entries below it; any other destination root
// is the one file copied there.
//
// Returns true when the copier copied everything chosen. False after logging when the set is
// not empty and post.qit cannot be opened, the copier cannot be made, or the copy failed; a
// file error also leaves a POSIX-domain error ("file error: <path> (<errno>) - <text>") in
// the context's error slot. Attribute and compression failures are logged only. An entry
// whose destination path would not fit SUVEL_QIT_DEST_MAX bytes gets no attributes (logged),
// never those of a cut path. A set that is neither a set nor an array stops the program.
//
// The compression tallies count every compression attempt of the process (never reset);
// every thousandth attempt logs them with the free bytes of "/mnt1". Paths are device paths.
// Calls run on the caller's thread; concurrent calls share only the tallies (atomic).
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "platform/plist/yk.h"
#include "update/plugin/support/update_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// The longest destination path (bytes, without the NUL) the attributes are applied to.
#define SUVEL_QIT_DEST_MAX 1023
// A status line every this many compression attempts.
#define SUVEL_COMPRESSION_STATUS_EVERY 1000

bool copy_files_in_set(suvel_update_context* ctx, const char* source, const char* destination,
                       YkTypeRef set, const char* label);

#ifdef __cplusplus
}

namespace suvel {
// The process-wide compression tallies.
uint64_t TotalSuccessfulFileCompressions();
uint64_t TotalFailedFileCompressions();
// The copier's read hooks (host paths): open with protection class 4, marking a created
// file as static content; read; close.
int QitOpen(void* context, const char* path, int flags, mode_t mode);
ssize_t QitRead(void* context, int fd, void* buffer, size_t length);
int QitClose(void* context, int fd);
}  // namespace suvel
#endif
