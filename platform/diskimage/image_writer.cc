// Making disk images from a raw medium (format: FORMAT.md).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/fsinfo.h"
#include "platform/media/io_engine.h"
#include "platform/media/partition_map.h"
#include "platform/media/plist_build.h"

using orv::put_be32;
using orv::put_be64;

namespace orv::diskimage {
namespace {

using media::kSectorSize;
namespace pl = media::pl;

// A stretch of the raw medium that gets its own block table. Offset and size count sectors of the
// whole medium, while the chunks made from it count from its own start.
struct Extent {
  uint32_t id;
  std::string name, type;
  uint64_t offset, size;
  int scan_id;  // nsiz ID, -1 for none
};

// Appends chunk data behind the 512 bytes kept free for the header, and tracks the length and CRC
// that the header needs later. The descriptor stays the caller's to close.
class Writer {
 public:
  Writer(int fd, const MakeOptions& o) : fd_(fd), o_(o) {}

  // Hands back the position within the data area, not within the file: after 1000 bytes of data
  // the next piece gets 1000 and is written at file offset 1512. Length and CRC move on only once
  // all of it is written.
  int Append(const void* p, size_t n, uint64_t* at) {
    *at = data_len_;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    size_t left = n;
    uint64_t off = 512 + data_len_;
    while (left > 0) {
      ssize_t w = pwrite(fd_, b, left, off_t(off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return orv_errno();
      }
      b += w;
      off += uint64_t(w);
      left -= size_t(w);
    }
    // Covers the bytes as stored, so compressed ones for PLIM. It starts from p because b has been
    // advanced by the loop.
    image_crc_ = uint32_t(crc32(image_crc_, static_cast<const Bytef*>(p), uInt(n)));
    data_len_ += n;
    return ORV_OK;
  }

  // Chunks of [first, first + count) of the extent (relative sectors) holding data.
  int DataRun(media::Medium& m, const Extent& e, BlockTable* t, uint64_t first, uint64_t count,
              media::Checksummer* sha1, media::Checksummer* sha256, uint32_t* scan_crc) {
    // The caller has refused a chunk size of 0, without which this loop would never advance.
    uint64_t step = std::min<uint64_t>(o_.chunk_sectors, kMaxChunkSectors);
    // compressBound gives the worst case, so data that does not compress still fits.
    std::vector<uint8_t> buf(step * kSectorSize), out(compressBound(uLong(buf.size())));
    for (uint64_t s = first; s < first + count; s += step) {
      uint64_t n = std::min(step, first + count - s);
      size_t bytes = n * kSectorSize;
      int rc = m.read(e.offset + s, n, buf.data());
      if (rc != ORV_OK) return rc;
      ChunkEntry c;
      c.first = s;
      c.count = n;
      // A chunk of zeros is recorded by its type alone and adds no data, but it still enters the
      // checksums below.
      bool zero = std::all_of(buf.begin(), buf.begin() + bytes, [](uint8_t b) { return !b; });
      if (zero) {
        c.type = kChunkZero;
      } else if (o_.format == "PLIM") {
        uLongf clen = uLongf(out.size());
        if (compress2(out.data(), &clen, buf.data(), uLong(bytes), o_.zlib_level) != Z_OK)
          return ORV_EIO;
        c.type = kChunkZlib;
        c.length = clen;
        if ((rc = Append(out.data(), clen, &c.offset)) != ORV_OK) return rc;
      } else {
        c.type = kChunkRaw;
        c.length = bytes;
        if ((rc = Append(buf.data(), bytes, &c.offset)) != ORV_OK) return rc;
      }
      // Taken over the plain sectors, unlike the image CRC in Append.
      t->crc = media::XwBlockChecksum(t->crc, buf.data(), bytes);
      // The three scan outputs go together: sha1 decides for all, so a caller passes both digests
      // or neither.
      if (sha1) {
        sha1->Update(buf.data(), bytes);
        sha256->Update(buf.data(), bytes);
        *scan_crc = media::XwBlockChecksum(*scan_crc, buf.data(), bytes);
      }
      t->chunks.push_back(c);
    }
    return ORV_OK;
  }

  // Records sectors without reading them, so they enter no checksum. Long runs are split at the
  // chunk limit, and a count of 0 adds nothing.
  void IgnoredRun(BlockTable* t, uint64_t first, uint64_t count) {
    for (uint64_t s = first; s < first + count; s += kMaxChunkSectors) {
      ChunkEntry c;
      c.type = kChunkIgnore;
      c.first = s;
      c.count = std::min<uint64_t>(kMaxChunkSectors, first + count - s);
      t->chunks.push_back(c);
    }
  }

  uint64_t data_len() const { return data_len_; }
  uint32_t image_crc() const { return image_crc_; }

 private:
  int fd_;
  MakeOptions o_;
  uint64_t data_len_ = 0;
  uint32_t image_crc_ = 0;
};

// Splits the medium into extents that follow each other from sector 0 to the end, counting on the
// map listing partitions by ascending offset. With 200 sectors and one partition at 40 of size
// 100, the result is 0 to 40, 40 to 140 and 140 to 200, with ids 0, 1 and 2. Without a readable
// map there is one extent for everything.
std::vector<Extent> Extents(media::Medium& raw) {
  std::vector<Extent> ext;
  media::PartitionMap map;
  uint64_t n = raw.sector_count();
  if (media::XwYkReadMedia(raw, &map) != ORV_OK) {
    ext.push_back({0, "whole volume", "Whole", 0, n, 0});
    return ext;
  }
  uint64_t pos = 0;
  uint32_t id = 0;
  auto gap = [&](uint64_t to, const char* what) {
    // An empty gap adds no extent and uses up no id.
    if (to > pos) ext.push_back({id++, what, "", pos, to - pos, -1});
    pos = to;
  };
  for (const auto& p : map.partitions) {
    gap(p.offset, pos == 0 ? "partition map" : "free");
    ext.push_back({id++, p.name + " (" + p.type + ")", p.type, p.offset, p.size, int(p.id) - 1});
    pos = p.offset + p.size;
  }
  gap(n, "backup partition map");
  return ext;
}

}  // namespace

// Writes the chunk data first, then the XML behind it, and the header last, since that needs the
// lengths and checksums of both. Bad options are refused before the output is opened, so they
// leave an existing file alone; later errors remove the output.
int MakeDiskImage(media::Medium& raw, const std::string& out_path, const MakeOptions& o) {
  if (o.format != "PLRW" && o.format != "PLIM" && o.format != "POLD") return ORV_EINVAL;
  if (o.chunk_sectors == 0) return ORV_EINVAL;
  std::string host = orv::path(out_path);
  int fd = open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return orv_errno();
  Writer w(fd, o);
  auto blkx = pl::array(), nsiz = pl::array(), pmap = pl::array();
  int rc = ORV_OK;
  for (const Extent& e : Extents(raw)) {
    BlockTable t;
    t.id = e.id;
    t.first_sector = e.offset;
    t.sector_count = e.size;
    std::vector<media::Run> used;
    media::MediumRef sub;
    bool scan = o.scan && e.scan_id >= 0;
    if (o.used_only) {
      media::MediumOps ops;  // a view of the extent without owning the raw medium
      ops.sector_count = e.size;
      // Captures references to raw and e, so the view may not outlive this pass of the loop.
      ops.read = [&raw, &e](uint64_t s, uint64_t n, void* b) {
        return raw.read(e.offset + s, n, b);
      };
      media::XwMediaCreate(std::move(ops), &sub);
      media::FsInfo info;
      media::FsInfoOptions fo;
      fo.record_runs = true;
      if (media::XwYkCreateFSInfo(*sub, fo, &info) == ORV_OK) used = info.runs;
    }
    // Without used_only, or when no file system is recognised or no runs are reported, the whole
    // extent is copied as data.
    if (used.empty()) used.push_back({0, e.size});
    media::Checksummer sha1(media::kChecksumSHA1), sha256(media::kChecksumSHA256);
    uint32_t scan_crc = 0;
    std::vector<uint8_t> pold_sha1, pold_sha256;
    uint64_t pos = 0;
    for (const media::Run& r : used) {
      // For runs of 10 sectors at 0 and 20 at 50 in an extent of 100, the table gets data 0 to 10,
      // ignored 10 to 50, data 50 to 70 and, after the loop, ignored 70 to 100.
      if (r.origin > pos) w.IgnoredRun(&t, pos, r.origin - pos);
      // Cuts a run at the extent's end: 20 sectors from 90 in an extent of 100 become 10.
      uint64_t len = std::min(r.length, e.size - std::min(e.size, r.origin));
      if ((rc = w.DataRun(raw, e, &t, r.origin, len, scan ? &sha1 : nullptr,
                          scan ? &sha256 : nullptr, &scan_crc)) != ORV_OK)
        break;
      pos = r.origin + len;
    }
    if (rc != ORV_OK) break;
    if (pos < e.size) w.IgnoredRun(&t, pos, e.size - pos);
    // The closing entry stands at the extent's size, just behind the last sector.
    ChunkEntry end;
    end.type = kChunkEnd;
    end.first = e.size;
    t.chunks.push_back(end);
    auto res = pl::dict();
    pl::set_num(res.get(), "ID", e.id);
    pl::set_str(res.get(), "Name", e.name);
    pl::set(res.get(), "Data", pl::data(SerializeBlockTable(t)).get());
    YkArrayAppendValue(blkx.get(), res.get());
    auto pe = pl::dict();
    pl::set_num(pe.get(), "ID", e.id);
    pl::set_str(pe.get(), "Name", e.name);
    pl::set_str(pe.get(), "Type", e.type);
    pl::set_num(pe.get(), "Offset", int64_t(e.offset));
    pl::set_num(pe.get(), "Size", int64_t(e.size));
    YkArrayAppendValue(pmap.get(), pe.get());
    if (scan && o.format == "POLD") {
      // An image of the older format is copied by the file system's data runs (up to its
      // tidemark): its scan information covers exactly those runs.
      media::Checksummer s1(media::kChecksumSHA1), s256(media::kChecksumSHA256);
      uint32_t crc = 0;
      media::MediumOps ops;
      ops.sector_count = e.size;
      ops.read = [&raw, &e](uint64_t s, uint64_t n, void* b) {
        return raw.read(e.offset + s, n, b);
      };
      media::MediumRef view;
      media::XwMediaCreate(std::move(ops), &view);
      media::FsInfo info;
      media::FsInfoOptions fo;
      fo.record_runs = true;
      std::vector<media::Run> runs;
      if (media::XwYkCreateFSInfo(*view, fo, &info) == ORV_OK) {
        // A run that begins at or before the tidemark is taken whole, even if it reaches past it.
        for (const auto& r : info.runs)
          if (r.origin <= info.tidemark) runs.push_back(r);
      } else {
        runs.push_back({0, e.size});
      }
      // Holds exactly 2048 sectors of 512 bytes, the step of the loop below; the two must change
      // together.
      std::vector<uint8_t> buf(1 << 20);
      for (const auto& r : runs) {
        // The break leaves only this loop, so the test of rc keeps later runs from being read
        // after an error.
        for (uint64_t s = 0; s < r.length && rc == ORV_OK; s += 2048) {
          uint64_t n = std::min<uint64_t>(2048, r.length - s);
          if ((rc = view->read(r.origin + s, n, buf.data())) != ORV_OK) break;
          s1.Update(buf.data(), n * kSectorSize);
          s256.Update(buf.data(), n * kSectorSize);
          crc = media::XwBlockChecksum(crc, buf.data(), n * kSectorSize);
        }
      }
      if (rc != ORV_OK) break;
      // Replaces the value gathered by DataRun, which covered the chunks rather than these runs.
      scan_crc = crc;
      pold_sha1 = s1.Final();
      pold_sha256 = s256.Final();
    }
    if (scan) {
      auto si = pl::dict();
      pl::set_num(si.get(), "version", 6);
      // Stored as a signed number, so a CRC with its top bit set appears negative: 0xFFFFFFFF is
      // written as -1.
      pl::set_num(si.get(), "block-checksum-2", int32_t(scan_crc));
      pl::set(si.get(), "SHA-1-digest",
              pl::data(o.format == "POLD" ? pold_sha1 : sha1.Final()).get());
      pl::set(si.get(), "SHA-256-digest",
              pl::data(o.format == "POLD" ? pold_sha256 : sha256.Final()).get());
      auto r = pl::dict();
      pl::set_num(r.get(), "ID", o.format == "POLD" ? 1 : e.scan_id);
      pl::set_str(r.get(), "Name", "");
      // The scan information is a property list of its own, serialised and embedded as data in the
      // outer one.
      pl::set(r.get(), "Data", pl::data(pl::to_xml(si.get())).get());
      YkArrayAppendValue(nsiz.get(), r.get());
    }
  }
  if (rc == ORV_OK) {
    auto resources = pl::dict();
    pl::set(resources.get(), "blkx", blkx.get());
    if (YkArrayGetCount(nsiz.get()) > 0) pl::set(resources.get(), "nsiz", nsiz.get());
    auto top = pl::dict();
    pl::set(top.get(), "resources", resources.get());
    pl::set(top.get(), "partition-map", pmap.get());
    std::vector<uint8_t> xml = pl::to_xml(top.get());
    uint64_t res_off = 512 + w.data_len();
    if (pwrite(fd, xml.data(), xml.size(), off_t(res_off)) != ssize_t(xml.size())) rc = orv_errno();
    uint8_t h[512] = {};
    memcpy(h, "OVIM", 4);
    put_be32(h + 4, 1);
    memcpy(h + 8, o.format.data(), 4);
    put_be32(h + 12, 1);
    put_be64(h + 16, raw.sector_count());
    put_be64(h + 24, 512);
    // Must equal the base that Append adds to its offsets.
    put_be64(h + 32, w.data_len());
    put_be64(h + 40, res_off);
    put_be64(h + 48, xml.size());
    put_be32(h + 56, 2);
    put_be32(h + 60, w.image_crc());
    put_be32(h + 64, media::Crc32(xml.data(), xml.size()));
    // Comes after the other fields because it covers the first 508 bytes, including the zeros
    // between them.
    put_be32(h + 508, media::Crc32(h, 508));
    if (rc == ORV_OK && pwrite(fd, h, 512, 0) != 512) rc = orv_errno();
    if (rc == ORV_OK && fsync(fd) != 0) rc = orv_errno();
  }
  close(fd);
  if (rc != ORV_OK) unlink(host.c_str());
  return rc;
}

}  // namespace orv::diskimage
