// Arrays, dictionaries and sets.
//
// Containers made with the type callbacks (kYkTypeArrayCallBacks,
// &kYkTypeDictionaryKeyCallBacks / &kYkTypeDictionaryValueCallBacks, &kYkTypeSetCallBacks)
// retain what is put in them and release it when it is removed or the container dies;
// keys and members are compared with YkEqual/YkHash. Made with NULL callbacks they hold
// raw pointers (function pointers, for example) that are neither retained nor released
// and are compared by address. Property lists always use the type callbacks, which is
// also what every Create function below assumes unless it takes callbacks.
//
// Get functions return borrowed pointers. Indices are 0-based; an index outside the
// container makes a Get return NULL and a mutation do nothing (never undefined behaviour).
// A dictionary remembers insertion order (YkDictionaryGetKeysAndValues and
// YkDictionaryApplyFunction follow it); setting an existing key keeps its place.
#pragma once

#include "platform/plist/yk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Callback tables: only their identity matters (non-NULL = retain and compare by value).
typedef struct {
  YkIndex version;
} YkArrayCallBacks;
typedef YkArrayCallBacks YkDictionaryKeyCallBacks;
typedef YkArrayCallBacks YkDictionaryValueCallBacks;
typedef YkArrayCallBacks YkSetCallBacks;
extern const YkArrayCallBacks kYkTypeArrayCallBacks;
extern const YkDictionaryKeyCallBacks kYkTypeDictionaryKeyCallBacks;
extern const YkDictionaryKeyCallBacks kYkCopyStringDictionaryKeyCallBacks;  // same as above
extern const YkDictionaryValueCallBacks kYkTypeDictionaryValueCallBacks;
extern const YkSetCallBacks kYkTypeSetCallBacks;

// ---- arrays
YkTypeID YkArrayGetTypeID(void);
YkArrayRef YkArrayCreate(YkAllocatorRef alloc, const void** values, YkIndex count,
                         const YkArrayCallBacks* callbacks);
YkArrayRef YkArrayCreateCopy(YkAllocatorRef alloc, YkArrayRef array);
YkMutableArrayRef YkArrayCreateMutable(YkAllocatorRef alloc, YkIndex capacity,
                                       const YkArrayCallBacks* callbacks);
YkMutableArrayRef YkArrayCreateMutableCopy(YkAllocatorRef alloc, YkIndex capacity,
                                           YkArrayRef array);
YkIndex YkArrayGetCount(YkArrayRef array);
const void* YkArrayGetValueAtIndex(YkArrayRef array, YkIndex index);
// Copies the values of `range` into values (borrowed pointers).
void YkArrayGetValues(YkArrayRef array, YkRange range, const void** values);
bool YkArrayContainsValue(YkArrayRef array, YkRange range, const void* value);
YkIndex YkArrayGetFirstIndexOfValue(YkArrayRef array, YkRange range, const void* value);
void YkArrayAppendValue(YkMutableArrayRef array, const void* value);
void YkArrayAppendArray(YkMutableArrayRef array, YkArrayRef other, YkRange other_range);
// index may equal the count (append).
void YkArrayInsertValueAtIndex(YkMutableArrayRef array, YkIndex index, const void* value);
// index may equal the count (append).
void YkArraySetValueAtIndex(YkMutableArrayRef array, YkIndex index, const void* value);
void YkArrayRemoveValueAtIndex(YkMutableArrayRef array, YkIndex index);
void YkArrayRemoveAllValues(YkMutableArrayRef array);
typedef void (*YkArrayApplierFunction)(const void* value, void* context);
void YkArrayApplyFunction(YkArrayRef array, YkRange range, YkArrayApplierFunction applier,
                          void* context);

// ---- dictionaries
YkTypeID YkDictionaryGetTypeID(void);
YkDictionaryRef YkDictionaryCreate(YkAllocatorRef alloc, const void** keys, const void** values,
                                   YkIndex count, const YkDictionaryKeyCallBacks* key_callbacks,
                                   const YkDictionaryValueCallBacks* value_callbacks);
YkDictionaryRef YkDictionaryCreateCopy(YkAllocatorRef alloc, YkDictionaryRef dict);
YkMutableDictionaryRef YkDictionaryCreateMutable(YkAllocatorRef alloc, YkIndex capacity,
                                                 const YkDictionaryKeyCallBacks* key_callbacks,
                                                 const YkDictionaryValueCallBacks* value_callbacks);
YkMutableDictionaryRef YkDictionaryCreateMutableCopy(YkAllocatorRef alloc, YkIndex capacity,
                                                     YkDictionaryRef dict);
YkIndex YkDictionaryGetCount(YkDictionaryRef dict);
// Borrowed value, NULL when absent.
const void* YkDictionaryGetValue(YkDictionaryRef dict, const void* key);
bool YkDictionaryGetValueIfPresent(YkDictionaryRef dict, const void* key, const void** value);
bool YkDictionaryContainsKey(YkDictionaryRef dict, const void* key);
// Either array may be NULL; each receives YkDictionaryGetCount() borrowed pointers.
void YkDictionaryGetKeysAndValues(YkDictionaryRef dict, const void** keys, const void** values);
// Adds only when the key is absent (an existing entry is never replaced).
void YkDictionaryAddValue(YkMutableDictionaryRef dict, const void* key, const void* value);
// Adds or replaces.
void YkDictionarySetValue(YkMutableDictionaryRef dict, const void* key, const void* value);
// Replaces only when the key is present.
void YkDictionaryReplaceValue(YkMutableDictionaryRef dict, const void* key, const void* value);
void YkDictionaryRemoveValue(YkMutableDictionaryRef dict, const void* key);
void YkDictionaryRemoveAllValues(YkMutableDictionaryRef dict);
typedef void (*YkDictionaryApplierFunction)(const void* key, const void* value, void* context);
void YkDictionaryApplyFunction(YkDictionaryRef dict, YkDictionaryApplierFunction applier,
                               void* context);

// ---- sets
YkTypeID YkSetGetTypeID(void);
YkSetRef YkSetCreate(YkAllocatorRef alloc, const void** values, YkIndex count,
                     const YkSetCallBacks* callbacks);
YkMutableSetRef YkSetCreateMutable(YkAllocatorRef alloc, YkIndex capacity,
                                   const YkSetCallBacks* callbacks);
YkMutableSetRef YkSetCreateMutableCopy(YkAllocatorRef alloc, YkIndex capacity, YkSetRef set);
YkIndex YkSetGetCount(YkSetRef set);
bool YkSetContainsValue(YkSetRef set, const void* value);
// Receives YkSetGetCount() borrowed pointers, in insertion order.
void YkSetGetValues(YkSetRef set, const void** values);
// A value already present is ignored.
void YkSetAddValue(YkMutableSetRef set, const void* value);
void YkSetRemoveValue(YkMutableSetRef set, const void* value);
typedef void (*YkSetApplierFunction)(const void* value, void* context);
void YkSetApplyFunction(YkSetRef set, YkSetApplierFunction applier, void* context);

#ifdef __cplusplus
}
#endif
