// Test helper: packs spawn attributes the way the service manager does.
#pragma once

#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/trampoline/spawnattr_blob.h"

namespace orv::trampoline::testing {

class BlobBuilder {
 public:
  // The data area starts with one NUL so that no real string sits at offset 0 ("none").
  BlobBuilder() : bytes_(SpawnBlob::kFixedSize + 1, 0) {}

  BlobBuilder& u32(size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[pos + i] = uint8_t(v >> (8 * i));
    return *this;
  }
  BlobBuilder& u16(size_t pos, uint16_t v) {
    bytes_[pos] = uint8_t(v);
    bytes_[pos + 1] = uint8_t(v >> 8);
    return *this;
  }
  BlobBuilder& flag(unsigned bit) {
    uint32_t f = bytes_[145] | bytes_[146] << 8 | bytes_[147] << 16;
    f |= 1u << bit;
    bytes_[145] = uint8_t(f);
    bytes_[146] = uint8_t(f >> 8);
    bytes_[147] = uint8_t(f >> 16);
    return *this;
  }
  // Appends raw bytes to the data area; answers their offset.
  uint32_t raw(const void* p, size_t n) {
    uint32_t off = uint32_t(bytes_.size() - SpawnBlob::kFixedSize);
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return off;
  }
  uint32_t str(const std::string& s) { return raw(s.c_str(), s.size() + 1); }
  uint32_t strs(const std::vector<std::string>& v) {
    uint32_t first = uint32_t(bytes_.size() - SpawnBlob::kFixedSize);
    for (const std::string& s : v) str(s);
    return first;
  }
  BlobBuilder& field_str(size_t pos, const std::string& s) { return u32(pos, str(s)); }
  BlobBuilder& program(const std::string& p) { return field_str(SpawnBlob::kPathOff, p); }
  BlobBuilder& args(const std::vector<std::string>& v) {
    u32(SpawnBlob::kArgCount, uint32_t(v.size()));
    return u32(SpawnBlob::kArgOff, strs(v));
  }
  BlobBuilder& env(const std::vector<std::string>& v) {
    u32(SpawnBlob::kEnvCount, uint32_t(v.size()));
    return u32(SpawnBlob::kEnvOff, strs(v));
  }
  BlobBuilder& rlimit(uint16_t res, uint64_t soft, uint64_t hard) {
    uint8_t rec[20] = {};
    for (int i = 0; i < 8; ++i) rec[i] = uint8_t(soft >> (8 * i));
    for (int i = 0; i < 8; ++i) rec[8 + i] = uint8_t(hard >> (8 * i));
    rec[16] = uint8_t(res);
    rec[17] = uint8_t(res >> 8);
    rec[18] = rec[19] = 1;
    u32(SpawnBlob::kRlimitCount, 1);
    return u32(SpawnBlob::kRlimitOff, raw(rec, sizeof rec));
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  SpawnBlob blob() const {
    SpawnBlob b;
    b.assign(bytes_.data(), bytes_.size());
    return b;
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace orv::trampoline::testing
