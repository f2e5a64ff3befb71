// The device-interface plug-in loaded as a module: factory, interface lookup, reference
// counts, and every table function reaching the simulated device-interface service with its
// selector and scalars.
#include "services/usb-interface/gadgetplug.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "devices/usbgadget/usb_gadget_device.h"
#include "platform/base/testing/in_child.h"
#include "platform/base/testing/temp_root.h"
#include "platform/registry/user_client.h"

namespace {

namespace gadget = orv::devices::usbgadget;
using Table = RgUSBDeviceInterfaceInterface;

// The literal is above INT32_MAX and so unsigned; the cast brings it to the signed type the table
// functions return, so that EXPECT_EQ compares like with like.
constexpr int32_t kBad = static_cast<int32_t>(0xE00002C2);
// The result expected when a string cannot be converted (description or launch name). It differs
// from kBad, so a test can tell a failed conversion from a refused argument.
constexpr int32_t kGeneric = static_cast<int32_t>(0xE0000001);

// Uses EXPECT and not ASSERT because ASSERT can only return from a void function. A malformed
// string therefore marks the test failed but still returns a value, and the test runs on.
OrvUUID U(const char* s) {
  OrvUUID u{};
  EXPECT_TRUE(OrvUUIDFromString(s, &u)) << s;
  return u;
}

// The lambda runs once per process, so the tests run in one process share one loaded module, and
// nothing here closes it. A failed load is cached as null too, which SetUp turns into a failure of
// each test.
RgUSBDeviceFactoryFunction factory() {
  static RgUSBDeviceFactoryFunction f = [] {
    // RTLD_NOW makes an unresolved symbol fail here, with a message from dlerror, and not at some
    // later call. RTLD_LOCAL keeps the module's symbols out of the lookup for others, so the
    // factory has to come from dlsym.
    void* h = dlopen(GADGETPLUG_MODULE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h ? reinterpret_cast<RgUSBDeviceFactoryFunction>(dlsym(h, kRgUSBDeviceFactoryName))
             : nullptr;
  }();
  return f;
}

// Gives each test a temporary root with its own registry, and owns whatever make() creates. A test
// that builds its own object with factory() leaves the members null and must release that object
// itself.
class GadgetplugTest : public orv::testing::TempRootTest {
 protected:
  GadgetplugTest() : TempRootTest("gadgetplug_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // Two services are enough for both outcomes: one of the class that the plug-in accepts, and a
    // Plain one that Probe and Start must refuse.
    write("/registry.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
 <dict><key>class</key><string>RgUSBDeviceInterface</string><key>name</key><string>gadget0</string></dict>
 <dict><key>class</key><string>Plain</string></dict>
</array></dict></plist>
)");
    gadget::register_driver();
    // The call log and counters sit behind free functions, outside the fixture, so they are
    // cleared before each test; otherwise last() or an emptiness check could see an earlier test's
    // calls.
    gadget::reset();
    ASSERT_NE(factory(), nullptr);
  }
  void TearDown() override {
    // dev_ and plug_ each hold one reference to the same object, so both must be released for it
    // to end. A test that releases them early has to null them, or this would release them a
    // second time.
    if (dev_) (*dev_)->Release(dev_);
    if (plug_) (*plug_)->Release(plug_);
    if (service_) RgObjectRelease(service_);
    TempRootTest::TearDown();
  }

  // The caller owns the service returned. One stored in service_ is released by TearDown; a test
  // that keeps it in a local must call RgObjectRelease itself.
  rg_service_t find(const char* cls) {
    return RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching(cls));
  }

  // A started object and its device interface.
  void make() {
    // The factory's reference goes to plug_, and QueryInterface below adds the one held by dev_.
    // An ASSERT that fails here returns from make() only, not from the calling test, which then
    // goes on with dev_ still null.
    plug_ =
        static_cast<OrvPlugInInterface**>(factory()(nullptr, U(kRgUSBDeviceInterfaceTypeIDString)));
    ASSERT_NE(plug_, nullptr);
    service_ = find("RgUSBDeviceInterface");
    ASSERT_NE(service_, nullptr);
    ASSERT_EQ((*plug_)->Start(plug_, nullptr, service_), 0);
    void* out = nullptr;
    ASSERT_EQ((*plug_)->QueryInterface(plug_, U(kRgUSBDeviceInterfaceIDString), &out), 0);
    dev_ = static_cast<Table**>(out);
    // Drops what Start left in the log, so that calls() begins with the first call made by the
    // test itself.
    gadget::reset();
  }

  // back() on an empty vector is undefined, so an empty log fails the expectation and yields a
  // default Call instead.
  gadget::Call last() {
    auto calls = gadget::calls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? gadget::Call{} : calls.back();
  }

  // Needs make() first, since it calls through dev_. The caller gets the buffer's single reference
  // and must release it, or pass it on as a class command's reply. The createData call itself is
  // logged as selector 18.
  RgUSBDeviceData* data(uint64_t capacity = 64) {
    RgUSBDeviceData* d = nullptr;
    EXPECT_EQ((*dev_)->createData(dev_, capacity, &d), 0);
    return d;
  }

  // The limit of 0.2 lets a test whose callback does not come fail on its expectations and not
  // hang. It serves the current thread's loop in the default mode, so sources must be scheduled
  // there.
  void run_loop() { OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 0.2, true); }

  // All three stay null until make() sets them, which is why TearDown tests each one. plug_ and
  // dev_ are two interface maps of a single object and are not interchangeable as pointers.
  OrvPlugInInterface** plug_ = nullptr;
  Table** dev_ = nullptr;
  rg_service_t service_ = nullptr;
};

TEST_F(GadgetplugTest, FactoryAnswersOnlyTheDeviceInterfaceType) {
  // An interface identifier is not a type identifier: the factory refuses even the interface that
  // its objects do offer through QueryInterface.
  EXPECT_EQ(factory()(nullptr, U(kRgUSBDeviceInterfaceIDString)), nullptr);
  EXPECT_EQ(factory()(nullptr, kOrvPlugInInterfaceID), nullptr);
  auto** p =
      static_cast<OrvPlugInInterface**>(factory()(nullptr, U(kRgUSBDeviceInterfaceTypeIDString)));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((*p)->reserved, nullptr);
  EXPECT_EQ((*p)->version, 1);
  EXPECT_EQ((*p)->revision, 0);
  // Stop succeeds on an object that was not started, and leaves the count alone: the Release after
  // it drops the factory's single reference and returns 0.
  EXPECT_EQ((*p)->Stop(p), 0);
  EXPECT_EQ((*p)->Release(p), 0u);
}

TEST_F(GadgetplugTest, FactoryInstanceRegisteredOnceForTwoObjects) {
  const OrvUUID fid = U(kRgUSBDeviceFactoryIDString);
  const OrvUUID type = U(kRgUSBDeviceInterfaceTypeIDString);
  // Starting from zero relies on every earlier object in this process having been released; an
  // object leaked by another test would make this line fail.
  EXPECT_EQ(OrvPlugInFactoryInstanceCount(fid), 0u);
  auto** a = static_cast<OrvPlugInInterface**>(factory()(nullptr, type));
  auto** b = static_cast<OrvPlugInInterface**>(factory()(nullptr, type));
  // What is counted is the factory's registration, not its objects: two objects give 1, releasing
  // the first leaves 1, and releasing the second brings it to 0.
  EXPECT_EQ(OrvPlugInFactoryInstanceCount(fid), 1u);
  (*a)->Release(a);
  EXPECT_EQ(OrvPlugInFactoryInstanceCount(fid), 1u);
  (*b)->Release(b);
  EXPECT_EQ(OrvPlugInFactoryInstanceCount(fid), 0u);
}

TEST_F(GadgetplugTest, QueryInterfaceMapsAndReferenceCounts) {
  auto** p =
      static_cast<OrvPlugInInterface**>(factory()(nullptr, U(kRgUSBDeviceInterfaceTypeIDString)));
  ASSERT_NE(p, nullptr);
  void* unknown = nullptr;
  void* plugin = nullptr;
  ASSERT_EQ((*p)->QueryInterface(p, kOrvUnknownInterfaceID, &unknown), 0);
  ASSERT_EQ((*p)->QueryInterface(p, kOrvPlugInInterfaceID, &plugin), 0);
  EXPECT_EQ(unknown, static_cast<void*>(p));
  EXPECT_EQ(plugin, static_cast<void*>(p));
  // One reference from the factory and two from the lookups make 3, so the two releases return 2
  // and 1. Both lookups gave back p itself, so releasing through p settles them.
  EXPECT_EQ((*p)->Release(p), 2u);
  EXPECT_EQ((*p)->Release(p), 1u);
  // Starts as a non-null value, its own address, so that the null found afterwards proves the
  // failed lookup cleared the out argument.
  void* other = &other;
  EXPECT_EQ((*p)->QueryInterface(p, U("01234567-89AB-CDEF-0123-456789ABCDEF"), &other),
            kRgUSBDeviceNoInterface);
  EXPECT_EQ(other, nullptr);

  // Two lookups of the device interface, then three releases: gone exactly at the third.
  void* d1 = nullptr;
  void* d2 = nullptr;
  ASSERT_EQ((*p)->QueryInterface(p, U(kRgUSBDeviceInterfaceIDString), &d1), 0);
  ASSERT_EQ((*p)->QueryInterface(p, U(kRgUSBDeviceInterfaceIDString), &d2), 0);
  EXPECT_EQ(d1, d2);
  EXPECT_NE(d1, static_cast<void*>(p));
  auto** dev = static_cast<Table**>(d1);
  EXPECT_EQ((*dev)->reserved, nullptr);
  // Both maps share one count: 1 from the factory plus 2 lookups is 3, and AddRef makes 4. The
  // releases through dev bring it to 1, and the last one through p ends the object, so either map
  // may drop any of the references.
  EXPECT_EQ((*dev)->AddRef(dev), 4u);
  EXPECT_EQ((*dev)->Release(dev), 3u);
  EXPECT_EQ((*dev)->Release(dev), 2u);
  EXPECT_EQ((*dev)->Release(dev), 1u);
  EXPECT_EQ(OrvPlugInFactoryInstanceCount(U(kRgUSBDeviceFactoryIDString)), 1u);
  EXPECT_EQ((*p)->Release(p), 0u);
  EXPECT_EQ(OrvPlugInFactoryInstanceCount(U(kRgUSBDeviceFactoryIDString)), 0u);
}

TEST_F(GadgetplugTest, ProbeAndStartByServiceClass) {
  auto** p =
      static_cast<OrvPlugInInterface**>(factory()(nullptr, U(kRgUSBDeviceInterfaceTypeIDString)));
  rg_service_t good = find("RgUSBDeviceInterface");
  rg_service_t plain = find("Plain");
  ASSERT_NE(good, nullptr);
  ASSERT_NE(plain, nullptr);
  int32_t order = 0;
  EXPECT_EQ((*p)->Probe(p, nullptr, good, &order), 0);
  EXPECT_EQ((*p)->Probe(p, nullptr, plain, &order), kBad);
  EXPECT_EQ((*p)->Probe(p, nullptr, nullptr, &order), kBad);
  // Start reports the Plain service with another code than Probe, which gives kBad for the same
  // service.
  EXPECT_EQ((*p)->Start(p, nullptr, plain), static_cast<int32_t>(0xE00002BC));
  // Sampled after the refused Start, so that the differences below count just the connection of
  // the accepted one.
  const int opens = gadget::opens(), closes = gadget::closes();
  EXPECT_EQ((*p)->Start(p, nullptr, good), 0);
  EXPECT_EQ(gadget::opens(), opens + 1);
  EXPECT_EQ((*p)->Release(p), 0u);  // the clean-up closes the connection
  EXPECT_EQ(gadget::closes(), closes + 1);
  // These two were found by the test and are not in service_, so TearDown does not release them.
  RgObjectRelease(good);
  RgObjectRelease(plain);
}

// One row of the table below: the call to make, and what the simulated service must then have
// logged for it. Scalars are compared in order and in number.
struct SyncCase {
  const char* name;
  std::function<int32_t(Table**, RgUSBDeviceData*)> call;
  uint32_t selector;
  std::vector<uint64_t> scalars;  // the token of the data buffer is written as kToken
  std::string structure;
};
// A placeholder, because the real token is known only once createData has returned. The loop
// replaces every scalar equal to it, so no row may use this value for anything else.
constexpr uint64_t kToken = 0x70CE70CE70CE70CEull;

TEST_F(GadgetplugTest, EverySynchronousFunctionMakesItsCall) {
  make();
  RgUSBDeviceData* d = data();
  ASSERT_NE(d, nullptr);
  // The lambdas capture these by reference, so they must outlive the table. The results left in
  // pipe, size, a and b are checked after the loop.
  uint64_t pipe = 0;
  uint32_t length = 0, size = 0;
  uint64_t a = 0, b = 0;
  const uint8_t desc[] = {9, 4, 0, 0};
  // In the createPipe row the options argument -1 is an int32_t and is expected as ~0ull: it is
  // sign-extended to 64 bits. Widening it through uint32_t would give 0xFFFFFFFF and fail the
  // comparison.
  const std::vector<SyncCase> cases = {
      {"open", [](Table** t, RgUSBDeviceData*) { return (*t)->open(t, 7); }, 0, {7}, ""},
      {"close", [](Table** t, RgUSBDeviceData*) { return (*t)->close(t, 3); }, 1, {3}, ""},
      {"setDescription",
       [](Table** t, RgUSBDeviceData*) { return (*t)->setDescription(t, "Gadgét"); },
       2,
       {},
       "Gadg\xC3\xA9t"},
      {"setClass",
       [](Table** t, RgUSBDeviceData*) { return (*t)->setClassForAlternateSetting(t, 1, 0xFF); },
       3,
       {1, 0xFF},
       ""},
      {"setSubClass",
       [](Table** t, RgUSBDeviceData*) { return (*t)->setSubClassForAlternateSetting(t, 2, 0x42); },
       4,
       {2, 0x42},
       ""},
      {"setProtocol",
       [](Table** t, RgUSBDeviceData*) { return (*t)->setProtocolForAlternateSetting(t, 0, 1); },
       5,
       {0, 1},
       ""},
      {"appendStandard",
       [&](Table** t, RgUSBDeviceData*) {
         // The descriptor's length is not a scalar: it shows as the size of the structure. The
         // expected string is built with an explicit length of 4, since a plain literal would end
         // at the first zero byte.
         return (*t)->appendStandardClassOrVendorDescriptor(t, 1, desc, 4, 9);
       },
       6,
       {1, 9},
       std::string("\x09\x04\x00\x00", 4)},
      {"appendNonStandard",
       [&](Table** t, RgUSBDeviceData*) {
         // Passing 2 for the four-byte array must send just the first two bytes, which shows that
         // the length argument decides.
         return (*t)->appendNonStandardClassOrVendorDescriptor(t, 0, desc, 2, 0);
       },
       7,
       {0, 0},
       std::string("\x09\x04", 2)},
      {"createPipe",
       [&](Table** t, RgUSBDeviceData*) { return (*t)->createPipe(t, 1, 2, 3, 512, 4, -1, &pipe); },
       10,
       {1, 2, 3, 512, 4, ~0ull},
       ""},
      {"commitConfiguration",
       [](Table** t, RgUSBDeviceData*) { return (*t)->commitConfiguration(t); },
       11,
       {},
       ""},
      {"setAlternateSetting",
       [](Table** t, RgUSBDeviceData*) { return (*t)->setAlternateSetting(t, 3); },
       12,
       {3},
       ""},
      {"readPipe",
       [&](Table** t, RgUSBDeviceData* x) {
         // Set inside the lambda because length is both input and output: the call overwrites it
         // with the count transferred. The call without a timeout uses the same selector as
         // readPipeTO, with 0 as the fourth scalar.
         length = 40;
         return (*t)->readPipe(t, 0x100, x, &length);
       },
       13,
       {0x100, kToken, 40, 0},
       ""},
      {"writePipe",
       [&](Table** t, RgUSBDeviceData* x) {
         length = 12;
         return (*t)->writePipe(t, 0x101, x, &length);
       },
       14,
       {0x101, kToken, 12, 0},
       ""},
      {"stallPipe",
       [](Table** t, RgUSBDeviceData*) { return (*t)->stallPipe(t, 0x100); },
       15,
       {0x100},
       ""},
      {"abortPipe",
       [](Table** t, RgUSBDeviceData*) { return (*t)->abortPipe(t, 0x101); },
       16,
       {0x101},
       ""},
      {"getPipeCurrentMaxPacketSize",
       [&](Table** t, RgUSBDeviceData*) {
         return (*t)->getPipeCurrentMaxPacketSize(t, 0x100, &size);
       },
       17,
       {0x100},
       ""},
      {"isActivated",
       [&](Table** t, RgUSBDeviceData*) { return (*t)->isActivated(t, &a, &b); },
       20,
       {},
       ""},
      {"unlockConfiguration",
       [](Table** t, RgUSBDeviceData*) { return (*t)->unlockConfiguration(t, 5); },
       23,
       {5},
       ""},
      {"readPipeTO",
       [&](Table** t, RgUSBDeviceData* x) {
         // Same selector 13 as readPipe; just the last scalar differs, carrying the timeout of 250
         // where readPipe sends 0.
         length = 8;
         return (*t)->readPipeTO(t, 0x100, x, &length, 250);
       },
       13,
       {0x100, kToken, 8, 250},
       ""},
      {"writePipeTO",
       [&](Table** t, RgUSBDeviceData* x) {
         length = 9;
         return (*t)->writePipeTO(t, 0x101, x, &length, 1000);
       },
       14,
       {0x101, kToken, 9, 1000},
       ""},
      {"isActive",
       [&](Table** t, RgUSBDeviceData*) { return (*t)->isActive(t, &a, &b); },
       24,
       {},
       ""},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log for each row, so that last() cannot pick up the call of the row before if
    // this one made none.
    gadget::reset();
    EXPECT_EQ(c.call(dev_, d), 0);
    gadget::Call got = last();
    EXPECT_EQ(got.selector, c.selector);
    EXPECT_EQ(got.type, 0u);
    EXPECT_FALSE(got.async);
    // A copy, because the table is const and its placeholder has to be replaced by the token of
    // this run's buffer.
    std::vector<uint64_t> want = c.scalars;
    // Reads fill the buffer through its read token, writes send it through its write token.
    for (uint64_t& v : want)
      if (v == kToken)
        v = RgUSBDeviceDataMapToken(
            d, c.selector == 13 ? kRgUSBDeviceDataAccessRead : kRgUSBDeviceDataAccessWrite);
    EXPECT_EQ(got.scalars, want);
    EXPECT_EQ(got.structure, c.structure);
  }
  // Values that came back through out arguments; the table describes what goes to the service, so
  // they are checked here once all rows have run.
  EXPECT_EQ(pipe, 0x100u);
  EXPECT_EQ(size, 512u);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 1u);
  RgUSBDeviceDataRelease(d);
}

TEST_F(GadgetplugTest, ArgumentErrorsMakeNoCall) {
  make();
  EXPECT_EQ((*dev_)->createPipe(dev_, 0, 0, 0, 0, 0, 0, nullptr), kBad);
  EXPECT_EQ((*dev_)->createData(dev_, 16, nullptr), kBad);
  uint64_t second = 0;
  EXPECT_EQ((*dev_)->isActivated(dev_, nullptr, &second), kBad);
  EXPECT_EQ((*dev_)->getPipeCurrentMaxPacketSize(dev_, 1, nullptr), kBad);
  uint32_t length = 4;
  EXPECT_EQ((*dev_)->readPipe(dev_, 1, nullptr, &length), kBad);
  // Asynchronous calls need the object scheduled on a run loop first.
  RgUSBDeviceData* d = data();
  // createData has just logged a call of its own; without this reset the emptiness check after the
  // refused readPipeAsync would fail.
  gadget::reset();
  EXPECT_EQ((*dev_)->readPipeAsync(dev_, 1, d, 4, nullptr, nullptr), kBad);
  EXPECT_TRUE(gadget::calls().empty());
  RgUSBDeviceDataRelease(d);
}

TEST_F(GadgetplugTest, DescriptionConversion) {
  make();
  // A null description is not an argument error: the call is still made, with an empty structure.
  EXPECT_EQ((*dev_)->setDescription(dev_, nullptr), 0);
  EXPECT_EQ(last().selector, 2u);
  EXPECT_EQ(last().structure, "");
  gadget::reset();
  // The limit is 255 bytes: a string of 255 arrives whole, and one of 256 is refused as a failed
  // conversion and not cut short.
  EXPECT_EQ((*dev_)->setDescription(dev_, std::string(255, 'x').c_str()), 0);
  EXPECT_EQ(last().structure.size(), 255u);
  gadget::reset();
  EXPECT_EQ((*dev_)->setDescription(dev_, std::string(256, 'x').c_str()), kGeneric);
  // The byte 0xC3 opens a two-byte UTF-8 sequence, and the space after it is no continuation byte,
  // so the text is malformed. The empty log below shows that both bad strings are stopped before
  // the service is called.
  EXPECT_EQ((*dev_)->setDescription(dev_, "bad \xC3 utf-8"), kGeneric);
  EXPECT_TRUE(gadget::calls().empty());
}

TEST_F(GadgetplugTest, ReadPipeReturnsTransferredCountOnFailure) {
  make();
  RgUSBDeviceData* d = data();
  const int32_t overrun = static_cast<int32_t>(0xE00002E8);
  // Scripts the outcome of the transfer that follows: an error code together with 7 bytes moved.
  gadget::script_transfer(overrun, 7);
  uint32_t length = 64;
  EXPECT_EQ((*dev_)->readPipe(dev_, 0x100, d, &length), overrun);
  // length went in as 64 and comes out as 7 although the call failed, so a caller can still learn
  // how much of the buffer is filled.
  EXPECT_EQ(length, 7u);
  RgUSBDeviceDataRelease(d);
}

TEST_F(GadgetplugTest, DataBuffersComeFromTheServiceAndGoBack) {
  make();
  RgUSBDeviceData* d = data(100);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(last().selector, 18u);
  EXPECT_EQ(last().scalars, std::vector<uint64_t>{100});
  EXPECT_EQ(d->length, 100u);
  ASSERT_NE(d->bytes, nullptr);
  memset(d->bytes, 0xAB, d->length);  // the service's buffer is writable in full
  EXPECT_EQ(gadget::live_buffers(), 1u);
  // The reference count goes from 1 to 2 and back to 1, so the buffer must still be alive at the
  // next check; only the later release brings it to 0 and runs the release callback.
  RgUSBDeviceDataRetain(d);
  RgUSBDeviceDataRelease(d);
  EXPECT_EQ(gadget::live_buffers(), 1u);
  // Read before the last release, since d must not be touched after it. Selector 19 takes this
  // plain token, not one with an access added.
  const uint64_t token = d->mapToken;
  RgUSBDeviceDataRelease(d);
  EXPECT_EQ(last().selector, 19u);
  EXPECT_EQ(last().scalars, std::vector<uint64_t>{token});
  EXPECT_EQ(gadget::live_buffers(), 0u);
  // A capacity the service refuses gives its code and no data.
  RgUSBDeviceData* none = reinterpret_cast<RgUSBDeviceData*>(1);
  // One past the largest capacity the simulated service grants, so the refusal comes from the
  // service. none starts as a non-null value to show that the out argument is cleared.
  EXPECT_EQ((*dev_)->createData(dev_, gadget::kMaxDataCapacity + 1, &none), kBad);
  EXPECT_EQ(none, nullptr);
}

// result starts at -1 so that a 0 can only come from the callback, and calls is a count so that a
// completion delivered twice is noticed.
struct Completion {
  int calls = 0;
  int32_t result = -1;
  uint64_t transferred = 0;
};
// ctx is the Completion that the test passed in, written without a check, so it must stay alive
// until the run loop has delivered.
void on_complete(void* ctx, int32_t result, uint64_t transferred) {
  auto* c = static_cast<Completion*>(ctx);
  ++c->calls;
  c->result = result;
  c->transferred = transferred;
}

TEST_F(GadgetplugTest, AsynchronousTransfersCompleteOnTheRunLoop) {
  make();
  // Needed before any asynchronous call: without a scheduled run loop they are refused with kBad.
  ASSERT_EQ((*dev_)->scheduleWithRunLoop(dev_, OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode), 0);
  RgUSBDeviceData* d = data();
  // Each frame is 8 bytes, a 32-bit status and two 16-bit counts. The isochronous read passes 2
  // frames and must send a structure of 16 bytes; the write passes 1 and must send 8.
  RgUSBDeviceIsocFrame frames[2] = {{0, 16, 0}, {0, 16, 0}};
  struct AsyncCase {
    const char* name;
    std::function<int32_t(Completion*)> call;
    uint32_t selector;
    std::vector<uint64_t> scalars;
    uint64_t transferred;
    size_t structure_size;
  };
  const std::vector<AsyncCase> cases = {
      {"readPipeAsync",
       [&](Completion* c) { return (*dev_)->readPipeAsync(dev_, 0x100, d, 32, on_complete, c); },
       13,
       {0x100, RgUSBDeviceDataMapToken(d, kRgUSBDeviceDataAccessRead), 32, 0},
       32,
       0},
      {"writePipeAsync",
       [&](Completion* c) { return (*dev_)->writePipeAsync(dev_, 0x101, d, 16, on_complete, c); },
       14,
       {0x101, RgUSBDeviceDataMapToken(d, kRgUSBDeviceDataAccessWrite), 16, 0},
       16,
       0},
      {"readPipeAsyncTO",
       [&](Completion* c) {
         return (*dev_)->readPipeAsyncTO(dev_, 0x100, d, 8, 500, on_complete, c);
       },
       13,
       {0x100, RgUSBDeviceDataMapToken(d, kRgUSBDeviceDataAccessRead), 8, 500},
       8,
       0},
      {"writePipeAsyncTO",
       [&](Completion* c) {
         return (*dev_)->writePipeAsyncTO(dev_, 0x101, d, 4, 50, on_complete, c);
       },
       14,
       {0x101, RgUSBDeviceDataMapToken(d, kRgUSBDeviceDataAccessWrite), 4, 50},
       4,
       0},
      {"readIsochPipeAsync",
       [&](Completion* c) {
         // The start frame 1000 and the frame count 2 take the places that length and timeout have
         // in the other transfers.
         return (*dev_)->readIsochPipeAsync(dev_, 0x102, d, 1000, 2, frames, on_complete, c);
       },
       21,
       {0x102, RgUSBDeviceDataMapToken(d, kRgUSBDeviceDataAccessRead), 1000, 2},
       0,
       sizeof frames},
      {"writeIsochPipeAsync",
       [&](Completion* c) {
         return (*dev_)->writeIsochPipeAsync(dev_, 0x102, d, 7, 1, frames, on_complete, c);
       },
       22,
       {0x102, RgUSBDeviceDataMapToken(d, kRgUSBDeviceDataAccessWrite), 7, 1},
       0,
       sizeof(RgUSBDeviceIsocFrame)},
  };
  for (const AsyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    gadget::reset();
    Completion done;
    ASSERT_EQ(c.call(&done), 0);
    EXPECT_EQ(done.calls, 0);  // only the run loop delivers it
    gadget::Call got = last();
    EXPECT_EQ(got.selector, c.selector);
    EXPECT_TRUE(got.async);
    EXPECT_EQ(got.scalars, c.scalars);
    EXPECT_EQ(got.structure.size(), c.structure_size);
    run_loop();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.result, 0);
    EXPECT_EQ(done.transferred, c.transferred);
  }
  // A failed asynchronous transfer reports the service's code and count.
  Completion failed;
  gadget::script_transfer(static_cast<int32_t>(0xE00002EB), 3);
  ASSERT_EQ((*dev_)->readPipeAsync(dev_, 0x100, d, 32, on_complete, &failed), 0);
  run_loop();
  EXPECT_EQ(failed.result, static_cast<int32_t>(0xE00002EB));
  EXPECT_EQ(failed.transferred, 3u);
  // Unscheduled: completions wait on the port and nothing runs them.
  EXPECT_EQ((*dev_)->unscheduleFromRunLoop(dev_, OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode),
            0);
  // The call is still accepted after unscheduling, because the object was scheduled once. This
  // Completion has to live until the loop is scheduled again below, since its result is held until
  // then.
  Completion waiting;
  ASSERT_EQ((*dev_)->readPipeAsync(dev_, 0x100, d, 1, on_complete, &waiting), 0);
  EXPECT_EQ(OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 0.05, true), kOrvRunLoopRunFinished);
  EXPECT_EQ(waiting.calls, 0);
  ASSERT_EQ((*dev_)->scheduleWithRunLoop(dev_, OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode), 0);
  run_loop();
  EXPECT_EQ(waiting.calls, 1);
  RgUSBDeviceDataRelease(d);
}

// Class-command callbacks record what they saw.
struct ClassState {
  bool accept = true;
  // on_request hands this buffer over without retaining it, and the plug-in gives it back when the
  // command is done. A test must not release it after an accepted request, and needs a new buffer
  // for the next one.
  RgUSBDeviceData* reply = nullptr;
  int requests = 0, sent = 0, received = 0;
  RgUSBDeviceSetupPacket setup{};
  // Kept for comparing addresses only: the buffer may already have gone back to the service when
  // the test looks at it.
  RgUSBDeviceData* sent_data = nullptr;
  int32_t sent_status = 0;
  uint32_t sent_length = 0;
};

bool on_request(void* ctx, void* ctx2, const RgUSBDeviceSetupPacket* setup, uint32_t* length,
                RgUSBDeviceData** data, int32_t* status) {
  auto* s = static_cast<ClassState*>(ctx);
  // The tests register the address of setup as the second context, so this shows that both
  // contexts arrive, each in its own place.
  EXPECT_EQ(ctx2, static_cast<void*>(&s->setup));
  ++s->requests;
  s->setup = *setup;
  // Declining leaves the out arguments unset; the answer then carries zeros for length, token and
  // status.
  if (!s->accept) return false;
  *length = 6;
  *data = s->reply;
  *status = -2;
  return true;
}
int32_t on_received(void* ctx, void*, const RgUSBDeviceSetupPacket*, int32_t, uint32_t,
                    RgUSBDeviceData*) {
  ++static_cast<ClassState*>(ctx)->received;
  // An arbitrary value that must reappear as the first scalar of the answer, as in {5, 7} for
  // sequence 7.
  return 5;
}
void on_sent(void* ctx, void*, const RgUSBDeviceSetupPacket*, int32_t status, uint32_t length,
             RgUSBDeviceData* data) {
  auto* s = static_cast<ClassState*>(ctx);
  ++s->sent;
  s->sent_status = status;
  s->sent_length = length;
  s->sent_data = data;
}

TEST_F(GadgetplugTest, ClassCommandsAreAnsweredThroughSelectorNine) {
  make();
  ClassState st;
  ASSERT_EQ((*dev_)->setClassCommandCallbacks(dev_, on_request, nullptr, on_sent, &st, &st.setup,
                                              OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode),
            0);
  EXPECT_EQ(last().selector, 8u);
  EXPECT_TRUE(last().async);
  // One flag for each callback in the order request, received, sent: the null received callback
  // gives the 0 in the middle. The test that leaves out sent instead expects {1, 1, 0}.
  EXPECT_EQ(last().scalars, (std::vector<uint64_t>{1, 0, 1}));

  // A device-to-host request accepted with data: answered with the data's token, kept for
  // the data stage, then handed to the data-sent callback and given back.
  st.reply = data(16);
  // Worked out in advance, because st.reply is no longer valid once the command has finished. The
  // request type 0xA1 has bit 7 set, so data goes to the host and the write token is due.
  const uint64_t token = RgUSBDeviceDataMapToken(st.reply, kRgUSBDeviceDataAccessWrite);
  gadget::reset();
  // The arguments follow the order of the completion values: kind, request type, request, value,
  // index, setup length, length, sequence, status. Here the host asks for 6 bytes under sequence
  // 41.
  ASSERT_TRUE(gadget::send_class_command(0, 0xA1, 0x01, 0x0100, 2, 6, 0, 41, 0));
  run_loop();
  EXPECT_EQ(st.requests, 1);
  EXPECT_EQ(st.setup.requestType, 0xA1);
  EXPECT_EQ(st.setup.value, 0x0100);
  EXPECT_EQ(st.setup.index, 2);
  EXPECT_EQ(st.setup.length, 6);
  ASSERT_EQ(gadget::calls().size(), 1u);
  EXPECT_EQ(last().selector, 9u);
  // The answer is accept, length, token, status and sequence. The status -2 set by on_request
  // travels sign-extended to 64 bits.
  EXPECT_EQ(last().scalars, (std::vector<uint64_t>{1, 6, token, static_cast<uint64_t>(-2), 41}));
  EXPECT_EQ(gadget::live_buffers(), 1u);
  // Kind 1 reports the data stage as done. It repeats sequence 41, the number under which the
  // buffer was answered, and on_sent must then receive that same buffer.
  ASSERT_TRUE(gadget::send_class_command(1, 0xA1, 0x01, 0x0100, 2, 6, 6, 41, 0));
  run_loop();
  EXPECT_EQ(st.sent, 1);
  EXPECT_EQ(st.sent_length, 6u);
  EXPECT_EQ(st.sent_data, st.reply);
  EXPECT_EQ(last().selector, 19u);
  EXPECT_EQ(gadget::live_buffers(), 0u);

  // Declined: {0, 0, 0, 0, sequence}.
  st.accept = false;
  gadget::reset();
  ASSERT_TRUE(gadget::send_class_command(0, 0x21, 0x09, 0, 0, 0, 0, 42, 0));
  run_loop();
  EXPECT_EQ(last().selector, 9u);
  EXPECT_EQ(last().scalars, (std::vector<uint64_t>{0, 0, 0, 0, 42}));
}

TEST_F(GadgetplugTest, DataReceivedFromTheHostIsAnsweredWithTheCallbackResult) {
  make();
  ASSERT_EQ((*dev_)->scheduleWithRunLoop(dev_, OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode), 0);
  ClassState st;
  // No run loop of its own: the object's reply port serves the class commands.
  ASSERT_EQ((*dev_)->setClassCommandCallbacks(dev_, on_request, on_received, nullptr, &st,
                                              &st.setup, nullptr, nullptr),
            0);
  EXPECT_EQ(last().scalars, (std::vector<uint64_t>{1, 1, 0}));
  st.reply = data(8);
  gadget::reset();
  ASSERT_TRUE(gadget::send_class_command(0, 0x21, 0x09, 0x0200, 0, 6, 0, 7, 0));
  run_loop();
  // 0x21 has bit 7 clear, so the host sends the data and the answer carries the read token, which
  // lets the service fill the buffer.
  EXPECT_EQ(last().scalars, (std::vector<uint64_t>{
                                1, 6, RgUSBDeviceDataMapToken(st.reply, kRgUSBDeviceDataAccessRead),
                                static_cast<uint64_t>(-2), 7}));
  ASSERT_TRUE(gadget::send_class_command(2, 0x21, 0x09, 0x0200, 0, 6, 6, 7, 0));
  run_loop();
  EXPECT_EQ(st.received, 1);
  auto calls = gadget::calls();
  ASSERT_GE(calls.size(), 3u);
  // calls[0] is the answer to the request. The answer to received data uses selector 9 as well,
  // but with two scalars: the callback's result and the sequence.
  EXPECT_EQ(calls[1].selector, 9u);
  EXPECT_EQ(calls[1].scalars, (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(calls[2].selector, 19u);  // the data is given back after the answer
}

TEST_F(GadgetplugTest, DirectionNotMatchingTheKindStopsTheProcess) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters when the process may have other threads. The statement runs only in the child,
  // so the parent's fixture members stay null.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        make();
        ClassState st;
        (*dev_)->setClassCommandCallbacks(dev_, on_request, on_received, on_sent, &st, &st.setup,
                                          OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode);
        gadget::send_class_command(1, 0x21, 0x09, 0, 0, 0, 0, 1, 0);  // host-to-device "sent"
        run_loop();
      },
      "direction == kUSBIn");
  // The mirror case: kind 2 reports data received from the host, but 0xA1 has bit 7 set and so
  // names a device-to-host request.
  EXPECT_DEATH(
      {
        make();
        ClassState st;
        (*dev_)->setClassCommandCallbacks(dev_, on_request, on_received, on_sent, &st, &st.setup,
                                          OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode);
        gadget::send_class_command(2, 0xA1, 0x01, 0, 0, 0, 0, 1, 0);
        run_loop();
      },
      "direction == kUSBOut");
}

TEST_F(GadgetplugTest, DemandLaunchRegistersOnceAndChecksTheName) {
  make();
  // One character over the limit: 127 pass the conversion and 128 do not.
  EXPECT_EQ((*dev_)->registerForDemandLaunch(dev_, std::string(128, 'a').c_str()), kGeneric);
  // Launch names are held to a narrower character set than descriptions: the accented letter that
  // setDescription accepts is refused here.
  EXPECT_EQ((*dev_)->registerForDemandLaunch(dev_, "com.example.gad\xC3\xA9t"), kGeneric);
  // 127 characters pass the conversion; the check-in itself may then refuse a name whose
  // socket path is too long for this file system, which is not the conversion's failure.
  EXPECT_NE((*dev_)->registerForDemandLaunch(dev_, std::string(127, 'a').c_str()), kGeneric);
  EXPECT_TRUE(gadget::notification_ports().empty() || gadget::notification_ports().size() == 1u);
  gadget::reset();
  EXPECT_EQ((*dev_)->registerForDemandLaunch(dev_, "com.example.gadget"), 0);
  // Once a name is registered, later calls succeed without looking at their argument, so neither
  // null nor another name is an error or adds a second port.
  EXPECT_EQ((*dev_)->registerForDemandLaunch(dev_, nullptr), 0);  // already registered
  EXPECT_EQ((*dev_)->registerForDemandLaunch(dev_, "com.example.other"), 0);
  EXPECT_EQ(gadget::notification_ports().size(), 1u);  // one check-in, one hand-over
}

TEST_F(GadgetplugTest, DemandLaunchHandsTheCheckedInPortToTheService) {
  make();
  ASSERT_EQ((*dev_)->scheduleWithRunLoop(dev_, OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode), 0);
  ASSERT_EQ((*dev_)->registerForDemandLaunch(dev_, "com.example.gadget"), 0);
  auto ports = gadget::notification_ports();
  ASSERT_EQ(ports.size(), 1u);
  // The same type value has to be given to request_launch: 0x12345 finds the port, and 0x1 below
  // finds none.
  EXPECT_EQ(ports[0].type, 0x12345u);
  EXPECT_EQ(ports[0].reference, 0xDEADD00Du);
  EXPECT_EQ(ports[0].address, host("/var/run/services/com.example.gadget"));
  // Launch requests on the port are taken and ignored, as many as come.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(gadget::request_launch(0x12345));
    run_loop();
  }
  EXPECT_FALSE(gadget::request_launch(0x1));
  // The object's end checks the name out: the port's socket is gone.
  (*dev_)->Release(dev_);
  // The reference is already given up, so the pointer is nulled to keep TearDown from releasing it
  // again; the same holds for plug_.
  dev_ = nullptr;
  (*plug_)->Release(plug_);
  plug_ = nullptr;
  EXPECT_NE(access(host("/var/run/services/com.example.gadget").c_str(), F_OK), 0);
  EXPECT_FALSE(gadget::request_launch(0x12345));
}

TEST_F(GadgetplugTest, DemandLaunchTakesTheSocketTheServiceManagerHandedOver) {
  // Process-wide state (descriptor 3, the hand-over variables): in a child of its own.
  const std::string elsewhere = host("/handed-over.sock");
  // Each step returns a number of its own from 1 to 7, so a failure can be traced to its place,
  // and 0 means that all of them passed.
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [&] {
        int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure is zeroed and the copy stops one byte short of the array, so the path
        // stays terminated even when it is cut.
        strncpy(a.sun_path, elsewhere.c_str(), sizeof a.sun_path - 1);
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0)
          return 1;
        // Under the systemd socket-activation convention, passed descriptors start at 3, so the
        // listening socket has to be moved to exactly that number.
        if (dup2(l, 3) != 3) return 2;
        setenv("LISTEN_FDS", "1", 1);
        // The convention makes the variables valid only for the process named here, so getpid()
        // must be called in the child. LISTEN_FDNAMES must also hold the very name that is
        // registered below.
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDNAMES", "com.example.launched", 1);
        make();
        // A failed ASSERT in make() does not stop this lambda, so the null pointer is checked
        // before it is used.
        if (!dev_) return 3;
        if ((*dev_)->registerForDemandLaunch(dev_, "com.example.launched") != 0) return 4;
        auto ports = gadget::notification_ports();
        // The address must be the one bound above, which shows that the plug-in passed on the
        // inherited socket and did not create one.
        if (ports.size() != 1 || ports[0].address != elsewhere) return 5;
        // Nothing was made under the device's service path.
        if (access(host("/var/run/services/com.example.launched").c_str(), F_OK) == 0) return 6;
        return gadget::request_launch(0x12345) ? 0 : 7;
      },
      std::chrono::seconds(20)));
}

struct Heard {
  std::vector<std::vector<uintptr_t>> messages;
};

// Pointers are stored as integers, so that a whole message compares with a plain list: {4, 4,
// 0x55} is type 4, argument 4 and the stored argument given to setMessageCallback.
void on_message(void* context, uint32_t type, void* argument, void* stored) {
  static_cast<Heard*>(context)->messages.push_back(
      {type, reinterpret_cast<uintptr_t>(argument), reinterpret_cast<uintptr_t>(stored)});
}

TEST_F(GadgetplugTest, GeneralInterestMessagesReachTheMessageCallbackWhileOpen) {
  make();
  ASSERT_EQ((*dev_)->scheduleWithRunLoop(dev_, OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode), 0);
  Heard heard;
  ASSERT_EQ((*dev_)->setMessageCallback(dev_, on_message, &heard, reinterpret_cast<void*>(0x55)),
            0);
  char path[512] = {};
  ASSERT_EQ(RgRegistryEntryGetPath(service_, kRgServicePlane, path), 0);
  // Appends one line holding the service's path, a type and an argument. The temporary stream
  // closes at the end of the statement, so the line is in the file before the loop runs.
  auto post = [&](const std::string& line) {
    std::ofstream(host(kRgInterestLogPath), std::ios::app) << path << " " << line << "\n";
  };
  post("0x100 1");  // before open: nobody listens
  ASSERT_EQ((*dev_)->open(dev_, 0), 0);
  run_loop();
  EXPECT_TRUE(heard.messages.empty());
  post("0xE0008001 7");
  post("3 0x20");
  run_loop();
  EXPECT_EQ(heard.messages,
            (std::vector<std::vector<uintptr_t>>{{0xE0008001u, 7, 0x55}, {3, 0x20, 0x55}}));
  ASSERT_EQ((*dev_)->close(dev_, 0), 0);
  post("9 9");
  run_loop();
  EXPECT_EQ(heard.messages.size(), 2u);
  // Opened again, the object hears each message once.
  ASSERT_EQ((*dev_)->open(dev_, 0), 0);
  post("4 4");
  run_loop();
  // Two messages from before plus this one make 3. A listener left over from the first open would
  // deliver it twice, and a replay of the 9 9 posted while closed would also raise the count.
  EXPECT_EQ(heard.messages.size(), 3u);
  EXPECT_EQ(heard.messages.back(), (std::vector<uintptr_t>{4, 4, 0x55}));
}

TEST_F(GadgetplugTest, UnstartedObjectAnswersNotOpen) {
  auto** p =
      static_cast<OrvPlugInInterface**>(factory()(nullptr, U(kRgUSBDeviceInterfaceTypeIDString)));
  void* out = nullptr;
  ASSERT_EQ((*p)->QueryInterface(p, U(kRgUSBDeviceInterfaceIDString), &out), 0);
  auto** dev = static_cast<Table**>(out);
  EXPECT_EQ((*dev)->open(dev, 0), static_cast<int32_t>(kRgReturnNotOpen));
  RgUSBDeviceData* d = nullptr;
  EXPECT_EQ((*dev)->createData(dev, 8, &d), static_cast<int32_t>(kRgReturnNotOpen));
  EXPECT_EQ(d, nullptr);
  // Scheduling needs a started object too, but reports that as an argument error and not as not
  // open.
  EXPECT_EQ((*dev)->scheduleWithRunLoop(dev, OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode), kBad);
  EXPECT_TRUE(gadget::calls().empty());
  (*dev)->Release(dev);
  EXPECT_EQ((*p)->Release(p), 0u);
}

// The service keeps each map token's access: a transfer whose direction does not match the
// token's access is refused with the argument error and moves nothing.
class UsbMapTokens : public GadgetplugTest {
 protected:
  // Opens a second connection that bypasses the plug-in, so that a test can send tokens the
  // plug-in would not choose. It reuses the service found by make(); called in the other order,
  // make() would overwrite service_ and lose that reference.
  void open_raw() {
    if (!service_) service_ = find("RgUSBDeviceInterface");
    ASSERT_NE(service_, nullptr);
    ASSERT_EQ(RgServiceOpen(service_, RgTaskSelf(), 0, &raw_), 0);
  }
  void TearDown() override {
    // The connection is closed before the base class releases the service it was opened on.
    if (raw_) RgServiceClose(raw_);
    GadgetplugTest::TearDown();
  }
  // Callers that do not need outputs get spare room for four values. out_count is both input and
  // output: the room available on entry, the number of values returned on exit.
  int32_t call(uint32_t selector, std::vector<uint64_t> in, uint64_t* out = nullptr,
               uint32_t* out_count = nullptr) {
    uint64_t spare[4] = {};
    uint32_t spare_count = 4;
    return RgConnectCallScalarMethod(raw_, selector, in.data(), uint32_t(in.size()),
                                     out ? out : spare, out_count ? out_count : &spare_count);
  }
  rg_connect_t raw_ = nullptr;
};

TEST_F(UsbMapTokens, TransfersNeedTheTokenOfTheirDirection) {
  open_raw();
  uint64_t v[3] = {};
  uint32_t n = 3;
  ASSERT_EQ(call(18, {64}, v, &n), 0);
  ASSERT_EQ(n, 3u);
  // The third output of selector 18 is the buffer's own token; the access tokens are formed by
  // adding an access value to it.
  const uint64_t buffer = v[2];
  const uint64_t read = buffer + gadget::kMapAccessRead;
  const uint64_t write = buffer + gadget::kMapAccessWrite;
  struct Row {
    const char* name;
    uint32_t selector;
    uint64_t token;
    int32_t result;
  };
  const Row rows[] = {
      {"read with the read token", 13, read, 0},
      {"read with the write token", 13, write, kBad},
      {"read with the buffer's own token", 13, buffer, kBad},
      {"write with the write token", 14, write, 0},
      {"write with the read token", 14, read, kBad},
      {"write with the buffer's own token", 14, buffer, kBad},
      {"isochronous read with the read token", 21, read, 0},
      {"isochronous read with the write token", 21, write, kBad},
      {"isochronous write with the write token", 22, write, 0},
      {"isochronous write with the read token", 22, read, kBad},
      {"a token never handed out", 13, buffer + 4 + gadget::kMapAccessRead, kBad},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starts at 99 so that a count written by the service, 8 here, differs from a value left
    // untouched.
    uint64_t done[1] = {99};
    uint32_t count = 1;
    EXPECT_EQ(call(r.selector, {0x100, r.token, 8, 0}, done, &count), r.result);
    // Just the plain transfers are checked for an output: one value, the 8 bytes moved, on success
    // and none on refusal. For the isochronous rows the result code alone is compared.
    if (r.selector == 13 || r.selector == 14) {
      EXPECT_EQ(count, r.result == 0 ? 1u : 0u);
      if (r.result == 0) {
        EXPECT_EQ(done[0], 8u);
      }
    }
  }
  // Access tokens are no names for the buffer: only its own token gives it back, and then
  // none of them is honoured any more.
  EXPECT_EQ(call(19, {read}), kBad);
  EXPECT_EQ(gadget::live_buffers(), 1u);
  EXPECT_EQ(call(19, {buffer}), 0);
  EXPECT_EQ(gadget::live_buffers(), 0u);
  EXPECT_EQ(call(13, {0x100, read, 8, 0}), kBad);
  EXPECT_EQ(call(14, {0x100, write, 8, 0}), kBad);
}

TEST_F(UsbMapTokens, ClassCommandDataStagesNeedTheTokenOfTheirDirection) {
  make();
  open_raw();
  ClassState st;
  ASSERT_EQ(
      (*dev_)->setClassCommandCallbacks(dev_, on_request, on_received, on_sent, &st, &st.setup,
                                        OrvRunLoopGetCurrent(), kOrvRunLoopDefaultMode),
      0);
  // The plug-in answers each direction with the token the service honours (each answer
  // takes the request's data over).
  for (uint8_t request_type : {uint8_t(0xA1), uint8_t(0x21)}) {
    SCOPED_TRACE(request_type);
    // A new buffer for each pass, since the answer in the pass before took over the last one.
    st.reply = data(16);
    gadget::reset();
    ASSERT_TRUE(gadget::send_class_command(0, request_type, 0x01, 0, 0, 6, 0, 60, 0));
    run_loop();
    auto calls = gadget::calls();
    // Searched for by selector, so that the check does not depend on what else was logged or in
    // which order.
    auto answer = std::find_if(calls.begin(), calls.end(),
                               [](const gadget::Call& c) { return c.selector == 9; });
    ASSERT_NE(answer, calls.end());
    EXPECT_EQ(answer->result, 0);
  }
  // An answer with the other direction's token is refused.
  RgUSBDeviceData* other = data(16);
  const uint64_t read = RgUSBDeviceDataMapToken(other, kRgUSBDeviceDataAccessRead);
  const uint64_t write = RgUSBDeviceDataMapToken(other, kRgUSBDeviceDataAccessWrite);
  // The plug-in hears of these requests as well, but its run loop does not run until the end of
  // the test, so the raw connection gets to answer first.
  ASSERT_TRUE(gadget::send_class_command(0, 0xA1, 0x01, 0, 0, 6, 0, 70, 0));
  ASSERT_TRUE(gadget::send_class_command(0, 0x21, 0x01, 0, 0, 6, 0, 71, 0));
  EXPECT_EQ(call(9, {1, 6, read, 0, 70}), kBad);   // device to host: sent from the buffer
  EXPECT_EQ(call(9, {1, 6, write, 0, 71}), kBad);  // host to device: read into the buffer
  // New requests with sequences 72 and 73, so that the accepted answers do not depend on what a
  // refused one does to 70 and 71.
  ASSERT_TRUE(gadget::send_class_command(0, 0xA1, 0x01, 0, 0, 6, 0, 72, 0));
  ASSERT_TRUE(gadget::send_class_command(0, 0x21, 0x01, 0, 0, 6, 0, 73, 0));
  EXPECT_EQ(call(9, {1, 6, write, 0, 72}), 0);
  EXPECT_EQ(call(9, {1, 6, read, 0, 73}), 0);
  // The loop now delivers the queued requests to on_request. Accepting them would hand out
  // st.reply again, although its reference has already been taken over by an earlier answer.
  st.accept = false;  // the plug-in's own answers to these decline
  run_loop();
  RgUSBDeviceDataRelease(other);
}

}  // namespace
