// Co-processor service look-up and the one-shot user-client calls. Every call takes a
// service designation ("0x1f" hexadecimal id, "31" decimal id, or a name tried as
// "IMBRA_<name>" first and then as given), opens the service's user client (type 0), calls
// one method and closes the connection again. Results are platform codes (0 success);
// failures are reported on standard error with the domain "zelotoollib".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/registry/registry.h"

rg_service_t find_service(const char* designation);
int zelo_service_id(const char* designation, int32_t* id);
int zelo_service_name(int32_t id, char name[128]);
rg_service_t find_hid_device_for_service(const char* designation);

int zelo_scalar_call(const char* designation, const uint64_t* scalars, uint32_t count);
int zelo_set(const char* designation, uint32_t command, const uint8_t* data, size_t size);
int zelo_get(const char* designation, uint32_t command, uint8_t* reply, size_t* reply_len);
int zelo_get_quiet(const char* designation, uint32_t command, uint8_t* reply, size_t* reply_len);
int zelo_command(const char* designation, uint32_t command, const uint8_t* data, size_t size,
                 uint8_t* reply, size_t* reply_len, bool quiet);
int zelo_set_named_property(const char* designation, const char* name, const uint8_t* data,
                            size_t size);
int zelo_get_named_property(const char* designation, const char* name, uint8_t* reply,
                            size_t* reply_len);

// Matching-description builders; each consumes the objects passed in.
YkNumberRef number32(int32_t value);
YkArrayRef object_array(YkTypeRef first, ...);
YkDictionaryRef usage_pair(YkNumberRef page, YkNumberRef usage);
YkDictionaryRef usage_pairs(YkArrayRef array);
