/*
 * Gives one sector-addressed interface over a file descriptor, a window into another medium, or a
 * set of callbacks. Reads and writes are checked against the medium's own sector count before they
 * go further. A window keeps its parent alive, shifts sector numbers on the way down and shifts
 * reported runs back on the way up. When a read answers ORV_EAGAIN, read_available splits the
 * range along the units that read_unit reports, filling what can be read and listing the rest as
 * missing.
 */
#include "platform/media/medium.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace orv::media {
namespace {

// Subtracts instead of adding because sector + count could wrap: 10 plus 2^64 - 5 would come out
// as 5 and pass. An empty range at the very end is accepted.
bool range_ok(uint64_t sector, uint64_t count, uint64_t total) {
  return sector <= total && count <= total - sector;
}

// Halving ends after at most kMaxNarrowDepth levels; a range inside one unit is missing as
// a whole.
constexpr int kMaxNarrowDepth = 64;

// Reads what it can of n sectors from s and appends the rest to `missing`. A readable range ends
// the recursion, as does an error other than ORV_EAGAIN, which is passed up; otherwise the range
// is cut in two and each part tried. The buffer holds nothing to rely on for the sectors listed as
// missing.
int Narrow(Medium& m, uint64_t s, uint64_t n, uint8_t* buf, bool known_missing, int depth,
           std::vector<SectorRun>* missing) {
  // The first call comes from read_available, which has just seen this range fail, so the same
  // read is not repeated.
  if (!known_missing) {
    int rc = m.read(s, n, buf);
    if (rc != ORV_EAGAIN) return rc;
  }
  uint64_t first = 0, count = 1;
  m.read_unit(s + n / 2, &first, &count);
  // Cuts at an edge of the unit around the middle sector: its start if that lies after s,
  // otherwise its end. With units of 8, the range 4 to 9 has its middle in unit 0 to 7, which
  // starts before s, so the cut is at 8.
  uint64_t cut = first > s ? first : first + count;
  // No edge falls inside the range, so it lies in one unit and splitting further cannot help. The
  // depth limit ends the recursion even if read_unit gives unhelpful answers.
  if (n <= 1 || cut <= s || cut >= s + n || depth >= kMaxNarrowDepth) {
    // The left part is handled before the right one, so runs arrive in order and comparing with
    // the last one is enough to join neighbours.
    if (!missing->empty() && missing->back().first + missing->back().count == s)
      missing->back().count += n;
    else
      missing->push_back({s, n});
    return ORV_OK;
  }
  int rc = Narrow(m, s, cut - s, buf, false, depth + 1, missing);
  if (rc != ORV_OK) return rc;
  return Narrow(m, cut, s + n - cut, buf + (cut - s) * kSectorSize, false, depth + 1, missing);
}

// Serves files and block devices through pread and pwrite, which take an explicit offset, so the
// descriptor's shared file position is neither used nor moved. The descriptor is closed on
// destruction only if `own` was set.
class FdMedium : public Medium {
 public:
  FdMedium(int fd, bool writable, bool own, uint64_t sectors)
      : fd_(fd), writable_(writable), own_(own), sectors_(sectors) {}
  ~FdMedium() override {
    if (own_) close(fd_);
  }
  int read(uint64_t sector, uint64_t count, void* buf) override {
    if (!range_ok(sector, count, sectors_)) return ORV_ENXIO;
    uint8_t* p = static_cast<uint8_t*>(buf);
    uint64_t left = count * kSectorSize;
    off_t off = static_cast<off_t>(sector * kSectorSize);
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (left > 0) {
      ssize_t n = pread(fd_, p, left, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return orv_errno();
      }
      if (n == 0) return ORV_EIO;  // the backing store shrank under us
      p += n;
      off += n;
      left -= static_cast<uint64_t>(n);
    }
    return ORV_OK;
  }
  int write(uint64_t sector, uint64_t count, const void* buf) override {
    if (!writable_) return ORV_EROFS;
    if (!range_ok(sector, count, sectors_)) return ORV_ENXIO;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint64_t left = count * kSectorSize;
    off_t off = static_cast<off_t>(sector * kSectorSize);
    while (left > 0) {
      ssize_t n = pwrite(fd_, p, left, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return orv_errno();
      }
      // Treated as an error, as going round again without progress could loop forever.
      if (n == 0) return ORV_EIO;
      p += n;
      off += n;
      left -= static_cast<uint64_t>(n);
    }
    return ORV_OK;
  }
  uint64_t sector_count() const override { return sectors_; }
  bool writable() const override { return writable_; }
  int flush() override { return fsync(fd_) == 0 ? ORV_OK : orv_errno(); }

 private:
  int fd_;
  bool writable_;
  bool own_;
  uint64_t sectors_;
};

class SubRangeMedium : public Medium {
 public:
  SubRangeMedium(MediumRef parent, uint64_t offset, uint64_t count)
      : parent_(std::move(parent)), offset_(offset), count_(count) {}
  int read(uint64_t sector, uint64_t count, void* buf) override {
    if (!range_ok(sector, count, count_)) return ORV_ENXIO;
    return parent_->read(offset_ + sector, count, buf);
  }
  int write(uint64_t sector, uint64_t count, const void* buf) override {
    if (!range_ok(sector, count, count_)) return ORV_ENXIO;
    return parent_->write(offset_ + sector, count, buf);
  }
  uint64_t sector_count() const override { return count_; }
  bool writable() const override { return parent_->writable(); }
  // Offsets add up through nested ranges: one at 100 inside another at 2048 reports 2148.
  uint64_t subrange_offset() const override { return parent_->subrange_offset() + offset_; }
  int flush() override { return parent_->flush(); }
  int read_available(uint64_t sector, uint64_t count, void* buf,
                     std::vector<SectorRun>* missing) override {
    if (!range_ok(sector, count, count_)) return ORV_ENXIO;
    size_t before = missing->size();
    int rc = parent_->read_available(offset_ + sector, count, buf, missing);
    // The parent reports runs in its own sector numbers. With offset_ 2048, a run starting at 2056
    // becomes 8 here. Entries present before the call are not shifted again.
    for (size_t i = before; i < missing->size(); i++) (*missing)[i].first -= offset_;
    return rc;
  }
  void read_unit(uint64_t sector, uint64_t* first, uint64_t* count) const override {
    uint64_t f = 0, n = 1;
    parent_->read_unit(offset_ + sector, &f, &n);
    // Clipped to this range.
    uint64_t lo = std::max(f, offset_), hi = std::min(f + n, offset_ + count_);
    // A unit that does not contain the sector asked for is replaced by that single sector, so
    // callers get a non-empty unit around it. For clipping, take offset_ 100 and a parent unit of
    // 96 to 103: sector 0 then gets first 0 and count 4.
    if (lo > offset_ + sector || hi <= offset_ + sector) {
      lo = offset_ + sector;
      hi = lo + 1;
    }
    *first = lo - offset_;
    *count = hi - lo;
  }

 private:
  MediumRef parent_;
  uint64_t offset_;
  uint64_t count_;
};

// Forwards to callbacks, of which XwMediaCreate requires just `read`. Without `write` the medium
// is read-only, without `flush` flushing succeeds at once, and `dispose` runs when the last
// reference goes.
class OpsMedium : public Medium {
 public:
  explicit OpsMedium(MediumOps ops) : ops_(std::move(ops)) {}
  ~OpsMedium() override {
    if (ops_.dispose) ops_.dispose();
  }
  int read(uint64_t sector, uint64_t count, void* buf) override {
    if (!range_ok(sector, count, ops_.sector_count)) return ORV_ENXIO;
    if (!ops_.read) return ORV_ENOTSUP;
    return ops_.read(sector, count, buf);
  }
  int write(uint64_t sector, uint64_t count, const void* buf) override {
    if (!ops_.write) return ORV_EROFS;
    if (!range_ok(sector, count, ops_.sector_count)) return ORV_ENXIO;
    return ops_.write(sector, count, buf);
  }
  uint64_t sector_count() const override { return ops_.sector_count; }
  bool writable() const override { return static_cast<bool>(ops_.write); }
  int flush() override { return ops_.flush ? ops_.flush() : ORV_OK; }
  void read_unit(uint64_t sector, uint64_t* first, uint64_t* count) const override {
    *first = sector;
    *count = 1;
    // The single-sector answer is set beforehand, so it stands when there is no callback.
    if (ops_.read_unit) ops_.read_unit(sector, first, count);
  }

 private:
  MediumOps ops_;
};

// For a block device st_size does not give the capacity, so the kernel is asked by ioctl. Anything
// else but a regular file, such as a pipe, is refused, since it has no fixed size to address.
int size_of_fd(int fd, uint64_t* bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) return orv_errno();
  if (S_ISBLK(st.st_mode)) {
    uint64_t b = 0;
    if (ioctl(fd, BLKGETSIZE64, &b) != 0) return orv_errno();
    *bytes = b;
    return ORV_OK;
  }
  if (S_ISREG(st.st_mode)) {
    *bytes = static_cast<uint64_t>(st.st_size);
    return ORV_OK;
  }
  return ORV_EINVAL;
}

}  // namespace

// *out is cleared first, so it is empty after a failure to open.
int XwMediaCreateWithPath(const std::string& path, const OpenOptions& options, MediumRef* out) {
  if (!out) return ORV_EINVAL;
  out->reset();
  std::string host = orv::path(path);
  if (host.empty()) return ORV_ENAMETOOLONG;
  int fd = open(host.c_str(), (options.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  int rc = XwMediaCreateWithFileDescriptor(fd, options.writable, true, out);
  // No medium took over the descriptor on failure, so it is closed here.
  if (rc != ORV_OK) close(fd);
  return rc;
}

// Ownership passes only on success; after an error the caller still has to close fd, even with
// `own` set. Bytes beyond the last whole sector cannot be reached: a 1000-byte file has one
// sector.
int XwMediaCreateWithFileDescriptor(int fd, bool writable, bool own, MediumRef* out) {
  if (!out || fd < 0) return ORV_EINVAL;
  uint64_t bytes = 0;
  int rc = size_of_fd(fd, &bytes);
  if (rc != ORV_OK) return rc;
  *out = std::make_shared<FdMedium>(fd, writable, own, bytes / kSectorSize);
  return ORV_OK;
}

int XwMediaCreateWithSubRange(const MediumRef& parent, uint64_t offset, uint64_t count,
                              MediumRef* out) {
  if (!out || !parent) return ORV_EINVAL;
  if (!range_ok(offset, count, parent->sector_count())) return ORV_ENXIO;
  *out = std::make_shared<SubRangeMedium>(parent, offset, count);
  return ORV_OK;
}

// A refused call does not run `dispose`, since that happens in the destructor of a medium that was
// not created.
int XwMediaCreate(MediumOps ops, MediumRef* out) {
  if (!out || !ops.read) return ORV_EINVAL;
  *out = std::make_shared<OpsMedium>(std::move(ops));
  return ORV_OK;
}

// Empty requests are answered here without reaching the medium. The position must still be valid,
// and the end of the medium counts as such.
int XwMediaReadSectors(Medium& m, uint64_t sector, uint64_t count, void* buf) {
  if (count == 0) return sector <= m.sector_count() ? ORV_OK : ORV_ENXIO;
  return m.read(sector, count, buf);
}

int XwMediaWriteSectors(Medium& m, uint64_t sector, uint64_t count, const void* buf) {
  if (count == 0) return sector <= m.sector_count() ? ORV_OK : ORV_ENXIO;
  return m.write(sector, count, buf);
}

// Tries the whole range first, so a fully available one costs a single read and leaves `missing`
// untouched. Only ORV_EAGAIN leads to narrowing; then ORV_OK may come with new runs in `missing`,
// which the caller has to check.
int Medium::read_available(uint64_t sector, uint64_t count, void* buf,
                           std::vector<SectorRun>* missing) {
  int rc = read(sector, count, buf);
  if (rc != ORV_EAGAIN) return rc;
  return Narrow(*this, sector, count, static_cast<uint8_t*>(buf), true, 0, missing);
}

}  // namespace orv::media
