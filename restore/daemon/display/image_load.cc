/*
 * Turns TGA and PNG files into malloc'ed arrays of 32-bit words with alpha in the top byte, then
 * red, green and blue. Both loaders check their pointers, map the file through one helper and
 * decode inside its callback, while the mapping is still valid. TGA data is unpacked here; PNG
 * data goes through png_decode and is then reordered. The output arguments are written only on
 * success, and the caller then owns the pixels and must free them.
 */
#include "restore/daemon/display/image_load.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/sysroot.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/display/png_decode.h"

namespace {

constexpr size_t kTgaHeader = 18;

// Maps the file; calls decode(bytes, size); unmaps and closes in every case.
template <typename F>
bool WithMappedFile(const char* path, F decode) {
  int fd = orv_open(path, O_RDONLY);
  if (fd < 0) {
    tolvar_log_msg("unable to open image '%s': %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    tolvar_log_msg("unable to stat image '%s': %s\n", path, strerror(errno));
    close(fd);
    return false;
  }
  // mmap refuses a length of zero, so an empty file skips the call and joins the failure path,
  // with EINVAL given by hand because errno was not set.
  void* map = st.st_size > 0
                  ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                  : MAP_FAILED;
  if (map == MAP_FAILED) {
    tolvar_log_msg("unable to mmap image '%s': %s\n", path,
                   st.st_size > 0 ? strerror(errno) : strerror(EINVAL));
    close(fd);
    return false;
  }
  // The result must not point into the mapping, which is gone after the next line; both callers
  // copy into their own buffers.
  bool ok = decode(static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size));
  munmap(map, static_cast<size_t>(st.st_size));
  close(fd);
  return ok;
}

}  // namespace

// Returns 0 on success, 1 if the header is not plausible for a TGA, 2 for a variant not handled
// here, 3 for too little data and 4 when memory runs out.
int tolvar_decode_tga(const uint8_t* d, size_t size, uint32_t* width, uint32_t* height,
                      uint32_t** pixels) {
  if (size < kTgaHeader + 1) return 1;
  const unsigned id_len = d[0], map_type = d[1], type = d[2], map_entry = d[7];
  const unsigned w = d[12] | (d[13] << 8), h = d[14] | (d[15] << 8);
  const unsigned depth = d[16], desc = d[17];
  // The header has no leading signature, so the file is judged by whether its fields hold legal
  // values.
  if (map_type > 1 ||
      !(type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11) ||
      map_entry > 32 || w == 0 || h == 0 ||
      !(depth == 8 || depth == 16 || depth == 24 || depth == 32) || desc >= 64) {
    return 1;
  }
  if (map_type != 0 || (type != 10 && type != 11) || (depth != 24 && depth != 32) ||
      w > kImageMaxSide || h > kImageMaxSide) {
    return 2;
  }
  // Keeps p from passing end, which the unsigned size arithmetic below relies on.
  if (size < kTgaHeader + id_len) return 3;
  const uint8_t* p = d + kTgaHeader + id_len;
  const uint8_t* end = d + size;
  const unsigned bytes = depth / 8;
  // A run packet of 1 + bytes bytes covers at most 128 pixels: refuse data that cannot
  // possibly fill the image before allocating for it.
  const uint64_t pixels_total = static_cast<uint64_t>(w) * h;
  // A 312 x 390 image at 32 bits has 121680 pixels and needs at least 951 packets of 5 bytes, so
  // under 4755 bytes is refused.
  if (static_cast<uint64_t>(end - p) / (1 + bytes) * 128 < pixels_total) return 3;
  uint32_t* out = static_cast<uint32_t*>(malloc(pixels_total * 4));
  if (out == nullptr) return 4;
  const bool top_first = (desc & 0x20) != 0;
  // The file stores blue, green, red, alpha: bytes 10 20 30 80 (hex) become 0x80302010. Without an
  // alpha byte the pixel is opaque, and a fully transparent one becomes 0 whatever its colour.
  auto pixel = [&](const uint8_t* v) -> uint32_t {
    const uint32_t a = bytes == 4 ? v[3] : 255;
    if (a == 0) return 0;
    return (a << 24) | (uint32_t(v[2]) << 16) | (uint32_t(v[1]) << 8) | v[0];
  };
  for (unsigned row = 0; row < h; ++row) {
    uint32_t* line = out + static_cast<size_t>(top_first ? row : h - 1 - row) * w;
    unsigned x = 0;
    while (x < w) {
      if (p >= end) {
        free(out);
        return 3;
      }
      const uint8_t hdr = *p++;
      // The low seven bits hold the count less one, so 0x82 means one pixel repeated 3 times and
      // 0x02 means 3 separate pixels.
      const unsigned count = (hdr & 0x7F) + 1;
      // Pixels past the end of the row are dropped: the next byte is a new header.
      const unsigned take = count < w - x ? count : w - x;
      if (hdr & 0x80) {
        if (static_cast<size_t>(end - p) < bytes) {
          free(out);
          return 3;
        }
        const uint32_t v = pixel(p);
        p += bytes;
        for (unsigned i = 0; i < take; ++i) line[x++] = v;
      } else {
        if (static_cast<size_t>(end - p) < static_cast<size_t>(take) * bytes) {
          free(out);
          return 3;
        }
        for (unsigned i = 0; i < take; ++i, p += bytes) line[x++] = pixel(p);
      }
    }
  }
  *width = w;
  *height = h;
  *pixels = out;
  return 0;
}

extern "C" bool tolvar_load_tga(const char* path, uint32_t* width, uint32_t* height,
                                uint32_t** pixels) {
  if (path == nullptr || width == nullptr || height == nullptr || pixels == nullptr) return false;
  return WithMappedFile(path, [&](const uint8_t* d, size_t n) {
    int r = tolvar_decode_tga(d, n, width, height, pixels);
    // Only codes 1 and 2 are logged here; short data and a failed allocation just return false.
    if (r == 1) tolvar_log_msg("image '%s' is not a TGA\n", path);
    if (r == 2) tolvar_log_msg("image '%s' is an unsupported TGA\n", path);
    return r == 0;
  });
}

extern "C" bool tolvar_load_png(const char* path, uint32_t* width, uint32_t* height,
                                uint32_t** pixels) {
  if (path == nullptr || width == nullptr || height == nullptr || pixels == nullptr) return false;
  return WithMappedFile(path, [&](const uint8_t* d, size_t n) {
    uint8_t* rgba = nullptr;
    unsigned w = 0, h = 0;
    if (png_decode(&rgba, &w, &h, d, n, 1) != 0) {
      tolvar_log_msg("unable to decode image '%s'\n", path);
      return false;
    }
    auto* out = static_cast<uint32_t*>(malloc(static_cast<size_t>(w) * h * 4));
    if (out == nullptr) {
      tolvar_log_msg("unable to malloc destination image buffer\n");
      free(rgba);
      return false;
    }
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
      const uint8_t* s = rgba + 4 * i;
      // Moves R, G, B, A bytes into one word with alpha on top; unlike the TGA path, a transparent
      // pixel keeps its colour bits.
      out[i] = (uint32_t(s[3]) << 24) | (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
    }
    free(rgba);
    *width = w;
    *height = h;
    *pixels = out;
    return true;
  });
}
