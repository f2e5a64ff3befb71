// tunnelrelay's side of the USB service-tunnel library: loading it and listening on one of
// its services.
//
// The library is loaded once, from kTethraLibraryPath of the device directory (lazy
// binding, local symbols); tethra_send, tethra_recv, tethra_disconnect, tethra_get_socket
// and tethra_checkin_relq are looked up once each. A missing library or check-in function
// leaves no listener; missing connection functions leave deliveries without a wrapper
// (accepted as none).
//
// A TethraService is checked in with the library when it is made. Each delivered connection
// is logged ("got a %s connection for %@\n" at "Debug"), wrapped, appended to the
// listener's list and announced: the listener's descriptor (the read end of a pipe of its
// own) turns readable, as a listening socket's does when a connection is pending. accept
// takes the first connection of the list, waiting at most timeout_ms for one (0: only one
// already there, -1: without limit). A tunnel service has no port: get_port answers 0.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "services/relay/rp_socket.h"

namespace orv::relay {

struct TethraLibrary {
  TethraConnOps conn;
  bool wrappers = false;
  tethra_checkin_relq_fn checkin = nullptr;
};
// The loaded library, or nullptr when it is missing.
const TethraLibrary* tethra_library();

class TethraService : public RPSocket {
 public:
  // Use RPSocket_tethra_service.
  TethraService(int wake_read, int wake_write, std::string service, const TethraLibrary* library);
  ~TethraService() override;

  std::string description() const override;
  RPSocketRef accept(int timeout_ms) override;
  int get_port() override { return 0; }
  void deliver(tethra_conn_t conn);

 private:
  int wake_write_;
  std::string service_;
  const TethraLibrary* library_;
  std::mutex list_lock_;
  std::condition_variable list_cv_;
  std::deque<RPSocketRef> list_;
};

// A listener for the library's service `name`, checked in; none (logged) when the library
// or its check-in is missing or the check-in fails.
std::shared_ptr<TethraService> RPSocket_tethra_service(const std::string& name);

}  // namespace orv::relay
