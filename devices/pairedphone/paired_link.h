// The paired-device messaging service of the simulated wrist device, over a socket.
//
// The relay's messaging channel is the named service kDiagnosticsChannel of the device
// directory (platform/service: one SOCK_SEQPACKET packet per framed dictionary); the phone,
// or whatever stands in for it, listens there. After start() the link's thread connects, reads
// what the phone sends, and connects again every kReconnectMs after the phone went away or
// could not be reached.
//
// Wrist to phone, one per accepted send:
//   {"op": "send", "identifier": string, "message": {"messageName", "data"},
//    "options": {"peerResponseIdentifier"?, "expectsPeerResponse", "timeout",
//                "enforceRemoteTimeouts", "destination": "defaultPairedDevice", "priority"}}
// Phone to wrist:
//   {"op": "didSend", "identifier", "success": bool, "error"?: string}
//   {"op": "incoming", "message": dictionary, "incomingResponseIdentifier"?,
//    "outgoingResponseIdentifier"?, "expectsPeerResponse"?: bool}
// The identifier of a send is the link's own ("<pid>-<n>"), given when the send is accepted;
// a send is refused while the phone is not connected or when the packet cannot be written
// (within 5 seconds).
// Everything the phone sends is checked: a packet of the wrong shape is logged and dropped.
// The phone's packets are handed to the manager from one reader thread, in order.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "services/diagnostics/pairtestd.h"

namespace orv::devices::pairedphone {

inline constexpr const char* kDiagnosticsChannel = "com.tavix.private.pqj.diagnostics";
inline constexpr int kReconnectMs = 100;

class PairedLink : public pairtestd::MessagingService {
 public:
  PairedLink(pairtestd::Logger log, std::string channel = kDiagnosticsChannel);
  ~PairedLink() override;
  void attach(pairtestd::DAPQJMessageManager* manager) { manager_ = manager; }
  // Starts the link's thread (once).
  void start();
  bool send(YkDictionaryRef message, const pairtestd::SendOptions& options, std::string* identifier,
            std::string* error) override;
  // Handles one packet from the phone (the reader thread's step; public for tests).
  void dispatch(YkDictionaryRef packet);

 private:
  void run(int first_rc, int first_fd);
  void read_until_closed(int fd);

  pairtestd::Logger log_;
  std::string channel_;
  pairtestd::DAPQJMessageManager* manager_ = nullptr;
  std::mutex lock_;
  int fd_ = -1;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
  uint64_t next_ = 1;
};

}  // namespace orv::devices::pairedphone
