#include "platform/notify/notification_center.h"

#include <memory>
#include <mutex>
#include <vector>

struct YkNotificationCenter {
  struct Observer {
    uint64_t id;
    const void* observer;
    YkNotificationCallback callback;
    YkStringRef name;  // retained, or NULL for every name
    const void* object;
    bool removed;
  };
  std::mutex mu;
  uint64_t next_id = 1;
  std::vector<std::shared_ptr<Observer>> observers;
};

namespace {

void drop(YkNotificationCenter::Observer* o) {
  o->removed = true;
  if (o->name) YkRelease(o->name);
  o->name = nullptr;
}

}  // namespace

extern "C" {

YkNotificationCenterRef YkNotificationCenterGetLocalCenter(void) {
  static YkNotificationCenter* center = new YkNotificationCenter;
  return center;
}

void YkNotificationCenterAddObserver(YkNotificationCenterRef center, const void* observer,
                                     YkNotificationCallback callback, YkStringRef name,
                                     const void* object, long) {
  if (!center || !callback) return;
  auto o = std::make_shared<YkNotificationCenter::Observer>();
  o->observer = observer;
  o->callback = callback;
  o->name = name ? static_cast<YkStringRef>(YkRetain(name)) : nullptr;
  o->object = object;
  o->removed = false;
  std::lock_guard<std::mutex> lock(center->mu);
  o->id = center->next_id++;
  center->observers.push_back(std::move(o));
}

void YkNotificationCenterRemoveObserver(YkNotificationCenterRef center, const void* observer,
                                        YkStringRef name, const void* object) {
  if (!center) return;
  std::lock_guard<std::mutex> lock(center->mu);
  auto& v = center->observers;
  for (auto it = v.begin(); it != v.end();) {
    YkNotificationCenter::Observer* o = it->get();
    if (o->observer == observer && (!name || (o->name && YkEqual(o->name, name))) &&
        (!object || o->object == object)) {
      drop(o);
      it = v.erase(it);
    } else {
      ++it;
    }
  }
}

void YkNotificationCenterRemoveEveryObserver(YkNotificationCenterRef center, const void* observer) {
  YkNotificationCenterRemoveObserver(center, observer, nullptr, nullptr);
}

void YkNotificationCenterPostNotification(YkNotificationCenterRef center, YkStringRef name,
                                          const void* object, YkDictionaryRef user_info, bool) {
  if (!center || !name) return;
  std::vector<std::shared_ptr<YkNotificationCenter::Observer>> matching;
  {
    std::lock_guard<std::mutex> lock(center->mu);
    for (const auto& o : center->observers)
      if ((!o->name || YkEqual(o->name, name)) && (!o->object || o->object == object))
        matching.push_back(o);
  }
  for (const auto& o : matching) {
    {
      std::lock_guard<std::mutex> lock(center->mu);
      if (o->removed) continue;
    }
    o->callback(center, const_cast<void*>(o->observer), name, object, user_info);
  }
}

}  // extern "C"
