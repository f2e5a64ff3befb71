// The packed spawn attributes of a job, as the service manager hands them to the trampoline.
//
// A blob is a fixed part of kFixedSize bytes (little-endian words at fixed byte positions)
// followed by a data area. Every offset in the fixed part counts from the start of the data
// area; strings there are NUL-terminated. Nothing here trusts the blob: every offset, count
// and element size is checked against the data area (with the product computed without
// overflow) before anything is read or reserved, and a check that fails is the caller's
// error 22.
//
// The blob does not own its bytes: they must outlive it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace orv::trampoline {

class SpawnBlob {
 public:
  static constexpr size_t kFixedSize = 148;

  // Byte positions of the fields this program reads.
  enum Field : size_t {
    kPathOff = 4,
    kArgCount = 8,
    kArgOff = 12,
    kEnvCount = 16,
    kEnvOff = 20,
    kCpuCount = 24,
    kCpuOff = 28,
    kUserOff = 32,
    kGroupOff = 36,
    kUid = 40,
    kUmask = 48,
    kPriority = 60,
    kCwdOff = 64,
    kStdinOff = 68,
    kStdoutOff = 72,
    kStderrOff = 76,
    kContainerOff = 80,
    kProfileOff = 84,
    kSuspended = 88,
    kMemFlags = 100,
    kMemPriority = 104,
    kMemActive = 112,
    kMemInactive = 116,
    kQos = 120,
    kRlimitCount = 124,
    kRlimitOff = 128,
    kPortOff = 132,
    kPortCount = 136,
    kCpuMonInterval = 140,
    kCpuMonPercent = 144,
    kFlags = 145,
  };

  // Flag bits (of the 24-bit flags word).
  enum Flag : unsigned {
    kFlagCpuMon0 = 0,
    kFlagCpuMon1 = 1,
    kFlagIoThrottle = 2,
    kFlagBgThrottle = 3,
    kFlagDirty = 5,
    kFlagReport6 = 6,
    kFlagSuppressDetails = 8,
    kFlagBundle = 9,
    kFlagReport10 = 10,
    kFlagDirtyDefaults = 11,
    kFlagReport12 = 12,
    kFlagSearchPath = 13,
    kFlagKeepTerminal = 14,
    kFlagNoGroups = 15,
    kFlagUmask = 16,
    kFlagSpawn100 = 17,
    kFlagExtension = 18,
    kFlagSpawn200 = 19,
    kFlagUidGiven = 20,
    kFlagCustomCpuMon = 22,
  };

  // A resource limit record of the data area (20 bytes).
  struct Rlimit {
    uint64_t soft = 0;
    uint64_t hard = 0;
    uint16_t resource = 0;
    bool set_hard = false;
    bool set_soft = false;
  };
  static constexpr size_t kRlimitSize = 20;

  // False when the bytes are shorter than the fixed part.
  bool assign(const uint8_t* bytes, size_t size);

  const uint8_t* bytes() const { return bytes_; }
  size_t data_length() const { return size_ - kFixedSize; }

  uint8_t u8(Field f) const { return bytes_[f]; }
  uint16_t u16(Field f) const;
  uint32_t u32(Field f) const;
  uint32_t flags() const;
  bool flag(Flag bit) const { return (flags() >> bit) & 1u; }

  // The string at a data-area offset, or nullptr when the offset is at or past the end of
  // the data area or the string runs past it.
  const char* string_at(uint32_t offset) const;
  // `count` consecutive strings from `offset`. False (out unchanged) when any of them does
  // not lie inside the data area. count is bounded by the data area's length before
  // anything is reserved.
  bool strings_at(uint32_t offset, uint32_t count, std::vector<std::string>* out) const;
  // True when count elements of elem_size bytes from offset lie inside the data area.
  bool array_inside(uint32_t offset, uint32_t count, size_t elem_size) const;
  // The resource limit records; false when they do not lie inside the data area.
  bool rlimits(std::vector<Rlimit>* out) const;
  // The 32-bit words of an array (CPU types, special-port numbers); false when outside.
  bool words(uint32_t offset, uint32_t count, std::vector<uint32_t>* out) const;

 private:
  const uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
};

}  // namespace orv::trampoline

extern "C" {
// The NUL-terminated string at `offset` of the blob's data area (blob points at the fixed
// part), or NULL when the offset is at or beyond data_len or the string runs past it.
const char* _relq_spawnattr_unpack_string(const void* blob, size_t data_len, uint32_t offset);
// Stores `count` consecutive strings starting at `offset` into out and answers the first;
// NULL when the offset is beyond the data or a string runs past its end.
const char* _relq_spawnattr_unpack_strings(const void* blob, size_t data_len, uint32_t offset,
                                           const char** out, size_t count);
}
