// Disk images (format: FORMAT.md in this folder).
//
// DiskImage::Open reads and checks the header, the resources and every block table before
// anything else may use the image: a damaged header or resources (CRC-32), a table whose
// count runs past its bytes, chunks out of order, overlapping or outside the extent, chunk
// data outside the data area, or extents that overlap give ORV_EILSEQ (92) and no image.
// Nothing an image claims is allocated before it is checked against the file's size.
//
// The image's medium presents the held sectors: each read decodes the chunks it covers
// (zero and ignored chunks read as zeros; a chunk that does not inflate to its exact size
// is ORV_EILSEQ). Reads are thread-safe.
//
// Encrypted images and images behind web URLs are not supported (ORV_ENOTSUP).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/media/medium.h"
#include "platform/plist/yk_ref.h"

namespace orv::diskimage {

constexpr uint32_t kChunkZero = 0x00000000;
constexpr uint32_t kChunkRaw = 0x00000001;
constexpr uint32_t kChunkIgnore = 0x00000002;
constexpr uint32_t kChunkZlib = 0x80000005;
constexpr uint32_t kChunkComment = 0x7FFFFFFE;
constexpr uint32_t kChunkEnd = 0xFFFFFFFF;

constexpr uint64_t kMaxChunkSectors = 8192;
constexpr uint32_t kMaxChunks = 1u << 20;
constexpr uint64_t kMaxResourcesBytes = 64ull << 20;
constexpr size_t kTableHeaderBytes = 204;
constexpr size_t kChunkEntryBytes = 40;

struct ChunkEntry {
  uint32_t type = 0;
  uint32_t comment = 0;
  uint64_t first = 0;  // relative to the extent
  uint64_t count = 0;
  uint64_t offset = 0;  // in the data area (data base included)
  uint64_t length = 0;
};

struct BlockTable {
  uint32_t id = 0;
  std::string name;
  std::string type;
  uint64_t first_sector = 0;
  uint64_t sector_count = 0;
  uint32_t crc = 0;
  std::vector<ChunkEntry> chunks;  // every entry, in table order
  std::vector<ChunkEntry> data;    // the data entries (zero, raw, ignored, zlib) only
  // The table as the engine reads it: the on-disk layout in host byte order (count at byte
  // 200, entries from byte 204).
  std::vector<uint8_t> host_bytes;
};

// Parses one "blkx" resource (exposed for tests and fuzzing). data_length bounds the chunk
// offsets; ORV_OK or ORV_EILSEQ.
int ParseBlockTable(const uint8_t* data, size_t len, uint64_t data_length, BlockTable* out);
// The on-disk bytes of a table (big-endian), for writers.
std::vector<uint8_t> SerializeBlockTable(const BlockTable& t);

class DiskImage : public std::enable_shared_from_this<DiskImage> {
 public:
  static int Open(const std::string& path, std::shared_ptr<DiskImage>* out);

  const std::string& format() const { return format_; }  // "PLRW", "PLIM", "POLD"
  uint64_t sector_count() const { return sectors_; }
  bool ordered_chunks() const { return ordered_; }
  const std::vector<BlockTable>& tables() const { return tables_; }
  // The table whose extent starts at `sector` (KqPlimDiskImageGetBLKXStartingAt); none for
  // an image of the older format.
  const BlockTable* GetBLKXStartingAt(uint64_t sector) const;
  // The data of resource (type, id): ORV_OK, or ORV_ENOENT when absent.
  int GetResource(const std::string& type, int id, std::vector<uint8_t>* data) const;
  // The image's medium (read-only).
  media::MediumRef medium();

  bool has_checksum() const { return checksum_type_ != 0; }
  // Recomputes the image checksum: ORV_OK when equal, 116 (ORV_ESTALE's neighbour used by
  // the framework for "checksums differ") otherwise, or the read error.
  int ValidateChecksum(uint32_t* expected, uint32_t* actual) const;

  int ReadSectors(uint64_t sector, uint64_t count, void* buf) const;

 private:
  int fd_ = -1;
  std::string format_;
  uint64_t sectors_ = 0;
  uint64_t data_offset_ = 0, data_length_ = 0;
  uint32_t checksum_type_ = 0, checksum_ = 0;
  bool ordered_ = false;
  std::vector<BlockTable> tables_;
  yk::Ref<YkDictionaryRef> resources_;

 public:
  ~DiskImage();
};

constexpr int kChecksumsDiffer = 116;

// Probes whether `path` (a device path) is a disk image of this format.
bool ProbeDiskImage(const std::string& path);

// Writing ---------------------------------------------------------------------------------

struct MakeOptions {
  std::string format = "PLIM";  // "PLRW", "PLIM" or "POLD"
  uint64_t chunk_sectors = 2048;
  bool used_only = false;  // free space of FAT and HFS Plus volumes as ignored chunks
  bool scan = true;        // write "nsiz" scan information
  int zlib_level = 1;
};

// Makes an image of the medium `raw` into `out_path`. ORV_OK or an error.
int MakeDiskImage(media::Medium& raw, const std::string& out_path, const MakeOptions& o);

}  // namespace orv::diskimage
