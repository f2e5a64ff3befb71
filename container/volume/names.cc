// Names: folding, hashing and comparison. See names.h.
#include "container/volume/names.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/base/errors.h"

namespace {

// Turns UTF-8 names into a stream of folded, canonically ordered code points, and hashes,
// compares, measures and counts names. A Folder decodes bytes with utf8_char_decode, maps each
// code point through map_cp and the sorted Unicode tables, and gathers a starter with its
// combining marks into one sequence. Hashing feeds these sequences through a callback into
// CRC-32C, while comparison steps two folders side by side, so names that compare equal also hash
// equal. The mutable shared state is the CRC table, built once under its flag.
struct NameMapEntry {
  uint32_t cp;
  // Start of this entry's slice of kNameMapData. The slice may hold at most four code points,
  // because map_cp writes it into Folder::pend.
  uint16_t index;
  uint8_t count;
};
// Both ends are inclusive. The look-up searches by first, so the table must be ascending and its
// ranges must not overlap.
struct CombiningRange {
  uint32_t first, last;
  uint8_t cls;
};
struct AssignedRange {
  uint32_t first, last;
};

#include "container/volume/unicode_tables.inc"

// Written only inside g_crc_once; after that it is read without a lock.
uint32_t g_crc_table[256];
std::once_flag g_crc_once;

void build_crc_table() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // Works from the low bit up, so the Castagnoli polynomial appears here in its bit-reversed
    // form.
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    g_crc_table[i] = c;
  }
}

uint8_t combining_class(uint32_t cp) {
  if (cp < 0x300) return 0;
  const CombiningRange* end = kCombiningClass + sizeof kCombiningClass / sizeof kCombiningClass[0];
  // upper_bound finds the first range that starts above cp, so the only range that can hold cp is
  // the one before it. If that is the start of the table, cp lies below every range.
  const CombiningRange* r = std::upper_bound(
      kCombiningClass, end, cp, [](uint32_t c, const CombiningRange& x) { return c < x.first; });
  if (r == kCombiningClass) return 0;
  --r;
  return cp <= r->last ? r->cls : 0;
}

bool is_assigned(uint32_t cp) {
  const AssignedRange* end = kAssigned + sizeof kAssigned / sizeof kAssigned[0];
  const AssignedRange* r = std::upper_bound(
      kAssigned, end, cp, [](uint32_t c, const AssignedRange& x) { return c < x.first; });
  if (r == kAssigned) return false;
  --r;
  return cp <= r->last;
}

const NameMapEntry* find_mapping(uint32_t cp) {
  const NameMapEntry* end = kNameMap + sizeof kNameMap / sizeof kNameMap[0];
  const NameMapEntry* e = std::lower_bound(
      kNameMap, end, cp, [](const NameMapEntry& x, uint32_t c) { return x.cp < c; });
  return (e != end && e->cp == cp) ? e : nullptr;
}

// Maps one code point to 1..4 code points with their classes; false when it may not be stored.
bool map_cp(uint32_t cp, uint32_t* out, uint8_t* cls, uint32_t* n) {
  // Planes 15 and 16 are private use and bypass the tables: a code point maps to itself, except
  // the last two of each plane, which are noncharacters.
  if (cp >= 0xF0000) {
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    out[0] = cp;
    cls[0] = 0;
    *n = 1;
    return true;
  }
  if ((cp >= 0x2FB00 && cp <= 0xDFFFF) || (cp >= 0xE0200 && cp <= 0xEFFFF)) return false;
  // Hangul syllables are computed instead of tabled. U+D55C gives s = 10588: 10588 / 588 = 18
  // gives U+1112, the remainder 4 / 28 = 0 gives U+1161, and s % 28 = 4 gives the trailing U+11AB.
  // A remainder of 0 means no trailing consonant, so two code points.
  if (cp >= 0xAC00 && cp <= 0xD7A3) {
    const uint32_t s = cp - 0xAC00;
    out[0] = 0x1100 + s / 588;
    out[1] = 0x1161 + (s % 588) / 28;
    *n = 2;
    if (s % 28) out[(*n)++] = 0x11A7 + s % 28;
    for (uint32_t i = 0; i < *n; i++) cls[i] = 0;
    return true;
  }
  if (!is_assigned(cp)) return false;
  const NameMapEntry* e = find_mapping(cp);
  if (!e) {
    out[0] = cp;
    cls[0] = combining_class(cp);
    *n = 1;
    return true;
  }
  *n = e->count;
  for (uint32_t i = 0; i < e->count; i++) {
    out[i] = kNameMapData[e->index + i];
    // An iota that follows another code point in a mapping is given class 240. With class 0 it
    // would end the sequence and marks after it could no longer be ordered before it.
    cls[i] = (i > 0 && out[i] == 0x3B9) ? 240 : combining_class(out[i]);
  }
  return true;
}

// Streaming folder: produces one combining sequence at a time.
struct Folder {
  const uint8_t* p;
  const uint8_t* end;
  // Mapped code points of the last decoded character that next has not handed out yet; they are
  // used up before more bytes are read.
  uint32_t pend[4];
  uint8_t pend_cls[4];
  uint32_t pend_n = 0, pend_i = 0;
  uint32_t seq[VELK_NAME_SEQ_MAX];
  uint8_t seq_cls[VELK_NAME_SEQ_MAX];
  uint32_t seq_n = 0;
  // Set when next_cp holds a starter that was read while ending the previous sequence and that
  // begins the following one.
  bool have_next = false;
  uint32_t next_cp = 0;
  uint8_t next_cls = 0;
  int error = 0;

  Folder(const uint8_t* s, uint32_t len) : p(s), end(s + len) {}

  // Next mapped code point; false at the end or on error.
  bool next(uint32_t* cp, uint8_t* cls) {
    if (pend_i < pend_n) {
      *cp = pend[pend_i];
      *cls = pend_cls[pend_i++];
      return true;
    }
    if (p >= end) return false;
    const uint8_t b = *p;
    if (b == 0 || b == '/') {
      error = ORV_EINVAL;
      return false;
    }
    // ASCII needs no table: it is assigned, has class 0 and folds only A to Z.
    if (b < 0x80) {
      p++;
      *cp = (b >= 'A' && b <= 'Z') ? b + 32u : b;
      *cls = 0;
      return true;
    }
    uint32_t c = 0;
    const uint32_t used = utf8_char_decode(p, static_cast<uint32_t>(end - p), &c);
    if (used == 0) {
      error = ORV_EINVAL;
      return false;
    }
    p += used;
    if (!map_cp(c, pend, pend_cls, &pend_n)) {
      error = ORV_EINVAL;
      return false;
    }
    pend_i = 1;
    *cp = pend[0];
    *cls = pend_cls[0];
    return true;
  }

  // Fills seq with the next combining sequence; false when the name is used up (or error).
  bool sequence() {
    seq_n = 0;
    if (!have_next) {
      if (!next(&next_cp, &next_cls)) return false;
      have_next = true;
    }
    seq[0] = next_cp;
    seq_cls[0] = next_cls;
    seq_n = 1;
    have_next = false;
    uint32_t cp;
    uint8_t cls;
    while (next(&cp, &cls)) {
      if (cls == 0) {
        next_cp = cp;
        next_cls = cls;
        have_next = true;
        break;
      }
      if (seq_n == VELK_NAME_SEQ_MAX) {
        error = ORV_EINVAL;
        return false;
      }
      seq[seq_n] = cp;
      seq_cls[seq_n++] = cls;
    }
    // next returns false both at the end and on an error; only the end may deliver the sequence
    // gathered so far.
    if (error) return false;
    bool unordered = false;
    for (uint32_t i = 1; i < seq_n; i++)
      if (seq_cls[i] != 0 && seq_cls[i] < seq_cls[i - 1]) unordered = true;
    if (unordered) {
      // Stable insertion sort by class (at most 32 entries).
      for (uint32_t i = 1; i < seq_n; i++) {
        const uint32_t c = seq[i];
        const uint8_t k = seq_cls[i];
        uint32_t j = i;
        // The strict comparison keeps marks of equal class in their written order, which canonical
        // ordering requires.
        while (j > 0 && seq_cls[j - 1] > k) {
          seq[j] = seq[j - 1];
          seq_cls[j] = seq_cls[j - 1];
          j--;
        }
        seq[j] = c;
        seq_cls[j] = k;
      }
    }
    return true;
  }
};

// Bytes are written out explicitly so that the hash does not depend on the host's byte order.
void to_le_bytes(const uint32_t* cps, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; i++) {
    out[4 * i] = static_cast<uint8_t>(cps[i]);
    out[4 * i + 1] = static_cast<uint8_t>(cps[i] >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(cps[i] >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(cps[i] >> 24);
  }
}

}  // namespace

const char* const velk_unicode_version = VELK_UNICODE_VERSION;

void crc32c_init() { std::call_once(g_crc_once, build_crc_table); }

// The running value is taken and returned as it is, without inversion, so data may be fed in
// pieces with the same result.
uint32_t crc32c_update(uint32_t crc, const void* data, uint32_t len) {
  crc32c_init();
  const auto* b = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < len; i++) crc = g_crc_table[(crc ^ b[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

uint32_t utf8_char_decode(const uint8_t* s, uint32_t len, uint32_t* out_cp) {
  if (len == 0) return 0;
  const uint8_t b = s[0];
  if (b < 0x80) {
    *out_cp = b;
    return 1;
  }
  uint32_t need, cp, min;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a character cut off by len is invalid rather
  // than read past the end.
  if (len < need + 1) return 0;
  for (uint32_t i = 1; i <= need; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // min catches overlong forms that the lead byte alone allows: E0 80 80 decodes to 0, below
  // 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out_cp = cp;
  return need + 1;
}

// The callback may already have received the leading sequences of a name that later proves
// invalid, so its result counts only when 0 is returned.
int normalizeCaseFoldAndHash(const uint8_t* name, uint32_t len, name_cp_fn callback, void* ctx) {
  Folder f(name, len);
  uint8_t bytes[4 * VELK_NAME_SEQ_MAX];
  while (f.sequence()) {
    to_le_bytes(f.seq, f.seq_n, bytes);
    if (callback) callback(bytes, 4 * f.seq_n, ctx);
  }
  return f.error;
}

int normalizeCaseFoldAndCompare(const uint8_t* name1, uint32_t len1, const uint8_t* name2,
                                uint32_t len2, bool* out_equal) {
  Folder a(name1, len1), b(name2, len2);
  bool equal = true;
  for (;;) {
    const bool ha = a.sequence();
    const bool hb = b.sequence();
    if (a.error || b.error) break;
    // One name ran out first, so it is a proper prefix of the other in folded form; if both ran
    // out together they are equal.
    if (!ha || !hb) {
      if (ha != hb) equal = false;
      break;
    }
    if (a.seq_n != b.seq_n || memcmp(a.seq, b.seq, 4 * a.seq_n) != 0) {
      equal = false;
      break;
    }
  }
  if (equal) {
    // Unequal names stop early; equal ones must also be valid to the end on both sides.
    if (a.error || b.error) return ORV_EINVAL;
  } else {
    // Still refuse a name that may not be stored.
    while (!a.error && a.sequence()) {
    }
    while (!b.error && b.sequence()) {
    }
    if (a.error || b.error) return ORV_EINVAL;
  }
  *out_equal = equal;
  return 0;
}

void name_hash_init(uint32_t* state) { *state = 0xFFFFFFFFu; }
void name_hash_update(const uint8_t* data, uint32_t len, void* state) {
  auto* s = static_cast<uint32_t*>(state);
  *s = crc32c_update(*s, data, len);
}
// Keeps the low 22 bits of the raw CRC, with no final inversion.
uint32_t name_hash_final(uint32_t state) { return state & VELK_NAME_HASH_MASK; }

// out is written only on success.
int name_hash(const uint8_t* name, uint32_t len, uint32_t* out) {
  uint32_t st;
  name_hash_init(&st);
  int err = normalizeCaseFoldAndHash(name, len, name_hash_update, &st);
  if (err) return err;
  *out = name_hash_final(st);
  return 0;
}

int name_stored_len(const char* name, uint32_t len, uint32_t* out_stored) {
  uint32_t stored;
  // The scan stops one byte past the limit, enough to tell a name that is too long: 765 bytes
  // store as 766 and pass, 766 store as 767 and fail.
  if (len == 0) {
    stored = static_cast<uint32_t>(strnlen(name, VELK_NAME_MAX_STORED + 1)) + 1;
  } else {
    stored = name[len - 1] == '\0' ? len : len + 1;
  }
  if (stored <= 1) return ORV_EINVAL;
  if (stored > VELK_NAME_MAX_STORED) return ORV_E2BIG;
  *out_stored = stored;
  return 0;
}

uint32_t name_char_count(const char* name, uint32_t len, uint32_t flags, int* out_error) {
  *out_error = 0;
  if (!name) return 0;
  if (len == 0) len = static_cast<uint32_t>(strnlen(name, 0x10000));
  const auto* s = reinterpret_cast<const uint8_t*>(name);
  uint32_t count = 0;
  for (uint32_t i = 0; i < len;) {
    if (s[i] == 0) break;
    uint32_t cp = 0;
    const uint32_t n = utf8_char_decode(s + i, len - i, &cp);
    if (n == 0) {
      *out_error = 92;
      return 0;
    }
    if (flags & 2) {
      if (cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202F) ||
          (cp >= 0x206A && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
          (cp & 0xFFFE) == 0xFFFE) {
        *out_error = 1;
        return 0;
      }
    }
    // With flag 1 the result is a length in UTF-16 units: U+1F600 counts 2.
    count += ((flags & 1) && cp > 0xFFFF) ? 2 : 1;
    i += n;
  }
  return count;
}
