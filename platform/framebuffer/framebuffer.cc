#include "platform/framebuffer/framebuffer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"

using orv::yk::adopt;
using orv::yk::Ref;
using orv::yk::retain;

struct RgSurfaceImpl {
  size_t width = 0, height = 0, bytes_per_row = 0;
  uint32_t* pixels = nullptr;
  int locks = 0;
};

struct RgFramebufferRunLoopSourceImpl {
  RgMobileFramebufferRef framebuffer;
};

struct RgMobileFramebufferImpl {
  std::string name;
  int type = 0;
  size_t width = 0, height = 0;
  Ref<YkArrayRef> timing_modes, color_modes;
  std::mutex mu;
  RgSurfaceRef layers[kRgFramebufferLayers] = {};
  uint32_t next_token = 0;
  uint32_t frame = 0;
  RgMobileFramebufferHotPlugCallback callback = nullptr;
  void* context = nullptr;
  RgFramebufferRunLoopSourceImpl source{};
};

namespace {

constexpr const char* kListFile = "/framebuffer.plist";
constexpr int64_t kHotPlugPollMs = 50;

bool Number(YkTypeRef v, int64_t* out) {
  YkNumberRef n = orv::yk::as_number(v);
  return n != nullptr && YkNumberGetValue(n, kYkNumberSInt64Type, out);
}

int64_t DictNumber(YkDictionaryRef d, const char* key, int64_t fallback) {
  int64_t v = 0;
  if (d == nullptr) return fallback;
  return Number(YkDictionaryGetValue(d, YkStringMakeConstant(key)), &v) ? v : fallback;
}

Ref<YkArrayRef> LoadDisplays() {
  Ref<YkDictionaryRef> file;
  if (orv::devfile::load(kListFile, &file, true) != 0) return nullptr;
  YkArrayRef displays = orv::yk::get_array(file.get(), "displays");
  return displays == nullptr ? nullptr : retain(displays);
}

std::string Folder(const RgMobileFramebufferImpl* fb) { return "/framebuffer/" + fb->name; }

std::string ReadControl(const RgMobileFramebufferImpl* fb) {
  std::ifstream f(orv::path(Folder(fb) + "/hotplug"));
  std::string s;
  f >> s;
  return s;
}

void MakeFolder(const std::string& device_path) {
  std::string host = orv::path(device_path);
  for (size_t i = 1; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '/') mkdir(host.substr(0, i).c_str(), 0755);
  }
}

void PutBE(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

void Chunk(std::string& png, const char* type, const std::string& data) {
  PutBE(png, static_cast<uint32_t>(data.size()));
  std::string td = std::string(type, 4) + data;
  png += td;
  PutBE(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()),
                                         static_cast<uInt>(td.size()))));
}

// An RGB PNG of the composited frame.
std::string EncodePng(const std::vector<uint8_t>& rgb, size_t w, size_t h) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBE(ihdr, static_cast<uint32_t>(w));
  PutBE(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  Chunk(png, "IHDR", ihdr);
  std::vector<uint8_t> raw;
  raw.reserve((w * 3 + 1) * h);
  for (size_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + static_cast<long>(y * w * 3),
               rgb.begin() + static_cast<long>((y + 1) * w * 3));
  }
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, raw.data(), static_cast<uLong>(raw.size()), 1);
  z.resize(n);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  return png;
}

void WriteFile(const std::string& device_path, const std::string& data) {
  std::string host = orv::path(device_path);
  std::string tmp = host + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  rename(tmp.c_str(), host.c_str());
}

}  // namespace

extern "C" {

YkArrayRef RgMobileFramebufferCreateDisplayList(void) {
  auto displays = LoadDisplays();
  if (!displays) return nullptr;
  auto list = adopt(YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
  for (YkIndex i = 0; i < YkArrayGetCount(displays.get()); ++i) {
    auto d = static_cast<YkDictionaryRef>(YkArrayGetValueAtIndex(displays.get(), i));
    if (YkGetTypeID(d) != YkDictionaryGetTypeID()) continue;
    YkStringRef name = orv::yk::get_string(d, "name");
    if (name == nullptr) continue;
    int32_t type = static_cast<int32_t>(DictNumber(d, "type", 0));
    auto num = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &type));
    const void* keys[] = {YKSTR(kRgFramebufferDisplayNameKey), YKSTR(kRgFramebufferDisplayTypeKey)};
    const void* values[] = {name, num.get()};
    auto entry =
        adopt(YkDictionaryCreate(kYkAllocatorDefault, keys, values, 2,
                                 &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
    YkArrayAppendValue(list.get(), entry.get());
  }
  return list.release();
}

rg_return_t RgMobileFramebufferOpenByName(YkStringRef name, RgMobileFramebufferRef* framebuffer) {
  if (name == nullptr || framebuffer == nullptr) return kRgReturnBadArgument;
  auto displays = LoadDisplays();
  if (!displays) return kRgReturnNotFound;
  const std::string want = orv::yk::utf8(name);
  for (YkIndex i = 0; i < YkArrayGetCount(displays.get()); ++i) {
    auto d = static_cast<YkDictionaryRef>(YkArrayGetValueAtIndex(displays.get(), i));
    if (YkGetTypeID(d) != YkDictionaryGetTypeID()) continue;
    if (orv::yk::utf8(orv::yk::get_string(d, "name")) != want) continue;
    const int64_t w = DictNumber(d, "width", 0), h = DictNumber(d, "height", 0);
    if (w < 0 || h < 0 || w > kRgFramebufferMaxSide || h > kRgFramebufferMaxSide || want.empty() ||
        want.find('/') != std::string::npos || want == "." || want == "..") {
      return kRgReturnBadArgument;
    }
    auto* fb = new RgMobileFramebufferImpl;
    fb->name = want;
    fb->type = static_cast<int>(DictNumber(d, "type", 0));
    fb->width = static_cast<size_t>(w);
    fb->height = static_cast<size_t>(h);
    if (YkArrayRef t = orv::yk::get_array(d, "timing-modes")) fb->timing_modes = retain(t);
    if (YkArrayRef c = orv::yk::get_array(d, "color-modes")) fb->color_modes = retain(c);
    fb->source.framebuffer = fb;
    MakeFolder(Folder(fb));
    *framebuffer = fb;
    return kRgReturnSuccess;
  }
  return kRgReturnNotFound;
}

void RgMobileFramebufferRelease(RgMobileFramebufferRef framebuffer) { delete framebuffer; }

rg_return_t RgMobileFramebufferGetDisplaySize(RgMobileFramebufferRef fb, float* width,
                                              float* height) {
  if (fb == nullptr || width == nullptr || height == nullptr) return kRgReturnBadArgument;
  std::lock_guard<std::mutex> lock(fb->mu);
  *width = static_cast<float>(fb->width);
  *height = static_cast<float>(fb->height);
  return kRgReturnSuccess;
}

rg_return_t RgMobileFramebufferSetDisplayDevice(RgMobileFramebufferRef fb, uint32_t) {
  return fb == nullptr ? kRgReturnBadArgument : kRgReturnSuccess;
}

rg_return_t RgMobileFramebufferGetSupportedDigitalOutModes(RgMobileFramebufferRef fb,
                                                           YkArrayRef* color_modes,
                                                           YkArrayRef* timing_modes) {
  if (fb == nullptr || color_modes == nullptr || timing_modes == nullptr) {
    return kRgReturnBadArgument;
  }
  if (fb->type != 1) return kRgReturnUnsupported;
  *color_modes =
      fb->color_modes ? static_cast<YkArrayRef>(YkRetain(fb->color_modes.get())) : nullptr;
  *timing_modes =
      fb->timing_modes ? static_cast<YkArrayRef>(YkRetain(fb->timing_modes.get())) : nullptr;
  return kRgReturnSuccess;
}

rg_return_t RgMobileFramebufferSetDigitalOutMode(RgMobileFramebufferRef fb, uint32_t,
                                                 uint32_t timing_mode) {
  if (fb == nullptr) return kRgReturnBadArgument;
  if (!fb->timing_modes) return kRgReturnNotFound;
  for (YkIndex i = 0; i < YkArrayGetCount(fb->timing_modes.get()); ++i) {
    auto m = static_cast<YkDictionaryRef>(YkArrayGetValueAtIndex(fb->timing_modes.get(), i));
    if (YkGetTypeID(m) != YkDictionaryGetTypeID()) continue;
    if (DictNumber(m, "ID", -1) != static_cast<int64_t>(timing_mode)) continue;
    const int64_t w = DictNumber(orv::yk::get_dict(m, "HorizontalAttributes"), "Active", 0);
    const int64_t h = DictNumber(orv::yk::get_dict(m, "VerticalAttributes"), "Active", 0);
    if (w <= 0 || h <= 0 || w > kRgFramebufferMaxSide || h > kRgFramebufferMaxSide) {
      return kRgReturnBadArgument;
    }
    std::lock_guard<std::mutex> lock(fb->mu);
    fb->width = static_cast<size_t>(w);
    fb->height = static_cast<size_t>(h);
    return kRgReturnSuccess;
  }
  return kRgReturnNotFound;
}

rg_return_t RgMobileFramebufferGetDigitalOutState(RgMobileFramebufferRef fb, int32_t* state) {
  if (fb == nullptr || state == nullptr) return kRgReturnBadArgument;
  if (fb->type != 1) return kRgReturnUnsupported;
  *state = ReadControl(fb) == "1" ? 1 : 0;
  return kRgReturnSuccess;
}

rg_return_t RgMobileFramebufferRequestPowerChange(RgMobileFramebufferRef fb, int32_t state) {
  if (fb == nullptr) return kRgReturnBadArgument;
  WriteFile(Folder(fb) + "/power", std::to_string(state) + "\n");
  return kRgReturnSuccess;
}

RgFramebufferRunLoopSourceRef RgMobileFramebufferGetRunLoopSource(RgMobileFramebufferRef fb) {
  return fb == nullptr ? nullptr : &fb->source;
}

rg_return_t RgMobileFramebufferEnableHotPlugDetectNotifications(
    RgMobileFramebufferRef fb, RgMobileFramebufferHotPlugCallback callback, void* context) {
  if (fb == nullptr || callback == nullptr) return kRgReturnBadArgument;
  std::lock_guard<std::mutex> lock(fb->mu);
  fb->callback = callback;
  fb->context = context;
  return kRgReturnSuccess;
}

void RgFramebufferRunLoopRun(RgFramebufferRunLoopSourceRef source) {
  if (source == nullptr) return;
  RgMobileFramebufferRef fb = source->framebuffer;
  int last = ReadControl(fb) == "1" ? 1 : 0;
  for (;;) {
    orv_sleep_ms(kHotPlugPollMs);
    const std::string text = ReadControl(fb);
    if (text == "exit") return;
    const int now = text == "1" ? 1 : 0;
    if (now == last) continue;
    last = now;
    RgMobileFramebufferHotPlugCallback cb;
    void* ctx;
    {
      std::lock_guard<std::mutex> lock(fb->mu);
      cb = fb->callback;
      ctx = fb->context;
    }
    if (cb != nullptr) cb(fb, now, ctx);
  }
}

rg_return_t RgMobileFramebufferSwapBegin(RgMobileFramebufferRef fb, uint32_t* token) {
  if (fb == nullptr || token == nullptr) return kRgReturnBadArgument;
  std::lock_guard<std::mutex> lock(fb->mu);
  if (++fb->next_token == 0) fb->next_token = 1;
  *token = fb->next_token;
  return kRgReturnSuccess;
}

rg_return_t RgMobileFramebufferSwapSetLayer(RgMobileFramebufferRef fb, int layer,
                                            RgSurfaceRef surface, RgFramebufferRect,
                                            RgFramebufferRect, uint32_t) {
  if (fb == nullptr || layer < 0 || layer >= kRgFramebufferLayers) return kRgReturnBadArgument;
  std::lock_guard<std::mutex> lock(fb->mu);
  fb->layers[layer] = surface;
  return kRgReturnSuccess;
}

rg_return_t RgMobileFramebufferSwapEnd(RgMobileFramebufferRef fb) {
  if (fb == nullptr) return kRgReturnBadArgument;
  std::lock_guard<std::mutex> lock(fb->mu);
  const size_t w = fb->width, h = fb->height;
  std::vector<uint8_t> rgb(w * h * 3, 0);
  for (int l = 0; l < 2; ++l) {
    RgSurfaceRef s = fb->layers[l];
    if (s == nullptr || s->pixels == nullptr) continue;
    const size_t sw = s->width < w ? s->width : w, sh = s->height < h ? s->height : h;
    for (size_t y = 0; y < sh; ++y) {
      const uint32_t* row = s->pixels + y * (s->bytes_per_row / 4);
      for (size_t x = 0; x < sw; ++x) {
        const uint32_t p = row[x];
        const uint32_t a = p >> 24;
        uint8_t* o = &rgb[(y * w + x) * 3];
        const uint32_t c[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
        for (int k = 0; k < 3; ++k)
          o[k] = static_cast<uint8_t>((c[k] * a + o[k] * (255 - a)) / 255);
      }
    }
  }
  ++fb->frame;
  char name[32];
  snprintf(name, sizeof name, "/frame-%06u.png", fb->frame);
  const std::string png = EncodePng(rgb, w, h);
  WriteFile(Folder(fb) + name, png);
  WriteFile(Folder(fb) + "/latest.png", png);
  return kRgReturnSuccess;
}

rg_return_t RgMobileFramebufferSwapWait(RgMobileFramebufferRef fb, uint32_t, uint32_t) {
  return fb == nullptr ? kRgReturnBadArgument : kRgReturnSuccess;
}

RgSurfaceRef RgSurfaceCreate(YkDictionaryRef properties) {
  if (properties == nullptr) return nullptr;
  const int64_t w = DictNumber(properties, kRgSurfaceWidth, 0);
  const int64_t h = DictNumber(properties, kRgSurfaceHeight, 0);
  int64_t bpr = DictNumber(properties, kRgSurfaceBytesPerRow, 0);
  if (w <= 0 || h <= 0 || w > kRgFramebufferMaxSide || h > kRgFramebufferMaxSide) return nullptr;
  if (bpr < w * 4) bpr = w * 4;
  if (bpr > 4 * kRgFramebufferMaxSide + 64) return nullptr;
  bpr = (bpr + 63) / 64 * 64;
  auto* s = new RgSurfaceImpl;
  s->width = static_cast<size_t>(w);
  s->height = static_cast<size_t>(h);
  s->bytes_per_row = static_cast<size_t>(bpr);
  s->pixels = static_cast<uint32_t*>(aligned_alloc(64, s->bytes_per_row * s->height));
  if (s->pixels == nullptr) {
    delete s;
    return nullptr;
  }
  memset(s->pixels, 0, s->bytes_per_row * s->height);
  return s;
}

void RgSurfaceRelease(RgSurfaceRef surface) {
  if (surface == nullptr) return;
  free(surface->pixels);
  delete surface;
}

rg_return_t RgSurfaceLock(RgSurfaceRef surface, uint32_t, uint32_t* seed) {
  if (surface == nullptr) return kRgReturnBadArgument;
  ++surface->locks;
  if (seed != nullptr) *seed = 0;
  return kRgReturnSuccess;
}

rg_return_t RgSurfaceUnlock(RgSurfaceRef surface, uint32_t, uint32_t* seed) {
  if (surface == nullptr || surface->locks == 0) return kRgReturnBadArgument;
  --surface->locks;
  if (seed != nullptr) *seed = 0;
  return kRgReturnSuccess;
}

void* RgSurfaceGetBaseAddress(RgSurfaceRef surface) {
  return surface == nullptr ? nullptr : surface->pixels;
}
size_t RgSurfaceGetBytesPerRow(RgSurfaceRef surface) {
  return surface == nullptr ? 0 : surface->bytes_per_row;
}
size_t RgSurfaceGetHeight(RgSurfaceRef surface) { return surface == nullptr ? 0 : surface->height; }
size_t RgSurfaceGetWidth(RgSurfaceRef surface) { return surface == nullptr ? 0 : surface->width; }

}  // extern "C"
