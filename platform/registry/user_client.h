// User clients of registry services: the way a program talks to a kernel driver.
//
// A program opens a user client on a service (RgServiceOpen) and calls the client's
// methods with structures in and out (RgConnectCallStructMethod). Linux has no such
// drivers, so the driver side is registered in-process by whatever simulates the hardware:
// RgUserClientRegister binds a set of methods to a registry class name, and opening a
// service that conforms to that class gives a connection to them. Opening a service whose
// class has no registered client fails with kRgReturnUnsupported. Handles are small
// non-zero numbers; closed handles answer kRgReturnBadArgument. Thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/registry/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t rg_connect_t;

typedef struct rg_user_client_ops_s {
  // Called once per RgServiceOpen; the result is passed to the other functions.
  void* (*open)(void* ctx, uint32_t type);
  // One structure method: in/inlen the input, out/*outlen the output buffer (on return the
  // length written). Returns kRgReturnSuccess or an error code.
  rg_return_t (*call_struct)(void* client, uint32_t selector, const void* in, size_t inlen,
                             void* out, size_t* outlen);
  void (*close)(void* client);
} rg_user_client_ops_t;

// Binds ops to a class name (replacing an earlier binding); NULL ops removes it.
rg_return_t RgUserClientRegister(const char* class_name, const rg_user_client_ops_t* ops,
                                 void* ctx);

rg_return_t RgServiceOpen(rg_service_t service, uint32_t owning_task, uint32_t type,
                          rg_connect_t* connect);
rg_return_t RgServiceClose(rg_connect_t connect);
rg_return_t RgConnectCallStructMethod(rg_connect_t connect, uint32_t selector, const void* in,
                                      size_t inlen, void* out, size_t* outlen);

#ifdef __cplusplus
}
#endif
