// Resumable inflate (see inflate.h).
#include "update/archive/codec/inflate.h"

#include <stdio.h>
#include <string.h>

namespace orv_codec {
namespace {

const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum Mode { kComplete = 0, kLenient = 1 };

struct Bits {
  uint64_t buf;
  uint32_t cnt;
  const uint8_t* in;
  const uint8_t* end;

  // Fills the buffer to at least 56 bits when input allows. Loading a whole word may leave
  // bits of the next, not yet counted, byte above `cnt`; they are that byte's own bits, so
  // the next load ORs in the same values.
  inline void refill() {
    if (end - in >= 8) {
      uint64_t v;
      memcpy(&v, in, 8);
      buf |= v << cnt;
      in += (63 - cnt) >> 3;
      cnt |= 56;
    } else {
      while (cnt <= 56 && in < end) {
        buf |= static_cast<uint64_t>(*in++) << cnt;
        cnt += 8;
      }
    }
  }
  inline bool need(uint32_t n) {
    if (cnt < n) refill();
    return cnt >= n;
  }
  inline uint32_t peek(uint32_t n) const {
    return static_cast<uint32_t>(buf & ((uint64_t{1} << n) - 1));
  }
  inline void drop(uint32_t n) {
    buf >>= n;
    cnt -= n;
  }
};

enum Sym { kSymOk = 1, kSymNeed = 0, kSymBad = -1 };

// Decodes one symbol through a table of `bits` index bits; near the input end a code shorter
// than the table index is accepted when its own bits are present.
inline int decode_sym(Bits& b, const uint16_t* table, uint32_t bits, uint32_t* sym, uint32_t* len) {
  uint32_t idx;
  if (b.need(bits)) {
    idx = b.peek(bits);
  } else {
    idx = b.peek(b.cnt);
  }
  const uint16_t e = table[idx];
  const uint32_t l = e & 15;
  if (l == 0) return kSymBad;
  if (l > b.cnt) return kSymNeed;
  *sym = e >> 4;
  *len = l;
  return kSymOk;
}

// Fields of a decode table entry (see inflate_tables).
inline uint32_t entry_code_bits(uint32_t e) { return (e >> 12) & 15; }
inline uint32_t entry_extra_bits(uint32_t e) { return (e & 31) - entry_code_bits(e); }

// Decodes one entry of a two-level table (see inflate_tables) whose first level has `bits`
// index bits: kSymOk with the final entry and the code's whole length, kSymNeed when the code
// runs past the bits present, kSymBad where no code has these bits. As decode_sym, near the
// input end a code shorter than the index is accepted when its own bits are present.
inline int decode_entry(Bits& b, const uint32_t* table, uint32_t bits, uint32_t* entry,
                        uint32_t* len) {
  b.need(bits);
  const uint32_t avail = b.cnt < bits ? b.cnt : bits;
  uint32_t e = table[b.peek(avail)];
  uint32_t l = entry_code_bits(e);
  if (e & kInflateEntrySub) {
    b.need(bits + 15);
    if (b.cnt <= bits) return kSymNeed;
    e = table[(e >> 16) + ((b.buf >> bits) & ((1u << l) - 1))];
    l = bits + entry_code_bits(e);
    if (l == bits) return kSymBad;
  } else if (!l) {
    return kSymBad;
  }
  if (l > b.cnt) return kSymNeed;
  *entry = e;
  *len = l;
  return kSymOk;
}

// Bit-reversed bytes, for turning canonical codes into the table indices of codes read least
// significant bit first.
struct ReversedBytes {
  uint8_t v[256];
  constexpr ReversedBytes() : v() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = 0;
      for (uint32_t k = 0; k < 8; ++k) r |= ((i >> k) & 1) << (7 - k);
      v[i] = static_cast<uint8_t>(r);
    }
  }
};
constexpr ReversedBytes kReversed;

inline uint32_t reverse_code(uint32_t code, uint32_t len) {
  const uint32_t r = static_cast<uint32_t>(kReversed.v[code & 255]) << 8 | kReversed.v[code >> 8];
  return r >> (16 - len);
}

// The checks and canonical codes both table builders share: -1 when the lengths are refused
// (more than 288, a length above 15, over-subscribed, or incomplete beyond what `mode`
// allows); 0 for an empty code, which only kLenient accepts, with table[0] made an entry
// that every lookup fails on; else the longest length, with next[l] the first canonical code
// of each length l.
template <typename Entry>
int canonical_codes(int count, const uint8_t* lengths, Mode mode, uint32_t next[16], Entry* table) {
  if (count < 0 || count > 288) return -1;
  uint32_t bl_count[16] = {};
  uint32_t maxlen = 0;
  for (int i = 0; i < count; ++i) {
    if (lengths[i] > 15) return -1;
    bl_count[lengths[i]]++;
    if (lengths[i] > maxlen) maxlen = lengths[i];
  }
  if (maxlen == 0) {
    if (mode != kLenient) return -1;
    table[0] = 0;
    return 0;
  }
  int64_t left = 1;
  for (uint32_t l = 1; l <= 15; ++l) {
    left = left * 2 - bl_count[l];
    if (left < 0) return -1;  // over-subscribed
  }
  if (left > 0 && !(mode == kLenient && maxlen == 1 && bl_count[1] == 1)) return -1;
  uint32_t code = 0;
  bl_count[0] = 0;
  for (uint32_t l = 1; l <= 15; ++l) {
    code = (code + bl_count[l - 1]) << 1;
    next[l] = code;
  }
  return static_cast<int>(maxlen);
}

int build_table(int count, const uint8_t* lengths, int limit, uint16_t* table, Mode mode) {
  uint32_t next[16];
  const int longest = canonical_codes(count, lengths, mode, next, table);
  if (longest <= 0) return longest;
  const uint32_t maxlen = static_cast<uint32_t>(longest);
  const uint32_t size = 1u << maxlen;
  if (size > static_cast<uint32_t>(limit)) return -1;
  memset(table, 0, size * sizeof(uint16_t));
  for (int s = 0; s < count; ++s) {
    const uint32_t l = lengths[s];
    if (!l) continue;
    const uint32_t r = reverse_code(next[l]++, l);
    const uint16_t e = static_cast<uint16_t>(s << 4 | l);
    for (uint32_t i = r; i < size; i += 1u << l) table[i] = e;
  }
  return static_cast<int>(maxlen);
}

// Entry payload of literal/length symbol `s` (see inflate_tables).
inline uint32_t lit_payload(uint32_t s) {
  if (s < 256) return kInflateEntryLiteral | s << 16;
  if (s == 256) return kInflateEntryEnd;
  if (s < 286) return kLenExtra[s - 257] | static_cast<uint32_t>(kLenBase[s - 257]) << 16;
  return kInflateEntryBad;
}
inline uint32_t dist_payload(uint32_t s) {
  if (s < 30) return kDistExtra[s] | static_cast<uint32_t>(kDistBase[s]) << 16;
  return kInflateEntryBad;
}

// Builds a two-level decode table (see inflate_tables) for `count` code lengths with at most
// `root_max` first-level bits, under the same acceptance rules as build_table; returns the
// first level's index bits, or -1. The codes are taken in canonical order (by length, then
// symbol): each code of up to the first level's length is stored once in the table of its own
// length, which is doubled onto the next length; the longer codes come after, grouped by
// their first-level prefix, which canonical order keeps together and in increasing order.
int build_fast(int count, const uint8_t* lengths, uint32_t root_max, uint32_t* table,
               uint32_t (*payload)(uint32_t), Mode mode) {
  uint32_t next[16];
  const int longest = canonical_codes(count, lengths, mode, next, table);
  if (longest < 0) return longest;
  if (longest == 0) {
    table[0] = kInflateEntryBad;
    return 0;
  }
  const uint32_t maxlen = static_cast<uint32_t>(longest);
  const uint32_t root = maxlen < root_max ? maxlen : root_max;
  // Symbols in canonical order.
  uint32_t first[17] = {};
  for (int s = 0; s < count; ++s) first[lengths[s] + 1]++;
  first[1] = 0;
  for (uint32_t l = 1; l <= 15; ++l) first[l + 1] += first[l];
  const uint32_t used = first[16];
  uint16_t order[288];
  {
    uint32_t at[16];
    memcpy(at, first, sizeof at);
    for (int s = 0; s < count; ++s)
      if (lengths[s]) order[at[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  // A code that leaves room unused (only a single one-bit code is accepted so) sees its
  // other index refused.
  if (used == 1) table[1] = kInflateEntryBad;
  uint32_t i = 0;
  for (uint32_t l = 1; l <= root; ++l) {
    for (; i < first[l + 1]; ++i) {
      const uint32_t s = order[i];
      table[reverse_code(next[l]++, l)] = payload(s) + (l | l << 12);
    }
    if (l < root) memcpy(table + (1u << l), table, (sizeof *table) << l);
  }
  // Second levels, laid out after the first in index order; each takes the bits of the longest
  // code of its group, and every code longer than the first level owns at least one entry, so
  // they take at most 16 (lit) or 32 (dist) entries per code.
  uint32_t at = 1u << root;
  while (i < used) {
    const uint32_t l0 = lengths[order[i]];
    const uint32_t prefix = next[l0] >> (l0 - root);
    uint32_t j = i, codes[288];
    for (; j < used; ++j) {
      const uint32_t l = lengths[order[j]];
      if ((next[l] >> (l - root)) != prefix) break;
      codes[j] = next[l]++;
    }
    const uint32_t k = lengths[order[j - 1]] - root;
    table[reverse_code(prefix, root)] = kInflateEntrySub | k << 12 | at << 16;
    for (; i < j; ++i) {
      const uint32_t s = order[i], l = lengths[s];
      const uint32_t e = payload(s) + ((l - root) | (l - root) << 12);
      for (uint32_t x = reverse_code(codes[i], l) >> root; x < (1u << k); x += 1u << (l - root))
        table[at + x] = e;
    }
    at += 1u << k;
  }
  return static_cast<int>(root);
}

// Reads a dynamic block's table description: kSymOk, kSymNeed (input ran out; nothing of the
// tables written) or kSymBad.
int readHuffmanTable(Bits& b, inflate_control* ctl, inflate_tables* tab) {
  if (!b.need(14)) return kSymNeed;
  const uint32_t hlit = b.peek(5) + 257;
  const uint32_t hdist = ((b.buf >> 5) & 31) + 1;
  const uint32_t hclen = ((b.buf >> 10) & 15) + 4;
  b.drop(14);
  uint8_t cl_len[19] = {};
  for (uint32_t i = 0; i < hclen; ++i) {
    if (!b.need(3)) return kSymNeed;
    cl_len[kClOrder[i]] = static_cast<uint8_t>(b.peek(3));
    b.drop(3);
  }
  uint16_t cl_tab[128];
  const int cl_bits = build_table(19, cl_len, 128, cl_tab, kComplete);
  if (cl_bits < 0) return kSymBad;
  uint8_t lens[320];
  const uint32_t total = hlit + hdist;
  uint32_t n = 0;
  while (n < total) {
    uint32_t sym, len;
    const int r = decode_sym(b, cl_tab, static_cast<uint32_t>(cl_bits), &sym, &len);
    if (r != kSymOk) return r;
    if (sym < 16) {
      b.drop(len);
      lens[n++] = static_cast<uint8_t>(sym);
      continue;
    }
    const uint32_t extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
    if (!b.need(len + extra)) return kSymNeed;
    const uint32_t rep = (sym == 16   ? 3
                          : sym == 17 ? 3
                                      : 11) +
                         ((b.buf >> len) & ((1u << extra) - 1));
    b.drop(len + extra);
    uint8_t val = 0;
    if (sym == 16) {
      if (n == 0) return kSymBad;
      val = lens[n - 1];
    }
    if (n + rep > total) return kSymBad;
    memset(lens + n, val, rep);
    n += rep;
  }
  if (lens[256] == 0) return kSymBad;  // no end-of-block code
  const int lb = build_fast(static_cast<int>(hlit), lens, kInflateLitRootBits, tab->lit,
                            lit_payload, kLenient);
  if (lb < 0) return kSymBad;
  const int db = build_fast(static_cast<int>(hdist), lens + hlit, kInflateDistRootBits, tab->dist,
                            dist_payload, kLenient);
  if (db < 0) return kSymBad;
  ctl->lit_bits = static_cast<uint32_t>(lb);
  ctl->dist_bits = static_cast<uint32_t>(db);
  return kSymOk;
}

void build_fixed(inflate_control* ctl, inflate_tables* tab) {
  uint8_t lens[288 + 32];
  memset(lens, 8, 144);
  memset(lens + 144, 9, 112);
  memset(lens + 256, 7, 24);
  memset(lens + 280, 8, 8);
  memset(lens + 288, 5, 32);
  ctl->lit_bits = static_cast<uint32_t>(
      build_fast(288, lens, kInflateLitRootBits, tab->lit, lit_payload, kComplete));
  ctl->dist_bits = static_cast<uint32_t>(
      build_fast(32, lens + 288, kInflateDistRootBits, tab->dist, dist_payload, kComplete));
}

inline void copy_match(uint8_t* out, uint32_t dist, uint32_t len) {
  const uint8_t* from = out - dist;
  for (uint32_t i = 0; i < len; ++i) out[i] = from[i];
}

// Match copy for distances 2 to 7 that may write up to 7 bytes past the end: the first
// pieces byte by byte up to a step of whole periods of at least 8 bytes, then 8-byte pieces
// from one step behind, which are always written already.
inline void copy_near_match(uint8_t* out, uint32_t dist, uint32_t len) {
  static constexpr uint8_t kStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};
  const uint8_t* from = out - dist;
  const uint32_t step = kStep[dist];
  const uint32_t head = len < step ? len : step;
  for (uint32_t i = 0; i < head; ++i) out[i] = from[i];
  for (uint32_t i = step; i < len; i += 8) {
    uint64_t v;
    memcpy(&v, out + i - step, 8);
    memcpy(out + i, &v, 8);
  }
}

}  // namespace

int getDecoderTable(int count, const uint8_t* lengths, int table_limit, uint16_t* table,
                    bool allow_empty) {
  return build_table(count, lengths, table_limit, table, allow_empty ? kLenient : kComplete);
}

namespace {

// The decoder itself, compiled once per instruction set below: the symbol loop is shifts and
// masks by variable counts, which the BMI2 forms do in one flag-free instruction each.
__attribute__((always_inline)) inline uint32_t run_body(inflate_control* ctl, inflate_tables* tab,
                                                        inflate_io* io) {
  Bits b{ctl->bitbuf, ctl->bitcnt, io->in, io->in_end};
  uint8_t* out = io->out;
  uint8_t* const start = io->out_start;
  uint8_t* const end = io->out_end;
  uint32_t st = ctl->machine;
  for (;;) {
    switch (st) {
      case kInflateHeader: {
        if (!b.need(3)) goto done;
        ctl->final = b.peek(1);
        const uint32_t type = (b.peek(3) >> 1);
        b.drop(3);
        if (type == 0) {
          st = kInflateStoredHeader;
        } else if (type == 1) {
          build_fixed(ctl, tab);
          st = kInflateSymbol;
        } else if (type == 2) {
          st = kInflateTables;
        } else {
          fprintf(stderr, "Invalid BTYPE 3 block\n");
          st = kInflateFailed;
        }
        break;
      }
      case kInflateStoredHeader: {
        b.drop(b.cnt & 7);
        if (!b.need(32)) goto done;
        const uint32_t len = b.peek(16);
        const uint32_t nlen = static_cast<uint32_t>((b.buf >> 16) & 0xFFFF);
        if ((len ^ 0xFFFF) != nlen) {
          st = kInflateFailed;
          break;
        }
        b.drop(32);
        ctl->stored_left = len;
        st = kInflateStored;
        break;
      }
      case kInflateStored: {
        while (ctl->stored_left && out < end && b.cnt >= 8) {
          *out++ = static_cast<uint8_t>(b.buf);
          b.drop(8);
          --ctl->stored_left;
        }
        if (b.cnt < 8) {
          // The buffer is empty of whole bytes; copy straight from the input.
          b.buf = 0;
          b.cnt = 0;
          size_t n = ctl->stored_left;
          if (static_cast<size_t>(end - out) < n) n = static_cast<size_t>(end - out);
          if (static_cast<size_t>(b.end - b.in) < n) n = static_cast<size_t>(b.end - b.in);
          if (n) memcpy(out, b.in, n);
          out += n;
          b.in += n;
          ctl->stored_left -= static_cast<uint32_t>(n);
        }
        if (ctl->stored_left) goto done;
        st = ctl->final ? kInflateDone : kInflateHeader;
        break;
      }
      case kInflateTables: {
        const Bits saved = b;
        const int r = readHuffmanTable(b, ctl, tab);
        if (r == kSymNeed) {
          b = saved;
          goto done;
        }
        st = r == kSymOk ? kInflateSymbol : kInflateFailed;
        break;
      }
      case kInflateSymbol: {
        const uint32_t lbits = ctl->lit_bits, dbits = ctl->dist_bits;
        const uint32_t lmask = (1u << lbits) - 1;
        const uint32_t dmask = (1u << dbits) - 1;
        const uint32_t* const lit = tab->lit;
        const uint32_t* const dtab = tab->dist;
        // Fast path: whole symbols with plenty of input and output room. The bit buffer lives
        // in registers here. One refill (56 bits or more) covers up to four literals, or a
        // length with its extra bits and a distance with its extra bits (15 + 5 + 15 + 13).
        {
          uint64_t buf = b.buf;
          uint32_t cnt = b.cnt;
          const uint8_t* in = b.in;
          uint32_t exit = kInflateSymbol;
#define REFILL()           \
  do {                     \
    uint64_t w;            \
    memcpy(&w, in, 8);     \
    buf |= w << cnt;       \
    in += (63 - cnt) >> 3; \
    cnt |= 56;             \
  } while (0)
#define DROP(n)  \
  do {           \
    buf >>= (n); \
    cnt -= (n);  \
  } while (0)
// Drops an entry's element (its bits 0-4). Bits 5-7 of an entry are clear, so its low six bits
// are the same count; shifts take their count modulo 64 as it is, so no mask stands between an
// entry and the next lookup.
#define DROP_ENTRY(e) \
  do {                \
    buf >>= (e)&63;   \
    cnt -= (e)&31;    \
  } while (0)
          // The next entry is looked up before the refill and before a match copy: after a
          // refill at most 48 bits are used per step, so at least 16 of the bits at the
          // bottom of the buffer are always real input bits.
          if (b.end - in >= 8 && end - out >= 258 + 16) {
            REFILL();
            uint32_t e = lit[buf & lmask];
            for (;;) {
              // Second levels only hang below a first level of full width.
              if (e & kInflateEntrySub) {
                DROP(kInflateLitRootBits);
                e = lit[(e >> 16) + (buf & ((1u << entry_code_bits(e)) - 1))];
              }
              if (e & kInflateEntryLiteral) {
                DROP_ENTRY(e);
                *out++ = static_cast<uint8_t>(e >> 16);
                // Up to three more literals straight from the first level.
                e = lit[buf & lmask];
                for (int more = 0; more < 3 && (e & kInflateEntryLiteral); ++more) {
                  DROP_ENTRY(e);
                  *out++ = static_cast<uint8_t>(e >> 16);
                  e = lit[buf & lmask];
                }
              } else {
                if (e & (kInflateEntryBad | kInflateEntryEnd)) {
                  if (e & kInflateEntryBad) {
                    exit = kInflateFailed;
                    break;
                  }
                  DROP_ENTRY(e);
                  exit = ctl->final ? kInflateDone : kInflateHeader;
                  break;
                }
                // Code and extra bits in one step: the base plus the element's bits above the
                // code's.
                const uint32_t len =
                    (e >> 16) + static_cast<uint32_t>((buf & ((uint64_t{1} << (e & 31)) - 1)) >>
                                                      entry_code_bits(e));
                DROP_ENTRY(e);
                e = dtab[buf & dmask];
                if (e & kInflateEntrySub) {
                  DROP(kInflateDistRootBits);
                  e = dtab[(e >> 16) + (buf & ((1u << entry_code_bits(e)) - 1))];
                }
                if (e & kInflateEntryBad) {
                  exit = kInflateFailed;
                  break;
                }
                const uint32_t dist =
                    (e >> 16) + static_cast<uint32_t>((buf & ((uint64_t{1} << (e & 31)) - 1)) >>
                                                      entry_code_bits(e));
                DROP_ENTRY(e);
                if (dist > static_cast<size_t>(out - start)) {
                  exit = kInflateFailed;
                  break;
                }
                e = lit[buf & lmask];
                const uint8_t* from = out - dist;
                if (dist >= 16) {
                  // Two pieces unconditionally (most matches are short), then the rest.
                  memcpy(out, from, 16);
                  memcpy(out + 16, from + 16, 16);
                  for (uint32_t i = 32; i < len; i += 16) memcpy(out + i, from + i, 16);
                } else if (dist >= 8) {
                  memcpy(out, from, 8);
                  memcpy(out + 8, from + 8, 8);
                  for (uint32_t i = 16; i < len; i += 8) memcpy(out + i, from + i, 8);
                } else if (dist == 1) {
                  const uint64_t v = *from * 0x0101010101010101ull;
                  for (uint32_t i = 0; i < len; i += 8) memcpy(out + i, &v, 8);
                } else {
                  copy_near_match(out, dist, len);
                }
                out += len;
              }
              if (b.end - in < 8 || end - out < 258 + 16) break;
              REFILL();
            }
          }
#undef DROP_ENTRY
#undef DROP
#undef REFILL
          b.buf = buf;
          b.cnt = cnt;
          b.in = in;
          if (exit != kInflateSymbol) {
            st = exit;
            goto next;
          }
        }
        // Careful path: one element at a time, stopping where input or output runs out.
        uint32_t e, len;
        const int r = decode_entry(b, tab->lit, lbits, &e, &len);
        if (r == kSymNeed) goto done;
        if (r == kSymBad || (e & kInflateEntryBad)) {
          st = kInflateFailed;
          break;
        }
        if (e & kInflateEntryLiteral) {
          b.drop(len);
          if (out == end) {
            ctl->literal = e >> 16;
            st = kInflateLiteral;
            goto done;
          }
          *out++ = static_cast<uint8_t>(e >> 16);
          break;
        }
        if (e & kInflateEntryEnd) {
          b.drop(len);
          st = ctl->final ? kInflateDone : kInflateHeader;
          break;
        }
        b.drop(len);
        ctl->length = e >> 16;
        ctl->literal = entry_extra_bits(e);  // the length's extra bits
        st = ctl->literal ? kInflateLengthExtra : kInflateDistance;
        break;
      }
      case kInflateLiteral:
        if (out == end) goto done;
        *out++ = static_cast<uint8_t>(ctl->literal);
        st = kInflateSymbol;
        break;
      case kInflateLengthExtra: {
        const uint32_t extra = ctl->literal;
        if (!b.need(extra)) goto done;
        ctl->length += b.peek(extra);
        b.drop(extra);
        st = kInflateDistance;
        break;
      }
      case kInflateDistance: {
        uint32_t e, len;
        const int r = decode_entry(b, tab->dist, ctl->dist_bits, &e, &len);
        if (r == kSymNeed) goto done;
        if (r == kSymBad || (e & kInflateEntryBad)) {
          st = kInflateFailed;
          break;
        }
        const uint32_t extra = entry_extra_bits(e);
        if (!b.need(len + extra)) goto done;
        const uint32_t dist =
            (e >> 16) + static_cast<uint32_t>((b.buf >> len) & ((1u << extra) - 1));
        b.drop(len + extra);
        if (dist > static_cast<size_t>(out - start)) {
          st = kInflateFailed;
          break;
        }
        ctl->distance = dist;
        st = kInflateCopy;
        break;
      }
      case kInflateCopy: {
        uint32_t n = ctl->length;
        if (static_cast<size_t>(end - out) < n) n = static_cast<uint32_t>(end - out);
        copy_match(out, ctl->distance, n);
        out += n;
        ctl->length -= n;
        if (ctl->length) goto done;
        st = kInflateSymbol;
        break;
      }
      default:
        goto done;
    }
  next:;
  }
done:
  ctl->machine = st;
  ctl->bitbuf = b.cnt ? b.buf & (~uint64_t{0} >> (64 - b.cnt)) : 0;
  ctl->bitcnt = b.cnt;
  io->in = b.in;
  io->out = out;
  return st;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("bmi2"))) uint32_t run_bmi2(inflate_control* ctl, inflate_tables* tab,
                                                  inflate_io* io) {
  return run_body(ctl, tab, io);
}
#endif

}  // namespace

uint32_t inflate_run_generic(inflate_control* ctl, inflate_tables* tab, inflate_io* io) {
  return run_body(ctl, tab, io);
}

uint32_t inflate_run(inflate_control* ctl, inflate_tables* tab, inflate_io* io) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool bmi2 = __builtin_cpu_supports("bmi2");
  if (bmi2) return run_bmi2(ctl, tab, io);
#endif
  return inflate_run_generic(ctl, tab, io);
}

}  // namespace orv_codec
