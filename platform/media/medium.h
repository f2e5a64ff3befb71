// Media: a disk, a partition, a file or anything else addressed in 512-byte sectors.
//
// A medium is created over a host path (a device node or a file, resolved inside the
// simulated device directory), over an open file descriptor, over a sector sub-range of
// another medium, or over a caller's state record and a vector of operations. Starts and
// counts are 64-bit sector numbers; every read and write is checked against the medium's
// sector count before it reaches the backing store, so a caller can never address past
// the end. Media are shared (std::shared_ptr): a sub-range keeps its parent alive.
//
// Results are ORV_E* codes (platform/base/errors.h): ORV_OK, ORV_ENXIO for a range past
// the end, ORV_EROFS for a write to a read-only medium, ORV_EINVAL for bad arguments, and
// the translated errno of a failed system call. Reads and writes are thread-safe (pread
// and pwrite); properties are fixed at creation except those a medium documents.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv::media {

constexpr uint32_t kSectorSize = 512;
// Largest transfer the media report in their geometry ("Maximum Transfer Sector Count").
constexpr uint64_t kMaxTransferSectors = 2048;

struct SectorRun {
  uint64_t first = 0, count = 0;
};

class Medium {
 public:
  virtual ~Medium() = default;
  virtual int read(uint64_t sector, uint64_t count, void* buf) = 0;
  virtual int write(uint64_t sector, uint64_t count, const void* buf) = 0;
  virtual uint64_t sector_count() const = 0;
  virtual bool writable() const = 0;
  // Start of this medium within its outermost parent ("Subrange Offset"), in sectors.
  virtual uint64_t subrange_offset() const { return 0; }
  // Makes written data durable.
  virtual int flush() { return 0; }
  // The run of sectors around `sector` that this medium can only read as a whole (a
  // compressed chunk of an image, say): a read touching any of it fails for all of it.
  // Readers that narrow a failed read down to what is missing never cut inside it.
  virtual void read_unit(uint64_t sector, uint64_t* first, uint64_t* count) const {
    *first = sector;
    *count = 1;
  }
  // Reads what is there of [sector, sector + count): ORV_OK with the runs whose data is not
  // there yet (reads answering ORV_EAGAIN) listed in order in *missing (left as they were
  // in buf), or another read error. The default narrows a failed read by halving it at
  // read-unit boundaries; a medium that knows its holes answers them directly.
  virtual int read_available(uint64_t sector, uint64_t count, void* buf,
                             std::vector<SectorRun>* missing);
};
using MediumRef = std::shared_ptr<Medium>;

// Options of XwMediaCreateWithPath: "Writable" and "Shared Writer".
struct OpenOptions {
  bool writable = false;
  bool shared_writer = false;
};

// Opens `path` (a device path, resolved with orv::path()) as a medium. A block device's size
// comes from the kernel, a regular file's from its length (a partial last sector is not
// part of the medium). ORV_OK and *out set, or the open's error.
int XwMediaCreateWithPath(const std::string& path, const OpenOptions& options, MediumRef* out);

// A medium over an open descriptor. With `own` the descriptor is closed with the medium.
// ORV_EINVAL for a descriptor whose size cannot be read.
int XwMediaCreateWithFileDescriptor(int fd, bool writable, bool own, MediumRef* out);

// Sectors [offset, offset + count) of `parent`. ORV_ENXIO when the range leaves the parent.
int XwMediaCreateWithSubRange(const MediumRef& parent, uint64_t offset, uint64_t count,
                              MediumRef* out);

// A medium made of a caller's operations (the callback vector): read and write may be empty
// (a missing write makes the medium read-only); dispose runs once when the medium goes away.
struct MediumOps {
  std::function<int(uint64_t sector, uint64_t count, void* buf)> read;
  std::function<int(uint64_t sector, uint64_t count, const void* buf)> write;
  std::function<void()> dispose;
  // Optional: makes written data durable (Medium::flush); nothing to do when empty.
  std::function<int()> flush;
  // Optional: the read unit around a sector (Medium::read_unit); one sector when empty.
  std::function<void(uint64_t sector, uint64_t* first, uint64_t* count)> read_unit;
  uint64_t sector_count = 0;
};
int XwMediaCreate(MediumOps ops, MediumRef* out);

// Sector-granular helpers that also accept counts of 0.
int XwMediaReadSectors(Medium& m, uint64_t sector, uint64_t count, void* buf);
int XwMediaWriteSectors(Medium& m, uint64_t sector, uint64_t count, const void* buf);

}  // namespace orv::media
