#include "imaging/restore/wrapped_media.h"

#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace orv::blockcast {
namespace {

using media::kSectorSize;

void Scramble(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) p[i] ^= kScrambleByte;
}

class RoundingFileMedium : public media::Medium {
 public:
  RoundingFileMedium(media::MediumRef file, uint64_t file_size, uint64_t rounded)
      : file_(std::move(file)), f_(file_size), r_(rounded) {}
  int read(uint64_t sector, uint64_t count, void* buf) override {
    uint64_t rs = r_ / kSectorSize, fs = f_ / kSectorSize;
    if (sector > rs || count > rs - sector) return ORV_EINVAL;
    uint8_t* out = static_cast<uint8_t*>(buf);
    if (sector + count <= fs) return file_->read(sector, count, buf);
    memset(out, 0, count * kSectorSize);
    if (sector < fs) {
      int rc = file_->read(sector, fs - sector, out);
      if (rc != ORV_OK) return rc;
    }
    uint64_t partial = f_ % kSectorSize;
    if (partial && sector <= fs) {
      // The file's last partial sector: read through the byte-level medium view.
      std::vector<uint8_t> last(kSectorSize, 0);
      int rc = tail_ ? tail_(last.data(), partial) : ORV_OK;
      if (rc != ORV_OK) return rc;
      memcpy(out + (fs - sector) * kSectorSize, last.data(), kSectorSize);
    }
    return ORV_OK;
  }
  int write(uint64_t sector, uint64_t count, const void* buf) override {
    uint64_t fs = f_ / kSectorSize;
    if (sector > fs || count > fs - sector) return ORV_EINVAL;
    return file_->write(sector, count, buf);
  }
  uint64_t sector_count() const override { return r_ / kSectorSize; }
  bool writable() const override { return file_->writable(); }
  std::function<int(uint8_t*, uint64_t)> tail_;

 private:
  uint32_t tag_ = kRoundingTag;
  media::MediumRef file_;
  uint64_t f_, r_;
};

}  // namespace

int ScrambleMedium::read(uint64_t sector, uint64_t count, void* buf) {
  if (tag_ != kScrambleTag) return ORV_EINVAL;
  int rc = device_->read(sector, count, buf);
  if (rc != ORV_OK) return rc;
  uint8_t* p = static_cast<uint8_t*>(buf);
  if (active_ && sector < uint64_t(sectors_))
    Scramble(p, std::min<uint64_t>(count, uint64_t(sectors_) - sector) * kSectorSize);
  if (read_zeroes_ && sector <= 1)
    memset(p, 0, std::min<uint64_t>(count, 2 - sector) * kSectorSize);
  return ORV_OK;
}

int ScrambleMedium::write(uint64_t sector, uint64_t count, const void* buf) {
  if (tag_ != kScrambleTag) return ORV_EINVAL;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  if (active_ && sector < uint64_t(sectors_) && count > 0) {
    uint64_t n = std::min<uint64_t>(count, uint64_t(sectors_) - sector);
    std::vector<uint8_t> tmp(p, p + n * kSectorSize);
    Scramble(tmp.data(), tmp.size());
    int rc = device_->write(sector, n, tmp.data());
    if (rc != ORV_OK) return rc;
    sector += n;
    count -= n;
    p += n * kSectorSize;
  }
  return count ? device_->write(sector, count, p) : ORV_OK;
}

int ScrambleMediaCreate(media::MediumRef device, std::shared_ptr<ScrambleMedium>* out) {
  if (!device || !out) return ORV_EINVAL;
  *out = std::make_shared<ScrambleMedium>(std::move(device));
  return ORV_OK;
}

int RoundingFileMediaCreate(const std::string& path, uint32_t unit, media::MediumRef* out) {
  if (path.empty() || !out) return ORV_EINVAL;
  if (unit == 0) unit = 512;
  struct stat st;
  std::string host = orv::path(path);
  if (stat(host.c_str(), &st) != 0) return orv_errno();
  uint64_t f = uint64_t(st.st_size);
  uint64_t r = (f + unit - 1) / unit * unit;
  r = (r + kSectorSize - 1) / kSectorSize * kSectorSize;
  media::MediumRef file;
  int rc = media::XwMediaCreateWithPath(path, media::OpenOptions{}, &file);
  if (rc != ORV_OK) return rc;
  auto m = std::make_shared<RoundingFileMedium>(file, f, r);
  uint64_t last = f / kSectorSize * kSectorSize;
  m->tail_ = [host, last](uint8_t* b, uint64_t n) {
    FILE* fp = fopen(host.c_str(), "rb");
    if (!fp) return int(orv_errno());
    int rc2 = (fseeko(fp, off_t(last), SEEK_SET) == 0 && fread(b, 1, n, fp) == n) ? 0 : ORV_EIO;
    fclose(fp);
    return rc2;
  };
  *out = m;
  return ORV_OK;
}

}  // namespace orv::blockcast
