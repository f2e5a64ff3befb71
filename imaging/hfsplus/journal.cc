// Replaying the journal of an HFS Plus volume.
//
// The journal lies where the journal info block says. Its header (in the byte order of
// the machine that wrote it, which its endian word tells) gives the start and end of the
// committed transactions, a circular run of block lists between the header and the
// journal's end. A block list header names the volume blocks (in units of the journal
// header size) whose new contents follow it; block number ~0 marks a block that was
// dropped. Every list is checked (its checksum, counts, sizes, the blocks inside the
// volume, and the data checksums when the list carries them) before anything is written.
#include <string.h>

#include <algorithm>
#include <vector>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/hfsplus/volume.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"

namespace orv::hfsplus {
namespace {

constexpr uint32_t kListChecksumBytes = 32;  // the list header and its first block entry
constexpr uint32_t kListCheckData = 1;       // the entries carry data checksums
constexpr uint32_t kMaxReplayBlock = 1u << 20;
constexpr uint32_t kJibInVolume = 1, kJibNeedsInit = 4;

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

struct Journal {
  media::Medium& m;
  uint64_t base = 0;  // byte offset of the journal in the volume
  uint64_t size = 0, start = 0, end = 0;
  uint32_t list_bytes = 0, header_bytes = 0;
  bool swap = false;
  uint64_t volume_bytes = 0;

  uint32_t u32(const uint8_t* p) const {
    uint32_t v;
    memcpy(&v, p, 4);
    return swap ? swap32(v) : v;
  }
  uint16_t u16(const uint8_t* p) const {
    uint16_t v;
    memcpy(&v, p, 2);
    return swap ? uint16_t(v >> 8 | v << 8) : v;
  }
  uint64_t u64(const uint8_t* p) const {
    uint64_t v;
    memcpy(&v, p, 8);
    return swap ? swap64(v) : v;
  }

  // Reads `len` bytes of the journal at `pos`, wrapping from its end to just after the
  // header; the position after them goes to *next.
  int read(uint64_t pos, uint64_t len, uint8_t* out, uint64_t* next) {
    while (len) {
      uint64_t take = std::min(len, size - pos);
      int rc = read_bytes(base + pos, take, out);
      if (rc != ORV_OK) return rc;
      out += take;
      len -= take;
      pos += take;
      if (pos == size) pos = header_bytes;
    }
    *next = pos;
    return ORV_OK;
  }

  int read_bytes(uint64_t off, uint64_t len, uint8_t* out) {
    uint64_t first = off / 512, last = (off + len + 511) / 512;
    std::vector<uint8_t> buf((last - first) * 512);
    int rc = m.read(first, last - first, buf.data());
    if (rc != ORV_OK) return rc;
    memcpy(out, buf.data() + off % 512, len);
    return ORV_OK;
  }

  // Bytes from `from` to `to` going forward around the circle.
  uint64_t distance(uint64_t from, uint64_t to) const {
    return to >= from ? to - from : (size - from) + (to - header_bytes);
  }
};

// One pass over the committed lists: with `write` the blocks go home, else they are only
// checked. *blocks counts the blocks written (or that would be).
int Walk(Journal& j, bool write, JournalReplay* out) {
  std::vector<uint8_t> list(j.list_bytes), data;
  uint64_t pos = j.start;
  uint64_t lists = 0;
  while (pos != j.end) {
    if (++lists > j.size / j.list_bytes) return ORV_EILSEQ;
    uint64_t left = j.distance(pos, j.end);
    if (left < j.list_bytes) return ORV_EILSEQ;
    uint64_t at = 0;
    int rc = j.read(pos, j.list_bytes, list.data(), &at);
    if (rc != ORV_OK) return rc;
    uint8_t sum_part[kListChecksumBytes];
    memcpy(sum_part, list.data(), sizeof sum_part);
    memset(sum_part + 8, 0, 4);
    if (JournalChecksum(sum_part, sizeof sum_part) != j.u32(list.data() + 8)) return ORV_EILSEQ;
    uint16_t max_blocks = j.u16(list.data()), count = j.u16(list.data() + 2);
    uint32_t used = j.u32(list.data() + 4), flags = j.u32(list.data() + 12);
    if (count == 0 || count > max_blocks || 16 + 16ull * count > j.list_bytes) return ORV_EILSEQ;
    if (used < j.list_bytes || used > left) return ORV_EILSEQ;
    uint64_t total = j.list_bytes;
    for (uint16_t i = 1; i < count; i++) total += j.u32(list.data() + 16 + 16 * i + 8);
    if (total != used) return ORV_EILSEQ;
    for (uint16_t i = 1; i < count; i++) {
      const uint8_t* bi = list.data() + 16 + 16 * i;
      uint64_t bnum = j.u64(bi);
      uint32_t bsize = j.u32(bi + 8);
      if (bsize == 0 || bsize % 512 || bsize > kMaxReplayBlock) return ORV_EILSEQ;
      data.resize(bsize);
      if ((rc = j.read(at, bsize, data.data(), &at)) != ORV_OK) return rc;
      if (bnum == ~0ull) continue;  // a block dropped from the transaction
      if (bnum > j.volume_bytes / j.header_bytes || bnum * j.header_bytes + bsize > j.volume_bytes)
        return ORV_EILSEQ;
      if ((flags & kListCheckData) &&
          JournalChecksum(data.data(), std::min<uint32_t>(bsize, 32)) != j.u32(bi + 12))
        return ORV_EILSEQ;
      if (write &&
          (rc = j.m.write(bnum * j.header_bytes / 512, bsize / 512, data.data())) != ORV_OK)
        return rc;
      out->blocks++;
    }
    out->transactions++;
    pos = pos + used < j.size ? pos + used : j.header_bytes + (pos + used - j.size);
  }
  return ORV_OK;
}

}  // namespace

int ReplayJournal(media::Medium& m, bool write, JournalReplay* out) {
  *out = JournalReplay{};
  Header h;
  int rc = ReadHeader(m, &h, false, nullptr);
  if (rc != ORV_OK) return rc;
  if (!(be32(h.raw + kHdrAttributes) & kAttrJournaled)) return ORV_OK;
  uint32_t jib_block = be32(h.raw + kHdrJournalInfo);
  if (jib_block == 0 || jib_block >= h.total) return ORV_EILSEQ;
  std::vector<uint8_t> jib(h.block_size);
  if ((rc = ReadBlocks(m, h, jib_block, 1, jib.data())) != ORV_OK) return rc;
  uint32_t jflags = be32(jib.data());
  if (!(jflags & kJibInVolume) || (jflags & kJibNeedsInit)) return ORV_OK;
  Journal j{m};
  j.volume_bytes = uint64_t(h.total) * h.block_size;
  j.base = be64(jib.data() + 36);
  j.size = be64(jib.data() + 44);
  if (j.base % 512 || j.size < 4096 || j.base > j.volume_bytes || j.size > j.volume_bytes - j.base)
    return ORV_EILSEQ;
  uint8_t hdr[512];
  if ((rc = m.read(j.base / 512, 1, hdr)) != ORV_OK) return rc;
  uint32_t magic, endian;
  memcpy(&magic, hdr, 4);
  memcpy(&endian, hdr + 4, 4);
  if (magic == kJournalMagic && endian == kJournalEndian)
    j.swap = false;
  else if (swap32(magic) == kJournalMagic && swap32(endian) == kJournalEndian)
    j.swap = true;
  else
    return ORV_EILSEQ;
  uint8_t sum_part[44];
  memcpy(sum_part, hdr, sizeof sum_part);
  memset(sum_part + 36, 0, 4);
  if (JournalChecksum(sum_part, sizeof sum_part) != j.u32(hdr + 36)) return ORV_EILSEQ;
  j.start = j.u64(hdr + 8);
  j.end = j.u64(hdr + 16);
  j.list_bytes = j.u32(hdr + 32);
  j.header_bytes = j.u32(hdr + 40);
  if (j.u64(hdr + 24) != j.size) return ORV_EILSEQ;
  uint32_t hb = j.header_bytes;
  if (hb < 512 || hb > 65536 || (hb & (hb - 1)) || hb >= j.size) return ORV_EILSEQ;
  if (j.list_bytes < 4096 || j.list_bytes % hb || j.list_bytes > j.size - hb) return ORV_EILSEQ;
  if (j.start < hb || j.start >= j.size || j.end < hb || j.end >= j.size) return ORV_EILSEQ;
  if (j.start == j.end) return ORV_OK;
  out->pending = true;
  // Everything checked first; nothing is written for a journal that fails.
  JournalReplay counted;
  if ((rc = Walk(j, false, &counted)) != ORV_OK) return rc;
  if (!write) {
    *out = counted;
    out->pending = true;
    return ORV_OK;
  }
  if ((rc = Walk(j, true, out)) != ORV_OK) return rc;
  if ((rc = m.flush()) != ORV_OK) return rc;
  // Empty: the start moves to the end.
  uint64_t new_start = j.swap ? swap64(j.end) : j.end;
  memcpy(hdr + 8, &new_start, 8);
  memset(hdr + 36, 0, 4);
  uint32_t sum = JournalChecksum(hdr, 44);
  if (j.swap) sum = swap32(sum);
  memcpy(hdr + 36, &sum, 4);
  if ((rc = m.write(j.base / 512, 1, hdr)) != ORV_OK) return rc;
  out->replayed = true;
  return m.flush();
}

}  // namespace orv::hfsplus
