/*
 * Moves message dictionaries between a local client's socket and the relay. serve wraps each
 * accepted socket in a connection and offers it to the delegate; once resumed, the connection's
 * own thread reads packets and passes them to dispatch. A request goes on to the exported object,
 * whose response block writes the reply, while an answer is matched by serial to the block that
 * receiveMessage stored. One lock guards that table and another the writes, so a slow client does
 * not hold up the table. export_object has to come before resume.
 */
#include "services/diagnostics/pairtestd_listener.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "platform/base/errors.h"
#include "platform/plist/yk_dict_builder.h"

namespace orv::pairtestd {
namespace {

namespace yk = orv::yk;

using Dict = yk::DictBuilder;

constexpr int kClientSendTimeoutSeconds = 5;

// A number stored as floating point is refused rather than truncated, so a serial of 3.5 makes a
// request malformed instead of becoming 3.
bool get_int(YkDictionaryRef d, const char* k, int64_t* out) {
  YkNumberRef n = yk::get_number(d, k);
  return n && !YkNumberIsFloatType(n) && YkNumberGetValue(n, kYkNumberSInt64Type, out);
}

// An absent flag reads as false, so a request without "expectsResponse" expects none.
bool get_flag(YkDictionaryRef d, const char* k) {
  YkBooleanRef b = yk::get_bool(d, k);
  return b && YkBooleanGetValue(b);
}

YkTypeRef get_value(YkDictionaryRef d, const char* k) {
  return YkDictionaryGetValue(d, yk::str(k).get());
}

}  // namespace

// Takes ownership of fd, which the destructor closes.
SocketClientConnection::SocketClientConnection(int fd, orv::service::Peer peer, Logger log)
    : fd_(fd), peer_(peer), log_(std::move(log)) {
  // A client that stops reading loses its messages instead of holding the phone's thread.
  timeval tv{kClientSendTimeoutSeconds, 0};
  // Only sending is bounded. Reads have no limit here, so an idle client stays connected.
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

SocketClientConnection::~SocketClientConnection() { close(fd_); }

// Keeps a plain, non-owning pointer. The reader thread reads it without a lock, so it must be set
// before resume starts that thread.
void SocketClientConnection::export_object(MessageSending* exported) { exported_ = exported; }

void SocketClientConnection::resume() {
  // The captured shared pointer keeps the connection alive while the detached thread reads.
  // shared_from_this needs an object already owned by a shared_ptr, as serve creates it.
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

// Replies and forwarded messages can come from different threads; the lock keeps their packets
// from mixing on the socket.
int SocketClientConnection::write(YkDictionaryRef packet) {
  std::lock_guard<std::mutex> g(write_lock_);
  return orv::service::send_message(fd_, packet);
}

void SocketClientConnection::run() {
  for (;;) {
    yk::Ref<YkDictionaryRef> packet;
    const int rc = orv::service::receive_message(fd_, &packet);
    if (rc == ORV_EBADMSG) {
      log_("[listener] dropped a malformed packet from client pid " + std::to_string(peer_.pid));
      continue;
    }
    if (rc != ORV_OK) break;
    dispatch(packet.get());
  }
  // The descriptor stays open until the destructor because others may still hold the connection.
  // Their later writes fail, and receiveMessage then removes the entry it had just added.
  shutdown(fd_, SHUT_RDWR);
  std::lock_guard<std::mutex> g(lock_);
  // Blocks still waiting are destroyed without being called.
  pending_.clear();
}

void SocketClientConnection::dispatch(YkDictionaryRef packet) {
  int64_t serial = 0;
  // An integer "reply" marks an answer to one of our messages. For example, reply 3 looks up
  // pending_[3]; anything else has to be a request carrying the client's own serial.
  if (get_int(packet, "reply", &serial)) {
    ReplyBlock block;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = pending_.find(serial);
      if (it != pending_.end()) {
        // Moving the block out and erasing its entry lets an answer count once; a second one with
        // the same serial is logged as unexpected.
        block = std::move(it->second);
        pending_.erase(it);
      }
    }
    YkStringRef name = yk::get_string(packet, "messageName");
    if (!block || !name) {
      log_("[listener] unexpected answer from client pid " + std::to_string(peer_.pid));
      return;
    }
    // Runs after lock_ is released, so a block that leads back into receiveMessage does not
    // deadlock.
    if (block) block(yk::utf8(name), get_value(packet, "data"));
    return;
  }
  YkStringRef call = yk::get_string(packet, "call");
  YkStringRef name = yk::get_string(packet, "messageName");
  if (!call || yk::utf8(call) != "sendMessage" || !name || !get_int(packet, "serial", &serial)) {
    log_("[listener] malformed request from client pid " + std::to_string(peer_.pid) + ": " +
         yk::describe(packet));
    return;
  }
  if (!exported_) return;
  // A message may wait long for its response. The weak pointer keeps that wait from holding a
  // departed client's connection open; the late reply is dropped instead.
  std::weak_ptr<SocketClientConnection> weak = shared_from_this();
  exported_->sendMessage(
      yk::utf8(name), get_value(packet, "data"), get_flag(packet, "expectsResponse"),
      [weak, serial](bool success, const std::string& reply_name, YkTypeRef data) {
        auto self = weak.lock();
        if (!self) return;
        Dict reply;
        reply.set_int("reply", serial);
        reply.set_flag("success", success);
        if (!reply_name.empty()) reply.set_text("messageName", reply_name);
        reply.set("data", data);
        self->write(reply.get());
      });
}

void SocketClientConnection::receiveMessage(const std::string& name, YkTypeRef data,
                                            bool expects_response, ReplyBlock response) {
  Dict packet;
  int64_t serial = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A serial is used up even when no response is wanted, so numbers never repeat within a
    // connection.
    serial = next_serial_++;
    if (response) {
      if (pending_.size() >= kMaxPendingReplies) {
        log_("[listener] too many unanswered messages for client pid " + std::to_string(peer_.pid));
        // The message is still forwarded, only without a stored block. With 1024 already waiting,
        // an answer to the next one is logged as unexpected.
        response = nullptr;
      } else {
        // Stored before the write, because the reader thread may receive the answer before write
        // returns.
        pending_[serial] = std::move(response);
      }
    }
  }
  packet.set_text("call", "receiveMessage");
  packet.set_int("serial", serial);
  packet.set_text("messageName", name);
  packet.set("data", data);
  packet.set_flag("expectsResponse", expects_response);
  if (write(packet.get()) != ORV_OK) {
    std::lock_guard<std::mutex> g(lock_);
    pending_.erase(serial);
  }
}

int serve(int listen_fd, RELQServiceDelegate* delegate, Logger log) {
  for (;;) {
    int fd = -1;
    orv::service::Peer peer;
    const int rc = orv::service::accept_peer(listen_fd, &fd, &peer);
    if (rc != ORV_OK) {
      if (rc == ORV_EINTR) continue;
      log("[listener] accept failed: " + std::string(orv_strerror(rc)));
      // These errors mean the listening socket itself is unusable, so trying again could not
      // succeed.
      if (rc == ORV_EBADF || rc == ORV_EINVAL || rc == ORV_ENOTSOCK) return rc;
      // Out of descriptors or a client gone before its credentials were read: keep serving.
      usleep(100 * 1000);
      continue;
    }
    // From here the connection owns fd, so a refused client's socket is closed by the destructor
    // when the last reference goes.
    auto connection = std::make_shared<SocketClientConnection>(fd, peer, log);
    if (!delegate->shouldAcceptNewConnection(connection)) connection.reset();
  }
}

}  // namespace orv::pairtestd
