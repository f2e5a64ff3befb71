/*
 * Reads fields, strings and arrays out of a packed blob without copying the blob itself. assign
 * establishes that the fixed part is complete, which lets the field readers index it unchecked.
 * Offsets and counts read that way are untested numbers until string_at, strings_at or
 * array_inside has compared them with the data area. The two C functions do the string work on a
 * plain pointer and length, and string_at relies on the first.
 */
#include "services/trampoline/spawnattr_blob.h"

#include <cstring>

#include "platform/base/bytes.h"

namespace orv::trampoline {

// The size check also keeps data_length() from wrapping below zero. A refused call leaves the
// earlier bytes in place.
bool SpawnBlob::assign(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size < kFixedSize) return false;
  bytes_ = bytes;
  size_ = size;
  return true;
}

uint16_t SpawnBlob::u16(Field f) const { return uint16_t(bytes_[f] | bytes_[f + 1] << 8); }
uint32_t SpawnBlob::u32(Field f) const { return orv::rd32(bytes_ + f); }
// Put together from three bytes because the word occupies 145 to 147, the end of the fixed part; a
// 32-bit read would touch byte 148.
uint32_t SpawnBlob::flags() const {
  return uint32_t(bytes_[kFlags]) | uint32_t(bytes_[kFlags + 1]) << 8 |
         uint32_t(bytes_[kFlags + 2]) << 16;
}

const char* SpawnBlob::string_at(uint32_t offset) const {
  return _relq_spawnattr_unpack_string(bytes_, data_length(), offset);
}

bool SpawnBlob::strings_at(uint32_t offset, uint32_t count, std::vector<std::string>* out) const {
  // Every string takes at least its terminator, so a count above the data length cannot
  // be satisfied: refused before anything is reserved.
  if (count > data_length()) return false;
  std::vector<std::string> v;
  v.reserve(count);
  // 64 bits wide, so adding string lengths cannot wrap round to a small offset. With a count of 0
  // the offset is not looked at and the result is an empty list.
  uint64_t at = offset;
  for (uint32_t i = 0; i < count; ++i) {
    if (at >= data_length()) return false;
    const char* s = string_at(uint32_t(at));
    if (s == nullptr) return false;
    size_t n = std::strlen(s);
    v.emplace_back(s, n);
    at += n + 1;
  }
  *out = std::move(v);
  return true;
}

bool SpawnBlob::array_inside(uint32_t offset, uint32_t count, size_t elem_size) const {
  size_t len = data_length();
  if (offset > len) return false;
  // Divides instead of multiplying: 0x0CCCCCCD records of 20 bytes would come to 4 in 32 bits and
  // seem to fit.
  if (elem_size != 0 && count > (len - offset) / elem_size) return false;
  return true;
}

bool SpawnBlob::rlimits(std::vector<Rlimit>* out) const {
  uint32_t count = u32(kRlimitCount), offset = u32(kRlimitOff);
  // Must precede the vector below, whose size comes straight from the blob.
  if (!array_inside(offset, count, kRlimitSize)) return false;
  std::vector<Rlimit> v(count);
  const uint8_t* p = bytes_ + kFixedSize + offset;
  for (uint32_t i = 0; i < count; ++i, p += kRlimitSize) {
    v[i].soft = orv::rd64(p);
    v[i].hard = orv::rd64(p + 8);
    v[i].resource = uint16_t(p[16] | p[17] << 8);
    v[i].set_hard = p[18] != 0;
    v[i].set_soft = p[19] != 0;
  }
  *out = std::move(v);
  return true;
}

bool SpawnBlob::words(uint32_t offset, uint32_t count, std::vector<uint32_t>* out) const {
  if (!array_inside(offset, count, 4)) return false;
  std::vector<uint32_t> v(count);
  for (uint32_t i = 0; i < count; ++i) v[i] = orv::rd32(bytes_ + kFixedSize + offset + 4 * i);
  *out = std::move(v);
  return true;
}

}  // namespace orv::trampoline

// data_len counts the data area alone, without the 148 fixed bytes. The terminator is searched for
// within that length, so callers may use strlen on the result.
extern "C" const char* _relq_spawnattr_unpack_string(const void* blob, size_t data_len,
                                                     uint32_t offset) {
  if (blob == nullptr || offset >= data_len) return nullptr;
  const char* data = static_cast<const char*>(blob) + orv::trampoline::SpawnBlob::kFixedSize;
  if (std::memchr(data + offset, '\0', data_len - offset) == nullptr) return nullptr;
  return data + offset;
}

// The stored pointers lead into the blob and last only as long as it does. On failure, entries of
// out before the bad string have already been written. A count of 0 answers NULL as well.
extern "C" const char* _relq_spawnattr_unpack_strings(const void* blob, size_t data_len,
                                                      uint32_t offset, const char** out,
                                                      size_t count) {
  if (blob == nullptr || offset > data_len || (count != 0 && out == nullptr)) return nullptr;
  size_t at = offset;
  for (size_t i = 0; i < count; ++i) {
    if (at >= data_len) return nullptr;
    const char* s = _relq_spawnattr_unpack_string(blob, data_len, uint32_t(at));
    if (s == nullptr) return nullptr;
    out[i] = s;
    at += std::strlen(s) + 1;
  }
  return count != 0 ? out[0] : nullptr;
}
