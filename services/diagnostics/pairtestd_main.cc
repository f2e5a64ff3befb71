// pairtestd-sim: runs the relay against the scripted paired phone of the simulated device.
//
//   pairtestd-sim SCRIPT
//
// SCRIPT (a property list in the device directory's file system, read as given) is an array
// of steps, each a dictionary with one of:
//   "phone": {"messageName", "data"} with optional "expectsResponse" (bool) and
//            "responseIdentifier" (string): the phone sends a message to the wrist device;
//   "client": {"messageName", "data"} with optional "expectsResponse": the local client sends;
//   "result": bool: the phone reports the send result of the last message sent to it;
//   "respond": {"messageName", "data"}: the phone answers the last message sent to it;
//   "keyBag": number: the key bag's lock state from now on.
// Every log line of the relay and every message sent to the phone is printed.
#include <stdio.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "devices/pairedphone/paired_phone.h"
#include "platform/base/cli.h"
#include "platform/base/sysroot.h"
#include "platform/plist/plist_io.h"

namespace {

namespace yk = orv::yk;
using namespace orv::pairtestd;
namespace phone = orv::devices::pairedphone;

// Longest script read, and most steps run.
constexpr size_t kMaxScriptBytes = 1u << 20;
constexpr long kMaxSteps = 10000;

// Exit statuses beside the usage one: the script cannot be read, or is not a script.
constexpr int kExitNoInput = 66;
constexpr int kExitDataErr = 65;

class PrintingClient : public MessageReceiving, public ClientConnection {
 public:
  void receiveMessage(const std::string& name, YkTypeRef, bool expects,
                      ReplyBlock response) override {
    printf("client < %s (expects response: %d)\n", name.c_str(), expects ? 1 : 0);
    if (response) response("clientAcknowledged", nullptr);
  }
  pid_t peer_pid() override { return getpid(); }
  void export_object(MessageSending*) override {}
  MessageReceiving* remote() override { return this; }
  void resume() override {}
};

class StateKeyBag : public KeyBag {
 public:
  int lock_state() override { return state; }
  int state = 0;
};

bool get_flag(YkDictionaryRef d, const char* k) {
  YkBooleanRef b = yk::get_bool(d, k);
  return b && YkBooleanGetValue(b);
}

}  // namespace

namespace {
const char kCliUsage[] =
    "usage: pairtestd-sim script.plist\n"
    "Runs the pairing diagnostics against the paired phone of a script.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_options(argc, argv, "pairtestd-sim", "", nullptr, kCliUsage); s_ >= 0)
    return s_;
  if (argc != 2) {
    fprintf(stderr, "usage: pairtestd-sim script.plist\n");
    return orv::kUsageStatus;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) bytes.clear();
  if (bytes.empty() || bytes.size() > kMaxScriptBytes) {
    fprintf(stderr, "pairtestd-sim: cannot read %s\n", argv[1]);
    return kExitNoInput;
  }
  std::string err;
  auto script =
      yk::adopt(yk::read_xml(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &err));
  if (!script || YkGetTypeID(script.get()) != YkArrayGetTypeID()) {
    fprintf(stderr, "pairtestd-sim: the script is not an array of steps: %s\n", err.c_str());
    return kExitDataErr;
  }
  phone::ScriptedPhone link;
  StateKeyBag keybag;
  phone::RecordingLauncher launcher;
  auto logger = [](const std::string& line) { printf("pairtestd: %s\n", line.c_str()); };
  auto manager = std::make_shared<DAPQJMessageManager>(&link, logger);
  link.attach(manager.get());
  auto relay = std::make_shared<RELQServiceDelegate>(manager, &keybag, &launcher, logger);
  manager->set_delegate(relay);
  PrintingClient client;
  relay->shouldAcceptNewConnection(
      std::shared_ptr<ClientConnection>(&client, [](ClientConnection*) {}));

  auto steps = static_cast<YkArrayRef>(script.get());
  const long count = YkArrayGetCount(steps);
  size_t printed = 0;
  for (long i = 0; i < count && i < kMaxSteps; ++i) {
    auto step = static_cast<YkDictionaryRef>(YkArrayGetValueAtIndex(steps, i));
    if (!step || YkGetTypeID(step) != YkDictionaryGetTypeID()) {
      fprintf(stderr, "pairtestd-sim: step %ld is not a dictionary\n", i);
      return kExitDataErr;
    }
    std::vector<phone::SentMessage> sent = link.sent();
    const std::string last = sent.empty() ? "" : sent.back().identifier;
    if (YkDictionaryRef m = yk::get_dict(step, "phone")) {
      IncomingContext ctx;
      ctx.expects_peer_response = get_flag(step, "expectsResponse");
      ctx.outgoing_response_identifier = "PHONE-" + std::to_string(i);
      if (YkStringRef r = yk::get_string(step, "responseIdentifier"))
        ctx.incoming_response_identifier = yk::utf8(r);
      link.deliver(m, ctx);
    } else if (YkDictionaryRef c = yk::get_dict(step, "client")) {
      YkTypeRef data = YkDictionaryGetValue(c, yk::str("data").get());
      manager->sendMessage(
          yk::utf8(yk::get_string(c, "messageName")), data, get_flag(step, "expectsResponse"),
          [](bool ok, const std::string& name, YkTypeRef) {
            printf("client > answer: success %d, message \"%s\"\n", ok ? 1 : 0, name.c_str());
          });
    } else if (YkBooleanRef r = yk::get_bool(step, "result")) {
      link.report(last, YkBooleanGetValue(r),
                  YkBooleanGetValue(r) ? "" : "the phone did not acknowledge");
    } else if (YkDictionaryRef a = yk::get_dict(step, "respond")) {
      IncomingContext ctx;
      ctx.incoming_response_identifier = last;
      link.deliver(a, ctx);
    } else if (YkNumberRef k = yk::get_number(step, "keyBag")) {
      int64_t v = 0;
      YkNumberGetValue(k, kYkNumberSInt64Type, &v);
      keybag.state = static_cast<int>(v);
      printf("key bag lock state: %d\n", keybag.state);
    }
    sent = link.sent();
    for (; printed < sent.size(); ++printed) {
      const auto& s = sent[printed];
      printf("phone < %s%s%s\n", yk::utf8(yk::get_string(s.message.get(), "messageName")).c_str(),
             s.identifier.empty() ? " (refused)" : (" as " + s.identifier).c_str(),
             s.options.peer_response_identifier.empty()
                 ? ""
                 : (", answering " + s.options.peer_response_identifier).c_str());
    }
  }
  for (const auto& app : phone::RecordingLauncher::launched())
    printf("launched: %s\n", app.c_str());
  return 0;
}
