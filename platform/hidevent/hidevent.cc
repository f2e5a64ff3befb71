#include "platform/hidevent/hidevent.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

struct OrvHidEvent {
  std::atomic<int> refs{1};
  uint32_t type = 0;
  uint64_t timestamp = 0;
  uint64_t latency = 0;
  std::map<uint32_t, double> floats;
  std::map<uint32_t, int64_t> integers;
  std::vector<uint8_t> vendor;
};

struct OrvHidEventSystemClient {
  std::mutex mutex;
  std::vector<std::string> services;
};

extern "C" {

double OrvHidTickPeriod(void) { return 1e-9; }
uint64_t OrvHidTickNow(void) { return static_cast<uint64_t>(orv_monotonic_ns()); }

OrvHidEventRef OrvHidEventCreate(uint32_t type, uint64_t timestamp) {
  OrvHidEvent* e = new (std::nothrow) OrvHidEvent();
  if (!e) return nullptr;
  e->type = type;
  e->timestamp = timestamp;
  return e;
}

OrvHidEventRef OrvHidEventRetain(OrvHidEventRef e) {
  if (e) e->refs.fetch_add(1);
  return e;
}

void OrvHidEventRelease(OrvHidEventRef e) {
  if (e && e->refs.fetch_sub(1) == 1) delete e;
}

uint32_t OrvHidEventGetType(OrvHidEventRef e) { return e ? e->type : 0; }
uint64_t OrvHidEventGetTimeStamp(OrvHidEventRef e) { return e ? e->timestamp : 0; }
uint64_t OrvHidEventGetLatency(OrvHidEventRef e) { return e ? e->latency : 0; }
void OrvHidEventSetLatency(OrvHidEventRef e, uint64_t latency) {
  if (e) e->latency = latency;
}

double OrvHidEventGetFloatValue(OrvHidEventRef e, uint32_t field) {
  if (!e) return 0;
  const auto it = e->floats.find(field);
  return it == e->floats.end() ? 0 : it->second;
}
void OrvHidEventSetFloatValue(OrvHidEventRef e, uint32_t field, double value) {
  if (e) e->floats[field] = value;
}
int64_t OrvHidEventGetIntegerValue(OrvHidEventRef e, uint32_t field) {
  if (!e) return 0;
  const auto it = e->integers.find(field);
  return it == e->integers.end() ? 0 : it->second;
}
void OrvHidEventSetIntegerValue(OrvHidEventRef e, uint32_t field, int64_t value) {
  if (e) e->integers[field] = value;
}

const uint8_t* OrvHidEventGetVendorDefinedData(OrvHidEventRef e, size_t* length) {
  if (length) *length = e ? e->vendor.size() : 0;
  return e && !e->vendor.empty() ? e->vendor.data() : nullptr;
}
void OrvHidEventSetVendorDefinedData(OrvHidEventRef e, const void* data, size_t length) {
  if (!e) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  e->vendor.assign(p, p + (p ? length : 0));
}

OrvHidEventSystemClientRef OrvHidEventSystemClientCreate(void) {
  return new (std::nothrow) OrvHidEventSystemClient();
}
void OrvHidEventSystemClientRelease(OrvHidEventSystemClientRef c) { delete c; }

void OrvHidEventSystemClientAddService(OrvHidEventSystemClientRef c, const char* name) {
  if (!c || !name) return;
  std::lock_guard<std::mutex> lock(c->mutex);
  c->services.emplace_back(name);
}

YkArrayRef OrvHidEventSystemClientCopyServices(OrvHidEventSystemClientRef c) {
  if (!c) return nullptr;
  YkMutableArrayRef a = YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks);
  if (!a) return nullptr;
  std::lock_guard<std::mutex> lock(c->mutex);
  for (const std::string& s : c->services) {
    YkStringRef str = YkStringCreateWithCString(nullptr, s.c_str(), kYkStringEncodingUTF8);
    if (str) {
      YkArrayAppendValue(a, str);
      YkRelease(str);
    }
  }
  return a;
}

}  // extern "C"
