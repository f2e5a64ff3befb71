// User clients, notifications and load triggers of the device registry.
//
// User clients: a program opens a connection to a service (RgServiceOpen, by a 32-bit
// type) and calls numbered methods on it with 64-bit scalars and byte structures in and
// out (RgConnectCallMethod and its scalar and structure forms). Behind a connection is a
// driver: simulated hardware (devices/) registers an RgUserClientDriver for a class name at
// start, and a service that conforms to that class is served by it. A service no driver
// serves cannot be opened (kRgReturnUnsupported). Drivers keep their state where they like
// (the device directory, so that runs chain); the registry only routes calls.
//
// Return codes of calls are the driver's: kRgReturnSuccess or an 0xE00002xx code; a driver
// must never write past the output sizes it is given (*out_count scalars, *out_size bytes)
// and sets both to what it filled. A null output pointer means "no output".
//
// Notifications: RgServiceAddMatchingNotification registers interest in services that match
// a dictionary (consumed). kRgFirstMatchNotification ("RgServiceFirstMatch") and
// kRgMatchedNotification ("RgServiceMatched") both hand back an iterator that holds the
// services already matching (drain it once to arm the notification, as callers do). Later
// arrivals come through the port's run-loop source: RgNotificationPortGetFileDescriptor gives
// a descriptor (inotify on the directory of registry.plist) that becomes readable when the
// registry file is replaced; a server adds it to its event loop (platform/dispatch) and calls
// RgNotificationPortDispatch when it is ready, which calls each callback with an iterator of
// the new services. RgNotificationPortRun does both for up to a time-out (device time),
// returning after the first delivery or with kRgReturnTimeout; where inotify is unavailable
// it re-reads the registry every 20 ms instead. A service is "new" when no service of the
// same path and class matched before on that registration. Ports and iterators are released
// by their owners.
//
// General-interest notifications: RgServiceAddInterestNotification(port, service,
// kRgGeneralInterest, callback, refcon, &notification) asks for the messages a service's
// driver posts. On the simulated device a test posts them by appending lines to
// "/registry-interest.log" of the device directory: "<path> <message> <argument>", where
// <path> is the service's path as RgRegistryEntryGetPath gives it in the service plane
// ("RgService:/TavixUSBDeviceMux") and the two numbers are decimal or 0x-hexadecimal. Only
// lines appended after the registration count; each is delivered once, through the same port
// source (and RgNotificationPortRun) as the matching notifications, calling
// callback(refcon, service, message, argument). Lines longer than 255 characters or that do not
// parse are skipped; one dispatch reads at most 64 KiB of new lines. The notification handle
// is a registry object released with RgObjectRelease (it does not end the registration; the
// port's destruction does).
//
// Load triggers: RgRegistryRegisterLoadTrigger(property, fn) makes a successful property set
// of that key (on any entry) call fn once per process, as a kernel extension that loads on
// a resource property would; fn adds its entries to the registry file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/registry/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RgConnectImpl* rg_connect_t;
typedef uint32_t rg_task_t;
typedef struct RgNotificationPortImpl* RgNotificationPortRef;
typedef void (*RgServiceMatchingCallback)(void* refcon, rg_iterator_t iterator);

#define kRgFirstMatchNotification "RgServiceFirstMatch"
#define kRgMatchedNotification "RgServiceMatched"
#define kRgReturnTimeout ((int)0xE00002D6)
#define kRgReturnNotOpen ((int)0xE00002CD)

typedef struct {
  const char* class_name;
  // Opens a connection of `type` on `service`; *context is handed to every call.
  rg_return_t (*open)(rg_service_t service, uint32_t type, void** context);
  rg_return_t (*call)(void* context, uint32_t selector, const uint64_t* in, uint32_t in_count,
                      const void* in_struct, size_t in_size, uint64_t* out, uint32_t* out_count,
                      void* out_struct, size_t* out_size);
  void (*close)(void* context);
} RgUserClientDriver;

// The driver table must live for the process. Later registrations of a class win.
void RgUserClientRegisterDriver(const RgUserClientDriver* driver);

// Open and close for a driver whose connection keeps nothing but its service: open takes
// type 0 only (kRgReturnBadArgument otherwise) and holds the service until close;
// RgUserClientServiceOf gives it back from the context.
rg_return_t RgUserClientOpenService(rg_service_t service, uint32_t type, void** context);
void RgUserClientCloseService(void* context);
rg_service_t RgUserClientServiceOf(void* context);

rg_task_t RgTaskSelf(void);
rg_return_t RgServiceOpen(rg_service_t service, rg_task_t owning_task, uint32_t type,
                          rg_connect_t* connect);
rg_return_t RgServiceClose(rg_connect_t connect);
rg_return_t RgConnectCallMethod(rg_connect_t connect, uint32_t selector, const uint64_t* in,
                                uint32_t in_count, const void* in_struct, size_t in_size,
                                uint64_t* out, uint32_t* out_count, void* out_struct,
                                size_t* out_size);
rg_return_t RgConnectCallScalarMethod(rg_connect_t connect, uint32_t selector, const uint64_t* in,
                                      uint32_t in_count, uint64_t* out, uint32_t* out_count);
rg_return_t RgConnectCallStructMethod(rg_connect_t connect, uint32_t selector,
                                      const void* in_struct, size_t in_size, void* out_struct,
                                      size_t* out_size);

// Notification ports of a connection: RgConnectSetNotificationPort hands the driver a port
// (a descriptor the caller keeps and closes), a notification type and a reference, as a
// client does to be told of the driver's events. A driver takes them by registering a handler
// for its table; a connection whose driver has none answers kRgReturnUnsupported.
typedef rg_return_t (*RgUserClientNotificationPortHandler)(void* context, uint32_t type, int port,
                                                           uint64_t reference);
void RgUserClientRegisterNotificationPortHandler(const RgUserClientDriver* driver,
                                                 RgUserClientNotificationPortHandler handler);
rg_return_t RgConnectSetNotificationPort(rg_connect_t connect, uint32_t type, int port,
                                         uint64_t reference);

RgNotificationPortRef RgNotificationPortCreate(rg_port_t master);
void RgNotificationPortDestroy(RgNotificationPortRef port);
rg_return_t RgServiceAddMatchingNotification(RgNotificationPortRef port, const char* type,
                                             YkDictionaryRef matching,
                                             RgServiceMatchingCallback callback, void* refcon,
                                             rg_iterator_t* notification);
// The source's descriptor (owned by the port), or -1 when inotify is unavailable.
int RgNotificationPortGetFileDescriptor(RgNotificationPortRef port);
// Drains the descriptor and delivers new matches; true when a callback ran.
bool RgNotificationPortDispatch(RgNotificationPortRef port);
// Runs the port's source for up to `seconds` of device time (see above).
rg_return_t RgNotificationPortRun(RgNotificationPortRef port, double seconds);

#define kRgGeneralInterest "RgGeneralInterest"
#define kRgInterestLogPath "/registry-interest.log"
typedef void (*RgServiceInterestCallback)(void* refcon, rg_service_t service, uint32_t message_type,
                                          void* message_argument);
rg_return_t RgServiceAddInterestNotification(RgNotificationPortRef port, rg_service_t service,
                                             const char* interest_type,
                                             RgServiceInterestCallback callback, void* refcon,
                                             rg_object_t* notification);

void RgRegistryRegisterLoadTrigger(const char* property, void (*load)(void));
// Called by the registry after a successful property set (internal).
void RgRegistryRunLoadTriggers(YkDictionaryRef set_properties);

// Asynchronous calls: a reply port is a descriptor pair; a client adds its descriptor
// (RgAsyncPortGetFileDescriptor) to its run loop and calls RgAsyncPortDispatch when it is
// readable, which calls each completed call's callback with its refcon, the result and the
// completion's values (at most kRgAsyncMaxArgs). RgConnectCallAsyncMethod makes the call
// like RgConnectCallMethod; while the driver's call runs, RgUserClientTakeAsyncReference
// hands the driver the call's reference, which it completes later (RgAsyncReferenceComplete,
// from any thread, once; RgAsyncReferenceSend for calls that complete repeatedly) or drops
// (RgAsyncReferenceRelease). A completion for a port already destroyed is discarded.
#define kRgAsyncMaxArgs 16
typedef struct RgAsyncPortImpl* RgAsyncPortRef;
typedef struct RgAsyncReferenceImpl* RgAsyncReferenceRef;
typedef void (*RgAsyncCallback)(void* refcon, rg_return_t result, const uint64_t* args,
                                uint32_t arg_count);

RgAsyncPortRef RgAsyncPortCreate(void);
void RgAsyncPortDestroy(RgAsyncPortRef port);
int RgAsyncPortGetFileDescriptor(RgAsyncPortRef port);
// Delivers the completions waiting on the port; the number delivered.
int RgAsyncPortDispatch(RgAsyncPortRef port);
rg_return_t RgConnectCallAsyncMethod(rg_connect_t connect, uint32_t selector, RgAsyncPortRef port,
                                     RgAsyncCallback callback, void* refcon, const uint64_t* in,
                                     uint32_t in_count, const void* in_struct, size_t in_size,
                                     uint64_t* out, uint32_t* out_count, void* out_struct,
                                     size_t* out_size);
// For drivers: the reference of the asynchronous call in progress on this thread (null for
// a synchronous call, or once taken).
RgAsyncReferenceRef RgUserClientTakeAsyncReference(void);
// Sends a completion and keeps the reference (a call that completes many times).
void RgAsyncReferenceSend(RgAsyncReferenceRef ref, rg_return_t result, const uint64_t* args,
                          uint32_t arg_count);
// Sends the completion and releases the reference.
void RgAsyncReferenceComplete(RgAsyncReferenceRef ref, rg_return_t result, const uint64_t* args,
                              uint32_t arg_count);
void RgAsyncReferenceRelease(RgAsyncReferenceRef ref);

// Shared memory of a user client: a driver that offers memory registers an
// RgUserClientMemoryDriver for its class; its `memory` function hands out, for a memory type,
// a descriptor (a memfd or file it keeps open and owns) and the size to map. RgConnectMapMemory
// maps it shared and read-write into the task at an address the system chooses (the options
// are ignored: every mapping lands anywhere); RgConnectUnmapMemory takes it away again. A type
// the driver does not offer gets its return code (kRgReturnUnsupported without a memory driver).
// Mappings left when the connection closes are unmapped by RgServiceClose.
typedef struct {
  const char* class_name;
  rg_return_t (*memory)(void* context, uint32_t type, int* fd, size_t* size);
} RgUserClientMemoryDriver;
void RgUserClientRegisterMemoryDriver(const RgUserClientMemoryDriver* driver);
#define kRgMapAnywhere 1u
rg_return_t RgConnectMapMemory(rg_connect_t connect, uint32_t type, rg_task_t task,
                               uint64_t* address, uint64_t* size, uint32_t options);
rg_return_t RgConnectUnmapMemory(rg_connect_t connect, uint32_t type, rg_task_t task,
                                 uint64_t address);

// System power messages: RgRegisterForSystemPower registers callback(refcon, service, message,
// argument) for the messages of the root power domain, the first registry entry of class
// "RgPMrootDomain" (posted like any general-interest message: "/registry-interest.log" lines
// naming that entry's path). It creates the port (*port) and returns a connection number for
// RgAllowPowerChange, or 0 (and a null port) when the registry has no root domain.
// RgAllowPowerChange appends "allow <argument>" to "/power-changes.log" of the device directory.
// RgDeregisterForSystemPower ends the registration.
#define kRgPMrootDomainClass "RgPMrootDomain"
#define kRgPowerChangesLogPath "/power-changes.log"
rg_port_t RgRegisterForSystemPower(void* refcon, RgNotificationPortRef* port,
                                   RgServiceInterestCallback callback, rg_object_t* notifier);
rg_return_t RgAllowPowerChange(rg_port_t kernel_port, intptr_t notification_id);
rg_return_t RgDeregisterForSystemPower(rg_object_t* notifier);

// The thermal notification level: the number in "/thermal-level" of the device directory
// (0 when absent or unreadable).
int RgThermalNotificationLevel(void);

#ifdef __cplusplus
}
#endif
