// Writing kcdata buffers: items of {uint32 type, uint32 size, uint64 flags, payload}, each
// payload padded to 16 bytes (the padding count in the low four bits of the flags; arrays
// carry it in their type, 0x20 + padding, and their element type and count in the flags).
// Header only.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace orv::kcdata {

class Writer {
 public:
  explicit Writer(size_t limit) : limit_(limit) {}
  // False once the limit would be passed; nothing more is written after that.
  bool ok() const { return ok_; }
  std::vector<uint8_t>& bytes() { return b_; }

  void item(uint32_t type, uint64_t flags, const void* payload, size_t len) {
    size_t pad = (16 - len % 16) % 16;
    if (!reserve(16 + len + pad)) return;
    put32(type);
    put32(static_cast<uint32_t>(len + pad));
    put64((flags & ~0xFull) | pad);
    append(payload, len);
    b_.insert(b_.end(), pad, 0);
  }
  void array(uint32_t elem_type, uint32_t count, const void* payload, size_t elem_size) {
    size_t len = count * elem_size;
    size_t pad = (16 - len % 16) % 16;
    if (!reserve(16 + len + pad)) return;
    put32(pad ? 0x20 + static_cast<uint32_t>(pad) : 0x11);
    put32(static_cast<uint32_t>(len + pad));
    put64((static_cast<uint64_t>(elem_type) << 32) | count);
    append(payload, len);
    b_.insert(b_.end(), pad, 0);
  }
  void begin_container(uint32_t container_type, uint64_t id) {
    item(0x13, 0, &container_type, 4);
    // The id lives in the flags; the padding count of the type word is 12.
    if (ok_) {
      uint64_t f = id;
      memcpy(&b_[b_.size() - 16 - 8], &f, 8);
    }
  }
  void end_container(uint64_t id) {
    if (!reserve(16)) return;
    put32(0x14);
    put32(0);
    put64(id);
  }
  void u32(uint32_t type, uint32_t v) { item(type, 0, &v, 4); }
  void u64(uint32_t type, uint64_t v) { item(type, 0, &v, 8); }
  void string(uint32_t type, const std::string& s) { item(type, 0, s.c_str(), s.size() + 1); }

 private:
  bool reserve(size_t n) {
    if (!ok_ || b_.size() + n > limit_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  void put32(uint32_t v) { append(&v, 4); }
  void put64(uint64_t v) { append(&v, 8); }
  void append(const void* p, size_t n) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  std::vector<uint8_t> b_;
  size_t limit_;
  bool ok_ = true;
};

}  // namespace orv::kcdata
