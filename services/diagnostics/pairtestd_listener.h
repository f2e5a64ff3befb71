// pairtestd's listener: local clients on the named service "com.tavix.pairtestd".
//
// A client connection is one platform/service connection (framed dictionaries, the peer's pid
// from the kernel). The manager is exported to the client, the client's receiving object is
// reached through the same connection:
//
//   client -> pairtestd  {"call": "sendMessage", "serial": n, "messageName": string,
//                          "data"?: value, "expectsResponse": bool}
//   pairtestd -> client  {"reply": n, "success": bool, "messageName"?: string, "data"?: value}
//                        (once, when the message's response block is called)
//   pairtestd -> client  {"call": "receiveMessage", "serial": k, "messageName", "data"?,
//                          "expectsResponse": bool}
//   client -> pairtestd  {"reply": k, "messageName": string, "data"?: value}
//
// Serials are the sender's own integers. A malformed packet is logged and dropped; at most
// kMaxPendingReplies answers from the client may be awaited at once (a message beyond that is
// answered by nobody). A closed connection drops its awaited answers. A packet the client
// does not take within 5 seconds is dropped.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/service/service.h"
#include "services/diagnostics/pairtestd.h"

namespace orv::pairtestd {

inline constexpr size_t kMaxPendingReplies = 1024;

class SocketClientConnection : public ClientConnection,
                               public MessageReceiving,
                               public std::enable_shared_from_this<SocketClientConnection> {
 public:
  SocketClientConnection(int fd, orv::service::Peer peer, Logger log);
  ~SocketClientConnection() override;

  pid_t peer_pid() override { return peer_.pid; }
  void export_object(MessageSending* exported) override;
  MessageReceiving* remote() override { return this; }
  // Starts the connection's reader thread (it keeps the connection alive until the client
  // goes away).
  void resume() override;

  // The remote object: forwards a message to the client.
  void receiveMessage(const std::string& name, YkTypeRef data, bool expects_response,
                      ReplyBlock response) override;

  // Handles one packet from the client (the reader's step; public for tests).
  void dispatch(YkDictionaryRef packet);

 private:
  void run();
  int write(YkDictionaryRef packet);

  int fd_;
  orv::service::Peer peer_;
  Logger log_;
  MessageSending* exported_ = nullptr;
  std::mutex write_lock_;
  std::mutex lock_;
  int64_t next_serial_ = 1;
  std::map<int64_t, ReplyBlock> pending_;
};

// Accepts clients on listen_fd until it fails; each accepted client is offered to the delegate
// and closed when refused. Returns the accept error.
int serve(int listen_fd, RELQServiceDelegate* delegate, Logger log);

}  // namespace orv::pairtestd
