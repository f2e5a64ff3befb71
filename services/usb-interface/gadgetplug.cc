// The USB device-interface plug-in module: factory, reference-counted base object, interface
// maps and lookup, and the device-interface object whose table functions each make one
// user-client call on the service (see gadgetplug.h).
#include "services/usb-interface/gadgetplug.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/errors.h"
#include "platform/registry/user_client.h"
#include "platform/service/service.h"

namespace {

// Selectors of the device-interface user client.
enum : uint32_t {
  kSelOpen = 0,
  kSelClose = 1,
  kSelSetDescription = 2,
  kSelSetClass = 3,
  kSelSetSubClass = 4,
  kSelSetProtocol = 5,
  kSelAppendStandardDescriptor = 6,
  kSelAppendNonStandardDescriptor = 7,
  kSelSetClassCommandCallbacks = 8,
  kSelClassCommandAnswer = 9,
  kSelCreatePipe = 10,
  kSelCommitConfiguration = 11,
  kSelSetAlternateSetting = 12,
  kSelReadPipe = 13,
  kSelWritePipe = 14,
  kSelStallPipe = 15,
  kSelAbortPipe = 16,
  kSelGetMaxPacketSize = 17,
  kSelCreateData = 18,
  kSelReleaseData = 19,
  kSelIsActivated = 20,
  kSelReadIsoch = 21,
  kSelWriteIsoch = 22,
  kSelUnlockConfiguration = 23,
  kSelIsActive = 24,
};

constexpr int32_t kGeneric = static_cast<int32_t>(0xE0000001);
constexpr int32_t kError = static_cast<int32_t>(0xE00002BC);
constexpr int32_t kNoMemory = static_cast<int32_t>(0xE00002BD);
constexpr int32_t kBadArgument = static_cast<int32_t>(0xE00002C2);
// Longest description in bytes, and longest demand-launch service name in characters.
constexpr size_t kMaxDescription = 255;
constexpr size_t kMaxLaunchName = 127;
// Most isochronous frames one call describes.
constexpr uint32_t kMaxIsochFrames = 1024;
constexpr uint32_t kDemandLaunchNotificationType = 0x12345;
constexpr uint64_t kDemandLaunchReference = 0xDEADD00D;

OrvUUID uuid(const char* text) {
  OrvUUID u{};
  OrvUUIDFromString(text, &u);
  return u;
}

const OrvUUID& type_id() {
  static const OrvUUID u = uuid(kRgUSBDeviceInterfaceTypeIDString);
  return u;
}
const OrvUUID& factory_id() {
  static const OrvUUID u = uuid(kRgUSBDeviceFactoryIDString);
  return u;
}
const OrvUUID& interface_id() {
  static const OrvUUID u = uuid(kRgUSBDeviceInterfaceIDString);
  return u;
}

uint64_t sx(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

bool valid_utf8(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    if (len == 2 && c < 0xC2) return false;
    for (size_t k = 1; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    if (len == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0)))
      return false;
    if (len == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || c > 0xF4 || (c == 0xF4 && s[i + 1] >= 0x90)))
      return false;
    i += len;
  }
  return true;
}

class RgUSBDeviceIUnknown;

struct InterfaceMap {
  const void* table;
  RgUSBDeviceIUnknown* object;
};

std::mutex g_factory_lock;
uint32_t factoryRefCount = 0;

void factoryAddRef() {
  std::lock_guard<std::mutex> g(g_factory_lock);
  if (factoryRefCount++ == 0) OrvPlugInRegisterFactoryInstance(factory_id());
}

void factoryRelease() {
  std::lock_guard<std::mutex> g(g_factory_lock);
  if (factoryRefCount == 0) return;
  if (--factoryRefCount == 0) OrvPlugInUnregisterFactoryInstance(factory_id());
}

class RgUSBDeviceIUnknown {
 public:
  explicit RgUSBDeviceIUnknown(const void* table) : iunknown_{table, this} { factoryAddRef(); }
  virtual ~RgUSBDeviceIUnknown() { factoryRelease(); }
  virtual int32_t queryInterface(OrvUUID iid, void** out) = 0;
  virtual uint32_t addRef() { return ++refCount_; }
  virtual uint32_t release() {
    uint32_t n = --refCount_;
    if (n == 0) delete this;
    return n;
  }

  static RgUSBDeviceIUnknown* owner(void* self) { return static_cast<InterfaceMap*>(self)->object; }
  static int32_t genericQueryInterface(void* self, OrvUUID iid, void** out) {
    return owner(self)->queryInterface(iid, out);
  }
  static uint32_t genericAddRef(void* self) { return owner(self)->addRef(); }
  static uint32_t genericRelease(void* self) { return owner(self)->release(); }

  InterfaceMap* first_map() { return &iunknown_; }

 protected:
  std::atomic<uint32_t> refCount_{1};
  InterfaceMap iunknown_;
};

// A reference of an asynchronous transfer: the client's callback and context.
struct AsyncRef {
  RgUSBDeviceAsyncCallback callback;
  void* context;
};

extern const OrvPlugInInterface sRgYkPlugInInterfaceV1;
extern const RgUSBDeviceInterfaceInterface sRgUSBDeviceInterfaceInterface;

class RgUSBDeviceInterfaceClass : public RgUSBDeviceIUnknown {
 public:
  RgUSBDeviceInterfaceClass()
      : RgUSBDeviceIUnknown(&sRgYkPlugInInterfaceV1),
        interface_{&sRgUSBDeviceInterfaceInterface, this} {}

  ~RgUSBDeviceInterfaceClass() override {
    unschedule_sources();
    if (classSource_) OrvRunLoopRemoveSource(classLoop_, classSource_);
    if (lodSource_) OrvRunLoopRemoveSource(lodLoop_, lodSource_);
    RgAsyncPortDestroy(asyncPort_);
    RgAsyncPortDestroy(classPort_);
    if (lodPort_ >= 0) orv::service::orv_service_check_out(lodName_, lodPort_);
    if (interest_) RgObjectRelease(interest_);
    if (notifyPort_) RgNotificationPortDestroy(notifyPort_);
    {
      std::lock_guard<std::mutex> g(refs_lock());
      for (AsyncRef* r : pending_) {
        owners_lookup().erase(r);
        all_refs().erase(r);
        delete r;
      }
    }
    if (classData_) RgUSBDeviceDataRelease(classData_);
    if (connect_) RgServiceClose(connect_);
    if (service_) RgObjectRelease(service_);
  }

  int32_t queryInterface(OrvUUID iid, void** out) override {
    if (!out) return kBadArgument;
    if (OrvUUIDEqual(iid, kOrvUnknownInterfaceID) || OrvUUIDEqual(iid, kOrvPlugInInterfaceID)) {
      *out = &iunknown_;
    } else if (OrvUUIDEqual(iid, interface_id())) {
      *out = &interface_;
    } else {
      *out = nullptr;
      return kRgUSBDeviceNoInterface;
    }
    addRef();
    return 0;
  }

  static RgUSBDeviceInterfaceClass* self_of(void* self) {
    return static_cast<RgUSBDeviceInterfaceClass*>(owner(self));
  }

  // Standard plug-in functions.
  int32_t probe(rg_service_t service) {
    return service && RgObjectConformsTo(service, kRgUSBDeviceInterfaceClassName) ? 0
                                                                                  : kBadArgument;
  }

  int32_t start(rg_service_t service) {
    if (!service || service_) return kBadArgument;
    RgObjectRetain(service);
    service_ = service;
    rg_connect_t c = nullptr;
    if (RgServiceOpen(service, RgTaskSelf(), 0, &c) != 0 || !c) {
      RgObjectRelease(service_);
      service_ = nullptr;
      return kError;
    }
    connect_ = c;
    notifyPort_ = RgNotificationPortCreate(kRgMasterPortDefault);
    if (!notifyPort_) {
      RgServiceClose(connect_);
      connect_ = nullptr;
      RgObjectRelease(service_);
      service_ = nullptr;
      return kNoMemory;
    }
    return 0;
  }

  int32_t call(uint32_t sel, std::initializer_list<uint64_t> in, uint64_t* out = nullptr,
               uint32_t out_count = 0, const void* st = nullptr, size_t st_size = 0,
               uint32_t* got = nullptr) {
    uint64_t scalars[8] = {};
    uint32_t n = 0;
    for (uint64_t v : in) scalars[n++] = v;
    uint32_t oc = out_count;
    int32_t r =
        RgConnectCallMethod(connect_, sel, scalars, n, st, st_size, out, &oc, nullptr, nullptr);
    if (got) *got = oc;
    return r;
  }

  static void async_done(void* refcon, rg_return_t result, const uint64_t* args, uint32_t count) {
    AsyncRef ref{};
    if (!take(static_cast<AsyncRef*>(refcon), &ref)) return;
    if (ref.callback) ref.callback(ref.context, result, count ? args[0] : 0);
  }

  int32_t call_async(uint32_t sel, std::initializer_list<uint64_t> in, RgUSBDeviceAsyncCallback cb,
                     void* ctx, const void* st = nullptr, size_t st_size = 0) {
    if (!asyncPort_) return kBadArgument;
    auto* ref = new AsyncRef{cb, ctx};
    remember(ref);
    uint64_t scalars[8] = {};
    uint32_t n = 0;
    for (uint64_t v : in) scalars[n++] = v;
    uint64_t out[1] = {};
    uint32_t oc = 1;
    int32_t r = RgConnectCallAsyncMethod(connect_, sel, asyncPort_, async_done, ref, scalars, n, st,
                                         st_size, out, &oc, nullptr, nullptr);
    // Failed at once: no completion will come.
    if (r != 0) take(ref, nullptr);
    return r;
  }

  // Pending asynchronous references by object, so that clean-up frees what never completed.
  static std::mutex& refs_lock() {
    static std::mutex m;
    return m;
  }
  static std::set<AsyncRef*>& all_refs() {
    static std::set<AsyncRef*> s;
    return s;
  }
  void remember(AsyncRef* ref) {
    std::lock_guard<std::mutex> g(refs_lock());
    pending_.insert(ref);
    all_refs().insert(ref);
    owners_lookup()[ref] = this;
  }
  // Removes a pending reference, copying it out; false when it is not pending any more.
  static bool take(AsyncRef* ref, AsyncRef* copy) {
    std::lock_guard<std::mutex> g(refs_lock());
    auto it = owners_lookup().find(ref);
    if (it == owners_lookup().end()) return false;
    it->second->pending_.erase(ref);
    owners_lookup().erase(it);
    all_refs().erase(ref);
    if (copy) *copy = *ref;
    delete ref;
    return true;
  }
  static std::map<AsyncRef*, RgUSBDeviceInterfaceClass*>& owners_lookup();

  // Run-loop scheduling.
  static void on_reply(void* info) { RgAsyncPortDispatch(static_cast<RgAsyncPortRef>(info)); }
  static void on_notification(void* info) {
    RgNotificationPortDispatch(static_cast<RgNotificationPortRef>(info));
  }
  // Launch requests on the demand-launch port are taken and ignored: the service only needs
  // the port to exist (the program runs already).
  static void _handleLodCallback(void* info) {
    int fd = *static_cast<int*>(info);
    for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) ::close(c);
  }

  // General-interest messages of the service, to the message callback.
  static void _interestCallback(void* refcon, rg_service_t, uint32_t type, void* argument) {
    auto* self = static_cast<RgUSBDeviceInterfaceClass*>(refcon);
    if (self->messageCallback_)
      self->messageCallback_(self->messageContext_, type, argument, self->messageArgument_);
  }

  int32_t open(uint32_t options) {
    int32_t r = call(kSelOpen, {options});
    if (r != 0 || interest_ || !notifyPort_) return r;
    return RgServiceAddInterestNotification(notifyPort_, service_, kRgGeneralInterest,
                                            _interestCallback, this, &interest_);
  }

  // Ends the interest registration (with the port that carries it) before closing, so that a
  // closed object hears no more messages; the new port takes the old one's place on the loop.
  int32_t close(uint32_t options) {
    if (interest_) {
      RgObjectRelease(interest_);
      interest_ = nullptr;
      if (notifySource_) OrvRunLoopRemoveSource(loop_, notifySource_);
      notifySource_ = nullptr;
      RgNotificationPortDestroy(notifyPort_);
      notifyPort_ = RgNotificationPortCreate(kRgMasterPortDefault);
      int nfd = notifyPort_ ? RgNotificationPortGetFileDescriptor(notifyPort_) : -1;
      if (loop_ && nfd >= 0)
        notifySource_ =
            OrvRunLoopAddFileDescriptor(loop_, nfd, on_notification, notifyPort_, mode_.c_str());
    }
    return call(kSelClose, {options});
  }

  void unschedule_sources() {
    if (asyncSource_) OrvRunLoopRemoveSource(loop_, asyncSource_);
    if (notifySource_) OrvRunLoopRemoveSource(loop_, notifySource_);
    asyncSource_ = notifySource_ = nullptr;
    loop_ = nullptr;
    mode_.clear();
  }

  int32_t schedule(OrvRunLoopRef loop, const char* mode) {
    if (!loop || !mode || !connect_) return kBadArgument;
    if (!asyncPort_) {
      asyncPort_ = RgAsyncPortCreate();
      if (!asyncPort_) return kNoMemory;
    }
    if (loop_) unschedule_sources();
    asyncSource_ = OrvRunLoopAddFileDescriptor(loop, RgAsyncPortGetFileDescriptor(asyncPort_),
                                               on_reply, asyncPort_, mode);
    if (!asyncSource_) return kNoMemory;
    int nfd = RgNotificationPortGetFileDescriptor(notifyPort_);
    if (nfd >= 0)
      notifySource_ = OrvRunLoopAddFileDescriptor(loop, nfd, on_notification, notifyPort_, mode);
    loop_ = loop;
    mode_ = mode;
    return 0;
  }

  int32_t unschedule(OrvRunLoopRef, const char*) {
    unschedule_sources();
    return 0;
  }

  // Class commands.
  static void class_done(void* refcon, rg_return_t, const uint64_t* args, uint32_t count) {
    if (count < kRgUSBClassCommandValueCount) return;
    static_cast<RgUSBDeviceInterfaceClass*>(refcon)->_classCommandCallbacksHandler(args);
  }

  void _classCommandCallbacksHandler(const uint64_t* v) {
    RgUSBDeviceSetupPacket setup;
    setup.requestType = static_cast<uint8_t>(v[kRgUSBClassCommandRequestType]);
    setup.request = static_cast<uint8_t>(v[kRgUSBClassCommandRequest]);
    setup.value = static_cast<uint16_t>(v[kRgUSBClassCommandValue]);
    setup.index = static_cast<uint16_t>(v[kRgUSBClassCommandIndex]);
    setup.length = static_cast<uint16_t>(v[kRgUSBClassCommandSetupLength]);
    const uint64_t kind = v[kRgUSBClassCommandKind];
    const uint32_t length = static_cast<uint32_t>(v[kRgUSBClassCommandLength]);
    const uint64_t sequence = v[kRgUSBClassCommandSequence];
    const int32_t status = static_cast<int32_t>(v[kRgUSBClassCommandStatus]);
    const bool in_direction = (setup.requestType & 0x80) != 0;
    if (kind == 0) {
      release_class_data();
      uint32_t out_length = 0;
      RgUSBDeviceData* data = nullptr;
      int32_t out_status = 0;
      bool accepted = request_ && request_(classContext_, classContext2_, &setup, &out_length,
                                           &data, &out_status);
      if (accepted) {
        const bool data_stage = setup.length != 0;
        // The data stage sends the buffer to the host (device to host) or fills it.
        const uint64_t token =
            data ? RgUSBDeviceDataMapToken(data, in_direction ? kRgUSBDeviceDataAccessWrite
                                                              : kRgUSBDeviceDataAccessRead)
                 : 0u;
        call(kSelClassCommandAnswer,
             {1, data_stage ? out_length : 0u, token, sx(out_status), sequence});
        const bool keep = data_stage && (in_direction ? sent_ != nullptr : received_ != nullptr);
        if (keep) {
          classData_ = data;
        } else if (data) {
          RgUSBDeviceDataRelease(data);
        }
      } else {
        call(kSelClassCommandAnswer, {0, 0, 0, 0, sequence});
        if (data) RgUSBDeviceDataRelease(data);
      }
    } else if (kind == 1) {
      if (!in_direction) {
        fprintf(stderr, "_classCommandCallbacksHandler: assertion failed: direction == kUSBIn\n");
        abort();
      }
      if (sent_) sent_(classContext_, classContext2_, &setup, status, length, classData_);
      release_class_data();
    } else if (kind == 2) {
      if (in_direction) {
        fprintf(stderr, "_classCommandCallbacksHandler: assertion failed: direction == kUSBOut\n");
        abort();
      }
      int32_t result =
          received_ ? received_(classContext_, classContext2_, &setup, status, length, classData_)
                    : 0;
      call(kSelClassCommandAnswer, {sx(result), sequence});
      release_class_data();
    }
  }

  void release_class_data() {
    if (classData_) RgUSBDeviceDataRelease(classData_);
    classData_ = nullptr;
  }

  int32_t set_class_command_callbacks(RgUSBDeviceClassRequestCallback request,
                                      RgUSBDeviceDataReceivedCallback received,
                                      RgUSBDeviceDataSentCallback sent, void* context,
                                      void* context2, OrvRunLoopRef loop, const char* mode) {
    RgAsyncPortRef port = asyncPort_;
    if (loop) {
      if (!classPort_) {
        classPort_ = RgAsyncPortCreate();
        if (!classPort_) return kNoMemory;
        classSource_ = OrvRunLoopAddFileDescriptor(loop, RgAsyncPortGetFileDescriptor(classPort_),
                                                   on_reply, classPort_, mode);
        if (!classSource_) return kNoMemory;
        classLoop_ = loop;
        classMode_ = mode ? mode : kOrvRunLoopDefaultMode;
      }
      port = classPort_;
    }
    if (!port) return kBadArgument;
    request_ = request;
    received_ = received;
    sent_ = sent;
    classContext_ = context;
    classContext2_ = context2;
    uint64_t in[3] = {request != nullptr, received != nullptr, sent != nullptr};
    return RgConnectCallAsyncMethod(connect_, kSelSetClassCommandCallbacks, port, class_done, this,
                                    in, 3, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  }

  // Data buffers.
  static void _releaseDataCallback(RgUSBDeviceData* data, void* info) {
    auto* self = static_cast<RgUSBDeviceInterfaceClass*>(info);
    self->call(kSelReleaseData, {data->mapToken});
    delete data;
    self->release();
  }

  int32_t create_data(uint64_t capacity, RgUSBDeviceData** out) {
    if (!out) return kBadArgument;
    *out = nullptr;
    uint64_t v[3] = {};
    uint32_t got = 0;
    int32_t r = call(kSelCreateData, {capacity}, v, 3, nullptr, 0, &got);
    if (r != 0) return r;
    if (got < 3) return kGeneric;
    auto* d = new RgUSBDeviceData{1,    reinterpret_cast<void*>(v[0]), v[1],
                                  v[2], _releaseDataCallback,          this};
    addRef();
    *out = d;
    return 0;
  }

  // The data's token for a transfer's direction: reads fill the buffer, writes send it.
  static uint64_t token_for(uint32_t sel, const RgUSBDeviceData* data) {
    const bool read = sel == kSelReadPipe || sel == kSelReadIsoch;
    return RgUSBDeviceDataMapToken(data,
                                   read ? kRgUSBDeviceDataAccessRead : kRgUSBDeviceDataAccessWrite);
  }

  int32_t transfer(uint32_t sel, uint64_t pipe, RgUSBDeviceData* data, uint32_t* length,
                   uint32_t timeout) {
    if (!data || !length) return kBadArgument;
    uint64_t done = 0;
    uint32_t got = 0;
    int32_t r =
        call(sel, {pipe, token_for(sel, data), *length, timeout}, &done, 1, nullptr, 0, &got);
    if (got >= 1) *length = static_cast<uint32_t>(done);
    return r;
  }

  int32_t transfer_async(uint32_t sel, uint64_t pipe, RgUSBDeviceData* data, uint32_t length,
                         uint32_t timeout, RgUSBDeviceAsyncCallback cb, void* ctx) {
    if (!data) return kBadArgument;
    return call_async(sel, {pipe, token_for(sel, data), length, timeout}, cb, ctx);
  }

  int32_t isoch(uint32_t sel, uint64_t pipe, RgUSBDeviceData* data, uint64_t start_frame,
                uint32_t frame_count, RgUSBDeviceIsocFrame* frames, RgUSBDeviceAsyncCallback cb,
                void* ctx) {
    if (!data || frame_count > kMaxIsochFrames || (frame_count && !frames)) return kBadArgument;
    return call_async(sel, {pipe, token_for(sel, data), start_frame, frame_count}, cb, ctx, frames,
                      frame_count * sizeof(RgUSBDeviceIsocFrame));
  }

  int32_t two_values(uint32_t sel, uint64_t* a, uint64_t* b) {
    if (!a) return kBadArgument;
    uint64_t v[2] = {};
    uint32_t got = 0;
    int32_t r = call(sel, {}, v, 2, nullptr, 0, &got);
    if (r == 0) {
      *a = got > 0 ? v[0] : 0;
      if (b) *b = got > 1 ? v[1] : 0;
    }
    return r;
  }

  int32_t set_description(const char* text) {
    if (!text) return call(kSelSetDescription, {}, nullptr, 0, "", 0);
    size_t n = strlen(text);
    if (n > kMaxDescription || !valid_utf8(reinterpret_cast<const unsigned char*>(text), n))
      return kGeneric;
    return call(kSelSetDescription, {}, nullptr, 0, text, n);
  }

  int32_t register_for_demand_launch(const char* name) {
    if (lodRegistered_) return 0;
    if (!name) return kBadArgument;
    size_t n = strlen(name);
    if (n > kMaxLaunchName) return kGeneric;
    for (size_t i = 0; i < n; ++i)
      if (static_cast<unsigned char>(name[i]) > 0x7F) return kGeneric;
    // Check-in with the service manager: the port handed over when it launched this process
    // for the name, else a new one under the name.
    int port = -1;
    if (orv::service::orv_service_check_in(name, &port) != ORV_OK) return kError;
    fcntl(port, F_SETFL, fcntl(port, F_GETFL) | O_NONBLOCK);
    int32_t r = RgConnectSetNotificationPort(connect_, kDemandLaunchNotificationType, port,
                                             kDemandLaunchReference);
    if (r != 0) {
      orv::service::orv_service_check_out(name, port);
      return r;
    }
    lodPort_ = port;
    lodName_ = name;
    if (loop_) {
      lodSource_ = OrvRunLoopAddFileDescriptor(loop_, lodPort_, _handleLodCallback, &lodPort_,
                                               mode_.c_str());
      lodLoop_ = loop_;
    }
    lodRegistered_ = true;
    return 0;
  }

  InterfaceMap interface_;
  rg_service_t service_ = nullptr;
  rg_connect_t connect_ = nullptr;
  RgNotificationPortRef notifyPort_ = nullptr;
  RgAsyncPortRef asyncPort_ = nullptr;
  OrvRunLoopSourceRef asyncSource_ = nullptr;
  OrvRunLoopSourceRef notifySource_ = nullptr;
  OrvRunLoopRef loop_ = nullptr;
  std::string mode_;
  RgAsyncPortRef classPort_ = nullptr;
  OrvRunLoopSourceRef classSource_ = nullptr;
  OrvRunLoopRef classLoop_ = nullptr;
  std::string classMode_;
  RgUSBDeviceClassRequestCallback request_ = nullptr;
  RgUSBDeviceDataReceivedCallback received_ = nullptr;
  RgUSBDeviceDataSentCallback sent_ = nullptr;
  void* classContext_ = nullptr;
  void* classContext2_ = nullptr;
  RgUSBDeviceData* classData_ = nullptr;
  RgUSBDeviceMessageCallback messageCallback_ = nullptr;
  void* messageContext_ = nullptr;
  void* messageArgument_ = nullptr;
  rg_object_t interest_ = nullptr;
  int lodPort_ = -1;
  OrvRunLoopSourceRef lodSource_ = nullptr;
  OrvRunLoopRef lodLoop_ = nullptr;
  std::string lodName_;
  bool lodRegistered_ = false;
  std::set<AsyncRef*> pending_;
};

std::map<AsyncRef*, RgUSBDeviceInterfaceClass*>& RgUSBDeviceInterfaceClass::owners_lookup() {
  static std::map<AsyncRef*, RgUSBDeviceInterfaceClass*> m;
  return m;
}

RgUSBDeviceInterfaceClass* S(void* self) { return RgUSBDeviceInterfaceClass::self_of(self); }

// Standard plug-in table.
int32_t plug_probe(void* self, YkDictionaryRef, rg_service_t service, int32_t*) {
  return S(self)->probe(service);
}
int32_t plug_start(void* self, YkDictionaryRef, rg_service_t service) {
  return S(self)->start(service);
}
int32_t plug_stop(void*) { return 0; }

const OrvPlugInInterface sRgYkPlugInInterfaceV1 = {
    nullptr,
    RgUSBDeviceIUnknown::genericQueryInterface,
    RgUSBDeviceIUnknown::genericAddRef,
    RgUSBDeviceIUnknown::genericRelease,
    1,
    0,
    plug_probe,
    plug_start,
    plug_stop,
};

// Device-interface table, client order.
int32_t f_open(void* self, uint32_t options) { return S(self)->open(options); }
int32_t f_close(void* self, uint32_t options) { return S(self)->close(options); }
int32_t f_schedule(void* self, OrvRunLoopRef loop, const char* mode) {
  return S(self)->schedule(loop, mode);
}
int32_t f_unschedule(void* self, OrvRunLoopRef loop, const char* mode) {
  return S(self)->unschedule(loop, mode);
}
int32_t f_set_class_command_callbacks(void* self, RgUSBDeviceClassRequestCallback request,
                                      RgUSBDeviceDataReceivedCallback received,
                                      RgUSBDeviceDataSentCallback sent, void* context,
                                      void* context2, OrvRunLoopRef loop, const char* mode) {
  return S(self)->set_class_command_callbacks(request, received, sent, context, context2, loop,
                                              mode);
}
int32_t f_set_message_callback(void* self, RgUSBDeviceMessageCallback cb, void* ctx, void* arg) {
  RgUSBDeviceInterfaceClass* o = S(self);
  o->messageCallback_ = cb;
  o->messageContext_ = ctx;
  o->messageArgument_ = arg;
  return 0;
}
int32_t f_set_description(void* self, const char* text) { return S(self)->set_description(text); }
int32_t f_set_class(void* self, uint8_t setting, uint8_t value) {
  return S(self)->call(kSelSetClass, {setting, value});
}
int32_t f_set_subclass(void* self, uint8_t setting, uint8_t value) {
  return S(self)->call(kSelSetSubClass, {setting, value});
}
int32_t f_set_protocol(void* self, uint8_t setting, uint8_t value) {
  return S(self)->call(kSelSetProtocol, {setting, value});
}
int32_t append_descriptor(void* self, uint32_t sel, uint8_t setting, const void* bytes,
                          uint32_t length, uint32_t options) {
  if (length && !bytes) return kBadArgument;
  return S(self)->call(sel, {setting, options}, nullptr, 0, bytes, length);
}
int32_t f_append_standard(void* self, uint8_t setting, const void* bytes, uint32_t length,
                          uint32_t options) {
  return append_descriptor(self, kSelAppendStandardDescriptor, setting, bytes, length, options);
}
int32_t f_append_nonstandard(void* self, uint8_t setting, const void* bytes, uint32_t length,
                             uint32_t options) {
  return append_descriptor(self, kSelAppendNonStandardDescriptor, setting, bytes, length, options);
}
int32_t f_create_pipe(void* self, uint32_t setting, uint32_t type, uint32_t direction,
                      uint32_t max_packet, uint32_t interval, int32_t options, uint64_t* pipe) {
  if (!pipe) return kBadArgument;
  uint64_t v = 0;
  uint32_t got = 0;
  int32_t r =
      S(self)->call(kSelCreatePipe, {setting, type, direction, max_packet, interval, sx(options)},
                    &v, 1, nullptr, 0, &got);
  if (r == 0) *pipe = got ? v : 0;
  return r;
}
int32_t f_commit(void* self) { return S(self)->call(kSelCommitConfiguration, {}); }
int32_t f_set_alternate(void* self, uint8_t setting) {
  return S(self)->call(kSelSetAlternateSetting, {setting});
}
int32_t f_read(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t* length) {
  return S(self)->transfer(kSelReadPipe, pipe, data, length, 0);
}
int32_t f_read_async(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t length,
                     RgUSBDeviceAsyncCallback cb, void* ctx) {
  return S(self)->transfer_async(kSelReadPipe, pipe, data, length, 0, cb, ctx);
}
int32_t f_write(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t* length) {
  return S(self)->transfer(kSelWritePipe, pipe, data, length, 0);
}
int32_t f_write_async(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t length,
                      RgUSBDeviceAsyncCallback cb, void* ctx) {
  return S(self)->transfer_async(kSelWritePipe, pipe, data, length, 0, cb, ctx);
}
int32_t f_stall(void* self, uint64_t pipe) { return S(self)->call(kSelStallPipe, {pipe}); }
int32_t f_abort(void* self, uint64_t pipe) { return S(self)->call(kSelAbortPipe, {pipe}); }
int32_t f_max_packet(void* self, uint64_t pipe, uint32_t* size) {
  if (!size) return kBadArgument;
  uint64_t v = 0;
  uint32_t got = 0;
  int32_t r = S(self)->call(kSelGetMaxPacketSize, {pipe}, &v, 1, nullptr, 0, &got);
  if (r == 0) *size = got ? static_cast<uint32_t>(v) : 0;
  return r;
}
int32_t f_create_data(void* self, uint64_t capacity, RgUSBDeviceData** out) {
  return S(self)->create_data(capacity, out);
}
int32_t f_is_activated(void* self, uint64_t* a, uint64_t* b) {
  return S(self)->two_values(kSelIsActivated, a, b);
}
int32_t f_register_for_demand_launch(void* self, const char* name) {
  return S(self)->register_for_demand_launch(name);
}
int32_t f_read_isoch(void* self, uint64_t pipe, RgUSBDeviceData* data, uint64_t start,
                     uint32_t count, RgUSBDeviceIsocFrame* frames, RgUSBDeviceAsyncCallback cb,
                     void* ctx) {
  return S(self)->isoch(kSelReadIsoch, pipe, data, start, count, frames, cb, ctx);
}
int32_t f_write_isoch(void* self, uint64_t pipe, RgUSBDeviceData* data, uint64_t start,
                      uint32_t count, RgUSBDeviceIsocFrame* frames, RgUSBDeviceAsyncCallback cb,
                      void* ctx) {
  return S(self)->isoch(kSelWriteIsoch, pipe, data, start, count, frames, cb, ctx);
}
int32_t f_unlock(void* self, uint32_t options) {
  return S(self)->call(kSelUnlockConfiguration, {options});
}
int32_t f_read_to(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t* length,
                  uint32_t timeout) {
  return S(self)->transfer(kSelReadPipe, pipe, data, length, timeout);
}
int32_t f_read_async_to(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t length,
                        uint32_t timeout, RgUSBDeviceAsyncCallback cb, void* ctx) {
  return S(self)->transfer_async(kSelReadPipe, pipe, data, length, timeout, cb, ctx);
}
int32_t f_write_to(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t* length,
                   uint32_t timeout) {
  return S(self)->transfer(kSelWritePipe, pipe, data, length, timeout);
}
int32_t f_write_async_to(void* self, uint64_t pipe, RgUSBDeviceData* data, uint32_t length,
                         uint32_t timeout, RgUSBDeviceAsyncCallback cb, void* ctx) {
  return S(self)->transfer_async(kSelWritePipe, pipe, data, length, timeout, cb, ctx);
}
int32_t f_is_active(void* self, uint64_t* a, uint64_t* b) {
  return S(self)->two_values(kSelIsActive, a, b);
}

const RgUSBDeviceInterfaceInterface sRgUSBDeviceInterfaceInterface = {
    nullptr,
    RgUSBDeviceIUnknown::genericQueryInterface,
    RgUSBDeviceIUnknown::genericAddRef,
    RgUSBDeviceIUnknown::genericRelease,
    f_open,
    f_close,
    f_schedule,
    f_unschedule,
    f_set_class_command_callbacks,
    f_set_message_callback,
    f_set_description,
    f_set_class,
    f_set_subclass,
    f_set_protocol,
    f_append_standard,
    f_append_nonstandard,
    f_create_pipe,
    f_commit,
    f_set_alternate,
    f_read,
    f_read_async,
    f_write,
    f_write_async,
    f_stall,
    f_abort,
    f_max_packet,
    f_create_data,
    f_is_activated,
    f_register_for_demand_launch,
    f_read_isoch,
    f_write_isoch,
    f_unlock,
    f_read_to,
    f_read_async_to,
    f_write_to,
    f_write_async_to,
    f_is_active,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* gadgetplugFactory(void*, OrvUUID type) {
  if (!OrvUUIDEqual(type, type_id())) return nullptr;
  auto* object = new RgUSBDeviceInterfaceClass;
  return object->first_map();
}
