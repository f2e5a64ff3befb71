// The wrist device's variant of the display: logo artwork and position, and the progress
// ring of 100 radial ticks drawn through an 8 × 8 supersampled mask per tick.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/display/display_internal.h"

namespace tolvar_display {

namespace {

// The capability question whose answer holds the artwork traits.
constexpr const char* kArtworkTraitsQuestion = "artwork-traits";
// Compared with ArtworkDeviceSubType in the artwork traits; another number, a missing entry or a
// failed query all select the larger layout.
constexpr int64_t kCompactSubType = 320;
constexpr int kSupersample = 8;

// Guards the single query that fills compact. A query that fails is not repeated, so compact then
// stays false for the life of the process.
std::once_flag compact_once;
bool compact = false;

// A plain cast truncates toward zero, so half is first added away from zero: 2.5 becomes 3 and
// -2.5 becomes -3.
long RoundHalfAway(double v) { return static_cast<long>(v < 0 ? v - 0.5 : v + 0.5); }

// Draws one tick of angle a at block centre (cx, cy) with half-size n into the surface.
void DrawTick(uint32_t* base, size_t words_per_row, size_t width, size_t height, int n, double a,
              uint32_t color, std::vector<uint8_t>& mask) {
  // The mask covers a block of 2n by 2n pixels at 8 samples per pixel each way. With n = 12 the
  // side is 192, and the caller's mask must hold side * side bytes.
  const int side = 2 * kSupersample * n;  // 16n samples
  std::fill(mask.begin(), mask.end(), 0);
  const double c = (side - 1) / 2.0;
  const double ca = cos(a), sa = sin(a);
  // The 16 values of k make the tick two pixels wide, and t runs from the block's edge to its
  // middle. At angle 0 and n = 12 this fills columns 88 to 103 of rows 0 to 95, the upper half.
  for (int k = -8; k <= 7; ++k) {
    for (int t = 0; t < kSupersample * n; ++t) {
      long col = RoundHalfAway(c + ca * (k + 0.5) - sa * (t - c));
      long row = RoundHalfAway(c + sa * (k + 0.5) + ca * (t - c));
      // At slanted angles the far corners of the tick can turn out of the block; clamping keeps
      // the index inside the mask.
      col = col < 0 ? 0 : col >= side ? side - 1 : col;
      row = row < 0 ? 0 : row >= side ? side - 1 : row;
      mask[static_cast<size_t>(row) * side + static_cast<size_t>(col)] = 255;
    }
  }
  // Pulling the block centre in by n puts the tick's outer end at the edge. On a 400 by 400
  // surface with n = 12, tick 0 has cy = 12 and its block starts at row 0. Angles grow clockwise
  // from the top.
  const double R = static_cast<double>(width) / 2.0 - n;
  const long cx = RoundHalfAway(static_cast<double>(width) / 2.0 + sa * R);
  const long cy = RoundHalfAway(static_cast<double>(height) / 2.0 - ca * R);
  for (int by = 0; by < 2 * n; ++by) {
    const long y = cy - n + by;
    if (y < 0 || y >= static_cast<long>(height)) continue;
    for (int bx = 0; bx < 2 * n; ++bx) {
      const long x = cx - n + bx;
      if (x < 0 || x >= static_cast<long>(width)) continue;
      unsigned sum = 0;
      for (int sy = 0; sy < kSupersample; ++sy) {
        const uint8_t* m = &mask[static_cast<size_t>(by * kSupersample + sy) * side +
                                 static_cast<size_t>(bx * kSupersample)];
        for (int sx = 0; sx < kSupersample; ++sx) sum += m[sx];
      }
      // One covered sample already adds 255, so this skips just the pixels the tick does not touch
      // and leaves their old contents.
      if (sum <= 63) continue;
      // The sum over 64 samples is averaged back to 0..255: 32 covered samples give 8160 / 64 =
      // 127, a factor of about 0.5.
      const double f = static_cast<double>(sum / 64) / 255.0;
      uint32_t* px = base + static_cast<size_t>(y) * words_per_row + static_cast<size_t>(x);
      if (f >= 1.0) {
        *px = color;
      } else {
        const uint32_t r = static_cast<uint32_t>(((color >> 16) & 0xFF) * f);
        const uint32_t g = static_cast<uint32_t>(((color >> 8) & 0xFF) * f);
        const uint32_t b = static_cast<uint32_t>((color & 0xFF) * f);
        *px = 0xFF000000u | (r << 16) | (g << 8) | b;
      }
    }
  }
}

}  // namespace

bool use_compact_watch_display() {
  std::call_once(compact_once, [] {
    auto answer =
        orv::yk::adopt(QuerilCopyAnswer(YkStringMakeConstant(kArtworkTraitsQuestion), nullptr));
    if (!answer || YkGetTypeID(answer.get()) != YkDictionaryGetTypeID()) return;
    YkNumberRef n =
        orv::yk::get_number(static_cast<YkDictionaryRef>(answer.get()), "ArtworkDeviceSubType");
    int64_t v = 0;
    compact = n != nullptr && YkNumberGetValue(n, kYkNumberSInt64Type, &v) && v == kCompactSubType;
  });
  return compact;
}

void load_images_quib(unsigned scale, int rotation) {
  char path[kImagePathMax];
  if (find_image_for_device("/usr/share/progressui", "tavixlogo", scale, path, sizeof path)) {
    tolvar_log_msg("found tavixlogo at %s\n", path);
    // The old pixels are released and the struct cleared before loading, so a repeated call does
    // not leak them.
    free(tavixlogo.pixels);
    tavixlogo = display_image{};
    load_image(path, &tavixlogo, rotation);
  } else {
    tolvar_log_msg("unable to find a suitable tavixlogo for this hardware\n");
  }
  apply_alpha_to_image(&tavixlogo, false);
}

void init_display_position_information_quib() {
  const bool c = use_compact_watch_display();
  if (display.rotation == 0) {
    display.logo_x = c ? 99 : 113;
    display.logo_y = c ? 119 : 137;
  } else {
    display.logo_x = c ? 104 : 120;
    display.logo_y = c ? 136 : 156;
  }
}

void draw_progress_ring(RgSurfaceRef s, double progress) {
  // Whole percents decide the lit ticks: 42.7 becomes 42, which lights ticks 0 to 41.
  double p = floor(progress);
  if (is_blinking && blink_pct > 0) {
    p += blink_pct;
    if (p > 100) p = 100;
  }
  const int n = use_compact_watch_display() ? 11 : 12;
  // One mask serves all the ticks, since DrawTick clears it first. Its size must match the side
  // DrawTick computes from the same n.
  std::vector<uint8_t> mask(static_cast<size_t>(16 * n) * static_cast<size_t>(16 * n));
  auto* base = static_cast<uint32_t*>(RgSurfaceGetBaseAddress(s));
  const size_t words = RgSurfaceGetBytesPerRow(s) / 4;
  const double rot = display.rotation * M_PI / 180.0;
  for (int i = 0; i < kNumProgressSegments; ++i) {
    const double a = rot + i * 2.0 * M_PI / kNumProgressSegments;
    const uint32_t color = i < p ? display.progress_color : display.progress_track_color;
    DrawTick(base, words, display.width, display.height, n, a, color, mask);
  }
}

void display_set_progress_quib(double progress) {
  if (current_buffer < 0) return;
  const int buf = current_buffer;
  // A pending swap of this buffer is waited for before its surface is drawn into.
  if (display.swap_tokens[buf] != 0) {
    RgMobileFramebufferSwapWait(display.framebuffer, display.swap_tokens[buf], 1);
  }
  RgSurfaceRef s = display.surfaces[buf];
  if (s == nullptr) return;
  draw_progress_ring(s, progress);
  display_update();
}

}  // namespace tolvar_display
