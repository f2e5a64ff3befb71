// Distributed notifications of the simulated device.
//
// orv_post_notification() records a notification as one JSON line appended (with a single
// write, so concurrent posters never interleave) to "/var/log/notifications.log" of the
// device directory: {"name": "<name>", "time": <unix seconds>, "userInfo": {...} or null}.
#pragma once

#include "platform/report/value.h"

namespace orv::report {

constexpr const char kNotificationLog[] = "/var/log/notifications.log";
bool post_notification(const char* name, const Value& user_info);

}  // namespace orv::report
