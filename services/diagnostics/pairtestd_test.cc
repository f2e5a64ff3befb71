// pairtestd's manager and listener delegate against the scripted paired phone, the key bag
// and the recording launcher of the simulated device.
#include "services/diagnostics/pairtestd.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devices/pairedphone/paired_phone.h"
#include "platform/base/testing/temp_root.h"

namespace {

namespace yk = orv::yk;
namespace phone = orv::devices::pairedphone;
using namespace orv::pairtestd;

// What a response block was given. The call count lets a test tell a block that ran twice, or not
// at all, from one that ran once.
struct Answer {
  int calls = 0;
  bool success = false;
  std::string name;
  std::string data;
};

// The block keeps a bare pointer, so the Answer has to outlive any message still stored with it.
ResponseBlock record(Answer* a) {
  return [a](bool ok, const std::string& name, YkTypeRef data) {
    ++a->calls;
    a->success = ok;
    a->name = name;
    a->data = data ? yk::utf8(data) : "";
  };
}

std::string name_of(YkDictionaryRef d) { return yk::utf8(yk::get_string(d, "messageName")); }

// The local client: records what the relay forwards and answers when told to.
class Client : public MessageReceiving, public ClientConnection {
 public:
  void receiveMessage(const std::string& name, YkTypeRef data, bool expects,
                      ReplyBlock response) override {
    names.push_back(name);
    expected.push_back(expects);
    (void)data;
    // Answers inside the delivery itself, so a test can look at the phone's sent messages right
    // after deliver returns. An empty answer keeps the client silent.
    if (!answer.empty() && response) response(answer, yk::str("pong").get());
  }
  pid_t peer_pid() override { return pid; }
  void export_object(MessageSending* e) override { exported = e; }
  MessageReceiving* remote() override { return this; }
  void resume() override { resumed = true; }
  // The test process by default, so a policy entry for self_exe() applies to this client.
  pid_t pid = getpid();
  std::string answer;
  std::vector<std::string> names;
  std::vector<bool> expected;
  MessageSending* exported = nullptr;
  bool resumed = false;
};

// Joins a real manager and a real listener delegate to the scripted phone. Both log into one
// vector, which the tests search for expected lines.
class PairtestdTest : public orv::testing::TempRootTest {
 protected:
  PairtestdTest() : TempRootTest("pairtestd_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    manager = std::make_shared<DAPQJMessageManager>(
        &phone_, [this](const std::string& l) { log.push_back(l); });
    // The manager is built with the phone's address and the phone is then given the manager, so
    // messages can travel both ways.
    phone_.attach(manager.get());
    relay = std::make_shared<RELQServiceDelegate>(
        manager, &keybag, &launcher, [this](const std::string& l) { log.push_back(l); });
    // The manager holds its delegate only weakly; the fixture's relay member is what keeps it
    // alive.
    manager->set_delegate(relay);
  }
  // Searches every line since the test began, so a match does not show which step logged it.
  bool logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Writes a policy with a single executable, replacing any earlier one. A false value tests an
  // entitlement that is listed but not granted.
  void policy(const std::string& exe, bool value) {
    std::filesystem::create_directories(host("/etc/pairtestd"));
    write("/etc/pairtestd/entitlements.plist",
          std::string(
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>") +
              exe + "</key><dict><key>" + kClientEntitlement + "</key><" +
              (value ? "true" : "false") + "/></dict></dict></plist>\n");
  }
  std::string self_exe() {
    char b[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    return std::string(b, n > 0 ? n : 0);
  }
  // The empty deleter leaves ownership with the test's local Client, so the pointer the relay
  // keeps does not delete a stack object.
  void admit(Client* c) {
    policy(self_exe(), true);
    ASSERT_TRUE(relay->shouldAcceptNewConnection(
        std::shared_ptr<ClientConnection>(c, [](ClientConnection*) {})));
  }

  // The phone, key bag and launcher are passed on as plain pointers. Declared before the manager
  // and relay, they are destroyed after them.
  phone::ScriptedPhone phone_;
  phone::DeviceKeyBag keybag;
  phone::RecordingLauncher launcher;
  std::shared_ptr<DAPQJMessageManager> manager;
  std::shared_ptr<RELQServiceDelegate> relay;
  std::vector<std::string> log;
};

// Follows a message that expects a response through its whole life: the send result alone leaves
// it stored, and only the phone's response calls the block and removes it.
TEST_F(PairtestdTest, SendsTheRelayDictionaryWithTheServiceOptions) {
  Answer a;
  manager->sendMessage("runTest", yk::str("battery").get(), true, record(&a));
  auto sent = phone_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(name_of(sent[0].message.get()), "runTest");
  EXPECT_EQ(yk::utf8(yk::get_string(sent[0].message.get(), "data")), "battery");
  EXPECT_TRUE(sent[0].options.expects_peer_response);
  EXPECT_EQ(sent[0].options.peer_response_identifier, "");
  EXPECT_EQ(sent[0].options.timeout_seconds, 60);
  EXPECT_TRUE(sent[0].options.enforce_remote_timeouts);
  EXPECT_TRUE(sent[0].options.default_paired_device);
  EXPECT_EQ(sent[0].options.priority, 300);
  EXPECT_EQ(manager->stored(), 1u);
  EXPECT_TRUE(logged("> Outgoing message: "));
  // Sent, but a response is expected: kept, the block not called yet.
  phone_.report(sent[0].identifier, true);
  EXPECT_EQ(a.calls, 0);
  EXPECT_EQ(manager->stored(), 1u);
  // The phone's response carries our identifier.
  IncomingContext ctx;
  ctx.incoming_response_identifier = sent[0].identifier;
  phone_.deliver(relay_dictionary("testResult", yk::str("ok").get()).get(), ctx);
  EXPECT_EQ(a.calls, 1);
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.name, "testResult");
  EXPECT_EQ(a.data, "ok");
  EXPECT_EQ(manager->stored(), 0u);
  // The same response again finds nothing.
  phone_.deliver(relay_dictionary("testResult", nullptr).get(), ctx);
  // The first response took the message out of storage, so the repeated one has no block to call.
  EXPECT_EQ(a.calls, 1);
}

// With no response expected, the positive send result is the last event: it calls the block with
// success and empties the storage.
TEST_F(PairtestdTest, SentWithoutExpectedResponseCompletesAtOnce) {
  Answer a;
  manager->sendMessage("note", nullptr, false, record(&a));
  auto sent = phone_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].options.expects_peer_response);
  phone_.report(sent[0].identifier, true);
  EXPECT_EQ(a.calls, 1);
  EXPECT_TRUE(a.success);
  EXPECT_EQ(manager->stored(), 0u);
  phone_.report(sent[0].identifier, true);  // a second result for it is unknown
  EXPECT_TRUE(logged("Invalid outgoing message"));
  EXPECT_EQ(a.calls, 1);
}

// A message made by sendMessage gets a single send. A failed result and an outright refusal both
// end in one call of the block with failure.
TEST_F(PairtestdTest, AFailedSendIsNotRepeated) {
  Answer a;
  manager->sendMessage("runTest", nullptr, true, record(&a));
  phone_.report(phone_.sent()[0].identifier, false, "timed out");
  EXPECT_EQ(phone_.sent().size(), 1u);
  EXPECT_EQ(a.calls, 1);
  EXPECT_FALSE(a.success);
  EXPECT_EQ(manager->stored(), 0u);
  EXPECT_TRUE(logged("Retries exhausted to send PQJ message: "));
  // Refused by the messaging service: failure to the block at once, nothing stored.
  Answer r;
  // The next send is refused, so no send result needs to be reported before the block runs.
  phone_.refuse_next(1);
  manager->sendMessage("runTest", nullptr, true, record(&r));
  EXPECT_EQ(r.calls, 1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(manager->stored(), 0u);
  EXPECT_TRUE(logged("Failed to send PQJ message: "));
}

// The retry count works as the number of sends, except that 0 still gives one. With 2, the first
// failure leaves 1, which is above 0, so the message goes out again; the second leaves 0 and ends
// it.
TEST_F(PairtestdTest, RetriesWhileTheCountStaysAboveZero) {
  struct Row {
    int32_t retry_count;
    size_t sends;
  };
  for (const Row& row : {Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{4, 4}}) {
    SCOPED_TRACE(row.retry_count);
    // The phone keeps the sends of earlier rows, so each row counts only the difference.
    const size_t before = phone_.sent().size();
    Answer a;
    // Built by hand and passed to sendPQJMessage, because sendMessage has no parameter for a retry
    // count.
    auto m = std::make_shared<OutgoingMessage>();
    m->dictionary = relay_dictionary("runTest", nullptr);
    m->response = record(&a);
    m->retry_count = row.retry_count;
    // The failures that follow are reported on the newest send, since each retry is stored under a
    // new identifier. The block must run only once, after the last of them.
    manager->sendPQJMessage(m);
    while (manager->stored() > 0) phone_.report(phone_.sent().back().identifier, false, "lost");
    EXPECT_EQ(phone_.sent().size() - before, row.sends);
    EXPECT_EQ(a.calls, 1);
    EXPECT_FALSE(a.success);
  }
  auto sent = phone_.sent();
  // The last two sends are attempts of the same message, from the row with count 4. Distinct
  // identifiers keep a late result for one attempt from being taken for the next.
  EXPECT_NE(sent[sent.size() - 1].identifier, sent[sent.size() - 2].identifier);
}

TEST_F(PairtestdTest, IncomingWithoutANameIsDropped) {
  Client c;
  // A client is admitted first, so its empty list shows that the message was dropped and not
  // merely left without a receiver.
  admit(&c);
  auto d = yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
  // Only "data" is set; the dictionary is made by hand to leave out the name that relay_dictionary
  // takes.
  YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(d.get()), yk::str("data").get(),
                       yk::str("x").get());
  phone_.deliver(d.get(), IncomingContext{});
  EXPECT_TRUE(c.names.empty());
  EXPECT_TRUE(logged("Invalid incoming message: "));
}

TEST_F(PairtestdTest, PhoneMessagesReachTheClientAndItsAnswerGoesBack) {
  Client c;
  c.answer = "clientAnswer";
  admit(&c);
  EXPECT_EQ(c.exported, manager.get());
  EXPECT_TRUE(c.resumed);
  IncomingContext ctx;
  ctx.expects_peer_response = true;
  // The client's answer has to carry this identifier for the phone to match it to its message.
  ctx.outgoing_response_identifier = "PHONE-9";
  phone_.deliver(relay_dictionary("startTest", nullptr).get(), ctx);
  ASSERT_EQ(c.names.size(), 1u);
  EXPECT_EQ(c.names[0], "startTest");
  EXPECT_TRUE(c.expected[0]);
  auto sent = phone_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(name_of(sent[0].message.get()), "clientAnswer");
  EXPECT_EQ(sent[0].options.peer_response_identifier, "PHONE-9");
  EXPECT_FALSE(sent[0].options.expects_peer_response);
  // No response expected: the client's answer is not sent.
  phone_.deliver(relay_dictionary("startTest", nullptr).get(), IncomingContext{});
  // The client is still set to answer, so an unchanged count shows that the missing expectation
  // stopped the send.
  EXPECT_EQ(phone_.sent().size(), 1u);
}

// States 1 and 2 count as locked, and so does a missing state file. Only the other states launch
// the diagnostics application and answer "messageReceived".
TEST_F(PairtestdTest, WakeDeviceAnswersByKeyBagState) {
  struct Row {
    const char* state;  // nullptr: no state file
    const char* answer;
    bool launched;
  };
  const Row rows[] = {{"0", "messageReceived", true},
                      {"1", "deviceIsLocked", false},
                      {"2", "deviceIsLocked", false},
                      {"3", "messageReceived", true},
                      {nullptr, "deviceIsLocked", false}};
  // Admitted although it should receive nothing: the empty list at the end then shows that
  // wakeDevice is not forwarded.
  Client c;
  admit(&c);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state ? row.state : "none");
    // Clears the previous row's lock state; without this the last row would still find a state
    // file.
    std::filesystem::remove_all(host("/var"));
    if (row.state) {
      std::filesystem::create_directories(host("/var/keybag"));
      write("/var/keybag/lock_state", std::string(row.state) + "\n");
    }
    const size_t before = phone_.sent().size();
    IncomingContext ctx;
    ctx.expects_peer_response = true;
    ctx.outgoing_response_identifier = "WAKE";
    phone_.deliver(relay_dictionary("wakeDevice", nullptr).get(), ctx);
    auto sent = phone_.sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(name_of(sent.back().message.get()), row.answer);
    // The answer is a name alone, with no "data" key at all.
    EXPECT_EQ(YkDictionaryGetValue(sent.back().message.get(), yk::str("data").get()), nullptr);
    EXPECT_EQ(sent.back().options.peer_response_identifier, "WAKE");
    auto launched = phone::RecordingLauncher::launched();
    EXPECT_EQ(launched.size(), row.launched ? 1u : 0u);
    if (row.launched && !launched.empty()) {
      EXPECT_EQ(launched[0], "com.tavix.QuibDiagnostics");
    }
  }
  EXPECT_TRUE(c.names.empty());  // answered by the service itself
}

// Refusal is the default: a missing policy, a false entitlement, an unreadable file and another
// executable's process each leave the client out, and a refused client is neither made current nor
// resumed.
TEST_F(PairtestdTest, OnlyEntitledClientsBecomeTheCurrentConnection) {
  Client c;
  // One shared pointer serves all attempts, so the final check can compare current() with it.
  auto conn = std::shared_ptr<ClientConnection>(&c, [](ClientConnection*) {});
  EXPECT_FALSE(relay->shouldAcceptNewConnection(conn));  // no policy file
  policy(self_exe(), false);
  EXPECT_FALSE(relay->shouldAcceptNewConnection(conn));
  write("/etc/pairtestd/entitlements.plist", "not a property list");
  EXPECT_FALSE(relay->shouldAcceptNewConnection(conn));
  EXPECT_EQ(relay->current(), nullptr);
  EXPECT_FALSE(c.resumed);

  // A real process of another executable is not admitted by our entry.
  policy(self_exe(), true);
  // Just after fork the child still runs the test's own executable, so it has to exec another
  // program before the policy can tell the two apart.
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the exit handlers it
    // copied from the test process.
    _exit(127);
  }
  ASSERT_GT(other, 0);
  // Waits at most 200 times 5 ms, about one second.
  for (int i = 0; i < 200; ++i) {  // until the exec has replaced the image
    char b[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(other) + "/exe").c_str(), b, sizeof b - 1);
    if (n > 0 && std::string(b, n) != self_exe()) break;
    usleep(5000);
  }
  c.pid = other;
  EXPECT_FALSE(relay->shouldAcceptNewConnection(conn));
  kill(other, SIGKILL);
  // Collects the killed child so that it does not remain as a zombie.
  waitpid(other, nullptr, 0);
  // Only the pid changes and the policy stays the same, so the admission that follows shows that
  // the refusal came from the other process's executable.
  c.pid = getpid();
  EXPECT_TRUE(relay->shouldAcceptNewConnection(conn));
  EXPECT_EQ(relay->current(), conn);
  // Unadmitted messages never reach a refused client: before admission nothing forwards.
}

}  // namespace
