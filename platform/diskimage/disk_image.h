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
// An enciphered image (encrypted.h) opens with its passphrase: the image inside it is read
// and checked as above, deciphered on every read. Without a passphrase it is ORV_ENEEDAUTH,
// with a wrong one ORV_EAUTH, damaged or truncated ORV_EILSEQ.
//
// An image behind an "http://" or "https://" URL is read through the web backing store
// (web_store.h): the same checks, every byte fetched by range. A failure of the store (at the
// open or on any later read) keeps the store's sentence for the caller to show
// (OpenOptions::error, backing_error()). URLs of any other scheme are ORV_ENOTSUP.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/diskimage/web_store.h"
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

// A vectored backing store: the image file's bytes come from callbacks of the caller
// instead of a file. The block is handed over as the option
// "VectoredBackingStoreCallbackData", a data object holding the block's address (a full
// pointer). Callbacks run on any thread that reads the image and must be thread-safe.
struct VectoredBackingStoreCallbacks {
  uint32_t version = 0;
  void* refcon = nullptr;
  int (*open_check)(void* refcon, uint32_t flags) = nullptr;  // flags 0 or 1: read-only
  int (*open)(void* refcon, const char* url) = nullptr;
  int (*read)(void* refcon, uint64_t offset, size_t length, size_t* count, void* buffer) = nullptr;
  int (*write)(void* refcon, uint64_t offset, size_t length, size_t* count,
               const void* buffer) = nullptr;
  int (*nop)(void* refcon) = nullptr;
  int (*close)(void* refcon) = nullptr;
  int (*length)(void* refcon, const char* url, uint64_t* out) = nullptr;
};

// The option's data for a block (its address).
yk::Ref<YkDataRef> VectoredCallbackData(const VectoredBackingStoreCallbacks* cb);
// The block named by an options dictionary; none when absent or not a pointer's size.
const VectoredBackingStoreCallbacks* VectoredCallbacksFromOptions(YkDictionaryRef options);

// One run of the image's sectors as "data-run-info-global" lists it: data runs (raw or
// compressed) and runs without stored data (zero or ignored).
struct DataRun {
  uint64_t sector_start = 0, sector_count = 0;
  bool data = false, compressed = false;
};

class EncryptedLayer;

struct OpenOptions {
  const char* passphrase = nullptr;  // opens an enciphered image
  WebOptions web;                    // for an image behind a web URL
  std::string* error = nullptr;      // receives the web store's sentence when it fails
};

class DiskImage : public std::enable_shared_from_this<DiskImage> {
 public:
  // `passphrase` (or none) opens an enciphered image.
  static int Open(const std::string& path, std::shared_ptr<DiskImage>* out,
                  const char* passphrase = nullptr);
  static int Open(const std::string& path, const OpenOptions& options,
                  std::shared_ptr<DiskImage>* out);
  // Opens "vectored://host/name" through the callback block of `options`
  // ("VectoredBackingStoreCallbackData"; "writeable" true is refused by the block's open
  // check; "passphrase", a string, opens an enciphered image). Without a block, or for
  // another URL form, ORV_EINVAL.
  static int OpenURL(const std::string& url, YkDictionaryRef options,
                     std::shared_ptr<DiskImage>* out);

  const std::string& format() const { return format_; }  // "PLRW", "PLIM", "POLD"
  uint64_t sector_count() const { return sectors_; }
  bool ordered_chunks() const { return ordered_; }
  bool encrypted() const { return enc_ != nullptr; }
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
  // `progress`, when given, hears the share done (0 to 100) after each piece that is read.
  int ValidateChecksum(uint32_t* expected, uint32_t* actual,
                       const std::function<void(float percent)>& progress = nullptr) const;

  int ReadSectors(uint64_t sector, uint64_t count, void* buf) const;

  // The runs of the image's sectors in order, and the same as the property
  // "data-run-info-global": {"runs": [{"sector-start", "sector-count", "data", "compressed"}]}.
  std::vector<DataRun> DataRuns() const;
  yk::Ref<YkDictionaryRef> DataRunInfoGlobal() const;
  // Size of the image file in bytes (of the deciphered image for an enciphered one).
  uint64_t file_size() const { return file_size_; }
  // Whether the disk-image controller (devices/diskimage) attaches this image in place, as it
  // attaches raw image files and sections of them: the image is a file (not behind a web
  // URL), not enciphered, and its held sectors are stored raw, in sector order, one after
  // the other, starting at a multiple of 512 bytes: every extent's chunks are raw and
  // together the extents cover every sector (no zero or ignored chunk, nothing compressed).
  // *section_start, when given, receives the file offset in sectors where sector 0 is held.
  bool IsKernelCompatible(uint64_t* section_start = nullptr) const;
  // The web store's sentence for its first failed read ("" for a file or when none failed).
  std::string backing_error() const;
  // The web store behind the image (none for a file), for tests.
  const WebBackingStore* web_store() const { return web_.get(); }

 private:
  static int OpenCommon(std::shared_ptr<DiskImage> img, const char* passphrase,
                        std::shared_ptr<DiskImage>* out);
  // The image's bytes: deciphered when the file is enciphered.
  int ReadBacking(void* buf, size_t len, uint64_t off) const;
  // The file's own bytes.
  int ReadRaw(void* buf, size_t len, uint64_t off) const;
  int fd_ = -1;
  std::unique_ptr<EncryptedLayer> enc_;
  const VectoredBackingStoreCallbacks* vectored_ = nullptr;
  std::unique_ptr<WebBackingStore> web_;
  uint64_t file_size_ = 0;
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
// The framework's report of a checksum mismatch, from the stored and the computed values.
std::string ChecksumReportString(uint32_t expected, uint32_t actual);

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
