// The bulletin provider against a stand-in notification board, application registry and
// assistant services.
#include "services/glue/herald_provider.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

namespace {

using namespace orv::glue::herald;

// Used from two threads: tests post and choose actions on their own thread, while bulletins are
// built on the provider's queue. Tests read the collected bulletins after drain() or after the
// provider's end, when the queued work is done.
class StandInHost : public HeraldHost {
 public:
  void add_observer(const void* observer, const std::string& name, Observer callback) override {
    std::lock_guard<std::mutex> g(lock);
    // Keyed by the observer's address, so registering the same observer again replaces its entry.
    observers[observer] = {name, std::move(callback)};
  }
  void remove_observer(const void* observer) override {
    std::lock_guard<std::mutex> g(lock);
    observers.erase(observer);
  }
  // The default notification centre's post, on the posting thread.
  void post(const std::string& name, const UserInfo& info) {
    // Callbacks are copied under the lock and called after it is released. The mutex is not
    // recursive, so a callback that came back into a locking method of this host would otherwise
    // deadlock.
    std::vector<Observer> targets;
    {
      std::lock_guard<std::mutex> g(lock);
      for (auto& [o, entry] : observers)
        if (entry.first == name) targets.push_back(entry.second);
    }
    for (auto& t : targets) t(info);
  }
  std::string localized(const std::string& key) override {
    static const std::map<std::string, std::string> table = {
        {"APP_COULD_NOT_COMPLETE_REQUEST", "%@ could not complete your request"},
        {"OPEN_APP", "Open %@"},
        {"ERROR", "Assistant Errors"}};
    auto it = table.find(key);
    // An unknown key comes back unchanged, as the interface promises, so a misspelt key would show
    // up in the bulletin's text.
    return it == table.end() ? key : it->second;
  }
  std::optional<std::string> localized_app_name(const std::string& app_id) override {
    std::lock_guard<std::mutex> g(lock);
    // Noted before the search, so identifiers the registry does not know are listed too.
    looked_up.push_back(app_id);
    auto it = apps.find(app_id);
    if (it == apps.end()) return std::nullopt;
    return it->second;
  }
  void add_bulletin(const QRVKuvoHeraldProvider& provider, BulletinRequest request,
                    uint32_t to) override {
    std::lock_guard<std::mutex> g(lock);
    // A set of addresses: several bulletins from one provider leave one entry.
    providers.insert(&provider);
    bulletins.push_back(std::move(request));
    destinations.push_back(to);
  }
  void launch_app(
      const std::string& app_id, std::shared_ptr<const UserActivity> activity,
      std::function<void(bool, const std::optional<std::string>&)> completion) override {
    launches.push_back({app_id, activity});
    // Completes before returning, so an error line is already logged when the action's call()
    // comes back. The success flag follows from launch_error: unset gives true with no text, set
    // gives false with that text.
    completion(launch_error == std::nullopt, launch_error);
  }
  void log_error(const std::string& line) override { errors.push_back(line); }
  std::string new_uuid() override {
    std::lock_guard<std::mutex> g(lock);
    // Counts up under the lock, so identifiers never repeat within one host. The first bulletin
    // takes "UUID-1" and "UUID-2".
    return "UUID-" + std::to_string(++uuids);
  }

  std::mutex lock;
  std::map<const void*, std::pair<std::string, Observer>> observers;
  std::map<std::string, std::string> apps = {{"com.example.notes", "Notes"},
                                             {"com.example.maps", "Maps"}};
  std::vector<std::string> looked_up;
  std::set<const QRVKuvoHeraldProvider*> providers;
  std::vector<BulletinRequest> bulletins;
  std::vector<uint32_t> destinations;
  std::vector<std::pair<std::string, std::shared_ptr<const UserActivity>>> launches;
  std::optional<std::string> launch_error;
  std::vector<std::string> errors;
  int uuids = 0;
};

// The activity is filled in even when the application is absent, so a test can leave out the
// identifier alone.
UserInfo info(std::optional<std::string> app, std::string activity_type = "com.example.activity") {
  UserInfo u;
  u.app_id = std::move(app);
  auto a = std::make_shared<UserActivity>();
  a->activity_type = std::move(activity_type);
  u.activity = a;
  return u;
}

TEST(HeraldProvider, OneNotificationPostsOneBulletinWithAnOpenAction) {
  StandInHost host;
  QRVKuvoHeraldProvider provider(&host);
  // Taken before posting. This host keeps the default now(), which reads the same clock, so the
  // bulletin's date must lie between this reading and a later one.
  const auto before = std::chrono::system_clock::now();
  UserInfo u = info("com.example.notes");
  host.post(kKuvoHeraldNotificationName, u);
  // Bulletins are built on another thread; without this wait the size check could run too early.
  provider.drain();
  ASSERT_EQ(host.bulletins.size(), 1u);
  const BulletinRequest& b = host.bulletins[0];
  EXPECT_EQ(b.section_id, "com.tavix.kuvo");
  EXPECT_FALSE(b.record_id.empty());
  EXPECT_FALSE(b.publisher_bulletin_id.empty());
  EXPECT_NE(b.record_id, b.publisher_bulletin_id);
  EXPECT_GE(b.date, before);
  EXPECT_LE(b.date, std::chrono::system_clock::now());
  EXPECT_EQ(b.message, "Notes could not complete your request");
  ASSERT_EQ(b.supplementary_actions.size(), 1u);
  const Action& a = b.supplementary_actions[0];
  EXPECT_EQ(a.identifier, "open");
  EXPECT_EQ(a.title, "Open Notes");
  EXPECT_EQ(a.activation_mode, 1);
  EXPECT_EQ(b.sound_tone_type, 16);
  EXPECT_EQ(host.destinations, std::vector<uint32_t>{1});
  EXPECT_EQ(*host.providers.begin(), &provider);
  // Choosing the action launches the application with the notification's activity.
  ASSERT_TRUE(a.call);
  a.call();
  ASSERT_EQ(host.launches.size(), 1u);
  EXPECT_EQ(host.launches[0].first, "com.example.notes");
  // Compares shared pointers, so the very activity object of the notification must arrive, not an
  // equal copy.
  EXPECT_EQ(host.launches[0].second, u.activity);
  EXPECT_TRUE(host.errors.empty());  // a launch that succeeds logs nothing
  // Other notification names are not the provider's.
  host.post("SomethingElse", u);
  // Waits again, so that a bulletin wrongly submitted for the other name would be counted below.
  provider.drain();
  EXPECT_EQ(host.bulletins.size(), 1u);
}

TEST(HeraldProvider, NotificationsInQuickSuccessionGiveBulletinsInArrivalOrder) {
  StandInHost host;
  QRVKuvoHeraldProvider provider(&host);
  // The two applications alternate, so swapping any two neighbouring bulletins would change the
  // messages seen.
  const std::vector<std::string> apps = {"com.example.notes", "com.example.maps",
                                         "com.example.notes", "com.example.maps"};
  for (const auto& app : apps) host.post(kKuvoHeraldNotificationName, info(app));
  provider.drain();
  ASSERT_EQ(host.bulletins.size(), apps.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(host.bulletins[i].message,
              std::string(apps[i] == "com.example.notes" ? "Notes" : "Maps") +
                  " could not complete your request");
    ids.insert(host.bulletins[i].record_id);
    ids.insert(host.bulletins[i].publisher_bulletin_id);
  }
  // Four notifications with two identifiers each must give eight distinct strings; a repeated one
  // would be dropped by the set.
  EXPECT_EQ(ids.size(), apps.size() * 2);  // every identifier new
}

// Two routes lead to the same text: no identifier at all, and an identifier for which the registry
// has no name.
TEST(HeraldProvider, MissingOrUnknownApplicationStillGivesABulletin) {
  StandInHost host;
  QRVKuvoHeraldProvider provider(&host);
  host.post(kKuvoHeraldNotificationName, info(std::nullopt));
  host.post(kKuvoHeraldNotificationName, info("com.example.unknown"));
  provider.drain();
  ASSERT_EQ(host.bulletins.size(), 2u);
  for (const auto& b : host.bulletins) {
    EXPECT_EQ(b.message, "(null) could not complete your request");
    EXPECT_EQ(b.supplementary_actions.at(0).title, "Open (null)");
  }
  // Without an identifier the registry is not asked.
  EXPECT_EQ(host.looked_up, std::vector<std::string>{"com.example.unknown"});
}

TEST(HeraldProvider, FailedLaunchLogsOneErrorLine) {
  StandInHost host;
  QRVKuvoHeraldProvider provider(&host);
  host.post(kKuvoHeraldNotificationName, info("com.example.maps"));
  provider.drain();
  // Set after the bulletin is built, which works because the launch happens only when the action
  // is chosen.
  host.launch_error = "the application is not installed";
  // Runs on the test's own thread, so no drain is needed before reading the errors.
  host.bulletins.at(0).supplementary_actions.at(0).call();
  ASSERT_EQ(host.errors.size(), 1u);
  // Looks for the part after the routine's name, so the check does not depend on that name.
  EXPECT_NE(
      host.errors[0].find(" Failed to launch com.example.maps: the application is not installed"),
      std::string::npos)
      << host.errors[0];
}

TEST(HeraldProvider, SectionDescription) {
  StandInHost host;
  QRVKuvoHeraldProvider provider(&host);
  EXPECT_EQ(provider.sectionIdentifier(), "com.tavix.kuvo");
  EXPECT_EQ(provider.sectionDisplayName(), "Assistant Errors");
  SectionInfo s = provider.defaultSectionInfo();
  EXPECT_EQ(s.section_id, "com.tavix.kuvo");
  EXPECT_EQ(s.section_type, 0);
  // The header writes this value as 0x36, which is 3 * 16 + 6 = 54.
  EXPECT_EQ(s.push_settings, 54u);
  EXPECT_EQ(s.alert_type, 1);
  auto sort = provider.sortDescriptors();
  ASSERT_EQ(sort.size(), 1u);
  EXPECT_EQ(sort[0].key, "date");
  EXPECT_FALSE(sort[0].ascending);
}

TEST(HeraldProvider, EndedProviderStopsObservingAfterItsBulletins) {
  StandInHost host;
  {
    QRVKuvoHeraldProvider provider(&host);
    // The constructor alone registers the observer; no further call is needed.
    EXPECT_EQ(host.observers.size(), 1u);
    // Deliberately not followed by drain(), so that the destructor has to do the waiting.
    host.post(kKuvoHeraldNotificationName, info("com.example.notes"));
  }  // the submitted bulletin is built before the provider goes
  EXPECT_TRUE(host.observers.empty());
  EXPECT_EQ(host.bulletins.size(), 1u);
  // No observer is left to receive this, so the count stays at the one bulletin built earlier.
  host.post(kKuvoHeraldNotificationName, info("com.example.notes"));
  EXPECT_EQ(host.bulletins.size(), 1u);
}

TEST(HeraldProvider, FormatFilling) {
  EXPECT_EQ(fill_format("Open %@", std::string("Maps")), "Open Maps");
  // The absent value is written out even when the placeholder opens the format, and the text after
  // it is kept.
  EXPECT_EQ(fill_format("%@!", std::nullopt), "(null)!");
  // Without a placeholder the value is dropped and the format comes back unchanged.
  EXPECT_EQ(fill_format("no placeholder", std::string("x")), "no placeholder");
  EXPECT_EQ(fill_format("%@ and %@", std::string("a")), "a and %@");  // one placeholder only
}

}  // namespace
