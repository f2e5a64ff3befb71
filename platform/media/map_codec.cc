// GPT and MBR reading and writing (see partition_map.h).
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "platform/base/errors.h"
#include "platform/media/partition_map.h"

namespace orv::media {
namespace {

// Assembles the value byte by byte, so the result depends neither on the host's byte order nor on
// p being aligned. Each byte is widened to uint32_t before its shift, because p[3] << 24 done as a
// plain int could run into the sign bit.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}

bool is_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

std::string utf16le_name(const uint8_t* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; i++) {
    uint32_t c = uint32_t(p[2 * i]) | uint32_t(p[2 * i + 1]) << 8;
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDFFF) c = '?';  // surrogates are not decoded
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Writes at most `units` code units and adds no terminator, so the caller must pass a zeroed field
// for shorter names to end properly. Longer names are cut without an error. A complete four-byte
// UTF-8 sequence would need a surrogate pair, so it is stored as a single '?', and a stray
// continuation byte also becomes '?'.
void put_utf16le_name(uint8_t* p, size_t units, const std::string& s) {
  size_t u = 0;
  for (size_t i = 0; i < s.size() && u < units;) {
    uint32_t c = uint8_t(s[i]);
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      c = '?';
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      c = ((c & 0x0F) << 12) | ((uint8_t(s[i + 1]) & 0x3F) << 6) | (uint8_t(s[i + 2]) & 0x3F);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      c = ((c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
      len = 2;
    } else if (c >= 0x80) {
      c = '?';
    }
    p[2 * u] = uint8_t(c);
    p[2 * u + 1] = uint8_t(c >> 8);
    u++;
    i += len;
  }
}

// Shared by both readers and both writers. It sorts pointers rather than the partitions, so the
// map keeps its order, then walks them by offset and requires each to start at or after the end of
// the one before. Touching is allowed: 2048 + 40960 = 43008, and a partition may start at 43008.
// An empty map passes.
int check_layout(const PartitionMap& map) {
  std::vector<const Partition*> sorted;
  for (const auto& p : map.partitions) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(),
            [](const Partition* a, const Partition* b) { return a->offset < b->offset; });
  uint64_t end_prev = map.first_usable;
  for (const Partition* p : sorted) {
    if (p->size == 0) return kNoRoom;
    if (p->offset < end_prev) return kNoRoom;
    // Compares by subtraction because offset + size could wrap around 64 bits. The order of tests
    // matters: size 0 is already refused, so size - 1 cannot wrap, and the offset is tested first,
    // so last_usable - offset cannot either.
    if (p->offset > map.last_usable || p->size - 1 > map.last_usable - p->offset) return kNoRoom;
    end_prev = p->offset + p->size;
  }
  return ORV_OK;
}

// A GPT written for 4096-byte logical blocks (a disk of 4096-byte sectors) keeps its header
// in the second 4096-byte block and counts its addresses in those blocks: this many sectors.
constexpr uint64_t kLargeBlockSectors = 4096 / kSectorSize;

// Looks for the header in sector 1, then where a map of 4096-byte blocks would keep it, and scales
// every address to sectors by f. The result is kNoMap only when neither place holds the signature;
// once one does, any inconsistency is kMapCorrupt. *out is assigned after the last check, so a
// failure leaves it as it was.
int read_gpt(Medium& m, PartitionMap* out) {
  uint64_t total = m.sector_count();
  uint8_t hdr[512];
  int rc = m.read(1, 1, hdr);
  if (rc != ORV_OK) return rc;
  // f: sectors per block of the map's addresses.
  uint64_t f = 1;
  if (memcmp(hdr, "EFI PART", 8) != 0) {
    // Without this test a very small medium would answer the second read with a range error, where
    // the honest result is that there is no map.
    if (total < 2 * kLargeBlockSectors) return kNoMap;
    rc = m.read(kLargeBlockSectors, 1, hdr);
    if (rc != ORV_OK) return rc;
    if (memcmp(hdr, "EFI PART", 8) != 0) return kNoMap;
    f = kLargeBlockSectors;
  }
  uint32_t hsize = le32(hdr + 12);
  // The fields read below end at byte 88 + 4 = 92, so a shorter header could not cover them with
  // its CRC. The upper limit keeps the memcpy and the CRC inside the 512-byte buffers.
  if (hsize < 92 || hsize > 512) return kMapCorrupt;
  uint32_t want = le32(hdr + 16);
  uint8_t tmp[512];
  // The header CRC is defined over the header with its own CRC field set to zero, hence the copy
  // with bytes 16 to 19 cleared.
  memcpy(tmp, hdr, hsize);
  memset(tmp + 16, 0, 4);
  if (Crc32(tmp, hsize) != want) return kMapCorrupt;
  uint64_t first = le64(hdr + 40), last = le64(hdr + 48);
  uint64_t entries_lba = le64(hdr + 72);
  uint32_t count = le32(hdr + 80), esize = le32(hdr + 84), ecrc = le32(hdr + 88);
  // These limits come before any use of the numbers: they bound the allocation for the entry array
  // and keep the stride from falling below the size of one entry.
  if (count == 0 || count > kGptMaxEntries || esize < kGptEntrySize || esize > kGptMaxEntrySize ||
      esize % 8 != 0)
    return kMapCorrupt;
  const uint64_t blocks = total / f;
  // Addresses here are still in the map's own blocks, so they are compared with `blocks`, not
  // `total`. Blocks 0 and 1 belong to the MBR and the header, so the entry array cannot start
  // before block 2.
  if (first > last || last >= blocks || entries_lba < 2 || entries_lba >= blocks)
    return kMapCorrupt;
  uint64_t bytes = uint64_t(count) * esize;
  uint64_t sectors = (bytes + kSectorSize - 1) / kSectorSize;
  // The array is read in whole sectors: 128 entries of 128 bytes are 16384 bytes, or 32 sectors.
  // entries_lba is known to be below `blocks`, so the subtraction cannot wrap.
  if (sectors > total - entries_lba * f) return kMapCorrupt;
  std::vector<uint8_t> ents(sectors * kSectorSize);
  rc = m.read(entries_lba * f, sectors, ents.data());
  if (rc != ORV_OK) return rc;
  // Covers exactly count * esize bytes; padding read to fill the last sector is not part of the
  // checksum.
  if (Crc32(ents.data(), bytes) != ecrc) return kMapCorrupt;
  PartitionMap map;
  map.scheme = "GPT";
  map.media_block_count = total;
  map.first_usable = first * f;
  // The last usable block is inclusive, so the limit is that block's final sector. With f = 8 and
  // last = 10 this gives 11 * 8 - 1 = 87.
  map.last_usable = (last + 1) * f - 1;
  map.disk_guid = GuidToText(hdr + 56);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* e = ents.data() + uint64_t(i) * esize;
    // An all-zero type GUID marks an unused slot. Slots may be empty in the middle of the array,
    // so the loop goes on to the end instead of stopping here.
    if (is_zero(e, 16)) continue;
    Partition p;
    p.type_code = GuidToText(e);
    p.type = XwTypeToHuman(kSchemeGPT, p.type_code);
    p.guid = GuidToText(e + 16);
    uint64_t s = le64(e + 32), en = le64(e + 40);
    // The end address is inclusive, which is why the size adds one. With f = 8, blocks 256 to 5375
    // become offset 2048 and size 5120 * 8 = 40960 sectors. Both checks must precede the
    // multiplications, since they keep those from overflowing.
    if (en < s || en >= blocks) return kMapCorrupt;
    p.offset = s * f;
    p.size = (en - s + 1) * f;
    p.status = le64(e + 48);
    p.name = utf16le_name(e + 56, 36);
    map.partitions.push_back(p);
  }
  // check_layout answers kNoRoom, which suits a caller proposing a layout; for a map already on
  // the medium the same finding means corruption.
  if (check_layout(map) != ORV_OK) return kMapCorrupt;
  std::sort(map.partitions.begin(), map.partitions.end(),
            [](const Partition& a, const Partition& b) { return a.offset < b.offset; });
  // Ids number the partitions from 1 by offset. They are not slot numbers and can differ from them
  // when the array has gaps or is out of order.
  for (size_t i = 0; i < map.partitions.size(); i++) map.partitions[i].id = uint32_t(i + 1);
  *out = std::move(map);
  return ORV_OK;
}

// Reads the four slots of sector 0 and does not follow entries nested in an extended partition.
// The caller passes the sector it has already read. Names and GUIDs stay empty, as an MBR has no
// place for them.
int read_mbr(Medium& m, const uint8_t* mbr, PartitionMap* out) {
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return kNoMap;
  // A volume's own boot sector carries the same signature: its file-system name marks it.
  if (memcmp(mbr + 3, "NTFS    ", 8) == 0 || memcmp(mbr + 3, "EXFAT   ", 8) == 0 ||
      memcmp(mbr + 82, "FAT32   ", 8) == 0 || memcmp(mbr + 54, "FAT", 3) == 0)
    return kNoMap;
  PartitionMap map;
  map.scheme = "MBR";
  map.media_block_count = m.sector_count();
  map.first_usable = 1;
  map.last_usable = m.sector_count() ? m.sector_count() - 1 : 0;
  bool any = false;
  for (int i = 0; i < 4; i++) {
    const uint8_t* e = mbr + 446 + 16 * i;
    if (e[0] != 0 && e[0] != 0x80) return kNoMap;  // not a partition table (a boot sector)
    uint8_t type = e[4];
    if (type == 0) continue;
    // XwYkReadMedia already refuses this type in the first slot, so from there this test matters
    // for the other three.
    if (type == 0xEE) return kMapCorrupt;  // protective entry without a valid GPT
    Partition p;
    char code[8];
    snprintf(code, sizeof code, "0x%02X", type);
    p.type_code = code;
    p.type = XwTypeToHuman(kSchemeMBR, code);
    p.offset = le32(e + 8);
    p.size = le32(e + 12);
    // An entry with a type but no sectors is passed over; left in, it would make check_layout
    // refuse the whole table.
    if (p.size == 0) continue;
    map.partitions.push_back(p);
    any = true;
  }
  if (!any) return kNoMap;
  if (check_layout(map) != ORV_OK) return kMapCorrupt;
  std::sort(map.partitions.begin(), map.partitions.end(),
            [](const Partition& a, const Partition& b) { return a.offset < b.offset; });
  for (size_t i = 0; i < map.partitions.size(); i++) map.partitions[i].id = uint32_t(i + 1);
  *out = std::move(map);
  return ORV_OK;
}

std::string random_guid() {
  uint8_t g[16];
  if (RAND_bytes(g, sizeof g) != 1) memset(g, 0x5A, sizeof g);
  g[7] = uint8_t((g[7] & 0x0F) | 0x40);  // version 4 (stored in the little-endian group)
  // Sets the top two bits to 10, the standard variant: 0xFF becomes 0xBF.
  g[8] = uint8_t((g[8] & 0x3F) | 0x80);
  return GuidToText(g);
}

// Lays out 128 entries of 128 bytes with a copy at each end of the medium. The caller's map is
// updated in place: partitions sorted, ids assigned, missing GUIDs created and type names
// normalised. All validation and encoding happens before the first write, so a refused map leaves
// the medium untouched, though the map itself may already be changed.
int write_gpt(Medium& m, PartitionMap& map) {
  uint64_t total = m.sector_count();
  // The front takes 34 sectors (MBR, header, 32 of entries) and the back 33, so 68 is the smallest
  // medium with a usable sector: first and last usable are then both 34.
  if (total < 68) return kNoRoom;
  map.media_block_count = total;
  map.first_usable = 34;
  map.last_usable = total - 34;
  int rc = check_layout(map);
  if (rc != ORV_OK) return rc;
  if (map.partitions.size() > 128) return kNoRoom;
  std::sort(map.partitions.begin(), map.partitions.end(),
            [](const Partition& a, const Partition& b) { return a.offset < b.offset; });
  // A GUID already present is kept, so rewriting a map that was read does not change the identity
  // of the disk or its partitions.
  if (map.disk_guid.empty()) map.disk_guid = random_guid();
  std::vector<uint8_t> ents(128 * 128, 0);
  for (size_t i = 0; i < map.partitions.size(); i++) {
    Partition& p = map.partitions[i];
    p.id = uint32_t(i + 1);
    // The readable type takes precedence; type_code is the fallback for names the table does not
    // know. To change a partition's type, a caller must therefore change `type`, as a new
    // type_code beside a known name is ignored.
    std::string code = XwHumanToType(kSchemeGPT, p.type);
    if (code.empty()) code = p.type_code;
    uint8_t g[16];
    if (!GuidFromText(code, g)) return ORV_EINVAL;
    p.type_code = GuidToText(g);
    p.type = XwTypeToHuman(kSchemeGPT, p.type_code);
    if (p.guid.empty()) p.guid = random_guid();
    uint8_t* e = ents.data() + i * 128;
    memcpy(e, g, 16);
    if (!GuidFromText(p.guid, e + 16)) return ORV_EINVAL;
    put64(e + 32, p.offset);
    // The stored end is inclusive: offset 2048 and size 40960 give 43007.
    put64(e + 40, p.offset + p.size - 1);
    put64(e + 48, p.status);
    put_utf16le_name(e + 56, 36, p.name);
  }
  uint32_t ecrc = Crc32(ents.data(), ents.size());
  // Builds either header; the two differ in their own address, the other header's address and
  // where their entry array starts.
  auto header = [&](uint64_t self, uint64_t alt, uint64_t entries) {
    std::vector<uint8_t> h(512, 0);
    memcpy(h.data(), "EFI PART", 8);
    put32(h.data() + 8, 0x00010000);
    put32(h.data() + 12, 92);
    put64(h.data() + 24, self);
    put64(h.data() + 32, alt);
    put64(h.data() + 40, map.first_usable);
    put64(h.data() + 48, map.last_usable);
    GuidFromText(map.disk_guid, h.data() + 56);
    put64(h.data() + 72, entries);
    put32(h.data() + 80, 128);
    put32(h.data() + 84, 128);
    put32(h.data() + 88, ecrc);
    // Has to come last: the CRC covers all the fields above, taken while its own four bytes are
    // still zero.
    put32(h.data() + 16, Crc32(h.data(), 92));
    return h;
  };
  // Sector 0 is read first so that its leading 446 bytes, where boot code lives, survive; the four
  // slots are then cleared.
  std::vector<uint8_t> mbr(512, 0);
  rc = m.read(0, 1, mbr.data());
  if (rc != ORV_OK) return rc;
  memset(mbr.data() + 446, 0, 64);
  uint8_t* e = mbr.data() + 446;
  e[1] = 0x00;
  e[2] = 0x02;
  e[4] = 0xEE;
  e[5] = e[6] = e[7] = 0xFF;
  put32(e + 8, 1);
  // The protective entry covers everything after sector 0, but its size field has 32 bits. Larger
  // media get the maximum value instead of a truncated one.
  put32(e + 12, total - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(total - 1));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  auto primary = header(1, total - 1, 2);
  auto backup = header(total - 1, 1, total - 33);
  // Both entry arrays are written before the headers whose CRC describes them, and the primary
  // header, the one read_gpt looks for, goes last. A write that fails on the way returns at once
  // without a flush.
  if ((rc = m.write(0, 1, mbr.data())) != ORV_OK) return rc;
  if ((rc = m.write(2, 32, ents.data())) != ORV_OK) return rc;
  if ((rc = m.write(total - 33, 32, ents.data())) != ORV_OK) return rc;
  if ((rc = m.write(total - 1, 1, backup.data())) != ORV_OK) return rc;
  if ((rc = m.write(1, 1, primary.data())) != ORV_OK) return rc;
  return m.flush();
}

// Rewrites the partition slots and signature of sector 0, leaving the boot code as read. As in
// write_gpt, the map is sorted and numbered in place and nothing is written until every partition
// has been accepted. Names, GUIDs and status are not stored.
int write_mbr(Medium& m, PartitionMap& map) {
  uint64_t total = m.sector_count();
  map.media_block_count = total;
  map.first_usable = 1;
  map.last_usable = total ? total - 1 : 0;
  int rc = check_layout(map);
  if (rc != ORV_OK) return rc;
  if (map.partitions.size() > 4) return kNoRoom;
  std::sort(map.partitions.begin(), map.partitions.end(),
            [](const Partition& a, const Partition& b) { return a.offset < b.offset; });
  std::vector<uint8_t> mbr(512, 0);
  rc = m.read(0, 1, mbr.data());
  if (rc != ORV_OK) return rc;
  memset(mbr.data() + 446, 0, 64);
  for (size_t i = 0; i < map.partitions.size(); i++) {
    Partition& p = map.partitions[i];
    // Offset and size are 32-bit fields in a slot, so larger values are refused here before the
    // casts below would cut them.
    if (p.offset > 0xFFFFFFFFull || p.size > 0xFFFFFFFFull) return kNoRoom;
    std::string code = XwHumanToType(kSchemeMBR, p.type);
    if (code.empty()) code = p.type_code;
    unsigned v = 0;
    // Type 0 would mark the slot as empty, and 0xEE would make the reader take the disk for a GPT
    // one, so neither may be written.
    if (sscanf(code.c_str(), "0x%2X", &v) != 1 || v == 0 || v == 0xEE) return ORV_EINVAL;
    p.id = uint32_t(i + 1);
    p.type_code = code;
    uint8_t* e = mbr.data() + 446 + 16 * i;
    e[4] = uint8_t(v);
    // The cylinder/head/sector bytes are filled with FF; read_mbr uses the 32-bit sector fields
    // alone. e[0] stays 0, so no partition is marked active.
    e[1] = e[2] = e[3] = e[5] = e[6] = e[7] = 0xFF;
    put32(e + 8, uint32_t(p.offset));
    put32(e + 12, uint32_t(p.size));
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  if ((rc = m.write(0, 1, mbr.data())) != ORV_OK) return rc;
  return m.flush();
}

}  // namespace

// Feeds zlib in pieces of at most 1 GiB, because its length parameter is narrower than size_t on
// 64-bit hosts. Empty input gives 0.
uint32_t Crc32(const void* data, size_t len) {
  uLong c = crc32(0L, Z_NULL, 0);
  const Bytef* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    uInt n = len > 0x40000000u ? 0x40000000u : uInt(len);
    c = crc32(c, p, n);
    p += n;
    len -= n;
  }
  return uint32_t(c);
}

// The first three groups are stored little-endian and the last two in plain byte order. Bytes 74
// 6F 6F 42 therefore print as 426F6F74, while the eighth to sixteenth bytes after them keep their
// sequence from b[8] on.
std::string GuidToText(const uint8_t b[16]) {
  char s[40];
  snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return s;
}

// Inverse of GuidToText, accepting hex digits of either case. pos[i] is the text position of byte
// i, so b[0] comes from characters 6 and 7. On failure after the dashes are checked, b may be
// partly written.
bool GuidFromText(const std::string& t, uint8_t b[16]) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  static const int pos[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; i++) {
    unsigned v;
    char two[3] = {t[pos[i]], t[pos[i] + 1], 0};
    // sscanf alone would also take a leading blank or sign, such as " 5" or "+5".
    if (!isxdigit(uint8_t(two[0])) || !isxdigit(uint8_t(two[1]))) return false;
    if (sscanf(two, "%2x", &v) != 1) return false;
    b[i] = uint8_t(v);
  }
  return true;
}

// GPT is tried first whatever the MBR says, so a GPT header wins over MBR entries. A result other
// than kNoMap, success or corruption, is final. If no header is found but the first slot is
// protective, the disk once claimed a GPT, and falling through to read_mbr would hide that.
int XwYkReadMedia(Medium& m, PartitionMap* out) {
  if (!out) return ORV_EINVAL;
  if (m.sector_count() < 2) return kNoMap;
  uint8_t mbr[512];
  int rc = m.read(0, 1, mbr);
  if (rc != ORV_OK) return rc;
  bool protective = mbr[510] == 0x55 && mbr[511] == 0xAA && mbr[446 + 4] == 0xEE;
  rc = read_gpt(m, out);
  if (rc != kNoMap) return rc;
  if (protective) return kMapCorrupt;
  return read_mbr(m, mbr, out);
}

int XwYkWriteMedia(Medium& m, PartitionMap& map) {
  if (!m.writable()) return ORV_EROFS;
  if (map.scheme == "GPT") return write_gpt(m, map);
  if (map.scheme == "MBR") return write_mbr(m, map);
  return ORV_ENOTSUP;
}

// Matches the limits write_gpt sets. For media too small for a GPT it still returns a map, and the
// refusal comes when that map is written.
PartitionMap NewGptMap(uint64_t sectors) {
  PartitionMap map;
  map.scheme = "GPT";
  map.media_block_count = sectors;
  map.first_usable = 34;
  map.last_usable = sectors > 68 ? sectors - 34 : 34;
  return map;
}

// Nests the map as Schemes, an array of one scheme, whose Sections hold one "MAP" section with the
// partitions. Numbers go in as signed 64-bit values, still counted in sectors.
yk::Ref<YkDictionaryRef> MapToDictionary(const PartitionMap& map) {
  auto num = [](int64_t v) { return yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v)); };
  auto set = [](YkMutableDictionaryRef d, const char* k, YkTypeRef v) {
    auto key = yk::str(k);
    YkDictionarySetValue(d, key.get(), v);
  };
  auto parts = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  for (const auto& p : map.partitions) {
    auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                 &kYkTypeDictionaryValueCallBacks));
    set(d.get(), "Partition ID", num(p.id).get());
    set(d.get(), "Type", yk::str(p.type).get());
    set(d.get(), "Name", yk::str(p.name).get());
    set(d.get(), "Offset", num(int64_t(p.offset)).get());
    set(d.get(), "Size", num(int64_t(p.size)).get());
    // Left out rather than stored empty, as for partitions read from an MBR.
    if (!p.guid.empty()) set(d.get(), "GUID", yk::str(p.guid).get());
    set(d.get(), "Status", num(int64_t(p.status)).get());
    YkArrayAppendValue(parts.get(), d.get());
  }
  auto section = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                     &kYkTypeDictionaryValueCallBacks));
  set(section.get(), "ID", yk::str("MAP").get());
  set(section.get(), "Partitions", parts.get());
  set(section.get(), "Media Block Count", num(int64_t(map.media_block_count)).get());
  set(section.get(), "Media Offset", num(int64_t(map.media_offset)).get());
  auto sections = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  YkArrayAppendValue(sections.get(), section.get());
  auto scheme = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                    &kYkTypeDictionaryValueCallBacks));
  set(scheme.get(), "ID", yk::str(map.scheme).get());
  set(scheme.get(), "Sections", sections.get());
  auto schemes = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  YkArrayAppendValue(schemes.get(), scheme.get());
  auto top = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                 &kYkTypeDictionaryValueCallBacks));
  set(top.get(), "Schemes", schemes.get());
  return yk::Ref<YkDictionaryRef>::adopt(top.release());
}

}  // namespace orv::media
