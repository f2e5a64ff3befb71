// The display context and statics shared by the display module and the wrist-device
// ring; everything here is used with the display lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "platform/framebuffer/framebuffer.h"

namespace tolvar_display {

struct display_image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t* pixels = nullptr;  // malloc'ed, width × height words
};

struct DisplayContext {
  std::mutex lock;
  size_t width = 0, height = 0;
  int32_t rotation = 0;
  uint32_t scale = 1;
  int32_t logo_x = 0, logo_y = 0;
  std::atomic<bool> show_progress{true};
  uint8_t background_color[3] = {0, 0, 0};
  uint32_t progress_color = 0xFF969696;
  uint32_t progress_track_color = 0xFF2D2D2D;
  RgMobileFramebufferRef framebuffer = nullptr;
  RgSurfaceRef surfaces[3] = {};
  uint32_t swap_tokens[2] = {};
  bool background_dirty = true;
  void (*load_images)(unsigned scale, int rotation) = nullptr;
  void (*init_display_position_information)() = nullptr;
  void (*display_set_progress)(double progress) = nullptr;
};

extern DisplayContext display;
extern int32_t current_buffer;
extern bool is_blinking;
extern double blink_pct;
extern display_image tavixlogo;

constexpr int kNumProgressSegments = 100;
constexpr size_t kImagePathMax = 1024;

// Shared with the ring (lock held).
bool find_image_for_device(const char* directory, const char* name, unsigned scale, char* out,
                           size_t out_size);
bool load_image(const char* path, display_image* image, int rotation);
void apply_alpha_to_image(display_image* image, bool tint);
void display_update();
bool use_compact_watch_display();

// The wrist-device operations.
void load_images_quib(unsigned scale, int rotation);
void init_display_position_information_quib();
void display_set_progress_quib(double progress);
// Draws the 100 ticks for the progress into the surface (display width and height).
void draw_progress_ring(RgSurfaceRef surface, double progress);

}  // namespace tolvar_display
