// LZVN decoder (see lzvn_decode.h).
#include "update/archive/codec/lzvn_decode.h"

#include <string.h>

#include <array>

namespace orv_codec {
namespace {

// Decodes LZVN by looking up each opcode byte in a table of kinds built at compile time, then
// copying that opcode's literals and its match. lzvnDecode is the resumable core: it loads the
// cursors and the pending L, M and D, finishes pending copies first, and stores everything back on
// return so that a later call can continue. While both buffers have ample room it hands over to
// FastLoop, which is entered only with L and M at zero. lzvn_decode_buffer wraps the core for
// one-shot use.
enum OpKind : uint8_t {
  kSmlD,
  kMedD,
  kLrgD,
  kPreD,
  kSmlL,
  kLrgL,
  kSmlM,
  kLrgM,
  kNop,
  kEos,
  kInvalid,
};

constexpr std::array<uint8_t, 256> MakeKinds() {
  std::array<uint8_t, 256> k{};
  for (int b = 0; b < 256; ++b) {
    uint8_t kind = kInvalid;
    const int low = b & 7;
    // Rows whose top two bits hold a literal count of 0 to 3. Bytes 0x70-0x7F and 0xD0-0xDF match
    // no branch below and stay kInvalid, as do those ending in 6 below 0x40, except 0x06, 0x0E and
    // 0x16.
    const bool ldm = b < 0x70 || (b >= 0x80 && b < 0xA0) || (b >= 0xC0 && b < 0xD0);
    if (b >= 0xA0 && b < 0xC0) {
      kind = kMedD;
    } else if (b == 0xE0) {
      kind = kLrgL;
    } else if (b > 0xE0 && b < 0xF0) {
      kind = kSmlL;
    } else if (b == 0xF0) {
      kind = kLrgM;
    } else if (b > 0xF0) {
      kind = kSmlM;
    } else if (b == 0x06) {
      kind = kEos;
    } else if (b == 0x0E || b == 0x16) {
      kind = kNop;
    } else if (ldm && low < 6) {
      kind = kSmlD;
    } else if (ldm && low == 7) {
      kind = kLrgD;
    } else if (ldm && low == 6 && b >= 0x40) {
      kind = kPreD;
    }
    k[b] = kind;
  }
  return k;
}

constexpr std::array<uint8_t, 256> kKinds = MakeKinds();

// The two 8-byte ranges must not overlap, so match copies may use this only at a distance of 8 or
// more.
inline void Copy8(uint8_t* d, const uint8_t* s) { memcpy(d, s, 8); }

// The fast loop runs while both sides have this much room: enough for any one opcode's header,
// literals and match plus the overshoot of whole-word copies.
constexpr ptrdiff_t kFastMargin = 320;

// Rounds the copy up to whole words, writing up to 15 bytes past M; the caller's margin absorbs
// this and later output overwrites it.
inline void CopyMatchFast(uint8_t* d, size_t D, size_t M) {
  const uint8_t* s = d - D;
  if (D >= 16) {
    memcpy(d, s, 16);
    for (size_t i = 16; i < M; i += 16) memcpy(d + i, s + i, 16);
  } else if (D >= 8) {
    Copy8(d, s);
    Copy8(d + 8, s + 8);
    for (size_t i = 16; i < M; i += 8) Copy8(d + i, s + i);
  } else {
    for (size_t i = 0; i < 8; ++i) d[i] = s[i];
    // Smallest multiple of D that is at least 8: D = 3 gives 3 * (10 / 3) = 9. The source then
    // starts at d - 1, still inside the repeating pattern.
    const size_t d2 = D * ((8 + D - 1) / D);
    for (size_t i = 8; i < M; i += 8) Copy8(d + i, d + i - d2);
  }
}

// Decodes whole opcodes while the margins hold. Stops without consuming anything of an
// end-of-stream, invalid or badly distanced opcode; the careful loop then deals with it.
void FastLoop(const uint8_t** psrc, const uint8_t* src_end, uint8_t** pdst, uint8_t* dst_begin,
              uint8_t* dst_end, size_t* pD) {
  const uint8_t* src = *psrc;
  uint8_t* dst = *pdst;
  size_t D = *pD;
  while (src_end - src >= kFastMargin && dst_end - dst >= kFastMargin) {
    const uint8_t op = src[0];
    const uint8_t kind = kKinds[op];
    if (kind == kSmlD) {  // the most frequent opcode
      const size_t L = op >> 6, M = ((op >> 3) & 7) + 3;
      const size_t nd = (static_cast<size_t>(op & 7) << 8) | src[1];
      // The distance is counted from after the literals, hence the + L. Leaving before src, dst or
      // D changes lets the careful loop see the same opcode again.
      if (nd == 0 || nd > static_cast<size_t>(dst - dst_begin) + L) goto out;
      memcpy(dst, src + 2, 8);  // L <= 3
      src += 2 + L;
      dst += L;
      CopyMatchFast(dst, nd, M);
      dst += M;
      D = nd;
      continue;
    }
    // Presetting nd to D makes the kinds without a distance field reuse the previous distance.
    size_t hdr, L = 0, M = 0, nd = D;
    switch (kind) {
      case kSmlD:
        hdr = 2;
        L = op >> 6;
        M = ((op >> 3) & 7) + 3;
        nd = (static_cast<size_t>(op & 7) << 8) | src[1];
        break;
      case kMedD:
        hdr = 3;
        L = (op >> 3) & 3;
        // The length is split over two bytes: 0xAD 0x0A 0x01 gives L = 1, M = (5 << 2 | 2) + 3 =
        // 25 and nd = 0x010A >> 2 = 66.
        M = ((static_cast<size_t>(op & 7) << 2) | (src[1] & 3)) + 3;
        nd = (static_cast<size_t>(src[1]) | (static_cast<size_t>(src[2]) << 8)) >> 2;
        break;
      case kLrgD:
        hdr = 3;
        L = op >> 6;
        M = ((op >> 3) & 7) + 3;
        nd = static_cast<size_t>(src[1]) | (static_cast<size_t>(src[2]) << 8);
        break;
      case kPreD:
        hdr = 1;
        L = op >> 6;
        M = ((op >> 3) & 7) + 3;
        break;
      case kSmlL:
        hdr = 1;
        L = op & 15;
        break;
      case kLrgL:
        hdr = 2;
        L = static_cast<size_t>(src[1]) + 16;
        break;
      case kSmlM:
        hdr = 1;
        M = op & 15;
        break;
      case kLrgM:
        hdr = 2;
        M = static_cast<size_t>(src[1]) + 16;
        break;
      case kNop:
        ++src;
        continue;
      default:
        goto out;
    }
    if (M && (nd == 0 || nd > static_cast<size_t>(dst - dst_begin) + L)) goto out;
    src += hdr;
    // Copies 16 bytes even when L is 0; the excess is overwritten by the match or the next opcode.
    memcpy(dst, src, 16);
    for (size_t i = 16; i < L; i += 16) memcpy(dst + i, src + i, 16);
    src += L;
    dst += L;
    if (M) {
      CopyMatchFast(dst, nd, M);
      dst += M;
      D = nd;
    }
  }
out:
  *psrc = src;
  *pdst = dst;
  *pD = D;
}

}  // namespace

// Returns -1 for an invalid opcode or distance, otherwise 0, whether input ran out, output filled
// up or the stream ended; the cursors and end_of_stream tell these apart.
int lzvnDecode(LzvnDecoder* s) {
  const uint8_t* src = s->src;
  const uint8_t* const src_end = s->src_end;
  uint8_t* dst = s->dst;
  uint8_t* const dst_begin = s->dst_begin;
  uint8_t* const dst_end = s->dst_end;
  size_t L = s->L;
  size_t M = s->M;
  size_t D = s->D;
  int rc = 0;

  for (;;) {
    // Literals of the current opcode.
    if (L) {
      size_t sa = static_cast<size_t>(src_end - src);
      size_t da = static_cast<size_t>(dst_end - dst);
      // Word copies can run up to 7 bytes past L, so both sides need 8 spare bytes; otherwise the
      // exact copy below is used.
      if (L + 8 <= sa && L + 8 <= da) {
        for (size_t i = 0; i < L; i += 8) Copy8(dst + i, src + i);
        src += L;
        dst += L;
        L = 0;
      } else {
        size_t n = L;
        if (n > sa) n = sa;
        if (n > da) n = da;
        memcpy(dst, src, n);
        src += n;
        dst += n;
        L -= n;
        // Literals left over mean one side is exhausted; M must wait, since its match may refer to
        // them.
        if (L) break;
      }
    }
    // Match of the current opcode.
    if (M) {
      size_t da = static_cast<size_t>(dst_end - dst);
      if (M + 8 <= da) {
        if (D >= 8) {
          for (size_t i = 0; i < M; i += 8) Copy8(dst + i, dst + i - D);
        } else if (M <= 8) {
          // Going byte by byte lets the match read its own output: with D = 1 it repeats the last
          // byte.
          for (size_t i = 0; i < M; ++i) dst[i] = (dst - D)[i];
        } else {
          // The output is periodic with period D; so it is with the smallest multiple of D
          // that is at least 8, which allows whole-word copies after the first 8 bytes.
          for (size_t i = 0; i < 8; ++i) dst[i] = (dst - D)[i];
          const size_t d2 = D * ((8 + D - 1) / D);
          for (size_t i = 8; i < M; i += 8) Copy8(dst + i, dst + i - d2);
        }
        dst += M;
        M = 0;
      } else {
        size_t n = M < da ? M : da;
        for (size_t i = 0; i < n; ++i) dst[i] = (dst - D)[i];
        dst += n;
        M -= n;
        if (M) break;
      }
    }
    // Next opcode.
    if (src_end - src >= kFastMargin && dst_end - dst >= kFastMargin)
      FastLoop(&src, src_end, &dst, dst_begin, dst_end, &D);
    // In the end-of-stream margin (one-shot decoding) only that opcode may start.
    const ptrdiff_t avail = src_end - src;
    if (avail <= 0 && avail + static_cast<ptrdiff_t>(s->eos_slack) <= 0) break;
    const uint8_t op = src[0];
    if (avail <= 0 && op != 0x06) break;
    size_t hdr = 1;
    size_t nl = 0, nm = 0, nd = D;
    switch (kKinds[op]) {
      case kSmlD:
        // A header cut short leaves src on the opcode, so it is read again as a whole once more
        // input is there.
        if (avail < 2) goto stop;
        hdr = 2;
        nl = op >> 6;
        nm = ((op >> 3) & 7) + 3;
        nd = (static_cast<size_t>(op & 7) << 8) | src[1];
        break;
      case kMedD:
        if (avail < 3) goto stop;
        hdr = 3;
        nl = (op >> 3) & 3;
        nm = ((static_cast<size_t>(op & 7) << 2) | (src[1] & 3)) + 3;
        nd = (static_cast<size_t>(src[1]) | (static_cast<size_t>(src[2]) << 8)) >> 2;
        break;
      case kLrgD:
        if (avail < 3) goto stop;
        hdr = 3;
        nl = op >> 6;
        nm = ((op >> 3) & 7) + 3;
        nd = static_cast<size_t>(src[1]) | (static_cast<size_t>(src[2]) << 8);
        break;
      case kPreD:
        nl = op >> 6;
        nm = ((op >> 3) & 7) + 3;
        break;
      case kSmlL:
        nl = op & 15;
        break;
      case kLrgL:
        if (avail < 2) goto stop;
        hdr = 2;
        nl = static_cast<size_t>(src[1]) + 16;
        break;
      case kSmlM:
        nm = op & 15;
        break;
      case kLrgM:
        if (avail < 2) goto stop;
        hdr = 2;
        nm = static_cast<size_t>(src[1]) + 16;
        break;
      case kNop:
        src += 1;
        continue;
      case kEos:
        // The end marker takes 8 bytes, of which only the first is checked. In one-shot decoding
        // avail may be 0 here, and the slack supplies all 8.
        if (avail + static_cast<ptrdiff_t>(s->eos_slack) < 8) goto stop;
        src += 8;
        s->end_of_stream = 1;
        goto stop;
      default:
        rc = -1;
        goto stop;
    }
    // An opcode that produces output waits while the output is full.
    if (dst == dst_end) break;
    if (nm) {
      if (nd == 0 || nd > static_cast<size_t>(dst - dst_begin) + nl) {
        rc = -1;
        break;
      }
    }
    // Only a complete, validated opcode is consumed; its copies run at the top of the next round.
    src += hdr;
    L = nl;
    M = nm;
    D = nd;
  }
stop:
  s->src = src;
  s->dst = dst;
  // The casts lose nothing: an opcode yields at most 255 + 16 = 271 for L or M, and a 16-bit
  // distance.
  s->L = static_cast<uint32_t>(L);
  s->M = static_cast<uint32_t>(M);
  s->D = static_cast<uint32_t>(D);
  return rc;
}

size_t lzvn_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size) {
  if (dst_size < 8 || src_size < 8) return 0;
  LzvnDecoder s;
  s.src = src;
  // Holds back the last 8 bytes for the end marker, so literals and other opcodes cannot run into
  // them.
  s.src_end = src + src_size - 8;
  s.eos_slack = 8;
  s.dst = dst;
  s.dst_begin = dst;
  s.dst_end = dst + dst_size;
  int rc = lzvnDecode(&s);
  // A full output counts as success before rc is looked at, so dst_size may also mean that the
  // stream held more.
  if (s.dst == s.dst_end) return dst_size;
  // Without a full output the end marker is required; 0 also results from a stream that ends
  // without producing anything.
  if (rc < 0 || !s.end_of_stream) return 0;
  return static_cast<size_t>(s.dst - dst);
}

size_t lzvn_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void*) {
  return lzvn_decode_buffer(dst, dst_size, src, src_size);
}

size_t lzvn_decode_scratch_size() { return 0; }

}  // namespace orv_codec
