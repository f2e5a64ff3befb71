// pairtestd: relays diagnostic messages between a local diagnostics client and the paired
// phone, and answers "wakeDevice" itself.
//
// Messages are dictionaries {"messageName": string, "data": any value}. The message manager
// sends through the paired-device messaging service, keeps each sent message under the
// identifier the service gave it until its send result (and, when it expects one, its
// response) arrives, retries a failed send while its retry count stays above 0, and matches
// incoming responses to stored messages by their response identifier. The listener delegate
// admits local clients by the entitlement policy and forwards the phone's messages to the
// current client.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/plist/yk_ref.h"

namespace orv::pairtestd {

// Answer of a sent message: success, the response's name and data (absent when none).
using ResponseBlock = std::function<void(bool success, const std::string& name, YkTypeRef data)>;
// Answer to an incoming message: a message name and data.
using ReplyBlock = std::function<void(const std::string& name, YkTypeRef data)>;
using Logger = std::function<void(const std::string& line)>;

inline constexpr const char* kServiceName = "com.tavix.pairtestd";
inline constexpr const char* kQueueLabel = "com.tavix.Diagnostics.PQJMessageQueue";
inline constexpr const char* kDiagnosticsApp = "com.tavix.QuibDiagnostics";
// Entitlement a local client's executable must hold (true) to become the current connection.
inline constexpr const char* kClientEntitlement = "com.tavix.pairtestd.client";
inline constexpr int kSendPriority = 300;
inline constexpr double kSendTimeoutSeconds = 60;

// Options of one send on the paired-device messaging service.
struct SendOptions {
  std::string peer_response_identifier;  // empty: not an answer
  bool expects_peer_response = false;
  double timeout_seconds = kSendTimeoutSeconds;
  bool enforce_remote_timeouts = true;
  bool default_paired_device = true;
  int priority = kSendPriority;
};

// What the messaging service tells about an incoming message.
struct IncomingContext {
  std::string incoming_response_identifier;  // set: it answers one of ours
  std::string outgoing_response_identifier;  // the identifier an answer to it must carry
  bool expects_peer_response = false;
};

// The paired-device messaging service for the relay's channel.
class MessagingService {
 public:
  virtual ~MessagingService() = default;
  // Accepted: true and the message's identifier. Refused: false and the error text. Called
  // with the manager's storage locked: it must not call back into the manager.
  virtual bool send(YkDictionaryRef message, const SendOptions& options, std::string* identifier,
                    std::string* error) = 0;
};

class MessageReceiving {
 public:
  virtual ~MessageReceiving() = default;
  virtual void receiveMessage(const std::string& name, YkTypeRef data, bool expects_response,
                              ReplyBlock response) = 0;
};

class MessageSending {
 public:
  virtual ~MessageSending() = default;
  virtual void sendMessage(const std::string& name, YkTypeRef data, bool expects_response,
                           ResponseBlock response) = 0;
};

struct OutgoingMessage {
  orv::yk::Ref<YkDictionaryRef> dictionary;
  bool expects_response = false;
  ResponseBlock response;
  int32_t retry_count = 0;
  std::string identifier;
  std::string peer_response_identifier;
  std::string description() const;
};

// {"messageName", "data"}; null when the name is not a string or the data not a value.
orv::yk::Ref<YkDictionaryRef> relay_dictionary(const std::string& name, YkTypeRef data);

class DAPQJMessageManager : public MessageSending {
 public:
  DAPQJMessageManager(MessagingService* service, Logger log);
  void set_delegate(std::weak_ptr<MessageReceiving> delegate);

  void sendMessage(const std::string& name, YkTypeRef data, bool expects_response,
                   ResponseBlock response) override;
  void sendPQJMessage(std::shared_ptr<OutgoingMessage> message);

  // The messaging service's delegate calls.
  void didSend(const std::string& identifier, bool success, const std::string& error);
  void incomingMessage(YkDictionaryRef message, const IncomingContext& context);

  size_t stored() const;

 private:
  std::shared_ptr<OutgoingMessage> take(const std::string& identifier);

  MessagingService* service_;
  Logger log_;
  std::weak_ptr<MessageReceiving> delegate_;
  mutable std::mutex lock_;  // the storage changes only under it (the manager's serial queue)
  std::map<std::string, std::shared_ptr<OutgoingMessage>> storage_;
};

// The key bag's lock state (1 and 2 are locked).
class KeyBag {
 public:
  virtual ~KeyBag() = default;
  virtual int lock_state() = 0;
};

// Starts a modal application by bundle identifier.
class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  virtual bool launch_modal(const std::string& bundle_id) = 0;
};

// A local client connection: its kernel credentials, the object it exports to us.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual pid_t peer_pid() = 0;
  virtual void export_object(MessageSending* exported) = 0;
  virtual MessageReceiving* remote() = 0;
  virtual void resume() = 0;
};

// True when the executable of `pid` (its /proc/PID/exe) is given `entitlement` = true in the
// device directory's policy file /etc/pairtestd/entitlements.plist (executable path ->
// dictionary of entitlements). Anything unreadable admits nothing.
bool peer_entitled(pid_t pid, const std::string& entitlement);

class RELQServiceDelegate : public MessageReceiving {
 public:
  RELQServiceDelegate(std::shared_ptr<DAPQJMessageManager> manager, KeyBag* keybag,
                      AppLauncher* launcher, Logger log);
  // Admitted clients become the current connection; others are refused (false).
  bool shouldAcceptNewConnection(std::shared_ptr<ClientConnection> connection);
  void receiveMessage(const std::string& name, YkTypeRef data, bool expects_response,
                      ReplyBlock response) override;
  std::shared_ptr<ClientConnection> current() const;

 private:
  std::shared_ptr<DAPQJMessageManager> manager_;
  KeyBag* keybag_;
  AppLauncher* launcher_;
  Logger log_;
  mutable std::mutex lock_;
  std::shared_ptr<ClientConnection> current_;
};

}  // namespace orv::pairtestd
