#include "platform/plugin/plugin.h"

#include <ctype.h>
#include <string.h>

#include <mutex>
#include <vector>

namespace {

struct Provider {
  OrvUUID type;
  OrvPlugInServiceFactory factory;
};

std::mutex g_mutex;
std::vector<Provider>& providers() {
  static std::vector<Provider> p;
  return p;
}

struct FactoryInstances {
  OrvUUID factory;
  uint32_t count;
};
std::vector<FactoryInstances>& instances() {
  static std::vector<FactoryInstances> v;
  return v;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

extern "C" {

// Constant-initialised, so other files' static initialisers may use them.
const OrvUUID kOrvPlugInInterfaceID = {{0xC2, 0x44, 0xE8, 0x58, 0x10, 0x9C, 0x11, 0xD4, 0x91, 0xD4,
                                        0x00, 0x50, 0xE4, 0xC6, 0x42, 0x6F}};
const OrvUUID kOrvUnknownInterfaceID = {{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

bool OrvUUIDFromString(const char* text, OrvUUID* out) {
  if (!text || !out || strlen(text) != 36) return false;
  static const int kDash[] = {8, 13, 18, 23};
  OrvUUID u;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == static_cast<size_t>(kDash[0]) || i == static_cast<size_t>(kDash[1]) ||
        i == static_cast<size_t>(kDash[2]) || i == static_cast<size_t>(kDash[3])) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    u.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  *out = u;
  return true;
}

bool OrvUUIDEqual(OrvUUID a, OrvUUID b) { return memcmp(a.bytes, b.bytes, 16) == 0; }

void OrvPlugInRegisterServiceFactory(OrvUUID plugin_type, OrvPlugInServiceFactory factory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Provider& p : providers()) {
    if (OrvUUIDEqual(p.type, plugin_type)) {
      p.factory = factory;
      return;
    }
  }
  providers().push_back({plugin_type, factory});
}

int32_t OrvPlugInCreateInterfaceForService(rg_service_t service, OrvUUID plugin_type,
                                           OrvUUID interface_type, OrvPlugInInterface*** out,
                                           int32_t* score) {
  if (score) *score = 0;
  if (!out) return kRgReturnBadArgument;
  *out = nullptr;
  if (!OrvUUIDEqual(interface_type, kOrvPlugInInterfaceID)) return kRgReturnBadArgument;
  OrvPlugInServiceFactory factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Provider& p : providers())
      if (OrvUUIDEqual(p.type, plugin_type)) factory = p.factory;
  }
  if (!factory || service == Rg_OBJECT_NULL) return kRgReturnUnsupported;
  OrvPlugInInterface** iface = factory(service, plugin_type);
  if (!iface) return kRgReturnUnsupported;
  *out = iface;
  return 0;
}

int32_t OrvPlugInDestroyInterface(OrvPlugInInterface** iface) {
  if (!iface || !*iface) return kRgReturnBadArgument;
  (*iface)->Release(iface);
  return 0;
}

void OrvPlugInRegisterFactoryInstance(OrvUUID factory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (FactoryInstances& f : instances()) {
    if (OrvUUIDEqual(f.factory, factory)) {
      ++f.count;
      return;
    }
  }
  instances().push_back({factory, 1});
}

void OrvPlugInUnregisterFactoryInstance(OrvUUID factory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (FactoryInstances& f : instances())
    if (OrvUUIDEqual(f.factory, factory) && f.count > 0) --f.count;
}

uint32_t OrvPlugInFactoryInstanceCount(OrvUUID factory) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const FactoryInstances& f : instances())
    if (OrvUUIDEqual(f.factory, factory)) return f.count;
  return 0;
}

}  // extern "C"
