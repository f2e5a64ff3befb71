// One update cycle of the battery monitor: read the gauge, decide whether the battery is
// critical or restricted, gather the charger and charge-termination data, and publish the
// readings on the power source in one call. See gasgauge.h and gg_monitor.h.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "platform/plist/yk_collections.h"
#include "platform/plist/yk_data.h"
#include "platform/plist/yk_number.h"
#include "platform/plist/yk_ref.h"
#include "platform/plist/yk_string.h"
#include "restore/support/gasgauge/gasgauge.h"
#include "restore/support/gasgauge/gg_monitor.h"

namespace yk = orv::yk;

namespace orv::gasgauge {

namespace {

constexpr int kInfoClass = -1;
constexpr uint16_t kSubChemId = 0x0008, kSubDataLogOff = 0x0019;
constexpr int kSerialLength = 18;
constexpr uint32_t kSampleITStatus = 1u << 0, kSampleCharger = 1u << 1,
                   kSamplePassedCharge = 1u << 3, kSampleFCC = 1u << 4;

yk::Ref<YkMutableDictionaryRef> new_dict() {
  return yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
}
void put(YkMutableDictionaryRef d, const char* key, YkTypeRef v) {
  auto k = yk::str(key);
  YkDictionarySetValue(d, k.get(), v);
}
void put_num(YkMutableDictionaryRef d, const char* key, int64_t v) {
  auto n = yk::adopt(YkNumberCreateInt64(static_cast<int32_t>(v)));
  put(d, key, n.get());
}
void put_data(YkMutableDictionaryRef d, const char* key, const void* p, size_t n) {
  auto v =
      yk::adopt(YkDataCreate(nullptr, static_cast<const uint8_t*>(p), static_cast<YkIndex>(n)));
  put(d, key, v.get());
}
void put_bool(YkMutableDictionaryRef d, const char* key, bool b) {
  put(d, key, b ? kYkBooleanTrue : kYkBooleanFalse);
}
void put_text(YkMutableDictionaryRef d, const char* key, const uint8_t* bytes, size_t max) {
  auto s = yk::adopt(createStringFromField(bytes, max));
  if (s) put(d, key, s.get());
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The register tables, bound to the state record of one cycle.
struct Tables {
  gauge_register_desc_t battery[15];
  gauge_register_desc_t fcc[5];
  gauge_register_desc_t charger[6];
};

struct ChargerValues {
  uint8_t notCharging = 0, alert = 0, status = 0, current = 0, voltage = 0;
};

gauge_register_desc_t row(uint32_t reg, int32_t kind, int slot, const char* name, void* value,
                          gauge_register_reader_t reader = nullptr) {
  gauge_register_desc_t r = {};
  r.reg = reg;
  r.kind = kind;
  r.names[slot] = name;
  r.value = value;
  r.reader = reader;
  return r;
}
gauge_register_desc_t end_row() {
  gauge_register_desc_t r = {};
  r.kind = -1;
  return r;
}

void bind_tables(Tables& t, GaugeState& g, ChargerValues& c) {
  int i = 0;
  t.battery[i++] = row(0x06, 0, 0, "Temperature", &g.temperature);
  t.battery[i++] = row(0x14, 0, 0, "AverageCurrent", &g.averageCurrent);
  t.battery[i++] = row(0x08, 0, 0, "Voltage", &g.voltage);
  t.battery[i++] =
      row(0x10, 100, 0, "RemainingCapacity", &g.remainingCapacity, readRemainingCapacity);
  t.battery[i++] = row(0x12, 0, 0, "FullChargeCapacity", &g.fullChargeCapacity);
  t.battery[i++] = row(0x72, 1, 4, "NominalChargeCapacity", &g.nominalChargeCapacity);
  t.battery[i++] = row(0x1C, 0, 1, "PresentDOD", &g.presentDOD);
  t.battery[i++] = row(0x2A, 1, 0, "CycleCount", &g.cycleCount);
  t.battery[i++] = row(0x22, 1, 0, "Qmax", &g.qmax);
  t.battery[i++] = row(0x2C, 1, 0, "StateOfCharge", &g.stateOfCharge);
  t.battery[i++] = row(0x0E, 100, 0, "FullAvailableCapacity", &g.fullAvailableCapacity,
                       readFullAvailableCapacity);
  t.battery[i++] = row(4, 100, 3, "LifetimeData", g.lifetime, readLifetimeData);
  t.battery[i++] = row(7, 100, 3, "RaTable", g.raTable, readRaTableData);
  t.battery[i++] = row(8, 100, 3, "IMaxAndSocSmoothTable", g.imaxTable, readIMAXAndSOCSmoothData);
  t.battery[i] = end_row();
  i = 0;
  t.fcc[i++] = row(0x6A, 1, 1, "ResScale", &g.resScale);
  t.fcc[i++] = row(0x38, 0, 1, "Qstart", &g.qStart);
  t.fcc[i++] = row(0x34, 0, 1, "PassedCharge", &g.passedCharge);
  t.fcc[i++] = row(0x36, 1, 1, "DOD0", &g.dod0);
  t.fcc[i] = end_row();
  i = 0;
  t.charger[i++] = row(0x68, 2, 4, "NotChargingReason", &c.notCharging);
  t.charger[i++] = row(0x77, 2, 4, "ChargerAlert", &c.alert);
  t.charger[i++] = row(0x74, 2, 4, "ChargerStatus", &c.status);
  t.charger[i++] = row(0x75, 2, 4, "ChargingCurrent", &c.current);
  t.charger[i++] = row(0x76, 2, 4, "ChargingVoltage", &c.voltage);
  t.charger[i] = end_row();
}

// The charge table of the first update: published as "ChargeTable" when valid.
yk::Ref<YkDataRef> charge_table(int device, const GaugeState& g, bool* read_failed) {
  *read_failed = false;
  uint8_t b[32];
  if (readBlock(device, kInfoClass, static_cast<int>(g.config.chargeTableBlock), b, nullptr) != 0) {
    *read_failed = true;
    return {};
  }
  if (b[3] != 0xFF) {
    dolog(4, "gas gauge charge table invalid type: %#x", b[3]);
    return {};
  }
  const int n = b[0] >> 4;
  const int used = 4 + 6 * n;
  if (used > 32) {
    dolog(4, "gas gauge charge table inconsistent: %d data entries, %d bytes", n, used);
    return {};
  }
  unsigned sum = 0, others = 0;
  for (int i = 0; i < used; i++) {
    sum += b[i];
    if (i != 1) others += b[i];
  }
  if (sum % 256 != 0) {
    dolog(4, "gas gauge charge table bad checksum: checksum %#x checksum byte %#x expecting %#x",
          sum % 256, b[1], (256 - others % 256) % 256);
    return {};
  }
  // Columns beyond the entry's own bytes are not taken: at most 4 pairs per entry.
  int m = b[2] >> 4;
  if (m > 4) m = 4;
  std::vector<uint8_t> out;
  auto push16 = [&](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  for (int i = 0; i < n; i++) {
    push16(static_cast<uint32_t>(b[4 + 6 * i]) * 100);
    push16(static_cast<uint32_t>(b[5 + 6 * i]) * 100);
    for (int k = 0; k < 4; k++)
      out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(m) >> (8 * k)));
    for (int j = 0; j < m; j++) {
      const uint8_t pair = b[6 + 6 * i + j];
      const uint32_t lo = j == m - 1 ? 0xFFFF : g.config.chargeLowNibble[pair & 0xF] & 0xFFFF;
      push16(lo);
      push16(g.config.chargeHighNibble[pair >> 4] & 0xFFFF);
    }
  }
  return yk::adopt(YkDataCreate(nullptr, out.data(), static_cast<YkIndex>(out.size())));
}

yk::Ref<YkMutableDictionaryRef> lifetime_dictionary(const uint8_t* l) {
  auto d = new_dict();
  if (!d) return d;
  const struct {
    int off;
    const char* key;
  } s16[] = {{0, "MaximumTemperature"},
             {2, "MinimumTemperature"},
             {4, "MaximumPackVoltage"},
             {6, "MinimumPackVoltage"},
             {8, "MaximimChargeCurrent"},
             {10, "MaximimDischargeCurrent"},
             {12, "MaximimOverChargedCapacity"},
             {14, "MaximimOverDischargedCapacity"},
             {16, "MaximumFCC"},
             {18, "MinimumFCC"},
             {20, "MaximumDeltaVoltage"},
             {22, "MinimumDeltaVoltage"},
             {24, "LowAvgCurrentLastRun"},
             {26, "HighAvgCurrentLastRun"},
             {28, "MaximumQmax"},
             {30, "MinimumQmax"},
             {32, "MaximumRa0-8"},
             {34, "MinimumRa0-8"}};
  for (const auto& f : s16) put_num(d.get(), f.key, static_cast<int16_t>(be16(l + f.off)));
  put_num(d.get(), "AverageTemperature", static_cast<int8_t>(l[36]));
  put_num(d.get(), "TemperatureSamples", static_cast<int32_t>(be32(l + 37)));
  put_num(d.get(), "FlashWriteCount", be16(l + 41));
  put_num(d.get(), "RDISCnt", be16(l + 43));
  put_num(d.get(), "CycleCountLastQmax", l[45]);
  put_num(d.get(), "TotalOperatingTime", be16(l + 46));
  put_num(d.get(), "TimeAbove95Perc", l[48]);
  put_num(d.get(), "UpdateTime", static_cast<int64_t>(now_seconds()));
  put_data(d.get(), "Raw", l, 64);
  return d;
}

// The hourly battery-data dictionary.
yk::Ref<YkMutableDictionaryRef> parse_battery_data(const MonitorState& st) {
  const GaugeState& g = st.gauge;
  auto d = new_dict();
  if (!d) return d;
  put_data(d.get(), "MfgData", g.mfgData, sizeof g.mfgData);
  put_text(d.get(), "BatterySerialNumber", g.mfgData, kSerialLength);
  put_num(d.get(), "DesignCapacity", g.designCapacity);
  put_num(d.get(), "QmaxCell0", g.qmax);
  put_num(d.get(), "MaxCapacity", g.fullChargeCapacity);
  put_num(d.get(), "CycleCount", g.cycleCount);
  put_num(d.get(), "StateOfCharge", g.stateOfCharge);
  put_num(d.get(), "Voltage", g.voltage);
  put_num(d.get(), "Flags", g.flags);
  put_text(d.get(), "ManufactureDate", g.mfgData + 2, 4);
  put_num(d.get(), "ChemID", g.chemId);
  if (g.firmware != 0x600) put_num(d.get(), "FullAvailableCapacity", g.fullAvailableCapacity);
  if (g.firmware >= 0x313) {
    auto life = lifetime_dictionary(g.lifetime);
    if (life)
      put(d.get(), "LifetimeData", life.get());
    else
      dolog(3, "Cannot create the lifetime dictionary");
  }
  if (st.sampleConfig & kSampleITStatus) {
    put_num(d.get(), "ITMiscStatus", g.itStatus);
    put_num(d.get(), "ITSimulationCounter", g.itStatus & 3);
  }
  if (g.firmware >= 0x600) {
    put_data(d.get(), "RaTableRaw", g.raTable, sizeof g.raTable);
    put_data(d.get(), "iMaxAndSocSmoothTable", g.imaxTable, sizeof g.imaxTable);
    put_num(d.get(), "RSS", be16(g.imaxTable + 1));
  }
  return d;
}

bool is_hourly(uint32_t updates_done) { return (updates_done * 20u) % 3600u == 0; }

void zero_counters(gauge_data_log_t* d, bool producer) {
  if (!d) return;
  d->counter8 = 0;
  d->counter12 = 0;
  if (producer) __atomic_store_n(&d->producerIndex, 0, __ATOMIC_RELEASE);
}

void after_success(MonitorState& st, bool hourly) {
  GaugeState& g = st.gauge;
  const int device = static_cast<int>(st.connection);
  const double now = device_now();
  if (st.userMode) {
    if (st.dataLogEnabled) {
      if (controlOp16(device, kSubDataLogOff) == 0) {
        zero_counters(st.dataLog, true);
        st.dataLogEnabled = false;
      } else {
        dolog(3, "CCA: usermode cannot disable DLOG (%#x)", static_cast<unsigned>(-1));
      }
    }
  } else if (g.firmware >= 0x132 && st.dataLog) {
    bool calibrating = false;
    if (st.calibrationPending) {
      if (now < st.calibrationDeadline) {
        dolog(4, "CCA: wait for deadline now=%lu", static_cast<unsigned long>(now));
        calibrating = true;
      } else {
        bool running;
        if (g.firmware >= 0x600) {
          running = (g.flags & 0x20) != 0;
        } else {
          uint16_t status = 0;
          if (controlReadU16(device, 0x0000, &status) != 0) {
            dolog(3, "CCA: cannot read DLOG status (%#x)", static_cast<unsigned>(-1));
            running = true;
          } else {
            running = (status & 0x0800) != 0;
          }
        }
        if (running) {
          dolog(4, "CCA: GasGauge still calibrating now=%lu", static_cast<unsigned long>(now));
          calibrating = true;
        } else {
          dolog(4, "CCA: re-enable DLOG updatesDone=%lu, now=%lu",
                static_cast<unsigned long>(st.updatesDone), static_cast<unsigned long>(now));
          st.calibrationPending = false;
          st.calibrationDeadline = 0;
        }
      }
    }
    const int clients = st.dataLog->clients;
    if (st.dataLogEnabled && clients == 0) {
      dolog(4, "disabling DLOG (num_clients=%d)", clients);
      if (controlOp16(device, kSubDataLogOff) == 0) {
        zero_counters(st.dataLog, true);
        st.dataLogEnabled = false;
      } else {
        dolog(3, "cannot disable DLOG (%#x)", static_cast<unsigned>(-1));
      }
    } else if (clients != 0 && !calibrating) {
      if (st.updatesDone == 0 || !st.dataLogEnabled) {
        dolog(4, "gathering data log updatesDone=%d num_clients=%d", st.updatesDone, clients);
        if (clients < 0) dolog(3, "num_client<0, client error?");
        if (drainDataLog(device, st.dataLog) != 0) dolog(3, "cannot drain the data log (%d)", -1);
        st.dataLogEnabled = true;
      }
    }
    const bool starts = calibrating || (g.firmware >= 0x600 && (g.flags & 0x20)) ||
                        (hourly && st.updatesDone > 0 && g.firmware > 0x501 && g.firmware < 0x600);
    if (starts && st.dataLogEnabled) {
      if (controlOp16(device, kSubDataLogOff) != 0) {
        dolog(3, "CCA: cannot disable DLOG (%#x)", static_cast<unsigned>(-1));
      } else {
        zero_counters(st.dataLog, false);
        st.dataLogEnabled = false;
        st.calibrationPending = true;
        st.calibrationDeadline = now + 20;
        dolog(4, "CCA: disabled DLOG updatesDone=%lu ccaDeadline=%lu",
              static_cast<unsigned long>(st.updatesDone),
              static_cast<unsigned long>(st.calibrationDeadline));
      }
    }
  }
  if (g_log_suppression != 0) {
    g_log_suppression = 0;
    if (!st.hasSuccess)
      dolog(4, "gasgauge success after previous failure");
    else
      dolog(4, "gasgauge success after previous %gs failure", now - st.lastSuccess);
  }
  st.lastSuccess = now;
  st.hasSuccess = true;
  st.updatesDone++;
  g.prevVoltage = g.voltage;
  g.prevAverageCurrent = g.averageCurrent;
  g.prevFullChargeCapacity = g.fullChargeCapacity;
  g.prevNominalChargeCapacity = g.nominalChargeCapacity;
  g.prevRemainingCapacity = g.remainingCapacity;
  st.failures = 0;
}

// The reason of the last battery shutdown, once per process: published with the readings
// (when `props` is given) and cleared in the driver either way.
void shutdown_step(MonitorState& st, YkMutableDictionaryRef props) {
  const GaugeState& g = st.gauge;
  if (!g_monitor.shutdownReasonHandled && g.config.shutdownRecords) {
    g_monitor.shutdownReasonHandled = true;
    gauge_shutdown_record_t rec;
    memset(&rec, 0, sizeof rec);
    if (ggctl_logShutdownReason(st.connection, &rec, 1) != 0 || rec.timestamp == 0) {
      dolog(4, "%s:%d  Error Reading Shutdown reason", "updateThread", 3326);
    } else {
      gauge_shutdown_record2_t rec2;
      memset(&rec2, 0, sizeof rec2);
      ggctl_logShutdownReason2(st.connection, &rec2, 1);
      auto reason = yk::adopt(createShutdownReasonDictionary(&rec, &rec2, st.connection));
      if (reason && props) put(props, "BatteryShutdownReason", reason.get());
      gauge_shutdown_record_t zero;
      memset(&zero, 0, sizeof zero);
      gauge_shutdown_record2_t zero2;
      memset(&zero2, 0, sizeof zero2);
      ggctl_logShutdownReason(st.connection, &zero, 0);
      ggctl_logShutdownReason2(st.connection, &zero2, 0);
    }
  }
}

}  // namespace

void record_failure(MonitorState& st) {
  if (st.dataLog && st.dataLog->supported && st.dataLog->clients > 0)
    st.dataLog->failedPublications++;
  st.failures++;
}

namespace {

bool cycle_steps(MonitorState& st) {
  GaugeState& g = st.gauge;
  const int device = static_cast<int>(st.connection);
  const bool first = st.updatesDone == 0;
  const bool user_after_first = st.userMode && !first;
  auto props = new_dict();
  bool flags_ok = false;
  bool failed = false;
  bool skip_critical = false;

  if (first) {
    if (getFWVersion(device, &g.firmware) != 0) return false;
    if (st.dataLog) st.dataLog->supported = g.firmware >= 0x132 ? 1 : 0;
    if (g.firmware == 0x501 || g.firmware == 0x502) st.passedChargeQualified = true;
    if (st.sampleConfig & (1u << 2)) st.passedChargeQualified = true;
    if (g.firmware == 0x109) {
      dolog(4, "gas gauge firmware 1.09: disabling critical battery shutdown");
      st.criticalEnabled = false;
    }
    if (g.config.chargeTableBlock != 0) {
      bool read_failed = false;
      auto table = charge_table(device, g, &read_failed);
      if (read_failed) return false;
      if (table && props) put(props.get(), "ChargeTable", table.get());
    }
    const int serial = g.config.serialBlock ? static_cast<int>(g.config.serialBlock) : 2;
    uint8_t status = 0;
    const int sr = readBlock(device, kInfoClass, serial, g.mfgData, &status);
    if (sr != 0) {
      memset(g.mfgData, 0, sizeof g.mfgData);
      memcpy(g.mfgData, "000000", 6);
    }
    if (st.sampleConfig & kSamplePassedCharge) {
      g.passedChargeThreshold = g.config.passedChargeThreshold;
      st.passedChargeCheck = g.passedChargeThreshold != 0;
      if (g.passedChargeThreshold == 0) dolog(3, "disabled passedCharge PCFF=%d err=%d", 0, sr);
    }
    g.dynamicOffset = g.dynamicFlag ? 136 : 0;
    if (hdqReadS16(device, 0x3C, &g.designCapacity) != 0) g.designCapacity = 0;
    if (controlReadU16(device, kSubChemId, &g.chemId) != 0) {
      g.chemId = 0;
      skip_critical = true;
      failed = true;
    }
  }
  if (!failed) {
    if (g_monitor.debugPolling)
      dolog(3, "%s:%d  updatesDone=%d READING FLAGS", "updateThread", 2936, st.updatesDone);
    flags_ok = hdqReadU16(device, 0x0A, &g.flags) == 0;
    if (!flags_ok) failed = true;
  }

  bool critical = false;
  bool restricted = false;
  int soc_based = 0;
  if (!skip_critical && flags_ok && g.flags != 0xFFFF && st.criticalEnabled) {
    const int64_t up = up_seconds_at(now_seconds());
    if (st.criticalMask != 0) {
      critical = (g.flags & st.criticalMask) == st.criticalMask;
      soc_based = 0;
    } else {
      soc_based = 1;
      if (!first && g.voltage <= static_cast<int32_t>(st.criticalFlagDelayVoltage)) {
        critical = true;
        soc_based = 0;
      } else {
        critical = (g.flags & 0x4) != 0;
      }
    }
    if (g_monitor.debugPolling)
      dolog(3,
            "%s:%d  updatesDone=%d criticalValue=%d external_connected=%d UpSeconds=%ld cfd=%d "
            "cfd-voltage=%d batteryInfo.voltage=%d",
            "updateThread", 2959, st.updatesDone, critical ? 1 : 0, st.prevExternal ? 1 : 0,
            static_cast<long>(up), st.criticalFlagDelay,
            static_cast<int>(st.criticalFlagDelayVoltage), g.voltage);
    if (st.criticalFlagDelay != 0) {
      if (up > st.criticalFlagDelay) {
        if (g_monitor.debugPolling)
          dolog(3, "%s:%d deadline expired at UpSeconds=%ld (cfd = %ld)", "updateThread", 2972,
                static_cast<long>(up), static_cast<long>(st.criticalFlagDelay));
      } else if (!first && g.voltage <= static_cast<int32_t>(st.criticalFlagDelayVoltage)) {
        dolog(4, "%s:%d updatesDone=%d UpSeconds=%d voltage=%d (low)", "updateThread", 2983,
              st.updatesDone, static_cast<int>(up), g.voltage);
        critical = true;
        soc_based = 0;
      } else if (!first && !st.prevExternal) {
        // On battery power after the first update the decision stands.
      } else {
        if (critical && g_monitor.debugPolling)
          dolog(3, "%s:%d UpSeconds=%ld (cfd = %ld) forcing critical to 0", "updateThread", 2990,
                static_cast<long>(up), static_cast<long>(st.criticalFlagDelay));
        if (soc_based == 1)
          soc_based = -1;
        else
          critical = false;
      }
    }
    if (st.criticalMask == 0 && props) put_num(props.get(), "SOCBasedShutdown", soc_based);
    if (critical && g_monitor.debugPolling)
      dolog(3,
            "%s:%d  updatesDone=%d criticalValue=%d external_connected=%d UpSeconds=%ld "
            "batteryInfo.voltage=%d",
            "updateThread", 3008, st.updatesDone, 1, st.prevExternal ? 1 : 0, static_cast<long>(up),
            g.voltage);
  }
  if (st.restrictedMode && flags_ok && g.flags != 0xFFFF)
    restricted = (g.flags & st.restrictedMask) == st.restrictedMask;

  if (failed) return false;

  // Flags-only shortcut.
  const bool five_second_polling = st.interval <= 5.0;
  if (!first && (st.interruptWake || five_second_polling) && flags_ok && !critical && !restricted &&
      st.failures == 0 && st.flagsOnly < kMaxFlagsOnly) {
    dolog(6, "flags update only");
    st.flagsOnly++;
    st.failures = 0;
    return true;
  }
  st.flagsOnly = 0;

  const bool hourly = is_hourly(st.updatesDone);
  if (hourly && !first) statsAndLogs(st.gaugeService, 1);

  Tables t;
  ChargerValues cv;
  bind_tables(t, g, cv);
  if (!user_after_first) {
    if (g_monitor.debugPolling)
      dolog(3, "%s:%d  updatesDone=%d POLLING THE BATTERY", "updateThread", 3062, st.updatesDone);
    const int want = hourly ? 14 : 7;
    const int got = readRegisterTable(t.battery, want, device);
    if (got < want) {
      dolog(4, "cannot read battery data count=%d (err=%d)", got, got < 0 ? got : 0);
      return false;
    }
    if (st.sampleConfig & kSampleFCC) {
      const int fwant = hourly ? 4 : 3;
      const int fgot = readRegisterTable(t.fcc, fwant, device);
      if (fgot < fwant) {
        dolog(4, "cannot read fcc battery data count=%d (err=%d)", fgot, fgot < 0 ? fgot : 0);
        return false;
      }
      auto fcc = new_dict();
      if (fcc && props) {
        put_num(fcc.get(), "ResScale", g.resScale);
        put_num(fcc.get(), "Qstart", g.qStart);
        put_num(fcc.get(), "PassedCharge", g.passedCharge);
        put_num(fcc.get(), "DOD0", g.dod0);
        put(props.get(), "BatteryFCCData", fcc.get());
      }
    }
  }
  if ((g.averageCurrent == 0 && g.voltage == 3600) || g.flags == 0xFFFF) {
    dolog(4, "gas gauge reset detected (flags %#x capacity %d/%dmAh voltage %dmV current %dmA)",
          g.flags, g.remainingCapacity, g.fullChargeCapacity, g.voltage, g.averageCurrent);
    return false;
  }
  if (first && st.upoState != 0) {
    const int f = g.fullChargeCapacity;
    const int nf = f + 100 - (f % 100);
    const int nr = nf / 10;
    dolog(4, "mask real UPOState=%x FCC=%d RemCap=%d new FCC=%d new RemCap=%d", st.upoState, f,
          g.remainingCapacity, nf, nr);
    g.fullChargeCapacity = static_cast<int16_t>(nf);
    g.remainingCapacity = static_cast<int16_t>(nr);
    st.upoState = 0;
  }
  const bool external = st.prevExternal;
  if (!user_after_first) {
    if (hdqReadS16(device, external ? 0x18 : 0x16, &g.timeRemaining) != 0) return false;
  }
  if ((st.sampleConfig & kSampleCharger) && external && !user_after_first) {
    if (readRegisterTable(t.charger, 5, device) == 5) {
      auto c = new_dict();
      if (c && props) {
        put_num(c.get(), "NotChargingReason", cv.notCharging);
        put_num(c.get(), "ChargerAlert", cv.alert);
        if (st.passedChargeQualified && (cv.notCharging & 0x10)) {
          bool timeout = true;
          int16_t passed = 0;
          if (st.passedChargeCheck && hdqReadS16(device, 0x34, &passed) == 0 &&
              passed < g.designCapacity * g.passedChargeThreshold / 10)
            timeout = false;
          if (timeout) put_bool(c.get(), "ChargerTimeout", true);
        }
        if (cv.notCharging & 0x20) put_bool(c.get(), "ChargerWatchdogTimeout", true);
        put_num(c.get(), "ChargingCurrent", cv.current);
        put_num(c.get(), "ChargingVoltage", cv.voltage);
        put_num(c.get(), "ChargerStatus", cv.status);
        put_num(c.get(), "UpdateTime", static_cast<int64_t>(now_seconds()));
        put(props.get(), "ChargerData", c.get());
      }
    }
  }
  if ((first || external) && props) {
    if (g.dynamicFlag) {
      if (hdqWrite8(device, 0x74, 0x20) != 0)
        dolog(3, "dynKTZ: cannot write to charger startus (%d)", -1);
      int64_t cap = static_cast<int64_t>(g.dynamicOffset) + g.nominalChargeCapacity;
      if (cap > g.designCapacity) cap = g.designCapacity;
      if (cap < g.designCapacity / 2) cap = g.designCapacity / 2;
      g.dynamicCapacity = static_cast<uint32_t>(cap);
      auto k = new_dict();
      if (k) {
        put_num(k.get(), "ktzBatteryCapacityMA", cap);
        if (g.config.maxVoltageCount > 0)
          put_num(k.get(), "ktzAbsMaxVoltageMV", absMaxVoltageForCycleCount());
        put(props.get(), "TavixDynamicKTZ", k.get());
      }
    } else if (g.config.maxVoltageCount > 0) {
      const uint32_t before = g.lastAbsMaxVoltage;
      const uint32_t v = absMaxVoltageForCycleCount();
      if (v != before) put_num(props.get(), "ktzAbsMaxVoltageMV", v);
    }
  }
  if ((st.sampleConfig & kSampleITStatus) && !user_after_first) {
    if (hdqReadU16(device, 0x6E, &g.itStatus) != 0) return false;
  }

  if (props) {
    YkMutableDictionaryRef p = props.get();
    if (g.firmware > 0x500) put_num(p, "NominalChargeCapacity", g.nominalChargeCapacity);
    put_num(p, "Temperature", static_cast<int64_t>(g.temperature) * 10 - 27315);
    put_num(p, "Amperage", g.averageCurrent);
    put_num(p, "Voltage", g.voltage);
    put_num(p, "TimeRemaining", g.timeRemaining);
    put_num(p, "CurrentCapacity", g.remainingCapacity);
    put_num(p, "MaxCapacity", g.fullChargeCapacity);
    put_num(p, "AbsoluteCapacity",
            static_cast<int64_t>(lround(g.qmax * (1.0 - g.presentDOD / 16384.0))));
    put_num(p, "PresentDOD", g.presentDOD);
    put_bool(p, "AtCriticalLevel", critical);
    if (st.restrictedMode) put_bool(p, "RestrictedMode", restricted);
    put_num(p, "TavixRawBatteryFlags", g.flags);
    if (st.sampleConfig & kSampleITStatus) {
      put_num(p, "ITMiscStatus", g.itStatus);
      put_num(p, "ITSimulationCounter", g.itStatus & 3);
      put_num(p, "RaUpdateCounter", (g.itStatus >> 2) & 3);
    }
    put_num(p, "GaugeFlagRaw", g.flags);
    put_num(p, "OCVTakenFlag", g.flags & 0x80);
    put_num(p, "FCFlag", g.flags & 0x200);
    if (hourly) {
      put_num(p, "CycleCount", g.cycleCount);
      put_num(p, "DesignCapacity", g.designCapacity);
      auto bd = parse_battery_data(st);
      if (bd) put(p, "BatteryData", bd.get());
    }
  }
  st.lastRemainingCapacity = g.remainingCapacity;

  shutdown_step(st, props.get());
  if (critical) readIMAXAndSOCSmoothData(g.imaxTable, nullptr, device);

  if (!props) {
    dolog(3, "%s:%d  updatesDone=%d dictionary failed", "updateThread", 3357, st.updatesDone);
  } else {
    if (g_monitor.debugPolling)
      dolog(3, "%s:%d  updatesDone=%d PUBLISHING BATTERY data", "updateThread", 3349,
            st.updatesDone);
    if (st.dumpDictionaries) fprintf(stderr, "%s\n", yk::describe(props.get()).c_str());
    const rg_return_t r = RgRegistryEntrySetYkProperties(st.powerSource, props.get());
    if (r != kRgReturnSuccess) {
      dolog(3, "RgRegistryEntrySetYkProperties(0x%x)", static_cast<unsigned>(r));
      return false;
    }
  }
  after_success(st, hourly);
  return true;
}

}  // namespace

bool run_update_cycle(MonitorState& st) {
  if (cycle_steps(st)) return true;
  // A failed cycle publishes nothing, but the shutdown reason is still read and cleared.
  shutdown_step(st, nullptr);
  return false;
}

}  // namespace orv::gasgauge

using namespace orv::gasgauge;

extern "C" {

uint32_t absMaxVoltageForCycleCount(void) {
  MonitorState* st = g_monitor.current;
  if (!st) return 0;
  GaugeState& g = st->gauge;
  const gauge_device_config_t& c = g.config;
  uint32_t v = g.lastAbsMaxVoltage;
  if (!(v != 0 && g_monitor.lastLookupCycleCount == g.cycleCount)) {
    g_monitor.lastLookupCycleCount = g.cycleCount;
    const uint32_t rows = c.maxVoltageCount > 16 ? 16 : c.maxVoltageCount;
    for (uint32_t i = 0; i < rows; i++) {
      const uint32_t limit = c.maxVoltageTable[i] >> 16;
      if (limit == 0 || limit > g.cycleCount) {
        v = c.maxVoltageTable[i] & 0xFFFF;
        if (v == 0 && rows > 0) v = c.maxVoltageTable[rows - 1] & 0xFFFF;
        break;
      }
    }
  }
  g.lastAbsMaxVoltage = v;
  if (v >= 4240 && g.voltage > static_cast<int32_t>(v)) return v - 10;
  return v;
}

YkStringRef createStringFromField(const uint8_t* bytes, size_t maximum) {
  if (!bytes) return nullptr;
  size_t n = 0;
  while (n < maximum && bytes[n]) n++;
  return YkStringCreateWithBytes(nullptr, bytes, static_cast<YkIndex>(n), kYkStringEncodingUTF8,
                                 false);
}

}  // extern "C"
