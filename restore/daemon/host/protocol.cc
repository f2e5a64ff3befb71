/*
 * Turns property lists into frames on a socket and back, and runs the request loop of one host
 * connection on top of that. ServeConnection reads a message, HandleMessage answers it or passes
 * it to a plug-in handler, and the verdict that comes back decides whether to go on, close, or end
 * the run. Ending the run goes through EndRun, which puts a status byte into the result pipe. The
 * reboot flag is shared by the whole process, so a Reboot accepted on one connection makes later
 * ones on other connections be ignored. Log text and the packed panic log are turned into strings
 * before they enter a reply.
 */
#include "restore/daemon/host/protocol.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/device_info.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/host/framing.h"
#include "restore/daemon/host/plugin_host.h"
#include "restore/daemon/storage/nvram.h"

// Defines one key with the C linkage that the header declares for it. The strings serve in three
// roles: request names, dictionary keys and reply values.
#define TOLVAR_KEY(sym, text) extern "C" const YkStringRef sym = YKSTR(text)
TOLVAR_KEY(TOLVAR_REQUEST, "Request");
TOLVAR_KEY(TOLVAR_QUERY_TYPE, "QueryType");
TOLVAR_KEY(TOLVAR_TYPE, "Type");
TOLVAR_KEY(TOLVAR_SERVICE_NAME, "com.tavix.mobile.tolvar");
TOLVAR_KEY(TOLVAR_RESULT, "Result");
TOLVAR_KEY(TOLVAR_RESULT_SUCCESS, "Success");
TOLVAR_KEY(TOLVAR_RESULT_UNSUPPORTED_HW, "UnsupportedHardware");
TOLVAR_KEY(TOLVAR_PROTOCOL_VERSION, "RestoreProtocolVersion");
TOLVAR_KEY(TOLVAR_QUERY_VALUE, "QueryValue");
// A QueryValue request names the wanted value under this key. The reply does not use it: there the
// value is filed under the wanted key itself.
TOLVAR_KEY(TOLVAR_QUERY_VALUE_KEY, "QueryKey");
TOLVAR_KEY(TOLVAR_SERIAL_NUMBER, "SerialNumber");
TOLVAR_KEY(TOLVAR_IMEI, "IMEI");
TOLVAR_KEY(TOLVAR_HARDWARE_MODEL, "HardwareModel");
TOLVAR_KEY(TOLVAR_HARDWARE_INFO, "HardwareInfo");
TOLVAR_KEY(TOLVAR_HW_INFO_CHIP_ID, "ChipID");
TOLVAR_KEY(TOLVAR_HW_INFO_BOARD_ID, "BoardID");
TOLVAR_KEY(TOLVAR_HW_INFO_UNIQUE_CHIP_ID, "UniqueChipID");
TOLVAR_KEY(TOLVAR_HW_INFO_PRODUCTION_MODE, "ProductionMode");
TOLVAR_KEY(TOLVAR_LOGS, "Logs");
TOLVAR_KEY(TOLVAR_SAVED_DEBUG_INFO, "SavedDebugInfo");
TOLVAR_KEY(TOLVAR_SAVED_PANIC_LOG, "PanicLog");
TOLVAR_KEY(TOLVAR_SAVED_USB_LOG, "USBLog");
TOLVAR_KEY(TOLVAR_GOODBYE, "Goodbye");
TOLVAR_KEY(TOLVAR_RESPONSE, "Response");
TOLVAR_KEY(TOLVAR_RESPONSE_ACK, "Acknowledged");
TOLVAR_KEY(TOLVAR_REBOOT, "Reboot");
#undef TOLVAR_KEY

using orv::yk::adopt;
using orv::yk::Ref;

extern "C" int tolvar_send_message(int socket, YkPropertyListRef plist) {
  YkErrorRef err = nullptr;
  auto data = adopt(
      YkPropertyListCreateData(kYkAllocatorDefault, plist, kYkPropertyListXMLFormat_v1_0, 0, &err));
  // The error is owned from here on, while err stays usable as a plain pointer until the function
  // returns.
  auto err_ref = adopt(err);
  if (!data) {
    std::string d = orv::yk::describe(err);
    // Caps the text at 255 bytes so that a long description cannot flood the log.
    if (d.size() > 255) d.resize(255);
    tolvar_log_line("%s: YkPropertyListCreateData: %s\n", "tolvar_send_message", d.c_str());
    return -1;
  }
  return tolvar::WriteFrame(socket, YkDataGetBytePtr(data),
                            static_cast<size_t>(YkDataGetLength(data)))
             ? 0
             : -1;
}

extern "C" YkPropertyListRef tolvar_receive_message(int socket) {
  // The body and its copy stay charged to the frame budget until the list is built.
  tolvar::FrameHold hold;
  std::vector<uint8_t> body;
  if (!tolvar::ReadFrame(socket, &body, tolvar::kMaxFrame, &hold)) return nullptr;
  auto data =
      adopt(YkDataCreate(kYkAllocatorDefault, body.data(), static_cast<YkIndex>(body.size())));
  if (!data) {
    tolvar_log_line("unable to convert message to YkData");
    return nullptr;
  }
  YkErrorRef err = nullptr;
  // A zero-length frame is not parsed. plist and err then both stay null, so only the general
  // conversion message below is logged.
  YkPropertyListRef plist =
      body.empty() ? nullptr
                   : YkPropertyListCreateWithData(kYkAllocatorDefault, data, 0, nullptr, &err);
  auto err_ref = adopt(err);
  if (plist == nullptr) {
    if (err != nullptr) {
      std::string d = orv::yk::describe(err);
      if (d.size() > 255) d.resize(255);
      tolvar_log_line("%s: YkPropertyListCreateFromXMLData: %s\n", "tolvar_receive_message",
                      d.c_str());
    }
    tolvar_log_line("unable to convert message to property list");
    return nullptr;
  }
  return plist;
}

namespace tolvar {
namespace {

// Set by the first accepted Reboot and cleared only by the test hook. It is atomic because several
// connections can be served at the same time.
std::atomic<bool> g_restore_in_progress{false};

// Text for a log line: a string's own characters, or a description for a value of another type,
// since keys and requests come from the host and need not be strings. The cut counts bytes, so it
// can fall inside a UTF-8 sequence.
std::string Utf8Bounded(YkTypeRef s) {
  std::string out = orv::yk::as_string(s) != nullptr ? orv::yk::utf8(s) : orv::yk::describe(s);
  if (out.size() > 255) out.resize(255);
  return out;
}

Ref<YkMutableDictionaryRef> NewDict() {
  return adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                         &kYkTypeDictionaryValueCallBacks));
}

// Leaves the key out when there is no value, so a reply can lack the serial number or the model
// and still be sent.
void SetIf(YkMutableDictionaryRef d, YkStringRef key, YkTypeRef value) {
  if (value != nullptr) YkDictionarySetValue(d, key, value);
}

// False means that the send failed. HandleMessage then closes this connection without ending the
// run, unlike after a failed value query.
bool HandleTypeQuery(int sock) {
  auto reply = NewDict();
  YkDictionarySetValue(reply, TOLVAR_TYPE, TOLVAR_SERVICE_NAME);
  YkDictionarySetValue(reply, TOLVAR_RESULT, TOLVAR_RESULT_SUCCESS);
  int32_t v = kRestoreProtocolVersion;
  auto version = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &v));
  SetIf(reply, TOLVAR_PROTOCOL_VERSION, version);
  auto serial = CopySerialNumber();
  SetIf(reply, TOLVAR_SERIAL_NUMBER, serial);
  auto model = CopyHardwareModel();
  SetIf(reply, TOLVAR_HARDWARE_MODEL, model);
  return tolvar_send_message(sock, reply) == 0;
}

// A null result makes HandleValueQuery send an empty reply. The cleaned text is a separate copy,
// so the C buffer can be freed before the string is made.
Ref<YkTypeRef> CopyLogs() {
  char* buf = tolvar_copy_log_buffer();
  if (buf == nullptr) return nullptr;
  std::string text = LogTextForHost(buf);
  free(buf);
  Ref<YkTypeRef> s = adopt<YkTypeRef>(
      YkStringCreateWithCString(kYkAllocatorDefault, text.c_str(), kYkStringEncodingUTF8));
  if (!s) tolvar_log_msg("unable to convert log buffer to YkString\n");
  return s;
}

// Each path returns the info dictionary, left empty when nothing usable is stored. The NVRAM
// variable holds either a USB log, marked by the leading bytes "USBL", or a panic log packed in
// 7-bit characters, so at most one of the two keys is set.
Ref<YkTypeRef> CopySavedDebugInfo() {
  auto info = NewDict();
  auto var = adopt<YkTypeRef>(tolvar_copy_NVRAM_variable(YKSTR("qmrt,panic-info"), nullptr));
  YkDataRef data = orv::yk::as_data(var.get());
  // release hands the dictionary's reference over to the more general Ref type without changing
  // its count.
  if (!var) return Ref<YkTypeRef>::adopt(info.release());
  size_t len = data != nullptr ? static_cast<size_t>(YkDataGetLength(data)) : 0;
  const uint8_t* bytes = data != nullptr ? YkDataGetBytePtr(data) : nullptr;
  // The tag test below reads four bytes, so a shorter value has to be dropped first. A value that
  // is not data skips both tests and is reported after the second read.
  if (data != nullptr && len < 4) {
    tolvar_log_msg("Ignoring short panic log\n");
    return Ref<YkTypeRef>::adopt(info.release());
  }
  if (data != nullptr && memcmp(bytes, "USBL", 4) == 0) {
    // The tag stays part of the text, since the conversion starts at the first byte and covers all
    // len bytes.
    auto s = adopt(YkStringCreateWithBytes(kYkAllocatorDefault, bytes, static_cast<YkIndex>(len),
                                           kYkStringEncodingUTF8, false));
    if (s) {
      YkDictionarySetValue(info, TOLVAR_SAVED_USB_LOG, s);
    } else {
      tolvar_log_msg("unable to convert saved USB log to string\n");
    }
    return Ref<YkTypeRef>::adopt(info.release());
  }
  // The panic log proper: read the variable again.
  auto again = adopt<YkTypeRef>(tolvar_copy_NVRAM_variable(YKSTR("qmrt,panic-info"), nullptr));
  YkDataRef pd = orv::yk::as_data(again.get());
  if (!again) {
    tolvar_log_msg("no saved panic log\n");
  } else if (pd == nullptr) {
    tolvar_log_msg("found panic information but is not YkData\n");
  }
  // pd is null both when the variable is gone by the second read and when it has another type. The
  // lines above have already logged which.
  if (pd == nullptr) {
    tolvar_log_msg("unable to convert panic log\n");
    return Ref<YkTypeRef>::adopt(info.release());
  }
  std::string text = UnpackPanicLog(YkDataGetBytePtr(pd), static_cast<size_t>(YkDataGetLength(pd)));
  auto s =
      adopt(YkStringCreateWithCString(kYkAllocatorDefault, text.c_str(), kYkStringEncodingUTF8));
  if (s) {
    YkDictionarySetValue(info, TOLVAR_SAVED_PANIC_LOG, s);
  } else {
    tolvar_log_msg("unable to convert panic log\n");
  }
  return Ref<YkTypeRef>::adopt(info.release());
}

// Returns false when the reply could not be sent.
bool HandleValueQuery(int sock, YkDictionaryRef msg) {
  YkTypeRef key = YkDictionaryGetValue(msg, TOLVAR_QUERY_VALUE_KEY);
  // A query without a key gets no reply at all, but the connection stays open.
  if (key == nullptr) {
    tolvar_log_msg("ignoring value query message without key\n");
    return true;
  }
  // Stays empty for an unknown key or a failed lookup. The release and adopt pairs below change
  // only the static type of a reference, not its count.
  Ref<YkTypeRef> value;
  if (YkEqual(key, TOLVAR_SERIAL_NUMBER)) {
    value = adopt<YkTypeRef>(CopySerialNumber().release());
  } else if (YkEqual(key, TOLVAR_IMEI)) {
    value = CopyIMEI();
  } else if (YkEqual(key, TOLVAR_HARDWARE_INFO)) {
    value = CopyHardwareInfo();
  } else if (YkEqual(key, TOLVAR_HARDWARE_MODEL)) {
    value = adopt<YkTypeRef>(CopyHardwareModel().release());
  } else if (YkEqual(key, TOLVAR_LOGS)) {
    value = CopyLogs();
  } else if (YkEqual(key, TOLVAR_SAVED_DEBUG_INFO)) {
    value = CopySavedDebugInfo();
  } else {
    // Built-in keys were tried first, so a plug-in cannot replace them. A key that is not a string
    // reaches no plug-in handler.
    YkStringRef skey = orv::yk::as_string(key);
    tolvar_value_query_handler_t h = skey != nullptr ? FindValueQueryHandler(skey) : nullptr;
    if (h != nullptr) {
      // The handler must return a reference that the caller may own, because value releases it.
      value = adopt<YkTypeRef>(h(skey));
    } else {
      tolvar_log_msg("unrecognized key '%s' in value query\n", Utf8Bounded(key).c_str());
    }
  }
  // A reply goes out even without a value. The empty dictionary tells the host that the query
  // failed, so it need not wait for an answer.
  auto reply = NewDict();
  if (value) {
    YkDictionarySetValue(reply, key, value);
  } else {
    tolvar_log_msg("failed to handle value query for key '%s' sending back empty response\n",
                   Utf8Bounded(key).c_str());
  }
  return tolvar_send_message(sock, reply) == 0;
}

// Tells EventLoop that the run is over; the byte becomes its return status. The sense changes on
// the way: success is logged as 1 but written as 0.
void EndRun(const ConnectionContext& ctx, bool success) {
  tolvar_log_msg("tolvar plugin completed (%d), requesting reboot [%s]\n", success ? 1 : -1,
                 success ? "SUCCESS" : "FAILURE");
  std::lock_guard<std::mutex> g(*ctx.exit_mutex);
  uint8_t byte = success ? 0 : 1;
  ssize_t w;
  // A signal can interrupt the write before the byte is in the pipe, so that case is tried again.
  do {
    w = write(ctx.result_pipe, &byte, 1);
  } while (w < 0 && errno == EINTR);
  if (w != 1) {
    tolvar_log_msg("failed to write final exit status into pipe: %s\n", orv_strerror(orv_errno()));
  }
}

// What the connection does after a message. kClose ends only this connection, while kSuccess and
// kFailure end the run as well.
enum class Next { kGoOn, kClose, kSuccess, kFailure };

Next HandleMessage(const ConnectionContext& ctx, YkTypeRef message) {
  int sock = ctx.socket;
  YkDictionaryRef msg = orv::yk::as_dict(message);
  // A message that is not a dictionary is treated like one without a request: it is logged in full
  // and skipped without a reply.
  YkTypeRef request = msg != nullptr ? YkDictionaryGetValue(msg, TOLVAR_REQUEST) : nullptr;
  if (request == nullptr) {
    tolvar_log_msg("received message with no request\n");
    tolvar_log_msg("%s\n", orv::yk::describe(message).c_str());
    return Next::kGoOn;
  }
  // The built-in requests are compared before the plug-in registry is asked, so a handler
  // registered under one of these names is not called.
  if (YkEqual(request, TOLVAR_QUERY_TYPE)) {
    if (!HandleTypeQuery(sock)) {
      tolvar_log_msg("handle_type_query failed\n");
      return Next::kClose;
    }
    return Next::kGoOn;
  }
  if (YkEqual(request, TOLVAR_QUERY_VALUE)) {
    if (!HandleValueQuery(sock, msg)) {
      tolvar_log_msg("handle_value_query failed\n");
      return Next::kFailure;
    }
    return Next::kGoOn;
  }
  if (YkEqual(request, TOLVAR_GOODBYE)) {
    auto reply = NewDict();
    YkDictionarySetValue(reply, TOLVAR_RESPONSE, TOLVAR_RESPONSE_ACK);
    // The connection closes whether or not the acknowledgement could be sent.
    if (tolvar_send_message(sock, reply) != 0) {
      tolvar_log_msg("tolvar_send_message failed sending goodbye response\n");
    }
    return Next::kClose;
  }
  if (YkEqual(request, TOLVAR_REBOOT)) {
    bool expected = false;
    // The exchange tests and sets the flag in one step. Of two Reboot requests arriving together
    // on different connections, one gets kSuccess and the other is ignored; neither gets a reply.
    if (!g_restore_in_progress.compare_exchange_strong(expected, true)) {
      tolvar_log_msg("ignoring reboot message with restore in progress\n");
      return Next::kGoOn;
    }
    return Next::kSuccess;
  }
  YkStringRef name = orv::yk::as_string(request);
  tolvar_message_handler_t h = name != nullptr ? FindMessageHandler(name) : nullptr;
  if (h == nullptr) {
    tolvar_log_msg("unrecognized request '%s'\n", Utf8Bounded(request).c_str());
    return Next::kGoOn;
  }
  // Nothing is sent here after the call: the handler gets the socket and has to send any reply
  // itself. Results other than 1, 2 and 3 keep the connection open.
  switch (h(sock, msg)) {
    case 1:
      return Next::kClose;
    case 2:
      return Next::kSuccess;
    case 3:
      return Next::kFailure;
    default:
      return Next::kGoOn;
  }
}

}  // namespace

namespace {

// One UTF-8 sequence at p (at most n bytes): its length, or 0 when it is not well formed.
size_t Utf8Sequence(const unsigned char* p, size_t n) {
  // The caller must pass an n of at least 1, as the first byte is read without a test.
  unsigned c = p[0];
  if (c < 0x80) return 1;
  // The lead byte gives the length: 0xe2 gives 3, for example. 0x80 to 0xbf are continuation
  // bytes, and 0xc0 and 0xc1 could only begin overlong forms, so these give 0.
  size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  // This test comes before the loop so that no byte beyond n is read. With 0xe2 0x82 at the end of
  // a text, len is 3 but n is 2, and the sequence is rejected.
  if (len == 0 || c > 0xf4 || len > n) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  if (c == 0xe0 && p[1] < 0xa0) return 0;   // overlong
  if (c == 0xed && p[1] >= 0xa0) return 0;  // surrogate
  if (c == 0xf0 && p[1] < 0x90) return 0;   // overlong
  if (c == 0xf4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
  return len;
}

}  // namespace

std::string LogTextForHost(const char* log) {
  static const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
  const auto* p = reinterpret_cast<const unsigned char*>(log);
  size_t n = strlen(log);
  std::string out;
  // Only a starting size, because each replaced byte takes three bytes in the output.
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    size_t len = Utf8Sequence(p + i, n - i);
    bool control = len == 1 && p[i] < 0x20 && p[i] != '\t' && p[i] != '\n' && p[i] != '\r';
    if (len == 0 || control) {
      // Moves on by one byte, not by a whole sequence, so each bad byte gets its own replacement
      // and decoding picks up again at the next valid lead byte. A cut-off 0xe2 0x82 therefore
      // becomes two replacements.
      out += kReplacement;
      i++;
    } else {
      out.append(log + i, len);
      i += len;
    }
  }
  return out;
}

std::string UnpackPanicLog(const uint8_t* data, size_t len) {
  // Rounding down keeps all seven bits of each character inside the data: 7 bytes give 56 / 7 = 8
  // characters, and 3 bytes give 24 / 7 = 3 with three bits left over.
  size_t count = len * 8 / 7;
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    size_t bit = 7 * i;
    size_t byte = bit / 8;
    unsigned shift = bit % 8;
    unsigned v = data[byte] >> shift;
    // With a shift of 0 or 1 the seven bits lie in one byte; from 2 on, the rest comes from the
    // next byte. For i = 1, bit is 7, so byte is 0 and shift is 7: one bit comes from byte 0, and
    // byte 1 moved up by 1 supplies the other six.
    if (shift > 1 && byte + 1 < len) v |= static_cast<unsigned>(data[byte + 1]) << (8 - shift);
    char c = static_cast<char>(v & 0x7f);
    // A zero character ends the text, so zero padding does not end up in the string.
    if (c == '\0') break;
    out.push_back(c);
  }
  return out;
}

void ResetRebootFlagForTest() { g_restore_in_progress = false; }

void ServeConnection(const ConnectionContext& ctx) {
  for (;;) {
    auto message = adopt(tolvar_receive_message(ctx.socket));
    if (!message) {
      tolvar_log_msg("could not receive message\n");
      break;
    }
    Next n = HandleMessage(ctx, message);
    // Without this reset, message would still hold the parsed list when its frame memory is given
    // back.
    message.reset();
    ReleaseFrameMemory();  // the frame, its message and the reply are gone
    if (n == Next::kGoOn) continue;
    if (n == Next::kSuccess || n == Next::kFailure) EndRun(ctx, n == Next::kSuccess);
    break;
  }
  ReleaseFrameMemory();  // a large frame that failed
  // The socket is closed before the slot goes back, so a new connection cannot take the slot while
  // this descriptor is still open.
  close(ctx.socket);
  if (ctx.release_slot) ctx.release_slot();
}

}  // namespace tolvar
