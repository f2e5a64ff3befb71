// Named services of the simulated device: check-in, look-up and framed property-list
// messages with the peer's credentials.
//
// Check-in (the service manager's side): orv_service_check_in(name) answers a listening
// socket for the name. When the process was started with sockets handed over
// (LISTEN_FDS=n, LISTEN_PID = this process or absent, LISTEN_FDNAMES=a:b:..., as
// `systemd-socket-activate` passes them), the descriptor 3+i whose name equals `name` is
// taken (a single unnamed descriptor counts for any name). Otherwise the service listens on
// a Unix SOCK_SEQPACKET socket at orv_service_path(name), "/var/run/services/<name>" inside
// the device directory; a stale socket left there is replaced, anything that is not a
// socket is refused (ORV_EEXIST) and never removed. Names are letters, digits, '.', '-'
// and '_' only (else ORV_EINVAL), so a name never reaches outside that directory.
//
// Check-out: orv_service_check_out() closes the listening socket and removes its path when
// the socket there is still this one (same device and inode), never another service's.
//
// Path sockets are made connectable by every user (mode 0666): services check their peers
// themselves from the kernel's credentials.
//
// Look-up (a client): orv_service_connect(name) connects to that path.
//
// Messages: one SOCK_SEQPACKET packet per message, a 4-byte big-endian length followed by
// a binary or XML property list whose root is a dictionary, at most kMaxServiceMessage
// bytes. orv_service_receive() checks the length word against the packet and the list's
// type; a bad packet is ORV_EBADMSG (the connection stays usable), a closed connection
// ORV_ECONNRESET. The peer's pid, uid and gid come from the kernel (SO_PEERCRED) and cannot
// be forged by the sender.
//
// All descriptors are close-on-exec. Results are ORV_E* codes.
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "platform/plist/yk_ref.h"

namespace orv::service {

constexpr size_t kMaxServiceMessage = 4u << 20;

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool valid_name(const std::string& name);
std::string orv_service_path(const std::string& name);
// The descriptor handed over for `name` by the service manager (LISTEN_FDS, LISTEN_PID,
// LISTEN_FDNAMES as above), or -1; never falls back to a path socket.
int handed_over_socket(const std::string& name);
// *fd receives the listening socket. `type` is the socket type of a path socket
// (SOCK_SEQPACKET for messages; SOCK_STREAM for a byte stream such as a tunnel's).
int orv_service_check_in(const std::string& name, int* fd, int type = SOCK_SEQPACKET);
void orv_service_check_out(const std::string& name, int fd);
int orv_service_connect(const std::string& name, int* fd);
// accept(2) with close-on-exec; *peer (optional) receives the credentials.
int accept_peer(int listen_fd, int* fd, Peer* peer);
int peer_of(int fd, Peer* peer);
int send_message(int fd, YkDictionaryRef message);
// timeout_ms: -1 waits without limit; ORV_ETIMEDOUT when it passes.
int receive_message(int fd, yk::Ref<YkDictionaryRef>* message, int timeout_ms = -1);

}  // namespace orv::service
