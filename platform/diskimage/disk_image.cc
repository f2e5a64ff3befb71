/*
 * Opens disk images held in a file, behind a web URL or behind caller callbacks, and presents
 * their sectors as a medium. The ways of opening each set up a byte source and a size, then meet
 * in OpenCommon, which adds a deciphering layer if needed and checks header, resources and block
 * tables in that order. Later reads go from ReadSectors through ReadBacking, which deciphers when
 * there is a layer, down to ReadRaw, which picks the source. The read path relies on the sorted,
 * bounded chunks that ParseBlockTable lets through.
 */
#include "platform/diskimage/disk_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/base/fileio.h"
#include "platform/base/sysroot.h"
#include "platform/diskimage/encrypted.h"
#include "platform/media/partition_map.h"
#include "platform/media/plist_build.h"

using orv::be32;
using orv::be64;
using orv::put_be32;
using orv::put_be64;

namespace orv::diskimage {
namespace {

using media::kSectorSize;

// Copies by memcpy because table fields need not be aligned: the first entry starts at byte 204,
// so its 64-bit sector field sits at byte 212, which is not a multiple of 8.
void host32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void host64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

bool counts_data(uint32_t type) {
  return type == kChunkZero || type == kChunkRaw || type == kChunkZlib || type == kChunkIgnore;
}

// Uses the same layout as SerializeBlockTable, but in host byte order. The data base at byte 24
// stays zero because the chunk offsets in t already include it; writing it too would count it
// twice.
void build_host_bytes(BlockTable* t) {
  std::vector<uint8_t>& b = t->host_bytes;
  b.assign(kTableHeaderBytes + kChunkEntryBytes * t->chunks.size(), 0);
  memcpy(b.data(), "blkx", 4);
  host32(b.data() + 4, 1);
  host64(b.data() + 8, t->first_sector);
  host64(b.data() + 16, t->sector_count);
  host32(b.data() + 36, t->id);
  host32(b.data() + 64, 2);
  host32(b.data() + 68, 32);
  host32(b.data() + 72, t->crc);
  host32(b.data() + 200, uint32_t(t->chunks.size()));
  for (size_t i = 0; i < t->chunks.size(); i++) {
    uint8_t* e = b.data() + kTableHeaderBytes + kChunkEntryBytes * i;
    const ChunkEntry& c = t->chunks[i];
    host32(e, c.type);
    host32(e + 4, c.comment);
    host64(e + 8, c.first);
    host64(e + 16, c.count);
    host64(e + 24, c.offset);
    host64(e + 32, c.length);
  }
}

}  // namespace

// Fills a local table and moves it to *out at the end, so a refused table leaves *out as it was. A
// table with no entries or no terminator is accepted; sectors that no entry covers read as zeros.
int ParseBlockTable(const uint8_t* d, size_t len, uint64_t data_length, BlockTable* out) {
  if (len < kTableHeaderBytes || memcmp(d, "blkx", 4) != 0 || be32(d + 4) != 1) return ORV_EILSEQ;
  uint32_t n = be32(d + 200);
  // The length must match the count exactly: two entries need 204 + 2 * 40 = 284 bytes. The
  // product is taken in 64 bits so that it cannot wrap.
  if (n > kMaxChunks || len != kTableHeaderBytes + uint64_t(n) * kChunkEntryBytes)
    return ORV_EILSEQ;
  BlockTable t;
  t.first_sector = be64(d + 8);
  t.sector_count = be64(d + 16);
  uint64_t base = be64(d + 24);
  t.id = be32(d + 36);
  t.crc = be32(d + 72);
  if (base > data_length) return ORV_EILSEQ;
  uint64_t next = 0;
  bool ended = false;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* e = d + kTableHeaderBytes + uint64_t(i) * kChunkEntryBytes;
    ChunkEntry c;
    c.type = be32(e);
    c.comment = be32(e + 4);
    c.first = be64(e + 8);
    c.count = be64(e + 16);
    c.offset = be64(e + 24);
    c.length = be64(e + 32);
    if (ended) return ORV_EILSEQ;  // nothing after the terminator
    // Terminator and comment entries are kept in chunks, so the table can be written out again,
    // but stay out of data, which is the list the readers search.
    if (c.type == kChunkEnd) {
      ended = true;
      t.chunks.push_back(c);
      continue;
    }
    if (c.type == kChunkComment) {
      t.chunks.push_back(c);
      continue;
    }
    if (!counts_data(c.type)) return ORV_EILSEQ;
    if (c.count == 0 || c.count > kMaxChunkSectors) return ORV_EILSEQ;
    // Subtracting instead of adding keeps a huge count from wrapping: in an extent of 100 sectors,
    // first 90 allows a count of at most 10. Gaps between chunks pass, but overlap and backward
    // order do not, since the binary searches in ReadSectors and medium() need ascending chunks.
    if (c.first < next || c.first > t.sector_count || c.count > t.sector_count - c.first)
      return ORV_EILSEQ;
    next = c.first + c.count;
    if (c.type == kChunkRaw && c.length != c.count * kSectorSize) return ORV_EILSEQ;
    // Data that does not compress can deflate to slightly more than its own size, hence the slack.
    // The cap also bounds the buffer that ReadSectors sizes from this length.
    if (c.type == kChunkZlib && (c.length == 0 || c.length > c.count * kSectorSize + 4096))
      return ORV_EILSEQ;
    if (c.type == kChunkRaw || c.type == kChunkZlib) {
      // base was checked against data_length above, and the first condition stops the test before
      // an oversized offset is subtracted, so neither difference can go below zero.
      if (c.offset > data_length - base || c.length > data_length - base - c.offset)
        return ORV_EILSEQ;
      // From here on offsets count from the start of the data area: base 4096 and a stored offset
      // of 512 become 4608. Readers add just data_offset_.
      c.offset += base;
    }
    t.chunks.push_back(c);
    t.data.push_back(c);
  }
  build_host_bytes(&t);
  *out = std::move(t);
  return ORV_OK;
}

// Writes a data base of zero, because the offsets of a parsed table already include it. A table
// read with base 4096 and offset 512 is therefore written with base 0 and offset 4608, which
// parses to the same place.
std::vector<uint8_t> SerializeBlockTable(const BlockTable& t) {
  std::vector<uint8_t> b(kTableHeaderBytes + kChunkEntryBytes * t.chunks.size(), 0);
  memcpy(b.data(), "blkx", 4);
  put_be32(b.data() + 4, 1);
  put_be64(b.data() + 8, t.first_sector);
  put_be64(b.data() + 16, t.sector_count);
  put_be32(b.data() + 36, t.id);
  put_be32(b.data() + 64, 2);
  put_be32(b.data() + 68, 32);
  put_be32(b.data() + 72, t.crc);
  put_be32(b.data() + 200, uint32_t(t.chunks.size()));
  for (size_t i = 0; i < t.chunks.size(); i++) {
    uint8_t* e = b.data() + kTableHeaderBytes + kChunkEntryBytes * i;
    const ChunkEntry& c = t.chunks[i];
    put_be32(e, c.type);
    put_be32(e + 4, c.comment);
    put_be64(e + 8, c.first);
    put_be64(e + 16, c.count);
    put_be64(e + 24, c.offset);
    put_be64(e + 32, c.length);
  }
  return b;
}

// The close callback runs here, so the caller's block and its refcon must outlive every reference
// to the image, including those held by its mediums.
DiskImage::~DiskImage() {
  if (fd_ >= 0) close(fd_);
  if (vectored_ && vectored_->close) vectored_->close(vectored_->refcon);
}

// The data object holds the pointer's own bytes, not a copy of the block, so the block must stay
// alive for as long as the options or an image opened from them are in use.
yk::Ref<YkDataRef> VectoredCallbackData(const VectoredBackingStoreCallbacks* cb) {
  return yk::adopt(
      YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&cb), YkIndex(sizeof cb)));
}

const VectoredBackingStoreCallbacks* VectoredCallbacksFromOptions(YkDictionaryRef options) {
  YkDataRef d = yk::get_data(options, "VectoredBackingStoreCallbackData");
  if (!d || YkDataGetLength(d) != YkIndex(sizeof(void*))) return nullptr;
  const VectoredBackingStoreCallbacks* cb = nullptr;
  // The bytes of a data object carry no alignment promise, so the pointer is copied out instead of
  // being read through a cast.
  memcpy(&cb, YkDataGetBytePtr(d), sizeof cb);
  return cb;
}

// enc_ is null until OpenCommon has unlocked the layer, so the same call gives plain file bytes
// before that point and deciphered bytes after it. Offsets change meaning with it.
int DiskImage::ReadBacking(void* buf, size_t len, uint64_t off) const {
  if (enc_) return enc_->Read(buf, len, off);
  return ReadRaw(buf, len, off);
}

int DiskImage::ReadRaw(void* buf, size_t len, uint64_t off) const {
  if (web_) return web_->Read(buf, len, off);
  if (!vectored_) return orv::pread_full(fd_, buf, len, off, ORV_EILSEQ);  // shorter than it says
  uint8_t* p = static_cast<uint8_t*>(buf);
  // A callback may answer part of a request; a bounded number of short answers in a row.
  int idle = 0;
  while (len > 0) {
    size_t got = 0;
    int rc = vectored_->read(vectored_->refcon, off, len, &got, p);
    if (rc != 0) return rc;
    // A callback that claims more than was asked is refused before len is reduced; otherwise the
    // unsigned subtraction would wrap and the loop would run on past the buffer.
    if (got > len) return ORV_EIO;
    if (got == 0 && ++idle > 16) return ORV_EILSEQ;
    p += got;
    off += got;
    len -= got;
  }
  return ORV_OK;
}

int DiskImage::OpenURL(const std::string& url, YkDictionaryRef options,
                       std::shared_ptr<DiskImage>* out) {
  if (!out) return ORV_EINVAL;
  out->reset();
  const VectoredBackingStoreCallbacks* cb = VectoredCallbacksFromOptions(options);
  // The read and length callbacks are required; open_check, open and close are optional and tested
  // before use.
  if (url.compare(0, 11, "vectored://") != 0 || !cb || cb->version != 0 || !cb->read || !cb->length)
    return ORV_EINVAL;
  YkBooleanRef w = yk::get_bool(options, "writeable");
  bool writeable = w && YkBooleanGetValue(w);
  int rc = cb->open_check ? cb->open_check(cb->refcon, writeable ? 2 : 0) : 0;
  if (rc != 0) return rc;
  if (cb->open && (rc = cb->open(cb->refcon, url.c_str())) != 0) return rc;
  auto img = std::shared_ptr<DiskImage>(new DiskImage());
  // Set only after open has succeeded and before length is asked: from here on any early return
  // destroys img, whose destructor calls close, while a failed open is not followed by a close.
  img->vectored_ = cb;
  uint64_t len = 0;
  if ((rc = cb->length(cb->refcon, url.c_str(), &len)) != 0) return rc;
  img->file_size_ = len;
  YkStringRef pass = yk::get_string(options, "passphrase");
  // pass_text must live until OpenCommon returns, as the passphrase is handed on as a pointer into
  // it. An absent passphrase is passed as null, which differs from an empty one.
  std::string pass_text = pass ? yk::utf8(pass) : std::string();
  return OpenCommon(std::move(img), pass ? pass_text.c_str() : nullptr, out);
}

std::string DiskImage::backing_error() const { return web_ ? web_->first_error() : std::string(); }

int DiskImage::Open(const std::string& path, std::shared_ptr<DiskImage>* out,
                    const char* passphrase) {
  OpenOptions o;
  o.passphrase = passphrase;
  return Open(path, o, out);
}

int DiskImage::Open(const std::string& path, const OpenOptions& options,
                    std::shared_ptr<DiskImage>* out) {
  if (!out) return ORV_EINVAL;
  out->reset();
  if (options.error) options.error->clear();
  const char* passphrase = options.passphrase;
  if (IsWebURL(path)) {
    auto img = std::shared_ptr<DiskImage>(new DiskImage());
    int rc = WebBackingStore::Open(path, options.web, &img->web_, options.error);
    if (rc != ORV_OK) return rc;
    img->file_size_ = img->web_->length();
    // img is passed as a copy, not moved, because the store behind it is still needed to fetch the
    // error sentence after a failure. A sentence already in *options.error is kept.
    rc = OpenCommon(img, passphrase, out);
    if (rc != ORV_OK && options.error && options.error->empty())
      *options.error = img->web_->first_error();
    return rc;
  }
  if (path.find("://") != std::string::npos) return ORV_ENOTSUP;  // no other scheme is read
  std::string host = orv::path(path);
  if (host.empty()) return ORV_ENAMETOOLONG;
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  auto img = std::shared_ptr<DiskImage>(new DiskImage());
  // The image owns the descriptor from here, so the early returns below close it through the
  // destructor.
  img->fd_ = fd;
  struct stat st;
  if (fstat(fd, &st) != 0) return orv_errno();
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return ORV_EFTYPE;
  img->file_size_ = uint64_t(st.st_size);
  return OpenCommon(std::move(img), passphrase, out);
}

int DiskImage::OpenCommon(std::shared_ptr<DiskImage> img, const char* passphrase,
                          std::shared_ptr<DiskImage>* out) {
  // The first sector tells an enciphered image from a plain one (one read, as a plain
  // image's open has always made).
  uint8_t h[512];
  const size_t first = size_t(std::min<uint64_t>(sizeof h, img->file_size_));
  int rc = first >= 12 ? img->ReadRaw(h, first, 0) : ORV_OK;
  if (rc != ORV_OK) return rc;
  if (IsEncryptedImage(h, first)) {
    // The reader captures a plain pointer: the layer ends up owned by the image, and a shared
    // pointer here would form a cycle that keeps both alive forever. It must call ReadRaw, since
    // ReadBacking would come back to the layer itself.
    DiskImage* raw = img.get();
    auto read = [raw](void* buf, size_t len, uint64_t off) { return raw->ReadRaw(buf, len, off); };
    std::unique_ptr<EncryptedLayer> layer;
    if ((rc = EncryptedLayer::Open(read, img->file_size_, &layer)) != ORV_OK) return rc;
    // Tested after the layer has been opened, so damage found while opening it is reported as such
    // and not as a missing passphrase.
    if (!passphrase) return ORV_ENEEDAUTH;
    if ((rc = layer->UnlockWithPassphrase(passphrase)) != ORV_OK) return rc;
    // The size now means the deciphered length, and the header is read again through the layer. A
    // content shorter than 512 bytes skips that read and is refused by the size check below,
    // before h is looked at.
    img->file_size_ = layer->plain_length();
    img->enc_ = std::move(layer);
    if (img->file_size_ >= sizeof h && (rc = img->ReadBacking(h, sizeof h, 0)) != ORV_OK) return rc;
  }
  uint64_t file_size = img->file_size_;
  if (file_size < 512) return ORV_EFTYPE;
  if (memcmp(h, "OVIM", 4) != 0) return ORV_EFTYPE;
  // The last four bytes of the 512-byte header hold the CRC-32 of the 508 before them.
  if (media::Crc32(h, 508) != be32(h + 508) || be32(h + 4) != 1) return ORV_EILSEQ;
  img->format_.assign(reinterpret_cast<const char*>(h + 8), 4);
  if (img->format_ != "PLRW" && img->format_ != "PLIM" && img->format_ != "POLD") return ORV_EILSEQ;
  img->ordered_ = be32(h + 12) & 1;
  img->sectors_ = be64(h + 16);
  img->data_offset_ = be64(h + 24);
  img->data_length_ = be64(h + 32);
  uint64_t res_off = be64(h + 40), res_len = be64(h + 48);
  img->checksum_type_ = be32(h + 56);
  img->checksum_ = be32(h + 60);
  // The ranges are tested by subtraction so that large header values cannot wrap. With a file of
  // 10000 bytes, a data area at 4096 may hold at most 5904. The limits on res_len must stand
  // before the vector below is allocated from it.
  if (img->data_offset_ > file_size || img->data_length_ > file_size - img->data_offset_ ||
      res_off > file_size || res_len > file_size - res_off || res_len > kMaxResourcesBytes ||
      res_len == 0)
    return ORV_EILSEQ;
  // Keeps every later product of a sector number and 512 within 64 bits.
  if (img->sectors_ > (UINT64_MAX / kSectorSize)) return ORV_EILSEQ;
  std::vector<uint8_t> res(res_len);
  if ((rc = img->ReadBacking(res.data(), res_len, res_off)) != ORV_OK) return rc;
  if (media::Crc32(res.data(), res.size()) != be32(h + 64)) return ORV_EILSEQ;
  auto plist = media::pl::from_bytes(res.data(), res.size());
  YkDictionaryRef top = yk::as_dict(plist.get());
  if (!top) return ORV_EILSEQ;
  // Must be set before the loop below, because GetResource looks in resources_.
  img->resources_ = yk::retain(top);
  YkArrayRef map = yk::get_array(top, "partition-map");
  YkDictionaryRef resources = yk::get_dict(top, "resources");
  if (!map || !resources) return ORV_EILSEQ;
  YkIndex n = YkArrayGetCount(map);
  if (n > YkIndex(kMaxChunks)) return ORV_EILSEQ;
  uint64_t next = 0;
  for (YkIndex i = 0; i < n; i++) {
    YkDictionaryRef e = yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(map, i)));
    int64_t id = 0, off = 0, size = 0;
    if (!e || !media::pl::get_i64(e, "ID", &id) || !media::pl::get_i64(e, "Offset", &off) ||
        !media::pl::get_i64(e, "Size", &size) || id < 0 || id > 0xFFFF || off < 0 || size <= 0)
      return ORV_EILSEQ;
    // Extents must ascend without overlap but may leave gaps: after one that covers sectors 0 to
    // 7, the next may start at 8 or later.
    if (uint64_t(off) < next || uint64_t(off) > img->sectors_ ||
        uint64_t(size) > img->sectors_ - uint64_t(off))
      return ORV_EILSEQ;
    next = uint64_t(off) + uint64_t(size);
    std::vector<uint8_t> blkx;
    if (img->GetResource("blkx", int(id), &blkx) != ORV_OK) return ORV_EILSEQ;
    BlockTable t;
    if ((rc = ParseBlockTable(blkx.data(), blkx.size(), img->data_length_, &t)) != ORV_OK)
      return rc;
    // The partition map and the table each state the extent and the ID. They must agree, as later
    // code uses the table's values alone.
    if (t.first_sector != uint64_t(off) || t.sector_count != uint64_t(size) || t.id != uint32_t(id))
      return ORV_EILSEQ;
    t.name = yk::utf8(yk::get_string(e, "Name"));
    t.type = yk::utf8(yk::get_string(e, "Type"));
    img->tables_.push_back(std::move(t));
  }
  *out = std::move(img);
  return ORV_OK;
}

// Computes, for each raw chunk, where sector 0 would lie in the file and demands one answer
// throughout. If sector 0 is stored at byte 1024 and a chunk for sector 3 at byte 2560, both give
// 2560 - 3 * 512 = 1024, and *section_start becomes 2. *section_start is written only on success.
bool DiskImage::IsKernelCompatible(uint64_t* section_start) const {
  if (web_ || vectored_ || enc_ || format_ == "PLIM" || sectors_ == 0) return false;
  // Sector s must be held at byte base + s * 512 of the file for one base.
  uint64_t next = 0;
  bool have_base = false;
  uint64_t base = 0;
  for (const BlockTable& t : tables_) {
    if (t.first_sector != next) return false;  // sectors outside every extent read as zeros
    uint64_t at = 0;
    for (const ChunkEntry& c : t.data) {
      if (c.type != kChunkRaw || c.first != at) return false;
      const uint64_t sector = t.first_sector + c.first;
      const uint64_t stored = data_offset_ + c.offset;
      // Sector 0 would lie before the start of the file; the test also keeps the subtractions
      // below from wrapping.
      if (stored < sector * kSectorSize) return false;
      if (!have_base) {
        base = stored - sector * kSectorSize;
        have_base = true;
      } else if (stored - sector * kSectorSize != base) {
        return false;
      }
      at += c.count;
    }
    if (at != t.sector_count) return false;
    next = t.first_sector + t.sector_count;
  }
  if (next != sectors_ || !have_base || base % kSectorSize != 0) return false;
  if (section_start) *section_start = base / kSectorSize;
  return true;
}

// Matches the first sector of an extent exactly; a sector inside one gives null. The pointer leads
// into tables_, so it is valid while the image lives.
const BlockTable* DiskImage::GetBLKXStartingAt(uint64_t sector) const {
  if (format_ == "POLD") return nullptr;
  for (const auto& t : tables_)
    if (t.first_sector == sector) return &t;
  return nullptr;
}

// The first entry with the wanted ID decides: if it has no usable data, the answer is ORV_ENOENT
// even when a later entry repeats the ID. Entries without an ID are skipped.
int DiskImage::GetResource(const std::string& type, int id, std::vector<uint8_t>* data) const {
  YkDictionaryRef resources = yk::get_dict(resources_.get(), "resources");
  YkArrayRef list = yk::get_array(resources, type.c_str());
  if (!list) return ORV_ENOENT;
  for (YkIndex i = 0; i < YkArrayGetCount(list); i++) {
    YkDictionaryRef e = yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(list, i)));
    int64_t rid = -1;
    if (!e || !media::pl::get_i64(e, "ID", &rid) || rid != id) continue;
    if (!media::pl::get_bytes(e, "Data", data)) return ORV_ENOENT;
    return ORV_OK;
  }
  return ORV_ENOENT;
}

int DiskImage::ReadSectors(uint64_t sector, uint64_t count, void* buf) const {
  // With 100 sectors, a read at 90 may ask for 10 but not 11; a read of none at 100 is allowed.
  if (sector > sectors_ || count > sectors_ - sector) return ORV_ENXIO;
  uint8_t* out = static_cast<uint8_t*>(buf);
  // The zeros are the answer for gaps and for zero and ignored chunks, which the loop passes over,
  // so this must come before any copying. After an error the buffer may be partly filled.
  memset(out, 0, count * kSectorSize);
  uint64_t end = sector + count;
  // Scratch buffers kept per thread: they save an allocation on later reads and let threads read
  // at once without sharing them. An inflated chunk takes at most 8192 * 512 bytes, 4 MiB.
  thread_local std::vector<uint8_t> chunk, stored;
  for (const BlockTable& t : tables_) {
    uint64_t tend = t.first_sector + t.sector_count;
    if (tend <= sector || t.first_sector >= end) continue;
    // First chunk that ends after the wanted start.
    auto it = std::partition_point(t.data.begin(), t.data.end(), [&](const ChunkEntry& c) {
      return t.first_sector + c.first + c.count <= sector;
    });
    for (; it != t.data.end(); ++it) {
      const ChunkEntry& c = *it;
      uint64_t cs = t.first_sector + c.first, ce = cs + c.count;
      if (cs >= end) break;
      if (ce <= sector) continue;
      if (c.type == kChunkZero || c.type == kChunkIgnore) continue;
      // Cuts the chunk to the wanted range. For a read of sectors 10 to 19 and a chunk over 8 to
      // 15, from is 10 and to is 16: six sectors go to the start of the buffer, taken from 1024
      // bytes into the chunk.
      uint64_t from = std::max(cs, sector), to = std::min(ce, end);
      uint8_t* dst = out + (from - sector) * kSectorSize;
      if (c.type == kChunkRaw) {
        int rc = ReadBacking(dst, (to - from) * kSectorSize,
                             data_offset_ + c.offset + (from - cs) * kSectorSize);
        if (rc != ORV_OK) return rc;
        continue;
      }
      // A zlib stream has to be inflated from its start, so the whole chunk is read even for one
      // sector.
      stored.resize(c.length);
      int rc = ReadBacking(stored.data(), c.length, data_offset_ + c.offset);
      if (rc != ORV_OK) return rc;
      chunk.resize(c.count * kSectorSize);
      uLongf dlen = uLongf(chunk.size());
      // Both tests are needed: a stream that is too long fails in uncompress, while one that is
      // too short succeeds and shows only in dlen.
      if (uncompress(chunk.data(), &dlen, stored.data(), uLong(stored.size())) != Z_OK ||
          dlen != chunk.size())
        return ORV_EILSEQ;
      memcpy(dst, chunk.data() + (from - cs) * kSectorSize, (to - from) * kSectorSize);
    }
  }
  return ORV_OK;
}

media::MediumRef DiskImage::medium() {
  media::MediumOps ops;
  // The callbacks hold this reference, so the medium keeps the image open after the caller drops
  // its own. The image must already be owned by a shared_ptr, as the Open functions arrange.
  auto self = shared_from_this();
  ops.sector_count = sectors_;
  ops.read = [self](uint64_t s, uint64_t n, void* buf) { return self->ReadSectors(s, n, buf); };
  // A compressed chunk is read whole: a read of any of its sectors needs all its bytes.
  ops.read_unit = [self](uint64_t s, uint64_t* first, uint64_t* count) {
    for (const BlockTable& t : self->tables_) {
      if (s < t.first_sector || s - t.first_sector >= t.sector_count) continue;
      auto it = std::partition_point(t.data.begin(), t.data.end(), [&](const ChunkEntry& c) {
        return t.first_sector + c.first + c.count <= s;
      });
      // Sectors in raw, zero or ignored chunks and in gaps leave *first and *count as the caller
      // set them.
      if (it != t.data.end() && it->type == kChunkZlib && t.first_sector + it->first <= s) {
        *first = t.first_sector + it->first;
        *count = it->count;
      }
      return;
    }
  };
  media::MediumRef m;
  media::XwMediaCreate(std::move(ops), &m);
  return m;
}

// Sums the data area as stored, without inflating chunks, in pieces of 1 MiB; an enciphered image
// is summed after deciphering. Both values are reported on a match and on a mismatch, but not
// after a read error. An empty data area gives a sum of 0 and no progress call.
int DiskImage::ValidateChecksum(uint32_t* expected, uint32_t* actual,
                                const std::function<void(float)>& progress) const {
  uLong c = crc32(0L, Z_NULL, 0);
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t off = 0; off < data_length_;) {
    size_t n = size_t(std::min<uint64_t>(buf.size(), data_length_ - off));
    int rc = ReadBacking(buf.data(), n, data_offset_ + off);
    if (rc != ORV_OK) return rc;
    c = crc32(c, buf.data(), uInt(n));
    off += n;
    if (progress) progress(float(double(off) * 100.0 / double(data_length_)));
  }
  if (expected) *expected = checksum_;
  if (actual) *actual = uint32_t(c);
  return uint32_t(c) == checksum_ ? ORV_OK : kChecksumsDiffer;
}

std::string ChecksumReportString(uint32_t expected, uint32_t actual) {
  char text[96];
  // The computed value is printed first, the reverse of the parameter order. The text has 74
  // characters, so it fits the buffer.
  snprintf(text, sizeof text, "Image checksum CRC32 $%08X does not match the expected CRC32 $%08X",
           actual, expected);
  return text;
}

// Gives one run per data entry without merging neighbours. Sectors that no entry covers are not
// listed.
std::vector<DataRun> DiskImage::DataRuns() const {
  std::vector<DataRun> runs;
  for (const BlockTable& t : tables_)
    for (const ChunkEntry& c : t.data) {
      if (c.count == 0) continue;
      DataRun r;
      r.sector_start = t.first_sector + c.first;
      r.sector_count = c.count;
      r.data = c.type == kChunkRaw || c.type == kChunkZlib;
      r.compressed = c.type == kChunkZlib;
      runs.push_back(r);
    }
  return runs;
}

yk::Ref<YkDictionaryRef> DiskImage::DataRunInfoGlobal() const {
  auto list = media::pl::array();
  for (const DataRun& r : DataRuns()) {
    auto e = media::pl::dict();
    // The cast keeps the value, since OpenCommon limits sector numbers to UINT64_MAX / 512, well
    // within int64_t.
    media::pl::set_num(e.get(), "sector-start", int64_t(r.sector_start));
    media::pl::set_num(e.get(), "sector-count", int64_t(r.sector_count));
    media::pl::set(e.get(), "data", r.data ? kYkBooleanTrue : kYkBooleanFalse);
    media::pl::set(e.get(), "compressed", r.compressed ? kYkBooleanTrue : kYkBooleanFalse);
    YkArrayAppendValue(list.get(), e.get());
  }
  auto d = media::pl::dict();
  media::pl::set(d.get(), "runs", list.get());
  return yk::retain(static_cast<YkDictionaryRef>(d.get()));
}

// Runs the full open with all its checks, so a damaged image answers false; the image is closed
// again on return.
bool ProbeDiskImage(const std::string& path) {
  std::shared_ptr<DiskImage> img;
  int rc = DiskImage::Open(path, &img);
  // An enciphered image is an image whether or not a passphrase is at hand.
  return rc == ORV_OK || rc == ORV_ENEEDAUTH;
}

}  // namespace orv::diskimage
