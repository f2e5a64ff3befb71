// The USB device-interface plug-in: what a client of "RgUSBDeviceInterface" services sees.
//
// A program that acts as a USB device function loads the plug-in module, asks its exported
// factory (gadgetplugFactory) for the device-interface type and gets an interface pointer of
// the standard plug-in interface (probe, start, stop). Start binds the object to a registry
// service; QueryInterface with kRgUSBDeviceInterfaceID gives the device-interface table below,
// every function of which takes the interface pointer first and makes one user-client call
// on the service. Results are the user client's codes unchanged; argument errors are
// 0xE00002C2, resource errors 0xE00002BD.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/plugin/plugin.h"
#include "platform/runloop/runloop.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kRgUSBDeviceInterfaceTypeIDString "9E72217E-8A60-11DB-BF57-000D936D06D2"
#define kRgUSBDeviceFactoryIDString "D95CE1D0-8BCC-11DB-AD00-000D936D06D2"
#define kRgUSBDeviceInterfaceIDString "EA33BA4F-8A60-11DB-84DB-000D936D06D2"
#define kRgUSBDeviceInterfaceClassName "RgUSBDeviceInterface"
#define kRgUSBDeviceNoInterface ((int32_t)0x80000004)

// The exported factory (allocator unused): a new object's first interface map for the
// device-interface type, else null.
typedef void* (*RgUSBDeviceFactoryFunction)(void* allocator, OrvUUID type);
#define kRgUSBDeviceFactoryName "gadgetplugFactory"
void* gadgetplugFactory(void* allocator, OrvUUID type);

typedef struct RgUSBDeviceSetupPacket {
  uint8_t requestType;  // bit 7 set: device to host
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
} RgUSBDeviceSetupPacket;

typedef struct RgUSBDeviceIsocFrame {
  int32_t status;
  uint16_t requestCount;
  uint16_t actualCount;
} RgUSBDeviceIsocFrame;

// A shared data buffer known to the service by its map token. Made by createData with one
// reference; the last RgUSBDeviceDataRelease gives it back to the service (by that token).
// The service grants each access a token of its own, the buffer's token plus the access
// (RgUSBDeviceDataMapToken): reading from a pipe (and the data stage of a host-to-device
// class command) moves bytes into the buffer with its read token, writing to a pipe (and
// the data stage of a device-to-host class command) sends them with its write token. The
// service refuses a token whose access does not match the transfer's direction
// (0xE00002C2).
typedef struct RgUSBDeviceData {
  uint32_t refs;
  void* bytes;
  uint64_t length;
  uint64_t mapToken;
  void (*releaseCallback)(struct RgUSBDeviceData* data, void* info);
  void* releaseInfo;
} RgUSBDeviceData;

#define kRgUSBDeviceDataAccessRead 1u
#define kRgUSBDeviceDataAccessWrite 2u
static inline uint64_t RgUSBDeviceDataMapToken(const RgUSBDeviceData* data, uint32_t access) {
  return data->mapToken + access;
}

static inline RgUSBDeviceData* RgUSBDeviceDataRetain(RgUSBDeviceData* data) {
  if (data) ++data->refs;
  return data;
}
static inline void RgUSBDeviceDataRelease(RgUSBDeviceData* data) {
  if (data && --data->refs == 0 && data->releaseCallback)
    data->releaseCallback(data, data->releaseInfo);
}

typedef void (*RgUSBDeviceAsyncCallback)(void* context, int32_t result, uint64_t transferred);
// A class-specific request from the host: true to accept, with the data stage's length,
// data and status in the out arguments.
typedef bool (*RgUSBDeviceClassRequestCallback)(void* context, void* context2,
                                                const RgUSBDeviceSetupPacket* setup,
                                                uint32_t* length, RgUSBDeviceData** data,
                                                int32_t* status);
typedef int32_t (*RgUSBDeviceDataReceivedCallback)(void* context, void* context2,
                                                   const RgUSBDeviceSetupPacket* setup,
                                                   int32_t status, uint32_t length,
                                                   RgUSBDeviceData* data);
typedef void (*RgUSBDeviceDataSentCallback)(void* context, void* context2,
                                            const RgUSBDeviceSetupPacket* setup, int32_t status,
                                            uint32_t length, RgUSBDeviceData* data);
typedef void (*RgUSBDeviceMessageCallback)(void* context, uint32_t type, void* argument,
                                           void* stored_argument);

typedef struct RgUSBDeviceInterfaceInterface {
  void* reserved;
  int32_t (*QueryInterface)(void* self, OrvUUID iid, void** out);
  uint32_t (*AddRef)(void* self);
  uint32_t (*Release)(void* self);
  int32_t (*open)(void* self, uint32_t options);
  int32_t (*close)(void* self, uint32_t options);
  int32_t (*scheduleWithRunLoop)(void* self, OrvRunLoopRef loop, const char* mode);
  int32_t (*unscheduleFromRunLoop)(void* self, OrvRunLoopRef loop, const char* mode);
  int32_t (*setClassCommandCallbacks)(void* self, RgUSBDeviceClassRequestCallback request,
                                      RgUSBDeviceDataReceivedCallback received,
                                      RgUSBDeviceDataSentCallback sent, void* context,
                                      void* context2, OrvRunLoopRef loop, const char* mode);
  int32_t (*setMessageCallback)(void* self, RgUSBDeviceMessageCallback callback, void* context,
                                void* argument);
  int32_t (*setDescription)(void* self, const char* description);
  int32_t (*setClassForAlternateSetting)(void* self, uint8_t setting, uint8_t value);
  int32_t (*setSubClassForAlternateSetting)(void* self, uint8_t setting, uint8_t value);
  int32_t (*setProtocolForAlternateSetting)(void* self, uint8_t setting, uint8_t value);
  int32_t (*appendStandardClassOrVendorDescriptor)(void* self, uint8_t setting, const void* bytes,
                                                   uint32_t length, uint32_t options);
  int32_t (*appendNonStandardClassOrVendorDescriptor)(void* self, uint8_t setting,
                                                      const void* bytes, uint32_t length,
                                                      uint32_t options);
  int32_t (*createPipe)(void* self, uint32_t setting, uint32_t type, uint32_t direction,
                        uint32_t max_packet, uint32_t interval, int32_t options, uint64_t* pipe);
  int32_t (*commitConfiguration)(void* self);
  int32_t (*setAlternateSetting)(void* self, uint8_t setting);
  int32_t (*readPipe)(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t* length);
  int32_t (*readPipeAsync)(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t length,
                           RgUSBDeviceAsyncCallback callback, void* context);
  int32_t (*writePipe)(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t* length);
  int32_t (*writePipeAsync)(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t length,
                            RgUSBDeviceAsyncCallback callback, void* context);
  int32_t (*stallPipe)(void* self, uint64_t pipe);
  int32_t (*abortPipe)(void* self, uint64_t pipe);
  int32_t (*getPipeCurrentMaxPacketSize)(void* self, uint64_t pipe, uint32_t* size);
  int32_t (*createData)(void* self, uint64_t capacity, RgUSBDeviceData** data);
  int32_t (*isActivated)(void* self, uint64_t* activated, uint64_t* second);
  int32_t (*registerForDemandLaunch)(void* self, const char* service_name);
  int32_t (*readIsochPipeAsync)(void* self, uint64_t pipe, RgUSBDeviceData* data,
                                uint64_t start_frame, uint32_t frame_count,
                                RgUSBDeviceIsocFrame* frames, RgUSBDeviceAsyncCallback callback,
                                void* context);
  int32_t (*writeIsochPipeAsync)(void* self, uint64_t pipe, RgUSBDeviceData* data,
                                 uint64_t start_frame, uint32_t frame_count,
                                 RgUSBDeviceIsocFrame* frames, RgUSBDeviceAsyncCallback callback,
                                 void* context);
  int32_t (*unlockConfiguration)(void* self, uint32_t options);
  int32_t (*readPipeTO)(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t* length,
                        uint32_t timeout);
  int32_t (*readPipeAsyncTO)(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t length,
                             uint32_t timeout, RgUSBDeviceAsyncCallback callback, void* context);
  int32_t (*writePipeTO)(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t* length,
                         uint32_t timeout);
  int32_t (*writePipeAsyncTO)(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t length,
                              uint32_t timeout, RgUSBDeviceAsyncCallback callback, void* context);
  int32_t (*isActive)(void* self, uint64_t* active, uint64_t* second);
} RgUSBDeviceInterfaceInterface;

// The completion of an asynchronous class-command call (selector 8): the values in order.
enum {
  kRgUSBClassCommandKind = 0,  // 0 setup request, 1 data sent to the host, 2 data received
  kRgUSBClassCommandRequestType,
  kRgUSBClassCommandRequest,
  kRgUSBClassCommandValue,
  kRgUSBClassCommandIndex,
  kRgUSBClassCommandSetupLength,
  kRgUSBClassCommandLength,
  kRgUSBClassCommandSequence,
  kRgUSBClassCommandStatus,
  kRgUSBClassCommandValueCount,
};

#ifdef __cplusplus
}
#endif
