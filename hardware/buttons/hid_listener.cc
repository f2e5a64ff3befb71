/*
 * Receives a co-processor service's HID input reports on a run loop and prints them, and sends the
 * command sequence that switches the mca function. hid_report_listen finds the device, goes
 * through its plug-in to a device interface, registers a thunk and then blocks in the run loop.
 * Each report reaches hid_input_report_handler on that same thread. A file-wide run loop pointer
 * lets the interrupt handler end the wait, so one listener at a time is assumed.
 */
#include "hardware/buttons/hid_listener.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "hardware/buttons/zelo_calls.h"
#include "hardware/buttons/zelo_util.h"
#include "hardware/userclient/hid_plugin.h"
#include "hardware/userclient/user_client.h"

namespace {

// Eight timestamp bytes and one type byte; the payload starts right after.
constexpr size_t kHeaderBytes = 9;
// The header, a 4-byte error code at offset 9 and a 4-byte status at offset 13.
constexpr size_t kStatusBytes = 17;

// The run loop an interrupt stops (stopping is async-signal-safe).
OrvRunLoopRef volatile g_loop = nullptr;
void on_interrupt(int) {
  if (g_loop) OrvRunLoopStop(g_loop);
}

// Adapts the handler to the callback signature; the context is unused, matching the nullptr given
// at registration.
void report_thunk(void*, const uint8_t* report, size_t length) {
  hid_input_report_handler(report, length);
}

// The record has a fixed size of 69 bytes: selector at 0, the value 1 at 4, mode at 5 to 8, and
// zeros for the rest. The mode lands on an odd offset, which is why it is copied with memcpy.
int mca_record(uint32_t selector, uint32_t mode) {
  uint8_t rec[69] = {0};
  memcpy(rec, &selector, 4);
  rec[4] = 1;
  memcpy(rec + 5, &mode, 4);
  return zelo_command("mca", 0x22, rec, sizeof rec, nullptr, nullptr, false);
}

}  // namespace

void hid_input_report_handler(const uint8_t* report, size_t length) {
  if (report == nullptr || length < kHeaderBytes) return;
  uint64_t ts;
  memcpy(&ts, report, 8);
  const uint8_t type = report[8];
  // Indexed by the type byte. Slot 2 is null because status reports take the other branch, so the
  // condition below must keep 2 out.
  const char* names[] = {"MOSI", "MISO", nullptr, "AccelVar"};
  if (type == 0 || type == 1 || type == 3) {
    printf("\ntimestamp: %llu, %s: \n", static_cast<unsigned long long>(ts), names[type]);
    hex_dump(report + kHeaderBytes, length - kHeaderBytes, nullptr);
  } else if (type == 2) {
    // Fields that a short report does not reach stay 0. With 11 bytes, for example, the code
    // prints as 0x0 and falls to the default case.
    uint32_t code = 0, status = 0;
    if (length >= 13) memcpy(&code, report + 9, 4);
    if (length >= kStatusBytes) memcpy(&status, report + 13, 4);
    printf("\ntimestamp: %llu, STATUS: errorCode(0x%x), ", static_cast<unsigned long long>(ts),
           code);
    switch (code) {
      case 0x7001:
        printf("errorStatus(0x%x), error: bad checksum", status);
        break;
      case 0x7002:
        printf("errorStatus(0x%x),  error: corrupted transport header", status);
        break;
      case 0x7003:
        printf("errorStatus(0x%x),  error:bad transport header status", status);
        break;
      case 0x7004:
        printf("errorStatus(0x%x),  error:spi read error", status);
        break;
      case 0x7005:
        // For this code the status word is a count and not a status value, so it prints in
        // decimal.
        printf("%d packet_drops observed", static_cast<int>(status));
        break;
      default:
        break;
    }
    printf("\n");
  }
  fflush(stdout);
}

// Each path returns 0, so a caller learns of a failure only from the message reported here.
int hid_report_listen(int32_t service_id, bool on) {
  char id[16];
  snprintf(id, sizeof id, "%d", service_id);
  printf("Found an id for service = %d\n", service_id);
  fflush(stdout);
  rg_service_t s = find_hid_device_for_service(id);
  if (s == Rg_OBJECT_NULL) {
    report_check_failure("zelotoollib", "service", "bail", "Service instance not found",
                         __FILE_NAME__, __LINE__, 0);
    return 0;
  }
  OrvPlugInInterface** plugin = nullptr;
  int32_t score = 0;
  const int32_t prc = OrvPlugInCreateInterfaceForService(s, kUcHidDevicePlugInType,
                                                         kOrvPlugInInterfaceID, &plugin, &score);
  // Released right after the plug-in is requested, before the result is checked, so no later exit
  // has to deal with it.
  RgObjectRelease(s);
  if (prc != 0 || plugin == nullptr) {
    report_check_failure("zelotoollib", "ykPlugInInterface", "bail", "Plugin Interface not found",
                         __FILE_NAME__, __LINE__, prc);
    return 0;
  }
  UcHidDeviceInterface** dev = nullptr;
  // On success there are two interfaces to give back. The device interface is released first, then
  // the plug-in it was obtained from.
  if ((*plugin)->QueryInterface(plugin, kUcHidDeviceInterfaceID, reinterpret_cast<void**>(&dev)) !=
          0 ||
      dev == nullptr) {
    report_check_failure("zelotoollib", "hidDeviceInterface", "bail",
                         "HID Device Interface not found", __FILE_NAME__, __LINE__, 0);
    OrvPlugInDestroyInterface(plugin);
    return 0;
  }
  if (on) {
    OrvRunLoopRef loop = OrvRunLoopGetCurrent();
    int rc = (*dev)->scheduleWithRunLoop(dev, loop, kOrvRunLoopDefaultMode, 0);
    // Scheduling and the callback come before the mode is switched on, so that the first reports
    // already have a receiver. A failure in any step skips the rest and goes to the unscheduling
    // below.
    if (rc == 0) rc = (*dev)->registerInputReportCallback(dev, report_thunk, nullptr);
    if (rc != 0) {
      report_check_failure("zelotoollib", "kr == 0 ", "bail", "Failed in adding callback",
                           __FILE_NAME__, __LINE__, rc);
    } else if ((rc = (*dev)->setMode(dev, static_cast<uint32_t>(service_id), true)) != 0) {
      report_check_failure("zelotoollib", "kr == 0 ", "bail", "Failed in setting mode",
                           __FILE_NAME__, __LINE__, rc);
    } else {
      // Here until the run loop stops: an interrupt, or the end of the device's reports.
      g_loop = loop;
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      // The loop pointer is set before this handler is installed, so an interrupt that arrives at
      // once finds a loop to stop. On the way out the default action returns before the pointer is
      // cleared, for the same reason.
      sa.sa_handler = on_interrupt;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGINT, &sa, nullptr);
      OrvRunLoopRun();
      signal(SIGINT, SIG_DFL);
      g_loop = nullptr;
    }
    (*dev)->unscheduleFromRunLoop(dev, loop, kOrvRunLoopDefaultMode);
  } else {
    // Needs neither a run loop nor a callback, since no reports are awaited.
    const int rc = (*dev)->setMode(dev, static_cast<uint32_t>(service_id), false);
    if (rc != 0)
      report_check_failure("zelotoollib", "kr == 0 ", "bail", "Failed in setting mode to OFF",
                           __FILE_NAME__, __LINE__, rc);
  }
  (*dev)->Release(dev);
  OrvPlugInDestroyInterface(plugin);
  return 0;
}

// Steps run in a fixed order and the first failure returns at once, with the steps before it left
// in effect. Switching off sends 0 to 0x16 first and to command 0x20 last, the reverse of
// switching on. The 0xD8 words are written only when switching on.
int mca_switch(bool on) {
  int rc;
  if (on) {
    printf("Turning ON MCA\n");
    fflush(stdout);
    const uint8_t one = 1;
    if ((rc = zelo_command("mca", 0x20, &one, 1, nullptr, nullptr, false)) != 0) return rc;
    if ((rc = mca_record(0x10, 3)) != 0 || (rc = mca_record(0x3C, 1)) != 0 ||
        (rc = mca_record(0x80, 3)) != 0)
      return rc;
    // Sent as 24 raw bytes in host order; the second word has only bit 39 set and the third only
    // bit 45.
    const uint64_t words[3] = {0, 0x8000000000ull, 0x200000000000ull};
    if ((rc = zelo_set("mca", 0xD8, reinterpret_cast<const uint8_t*>(words), sizeof words)) != 0)
      return rc;
    const uint32_t v = 10000;
    return zelo_set("mca", 0x16, reinterpret_cast<const uint8_t*>(&v), 4);
  }
  printf("Turning OFF MCA\n");
  fflush(stdout);
  const uint32_t zero = 0;
  if ((rc = zelo_set("mca", 0x16, reinterpret_cast<const uint8_t*>(&zero), 4)) != 0) return rc;
  if ((rc = mca_record(0x10, 0)) != 0 || (rc = mca_record(0x3C, 0)) != 0 ||
      (rc = mca_record(0x80, 0)) != 0)
    return rc;
  const uint8_t off = 0;
  return zelo_command("mca", 0x20, &off, 1, nullptr, nullptr, false);
}
