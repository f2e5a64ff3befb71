#include "platform/media/fsinfo.h"

#include <string.h>

#include <algorithm>

#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/media/hfsplus_layout.h"

namespace hfl = orv::media::hfsplus_layout;

using orv::be16;
using orv::be32;

namespace orv::media {
namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

void add_run(std::vector<Run>& runs, uint64_t origin, uint64_t length) {
  if (length == 0) return;
  if (!runs.empty() && runs.back().origin + runs.back().length == origin) {
    runs.back().length += length;
    return;
  }
  if (runs.size() >= kMaxRuns) {  // keep within the bound: extend the last run over the gap
    runs.back().length = origin + length - runs.back().origin;
    return;
  }
  runs.push_back({origin, length});
}

struct Fat {
  int bits = 0;
  uint64_t reserved = 0, fats = 0, fat_size = 0, root_sectors = 0, data_start = 0;
  uint64_t clusters = 0, spc = 0, total = 0;
};

bool parse_fat(const uint8_t* b, uint64_t medium_sectors, Fat* f) {
  if (b[510] != 0x55 || b[511] != 0xAA) return false;
  if (b[0] != 0xEB && b[0] != 0xE9) return false;
  uint16_t bps = le16(b + 11);
  if (bps != 512) return false;  // the system's media have 512-byte sectors
  uint8_t spc = b[13];
  if (spc == 0 || (spc & (spc - 1)) != 0) return false;
  uint16_t reserved = le16(b + 14);
  uint8_t nfats = b[16];
  uint16_t root_entries = le16(b + 17);
  uint64_t total = le16(b + 19);
  if (total == 0) total = le32(b + 32);
  uint64_t fat_size = le16(b + 22);
  if (fat_size == 0) fat_size = le32(b + 36);
  if (reserved == 0 || nfats == 0 || nfats > 4 || fat_size == 0 || total == 0) return false;
  if (total > medium_sectors) return false;
  f->reserved = reserved;
  f->fats = nfats;
  f->fat_size = fat_size;
  f->root_sectors = (uint64_t(root_entries) * 32 + 511) / 512;
  f->data_start = reserved + nfats * fat_size + f->root_sectors;
  if (f->data_start >= total) return false;
  f->spc = spc;
  f->clusters = (total - f->data_start) / spc;
  f->total = total;
  f->bits = f->clusters < 4085 ? 12 : f->clusters < 65525 ? 16 : 32;
  return true;
}

int fat_info(Medium& m, const Fat& f, const FsInfoOptions& o, FsInfo* out) {
  out->kind = FsKind::kFAT;
  out->filesystem = f.bits == 32 ? "FAT32" : f.bits == 16 ? "FAT16" : "FAT12";
  out->volume_size = f.total;
  // The tables themselves: read the first FAT whole (bounded by the file-system size).
  uint64_t need = f.fat_size * 512;
  uint64_t entries = f.clusters + 2;
  if (uint64_t(f.bits) * entries / 8 > need) return ORV_EILSEQ;
  std::vector<uint8_t> fat(need);
  int rc = m.read(f.reserved, f.fat_size, fat.data());
  if (rc != ORV_OK) return rc;
  std::vector<Run> runs;
  add_run(runs, o.start_offset, f.data_start);
  uint64_t last = f.data_start ? f.data_start - 1 : 0;
  for (uint64_t c = 2; c < entries; c++) {
    uint32_t v;
    if (f.bits == 32) {
      v = le32(&fat[c * 4]) & 0x0FFFFFFF;
    } else if (f.bits == 16) {
      v = le16(&fat[c * 2]);
    } else {
      uint64_t off = c + c / 2;
      uint16_t w = le16(&fat[off]);
      v = (c & 1) ? (w >> 4) : (w & 0xFFF);
    }
    if (v == 0) continue;
    uint64_t s = f.data_start + (c - 2) * f.spc;
    add_run(runs, o.start_offset + s, f.spc);
    last = s + f.spc - 1;
  }
  out->tidemark = last;
  if (o.record_runs) out->runs = std::move(runs);
  return ORV_OK;
}

int hfs_info(Medium& m, const uint8_t* hdr, uint64_t base, const FsInfoOptions& o, FsInfo* out) {
  uint32_t block_size = be32(hdr + 40), total_blocks = be32(hdr + 44);
  if (block_size < 512 || block_size % 512 != 0 || (block_size & (block_size - 1)) != 0)
    return ORV_EILSEQ;
  uint64_t spb = block_size / 512;
  uint64_t vol = uint64_t(total_blocks) * spb;
  if (total_blocks == 0 || vol > m.sector_count() - base) return ORV_EILSEQ;
  out->volume_size = vol;
  // The allocation file: its first eight extents hold the bitmap (an overflowing bitmap
  // is not followed; the runs then extend to the end of the volume, never fewer).
  const uint8_t* fork = hdr + 112;
  uint64_t bitmap_bytes = (uint64_t(total_blocks) + 7) / 8;
  std::vector<uint8_t> bitmap;
  bitmap.reserve(bitmap_bytes);
  std::vector<uint8_t> blk(block_size);
  for (int i = 0; i < 8 && bitmap.size() < bitmap_bytes; i++) {
    uint32_t start = be32(fork + 16 + 8 * i), count = be32(fork + 20 + 8 * i);
    if (count == 0) break;
    if (uint64_t(start) + count > total_blocks) return ORV_EILSEQ;
    for (uint32_t b = 0; b < count && bitmap.size() < bitmap_bytes; b++) {
      int rc = m.read(base + (uint64_t(start) + b) * spb, spb, blk.data());
      if (rc != ORV_OK) return rc;
      size_t take = std::min<uint64_t>(block_size, bitmap_bytes - bitmap.size());
      bitmap.insert(bitmap.end(), blk.begin(), blk.begin() + take);
    }
  }
  bool complete = bitmap.size() >= bitmap_bytes;
  std::vector<Run> runs;
  uint64_t last_used = 0;
  // Sectors 0..2 of the volume (boot blocks and header) are always in use.
  add_run(runs, o.start_offset + base, std::min<uint64_t>(spb, 3));
  // The blocks from the one holding the alternate header on (with blocks of one sector,
  // also the block of the reserved last sector behind it) are always marked used and hold
  // no data: they do not count for the tidemark (the last sector the volume's data
  // reaches), and of them only the alternate header's sector is a run.
  uint64_t alt_block = (vol - 2) / spb;
  for (uint64_t b = 0; b < total_blocks && b < alt_block; b++) {
    bool used = !complete || (bitmap[b / 8] & (0x80 >> (b % 8)));
    if (!used) continue;
    add_run(runs, o.start_offset + base + b * spb, spb);
    last_used = b;
  }
  // The alternate header (second-to-last sector) is in use as well.
  add_run(runs, o.start_offset + base + vol - 2, 1);
  out->tidemark = base + (last_used + 1) * spb - 1;
  if (o.record_runs) {
    // Runs must be ascending: the alternate header may fall inside the last used block.
    std::vector<Run> sorted;
    for (const Run& r : runs) {
      if (!sorted.empty() && r.origin < sorted.back().origin + sorted.back().length) {
        uint64_t end = std::max(sorted.back().origin + sorted.back().length, r.origin + r.length);
        sorted.back().length = end - sorted.back().origin;
      } else {
        add_run(sorted, r.origin, r.length);
      }
    }
    out->runs = std::move(sorted);
  }
  return ORV_OK;
}

}  // namespace

FsKind XwFileSystemDetect(Medium& m) {
  FsInfo info;
  FsInfoOptions o;
  if (XwYkCreateFSInfo(m, o, &info) != ORV_OK) return FsKind::kUnknown;
  return info.kind;
}

int XwYkCreateFSInfo(Medium& m, const FsInfoOptions& o, FsInfo* out) {
  if (!out) return ORV_EINVAL;
  *out = FsInfo();
  uint64_t n = m.sector_count();
  if (n < 4) return kNotRecognised;
  uint8_t s[1536];
  int rc = m.read(0, 3, s);
  if (rc != ORV_OK) return rc;
  const uint8_t* h = s + 1024;
  uint16_t sig = be16(h);
  if (hfl::is_plus_or_x(sig) || hfl::is_hidden(sig)) {
    out->hidden = hfl::is_hidden(sig);
    out->kind = (sig == hfl::kSigX || sig == hfl::kSigHiddenX) ? FsKind::kHFSX : FsKind::kHFSPlus;
    out->filesystem = out->kind == FsKind::kHFSX ? "HFSX" : "HFS+";
    return hfs_info(m, h, 0, o, out);
  }
  if (sig == hfl::kSigWrapper) {  // an HFS wrapper around an HFS Plus volume
    uint16_t embed = be16(h + 124);
    if (!hfl::is_plus_or_x(embed)) return kNotRecognised;
    uint32_t alblk = be32(h + 20);
    uint16_t alst = be16(h + 28);
    uint16_t start = be16(h + 126), count = be16(h + 128);
    if (alblk < 512 || alblk % 512) return ORV_EILSEQ;
    uint64_t k = alblk / 512;
    uint64_t off = uint64_t(start) * k + alst;
    if (off + 3 > n || uint64_t(count) * k > n - off) return ORV_EILSEQ;
    uint8_t eh[512];
    if ((rc = m.read(off + 2, 1, eh)) != ORV_OK) return rc;
    uint16_t es = be16(eh);
    if (!hfl::is_plus_or_x(es)) return kNotRecognised;
    out->kind = es == hfl::kSigX ? FsKind::kHFSX : FsKind::kHFSPlus;
    out->filesystem = "HFS+ Embedded";
    out->volume_offset = off;
    return hfs_info(m, eh, off, o, out);
  }
  if (memcmp(s + 3, "EXFAT   ", 8) == 0) {
    uint64_t vol = le64(s + 72);
    if (vol == 0 || vol > n) return ORV_EILSEQ;
    out->kind = FsKind::kExFAT;
    out->filesystem = "exFAT";
    out->volume_size = vol;
    out->tidemark = vol - 1;
    if (o.record_runs) out->runs.push_back({o.start_offset, vol});
    return ORV_OK;
  }
  if (memcmp(s + 3, "NTFS    ", 8) == 0) {
    uint64_t vol = le64(s + 40) + 1;  // the backup boot sector follows the counted sectors
    if (vol < 2 || vol > n) vol = n;
    out->kind = FsKind::kNTFS;
    out->filesystem = "NTFS";
    out->volume_size = vol;
    out->tidemark = vol - 1;
    if (o.record_runs) out->runs.push_back({o.start_offset, vol});
    return ORV_OK;
  }
  if (memcmp(s + kVelkContainerMagicOffset, kVelkContainerMagic, sizeof kVelkContainerMagic) == 0) {
    out->kind = FsKind::kVelk;
    out->filesystem = "Velk";
    out->volume_size = n;
    out->tidemark = n - 1;
    if (o.record_runs) out->runs.push_back({o.start_offset, n});
    return ORV_OK;
  }
  Fat f;
  if (parse_fat(s, n, &f)) return fat_info(m, f, o, out);
  return kNotRecognised;
}

yk::Ref<YkDictionaryRef> FsInfoToDictionary(const FsInfo& info, bool with_runs) {
  auto num = [](int64_t v) { return yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v)); };
  auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  auto set = [&](YkMutableDictionaryRef dict, const char* k, YkTypeRef v) {
    YkDictionarySetValue(dict, yk::str(k).get(), v);
  };
  set(d.get(), "Filesystem", yk::str(info.filesystem).get());
  set(d.get(), "Tidemark", num(int64_t(info.tidemark)).get());
  set(d.get(), "Volume offset", num(int64_t(info.volume_offset)).get());
  if (with_runs) {
    auto arr = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
    for (const Run& r : info.runs) {
      auto e = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                   &kYkTypeDictionaryValueCallBacks));
      set(e.get(), "Type", num(1).get());
      set(e.get(), "Origin", num(int64_t(r.origin)).get());
      set(e.get(), "Length", num(int64_t(r.length)).get());
      YkArrayAppendValue(arr.get(), e.get());
    }
    set(d.get(), "Data Runs", arr.get());
  }
  return yk::Ref<YkDictionaryRef>::adopt(d.release());
}

}  // namespace orv::media
