// The HID event system as its clients see it: events (a type, a timestamp in ticks of the
// monotonic clock, a latency, numbered float and integer fields and vendor-defined data) and
// event-system clients with the list of services they watch. The device's event system
// delivers these objects to its clients; here they are made by the simulated devices and by
// tests with the create and set calls.
//
// Ticks are nanoseconds of the platform's monotonic clock (orv_monotonic_ns):
// OrvHidTickPeriod() is the seconds per tick. Field numbers follow the event type: the
// accelerometer's are 0xD0000 (X), 0xD0001 (Y), 0xD0002 (Z) as floats, 0xD0003 and 0xD0004
// (a sequence and its total) and 0xD0005 (a subtype) as integers. A field never set reads
// as 0. Events and clients are reference counted like property-list objects (YkRelease
// does not apply: use the release calls here).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kOrvHidEventTypeNULL = 0,
  kOrvHidEventTypeVendorDefined = 1,
  kOrvHidEventTypeAccelerometer = 13,
};

typedef struct OrvHidEvent* OrvHidEventRef;
typedef struct OrvHidEventSystemClient* OrvHidEventSystemClientRef;

double OrvHidTickPeriod(void);
uint64_t OrvHidTickNow(void);

OrvHidEventRef OrvHidEventCreate(uint32_t type, uint64_t timestamp);
OrvHidEventRef OrvHidEventRetain(OrvHidEventRef event);
void OrvHidEventRelease(OrvHidEventRef event);
uint32_t OrvHidEventGetType(OrvHidEventRef event);
uint64_t OrvHidEventGetTimeStamp(OrvHidEventRef event);
uint64_t OrvHidEventGetLatency(OrvHidEventRef event);
void OrvHidEventSetLatency(OrvHidEventRef event, uint64_t latency);
double OrvHidEventGetFloatValue(OrvHidEventRef event, uint32_t field);
void OrvHidEventSetFloatValue(OrvHidEventRef event, uint32_t field, double value);
int64_t OrvHidEventGetIntegerValue(OrvHidEventRef event, uint32_t field);
void OrvHidEventSetIntegerValue(OrvHidEventRef event, uint32_t field, int64_t value);
// The vendor-defined bytes (null and 0 when none); the set call copies them.
const uint8_t* OrvHidEventGetVendorDefinedData(OrvHidEventRef event, size_t* length);
void OrvHidEventSetVendorDefinedData(OrvHidEventRef event, const void* data, size_t length);

OrvHidEventSystemClientRef OrvHidEventSystemClientCreate(void);
void OrvHidEventSystemClientRelease(OrvHidEventSystemClientRef client);
// Adds a watched service, named by its registry name.
void OrvHidEventSystemClientAddService(OrvHidEventSystemClientRef client, const char* name);
// A new array of the watched services' names (strings), or null; release with YkRelease.
YkArrayRef OrvHidEventSystemClientCopyServices(OrvHidEventSystemClientRef client);

#ifdef __cplusplus
}
#endif
