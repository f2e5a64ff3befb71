#include "devices/usbgadget/usb_gadget_device.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace orv::devices::usbgadget {
namespace {

constexpr uint32_t kSelCreatePipe = 10;
constexpr uint32_t kSelRead = 13;
constexpr uint32_t kSelWrite = 14;
constexpr uint32_t kSelMaxPacket = 17;
constexpr uint32_t kSelCreateData = 18;
constexpr uint32_t kSelReleaseData = 19;
constexpr uint32_t kSelIsActivated = 20;
constexpr uint32_t kSelIsActive = 24;
constexpr uint32_t kSelClassCommands = 8;
constexpr uint32_t kSelClassCommandAnswer = 9;
constexpr uint32_t kSelReadIsoch = 21;
constexpr uint32_t kSelWriteIsoch = 22;
constexpr uint64_t kTokenStep = 4;
// Class commands whose data-stage direction is remembered until they are answered.
constexpr size_t kMaxPendingCommands = 256;
// Calls kept before the oldest are dropped (a long-running client).
constexpr size_t kMaxRecorded = 4096;

struct State {
  std::mutex lock;
  std::vector<Call> calls;
  int opens = 0;
  int closes = 0;
  uint64_t next_pipe = 0x100;
  uint64_t next_token = 0x7000;
  std::map<uint64_t, std::unique_ptr<std::vector<uint8_t>>> buffers;
  // Every live token: the buffer's own token and the access it grants.
  struct Grant {
    uint64_t buffer;
    uint64_t access;
  };
  std::map<uint64_t, Grant> tokens;
  // Sequence number of a setup request sent and not yet answered -> its request type.
  std::map<uint64_t, uint8_t> pending_commands;
  bool scripted = false;
  rg_return_t scripted_result = 0;
  uint64_t scripted_transferred = 0;
  RgAsyncReferenceRef class_commands = nullptr;
  std::vector<NotificationPort> ports;
};

State& state() {
  static State* s = new State;
  return *s;
}

struct Connection {
  uint32_t type;
};

rg_return_t gadget_open(rg_service_t, uint32_t type, void** context) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.opens;
  *context = new Connection{type};
  return kRgReturnSuccess;
}

void gadget_close(void* context) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.closes;
  if (s.class_commands) RgAsyncReferenceRelease(s.class_commands);
  s.class_commands = nullptr;
  delete static_cast<Connection*>(context);
}

bool put(uint64_t* out, uint32_t* out_count, std::initializer_list<uint64_t> values) {
  if (!out || *out_count < values.size()) {
    *out_count = 0;
    return false;
  }
  uint32_t i = 0;
  for (uint64_t v : values) out[i++] = v;
  *out_count = i;
  return true;
}

// True when `token` is live and grants `access`.
bool token_allows(const State& s, uint64_t token, uint64_t access) {
  auto t = s.tokens.find(token);
  return t != s.tokens.end() && (t->second.access & access) != 0;
}

rg_return_t dispatch(State& s, RgAsyncReferenceRef ref, uint32_t selector, const uint64_t* in,
                     uint32_t in_count, uint64_t* out, uint32_t* out_count);

rg_return_t gadget_call(void* context, uint32_t selector, const uint64_t* in, uint32_t in_count,
                        const void* in_struct, size_t in_size, uint64_t* out, uint32_t* out_count,
                        void*, size_t* out_size) {
  State& s = state();
  RgAsyncReferenceRef ref = RgUserClientTakeAsyncReference();
  std::lock_guard<std::mutex> g(s.lock);
  Call c;
  c.type = static_cast<Connection*>(context)->type;
  c.selector = selector;
  c.scalars.assign(in, in + in_count);
  if (in_size) c.structure.assign(static_cast<const char*>(in_struct), in_size);
  c.async = ref != nullptr;
  if (s.calls.size() >= kMaxRecorded) s.calls.erase(s.calls.begin());
  s.calls.push_back(std::move(c));
  *out_size = 0;
  rg_return_t r = dispatch(s, ref, selector, in, in_count, out, out_count);
  s.calls.back().result = r;
  return r;
}

rg_return_t dispatch(State& s, RgAsyncReferenceRef ref, uint32_t selector, const uint64_t* in,
                     uint32_t in_count, uint64_t* out, uint32_t* out_count) {
  const uint32_t room = *out_count;
  *out_count = 0;
  auto fail = [&](rg_return_t r) {
    RgAsyncReferenceRelease(ref);
    return r;
  };
  switch (selector) {
    case kSelCreatePipe: {
      if (in_count != 6) return fail(kRgReturnBadArgument);
      *out_count = room;
      if (!put(out, out_count, {s.next_pipe})) return fail(kRgReturnBadArgument);
      ++s.next_pipe;
      return kRgReturnSuccess;
    }
    case kSelRead:
    case kSelWrite: {
      if (in_count != 4) return fail(kRgReturnBadArgument);
      if (!token_allows(s, in[1], selector == kSelRead ? kMapAccessRead : kMapAccessWrite))
        return fail(kRgReturnBadArgument);
      const uint64_t asked = in[2];
      rg_return_t r = s.scripted ? s.scripted_result : kRgReturnSuccess;
      uint64_t done = s.scripted ? s.scripted_transferred : asked;
      s.scripted = false;
      if (ref) {
        uint64_t v[1] = {done};
        RgAsyncReferenceComplete(ref, r, v, 1);
        return kRgReturnSuccess;
      }
      *out_count = room;
      put(out, out_count, {done});
      return r;
    }
    case kSelMaxPacket:
      *out_count = room;
      put(out, out_count, {512});
      return fail(kRgReturnSuccess);
    case kSelCreateData: {
      if (in_count != 1 || in[0] == 0 || in[0] > kMaxDataCapacity)
        return fail(kRgReturnBadArgument);
      auto buf = std::make_unique<std::vector<uint8_t>>(in[0]);
      uint64_t token = s.next_token;
      *out_count = room;
      if (!put(out, out_count, {reinterpret_cast<uint64_t>(buf->data()), in[0], token}))
        return fail(kRgReturnBadArgument);
      s.next_token += kTokenStep;
      s.buffers[token] = std::move(buf);
      s.tokens[token] = {token, 0};
      s.tokens[token + kMapAccessRead] = {token, kMapAccessRead};
      s.tokens[token + kMapAccessWrite] = {token, kMapAccessWrite};
      return fail(kRgReturnSuccess);
    }
    case kSelReleaseData:
      if (in_count != 1 || !s.buffers.erase(in[0])) return fail(kRgReturnBadArgument);
      for (uint64_t a : {uint64_t{0}, kMapAccessRead, kMapAccessWrite}) s.tokens.erase(in[0] + a);
      return fail(kRgReturnSuccess);
    case kSelClassCommandAnswer: {
      // The answer to a setup request: {accepted, length, token, status, sequence}; the
      // data stage of a device-to-host request is sent from the buffer, that of a
      // host-to-device request read into it.
      if (in_count == 5) {
        auto p = s.pending_commands.find(in[4]);
        if (p != s.pending_commands.end()) {
          const bool to_host = (p->second & 0x80) != 0;
          s.pending_commands.erase(p);
          if (in[0] != 0 && in[2] != 0 &&
              !token_allows(s, in[2], to_host ? kMapAccessWrite : kMapAccessRead))
            return fail(kRgReturnBadArgument);
        }
      }
      return fail(kRgReturnSuccess);
    }
    case kSelIsActivated:
      *out_count = room;
      put(out, out_count, {1, 0});
      return fail(kRgReturnSuccess);
    case kSelIsActive:
      *out_count = room;
      put(out, out_count, {1, 1});
      return fail(kRgReturnSuccess);
    case kSelClassCommands:
      if (!ref) return kRgReturnBadArgument;
      if (s.class_commands) RgAsyncReferenceRelease(s.class_commands);
      s.class_commands = ref;
      return kRgReturnSuccess;
    default:
      if (selector > 24) return fail(kRgReturnUnsupported);
      if ((selector == kSelReadIsoch || selector == kSelWriteIsoch) &&
          (in_count < 2 ||
           !token_allows(s, in[1], selector == kSelReadIsoch ? kMapAccessRead : kMapAccessWrite)))
        return fail(kRgReturnBadArgument);
      // Asynchronous isochronous transfers complete at once with nothing moved.
      if (ref) {
        uint64_t v[1] = {0};
        RgAsyncReferenceComplete(ref, kRgReturnSuccess, v, 1);
      }
      return kRgReturnSuccess;
  }
}

rg_return_t gadget_set_port(void*, uint32_t type, int port, uint64_t reference) {
  sockaddr_un a{};
  socklen_t n = sizeof a;
  if (getsockname(port, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sun_family != AF_UNIX)
    return kRgReturnBadArgument;
  NotificationPort p;
  p.type = type;
  p.reference = reference;
  p.address.assign(a.sun_path, strnlen(a.sun_path, sizeof a.sun_path));
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.ports.size() < kMaxRecorded) s.ports.push_back(std::move(p));
  return kRgReturnSuccess;
}

const RgUserClientDriver kDriver = {"RgUSBDeviceInterface", gadget_open, gadget_call, gadget_close};

}  // namespace

void register_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    RgUserClientRegisterDriver(&kDriver);
    RgUserClientRegisterNotificationPortHandler(&kDriver, gadget_set_port);
  });
}

std::vector<NotificationPort> notification_ports() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().ports;
}

bool request_launch(uint32_t type) {
  std::string address;
  {
    std::lock_guard<std::mutex> g(state().lock);
    for (const auto& p : state().ports)
      if (p.type == type) address = p.address;
  }
  sockaddr_un a{};
  if (address.empty() || address.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, address.data(), address.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().calls;
}
int opens() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().opens;
}
int closes() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().closes;
}
void reset() {
  std::lock_guard<std::mutex> g(state().lock);
  state().calls.clear();
  state().ports.clear();
  state().scripted = false;
  state().pending_commands.clear();
}
void script_transfer(rg_return_t result, uint64_t transferred) {
  std::lock_guard<std::mutex> g(state().lock);
  state().scripted = true;
  state().scripted_result = result;
  state().scripted_transferred = transferred;
}
size_t live_buffers() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().buffers.size();
}

bool send_class_command(uint64_t kind, uint8_t request_type, uint8_t request, uint16_t value,
                        uint16_t index, uint16_t setup_length, uint64_t length, uint64_t sequence,
                        uint64_t status) {
  std::lock_guard<std::mutex> g(state().lock);
  if (!state().class_commands) return false;
  if (kind == 0) {
    if (state().pending_commands.size() >= kMaxPendingCommands)
      state().pending_commands.erase(state().pending_commands.begin());
    state().pending_commands[sequence] = request_type;
  }
  uint64_t v[9] = {kind,         request_type, request,  value, index,
                   setup_length, length,       sequence, status};
  RgAsyncReferenceSend(state().class_commands, kRgReturnSuccess, v, 9);
  return true;
}

}  // namespace orv::devices::usbgadget
