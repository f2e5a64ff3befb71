// The host protocol: length-prefixed property-list messages on a connected socket.
//
// tolvar_send_message serialises a property list as XML and sends it as one frame: 0 or -1.
// tolvar_receive_message reads one frame (at most 64 MiB; see framing.h) and parses it in
// any property-list format; NULL on any failure (logged). The caller owns the result.
//
// ServeConnection is the connection handler: it answers "QueryType", "QueryValue",
// "Goodbye" and "Reboot" itself and hands every other request to the plug-in message
// handler registered under its name. It ends on a receive failure, "Goodbye", a handler
// result of 1, or the end of the run (handler result 2 or 3, the first accepted "Reboot",
// a failed value-query reply), which writes one status byte (0 success, 1 failure) into
// the result pipe under the exit-status mutex. Whatever ends it, the socket is closed and
// the connection slot given back.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const YkStringRef TOLVAR_REQUEST;
extern const YkStringRef TOLVAR_QUERY_TYPE;
extern const YkStringRef TOLVAR_TYPE;
extern const YkStringRef TOLVAR_SERVICE_NAME;
extern const YkStringRef TOLVAR_RESULT;
extern const YkStringRef TOLVAR_RESULT_SUCCESS;
extern const YkStringRef TOLVAR_RESULT_UNSUPPORTED_HW;
extern const YkStringRef TOLVAR_PROTOCOL_VERSION;
extern const YkStringRef TOLVAR_QUERY_VALUE;
extern const YkStringRef TOLVAR_QUERY_VALUE_KEY;
extern const YkStringRef TOLVAR_SERIAL_NUMBER;
extern const YkStringRef TOLVAR_IMEI;
extern const YkStringRef TOLVAR_HARDWARE_MODEL;
extern const YkStringRef TOLVAR_HARDWARE_INFO;
extern const YkStringRef TOLVAR_HW_INFO_CHIP_ID;
extern const YkStringRef TOLVAR_HW_INFO_BOARD_ID;
extern const YkStringRef TOLVAR_HW_INFO_UNIQUE_CHIP_ID;
extern const YkStringRef TOLVAR_HW_INFO_PRODUCTION_MODE;
extern const YkStringRef TOLVAR_LOGS;
extern const YkStringRef TOLVAR_SAVED_DEBUG_INFO;
extern const YkStringRef TOLVAR_SAVED_PANIC_LOG;
extern const YkStringRef TOLVAR_SAVED_USB_LOG;
extern const YkStringRef TOLVAR_GOODBYE;
extern const YkStringRef TOLVAR_RESPONSE;
extern const YkStringRef TOLVAR_RESPONSE_ACK;
extern const YkStringRef TOLVAR_REBOOT;

int tolvar_send_message(int socket, YkPropertyListRef plist);
YkPropertyListRef tolvar_receive_message(int socket);

#ifdef __cplusplus
}

namespace tolvar {

constexpr int kRestoreProtocolVersion = 11;

struct ConnectionContext {
  int socket = -1;
  std::mutex* exit_mutex = nullptr;
  int result_pipe = -1;                // write end
  std::function<void()> release_slot;  // gives the connection's unit back
};

void ServeConnection(const ConnectionContext& ctx);

// The restore log as the "Logs" value carries it: bytes that are not well-formed UTF-8
// (a line cut by the ring, binary output of a tool) and control characters other than tab,
// newline and carriage return become U+FFFD, so the value is always a string that a host's
// XML reader accepts.
std::string LogTextForHost(const char* log);

// Unpacks 7-bit characters: character i is the 7 bits starting at bit 7*i (LSB first).
std::string UnpackPanicLog(const uint8_t* data, size_t len);

// Test hook: clears the "restore in progress" flag.
void ResetRebootFlagForTest();

}  // namespace tolvar
#endif
