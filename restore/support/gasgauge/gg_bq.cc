// Gauge commands and data: seal state, data-flash settings, the battery disconnect, the
// firmware version, the register tables and the information blocks. See gasgauge.h.
#include <stdio.h>
#include <string.h>

#include "platform/clock/clock.h"
#include "platform/plist/yk_collections.h"
#include "platform/plist/yk_data.h"
#include "platform/plist/yk_number.h"
#include "platform/plist/yk_ref.h"
#include "restore/support/gasgauge/gasgauge.h"

namespace yk = orv::yk;

namespace {

constexpr int kInfoClass = -1;
constexpr uint16_t kSubStatus = 0x0000, kSubFirmware = 0x0002, kSubProtector = 0x0017,
                   kSubSignature = 0x001C, kSubSeal = 0x0020;
constexpr uint16_t kSealedBit = 0x2000;
// Attempts at opening the battery protector, one second apart.
constexpr int kProtectorAttempts = 3;

bool g_fw_cached = false;
uint16_t g_fw_version = 0;

bool in_list(uint16_t s, std::initializer_list<uint16_t> list) {
  for (uint16_t v : list)
    if (v == s) return true;
  return false;
}

int read_signature(int device) {
  uint16_t s = 0xFFFF;
  if (controlReadU16(device, kSubSignature, &s) != 0) s = 0xFFFF;
  return s;
}

void set_num(YkMutableDictionaryRef d, const char* key, int64_t v) {
  auto n = yk::adopt(YkNumberCreateInt64(static_cast<int32_t>(v)));
  auto k = yk::str(key);
  YkDictionarySetValue(d, k.get(), n.get());
}

void set_data(YkMutableDictionaryRef d, const char* key, const void* p, size_t n) {
  auto v =
      yk::adopt(YkDataCreate(nullptr, static_cast<const uint8_t*>(p), static_cast<YkIndex>(n)));
  auto k = yk::str(key);
  YkDictionarySetValue(d, k.get(), v.get());
}

}  // namespace

namespace orv::gasgauge {
void reset_firmware_cache() {
  g_fw_cached = false;
  g_fw_version = 0;
}
}  // namespace orv::gasgauge

extern "C" {

int bq_sealed(int device) {
  uint16_t status = 0;
  if (controlReadU16(device, kSubStatus, &status) != 0) {
    dolog(3, "could not read gas gauge control status");
    return -1;
  }
  return (status & kSealedBit) ? 1 : 0;
}

int bq_sleep_mode(int device, int enable, int force) {
  uint8_t b[32];
  if (readBlock(device, 64, 0, b, nullptr) != 0) return -1;
  const bool set = (b[0] & 0x20) != 0;
  if (enable == 1) {
    if (force == 0 && set) return 1;
    b[0] |= 0x20;
  } else {
    if (force != 1 && !set) return 1;
    b[0] &= static_cast<uint8_t>(~0x20);
  }
  if (writeBlock(device, 64, 0, b) != 0) return -2;
  if (readBlock(device, 64, 0, b, nullptr) != 0) return -3;
  return ((b[0] & 0x20) != 0) == (enable == 1) ? 0 : -4;
}

int bq_write_dfchecksum(int device, uint16_t checksum) {
  uint8_t b[32];
  if (readBlock(device, 57, 0, b, nullptr) != 0) return -1;
  b[10] = static_cast<uint8_t>(checksum >> 8);
  b[11] = static_cast<uint8_t>(checksum);
  return writeBlock(device, 57, 0, b) == 0 ? 0 : -1;
}

int bq_vlow_enable(int device, int enable) {
  const uint16_t s = static_cast<uint16_t>(read_signature(device));
  uint16_t n;
  if (in_list(s, {0x4603, 0x471D, 0x4EBB, 0x4EC5, 0x50AB, 0x5402, 0x5744})) {
    if (enable != 1) return -4;
    n = static_cast<uint16_t>(s + 1);
  } else if (in_list(s, {0x4604, 0x471F, 0x4EBC, 0x4EC6, 0x50AD, 0x5403, 0x5745})) {
    if (enable != 0) return 1;
    n = static_cast<uint16_t>(s - 1);
  } else if (in_list(s, {0x471E, 0x50AC})) {
    n = static_cast<uint16_t>(enable == 1 ? s + 1 : s - 1);
  } else if (in_list(s, {0xC603, 0xC71D, 0xC71E, 0xCEBB, 0xCEC5, 0xD0AB, 0xD0AC, 0xD402, 0xD744})) {
    n = static_cast<uint16_t>((s & 0x7FFF) + (enable != 0 ? 1 : 0));
  } else if (in_list(s, {0xC604, 0xC71F, 0xCEBC, 0xCEC6, 0xD0AD, 0xD403, 0xD745})) {
    n = static_cast<uint16_t>(enable == 1 ? (s & 0x7FFF) : (s & 0x7FFF) - 1);
  } else {
    return (s & 0x8000) ? -7 : -6;
  }
  uint8_t b[32];
  if (readBlock(device, 49, 0, b, nullptr) != 0) return -2;
  if (b[8] == static_cast<uint8_t>(enable)) {
    if (!(s & 0x8000)) {
      if (s == 0x50AC || s == 0x471E) {
        const int again = read_signature(device);
        if (static_cast<int16_t>(again) < 0 || again != s) return -3;
        return 1;
      }
      return -6;
    }
  } else {
    b[8] = static_cast<uint8_t>(enable);
    if (writeBlock(device, 49, 0, b) != 0) return -2;
    uint8_t back[32];
    if (readBlock(device, 49, 0, back, nullptr) != 0 || back[8] != b[8]) return -2;
  }
  if (bq_write_dfchecksum(device, n) != 0) return -1;
  const int after = read_signature(device);
  if ((after & 0x8000) || after != n) return -3;
  return 0;
}

int gaugeDisconnect(int device) {
  uint16_t w1 = 0, w2 = 0;
  // No key is built in: without the device's setting nothing is sent.
  if (!orv::gasgauge::unseal_key(&w1, &w2)) {
    dolog(3, "gas gauge: no unseal key configured");
    return -1;
  }
  controlWrite16(device, w1, w2);
  bool opened = false;
  for (int attempt = 0; attempt < kProtectorAttempts; attempt++) {
    const int answer = controlRead16(device, kSubProtector);
    if (answer == 0) {
      opened = true;
      break;
    }
    asllog(4, "%d: retry OpenProtector (%d)", attempt, answer);
    orv_sleep_s(1.0);
  }
  controlRead16(device, kSubSeal);
  uint16_t status = 0;
  if (controlReadU16(device, kSubStatus, &status) != 0) return -5;
  if (!(status & kSealedBit)) return -1;
  return opened ? 0 : kGasGaugeProtectorClosed;
}

int getFWVersion(int device, uint16_t* version) {
  if (!g_fw_cached) {
    uint16_t v = 0;
    if (controlReadU16(device, kSubFirmware, &v) != 0) return -1;
    g_fw_version = v == 0x0100 ? 0x0600 : v;
    g_fw_cached = true;
  }
  if (version) *version = g_fw_version;
  return 0;
}

const char* registerName(const gauge_register_desc_t* row, uint16_t v) {
  if (!row || v == 0) return nullptr;
  if (v >= 0x600 && (row->reg == 0x0C || row->reg == 0x0E)) return nullptr;
  if ((v == 0x501 || v == 0x502) && (row->reg == 0x1A || row->reg == 0x1E)) return nullptr;
  if (row->nameOverride) return row->nameOverride;
  const bool holds[6] = {true, v > 0x118, v >= 0x132, v >= 0x313, v > 0x500, v >= 0x600};
  for (int i = 5; i >= 0; i--)
    if (holds[i] && row->names[i]) return row->names[i];
  return nullptr;
}

int readRegister(void* value, const gauge_register_desc_t* row, int device) {
  if (!row) return -1;
  switch (row->kind) {
    case 0:
      return hdqReadS16(device, static_cast<int>(row->reg), static_cast<int16_t*>(value));
    case 1:
      return hdqReadU16(device, static_cast<int>(row->reg), static_cast<uint16_t*>(value));
    case 2:
      return hdqReadU8(device, static_cast<int>(row->reg), static_cast<uint8_t*>(value));
    case 10:
      return controlReadU16(device, static_cast<int>(row->reg), static_cast<uint16_t*>(value));
    case 100:
      return row->reader ? row->reader(value, row, device) : -1;
    default:
      return -1;
  }
}

int readRegisterTable(gauge_register_desc_t* table, int count, int device) {
  uint16_t v = 0;
  if (getFWVersion(device, &v) != 0) return -1;
  if (count != -1 && count < 1) return count;
  if (!table) return -1;
  int walked = 0;
  for (gauge_register_desc_t* row = table; row->kind != -1; row++) {
    if (registerName(row, v)) {
      const int r = readRegister(row->value, row, device);
      if (r < 0) return r;
    }
    walked++;
    if (count != -1 && walked == count) return count;
  }
  return walked;
}

int readRemainingCapacity(void* out, const gauge_register_desc_t*, int device) {
  uint16_t v = 0;
  if (getFWVersion(device, &v) != 0) return -1;
  return hdqReadS16(device, v <= 0x118 ? 0x10 : 0x32, static_cast<int16_t*>(out));
}

int readFullAvailableCapacity(void* out, const gauge_register_desc_t*, int device) {
  uint16_t v = 0;
  if (getFWVersion(device, &v) != 0) return -1;
  if (v == 0x600) return 0;
  return hdqReadU16(device, 0x0E, static_cast<uint16_t*>(out));
}

int readLifetimeData(void* out, const gauge_register_desc_t*, int device) {
  uint16_t v = 0;
  if (getFWVersion(device, &v) != 0) return -1;
  if (v < 0x313) return 0;
  auto* b = static_cast<uint8_t*>(out);
  if (readBlock(device, kInfoClass, 4, b, nullptr) != 0) return -1;
  if (readBlock(device, kInfoClass, 6, b + 32, nullptr) != 0) return -1;
  return 0;
}

int readRaTableData(void* out, const gauge_register_desc_t*, int device) {
  uint16_t v = 0;
  if (getFWVersion(device, &v) != 0) return -1;
  if (v < 0x600) return 0;
  return readBlock(device, kInfoClass, 7, static_cast<uint8_t*>(out), nullptr) == 0 ? 0 : -1;
}

int readIMAXAndSOCSmoothData(void* out, const gauge_register_desc_t*, int device) {
  uint16_t v = 0;
  if (getFWVersion(device, &v) != 0) return -1;
  if (v < 0x600) return 0;
  return readBlock(device, kInfoClass, 8, static_cast<uint8_t*>(out), nullptr) == 0 ? 0 : -1;
}

YkDictionaryRef createShutdownReasonDictionary(const gauge_shutdown_record_t* r,
                                               const gauge_shutdown_record2_t* r2,
                                               uint32_t connection) {
  YkMutableDictionaryRef d = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks);
  if (!d || !r || !r2) return d;
  set_num(d, "temperature", r->temperature);
  set_num(d, "presentDOD", r->presentDOD);
  set_num(d, "maxRa08", r->maxRa08);
  set_num(d, "nominalChargeCapacity", r->nominalChargeCapacity);
  set_num(d, "prevNominalChargeCapacity", r->prevNominalChargeCapacity);
  set_num(d, "fullChargeCapacity", r->fullChargeCapacity);
  set_num(d, "prevFullChargeCapacity", r->prevFullChargeCapacity);
  set_num(d, "remainingCapacity", r->remainingCapacity);
  set_num(d, "prevRemainingCapacity", r->prevRemainingCapacity);
  set_num(d, "cycleCount", r->cycleCount);
  set_num(d, "maxDischargeCurrent", r->maxDischargeCurrent);
  set_num(d, "timeAbove95Perc", r->timeAbove95Perc);
  set_num(d, "voltage", r->voltage);
  set_num(d, "prevVoltage", r->prevVoltage);
  set_num(d, "averageCurrent", r->averageCurrent);
  set_num(d, "prevAverageCurrent", r->prevAverageCurrent);
  set_num(d, "cycleCntLastQmax", r->cycleCntLastQmax);
  set_num(d, "resScale", r->resScale);
  set_num(d, "Qstart", r->Qstart);
  set_num(d, "passedCharge", r->passedCharge);
  set_num(d, "DOD0", r->DOD0);
  set_num(d, "timestamp", static_cast<uint32_t>(r->timestamp));
  {
    auto n = yk::adopt(YkNumberCreate(nullptr, kYkNumberFloat32Type, &r->uiSOC));
    auto k = yk::str("uiSOC");
    YkDictionarySetValue(d, k.get(), n.get());
  }
  set_data(d, "Raw", r, sizeof *r);
  gauge_shutdown_dlog_t dl;
  memset(&dl, 0, sizeof dl);
  ggctl_logShutdownDLog(connection, &dl, 1);
  set_data(d, "DLog", &dl, sizeof dl);
  set_num(d, "timeSinceAwake", static_cast<int32_t>(r2->timeSinceAwake));
  set_data(d, "RaTableRaw", r2->raTable, sizeof r2->raTable);
  set_num(d, "RSS", r2->RSS);
  return d;
}

YkDictionaryRef readShutdownReasonData(uint32_t connection) {
  gauge_shutdown_record_t r;
  memset(&r, 0, sizeof r);
  if (ggctl_logShutdownReason(connection, &r, 1) != 0) {
    dolog(4, "%s:%d cannot read data", "readShutdownReasonData", 2258);
    return nullptr;
  }
  if (r.timestamp == 0) {
    dolog(4, "%s:%d invalid timestamp", "readShutdownReasonData", 2262);
    return nullptr;
  }
  gauge_shutdown_record2_t r2;
  memset(&r2, 0, sizeof r2);
  ggctl_logShutdownReason2(connection, &r2, 1);
  return createShutdownReasonDictionary(&r, &r2, connection);
}

void writeBatteryDiagnosticData(uint32_t connection) {
  gauge_device_config_t scratch;
  memset(&scratch, 0, sizeof scratch);
  ggctl_get_device_configuration(connection, &scratch);
}

void dumpBuffer(const uint8_t* bytes, int length) {
  for (int i = 0; bytes && i < length; i++) printf(" %02x", bytes[i]);
  printf("\n");
}

}  // extern "C"
