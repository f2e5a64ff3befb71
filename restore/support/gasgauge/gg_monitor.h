// Internal state of the battery monitor shared by the thread (gg_monitor.cc) and its update
// cycle (gg_update.cc). Not exported.
#pragma once

#include <stdint.h>

#include "platform/registry/user_client.h"
#include "restore/support/gasgauge/gasgauge.h"

namespace orv::gasgauge {

inline constexpr uint32_t kMsgWillPowerOff = 0xe0000250, kMsgCanSleep = 0xe0000270,
                          kMsgWillSleep = 0xe0000280, kMsgWillNotSleep = 0xe0000290,
                          kMsgHasPoweredOn = 0xe0000300, kMsgBatteryStatusChanged = 0xe0024100,
                          kMsgBatteryInterrupt = 0xe3ff8100;
// How often the ports are looked at while the thread waits (device time).
inline constexpr int64_t kPortPollNs = 20'000'000;
// Consecutive flags-only cycles before a full update.
inline constexpr uint32_t kMaxFlagsOnly = 3;
// Entries of the hourly battery-data dictionary.
inline constexpr int kMaxBatteryDataEntries = 20;

struct MessageRecord {
  uint32_t type = 0;
  void* argument = nullptr;
};

// The gauge's readings and what the first update learned.
struct GaugeState {
  uint8_t mfgData[32] = {};
  uint16_t chemId = 0;
  int16_t designCapacity = 0;
  int16_t dynamicOffset = 0;
  uint16_t firmware = 0;
  uint8_t passedChargeThreshold = 0;
  int16_t voltage = 0;
  int16_t fullChargeCapacity = 0;
  uint16_t nominalChargeCapacity = 0;
  int16_t temperature = 0;
  int16_t averageCurrent = 0;
  int16_t remainingCapacity = 0;
  int16_t timeRemaining = 0;
  uint16_t itStatus = 0;
  int16_t presentDOD = 0;
  uint16_t resScale = 0;
  int16_t qStart = 0;
  int16_t passedCharge = 0;
  uint16_t dod0 = 0;
  bool dynamicFlag = false;
  uint32_t lastAbsMaxVoltage = 0;
  uint32_t dynamicCapacity = 0;
  uint16_t cycleCount = 0;
  uint16_t qmax = 0;
  uint16_t stateOfCharge = 0;
  uint16_t flags = 0;
  uint16_t fullAvailableCapacity = 0;
  uint8_t lifetime[64] = {};
  uint8_t raTable[32] = {};
  uint8_t imaxTable[32] = {};
  int16_t prevVoltage = 0, prevAverageCurrent = 0, prevFullChargeCapacity = 0;
  uint16_t prevNominalChargeCapacity = 0;
  int16_t prevRemainingCapacity = 0;
  double startTime = 0;
  gauge_device_config_t config = {};
};

struct MonitorState {
  MessageRecord message;
  uint32_t updatesDone = 0;
  uint32_t failures = 0;
  bool lastUpdateIgnored = false;
  bool interruptWake = false;
  double deadline = 0;
  double interval = 20.0;
  // Device time of the last successful cycle (device_now()), when there was one.
  bool hasSuccess = false;
  double lastSuccess = 0;
  bool systemAsleep = false;
  bool thermalCoolDown = false;
  uint32_t flagsOnly = 0;
  int lastRemainingCapacity = -1;
  bool prevAdapter = false;
  bool prevExternal = false;
  uint32_t upoState = 0;
  bool upoPending = false;
  bool dataLogEnabled = true;
  bool calibrationPending = false;
  double calibrationDeadline = 0;
  bool criticalEnabled = true;
  bool restrictedMode = false;
  bool userMode = false;
  bool passedChargeQualified = false;
  bool passedChargeCheck = false;
  bool dumpDictionaries = false;
  uint16_t criticalMask = 0;
  uint16_t restrictedMask = 0;
  uint16_t criticalFlagDelay = 0;
  uint32_t criticalFlagDelayVoltage = 0;
  uint32_t sampleConfig = 0;
  rg_service_t powerSource = Rg_OBJECT_NULL;
  rg_service_t gaugeService = Rg_OBJECT_NULL;
  uint32_t connection = 0;
  gauge_data_log_t* dataLog = nullptr;
  RgNotificationPortRef sourcePort = nullptr;
  RgNotificationPortRef powerPort = nullptr;
  RgNotificationPortRef gaugePort = nullptr;
  rg_port_t rootPort = 0;
  rg_object_t notifier = Rg_OBJECT_NULL;
  GaugeState gauge;
};

// Process-wide values of the monitor.
struct MonitorGlobals {
  uint32_t logCounter = 5;
  bool debugPolling = false;
  int breakFailures = 0;
  rg_service_t pmu = Rg_OBJECT_NULL;
  bool pmuLooked = false;
  bool shutdownReasonHandled = false;
  int lastLookupCycleCount = -1;
  bool bootTimeKnown = false;
  int64_t bootTime = 0;
  // The state of the running monitor (for absMaxVoltageForCycleCount).
  MonitorState* current = nullptr;
};
extern MonitorGlobals g_monitor;

// Wall-clock seconds (dates, seconds since boot).
double now_seconds();
// Device-time seconds of the monotonic clock: deadlines, intervals, times since a success.
double device_now();
int64_t up_seconds_at(double now);
bool find_number(YkTypeRef v, int64_t* out);
void monitor_run(void* argument);
// One update cycle; false when it failed (the caller counts the failure).
bool run_update_cycle(MonitorState& st);
// Counts a failed cycle.
void record_failure(MonitorState& st);

}  // namespace orv::gasgauge
