// File utilities of the archive and patch code.
//
// isLodkSharedCacheData (bytes, size): 1 when the bytes look like the dynamic loader's
//   shared-cache data ("lodk_v0"/"lodk_v1", at least 152 bytes, non-zero mapping count at
//   offset 20 and image count at offset 28), else 0.
// createFile (path, static content flag): creates or truncates the file write-only, mode
//   0644, protection class 4; the descriptor, or -1 after reporting the path. With the flag
//   the file is marked static content; a failure there only warns.
// createNewFile (path, static content flag): the same for a name that must not exist yet
//   (O_EXCL, never through a link); an existing name gives -1 with errno EEXIST, unreported.
// enumerateTree (procedures, path): depth-first walk that never follows links: the entry
//   procedure sees every entry before its contents, the leave procedure every directory
//   after them (the starting one last), the enter procedure every directory first. Paths
//   handed to the procedures never hold two slashes in a row and are at most 1023
//   characters; a longer path ends the walk (-1). A negative procedure result fails the walk
//   (a directory entry is still descended into first). 0 or -1.
// removeTree (path): deletes the directory and everything below it (links themselves,
//   never their targets). 0 or -1.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*EnumerateTreeProc)(void* obj, const char* path);

typedef struct EnumerateTreeProcs {
  void* obj;
  EnumerateTreeProc enterDir;
  EnumerateTreeProc leaveDir;
  EnumerateTreeProc entry;
} EnumerateTreeProcs;

int isLodkSharedCacheData(const void* bytes, size_t size);
int createFile(const char* path, int static_content);
int createNewFile(const char* path, int static_content);
int enumerateTree(const EnumerateTreeProcs* procs, const char* path);
int removeTree(const char* path);

#ifdef __cplusplus
}
#endif
