#include "services/diagnostics/pairtestd.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/plist/plist_io.h"
#include "platform/service/entitlements.h"

namespace orv::pairtestd {
namespace {

namespace yk = orv::yk;

constexpr const char* kPolicyPath = "/etc/pairtestd/entitlements.plist";
constexpr const char* kWakeDevice = "wakeDevice";
constexpr const char* kDeviceIsLocked = "deviceIsLocked";
constexpr const char* kMessageReceived = "messageReceived";

std::string text(YkTypeRef v) { return v ? yk::describe(v) : "(null)"; }
std::string flag(bool b) { return b ? "1" : "0"; }
std::string id_text(const std::string& s) { return s.empty() ? "(null)" : s; }

YkStringRef key(const char* k) {
  return YkStringCreateWithCString(nullptr, k, kYkStringEncodingUTF8);
}

}  // namespace

yk::Ref<YkDictionaryRef> relay_dictionary(const std::string& name, YkTypeRef data) {
  auto n = yk::str(name);
  if (!n) return nullptr;
  auto d = yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
  auto k = yk::adopt(key("messageName"));
  YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(d.get()), k.get(), n.get());
  if (data) {
    auto dk = yk::adopt(key("data"));
    YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(d.get()), dk.get(), data);
  }
  return d;
}

std::string OutgoingMessage::description() const {
  return text(dictionary.get()) + ", retry count: " + std::to_string(retry_count);
}

DAPQJMessageManager::DAPQJMessageManager(MessagingService* service, Logger log)
    : service_(service), log_(std::move(log)) {}

void DAPQJMessageManager::set_delegate(std::weak_ptr<MessageReceiving> delegate) {
  std::lock_guard<std::mutex> g(lock_);
  delegate_ = std::move(delegate);
}

void DAPQJMessageManager::sendMessage(const std::string& name, YkTypeRef data,
                                      bool expects_response, ResponseBlock response) {
  auto m = std::make_shared<OutgoingMessage>();
  m->dictionary = relay_dictionary(name, data);
  m->expects_response = expects_response;
  m->response = std::move(response);
  if (!m->dictionary) {
    log_("[sendMessage] Invalid outgoing message");
    if (m->response) m->response(false, "", nullptr);
    return;
  }
  sendPQJMessage(std::move(m));
}

void DAPQJMessageManager::sendPQJMessage(std::shared_ptr<OutgoingMessage> message) {
  SendOptions options;
  options.peer_response_identifier = message->peer_response_identifier;
  options.expects_peer_response = message->expects_response;
  std::string identifier, error;
  bool sent = false;
  {
    // The send and the store are one step: a send result the phone reports at once (on the
    // messaging service's thread) waits for the message to be stored under its identifier.
    std::lock_guard<std::mutex> g(lock_);
    sent = service_ && service_->send(message->dictionary.get(), options, &identifier, &error);
    if (sent) {
      message->identifier = identifier;
      storage_[identifier] = message;
      log_("[sendPQJMessage] > Outgoing message: " + message->description() +
           ", peer response identifier: " + id_text(message->peer_response_identifier));
    }
  }
  if (sent) return;
  log_("[sendPQJMessage] Failed to send PQJ message: " + message->description() +
       ", error: " + error);
  if (message->response) message->response(false, "", nullptr);
}

std::shared_ptr<OutgoingMessage> DAPQJMessageManager::take(const std::string& identifier) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = storage_.find(identifier);
  if (it == storage_.end()) return nullptr;
  auto m = it->second;
  storage_.erase(it);
  return m;
}

void DAPQJMessageManager::didSend(const std::string& identifier, bool success,
                                  const std::string& error) {
  std::shared_ptr<OutgoingMessage> m;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = storage_.find(identifier);
    if (it != storage_.end()) m = it->second;
  }
  if (!m) {
    log_("[didSendWithSuccess] Invalid outgoing message");
    return;
  }
  log_("[didSendWithSuccess] Did send message " + m->description() + ", success: " + flag(success) +
       ", error: " + (error.empty() ? "(null)" : error));
  if (success) {
    if (m->expects_response) return;
    take(identifier);
    if (m->response) m->response(true, "", nullptr);
    return;
  }
  take(identifier);
  --m->retry_count;
  if (m->retry_count > 0) {
    log_("[didSendWithSuccess] Retrying PQJ message: " + m->description());
    sendPQJMessage(m);
    return;
  }
  log_("[didSendWithSuccess] Retries exhausted to send PQJ message: " + m->description() +
       ", error: " + (error.empty() ? "(null)" : error));
  if (m->response) m->response(false, "", nullptr);
}

void DAPQJMessageManager::incomingMessage(YkDictionaryRef message, const IncomingContext& context) {
  YkStringRef name = message ? yk::get_string(message, "messageName") : nullptr;
  if (!name) {
    log_("[incomingMessage] Invalid incoming message: " + text(message));
    return;
  }
  const std::string message_name = yk::utf8(name);
  YkTypeRef data = YkDictionaryGetValue(message, yk::str("data").get());
  const std::string description = "message: " + message_name + ", data: " + text(data);
  if (!context.incoming_response_identifier.empty()) {
    log_("[incomingMessage] < Incoming response message: " + description);
    auto m = take(context.incoming_response_identifier);
    if (m && m->response) m->response(true, message_name, data);
    return;
  }
  std::shared_ptr<MessageReceiving> delegate;
  {
    std::lock_guard<std::mutex> g(lock_);
    delegate = delegate_.lock();
  }
  if (!delegate) return;
  log_("[incomingMessage] < New incoming message: " + description +
       ", expects response: " + flag(context.expects_peer_response));
  const bool expects = context.expects_peer_response;
  const std::string answer_to = context.outgoing_response_identifier;
  delegate->receiveMessage(
      message_name, data, expects,
      [this, expects, answer_to, description](const std::string& reply_name, YkTypeRef reply_data) {
        if (!expects) return;
        auto out = std::make_shared<OutgoingMessage>();
        out->dictionary = relay_dictionary(reply_name, reply_data);
        if (!out->dictionary) return;
        out->peer_response_identifier = answer_to;
        log_("[incomingMessage] > Responding to message: " + description +
             ", with message: " + out->description());
        sendPQJMessage(out);
      });
}

size_t DAPQJMessageManager::stored() const {
  std::lock_guard<std::mutex> g(lock_);
  return storage_.size();
}

bool peer_entitled(pid_t pid, const std::string& entitlement) {
  return orv::service::pid_entitled(pid, kPolicyPath, entitlement);
}

RELQServiceDelegate::RELQServiceDelegate(std::shared_ptr<DAPQJMessageManager> manager,
                                         KeyBag* keybag, AppLauncher* launcher, Logger log)
    : manager_(std::move(manager)), keybag_(keybag), launcher_(launcher), log_(std::move(log)) {}

bool RELQServiceDelegate::shouldAcceptNewConnection(std::shared_ptr<ClientConnection> connection) {
  if (!connection) return false;
  if (!peer_entitled(connection->peer_pid(), kClientEntitlement)) {
    log_("[shouldAcceptNewConnection] Refused client pid " +
         std::to_string(connection->peer_pid()) + ": missing entitlement " + kClientEntitlement);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    current_ = connection;
  }
  connection->export_object(manager_.get());
  connection->resume();
  return true;
}

std::shared_ptr<ClientConnection> RELQServiceDelegate::current() const {
  std::lock_guard<std::mutex> g(lock_);
  return current_;
}

void RELQServiceDelegate::receiveMessage(const std::string& name, YkTypeRef data,
                                         bool expects_response, ReplyBlock response) {
  if (name == kWakeDevice) {
    const int state = keybag_ ? keybag_->lock_state() : 1;
    if (state == 1 || state == 2) {
      if (response) response(kDeviceIsLocked, nullptr);
      return;
    }
    if (launcher_) launcher_->launch_modal(kDiagnosticsApp);
    if (response) response(kMessageReceived, nullptr);
    return;
  }
  auto c = current();
  MessageReceiving* remote = c ? c->remote() : nullptr;
  if (remote) remote->receiveMessage(name, data, expects_response, std::move(response));
}

}  // namespace orv::pairtestd
