/*
 * Builds the description of a disk image that travels ahead of its stream, and converts it to and
 * from compressed property lists. The build opens the image up to three times: through a recorder
 * that captures the reads made by opening, optionally through a second one that traces where data
 * runs lie in the file, and plainly to describe its file system. Serializing packs each captured
 * chunk behind a 12-byte header, compresses it, then compresses the whole list; deserializing
 * undoes this and checks counts and lengths. Throttle ranges are not serialized, so they exist
 * only in the structure the build filled.
 */
#include "imaging/restore/multicast/metadata.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "imaging/restore/messages.h"
#include "imaging/restore/multicast/stream_media.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/fsinfo.h"
#include "platform/media/partition_map.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast::mcast {
namespace {

namespace pl = media::pl;

// Partitions of other types, apart from "Microsoft Basic Data", are passed over when file systems
// are collected.
bool IsVolumeType(const std::string& t) {
  return t == "Tavix_HFS" || t == "Tavix_UFS" || t == "Tavix_HFSX" || t == "Tavix_Velk";
}

// The file-system entry of a medium, completed with the keys readers of the metadata use.
yk::Ref<YkDictionaryRef> FilesystemEntry(media::Medium& m, int* rc) {
  media::FsInfo info;
  media::FsInfoOptions o;
  *rc = media::XwYkCreateFSInfo(m, o, &info);
  if (*rc != 0) return {};
  auto d = pl::dict();
  yk::set_all(d.get(), media::FsInfoToDictionary(info, false).get());
  const std::string& fs = info.filesystem;
  if (fs == "HFS+") pl::set_str(d.get(), "HFS Variant", "HFS+");
  if (fs == "HFSX" || fs == "HFS+ Extended") pl::set_str(d.get(), "HFS Variant", "HFSX");
  // Matches by prefix, so the variant keeps the full name, such as "FAT32". "exFAT" does not begin
  // with "FAT" and gets no variant.
  if (fs.compare(0, 3, "FAT") == 0) pl::set_str(d.get(), "FAT Variant", fs);
  pl::set_num(d.get(), "Physical size", int64_t(m.sector_count()));
  pl::set_num(d.get(), "Container Bytes", int64_t(m.sector_count() * 512));
  return yk::Ref<YkDictionaryRef>::retain(d.get());
}

// Drives deflate or inflate to the end of the stream through a 1024-byte buffer. *status is
// Z_STREAM_END only on success; exceeding cap gives Z_BUF_ERROR, and out then holds the part
// produced so far.
void Stepped(z_stream* z, std::vector<uint8_t>* out, size_t cap, bool deflating, int* status) {
  uint8_t buf[1024];
  int flush = Z_NO_FLUSH;
  for (;;) {
    z->next_out = buf;
    z->avail_out = sizeof buf;
    int r = deflating ? deflate(z, flush) : inflate(z, Z_NO_FLUSH);
    size_t got = sizeof buf - z->avail_out;
    // Checked before appending, so a small input that expands enormously cannot grow out beyond
    // cap.
    if (out->size() + got > cap) {
      *status = Z_BUF_ERROR;
      return;
    }
    out->insert(out->end(), buf, buf + got);
    if (r == Z_STREAM_END) {
      *status = Z_STREAM_END;
      return;
    }
    // deflate reports Z_BUF_ERROR when a call can make no progress, for instance when the previous
    // one used up the input and exactly filled the buffer. That is harmless here, since the next
    // step switches to Z_FINISH.
    if (r != Z_OK && !(r == Z_BUF_ERROR && deflating)) {
      *status = r;
      return;
    }
    if (!deflating && got == 0 && z->avail_in == 0) {  // truncated input
      *status = Z_DATA_ERROR;
      return;
    }
    // Room left in the buffer means deflate has taken all the input, so the following calls may
    // finish the stream. They repeat until Z_STREAM_END if the tail needs more than one buffer.
    if (deflating && z->avail_out != 0) flush = Z_FINISH;
  }
}

}  // namespace

// Keeps the chunks sorted by offset with no overlapping or touching neighbours, by sorting and
// merging the whole list again on each call. Where chunks overlap, the bytes of the one sorted
// first are kept.
void AddMetadataChunk(StreamMetadata* m, uint64_t offset, const uint8_t* bytes, size_t len) {
  MetadataChunk c;
  c.offset = offset;
  c.bytes.assign(bytes, bytes + len);
  auto& v = m->chunks;
  v.push_back(std::move(c));
  std::sort(v.begin(), v.end(), [](const MetadataChunk& a, const MetadataChunk& b) {
    // At equal offsets the longer chunk comes first, so the shorter one is swallowed whole by the
    // merge.
    return a.offset != b.offset ? a.offset < b.offset : a.bytes.size() > b.bytes.size();
  });
  std::vector<MetadataChunk> merged;
  for (auto& x : v) {
    if (!merged.empty()) {
      MetadataChunk& p = merged.back();
      uint64_t pend = p.offset + p.bytes.size();
      // With >= chunks that merely touch are joined too. If p covers 0 to 512 and x covers 400 to
      // 600, only the last 88 bytes of x are appended; if x ends at or before 512, nothing is.
      if (pend >= x.offset) {
        uint64_t xend = x.offset + x.bytes.size();
        if (xend > pend)
          p.bytes.insert(p.bytes.end(), x.bytes.end() - (xend - pend), x.bytes.end());
        continue;
      }
    }
    merged.push_back(std::move(x));
  }
  v = std::move(merged);
}

// Returns 0 or an error number. After an error *out may be partly filled, for example with the
// size and chunks alone, so callers must not use it.
int BuildStreamMetadata(const std::string& path, StreamMetadata* out, bool throttle,
                        double throttle_ratio) {
  *out = StreamMetadata();
  std::string host = orv::path(path);
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = orv_errno();
    PostError("Could not resolve %s to DiskImage backing store: %d", path.c_str(), e);
    return e;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = orv_errno();
    close(fd);
    PostError("Could not determine disk image size: %d", e);
    return e;
  }
  close(fd);
  out->image_size = uint64_t(st.st_size);
  // The header chunks: every read that opening the image makes, recorded.
  const std::string url = "vectored://foo/bar.kipa";
  std::shared_ptr<diskimage::DiskImage> img;
  int rc;
  {
    ImageRecorder rec(url, host, out);
    std::shared_ptr<diskimage::DiskImage> rimg;  // released before the recorder
    // Must come before OpenURL, because the reads made during opening are the ones to capture.
    rec.SetMode(kRecorderRecord);
    auto opts = pl::dict();
    pl::set(opts.get(), "VectoredBackingStoreCallbackData",
            diskimage::VectoredCallbackData(rec.callbacks()).get());
    pl::set(opts.get(), "writeable", kYkBooleanFalse);
    rc = diskimage::DiskImage::OpenURL(url, opts.get(), &rimg);
  }
  if (rc != 0) {
    PostError("Could not resolve %s to DiskImage: %d", path.c_str(), rc);
    return rc;
  }
  // Throttle ranges: the image-file range of each data run, found by tracing the reads
  // of its first and last sector; strongly compressed runs are sent more slowly.
  if (throttle) {
    // This recorder gets no metadata to fill, so tracing adds no chunks to the ones recorded
    // above.
    ImageRecorder rec(url, host, nullptr);
    std::shared_ptr<diskimage::DiskImage> timg;  // released before the recorder
    auto opts = pl::dict();
    pl::set(opts.get(), "VectoredBackingStoreCallbackData",
            diskimage::VectoredCallbackData(rec.callbacks()).get());
    if ((rc = diskimage::DiskImage::OpenURL(url, opts.get(), &timg)) != 0) {
      PostError("Could not resolve %s to DiskImage: %d", path.c_str(), rc);
      return rc;
    }
    // Switched on only after the open has succeeded, because traced reads end in an error instead
    // of delivering data.
    rec.SetMode(kRecorderTrace);
    auto info = timg->DataRunInfoGlobal();
    YkArrayRef runs = yk::get_array(info.get(), "runs");
    if (!runs) return ORV_ENOENT;
    media::MediumRef m = timg->medium();
    uint8_t sector[512];
    for (YkIndex i = 0; i < YkArrayGetCount(runs); ++i) {
      YkDictionaryRef r = yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(runs, i)));
      YkBooleanRef data = yk::get_bool(r, "data");
      int64_t start = 0, count = 0;
      if (!data || !YkBooleanGetValue(data) || !pl::get_i64(r, "sector-start", &start) ||
          !pl::get_i64(r, "sector-count", &count) || start < 0 || count <= 0)
        continue;
      // Cleared for each run, so the marks cover only the two reads that follow.
      rec.ResetMarks();
      // A traced read is expected to end with ORV_EAGAIN. Any other error stops the build, and so
      // does plain success, which is turned into ORV_EINVAL.
      if ((rc = m->read(uint64_t(start), 1, sector)) != ORV_EAGAIN) return rc ? rc : ORV_EINVAL;
      if ((rc = m->read(uint64_t(start + count - 1), 1, sector)) != 35) return rc ? rc : 22;
      uint64_t lo = rec.low_mark(), hi = rec.high_mark();
      // Skips runs whose reads left no usable range; it also keeps the division below from seeing
      // zero or a wrapped difference.
      if (lo == kUnsetMark || hi <= lo) continue;
      // Unpacked size over stored size. A run of 2048 sectors (1048576 bytes) stored in 262144
      // bytes has ratio 4; with a throttle_ratio of 2 it is listed with the factor 2 / 4 = 0.5.
      double ratio = double(uint64_t(count) * 512) / double(hi - lo);
      if (ratio > throttle_ratio) out->throttle.push_back({lo, hi, ratio, throttle_ratio / ratio});
    }
    m.reset();
  }
  if ((rc = diskimage::DiskImage::Open(path, &img)) != 0) {
    PostError("Could not resolve %s to DiskImage: %d", path.c_str(), rc);
    return rc;
  }
  // File systems: the whole medium, or each volume partition of its map.
  media::MediumRef medium = img->medium();
  auto fss = pl::dict();
  media::PartitionMap map;
  int kind = 0;
  // Without a readable partition map the whole medium is treated as one file system under the key
  // "0".
  if (media::XwYkReadMedia(*medium, &map) != ORV_OK) {
    int e = 0;
    auto entry = FilesystemEntry(*medium, &e);
    if (entry) pl::set(fss.get(), "0", entry.get());
  } else {
    // The partition-map description travels with the metadata when the map is usable.
    if (!map.partitions.empty()) out->partitions = media::MapToDictionary(map);
    for (size_t i = 0; i < map.partitions.size(); ++i) {
      const auto& p = map.partitions[i];
      if (!IsVolumeType(p.type) && p.type != "Microsoft Basic Data") continue;
      media::MediumRef sub;
      // A partition that cannot be opened is reported and left out; it does not end the build.
      if (media::XwMediaCreateWithSubRange(medium, p.offset, p.size, &sub) != 0) {
        printf("Failed to get partition media: %d\n", 22);
        continue;
      }
      int e = 0;
      auto entry = FilesystemEntry(*sub, &e);
      char key[16];
      // Keys count from zero, so partition 1 gets "0", the same key an unpartitioned medium uses.
      snprintf(key, sizeof key, "%u", p.id - 1);
      // A Velk partition the probe does not recognise still gets a minimal entry, so it counts as
      // a file system below. Other unrecognised partitions add nothing.
      if (!entry && e == media::kNotRecognised && p.type == "Tavix_Velk") {
        auto d = pl::dict();
        pl::set_str(d.get(), "Filesystem", "Velk");
        pl::set_num(d.get(), "Physical size", int64_t(p.size));
        pl::set_num(d.get(), "Tidemark", int64_t(p.size) - 1);
        pl::set(fss.get(), key, d.get());
      } else if (entry) {
        pl::set(fss.get(), key, entry.get());
      }
    }
  }
  // This also refuses an image in which no file system was found.
  if (YkDictionaryGetCount(fss.get()) != 1) {
    PostError("Can't multicast restore an image with more than one filesystems partition");
    return ORV_EINVAL;
  }
  YkTypeRef only = nullptr;
  // Writes one pointer per entry into a single variable, which is only valid because the count was
  // just checked to be 1.
  YkDictionaryGetKeysAndValues(fss.get(), nullptr, reinterpret_cast<const void**>(&only));
  std::string fsname = yk::utf8(yk::get_string(yk::as_dict(only), "Filesystem"));
  if (fsname == "HFS+")
    kind = 1;
  else if (fsname == "HFSX" || fsname == "HFS+ Extended")
    kind = 2;
  else if (fsname.compare(0, 3, "FAT") == 0)
    kind = 3;
  else if (fsname == "NTFS")
    kind = 4;
  else if (fsname == "exFAT")
    kind = 5;
  else if (fsname == "Velk")
    kind = 10;
  // FAT, NTFS and exFAT images are accepted in any chunk order. All others, including names not
  // matched above (kind 0), need ordered chunks.
  if (kind != 3 && kind != 4 && kind != 5 && !img->ordered_chunks()) {
    PostError("Could not use image for multicast operation. Please use \"blockcast imagescan\"");
    return ORV_EINVAL;
  }
  out->filesystems = yk::Ref<YkDictionaryRef>::retain(fss.get());
  return 0;
}

std::vector<uint8_t> SerializeStreamMetadata(const StreamMetadata& m) {
  auto d = pl::dict();
  if (m.partitions) pl::set(d.get(), "Partitions", m.partitions.get());
  if (m.filesystems) pl::set(d.get(), "Filesystems", m.filesystems.get());
  pl::set_num(d.get(), "Image Size", int64_t(m.image_size));
  auto arr = pl::array();
  for (const auto& c : m.chunks) {
    // Layout of a chunk before compression: 8 bytes of offset, 4 bytes of length, then the data,
    // with both numbers big-endian. Offset 0x1234 puts 0x12 in raw[6] and 0x34 in raw[7].
    std::vector<uint8_t> raw(12 + c.bytes.size());
    for (int i = 0; i < 8; ++i) raw[i] = uint8_t(c.offset >> (56 - 8 * i));
    uint32_t n = uint32_t(c.bytes.size());
    for (int i = 0; i < 4; ++i) raw[8 + i] = uint8_t(n >> (24 - 8 * i));
    if (!c.bytes.empty()) memcpy(raw.data() + 12, c.bytes.data(), c.bytes.size());
    std::vector<uint8_t> z;
    if (!DeflateStreamMetadata(raw.data(), raw.size(), -1, false, &z)) z = raw;
    YkArrayAppendValue(arr.get(), pl::data(z).get());
  }
  pl::set(d.get(), "Chunks", arr.get());
  std::vector<uint8_t> xml = pl::to_xml(d.get());
  std::vector<uint8_t> out;
  if (!DeflateStreamMetadata(xml.data(), xml.size(), -1, true, &out)) out = xml;
  return out;
}

int DeserializeStreamMetadata(const uint8_t* data, size_t len, StreamMetadata* out) {
  *out = StreamMetadata();
  std::vector<uint8_t> xml;
  // Input that does not inflate is taken as a plain property list, so uncompressed metadata is
  // accepted as well.
  if (!InflateStreamMetadata(data, len, kMaxMetadataBytes, &xml)) xml.assign(data, data + len);
  auto obj = pl::from_bytes(xml.data(), xml.size());
  YkDictionaryRef d = yk::as_dict(obj.get());
  if (!d) {
    PostError("Can't deserialize metadata information");
    return ORV_EINVAL;
  }
  if (YkDictionaryRef p = yk::get_dict(d, "Partitions")) out->partitions = yk::retain(p);
  if (YkDictionaryRef f = yk::get_dict(d, "Filesystems")) out->filesystems = yk::retain(f);
  int64_t size = 0;
  out->image_size = pl::get_i64(d, "Image Size", &size) ? uint64_t(size) : 0;
  YkArrayRef arr = yk::get_array(d, "Chunks");
  YkIndex n = arr ? YkArrayGetCount(arr) : 0;
  // Bounds the work before any chunk is inflated; the 12 bytes added to the limit below leave room
  // for the chunk header.
  if (size_t(n) > kMaxMetadataChunks) {
    PostError("Can't deserialize metadata information");
    return ORV_EINVAL;
  }
  for (YkIndex i = 0; i < n; ++i) {
    YkDataRef z = yk::as_data(YkArrayGetValueAtIndex(arr, i));
    std::vector<uint8_t> raw;
    if (!z ||
        !InflateStreamMetadata(YkDataGetBytePtr(z), size_t(YkDataGetLength(z)),
                               kMaxMetadataChunkBytes + 12, &raw) ||
        raw.size() < 12) {
      PostError("decompression of chunk %d failed", int(i));
      return ORV_EINVAL;
    }
    MetadataChunk c;
    for (int k = 0; k < 8; ++k) c.offset = (c.offset << 8) | raw[k];
    uint32_t clen = 0;
    for (int k = 0; k < 4; ++k) clen = (clen << 8) | raw[8 + k];
    // The stored length must match exactly: a chunk announcing 512 bytes has to inflate to 524.
    if (clen != raw.size() - 12) {
      PostError("decompression of chunk %d failed", int(i));
      return ORV_EINVAL;
    }
    c.bytes.assign(raw.begin() + 12, raw.end());
    // Chunks keep the order in which they arrived; they are neither sorted nor merged here.
    out->chunks.push_back(std::move(c));
  }
  return 0;
}

bool DeflateStreamMetadata(const uint8_t* data, size_t len, int level, bool gzip,
                           std::vector<uint8_t>* out) {
  out->clear();
  z_stream z{};
  // A window of 15 bits writes a zlib wrapper, used for single chunks; adding 16 (31) writes a
  // gzip wrapper, used for the whole list.
  if (deflateInit2(&z, level, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = uInt(len);
  int status = 0;
  Stepped(&z, out, SIZE_MAX, true, &status);
  deflateEnd(&z);
  return status == Z_STREAM_END;
}

bool InflateStreamMetadata(const uint8_t* data, size_t len, size_t cap, std::vector<uint8_t>* out) {
  out->clear();
  z_stream z{};
  // 47 is 15 window bits plus 32, which makes zlib detect either wrapper, so one function reads
  // both chunks and whole metadata.
  if (inflateInit2(&z, 47) != Z_OK) return false;
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = uInt(len);
  int status = 0;
  Stepped(&z, out, cap, false, &status);
  inflateEnd(&z);
  // Partial output is dropped, so a caller that gets false finds out empty.
  if (status != Z_STREAM_END) out->clear();
  return status == Z_STREAM_END;
}

int WriteMetadataFile(const std::vector<uint8_t>& data, const std::string& path) {
  std::string host = orv::path(path);
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. An existing file
  // is emptied at once, so a later write error leaves it incomplete.
  int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return orv_errno();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? orv_errno() : ORV_EIO;
      close(fd);
      return e;
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (close(fd) != 0) return orv_errno();
  return 0;
}

}  // namespace orv::blockcast::mcast
