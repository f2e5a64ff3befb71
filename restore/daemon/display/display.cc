#include "restore/daemon/display/display.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/sysroot.h"
#include "platform/dispatch/dispatch.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/progress_display.h"
#include "restore/daemon/base/service_wait.h"
#include "restore/daemon/display/display_internal.h"
#include "restore/daemon/display/image_load.h"
#include "restore/daemon/storage/nvram.h"

using orv::yk::adopt;

namespace tolvar_display {

DisplayContext display;
int32_t current_buffer = -1;
bool is_blinking = false;
double blink_pct = 0;
display_image tavixlogo;

namespace {

// Progress is read without the lock (checkpoint records read it from any thread).
std::atomic<double> current_progress{-1.0};
double min_progress_blink = 101.0;
display_image aux_image;
struct {
  int32_t x, y;
  size_t height, width;
} failed_blit_info;
std::once_flag create_display_context_once;
std::once_flag log_failed_blits_once;

constexpr uint32_t kPixelFormat = 0x42475241;  // B, G, R, A
constexpr uint32_t kCacheMode = 0x400;
constexpr int kDisplayPortWaitSeconds = 10;
constexpr int64_t kBlinkIntervalNs = 1000000000;
constexpr size_t kDisplayNameMax = 64;

void FreeImage(display_image* image) {
  free(image->pixels);
  *image = display_image{};
}

void cfdict_set_int_value(YkMutableDictionaryRef dict, const char* key, int64_t value) {
  auto n = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt64Type, &value));
  YkDictionarySetValue(dict, YkStringMakeConstant(key), n.get());
}

int64_t NumberValue(YkTypeRef v) {
  int64_t out = 0;
  YkNumberRef n = orv::yk::as_number(v);
  if (n == nullptr || !YkNumberGetValue(n, kYkNumberSInt64Type, &out)) return 0;
  return out;
}

// 0 success, 2 not available, 3 not convertible.
int load_display_setting_from_NVRAM(const char* name, int32_t* out) {
  if (name == nullptr) {
    tolvar_log_msg("can't fetch NVRAM value with NULL key\n");
    return 2;
  }
  if (out == nullptr) {
    tolvar_log_msg("can't load nil pointer with NVRAM value\n");
    return 2;
  }
  auto value = adopt(tolvar_copy_NVRAM_variable(YkStringMakeConstant(name), nullptr));
  if (!value) return 2;
  long parsed = -1;
  const YkTypeID t = YkGetTypeID(value.get());
  if (t == YkStringGetTypeID()) {
    parsed = strtol(orv::yk::utf8(value.get()).c_str(), nullptr, 10);
  } else if (t == YkNumberGetTypeID()) {
    parsed = static_cast<long>(NumberValue(value.get()));
  } else if (t == YkDataGetTypeID()) {
    auto data = static_cast<YkDataRef>(value.get());
    if (YkDataGetLength(data) == 0) return 3;
    std::string text(reinterpret_cast<const char*>(YkDataGetBytePtr(data)),
                     static_cast<size_t>(YkDataGetLength(data)));
    parsed = strtol(text.c_str(), nullptr, 10);
  } else {
    tolvar_log_msg("can't convert unsupported YkType to int\n");
    return 3;
  }
  if (parsed == -1) return 3;
  *out = static_cast<int32_t>(parsed);
  return 0;
}

void clear_display_buffer(RgSurfaceRef s) {
  if (s == nullptr) return;
  memset(RgSurfaceGetBaseAddress(s), 0, RgSurfaceGetBytesPerRow(s) * RgSurfaceGetHeight(s));
}

void warn_about_failed_blit() {
  tolvar_log_msg("Can't blit image into display buffer since it overflows the display size!\n");
  tolvar_log_msg("Here is some image and display information to debug your overflow issue:\n");
  tolvar_log_msg("Display Info: width=%zu height=%zu\n", display.width, display.height);
  tolvar_log_msg("Image Info: xoff=%d yoff=%d height=%zu width=%zu\n", failed_blit_info.x,
                 failed_blit_info.y, failed_blit_info.height, failed_blit_info.width);
  tolvar_log_msg("This message will only be logged once for all failed blits!\n");
}

void display_blit_raw_image_limit(RgSurfaceRef s, const display_image& image, int32_t x,
                                  int32_t y) {
  if (s == nullptr || image.pixels == nullptr) return;
  if (image.width == 0) {
    tolvar_log_msg("%s: can't blit - image x offset greater that width [%d > %zu]\n",
                   "display_blit_raw_image_limit", 0, static_cast<size_t>(0));
    return;
  }
  if (x < 0 || y < 0 ||
      static_cast<int64_t>(y) + image.height > static_cast<int64_t>(display.height) ||
      static_cast<int64_t>(x) + image.width > static_cast<int64_t>(display.width)) {
    failed_blit_info = {x, y, image.height, image.width};
    std::call_once(log_failed_blits_once, warn_about_failed_blit);
    return;
  }
  auto* base = static_cast<uint8_t*>(RgSurfaceGetBaseAddress(s));
  const size_t bpr = RgSurfaceGetBytesPerRow(s);
  for (uint32_t row = 0; row < image.height; ++row) {
    memcpy(base + (static_cast<size_t>(y) + row) * bpr + static_cast<size_t>(x) * 4,
           image.pixels + static_cast<size_t>(row) * image.width, image.width * 4u);
  }
}

void update_background_buffer() {
  RgSurfaceRef s = display.surfaces[2];
  if (s == nullptr) return;
  const uint32_t word = 0xFF000000u | (uint32_t(display.background_color[0]) << 16) |
                        (uint32_t(display.background_color[1]) << 8) | display.background_color[2];
  auto* base = static_cast<uint32_t*>(RgSurfaceGetBaseAddress(s));
  const size_t words = RgSurfaceGetBytesPerRow(s) / 4 * RgSurfaceGetHeight(s);
  for (size_t i = 0; i < words; ++i) base[i] = word;
}

void update_drawing_buffers() {
  for (int i = 0; i < 2; ++i) {
    RgSurfaceRef s = display.surfaces[i];
    if (s == nullptr) continue;
    clear_display_buffer(s);
    if (tavixlogo.pixels != nullptr) {
      display_blit_raw_image_limit(s, tavixlogo, display.logo_x, display.logo_y);
    }
    if (aux_image.pixels != nullptr) {
      const int64_t x = (static_cast<int64_t>(display.width) - aux_image.width) / 2;
      const int64_t y = (static_cast<int64_t>(display.height) - aux_image.height) / 2;
      display_blit_raw_image_limit(s, aux_image, static_cast<int32_t>(x), static_cast<int32_t>(y));
    }
  }
}

void free_display() {
  display.width = display.height = 0;
  // The background surface goes away with the others: the next presentation after a new
  // initialisation must set the background layer again, not present the released one.
  display.background_dirty = true;
  for (auto& s : display.surfaces) {
    if (s == nullptr) continue;
    RgSurfaceUnlock(s, 0, nullptr);
    RgSurfaceRelease(s);
    s = nullptr;
  }
  current_buffer = -1;
}

void get_timing_mode_properties(YkDictionaryRef mode, int* w, int* h, int* rate, int* score) {
  YkDictionaryRef ha = orv::yk::get_dict(mode, "HorizontalAttributes");
  YkDictionaryRef va = orv::yk::get_dict(mode, "VerticalAttributes");
  *w = ha ? static_cast<int>(NumberValue(YkDictionaryGetValue(ha, YKSTR("Active")))) : 0;
  *h = va ? static_cast<int>(NumberValue(YkDictionaryGetValue(va, YKSTR("Active")))) : 0;
  const int64_t sync = va ? NumberValue(YkDictionaryGetValue(va, YKSTR("SyncRate"))) : 0;
  *rate = static_cast<int>(static_cast<float>(sync) * (1.0f / 65536.0f) + 0.5f);
  *score = static_cast<int>(NumberValue(YkDictionaryGetValue(mode, YKSTR("Score"))));
}

int ChooseMode(YkArrayRef timing, uint32_t* color_id, uint32_t* timing_id) {
  int32_t pw = 0, ph = 0, pr = 0;
  const bool preferred = load_display_setting_from_NVRAM("tolvar-display-width", &pw) == 0 &&
                         load_display_setting_from_NVRAM("tolvar-display-height", &ph) == 0 &&
                         load_display_setting_from_NVRAM("tolvar-display-rate", &pr) == 0;
  if (preferred) {
    tolvar_log_msg("NVRAM specified preferred display settings %d x %d @ %d\n", pw, ph, pr);
  }
  YkDictionaryRef chosen = nullptr;
  int best = 0, cw = 0, ch = 0, cr = 0, cs = 0;
  for (YkIndex i = 0; i < YkArrayGetCount(timing); ++i) {
    auto mode = static_cast<YkDictionaryRef>(YkArrayGetValueAtIndex(timing, i));
    if (YkGetTypeID(mode) != YkDictionaryGetTypeID()) continue;
    int w, h, r, s;
    get_timing_mode_properties(mode, &w, &h, &r, &s);
    tolvar_log_msg("%ld: %d x %d @ %d (score = %d)\n", static_cast<long>(i), w, h, r, s);
    if (preferred && r == pr && w == pw && h == ph) {
      tolvar_log_msg("Found display matching NVRAM preferred settings\n");
      chosen = mode;
      cw = w, ch = h, cr = r, cs = s;
      break;
    }
    if (s > best) {
      best = s;
      chosen = mode;
      cw = w, ch = h, cr = r, cs = s;
    }
  }
  if (chosen == nullptr) {
    tolvar_log_msg("unable to find usable timing mode\n");
    return -1;
  }
  tolvar_log_msg("using %d x %d @ %d (score = %d)\n", cw, ch, cr, cs);
  *timing_id = static_cast<uint32_t>(NumberValue(YkDictionaryGetValue(chosen, YKSTR("ID"))));
  *color_id = 0;
  if (YkArrayRef colors = orv::yk::get_array(chosen, "ColorModes")) {
    for (YkIndex i = 0; i < YkArrayGetCount(colors); ++i) {
      auto c = static_cast<YkDictionaryRef>(YkArrayGetValueAtIndex(colors, i));
      if (YkGetTypeID(c) != YkDictionaryGetTypeID()) continue;
      if (NumberValue(YkDictionaryGetValue(c, YKSTR("Space"))) == 0 &&
          NumberValue(YkDictionaryGetValue(c, YKSTR("Depth"))) == 8) {
        *color_id = static_cast<uint32_t>(NumberValue(YkDictionaryGetValue(c, YKSTR("ID"))));
        break;
      }
    }
  }
  return 0;
}

int initialize_display_for_framebuffer(RgMobileFramebufferRef fb, bool external) {
  rg_return_t r;
  if (external) {
    if ((r = RgMobileFramebufferSetDisplayDevice(fb, 2)) != 0) {
      tolvar_log_msg("unable to set display device: 0x%x\n", r);
      return -1;
    }
    YkArrayRef colors = nullptr, timing = nullptr;
    if ((r = RgMobileFramebufferGetSupportedDigitalOutModes(fb, &colors, &timing)) != 0) {
      tolvar_log_msg("unable to get color and timing modes: 0x%x\n", r);
      return -1;
    }
    auto hold_c = adopt(colors);
    auto hold_t = adopt(timing);
    if (colors == nullptr || timing == nullptr) {
      tolvar_log_msg("NULL color (%p) and/or timing (%p) modes\n", static_cast<const void*>(colors),
                     static_cast<const void*>(timing));
    } else {
      uint32_t cid = 0, tid = 0;
      if (ChooseMode(timing, &cid, &tid) != 0) return -1;
      if ((r = RgMobileFramebufferSetDigitalOutMode(fb, cid, tid)) != 0) {
        tolvar_log_msg("unable to set color and timing modes: 0x%x\n", r);
        return -1;
      }
    }
  }
  float fw = 0, fh = 0;
  if ((r = RgMobileFramebufferGetDisplaySize(fb, &fw, &fh)) != 0) {
    tolvar_log_msg("unable to get display size: 0x%x\n", r);
    return -1;
  }
  display.width = static_cast<size_t>(fw);
  display.height = static_cast<size_t>(fh);
  tolvar_log_msg("display: %zu x %zu\n", display.width, display.height);
  display.init_display_position_information();
  for (int i = 0; i < 3; ++i) {
    auto props = adopt(YkDictionaryCreateMutable(
        kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
    RgSurfaceRef s = nullptr;
    if (props) {
      cfdict_set_int_value(props.get(), kRgSurfaceWidth, static_cast<int64_t>(display.width));
      cfdict_set_int_value(props.get(), kRgSurfaceHeight, static_cast<int64_t>(display.height));
      cfdict_set_int_value(props.get(), kRgSurfaceBytesPerRow,
                           static_cast<int64_t>((display.width * 4 + 63) / 64 * 64));
      cfdict_set_int_value(props.get(), kRgSurfacePixelFormat, kPixelFormat);
      cfdict_set_int_value(props.get(), kRgSurfaceCacheMode, kCacheMode);
      s = RgSurfaceCreate(props.get());
    }
    if (s == nullptr) {
      tolvar_log_msg("unable to create display buffer %i\n", i);
      return -1;
    }
    display.surfaces[i] = s;
    if ((r = RgSurfaceLock(s, 0, nullptr)) != 0) {
      tolvar_log_msg("unable to lock display buffer %i: 0x%x\n", i, r);
      return -1;
    }
  }
  update_background_buffer();
  update_drawing_buffers();
  if (!external) {
    tolvar_log_msg("powering on display\n");
    if ((r = RgMobileFramebufferRequestPowerChange(fb, 1)) != 0) {
      tolvar_log_msg("RgMobileFramebufferRequestPowerChange failed: %x\n", r);
      return -1;
    }
  }
  current_buffer = 0;
  return 0;
}

RgMobileFramebufferRef copy_framebuffer_of_type(YkArrayRef list, int type) {
  for (YkIndex i = 0; i < YkArrayGetCount(list); ++i) {
    auto e = static_cast<YkDictionaryRef>(YkArrayGetValueAtIndex(list, i));
    if (YkGetTypeID(e) != YkDictionaryGetTypeID()) continue;
    if (NumberValue(YkDictionaryGetValue(e, YKSTR(kRgFramebufferDisplayTypeKey))) != type) continue;
    YkStringRef name = orv::yk::get_string(e, kRgFramebufferDisplayNameKey);
    char text[kDisplayNameMax];
    if (name == nullptr || !YkStringGetCString(name, text, sizeof text, kYkStringEncodingUTF8)) {
      snprintf(text, sizeof text, "%s", "Unknown Display");
    }
    tolvar_log_msg("found display: %s\n", text);
    RgMobileFramebufferRef fb = nullptr;
    rg_return_t r = RgMobileFramebufferOpenByName(name, &fb);
    if (r != 0) {
      tolvar_log_msg("unable to open framebuffer: 0x%x\n", r);
      continue;
    }
    return fb;
  }
  return nullptr;
}

void display_hot_plug(RgMobileFramebufferRef fb, int32_t state, void*) {
  tolvar_log_msg("display %s\n", state != 0 ? "attached" : "detached");
  std::lock_guard<std::mutex> lock(display.lock);
  if (state == 1) {
    if (initialize_display_for_framebuffer(fb, true) == 0) {
      display.load_images(display.scale, display.rotation);
      display.init_display_position_information();
      update_drawing_buffers();
      const double p = current_progress.load();
      if (p != -1.0) display.display_set_progress(p);
    }
  } else {
    free_display();
  }
}

void hot_plug_thread(RgMobileFramebufferRef fb) {
  tolvar_log_msg("starting display hot plug thread\n");
  RgFramebufferRunLoopSourceRef source = RgMobileFramebufferGetRunLoopSource(fb);
  if (source == nullptr) return;
  rg_return_t r =
      RgMobileFramebufferEnableHotPlugDetectNotifications(fb, display_hot_plug, nullptr);
  if (r != 0) {
    tolvar_log_msg("unable to register for hot plug notifications: 0x%x\n", r);
    return;
  }
  RgFramebufferRunLoopRun(source);
  tolvar_log_msg("display hot plug thread exiting\n");
}

void create_display_context() {
  std::lock_guard<std::mutex> lock(display.lock);
  display.show_progress = true;
  memset(display.background_color, 0, sizeof display.background_color);
  display.background_dirty = true;
  display.load_images = load_images_quib;
  display.init_display_position_information = init_display_position_information_quib;
  display.display_set_progress = display_set_progress_quib;
  display.progress_color = 0xFF969696;
  display.progress_track_color = 0xFF2D2D2D;
  const float scale = QuerilGetFloatAnswer(YKSTR("main-screen-scale"), 1.0f);
  display.scale = scale > 0 && scale < 64 ? static_cast<uint32_t>(scale) : 1;
  const double orientation = QuerilGetFloatAnswer(YKSTR("main-screen-orientation"), 0.0f);
  const double deg = orientation * 180.0 / M_PI;
  const long degrees = static_cast<long>(deg < 0 ? deg - 0.5 : deg + 0.5);
  display.rotation = static_cast<int32_t>((360 - degrees) % 360);
  tolvar_log_msg("display-scale = %d\n", static_cast<int>(display.scale));
  tolvar_log_msg("display-rotation = %d\n", display.rotation);
  if (display.rotation != 0 && display.rotation != 90 && display.rotation != 270) {
    tolvar_log_msg("display-rotation value (%d) unsupported, not rotating images\n",
                   display.rotation);
    display.rotation = 0;
  }
  int32_t nv = 0;
  if (load_display_setting_from_NVRAM("display-rotation", &nv) == 0) {
    tolvar_log_msg("display-rotation specified in NVRAM as %d\n", nv);
    if (nv == 1) {
      display.rotation = 180;
    } else if (nv != 0) {
      tolvar_log_msg("ignoring unsupported value for display-rotation\n");
    }
  }
  display.load_images(display.scale, display.rotation);
  auto list = adopt(RgMobileFramebufferCreateDisplayList());
  if (!list) {
    tolvar_log_msg("unable to get display list\n");
    tolvar_log_msg("unable to get framebuffer\n");
    free_display();
    return;
  }
  if (RgMobileFramebufferRef fb = copy_framebuffer_of_type(list.get(), 0)) {
    list.reset();
    display.framebuffer = fb;
    if (initialize_display_for_framebuffer(fb, false) != 0) free_display();
    return;
  }
  RgMobileFramebufferRef fb = copy_framebuffer_of_type(list.get(), 1);
  if (fb == nullptr) {
    tolvar_log_msg("unable to find a usable display\n");
    list.reset();
    tolvar_log_msg("unable to get framebuffer\n");
    free_display();
    return;
  }
  tolvar_log_msg("attempting to power on display port\n");
  rg_service_t av =
      wait_for_rg_service_matching_class_with_timeout("RgAVController", kDisplayPortWaitSeconds);
  if (av != Rg_OBJECT_NULL) {
    rg_return_t r = RgRegistryEntrySetYkProperty(av, YKSTR("PowerState"), kYkBooleanTrue);
    if (r != 0) tolvar_log_msg("unable to power on DisplayPort: 0x%x\n", r);
    RgObjectRelease(av);
  } else {
    tolvar_log_msg("timed out waiting for RgAVController service\n");
  }
  list.reset();
  display.framebuffer = fb;
  try {
    std::thread(hot_plug_thread, fb).detach();
  } catch (...) {
    tolvar_log_msg("unable to create hot plug thread\n");
    free_display();
    return;
  }
  int32_t state = 0;
  if (RgMobileFramebufferGetDigitalOutState(fb, &state) == 0 && state == 1) {
    if (initialize_display_for_framebuffer(fb, true) == 0) {
      display.load_images(display.scale, display.rotation);
      display.init_display_position_information();
      update_drawing_buffers();
    }
  }
}

void SetUp() { std::call_once(create_display_context_once, create_display_context); }

void schedule_next_blink();

void BlinkTimer(void*) {
  schedule_next_blink();
  std::lock_guard<std::mutex> lock(display.lock);
  if (current_buffer != -1) {
    display.display_set_progress(static_cast<float>(current_progress.load()));
  }
  if (blink_pct == 0) {
    blink_pct = 1;
  } else {
    blink_pct -= 1;
    if (blink_pct < 0) blink_pct = 0;
  }
}

void schedule_next_blink() {
  if (!is_blinking) return;
  orv_after_f(kBlinkIntervalNs, orv_queue_get_global(), nullptr, BlinkTimer);
}

void ApplyBlinkStartRule() {
  if (current_progress.load() >= min_progress_blink && !is_blinking) {
    is_blinking = true;
    schedule_next_blink();
  }
}

std::string PathText(YkStringRef path) {
  char buf[kImagePathMax];
  if (path == nullptr || !YkStringGetCString(path, buf, sizeof buf, kYkStringEncodingUTF8)) {
    return "";
  }
  return buf;
}

}  // namespace

bool find_image_for_device(const char* directory, const char* name, unsigned scale, char* out,
                           size_t out_size) {
  const char* form =
      use_compact_watch_display() ? "%s/%s-compact@%dx.tga" : "%s/%s-regular@%dx.tga";
  int n = snprintf(out, out_size, form, directory, name, static_cast<int>(scale));
  if (n < 0 || static_cast<size_t>(n) >= out_size) return false;
  struct stat st;
  return stat(orv::path(out).c_str(), &st) == 0;
}

bool load_image(const char* path, display_image* image, int rotation) {
  uint32_t w = 0, h = 0;
  uint32_t* px = nullptr;
  const size_t len = strlen(path);
  const bool png = len >= 4 && strcasecmp(path + len - 4, ".png") == 0;
  if (!(png ? tolvar_load_png(path, &w, &h, &px) : tolvar_load_tga(path, &w, &h, &px))) {
    return false;
  }
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
    tolvar_log_msg("unexpected rotation value %d\n", rotation);
    free(px);
    return false;
  }
  if (rotation != 0) {
    auto* r = static_cast<uint32_t*>(malloc(static_cast<size_t>(w) * h * 4));
    if (r == nullptr) {
      free(px);
      return false;
    }
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t v = px[static_cast<size_t>(y) * w + x];
        if (rotation == 90) {
          r[static_cast<size_t>(x) * h + (h - 1 - y)] = v;
        } else if (rotation == 180) {
          r[static_cast<size_t>(h - 1 - y) * w + (w - 1 - x)] = v;
        } else {
          r[static_cast<size_t>(w - 1 - x) * h + y] = v;
        }
      }
    }
    free(px);
    px = r;
    if (rotation != 180) std::swap(w, h);
  }
  free(image->pixels);
  image->width = w;
  image->height = h;
  image->pixels = px;
  return true;
}

void apply_alpha_to_image(display_image* image, bool tint) {
  if (image->pixels == nullptr) return;
  const size_t n = static_cast<size_t>(image->width) * image->height;
  for (size_t i = 0; i < n; ++i) {
    uint32_t& p = image->pixels[i];
    const uint32_t a = p >> 24;
    if (a == 255) {
      if (tint) p = display.progress_color;
      continue;
    }
    const uint32_t s = tint ? display.progress_color : p;
    uint32_t out = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
      const int shift = 16 - 8 * k;
      const uint32_t sc = (s >> shift) & 0xFF;
      const uint32_t b = display.background_color[k];
      out |= ((sc * a / 255) + (b * (255 - a) / 255)) << shift;
    }
    p = out;
  }
}

void display_update() {
  if (current_buffer < 0) return;
  RgMobileFramebufferRef fb = display.framebuffer;
  const float w = static_cast<float>(display.width), h = static_cast<float>(display.height);
  const RgFramebufferRect rect = {0, 0, w, h};
  RgMobileFramebufferSwapBegin(fb, &display.swap_tokens[current_buffer]);
  if (display.background_dirty)
    RgMobileFramebufferSwapSetLayer(fb, 0, display.surfaces[2], rect, rect, 0);
  RgMobileFramebufferSwapSetLayer(fb, 1, display.surfaces[current_buffer], rect, rect, 0);
  if (display.background_dirty) {
    RgMobileFramebufferSwapSetLayer(fb, 2, nullptr, rect, rect, 0);
    display.background_dirty = false;
  }
  RgMobileFramebufferSwapEnd(fb);
  current_buffer = 1 - current_buffer;
}

}  // namespace tolvar_display

using namespace tolvar_display;

extern "C" {

void tolvar_display_set_progress(int32_t percent) {
  tolvar_display_set_granular_progress(static_cast<double>(percent));
}

void tolvar_display_set_granular_progress(double percent) {
  SetUp();
  std::lock_guard<std::mutex> lock(display.lock);
  tolvar_log_msg("%s: %f\n", "tolvar_display_set_granular_progress", percent);
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (percent == current_progress.load()) return;
  current_progress.store(percent);
  if (current_buffer != -1) display.display_set_progress(percent);
  ApplyBlinkStartRule();
}

double tolvar_display_get_progress(void) { return current_progress.load(); }

int32_t tolvar_display_get_num_progress_segments(void) { return kNumProgressSegments; }

void tolvar_display_set_minimum_progress_blink(double minimum) {
  SetUp();
  std::lock_guard<std::mutex> lock(display.lock);
  min_progress_blink = minimum;
  ApplyBlinkStartRule();
}

void tolvar_display_set_showprogress(bool show) {
  SetUp();
  display.show_progress.store(show);
}

void tolvar_display_show_image(YkStringRef path) { tolvar_display_show_image_with_alpha(path, 0); }

void tolvar_display_show_image_with_alpha(YkStringRef path, int32_t mode) {
  SetUp();
  std::lock_guard<std::mutex> lock(display.lock);
  if (current_buffer == -1) return;
  const std::string text = PathText(path);
  std::string file = text;
  struct stat st;
  if (text.empty() || stat(orv::path(text).c_str(), &st) != 0) {
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
      tolvar_log_msg("'%s' is not an absolute path\n", text.c_str());
      return;
    }
    const std::string dir = text.substr(0, slash);
    std::string name = text.substr(slash + 1);
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
      tolvar_log_msg("'%s' does not have an extension\n", name.c_str());
      return;
    }
    name.resize(dot);
    char found[kImagePathMax];
    if (!find_image_for_device(dir.c_str(), name.c_str(), display.scale, found, sizeof found)) {
      tolvar_log_msg("could not find suitable image for %s/%s\n", dir.c_str(), name.c_str());
      return;
    }
    file = found;
  }
  tolvar_log_msg("loading image: %s\n", file.c_str());
  display_image image;
  if (!load_image(file.c_str(), &image, display.rotation)) {
    tolvar_log_msg("unable to load image '%s'\n", file.c_str());
    return;
  }
  if (image.width > display.width || image.height > display.height) {
    tolvar_log_msg("image dimensions (%zu, %zu) too big\n", static_cast<size_t>(image.width),
                   static_cast<size_t>(image.height));
    free(image.pixels);
    return;
  }
  if (mode == 1) apply_alpha_to_image(&image, true);
  RgSurfaceRef s = display.surfaces[current_buffer];
  clear_display_buffer(s);
  display_blit_raw_image_limit(s, image, static_cast<int32_t>((display.width - image.width) / 2),
                               static_cast<int32_t>((display.height - image.height) / 2));
  free(image.pixels);
  display_update();
}

void tolvar_display_set_background_color(uint8_t red, uint8_t green, uint8_t blue) {
  SetUp();
  std::lock_guard<std::mutex> lock(display.lock);
  display.background_color[0] = red;
  display.background_color[1] = green;
  display.background_color[2] = blue;
  update_background_buffer();
}

bool tolvar_display_set_aux_image_path(YkStringRef path, YkErrorRef* error) {
  SetUp();
  std::lock_guard<std::mutex> lock(display.lock);
  FreeImage(&aux_image);
  bool ok = true;
  if (path != nullptr) {
    const std::string text = PathText(path);
    if (text.empty() || !load_image(text.c_str(), &aux_image, display.rotation)) {
      FreeImage(&aux_image);
      tolvar_create_error_yk(error, kYkErrorDomainTolvar, 3, nullptr,
                             YKSTR("%s: unable to load image file %@"),
                             "tolvar_display_set_aux_image_path", path);
      ok = false;
    } else {
      apply_alpha_to_image(&aux_image, false);
    }
  }
  update_drawing_buffers();
  return ok;
}

}  // extern "C"

// Linked in, the display serves the progress of the daemon's lower modules
// (restore/daemon/base/progress_display.h).
namespace {
const tolvar_progress_calls kProgressCalls = {tolvar_display_get_progress,
                                              tolvar_display_set_progress};
[[maybe_unused]] const bool kProgressCallsRegistered =
    (tolvar_register_progress_calls(&kProgressCalls), true);
}  // namespace
