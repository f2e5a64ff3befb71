// Reading and writing property lists.
//
// Formats: XML ("<?xml ...><plist version="1.0">", read with pugixml) and binary
// ("bplist00"). Both readers accept what Python's plistlib writes and the writers produce
// what plistlib reads; dictionary keys are written sorted by their UTF-8 bytes (as plistlib
// does), so output is deterministic. The XML writer puts no DOCTYPE line.
//
// Reading is done on hostile input: every offset, length and count of a binary list is
// checked against the data before use, nesting is limited to kYkPropertyListMaxDepth,
// reference cycles are refused, an object referenced several times is decoded once and
// shared, and nothing is allocated on the strength of a count that the data cannot hold.
// A failure gives NULL and, when `error` is given, an error in kYkErrorDomainPropertyList
// (code kYkPropertyListReadCorruptError) whose description says what and where.
//
// Values read are immutable in meaning (shared sub-objects), unless
// kYkPropertyListMutableContainers or ...AndLeaves is given: then every container (and
// leaf) is a fresh mutable object the caller may change.
//
// Writing refuses values that are not property lists (non-string keys, raw-pointer
// containers, errors, sets, cycles; UIDs in XML): NULL and kYkPropertyListWriteInvalidError.
// Integers are written in [-2^63, 2^64-1]; XML writes reals with the shortest text that
// reads back exactly ("inf", "-inf", "nan" for the special values), dates as
// "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, as the XML format keeps them), data in base64.
// Control characters other than tab and newline are written as numeric character
// references, which this reader accepts (Python's XML parser refuses them, as it refuses
// writing them); a string holding U+0000 cannot be written as XML (write error).
#pragma once

#include "platform/plist/yk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  kYkPropertyListOpenStepFormat = 1,  // never read or written
  kYkPropertyListXMLFormat_v1_0 = 100,
  kYkPropertyListBinaryFormat_v1_0 = 200,
} YkPropertyListFormat;

typedef YkOptionFlags YkPropertyListMutabilityOptions;
enum {
  kYkPropertyListImmutable = 0,
  kYkPropertyListMutableContainers = 1,
  kYkPropertyListMutableContainersAndLeaves = 2,
};

enum {
  kYkPropertyListReadCorruptError = 3840,
  kYkPropertyListReadUnknownVersionError = 3841,
  kYkPropertyListWriteInvalidError = 3851,
};

enum { kYkPropertyListMaxDepth = 512 };

// Reads either format (detected from the bytes); *format (optional) receives it.
YkPropertyListRef YkPropertyListCreateWithData(YkAllocatorRef alloc, YkDataRef data,
                                               YkOptionFlags options, YkPropertyListFormat* format,
                                               YkErrorRef* error);
YkPropertyListRef YkPropertyListCreateWithBytes(YkAllocatorRef alloc, const uint8_t* bytes,
                                                size_t length, YkOptionFlags options,
                                                YkPropertyListFormat* format, YkErrorRef* error);
// Older form: reads either format; on failure *error_string (optional) receives the
// reason as a string the caller releases.
YkPropertyListRef YkPropertyListCreateFromXMLData(YkAllocatorRef alloc, YkDataRef data,
                                                  YkOptionFlags options, YkStringRef* error_string);

// format: XML or binary. options must be 0.
YkDataRef YkPropertyListCreateData(YkAllocatorRef alloc, YkPropertyListRef plist,
                                   YkPropertyListFormat format, YkOptionFlags options,
                                   YkErrorRef* error);
// YkPropertyListCreateData in XML without an error.
YkDataRef YkPropertyListCreateXMLData(YkAllocatorRef alloc, YkPropertyListRef plist);

bool YkPropertyListIsValid(YkPropertyListRef plist, YkPropertyListFormat format);
// Deep copy (mutability as for reading); NULL for a value that is not a property list.
YkPropertyListRef YkPropertyListCreateDeepCopy(YkAllocatorRef alloc, YkPropertyListRef plist,
                                               YkOptionFlags options);

#ifdef __cplusplus
}
#endif
