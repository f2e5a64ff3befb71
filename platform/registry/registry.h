// The device registry: a tree of entries (services), found by class, name and property,
// addressed by paths, with property lists that can be read and set.
//
// The simulated device describes its registry in "/registry.plist" of the device directory
// (inside ORVANE_ROOT), an XML property list:
//   {
//     "entries":   [ entry, ... ],          top-level entries of the service plane
//     "resources": [ "RgNVRAM", ... ]       resources published by the kernel
//   }
//   entry = {
//     "class":        "RgMedia",                  required
//     "superclasses": [ "RgService", ... ],       classes it also conforms to (optional)
//     "name":         "disk0s1",                  registry name (default: the class)
//     "location":     "1",                        location in the plane (optional)
//     "path":         "RgDeviceTree:/chosen",     an extra path it answers to (optional)
//     "properties":   { ... },                    its property list (optional)
//     "children":     [ entry, ... ],             (optional)
//     "set-result":   3758097090                  when present, every property set on the
//                                                 entry fails with this return code
//   }
// Logical volumes are media entries like any other, described in the file: a logical
// volume's entry holds "BSD Name", "LV UUID" (its identifier) and "LV Group" (its volume
// group's identifier); each physical volume of the group is the entry of a partition
// ("BSD Name" "diskNsM") holding "PV UUID", "PV Group" (the group's identifier), and
// "PV Throughput" and "PV Seek" (numbers: 0 for a fast, solid-state member).
// Every entry conforms to "RgService". An entry of class "RgResources" (added at the end of
// the top level when the file has none) stands for the kernel's resources; it matches
// {"RgResourceMatch": name} for every name of "resources".
//
// Paths: "RgDeviceTree:/a/b" walks names from the device-tree root (the first top-level
// entry named "device-tree" or, failing that, of class "RgPlatformExpertDevice");
// "RgService:/a/b" walks names from the top level; an entry's "path" is matched as it
// stands. The entry at "RgDeviceTree:/options" is the NVRAM options entry: its properties
// are the NVRAM store (platform/nvram) and setting one writes NVRAM; setting the special key
// "RgNVRAM-DELETE-PROPERTY" to a variable's name deletes that variable instead.
//
// Property sets on other entries are written back into registry.plist (locked, atomic;
// platform/devfile), so other processes and the test see them; a non-dictionary given to
// RgRegistryEntrySetYkProperties is stored as the property "RgSetProperties". The file is
// read again whenever it changed, so an entry looked up again (or a property read again
// from an entry held) shows what a test or another process wrote meanwhile.
//
// Matching dictionaries (all keys given must match): "RgProviderClass" (conforms to the
// class), "RgNameMatch" (name, or an array of names), "RgBSDName" (property "BSD Name"),
// "RgPropertyMatch" (a dictionary whose every key equals the entry's property, or an array
// of such dictionaries, any of which may match), "RgResourceMatch" (see above). Matching
// walks the tree depth first, parents before children, in file order.
//
// Objects (entries and iterators) are reference counted: every function returning one
// hands the caller a reference to give back with RgObjectRelease. A matching dictionary
// passed to RgServiceGetMatchingService(s) is consumed (released) by the call, NULL-safe.
// Name, class and location buffers hold 128 bytes (rg_name_t). Functions return
// kRgReturnSuccess or one of the kRgReturn codes. Thread-safe.
#pragma once

#include <stdint.h>
#include <time.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int rg_return_t;
typedef uint32_t rg_port_t;
typedef uint32_t RgOptionBits;
typedef struct RgObjectImpl* rg_object_t;
typedef rg_object_t rg_service_t;
typedef rg_object_t rg_registry_entry_t;
typedef rg_object_t rg_iterator_t;
typedef char rg_name_t[128];
typedef char rg_string_t[512];

#define Rg_OBJECT_NULL ((rg_object_t)0)
#define kRgMasterPortDefault ((rg_port_t)0)
#define kRgServicePlane "RgService"
#define kRgDeviceTreePlane "RgDeviceTree"

enum {
  kRgReturnSuccess = 0,
  kRgReturnGeneric = (int)0xE0000001,
  kRgReturnError = (int)0xE00002BC,
  kRgReturnNoMemory = (int)0xE00002BD,
  kRgReturnNoDevice = (int)0xE00002C0,
  kRgReturnBadArgument = (int)0xE00002C2,
  kRgReturnUnsupported = (int)0xE00002C7,
  kRgReturnNotPermitted = (int)0xE00002E2,
  kRgReturnNotFound = (int)0xE00002F0,
};

enum {
  kRgRegistryIterateRecursively = 1,
  kRgRegistryIterateParents = 2,
};

rg_return_t RgMasterPort(rg_port_t bootstrap, rg_port_t* port);

// The system's text of a return code ("unknown error" for codes it does not name).
const char* RgReturnString(rg_return_t code);

// Matching dictionaries (new, mutable; NULL for a NULL argument).
YkMutableDictionaryRef RgServiceMatching(const char* class_name);
YkMutableDictionaryRef RgServiceNameMatching(const char* name);
YkMutableDictionaryRef RgBSDNameMatching(rg_port_t port, uint32_t options, const char* bsd_name);

// First match, or Rg_OBJECT_NULL. Consumes `matching`.
rg_service_t RgServiceGetMatchingService(rg_port_t port, YkDictionaryRef matching);
// Iterator over every match (possibly none). Consumes `matching`.
rg_return_t RgServiceGetMatchingServices(rg_port_t port, YkDictionaryRef matching,
                                         rg_iterator_t* iterator);
// The registry is never busy: returns at once.
rg_return_t RgServiceWaitQuiet(rg_service_t service, const struct timespec* wait_time);

rg_registry_entry_t RgRegistryEntryFromPath(rg_port_t port, const char* path);
// Every entry of the plane, top level first (all descendants with
// kRgRegistryIterateRecursively, else the top level only).
rg_return_t RgRegistryCreateIterator(rg_port_t port, const char* plane, RgOptionBits options,
                                     rg_iterator_t* iterator);
// The entry's children (all descendants, depth first, with kRgRegistryIterateRecursively).
rg_return_t RgRegistryEntryCreateIterator(rg_registry_entry_t entry, const char* plane,
                                          RgOptionBits options, rg_iterator_t* iterator);
rg_return_t RgRegistryEntryGetChildIterator(rg_registry_entry_t entry, const char* plane,
                                            rg_iterator_t* iterator);
rg_return_t RgRegistryEntryGetChildEntry(rg_registry_entry_t entry, const char* plane,
                                         rg_registry_entry_t* child);
// kRgReturnNotFound for a top-level entry.
rg_return_t RgRegistryEntryGetParentEntry(rg_registry_entry_t entry, const char* plane,
                                          rg_registry_entry_t* parent);

rg_return_t RgRegistryEntryGetName(rg_registry_entry_t entry, rg_name_t name);
rg_return_t RgRegistryEntryGetNameInPlane(rg_registry_entry_t entry, const char* plane,
                                          rg_name_t name);
// kRgReturnNotFound when the entry has no location.
rg_return_t RgRegistryEntryGetLocationInPlane(rg_registry_entry_t entry, const char* plane,
                                              rg_name_t location);
// "RgService:/a/b" (or "RgDeviceTree:/..." for entries under the device-tree root).
rg_return_t RgRegistryEntryGetPath(rg_registry_entry_t entry, const char* plane, rg_string_t path);

// *properties receives a new mutable dictionary of every property.
rg_return_t RgRegistryEntryCreateYkProperties(rg_registry_entry_t entry,
                                              YkMutableDictionaryRef* properties,
                                              YkAllocatorRef alloc, RgOptionBits options);
// New reference to one property, or NULL.
YkTypeRef RgRegistryEntryCreateYkProperty(rg_registry_entry_t entry, YkStringRef key,
                                          YkAllocatorRef alloc, RgOptionBits options);
// The property of the entry, else (with the options) of its descendants
// (kRgRegistryIterateRecursively) or its parents (kRgRegistryIterateParents).
YkTypeRef RgRegistryEntrySearchYkProperty(rg_registry_entry_t entry, const char* plane,
                                          YkStringRef key, YkAllocatorRef alloc,
                                          RgOptionBits options);
rg_return_t RgRegistryEntrySetYkProperty(rg_registry_entry_t entry, YkStringRef key,
                                         YkTypeRef value);
rg_return_t RgRegistryEntrySetYkProperties(rg_registry_entry_t entry, YkTypeRef properties);

// Next object (a new reference) or Rg_OBJECT_NULL at the end.
rg_object_t RgIteratorNext(rg_iterator_t iterator);
void RgIteratorReset(rg_iterator_t iterator);
bool RgIteratorIsValid(rg_iterator_t iterator);

bool RgObjectConformsTo(rg_object_t object, const char* class_name);
rg_return_t RgObjectGetClass(rg_object_t object, rg_name_t class_name);
rg_return_t RgObjectRetain(rg_object_t object);
rg_return_t RgObjectRelease(rg_object_t object);
bool RgObjectIsEqualTo(rg_object_t a, rg_object_t b);

// Containers on the device directory's disks: a simulated container driver registers a
// provider that tells, for a whole disk without a partition map or for a partition of a
// map, the container it holds and its volumes. The disk's (or partition's) media entry then
// carries a "TavixVelkContainer" entry (property "UUID"; also an "RgPartitionScheme") with
// one "TavixVelkVolume" media entry per volume ("BSD Name" <holder>sM for slot M-1: diskNsM
// on a whole disk, diskNsKsM in partition K; "UUID", "Role", "Leaf" true, the volume's name as the
// entry's name, location "M"); a partition holding a container has "Leaf" false.
typedef struct {
  uint32_t slot;
  uint16_t role;
  char uuid[37];
  char name[256];
} RgContainerVolume;
typedef struct {
  // Fills the container's UUID and up to max volumes of disk bsd_name; returns the number
  // of volumes, or -1 when the disk holds no container.
  int (*volumes)(const char* bsd_name, char container_uuid[37], RgContainerVolume* out, int max);
} RgContainerProvider;
// The provider must live for the process; the last registration wins.
void RgRegistryRegisterContainerProvider(const RgContainerProvider* provider);

#ifdef __cplusplus
}
#endif
