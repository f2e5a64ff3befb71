/*
 * Resolves a sensor designation, either a name or a number, to a registry service and makes calls
 * on it through a user client. find_service does the lookup and open_client the opening; each call
 * function opens its own connection, makes one uc_call and closes it, so no connection is shared
 * between calls. The second argument of uc_call picks the operation: 0 scalar call, 1 set, 2 get,
 * 3 command with payload and reply, 4 and 5 set and get of a named property. The helpers at the
 * end build usage dictionaries and take over the references passed to them.
 */
#include "hardware/buttons/zelo_calls.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "hardware/buttons/zelo_util.h"
#include "hardware/userclient/user_client.h"

namespace {

constexpr int kNotFound = kRgReturnNotFound;
constexpr int kUnsupported = kRgReturnUnsupported;

// A designation as a number: "0x..." hexadecimal or all decimal digits; false for a name.
// Numbers outside the 32-bit range or with bad digits are not numbers (they are looked up
// by name and find nothing).
bool designation_number(const char* d, int32_t* out, bool* is_number) {
  *is_number = false;
  // There are three outcomes: true with *out set; false with *is_number set for a malformed number
  // such as 0x12g; false with *is_number clear for a name. Callers must look at both results,
  // because they refuse a malformed number but look a name up. Null and empty count as names here.
  if (d == nullptr || *d == 0) return false;
  const char* digits;
  int base;
  if (d[0] == '0' && d[1] == 'x') {
    digits = d + 2;
    base = 16;
  } else {
    for (const char* p = d; *p; ++p)
      if (!isdigit(static_cast<unsigned char>(*p))) return false;  // a name
    digits = d;
    base = 10;
  }
  *is_number = true;
  // Reached with no digits for a bare 0x, which counts as a malformed number.
  if (*digits == 0) return false;
  for (const char* p = digits; *p; ++p)
    if (base == 16 ? !isxdigit(static_cast<unsigned char>(*p))
                   : !isdigit(static_cast<unsigned char>(*p)))
      return false;
  // Ten digits in either base fit in 64 bits, so strtoull can't overflow. The range check after it
  // then refuses values such as 4294967296. Leading zeros count towards the ten.
  if (strlen(digits) > 10) return false;
  const unsigned long long v = strtoull(digits, nullptr, base);
  // Values above 0x7fffffff are accepted and stored as negative ids: 0xffffffff becomes -1.
  if (v > 0xffffffffull) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

rg_port_t master() {
  rg_port_t p = 0;
  RgMasterPort(0, &p);
  return p;
}

YkMutableDictionaryRef service_matching_by_id(int32_t id) {
  YkMutableDictionaryRef m = RgServiceMatching("TavixZeloInterface");
  YkMutableDictionaryRef pm = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                        &kYkTypeDictionaryValueCallBacks);
  YkNumberRef n = number32_object(id);
  YkDictionarySetValue(pm, YKSTR("service_id"), n);
  YkDictionarySetValue(m, YKSTR("RgPropertyMatch"), pm);
  // The dictionaries keep their own references, so the local ones are dropped here. The matching
  // dictionary itself goes to the caller, which passes it to a lookup that uses it up.
  YkRelease(n);
  YkRelease(pm);
  return m;
}

YkMutableDictionaryRef service_matching_by_name(const char* name) {
  YkMutableDictionaryRef m = RgServiceMatching("TavixZeloInterface");
  YkStringRef s = string_object(name);
  YkDictionarySetValue(m, YKSTR("RgNameMatch"), s);
  YkRelease(s);
  return m;
}

bool read_int32(rg_registry_entry_t entry, const char* key, int32_t* out) {
  YkStringRef k = string_object(key);
  YkTypeRef v = RgRegistryEntryCreateYkProperty(entry, k, nullptr, 0);
  YkRelease(k);
  // A missing property or one that isn't a number gives false, so callers must not use *out
  // without testing the result.
  bool ok = v && YkGetTypeID(v) == YkNumberGetTypeID() &&
            YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt32Type, out);
  YkRelease(v);
  return ok;
}

// Opens the designation's user client; reports and returns the code on failure.
int open_client(const char* designation, bool quiet, UcConnect** c) {
  *c = nullptr;
  // The service is needed just for opening and is released before the result is examined, so no
  // path below has to release it. quiet suppresses the messages, not the return code.
  rg_service_t s = find_service(designation);
  if (s == Rg_OBJECT_NULL) {
    if (!quiet) ZELO_CHECK_FAIL("service", 0);
    return kNotFound;
  }
  int rc = uc_open(s, 0, c);
  RgObjectRelease(s);
  if (rc != 0) {
    if (!quiet) ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return rc;
  }
  // Success without a connection is turned into an error, so a return of 0 guarantees callers a
  // non-null *c that they must close.
  if (*c == nullptr) {
    if (!quiet) ZELO_CHECK_FAIL("connect", 0);
    return kRgReturnError;
  }
  return 0;
}

}  // namespace

// A designation in number form is matched by service_id and doesn't fall back to a name lookup. A
// name is tried with the IMBRA_ prefix first and then as given. The caller must release the
// returned service.
rg_service_t find_service(const char* designation) {
  int32_t id = 0;
  bool is_number = false;
  const bool ok = designation_number(designation, &id, &is_number);
  if (is_number) {
    if (!ok) return Rg_OBJECT_NULL;
    return RgServiceGetMatchingService(master(), service_matching_by_id(id));
  }
  if (designation == nullptr || *designation == 0) return Rg_OBJECT_NULL;
  char name[128];
  snprintf(name, sizeof name, "IMBRA_%s", designation);
  rg_service_t s = RgServiceGetMatchingService(master(), service_matching_by_name(name));
  if (s != Rg_OBJECT_NULL) return s;
  return RgServiceGetMatchingService(master(), service_matching_by_name(designation));
}

// Returns 1 on success and 0 on failure, the reverse of the call functions below. A numeric
// designation is converted without a registry lookup, so 1 doesn't show that such a service
// exists.
int zelo_service_id(const char* designation, int32_t* id) {
  bool is_number = false;
  if (designation_number(designation, id, &is_number)) return 1;
  if (is_number) return 0;
  rg_service_t s = find_service(designation);
  if (s == Rg_OBJECT_NULL) {
    ZELO_CHECK_FAIL("service != ((rg_object_t) 0)", 0);
    return 0;
  }
  bool ok = read_int32(s, "service_id", id);
  RgObjectRelease(s);
  return ok ? 1 : 0;
}

int zelo_service_name(int32_t id, char name[128]) {
  char text[16];
  // The id goes through find_service as decimal text. Sixteen bytes are enough for the longest
  // value, -2147483648, and its NUL.
  snprintf(text, sizeof text, "%d", id);
  rg_service_t s = find_service(text);
  if (s == Rg_OBJECT_NULL) {
    ZELO_CHECK_FAIL("service != ((rg_object_t) 0)", 0);
    return 0;
  }
  rg_name_t n;
  int rc = RgRegistryEntryGetName(s, n);
  RgObjectRelease(s);
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return 0;
  }
  // name is written just on this success path; after a return of 0 it keeps its old contents.
  snprintf(name, 128, "%s", n);
  return 1;
}

// Works in two steps: the designation becomes an id, directly or through the service's service_id
// property, and then the HID device whose LocationID equals that id is looked up. The caller must
// release the result, which is null if either step fails.
rg_service_t find_hid_device_for_service(const char* designation) {
  int32_t id = 0;
  bool is_number = false;
  if (!designation_number(designation, &id, &is_number)) {
    if (is_number) return Rg_OBJECT_NULL;
    rg_service_t s = find_service(designation);
    if (s == Rg_OBJECT_NULL) {
      ZELO_CHECK_FAIL("zelo_interface", 0);
      return Rg_OBJECT_NULL;
    }
    bool ok = read_int32(s, "service_id", &id);
    RgObjectRelease(s);
    if (!ok) return Rg_OBJECT_NULL;
  }
  YkMutableDictionaryRef m = RgServiceMatching("TavixZeloHIDDevice");
  YkMutableDictionaryRef pm = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                        &kYkTypeDictionaryValueCallBacks);
  YkNumberRef n = number32_object(id);
  YkDictionarySetValue(pm, YKSTR("LocationID"), n);
  YkDictionarySetValue(m, YKSTR("RgPropertyMatch"), pm);
  YkRelease(n);
  YkRelease(pm);
  return RgServiceGetMatchingService(master(), m);
}

int zelo_scalar_call(const char* designation, const uint64_t* scalars, uint32_t count) {
  UcConnect* c;
  int rc = open_client(designation, false, &c);
  if (rc != 0) return rc;
  rc = uc_call(c, 0, scalars, count, nullptr, 0, nullptr, nullptr);
  if (rc != 0) ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
  uc_close(c);
  return rc;
}

int zelo_set(const char* designation, uint32_t command, const uint8_t* data, size_t size) {
  UcConnect* c;
  int rc = open_client(designation, false, &c);
  if (rc != 0) return rc;
  const uint64_t in = command;
  // The command number travels as the single scalar and the data as the byte payload. No reply is
  // asked for.
  rc = uc_call(c, 1, &in, 1, data, size, nullptr, nullptr);
  if (rc != 0) ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
  uc_close(c);
  return rc;
}

namespace {

// Shared body of the loud and quiet getters. On entry *reply_len must hold the capacity of reply;
// the call receives the same pointer to report the size.
int get_impl(const char* designation, uint32_t command, uint8_t* reply, size_t* reply_len,
             bool quiet) {
  UcConnect* c;
  int rc = open_client(designation, quiet, &c);
  if (rc != 0) return rc;
  const uint64_t in = command;
  rc = uc_call(c, 2, &in, 1, nullptr, 0, reply, reply_len);
  if (rc != 0 && !quiet) ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
  uc_close(c);
  return rc;
}

}  // namespace

int zelo_get(const char* designation, uint32_t command, uint8_t* reply, size_t* reply_len) {
  return get_impl(designation, command, reply, reply_len, false);
}

int zelo_get_quiet(const char* designation, uint32_t command, uint8_t* reply, size_t* reply_len) {
  return get_impl(designation, command, reply, reply_len, true);
}

int zelo_command(const char* designation, uint32_t command, const uint8_t* data, size_t size,
                 uint8_t* reply, size_t* reply_len, bool quiet) {
  UcConnect* c;
  int rc = open_client(designation, quiet, &c);
  if (rc != 0) return rc;
  const uint64_t in = command;
  rc = uc_call(c, 3, &in, 1, data, size, reply, reply_len);
  // Closing before the reporting below leaves one close for success and failure alike; rc is
  // already saved.
  uc_close(c);
  if (rc != 0 && !quiet) {
    // An unsupported command also shows its number and payload, ahead of the general failure
    // report that follows for any error.
    if (rc == kUnsupported) {
      printf("command 0x%x is not supported for device\n", command);
      hex_dump(data, size, "payload");
      fflush(stdout);
    }
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
  }
  return rc;
}

int zelo_set_named_property(const char* designation, const char* name, const uint8_t* data,
                            size_t size) {
  const size_t nlen = strlen(name);
  std::vector<uint8_t> buf;
  // An allocation failure becomes a return code instead of an exception. The buffer is built
  // before the connection is opened, so this early return has nothing to close.
  try {
    buf.resize(nlen + 1 + size);
  } catch (...) {
    ZELO_CHECK_FAIL("buffer", kRgReturnNoMemory);
    return kRgReturnNoMemory;
  }
  memcpy(buf.data(), name, nlen + 1);
  // The test lets a caller pass null data with size 0.
  if (size) memcpy(buf.data() + nlen + 1, data, size);
  UcConnect* c;
  int rc = open_client(designation, false, &c);
  if (rc != 0) return rc;
  // The scalar tells where the value starts, just after the name's NUL. Name ab with three data
  // bytes gives scalar 3 and a six-byte buffer.
  const uint64_t in = nlen + 1;
  rc = uc_call(c, 4, &in, 1, buf.data(), buf.size(), nullptr, nullptr);
  if (rc != 0) ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
  uc_close(c);
  return rc;
}

int zelo_get_named_property(const char* designation, const char* name, uint8_t* reply,
                            size_t* reply_len) {
  UcConnect* c;
  int rc = open_client(designation, false, &c);
  if (rc != 0) return rc;
  rc = uc_call(c, 5, nullptr, 0, name, strlen(name) + 1, reply, reply_len);
  uc_close(c);
  // Unsupported prints this line and then the general failure report as well, since rc is
  // non-zero.
  if (rc == kUnsupported) {
    printf("\nget named property not supported\n");
    fflush(stdout);
  }
  if (rc != 0) ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
  return rc;
}

YkNumberRef number32(int32_t value) { return number32_object(value); }

// The argument list must end with nullptr, which is what stops the loop; a null first argument
// gives an empty array. The function takes over the caller's reference to each item: the array
// holds its own, and the passed ones are released after it is built.
YkArrayRef object_array(YkTypeRef first, ...) {
  std::vector<const void*> items;
  va_list ap;
  va_start(ap, first);
  for (YkTypeRef o = first; o != nullptr; o = va_arg(ap, YkTypeRef)) items.push_back(o);
  va_end(ap);
  YkArrayRef a = YkArrayCreate(nullptr, items.data(), static_cast<YkIndex>(items.size()),
                               &kYkTypeArrayCallBacks);
  for (const void* o : items) YkRelease(o);
  return a;
}

// Both numbers are released here, so fresh ones from number32 can be passed inline, as in
// usage_pair(number32(1), number32(6)). A caller that wants to keep a number must retain it first.
YkDictionaryRef usage_pair(YkNumberRef page, YkNumberRef usage) {
  const void* keys[] = {YKSTR("DeviceUsagePage"), YKSTR("DeviceUsage")};
  const void* vals[] = {page, usage};
  YkDictionaryRef d = YkDictionaryCreate(nullptr, keys, vals, 2, &kYkTypeDictionaryKeyCallBacks,
                                         &kYkTypeDictionaryValueCallBacks);
  YkRelease(page);
  YkRelease(usage);
  return d;
}

// Takes over the array in the same way, which lets the result of object_array be passed straight
// in. The returned dictionary belongs to the caller.
YkDictionaryRef usage_pairs(YkArrayRef array) {
  const void* keys[] = {YKSTR("DeviceUsagePairs")};
  const void* vals[] = {array};
  YkDictionaryRef d = YkDictionaryCreate(nullptr, keys, vals, 1, &kYkTypeDictionaryKeyCallBacks,
                                         &kYkTypeDictionaryValueCallBacks);
  YkRelease(array);
  return d;
}
