#include "devices/pairedphone/paired_link.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/base/errors.h"
#include "platform/plist/yk_dict_builder.h"
#include "platform/service/service.h"

namespace orv::devices::pairedphone {
namespace {

namespace yk = orv::yk;

using Dict = yk::DictBuilder;

// A phone that stops reading fails the sends (after kSendTimeoutSeconds) instead of holding
// the relay.
constexpr int kSendTimeoutSeconds = 5;

int connect_phone(const std::string& channel, int* fd) {
  const int rc = orv::service::orv_service_connect(channel, fd);
  if (rc != ORV_OK) return rc;
  timeval tv{kSendTimeoutSeconds, 0};
  setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return rc;
}

std::string text_of(YkDictionaryRef d, const char* k) {
  YkStringRef s = yk::get_string(d, k);
  return s ? yk::utf8(s) : "";
}

}  // namespace

PairedLink::PairedLink(pairtestd::Logger log, std::string channel)
    : log_(std::move(log)), channel_(std::move(channel)) {}

PairedLink::~PairedLink() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PairedLink::start() {
  std::lock_guard<std::mutex> g(lock_);
  if (thread_.joinable()) return;
  // The first attempt is made before start returns, so that a phone already listening takes
  // the sends that follow at once.
  int fd = -1;
  const int rc = connect_phone(channel_, &fd);
  if (rc == ORV_OK) fd_ = fd;
  thread_ = std::thread([this, rc, fd] { run(rc, fd); });
}

void PairedLink::run(int first_rc, int first_fd) {
  bool told = false;
  bool first = true;
  for (;;) {
    int fd = -1;
    int rc;
    if (first) {
      rc = first_rc;
      fd = first_fd;
      first = false;
    } else {
      rc = connect_phone(channel_, &fd);
    }
    {
      std::unique_lock<std::mutex> g(lock_);
      if (stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      if (rc == ORV_OK) {
        fd_ = fd;
      } else {
        if (!told) log_(std::string("[PairedLink] paired device unreachable: ") + orv_strerror(rc));
        told = true;
        wake_.wait_for(g, std::chrono::milliseconds(kReconnectMs), [this] { return stopping_; });
        continue;
      }
    }
    log_("[PairedLink] connected to the paired device");
    told = false;
    read_until_closed(fd);
  }
}

bool PairedLink::send(YkDictionaryRef message, const pairtestd::SendOptions& options,
                      std::string* identifier, std::string* error) {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ < 0) {
    if (error) *error = "paired device unreachable";
    return false;
  }
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(next_++);
  Dict opts;
  if (!options.peer_response_identifier.empty())
    opts.set_text("peerResponseIdentifier", options.peer_response_identifier);
  opts.set_flag("expectsPeerResponse", options.expects_peer_response);
  opts.set_real("timeout", options.timeout_seconds);
  opts.set_flag("enforceRemoteTimeouts", options.enforce_remote_timeouts);
  if (options.default_paired_device) opts.set_text("destination", "defaultPairedDevice");
  opts.set_int("priority", static_cast<int64_t>(options.priority));
  Dict packet;
  packet.set_text("op", "send");
  packet.set_text("identifier", id);
  packet.set("message", static_cast<YkTypeRef>(message));
  packet.set("options", static_cast<YkTypeRef>(opts.get()));
  const int rc = orv::service::send_message(fd_, packet.get());
  if (rc != ORV_OK) {
    // The link's thread sees the shut-down socket, closes it and connects again.
    shutdown(fd_, SHUT_RDWR);
    if (error) *error = std::string("send to the paired device failed: ") + orv_strerror(rc);
    return false;
  }
  if (identifier) *identifier = id;
  return true;
}

void PairedLink::dispatch(YkDictionaryRef packet) {
  const std::string op = text_of(packet, "op");
  if (op == "didSend") {
    YkBooleanRef ok = yk::get_bool(packet, "success");
    YkStringRef id = yk::get_string(packet, "identifier");
    if (!ok || !id) {
      log_("[PairedLink] malformed send result: " + yk::describe(packet));
      return;
    }
    if (manager_) manager_->didSend(yk::utf8(id), YkBooleanGetValue(ok), text_of(packet, "error"));
    return;
  }
  if (op == "incoming") {
    YkDictionaryRef message = yk::get_dict(packet, "message");
    if (!message) {
      log_("[PairedLink] malformed incoming message: " + yk::describe(packet));
      return;
    }
    pairtestd::IncomingContext ctx;
    ctx.incoming_response_identifier = text_of(packet, "incomingResponseIdentifier");
    ctx.outgoing_response_identifier = text_of(packet, "outgoingResponseIdentifier");
    YkBooleanRef expects = yk::get_bool(packet, "expectsPeerResponse");
    ctx.expects_peer_response = expects && YkBooleanGetValue(expects);
    if (manager_) manager_->incomingMessage(message, ctx);
    return;
  }
  log_("[PairedLink] unknown packet from the paired device: " + yk::describe(packet));
}

void PairedLink::read_until_closed(int fd) {
  for (;;) {
    yk::Ref<YkDictionaryRef> packet;
    const int rc = orv::service::receive_message(fd, &packet);
    if (rc == ORV_EBADMSG) {
      log_("[PairedLink] dropped a malformed packet from the paired device");
      continue;
    }
    if (rc != ORV_OK) break;
    dispatch(packet.get());
  }
  log_("[PairedLink] the paired device went away");
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ == fd) fd_ = -1;
  close(fd);
}

}  // namespace orv::devices::pairedphone
