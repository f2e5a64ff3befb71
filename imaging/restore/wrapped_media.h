// Media of blockcast's own that wrap a device.
//
// The scrambling medium stores, while active, its first N sectors with every byte combined
// with kScrambleByte, so that a half-written target is not recognised as a volume; reads
// return the plain data again, and with "Read 1KB Zeroes" reads of sectors 0 and 1 return
// zeroes. The copy engine turns it on with 32 sectors before a copy and, after a successful
// one, reads those sectors back plain, turns it off and writes them again.
//
// The rounding file medium presents a file as a device whose size is the file size rounded
// up to a unit (default 512 bytes); the tail reads as zeroes and cannot be written (22).
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>

#include "platform/media/medium.h"

namespace orv::blockcast {

constexpr uint32_t kScrambleTag = 0x53634476;  // "ScDv"
constexpr uint32_t kRoundingTag = 0x5264466C;  // "RdFl"
constexpr uint8_t kScrambleByte = 0xA5;

class ScrambleMedium : public media::Medium {
 public:
  explicit ScrambleMedium(media::MediumRef device) : device_(std::move(device)) {}
  int read(uint64_t sector, uint64_t count, void* buf) override;
  int write(uint64_t sector, uint64_t count, const void* buf) override;
  uint64_t sector_count() const override { return device_->sector_count(); }
  bool writable() const override { return device_->writable(); }
  uint64_t subrange_offset() const override { return device_->subrange_offset(); }
  int flush() override { return device_->flush(); }

  // "Scramble Active", "Scramble Sectors", "Read 1KB Zeroes".
  void set_active(bool on) { active_ = on; }
  bool active() const { return active_; }
  void set_scramble_sectors(int32_t n) { sectors_ = n < 0 ? 0 : n; }
  int32_t scramble_sectors() const { return sectors_; }
  void set_read_zeroes(bool on) { read_zeroes_ = on; }

 private:
  uint32_t tag_ = kScrambleTag;
  media::MediumRef device_;
  int32_t sectors_ = 0;
  bool active_ = false;
  bool read_zeroes_ = false;
};

// 0, 22 (no device) or the device's error.
int ScrambleMediaCreate(media::MediumRef device, std::shared_ptr<ScrambleMedium>* out);
// 0, 22 (no path), the stat error, or the open's error.
int RoundingFileMediaCreate(const std::string& path, uint32_t rounding_unit, media::MediumRef* out);

}  // namespace orv::blockcast
