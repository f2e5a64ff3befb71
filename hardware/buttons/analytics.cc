/*
 * Decodes a packed buffer of analytics updates and prints one line to stdout per entry. Each entry
 * carries an operation code, an index into a fixed key table and a 32-bit value, which the
 * operation code shows as an integer, as a 16.16 fixed-point number or not at all. No state is
 * kept between calls.
 */
#include "hardware/buttons/analytics.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// The position of a string is the key index carried in the buffer, so reordering or inserting
// entries relabels the output. The bound 41 is repeated in the index checks below and must change
// with the table.
const char* const kKeys[41] = {
    "com.tavix.imbra.button.click.count",
    "com.tavix.imbra.button.single_click.count",
    "com.tavix.imbra.button.double_click.count",
    "com.tavix.imbra.button.triple_click.count",
    "com.tavix.imbra.button.long_press.count",
    "com.tavix.imbra.button.touch_with_click.count",
    "com.tavix.imbra.button.touch_no_click.count",
    "com.tavix.imbra.button.click.pico",
    "com.tavix.imbra.button.touch.pico",
    "com.tavix.imbra.button.click_to_pico.time",
    "com.tavix.imbra.button.touch_to_pico.time",
    "com.tavix.imbra.button.click.duration",
    "com.tavix.imbra.button.touch.duration",
    "com.tavix.imbra.button.touch_to_first_click.time",
    "com.tavix.imbra.button.touch_to_last_unclick.time",
    "com.tavix.imbra.button.first_click_to_last_unclick.time",
    "com.tavix.imbra.button.first_click_to_untouch.time",
    "com.tavix.imbra.button.last_unclick_to_untouch.time",
    "com.tavix.imbra.button.critical_error.count",
    "com.tavix.imbra.button.timeout.count",
    "com.tavix.imbra.prox.ext_bl_capture.signal_delta",
    "com.tavix.com.imbra.prox.baseline_to_trigger.time",
    "com.tavix.imbra.prox.ref_rate_increase.percent",
    "com.tavix.imbra.prox.event.ext_bl_capture.count",
    "com.tavix.imbra.prox.event.smudge_timeout.bh.count",
    "com.tavix.imbra.prox.event.smudge_timeout.nonbh.count",
    "com.tavix.imbra.prox.event.high_amb.count",
    "com.tavix.imbra.prox.first_pocket_signal_sample.kcpss",
    "com.tavix.imbra.button.touch_with_click.ap_on.duration",
    "com.tavix.imbra.button.touch_with_no_click.ap_on.duration",
    "com.tavix.imbra.button.touch_with_click.ap_off.duration",
    "com.tavix.imbra.button.touch_with_no_click.ap_off.duration",
    "com.tavix.imbra.button.touch.ap_on.duration",
    "com.tavix.imbra.button.touch.ap_off.duration",
    "com.tavix.imbra.dunmo.reset_hb_count",
    "com.tavix.imbra.dunmo.reset_count",
    "com.tavix.imbra.dunmo.ibfd_timeout_count",
    "com.tavix.imbra.dactyl.reset_timeout_count",
    "com.tavix.imbra.button.vimble.cl_timeout.count",
    "com.tavix.imbra.button.vimble.cl_fault.count",
    "com.tavix.imbra.test",
};

// Operation at byte 0, key index at byte 1, value at bytes 2 to 5; byte 6 is not read.
constexpr size_t kEntryBytes = 7;

}  // namespace

// Returns count even when a short buffer ends the loop early, so the result does not tell how many
// entries were printed.
size_t print_analytics_updates(void*, const uint8_t* buffer, size_t length, size_t count) {
  if (count == 0 || buffer == nullptr) return count;
  for (size_t i = 0; i < count; ++i) {
    // Byte 0 of the buffer is skipped: entry 0 starts at 1, entry 2 at 15. With length 15 two
    // entries fit, and the third would need 22.
    const size_t off = 1 + i * kEntryBytes;
    if (length < 1 || off + kEntryBytes > length) break;  // nothing read past the buffer
    const uint8_t op = buffer[off];
    const uint8_t key_index = buffer[off + 1];
    int32_t value;
    // The value sits at an odd or even offset depending on the entry, so it is copied instead of
    // read through a pointer; its bytes are taken in host order.
    memcpy(&value, buffer + off + 2, 4);
    char bad[32];
    const char* key = key_index < 41 ? kKeys[key_index] : bad;
    if (key_index >= 41) snprintf(bad, sizeof bad, "<bad key %u>", key_index);
    // For example, 98304 becomes 1.5 and prints as 1.500000.
    const double fixed = value * (1.0 / 65536.0);
    switch (op) {
      case 0:
        printf("TALY_CALLBACK: NOP%s\n", key);
        break;
      case 1:
      case 4:
        printf("TALY_CALLBACK: clear %s\n", key);
        break;
      case 2:
        printf("TALY_CALLBACK: set %s %d\n", key, value);
        break;
      case 3:
        printf("TALY_CALLBACK: add %s %d\n", key, value);
        break;
      case 5:
        printf("TALY_CALLBACK: set %s %s\n", key, std::to_string(fixed).c_str());
        break;
      // Every code above 5 lands here too.
      default:
        printf("TALY_CALLBACK: push %s %s\n", key, std::to_string(fixed).c_str());
        break;
    }
  }
  fflush(stdout);
  return count;
}
