/*
 * Runs a fixed series of requests against the co-processor services and the HID device and prints
 * each reply under its own banner. Most sections follow one path: fill a buffer through zelo_get,
 * clamp the returned length, then hand the bytes to a decoder. The HID section instead builds a
 * matching dictionary, opens a device and reads feature reports from it. Sections share no state,
 * so gatherall_dump goes on to the next one whatever happened before.
 */
#include "hardware/buttons/gatherall.h"

#include <stdio.h>

#include <vector>

#include "hardware/buttons/profile_output.h"
#include "hardware/buttons/report_decoders.h"
#include "hardware/buttons/zelo_calls.h"
#include "hardware/buttons/zelo_util.h"
#include "hardware/userclient/user_client.h"

// A macro rather than a function, so that the file name and line reported are those of the failing
// check.
#define PM_FAIL(check, code) \
  report_check_failure("pressmeter", (check), "bail", nullptr, __FILE_NAME__, __LINE__, (code))

void dump_button_stats() {
  std::vector<uint8_t> reply(2000);
  // Capacity going in, reply size coming out. The size is clamped before decoding, so a reported
  // 2100 would be read as 2000, the bytes the buffer really has.
  size_t len = reply.size();
  int rc = zelo_get("imbra-button", 0xD7, reply.data(), &len);
  if (rc != 0) {
    PM_FAIL("kr == 0 ", rc);
    return;
  }
  printf("==========pressmeter get-stats==============\n");
  print_button_stats("imbra-button", 0xD7, reply.data(), len > reply.size() ? reply.size() : len);
  fflush(stdout);
}

// The first service that fails ends the loop, so the rows after it are not requested. Each banner
// is flushed before its request, which keeps it ahead of a failure message on standard error.
void dump_scan_reports() {
  struct Row {
    const char* service;
    uint32_t command;
    const char* header;
  };
  static const Row rows[] = {
      {"qov", 0xD0, "==========pressmeter qov 0xd0=============="},
      {"btmspk", 0xD0, "==========pressmeter btmspk 0xd0=============="},
      {"imbra-button", 0xD0, "==========pressmeter imbra-button 0xd0=============="},
      {"imbra-button", 0xD1, "==========pressmeter imbra-button 0xd1=============="},
  };
  std::vector<uint8_t> reply(4096);
  for (const Row& row : rows) {
    printf("%s\n", row.header);
    fflush(stdout);
    // Set again for each row, because the previous call overwrote it with its reply size.
    size_t len = reply.size();
    int rc = zelo_get(row.service, row.command, reply.data(), &len);
    if (rc != 0) {
      PM_FAIL("kr == 0 ", rc);
      return;
    }
    // A command without a registered decoder leaves just its banner in the output.
    if (zelo_decoder_fn d = report_decoder_lookup(row.command))
      d(row.service, row.command, reply.data(), len > reply.size() ? reply.size() : len);
    fflush(stdout);
  }
}

void dump_button_profile() {
  printf("==========pressmeter imbra-button profile==============\n");
  fflush(stdout);
  dump_profile_service_records(true);
  drain_profiler_records(true, 9);
}

void dump_haptic_assets() {
  std::vector<uint8_t> reply(4096);
  size_t len = reply.size();
  int rc = zelo_get("imbra-button", 0xD8, reply.data(), &len);
  if (rc != 0) {
    PM_FAIL("kr == 0 ", rc);
    return;
  }
  printf("==========pressmeter imbra-button get-assets==============\n");
  print_haptic_assets("imbra-button", 0xD8, reply.data(), len > reply.size() ? reply.size() : len);
  fflush(stdout);
}

// Resources are taken in the order pairs, service, device and given back in reverse. Each early
// return releases what is held by then, so a new exit must do the same.
void dump_hid_reports() {
  YkDictionaryRef pairs =
      usage_pairs(object_array(usage_pair(number32(0xFF00), number32(0x20)), nullptr));
  if (pairs == nullptr) {
    PM_FAIL("devicePairs", 0);
    return;
  }
  YkMutableDictionaryRef matching = YkDictionaryCreateMutableCopy(nullptr, 0, pairs);
  if (matching == nullptr) {
    PM_FAIL("matching", 0);
    YkRelease(pairs);
    return;
  }
  YkDictionarySetValue(matching, YKSTR("RgProviderClass"), YKSTR("RgHIDDevice"));
  rg_port_t port = 0;
  RgMasterPort(0, &port);
  rg_service_t service = RgServiceGetMatchingService(port, matching);
  if (service == Rg_OBJECT_NULL) {
    PM_FAIL("service", 0);
    YkRelease(pairs);
    return;
  }
  UcHidDevice* device = uc_hid_device_create(service);
  if (device == nullptr) {
    PM_FAIL("device", 0);
    RgObjectRelease(service);
    YkRelease(pairs);
    return;
  }
  int rc = uc_hid_device_open(device, 0);
  // A failed open skips the close but still reaches the shared releases below.
  if (rc != 0) {
    PM_FAIL("result == 0 ", rc);
  } else {
    static const uint32_t ids[] = {0xE0, 0xB4, 0xE1, 0xE2, 0xE3, 0xE4};
    for (uint32_t id : ids) {
      printf("==============usagepeek get 0x%x -u 0xFF00,0x0020===============\n", id);
      fflush(stdout);
      uint8_t buf[256];
      size_t len = sizeof buf;
      rc = uc_hid_device_get_feature_report(device, id, buf, &len);
      if (rc != 0) {
        PM_FAIL("result == 0 ", rc);
        // Leaves only the loop, so the opened device is still closed.
        break;
      }
      hex_dump(buf, len > sizeof buf ? sizeof buf : len, nullptr);
      fflush(stdout);
    }
    uc_hid_device_close(device, 0);
  }
  uc_hid_device_release(device);
  RgObjectRelease(service);
  YkRelease(pairs);
}

void gatherall_dump() {
  dump_button_stats();
  dump_scan_reports();
  dump_button_profile();
  dump_haptic_assets();
  dump_hid_reports();
}
