#include "devices/buttons/zelo_device.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hardware/userclient/user_client.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/plist/yk.h"
#include "platform/registry/registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex g_lock;
std::map<std::string, size_t>& counters() {
  static std::map<std::string, size_t> c;
  return c;
}

std::string entry_key(rg_service_t s) {
  rg_string_t path;
  if (RgRegistryEntryGetPath(s, "RgService", path) == 0) return path;
  rg_name_t name;
  if (RgRegistryEntryGetName(s, name) == 0) return name;
  return "?";
}

YkTypeRef property(rg_service_t s, const char* key) {
  YkStringRef k = YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8);
  YkTypeRef v = RgRegistryEntryCreateYkProperty(s, k, nullptr, 0);
  YkRelease(k);
  return v;
}

const void* dict_value(YkTypeRef dict, const std::string& key) {
  if (dict == nullptr || YkGetTypeID(dict) != YkDictionaryGetTypeID()) return nullptr;
  YkStringRef k = YkStringCreateWithCString(nullptr, key.c_str(), kYkStringEncodingUTF8);
  const void* v = YkDictionaryGetValue(static_cast<YkDictionaryRef>(dict), k);
  YkRelease(k);
  return v;
}

bool data_bytes(const void* v, Bytes* out) {
  if (v == nullptr || YkGetTypeID(v) != YkDataGetTypeID()) return false;
  const uint8_t* p = YkDataGetBytePtr(static_cast<YkDataRef>(v));
  out->assign(p, p + YkDataGetLength(static_cast<YkDataRef>(v)));
  return true;
}

// The forced result of a key, or 0.
int forced_result(rg_service_t s, const char* table, const std::string& key) {
  YkTypeRef d = property(s, table);
  const void* v = dict_value(d, key);
  int64_t code = 0;
  if (v && YkGetTypeID(v) == YkNumberGetTypeID())
    YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, &code);
  YkRelease(d);
  return static_cast<int>(static_cast<uint32_t>(code));
}

// The reply of a key: data, or the next element of an array (then empty).
bool reply_for(rg_service_t s, const char* table, const std::string& key, Bytes* out) {
  out->clear();
  YkTypeRef d = property(s, table);
  const void* v = dict_value(d, key);
  bool found = false;
  if (v && YkGetTypeID(v) == YkArrayGetTypeID()) {
    std::lock_guard<std::mutex> l(g_lock);
    size_t& n = counters()[entry_key(s) + "/" + table + "/" + key];
    YkArrayRef a = static_cast<YkArrayRef>(v);
    if (static_cast<YkIndex>(n) < YkArrayGetCount(a))
      data_bytes(YkArrayGetValueAtIndex(a, static_cast<YkIndex>(n)), out);
    ++n;
    found = true;
  } else {
    found = data_bytes(v, out);
  }
  YkRelease(d);
  return found;
}

void log_call(rg_service_t s, uint32_t selector, const uint64_t* in, uint32_t in_count,
              const void* in_struct, size_t in_size) {
  FILE* f = orv_fopen("/zelo-calls.log", "a");
  if (!f) return;
  fprintf(f, "%s selector %u", entry_key(s).c_str(), selector);
  for (uint32_t i = 0; i < in_count && i < 16; ++i)
    fprintf(f, " 0x%llx", static_cast<unsigned long long>(in[i]));
  fprintf(f, " [");
  const uint8_t* b = static_cast<const uint8_t*>(in_struct);
  for (size_t i = 0; b && i < in_size && i < 4096; ++i) fprintf(f, "%02x", b[i]);
  fprintf(f, "]\n");
  fclose(f);
}

class SimQueue : public UcQueue {
 public:
  explicit SimQueue(std::deque<Bytes> entries) : entries_(std::move(entries)) {}
  bool has_data() override { return !entries_.empty(); }
  rg_return_t dequeue(uint8_t* buf, size_t* len) override {
    if (entries_.empty()) return kRgReturnNotFound;
    const Bytes& e = entries_.front();
    const size_t n = e.size() < *len ? e.size() : *len;
    memcpy(buf, e.data(), n);
    *len = n;
    entries_.pop_front();
    return 0;
  }
  // Waits a slice of device time; once the stop command was sent ("/zelo-stop" exists) the
  // stream ends with an end record.
  bool wait(double seconds) override {
    if (!has_data()) orv_sleep_s(seconds);
    if (!ended_ && access(orv::path("/zelo-stop").c_str(), F_OK) == 0) {
      ended_ = true;
      entries_.push_back(Bytes(48, 0));
    }
    return has_data();
  }

 private:
  std::deque<Bytes> entries_;
  bool ended_ = false;
};

rg_return_t sim_call(void* context, uint32_t selector, const uint64_t* in, uint32_t in_count,
                     const void* in_struct, size_t in_size, uint64_t*, uint32_t* out_count,
                     void* out_struct, size_t* out_size) {
  if (out_count) *out_count = 0;
  rg_service_t service = RgUserClientServiceOf(context);
  Bytes reply;
  std::string key;
  const char* replies = "replies";
  const char* results = "results";
  // A profiler user client: every selector answers from "method-replies"; calls without a
  // reply (switching on, configuration) are logged and succeed.
  if (RgObjectConformsTo(service, "TavixZeloUserClient")) {
    key = std::to_string(selector);
    if (int rc = forced_result(service, "method-results", key)) return rc;
    log_call(service, selector, in, in_count, in_struct, in_size);
    if (!reply_for(service, "method-replies", key, &reply)) reply.clear();
    const size_t n = reply.size() < *out_size ? reply.size() : *out_size;
    if (n && out_struct) memcpy(out_struct, reply.data(), n);
    *out_size = out_struct ? n : 0;
    return 0;
  }
  switch (selector) {
    case 0:
    case 1:
    case 4:
      if (selector != 0 && (in_count != 1 || in == nullptr)) return kRgReturnBadArgument;
      if (selector == 1) {
        char k[16];
        snprintf(k, sizeof k, "0x%x", static_cast<uint32_t>(in[0]));
        if (int rc = forced_result(service, results, k)) return rc;
      }
      log_call(service, selector, in, in_count, in_struct, in_size);
      *out_size = 0;
      return 0;
    case 2:
    case 3: {
      if (in_count != 1 || in == nullptr) return kRgReturnBadArgument;
      char k[16];
      snprintf(k, sizeof k, "0x%x", static_cast<uint32_t>(in[0]));
      key = k;
      if (selector == 3) {
        log_call(service, selector, in, in_count, in_struct, in_size);
        if (in[0] == 0x22)
          if (FILE* f = orv_fopen("/zelo-stop", "w")) fclose(f);
      }
      break;
    }
    case 5:
      if (in_struct == nullptr || in_size == 0) return kRgReturnBadArgument;
      key = std::string(static_cast<const char*>(in_struct),
                        strnlen(static_cast<const char*>(in_struct), in_size));
      replies = "named-properties";
      results = "named-results";
      break;
    default:
      key = std::to_string(selector);
      replies = "method-replies";
      results = "method-results";
      break;
  }
  if (int rc = forced_result(service, results, key)) return rc;
  if (!reply_for(service, replies, key, &reply)) return kRgReturnUnsupported;
  const size_t n = reply.size() < *out_size ? reply.size() : *out_size;
  if (n && out_struct) memcpy(out_struct, reply.data(), n);
  *out_size = out_struct ? n : 0;
  return 0;
}

rg_return_t sim_map_queue(rg_service_t service, uint32_t memory_type, UcQueue** queue) {
  if (memory_type != 0) return kRgReturnBadArgument;
  YkTypeRef q = property(service, "queue");
  if (q == nullptr || YkGetTypeID(q) != YkArrayGetTypeID()) {
    YkRelease(q);
    return kRgReturnUnsupported;
  }
  std::deque<Bytes> entries;
  YkArrayRef a = static_cast<YkArrayRef>(q);
  for (YkIndex i = 0; i < YkArrayGetCount(a); ++i) {
    Bytes b;
    if (data_bytes(YkArrayGetValueAtIndex(a, i), &b)) entries.push_back(std::move(b));
  }
  YkRelease(q);
  *queue = new SimQueue(std::move(entries));
  return 0;
}

rg_return_t sim_get_report(rg_service_t service, uint32_t report_id, uint8_t* buf, size_t* len) {
  char k[16];
  snprintf(k, sizeof k, "0x%x", report_id);
  if (int rc = forced_result(service, "report-results", k)) return rc;
  Bytes reply;
  if (!reply_for(service, "feature-reports", k, &reply)) return kRgReturnUnsupported;
  const size_t n = reply.size() < *len ? reply.size() : *len;
  memcpy(buf, reply.data(), n);
  *len = n;
  return 0;
}

// Report mode: logged as "<entry> mode <id> on|off"; "mode-result" forces a failure.
rg_return_t sim_set_mode(rg_service_t service, uint32_t service_id, bool on) {
  if (int rc = forced_result(service, "report-results", "mode")) return rc;
  if (FILE* f = orv_fopen("/zelo-calls.log", "a")) {
    fprintf(f, "%s mode %u %s\n", entry_key(service).c_str(), service_id, on ? "on" : "off");
    fclose(f);
  }
  return 0;
}

// Input reports: the elements of "input-reports" in order, then the end of the stream.
rg_return_t sim_next_input_report(rg_service_t service, uint8_t* buf, size_t* len, double) {
  Bytes report;
  YkTypeRef d = property(service, "input-reports");
  bool more = false;
  if (d && YkGetTypeID(d) == YkArrayGetTypeID()) {
    std::lock_guard<std::mutex> l(g_lock);
    size_t& n = counters()[entry_key(service) + "/input-reports"];
    YkArrayRef a = static_cast<YkArrayRef>(d);
    if (static_cast<YkIndex>(n) < YkArrayGetCount(a)) {
      more = data_bytes(YkArrayGetValueAtIndex(a, static_cast<YkIndex>(n)), &report);
      ++n;
    }
  }
  YkRelease(d);
  if (!more) return kRgReturnNotFound;
  const size_t k = report.size() < *len ? report.size() : *len;
  memcpy(buf, report.data(), k);
  *len = k;
  return 0;
}

// The co-processor's interface and its profiler client differ only in their class.
constexpr UcDriver sim_driver(const char* class_name) {
  return {class_name,    RgUserClientOpenService,
          sim_call,      RgUserClientCloseService,
          sim_map_queue, nullptr,
          nullptr,       nullptr};
}
const UcDriver kInterface = sim_driver("TavixZeloInterface");
const UcDriver kClient = sim_driver("TavixZeloUserClient");
const UcDriver kHid = {"RgHIDDevice", nullptr,        nullptr,      nullptr,
                       nullptr,       sim_get_report, sim_set_mode, sim_next_input_report};

struct Registrar {
  Registrar() { orvane::devices::zelo_device_register(); }
} g_registrar;

}  // namespace

namespace orvane::devices {

void zelo_device_register() {
  static std::once_flag once;
  std::call_once(once, [] {
    uc_register_driver(&kInterface);
    uc_register_driver(&kClient);
    uc_register_driver(&kHid);
  });
}

}  // namespace orvane::devices
