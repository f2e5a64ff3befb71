// The converter's numbered-message module (its build on the msg_common core): the message
// table, the plain and XML property-list printers, the yes/no question and the redirection of
// the tool's own output to its log file.
//
// Styles: 1 plain, 2 XML property list, anything else silent. Answer modes: 1 no, 2 yes,
// else ask. The log file "/tmp/velkmigrate.log" lies in a world-writable directory: it is
// opened without following a symbolic link, must be a regular file, and is created with mode
// 0600; when it cannot be opened safely, "Failed to open file" is printed and the outputs stay.
#pragma once

#include <stdarg.h>

#include "container-tools/convert/msg_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kMsgFreeText = 999,
  kMsgExecuting = 1001,
  kMsgProgress = 1002,
  kMsgPreConvStats = 1003,
  kMsgPostConvStats = 1004,
};

enum { kMsgStylePlain = 1, kMsgStyleXML = 2 };

msg_ctx* msgCreate(void);
int msgRedirectOutputToLog(msg_ctx* ctx, const char* path);
void msgDefaultWriter(msg_ctx* ctx, const char* text);
uint32_t msgGetType(const msg_ctx* ctx, uint32_t number);
// Prints message `number` with its arguments (pairs of name and value for the statistics).
int hfsPrint(msg_ctx* ctx, uint32_t number, ...);
int hfsPrintV(msg_ctx* ctx, uint32_t number, va_list ap);
int msgAskYesNo(msg_ctx* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
