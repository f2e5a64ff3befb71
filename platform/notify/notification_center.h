// The process's local notification centre.
//
// Observers register a callback for a notification name (or every name, NULL) and an object
// (or every object, NULL). A post calls every matching observer at once, on the posting
// thread, in the order they were added, before the post returns; there is no queue. The
// centre takes no reference on observers or objects; it retains the names it keeps.
//
// A callback may post again (notifications nest), and may remove observers, itself
// included: an observer removed during a post is not called afterwards. The centre's lock is
// not held while a callback runs.
#pragma once

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct YkNotificationCenter* YkNotificationCenterRef;

typedef void (*YkNotificationCallback)(YkNotificationCenterRef center, void* observer,
                                       YkStringRef name, const void* object,
                                       YkDictionaryRef user_info);

enum {
  YkNotificationSuspensionBehaviorDrop = 1,
  YkNotificationSuspensionBehaviorCoalesce = 2,
  YkNotificationSuspensionBehaviorHold = 3,
  YkNotificationSuspensionBehaviorDeliverImmediately = 4,
};

// The one local centre of the process.
YkNotificationCenterRef YkNotificationCenterGetLocalCenter(void);

// Adds an observer; the suspension behaviour is accepted for form (delivery is always
// immediate).
void YkNotificationCenterAddObserver(YkNotificationCenterRef center, const void* observer,
                                     YkNotificationCallback callback, YkStringRef name,
                                     const void* object, long suspension_behavior);
// Removes the observer's registrations for name (NULL: any) and object (NULL: any).
void YkNotificationCenterRemoveObserver(YkNotificationCenterRef center, const void* observer,
                                        YkStringRef name, const void* object);
void YkNotificationCenterRemoveEveryObserver(YkNotificationCenterRef center, const void* observer);
// Calls the matching observers now. deliver_immediately is accepted for form.
void YkNotificationCenterPostNotification(YkNotificationCenterRef center, YkStringRef name,
                                          const void* object, YkDictionaryRef user_info,
                                          bool deliver_immediately);

#ifdef __cplusplus
}
#endif
