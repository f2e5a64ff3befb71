// The handle API of the gas-gauge library. See gasgauge.h.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "platform/base/sysroot.h"
#include "platform/registry/user_client.h"
#include "platform/system/system.h"
#include "restore/support/gasgauge/gasgauge.h"

namespace yk = orv::yk;

namespace {

constexpr int kReadStatusBlockClass = -1;
constexpr size_t kSerialMax = 18;

gauge_data_log_t* log_of(gasgauge_handle_t* h) {
  return static_cast<gauge_data_log_t*>(h->dataLog);
}

uint32_t producer_of(const gauge_data_log_t* d) {
  return __atomic_load_n(&d->producerIndex, __ATOMIC_ACQUIRE);
}

int default_swupdate_log(const char*) { return 0; }

}  // namespace

extern "C" {

int okToLoad(void) {
  struct stat st;
  return stat(orv::path(kGasGaugeDevicePath).c_str(), &st) == 0 ? 1 : 0;
}

gasgauge_handle_t* gasgauge_open(void) {
  if (okToLoad() != 1) return nullptr;
  auto* h = static_cast<gasgauge_handle_t*>(calloc(1, sizeof(gasgauge_handle_t)));
  if (!h) return nullptr;
  h->connection = ggctl_connect(nullptr);
  if (h->connection == 0) {
    free(h);
    return nullptr;
  }
  gauge_device_config_t config;
  memset(&config, 0, sizeof config);
  // A configuration that cannot be read leaves no capacity to rely on: no handle.
  if (ggctl_get_device_configuration(h->connection, &config) != 0) {
    ggctl_disconnect(h->connection);
    free(h);
    return nullptr;
  }
  uint64_t address = 0;
  if (ggctl_map_currentlog(h->connection, &address) != 0 || address == 0) {
    ggctl_disconnect(h->connection);
    free(h);
    return nullptr;
  }
  h->dataLog = reinterpret_cast<void*>(address);
  h->readIndex = 0;
  h->logCapacity = config.dataLogCapacity;
  return h;
}

void gasgauge_close(gasgauge_handle_t* handle) {
  if (!handle) return;
  if (handle->dataLog) {
    auto* k = static_cast<rg_connect_t>(orv::gasgauge::connection_object(handle->connection));
    if (k) RgConnectUnmapMemory(k, 0, RgTaskSelf(), reinterpret_cast<uint64_t>(handle->dataLog));
    handle->dataLog = nullptr;
  }
  ggctl_disconnect(handle->connection);
  free(handle);
}

int gasgauge_info(gasgauge_handle_t* handle, uint32_t* producer, uint32_t* read_index,
                  uint32_t* capacity) {
  if (!handle || !handle->dataLog) return kGasGaugeBadArgument;
  if (producer) *producer = producer_of(log_of(handle));
  if (read_index) *read_index = handle->readIndex;
  if (capacity) *capacity = handle->logCapacity;
  return 0;
}

int gasgauge_currentlog_start__(gasgauge_handle_t* handle, int force, int flags) {
  if (!handle || handle->connection == 0 || !handle->dataLog) return -1;
  gauge_data_log_t* d = log_of(handle);
  if (force == 1) d->supported = 1;
  if (d->supported) {
    const bool checked = (flags & 3) == 1;
    if (checked) {
      if (ggctl_open_device(handle->connection, 0, 1) < 0) return -1;
      const int r = ggctl_drainDataLog(static_cast<int>(handle->connection), d);
      if (r != 0) {
        dolog(3, "cannot enable current log (%d)", r);
        return r;
      }
    }
    const int r = ggctl_enable_currentlog(handle->connection, 1);
    if (r != 0) {
      dolog(3, "cannot enable current log (%d)", r);
      return r;
    }
  }
  handle->readIndex = producer_of(d);
  dolog(6, "data log supported: %d", d->supported);
  dolog(6, "data log clients: %ld", static_cast<long>(d->clients));
  dolog(6, "data log entries: %lu", static_cast<unsigned long>(producer_of(d)));
  return 0;
}

int gasgauge_currentlog_start(gasgauge_handle_t* handle) {
  return gasgauge_currentlog_start__(handle, 0, 1);
}
int gasgauge_currentlog_start_collection(gasgauge_handle_t* handle, int flags) {
  return gasgauge_currentlog_start__(handle, 0, flags);
}

int gasgauge_currentlog_stop(gasgauge_handle_t* handle) {
  if (!handle) return kGasGaugeBadArgument;
  if (handle->connection == 0 || !handle->dataLog) return kGasGaugeNotConnected;
  if (!log_of(handle)->supported) return 0;
  const int r = ggctl_enable_currentlog(handle->connection, 0);
  if (r != 0) {
    dolog(3, "cannot disable currentlog %#x", static_cast<unsigned>(r));
    return -1;
  }
  return 0;
}

int gasgauge_currentlog_entries(gasgauge_handle_t* handle, gauge_current_sample_t* entries,
                                int* count, int flags) {
  if (!handle || !count) return kGasGaugeBadArgument;
  if (handle->connection == 0 || !handle->dataLog) return kGasGaugeNotConnected;
  gauge_data_log_t* d = log_of(handle);
  const bool checked = (flags & 3) == 1;
  if (!d->supported) {
    if (!checked) return kGasGaugeBadArgument;
    if (!entries) {
      *count = 1;
      return 0;
    }
    if (*count == 0) return 0;
    if (ggctl_open_device(handle->connection, 0, 1) < 0) return -1;
    int16_t avg = 0;
    const int r = hdqReadS16(static_cast<int>(handle->connection), 0x14, &avg);
    if (r != 0) {
      dolog(3, "cannot read average current (%d)", r);
      return r;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    entries[0].current = avg;
    entries[0].seconds = static_cast<uint32_t>(tv.tv_sec - 1);
    entries[0].microseconds = static_cast<uint32_t>(tv.tv_usec);
    *count = 1;
    return 0;
  }
  int drain = 0;
  if (checked) {
    if (ggctl_open_device(handle->connection, 0, 1) < 0) return -1;
    drain = ggctl_drainDataLog(static_cast<int>(handle->connection), d);
  }
  if (handle->readIndex > producer_of(d)) return kGasGaugeReadAhead;
  if (drain != 0) {
    dolog(3, "cannot drain data log (%d)", drain);
    return drain;
  }
  const uint32_t capacity = handle->logCapacity;
  // A ring without entries holds nothing to hand out.
  if (capacity == 0) {
    *count = 0;
    return 0;
  }
  if (entries) {
    const int wanted = *count < 0 ? 0 : *count;
    int copied = 0;
    // The producer index is re-read on every step: the driver writes while we copy.
    for (uint32_t producer = producer_of(d); handle->readIndex < producer && copied < wanted;
         producer = producer_of(d)) {
      if (producer - handle->readIndex > capacity) handle->readIndex = producer - capacity;
      entries[copied++] = d->ring[handle->readIndex % capacity];
      handle->readIndex++;
    }
    *count = copied;
  } else {
    uint32_t available = producer_of(d) - handle->readIndex;
    if (available > capacity) available = capacity;
    *count = static_cast<int>(available);
  }
  return 0;
}

int gasgauge_currentlog_get_entries(gasgauge_handle_t* handle, gauge_current_sample_t* entries,
                                    int* count) {
  return gasgauge_currentlog_entries(handle, entries, count, 1);
}

int gasgauge_currentlog_interval(gasgauge_handle_t* handle) {
  if (!handle || handle->connection == 0 || !handle->dataLog) return -1;
  return log_of(handle)->supported ? static_cast<int>(handle->logCapacity) : 1;
}

int gasgauge_currentlog_sleepinterval(gasgauge_handle_t* handle) {
  if (!handle || handle->connection == 0 || !handle->dataLog) return -1;
  return log_of(handle)->supported ? 30 : 0;
}

int gasgauge_sn(gasgauge_handle_t* handle, char* destination, size_t length) {
  if (!handle) return kGasGaugeBadArgument;
  gauge_device_config_t config;
  memset(&config, 0, sizeof config);
  if (ggctl_get_device_configuration(handle->connection, &config) != 0)
    return kGasGaugeNoConfiguration;
  const int device = ggctl_open_device(handle->connection, 0, 1);
  if (device < 0) return kGasGaugeNoDevice;
  uint8_t block[33] = {};
  const int cls_block = config.serialBlock ? static_cast<int>(config.serialBlock) : 2;
  int result = 0;
  const char* text = reinterpret_cast<const char*>(block);
  if (ggctl_readBlock(device, kReadStatusBlockClass, cls_block, block, nullptr) != 0) {
    text = "000000";
    result = kGasGaugeSerialUnreadable;
  }
  if (destination && length > 0) {
    const size_t n = length < kSerialMax ? length : kSerialMax;
    strncpy(destination, text, n);
  }
  return result;
}

int gasgauge_disconnect(gasgauge_handle_t* handle) {
  if (!handle) return kGasGaugeBadArgument;
  gauge_device_config_t config;
  memset(&config, 0, sizeof config);
  if (ggctl_get_device_configuration(handle->connection, &config) != 0)
    return kGasGaugeNoConfiguration;
  if (config.supportsDisconnect == 0) return 0;
  const int device = ggctl_open_device(handle->connection, 0, 1);
  if (device < 0) return kGasGaugeNoDevice;
  const int r = gaugeDisconnect(device);
  if (r < 0) return r;
  // Without external power the battery is cut off here and nothing returns.
  return kGasGaugeNoDisconnect;
}

int gasgauge_swupdate_log(gasgauge_swupdate_log_t callback) {
  char model[64] = {};
  size_t len = sizeof model;
  if (orv_sysctlbyname("hw.model", model, &len, nullptr, 0) != 0) {
    dolog(3, "could not find hw.model: %s", strerror(errno));
    return -1;
  }
  const char* text = "No gas gauge update for this platform.";
  dolog(6, "%s", text);
  (callback ? callback : default_swupdate_log)(text);
  return 0;
}

int gasgauge_swupdate(void) { return gasgauge_swupdate_log(nullptr); }
int gasgauge_watch(void) { return -1; }
int swupdate_checkpoint(int value) { return value; }

}  // extern "C"
