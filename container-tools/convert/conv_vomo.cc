// The Vomo volume manager of the converter, the GUID partition table that replaces the Vomo
// layout, the crypto view of the container and the effaceable-storage lockers.
//
// A Vomo medium is cut into 1024 chunks; the header's chunk map says which partition (slice)
// and which logical chunk each one holds. Slice offsets map to device offsets through one
// extent list per partition (runs of consecutive chunks). The conversion puts one GPT
// partition "Container" over the medium: the container covers it, the slices' chunks lie
// inside it, and the header chunk and free chunks become container free space.
//
// The partition map is written last and in order: backup entries and header, primary entries
// and header, a barrier, and only then the sector at byte 0, which until that moment still
// holds the Vomo header. A power cut before that barrier leaves a Vomo medium.
#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "container-tools/convert/velkmigrate.h"
#include "container-tools/velkfs/velkfs.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/partition_map.h"
#include "platform/media/vomo/vomo.h"
#include "platform/registry/user_client.h"

namespace {

// The container partition type, in the table's byte order.
const uint8_t kContainerType[16] = {0xEF, 0x57, 0x34, 0x7C, 0x00, 0x00, 0xAA, 0x11,
                                    0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
// The table takes 16384 bytes, which is 4 sectors of 4096.
constexpr uint32_t kGptEntries = 128, kGptEntrySize = 128;

// Writing byte by byte gives the same result on any host byte order and needs no aligned target;
// the same holds for put_le64 and the readers.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened before its shift, since a byte promoted to int and shifted by 24 would
// reach the sign bit.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

void random_guid(uint8_t out[16]) {
  if (RAND_bytes(out, 16) != 1)
    for (int i = 0; i < 16; i++) out[i] = static_cast<uint8_t>(rand());
  // The table stores the third field of a GUID low byte first, so the version sits in byte 7
  // rather than 6: 0x9C becomes 0x4C.
  out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);  // version 4, in the table's order
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
}

// Every write of this file goes through here, to plain_fd at device offsets. A short write is
// turned into error 5, so 0 means that all bytes were accepted.
int write_all(conv_ctx* c, const void* buf, size_t len, uint64_t off) {
  if (c->opt.verbose & 0x100)
    printf("pwrite: offset=0x%llx size=0x%zx\n", static_cast<unsigned long long>(off), len);
  if (int e = conv_cache_sync(c, off, len)) return e;
  const ssize_t n = c->disk->pwrite(c->plain_fd, buf, len, off);
  if (n < 0) return orv_errno();
  return static_cast<size_t>(n) == len ? 0 : 5;
}

// A run of `count` chunks that are consecutive both in the slice (logical) and on the medium
// (physical).
struct extent {
  uint16_t logical, physical, count;
};

// conv_probe_vomo fills in the geometry, header and free extents. slice_size then builds the run
// list of a slice, which both address mappings need. prepare fixes the partition and moves the
// context to container offsets, and finish writes the map from the values prepare stored.
struct vomo_manager : conv_manager {
  VomoMediaProperties props{};
  VomoHeader header{};
  uint64_t backup_off = 0;  // device byte offset of the backup header
  uint64_t backup_rel = 0;  // the same, container-relative (0 when before it)
  std::vector<std::vector<extent>> parts;
  // The partition map made by prepare.
  uint64_t part_first = 0, part_last = 0;  // sectors, inclusive
  uint64_t first_usable = 0, last_usable = 0, sectors = 0;
  uint32_t sector = 0, entry_sectors = 0;
  uint8_t disk_guid[16] = {}, part_guid[16] = {};
  // finish refuses to write until prepare has set the sector numbers and GUIDs above.
  bool prepared = false;

  // `end` is exclusive; an empty or reversed range counts as length 0 instead of wrapping.
  uint64_t part_len(uint32_t p) const {
    const VomoPartitionRecord& r = header.partitions[p];
    return r.end > r.begin ? r.end - r.begin : 0;
  }

  // Maps the start of the range and gives only as much as lies in one run, so a caller with a
  // longer range must ask again. With chunks of 1 MiB and a run of logical 4, physical 10, count
  // 2, offset 5.5 MiB maps to 11.5 MiB, with at most 0.5 MiB behind it.
  int hfs_to_phys(uint32_t slice, uint64_t off, uint64_t len, uint64_t* dev_off,
                  uint64_t* dev_len) override {
    // The run list is empty until slice_size has been called for the slice, and every lookup then
    // ends in the error below.
    if (slice < parts.size()) {
      const uint64_t chunk = off >> props.chunk_shift;
      for (const extent& e : parts[slice]) {
        if (chunk < e.logical || chunk >= uint64_t(e.logical) + e.count) continue;
        const uint64_t cs = props.chunk_size;
        *dev_off = (e.physical + chunk - e.logical) * cs + (off & (cs - 1));
        const uint64_t end = (uint64_t(e.physical) + e.count) * cs;
        *dev_len = std::min(len, end - *dev_off);
        return 0;
      }
    }
    fprintf(stderr, "Unable to find Vomo extent for logical offset %lld\n",
            static_cast<long long>(off));
    return kConvENoVomoExtent;
  }

  // The reverse mapping; its result is always 0 and the answer is in the outputs. A slice of -1
  // means that no slice owns the chunk. A slice with offset -1 means that the chunk is the slice's
  // but the bytes lie beyond its end.
  int physical_to_logical(uint64_t dev_off, uint64_t len, int32_t* slice, int64_t* slice_off,
                          uint64_t* out_len) override {
    const uint64_t cs = props.chunk_size;
    const uint64_t chunk = dev_off / cs;
    const uint64_t chunk_end = (chunk + 1) * cs;
    // The top four bits of a map entry are the slice and the low ten its logical chunk: 0x3005 is
    // chunk 5 of slice 3. A top digit of F means no slice.
    if (chunk >= VOMO_MAX_CHUNKS || (header.chunk_map[chunk] & 0xF000) == 0xF000) {
      *slice = -1;
      *slice_off = -1;
      *out_len = std::min(len, chunk_end - dev_off);
      return 0;
    }
    const uint32_t p = header.chunk_map[chunk] >> 12;
    *slice = static_cast<int32_t>(p);
    *slice_off = -1;
    *out_len = std::min(len, chunk_end - dev_off);
    if (p >= parts.size()) return 0;
    for (const extent& e : parts[p]) {
      // Relies on the runs being in rising physical order, as slice_size builds them: the first
      // run that does not end before the chunk either holds it or starts after it.
      if (uint64_t(e.physical) + e.count <= chunk) continue;
      if (chunk < e.physical) {
        *out_len = std::min(len, uint64_t(e.physical) * cs - dev_off);
        return 0;
      }
      const uint64_t so = uint64_t(e.logical) * cs + (dev_off - uint64_t(e.physical) * cs);
      *out_len = std::min(len, (uint64_t(e.physical) + e.count) * cs - dev_off);
      // The last chunk of a slice can be only partly used. Bytes past the slice's length keep
      // offset -1, and a range that starts before the end is cut there.
      const uint64_t plen = part_len(p);
      if (so >= plen) return 0;
      *out_len = std::min(*out_len, plen - so);
      *slice_off = static_cast<int64_t>(so);
      return 0;
    }
    return 0;
  }

  uint32_t slice_count() override { return header.partition_count; }

  uint64_t slice_size(uint32_t p) override {
    // Besides returning the length, this call builds the run list for the slice. It clears the
    // list first, so calling it again does not double the runs.
    parts.resize(std::max<size_t>(parts.size(), header.partition_count));
    std::vector<extent>& list = parts[p];
    list.clear();
    const uint32_t n = std::min<uint32_t>(props.chunk_count, VOMO_MAX_CHUNKS);
    for (uint32_t i = 0; i < n; i++) {
      const uint16_t e = header.chunk_map[i];
      if ((e & 0xF000) == 0xF000 || (e >> 12) != p) continue;
      const uint16_t logical = e & 0x3FF;
      // A chunk extends the last run only if it follows on both sides. Logical 0 and 1 at physical
      // 20 and 21 make one run; logical 2 at physical 25 starts another.
      if (!list.empty() && list.back().logical + list.back().count == logical &&
          list.back().physical + list.back().count == i) {
        list.back().count++;
        continue;
      }
      list.push_back({logical, static_cast<uint16_t>(i), 1});
    }
    if (verbose & 0x80) {
      printf("Extents for slice #%u (count = %zu)\n", p, list.size());
      printf("Logical  Physical  Length\n-------------------------\n");
      for (const extent& x : list) printf("%7d  %8d  %6d\n", x.logical, x.physical, x.count);
    }
    return part_len(p);
  }

  // Adds the unused tail of each slice's last chunk to the free extents: a slice of 2.5 MiB in 1
  // MiB chunks leaves 0.5 MiB. After prepare the extents are clipped to the container, so the sum
  // can be smaller than before.
  uint64_t free_bytes() override {
    uint64_t sum = 0;
    for (const auto& e : free_extents) sum += e.second;
    for (uint32_t p = 0; p < header.partition_count; p++) {
      const uint64_t rest = part_len(p) % props.chunk_size;
      if (rest) sum += props.chunk_size - rest;
    }
    return sum;
  }

  int prepare(conv_ctx* c) override {
    // The partition map: protective record, header and 128 entries at the start, entries
    // and header again at the end; one partition over the usable area, its start and length
    // multiples of eight container blocks.
    sector = c->sector_size;
    // Saved before the context's sector count is replaced by the container's below; finish needs
    // the medium's own count to place the backup map at its end.
    sectors = c->sector_count;
    entry_sectors = (kGptEntries * kGptEntrySize + sector - 1) / sector;
    // Sector 0 holds the protective record and sector 1 the header. With 4096-byte sectors the
    // entries take 2 to 5, and 6 is the first usable one.
    first_usable = 2 + entry_sectors;
    // Also keeps the subtraction for last_usable from wrapping on a tiny medium.
    if (sectors < 2 * first_usable + 2) {
      fprintf(stderr, "XwYkBuildPartition failed: %d\n", orv::media::kNoRoom);
      return conv_fatal(c, 102, orv::media::kNoRoom, "partition map");
    }
    last_usable = sectors - 2 - entry_sectors;
    // Equals eight container blocks: 4096 / 64 * 512 = 32768.
    const uint64_t align = uint64_t(c->block_size) / 64 * 512;
    // The start is rounded up and the length down, so the partition never leaves the usable area.
    // In the 4096-byte case, 6 * 4096 = 24576 moves up to 32768, which is sector 8.
    uint64_t start = (first_usable * sector + align - 1) / align * align;
    uint64_t end = (last_usable + 1) * sector;
    uint64_t size = end > start ? (end - start) / align * align : 0;
    // Every slice chunk must lie inside the partition (the map's own sectors are not data).
    for (uint32_t i = 0; i < VOMO_MAX_CHUNKS && size; i++) {
      // Chunks that belong to no slice may lie partly outside the partition, as the first one
      // does.
      if ((header.chunk_map[i] & 0xF000) == 0xF000) continue;
      const uint64_t a = uint64_t(i) * props.chunk_size, b = a + props.chunk_size;
      if (a < start || b > start + size) size = 0;
    }
    if (!size || start % sector) {
      fprintf(stderr, "XwYkBuildPartition failed: %d\n", orv::media::kNoRoom);
      return conv_fatal(c, 102, orv::media::kNoRoom, "partition map");
    }
    part_first = start / sector;
    part_last = (start + size) / sector - 1;
    random_guid(disk_guid);
    random_guid(part_guid);
    prepared = true;
    // From here on the context describes the container and no longer the whole medium.
    c->container_offset = start;
    c->container_size = size;
    c->sector_count = size / c->sector_size;
    backup_rel = backup_off >= start ? backup_off - start : 0;
    // The lower limit leaves out the container's first block, so it is never offered as free
    // space.
    const uint64_t lo = start + c->block_size, hi = start + size;
    // Turns the free extents into container offsets. With start 32768 and blocks of 4096, (0,
    // 1048576) becomes (4096, 1011712). An extent that is clipped away stays in the list as (0,
    // 0), so users of the list must accept zero lengths.
    for (auto& e : free_extents) {
      const uint64_t a = std::max(e.first, lo), b = std::min(e.first + e.second, hi);
      e = b > a ? std::make_pair(a - start, b - a) : std::make_pair(uint64_t(0), uint64_t(0));
    }
    // Only a finalizing run clears the backup header. In other runs the sector stays out of the
    // free extents and keep_blocks marks its block.
    if (c->opt.finalize) {
      time_t t = time(nullptr);
      char buf[32];
      ctime_r(&t, buf);
      if (c->opt.verbose) printf("%.24s: Overwriting backup Vomo header.\n", buf);
      std::vector<uint8_t> zero(c->sector_size, 0);
      const int e = write_all(c, zero.data(), zero.size(), backup_off);
      if (e == ORV_EIO) {
        fprintf(stderr, "overwriting backup Vomo header: wrote %zd expected %zd\n", ssize_t(0),
                ssize_t(zero.size()));
        return conv_fatal(c, 68, -7, "backup header");
      }
      if (e) {
        fprintf(stderr, "overwriting backup Vomo header: %s\n", orv_strerror(e));
        return conv_fatal(c, 67, e, "backup header");
      }
    }
    return 0;
  }

  // Marks the block that holds the backup header in a bitmap whose bit 0 stands for block `first`.
  // Bits count from the lowest here, unlike the HFS Plus allocation file: block first + 10 is bit
  // 0x04 of byte 1.
  void keep_blocks(conv_ctx* c, uint64_t first, uint64_t count, uint8_t* bits) override {
    if (c->opt.finalize || backup_off < c->container_offset) return;
    const uint64_t b = backup_rel / c->block_size;
    if (b < first || b >= first + count) return;
    const uint64_t i = b - first;
    bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
  }

  int finish(conv_ctx* c) override {
    if (!prepared) return ORV_EINVAL;
    const uint32_t ss = sector;
    // Zero-filled, so the 127 entries after the first read as unused.
    std::vector<uint8_t> entries(size_t(entry_sectors) * ss, 0);
    uint8_t* e = entries.data();
    memcpy(e, kContainerType, 16);
    memcpy(e + 16, part_guid, 16);
    put_le64(e + 32, part_first);
    put_le64(e + 40, part_last);
    static const char kName[] = "Container";
    // Names are UTF-16 with the low byte first; for these letters the high byte stays zero.
    for (size_t i = 0; kName[i]; i++) e[56 + 2 * i] = static_cast<uint8_t>(kName[i]);
    // The checksum covers the 16384 bytes of entries, not the padding up to the sector end.
    const uint32_t entries_crc =
        orv::media::Crc32(entries.data(), size_t(kGptEntries) * kGptEntrySize);
    // The two headers differ in their own sector, their partner's sector and the place of their
    // entries, and therefore in their checksum.
    auto make_header = [&](uint64_t my, uint64_t alt, uint64_t entry_lba) {
      std::vector<uint8_t> h(ss, 0);
      memcpy(h.data(), "EFI PART", 8);
      put_le32(&h[8], 0x00010000);
      put_le32(&h[12], 92);
      put_le64(&h[24], my);
      put_le64(&h[32], alt);
      put_le64(&h[40], first_usable);
      put_le64(&h[48], last_usable);
      memcpy(&h[56], disk_guid, 16);
      put_le64(&h[72], entry_lba);
      put_le32(&h[80], kGptEntries);
      put_le32(&h[84], kGptEntrySize);
      put_le32(&h[88], entries_crc);
      // Must come last: the checksum covers all 92 bytes with its own field still zero, and a
      // field set afterwards would make the header invalid.
      put_le32(&h[16], orv::media::Crc32(h.data(), 92));
      return h;
    };
    const uint64_t last = sectors - 1;
    const auto primary = make_header(1, last, 2);
    // The backup entries start right after last_usable, which is last - entry_sectors - 1, and end
    // just before the backup header.
    const auto backup = make_header(last, 1, last - entry_sectors);
    struct piece {
      const std::vector<uint8_t>* data;
      uint64_t lba;
    } pieces[] = {{&entries, last - entry_sectors}, {&backup, last}, {&entries, 2}, {&primary, 1}};
    // Written in array order. An error returns before the sector at byte 0 has been touched.
    for (const piece& p : pieces) {
      if (int err = write_all(c, p.data->data(), p.data->size(), p.lba * ss)) {
        fprintf(stderr, "XwYkWriteMedia failed: %d\n", err);
        return err;
      }
    }
    if (int err = conv_barrier(c, true)) {
      fprintf(stderr, "XwYkWriteMedia failed: %d\n", err);
      return err;
    }
    // The protective record replaces the Vomo header.
    std::vector<uint8_t> mbr(ss, 0);
    // 446 is the offset of the first of the record's four partition entries, and 0xEE is the type
    // of a protective GPT entry.
    uint8_t* pe = &mbr[446];
    pe[1] = 0x00, pe[2] = 0x02, pe[3] = 0x00;
    pe[4] = 0xEE;
    pe[5] = 0xFF, pe[6] = 0xFF, pe[7] = 0xFF;
    put_le32(pe + 8, 1);
    // The entry runs from sector 1 to the end of the medium, which makes `last` sectors; a larger
    // number than 32 bits can hold is written as 0xFFFFFFFF.
    put_le32(pe + 12, static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFFu)));
    mbr[510] = 0x55, mbr[511] = 0xAA;
    if (int err = write_all(c, mbr.data(), mbr.size(), 0)) {
      fprintf(stderr, "XwYkWriteMedia failed: %d\n", err);
      return err;
    }
    // The barrier's result is the method's result, so a failure to make the new record durable is
    // not reported as success.
    return conv_barrier(c, true);
  }

  int verbose = 0;
};

}  // namespace

// A null result with *err at 0 means that the medium is not Vomo, and the caller can try something
// else. A null result with *err set is a read failure. Otherwise the caller owns the returned
// manager.
conv_manager* conv_probe_vomo(conv_ctx* c, int* err) {
  *err = 0;
  if (c->sector_size < 4096) return nullptr;
  auto m = std::make_unique<vomo_manager>();
  m->verbose = c->opt.verbose;
  if (vomoInitMediaGeometry(&m->props, c->device_size, c->sector_size) != 0) return nullptr;
  if (m->props.chunk_size < c->sector_size || m->props.chunk_count < 2) return nullptr;
  // The backup header is the last sector of the first chunk: at 1044480 for chunks of 1 MiB and
  // sectors of 4096.
  m->backup_off = m->props.chunk_size - c->sector_size;
  const size_t bytes = size_t(c->sector_size) * ((4096 + c->sector_size - 1) / c->sector_size);
  std::vector<uint8_t> buf(bytes);
  const ssize_t n = c->disk->pread(c->plain_fd, buf.data(), bytes, 0);
  if (n < 0) {
    const int e = errno;
    fprintf(stderr, "reading Vomo header: %s\n", strerror(e));
    *err = conv_fatal(c, 111, orv_from_errno(e), "reading Vomo header");
    return nullptr;
  }
  if (static_cast<size_t>(n) != bytes) return nullptr;
  memcpy(&m->header, buf.data(), sizeof m->header);
  if (vomoValidateHeader(&m->header) != 0) return nullptr;
  // Only a header that passes every rule is used; one that fails is not Vomo.
  if (vomoCheckHeader(&m->props, &m->header) != 0) return nullptr;
  // The lists are only sized here; slice_size fills them.
  m->parts.resize(m->header.partition_count);
  const VomoHeader& h = m->header;
  const uint32_t cs = m->props.chunk_size;
  if (c->opt.verbose & 0x80) {
    printf("totalChunks = %u\n", m->props.chunk_count);
    printf("chunkSize   = %u (0x%x)\n\n", cs, cs);
    printf("Chunk  Part  Index\n------------------\n");
    for (int i = 0; i < VOMO_MAX_CHUNKS; i++)
      printf("%5d  %4d  %5d\n", i, h.chunk_map[i] >> 12, h.chunk_map[i] & 0x3FF);
  }
  for (uint32_t i = 0; i < VOMO_MAX_CHUNKS; i++) {
    if (h.chunk_map[i] <= 0xEFFF) continue;
    const uint64_t a = uint64_t(i) * cs;
    // The map has a fixed number of entries, so some may stand for chunks beyond the medium. Those
    // are skipped, and a chunk that crosses the end is cut.
    if (a >= c->device_size) continue;
    uint64_t len = std::min<uint64_t>(cs, c->device_size - a);
    // Leaves the backup header's sector out of the free space unless the run finalizes. The
    // shortened extent no longer touches chunk 1, so the merge below cannot cover the gap.
    if (i == 0 && !c->opt.finalize) len -= c->sector_size;
    if (!m->free_extents.empty() &&
        m->free_extents.back().first + m->free_extents.back().second == a)
      m->free_extents.back().second += len;
    else
      m->free_extents.emplace_back(a, len);
  }
  if (c->opt.verbose & 0x80) {
    printf("\nFree extents (count = %zu)\n\n    Offset      Length\n----------------------\n",
           m->free_extents.size());
    for (const auto& e : m->free_extents)
      printf("%10llx  %10llx\n", static_cast<unsigned long long>(e.first),
             static_cast<unsigned long long>(e.second));
  }
  m->kind = 1;
  return m.release();
}

// True only when the primary header and its entry table both pass their checksums and one entry
// has the container type. A map that fails a test gives plain false; *err is set for read errors
// alone.
bool conv_gpt_has_container(conv_ctx* c, int* err) {
  *err = 0;
  const uint32_t ss = c->sector_size;
  if (c->device_size < 3ull * ss) return false;
  std::vector<uint8_t> h(ss);
  ssize_t n = c->disk->pread(c->plain_fd, h.data(), ss, ss);
  if (n < 0) return *err = orv_errno(), false;
  if (static_cast<size_t>(n) != ss || memcmp(h.data(), "EFI PART", 8) != 0) return false;
  const uint32_t hsize = le32(&h[12]);
  // The size comes from the medium and sets how many bytes the checksum covers, so it must stay
  // within the one sector that was read.
  if (hsize < 92 || hsize > ss) return false;
  const uint32_t crc = le32(&h[16]);
  // The stored checksum was made with this field at zero, so the field is cleared in the copy
  // before computing it again.
  put_le32(&h[16], 0);
  if (orv::media::Crc32(h.data(), hsize) != crc) return false;
  const uint64_t entry_lba = le64(&h[72]);
  const uint32_t count = le32(&h[80]), esize = le32(&h[84]);
  // These limits bound the buffer allocated below and ensure that the 16-byte type compared in
  // each entry lies inside it.
  if (count == 0 || count > orv::media::kGptMaxEntries || esize < 128 ||
      esize > orv::media::kGptMaxEntrySize || esize % 8)
    return false;
  const uint64_t bytes = uint64_t(count) * esize;
  // Testing entry_lba first keeps the subtraction from wrapping; the second test keeps the table
  // within the medium.
  if (entry_lba >= c->sector_count || bytes > (c->sector_count - entry_lba) * ss) return false;
  // Whole sectors are read, while the checksum below covers only the entries themselves.
  std::vector<uint8_t> ents((bytes + ss - 1) / ss * ss);
  n = c->disk->pread(c->plain_fd, ents.data(), ents.size(), entry_lba * ss);
  if (n < 0) return *err = orv_errno(), false;
  if (static_cast<size_t>(n) != ents.size()) return false;
  if (orv::media::Crc32(ents.data(), bytes) != le32(&h[88])) return false;
  for (uint32_t i = 0; i < count; i++)
    if (!memcmp(&ents[size_t(i) * esize], kContainerType, 16)) return true;
  return false;
}

int conv_remove_locker(const char* tag) {
  // Packs the four characters with the first one highest: "ABCD" becomes 0x41424344. The tag must
  // have at least four characters.
  const uint64_t t = uint64_t(uint8_t(tag[0])) << 24 | uint64_t(uint8_t(tag[1])) << 16 |
                     uint64_t(uint8_t(tag[2])) << 8 | uint8_t(tag[3]);
  rg_service_t s = RgServiceGetMatchingService(kRgMasterPortDefault,
                                               RgServiceMatching("TavixEffaceableStorage"));
  if (s == Rg_OBJECT_NULL) return ORV_ENXIO;
  rg_connect_t conn = nullptr;
  const rg_return_t open_rc = RgServiceOpen(s, RgTaskSelf(), 0, &conn);
  // Only the connection is needed from here on. Releasing before the result is tested covers the
  // failed open too.
  RgObjectRelease(s);
  if (open_rc != kRgReturnSuccess) return ORV_ENXIO;
  uint64_t in[1] = {t};
  const rg_return_t rc = RgConnectCallScalarMethod(conn, 7, in, 1, nullptr, nullptr);
  RgServiceClose(conn);
  if (rc == kRgReturnSuccess) return 0;
  // This one code becomes ORV_ENOENT, so a caller can tell it from the other failures, which all
  // become ORV_EINVAL.
  if (static_cast<uint32_t>(rc) == 0xE00002F0u) return ORV_ENOENT;
  return ORV_EINVAL;
}

// Returns the system's errno as it is, without the translation through orv_from_errno used
// elsewhere in this file.
int conv_disk::set_conv_ctx(int fd, const uint8_t rec[64]) {
  const unsigned long req = orv_fsctl_linux_request(VELK_FSCTL_SWITCH_CRYPTO);
  return ioctl(fd, req, rec) == 0 ? 0 : errno;
}

// Mounts the crypto view with velkattach -C and opens the descriptors again: the device with
// a shared lock, the view's "velk" file with an exclusive one.
int conv_disk::attach_crypto_view(conv_ctx* c) {
  // Closing gives up the descriptor before the tool runs, and -1 keeps a failure below from
  // leaving a stale number in the context.
  if (c->plain_fd >= 0) close(c->plain_fd);
  c->plain_fd = -1;
  const std::string tool = orv::path("/sbin/velkattach");
  std::string dev = c->operand.empty() ? c->device_path : c->operand;
  const char* argv[] = {"velkattach", "-C", dev.c_str(), c->mount_path.c_str(), nullptr};
  char* envp[] = {nullptr};
  // The device directory travels with the tool (it is part of the simulated system).
  std::string root_env;
  // The tool gets an empty environment apart from this variable, and the variable only if it is
  // set here.
  if (const char* r = getenv("ORVANE_ROOT")) root_env = std::string("ORVANE_ROOT=") + r;
  char* envp_root[] = {root_env.empty() ? nullptr : root_env.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number directly, so the messages below use `se` and not errno.
  const int se = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, const_cast<char**>(argv),
                             root_env.empty() ? envp : envp_root);
  if (se) {
    fprintf(stderr, "velkattach: %s\n", strerror(se));
    return conv_fatal(c, 60, orv_from_errno(se), "velkattach");
  }
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) break;
    const int e = errno;
    // A signal can interrupt the wait while the tool is still running, so the wait is repeated.
    if (e == EINTR) continue;
    fprintf(stderr, "waitpid(velkattach) failed (pid=%d, errno=%d)\n", pid, e);
    return conv_fatal(c, 61, orv_from_errno(e), "velkattach");
  }
  // True when a signal ended the tool; there is no exit status to report then, hence a location of
  // its own.
  if (!WIFEXITED(status)) {
    fprintf(stderr, "velkattach didn't exit?\n");
    return conv_fatal(c, 62, -8, "velkattach");
  }
  if (WEXITSTATUS(status)) {
    fprintf(stderr, "velkattach exit status %d\n", WEXITSTATUS(status));
    return conv_fatal(c, 63, -9, "velkattach");
  }
  // Set before the descriptors are reopened, so that after a failure below the context still
  // records the mounted view.
  c->view_mounted = true;
  c->plain_fd = orv_open(c->device_path.c_str(), O_RDWR | O_CLOEXEC);
  // If the raw node does not exist, the block node of the same disk is tried: "/dev/rdisk0s1"
  // loses its first 10 characters and becomes "/dev/disk0s1".
  if (c->plain_fd < 0 && errno == ENOENT && c->device_path.rfind("/dev/rdisk", 0) == 0)
    c->plain_fd = orv_open(("/dev/disk" + c->device_path.substr(10)).c_str(), O_RDWR | O_CLOEXEC);
  // LOCK_NB makes a lock held elsewhere an immediate failure instead of a wait without end.
  if (c->plain_fd < 0 || flock(c->plain_fd, LOCK_SH | LOCK_NB) != 0) {
    const int e = errno;
    fprintf(stderr, "reopening %s: %s\n", c->device_path.c_str(), strerror(e));
    return conv_fatal(c, 65, orv_from_errno(e), "reopen");
  }
  const std::string view = c->mount_path + "/velk";
  c->crypto_fd = orv_open(view.c_str(), O_RDWR | O_CLOEXEC);
  if (c->crypto_fd < 0 || flock(c->crypto_fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    fprintf(stderr, "%s: %s\n", view.c_str(), strerror(e));
    return conv_fatal(c, 66, orv_from_errno(e), "crypto view");
  }
  return 0;
}
