/*
 * Prints a text sheet about one sensor, fetching each setting with its own request and formatting
 * the reply. get turns a failed request into an empty Item, and word and text turn that into a
 * default, so one missing setting doesn't stop the sheet. print_sensor_info starts with a probe
 * request; if that fails, it lists the available HID services and returns. Detail level 2 goes on
 * to the client table, registers, extra blocks, performance counters and the event counters kept
 * in the registry.
 */
#include "hardware/buttons/sensor_info.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "hardware/buttons/zelo_calls.h"
#include "hardware/buttons/zelo_util.h"

namespace {

// Performance-monitor counter reply: entries of a 12-byte NUL-padded name and a signed
// 32-bit value.
constexpr size_t kPerfmonName = 12;
constexpr size_t kPerfmonEntry = kPerfmonName + 4;

// ok separates a failed request from a successful but empty reply; bytes is empty in both cases.
struct Item {
  std::vector<uint8_t> bytes;
  bool ok = false;
};

Item get(const char* d, uint32_t command, size_t capacity) {
  Item it;
  it.bytes.assign(capacity, 0);
  // len goes in as the buffer capacity and comes back as the reply size. It is clamped below
  // because resizing to a larger size would append zeros that were not part of the reply.
  size_t len = capacity;
  it.ok = zelo_get_quiet(d, command, it.bytes.data(), &len) == 0;
  it.bytes.resize(it.ok ? (len < capacity ? len : capacity) : 0);
  return it;
}

// i counts 32-bit words. A 16-byte reply gives real values for words 0 to 3 and dflt for word 4,
// which would need 20 bytes.
int32_t word(const Item& it, size_t i, int32_t dflt) {
  if (!it.ok || it.bytes.size() < 4 * (i + 1)) return dflt;
  int32_t v;
  memcpy(&v, it.bytes.data() + 4 * i, 4);
  return v;
}

std::string text(const Item& it) {
  if (!it.ok) return "";
  // The scan stops at the first NUL or at the end of the reply, so a name that fills the whole
  // buffer needs no terminator.
  size_t n = 0;
  while (n < it.bytes.size() && it.bytes[n]) ++n;
  return std::string(reinterpret_cast<const char*>(it.bytes.data()), n);
}

void print_list(const char* d, uint32_t command) {
  Item l = get(d, command, 128);
  // Trailing bytes that don't make a whole word are skipped, and a failed request leaves just the
  // newline.
  for (size_t i = 0; i + 4 <= l.bytes.size(); i += 4) printf("%d ", word(l, i / 4, 0));
  printf("\n");
}

void print_value_or_blank(const char* label, const char* d, uint32_t command) {
  Item v = get(d, command, 4);
  if (v.ok && v.bytes.size() >= 4)
    printf("%s%d\n", label, word(v, 0, 0));
  else
    printf("%s\n", label);
}

// Register list reply: a 4-byte header {entry width in bytes of register and value (1 or 2),
// one byte not read, unsigned 16-bit count}, then count pairs.
void print_register_list(const Item& regs) {
  if (!regs.ok) {
    printf("<not supperted>");
    return;
  }
  const std::vector<uint8_t>& b = regs.bytes;
  if (b.size() < 4 || (b[0] != 1 && b[0] != 2)) {
    printf("<bad format>");
    return;
  }
  // The count is little-endian at offset 2. Width 2 with count 3 needs 4 + 3 * 2 * 2 = 16 bytes;
  // checking that total once lets the loop below read its pairs without further tests.
  const size_t width = b[0], count = size_t(b[2]) | size_t(b[3]) << 8;
  if (b.size() < 4 + count * 2 * width) {
    printf("<bad format>");
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = b.data() + 4 + i * 2 * width;
    if (width == 1)
      printf("R%02x=%02x ", e[0], e[1]);
    else
      printf("R%04x=%04x ", e[0] | e[1] << 8, e[2] | e[3] << 8);
  }
}

// A missing key or a value that isn't a number yields 0. For the time deltas in print_ap_events
// this means a missing timestamp prints as the full current time.
double number(YkDictionaryRef d, const char* key) {
  YkStringRef k = YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8);
  const void* v = k ? YkDictionaryGetValue(d, k) : nullptr;
  YkRelease(k);
  double out = 0;
  if (v && YkGetTypeID(v) == YkNumberGetTypeID())
    YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberDoubleType, &out);
  return out;
}

// The event counters of the first "DebugState" dictionary below the sensor's service; times
// are wall-clock seconds. Nothing is printed when no descendant carries one.
void print_ap_events(const char* d) {
  rg_port_t port = 0;
  RgMasterPort(0, &port);
  // The service name with the IMBRA_ prefix is tried first, then the bare designation, the same
  // order that find_service uses.
  rg_service_t s =
      RgServiceGetMatchingService(port, RgServiceNameMatching((std::string("IMBRA_") + d).c_str()));
  if (!s) s = RgServiceGetMatchingService(port, RgServiceNameMatching(d));
  if (!s) return;
  YkStringRef key = YkStringCreateWithCString(nullptr, "DebugState", kYkStringEncodingUTF8);
  YkTypeRef state =
      RgRegistryEntrySearchYkProperty(s, "RgService", key, nullptr, kRgRegistryIterateRecursively);
  YkRelease(key);
  RgObjectRelease(s);
  if (!state) return;
  if (YkGetTypeID(state) == YkDictionaryGetTypeID()) {
    YkDictionaryRef dict = static_cast<YkDictionaryRef>(state);
    const double now = static_cast<double>(time(nullptr));
    printf("APEvents    : %d [dropped=%d; event_delta=%f dropped_delta=%f]\n",
           static_cast<int>(number(dict, "_num_events")),
           static_cast<int>(number(dict, "DroppedEventCount")), now - number(dict, "LastEventTime"),
           now - number(dict, "LastDroppedEventTime"));
  }
  // The property found by the search is owned here, so it is released whether or not it was a
  // dictionary.
  YkRelease(state);
}

}  // namespace

// Each item starts with a type byte: 0 is a 32-bit number, 1 a 64-bit number, 2 a NUL-terminated
// string, 3 starts a new labelled line, and 4 and 5 switch hexadecimal on and off. For example, 04
// 00 10 00 00 00 prints 10, while the same number without the leading 04 prints 16. No separator
// is added between items, so the block must carry its own as strings.
void print_extra_info(int index, const unsigned char* data, unsigned long length) {
  printf("ExtraInfo%d  : ", index);
  bool hex = false;
  for (unsigned long i = 0; i < length;) {
    const uint8_t type = data[i++];
    if (type == 0 && i + 4 <= length) {
      uint32_t v;
      memcpy(&v, data + i, 4);
      printf(hex ? "%x" : "%d", v);
      i += 4;
    } else if (type == 1 && i + 8 <= length) {
      unsigned long long v;
      memcpy(&v, data + i, 8);
      printf(hex ? "%llx" : "%lld", v);
      i += 8;
    } else if (type == 2) {
      unsigned long n = 0;
      while (i + n < length && data[i + n]) ++n;
      printf("%.*s", static_cast<int>(n), reinterpret_cast<const char*>(data + i));
      // The extra 1 steps over the NUL. If the string runs to the end of the block, i becomes
      // length + 1 and the loop condition ends the walk.
      i += n + 1;
    } else if (type == 3) {
      printf("\nExtraInfo%d  : ", index);
    } else if (type == 4) {
      hex = true;
    } else if (type == 5) {
      hex = false;
    } else {
      // An unknown type, or a number cut off by the end of the block.
      printf("\ndata error\n");
      hex_dump(data, length, nullptr);
      break;
    }
  }
  printf("\n");
}

void print_batching_table(const char* prefix, const char* designation) {
  uint8_t reply[88];
  size_t len = sizeof reply;
  // Index 0xFFFFFFFF asks for the leading row, whose first word also holds the number of clients.
  // The loop further down asks for the clients by index from 0.
  uint32_t index = 0xFFFFFFFF;
  if (zelo_command(designation, 0x39, reinterpret_cast<const uint8_t*>(&index), 4, reply, &len,
                   true) != 0 ||
      len < sizeof reply)
    return;
  // An 88-byte row is a 4-byte word, a 68-byte name and four 32-bit values at offset 72. The name
  // buffer has one byte more than the field so that a name without a NUL is still terminated.
  auto line = [&](const uint8_t* r) {
    char name[69];
    memcpy(name, r + 4, 68);
    name[68] = 0;
    int32_t v[4];
    memcpy(v, r + 72, 16);
    printf("%s%-32s: %8d %8d %8d %8d\n", prefix, name, v[0], v[1], v[2], v[3]);
  };
  printf("%sname                               report    batch  threshold timeLimit\n", prefix);
  line(reply);
  // The count is copied out first because the loop reuses reply for every row.
  uint32_t clients;
  memcpy(&clients, reply, 4);
  // The cap of 256 bounds the number of requests whatever count the reply carries.
  for (uint32_t i = 0; i < clients && i < 256; ++i) {
    // The previous call left its reply size in len, so the capacity has to be set again before
    // each request.
    len = sizeof reply;
    int rc = zelo_command(designation, 0x39, reinterpret_cast<const uint8_t*>(&i), 4, reply, &len,
                          false);
    if (rc != 0) {
      ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
      return;
    }
    // A short reply or an empty name skips this index and goes on, whereas a failed call above
    // ends the table.
    if (len < sizeof reply || reply[4] == 0) continue;
    line(reply);
  }
}

void print_sensor_info(const char* d, int detail) {
  uint8_t b[4];
  size_t len = 4;
  // This request has two uses: it shows whether the sensor answers at all, and its value is the
  // sample interval printed further down.
  int rc = zelo_get_quiet(d, 0x00, b, &len);
  if (rc != 0) {
    printf("sensor %s doesn't provide sensor info (kr=%x)\n\n", d, static_cast<unsigned>(rc));
    printf("Available HID services: ");
    rg_port_t port = 0;
    RgMasterPort(0, &port);
    rg_iterator_t it = 0;
    if (RgServiceGetMatchingServices(port, RgServiceMatching("TavixZeloHIDInterface"), &it) == 0) {
      // The loop's increment expression releases each service after its name has been printed.
      for (rg_object_t s; (s = RgIteratorNext(it)) != 0; RgObjectRelease(s)) {
        rg_name_t n;
        if (RgRegistryEntryGetName(s, n) == 0) printf("%s ", n);
      }
      RgObjectRelease(it);
    }
    printf("\n");
    fflush(stdout);
    return;
  }
  int32_t sample;
  memcpy(&sample, b, 4);
  const std::string names[2] = {std::string("IMBRA_") + d, d};
  for (const std::string& n : names) {
    YkMutableDictionaryRef m = RgServiceNameMatching(n.c_str());
    rg_port_t port = 0;
    RgMasterPort(0, &port);
    // The lookup uses up one reference to the matching dictionary. The extra one taken here keeps
    // m valid for the printf and is given back by the YkRelease after it.
    YkRetain(m);
    rg_service_t s = RgServiceGetMatchingService(port, m);
    printf("Matching %s [%p, %u]\n", n.c_str(), static_cast<const void*>(m), s ? 1u : 0u);
    YkRelease(m);
    if (s) RgObjectRelease(s);
  }
  printf("\n\n");
  // The defaults differ on purpose of display: -1 for systick selects the "not systick source"
  // text, while 0 for decimation, raw, factory and the like reads as off, so a failed request
  // looks the same as a disabled setting.
  const int32_t hw = word(get(d, 0x33, 4), 0, -1);
  const int32_t systick = word(get(d, 0x40, 4), 0, -1);
  const int32_t decimation = word(get(d, 0x24, 4), 0, 0);
  const Item batching = get(d, 0x43, 20);
  const int32_t raw = word(get(d, 0x0A, 4), 0, 0), factory = word(get(d, 0x0D, 4), 0, 0);
  const std::string dev1 = text(get(d, 0x0F, 32)), dev2 = text(get(d, 0x10, 32));
  const Item cal = get(d, 0x0B, 36), offset = get(d, 0x1A, 12), orient = get(d, 0x18, 9);
  const Item rates = get(d, 0x3F, 128);
  const int32_t startup = word(get(d, 0x2D, 4), 0, 0), intcal = word(get(d, 0x19, 4), 0, 0);
  const int32_t calibrated = word(get(d, 0x3D, 4), 0, 0);
  const Item location = get(d, 0x44, 5);
  printf("Sensor type : %s\n", d);
  printf("Device      : %s %s\n", dev1.c_str(), dev2.c_str());
  // The reply is one character followed by a 32-bit value at offset 1. That value is unaligned,
  // hence the memcpy.
  if (location.ok && location.bytes.size() >= 5 && location.bytes[0] != 0) {
    int32_t alt;
    memcpy(&alt, location.bytes.data() + 1, 4);
    printf("Location    : '%c' alternate=%d\n", location.bytes[0], alt);
  } else {
    printf("Location    : N/A\n");
  }
  if (sample == -1)
    printf("Sample intvl: unsupported\n");
  else
    printf("Sample intvl: %d us, hw=%d decimation=%s\n", sample, hw,
           decimation ? "enabled" : "disabled");
  if (systick == -1)
    printf("Systck intvl: sensor is not systick source\n");
  else
    printf("Systck intvl: %d us\n", systick);
  printf("Batching    : sensor=%d mux=%d ap_batch=%d ap_report=%d (%d samples in endpoint)\n",
         word(batching, 0, 0), word(batching, 1, 0), word(batching, 2, 0), word(batching, 3, 0),
         word(batching, 4, 0));
  // Raw takes precedence when both the raw and the factory flags are set.
  printf("Sensor mode : %s\n", raw ? "raw" : factory ? "factory" : "normal");
  printf("Calibrated  : %d\n", calibrated);
  double m[9];
  // Matrix entries are 16.16 fixed point: 65536 prints as 1.0 and 32768 as 0.5. Missing entries
  // print as 0.
  for (int i = 0; i < 9; ++i) m[i] = word(cal, static_cast<size_t>(i), 0) / 65536.0;
  printf("Cal matrix  : %f %f %f | %f %f %f | %f %f %f\n", m[0], m[1], m[2], m[3], m[4], m[5], m[6],
         m[7], m[8]);
  printf("Cal offset  : %d %d %d\n", word(offset, 0, 0), word(offset, 1, 0), word(offset, 2, 0));
  int8_t o[9] = {0};
  // A short reply fills the leading entries and leaves the rest at the zeros set above.
  if (orient.ok) memcpy(o, orient.bytes.data(), orient.bytes.size() < 9 ? orient.bytes.size() : 9);
  printf("Orient. m.  : %d %d %d, %d %d %d, %d %d %d\n", o[0], o[1], o[2], o[3], o[4], o[5], o[6],
         o[7], o[8]);
  printf("SampleRates : ");
  for (size_t i = 0; i + 4 <= rates.bytes.size(); i += 4) {
    // The reply lists intervals in microseconds and the sheet shows rates in Hz, so 10000 prints
    // as 100.00. Zero entries are skipped, which also avoids dividing by zero.
    const uint32_t us = static_cast<uint32_t>(word(rates, i / 4, 0));
    if (us) printf("%0.2f ", 1000000.0 / us);
  }
  printf("\n");
  printf("StartupTime : %d\n", startup);
  printf("intCal      : %d [at 100Hz]\n", intcal);
  const std::string type = d;
  // The comparison is on the designation as typed, so a sensor addressed by its number gets
  // neither block. Both blocks read commands 0x06 and 0x36 under different labels.
  if (type == "accel") {
    print_value_or_blank("fsr         : ", d, 0x06);
    printf("SupportedFSR: ");
    print_list(d, 0x36);
    print_value_or_blank("bw          : ", d, 0x04);
    printf("SupportedBW : ");
    print_list(d, 0x37);
  } else if (type == "gyro") {
    print_value_or_blank("range       : ", d, 0x06);
    printf("SupportedRanges: ");
    print_list(d, 0x36);
  }
  if (detail != 2) {
    printf("\n\n");
    fflush(stdout);
    return;
  }
  print_batching_table("Clients     : ", d);
  printf("SensorRegs  : ");
  print_register_list(get(d, 0x38, 1024));
  printf("\n");
  // Blocks 0 to 3 are commands 0x39 to 0x3C. Here 0x39 is sent as a get, a different user client
  // call from the one print_batching_table makes with the same number. A failed request passes
  // length 0 and prints just the label.
  for (int n = 0; n < 4; ++n) {
    Item block = get(d, 0x39 + static_cast<uint32_t>(n), 1024);
    print_extra_info(n, block.bytes.data(), block.bytes.size());
  }
  const Item mode = get(d, 0x26, 4);
  if (!mode.ok || mode.bytes.size() < 4) {
    printf("APPerfmon   : perfmon is not supported\n");
  } else if (word(mode, 0, 0) != 2) {
    printf("APPerfmon   : perfmon is not in auto mode\n");
  } else {
    printf("APPerfmon   : ");
    const Item counters = get(d, 0x31, 1024);
    // The step is a whole 16-byte entry, so a cut-off last entry is dropped. strnlen bounds the
    // name because one of 12 characters has no NUL.
    for (size_t i = 0; i + kPerfmonEntry <= counters.bytes.size(); i += kPerfmonEntry) {
      const char* name = reinterpret_cast<const char*>(counters.bytes.data() + i);
      int32_t value;
      memcpy(&value, counters.bytes.data() + i + kPerfmonName, 4);
      printf("%.*s: %d ", static_cast<int>(strnlen(name, kPerfmonName)), name, value);
    }
    printf("\n");
  }
  print_ap_events(d);
  fflush(stdout);
}
