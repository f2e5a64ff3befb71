// Report decoders: the table from report id to decoder built at start-up, the name maps of
// speeds and button events, and the scan-state, input-report error and transfer error
// decoders. Decoders check the reply length before reading a fixed record: a short reply
// prints "short reply: %zu bytes, expected %zu" and its hex dump.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "hardware/buttons/zelo_util.h"

// Builds the table and maps (idempotent); run at process start-up.
void report_decoders_init();
// The decoder of a report id, or nullptr; never adds an entry.
zelo_decoder_fn report_decoder_lookup(uint32_t id);
const std::map<int, std::string>& speed_names();
const std::map<int, std::string>& button_event_names();
extern const char* const kHexPrefix;
extern const char* const kDecimalPrefix;

void decode_scan_state(const char* service, uint32_t id, const uint8_t* data, size_t length);
void decode_input_report_errors(const char* service, uint32_t id, const uint8_t* data,
                                size_t length);
void decode_transfer_errors(const char* service, uint32_t id, const uint8_t* data, size_t length);

// Button statistics (command 0xD7) and haptic asset table (command 0xD8) printers.
void print_button_stats(const char* service, uint32_t command, const uint8_t* data, size_t length);
void print_haptic_assets(const char* service, uint32_t command, const uint8_t* data, size_t length);

// Little-endian readers used by the decoders (no bounds: callers check).
uint32_t le32(const uint8_t* p);
uint64_t le64(const uint8_t* p);
