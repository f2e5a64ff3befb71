// Property-list data (byte strings) and dates.
//
// Data holds bytes; a mutable data object grows with YkDataAppendBytes/YkDataSetLength.
// YkDataGetBytePtr stays valid while the object lives and is not resized.
//
// A date is a point in time: YkAbsoluteTime seconds (a double) since 2001-01-01 00:00:00
// UTC, the epoch of both property-list formats.
#pragma once

#include "platform/plist/yk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

YkTypeID YkDataGetTypeID(void);
YkDataRef YkDataCreate(YkAllocatorRef alloc, const uint8_t* bytes, YkIndex length);
// Takes ownership of a malloc'ed buffer (freed with free() when the data dies). On
// failure the buffer is freed too.
YkDataRef YkDataCreateWithBytesNoCopy(YkAllocatorRef alloc, uint8_t* bytes, YkIndex length);
YkDataRef YkDataCreateCopy(YkAllocatorRef alloc, YkDataRef data);
// capacity 0 = unlimited (the only value honoured).
YkMutableDataRef YkDataCreateMutable(YkAllocatorRef alloc, YkIndex capacity);
YkMutableDataRef YkDataCreateMutableCopy(YkAllocatorRef alloc, YkIndex capacity, YkDataRef data);
YkIndex YkDataGetLength(YkDataRef data);
// NULL for an empty object.
const uint8_t* YkDataGetBytePtr(YkDataRef data);
uint8_t* YkDataGetMutableBytePtr(YkMutableDataRef data);
// Copies `range` (must lie inside the data) into buffer.
void YkDataGetBytes(YkDataRef data, YkRange range, uint8_t* buffer);
void YkDataAppendBytes(YkMutableDataRef data, const uint8_t* bytes, YkIndex length);
// New bytes are zero.
void YkDataSetLength(YkMutableDataRef data, YkIndex length);

typedef double YkAbsoluteTime;
typedef double YkTimeInterval;
#define kYkAbsoluteTimeIntervalSince1970 978307200.0

YkTypeID YkDateGetTypeID(void);
YkDateRef YkDateCreate(YkAllocatorRef alloc, YkAbsoluteTime at);
YkAbsoluteTime YkDateGetAbsoluteTime(YkDateRef date);
// The host's wall clock (not scaled by the test clock).
YkAbsoluteTime YkAbsoluteTimeGetCurrent(void);

#ifdef __cplusplus
}
#endif
