// Property-list files of the simulated device directory.
//
// The platform stand-ins keep their state in small XML property-list files at absolute
// device paths ("/nvram.plist", "/registry.plist", "/sysctl.plist", ...), resolved through
// orv::path() so that they live inside ORVANE_ROOT. This module reads and rewrites such a
// file safely when several processes use it at once:
//   - load() reads the file whole; readers take no lock, because writers never change a
//     file in place: they write "<file>.tmp.<pid>.<n>", flush it to disk and rename it
//     over the file, so a reader sees either the old or the new contents.
//   - update() serialises writers with an exclusive lock (flock) on "<file>.lock", reads
//     the current contents under the lock, lets the caller change them and writes the
//     result as above. Nothing is written when the callback fails or the file exists but
//     cannot be parsed (the damaged file is left for inspection, never overwritten).
// Results are ORV_E* codes: ORV_OK; ORV_ENOENT (load of an absent file when it is
// required); ORV_EILSEQ (the file is not a property list whose root is a dictionary);
// ORV_EFTYPE (something other than a regular file stands at the path: refused at once,
// never waited on, left as it is); others from the system calls.
#pragma once

#include <functional>

#include "platform/plist/yk_ref.h"

namespace orv::devfile {

// *out receives the dictionary; an absent file gives an empty dictionary (or ORV_ENOENT
// when must_exist). The dictionary is the caller's to keep and must not be changed.
int load(const char* device_path, yk::Ref<YkDictionaryRef>* out, bool must_exist = false);

// Whether a write waits for the disk. kUnflushed still replaces the file atomically (every
// reader sees the old or the new contents) but leaves it to the system to write it out;
// flush() makes such a change durable later.
enum class Flush { kDurable, kUnflushed };

// Runs `change` on the current contents (an empty dictionary for an absent file) under
// the writers' lock; when it returns ORV_OK the dictionary is written back atomically.
// Returns change's code, or the I/O error. The new file keeps the permission bits of the
// one it replaces; a file made anew gets create_mode (0600 for a file that holds secrets).
int update(const char* device_path, const std::function<int(YkMutableDictionaryRef)>& change,
           Flush flush = Flush::kDurable, unsigned create_mode = 0644);

// Writes `dict` as the whole new contents (under the lock, atomically).
int store(const char* device_path, YkDictionaryRef dict);

// Flushes the directory that holds the file to disk, which makes its last rename durable
// (update() and store() do this themselves). ORV_OK or the system call's error.
int sync_dir(const char* device_path);
// Flushes the file itself and then its directory: an unflushed update becomes durable.
// An absent file only flushes the directory (its removal is what is made durable).
int flush(const char* device_path);

}  // namespace orv::devfile
