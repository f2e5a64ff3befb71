// Archive extraction: recreates the entries of an archive stream under a destination
// directory.
//
// The reader (archive_read.h) parses the stream; its procedures hand every entry to one
// extraction thread through a one-slot mailbox (two semaphores that alternate strictly), so
// parsing and decompression overlap with writing. A new entry waits in the slot for its
// first data, so a small file is one hand-over, and the thread copies a piece of up to
// 64 KiB out of the slot before making the file, so the reader fills the slot with the next
// entry meanwhile. Regular files, directories, symbolic and hard links, FIFOs and device
// nodes are made with owner, permission bits, modification time (to the microsecond), file
// flags and extended attributes. Directory times are set again once the whole archive is
// extracted, deepest first, since the entries made inside a directory change its time.
// A regular file is written under a temporary name in its directory (".NAME.<12 hex
// digits>"), given its attributes and extended attributes, synced, and renamed over its name
// once its entry ends; a file whose data could not all be written is removed instead. The
// name therefore holds its previous entry or the whole new file at every instant, also
// after a power cut; such temporary names an earlier cut left are removed first.
//
// Paths: an entry path is taken relative to dstDir (leading "/" dropped, so "/etc/x"
// becomes dstDir/etc/x); a path or hard-link target with a ".." component is refused
// ("unsafe path in entry: %s"). Every component below dstDir is opened without following a
// symbolic link, so an entry never writes through a link the archive planted; such an
// entry is refused. A symbolic link's own target is stored as given. Attributes are set
// without following links (no chmod of a link); FIFOs and devices are never opened;
// extended attributes go only on files and directories (others: a log line). An extended
// attribute record larger than the data buffer, or without a value, is reported and the
// rest of that blob skipped.
//
// Result: 0; 0xFFFFFFFF when the reader failed (a truncated or malformed archive); the first
// failing thread status 0x8C000000 | (entry id & 0x7FFF) << 11 | n; 0x88000000 | n for a
// null record or a thread that cannot start. One bad entry never stops the others.
#pragma once
#include <stdint.h>

#include "update/archive/kez.h"
#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParallelArchiveExtractEntryInfo {
  const KEZHeader* header;
  const KEZHeaderField* fields;
  uint32_t fieldCount;
} ParallelArchiveExtractEntryInfo;

typedef int (*ParallelArchiveExtractEntryProc)(void* arg,
                                               const ParallelArchiveExtractEntryInfo* info);

typedef struct ParallelArchiveExtractParams {
  int verbosity;
  const char* dstDir;
  int setStaticContent;
  int forceQZPK;
  uint32_t nThreads;
  IStreamReadProc readProc;
  void* readArg;
  ParallelArchiveExtractEntryProc entryProc;
  void* entryArg;
} ParallelArchiveExtractParams;

uint32_t ParallelArchiveExtract(const ParallelArchiveExtractParams* params);

#ifdef __cplusplus
}
#endif
