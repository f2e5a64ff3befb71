// Payload lists and the loaders of a payload's entries, blocks and index cache.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/bytes.h"
#include "platform/base/sysroot.h"
#include "update/archive/archive_index.h"
#include "update/archive/archive_mountmap.h"
#include "update/archive/archive_read.h"
#include "update/archive/pcompress/pcompress_codecs.h"
#include "update/archive/stream/pc_log.h"
#include "update/archive/stream/threaded_stream.h"

namespace {

// Longest accepted line without its newline. parsePayloadList stops reading ahead once more than
// this is pending, which bounds its memory.
constexpr size_t kLineMax = 4095;
constexpr size_t kListRead = 4096;
// Keeps a quoted value with its NUL inside the 1024-byte file and path fields that add_payload
// copies it into.
constexpr size_t kStringMax = 1022;

// Returns the slot just past the last record without counting it. The caller raises the count once
// the record is complete, so an abandoned slot is handed out again. Growth is by half (128, 192,
// 288) and may move the array, so a pointer from an earlier call must not be used after the next
// one.
template <typename T>
T* reserve(T** records, size_t count, size_t* capacity, size_t initial) {
  if (count < *capacity) return &(*records)[count];
  const size_t cap = *capacity ? *capacity + *capacity / 2 : initial;
  T* p = static_cast<T*>(realloc(*records, cap * sizeof(T)));
  if (!p) {
    free(*records);
    *records = nullptr;
    *capacity = 0;
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  *records = p;
  *capacity = cap;
  // Only the first slot after a growth is zeroed. Later ones hold whatever realloc or an abandoned
  // record left there, so callers clear the slot or set each field.
  memset(&p[count], 0, sizeof(T));
  return &p[count];
}

// The has_ flags tell a missing key from one given as 0 or "". any is set by the first known key
// and separates real lines from blank and comment lines, which the caller passes over.
struct LineValues {
  std::string file, path;
  bool has_file = false, has_path = false, has_offset = false, has_size = false, has_prune = false;
  uint64_t offset = 0, size = 0, prune = 0;
  bool any = false;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Parses one line: 0, or -1 for a character out of place.
int parse_line(const char* s, LineValues* v) {
  // Each round takes one key, "=", a value, and then a comma or the end. A line may stop after a
  // comma, a key or "=", and what is incomplete sets nothing. A repeated key keeps its last value.
  // For example, file="/a.pbz", offset=12 # x sets file and offset.
  size_t i = 0;
  for (;;) {
    while (is_space(s[i])) i++;
    if (!s[i] || s[i] == '#') return 0;
    const size_t k0 = i;
    while (isalnum(static_cast<unsigned char>(s[i])) && static_cast<unsigned char>(s[i]) < 128) i++;
    const std::string key(s + k0, i - k0);
    const bool str_key = key == "file" || key == "path";
    if (!str_key && key != "offset" && key != "size" && key != "prune") return -1;
    v->any = true;
    while (is_space(s[i])) i++;
    if (!s[i]) return 0;
    if (s[i] != '=') return -1;
    i++;
    while (is_space(s[i])) i++;
    if (!s[i]) return 0;
    if (str_key) {
      if (s[i] != '"') return -1;
      // There is no escape character: the next quote ends the value, and a comma or "#" before it
      // belongs to the value.
      const char* end = strchr(s + i + 1, '"');
      if (!end) return 0;  // ends inside the quoted value: sets nothing
      const size_t len = static_cast<size_t>(end - (s + i + 1));
      if (len > kStringMax) return -1;
      (key == "file" ? v->file : v->path).assign(s + i + 1, len);
      (key == "file" ? v->has_file : v->has_path) = true;
      i = static_cast<size_t>(end - s) + 1;
    } else {
      if (!isdigit(static_cast<unsigned char>(s[i]))) return -1;
      uint64_t n = 0;
      while (isdigit(static_cast<unsigned char>(s[i]))) {
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Tests before multiplying, so n cannot wrap. With n = 1844674407370955161, a next digit
        // of 5 gives exactly UINT64_MAX and passes, while 6 is rejected.
        if (n > (UINT64_MAX - d) / 10) return -1;
        n = n * 10 + d;
        i++;
      }
      if (key == "offset")
        v->offset = n, v->has_offset = true;
      else if (key == "size")
        v->size = n, v->has_size = true;
      else
        v->prune = n, v->has_prune = true;
    }
    while (is_space(s[i])) i++;
    if (!s[i] || s[i] == '#') return 0;
    if (s[i] != ',') return -1;
    i++;
  }
}

// Makes all its checks before reserving a slot, so a rejected line leaves the payload table as it
// was.
int add_payload(MountMapBuilder* st, const char* line, const LineValues& v, int verbosity) {
  struct stat sb;
  if (!v.has_file || v.file.empty() || stat(orv::path(v.file).c_str(), &sb) != 0 ||
      !S_ISREG(sb.st_mode)) {
    PC_LOG_FAIL("invalid file: %s", line);
    return -1;
  }
  if (!v.has_path || v.path.empty()) {
    PC_LOG_FAIL("missing path: %s", line);
    return -1;
  }
  const uint64_t fsize = static_cast<uint64_t>(sb.st_size);
  if (v.offset >= fsize) {
    PC_LOG_FAIL("invalid offset: %s", line);
    return -1;
  }
  // Without a size the payload runs to the end of the file: offset 200 in a 1000-byte file gives
  // 800.
  const uint64_t size = v.has_size ? v.size : fsize - v.offset;
  // The payload header takes 12 bytes: "pbz", the decoder key letter and an 8-byte block size.
  // loadArchiveBlocks skips the same 12 bytes.
  if (size < 12) {
    PC_LOG_FAIL("payload is too short: %s", line);
    return -1;
  }
  if (v.prune > INT32_MAX) {
    PC_LOG_FAIL("invalid prune: %s", line);
    return -1;
  }
  std::string path = v.path;
  // "/Apps/" becomes "/Apps", but a lone "/" is kept; loader_begin adds the joining slash only
  // where the path does not end in one.
  if (path.size() >= 2 && path.back() == '/') path.pop_back();
  uint8_t head[12];
  if (loadFileSegment(v.file.c_str(), head, v.offset, sizeof head) != 0) {
    PC_LOG_FAIL("loading payload header: %s", line);
    return -1;
  }
  if (memcmp(head, "pbz", 3) != 0) {
    PC_LOG_FAIL("invalid payload format: %s", line);
    return -1;
  }
  // The header names the codec by its key letter, while the table stores the codec's number, so
  // the letter is looked up among all codecs.
  int decoder = -1;
  for (int c = 0; c < PCOMPRESS_CODEC_COUNT; c++)
    if (PCompressGetDecoderKey(c) == head[3]) decoder = c;
  if (decoder < 0) {
    PC_LOG_FAIL("invalid decoder key: %c", head[3]);
    return -1;
  }
  ArchivePayload* p = reserveArchivePayload(st);
  if (!p) return -1;
  memset(p, 0, sizeof *p);
  memcpy(p->file, v.file.c_str(), v.file.size() + 1);
  memcpy(p->path, path.c_str(), path.size() + 1);
  p->offset = v.offset;
  p->size = size;
  p->pathLength = static_cast<uint32_t>(path.size());
  p->prune = static_cast<int32_t>(v.prune);
  p->decoder = decoder;
  if (verbosity >= 2) {
    fprintf(stderr, "Payload %zu:\n", st->payloadCount);
    fprintf(stderr, "  file: %s\n", p->file);
    fprintf(stderr, "  path: %s\n", p->path);
    fprintf(stderr, "  offset: %llu\n", static_cast<unsigned long long>(p->offset));
    fprintf(stderr, "  size: %llu\n", static_cast<unsigned long long>(p->size));
    fprintf(stderr, "  prune: %d\n", p->prune);
    fprintf(stderr, "  decoder: %s\n", PCompressGetDecoderDescription(decoder));
    fprintf(stderr, "  block size: %llu\n", static_cast<unsigned long long>(orv::be64(head + 4)));
  }
  st->payloadCount++;
  return 0;
}

// --- entry loading -------------------------------------------------------------------------

struct Loader {
  int verbosity;
  MountMapBuilder* state;
  size_t payload;
  // Offset in the raw archive stream being read. Each header, data, padding and trailer byte has
  // to be added, or the later data offsets would be wrong.
  uint64_t position;
  // The callbacks count problems and return 0, so the scan goes on and reports further ones;
  // loadArchiveEntries fails at the end if the count is not 0.
  size_t errors;
  // True while the slot at entries[entryCount] holds an entry that is wanted. The blob and end
  // callbacks ignore entries that were skipped.
  bool open;
};

// Fills the slot after the last counted entry from the header alone. A skipped entry leaves
// entryCount unchanged, so the next header reuses its slot, but its header bytes still count
// towards position.
int loader_begin(void* arg, const KEZHeader* h, const KEZHeaderField* fields, uint32_t count,
                 const uint8_t*, uint64_t header_size) {
  Loader* l = static_cast<Loader*>(arg);
  l->open = false;
  MountMapBuilder* st = l->state;
  ArchiveEntry* e = reserveArchiveEntry(st);
  if (!e) {
    PC_LOG_FAIL("reserve archive entry");
    l->errors++;
    l->position += header_size;
    return 0;
  }
  // The slot may hold the remains of a skipped entry.
  memset(e, 0, sizeof *e);
  e->type = h->type;
  e->payload = static_cast<uint32_t>(l->payload);
  e->dataOffset = MOUNTMAP_UNSET;
  e->size = MOUNTMAP_UNSET;
  e->firstBlock = MOUNTMAP_NONE;
  e->blockOffset = MOUNTMAP_NONE;
  // A YDO field gives the data offset outright. Without one, loader_blob takes the position where
  // the DAT blob starts.
  for (uint32_t i = 0; i < count; i++)
    if (memcmp(fields[i].key, "YDO", 4) == 0) e->dataOffset = fields[i].value.u;
  // SIZ is preferred to the length of the DAT blob. With neither, the size stays unset until
  // loader_end.
  if (h->fields & KEZ_FIELD_SIZ)
    e->size = h->size;
  else if (h->fields & KEZ_FIELD_DAT)
    e->size = h->dat_size;
  bool skip = false;
  const ArchivePayload& pl = st->payloads[l->payload];
  if (h->fields & KEZ_FIELD_PAT) {
    const char* p = h->path;
    if (*p == '/') p++;
    if (strcmp(p, ".") == 0) skip = true;
    if (strncmp(p, "./", 2) == 0) p += 2;
    // Each round drops one leading component. With prune 1, "/a/b/c" has already lost its slash
    // and becomes "b/c"; "a" has no component to spare and is skipped, as is "a/", which leaves
    // nothing.
    for (int32_t k = 0; !skip && k < pl.prune; k++) {
      const char* slash = strchr(p, '/');
      if (!slash)
        skip = true;
      else
        p = slash + 1;
    }
    if (!skip && !*p) skip = true;
    // The 2 stands for the joining slash and the closing NUL.
    if (!skip && strlen(p) + pl.pathLength + 2 > 1024) {
      PC_LOG_FAIL("install path is too long: %s/%s", pl.path, p);
      l->errors++;
      skip = true;
    }
    if (!skip) {
      std::string full = pl.path;
      // Exactly one slash joins the parts: "/Apps" and "b/c" give "/Apps/b/c", and "/" and "b/c"
      // give "/b/c".
      if (!(pl.pathLength && pl.path[pl.pathLength - 1] == '/') && *p != '/') full += '/';
      full += p;
      if (BlobBufferStore(&st->pool, full.c_str(), static_cast<uint32_t>(full.size() + 1),
                          &e->path) != 0) {
        PC_LOG_FAIL("storing install_path in blob buffer");
        l->errors++;
        skip = true;
      }
    }
  }
  if (!skip && (h->fields & KEZ_FIELD_LNK) &&
      BlobBufferStore(&st->pool, h->link, static_cast<uint32_t>(strlen(h->link) + 1), &e->link) !=
          0) {
    PC_LOG_FAIL("storing link_path in blob buffer");
    l->errors++;
    skip = true;
  }
  if (!skip) {
    if (h->fields & KEZ_FIELD_MOD) e->mode = h->mode & 0xFFFF;
    if (h->fields & KEZ_FIELD_MTM) e->mtime = h->mtime.tv_sec;
    l->open = true;
  }
  l->position += header_size;
  return 0;
}

int loader_blob(void* arg, const char* key, uint64_t) {
  Loader* l = static_cast<Loader*>(arg);
  if (!l->open || strcmp(key, "DAT") != 0) return 0;
  ArchiveEntry* e = &l->state->entries[l->state->entryCount];
  // position already includes this entry's header and the blobs before DAT, so it is the offset of
  // the first data byte. A value from YDO is left alone.
  if (e->dataOffset == MOUNTMAP_UNSET) e->dataOffset = l->position;
  return 0;
}

int loader_bytes(void* arg, const void*, uint64_t size) {
  static_cast<Loader*>(arg)->position += size;
  return 0;
}

// Completes the entry. Raising entryCount here, and not in loader_begin, is what keeps skipped
// entries out of the table.
int loader_end(void* arg) {
  Loader* l = static_cast<Loader*>(arg);
  if (!l->open) return 0;
  l->open = false;
  ArchiveEntry* e = &l->state->entries[l->state->entryCount];
  if (e->size == MOUNTMAP_UNSET)
    e->size = e->dataOffset == MOUNTMAP_UNSET ? 0 : l->position - e->dataOffset;
  l->state->entryCount++;
  return 0;
}

}  // namespace

extern "C" {

// Leaves the builder zero-filled, so it can be filled again from the start.
void freeMountMapBuilder(MountMapBuilder* s) {
  free(s->payloads);
  free(s->blocks);
  free(s->entries);
  BlobBufferFree(&s->pool);
  memset(s, 0, sizeof *s);
}

ArchivePayload* reserveArchivePayload(MountMapBuilder* s) {
  return reserve(&s->payloads, s->payloadCount, &s->payloadCapacity, 128);
}
ArchiveBlock* reserveArchiveBlock(MountMapBuilder* s) {
  return reserve(&s->blocks, s->blockCount, &s->blockCapacity, 256);
}
ArchiveEntry* reserveArchiveEntry(MountMapBuilder* s) {
  return reserve(&s->entries, s->entryCount, &s->entryCapacity, 1024);
}

// Reads exactly size bytes or fails. pread may return fewer than asked, so the loop continues from
// done until the segment is complete; reaching the end of the file first is an error.
int loadFileSegment(const char* path, void* buffer, uint64_t offset, uint64_t size) {
  const int fd = orv_open(path, O_RDONLY);
  if (fd < 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  uint8_t* b = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  int rc = 0;
  while (done < size) {
    const ssize_t r = pread(fd, b + done, size - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      PC_LOG_PERROR(path);
      rc = -1;
      break;
    }
    if (r == 0) {
      PC_LOG_FAIL("Truncated read");
      rc = -1;
      break;
    }
    done += static_cast<uint64_t>(r);
  }
  close(fd);
  return rc;
}

int parsePayloadList(IStreamReadProc proc, void* obj, MountMapBuilder* st, int verbosity) {
  std::string pending;
  bool eof = false;
  char chunk[kListRead];
  for (;;) {
    size_t nl = pending.find('\n');
    // Reads only while no whole line is pending. One chunk may bring several lines, which later
    // rounds take from pending without another read.
    while (nl == std::string::npos && !eof && pending.size() <= kLineMax) {
      const int64_t r = proc(obj, chunk, sizeof chunk);
      if (r <= 0) {
        eof = true;  // a failing read ends the list like its end
        break;
      }
      pending.append(chunk, static_cast<size_t>(r));
      nl = pending.find('\n');
    }
    if (pending.empty() && eof) return 0;
    const size_t len = nl == std::string::npos ? pending.size() : nl;
    if (len > kLineMax) {
      PC_LOG_FAIL("parsing line");
      return -1;
    }
    const std::string line = pending.substr(0, len);
    pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
    // parse_line works on a C string and would silently ignore whatever follows a NUL, so such a
    // line is refused.
    if (memchr(line.data(), 0, line.size())) {
      PC_LOG_FAIL("parse failed: %s", line.c_str());
      return -1;
    }
    LineValues v;
    if (parse_line(line.c_str(), &v) != 0) {
      PC_LOG_FAIL("parse failed: %s", line.c_str());
      return -1;
    }
    if (v.any && add_payload(st, line.c_str(), v, verbosity) != 0) return -1;
    // Ends the list after a last line that has no newline.
    if (pending.empty() && eof) return 0;
  }
}

int loadArchiveEntries(const char* cacheFile, MountMapBuilder* st, size_t payload,
                       uint32_t nThreads, int verbosity) {
  const ArchivePayload& pl = st->payloads[payload];
  // The cache file is read whole, while a payload is read only within its own segment. With a
  // cache, position runs over the index's stream and not the payload's, so offsets into the
  // payload have to come from YDO fields.
  IFileStream* in = cacheFile ? createIFileStreamWithFilename(cacheFile, 0, UINT64_MAX)
                              : createIFileStreamWithFilename(pl.file, pl.offset, pl.size);
  if (!in) {
    PC_LOG_FAIL("createIFileStreamWithFilename");
    return -1;
  }
  Loader l{verbosity, st, payload, 0, 0, false};
  ParallelArchiveReadParams p;
  memset(&p, 0, sizeof p);
  p.nThreads = nThreads;
  p.readProc = IFileStreamRead;
  p.readArg = in;
  p.beginProc = loader_begin;
  p.blobProc = loader_blob;
  // Data, padding and trailer share one callback because each of them only advances position.
  p.payloadProc = loader_bytes;
  p.paddingProc = loader_bytes;
  p.endProc = loader_end;
  p.trailerProc = loader_bytes;
  p.procArg = &l;
  const int rc = ParallelArchiveRead(&p);
  destroyIFileStream(in);
  if (rc != 0) {
    PC_LOG_FAIL("reading index");
    return -1;
  }
  if (l.errors) {
    PC_LOG_FAIL("index creation reported %zu errors", l.errors);
    return -1;
  }
  return 0;
}

// Writes the index of one payload segment to cacheFile. On any failure the temporary file is
// removed and an existing cache file is left untouched.
int indexPayload(const char* file, uint64_t offset, uint64_t size, const char* cacheFile,
                 uint32_t nThreads) {
  IFileStream* in = createIFileStreamWithFilename(file, offset, size);
  if (!in) {
    PC_LOG_FAIL("createIFileStreamWithFilename");
    return -1;
  }
  // Written under a temporary name and renamed, so a failed write leaves no cache entry.
  const std::string tmp = std::string(cacheFile) + ".tmp";
  OFileEncoderStream* out = createOFileEncoderStreamWithFilename(
      tmp.c_str(), UINT64_MAX, 1 << 20, PCOMPRESS_CODEC_LZFSE, 1 << 20,
      nThreads ? static_cast<int>(nThreads) : getDefaultNThreads());
  if (!out) {
    destroyIFileStream(in);
    PC_LOG_FAIL("createOFileEncoderStreamWithFilename");
    return -1;
  }
  ParallelArchiveIndexParams p = {0, nThreads, IFileStreamRead, in, OFileEncoderStreamWrite, out};
  int rc = ParallelArchiveIndex(&p);
  if (rc != 0) PC_LOG_FAIL("ParallelArchiveIndex");
  // Destroying the encoder stream can still report a failure, so it happens before the rename and
  // its result decides whether the file may take its final name.
  if (destroyOFileEncoderStream(out) != 0 && rc == 0) {
    PC_LOG_FAIL("ParallelArchiveIndex");
    rc = -1;
  }
  destroyIFileStream(in);
  const std::string tmp_host = orv::path(tmp);
  if (rc == 0 && rename(tmp_host.c_str(), orv::path(cacheFile).c_str()) != 0) {
    PC_LOG_PERROR(cacheFile);
    rc = -1;
  }
  if (rc != 0) unlink(tmp_host.c_str());
  return rc == 0 ? 0 : -1;
}

// Walks the block headers and skips over the compressed bytes, so nothing is decompressed. A
// payload of 128 bytes at offset 0 with one block has its header at 12, data at 28, compressed
// size 100, and ends exactly at 128.
int loadArchiveBlocks(MountMapBuilder* st, size_t payload) {
  const ArchivePayload pl = st->payloads[payload];
  const int fd = orv_open(pl.file, O_RDONLY);
  if (fd < 0) {
    PC_LOG_PERROR(pl.file);
    return -1;
  }
  // A size that would carry the end past 64 bits is cut to the largest value, so the loop does not
  // see a wrapped, small end.
  const uint64_t end = pl.offset + pl.size < pl.offset ? UINT64_MAX : pl.offset + pl.size;
  // raw restarts at 0 for each payload, so rawOffset counts within that payload's decompressed
  // stream, as dataOffset does.
  uint64_t pos = pl.offset + 12, raw = 0;
  int rc = 0;
  while (pos < end) {
    uint8_t h[16];
    const ssize_t r = pread(fd, h, sizeof h, static_cast<off_t>(pos));
    if (r < 0) {
      PC_LOG_PERROR(pl.file);
      rc = -1;
      break;
    }
    if (r != static_cast<ssize_t>(sizeof h) || pos + 16 > end) {
      PC_LOG_FAIL(r == static_cast<ssize_t>(sizeof h) ? "invalid block header"
                                                      : "error reading block header");
      rc = -1;
      break;
    }
    const uint64_t raw_size = orv::be64(h), comp_size = orv::be64(h + 8);
    // A zero size is rejected.
    if (raw_size == 0 || comp_size == 0) {
      PC_LOG_FAIL("invalid block header");
      rc = -1;
      break;
    }
    ArchiveBlock* b = reserveArchiveBlock(st);
    if (!b) {
      PC_LOG_FAIL("reserve archive block");
      rc = -1;
      break;
    }
    if (raw_size > UINT32_MAX || comp_size > UINT32_MAX) {
      PC_LOG_FAIL("block size out of range");
      rc = -1;
      break;
    }
    b->fileOffset = pos + 16;
    b->compressedSize = static_cast<uint32_t>(comp_size);
    b->rawOffset = raw;
    b->rawSize = static_cast<uint32_t>(raw_size);
    b->payload = static_cast<uint32_t>(payload);
    // Counted only after the range checks; a slot reserved for a rejected block is never part of
    // the table.
    st->blockCount++;
    raw += raw_size;
    pos += 16 + comp_size;
  }
  // The last block must end exactly at the payload's end; a compressed size reaching beyond it
  // leaves pos too large and fails here.
  if (rc == 0 && pos != end) {
    PC_LOG_FAIL("invalid block header");
    rc = -1;
  }
  close(fd);
  return rc;
}

}  // extern "C"
