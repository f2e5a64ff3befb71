// Fuzz target: every reply decoder and the profile record text over hostile reply bytes.
// The first byte picks the decoder; the rest is the reply, copied to an exact-size buffer so
// that a read past it is caught.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "hardware/buttons/profile_record.h"
#include "hardware/buttons/report_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    report_decoders_init();
    return freopen("/dev/null", "w", stdout) != nullptr;
  }();
  (void)quiet;
  if (size < 1) return 0;
  std::vector<uint8_t> reply(data + 1, data + size);
  const uint8_t* p = reply.empty() ? nullptr : reply.data();
  switch (data[0] % 8) {
    case 0:
      decode_scan_state("kelvane", 0xD0, p, reply.size());
      break;
    case 1:
      decode_scan_state("mux", 0xD0, p, reply.size());
      break;
    case 2:
      decode_scan_state("qov", 0xD1, p, reply.size());
      break;
    case 3:
      decode_input_report_errors("imbra-button", 0xE3, p, reply.size());
      break;
    case 4:
      decode_transfer_errors("x", 0x45, p, reply.size());
      break;
    case 5:
      print_button_stats("imbra-button", 0xD7, p, reply.size());
      break;
    case 6:
      print_haptic_assets("imbra-button", 0xD8, p, reply.size());
      break;
    default:
      for (size_t off = 0; off + kProfileRecordSize <= reply.size(); off += kProfileRecordSize) {
        ProfileRecord r;
        memcpy(r.bytes, reply.data() + off, kProfileRecordSize);
        (void)profile_record_text(r);
      }
  }
  fflush(stdout);
  return 0;
}
