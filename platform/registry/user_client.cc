// User-client routing, matching notifications and load triggers (see user_client.h).
#include "platform/registry/user_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/registry_internal.h"

// Connects callers to drivers registered by class name, and delivers registry matches, service
// interest messages and asynchronous completions. RgServiceOpen picks a driver and creates the
// connection that method calls, memory mappings and RgServiceClose then work on. A notification
// port collects registrations, and RgNotificationPortDispatch compares them with the current
// registry and the interest log; RgNotificationPortRun repeats that until something is delivered
// or time runs out. Asynchronous calls pass a reference to the driver through a thread-local slot
// and get completions back over a socket pair. The driver, handler and trigger lists are shared by
// the process and guarded by g_lock, which is released before driver code or a trigger runs.
struct RgConnectImpl {
  const RgUserClientDriver* driver = nullptr;
  void* context = nullptr;
  // Mapped memory: address -> (type, length).
  std::vector<std::pair<uint64_t, std::pair<uint32_t, size_t>>> mappings;
};

namespace {

// Holds one reference to a registry object.
class RgHolderLite {
 public:
  RgHolderLite() = default;
  // The source is emptied so that the one reference is released by one holder. This is also what
  // lets the holder sit in a vector that grows.
  RgHolderLite(RgHolderLite&& o) noexcept : o_(o.o_) { o.o_ = Rg_OBJECT_NULL; }
  RgHolderLite& operator=(RgHolderLite&& o) noexcept {
    if (this != &o) {
      reset(o.o_);
      o.o_ = Rg_OBJECT_NULL;
    }
    return *this;
  }
  // Copying is ruled out because two holders of the same reference would both release it.
  RgHolderLite(const RgHolderLite&) = delete;
  RgHolderLite& operator=(const RgHolderLite&) = delete;
  ~RgHolderLite() { reset(); }
  // Takes over the caller's reference without retaining it, and releases the one held before. A
  // caller that wants to keep its own reference must retain first, as
  // RgServiceAddInterestNotification does.
  void reset(rg_object_t o = Rg_OBJECT_NULL) {
    if (o_ != Rg_OBJECT_NULL) RgObjectRelease(o_);
    o_ = o;
  }
  rg_object_t get() const { return o_; }

 private:
  rg_object_t o_ = Rg_OBJECT_NULL;
};

// Poll period of a notification port's source, device time.
constexpr int64_t kNotificationPollMs = 20;
// Registrations one port holds.
constexpr size_t kMaxRegistrations = 64;

// Guards drivers(), port_handlers(), triggers() and memory_drivers(). It is not recursive, so code
// that may register something must not be called while it is held.
std::mutex g_lock;
// The list is built on first use, so a registration made during static initialisation finds it
// ready whatever the order of the source files.
std::vector<const RgUserClientDriver*>& drivers() {
  static std::vector<const RgUserClientDriver*> d;
  return d;
}

std::vector<std::pair<const RgUserClientDriver*, RgUserClientNotificationPortHandler>>&
port_handlers() {
  static std::vector<std::pair<const RgUserClientDriver*, RgUserClientNotificationPortHandler>> h;
  return h;
}

// One load function waiting for a property to be set. Once fired is true the entry stays in the
// list but is passed over.
struct Trigger {
  std::string property;
  void (*load)(void);
  bool fired = false;
};
std::vector<Trigger>& triggers() {
  static std::vector<Trigger> t;
  return t;
}

// Largest interest-log line, and most new bytes one dispatch reads.
constexpr size_t kInterestLine = 255;
// The limit applies to each interest separately; what lies beyond 64 KiB stays unread until the
// next dispatch.
constexpr size_t kInterestReadMax = 64 * 1024;

// A log that does not exist yet has size 0, so an interest added before the first write reads it
// from the beginning.
off_t interest_log_size() {
  struct stat st;
  if (stat(orv::path(kRgInterestLogPath).c_str(), &st) != 0) return 0;
  return st.st_size;
}

// Accepts a whole string holding one unsigned number, with the base taken from its prefix: "16",
// "0x10" and "020" all give 16. On failure *out is left alone.
bool parse_number(const std::string& s, uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so an old value
  // would reject a good number.
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  // The minus sign needs its own test because strtoull accepts "-1" and wraps it to the largest
  // value.
  if (errno != 0 || end == s.c_str() || *end != '\0' || s[0] == '-') return false;
  *out = v;
  return true;
}

// Names an entry by its service-plane path and class, joined by a bar. Results of separate
// look-ups are compared by this text and not by object handle.
std::string identity(rg_object_t o) {
  rg_string_t path = {};
  rg_name_t cls = {};
  RgRegistryEntryGetPath(o, kRgServicePlane, path);
  RgObjectGetClass(o, cls);
  return std::string(path) + "|" + cls;
}

}  // namespace

struct RgNotificationPortImpl {
  struct Registration {
    orv::yk::Ref<YkDictionaryRef> matching;
    RgServiceMatchingCallback callback = nullptr;
    void* refcon = nullptr;
    bool first_match_only = false;
    bool delivered = false;
    // Identities already reported or present at registration. An entry is new to this registration
    // only when inserting its identity here succeeds.
    std::set<std::string> seen;
  };
  std::vector<Registration> registrations;
  struct Interest {
    std::string path;  // the service's path in the service plane
    RgHolderLite service;
    RgServiceInterestCallback callback = nullptr;
    void* refcon = nullptr;
    // Each interest has its own position, so one log line can reach several interests and a later
    // registration does not disturb earlier ones.
    off_t offset = 0;  // of the interest log, where unread lines start
  };
  std::vector<Interest> interests;
  // The inotify descriptor, opened on the first request for it and closed with the port; -1 until
  // then.
  int fd = -1;
  ~RgNotificationPortImpl() {
    if (fd >= 0) close(fd);
  }
};

extern "C" {

// Only the pointer is stored, so the driver structure must outlive its use here. The class name
// and call are required, while open and close may be null.
void RgUserClientRegisterDriver(const RgUserClientDriver* driver) {
  if (!driver || !driver->class_name || !driver->call) return;
  std::lock_guard<std::mutex> g(g_lock);
  drivers().push_back(driver);
}

// An open routine for drivers that need no state beyond the service: the retained service handle
// itself becomes the context. RgUserClientCloseService gives that reference back, so the two
// belong together.
rg_return_t RgUserClientOpenService(rg_service_t service, uint32_t type, void** context) {
  if (type != 0) return kRgReturnBadArgument;
  RgObjectRetain(service);
  *context = service;
  return kRgReturnSuccess;
}

void RgUserClientCloseService(void* context) { RgObjectRelease(RgUserClientServiceOf(context)); }

rg_service_t RgUserClientServiceOf(void* context) { return static_cast<rg_service_t>(context); }

void RgUserClientRegisterNotificationPortHandler(const RgUserClientDriver* driver,
                                                 RgUserClientNotificationPortHandler handler) {
  if (!driver || !handler) return;
  std::lock_guard<std::mutex> g(g_lock);
  port_handlers().emplace_back(driver, handler);
}

// Passes the port to the handler registered for this connection's driver. The search runs
// backwards, so the latest registration for a driver wins.
rg_return_t RgConnectSetNotificationPort(rg_connect_t connect, uint32_t type, int port,
                                         uint64_t reference) {
  if (!connect) return kRgReturnNotOpen;
  if (port < 0) return kRgReturnBadArgument;
  RgUserClientNotificationPortHandler handler = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = port_handlers().rbegin(); it != port_handlers().rend(); ++it) {
      // Handlers are tied to the driver structure by address, unlike memory drivers, which are
      // found by class name.
      if (it->first == connect->driver) {
        handler = it->second;
        break;
      }
    }
  }
  if (!handler) return kRgReturnUnsupported;
  // The handler runs after the lock is released, so it may itself register drivers or handlers.
  return handler(connect->context, type, port, reference);
}

rg_task_t RgTaskSelf(void) { return 1; }

namespace {
std::vector<const RgUserClientMemoryDriver*>& memory_drivers() {
  static std::vector<const RgUserClientMemoryDriver*> d;
  return d;
}
// The largest mapping handed out.
constexpr size_t kMaxMapping = size_t{1} << 30;
}  // namespace

// Memory support is registered apart from the driver and joined to it by an equal class_name. Its
// memory function receives the context made by that driver's open, so both must agree on what the
// context is.
void RgUserClientRegisterMemoryDriver(const RgUserClientMemoryDriver* driver) {
  if (!driver || !driver->class_name || !driver->memory) return;
  std::lock_guard<std::mutex> g(g_lock);
  memory_drivers().push_back(driver);
}

// Asks the memory driver for a descriptor and length, maps it shared and records the mapping on
// the connection. The outputs are zeroed first, so every failure after that leaves a zero address
// and size.
rg_return_t RgConnectMapMemory(rg_connect_t connect, uint32_t type, rg_task_t, uint64_t* address,
                               uint64_t* size, uint32_t) {
  if (address) *address = 0;
  if (size) *size = 0;
  if (!connect) return kRgReturnNotOpen;
  if (!address) return kRgReturnBadArgument;
  const RgUserClientMemoryDriver* chosen = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = memory_drivers().rbegin(); it != memory_drivers().rend(); ++it) {
      if (strcmp((*it)->class_name, connect->driver->class_name) == 0) {
        chosen = *it;
        break;
      }
    }
  }
  if (!chosen) return kRgReturnUnsupported;
  int fd = -1;
  size_t length = 0;
  const rg_return_t r = chosen->memory(connect->context, type, &fd, &length);
  if (r != kRgReturnSuccess) return r;
  // Success from the driver is not enough: mmap refuses a length of 0, and anything above 1 GiB is
  // turned down here. Exactly 1 GiB is accepted.
  if (fd < 0 || length == 0 || length > kMaxMapping) return kRgReturnError;
  // MAP_SHARED makes writes through the mapping visible to other users of the same descriptor. The
  // descriptor is not closed here.
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return kRgReturnNoMemory;
  const auto a = reinterpret_cast<uint64_t>(p);
  // The length is kept because munmap needs it and callers of RgConnectUnmapMemory pass only the
  // address and type.
  connect->mappings.push_back({a, {type, length}});
  *address = a;
  if (size) *size = length;
  return kRgReturnSuccess;
}

rg_return_t RgConnectUnmapMemory(rg_connect_t connect, uint32_t type, rg_task_t, uint64_t address) {
  if (!connect) return kRgReturnNotOpen;
  for (auto it = connect->mappings.begin(); it != connect->mappings.end(); ++it) {
    // The address must be the start that RgConnectMapMemory returned, with the same type. An
    // address inside a mapping is not found and gives kRgReturnBadArgument.
    if (it->first == address && it->second.first == type) {
      munmap(reinterpret_cast<void*>(it->first), it->second.second);
      connect->mappings.erase(it);
      return kRgReturnSuccess;
    }
  }
  return kRgReturnBadArgument;
}

// Creates a connection to the last registered driver whose class the service conforms to. A driver
// for a superclass therefore hides an earlier one for the exact class if it was registered later.
rg_return_t RgServiceOpen(rg_service_t service, rg_task_t, uint32_t type, rg_connect_t* connect) {
  if (!connect) return kRgReturnBadArgument;
  *connect = nullptr;
  if (!service) return kRgReturnBadArgument;
  const RgUserClientDriver* chosen = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = drivers().rbegin(); it != drivers().rend(); ++it) {
      if (RgObjectConformsTo(service, (*it)->class_name)) {
        chosen = *it;
        break;
      }
    }
  }
  if (!chosen) return kRgReturnUnsupported;
  auto* c = new (std::nothrow) RgConnectImpl;
  if (!c) return kRgReturnNoMemory;
  c->driver = chosen;
  // Without an open function the context stays null, and the driver's call must expect that.
  if (chosen->open) {
    rg_return_t r = chosen->open(service, type, &c->context);
    if (r != kRgReturnSuccess) {
      // The driver's close is not called after a failed open, so open has to undo its own partial
      // work.
      delete c;
      return r;
    }
  }
  *connect = c;
  return kRgReturnSuccess;
}

// Ends the connection and frees it, so the handle must not be used again. Mappings the caller did
// not undo are removed here.
rg_return_t RgServiceClose(rg_connect_t connect) {
  if (!connect) return kRgReturnBadArgument;
  for (auto& m : connect->mappings) munmap(reinterpret_cast<void*>(m.first), m.second.second);
  connect->mappings.clear();
  // The driver's close comes after the unmapping and before the delete, because it still needs the
  // context stored in the connection.
  if (connect->driver->close) connect->driver->close(connect->context);
  delete connect;
  return kRgReturnSuccess;
}

// The single way into a driver's call; the scalar, struct and asynchronous variants all end here.
// It checks that a nonzero input count comes with a pointer, and evens out the optional outputs.
rg_return_t RgConnectCallMethod(rg_connect_t connect, uint32_t selector, const uint64_t* in,
                                uint32_t in_count, const void* in_struct, size_t in_size,
                                uint64_t* out, uint32_t* out_count, void* out_struct,
                                size_t* out_size) {
  if (!connect) return kRgReturnNotOpen;
  if ((in_count && !in) || (in_size && !in_struct)) return kRgReturnBadArgument;
  uint32_t no_count = 0;
  size_t no_size = 0;
  // An output needs both its buffer and its count. If either is missing the driver gets a null
  // buffer and a local count of 0, so it can read and write the count without testing the pointer.
  if (!out || !out_count) out_count = &no_count, out = nullptr;
  if (!out_struct || !out_size) out_size = &no_size, out_struct = nullptr;
  if (!out) *out_count = 0;
  if (!out_struct) *out_size = 0;
  return connect->driver->call(connect->context, selector, in, in_count, in_struct, in_size, out,
                               out_count, out_struct, out_size);
}

rg_return_t RgConnectCallScalarMethod(rg_connect_t connect, uint32_t selector, const uint64_t* in,
                                      uint32_t in_count, uint64_t* out, uint32_t* out_count) {
  return RgConnectCallMethod(connect, selector, in, in_count, nullptr, 0, out, out_count, nullptr,
                             nullptr);
}

rg_return_t RgConnectCallStructMethod(rg_connect_t connect, uint32_t selector,
                                      const void* in_struct, size_t in_size, void* out_struct,
                                      size_t* out_size) {
  return RgConnectCallMethod(connect, selector, nullptr, 0, in_struct, in_size, nullptr, nullptr,
                             out_struct, out_size);
}

RgNotificationPortRef RgNotificationPortCreate(rg_port_t) {
  return new (std::nothrow) RgNotificationPortImpl;
}

void RgNotificationPortDestroy(RgNotificationPortRef port) { delete port; }

// Records a registration and returns an iterator over the services that match already. Those count
// as seen, so later callbacks report only additions. The caller owns the iterator.
rg_return_t RgServiceAddMatchingNotification(RgNotificationPortRef port, const char* type,
                                             YkDictionaryRef matching,
                                             RgServiceMatchingCallback callback, void* refcon,
                                             rg_iterator_t* notification) {
  // The caller's reference to matching is consumed on every path, including the error returns, so
  // it is adopted before any check.
  auto consumed = orv::yk::adopt(matching);
  if (notification) *notification = Rg_OBJECT_NULL;
  if (!port || !type || !matching || !notification) return kRgReturnBadArgument;
  bool first = std::strcmp(type, kRgFirstMatchNotification) == 0;
  if (!first && std::strcmp(type, kRgMatchedNotification) != 0) return kRgReturnUnsupported;
  if (port->registrations.size() >= kMaxRegistrations) return kRgReturnNoMemory;
  RgNotificationPortImpl::Registration reg;
  reg.matching = consumed;
  reg.callback = callback;
  reg.refcon = refcon;
  reg.first_match_only = first;
  rg_iterator_t it = Rg_OBJECT_NULL;
  rg_return_t r =
      RgServiceGetMatchingServices(kRgMasterPortDefault, orv::yk::retain(matching).release(), &it);
  if (r != kRgReturnSuccess) return r;
  while (rg_object_t o = RgIteratorNext(it)) {
    reg.seen.insert(identity(o));
    RgObjectRelease(o);
  }
  // Recording the identities used up the iterator; the reset lets the caller walk the same
  // services from the start.
  RgIteratorReset(it);
  port->registrations.push_back(std::move(reg));
  *notification = it;
  return kRgReturnSuccess;
}

// Returns a descriptor that becomes readable when something changes in the registry file's
// directory. It belongs to the port, so the caller must not close it.
int RgNotificationPortGetFileDescriptor(RgNotificationPortRef port) {
  if (!port) return -1;
  if (port->fd >= 0) return port->fd;
  std::string file = orv::path("/registry.plist");
  // The directory is watched because a watch on the file would stay with the old inode after a
  // rename. For "/x/registry.plist" the last slash is at 2, so three characters remain, "/x/";
  // without a slash npos + 1 wraps to 0 and the result is empty.
  std::string dir = file.substr(0, file.find_last_of('/') + 1);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  // Writers replace the file by renaming over it; a first writer creates it.
  if (inotify_add_watch(fd, dir.empty() ? "." : dir.c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE) < 0) {
    close(fd);
    return -1;
  }
  port->fd = fd;
  return fd;
}

// Delivers the interest-log lines appended since the last look; true when a callback ran.
static bool dispatch_interest(RgNotificationPortRef port) {
  if (port->interests.empty()) return false;
  int log = orv_open(kRgInterestLogPath, O_RDONLY | O_CLOEXEC);
  if (log < 0) return false;
  bool any = false;
  for (auto& in : port->interests) {
    std::vector<char> buf(kInterestReadMax);
    // pread takes an explicit offset, so all interests can share one descriptor without moving
    // each other's position.
    ssize_t n = pread(log, buf.data(), buf.size(), in.offset);
    if (n <= 0) continue;
    // Counts the bytes settled in this pass. If 300 bytes are read and the last newline is at
    // index 279, used ends as 280 and the 20-byte tail is read again next time.
    size_t used = 0;
    for (size_t start = 0; start < static_cast<size_t>(n);) {
      const char* nl = static_cast<const char*>(memchr(buf.data() + start, '\n', n - start));
      if (!nl) {
        // A partial last line waits for its end, unless it can never fit.
        if (static_cast<size_t>(n) - start > kInterestLine) used = n;
        break;
      }
      size_t end = nl - buf.data();
      std::string line(buf.data() + start, end - start);
      start = end + 1;
      // The line counts as used before it is checked, so a malformed line is skipped once and does
      // not hold up those behind it.
      used = start;
      if (line.size() > kInterestLine) continue;
      // Each buffer holds the 255 characters that the scan width allows plus the terminator.
      char path[kInterestLine + 1], msg[kInterestLine + 1], arg[kInterestLine + 1];
      int consumed = 0;
      // The %n is not counted in the result, so three fields give 3. Comparing consumed with the
      // length rejects extra fields: for "p 1 2 x" it is 6 while the line has 7 characters.
      if (sscanf(line.c_str(), "%255s %255s %255s %n", path, msg, arg, &consumed) != 3 ||
          static_cast<size_t>(consumed) != line.size())
        continue;
      uint64_t m = 0, a = 0;
      // The message is passed on as 32 bits, so a larger value is refused rather than cut short.
      if (!parse_number(msg, &m) || !parse_number(arg, &a) || m > UINT32_MAX) continue;
      if (in.path != path || !in.callback) continue;
      // The argument travels as a number inside the pointer parameter; it does not point to data.
      in.callback(in.refcon, in.service.get(), static_cast<uint32_t>(m),
                  reinterpret_cast<void*>(static_cast<uintptr_t>(a)));
      any = true;
    }
    in.offset += static_cast<off_t>(used);
  }
  close(log);
  return any;
}

// Makes one pass without waiting and returns true when something was delivered. Interest messages
// go first, and at most one matching registration is served per call, so a caller that wants
// everything repeats until it returns false.
bool RgNotificationPortDispatch(RgNotificationPortRef port) {
  if (!port) return false;
  if (port->fd >= 0) {
    char buf[4096];
    // The events are only a wake-up signal; their content is ignored because the registry is
    // compared afresh below. Left unread, they would make the next poll return at once. The
    // descriptor is non-blocking, so the loop ends when the queue is empty.
    while (read(port->fd, buf, sizeof buf) > 0) {
    }
  }
  if (dispatch_interest(port)) return true;
  for (auto& reg : port->registrations) {
    // A first-match registration falls silent after one delivery, whereas the other kind goes on
    // reporting additions.
    if (!reg.callback || (reg.first_match_only && reg.delivered)) continue;
    rg_iterator_t it = Rg_OBJECT_NULL;
    if (RgServiceGetMatchingServices(kRgMasterPortDefault,
                                     orv::yk::retain(reg.matching.get()).release(),
                                     &it) != kRgReturnSuccess)
      continue;
    std::vector<char> fresh_flags;
    bool any = false;
    while (rg_object_t o = RgIteratorNext(it)) {
      bool is_new = reg.seen.insert(identity(o)).second;
      // One flag is kept per service in iterator order, old ones included, because the subset is
      // chosen by position. With three services of which only the last is new, the flags are 0, 0,
      // 1.
      fresh_flags.push_back(is_new);
      any |= is_new;
      RgObjectRelease(o);
    }
    if (any) {
      std::unique_ptr<bool[]> flags(new bool[fresh_flags.size()]);
      for (size_t i = 0; i < fresh_flags.size(); ++i) flags[i] = fresh_flags[i] != 0;
      rg_iterator_t delivered = RgIteratorCreateSubset(it, flags.get(), fresh_flags.size());
      RgObjectRelease(it);
      reg.delivered = true;
      // Nothing in the registration is touched after the callback, and the function returns
      // without continuing the loop, so a callback that adds registrations does not upset the
      // iteration.
      reg.callback(reg.refcon, delivered);
      RgObjectRelease(delivered);
      return true;
    }
    RgObjectRelease(it);
  }
  return false;
}

// Subscribes a service to lines of the interest log that carry its path. Only kRgGeneralInterest
// is accepted.
rg_return_t RgServiceAddInterestNotification(RgNotificationPortRef port, rg_service_t service,
                                             const char* interest_type,
                                             RgServiceInterestCallback callback, void* refcon,
                                             rg_object_t* notification) {
  if (!port || service == Rg_OBJECT_NULL || !callback || !interest_type ||
      strcmp(interest_type, kRgGeneralInterest) != 0)
    return kRgReturnBadArgument;
  rg_string_t path = {};
  if (RgRegistryEntryGetPath(service, kRgServicePlane, path) != kRgReturnSuccess)
    return kRgReturnBadArgument;
  RgNotificationPortImpl::Interest in;
  in.path = path;
  // This reference is for the holder, which releases it with the port; the caller's own reference
  // is not taken over.
  RgObjectRetain(service);
  in.service.reset(service);
  in.callback = callback;
  in.refcon = refcon;
  // Starting at the current end means older lines are not delivered: with a 120-byte log, reading
  // begins at offset 120.
  in.offset = interest_log_size();
  port->interests.push_back(std::move(in));
  if (notification) {
    // The service itself serves as the notification handle, with a further reference that the
    // caller must release.
    RgObjectRetain(service);
    *notification = service;
  }
  return kRgReturnSuccess;
}

// Waits until one dispatch delivers something or the time is up. Dispatch comes before the
// deadline test, so even a wait of 0 seconds delivers what is already pending.
rg_return_t RgNotificationPortRun(RgNotificationPortRef port, double seconds) {
  if (!port) return kRgReturnBadArgument;
  auto deadline =
      orv::clk::Deadline::after(orv::clk::Duration(static_cast<int64_t>(seconds * 1e9)));
  // The watch is set up before the first dispatch, so a change that falls between a dispatch and
  // the poll still leaves an event to wake it.
  int fd = RgNotificationPortGetFileDescriptor(port);
  for (;;) {
    if (RgNotificationPortDispatch(port)) return kRgReturnSuccess;
    if (deadline.expired()) return kRgReturnTimeout;
    if (fd >= 0) {
      // Woken by a change of the registry file, or at the deadline.
      int64_t left_ms = deadline.remaining().count() / 1000000 + 1;
      struct pollfd p = {fd, POLLIN, 0};
      // The remaining time was rounded up, 2500000 ns becoming 3 ms, so that the last fraction of
      // a millisecond does not turn into a busy loop. The result of poll is not needed, since
      // every wake-up leads to another dispatch.
      poll(&p, 1, orv_host_timeout_ms(left_ms));
    } else {
      // Without a watch, changes are found by looking again at each period.
      orv_sleep_ms(kNotificationPollMs);
    }
  }
}

void RgRegistryRegisterLoadTrigger(const char* property, void (*load)(void)) {
  if (!property || !load) return;
  std::lock_guard<std::mutex> g(g_lock);
  triggers().push_back({property, load, false});
}

// Runs, in order of registration, the load functions whose property is in the given dictionary,
// each at most once in the process.
void RgRegistryRunLoadTriggers(YkDictionaryRef set_properties) {
  std::vector<void (*)(void)> fire;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& t : triggers()) {
      if (t.fired) continue;
      if (orv::yk::get_bool(set_properties, t.property.c_str()) ||
          YkDictionaryContainsKey(set_properties, orv::yk::str(t.property).get())) {
        // Set while the lock is held, so two threads that set the same property cannot both run
        // the load function.
        t.fired = true;
        fire.push_back(t.load);
      }
    }
  }
  // Called outside the lock because a load function that registers a driver would otherwise block
  // on g_lock.
  for (auto f : fire) f();
}

}  // extern "C"

// Asynchronous calls. A completion travels as one datagram on a socket pair: the callback,
// its refcon, the result and the values. References hold their own copy of the write end, so
// a port destroyed before completion only makes the send fail.
struct RgAsyncPortImpl {
  int read_fd = -1;
  int write_fd = -1;
};

// One pending completion. It owns fd, a duplicate of the port's write end, and must be ended
// through RgAsyncReferenceComplete or RgAsyncReferenceRelease.
struct RgAsyncReferenceImpl {
  int fd = -1;
  RgAsyncCallback callback = nullptr;
  void* refcon = nullptr;
};

namespace {

// Carries raw pointers, which have meaning only within this process. The size is fixed, so the
// receiver can recognise a whole message by its length.
struct AsyncMessage {
  RgAsyncCallback callback;
  void* refcon;
  int32_t result;
  uint32_t count;
  uint64_t args[kRgAsyncMaxArgs];
};

// Hands the reference from RgConnectCallAsyncMethod to the driver without a change to the driver's
// call signature. The driver has to take it on the same thread, before its call returns.
thread_local RgAsyncReferenceImpl* t_async_reference = nullptr;

}  // namespace

extern "C" {

RgAsyncPortRef RgAsyncPortCreate(void) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv returns one completion. Being
  // non-blocking, the read end lets RgAsyncPortDispatch stop when the queue is empty.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
    return nullptr;
  auto* p = new (std::nothrow) RgAsyncPortImpl;
  if (!p) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  p->read_fd = fds[0];
  p->write_fd = fds[1];
  return p;
}

void RgAsyncPortDestroy(RgAsyncPortRef port) {
  if (!port) return;
  close(port->read_fd);
  close(port->write_fd);
  delete port;
}

int RgAsyncPortGetFileDescriptor(RgAsyncPortRef port) { return port ? port->read_fd : -1; }

// Runs the callbacks of all queued completions on the calling thread and returns how many messages
// it handled. One without a callback is still counted.
int RgAsyncPortDispatch(RgAsyncPortRef port) {
  if (!port) return 0;
  int delivered = 0;
  for (;;) {
    AsyncMessage m;
    ssize_t n = recv(port->read_fd, &m, sizeof m, 0);
    if (n != static_cast<ssize_t>(sizeof m)) break;
    // A larger count would make the callback read past the args array.
    if (m.count > kRgAsyncMaxArgs) continue;
    if (m.callback) m.callback(m.refcon, m.result, m.args, m.count);
    ++delivered;
  }
  return delivered;
}

rg_return_t RgConnectCallAsyncMethod(rg_connect_t connect, uint32_t selector, RgAsyncPortRef port,
                                     RgAsyncCallback callback, void* refcon, const uint64_t* in,
                                     uint32_t in_count, const void* in_struct, size_t in_size,
                                     uint64_t* out, uint32_t* out_count, void* out_struct,
                                     size_t* out_size) {
  if (!connect) return kRgReturnNotOpen;
  if (!port) return kRgReturnBadArgument;
  auto* ref = new (std::nothrow) RgAsyncReferenceImpl;
  if (!ref) return kRgReturnNoMemory;
  // The duplicate gives the reference a lifetime of its own, so the driver may complete it after
  // the port has been destroyed.
  ref->fd = fcntl(port->write_fd, F_DUPFD_CLOEXEC, 0);
  if (ref->fd < 0) {
    delete ref;
    return kRgReturnNoMemory;
  }
  ref->callback = callback;
  ref->refcon = refcon;
  // A driver may start another asynchronous call from inside this one; the outer reference is put
  // back once the inner call is done.
  RgAsyncReferenceImpl* saved = t_async_reference;
  t_async_reference = ref;
  rg_return_t r = RgConnectCallMethod(connect, selector, in, in_count, in_struct, in_size, out,
                                      out_count, out_struct, out_size);
  // Not taken by the driver: nothing will complete.
  if (t_async_reference) RgAsyncReferenceRelease(t_async_reference);
  t_async_reference = saved;
  return r;
}

// Moves ownership to the driver. Outside an asynchronous call, or on a second take within the same
// one, it returns null.
RgAsyncReferenceRef RgUserClientTakeAsyncReference(void) {
  RgAsyncReferenceImpl* ref = t_async_reference;
  t_async_reference = nullptr;
  return ref;
}

// Sends one message and keeps the reference, so a driver can report several times before releasing
// it. With MSG_NOSIGNAL, a closed read end gives an error instead of SIGPIPE.
void RgAsyncReferenceSend(RgAsyncReferenceRef ref, rg_return_t result, const uint64_t* args,
                          uint32_t arg_count) {
  if (!ref) return;
  AsyncMessage m;
  // The whole structure is sent whatever the count, so unused values and padding are cleared
  // first.
  std::memset(&m, 0, sizeof m);
  m.callback = ref->callback;
  m.refcon = ref->refcon;
  m.result = result;
  // Values beyond kRgAsyncMaxArgs are dropped, which keeps the copy within args and the count
  // acceptable to RgAsyncPortDispatch.
  m.count = arg_count > kRgAsyncMaxArgs ? kRgAsyncMaxArgs : arg_count;
  if (args && m.count) std::memcpy(m.args, args, m.count * sizeof(uint64_t));
  (void)send(ref->fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Sends the final message and frees the reference, which must not be used afterwards. A null
// reference does nothing.
void RgAsyncReferenceComplete(RgAsyncReferenceRef ref, rg_return_t result, const uint64_t* args,
                              uint32_t arg_count) {
  RgAsyncReferenceSend(ref, result, args, arg_count);
  RgAsyncReferenceRelease(ref);
}

void RgAsyncReferenceRelease(RgAsyncReferenceRef ref) {
  if (!ref) return;
  close(ref->fd);
  delete ref;
}

}  // extern "C"
