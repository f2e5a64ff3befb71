// The index of an archive (see archive_index.h).
#include "update/archive/archive_index.h"

#include <stdio.h>
#include <string.h>

#include "update/archive/archive_read.h"
#include "update/archive/archive_write.h"
#include "update/archive/kez.h"
#include "update/archive/stream/pc_log.h"

namespace {

// Writes a small KEZ archive that lists the input's entries and where each one lies in the
// decompressed stream. ParallelArchiveRead drives callbacks that share one IndexState: begin
// starts an index entry from the input's header, the blob and payload callbacks add to it, and end
// writes it out. Each run of bytes the reader reports is added to offset, which is therefore the
// position of the next byte. The state has no lock, so the callbacks must come one at a time and
// in stream order. They return 0 even after a failure, and the error count decides the final
// result.
constexpr char kIndexFields[] = " TYP PAT UID GID MOD MTM SIZ YEO YES YDO";
constexpr size_t kMaxFields = 8;
constexpr size_t kDataCapacity = 4096;
// DAT is left out, so an index header never announces data it does not carry; indexBegin moves its
// size to SIZ when the input has no SIZ.
constexpr uint32_t kKeptFields = KEZ_FIELD_TYP | KEZ_FIELD_UID | KEZ_FIELD_GID | KEZ_FIELD_MOD |
                                 KEZ_FIELD_SIZ | KEZ_FIELD_MTM | KEZ_FIELD_PAT | KEZ_FIELD_LNK;

struct IndexState {
  int verbosity;
  uint64_t offset;
  bool metadataWritten;
  bool startsWithMetadata;
  bool capturingYuu;
  bool pending;
  uint8_t uuid[16];
  size_t uuidFill;
  ParallelArchiveWriter* writer;
  uint32_t errors;
  KEZHeader header;
  KEZHeaderField fields[kMaxFields];
  uint32_t fieldCount;
  uint8_t data[kDataCapacity];
  size_t dataFill;
  uint64_t entryStart;
};

void fail(IndexState* s, const char* what) {
  PC_LOG_FAIL("%s", what);
  ++s->errors;
}

void clearEntry(IndexState* s) {
  memset(&s->header, 0, sizeof s->header);
  s->fieldCount = 0;
  s->dataFill = 0;
}

// Blob bytes are appended to data in field order and the field itself holds just their size, so
// fields and data must be filled in step.
int addBlobField(IndexState* s, const char* key, const void* bytes, size_t size) {
  if (s->fieldCount >= kMaxFields) {
    PC_LOG_FAIL("field buffer is full");
    return -1;
  }
  if (size > kDataCapacity - s->dataFill) {
    PC_LOG_FAIL("blob is too large");
    return -1;
  }
  KEZHeaderField& f = s->fields[s->fieldCount++];
  memset(&f, 0, sizeof f);
  memcpy(f.key, key, 3);
  f.type = KEZ_VALUE_BLOB;
  f.value.u = size;
  memcpy(s->data + s->dataFill, bytes, size);
  s->dataFill += size;
  return 0;
}

int addUIntField(IndexState* s, const char* key, uint64_t value) {
  if (s->fieldCount >= kMaxFields) {
    PC_LOG_FAIL("field buffer is full");
    return -1;
  }
  KEZHeaderField& f = s->fields[s->fieldCount++];
  memset(&f, 0, sizeof f);
  memcpy(f.key, key, 3);
  f.type = KEZ_VALUE_UINT;
  f.value.u = value;
  return 0;
}

void writeEntry(IndexState* s, const char* headerWhat, const char* dataWhat) {
  if (ParallelArchiveWriteEntryHeader(s->writer, &s->header, s->fields, s->fieldCount) != 0) {
    fail(s, headerWhat);
    return;
  }
  if (ParallelArchiveWriteEntryData(s->writer, s->data, s->dataFill) != 0) fail(s, dataWhat);
}

int indexBegin(void* arg, const KEZHeader* h, const KEZHeaderField*, uint32_t, const uint8_t*,
               uint64_t rawSize) {
  IndexState* s = static_cast<IndexState*>(arg);
  const bool leadingMetadata = s->offset == 0 && h->type == 'M';
  if (leadingMetadata) s->startsWithMetadata = true;
  s->entryStart = s->offset;
  // Held back until the first entry that is not leading metadata, because the input's YUU is
  // captured only after its own begin call. The flag is set even if writing fails, so this runs
  // once.
  if (!s->metadataWritten && !leadingMetadata) {
    clearEntry(s);
    if (addBlobField(s, "YAF", kIndexFields, sizeof kIndexFields - 1) != 0)
      fail(s, "inserting YAF");
    if (s->uuidFill == 16) {
      if (addBlobField(s, "YUU", s->uuid, 16) != 0) fail(s, "inserting YUU");
      if (s->verbosity >= 1) {
        const uint8_t* u = s->uuid;
        fprintf(stderr,
                "Archive UUID: %02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X"
                "%02X\n",
                u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12],
                u[13], u[14], u[15]);
      }
    }
    s->header.fields = KEZ_FIELD_TYP;
    s->header.type = 'M';
    writeEntry(s, "metadata entry header", "metadata entry data");
    s->metadataWritten = true;
  }
  clearEntry(s);
  s->pending = false;
  if (h->type != 'M') {
    s->header = *h;
    s->header.fields &= kKeptFields;
    if ((h->fields & KEZ_FIELD_DAT) && !(h->fields & KEZ_FIELD_SIZ)) {
      s->header.fields |= KEZ_FIELD_SIZ;
      s->header.size = h->dat_size;
    }
    if (addUIntField(s, "YEO", s->entryStart) != 0) fail(s, "inserting YEO");
    s->pending = true;
  }
  // Moved on only after entryStart is taken. An entry at 100 with a 40-byte header, 50 data bytes
  // and 6 of padding gets YEO 100, YDO 140 and YES 96; the next starts at 196.
  s->offset += rawSize;
  return 0;
}

int indexBlob(void* arg, const char* key, uint64_t) {
  IndexState* s = static_cast<IndexState*>(arg);
  s->capturingYuu = false;
  if (strcmp(key, "YUU") == 0) {
    s->capturingYuu = true;
    s->uuidFill = 0;
  } else if (strcmp(key, "DAT") == 0 && s->pending) {
    if (addUIntField(s, "YDO", s->offset) != 0) fail(s, "inserting YDO");
  }
  return 0;
}

int indexPayload(void* arg, const void* bytes, uint64_t size) {
  IndexState* s = static_cast<IndexState*>(arg);
  if (s->capturingYuu) {
    // The UUID may arrive in pieces: 10 bytes then 6 fill it, 10 then 7 fail. A bad one resets
    // uuidFill to 0, so indexBegin leaves YUU out.
    if (size > 16 - s->uuidFill) {
      fail(s, "invalid YUU size");
      s->capturingYuu = false;
      s->uuidFill = 0;
    } else {
      memcpy(s->uuid + s->uuidFill, bytes, size);
      s->uuidFill += size;
    }
  }
  s->offset += size;
  return 0;
}

int indexSkip(void* arg, const void*, uint64_t size) {
  static_cast<IndexState*>(arg)->offset += size;
  return 0;
}

int indexEnd(void* arg) {
  IndexState* s = static_cast<IndexState*>(arg);
  s->capturingYuu = false;
  // Metadata entries never set pending, so they end here without an index entry.
  if (!s->pending) return 0;
  if (addUIntField(s, "YES", s->offset - s->entryStart) != 0) fail(s, "inserting YES");
  writeEntry(s, "regular entry header", "regular entry data");
  if (s->verbosity >= 2 && s->header.path[0]) fprintf(stderr, "%s\n", s->header.path);
  s->pending = false;
  return 0;
}

}  // namespace

extern "C" int ParallelArchiveIndex(const ParallelArchiveIndexParams* p) {
  if (!p) return -1;
  // Static storage starts zeroed, which clears every flag, count and buffer of the copy.
  static IndexState zero;
  IndexState* s = new IndexState(zero);
  s->verbosity = p->verbosity;
  ParallelArchiveWriterParams wp = {p->verbosity, p->writeProc, p->writeArg};
  s->writer = ParallelArchiveWriterCreate(&wp);
  if (!s->writer) {
    PC_LOG_FAIL("ParallelArchiveWriterCreate");
    delete s;
    return -1;
  }
  ParallelArchiveReadParams rp;
  memset(&rp, 0, sizeof rp);
  rp.verbosity = p->verbosity;
  rp.nThreads = p->nThreads;
  rp.readProc = p->readProc;
  rp.readArg = p->readArg;
  rp.beginProc = indexBegin;
  rp.blobProc = indexBlob;
  rp.payloadProc = indexPayload;
  rp.paddingProc = indexSkip;
  rp.endProc = indexEnd;
  rp.trailerProc = indexSkip;
  rp.procArg = s;
  int rc = 0;
  if (ParallelArchiveRead(&rp) != 0) {
    PC_LOG_FAIL("ParallelArchiveRead");
    rc = -1;
  }
  if (s->errors) {
    PC_LOG_FAIL("Indexing reported errors");
    rc = -1;
  }
  // The callbacks write through s until the read returns, so the writer and then the state go
  // last, on failure as well.
  ParallelArchiveWriterDestroy(s->writer);
  delete s;
  return rc;
}
