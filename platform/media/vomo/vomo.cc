// The Vomo volume-manager library. See vomo.h.
#include "platform/media/vomo/vomo.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/plusharvest/plusharvest.h"

// Headers are copied between disk blocks and these structs with memcpy, so a change of size or
// offset would change the on-disk format.
static_assert(sizeof(VomoPartitionRecord) == 128);
static_assert(sizeof(VomoHeader) == 4096);
static_assert(offsetof(VomoHeader, partitions) == 0x200);
static_assert(offsetof(VomoHeader, chunk_map) == 0x800);
// These requests are handed to the ioctl by pointer, so both sides must agree on their size.
static_assert(sizeof(MediaKeyRollRequest) == 20);
static_assert(sizeof(TranscryptRangeRequest) == 32);
static_assert(sizeof(VomoGPTEntry) == 128);

extern "C" const uint32_t vomo_media_signature = VOMO_MEDIA_SIGNATURE;

namespace {

// Identifier of a header that carries a CRC; new headers get this one.
const uint8_t kChecksummed[16] = {0x6a, 0x90, 0x88, 0xcf, 0x8a, 0xfd, 0x63, 0x0a,
                                  0xe3, 0x51, 0xe2, 0x48, 0x87, 0xe0, 0xb9, 0x8b};
// Identifier of a header accepted without a CRC: vomoSetHeaderCRC leaves it alone and
// vomoValidateHeader passes it at once.
const uint8_t kPlain[16] = {0xb1, 0x89, 0xa5, 0x19, 0x4f, 0x59, 0x4b, 0x1d,
                            0xad, 0x44, 0x1e, 0x12, 0x7a, 0xaf, 0x45, 0x39};
// Kept in RFC 4122 byte order. A header record stores it as it is, while a GPT entry needs it
// passed through mixed_endian first.
const uint8_t kHfsType[16] = {0x48, 0x46, 0x53, 0x00, 0x00, 0x00, 0x11, 0xaa,
                              0xaa, 0x11, 0x00, 0x30, 0x65, 0x43, 0xec, 0xac};

int default_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }
// The key-roll and transcrypt requests go through this pointer so that they can be intercepted;
// device_geometry calls ioctl directly.
vomo_ioctl_fn g_ioctl = default_ioctl;

// Returns -1 so that a caller can report and fail in one return statement.
int say(const char* msg) {
  fputs(msg, stderr);
  return -1;
}

bool is_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

void new_uuid(uint8_t out[16]) {
  if (RAND_bytes(out, 16) != 1) {
    for (int i = 0; i < 16; i++) out[i] = static_cast<uint8_t>(rand());
  }
  // Marks the bytes as a version 4, RFC 4122 variant UUID: the high half of byte 6 becomes 4 (0xAB
  // turns into 0x4B) and the top two bits of byte 8 become 10 (0xFF turns into 0xBF).
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
}

// RFC 4122 byte order to the table's mixed-endian order (and back: the same swap).
void mixed_endian(const uint8_t in[16], uint8_t out[16]) {
  // The swap is built in a temporary, so in and out may be the same buffer.
  const uint8_t t[16] = {in[3], in[2], in[1],  in[0],  in[5],  in[4],  in[7],  in[6],
                         in[8], in[9], in[10], in[11], in[12], in[13], in[14], in[15]};
  memcpy(out, t, 16);
}

// Partition offsets start after 16384 bytes plus two blocks: 24576 with 4096-byte blocks.
// Creation, checking and repair all take their limits from these two functions.
uint64_t low_bound(const VomoMediaProperties* p) { return 16384 + 2ull * p->block_size; }
uint64_t high_bound(const VomoMediaProperties* p) { return low_bound(p) + p->usable_size; }

// n / d rounded up, for every n (the all-ones size included): no (n + d - 1) / d wrap.
uint64_t round_up_div(uint64_t n, uint64_t d) { return n / d + (n % d != 0); }

// Chunks needed to hold len bytes, the last one possibly part-filled: 10000 bytes in 8192-byte
// chunks need 2. A zero chunk size answers 0 instead of dividing by zero.
uint64_t chunks_of(uint64_t len, uint32_t chunk_size) {
  return chunk_size ? round_up_div(len, chunk_size) : 0;
}

bool known_kind(const VomoHeader* h) {
  return !memcmp(h->identifier, kChecksummed, 16) || !memcmp(h->identifier, kPlain, 16);
}

// Gives the block size and the number of whole blocks; a tail shorter than a block is not counted.
// Anything that neither answers BLKSSZGET nor is a regular file is refused.
int device_geometry(int fd, uint32_t* bs, uint64_t* count) {
  int ss = 0;
  uint64_t bytes = 0;
  if (ioctl(fd, BLKSSZGET, &ss) != 0 || ss <= 0) {
    // An image file: 4096-byte blocks (the only size a header block holds).
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      return say("vomo: block size acquisition error\n");
    *bs = 4096;
    *count = static_cast<uint64_t>(st.st_size) / 4096;
    return 0;
  }
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return say("vomo: block count acquisition error\n");
  *bs = static_cast<uint32_t>(ss);
  *count = bytes / static_cast<uint32_t>(ss);
  return 0;
}

}  // namespace

extern "C" {

void vomo_set_ioctl(vomo_ioctl_fn fn) { g_ioctl = fn ? fn : default_ioctl; }

// Derives the chunk layout from the media size. The chunk size is the smallest power of two that
// covers the media in at most 1024 chunks. An 8 MiB medium with 4096-byte blocks gives 8192-byte
// chunks, 1024 of them, and 1016 * 8192 = 8323072 usable bytes. The size limits are checked after
// the first fields are stored, so a failed call leaves p partly filled.
int vomoInitMediaGeometry(VomoMediaProperties* p, uint64_t media_size, uint32_t block_size) {
  if (!p) return say("vomo: NULL media properties\n");
  p->block_size = block_size;
  p->media_size = media_size;
  // Above 2^41 bytes a chunk would be 2^32 bytes, which the 32-bit chunk size cannot hold.
  if (media_size > (1ull << 41)) return say("vomo: media too large\n");
  if (block_size < 4096) return say("vomo: media block size too small\n");
  if (block_size > 16384) return say("vomo: media block size too large\n");
  // Ends as the base-2 logarithm of the block size: 12 for 4096, 14 for 16384.
  uint32_t shift = 0;
  while ((1u << (shift + 1)) <= block_size) shift++;
  p->block_shift = shift;
  // Counting the bits of (media_size - 1) / 1024 gives the shift. The - 1 keeps an exact power of
  // two from getting chunks twice as large: 8 MiB gives 8191, which is 13 bits, where 8192 would
  // be 14.
  uint64_t v = media_size ? (media_size - 1) >> 10 : 0;
  uint32_t cs = 0;
  while (v) cs++, v >>= 1;
  p->chunk_shift = cs;
  p->chunk_size = 1u << cs;
  // Only a warning: the call still succeeds, so a caller that needs a usable medium has to look at
  // usable_size.
  if (p->chunk_size < block_size) fputs("vomo: media too small\n", stderr);
  // Rounds down, so a part chunk at the end of the media is left out. A 10 MiB medium has
  // 16384-byte chunks and 640 of them.
  p->chunk_count = static_cast<uint32_t>(media_size >> cs);
  // Eight chunks are held back from the partitions: one for the header, the others left free in a
  // new map. The test keeps the unsigned subtraction from wrapping on tiny media.
  p->usable_size = p->chunk_count >= 8 ? uint64_t(p->chunk_count - 8) * p->chunk_size : 0;
  return 0;
}

int vomoCreateHeader(const VomoMediaProperties* p, VomoHeader* h) {
  return vomoCreateHeaderWithFlags(p, h, 0);
}

// Builds a header with one HFS partition over the whole usable range, in memory only. The checksum
// field stays zero, so call vomoSetHeaderCRC after the last change and before writing it out. p
// must come from vomoInitMediaGeometry.
int vomoCreateHeaderWithFlags(const VomoMediaProperties* p, VomoHeader* h, uint64_t flags) {
  if (!p) return say("vomo: NULL media properties\n");
  if (!h) return say("vomo: NULL header buffer\n");
  memset(h, 0, sizeof *h);
  memcpy(h->identifier, kChecksummed, 16);
  new_uuid(h->media_identity);
  h->media_size = p->media_size;
  h->partition_count = 1;
  h->flags = flags;
  h->chunk_map[0] = VOMO_CHUNK_HEADER;
  VomoPartitionRecord& r = h->partitions[0];
  memcpy(r.type, kHfsType, 16);
  new_uuid(r.identity);
  r.begin = low_bound(p);
  // Begin and end are byte offsets and the end is exclusive, which is why touching partitions do
  // not count as overlapping.
  r.end = r.begin + p->usable_size;
  static const char kName[] = "Vomo";
  for (int i = 0; i < 4; i++) r.name[i] = static_cast<uint16_t>(kName[i]);
  const uint32_t count = std::min<uint32_t>(p->chunk_count, VOMO_MAX_CHUNKS);
  if (count >= 2) {
    // A map entry's index is the chunk on the media; its value holds the partition number in the
    // top four bits and the chunk within that partition in the low ten. For partition 0 that is
    // simply e - 1. With 1024 chunks, entries 1 to 1016 get the values 0 to 1015 and entries 1017
    // to 1023 stay free.
    const uint64_t n = chunks_of(p->usable_size, p->chunk_size);
    for (uint64_t e = 1; e < count; e++)
      h->chunk_map[e] = e <= n ? static_cast<uint16_t>(e - 1) : VOMO_CHUNK_FREE;
  }
  // Entries past the end of the media are marked invalid, which vomoCheckHeader insists on.
  // Starting at 1 or later keeps the header mark in entry 0 even when there are no chunks.
  for (uint32_t e = std::max<uint32_t>(count, 1); e < VOMO_MAX_CHUNKS; e++)
    h->chunk_map[e] = VOMO_CHUNK_INVALID;
  return 0;
}

void vomoSetHeaderCRC(VomoHeader* h) {
  if (memcmp(h->identifier, kChecksummed, 16) != 0) return;
  // The CRC covers the whole struct, this field included, so the field has to be zero during the
  // sum, both when writing and when verifying.
  h->checksum = 0;
  h->checksum = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(h), sizeof *h));
}

// Returns 0 for a good header, -1 for a CRC mismatch and -2 for an unknown identifier;
// vomoAcquireHeader relies on the difference to pick its message. The check recomputes the CRC in
// place, so after a mismatch h->checksum holds the computed value, not the stored one. Only
// identity and CRC are tested here; the layout rules are in vomoCheckHeader.
int vomoValidateHeader(VomoHeader* h) {
  if (!memcmp(h->identifier, kPlain, 16)) return 0;
  if (memcmp(h->identifier, kChecksummed, 16) != 0) return -2;
  const uint32_t stored = h->checksum;
  vomoSetHeaderCRC(h);
  return h->checksum == stored ? 0 : -1;
}

// Tries the main header, then the backup, and returns the first one that validates. p must already
// hold the geometry, since the backup's place depends on the chunk size. On failure h may hold the
// last copy read, so its contents mean nothing then.
int vomoAcquireHeader(int fd, const VomoMediaProperties* p, VomoHeader* h) {
  uint32_t bs = 0;
  uint64_t count = 0;
  if (device_geometry(fd, &bs, &count)) return -1;
  if (bs < VOMO_HEADER_SIZE) return say("vomo: could not read media header\n");
  std::vector<uint8_t> buf(bs);
  bool any_read = false, any_corrupt = false;
  // The backup sits in the last device block of chunk 0: at 4096 for 8192-byte chunks and
  // 4096-byte blocks. When a chunk is no larger than a block there is no separate place and block
  // 0 is tried again.
  const uint64_t where[2] = {0, uint64_t(p->chunk_size) > bs ? p->chunk_size - bs : 0};
  const char* names[2] = {"main", "backup"};
  for (int i = 0; i < 2; i++) {
    if (pread(fd, buf.data(), bs, static_cast<off_t>(where[i])) != static_cast<ssize_t>(bs)) {
      fprintf(stderr, "vomo: failed to read %s header\n", names[i]);
      // An unreadable copy does not end the search, because the other one may still be good.
      continue;
    }
    any_read = true;
    memcpy(h, buf.data(), VOMO_HEADER_SIZE);
    const int v = vomoValidateHeader(h);
    if (v == 0) return 0;
    if (v == -1) any_corrupt = true;
  }
  // The most telling failure wins: a copy with a known identifier and a bad CRC is reported before
  // an unknown identifier, and that before a read error.
  if (any_corrupt) return say("vomo: media header corrupt\n");
  if (any_read) return say("vomo: media header not found or not supported\n");
  return say("vomo: could not read media header\n");
}

// Tests the layout rules without changing the header and returns -1 at the first broken one. It
// does not look at the CRC, so run vomoValidateHeader as well. The partition count is tested early
// because the later loops index the eight records with it.
int vomoCheckHeader(const VomoMediaProperties* p, const VomoHeader* h) {
  if (!p) return say("vomo: NULL media properties\n");
  if (!h) return say("vomo: NULL header buffer\n");
  if (!known_kind(h)) return say("vomo: media header mismatch\n");
  if (h->media_size != p->media_size) return say("vomo: media size mismatch\n");
  if (h->partition_count > 8) return say("vomo: illegal partition count\n");
  const uint32_t count = std::min<uint32_t>(p->chunk_count, VOMO_MAX_CHUNKS);
  // How many map entries name each chunk of each partition, counted once: the check below
  // asks it for every chunk of every partition. Values outside the eight partitions' 1024
  // chunks are never asked for.
  uint16_t claims[8][0x400] = {};
  for (uint32_t e = 1; e < count; e++) {
    // The value 0x2005 counts as a claim on chunk 5 of partition 2. Entry 0 is left out because it
    // belongs to the header.
    const uint16_t v = h->chunk_map[e];
    if ((v >> 12) < 8 && (v & 0xC00) == 0) claims[v >> 12][v & 0x3FF]++;
  }
  for (uint32_t i = 0; i < h->partition_count; i++) {
    const VomoPartitionRecord& r = h->partitions[i];
    if (is_zero(r.type, 16)) return fprintf(stderr, "vomo: partition %d has type zero\n", i), -1;
    if (is_zero(r.identity, 16))
      return fprintf(stderr, "vomo: partition %d has identity zero\n", i), -1;
    if (r.begin < low_bound(p))
      return fprintf(stderr, "vomo: partition %d starts too low\n", i), -1;
    if (r.end > high_bound(p)) return fprintf(stderr, "vomo: partition %d ends too high\n", i), -1;
    if (r.begin >= r.end)
      return fprintf(stderr, "vomo: partition %d start/end not in order\n", i), -1;
    if (r.begin % p->block_size || r.end % p->block_size)
      return fprintf(stderr, "vomo: partition %d start/end not block aligned\n", i), -1;
    for (uint32_t j = 0; j < i; j++) {
      const VomoPartitionRecord& o = h->partitions[j];
      // Half-open ranges overlap only if each begins before the other ends, so a partition may
      // begin exactly where another one ends. The order of the records does not matter here.
      if (o.begin < r.end && r.begin < o.end)
        return fprintf(stderr, "vomo: partition %d overlaps partition %d\n", i, j), -1;
    }
    const uint64_t need = chunks_of(r.end - r.begin, p->chunk_size);
    for (uint64_t k = 0; k < need; k++) {
      // Each chunk must be mapped exactly once: 0 claims means missing data, 2 means an ambiguous
      // place. The masked index keeps the look-up inside the array even for k of 1024 or more,
      // which the second test then refuses.
      if (claims[i][k & 0x3FF] != 1 || k > 0x3FF)
        return fprintf(stderr, "vomo: partition %d missing chunk 0x%04x\n", i,
                       static_cast<unsigned>(k)),
               -1;
    }
    // Readers find a partition by its identity (the view's commit, the partition nodes,
    // mount look-ups): two partitions with one identity would let a change meant for one
    // land on the other.
    for (uint32_t j = 0; j < i; j++) {
      if (!memcmp(h->partitions[j].identity, r.identity, 16))
        return fprintf(stderr, "vomo: partition %d has the identity of partition %d\n", i, j), -1;
    }
  }
  // Records past the count must be blank in type, identity and range, so a partition cannot linger
  // there unnoticed.
  for (uint32_t i = h->partition_count; i < 8; i++) {
    const VomoPartitionRecord& r = h->partitions[i];
    if (!is_zero(r.type, 16) || !is_zero(r.identity, 16) || r.begin || r.end)
      return fprintf(stderr, "vomo: partition %d orphaned\n", i), -1;
  }
  if (h->chunk_map[0] != VOMO_CHUNK_HEADER) return say("vomo: chunk zero not marked reserved\n");
  for (uint32_t e = 1; e < count; e++) {
    const uint16_t v = h->chunk_map[e];
    if (v == VOMO_CHUNK_FREE) continue;
    const uint32_t part = v >> 12;
    if (part >= h->partition_count)
      return fprintf(stderr, "vomo: chunk 0x%04x claims nonexistent partition (0x%04x)\n", e, v),
             -1;
    const VomoPartitionRecord& r = h->partitions[part];
    // Catches entries that name a real partition but a chunk past its end. For a partition of
    // 24576 bytes with 8192-byte chunks, chunk 2 starts at 16384 and passes; chunk 3 starts at
    // 24576 and is refused.
    if (uint64_t(v & 0x3FF) * p->chunk_size >= r.end - r.begin)
      return fprintf(stderr, "vomo: chunk 0x%04x assigned to invalid partition offset (0x%04x)\n",
                     e, v),
             -1;
  }
  for (uint32_t e = count; e < VOMO_MAX_CHUNKS; e++)
    if (h->chunk_map[e] != VOMO_CHUNK_INVALID)
      return fprintf(stderr, "vomo: chunk 0x%04x not invalid (0x%04x)\n", e, h->chunk_map[e]), -1;
  return 0;
}

// Brings a header back within the rules by cutting away what breaks them. With strict set, damage
// to partitions or their chunks is an error, but the media size (when too small), the partition
// count, entry 0 and stray map entries are still corrected. The CRC is not updated, so call
// vomoSetHeaderCRC before writing the result. A failed strict call may already have changed h.
int vomoRepairHeader(const VomoMediaProperties* p, VomoHeader* h, int strict) {
  if (!p) return say("vomo: NULL media properties\n");
  if (!h) return say("vomo: NULL header buffer\n");
  if (!known_kind(h)) return say("vomo: media header mismatch\n");
  if (h->media_size < p->media_size) {
    fputs("vomo: adjusting header media size\n", stderr);
    h->media_size = p->media_size;
  } else if (h->media_size > p->media_size) {
    if (strict) return say("vomo: media size smaller than required by header\n");
    fputs("vomo: adjusting header media size\n", stderr);
    h->media_size = p->media_size;
  }
  if (h->partition_count > 8) {
    fputs("vomo: fixing illegal partition count\n", stderr);
    h->partition_count = 8;
  }
  const uint32_t count = std::min<uint32_t>(p->chunk_count, VOMO_MAX_CHUNKS);
  // Deletes partition i and every later one, not just the bad one, so the remaining records stay
  // contiguous from 0. The count changes under the loop below, which is why its callers leave the
  // loop straight afterwards.
  auto drop_from = [&](uint32_t i) {
    fputs("vomo: deleting partition(s) and fixing partition count\n", stderr);
    h->partition_count = i;
    for (uint32_t j = i; j < 8; j++) memset(&h->partitions[j], 0, sizeof h->partitions[j]);
  };
  for (uint32_t i = 0; i < h->partition_count; i++) {
    VomoPartitionRecord& r = h->partitions[i];
    const char* bad = nullptr;
    char msg[96];
    if (is_zero(r.type, 16) || is_zero(r.identity, 16)) {
      bad = "vomo: found null partition type/identity\n";
    } else if (r.begin >= r.end) {
      snprintf(msg, sizeof msg, "vomo: partition %u start/end not in order\n", i);
      bad = msg;
    } else if (r.begin < low_bound(p)) {
      snprintf(msg, sizeof msg, "vomo: partition %u starts too low\n", i);
      bad = msg;
    } else if (r.end > high_bound(p)) {
      snprintf(msg, sizeof msg, "vomo: partition %u ends too high\n", i);
      bad = msg;
    } else if (r.begin % p->block_size || r.end % p->block_size) {
      snprintf(msg, sizeof msg, "vomo: partition %u start/end not block aligned\n", i);
      bad = msg;
    } else if (i > 0 && r.begin < h->partitions[i - 1].end) {
      // Repair wants the partitions in ascending order, which is stricter than vomoCheckHeader:
      // two disjoint partitions stored in reverse order pass the check but not this test.
      snprintf(msg, sizeof msg, "vomo: partition %u out of order or overlapping\n", i);
      bad = msg;
    } else {
      for (uint32_t j = 0; j < i && !bad; j++) {
        if (memcmp(h->partitions[j].identity, r.identity, 16) != 0) continue;
        snprintf(msg, sizeof msg, "vomo: partition %u has the identity of partition %u\n", i, j);
        bad = msg;
      }
    }
    if (bad) {
      fputs(bad, stderr);
      if (strict) return say("vomo: partition table corrupt\n");
      drop_from(i);
      break;
    }
    const uint64_t need = chunks_of(r.end - r.begin, p->chunk_size);
    bool dropped = false;
    // For each chunk the partition needs, the map is searched for the value that names it. The
    // first entry found is kept and later duplicates are freed, or refused in strict mode.
    for (uint64_t k = 0; k < need && k <= 0x3FF; k++) {
      const uint16_t want = static_cast<uint16_t>((i << 12) | k);
      bool seen = false;
      for (uint32_t e = 1; e < count; e++) {
        if (h->chunk_map[e] != want) continue;
        if (!seen) {
          seen = true;
          continue;
        }
        if (strict)
          return fprintf(stderr, "vomo: partition %u duplicate chunk 0x%04x\n", i,
                         static_cast<unsigned>(k)),
                 -1;
        h->chunk_map[e] = VOMO_CHUNK_FREE;
      }
      if (seen) continue;
      if (strict)
        return fprintf(stderr, "vomo: partition %u missing chunk 0x%04x\n", i,
                       static_cast<unsigned>(k)),
               -1;
      // Without its first chunk a partition has no usable start, so it is deleted.
      if (k == 0) {
        drop_from(i);
        dropped = true;
      } else {
        // The partition is cut at the first gap: if chunk 3 is missing, it keeps chunks 0 to 2 and
        // ends at begin + 3 * chunk_size. Chunks mapped beyond the gap are released by the last
        // loop.
        r.end = r.begin + k * p->chunk_size;
        fprintf(stderr, "vomo: truncated partition %u\n", i);
      }
      break;
    }
    if (dropped) break;
  }
  if (h->chunk_map[0] != VOMO_CHUNK_HEADER) {
    fputs("vomo: fixing chunk0 assignment\n", stderr);
    h->chunk_map[0] = VOMO_CHUNK_HEADER;
  }
  // Has to run after the partition loop, because deleting and truncating partitions is what leaves
  // these entries without an owner.
  for (uint32_t e = 1; e < count; e++) {
    const uint16_t v = h->chunk_map[e];
    if (v == VOMO_CHUNK_FREE) continue;
    const uint32_t part = v >> 12;
    if (part >= h->partition_count) {
      fprintf(stderr, "vomo: reclaiming chunk 0x%04x not assigned to valid partition\n", e);
      h->chunk_map[e] = VOMO_CHUNK_FREE;
    } else if (uint64_t(v & 0x3FF) * p->chunk_size >=
               h->partitions[part].end - h->partitions[part].begin) {
      fprintf(stderr, "vomo: reclaiming chunk 0x%04x off the end of partition %u\n", e, part);
      h->chunk_map[e] = VOMO_CHUNK_FREE;
    }
  }
  return 0;
}

}  // extern "C"

namespace {

// Finds the media chunk that holds byte off of a partition by searching the map for the entry that
// names it. With 8192-byte chunks, offset 20000 lies in chunk 2, so for partition 1 the value
// sought is 0x1002 and the index of that entry is the answer. When nothing matches, *chunk is left
// untouched.
int chunk_for_offset(const VomoMediaProperties* p, const VomoHeader* h, uint32_t part, uint64_t off,
                     uint16_t* chunk) {
  const uint64_t k = off >> p->chunk_shift;
  if ((k & 0xFFFF) > p->chunk_count) return -1;
  const uint16_t want = static_cast<uint16_t>((part << 12) | (k & 0x3FF));
  for (uint32_t e = 0; e < VOMO_MAX_CHUNKS; e++) {
    if (h->chunk_map[e] == want) {
      *chunk = static_cast<uint16_t>(e);
      return 0;
    }
  }
  return -1;
}

}  // namespace

extern "C" {

// off counts from the start of the partition, not of the media. The partition count is not
// consulted: a blank record has an end of 0, so every offset in it is refused.
int vomoChunkContainingPartitionByte(const VomoMediaProperties* p, const VomoHeader* h,
                                     uint32_t part, uint64_t off, uint16_t* chunk) {
  if (part > 7) return -1;
  const VomoPartitionRecord& r = h->partitions[part];
  // off is bounded by r.end first, so with the ranges of a checked header the sum cannot wrap.
  if (off >= r.end || r.begin + off >= r.end) return -1;
  return chunk_for_offset(p, h, part, off, chunk);
}

int vomoChunkContainingPartitionBlock(const VomoMediaProperties* p, const VomoHeader* h,
                                      uint32_t part, uint64_t block, uint16_t* chunk) {
  // Tested before the multiplication, which could wrap to a small offset otherwise: with 4096-byte
  // blocks, numbers above 2^52 - 1 are refused.
  if (block > (UINT64_MAX >> p->block_shift)) return -1;
  return vomoChunkContainingPartitionByte(p, h, part, block * p->block_size, chunk);
}

// Creates, resizes or deletes one GPT entry and packs all entries again without gaps. An index
// equal to the entry count creates, a size of 0 deletes, anything else resizes. Only the table
// changes; no partition data is moved. entries must have room for eight, since all eight are
// copied in and out whatever the count. type matters only on creation, and null means HFS.
int vomoAdjustPartitionWithType(const VomoMediaProperties* p, VomoGPTHeader* gpt,
                                VomoGPTEntry* entries, int index, uint64_t size,
                                const uint8_t* type) {
  if (!p || !gpt || !entries || !p->block_size) return say("vomo: NULL argument\n");
  // Rounded up without overflow: the all-ones request ("as large as it fits") stays huge.
  const uint64_t blocks = round_up_div(size, p->block_size);
  const uint32_t n = gpt->NumberOfPartitionEntries;
  if (index < 0 || index > 7 || static_cast<uint32_t>(index) > n || n > 8)
    return fprintf(stderr, "vomo: cannot adjust partition %d - out of range\n", index), -1;
  // The last usable block is inclusive, hence the + 1. A reversed range counts as no room instead
  // of wrapping to a huge number.
  const uint64_t room =
      gpt->LastUsableLBA >= gpt->FirstUsableLBA ? gpt->LastUsableLBA - gpt->FirstUsableLBA + 1 : 0;
  if (blocks > room)
    return fprintf(stderr, "vomo: new layout does not fit, overflows by 0x%llx blocks\n",
                   static_cast<unsigned long long>(blocks - room)),
           -1;
  // Worked on copies: the caller's table changes only when the new layout fits.
  VomoGPTEntry e8[8];
  memcpy(e8, entries, sizeof e8);
  uint32_t count = n;
  if (static_cast<uint32_t>(index) == n) {
    if (!size) return say("vomo: cannot create zero-sized partition\n");
    VomoGPTEntry& e = e8[index];
    memset(&e, 0, sizeof e);
    uint8_t id[16];
    new_uuid(id);
    mixed_endian(type ? type : kHfsType, e.PartitionTypeGUID);
    mixed_endian(id, e.UniquePartitionGUID);
    e.PartitionName[0] = 'N', e.PartitionName[1] = 'e', e.PartitionName[2] = 'w',
    e.PartitionName[3] = 0;
    // Placed after every other entry; the layout below packs it in.
    e.StartingLBA = UINT64_MAX;
    e.EndingLBA = blocks - 1;
    count = n + 1;
  } else if (!size) {
    // Later entries move down one place, so their indexes drop by one after a deletion, and the
    // vacated last slot is cleared.
    for (uint32_t i = static_cast<uint32_t>(index); i + 1 < n; i++) e8[i] = e8[i + 1];
    memset(&e8[n - 1], 0, sizeof e8[n - 1]);
    count = n - 1;
  }
  uint64_t len[8] = {};
  for (uint32_t i = 0; i < count; i++) {
    if (i == static_cast<uint32_t>(index) && size) {
      len[i] = blocks;
    } else {
      // The entry being resized skips this test because its old length is not used. For the
      // others, a reversed range would wrap into a huge length.
      if (e8[i].EndingLBA < e8[i].StartingLBA)
        return fprintf(stderr, "vomo: partition %u start/end not in order\n", i), -1;
      len[i] = e8[i].EndingLBA - e8[i].StartingLBA + 1;
    }
  }
  // Sorts indexes instead of entries, so partitions keep their array position while being laid out
  // in the order of their present starting blocks.
  uint32_t order[8];
  for (uint32_t i = 0; i < count; i++) order[i] = i;
  for (uint32_t i = 0; i < count; i++)
    for (uint32_t j = i + 1; j < count; j++)
      if (e8[order[j]].StartingLBA < e8[order[i]].StartingLBA) std::swap(order[i], order[j]);
  uint64_t used = 0;  // never above room
  for (uint32_t i = 0; i < count; i++) {
    // Compared with the room still left instead of adding first, because a sum of huge lengths
    // could wrap and seem to fit.
    if (len[i] > room - used)
      return fprintf(stderr, "vomo: new layout does not fit, overflows by 0x%llx blocks\n",
                     static_cast<unsigned long long>(len[i] - (room - used))),
             -1;
    used += len[i];
  }
  // With a first usable block of 6 and lengths of 100 and 50, the entries become 6 to 105 and 106
  // to 155.
  uint64_t pos = gpt->FirstUsableLBA;
  for (uint32_t i = 0; i < count; i++) {
    VomoGPTEntry& e = e8[order[i]];
    e.StartingLBA = pos;
    e.EndingLBA = pos + len[order[i]] - 1;
    pos = e.EndingLBA + 1;
  }
  // Nothing before this point writes to the caller's table, so every failed call leaves both the
  // entries and the count as they were.
  memcpy(entries, e8, sizeof e8);
  gpt->NumberOfPartitionEntries = count;
  return 0;
}

int vomoAdjustPartition(const VomoMediaProperties* p, VomoGPTHeader* gpt, VomoGPTEntry* entries,
                        int index, uint64_t size) {
  return vomoAdjustPartitionWithType(p, gpt, entries, index, size, nullptr);
}

// Converts UTF-16 units in host order to UTF-8. Zero units are skipped, not taken as the end, so
// all of src is scanned. Output stops before the first character that does not fit whole, which
// still returns 0. No terminator is written; the caller provides it.
int utf_encodestr2(const uint16_t* src, size_t src_bytes, uint8_t* dst, size_t* out_len,
                   size_t dst_size) {
  const size_t n = src_bytes / 2;
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t u = src[i];
    if (!u) continue;
    // A surrogate pair is one code point of four bytes; a lone surrogate is encoded alone.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] < 0xE000) {
      if (o + 4 > dst_size) break;
      // Each half carries ten bits. The pair 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600, written as F0 9F 98 80.
      const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (src[i + 1] - 0xDC00u);
      dst[o++] = static_cast<uint8_t>(0xF0 | cp >> 18);
      dst[o++] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 63));
      dst[o++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 63));
      dst[o++] = static_cast<uint8_t>(0x80 | (cp & 63));
      i++;
      continue;
    }
    // One byte below 0x80, two below 0x800, three for the rest: 0xE9 becomes C3 A9 and 0x20AC
    // becomes E2 82 AC.
    const size_t k = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    if (o + k > dst_size) break;
    if (k == 1) {
      dst[o++] = static_cast<uint8_t>(u);
    } else if (k == 2) {
      dst[o++] = static_cast<uint8_t>(0xC0 | u >> 6);
      dst[o++] = static_cast<uint8_t>(0x80 | (u & 63));
    } else {
      dst[o++] = static_cast<uint8_t>(0xE0 | u >> 12);
      dst[o++] = static_cast<uint8_t>(0x80 | ((u >> 6) & 63));
      dst[o++] = static_cast<uint8_t>(0x80 | (u & 63));
    }
  }
  *out_len = o;
  return 0;
}

// Lists the partitions in table order with the media extents that hold each one. Only the main
// header is read, not the backup. On success the caller owns the list and releases each node and
// its extents with free. On failure *out is null, though media_identity may already have been
// written.
int Vomo_ExportMediaInfo(int fd, uint8_t* media_identity, VomoMediaInfo** out) {
  *out = nullptr;
  uint32_t bs = 0;
  uint64_t count = 0;
  if (device_geometry(fd, &bs, &count)) return -1;
  VomoMediaProperties p{};
  if (vomoInitMediaGeometry(&p, count * bs, bs)) return -1;
  std::vector<uint8_t> buf(std::max<uint32_t>(bs, 4096));
  if (pread(fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) return -1;
  VomoHeader h;
  memcpy(&h, buf.data(), sizeof h);
  if (vomoValidateHeader(&h)) return -1;
  // Only a header that passes every rule is used.
  if (vomoCheckHeader(&p, &h)) return -1;
  memcpy(media_identity, h.media_identity, 16);
  VomoMediaInfo* head = nullptr;
  // Points at the link to fill next, so nodes are appended in order. Each node is linked before
  // its other checks, so that fail can reach and free it.
  VomoMediaInfo** tail = &head;
  auto fail = [&]() {
    while (head) {
      VomoMediaInfo* next = head->next;
      free(head->extents);
      free(head);
      head = next;
    }
    return -1;
  };
  for (uint32_t i = 0; i < h.partition_count && i < 8; i++) {
    const VomoPartitionRecord& r = h.partitions[i];
    auto* info = static_cast<VomoMediaInfo*>(calloc(1, sizeof(VomoMediaInfo)));
    if (!info) return fail();
    *tail = info;
    tail = &info->next;
    if (r.end < r.begin) return fail();
    info->length = r.end - r.begin;
    memcpy(info->type, r.type, 16);
    memcpy(info->identity, r.identity, 16);
    info->partition_index = static_cast<uint8_t>(i);
    // Bit 0 is set by attribute bit 48 of the partition; bit 1 then copies bit 0 of the header
    // flags. With both set the result is 3, and without the attribute it stays 0 whatever the
    // header says.
    if ((r.attributes >> 48) & 1) info->flags = static_cast<uint8_t>(1 | ((h.flags & 1) << 1));
    size_t nl = 0;
    // One byte is held back so that the zero from calloc always ends the name.
    utf_encodestr2(r.name, sizeof r.name, reinterpret_cast<uint8_t*>(info->name), &nl,
                   sizeof info->name - 1);
    const uint64_t c = chunks_of(info->length, p.chunk_size);
    if (c < 1 || c > 1024) return fail();
    // Turns the map around: slot[k] is the media chunk that holds chunk k of this partition. The
    // invalid mark stands for not found, and a slot that keeps it fails the export.
    std::vector<uint16_t> slot(c, VOMO_CHUNK_INVALID);
    for (uint32_t e = 0; e < VOMO_MAX_CHUNKS; e++) {
      const uint16_t v = h.chunk_map[e];
      if (v >= 0xF000 || (v >> 12) != i) continue;
      if ((v & 0x3FF) < c) slot[v & 0x3FF] = static_cast<uint16_t>(e);
    }
    std::vector<VomoExtent> ext;
    for (uint64_t k = 0; k < c; k++) {
      if (slot[k] == VOMO_CHUNK_INVALID) return fail();
      // Neighbouring media chunks are merged into one extent. With 8192-byte chunks, slots 1, 2
      // and 5 give one extent of 16384 bytes at 8192 and one of 8192 bytes at 40960. Extents are
      // made of whole chunks, so together they can be longer than info->length.
      const uint64_t off = uint64_t(slot[k]) * p.chunk_size;
      if (!ext.empty() && ext.back().offset + ext.back().length == off)
        ext.back().length += p.chunk_size;
      else
        ext.push_back({off, p.chunk_size});
    }
    info->extents = static_cast<VomoExtent*>(malloc(ext.size() * sizeof(VomoExtent)));
    if (!info->extents) return fail();
    memcpy(info->extents, ext.data(), ext.size() * sizeof(VomoExtent));
    info->extent_count = static_cast<uint32_t>(ext.size());
  }
  *out = head;
  return 0;
}

// Callback for iterate_plusharvest that sends one metadata range to the medium's driver. It
// ignores the walker's descriptor, which belongs to the volume, and opens the medium anew for each
// range. The partition identity in the request must be set beforehand. Any non-zero result stops
// the walk.
int transcryptRange(int, uint64_t offset, uint64_t length, void* context) {
  auto* t = static_cast<TranscryptContext*>(context);
  t->request.offset = offset;
  t->request.length = length;
  const int fd = orv_open(t->device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ORV_EBADF;
  const int r = g_ioctl(fd, VOMO_IOC_TRANSCRYPT_RANGE, &t->request);
  // Closed before the ioctl result is looked at, so the descriptor is released on both paths.
  const int c = close(fd);
  if (r != 0) return 1;
  return c != 0 ? -1 : 0;
}

// Rolls the key in three steps: announce the start, have every metadata range of the volume
// transcrypted, then announce the finish. medium is the device that takes the requests, volume the
// file system that is walked, and partition a 16-byte identity. Returns 0 on success, ORV_EINVAL
// when the walk fails and 1 for other errors.
int rollMediaKey(const char* medium, const char* volume, const uint8_t* partition) {
  MediaKeyRollRequest req{};
  req.operation = VOMO_KEY_ROLL_START;
  memcpy(req.partition, partition, 16);
  int fd = orv_open(medium, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  int r = g_ioctl(fd, VOMO_IOC_MEDIA_KEY_ROLL, &req);
  // Saved at once because close may overwrite errno, and the EEXIST test below depends on the
  // value from the ioctl.
  int e = r ? errno : 0;
  if (close(fd) != 0 && !e) e = errno, r = -1;
  if (r != 0) {
    // The driver reports the key as already rolled. That counts as success, and neither the walk
    // nor the finish request is made.
    if (e == EEXIST) {
      fputs("vomo: Key already rolled !\n\n", stderr);
      return 0;
    }
    return 1;
  }
  TranscryptContext t{};
  snprintf(t.device, sizeof t.device, "%s", medium);
  memcpy(t.request.partition, partition, 16);
  // A walk that stops early returns before the finish request, so the finish is only sent once
  // every range was handled.
  if (iterate_plusharvest(volume, transcryptRange, &t) != 0) return ORV_EINVAL;
  // The request still holds the partition identity from the start step; only the operation
  // changes.
  req.operation = VOMO_KEY_ROLL_FINISH;
  fd = orv_open(medium, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  r = g_ioctl(fd, VOMO_IOC_MEDIA_KEY_ROLL, &req);
  if (close(fd) != 0) r = -1;
  return r ? 1 : 0;
}

}  // extern "C"
