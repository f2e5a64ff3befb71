// Property-list numbers and booleans.
//
// A number is either an integer in [-2^63, 2^64 - 1] (so every signed width and unsigned
// 64-bit values fit) or an IEEE double. YkNumberCreate reads a value of the named C type;
// YkNumberGetValue writes the value converted to the named type and returns false when
// the conversion lost information (out of range, fraction dropped, NaN to integer), the
// written value then being the C conversion's (integers are wrapped to their width,
// reals truncated toward zero and clamped).
//
// Booleans are the two immortal objects kYkBooleanTrue and kYkBooleanFalse; a boolean is
// not a number.
#pragma once

#include "platform/plist/yk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  kYkNumberSInt8Type = 1,
  kYkNumberSInt16Type = 2,
  kYkNumberSInt32Type = 3,
  kYkNumberSInt64Type = 4,
  kYkNumberFloat32Type = 5,
  kYkNumberFloat64Type = 6,
  kYkNumberCharType = 7,  // char (signed)
  kYkNumberShortType = 8,
  kYkNumberIntType = 9,
  kYkNumberLongType = 10,
  kYkNumberLongLongType = 11,
  kYkNumberFloatType = 12,
  kYkNumberDoubleType = 13,
  kYkNumberIndexType = 14,  // YkIndex
  kYkNumberUInt8Type = 15,
  kYkNumberUInt16Type = 16,
  kYkNumberUInt32Type = 17,
  kYkNumberUInt64Type = 18,
} YkNumberType;

YkTypeID YkNumberGetTypeID(void);
// *value_ptr is read as the C type `type`. NULL for an unknown type.
YkNumberRef YkNumberCreate(YkAllocatorRef alloc, YkNumberType type, const void* value_ptr);
// Convenience forms.
YkNumberRef YkNumberCreateInt64(int64_t value);
YkNumberRef YkNumberCreateUInt64(uint64_t value);
YkNumberRef YkNumberCreateDouble(double value);

// kYkNumberSInt64Type for integers in the signed range, kYkNumberUInt64Type for larger
// ones, kYkNumberFloat64Type for reals.
YkNumberType YkNumberGetType(YkNumberRef number);
bool YkNumberIsFloatType(YkNumberRef number);
// True when the integer is at least 2^63 (only kYkNumberUInt64Type holds it exactly).
bool YkNumberIsUnsignedBig(YkNumberRef number);
bool YkNumberGetValue(YkNumberRef number, YkNumberType type, void* value_ptr);
YkComparisonResult YkNumberCompare(YkNumberRef a, YkNumberRef b, void* context);

YkTypeID YkBooleanGetTypeID(void);
extern const YkBooleanRef kYkBooleanTrue;
extern const YkBooleanRef kYkBooleanFalse;
bool YkBooleanGetValue(YkBooleanRef boolean);

// A keyed-archive object reference as the binary property-list format carries it (the
// "UID" object); only the binary format stores it.
YkTypeID YkUIDGetTypeID(void);
YkUIDRef YkUIDCreate(YkAllocatorRef alloc, uint64_t value);
uint64_t YkUIDGetValue(YkUIDRef uid);

#ifdef __cplusplus
}
#endif
