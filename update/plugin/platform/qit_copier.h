// The Qit copier: copies a directory tree from a source to a destination, reading every
// source file (and creating every destination file) through the hooks of a system-call
// table, asking the caller's handlers about each entry.
//
// Entries are named by their path below the source, beginning with "./" ("./etc/conf"), as
// Qit files name them. Entries are visited parents first, in name order. For each the
// started handler decides (0 copy, 1 skip; kind: 1 file, 2 directory, 3 symbolic link,
// 4 other); a skipped directory is not descended into. Files are copied in 1 MiB pieces
// (the update handler sees the bytes copied so far), directories are made, symbolic links
// are made with their target as given; every copy gets the source's owner, mode and
// modification time, set without following links; FIFOs, sockets and devices are not
// copied. An existing destination entry is a conflict: the conflict handler returns 0 to
// replace it, else it is kept. Failures of one entry go to the file-error handler (0: go on,
// else stop) and make the copy fail; a source that cannot be walked is fatal (fatal error
// handler). Nothing is written through a symbolic link of the destination: every component
// is opened with O_NOFOLLOW. Source files are opened, and destination files created
// (O_CREAT | O_EXCL, mode 0600 until the source's mode is applied), through the table's
// open hook; it gets host paths, a destination's named through its directory's descriptor
// ("/proc/self/fd/N/name"), and every descriptor it gave is closed through the close hook.
// Without handlers, everything is copied and conflicts are replaced. A file is written under
// a temporary name beside its destination (".NAME.<12 hex digits>"), given its attributes,
// synced and renamed over the destination, which therefore holds its previous entry or the
// whole copy at every instant, also after a power cut; such temporary names that an earlier
// cut left beside the destination are removed first.
//
// A regular file as the source is copied as the destination path itself (its directory must
// exist), as the one entry "./" + the source's name.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QitSys* QitSysRef;
typedef int (*QitSysOpenProc)(void* context, const char* path, int flags, mode_t mode);
typedef ssize_t (*QitSysReadProc)(void* context, int fd, void* buffer, size_t length);
typedef int (*QitSysCloseProc)(void* context, int fd);

int QitSys_init(QitSysRef* out, void* context);
void QitSys_set_open(QitSysRef sys, QitSysOpenProc proc);
void QitSys_set_read(QitSysRef sys, QitSysReadProc proc);
void QitSys_set_close(QitSysRef sys, QitSysCloseProc proc);
void QitSys_free(QitSysRef sys);

typedef struct QITCopier* QITCopierRef;
typedef void (*QITCopierFatalErrorHandler)(QITCopierRef copier, const char* message);
typedef void (*QITCopierFatalFileErrorHandler)(QITCopierRef copier, const char* path, int error);
typedef int (*QITCopierCopyFileStartedHandler)(QITCopierRef copier, const char* path, int kind);
typedef void (*QITCopierCopyFileUpdateHandler)(QITCopierRef copier, const char* path,
                                               uint64_t copied);
typedef void (*QITCopierCopyFileFinishedHandler)(QITCopierRef copier, const char* path);
typedef int (*QITCopierFileConflictErrorHandler)(QITCopierRef copier, const char* path);
typedef int (*QITCopierFileErrorHandler)(QITCopierRef copier, const char* path, int error);

QITCopierRef QITCopierNewWithSys(QitSysRef sys);
void QITCopierSetFatalErrorHandler(QITCopierRef c, QITCopierFatalErrorHandler h);
void QITCopierSetFatalFileErrorHandler(QITCopierRef c, QITCopierFatalFileErrorHandler h);
void QITCopierSetCopyFileStartedHandler(QITCopierRef c, QITCopierCopyFileStartedHandler h);
void QITCopierSetCopyFileUpdateHandler(QITCopierRef c, QITCopierCopyFileUpdateHandler h);
void QITCopierSetCopyFileFinishedHandler(QITCopierRef c, QITCopierCopyFileFinishedHandler h);
void QITCopierSetFileConflictErrorHandler(QITCopierRef c, QITCopierFileConflictErrorHandler h);
void QITCopierSetFileErrorHandler(QITCopierRef c, QITCopierFileErrorHandler h);
void QITCopierSetUserData(QITCopierRef c, void* data);
void* QITCopierUserData(QITCopierRef c);
// 0 when every entry chosen was copied.
int QITCopierCopy(QITCopierRef c, const char* source, const char* destination);
void QITCopierFree(QITCopierRef c);

#ifdef __cplusplus
}
#endif
