// The read-write RAM disk that keeps crash reports and checkpoint history files during an
// update, and the copy of those files onto persistent storage at the end of a run.
//
// Create: "/usr/sbin/imgattach -nomount ram://5120", then the node of the media below the
// "KDIRAMBackingStore" service is formatted ("/sbin/plusmake -J -v readwrite_ramdisk"),
// checked ("/sbin/plusverify -fdy") and mounted at "/mnt5" ("/sbin/plusattach"); 0 or the
// failing tool's exit status. Eject: "/usr/sbin/imgattach -e <node>".
//
// Sync (source directory S, "/mnt5" from the monitor): waits for the internal media, picks
// the data partition (only when the secure co-processor, if there is one, answers
// "osseltool --ping" with 0) or else the update partition, mounts it at "/mnt2" unless it is
// mounted already, and copies S's "*.ips" reports and "S/checkpoint/*.txt" history files into
// "<target>/mobile/Library/Logs/Faultlogs" (made with intermediate directories, owner and
// group "mobile", 0755); each copy is owned by mobile with mode 0644, an existing file of the
// same name is replaced; the destination's file system is flushed before the sync returns,
// since the device reboots right after it. Per-file failures are logged and skipped; 1 when the
// target cannot be prepared, else 0.
#pragma once

#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// tolvar_create_readwrite_ramdisk, which plug-ins call, is declared in restore/plugin_host.h.

void tolvar_eject_readwrite_ramdisk(void);
int tolvar_sync_readwrite_ramdisk(const char* source_directory);

#ifdef __cplusplus
}
#endif
