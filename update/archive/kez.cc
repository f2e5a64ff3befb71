// KEZ header codec (see kez.h).
#include "update/archive/kez.h"

#include <string.h>

#include "update/archive/stream/pc_log.h"

namespace {

// Little-endian, as are the other multi-byte numbers of the format. Bits above the low 16 are
// dropped without notice, so the caller has to bound the value first.
void put16(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Inverse of the put functions for n from 0 to 8 bytes. It starts at the last byte, the most
// significant one: bytes 34 12 give 0x12, then 0x1234.
uint64_t getle(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Handles ASCII letters only and does not depend on the locale, so the same key gives the same
// bytes everywhere.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Writes the four bytes that open every field: three key characters in upper case and the storage
// character. Exactly three characters of key are read, so it needs no terminator. Nothing is
// checked here: the caller must already know that four bytes fit.
void putKey(uint8_t* out, const char* key, char storage) {
  for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(upper(key[i]));
  out[3] = static_cast<uint8_t>(storage);
}

// Field width for a storage character, given the bytes after the key (for 'P'); -1 when
// the character is invalid, -2 when the width cannot be known yet (short 'P').
int64_t storageWidth(char storage, const uint8_t* field, size_t available) {
  // The widths count the four bytes of key and storage character, so 'T' is 4 + 8 + 4 = 16. For
  // the blob types 'A', 'B' and 'C' they cover the stored size only, not the blob it describes.
  switch (storage) {
    case '*':
      return 4;
    case '1':
      return 5;
    case '2':
    case 'A':
      return 6;
    case '4':
    case 'B':
    case 'F':
      return 8;
    case '8':
    case 'C':
    case 'S':
      return 12;
    case 'G':
      return 24;
    case 'H':
      return 36;
    case 'T':
      return 16;
    case 'P':
      // Here field points at the key itself, so the path length is at offsets 4 and 5, and six
      // bytes must be present before it can be read. A length of 3 gives a width of 9.
      if (available < 6) return -2;
      return 6 + static_cast<int64_t>(getle(field + 4, 2));
    default:
      return -1;
  }
}

// Ties a key to its flag in KEZHeader's fields and to the one value type kez_decodeHeader accepts
// for it.
struct StdKey {
  const char* key;
  uint32_t bit;
  KEZValueType type;
};
// Both header decoders look keys up here, and a key that is absent counts as an extra field. A new
// standard key also needs a case in the switch of kez_decodeHeader and a step in kez_encodeHeader.
const StdKey kStdKeys[] = {
    {"TYP", KEZ_FIELD_TYP, KEZ_VALUE_UINT},     {"UID", KEZ_FIELD_UID, KEZ_VALUE_UINT},
    {"GID", KEZ_FIELD_GID, KEZ_VALUE_UINT},     {"FLG", KEZ_FIELD_FLG, KEZ_VALUE_UINT},
    {"MOD", KEZ_FIELD_MOD, KEZ_VALUE_UINT},     {"DEV", KEZ_FIELD_DEV, KEZ_VALUE_UINT},
    {"INO", KEZ_FIELD_INO, KEZ_VALUE_UINT},     {"SIZ", KEZ_FIELD_SIZ, KEZ_VALUE_UINT},
    {"MTM", KEZ_FIELD_MTM, KEZ_VALUE_TIMESPEC}, {"DAT", KEZ_FIELD_DAT, KEZ_VALUE_BLOB},
    {"XAT", KEZ_FIELD_XAT, KEZ_VALUE_BLOB},     {"ACL", KEZ_FIELD_ACL, KEZ_VALUE_BLOB},
    {"CKS", KEZ_FIELD_CKS, KEZ_VALUE_CKSUM},    {"SH1", KEZ_FIELD_SH1, KEZ_VALUE_SHA1},
    {"SH2", KEZ_FIELD_SH2, KEZ_VALUE_SHA256},   {"PAT", KEZ_FIELD_PAT, KEZ_VALUE_PATH},
    {"LNK", KEZ_FIELD_LNK, KEZ_VALUE_PATH},
};

// Compares three bytes exactly, so key needs no terminator but must already be in upper case, as
// kez_decodeHeaderField leaves it.
const StdKey* findStdKey(const char* key) {
  for (const StdKey& k : kStdKeys)
    if (memcmp(k.key, key, 3) == 0) return &k;
  return nullptr;
}

}  // namespace

extern "C" {

// Zero is not a valid type; kez_decodeHeader relies on that to refuse oversized values.
int kez_isValidEntryType(uint32_t type) {
  switch (type) {
    case 'B':
    case 'C':
    case 'D':
    case 'F':
    case 'H':
    case 'L':
    case 'M':
    case 'P':
    case 'S':
      return 1;
    default:
      return 0;
  }
}

// A marker carries no value: the presence of the key is the whole message. Like the other encoders
// it returns the number of bytes written, or -1 when they do not fit.
int kez_encodeKeyValue_marker(uint8_t* out, size_t capacity, const char* key) {
  if (capacity < 4) return -1;
  putKey(out, key, '*');
  return 4;
}

// Picks the narrowest of 1, 2, 4 or 8 bytes that holds the value. 300 is 0x012C, so it is stored
// as '2' with bytes 2C 01 and the call returns 6; zero still takes one byte.
int kez_encodeKeyValue_uint(uint8_t* out, size_t capacity, const char* key, uint64_t value) {
  int w;
  char s;
  if (value <= 0xFF) {
    w = 1;
    s = '1';
  } else if (value <= 0xFFFF) {
    w = 2;
    s = '2';
  } else if ((value >> 32) == 0) {
    w = 4;
    s = '4';
  } else {
    w = 8;
    s = '8';
  }
  // Checked before the first write, so a field that does not fit leaves the buffer untouched.
  if (capacity < static_cast<size_t>(4 + w)) return -1;
  putKey(out, key, s);
  for (int i = 0; i < w; ++i) out[4 + i] = static_cast<uint8_t>(value >> (8 * i));
  return 4 + w;
}

// Records only the size of a blob; the blob's bytes are not written here. The narrowest form is
// two bytes, so a size of 5 becomes 'A' with 05 00 and returns 6.
int kez_encodeKeyValue_blob(uint8_t* out, size_t capacity, const char* key, uint64_t size) {
  int w;
  char s;
  if (size <= 0xFFFF) {
    w = 2;
    s = 'A';
  } else if ((size >> 32) == 0) {
    w = 4;
    s = 'B';
  } else {
    w = 8;
    s = 'C';
  }
  if (capacity < static_cast<size_t>(4 + w)) return -1;
  putKey(out, key, s);
  for (int i = 0; i < w; ++i) out[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  return 4 + w;
}

// Always four value bytes, even for a small checksum, because 'F' implies a fixed width.
int kez_encodeKeyValue_cksum(uint8_t* out, size_t capacity, const char* key, uint32_t value) {
  if (capacity < 8) return -1;
  putKey(out, key, 'F');
  put32(out + 4, value);
  return 8;
}

int kez_encodeKeyValue_sha1(uint8_t* out, size_t capacity, const char* key, const uint8_t* digest) {
  if (capacity < 24) return -1;
  putKey(out, key, 'G');
  memcpy(out + 4, digest, 20);
  return 24;
}

int kez_encodeKeyValue_sha256(uint8_t* out, size_t capacity, const char* key,
                              const uint8_t* digest) {
  if (capacity < 36) return -1;
  putKey(out, key, 'H');
  memcpy(out + 4, digest, 32);
  return 36;
}

// Stores the length in two bytes and then the path without its terminator: "a/b" takes 6 + 3 = 9
// bytes. An empty path writes nothing and returns 0, which callers must not take for a failure.
int kez_encodeKeyValue_path(uint8_t* out, size_t capacity, const char* key, const char* path) {
  const size_t n = strlen(path);
  if (n == 0) return 0;
  // The test for capacity below 6 has to come before the subtraction, which would otherwise wrap
  // around to a huge room.
  if (n > 0xFFFF || capacity < 6 || n > capacity - 6) return -1;
  putKey(out, key, 'P');
  put16(out + 4, n);
  memcpy(out + 6, path, n);
  return static_cast<int>(6 + n);
}

// Whole seconds use the 12-byte form 'S'; a nonzero nanosecond part needs the 16-byte 'T'.
// Nanoseconds that make up a full second or more are refused, not carried over.
int kez_encodeKeyValue_timespec(uint8_t* out, size_t capacity, const char* key, KEZTimespec value) {
  if (value.tv_nsec > 999999999u) return -1;
  if (value.tv_nsec == 0) {
    if (capacity < 12) return -1;
    putKey(out, key, 'S');
    put64(out + 4, value.tv_sec);
    return 12;
  }
  if (capacity < 16) return -1;
  putKey(out, key, 'T');
  put64(out + 4, value.tv_sec);
  put32(out + 12, value.tv_nsec);
  return 16;
}

// Lets the record's type choose the encoder and passes its result on, including 0 for an empty
// path.
int kez_encodeHeaderField(uint8_t* out, size_t capacity, const KEZHeaderField* f) {
  switch (f->type) {
    case KEZ_VALUE_UINT:
      return kez_encodeKeyValue_uint(out, capacity, f->key, f->value.u);
    case KEZ_VALUE_BLOB:
      return kez_encodeKeyValue_blob(out, capacity, f->key, f->value.u);
    case KEZ_VALUE_TIMESPEC:
      return kez_encodeKeyValue_timespec(out, capacity, f->key, f->value.ts);
    case KEZ_VALUE_CKSUM:
      return kez_encodeKeyValue_cksum(out, capacity, f->key, f->value.cksum);
    case KEZ_VALUE_SHA1:
      return kez_encodeKeyValue_sha1(out, capacity, f->key, f->value.bytes);
    case KEZ_VALUE_SHA256:
      return kez_encodeKeyValue_sha256(out, capacity, f->key, f->value.bytes);
    case KEZ_VALUE_PATH: {
      // The record's path is bounded by its own size even without a terminator.
      char tmp[sizeof f->value.path + 1];
      memcpy(tmp, f->value.path, sizeof f->value.path);
      tmp[sizeof f->value.path] = 0;
      return kez_encodeKeyValue_path(out, capacity, f->key, tmp);
    }
    case KEZ_VALUE_MARKER:
      return kez_encodeKeyValue_marker(out, capacity, f->key);
    default:
      PC_LOG_FAIL("invalid valueType in field");
      return -1;
  }
}

// Writes the magic, a two-byte total size, then the fields in a fixed order with TYP first and the
// extra ones last. A field is written only when its bit is set in h->fields. Returns the total
// size, or -1; after a late failure out already holds part of a header and must be discarded.
int kez_encodeHeader(uint8_t* out, size_t capacity, const KEZHeader* h, const KEZHeaderField* extra,
                     uint32_t extra_count) {
  if (capacity > KEZ_MAX_HEADER_SIZE) capacity = KEZ_MAX_HEADER_SIZE;
  if (!(h->fields & KEZ_FIELD_TYP)) {
    PC_LOG_FAIL("invalid header, TYP must be set");
    return -1;
  }
  if (!kez_isValidEntryType(h->type)) {
    PC_LOG_FAIL("invalid entryType");
    return -1;
  }
  if (capacity < 6) return -1;
  memcpy(out, "KEZ1", 4);
  // Holds the place of the total size, which is known only after the last field.
  put16(out + 4, 0);
  size_t pos = 6;
  // Advances pos by an encoder's result and turns a negative one into false. A result of 0, from
  // an empty path, passes and simply leaves the field out.
  auto add = [&](int n) {
    if (n < 0) return false;
    pos += static_cast<size_t>(n);
    return true;
  };
  const uint32_t f = h->fields;
  // TYP always takes one byte.
  if (capacity - pos < 5) return -1;
  // One byte is enough, since the type check above lets only ASCII letters through.
  putKey(out + pos, "TYP", '1');
  out[pos + 4] = static_cast<uint8_t>(h->type);
  pos += 5;
  if ((f & KEZ_FIELD_PAT) &&
      !add(kez_encodeKeyValue_path(out + pos, capacity - pos, "PAT", h->path)))
    return -1;
  if ((f & KEZ_FIELD_LNK) &&
      !add(kez_encodeKeyValue_path(out + pos, capacity - pos, "LNK", h->link)))
    return -1;
  if ((f & KEZ_FIELD_UID) &&
      !add(kez_encodeKeyValue_uint(out + pos, capacity - pos, "UID", h->uid)))
    return -1;
  if ((f & KEZ_FIELD_GID) &&
      !add(kez_encodeKeyValue_uint(out + pos, capacity - pos, "GID", h->gid)))
    return -1;
  // The mode always takes the two-byte form, even when one byte would do, so it does not go
  // through the integer encoder. Bits above the low 16 are masked off.
  if (f & KEZ_FIELD_MOD) {
    if (capacity - pos < 6) return -1;
    putKey(out + pos, "MOD", '2');
    put16(out + pos + 4, h->mode & 0xFFFF);
    pos += 6;
  }
  if ((f & KEZ_FIELD_DEV) &&
      !add(kez_encodeKeyValue_uint(out + pos, capacity - pos, "DEV", h->dev)))
    return -1;
  if ((f & KEZ_FIELD_INO) &&
      !add(kez_encodeKeyValue_uint(out + pos, capacity - pos, "INO", h->ino)))
    return -1;
  if ((f & KEZ_FIELD_SIZ) &&
      !add(kez_encodeKeyValue_uint(out + pos, capacity - pos, "SIZ", h->size)))
    return -1;
  if ((f & KEZ_FIELD_FLG) &&
      !add(kez_encodeKeyValue_uint(out + pos, capacity - pos, "FLG", h->flags)))
    return -1;
  if ((f & KEZ_FIELD_MTM) &&
      !add(kez_encodeKeyValue_timespec(out + pos, capacity - pos, "MTM", h->mtime)))
    return -1;
  if ((f & KEZ_FIELD_CKS) &&
      !add(kez_encodeKeyValue_cksum(out + pos, capacity - pos, "CKS", h->cksum)))
    return -1;
  if ((f & KEZ_FIELD_SH1) &&
      !add(kez_encodeKeyValue_sha1(out + pos, capacity - pos, "SH1", h->sha1)))
    return -1;
  if ((f & KEZ_FIELD_SH2) &&
      !add(kez_encodeKeyValue_sha256(out + pos, capacity - pos, "SH2", h->sha256)))
    return -1;
  // For DAT, XAT and ACL the header holds only sizes; the caller has to supply the data itself
  // separately.
  if ((f & KEZ_FIELD_DAT) &&
      !add(kez_encodeKeyValue_blob(out + pos, capacity - pos, "DAT", h->dat_size)))
    return -1;
  if ((f & KEZ_FIELD_XAT) &&
      !add(kez_encodeKeyValue_blob(out + pos, capacity - pos, "XAT", h->xat_size)))
    return -1;
  if ((f & KEZ_FIELD_ACL) &&
      !add(kez_encodeKeyValue_blob(out + pos, capacity - pos, "ACL", h->acl_size)))
    return -1;
  if (extra && extra_count) {
    // Extra keys are not compared with the standard ones. One that repeats a standard key is
    // written as a second field, and kez_decodeHeader then keeps the later value.
    for (uint32_t i = 0; i < extra_count; ++i)
      if (!add(kez_encodeHeaderField(out + pos, capacity - pos, &extra[i]))) return -1;
  }
  // The size includes the magic and these two bytes. With TYP alone pos is 6 + 5 = 11, stored as
  // 0B 00.
  put16(out + 4, pos);
  return static_cast<int>(pos);
}

// Decodes one field and returns its width, by which the caller steps to the next. A malformed
// field and one cut short both give -1, and out may then be partly filled.
int kez_decodeHeaderField(KEZHeaderField* out, const uint8_t* bytes, size_t available) {
  memset(out, 0, sizeof *out);
  if (available < 4) return -1;
  for (int i = 0; i < 3; ++i) out->key[i] = upper(static_cast<char>(bytes[i]));
  const char s = static_cast<char>(bytes[3]);
  const int64_t w = storageWidth(s, bytes, available);
  if (w == -1) {
    PC_LOG_FAIL("invalid fields storage type");
    return -1;
  }
  // Both negative results are dealt with before the cast, which would turn them into huge widths.
  // Past this point the whole field lies within available, so the reads below need no checks of
  // their own.
  if (w == -2 || static_cast<uint64_t>(w) > available) return -1;
  const uint8_t* v = bytes + 4;
  switch (s) {
    case '*':
      out->type = KEZ_VALUE_MARKER;
      break;
    case '1':
    case '2':
    case '4':
    case '8':
      out->type = KEZ_VALUE_UINT;
      // The width less the four opening bytes is the size of the number: for '2' that is 6 - 4 =
      // 2.
      out->value.u = getle(v, static_cast<int>(w - 4));
      break;
    case 'A':
    case 'B':
    case 'C':
      out->type = KEZ_VALUE_BLOB;
      out->value.u = getle(v, static_cast<int>(w - 4));
      break;
    case 'F':
      out->type = KEZ_VALUE_CKSUM;
      out->value.cksum = static_cast<uint32_t>(getle(v, 4));
      break;
    case 'G':
      out->type = KEZ_VALUE_SHA1;
      memcpy(out->value.bytes, v, 20);
      break;
    case 'H':
      out->type = KEZ_VALUE_SHA256;
      memcpy(out->value.bytes, v, 32);
      break;
    case 'S':
      out->type = KEZ_VALUE_TIMESPEC;
      // This form has no nanoseconds; they stay zero from the memset above.
      out->value.ts.tv_sec = getle(v, 8);
      break;
    case 'T':
      out->type = KEZ_VALUE_TIMESPEC;
      out->value.ts.tv_sec = getle(v, 8);
      out->value.ts.tv_nsec = getle(v + 8, 4);
      break;
    case 'P': {
      // Takes off the four opening bytes and the two of the length, leaving the path's own length.
      const size_t n = static_cast<size_t>(w - 6);
      // Accepts at most 1022 bytes, which leaves room for the terminator added below.
      if (n >= 1023) {
        PC_LOG_FAIL("path too long in header");
        return -1;
      }
      out->type = KEZ_VALUE_PATH;
      memcpy(out->value.path, v + 2, n);
      out->value.path[n] = 0;
      break;
    }
  }
  return static_cast<int>(w);
}

// Parses a whole header and returns its size, the offset just past it. No field is required, not
// even TYP, so callers must test the bits in out->fields before using a value. On failure out may
// be partly filled and extra_count is not written.
int kez_decodeHeader(KEZHeader* out, const uint8_t* bytes, size_t available, KEZHeaderField* extra,
                     uint32_t extra_capacity, uint32_t* extra_count) {
  memset(out, 0, sizeof *out);
  if (available < 6 || memcmp(bytes, "KEZ1", 4) != 0) return -1;
  const size_t size = static_cast<size_t>(getle(bytes + 4, 2));
  // The declared size counts the six opening bytes, so a smaller one is malformed; one larger than
  // available means the header is incomplete.
  if (size > available || size < 6) return -1;
  if (!extra) extra_capacity = 0;
  uint32_t count = 0;
  size_t pos = 6;
  KEZHeaderField fld;
  while (pos < size) {
    // Bounded by the declared size, not by available, so a field cannot run on into the bytes
    // after the header.
    const int n = kez_decodeHeaderField(&fld, bytes + pos, size - pos);
    if (n < 0) return -1;
    pos += static_cast<size_t>(n);
    const StdKey* k = findStdKey(fld.key);
    if (!k) {
      // Fields beyond the capacity are counted but not stored. The reported count can therefore
      // exceed extra_capacity, and a caller can pass a null extra just to learn how many there
      // are.
      if (count < extra_capacity) extra[count] = fld;
      ++count;
      continue;
    }
    // Any integer width passes for an integer key, and both 'S' and 'T' pass for MTM, since they
    // share a value type. An MTM stored as a plain integer is refused.
    if (fld.type != k->type) {
      PC_LOG_FAIL("invalid type for default field %s", k->key);
      return -1;
    }
    const uint32_t lo = static_cast<uint32_t>(fld.value.u);
    switch (k->bit) {
      case KEZ_FIELD_TYP:
        // A value over 32 bits is replaced by 0, which is never valid. Otherwise 0x100000046 would
        // be cut to 0x46 and pass as 'F'.
        if (!kez_isValidEntryType(fld.value.u > 0xFFFFFFFFu ? 0 : lo)) {
          PC_LOG_FAIL("invalid entryType");
          return -1;
        }
        out->type = lo;
        break;
      case KEZ_FIELD_UID:
        out->uid = lo;
        break;
      case KEZ_FIELD_GID:
        out->gid = lo;
        break;
      case KEZ_FIELD_FLG:
        out->flags = lo;
        break;
      case KEZ_FIELD_MOD:
        out->mode = lo;
        break;
      case KEZ_FIELD_DEV:
        out->dev = lo;
        break;
      case KEZ_FIELD_INO:
        out->ino = fld.value.u;
        break;
      case KEZ_FIELD_SIZ:
        out->size = fld.value.u;
        break;
      case KEZ_FIELD_MTM:
        out->mtime = fld.value.ts;
        break;
      case KEZ_FIELD_DAT:
        out->dat_size = fld.value.u;
        break;
      case KEZ_FIELD_XAT:
        out->xat_size = fld.value.u;
        break;
      case KEZ_FIELD_ACL:
        out->acl_size = fld.value.u;
        break;
      case KEZ_FIELD_CKS:
        out->cksum = fld.value.cksum;
        break;
      case KEZ_FIELD_SH1:
        memcpy(out->sha1, fld.value.bytes, 20);
        break;
      case KEZ_FIELD_SH2:
        memcpy(out->sha256, fld.value.bytes, 32);
        break;
      case KEZ_FIELD_PAT:
        memcpy(out->path, fld.value.path, KEZ_PATH_CAPACITY);
        break;
      case KEZ_FIELD_LNK:
        memcpy(out->link, fld.value.path, KEZ_PATH_CAPACITY);
        break;
    }
    // A repeated key is not an error: the later value overwrites the earlier one.
    out->fields |= k->bit;
  }
  if (pos != size) return -1;
  if (extra_count) *extra_count = count;
  return static_cast<int>(size);
}

// Walks the fields by width alone to count the extra ones and add up the blob sizes, without
// storing any value. Value types are not checked against the standard keys, so success here does
// not mean that kez_decodeHeader will accept the header. Both outputs may be null and are written
// only on success.
int kez_decodeHeaderInfo(const uint8_t* bytes, size_t available, uint32_t* extra_count,
                         uint64_t* payload_size) {
  if (available < 6 || memcmp(bytes, "KEZ1", 4) != 0) return -1;
  const size_t size = static_cast<size_t>(getle(bytes + 4, 2));
  if (size > available || size < 6) return -1;
  uint32_t count = 0;
  uint64_t payload = 0;
  size_t pos = 6;
  while (pos < size) {
    // The storage character is the fourth byte, so it can be read only when four bytes remain.
    if (size - pos < 4) return -1;
    const uint8_t* p = bytes + pos;
    const char s = static_cast<char>(p[3]);
    const int64_t w = storageWidth(s, p, size - pos);
    if (w == -1) {
      PC_LOG_FAIL("invalid storage type in KEZ header");
      return -1;
    }
    if (w == -2 || static_cast<uint64_t>(w) > size - pos) return -1;
    // Blobs under extra keys count as well as DAT, XAT and ACL: a DAT of 100 and an extra blob of
    // 20 give a payload of 120.
    if (s == 'A' || s == 'B' || s == 'C') {
      const uint64_t b = getle(p + 4, static_cast<int>(w - 4));
      // Sums saturate: a total that cannot be represented is refused.
      if (b > UINT64_MAX - payload) return -1;
      payload += b;
    }
    bool standard = false;
    for (const StdKey& k : kStdKeys)
      if (memcmp(k.key, p, 3) == 0) standard = true;
    if (!standard) ++count;
    pos += static_cast<size_t>(w);
  }
  if (extra_count) *extra_count = count;
  if (payload_size) *payload_size = payload;
  return static_cast<int>(size);
}

}  // extern "C"
