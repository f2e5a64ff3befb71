// Connection, map client, kicks, transport faults and probe controls against the simulated
// probe over real sockets on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>

#include "platform/base/testing/in_child.h"
#include "platform/registry/registry.h"
#include "probe/core/testing_probe.h"

namespace {

using probesim::Fault;
using probesim::FaultKind;
using probetest::cortex_m_probe;
using probetest::ProbeTest;

// Start has to run before Connect, because it brings up the simulated probe that Connect talks to.
// The test also pins the state rules of a connection: connecting while already connected gives -3,
// and disconnecting a second time gives -2.
TEST_F(ProbeTest, ConnectByAddressAndPortNamesTheProbe) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0) << ZDconn_conndesc(conn_);
  EXPECT_TRUE(ZDconn_connected(conn_));
  EXPECT_STREQ(conn_->probe_name, "TaborSWD-340012");
  // The host name joins address and probe name with an underscore, while the display name joins
  // the same two parts with a colon.
  EXPECT_STREQ(ZDconn_hostname(conn_), "127.0.0.1_TaborSWD-340012");
  EXPECT_STREQ(ZDconn_showname(conn_), "127.0.0.1:TaborSWD-340012");
  EXPECT_EQ(Connect(), -3);
  EXPECT_EQ(ZDconn_disconnect(conn_), 0);
  EXPECT_EQ(ZDconn_disconnect(conn_), -2);
}

// A probe name is a prefix chosen by type plus six digits. Types 6 and 11 print the high byte and
// the 16-bit serial in hexadecimal, so hi 0x34 with serial 0x12 gives 34 and 0012, and hi 1 with
// 0xabc gives 010ABC. Type 1 prints decimal: 42 becomes 000042.
TEST_F(ProbeTest, ProbeNamesByType) {
  struct {
    uint16_t type, serial;
    uint8_t hi;
    const char* name;
  } rows[] = {{6, 0x12, 0x34, "TaborSWD-340012"},
              {1, 42, 0, "ZandorSWD-000042"},
              {7, 5, 0, "Probe-000005"},
              {11, 0xabc, 1, "DaskSWD-010ABC"}};
  for (auto& r : rows) {
    ZDversion_t v{};
    v.type = r.type;
    v.serial_lo = r.serial;
    v.serial_hi = r.hi;
    char buf[64];
    zandor_probe_name(&v, buf, sizeof buf);
    EXPECT_STREQ(buf, r.name);
  }
}

// The library accepts protocol 1.0 (see ZDconn_compatvers), so a probe that reports major version
// 2 is refused with -14 and the text must name the version found.
TEST_F(ProbeTest, IncompatibleProtocolDisconnectsUnlessKept) {
  auto cfg = cortex_m_probe();
  cfg.proto_major = 2;
  Start(cfg);
  EXPECT_EQ(Connect(), -14);
  EXPECT_FALSE(ZDconn_connected(conn_));
  EXPECT_NE(std::string(ZDconn_conndesc(conn_)).find("protocol version 2.0 not compatible"),
            std::string::npos);
  // With flag 0x1 the call still returns -14 but leaves the connection open. A caller that passes
  // this flag therefore cannot take a negative result to mean that it is disconnected.
  EXPECT_EQ(Connect(0x4 | 0x1), -14);
  EXPECT_TRUE(ZDconn_connected(conn_));
}

TEST_F(ProbeTest, HostStrings) {
  struct {
    const char* host;
    const char* addr;
    unsigned port;
    const char* match;
    int rc;
  } rows[] = {{"usb", nullptr, 0, nullptr, 0},
              {":", nullptr, 0, nullptr, 0},
              {"", nullptr, 0, nullptr, 0},
              {"10.0.0.2", "10.0.0.2", 0, nullptr, 0},
              {"10.0.0.2:7", "10.0.0.2", 7, nullptr, 0},
              {":Board1", nullptr, 0, "Board1", 0},
              {"12345", nullptr, 12345, nullptr, 0},
              {":0", nullptr, 0, "0", 0},
              {":70000", nullptr, 0, "70000", 0},
              {"127.0.0.1:0x10", "127.0.0.1", 16, nullptr, 0},
              {"10.0.0.2:9:Board", "10.0.0.2", 9, "Board", 0}};
  // The rows share one connection object, so a row that expects null or 0 also proves that the
  // parser cleared what an earlier row had set. For example "12345" must drop the pattern "Board1"
  // left by the row before it.
  for (auto& r : rows) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(zandor_host_to_components(conn_, r.host), r.rc);
    EXPECT_STREQ(conn_->addr, r.addr);
    EXPECT_EQ(conn_->port, r.port);
    EXPECT_STREQ(conn_->match, r.match);
  }
}

// Two probes stand behind one map server, the second with serial 0x77 and busy. The test first
// lists them, then connects with patterns that match none, the busy one or the idle one.
TEST_F(ProbeTest, MapServerListsAndSelectsByPattern) {
  auto a = std::make_shared<probesim::Probe>(cortex_m_probe());
  auto bcfg = cortex_m_probe();
  bcfg.serial = 0x77;
  bcfg.busy = true;
  auto b = std::make_shared<probesim::Probe>(bcfg);
  probesim::Ports ports;
  // Port 0 lets the system pick a free port. The number picked is read back through map_port() and
  // handed to the client in the environment, which has to happen before the first client call
  // below.
  ports.map = 0;
  server_ = std::make_unique<probesim::Server>(std::vector<std::shared_ptr<probesim::Probe>>{a, b},
                                               ports);
  ASSERT_TRUE(server_->ok());
  probe_ = a;
  setenv("ORVANE_PROBE_MAP_PORT", std::to_string(server_->map_port()).c_str(), 1);
  ZDprobe_entry_t* list = nullptr;
  int n = 0;
  ASSERT_EQ(ZDconn_probelist(conn_, "127.0.0.1", &list, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(list[0].name, "TaborSWD-340012");
  // The idle probe is listed with status 1 and the busy one with status 2, the same states that
  // the -27 text below prints as [Idle] and [Busy].
  EXPECT_EQ(list[0].status, 1);
  EXPECT_EQ(list[1].status, 2);
  EXPECT_EQ(list[1].port, static_cast<unsigned>(server_->device_port(1)));
  // The list belongs to the caller and is given back together with its count.
  ZDconn_probelist_free(list, n);
  // Several probes without prompting: -27 with every probe in the text.
  EXPECT_EQ(ZDconn_connect(conn_, "127.0.0.1", 0, 0x4 | 0x8), -27);
  std::string d = ZDconn_conndesc(conn_);
  EXPECT_NE(d.find("TaborSWD-340012 [Idle]"), std::string::npos) << d;
  EXPECT_NE(d.find("TaborSWD-340077 [Busy]"), std::string::npos) << d;
  // A pattern nobody matches.
  EXPECT_EQ(ZDconn_connect(conn_, "127.0.0.1:nothing", 0, 0x4), -21);
  // The busy one needs a kick.
  EXPECT_EQ(ZDconn_connect(conn_, "127.0.0.1:340077", 0, 0x4), -16);
  ASSERT_EQ(ZDconn_connect(conn_, "127.0.0.1:340012", 0, 0x4), 0) << ZDconn_conndesc(conn_);
  EXPECT_STREQ(conn_->probe_name, "TaborSWD-340012");
  // The connection must be closed before the next attempt, which would otherwise end with -3 as
  // already connected.
  ZDconn_disconnect(conn_);
  // Flag 0x2 allows the kick: the same busy probe that gave -16 without it is now taken over.
  ASSERT_EQ(ZDconn_connect(conn_, "127.0.0.1:340077", 0, 0x4 | 0x2), 0) << ZDconn_conndesc(conn_);
  EXPECT_STREQ(conn_->probe_name, "TaborSWD-340077");
}

// The daemon uses one port both for choosing the probe and for the packets that follow, which the
// connection records in single_port.
TEST_F(ProbeTest, SinglePortDaemonSelectsAndCarriesPackets) {
  probesim::Ports ports;
  ports.daemon = 0;
  Start(cortex_m_probe(), ports);
  setenv("ORVANE_PROBE_DAEMON_PORT", std::to_string(server_->daemon_port()).c_str(), 1);
  ASSERT_EQ(ZDconn_connect(conn_, "127.0.0.1", 0, 0x4), 0) << ZDconn_conndesc(conn_);
  EXPECT_TRUE(conn_->single_port);
  EXPECT_EQ(ZDconn_ping(conn_, 64), 0);
  EXPECT_EQ(ZDconn_disconnect(conn_), 0);
  // The count is taken after the disconnect, so commands sent while closing are included.
  EXPECT_GE(CountSeen(0x8009), 1);
}

// The client reaches the probe through the Ethernet port named in the environment, and the ping
// proves that packets travel over that path, not just that the connect succeeded.
TEST_F(ProbeTest, EthernetFallbackWithoutMapServer) {
  probesim::Ports ports;
  ports.ethernet = 0;
  Start(cortex_m_probe(), ports);
  setenv("ORVANE_PROBE_ETHERNET_PORT", std::to_string(server_->ethernet_port()).c_str(), 1);
  ASSERT_EQ(ZDconn_connect(conn_, "127.0.0.1", 0, 0x4), 0) << ZDconn_conndesc(conn_);
  EXPECT_EQ(ZDconn_ping(conn_, 8), 0);
}

// Only failure is required here, not a particular code, and the connection must not be left marked
// as connected.
TEST_F(ProbeTest, NothingListeningGivesAnError) {
  EXPECT_NE(ZDconn_connect(conn_, ("127.0.0.1:" + std::to_string(probetest::closed_port())).c_str(),
                           0, 0x4),
            0);
  EXPECT_FALSE(ZDconn_connected(conn_));
  EXPECT_EQ(ZDconn_connect(conn_, "127.0.0.1", 5, 0), -6);
}

// The kick question reads standard input: answers y, n, x then y, and end of input. The
// simulated probe runs in a child process (a process with threads must not fork), this
// process answers from a pipe on its standard input.
TEST_F(ProbeTest, KickQuestionAnswers) {
  struct {
    // The text "x\ny\n" shows that an unknown answer makes the question come again, and the empty
    // text shows that end of input counts as a no (-16).
    const char* input;
    int rc;
  } rows[] = {{"y\n", 0}, {"n\n", -16}, {"x\ny\n", 0}, {"", -16}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.input);
    int portpipe[2];
    ASSERT_EQ(pipe(portpipe), 0);
    // The parent starts no server thread of its own in this test, which is what allows it to fork
    // again for each row.
    pid_t sim = fork();
    if (sim == 0) {
      auto cfg = cortex_m_probe();
      cfg.busy = true;
      probesim::Ports ports;
      ports.map = 0;
      auto p = std::make_shared<probesim::Probe>(cfg);
      probesim::Server s({p}, ports);
      int port = s.map_port();
      // The port is written only after the server object exists, so the parent's read also serves
      // as the signal that the simulated probe has been set up.
      if (::write(portpipe[1], &port, sizeof port) != sizeof port) _exit(1);
      // The child has to stay alive to serve the connection until the parent kills it. It leaves
      // through _exit so that it never runs the parent's test code or exit handlers.
      pause();
      _exit(0);
    }
    int map = 0;
    ASSERT_EQ(::read(portpipe[0], &map, sizeof map), static_cast<ssize_t>(sizeof map));
    setenv("ORVANE_PROBE_MAP_PORT", std::to_string(map).c_str(), 1);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(::write(in[1], r.input, strlen(r.input)), static_cast<ssize_t>(strlen(r.input)));
    // With the write end closed, the reader meets end of input right after the answer. Left open,
    // the row with empty input would block forever instead of returning -16.
    close(in[1]);
    // Descriptor 0 is saved so that the real standard input can be put back after the call.
    int saved = dup(0);
    dup2(in[0], 0);
    close(in[0]);
    // The stdin stream outlives the swap of its descriptor. An end-of-file mark or unread bytes
    // from an earlier row would otherwise answer this row's question, so both are cleared before
    // the call and again after it.
    clearerr(stdin);
    __fpurge(stdin);
    // Flags 0 contain neither 0x2 (kick at once) nor 0x8 (do not prompt), so the busy probe leads
    // to the question.
    int rc = ZDconn_connect(conn_, "127.0.0.1", 0, 0);
    // Standard input is restored before the result is checked, so a failed expectation cannot
    // leave the test process reading from the pipe.
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    __fpurge(stdin);
    EXPECT_EQ(rc, r.rc) << ZDconn_conndesc(conn_);
    ZDconn_disconnect(conn_);
    kill(sim, SIGKILL);
    // Waiting reaps the killed child, so the rows leave no zombies behind.
    waitpid(sim, nullptr, 0);
    close(portpipe[0]);
    close(portpipe[1]);
  }
}

// Transport faults, one table over a real socket.
TEST_F(ProbeTest, TransportFaults) {
  // The field next_ok tells whether the connection can still be used after the fault. It is true
  // where the client has consumed the whole faulty reply, and false for a silent probe, a closed
  // socket or an unannounced payload.
  struct {
    const char* what;
    Fault fault;
    int rc;
    bool next_ok;
  } rows[] = {
      {"wrong id", {FaultKind::kWrongId, 0x8000}, -49, true},
      {"split", {FaultKind::kSplit, 0x8000}, 0, true},
      {"unannounced payload", {FaultKind::kUnannounced, 0x8000}, -40, false},
      {"oversize", {FaultKind::kOversize, 0x8000, 600}, -32, true},
      // The ping's 16 bytes answered with 512 or 513 bytes into its 512-byte buffer: a
      // payload that fills the buffer is taken (and is the wrong echo), one byte more is a
      // payload overflow, drained without touching the buffer.
      {"payload fills the buffer", {FaultKind::kOversize, 0x8000, 512 - 16 - 1}, -49, true},
      {"payload one byte over the buffer", {FaultKind::kOversize, 0x8000, 512 - 16}, -32, true},
      {"status lost", {FaultKind::kStatus, 0x8000, 0x8003}, -36, true},
      {"status bit clear", {FaultKind::kStatus, 0x8000, 0x0003}, 0, true},
      {"silence", {FaultKind::kSilence, 0x8000}, -12, false},
      {"close mid-read", {FaultKind::kCloseMidRead, 0x8000}, -17, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a fresh server and connection, because some faults leave the old one unusable
    // for the next row.
    Start(cortex_m_probe());
    ASSERT_EQ(Connect(), 0);
    // The fault is injected after Connect, so it hits the ping and not the commands of the
    // connection set-up.
    probe_->inject(r.fault);
    // Only a silent probe's row waits out the command time-out (in the ping, and again in the
    // disconnect's closing command); the others run at scale 1.
    if (r.rc == -12) SetTimeScale(100);
    // The two status rows ping with no payload. Status 0x8003 is reported as -36, but 0x0003
    // counts as success, so a status is an error only with bit 0x8000 set.
    EXPECT_EQ(ZDconn_ping(conn_, r.fault.kind == FaultKind::kStatus ? 0 : 16), r.rc);
    if (r.next_ok) {
      EXPECT_EQ(ZDconn_ping(conn_, 16), 0);
    }
    ZDconn_disconnect(conn_);
    server_.reset();
    SetTimeScale(1);
  }
}

// A response payload longer than the caller's buffer, by as little as one byte, is refused
// before a byte of it is stored; one that exactly fills the buffer is taken.
TEST_F(ProbeTest, ResponsePayloadLongerThanTheBufferIsRefused) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  const uint8_t req[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (uint32_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    // The buffer is the first 32 bytes of a larger block; the rest shows any write past it.
    uint8_t block[64];
    memset(block, 0x5a, sizeof block);
    uint32_t got = 0;
    // The echo of 16 bytes grows by value + 1 bytes: 32 + extra in all.
    probe_->inject({FaultKind::kOversize, 0x8000, 32 - 16 - 1 + extra});
    // The reply buffer is declared as 32 bytes although the block has 64, so the library has to go
    // by the size it is given. With extra 0 the reply grows by 15 + 1 bytes to exactly 32, and
    // with extra 1 by 17 to 33.
    int rc = zandor_simple(conn_, 0x8000, 0, 0, req, sizeof req, block, 32, &got);
    if (extra == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(got, 32u);
      // Only the first 16 bytes are compared, as the rest is filler added by the fault and not
      // part of the echo.
      EXPECT_EQ(memcmp(block, req, sizeof req), 0);
    } else {
      EXPECT_EQ(rc, -32) << "a response payload one byte longer than the buffer was accepted";
    }
    for (size_t i = 32; i < sizeof block; i++)
      ASSERT_EQ(block[i], 0x5a) << "the response was written past the caller's buffer at " << i;
    // The refused payload was drained: the connection goes on.
    EXPECT_EQ(ZDconn_ping(conn_, 16), 0);
  }
}

// Request numbers run from 1 to 63 and then start again at 1, so 0 is skipped. Seventy pings cross
// that border once, and exactly 70 requests seen means that none was lost or sent twice.
TEST_F(ProbeTest, RequestNumbersWrapAfter63) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  // This drops the commands recorded while connecting, which would spoil the count of 70.
  probe_->clear_seen();
  for (int i = 0; i < 70; i++) ASSERT_EQ(ZDconn_ping(conn_, 0), 0);
  auto seen = probe_->seen();
  ASSERT_EQ(seen.size(), 70u);
  // Setting the counter by hand puts the wrap at a known place: the next ping uses 63 and the one
  // after it uses 1.
  conn_->reqnum = 62;
  ASSERT_EQ(ZDconn_ping(conn_, 0), 0);
  EXPECT_EQ(conn_->reqnum, 63);
  ASSERT_EQ(ZDconn_ping(conn_, 0), 0);
  EXPECT_EQ(conn_->reqnum, 1);
}

// A kick arrives as a mark on an ordinary reply. The ping itself still succeeds, and the request
// stays readable on the connection afterwards.
TEST_F(ProbeTest, KickBitSetsTheFlag) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  EXPECT_FALSE(ZDconn_kick_requested(conn_));
  probe_->inject({FaultKind::kKick, 0x8000});
  EXPECT_EQ(ZDconn_ping(conn_, 4), 0);
  EXPECT_TRUE(ZDconn_kick_requested(conn_));
  char buf[64] = {0};
  uint32_t size = sizeof buf;
  EXPECT_EQ(ZDconn_kick_info(conn_, buf, &size), 0);
  // The size is the length of the text without a terminator. The buffer was zeroed beforehand, so
  // it can still be read as a string.
  EXPECT_EQ(size, strlen("kicked by another console"));
}

// The kernel path: 64-byte packets through the user client.
TEST_F(ProbeTest, KernelPathPacketLimit) {
  write("/registry.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>entries</key><array>"
        "<dict><key>class</key><string>RgUSBDevice</string><key>name</key><string>ProbeUSB</string>"
        "<key>children</key><array><dict><key>class</key><string>ZandorProbeDevice</string>"
        "</dict></array></dict></array></dict></plist>");
  auto p = std::make_shared<probesim::Probe>(cortex_m_probe());
  probesim::register_user_client(p);
  rg_service_t svc = RgServiceGetMatchingService(0, RgServiceMatching("ZandorProbeDevice"));
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(ZDconn_connect_kext(conn_, 0, svc), 0) << ZDconn_conndesc(conn_);
  EXPECT_STREQ(conn_->probe_name, "TaborSWD-340012");
  // A 64-byte packet leaves 56 bytes for the payload, so 8 go to the packet's own header. A
  // payload of 56 passes and one of 57 is refused with -32.
  EXPECT_EQ(ZDconn_ping(conn_, 56), 0);
  uint8_t big[57] = {0};
  EXPECT_EQ(zandor_simple(conn_, 0x8000, 0, 0, big, 57, big, 57, nullptr), -32);
  EXPECT_EQ(ZDconn_disconnect(conn_), 0);
  RgObjectRelease(svc);
  probesim::unregister_user_client();
}

// The controls run in sequence on one connection, and later steps read back what earlier ones set,
// so their order matters.
TEST_F(ProbeTest, ProbeControls) {
  auto cfg = cortex_m_probe();
  cfg.relays["swdovrrun"] = 3;
  Start(cfg);
  ASSERT_EQ(Connect(), 0);
  // Ping: 0 bytes, and 600 asked sends only 512.
  probe_->clear_seen();
  EXPECT_EQ(ZDconn_ping(conn_, 0), 0);
  EXPECT_EQ(ZDconn_ping(conn_, 600), 0);
  auto seen = probe_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].length, 0);
  EXPECT_EQ(seen[1].length, 512);
  // SRST -1 queries without changing.
  EXPECT_EQ(ZDjtag_srst(conn_, nullptr, 1), 1);
  probe_->clear_seen();
  EXPECT_EQ(ZDjtag_srst(conn_, nullptr, -1), 1);
  // A query differs from a set only by flag 1 in the request. The list was cleared just before, so
  // entry 0 is the query itself.
  EXPECT_EQ(probe_->seen()[0].flags, 1);
  EXPECT_EQ(ZDjtag_srst(conn_, nullptr, 0), 0);
  EXPECT_EQ(ZDjtag_srst(conn_, nullptr, -1), 0);
  // Relays.
  EXPECT_EQ(ZDrelay_get(conn_, "swdovrrun"), 3);
  EXPECT_EQ(ZDrelay_get(conn_, "nosuchrelay"), -6);
  EXPECT_EQ(ZDrelay_set(conn_, "swdackdelay", 9), 0);
  EXPECT_EQ(ZDrelay_get(conn_, "swdackdelay"), 9);
  char name[16];
  int value = -1;
  // The call returns the relay's value, here the 9 set above, and not an index or a plain success
  // code.
  EXPECT_EQ(ZDrelay_enum(conn_, 0, name, &value), 9);
  EXPECT_STREQ(name, "swdackdelay");
  EXPECT_EQ(ZDrelay_enum(conn_, 99, name, &value), -6);
  // Display lines are cut at 16.
  EXPECT_EQ(ZDconn_lcdmessage(conn_, "12345678901234567890", "short"), 0);
  EXPECT_EQ(probe_->lcd_line(0), "1234567890123456");
  EXPECT_EQ(probe_->lcd_line(1), "short");
  // Mode, clock, target status.
  EXPECT_EQ(ZDjtag_mode(conn_, 1), 1);
  EXPECT_EQ(ZDjtag_mode(conn_, -1), 1);
  uint32_t hz = 0;
  EXPECT_EQ(ZDjtag_settck(conn_, 4000000, &hz), 0);
  EXPECT_EQ(hz, 4000000u);
  // A clock of 0 asks for the present rate: the 4000000 set before is reported again and stays in
  // force.
  EXPECT_EQ(ZDjtag_settck(conn_, 0, &hz), 0);
  EXPECT_EQ(hz, 4000000u);
  EXPECT_EQ(ZDjtag_tgtstatus(conn_), 1);
  EXPECT_EQ(ZDconn_probe_status(conn_), 0);
  uint32_t tsel = 0;
  EXPECT_EQ(ZDjtag_targetsel(conn_, 0x01002927, &tsel), 0);
  EXPECT_EQ(tsel, 0x01002927u);
}

// No probe is needed, since the text is worked out from the version record alone. The buffer is
// larger than any of these texts, so the returned length equals the text length.
TEST(ProbeControlsOffline, FirmwareTexts) {
  struct {
    uint16_t type, fw;
    uint8_t b17, b18, b19;
    const char* text;
  } rows[] = {{1, 0x8105, 0, 0, 0, "1.5release"},   {8, 0xe203, 0, 0, 0, "2.3 (eng)"},
              {6, 0x8203, 0, 0, 0, "2.3"},          {6, 0x0123, 0, 0, 0, "291"},
              {1, 0xa105, 3, 0, 0, "1.5rc3"},       {1, 0xc105, 2, 0, 0, "1.5beta2"},
              {1, 0x0005, 1, 0, 0, "4101"},         {1, 0x4005, 0, 0, 0, "5M"},
              {1, 0x1007, 9, 0, 0x40, "Zandor-7~9"}};
  for (auto& r : rows) {
    ZDversion_t v{};
    v.type = r.type;
    v.fw_version = r.fw;
    v.build17 = r.b17;
    v.build18 = r.b18;
    v.build19 = r.b19;
    char buf[64];
    int n = ZDconn_fwvers(&v, buf, sizeof buf);
    EXPECT_STREQ(buf, r.text);
    EXPECT_EQ(n, static_cast<int>(strlen(r.text)));
  }
  int major = 0, minor = 9;
  ZDconn_compatvers(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

TEST_F(ProbeTest, PanicCheck) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  // A DAP chip is found: no panic address is known for any chip.
  EXPECT_EQ(ZDjtag_isPanic(conn_), -22);
  ZDjtag_release(conn_, true);
  // The server goes away before the disconnect, so the client closes against a dead peer. That
  // result is not checked; the call only frees conn_ for the next Connect.
  server_.reset();
  ZDconn_disconnect(conn_);
  auto cfg = cortex_m_probe();
  // With no chip that has a debug port the search itself fails (-25), unlike the -22 above, where
  // a chip was found first.
  cfg.chips[0].idcode = 0x0ABCDEF1;  // no known debug port
  cfg.chips[0].has_dp = false;
  Start(cfg);
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(ZDjtag_isPanic(conn_), -25);
}

// Turning a mask bit on raises its log level to 2 and turning it off sets it back to 1. Each call
// returns the mask that was in force before it.
TEST_F(ProbeTest, SpewSetsTheStandardOutputMask) {
  EXPECT_EQ(ZDconn_spew(conn_, 0x10), 0u);
  EXPECT_EQ(ZDlog_stdout_get(), 0x10u);
  EXPECT_EQ(ZDlog_level_get(0x10), 2);
  EXPECT_EQ(ZDconn_spew(conn_, 0), 0x10u);
  EXPECT_EQ(ZDlog_level_get(0x10), 1);
  // The file level is one value for the whole process and starts at 1, so this expectation holds
  // only if nothing called the function earlier in the same process.
  EXPECT_EQ(ZDconn_filespew(), 1);
  EXPECT_EQ(ZDconn_filespew(), 2);
  EXPECT_EQ(ZDconn_process_output_dir_path(nullptr), nullptr);
  write("/afile", "x");
  // A regular file is refused even though it exists, because the path has to be a directory.
  EXPECT_EQ(ZDconn_process_output_dir_path("/afile"), nullptr);
  EXPECT_STREQ(ZDconn_process_output_dir_path("/"), "/");
}

}  // namespace
