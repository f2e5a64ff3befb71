#include "hardware/buttons/profile_record.h"

#include <string.h>
#include <time.h>

#include <iomanip>

#include "hardware/buttons/report_decoders.h"
#include "platform/registry/registry.h"

namespace {

uint16_t u16(const ProfileRecord& r, size_t off) {
  return static_cast<uint16_t>(r.bytes[off] | (r.bytes[off + 1] << 8));
}
uint32_t u32(const ProfileRecord& r, size_t off) { return le32(r.bytes + off); }
uint64_t u64(const ProfileRecord& r, size_t off) { return le64(r.bytes + off); }

std::string text_at(const ProfileRecord& r, size_t off, size_t max) {
  size_t n = 0;
  while (n < max && off + n < kProfileRecordSize && r.bytes[off + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(r.bytes + off), n);
}

template <class T>
void field(std::ostringstream& o, const char* key, const T& v, int width = 10) {
  o << key_label(key);
  if (width > 0) o << std::setw(width);
  o << v << ",";
}

const name_row kCategories[] = {{0, "execution"}, {1, "trace"},     {2, "sensors"}, {3, "gloam"},
                                {4, "stratok"},   {5, "interrupt"}, {6, "uart"},    {8, "control"}};

class execution_decoder : public profile_decoder {
 public:
  std::string component_name(uint32_t c) const override {
    static const name_row rows[] = {
        {0, "scheduler"}, {1, "function"}, {2, "workloop"}, {3, "command"}, {4, "extfunction"}};
    return name_for_value(rows, 5, c);
  }
  std::string event_name(uint32_t c, uint32_t e) const override {
    static const name_row rows[] = {{0, "action"}, {1, "signal"}};
    if (c == 2) return name_for_value(rows, 2, e);
    return std::to_string(e);
  }
};

class trace_decoder : public profile_decoder {
 public:
  std::string component_name(uint32_t c) const override {
    static const name_row rows[] = {{0, "remoteq"}, {1, "endpoint"}};
    return name_for_value(rows, 2, c);
  }
};

class sensor_decoder : public profile_decoder {
 public:
  std::string component_name(uint32_t c) const override {
    static const name_row rows[] = {{0, "accel"},  {1, "gyro"}, {2, "compass"},    {3, "pressure"},
                                    {4, "tamber"}, {5, "als"},  {6, "temperature"}};
    return name_for_value(rows, 7, c);
  }
  std::string event_name(uint32_t, uint32_t e) const override {
    static const name_row rows[] = {
        {0, "latency"},         {1, "rawdata"},     {2, "data"},        {3, "filtdata"},
        {4, "apdata"},          {5, "regwrite"},    {6, "regread"},     {7, "update"},
        {8, "filter-state"},    {9, "sensor-info"}, {10, "annotation"}, {16, "trigger-magnitude"},
        {17, "trigger-latency"}};
    return name_for_value(rows, 13, e);
  }
};

class gloam_decoder : public profile_decoder {
 public:
  std::string component_name(uint32_t c) const override {
    static const name_row rows[] = {{0, "gloam"}};
    return name_for_value(rows, 1, c);
  }
  std::string event_name(uint32_t, uint32_t e) const override {
    static const name_row rows[] = {{0, "latency"}, {1, "monitor"}, {17, "trigger-latency"}};
    return name_for_value(rows, 3, e);
  }
};

class stratok_decoder : public profile_decoder {
 public:
  std::string component_name(uint32_t c) const override {
    static const name_row rows[] = {{0, "stratok"}};
    return name_for_value(rows, 1, c);
  }
  std::string event_name(uint32_t, uint32_t e) const override {
    static const name_row rows[] = {{0, "data-in"}, {1, "data-out"}};
    return name_for_value(rows, 2, e);
  }
  void print_payload(std::ostringstream& o, const ProfileRecord& r) const override {
    const uint32_t header = u32(r, 0);
    double scale;
    if (header == 0x04000003)
      scale = 1.0 / 65536.0;
    else if (header == 0x04000103)
      scale = 1.0 / 4096.0;
    else
      return generic_payload(o, r);
    static const char* args[] = {"arg1", "arg2", "arg3", "arg4", "arg5", "arg6"};
    for (int i = 0; i < 6; ++i) field(o, args[i], u32(r, 16 + 4 * i));
    field(o, "x", static_cast<int32_t>(u32(r, 16)) * scale);
    field(o, "y", static_cast<int32_t>(u32(r, 20)) * scale);
    field(o, "z", static_cast<int32_t>(u32(r, 24)) * scale);
  }
};

class interrupt_decoder : public profile_decoder {
 public:
  std::string component_name(uint32_t c) const override {
    static const name_row rows[] = {{0, "gpio"}};
    return name_for_value(rows, 1, c);
  }
  std::string event_name(uint32_t, uint32_t e) const override {
    static const name_row rows[] = {{0, "latency"}};
    return name_for_value(rows, 1, e);
  }
};

class uart_decoder : public profile_decoder {
 public:
  std::string component_name(uint32_t c) const override {
    static const name_row rows[] = {{0, "uart0"}, {1, "uart1"}, {2, "uart2"}};
    return name_for_value(rows, 3, c);
  }
  std::string event_name(uint32_t, uint32_t e) const override {
    static const name_row rows[] = {{0, "action"}, {1, "data"}, {2, "rawdata"}};
    return name_for_value(rows, 3, e);
  }
};

const execution_decoder kExecution;
const trace_decoder kTrace;
const sensor_decoder kSensor;
const gloam_decoder kGloam;
const stratok_decoder kStratok;
const interrupt_decoder kInterrupt;
const uart_decoder kUart;
const profile_decoder kControl;
const profile_decoder kFallback;
const profile_decoder* const profile_decoders[9] = {
    &kExecution, &kTrace, &kSensor, &kGloam, &kStratok, &kInterrupt, &kUart, nullptr, &kControl};

const profile_decoder* decoder_for(uint32_t category) {
  if (category <= 8 && profile_decoders[category]) return profile_decoders[category];
  return nullptr;
}

}  // namespace

std::string name_for_value(const name_row* rows, size_t count, uint32_t value) {
  for (size_t i = 0; i < count; ++i)
    if (rows[i].value == value) return rows[i].name;
  return std::to_string(value);
}

std::string bytes_to_list_text(const uint8_t* bytes, size_t count) {
  std::string s = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) s += ",";
    s += std::to_string(bytes[i]);
  }
  return s + "]";
}

std::string key_label(const std::string& key) { return " '" + key + "':"; }
std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string profile_decoder::category_name(uint32_t category) const {
  return name_for_value(kCategories, sizeof kCategories / sizeof kCategories[0], category);
}
std::string profile_decoder::component_name(uint32_t component) const {
  return std::to_string(component);
}
std::string profile_decoder::event_name(uint32_t, uint32_t event) const {
  return std::to_string(event);
}
void profile_decoder::print_payload(std::ostringstream& line, const ProfileRecord& r) const {
  generic_payload(line, r);
}

void profile_decoder::generic_payload(std::ostringstream& o, const ProfileRecord& r) const {
  const uint32_t type = r.bytes[0];
  static const char* args[] = {"arg1", "arg2", "arg3", "arg4", "arg5", "arg6"};
  static const char* xargs[] = {"xarg1", "xarg2", "xarg3", "xarg4", "xarg5", "xarg6"};
  switch (type) {
    case 1: {
      const uint16_t len = u16(r, 20);
      field(o, "subtype", u16(r, 16));
      field(o, "packet-size", u16(r, 18));
      field(o, "data-length", len);
      field(o, "data-offset", u16(r, 22));
      field(o, "raw-data", bytes_to_list_text(r.bytes + 24, len < 24 ? len : 24));
      break;
    }
    case 2:
      field(o, "subtype", u16(r, 16));
      field(o, "packet-size", 30);
      field(o, "data-length", 30);
      field(o, "data-offset", 0);
      field(o, "raw-data", bytes_to_list_text(r.bytes + 18, 30));
      break;
    case 3:
      for (int i = 0; i < 6; ++i) field(o, args[i], u32(r, 16 + 4 * i));
      for (int i = 0; i < 6; ++i) {
        o << key_label(xargs[i]) << std::setw(10) << "'" << std::hex << u32(r, 16 + 4 * i)
          << std::dec << "',";
      }
      break;
    case 4:
      field(o, "trigger", 1, 0);
      field(o, "thread-id", u32(r, 20));
      field(o, "arg", u32(r, 20));
      break;
    case 5:
      field(o, "function-id", u32(r, 16));
      field(o, "extra-id", u32(r, 20));
      field(o, "thread-id", u32(r, 24));
      field(o, "duration", u32(r, 28));
      field(o, "depth", u32(r, 32));
      field(o, "thread_duration", u32(r, 36));
      break;
    case 8:
      field(o, "name", ::quoted(text_at(r, 36, 12)), 16);
      field(o, "client", u32(r, 16));
      field(o, "report-interval", u32(r, 20));
      field(o, "batch-interval", u32(r, 24));
      field(o, "threshold", u32(r, 28));
      field(o, "time-limit", u32(r, 32));
      break;
    case 9:
      field(o, "function", ::quoted(text_at(r, 32, 16)));
      field(o, "arg", u32(r, 28));
      field(o, "task", u32(r, 16));
      field(o, "thread", u32(r, 20));
      field(o, "duration", u32(r, 24));
      break;
    case 11:
      field(o, "global-id", u64(r, 16));
      field(o, "entry-id", u64(r, 24));
      field(o, "entry", ::quoted(text_at(r, 24, 8)));
      field(o, "arg1", u32(r, 32));
      field(o, "arg2", u32(r, 36));
      break;
    case 12:
      field(o, "name", ::quoted(text_at(r, 36, 12)), 16);
      field(o, "sample-interval", u32(r, 24));
      field(o, "report-interval", u32(r, 28));
      field(o, "batch-interval", u32(r, 32));
      field(o, "next-dispatch", u64(r, 16));
      break;
    default:
      break;
  }
}

std::string profile_decoder::record_text(const ProfileRecord& r) const {
  const uint32_t header = u32(r, 0);
  const uint32_t c = header >> 24, m = (header >> 16) & 0xff, e = (header >> 8) & 0xff;
  std::ostringstream o;
  o << "{ ";
  field(o, "category", ::quoted(category_name(c)), 8);
  field(o, "component", ::quoted(component_name(m)), 8);
  field(o, "event", ::quoted(event_name(m, e)), 12);
  field(o, "timestamp", u64(r, 8));
  field(o, "sequence_num", u32(r, 4));
  print_payload(o, r);
  field(o, "type-id", header, 0);
  field(o, "category-id", c, 0);
  field(o, "component-id", m, 0);
  field(o, "event-id", e, 0);
  field(o, "type-id", header & 0xff, 0);
  o << key_label("binary-data") << bytes_to_list_text(r.bytes, kProfileRecordSize);
  std::string cal;
  if (timesync_to_calendar_text(u64(r, 8), &cal))
    o << "," << key_label("calendar-time") << ::quoted(cal);
  o << "}";
  return o.str();
}

std::string profile_record_text(const ProfileRecord& r) {
  const uint32_t c = u32(r, 0) >> 24;
  const profile_decoder* d = decoder_for(c);
  return (d ? d : &kFallback)->record_text(r);
}

std::string profile_category_name(uint32_t category) {
  const profile_decoder* d = decoder_for(category);
  return d ? d->category_name(category) : std::to_string(category);
}

std::string profile_component_name(uint32_t category, uint32_t component) {
  const profile_decoder* d = decoder_for(category);
  return d ? d->component_name(component) : std::to_string(component);
}

int timesync_to_calendar_text(uint64_t timestamp, std::string* text) {
  rg_port_t port = 0;
  RgMasterPort(0, &port);
  rg_service_t s = RgServiceGetMatchingService(port, RgServiceMatching("TavixZeloTimesync"));
  if (s == Rg_OBJECT_NULL) return 0;
  YkTypeRef ts = RgRegistryEntryCreateYkProperty(s, YKSTR("timesync"), nullptr, 0);
  RgObjectRelease(s);
  if (ts == nullptr || YkGetTypeID(ts) != YkDictionaryGetTypeID()) {
    YkRelease(ts);
    return 0;
  }
  int64_t zelo = 0, calendar = 0;
  auto get = [&](const char* key, int64_t* out) {
    const void* v =
        YkDictionaryGetValue(static_cast<YkDictionaryRef>(ts), YkStringMakeConstant(key));
    return v && YkGetTypeID(v) == YkNumberGetTypeID() &&
           YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, out);
  };
  const bool ok = get("zelo", &zelo) && get("calendar", &calendar);
  YkRelease(ts);
  if (!ok) return 0;
  const uint64_t micros =
      (timestamp * 1000u + static_cast<uint64_t>(calendar) - static_cast<uint64_t>(zelo)) / 1000u;
  const time_t secs = static_cast<time_t>(static_cast<int32_t>(micros / 1000000u));
  struct tm tmv;
  if (localtime_r(&secs, &tmv) == nullptr) return 0;
  char base[30];
  if (strftime(base, sizeof base, "%b %d %T", &tmv) == 0) return 0;
  char out[64];
  snprintf(out, sizeof out, "%s.%06lld", base, static_cast<long long>(micros % 1000000u));
  out[29] = 0;  // at most 30 bytes with the terminator
  *text = out;
  return 1;
}
