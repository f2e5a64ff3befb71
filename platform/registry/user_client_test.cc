// User-client routing, matching notifications and load triggers.
#include "platform/registry/user_client.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_root.h"
#include "platform/devfile/devfile.h"
#include "platform/dispatch/event_loop.h"
#include "platform/plist/yk_ref.h"

namespace {

namespace yk = orv::yk;

std::string registry_with(const std::string& extra) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
 <dict><key>class</key><string>EchoService</string>
  <key>superclasses</key><array><string>EchoBase</string></array></dict>
 <dict><key>class</key><string>RgMedia</string><key>name</key><string>disk0</string></dict>
 <dict><key>class</key><string>Plain</string></dict>)" +
         extra + "</array></dict></plist>\n";
}

int g_opened = 0;
int g_closed = 0;

rg_return_t echo_open(rg_service_t, uint32_t type, void** ctx) {
  if (type != 0) return kRgReturnBadArgument;
  ++g_opened;
  *ctx = &g_opened;
  return kRgReturnSuccess;
}

// Selector 1: scalars doubled; selector 2: the structure reversed; others unsupported.
rg_return_t echo_call(void* ctx, uint32_t sel, const uint64_t* in, uint32_t in_count,
                      const void* in_struct, size_t in_size, uint64_t* out, uint32_t* out_count,
                      void* out_struct, size_t* out_size) {
  if (ctx != &g_opened) return kRgReturnError;
  if (sel == 1) {
    if (!out || *out_count < in_count) return kRgReturnBadArgument;
    for (uint32_t i = 0; i < in_count; ++i) out[i] = in[i] * 2;
    *out_count = in_count;
    return kRgReturnSuccess;
  }
  if (sel == 2) {
    if (!out_struct || *out_size < in_size) return kRgReturnBadArgument;
    const uint8_t* p = static_cast<const uint8_t*>(in_struct);
    for (size_t i = 0; i < in_size; ++i) static_cast<uint8_t*>(out_struct)[i] = p[in_size - 1 - i];
    *out_size = in_size;
    return kRgReturnSuccess;
  }
  return kRgReturnUnsupported;
}

void echo_close(void*) { ++g_closed; }

const RgUserClientDriver kEcho = {"EchoBase", echo_open, echo_call, echo_close};

class UserClientTest : public orv::testing::TempRootTest {
 protected:
  UserClientTest() : TempRootTest("user_client_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    write("/registry.plist", registry_with(""));
    static bool registered = false;
    if (!registered) RgUserClientRegisterDriver(&kEcho);
    registered = true;
  }
};

TEST_F(UserClientTest, OpensByClassAndRoutesCalls) {
  rg_service_t s =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("EchoService"));
  ASSERT_NE(s, nullptr);
  rg_connect_t c = nullptr;
  EXPECT_EQ(RgServiceOpen(s, RgTaskSelf(), 1, &c), kRgReturnBadArgument);
  ASSERT_EQ(RgServiceOpen(s, RgTaskSelf(), 0, &c), kRgReturnSuccess);
  uint64_t in[2] = {3, 5}, out[2] = {};
  uint32_t n = 2;
  EXPECT_EQ(RgConnectCallScalarMethod(c, 1, in, 2, out, &n), kRgReturnSuccess);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out[1], 10u);
  n = 1;  // too small an output: the driver refuses, nothing written past it
  EXPECT_EQ(RgConnectCallScalarMethod(c, 1, in, 2, out, &n), kRgReturnBadArgument);
  uint8_t bytes[3] = {1, 2, 3}, back[3] = {};
  size_t size = sizeof back;
  EXPECT_EQ(RgConnectCallStructMethod(c, 2, bytes, 3, back, &size), kRgReturnSuccess);
  EXPECT_EQ(back[0], 3);
  EXPECT_EQ(RgConnectCallMethod(c, 9, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            kRgReturnUnsupported);
  EXPECT_EQ(RgConnectCallScalarMethod(c, 1, nullptr, 2, out, &n), kRgReturnBadArgument);
  int closed = g_closed;
  EXPECT_EQ(RgServiceClose(c), kRgReturnSuccess);
  EXPECT_EQ(g_closed, closed + 1);
  RgObjectRelease(s);
  rg_service_t plain =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("Plain"));
  EXPECT_EQ(RgServiceOpen(plain, RgTaskSelf(), 0, &c), kRgReturnUnsupported);
  EXPECT_EQ(c, nullptr);
  RgObjectRelease(plain);
  EXPECT_EQ(
      RgConnectCallMethod(nullptr, 1, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
      kRgReturnNotOpen);
}

TEST_F(UserClientTest, ServiceHoldingOpenTakesTypeZeroOnly) {
  rg_service_t s =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("EchoService"));
  ASSERT_NE(s, nullptr);
  void* context = nullptr;
  EXPECT_EQ(RgUserClientOpenService(s, 1, &context), kRgReturnBadArgument);
  EXPECT_EQ(context, nullptr);
  ASSERT_EQ(RgUserClientOpenService(s, 0, &context), kRgReturnSuccess);
  RgObjectRelease(s);  // the connection holds its own reference
  EXPECT_TRUE(RgObjectConformsTo(RgUserClientServiceOf(context), "EchoBase"));
  RgUserClientCloseService(context);
}

struct PortHandedOver {
  void* context = nullptr;
  uint32_t type = 0;
  int port = -1;
  uint64_t reference = 0;
  int calls = 0;
} g_port;

rg_return_t echo_set_port(void* context, uint32_t type, int port, uint64_t reference) {
  g_port = {context, type, port, reference, g_port.calls + 1};
  return type == 0 ? kRgReturnBadArgument : kRgReturnSuccess;
}

TEST_F(UserClientTest, NotificationPortsReachTheDriversHandler) {
  rg_service_t s =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("EchoService"));
  ASSERT_NE(s, nullptr);
  rg_connect_t c = nullptr;
  ASSERT_EQ(RgServiceOpen(s, RgTaskSelf(), 0, &c), kRgReturnSuccess);
  // No handler for the driver yet: the connection cannot take ports.
  EXPECT_EQ(RgConnectSetNotificationPort(c, 7, 0, 1), kRgReturnUnsupported);
  static bool registered = false;
  if (!registered) RgUserClientRegisterNotificationPortHandler(&kEcho, echo_set_port);
  registered = true;
  const int calls = g_port.calls;
  EXPECT_EQ(RgConnectSetNotificationPort(c, 0x12345, 0, 0xDEADD00D), kRgReturnSuccess);
  EXPECT_EQ(g_port.calls, calls + 1);
  EXPECT_EQ(g_port.context, &g_opened);
  EXPECT_EQ(g_port.type, 0x12345u);
  EXPECT_EQ(g_port.port, 0);
  EXPECT_EQ(g_port.reference, 0xDEADD00Du);
  // The driver's answer comes back unchanged; bad arguments never reach it.
  EXPECT_EQ(RgConnectSetNotificationPort(c, 0, 0, 0), kRgReturnBadArgument);
  EXPECT_EQ(RgConnectSetNotificationPort(c, 1, -1, 0), kRgReturnBadArgument);
  EXPECT_EQ(RgConnectSetNotificationPort(nullptr, 1, 0, 0), kRgReturnNotOpen);
  EXPECT_EQ(g_port.calls, calls + 2);
  RgServiceClose(c);
  RgObjectRelease(s);
}

int g_delivered = 0;
std::string g_last_name;

void on_match(void*, rg_iterator_t it) {
  while (rg_object_t o = RgIteratorNext(it)) {
    ++g_delivered;
    rg_name_t name;
    RgRegistryEntryGetName(o, name);
    g_last_name = name;
    RgObjectRelease(o);
  }
}

// Shared memory: the driver hands out a memfd of 4096 bytes for type 3.
int g_memfd = -1;
rg_return_t echo_memory(void*, uint32_t type, int* fd, size_t* size) {
  if (type != 3) return kRgReturnBadArgument;
  if (g_memfd < 0) {
    g_memfd = memfd_create("echo", MFD_CLOEXEC);
    if (g_memfd < 0 || ftruncate(g_memfd, 4096) != 0) return kRgReturnNoMemory;
  }
  *fd = g_memfd;
  *size = 4096;
  return kRgReturnSuccess;
}
const RgUserClientMemoryDriver kEchoMemory = {"EchoBase", echo_memory};

TEST_F(UserClientTest, MapsTheDriversMemoryShared) {
  rg_service_t s =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("EchoService"));
  ASSERT_NE(s, nullptr);
  rg_connect_t c = nullptr;
  ASSERT_EQ(RgServiceOpen(s, RgTaskSelf(), 0, &c), kRgReturnSuccess);
  uint64_t a = 0, size = 0;
  // No memory driver registered yet for the class.
  EXPECT_EQ(RgConnectMapMemory(c, 3, RgTaskSelf(), &a, &size, kRgMapAnywhere),
            kRgReturnUnsupported);
  EXPECT_EQ(a, 0u);
  RgUserClientRegisterMemoryDriver(&kEchoMemory);
  EXPECT_EQ(RgConnectMapMemory(c, 1, RgTaskSelf(), &a, &size, kRgMapAnywhere),
            kRgReturnBadArgument);
  ASSERT_EQ(RgConnectMapMemory(c, 3, RgTaskSelf(), &a, &size, kRgMapAnywhere), kRgReturnSuccess);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(size, 4096u);
  // What the client writes the driver sees through its descriptor.
  memcpy(reinterpret_cast<void*>(a), "gauge", 5);
  char back[6] = {};
  ASSERT_EQ(pread(g_memfd, back, 5, 0), 5);
  EXPECT_STREQ(back, "gauge");
  EXPECT_EQ(RgConnectUnmapMemory(c, 3, RgTaskSelf(), a + 1), kRgReturnBadArgument);
  EXPECT_EQ(RgConnectUnmapMemory(c, 3, RgTaskSelf(), a), kRgReturnSuccess);
  EXPECT_EQ(RgConnectUnmapMemory(c, 3, RgTaskSelf(), a), kRgReturnBadArgument);
  // A mapping left open is taken away with the connection.
  ASSERT_EQ(RgConnectMapMemory(c, 3, RgTaskSelf(), &a, &size, kRgMapAnywhere), kRgReturnSuccess);
  EXPECT_EQ(RgServiceClose(c), kRgReturnSuccess);
  RgObjectRelease(s);
}

TEST_F(UserClientTest, SystemPowerNeedsTheRootDomain) {
  RgNotificationPortRef port = nullptr;
  rg_object_t notifier = Rg_OBJECT_NULL;
  auto cb = [](void*, rg_service_t, uint32_t, void*) {};
  EXPECT_EQ(RgRegisterForSystemPower(nullptr, &port, cb, &notifier), 0u);
  EXPECT_EQ(port, nullptr);
  write("/registry.plist",
        registry_with("<dict><key>class</key><string>RgPMrootDomain</string></dict>"));
  uint32_t seen = 0;
  auto record = [](void* refcon, rg_service_t, uint32_t type, void*) {
    *static_cast<uint32_t*>(refcon) = type;
  };
  const rg_port_t root = RgRegisterForSystemPower(&seen, &port, record, &notifier);
  ASSERT_NE(root, 0u);
  ASSERT_NE(port, nullptr);
  write("/registry-interest.log", "RgService:/RgPMrootDomain 0xe0000280 9\n");
  EXPECT_EQ(RgNotificationPortRun(port, 5), kRgReturnSuccess);
  EXPECT_EQ(seen, 0xe0000280u);
  EXPECT_EQ(RgAllowPowerChange(root, 9), kRgReturnSuccess);
  EXPECT_EQ(read("/power-changes.log"), "allow 9\n");
  EXPECT_EQ(RgDeregisterForSystemPower(&notifier), kRgReturnSuccess);
  RgNotificationPortDestroy(port);
  write("/thermal-level", "17\n");
  EXPECT_EQ(RgThermalNotificationLevel(), 17);
}

TEST_F(UserClientTest, NotificationsHandBackCurrentMatchesThenNewArrivals) {
  RgNotificationPortRef port = RgNotificationPortCreate(kRgMasterPortDefault);
  ASSERT_NE(port, nullptr);
  rg_iterator_t it = Rg_OBJECT_NULL;
  ASSERT_EQ(RgServiceAddMatchingNotification(port, kRgMatchedNotification,
                                             RgServiceMatching("RgMedia"), on_match, nullptr, &it),
            kRgReturnSuccess);
  int existing = 0;
  while (rg_object_t o = RgIteratorNext(it)) {
    ++existing;
    RgObjectRelease(o);
  }
  EXPECT_EQ(existing, 1);
  RgObjectRelease(it);
  g_delivered = 0;
  EXPECT_EQ(RgNotificationPortRun(port, 0.05), kRgReturnTimeout);
  EXPECT_EQ(g_delivered, 0);
  write("/registry.plist", registry_with(R"(<dict><key>class</key><string>RgMedia</string>
    <key>name</key><string>disk5</string></dict>)"));
  EXPECT_EQ(RgNotificationPortRun(port, 5), kRgReturnSuccess);
  EXPECT_EQ(g_delivered, 1);
  EXPECT_EQ(g_last_name, "disk5");
  EXPECT_EQ(RgServiceAddMatchingNotification(port, "Nonsense", RgServiceMatching("RgMedia"),
                                             on_match, nullptr, &it),
            kRgReturnUnsupported);
  RgNotificationPortDestroy(port);
}

TEST_F(UserClientTest, PortSourceWakesAnEventLoop) {
  RgNotificationPortRef port = RgNotificationPortCreate(kRgMasterPortDefault);
  rg_iterator_t it = Rg_OBJECT_NULL;
  ASSERT_EQ(RgServiceAddMatchingNotification(port, kRgFirstMatchNotification,
                                             RgServiceMatching("Late"), on_match, nullptr, &it),
            kRgReturnSuccess);
  EXPECT_EQ(RgIteratorNext(it), nullptr);
  RgObjectRelease(it);
  int fd = RgNotificationPortGetFileDescriptor(port);
  ASSERT_GE(fd, 0);
  int err = 0;
  auto loop = orv::dispatch::EventLoop::create(&err);
  ASSERT_NE(loop, nullptr);
  ASSERT_EQ(loop->add_read(fd, 7), 0);
  // Another writer replaces the file the way the registry's writers do.
  yk::Ref<YkDictionaryRef> reg;
  ASSERT_EQ(orv::devfile::load("/registry.plist", &reg), 0);
  ASSERT_EQ(orv::devfile::update("/registry.plist",
                                 [](YkMutableDictionaryRef d) {
                                   auto entries = yk::adopt(YkArrayCreateMutableCopy(
                                       nullptr, 0, yk::get_array(d, "entries")));
                                   auto e = yk::adopt(YkDictionaryCreateMutable(
                                       nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                       &kYkTypeDictionaryValueCallBacks));
                                   YkDictionarySetValue(e.get(), YKSTR("class"), YKSTR("Late"));
                                   YkDictionarySetValue(e.get(), YKSTR("name"), YKSTR("late0"));
                                   YkArrayAppendValue(entries.get(), e.get());
                                   YkDictionarySetValue(d, YKSTR("entries"), entries.get());
                                   return 0;
                                 }),
            0);
  orv::dispatch::Event ev;
  ASSERT_EQ(loop->wait(&ev, orv::clk::Deadline::after(std::chrono::seconds(5))), 0);
  EXPECT_EQ(ev.tag, 7u);
  g_delivered = 0;
  EXPECT_TRUE(RgNotificationPortDispatch(port));
  EXPECT_EQ(g_delivered, 1);
  EXPECT_EQ(g_last_name, "late0");
  // A first-match registration delivers once.
  EXPECT_FALSE(RgNotificationPortDispatch(port));
  RgNotificationPortDestroy(port);
}

int g_loads = 0;
void count_load() { ++g_loads; }

TEST_F(UserClientTest, LoadTriggerFiresOncePerProcess) {
  RgRegistryRegisterLoadTrigger("test.driver.load", count_load);
  rg_service_t s = RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("Plain"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(RgRegistryEntrySetYkProperty(s, YKSTR("other"), kYkBooleanTrue), kRgReturnSuccess);
  EXPECT_EQ(g_loads, 0);
  EXPECT_EQ(RgRegistryEntrySetYkProperty(s, YKSTR("test.driver.load"), kYkBooleanTrue),
            kRgReturnSuccess);
  EXPECT_EQ(RgRegistryEntrySetYkProperty(s, YKSTR("test.driver.load"), kYkBooleanTrue),
            kRgReturnSuccess);
  EXPECT_EQ(g_loads, 1);
  RgObjectRelease(s);
}

// An asynchronous echo: selector 3 keeps the reference and completes with the scalars.
RgAsyncReferenceRef g_kept = nullptr;
rg_return_t async_call(void*, uint32_t sel, const uint64_t* in, uint32_t in_count, const void*,
                       size_t, uint64_t*, uint32_t* out_count, void*, size_t* out_size) {
  *out_count = 0;
  *out_size = 0;
  if (sel == 4) return kRgReturnSuccess;  // never takes the reference
  RgAsyncReferenceRef ref = RgUserClientTakeAsyncReference();
  if (sel == 3 && ref) {
    g_kept = ref;
    return kRgReturnSuccess;
  }
  (void)in;
  (void)in_count;
  RgAsyncReferenceRelease(ref);
  return kRgReturnUnsupported;
}
const RgUserClientDriver kAsync = {"AsyncService", nullptr, async_call, nullptr};

struct Got {
  int calls = 0;
  rg_return_t result = 0;
  std::vector<uint64_t> args;
};
void on_async(void* refcon, rg_return_t result, const uint64_t* args, uint32_t count) {
  auto* g = static_cast<Got*>(refcon);
  ++g->calls;
  g->result = result;
  g->args.assign(args, args + count);
}

TEST_F(UserClientTest, AsynchronousCompletionsArriveOnTheReplyPort) {
  write("/registry.plist",
        registry_with("<dict><key>class</key><string>AsyncService</string></dict>"));
  static bool registered = false;
  if (!registered) RgUserClientRegisterDriver(&kAsync);
  registered = true;
  rg_service_t s =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("AsyncService"));
  ASSERT_NE(s, nullptr);
  rg_connect_t c = nullptr;
  ASSERT_EQ(RgServiceOpen(s, RgTaskSelf(), 0, &c), kRgReturnSuccess);
  RgAsyncPortRef port = RgAsyncPortCreate();
  ASSERT_NE(port, nullptr);
  Got got;
  EXPECT_EQ(RgConnectCallAsyncMethod(c, 3, nullptr, on_async, &got, nullptr, 0, nullptr, 0, nullptr,
                                     nullptr, nullptr, nullptr),
            kRgReturnBadArgument);
  ASSERT_EQ(RgConnectCallAsyncMethod(c, 3, port, on_async, &got, nullptr, 0, nullptr, 0, nullptr,
                                     nullptr, nullptr, nullptr),
            kRgReturnSuccess);
  ASSERT_NE(g_kept, nullptr);
  EXPECT_EQ(RgAsyncPortDispatch(port), 0);  // nothing completed yet
  uint64_t many[kRgAsyncMaxArgs + 4] = {1, 2, 3};
  RgAsyncReferenceSend(g_kept, kRgReturnSuccess, many, 3);
  RgAsyncReferenceComplete(g_kept, kRgReturnError, many, kRgAsyncMaxArgs + 4);  // clamped
  g_kept = nullptr;
  EXPECT_EQ(RgAsyncPortDispatch(port), 2);
  EXPECT_EQ(got.calls, 2);
  EXPECT_EQ(got.result, kRgReturnError);
  EXPECT_EQ(got.args.size(), static_cast<size_t>(kRgAsyncMaxArgs));
  // A driver that does not take the reference: nothing ever completes.
  EXPECT_EQ(RgUserClientTakeAsyncReference(), nullptr);
  EXPECT_EQ(RgConnectCallAsyncMethod(c, 4, port, on_async, &got, nullptr, 0, nullptr, 0, nullptr,
                                     nullptr, nullptr, nullptr),
            kRgReturnSuccess);
  EXPECT_EQ(RgAsyncPortDispatch(port), 0);
  // The port destroyed before the completion: the completion is discarded.
  ASSERT_EQ(RgConnectCallAsyncMethod(c, 3, port, on_async, &got, nullptr, 0, nullptr, 0, nullptr,
                                     nullptr, nullptr, nullptr),
            kRgReturnSuccess);
  RgAsyncPortDestroy(port);
  RgAsyncReferenceComplete(g_kept, kRgReturnSuccess, nullptr, 0);
  g_kept = nullptr;
  EXPECT_EQ(got.calls, 2);
  RgServiceClose(c);
  RgObjectRelease(s);
}

}  // namespace

namespace {

struct Posted {
  std::vector<std::pair<uint32_t, uintptr_t>> got;
};

void OnInterest(void* refcon, rg_service_t, uint32_t message, void* argument) {
  static_cast<Posted*>(refcon)->got.emplace_back(message, reinterpret_cast<uintptr_t>(argument));
}

TEST_F(UserClientTest, InterestNotificationsComeFromTheInterestLog) {
  // Lines posted before the registration are not delivered.
  write(kRgInterestLogPath, "RgService:/disk0 0x10 1\n");
  rg_service_t disk =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceNameMatching("disk0"));
  ASSERT_NE(disk, Rg_OBJECT_NULL);
  RgNotificationPortRef port = RgNotificationPortCreate(kRgMasterPortDefault);
  Posted posted;
  rg_object_t note = Rg_OBJECT_NULL;
  EXPECT_EQ(RgServiceAddInterestNotification(port, disk, "Other", OnInterest, &posted, &note),
            kRgReturnBadArgument);
  ASSERT_EQ(
      RgServiceAddInterestNotification(port, disk, kRgGeneralInterest, OnInterest, &posted, &note),
      kRgReturnSuccess);
  EXPECT_FALSE(RgNotificationPortDispatch(port));
  std::ofstream(host(kRgInterestLogPath), std::ios::app)
      << "RgService:/Plain 0x20 0\n"                             // another service
      << "RgService:/disk0 nonsense 0\n"                         // not a number
      << "RgService:/disk0 0x30\n"                               // too few fields
      << "RgService:/disk0 " << std::string(300, '1') << " 0\n"  // too long
      << "RgService:/disk0 0xE3FF8201 0\n"
      << "RgService:/disk0 7 9\n"
      << "RgService:/disk0 8";  // not ended yet
  EXPECT_TRUE(RgNotificationPortDispatch(port));
  EXPECT_EQ(posted.got, (std::vector<std::pair<uint32_t, uintptr_t>>{{0xE3FF8201u, 0}, {7, 9}}));
  std::ofstream(host(kRgInterestLogPath), std::ios::app) << " 2\n";
  EXPECT_TRUE(RgNotificationPortDispatch(port));
  EXPECT_EQ(posted.got.back(), (std::pair<uint32_t, uintptr_t>{8, 2}));
  EXPECT_FALSE(RgNotificationPortDispatch(port));  // each line once
  RgObjectRelease(note);
  RgObjectRelease(disk);
  RgNotificationPortDestroy(port);
}

}  // namespace
