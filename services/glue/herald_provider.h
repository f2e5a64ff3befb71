// heraldplug: the voice assistant's bulletin provider for the notification board.
//
// When the assistant's interface reports that an application could not complete a request
// (the notification kKuvoHeraldNotificationName on the process's notification centre, with
// the application identifier and the user activity in its user information), the provider
// posts one bulletin saying so, with one action "open" that launches the application with the
// activity. It also describes its notification section.
//
// This system has no notification board, assistant or application registry of its own: the
// provider reaches them through HeraldHost, which the board's loader (or a test) supplies.
// Bulletins are built one at a time, in arrival order, on the provider's serial queue
// "com.tavix.kuvo.dataprovider.queue".
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace orv::glue::herald {

inline constexpr const char* kSectionIdentifier = "com.tavix.kuvo";
inline constexpr const char* kQueueLabel = "com.tavix.kuvo.dataprovider.queue";
// The assistant interface's notification and the keys of its user information.
inline constexpr const char* kKuvoHeraldNotificationName = "KuvoHeraldNotification";
inline constexpr const char* kKuvoHeraldNotificationAppIDKey = "KuvoHeraldNotificationAppID";
inline constexpr const char* kKuvoHeraldNotificationUserActivityKey =
    "KuvoHeraldNotificationUserActivity";
inline constexpr const char* kOpenActionIdentifier = "open";
inline constexpr int kActionActivationMode = 1;
inline constexpr int kAlertToneType = 16;
inline constexpr uint32_t kAllDestinations = 1;
inline constexpr uint32_t kPushSettings = 0x36;
inline constexpr int kAlertType = 1;
inline constexpr int kSectionType = 0;

// A user activity as the assistant hands it over (its type and opaque payload).
struct UserActivity {
  std::string activity_type;
  std::map<std::string, std::string> user_info;
};

// The notification's user information: absent keys stay empty.
struct UserInfo {
  std::optional<std::string> app_id;
  std::shared_ptr<const UserActivity> activity;
};

struct Action {
  std::string identifier;
  std::string title;
  int activation_mode = 0;
  std::function<void()> call;  // what choosing the action does
};

struct BulletinRequest {
  std::string record_id;
  std::string section_id;
  std::chrono::system_clock::time_point date;
  std::string publisher_bulletin_id;
  std::string message;
  std::vector<Action> supplementary_actions;
  int sound_tone_type = 0;  // the alert-tone configuration's type
};

struct SectionInfo {
  std::string section_id;
  int section_type = -1;
  uint32_t push_settings = 0;
  int alert_type = 0;
};

struct SortDescriptor {
  std::string key;
  bool ascending = true;
};

class QRVKuvoHeraldProvider;

// What the provider needs of the platform.
class HeraldHost {
 public:
  virtual ~HeraldHost() = default;
  // The default notification centre: observe a name (any sender), stop observing.
  using Observer = std::function<void(const UserInfo&)>;
  virtual void add_observer(const void* observer, const std::string& name, Observer callback) = 0;
  virtual void remove_observer(const void* observer) = 0;
  // The provider bundle's localised string for a key (the key itself when it has none).
  virtual std::string localized(const std::string& key) = 0;
  // The application registry's localised name of an application, when it knows it.
  virtual std::optional<std::string> localized_app_name(const std::string& app_id) = 0;
  // The notification board's add-bulletin call for this provider.
  virtual void add_bulletin(const QRVKuvoHeraldProvider& provider, BulletinRequest request,
                            uint32_t destinations) = 0;
  // The assistant services' launch on the companion path; completion(success, error text).
  virtual void launch_app(
      const std::string& app_id, std::shared_ptr<const UserActivity> activity,
      std::function<void(bool, const std::optional<std::string>&)> completion) = 0;
  // An error line in the assistant's connection log category.
  virtual void log_error(const std::string& line) = 0;
  // A new UUID in string form.
  virtual std::string new_uuid() = 0;
  virtual std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }
};

// A format with one object placeholder "%@" filled; an absent value is written "(null)".
std::string fill_format(const std::string& format, const std::optional<std::string>& value);

class QRVKuvoHeraldProvider {
 public:
  // init: registers for the assistant's notification.
  explicit QRVKuvoHeraldProvider(HeraldHost* host);
  // dealloc: stops observing, then waits for bulletins already submitted.
  ~QRVKuvoHeraldProvider();
  QRVKuvoHeraldProvider(const QRVKuvoHeraldProvider&) = delete;
  QRVKuvoHeraldProvider& operator=(const QRVKuvoHeraldProvider&) = delete;

  void _handleNotification(const UserInfo& info);
  void _requestFailedNotificationForAppID(const std::optional<std::string>& app_id,
                                          std::shared_ptr<const UserActivity> activity);

  std::string sectionIdentifier() const { return kSectionIdentifier; }
  std::string sectionDisplayName() const;
  SectionInfo defaultSectionInfo() const;
  std::vector<SortDescriptor> sortDescriptors() const;

  // Waits until every bulletin submitted so far is built (for hosts that tear down).
  void drain();

 private:
  void post_bulletin(const std::optional<std::string>& app_id,
                     std::shared_ptr<const UserActivity> activity);

  HeraldHost* host_;
  std::unique_ptr<orv::dispatch::SerialQueue> queue_;
};

}  // namespace orv::glue::herald
