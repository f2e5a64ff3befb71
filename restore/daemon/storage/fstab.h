// The file-system table of an installed system and its rewrite.
//
// tolvar_read_fstab reads a BSD fstab (device, mount point, type, options, dump frequency,
// pass number; "#" starts a comment line) into at most *count entries: lines of more than
// 4095 characters, and lines of fewer than 4 or more than 6 fields, are dropped; a line
// starting with NUL ends the table. The access kind is the first option that is "rw",
// "ro", "sw" or "xx" (else "rw"). Entries own their strings; tolvar_free_fstab_entries frees
// them. The result is 0 or the system's error number (ORV_E*).
//
// tolvar_update_fstab_with_additional_devnodes rewrites the table for the new system: only
// the first two valid entries are kept; "/" gets the system node (with its "ro" option
// turned into "rw" when asked; text such as "errors=remount-ro" is left alone), "/private/var" the
// data node, any other mount point "/dev/null"; the type becomes "velk" when the storage is a
// container. Additional volumes follow as
// "<node> <mount point> <velk|hfs> rw,nosuid,nodev 0 2". The new table is written to
// "<path>.new", flushed and renamed over the old one; a failed write removes the new file,
// keeps the old table and reports a POSIX-domain error. A missing table succeeds without
// writing anything.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// tolvar_update_fstab_with_additional_devnodes, which plug-ins call, is declared in
// restore/plugin_host.h.

typedef struct {
  char* device;
  char* mount_point;
  char* type;
  char* options;
  char* access;
  int32_t dump_frequency;
  int32_t pass_number;
} tolvar_fstab_entry_t;

int tolvar_read_fstab(const char* path, tolvar_fstab_entry_t* entries, int* count);
void tolvar_free_fstab_entries(tolvar_fstab_entry_t* entries, int count);
bool tolvar_update_fstab_with_devnodes(const char* fstab_path, const char* system_devnode,
                                       const char* data_devnode, int make_root_writable,
                                       YkErrorRef* error);

#ifdef __cplusplus
}
#endif
