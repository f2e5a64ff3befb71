#include "hardware/buttons/report_decoders.h"

#include <stdio.h>
#include <string.h>

#include <iostream>
#include <sstream>

const char* const kHexPrefix = "0x";
const char* const kDecimalPrefix = "0d";

namespace {

std::map<uint32_t, zelo_decoder_fn>& table() {
  static std::map<uint32_t, zelo_decoder_fn> t;
  return t;
}

std::map<int, std::string>& speeds() {
  static std::map<int, std::string> m;
  return m;
}

std::map<int, std::string>& events() {
  static std::map<int, std::string> m;
  return m;
}

bool short_reply(const uint8_t* data, size_t length, size_t want) {
  if (length >= want) return false;
  printf("short reply: %zu bytes, expected %zu\n", length, want);
  hex_dump(data, length, nullptr);
  return true;
}

}  // namespace

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

void report_decoders_init() {
  if (!table().empty()) return;
  for (uint32_t id = 0xD0; id <= 0xED; ++id) table()[id] = decode_scan_state;
  table()[0xE3] = decode_input_report_errors;
  table()[0x45] = decode_transfer_errors;
  speeds() = {{0, "Slow"}, {1, "Medium"}, {2, "Fast"}};
  events() = {{0, "SingleDown"},  {1, "SingleUp"},     {2, "DoubleDown"},   {3, "DoubleUp"},
              {4, "TripleDown"},  {5, "TripleUp"},     {6, "SingleTapOn"},  {7, "SingleTapOff"},
              {8, "DoubleTapOn"}, {9, "DoubleTapOff"}, {10, "TripleTapOn"}, {11, "TripleTapOff"},
              {12, "DeepDown"},   {13, "DeepUp"},      {14, "LongPress"},   {15, "LongPressUp"}};
}

zelo_decoder_fn report_decoder_lookup(uint32_t id) {
  auto it = table().find(id);
  return it == table().end() ? nullptr : it->second;
}

const std::map<int, std::string>& speed_names() { return speeds(); }
const std::map<int, std::string>& button_event_names() { return events(); }

void decode_scan_state(const char* service, uint32_t id, const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  const std::string svc = service ? service : "";
  if (svc == "kelvane") {
    if (short_reply(data, length, 40)) return;
    uint32_t w[10];
    for (int i = 0; i < 10; ++i) w[i] = le32(data + 4 * i);
    std::ostringstream o;
    o << "scanState                      : " << w[7] << "\n";
    o << "nextScan in                    : " << w[8] * 2.56 << " sec\n";
    o << "numLoFiReads                   : " << w[6] << "\n";
    o << "numFramesSinceOnWrist          : " << w[5] << "\n";
    o << "numLoFiScans_Accepted          : " << w[9] << "\n";
    o << "numLoFiScans_Rejected          : " << static_cast<uint32_t>(w[6] - w[9]) << "\n";
    o << "\n";
    o << "waitNumFramesAfterSuccess      : " << w[2] << "\n";
    o << "motionTriggerNumFrames         : " << w[1] << "\n";
    o << "accelVarThreshold              : "
      << static_cast<float>(static_cast<int32_t>(w[0]) * (1.0 / 65536.0)) << "\n";
    o << "\n";
    fputs(o.str().c_str(), stdout);
    return;
  }
  if (svc == "mux" && id == 0xD0) {
    for (size_t off = 0; off + 12 <= length; off += 12)
      printf("data:%2x timestamp:%llu\n", le32(data + off + 8),
             static_cast<unsigned long long>(le64(data + off)));
    return;
  }
  hex_dump(data, length, nullptr);
}

void decode_input_report_errors(const char* service, uint32_t, const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  printf("=========== (input report) error stats for <service_id>: %s===========\n",
         service ? service : "");
  if (short_reply(data, length, 60)) return;
  auto line = [&](const char* label, int word, bool is_signed) {
    const uint32_t v = le32(data + 4 * word);
    if (is_signed)
      printf("%-36s# %d\n", label, static_cast<int32_t>(v));
    else
      printf("%-36s# %u\n", label, v);
  };
  line("_total_packets_zelo_received", 10, false);
  line("_total_packets_sent_to_ap", 11, false);
  line("_resets_since_boot", 12, true);
  line("_packet_drops", 0, false);
  line("_pt_invalid_packets(debug)", 14, false);
  line("_duplicate_packet_drops", 13, false);
  line("_chksum_errors", 9, false);
  printf("\n");
  line("_total_status_errors", 1, false);
  line("  _status_RgReturnError", 2, false);
  line("  _status_RgReturnNotReady", 3, false);
  line("  _status_RgReturnNotPermitted", 4, false);
  line("  _status_RgReturnUnsupported", 5, false);
  line("  _status_RgReturnBadArgument", 6, false);
  line("  _status_RgReturnIOError", 7, false);
  line("  _status_RgReturnInternalError", 8, false);
  printf("\n");
}

void decode_transfer_errors(const char*, uint32_t, const uint8_t* data, size_t length) {
  if (data == nullptr) return;
  for (size_t off = 0; off + 32 <= length; off += 32) {
    uint8_t rec[32];
    memcpy(rec, data + off, 32);
    rec[31] = 0;
    auto w = [&](int i) { return static_cast<int32_t>(le32(rec + 4 * i)); };
    printf("%-15s read_errors: %d/%d write_errors: %d/%d other_errors: %d/%d\n",
           reinterpret_cast<const char*>(rec + 24), w(1), w(0), w(3), w(2), w(5), w(4));
  }
}

void print_button_stats(const char*, uint32_t, const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  printf("sshb_stats\n");
  printf("-- Last Button Press --\n");
  if (short_reply(data, length, 282)) return;
  auto us = [](const char* label, uint64_t v) {
    printf("%-58s: %llu us\n", label, static_cast<unsigned long long>(v));
  };
  auto plain = [](const char* label, uint64_t v) {
    printf("%-58s: %llu\n", label, static_cast<unsigned long long>(v));
  };
  const uint64_t finger_on = le64(data + 0);
  plain("Click Count", le32(data + 233) >> 1);
  us("Finger ON Timestamp", finger_on);
  us("Start Haptics Timestamp", le64(data + 16));
  us("Latency - Finger Detect to Button Down", le64(data + 24));
  for (int n = 0; n < 3; ++n) {
    printf("--Click %d--\n", n + 1);
    us("Latency   - Button Down to Play Asset", le64(data + 184 + 16 * n));
    us("Timestamp - Button Down", le64(data + 88 + 16 * n));
    us("Timestamp - Button Down Play Asset", le64(data + 136 + 16 * n));
    us("Latency   - Button Up to Play Asset", le64(data + 184 + 16 * n + 8));
    us("Timestamp - Button Up", le64(data + 88 + 16 * n + 8));
    us("Timestamp - Button Up Play Asset", le64(data + 136 + 16 * n + 8));
  }
  us("Second scan delta from FD", le64(data + 266) - finger_on);
  plain("Num Tardo Scans", le32(data + 274));
  plain("Num Silka Scans", le32(data + 278));
  us("Finger OFF Timestamp", le64(data + 8));
  printf("\n\n\n");
}

void print_haptic_assets(const char*, uint32_t, const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  printf("Length: %zu, expected %d\n", length, 1200);
  const size_t usable = length > 1200 ? 1200 : length;
  for (int speed = 0; speed < 3; ++speed)
    for (int event = 0; event < 16; ++event) {
      const size_t off = static_cast<size_t>(speed * 16 + event) * 25;
      if (off + 25 > usable) return;  // only whole entries are printed
      const uint8_t* e = data + off;
      std::ostringstream o;
      o << "ASSET [" << speeds().at(speed) << "][" << events().at(event) << "]: enable "
        << static_cast<int>(e[0]) << ", slot " << static_cast<int32_t>(le32(e + 21)) << ", gain "
        << static_cast<int32_t>(le32(e + 1)) * (1.0 / 65536.0) << ", min " << le64(e + 5)
        << ", max " << le64(e + 13) << "\n";
      fputs(o.str().c_str(), stdout);
    }
}
