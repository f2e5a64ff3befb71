// Integer helpers shared by the patch appliers (internal to update/patch).
//
// Patch headers and control records store 8-byte little-endian sign-magnitude integers:
// the low 63 bits are the magnitude, bit 63 the sign.
//   patch_le32 / patch_le64      plain little-endian loads
//   patch_sm_value (bytes)       the full signed value (magnitude < 2^63 always fits)
//   patch_sm_length (bytes, out) a length or size: true with the value when it is not
//                                negative and below 2^32 (kPatchMaxLength); false otherwise.
//                                Lengths are never wrapped to 32 bits: a negative length or
//                                one of 2^32 or more is refused by the callers.
//   make_output_parents (path)   creates the missing ancestor directories of a device path
//                                (mode 0755), from the deepest existing one down.
//   create_output_temp (path, static content flag, out temp) -> descriptor or -1: a new
//                                file under a fresh name beside the device path
//                                (".NAME.<hex>" in its directory), named in `temp`.
//   finish_output_temp (temp, path, ok) -> 0 or -1: with ok, syncs the temporary file and
//                                renames it over the path; otherwise, or when the sync or the
//                                rename fails, removes it. The path then holds its previous
//                                file or the whole new one, never a partial one, also after
//                                a power cut.
//   sync_file (path) -> 0 or -1: fsync of the file at a device path (logged on failure).
//   patch_read_full (proc, obj, buf, n)  repeats an IStreamReadProc until n bytes or the end;
//                                the count read, or -1 on a read error.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "update/archive/stream/stream.h"

namespace orv_patch {

constexpr uint64_t kPatchMaxLength = uint64_t(1) << 32;

inline uint32_t patch_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t patch_le64(const uint8_t* p) {
  return uint64_t(patch_le32(p)) | uint64_t(patch_le32(p + 4)) << 32;
}

inline int64_t patch_sm_value(const uint8_t* p) {
  const uint64_t raw = patch_le64(p);
  const int64_t mag = static_cast<int64_t>(raw & 0x7fffffffffffffffULL);
  return (raw >> 63) ? -mag : mag;
}

inline bool patch_sm_length(const uint8_t* p, uint64_t* out) {
  const uint64_t raw = patch_le64(p);
  const uint64_t mag = raw & 0x7fffffffffffffffULL;
  if ((raw >> 63) && mag != 0) return false;
  if (mag >= kPatchMaxLength) return false;
  *out = mag;
  return true;
}

void make_output_parents(const char* path);
int create_output_temp(const char* out_path, int static_content, std::string* temp);
int finish_output_temp(const std::string& temp, const char* out_path, bool ok);
int sync_file(const char* device_path);

inline int64_t patch_read_full(IStreamReadProc proc, void* obj, void* buf, uint64_t n) {
  uint8_t* b = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  while (done < n) {
    const int64_t r = proc(obj, b + done, n - done);
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(done);
}

}  // namespace orv_patch
