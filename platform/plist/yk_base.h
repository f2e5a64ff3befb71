// Property-list values: the object model shared by every value type.
//
// Every value (string, number, boolean, data, date, array, dictionary, set, error, UID, URL) is
// a reference-counted object reached through an opaque pointer ("ref"). The ownership rule
// at these C interfaces is the platform's usual one:
//   - a function whose name contains "Create" or "Copy" hands the caller a new reference,
//     which the caller gives back with YkRelease();
//   - every other function ("Get...") returns a borrowed pointer that stays valid only as
//     long as its container (or the object it came from) does; YkRetain() keeps it longer.
// Reference counts are atomic: any thread may retain and release. A mutable object is not
// locked; concurrent mutation (or mutation while another thread reads) needs the caller's
// own lock. Constants (kYkBooleanTrue, YKSTR strings, the error keys) are immortal:
// retain and release on them are no-ops.
//
// Allocator arguments exist for call-site compatibility and must be kYkAllocatorDefault
// (NULL); every object comes from the C++ heap. No function throws: an allocation failure
// makes a Create function return NULL.
//
// Type of a ref: YkGetTypeID(obj) compared with YkStringGetTypeID() and friends. Passing
// NULL where an object is expected is tolerated by YkRelease (no-op), YkCopyDescription
// ("(null)"), YkEqual (NULL equals only NULL) and YkGetTypeID (0); elsewhere it yields
// NULL/0/false.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* YkTypeRef;
typedef unsigned long YkTypeID;
typedef long YkIndex;
typedef unsigned long YkHashCode;
typedef unsigned long YkOptionFlags;
typedef struct {
  YkIndex location;
  YkIndex length;
} YkRange;

static inline YkRange YkRangeMake(YkIndex location, YkIndex length) {
  YkRange r = {location, length};
  return r;
}

typedef enum {
  kYkCompareLessThan = -1,
  kYkCompareEqualTo = 0,
  kYkCompareGreaterThan = 1
} YkComparisonResult;

typedef const struct YkAllocatorImpl* YkAllocatorRef;
#define kYkAllocatorDefault ((YkAllocatorRef)0)

// Opaque value types. Mutable refs convert implicitly to the immutable ones.
typedef const struct YkStringImpl* YkStringRef;
typedef struct YkStringImpl* YkMutableStringRef;
typedef const struct YkNumberImpl* YkNumberRef;
typedef const struct YkBooleanImpl* YkBooleanRef;
typedef const struct YkDataImpl* YkDataRef;
typedef struct YkDataImpl* YkMutableDataRef;
typedef const struct YkDateImpl* YkDateRef;
typedef const struct YkArrayImpl* YkArrayRef;
typedef struct YkArrayImpl* YkMutableArrayRef;
typedef const struct YkDictionaryImpl* YkDictionaryRef;
typedef struct YkDictionaryImpl* YkMutableDictionaryRef;
typedef const struct YkSetImpl* YkSetRef;
typedef struct YkSetImpl* YkMutableSetRef;
typedef const struct YkErrorImpl* YkErrorRef;
typedef const struct YkUIDImpl* YkUIDRef;
// A property list is a string, number, boolean, data, date, array or dictionary (arrays
// and dictionaries holding only property lists, dictionary keys being strings).
typedef YkTypeRef YkPropertyListRef;

// New reference to obj (returns obj). NULL is returned unchanged.
YkTypeRef YkRetain(YkTypeRef obj);
// Gives one reference back; the object is destroyed with the last one. NULL: no-op.
void YkRelease(YkTypeRef obj);
// Current count (a large constant for immortal objects); for tests and diagnostics.
YkIndex YkGetRetainCount(YkTypeRef obj);

YkTypeID YkGetTypeID(YkTypeRef obj);
// Equality by value: strings by characters, numbers numerically (an integer equals a real
// of the same value), data by bytes, dates by time, containers element-wise, booleans and
// UIDs by value; values of different types are unequal. Containers holding raw pointers
// (made with NULL callbacks) compare those pointers.
bool YkEqual(YkTypeRef a, YkTypeRef b);
// Hash consistent with YkEqual.
YkHashCode YkHash(YkTypeRef obj);

// Text of the value as "%@" shows it in log lines (see yk_format.h); caller releases.
YkStringRef YkCopyDescription(YkTypeRef obj);
// Name of a type ("YkString", "YkNumber", ... ; "YkUnknown" for other numbers).
YkStringRef YkCopyTypeIDDescription(YkTypeID type_id);

#ifdef __cplusplus
}
#endif
