// The archive reader (see archive_read.h).
#include "update/archive/archive_read.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>

#include <new>
#include <vector>

#include "platform/fsattr/fsattr.h"
#include "update/archive/cpio_magic.h"
#include "update/archive/pcompress/pcompress_codecs.h"
#include "update/archive/pcompress/pcompress_filter.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/decoder_stream.h"
#include "update/archive/stream/pc_log.h"

namespace {

// Fixed size of the header buffer, which never grows; write() checks each computed header length
// against it before copying that far.
constexpr size_t kHeaderCapacity = 131072;
constexpr size_t kTransmitBuffer = 1048576;
// Longest name or link target a header record can hold with its terminator.
constexpr uint64_t kMaxName = KEZ_PATH_CAPACITY - 1;

enum Format { kUnknown, kNewc, kOdc, kOld, kKez };
// An entry runs kHeader, then kNextBlob and kBlobBytes in turn until its blobs are used up, then
// back to kHeader. kAfterTrailer and kFailed are final.
enum State { kHeader, kNextBlob, kBlobBytes, kAfterTrailer, kFailed };

// Takes the low three bits of each byte without checking that it is a digit, so "000644" gives
// 420, but other bytes yield a value too. Eleven digits need 33 bits, hence the 64-bit result.
uint64_t octal(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 3) | (p[i] & 7u);
  return v;
}
// A character that is not a hex digit counts as zero rather than as an error; "0000001A" gives 26.
uint64_t hex8(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t c = p[i];
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    v = (v << 4) | d;
  }
  return v;
}
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
// Rounds up to a multiple of four: 113 becomes 116, and 112 stays 112.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// Maps the file-type bits of a cpio mode to the one-letter type: 0100644 masks to 0100000 and
// gives 'F'. Zero means no known type, and decode() then leaves KEZ_FIELD_TYP unset.
uint32_t typeFromMode(uint64_t mode) {
  switch (mode & 0170000) {
    case 0010000:
      return 'P';
    case 0020000:
      return 'C';
    case 0040000:
      return 'D';
    case 0060000:
      return 'B';
    case 0100000:
      return 'F';
    case 0120000:
      return 'L';
    case 0140000:
      return 'S';
    default:
      return 0;
  }
}

// A run of bytes that follows an entry's header. An empty key marks padding, and left counts down
// as chunks arrive, so a blob may span many writes.
struct Blob {
  char key[4];
  uint64_t left;
};

}  // namespace

// Push parser for the archive stream. Everything it needs between calls is kept here, so a chunk
// may end at any byte, even inside a header or a blob.
struct ParallelArchiveParser {
  ParallelArchiveReadParams p;
  State state = kHeader;
  std::vector<uint8_t> hdr;
  // Number of valid bytes at the start of hdr. Zero in state kHeader means the stream stands
  // exactly between two entries.
  size_t held = 0;
  KEZHeader h;
  // Grows to the largest field count met and is reused, so only the first fieldCount elements
  // belong to the current entry.
  std::vector<KEZHeaderField> fields;
  uint32_t fieldCount = 0;
  std::vector<Blob> blobs;
  size_t cur = 0;
  uint32_t errors = 0;
  // Set by finish(), so that ParallelArchiveRead does not report the same early end twice.
  bool truncated = false;

  void addBlob(const char* key, uint64_t size) {
    // Empty blobs are dropped because kBlobBytes waits for input before it completes a blob; an
    // empty one at the end of the stream would look like a truncated entry. An empty file
    // therefore gets no blobProc call.
    if (size == 0) return;
    Blob b;
    memset(b.key, 0, sizeof b.key);
    // Copies at most three characters; the zeroed fourth byte keeps the key terminated.
    strncpy(b.key, key, 3);
    b.left = size;
    if (blobs.size() == blobs.capacity()) blobs.reserve(blobs.size() + 16);
    blobs.push_back(b);
  }

  // Makes the failure permanent: later writes return -1 at once. It does not raise errors; callers
  // that want the failure counted do so themselves.
  int fail() {
    state = kFailed;
    return -1;
  }

  // Dumps the held bytes to stderr before the report, printable ones as they are and others in
  // hex: 50 4B 03 04 shows as PK<03><04>.
  void invalidHeader() {
    ++errors;
    for (size_t i = 0; i < held; ++i) {
      const uint8_t c = hdr[i];
      if (c >= 0x20 && c < 0x7F)
        fputc(c, stderr);
      else
        fprintf(stderr, "<%02x>", c);
    }
    fputc('\n', stderr);
    PC_LOG_FAIL("Invalid header");
  }

  // Needs six bytes in hdr. The octal value is only a first filter, since octal() ignores the
  // upper bits of each byte; is_newc and is_odc then confirm the match.
  Format format() const {
    if (hdr[0] == 0x10) return kOld;
    const uint64_t m = octal(hdr.data(), 6);
    if (m == 070701 && orv::cpio::is_newc(hdr.data())) return kNewc;
    if (m == 070707 && orv::cpio::is_odc(hdr.data())) return kOdc;
    if (memcmp(hdr.data(), "KEZ1", 4) == 0) return kKez;
    return kUnknown;
  }

  // Total header bytes the entry in the buffer needs, or -1 after a report.
  int64_t headerNeed(Format f) {
    // The answer depends on how much is held: until the fixed part is complete it is just that
    // part's length, afterwards the full length. The caller must ask again after each collect().
    switch (f) {
      case kNewc: {
        if (held < 110) return 110;
        const uint64_t namesize = hex8(&hdr[94]), filesize = hex8(&hdr[54]);
        // The cpio name size counts the terminator, hence the extra one in the limit. This also
        // bounds the later copy into h.path.
        if (namesize > kMaxName + 1) {
          PC_LOG_FAIL("name too long in cpio header (%llu bytes)", (unsigned long long)namesize);
          return -1;
        }
        const uint64_t nameEnd = 110 + namesize;
        // A symlink's target is stored as file data but is wanted in the decoded header, so it
        // counts as header. For other types the header ends with the name, and padding is left to
        // the blob list.
        if (typeFromMode(hex8(&hdr[14])) != 'L') return static_cast<int64_t>(nameEnd);
        if (filesize > kMaxName) {
          PC_LOG_FAIL("link target too long in cpio header (%llu bytes)",
                      (unsigned long long)filesize);
          return -1;
        }
        // With a name size of 4 the name ends at 114, the target starts at 116, and a 5-byte
        // target makes the header 121 bytes.
        return static_cast<int64_t>(align4(nameEnd) + filesize);
      }
      case kOdc: {
        if (held < 76) return 76;
        const uint64_t namesize = octal(&hdr[59], 6), filesize = octal(&hdr[65], 11);
        if (namesize > kMaxName + 1) {
          PC_LOG_FAIL("name too long in cpio header (%llu bytes)", (unsigned long long)namesize);
          return -1;
        }
        if (typeFromMode(octal(&hdr[18], 6)) != 'L') return static_cast<int64_t>(76 + namesize);
        if (filesize > kMaxName) {
          PC_LOG_FAIL("link target too long in cpio header (%llu bytes)",
                      (unsigned long long)filesize);
          return -1;
        }
        // This format has no padding: a name size of 4 and a 5-byte target need 76 + 4 + 5 = 85
        // bytes.
        return static_cast<int64_t>(76 + namesize + filesize);
      }
      case kOld: {
        if (held < 30) return 30;
        const uint64_t namelen = be(&hdr[22], 2), size = be(&hdr[2], 8);
        // Here the name length leaves out a terminator, so the limit has no extra one.
        if (namelen > kMaxName) {
          PC_LOG_FAIL("name too long in entry header (%llu bytes)", (unsigned long long)namelen);
          return -1;
        }
        // Kinds 3 and 4 are the links 'L' and 'H' in decode(); their target follows the name and
        // is read as part of the header.
        if (hdr[1] != 3 && hdr[1] != 4) return static_cast<int64_t>(30 + namelen);
        if (size > kMaxName) {
          PC_LOG_FAIL("link target too long in entry header (%llu bytes)",
                      (unsigned long long)size);
          return -1;
        }
        return static_cast<int64_t>(30 + namelen + size);
      }
      case kKez: {
        // Little-endian length of the whole header, magic included: bytes 2C 01 mean 300. Six
        // bytes are already held by now, so a smaller length cannot be right.
        const uint64_t size = hdr[4] | (uint64_t{hdr[5]} << 8);
        if (size < 6) {
          PC_LOG_FAIL("invalid KEZ header");
          return -1;
        }
        return static_cast<int64_t>(size);
      }
      default:
        return -1;
    }
  }

  // The entry's header is complete in the buffer: decode it and build the blob list.
  // Returns 0, 1 for a trailer, or -1.
  int decode(Format f) {
    // Zeroing the record also supplies the terminators of path and link, since the copies below
    // add none.
    memset(&h, 0, sizeof h);
    fieldCount = 0;
    blobs.clear();
    cur = 0;
    const uint8_t* b = hdr.data();
    if (f == kNewc || f == kOdc) {
      const bool newc = f == kNewc;
      const size_t fixed = newc ? 110 : 76;
      const uint64_t namesize = newc ? hex8(b + 94) : octal(b + 59, 6);
      const uint64_t filesize = newc ? hex8(b + 54) : octal(b + 65, 11);
      const uint64_t mode = newc ? hex8(b + 14) : octal(b + 18, 6);
      const uint64_t ft = mode & 0170000;
      // The 11 bytes compared include the terminator. Requiring an empty entry that is not a
      // regular file, directory or symlink lets those have this name and still be read as ordinary
      // entries.
      if (namesize == 11 && filesize == 0 && ft != 0040000 && ft != 0120000 && ft != 0100000 &&
          memcmp(b + fixed, "TRAILER!!!", 11) == 0)
        return 1;
      h.type = typeFromMode(mode);
      if (h.type) h.fields |= KEZ_FIELD_TYP;
      h.mode = static_cast<uint32_t>(mode & 07777);
      h.ino = newc ? hex8(b + 6) : octal(b + 12, 6);
      h.uid = static_cast<uint32_t>(newc ? hex8(b + 22) : octal(b + 24, 6));
      h.gid = static_cast<uint32_t>(newc ? hex8(b + 30) : octal(b + 30, 6));
      h.mtime.tv_sec = newc ? hex8(b + 46) : octal(b + 48, 11);
      CpioNumbers nums;
      ParallelArchiveCpioNumbers(b, fixed, &nums);
      // Uses rdev, the number a device node stands for, rather than the device the file was stored
      // on. KEZ_FIELD_DEV is set below for every type, so handlers must look at the type as well.
      h.dev = orv_dev_to_archive(static_cast<dev_t>(nums.rdev));
      h.fields |= KEZ_FIELD_MOD | KEZ_FIELD_INO | KEZ_FIELD_UID | KEZ_FIELD_GID | KEZ_FIELD_MTM |
                  KEZ_FIELD_DEV;
      if (namesize > 0) {
        const size_t n = strnlen(reinterpret_cast<const char*>(b + fixed), namesize);
        memcpy(h.path, b + fixed, n);
        if (n) h.fields |= KEZ_FIELD_PAT;
      }
      const uint64_t nameEnd = fixed + namesize;
      if (h.type == 'L') {
        const uint64_t at = newc ? align4(nameEnd) : nameEnd;
        const size_t n = strnlen(reinterpret_cast<const char*>(b + at), filesize);
        memcpy(h.link, b + at, n);
        if (n) h.fields |= KEZ_FIELD_LNK;
        // Padding after the target, counted from the start of the entry: a target ending at 121
        // leaves 3 bytes up to 124.
        if (newc) addBlob("", align4(at + filesize) - (at + filesize));
      } else if (newc) {
        // The name's padding must be queued before the data, since blobs are matched to the stream
        // in list order. A name ending at 114 gives 2 bytes.
        addBlob("", align4(nameEnd) - nameEnd);
      }
      if (h.type == 'F') {
        h.fields |= KEZ_FIELD_DAT | KEZ_FIELD_SIZ;
        h.dat_size = h.size = filesize;
        addBlob("DAT", filesize);
        // The data starts on a multiple of four, so its own length is enough to find the padding:
        // 5 bytes of data are followed by 3.
        if (newc) addBlob("", align4(filesize) - filesize);
      }
      return 0;
    }
    if (f == kOld) {
      static const uint32_t kinds[5] = {0, 'F', 'D', 'L', 'H'};
      // Other kind values leave the type zero and KEZ_FIELD_TYP unset, and the entry still goes to
      // the handlers.
      if (b[1] >= 1 && b[1] <= 4) {
        h.type = kinds[b[1]];
        h.fields |= KEZ_FIELD_TYP;
      }
      const uint64_t size = be(b + 2, 8), namelen = be(b + 22, 2);
      h.mtime.tv_sec = be(b + 10, 8);
      h.flags = static_cast<uint32_t>(be(b + 18, 4));
      h.uid = static_cast<uint32_t>(be(b + 24, 2));
      h.gid = static_cast<uint32_t>(be(b + 26, 2));
      h.mode = static_cast<uint32_t>(be(b + 28, 2));
      h.fields |= KEZ_FIELD_MTM | KEZ_FIELD_FLG | KEZ_FIELD_UID | KEZ_FIELD_GID | KEZ_FIELD_MOD;
      if (namelen) {
        memcpy(h.path, b + 30, namelen);
        h.fields |= KEZ_FIELD_PAT;
      }
      if ((h.type == 'L' || h.type == 'H') && size) {
        memcpy(h.link, b + 30 + namelen, size);
        h.fields |= KEZ_FIELD_LNK;
      }
      if (h.type == 'F') {
        h.fields |= KEZ_FIELD_DAT;
        h.dat_size = size;
        addBlob("DAT", size);
      }
      return 0;
    }
    // KEZ entry.
    uint32_t count = 0;
    uint64_t payload = 0;
    // The return value is the header length the decoder found. It must equal held, which write()
    // filled to exactly the length stored in the header.
    if (kez_decodeHeaderInfo(b, held, &count, &payload) != static_cast<int>(held)) {
      PC_LOG_FAIL("invalid KEZ header");
      return -1;
    }
    if (fields.size() < count) {
      try {
        fields.resize(count);
      } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        PC_LOG_PERROR("malloc");
        return -1;
      }
    }
    if (kez_decodeHeader(&h, b, held, fields.data(), count, &fieldCount) !=
        static_cast<int>(held)) {
      PC_LOG_FAIL("invalid KEZ header");
      return -1;
    }
    // The order of these calls decides which payload bytes are delivered under which key: DAT,
    // XAT, ACL, then the blob-valued fields in header order.
    if (h.fields & KEZ_FIELD_DAT) addBlob("DAT", h.dat_size);
    if (h.fields & KEZ_FIELD_XAT) addBlob("XAT", h.xat_size);
    if (h.fields & KEZ_FIELD_ACL) addBlob("ACL", h.acl_size);
    for (uint32_t i = 0; i < fieldCount; ++i)
      if (fields[i].type == KEZ_VALUE_BLOB) addBlob(fields[i].key, fields[i].value.u);
    return 0;
  }

  // Copies from the chunk into the header buffer until `need` bytes are held.
  bool collect(size_t need, const uint8_t*& in, size_t& left) {
    // Both in and left are references, so the caller's position moves with the copy. False means
    // the chunk ran out; the bytes stay in hdr and the next write goes on from there. The caller
    // must keep need within the size of hdr.
    if (held >= need) return true;
    const size_t n = need - held < left ? need - held : left;
    memcpy(&hdr[held], in, n);
    held += n;
    in += n;
    left -= n;
    return held >= need;
  }

  // Runs the state machine until the chunk is used up, calling the handlers on the way. Returns
  // count when all of it was taken, or -1 once the parser has failed.
  int64_t write(const uint8_t* in, size_t count) {
    if (state == kFailed) return -1;
    // An empty write is the end-of-stream signal, not a no-op.
    if (count == 0) return finish();
    size_t left = count;
    for (;;) {
      switch (state) {
        case kFailed:
          return -1;
        case kAfterTrailer:
          if (left && p.trailerProc) p.trailerProc(p.procArg, in, left);
          return static_cast<int64_t>(count);
        case kHeader: {
          if (left == 0) return static_cast<int64_t>(count);
          // Six bytes settle the format. When a header spans chunks, the next write comes through
          // here again, finds them already held and works out the same format.
          if (!collect(6, in, left)) return static_cast<int64_t>(count);
          const Format f = format();
          if (f == kUnknown) {
            invalidHeader();
            return fail();
          }
          int64_t need;
          // Widens the header step by step, as lengths become readable: a newc entry with a name
          // size of 4 goes from 6 bytes to 110, then to 114.
          for (;;) {
            need = headerNeed(f);
            if (need < 0) {
              ++errors;
              return fail();
            }
            // Keeps the copy in collect() inside hdr, so it must come before that call.
            if (static_cast<uint64_t>(need) > kHeaderCapacity) {
              PC_LOG_FAIL("internal header buffer is too small");
              return fail();
            }
            if (held >= static_cast<size_t>(need)) break;
            if (!collect(static_cast<size_t>(need), in, left)) return static_cast<int64_t>(count);
          }
          const int r = decode(f);
          if (r < 0) {
            ++errors;
            return fail();
          }
          if (r == 1) {
            // The trailer handler first gets the trailer's own header, then in kAfterTrailer
            // whatever bytes follow it.
            if (p.trailerProc) p.trailerProc(p.procArg, hdr.data(), held);
            held = 0;
            state = kAfterTrailer;
            continue;
          }
          // The pointers passed here lead into buffers that the next entry overwrites, so a
          // handler must copy what it wants to keep.
          if (p.beginProc) p.beginProc(p.procArg, &h, fields.data(), fieldCount, hdr.data(), held);
          held = 0;
          state = kNextBlob;
          continue;
        }
        case kNextBlob:
          // This state uses no input, so endProc runs in the same write that delivered the entry's
          // last byte, and the parser is back in kHeader before that write returns.
          if (cur >= blobs.size()) {
            if (p.endProc) p.endProc(p.procArg);
            state = kHeader;
            continue;
          }
          // Padding is not announced; its bytes go only to paddingProc.
          if (blobs[cur].key[0] && p.blobProc)
            p.blobProc(p.procArg, blobs[cur].key, blobs[cur].left);
          state = kBlobBytes;
          continue;
        case kBlobBytes: {
          if (left == 0) return static_cast<int64_t>(count);
          Blob& bl = blobs[cur];
          const size_t n = bl.left < left ? static_cast<size_t>(bl.left) : left;
          ParallelArchiveDataProc proc = bl.key[0] ? p.payloadProc : p.paddingProc;
          if (proc) proc(p.procArg, in, n);
          in += n;
          left -= n;
          bl.left -= n;
          if (bl.left == 0) {
            ++cur;
            state = kNextBlob;
          }
          continue;
        }
      }
    }
  }

  int64_t finish() {
    if (state == kAfterTrailer) {
      // A null pointer with length zero tells the trailer handler that no more bytes will come.
      if (p.trailerProc) p.trailerProc(p.procArg, nullptr, 0);
      return 0;
    }
    // An archive that stops exactly between entries is accepted even without a trailer.
    if (state == kHeader && held == 0) return 0;
    // A stream that stops inside an entry is incomplete: a short file never passes.
    truncated = true;
    ++errors;
    if (state == kHeader)
      PC_LOG_FAIL("archive ends inside an entry header (%zu bytes held)", held);
    else
      PC_LOG_FAIL("archive ends inside entry %s", h.path);
    return fail();
  }
};

extern "C" {

// Copies params, so the caller's struct need not outlive the call, but whatever procArg points to
// must stay valid while the parser is in use. On failure it returns null with errno set to ENOMEM.
ParallelArchiveParser* createParallelArchiveParser(const ParallelArchiveReadParams* params) {
  ParallelArchiveParser* ps = new (std::nothrow) ParallelArchiveParser;
  if (!ps) {
    errno = ENOMEM;
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  ps->p = *params;
  try {
    ps->hdr.resize(kHeaderCapacity);
    ps->blobs.reserve(16);
  } catch (const std::bad_alloc&) {
    delete ps;
    errno = ENOMEM;
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  return ps;
}

// Has the sink signature that both PCompressFilter and transmitThroughMemBuffer are given, with
// the parser passed as an untyped pointer.
int64_t ParallelArchiveParserWrite(void* parser, const void* bytes, uint64_t count) {
  ParallelArchiveParser* ps = static_cast<ParallelArchiveParser*>(parser);
  return ps->write(static_cast<const uint8_t*>(bytes), static_cast<size_t>(count));
}

// Frees the parser and gives its final verdict: -1 if it failed or counted an error. Null is
// accepted and yields 0.
int destroyParallelArchiveParser(ParallelArchiveParser* parser) {
  if (!parser) return 0;
  const int rc = (parser->state == kFailed || parser->errors) ? -1 : 0;
  delete parser;
  return rc;
}

// Picks one of three routes from the first bytes: the multithreaded filter for "pbz" data, a
// direct copy for raw cpio or KEZ, or a single-threaded decoder for the rest. All of them feed the
// same parser.
int ParallelArchiveRead(const ParallelArchiveReadParams* params) {
  if (!params) return -1;
  ParallelArchiveParser* ps = createParallelArchiveParser(params);
  if (!ps) return -1;
  int rc = 0;
  // Twelve bytes cover "pbz", the codec byte and the 8-byte big-endian size printed below.
  IMagicStream* magic = createIMagicStream(params->readProc, params->readArg, 12);
  if (!magic) {
    destroyParallelArchiveParser(ps);
    return -1;
  }
  const uint8_t* m = getIMagicStreamMagic(magic);
  if (memcmp(m, "pbz", 3) == 0) {
    if (params->verbosity >= 1) {
      const char* desc = "unknown";
      // The look-up serves only the message; a codec byte with no match is printed as "unknown"
      // and the data still goes to the filter.
      for (PCompressCodec c = 0; c < PCOMPRESS_CODEC_COUNT; ++c)
        if (PCompressGetDecoderKey(c) == m[3]) desc = PCompressGetDecoderDescription(c);
      fprintf(stderr, "Archive compression: %s %llum\n", desc,
              (unsigned long long)(be(m + 4, 8) / 1048576));
    }
    const int n = params->nThreads ? static_cast<int>(params->nThreads) : getDefaultNThreads();
    PCompressFilterParams fp = {0, 1, n, 1, 1, 0, 0};
    PCompressFilterIO io = {IMagicStreamRead,           nullptr, magic,
                            ParallelArchiveParserWrite, nullptr, ps};
    PCompressFilterStats st = {0, 0};
    if (PCompressFilter(&fp, &io, &st) != 0) {
      PC_LOG_FAIL("PCompresserFilter failed");
      rc = -1;
    } else if (params->verbosity >= 1) {
      fprintf(stderr, "Compressed archive size: %llu\n", (unsigned long long)st.bytesRead);
      fprintf(stderr, "Archive size: %llu\n", (unsigned long long)st.bytesWritten);
      fprintf(stderr, "Compression ratio: %.3f\n",
              st.bytesRead ? (double)st.bytesWritten / (double)st.bytesRead : 0.0);
    }
  } else {
    const bool raw = orv::cpio::is_newc(m) || orv::cpio::is_odc(m) || memcmp(m, "KEZ1", 4) == 0;
    ISingleThreadDecoderStream* dec = nullptr;
    // rp and ro belong together as the reader and its argument; switching to the decoder means
    // changing both.
    IStreamReadProc rp = IMagicStreamRead;
    void* ro = magic;
    if (raw) {
      if (params->verbosity >= 2) fprintf(stderr, "Raw cpio/kez archive payload\n");
    } else {
      dec = createISingleThreadDecoderStream(IMagicStreamRead, magic, kTransmitBuffer);
      if (!dec) {
        PC_LOG_FAIL("Could not identify payload format");
        rc = -1;
      } else {
        if (params->verbosity >= 2)
          fprintf(stderr, "Compressed archive payload (gzip, bzip2, xz)\n");
        rp = ISingleThreadDecoderStreamRead;
        ro = dec;
      }
    }
    if (rc == 0) {
      MemBuffer* mb = createMemBuffer(kTransmitBuffer);
      if (!mb) {
        rc = -1;
      } else {
        const int64_t moved =
            transmitThroughMemBuffer(mb, UINT64_MAX, rp, ro, ParallelArchiveParserWrite, ps);
        if (moved < 0) {
          PC_LOG_FAIL("MemBufferTransmit failed");
          rc = -1;
        } else if (params->verbosity >= 1) {
          fprintf(stderr, "Archive size: %lld\n", (long long)moved);
        }
        destroyMemBuffer(mb);
      }
    }
    destroyISingleThreadDecoderStream(dec);
  }
  // Skipped when the parser has failed, has seen the trailer or stands between entries, since
  // there is then nothing left to report.
  if (ps->state != kFailed && !ps->truncated && rc == 0 && ps->state != kAfterTrailer &&
      (ps->state != kHeader || ps->held != 0)) {
    // The parser never saw its end call (the source stopped early): still incomplete.
    ps->finish();
  }
  if (ps->errors > 0) {
    PC_LOG_FAIL("Errors in archive: %u", ps->errors);
    rc = -1;
  }
  // Needed besides the error count, because a header too large for the buffer fails the parser
  // without raising errors.
  if (ps->state == kFailed) rc = -1;
  destroyIMagicStream(magic);
  destroyParallelArchiveParser(ps);
  return rc;
}

// Reads the KEZ header of the first entry without using the parser and, if the caller supplies a
// buffer, copies the start of its payload. Returns 0, or -1 after a failure.
int ParallelArchiveReadMetadata(ParallelArchiveReadMetadataParams* mp) {
  if (!mp || !mp->header) return -1;
  constexpr size_t kMetaBuffer = 65536;
  IMagicStream* magic = createIMagicStream(mp->readProc, mp->readArg, 8);
  if (!magic) return -1;
  const uint8_t* m = getIMagicStreamMagic(magic);
  ISingleThreadDecoderStream* dec = nullptr;
  IStreamReadProc rp = IMagicStreamRead;
  void* ro = magic;
  int rc = 0;
  if (orv::cpio::is_newc(m) || orv::cpio::is_odc(m) || memcmp(m, "KEZ1", 4) == 0) {
    if (mp->verbosity >= 2) fprintf(stderr, "Raw cpio/kez archive payload\n");
  } else {
    dec = createISingleThreadDecoderStream(IMagicStreamRead, magic, kMetaBuffer);
    if (!dec) {
      PC_LOG_FAIL("Could not identify payload format");
      destroyIMagicStream(magic);
      return -1;
    }
    rp = ISingleThreadDecoderStreamRead;
    ro = dec;
  }
  // A KEZ header's length is a 16-bit number, at most 65535, so one fill of this buffer can hold
  // any whole header.
  std::vector<uint8_t> buf(kMetaBuffer);
  size_t have = 0;
  // Repeats the read because a stream may return less than asked. End of stream is not an error:
  // it just leaves have below the buffer size, or at zero.
  auto fill = [&]() -> bool {
    while (have < buf.size()) {
      const int64_t n = rp(ro, buf.data() + have, buf.size() - have);
      if (n < 0) return false;
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    return true;
  };
  uint32_t count = 0;
  uint64_t payload = 0;
  // Becomes the header length on success, which is also the offset of the payload in buf.
  int hs = -1;
  if (!fill()) {
    PC_LOG_FAIL("Reading entry");
    rc = -1;
  } else if ((hs = kez_decodeHeaderInfo(buf.data(), have, &count, &payload)) < 0) {
    PC_LOG_FAIL("Parsing KEZ header");
    rc = -1;
  } else {
    mp->fieldCount = count;
    mp->payloadSize = payload;
    if (kez_decodeHeader(mp->header, buf.data(), have, mp->fields, mp->fieldsCapacity,
                         &mp->fieldCount) < 0) {
      PC_LOG_FAIL("Decoding KEZ header");
      rc = -1;
    }
  }
  if (rc == 0 && mp->data && mp->dataCapacity) {
    uint64_t want = payload < mp->dataCapacity ? payload : mp->dataCapacity;
    uint64_t done = 0;
    // The payload's start is already in the buffer behind the header. With a 300-byte header, a
    // full buffer and 100000 bytes wanted, the first pass copies 65236 bytes and a refill supplies
    // the other 34764.
    size_t pos = static_cast<size_t>(hs);
    while (done < want) {
      if (pos >= have) {
        have = 0;
        pos = 0;
        if (!fill()) {
          PC_LOG_FAIL("Reading entry");
          rc = -1;
          break;
        }
        if (have == 0) break;
      }
      const size_t n = static_cast<size_t>(want - done < have - pos ? want - done : have - pos);
      memcpy(mp->data + done, buf.data() + pos, n);
      done += n;
      pos += n;
    }
  }
  destroyISingleThreadDecoderStream(dec);
  destroyIMagicStream(magic);
  return rc;
}

// Works on the raw header bytes, such as those beginProc receives. Returns 1 when the numbers were
// read; otherwise 0, with out zeroed.
int ParallelArchiveCpioNumbers(const uint8_t* raw, uint64_t size, CpioNumbers* out) {
  memset(out, 0, sizeof *out);
  // 76 is the shorter of the two cpio header lengths; the size is tested before the bytes are
  // looked at.
  if (!raw || size < 76 || !orv::cpio::has_stem(raw)) return 0;
  // The sixth magic digit tells the formats apart: '7' is the octal layout, '1' the hex one, which
  // needs 110 bytes.
  if (raw[5] == '7') {
    out->dev = octal(raw + 6, 6);
    out->ino = octal(raw + 12, 6);
    out->nlink = octal(raw + 36, 6);
    out->rdev = octal(raw + 42, 6);
    return 1;
  }
  if (raw[5] != '1' || size < 110) return 0;
  out->ino = hex8(raw + 6);
  out->nlink = hex8(raw + 38);
  // The hex layout stores major and minor numbers in separate fields, so they are joined here; the
  // octal layout above holds each device as one number.
  out->dev = makedev(static_cast<unsigned>(hex8(raw + 62)), static_cast<unsigned>(hex8(raw + 70)));
  out->rdev = makedev(static_cast<unsigned>(hex8(raw + 78)), static_cast<unsigned>(hex8(raw + 86)));
  return 1;
}

}  // extern "C"
