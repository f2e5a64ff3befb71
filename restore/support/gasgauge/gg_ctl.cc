// Connection to the gauge's user client and the primitive requests. See gasgauge.h.
#include <errno.h>
#include <string.h>

#include <map>
#include <mutex>

#include "platform/registry/user_client.h"
#include "restore/support/gasgauge/gasgauge.h"

static_assert(sizeof(gauge_device_config_t) == 250);
static_assert(sizeof(gauge_shutdown_record_t) == 52);
static_assert(sizeof(gauge_shutdown_record2_t) == 48);
static_assert(sizeof(gauge_current_sample_t) == 12);
static_assert(sizeof(gauge_data_log_t) == 24);

namespace {

constexpr int kNotAttached = static_cast<int>(0xE00002D9);
constexpr uint32_t kSelReset = 0, kSelHdqState = 1, kSelConfig = 2, kSelCurrentLog = 3,
                   kSelBreak = 6, kSelRaw = 7, kSelRead16 = 8, kSelReadBlock = 9,
                   kSelControlWrite = 10, kSelControlRead = 11, kSelDrain = 14, kSelWriteBlock = 15,
                   kSelInterrupts = 16, kSelShutdown = 17, kSelShutdownDLog = 18,
                   kSelShutdown2 = 19;

// 32-bit connection numbers for the registry's connection objects. The table itself is
// the one piece of shared state; it is guarded so that handles on different threads work.
std::mutex g_table_mu;
std::map<uint32_t, rg_connect_t>& table() {
  static std::map<uint32_t, rg_connect_t> t;
  return t;
}
uint32_t g_next = 0x1003;

rg_connect_t conn(uint32_t c) {
  std::lock_guard<std::mutex> g(g_table_mu);
  auto it = table().find(c);
  return it == table().end() ? nullptr : it->second;
}

uint64_t sx(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

int call(uint32_t c, uint32_t selector, const uint64_t* in, uint32_t in_count,
         const void* in_struct, size_t in_size, uint64_t* out, uint32_t out_count, void* out_struct,
         size_t out_size) {
  rg_connect_t k = conn(c);
  if (!k) return kRgReturnNotOpen;
  uint32_t oc = out_count;
  size_t os = out_size;
  return RgConnectCallMethod(k, selector, in, in_count, in_struct, in_size, out, &oc, out_struct,
                             &os);
}

int scalar1(uint32_t c, uint32_t selector, int arg) {
  const uint64_t in = sx(arg);
  return call(c, selector, &in, 1, nullptr, 0, nullptr, 0, nullptr, 0);
}

int result(int r) {
  if (r == kRgReturnSuccess) return 0;
  return r == kNotAttached ? kGasGaugeBadArgument : -1;
}

// A register read's result v (negative: the error) stored as T into *out when out is given.
template <class T>
int store_as(int v, T* out) {
  if (v < 0) return v;
  if (out) *out = static_cast<T>(v);
  return 0;
}

}  // namespace

namespace orv::gasgauge {
void* connection_object(uint32_t connection) { return conn(connection); }
}  // namespace orv::gasgauge

extern "C" {

uint32_t ggctl_connect(rg_service_t* service) {
  if (service) *service = Rg_OBJECT_NULL;
  rg_service_t s =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching(kGasGaugeServiceClass));
  if (s == Rg_OBJECT_NULL) {
    dolog(3, "could not find %s service", kGasGaugeServiceClass);
    return 0;
  }
  rg_connect_t k = nullptr;
  const rg_return_t r = RgServiceOpen(s, RgTaskSelf(), 0, &k);
  if (r != kRgReturnSuccess || !k) {
    dolog(3, "could not open service: %#x", static_cast<unsigned>(r));
    RgObjectRelease(s);
    return 0;
  }
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(g_table_mu);
    number = g_next++;
    if (g_next == 0) g_next = 1;
    table()[number] = k;
  }
  if (service)
    *service = s;
  else
    RgObjectRelease(s);
  return number;
}

void ggctl_disconnect(uint32_t connection) {
  if (connection == 0) return;
  rg_connect_t k = nullptr;
  {
    std::lock_guard<std::mutex> g(g_table_mu);
    auto it = table().find(connection);
    if (it == table().end()) return;
    k = it->second;
    table().erase(it);
  }
  RgServiceClose(k);
}

int ggctl_reset(uint32_t connection, int value) { return scalar1(connection, kSelReset, value); }

int ggctl_get_hdq_state(uint32_t connection) {
  uint64_t out = 0;
  const int r = call(connection, kSelHdqState, nullptr, 0, nullptr, 0, &out, 1, nullptr, 0);
  if (r == kNotAttached) return kGasGaugeBadArgument;
  if (r != kRgReturnSuccess) return -1;
  return out != 0 ? 1 : 0;
}

int ggctl_get_device_configuration(uint32_t connection, gauge_device_config_t* config) {
  if (!config) return kRgReturnBadArgument;
  return call(connection, kSelConfig, nullptr, 0, nullptr, 0, nullptr, 0, config, sizeof *config);
}

int ggctl_enable_currentlog(uint32_t connection, int enable) {
  return scalar1(connection, kSelCurrentLog, enable);
}

int ggctl_map_currentlog(uint32_t connection, uint64_t* address) {
  if (address) *address = 0;
  rg_connect_t k = conn(connection);
  if (!k) return kRgReturnNotOpen;
  uint64_t size = 0;
  const rg_return_t r = RgConnectMapMemory(k, 0, RgTaskSelf(), address, &size, kRgMapAnywhere);
  if (r != kRgReturnSuccess && address) *address = 0;
  return r;
}

int ggctl_open_device(uint32_t connection, int, int check) {
  if (check != 1) return static_cast<int>(connection);
  const int state = ggctl_get_hdq_state(connection);
  if (state < 0) {
    dolog(3, "gas gauge: cannot determine the state of SWI line");
    dolog(3, "%s: %s", "checkreset", strerror(errno));
    return -1;
  }
  if (state == 0) {
    dolog(3, "gas gauge: SWI line low, issuing reset");
    if (ggctl_reset(connection, 1) != kRgReturnSuccess) dolog(3, "gas gauge: cannot issue a reset");
    dolog(3, "%s: %s", "checkreset", strerror(errno));
    return -1;
  }
  const int b = call(connection, kSelBreak, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (b != kRgReturnSuccess) dolog(3, "%s:%d break failed (%d)", "ggctl_open_device", 349, b);
  return static_cast<int>(connection);
}
int uart_open_device(uint32_t connection, int mode, int check) {
  return ggctl_open_device(connection, mode, check);
}
void ggctl_close_device(uint32_t, int) {}
void uart_close_device(uint32_t connection, int device) { ggctl_close_device(connection, device); }

int ggctl_hdqBreak(int device) {
  return result(call(static_cast<uint32_t>(device), kSelBreak, nullptr, 0, nullptr, 0, nullptr, 0,
                     nullptr, 0));
}
int hdqBreak(int device) { return ggctl_hdqBreak(device); }

int ggctl_hdqRead8(int device, int reg) {
  const uint64_t in[3] = {sx(reg & 0xFF), 8, 8};
  uint64_t out = 0;
  if (call(static_cast<uint32_t>(device), kSelRaw, in, 3, nullptr, 0, &out, 1, nullptr, 0) !=
      kRgReturnSuccess)
    return -1;
  return static_cast<int>(out & 0xFF);
}
int hdqRead8(int device, int reg) { return ggctl_hdqRead8(device, reg); }

int ggctl_hdqRead16(int device, int reg) {
  const uint64_t in = sx(reg);
  uint64_t out = 0;
  if (call(static_cast<uint32_t>(device), kSelRead16, &in, 1, nullptr, 0, &out, 1, nullptr, 0) !=
      kRgReturnSuccess)
    return -1;
  return static_cast<int>(out & 0xFFFF);
}
int hdqRead16(int device, int reg) { return ggctl_hdqRead16(device, reg); }

int ggctl_hdqWrite8(int device, int reg, uint8_t value) {
  const uint64_t frame = 0x80u | (static_cast<uint32_t>(reg) & 0x7F) | (uint32_t{value} << 8);
  const uint64_t in[3] = {frame, 16, 0};
  uint64_t out = 0;
  return call(static_cast<uint32_t>(device), kSelRaw, in, 3, nullptr, 0, &out, 1, nullptr, 0) ==
                 kRgReturnSuccess
             ? 0
             : -1;
}
int hdqWrite8(int device, int reg, uint8_t value) { return ggctl_hdqWrite8(device, reg, value); }

int ggctl_controlRead16(int device, int subcommand) {
  const uint64_t in = sx(subcommand);
  uint64_t out = 0;
  if (call(static_cast<uint32_t>(device), kSelControlRead, &in, 1, nullptr, 0, &out, 1, nullptr,
           0) != kRgReturnSuccess)
    return -1;
  return static_cast<int>(out & 0xFFFF);
}
int controlRead16(int device, int subcommand) { return ggctl_controlRead16(device, subcommand); }

int ggctl_controlWrite16(int device, uint16_t word1, uint16_t word2) {
  const uint64_t in[2] = {word1, word2};
  return call(static_cast<uint32_t>(device), kSelControlWrite, in, 2, nullptr, 0, nullptr, 0,
              nullptr, 0) == kRgReturnSuccess
             ? 0
             : -1;
}
int controlWrite16(int device, uint16_t word1, uint16_t word2) {
  return ggctl_controlWrite16(device, word1, word2);
}
int controlOp16(int device, int subcommand) {
  return scalar1(static_cast<uint32_t>(device), kSelControlWrite, subcommand) == kRgReturnSuccess
             ? 0
             : -1;
}

int ggctl_readBlock(int device, int cls, int block, uint8_t* buffer, uint8_t* status) {
  if (!buffer) return -1;
  const uint64_t in[2] = {sx(cls), sx(block)};
  uint64_t out = 0;
  if (call(static_cast<uint32_t>(device), kSelReadBlock, in, 2, nullptr, 0, &out, 1, buffer, 32) !=
      kRgReturnSuccess)
    return -1;
  if (status) *status = static_cast<uint8_t>(out & 0xFF);
  return 0;
}
int readBlock(int device, int cls, int block, uint8_t* buffer, uint8_t* status) {
  return ggctl_readBlock(device, cls, block, buffer, status);
}

int ggctl_writeBlock(int device, int cls, int block, const uint8_t* buffer) {
  if (!buffer) return -1;
  const uint64_t in[2] = {sx(cls), sx(block)};
  return call(static_cast<uint32_t>(device), kSelWriteBlock, in, 2, buffer, 32, nullptr, 0, nullptr,
              0) == kRgReturnSuccess
             ? 0
             : -1;
}
int writeBlock(int device, int cls, int block, const uint8_t* buffer) {
  return ggctl_writeBlock(device, cls, block, buffer);
}

int ggctl_drainDataLog(int device, void*) {
  return call(static_cast<uint32_t>(device), kSelDrain, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
              0) == kRgReturnSuccess
             ? 0
             : -1;
}
int drainDataLog(int device, void* data_log) { return ggctl_drainDataLog(device, data_log); }

int ggctl_gaugeInterrupts(int device, int enable) {
  return result(scalar1(static_cast<uint32_t>(device), kSelInterrupts, enable));
}
int gaugeEnableInterrupts(int device) { return ggctl_gaugeInterrupts(device, 1); }
int gaugeDisableInterrupts(int device) { return ggctl_gaugeInterrupts(device, 0); }

int ggctl_logShutdownReason(uint32_t connection, gauge_shutdown_record_t* record, int read) {
  if (!record) return -1;
  uint8_t in[64] = {}, out[64] = {};
  memcpy(in, record, sizeof *record);
  const uint64_t flag = sx(read);
  if (call(connection, kSelShutdown, &flag, 1, in, sizeof in, nullptr, 0, out, sizeof out) !=
      kRgReturnSuccess)
    return -1;
  memcpy(record, out, sizeof *record);
  return 0;
}

int ggctl_logShutdownDLog(uint32_t connection, gauge_shutdown_dlog_t* record, int flag) {
  if (!record) return -1;
  const uint64_t f = sx(flag);
  return call(connection, kSelShutdownDLog, &f, 1, nullptr, 0, nullptr, 0, record,
              sizeof *record) == kRgReturnSuccess
             ? 0
             : -1;
}

int ggctl_logShutdownReason2(uint32_t connection, gauge_shutdown_record2_t* record, int read) {
  if (!record) return -1;
  gauge_shutdown_record2_t out = {};
  const uint64_t flag = sx(read);
  if (call(connection, kSelShutdown2, &flag, 1, record, sizeof *record, nullptr, 0, &out,
           sizeof out) != kRgReturnSuccess)
    return -1;
  *record = out;
  return 0;
}

int hdqReadS8(int device, int reg, int8_t* out) {
  return store_as(ggctl_hdqRead8(device, reg), out);
}
int hdqReadU8(int device, int reg, uint8_t* out) {
  return store_as(ggctl_hdqRead8(device, reg), out);
}
int hdqReadS16(int device, int reg, int16_t* out) {
  return store_as(ggctl_hdqRead16(device, reg), out);
}
int hdqReadU16(int device, int reg, uint16_t* out) {
  return store_as(ggctl_hdqRead16(device, reg), out);
}
int controlReadS16(int device, int subcommand, int16_t* out) {
  return store_as(ggctl_controlRead16(device, subcommand), out);
}
int controlReadU16(int device, int subcommand, uint16_t* out) {
  return store_as(ggctl_controlRead16(device, subcommand), out);
}

}  // extern "C"
