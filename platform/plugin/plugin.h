// The plug-in mechanism of registry services: interfaces named by UUIDs, tables of functions
// whose first argument is the interface pointer, counted by references.
//
// Every interface starts with the four slots of OrvUnknownVTable (a reserved pointer, then
// QueryInterface, AddRef, Release); an interface pointer points at a pointer to its table.
// The standard plug-in interface (kOrvPlugInInterfaceID) adds version, revision, Probe,
// Start and Stop. Providers register a factory for a plug-in type; a client asks for the
// plug-in of a service (OrvPlugInCreateInterfaceForService) and queries the interface it
// needs from it. Results are 0 for success, else a registry return code.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/registry/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvUUID {
  uint8_t bytes[16];
} OrvUUID;

// "7ACF5332-1A35-4893-87CB-BA64E1887FAE" (case-insensitive); false for anything else.
bool OrvUUIDFromString(const char* text, OrvUUID* out);
bool OrvUUIDEqual(OrvUUID a, OrvUUID b);

typedef struct OrvUnknownVTable {
  void* reserved;
  int32_t (*QueryInterface)(void* self, OrvUUID iid, void** out);
  uint32_t (*AddRef)(void* self);
  uint32_t (*Release)(void* self);
} OrvUnknownVTable;

typedef struct OrvPlugInInterface {
  void* reserved;
  int32_t (*QueryInterface)(void* self, OrvUUID iid, void** out);
  uint32_t (*AddRef)(void* self);
  uint32_t (*Release)(void* self);
  uint16_t version;
  uint16_t revision;
  int32_t (*Probe)(void* self, YkDictionaryRef properties, rg_service_t service, int32_t* order);
  int32_t (*Start)(void* self, YkDictionaryRef properties, rg_service_t service);
  int32_t (*Stop)(void* self);
} OrvPlugInInterface;

// C244E858-109C-11D4-91D4-0050E4C6426F.
extern const OrvUUID kOrvPlugInInterfaceID;
// 00000000-0000-0000-C000-000000000046: the unknown interface every interface answers to.
extern const OrvUUID kOrvUnknownInterfaceID;

// Makes the plug-in object of `service` for a plug-in type: a new interface pointer of
// kOrvPlugInInterfaceID (one reference), or null when the provider does not serve the service.
typedef OrvPlugInInterface** (*OrvPlugInServiceFactory)(rg_service_t service, OrvUUID plugin_type);

// A later registration of the same type replaces the earlier one.
void OrvPlugInRegisterServiceFactory(OrvUUID plugin_type, OrvPlugInServiceFactory factory);

// The plug-in of `service` for `plugin_type`, asked for as `interface_type` (which must be
// the standard plug-in interface); *score receives 0. kRgReturnUnsupported when no provider
// serves the service, kRgReturnBadArgument for other interface types.
int32_t OrvPlugInCreateInterfaceForService(rg_service_t service, OrvUUID plugin_type,
                                           OrvUUID interface_type, OrvPlugInInterface*** out,
                                           int32_t* score);
// Releases the plug-in interface's reference.
int32_t OrvPlugInDestroyInterface(OrvPlugInInterface** interface);

// Live instances of a factory (a loaded plug-in's objects announce themselves): register on
// the first object, unregister after the last. The count per factory never goes below 0.
void OrvPlugInRegisterFactoryInstance(OrvUUID factory);
void OrvPlugInUnregisterFactoryInstance(OrvUUID factory);
// How many registrations of `factory` are live.
uint32_t OrvPlugInFactoryInstanceCount(OrvUUID factory);

#ifdef __cplusplus
}
#endif
