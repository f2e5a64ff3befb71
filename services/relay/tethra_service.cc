#include "services/relay/tethra_service.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "services/relay/relay_log.h"

namespace orv::relay {

namespace {

// Deliveries whose listener is gone would have no one to take them; listeners live for the
// program's life, so their objects are never freed while the library may still call them.
void on_delivery(void* context, tethra_conn_t conn) {
  static_cast<TethraService*>(context)->deliver(conn);
}

}  // namespace

const TethraLibrary* tethra_library() {
  static const TethraLibrary* loaded = [] {
    void* h = ::dlopen(orv::path(kTethraLibraryPath).c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) return static_cast<TethraLibrary*>(nullptr);
    auto* lib = new TethraLibrary;
    lib->conn.send = reinterpret_cast<tethra_send_fn>(::dlsym(h, "tethra_send"));
    lib->conn.recv = reinterpret_cast<tethra_recv_fn>(::dlsym(h, "tethra_recv"));
    lib->conn.disconnect = reinterpret_cast<tethra_disconnect_fn>(::dlsym(h, "tethra_disconnect"));
    lib->conn.get_socket = reinterpret_cast<tethra_get_socket_fn>(::dlsym(h, "tethra_get_socket"));
    lib->wrappers =
        lib->conn.send && lib->conn.recv && lib->conn.disconnect && lib->conn.get_socket;
    lib->checkin = reinterpret_cast<tethra_checkin_relq_fn>(::dlsym(h, "tethra_checkin_relq"));
    return lib;
  }();
  return loaded;
}

TethraService::TethraService(int wake_read, int wake_write, std::string service,
                             const TethraLibrary* library)
    : RPSocket(wake_read),
      wake_write_(wake_write),
      service_(std::move(service)),
      library_(library) {}

TethraService::~TethraService() { ::close(wake_write_); }

std::string TethraService::description() const {
  char buf[160];
  std::string n = name();
  if (n.empty())
    snprintf(buf, sizeof buf, "<RPSocket %p: service=%s>", static_cast<const void*>(this),
             service_.c_str());
  else
    snprintf(buf, sizeof buf, "<RPSocket %p: service=%s %s>", static_cast<const void*>(this),
             service_.c_str(), n.c_str());
  return buf;
}

void TethraService::deliver(tethra_conn_t conn) {
  RLOG(kDebug, "got a %s connection for %s\n", service_.c_str(), description().c_str());
  RPSocketRef wrapped;
  if (library_->wrappers)
    wrapped = std::make_shared<RPSocket>(&library_->conn, conn);
  else if (library_->conn.disconnect != nullptr)
    library_->conn.disconnect(conn);
  {
    std::lock_guard<std::mutex> g(list_lock_);
    list_.push_back(std::move(wrapped));
  }
  list_cv_.notify_all();
  const char one = 1;
  (void)!::write(wake_write_, &one, 1);
}

RPSocketRef TethraService::accept(int timeout_ms) {
  std::unique_lock<std::mutex> g(list_lock_);
  const int64_t deadline_ns =
      timeout_ms > 0 ? orv_monotonic_ns() + int64_t{timeout_ms} * 1000000 : 0;
  while (list_.empty() && timeout_ms != 0) {
    if (timeout_ms < 0) {
      list_cv_.wait(g);
      continue;
    }
    int64_t left = deadline_ns - orv_monotonic_ns();
    if (left <= 0) break;
    list_cv_.wait_for(g, std::chrono::milliseconds(orv_host_timeout_ms(left / 1000000 + 1)));
  }
  if (list_.empty()) return nullptr;
  RPSocketRef c = std::move(list_.front());
  list_.pop_front();
  char byte;
  (void)!::read(fd(), &byte, 1);
  return c;
}

std::shared_ptr<TethraService> RPSocket_tethra_service(const std::string& name) {
  const TethraLibrary* lib = tethra_library();
  if (lib == nullptr || lib->checkin == nullptr) return nullptr;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  auto service = std::make_shared<TethraService>(wake[0], wake[1], name, lib);
  int rc = lib->checkin(name.c_str(), on_delivery, service.get());
  if (rc != 0) {
    RLOG(kError, "tethra_checkin_relq(%s): %s\n", name.c_str(), orv_strerror(rc));
    return nullptr;
  }
  return service;
}

}  // namespace orv::relay
