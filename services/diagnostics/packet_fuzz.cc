// Fuzz target: framed dictionaries as pairtestd's peers send them. The input is one packet
// on a socket pair, read the way the daemon reads its local clients and the paired phone; a
// dictionary that reads is handed to both the client connection's and the phone link's
// handlers, wired to a message manager on a scripted phone (no files are touched).
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "devices/pairedphone/paired_link.h"
#include "devices/pairedphone/paired_phone.h"
#include "platform/base/errors.h"
#include "platform/service/service.h"
#include "services/diagnostics/pairtestd_listener.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using namespace orv::pairtestd;

// Inputs larger than this are cut, so one packet always fits the socket pair's buffer.
constexpr size_t kMaxInput = 64 * 1024;

class FixedKeyBag : public KeyBag {
 public:
  int lock_state() override { return 0; }
};

class NoLauncher : public AppLauncher {
 public:
  bool launch_modal(const std::string&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 512 * 1024;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (send(sv[0], data, size, 0) != static_cast<ssize_t>(size)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  orv::yk::Ref<YkDictionaryRef> packet;
  const int rc = orv::service::receive_message(sv[1], &packet, 1000);
  if (rc == ORV_OK) {
    if (!packet) __builtin_trap();
    Logger quiet = [](const std::string&) {};
    orv::devices::pairedphone::ScriptedPhone phone;
    auto manager = std::make_shared<DAPQJMessageManager>(&phone, quiet);
    phone.attach(manager.get());
    FixedKeyBag keybag;
    NoLauncher launcher;
    auto delegate = std::make_shared<RELQServiceDelegate>(manager, &keybag, &launcher, quiet);
    manager->set_delegate(delegate);
    // The client connection answers on the pair's other end (its writes are read by no one).
    auto client = std::make_shared<SocketClientConnection>(sv[1], orv::service::Peer{}, quiet);
    sv[1] = -1;
    client->export_object(manager.get());
    client->dispatch(packet.get());
    client->receiveMessage("fromPhone", nullptr, true, [](const std::string&, YkTypeRef) {});
    client->dispatch(packet.get());
    orv::devices::pairedphone::PairedLink link(quiet, "fuzz.unused");
    link.attach(manager.get());
    link.dispatch(packet.get());
    // Whatever was sent to the phone gets a send result, so stored messages settle.
    for (const auto& sent : phone.sent())
      if (!sent.identifier.empty()) phone.report(sent.identifier, false, "fuzz");
  }
  close(sv[0]);
  if (sv[1] >= 0) close(sv[1]);
  return 0;
}
