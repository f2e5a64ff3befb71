// Small utilities of the co-processor control library: the hex dump line format, the check
// report every failing step writes to standard error, number and typed-value parsers, and
// output formatters for reply bytes (decoder signature: service, command, data, length).
// Nothing here keeps state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/plist/yk.h"

// Decoder and formatter signature.
typedef void (*zelo_decoder_fn)(const char* service, uint32_t command, const uint8_t* data,
                                size_t length);

// Lines of at most 16 bytes: "[label ]%08x: " hex bytes " | " characters.
void hex_dump(const uint8_t* data, size_t length, const char* label);

// "Assertion failed: <domain>: [Check failed: <check> ][<action> ][<detail> ][file:line]
// [ <code text> (0x<code>)]" on standard error, flushed.
void report_check_failure(const char* domain, const char* check, const char* action,
                          const char* detail, const char* file, int line, int code);

// The platform's text for a result code.
const char* zelo_return_text(int code);

// Reporting helpers with this library's domain and action.
#define ZELO_CHECK_FAIL(check, code) \
  report_check_failure("zelotoollib", (check), "bail", nullptr, __FILE_NAME__, __LINE__, (code))
#define ZELO_CHECK_FAIL_TEXT(check, code)                                                     \
  report_check_failure("zelotoollib", (check), "bail", zelo_return_text(code), __FILE_NAME__, \
                       __LINE__, (code))

// Signed number: optional sign, "0x" hexadecimal or decimal digits. Bad or empty text
// prints "<label> (<text>)" on standard output and aborts the process.
int64_t parse_number(const char* text, const char* label);
uint32_t parse_number32(const char* text, const char* label);
int64_t scale_by_1000(int64_t value);

// Typed values from argv starting at *index: an optional width word "u8", "u16", "u32",
// then values up to the next argument starting with "-"; "0d" prefix decimal, else
// hexadecimal. Each value is appended little-endian to buffer (capacity bytes). A value
// above the width's limit prints the range message and exits with status 1; values that
// would overflow the buffer print "too many values (capacity %zu bytes)" and exit with 1.
void parse_typed_values(int argc, char** argv, int* index, uint8_t* buffer, size_t capacity,
                        size_t* out_length);
// The same without exiting: 0, or -1 with the message (without its line feed) in *error.
int parse_typed_values_checked(int argc, char** argv, int* index, uint8_t* buffer, size_t capacity,
                               size_t* out_length, std::string* error);

void print_text_or_hex(const char* service, uint32_t command, const uint8_t* data, size_t length);
void print_hex(const char* service, uint32_t command, const uint8_t* data, size_t length);
void print_text(const char* service, uint32_t command, const uint8_t* data, size_t length);
void print_raw(const char* service, uint32_t command, const uint8_t* data, size_t length);
void print_unsigned(const char* service, uint32_t command, const uint8_t* data, size_t length);

YkNumberRef number32_object(int32_t value);
YkStringRef string_object(const char* text);
