// Printer of the analytics update records the co-processor reports for its button and
// proximity counters: one skipped leading byte, then 7-byte entries {operation, key index,
// signed 32-bit value, one byte not read}. Key indexes above the table (40) print "<bad key %u>" in
// place of a name; the caller's count is checked against the buffer length.
#pragma once

#include <stddef.h>
#include <stdint.h>

size_t print_analytics_updates(void* context, const uint8_t* buffer, size_t length, size_t count);
