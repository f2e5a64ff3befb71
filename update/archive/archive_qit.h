// Qit bill-of-materials files written from an archive stream.
//
// ParallelArchiveGenerateQIT reads an archive (archive_read.h) and writes a "QITStore" block
// file: a 512-byte header, a table of five named blocks ("QitInfo", "Paths", "HLIndex",
// "Size64", "VIndex"), the blocks back to back, then the block table; all integers
// big-endian. "Paths" is a tree of every entry (parent id, name -> entry id, attribute
// record) ordered by parent then entry id; "HLIndex" groups the names of each file with
// several names into a cluster tree; "Size64" lists entries of 4 GiB or more. An attribute
// record holds kind, flags, mode, owner, time, size (low 32 bits), the entry's CKS (the
// cksum CRC), a link's target or a device number. FIFOs, sockets and metadata entries are
// left out. Regular files need SIZ, CKS and FLG; every entry needs MOD, UID, GID and MTM.
// Hard-link targets and parents are found by exact path look-up, whatever the archive's
// order; a hard link to an entry not seen before it is refused. The WEX variant adds flag
// 0x10 and a 12-byte record to every attribute record: length 8, then byte 0xF1, three
// zeros and a little-endian flags word whose bit 0 asks for compression after copying (file
// flag 0x20, or a path holding "/usr/standalone/update"). Result 0, or -1 after a report (a
// partly written file is left in place).
#pragma once
#include <stdint.h>

#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParallelArchiveGenerateQITParams {
  int verbosity;
  const char* outPath;
  uint32_t nThreads;
  IStreamReadProc readProc;
  void* readArg;
} ParallelArchiveGenerateQITParams;

int ParallelArchiveGenerateQIT(const ParallelArchiveGenerateQITParams* params);
int ParallelArchiveGenerateWEXQIT(const ParallelArchiveGenerateQITParams* params);

#ifdef __cplusplus
}
#endif
