/*
 * Turns a failed-request notification into a bulletin in two stages: the observer callback only
 * queues a copy of its arguments, and post_bulletin does the host lookups later on the queue. The
 * host pointer is used on the posting thread, on the queue and by the open action, so the host
 * must outlive the provider and every bulletin whose action can still be chosen.
 */
#include "services/glue/herald_provider.h"

namespace orv::glue::herald {
namespace {

// The completion routine's name, as the failure line gives it.
constexpr const char* kLaunchCompletionName = "QRVKuvoHeraldProvider.launchCompletion";

}  // namespace

std::string fill_format(const std::string& format, const std::optional<std::string>& value) {
  const size_t at = format.find("%@");
  if (at == std::string::npos) return format;
  // The value is spliced in and not scanned again, and later placeholders stay: "%@ and %@" with
  // "a" gives "a and %@". A placeholder at the very end leaves an empty tail.
  return format.substr(0, at) + (value ? *value : std::string("(null)")) + format.substr(at + 2);
}

QRVKuvoHeraldProvider::QRVKuvoHeraldProvider(HeraldHost* host)
    : host_(host), queue_(std::make_unique<orv::dispatch::SerialQueue>(kQueueLabel)) {
  // Registered once queue_ exists, because the callback submits to it.
  host_->add_observer(this, kKuvoHeraldNotificationName,
                      [this](const UserInfo& info) { _handleNotification(info); });
}

QRVKuvoHeraldProvider::~QRVKuvoHeraldProvider() {
  // Must precede the reset, or a notification could reach a provider without a queue.
  host_->remove_observer(this);
  queue_.reset();  // bulletins already submitted are built first
}

void QRVKuvoHeraldProvider::_handleNotification(const UserInfo& info) {
  _requestFailedNotificationForAppID(info.app_id, info.activity);
}

void QRVKuvoHeraldProvider::_requestFailedNotificationForAppID(
    const std::optional<std::string>& app_id, std::shared_ptr<const UserActivity> activity) {
  // Copies the identifier, since the caller's reference may be gone when the block runs.
  queue_->async([this, app_id, activity] { post_bulletin(app_id, activity); });
}

void QRVKuvoHeraldProvider::post_bulletin(const std::optional<std::string>& app_id,
                                          std::shared_ptr<const UserActivity> activity) {
  BulletinRequest request;
  request.record_id = host_->new_uuid();
  request.section_id = sectionIdentifier();
  request.date = host_->now();
  request.publisher_bulletin_id = host_->new_uuid();
  std::optional<std::string> name;
  // Without an identifier the registry is not asked, and both texts show "(null)".
  if (app_id) name = host_->localized_app_name(*app_id);
  request.message = fill_format(host_->localized("APP_COULD_NOT_COMPLETE_REQUEST"), name);
  Action open;
  open.identifier = kOpenActionIdentifier;
  open.title = fill_format(host_->localized("OPEN_APP"), name);
  open.activation_mode = kActionActivationMode;
  // The action copies the host pointer and identifier instead of capturing this, as the bulletin
  // may outlive the provider.
  HeraldHost* host = host_;
  const std::string id = app_id.value_or("");
  open.call = [host, id, activity] {
    host->launch_app(id, activity, [host, id](bool, const std::optional<std::string>& error) {
      if (error)
        host->log_error(std::string(kLaunchCompletionName) + " Failed to launch " +
                        (id.empty() ? "(null)" : id) + ": " + *error);
    });
  };
  request.supplementary_actions = {std::move(open)};
  request.sound_tone_type = kAlertToneType;
  host_->add_bulletin(*this, std::move(request), kAllDestinations);
}

std::string QRVKuvoHeraldProvider::sectionDisplayName() const { return host_->localized("ERROR"); }

SectionInfo QRVKuvoHeraldProvider::defaultSectionInfo() const {
  SectionInfo info;
  info.section_id = sectionIdentifier();
  info.section_type = kSectionType;
  info.push_settings = kPushSettings;
  info.alert_type = kAlertType;
  return info;
}

std::vector<SortDescriptor> QRVKuvoHeraldProvider::sortDescriptors() const {
  // False means descending, so the newest comes first.
  return {SortDescriptor{"date", false}};
}

void QRVKuvoHeraldProvider::drain() {
  // The queue is serial, so an empty block finishes only after those submitted before it.
  queue_->sync([] {});
}

}  // namespace orv::glue::herald
