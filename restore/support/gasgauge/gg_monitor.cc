// The battery monitor thread: start-up, preferences, waiting and messages, the HDQ line check,
// failure counting and log suppression, and the thread's end. The update cycle itself is in
// gg_update.cc. See gasgauge.h.
#include "restore/support/gasgauge/gg_monitor.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/plist/yk_collections.h"
#include "platform/plist/yk_number.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"
#include "platform/system/system.h"
#include "restore/support/gasgauge/gasgauge.h"

using orv::gasgauge::g_log_suppression;

namespace yk = orv::yk;

namespace orv::gasgauge {

MonitorGlobals g_monitor;

double device_now() { return static_cast<double>(orv_monotonic_ns()) / 1e9; }

double now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

bool find_number(YkTypeRef v, int64_t* out) {
  if (!v) return false;
  if (YkGetTypeID(v) == YkBooleanGetTypeID()) {
    *out = YkBooleanGetValue(static_cast<YkBooleanRef>(v));
    return true;
  }
  if (YkGetTypeID(v) != YkNumberGetTypeID()) return false;
  return YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, out);
}

namespace {

rg_service_t find_power_source() {
  YkMutableDictionaryRef m = RgServiceMatching("RgPMPowerSource");
  if (!m) return Rg_OBJECT_NULL;
  auto props = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                   &kYkTypeDictionaryValueCallBacks));
  auto k = yk::str("built-in");
  YkDictionarySetValue(props.get(), k.get(), kYkBooleanTrue);
  auto pk = yk::str("RgPropertyMatch");
  YkDictionarySetValue(m, pk.get(), props.get());
  return RgServiceGetMatchingService(kRgMasterPortDefault, m);
}

rg_service_t find_pmu() {
  YkMutableDictionaryRef m = RgServiceMatching("RgService");
  if (!m) return Rg_OBJECT_NULL;
  auto props = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                   &kYkTypeDictionaryValueCallBacks));
  auto k = yk::str("RgPMUBootErrorClear");
  auto zero = yk::adopt(YkNumberCreateInt64(0));
  YkDictionarySetValue(props.get(), k.get(), zero.get());
  auto pk = yk::str("RgPropertyMatch");
  YkDictionarySetValue(m, pk.get(), props.get());
  return RgServiceGetMatchingService(kRgMasterPortDefault, m);
}

int64_t property_number(rg_service_t s, const char* key, bool* found) {
  auto k = yk::str(key);
  auto v = yk::adopt(RgRegistryEntryCreateYkProperty(s, k.get(), nullptr, 0));
  int64_t n = 0;
  const bool ok = v && YkGetTypeID(v.get()) == YkNumberGetTypeID() && find_number(v.get(), &n);
  if (found) *found = ok;
  return ok ? n : 0;
}

bool property_true(rg_service_t s, const char* key) {
  auto k = yk::str(key);
  auto v = yk::adopt(RgRegistryEntryCreateYkProperty(s, k.get(), nullptr, 0));
  return v && YkGetTypeID(v.get()) == YkBooleanGetTypeID() &&
         YkBooleanGetValue(static_cast<YkBooleanRef>(v.get()));
}

void set_property(rg_service_t s, const char* key, YkTypeRef v, const char* fn, int dict_line,
                  int set_line, const char* set_text) {
  auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  if (!d) {
    dolog(3, "%s:%d cannot create dictionary", fn, dict_line);
    return;
  }
  auto k = yk::str(key);
  YkDictionarySetValue(d.get(), k.get(), v);
  const rg_return_t r = RgRegistryEntrySetYkProperties(s, d.get());
  if (r != kRgReturnSuccess && set_text) dolog(3, set_text, fn, set_line, static_cast<unsigned>(r));
}

void set_pmu_upo_zero() {
  if (g_monitor.pmu == Rg_OBJECT_NULL) return;
  auto zero = yk::adopt(YkNumberCreateInt64(0));
  auto k = yk::str("RgPMUBootUPOState");
  RgRegistryEntrySetYkProperty(g_monitor.pmu, k.get(), zero.get());
}

void read_preferences(MonitorState& st) {
  int64_t n = 0;
  auto usc = yk::adopt(copy_preference("UpdateSampleConfig"));
  if (usc && YkGetTypeID(usc.get()) == YkNumberGetTypeID() && find_number(usc.get(), &n)) {
    st.sampleConfig = static_cast<uint32_t>(n);
    dolog(4, "changed updateSampleConfig=%x", st.sampleConfig);
  }
  auto cb = yk::adopt(copy_preference("CriticalBattery"));
  if (cb && YkGetTypeID(cb.get()) == YkBooleanGetTypeID()) {
    if (!YkBooleanGetValue(static_cast<YkBooleanRef>(cb.get()))) {
      st.criticalEnabled = false;
      dolog(4, "Critical battery shutdown disabled");
    }
  } else if (cb && find_number(cb.get(), &n)) {
    st.criticalMask = static_cast<uint16_t>(n);
  }
  auto rm = yk::adopt(copy_preference("RestrictedMode"));
  if (rm && find_number(rm.get(), &n)) {
    if (YkGetTypeID(rm.get()) == YkNumberGetTypeID()) st.restrictedMask = static_cast<uint16_t>(n);
    st.restrictedMode = n != 0;
    if (st.restrictedMode && st.restrictedMask == 0) {
      dolog(3, "Forcing Critical battery shutdown to SOCF");
      st.restrictedMask = 2;
    }
  } else {
    st.restrictedMode = st.restrictedMask != 0;
  }
  auto um = yk::adopt(copy_preference("UserMode"));
  if (um && find_number(um.get(), &n)) {
    st.userMode = n != 0;
    dolog(4, "gas gauge: userModeEnabled=%d", st.userMode ? 1 : 0);
  }
  auto cfd = yk::adopt(copy_preference("CriticalFlagDelay"));
  if (cfd && YkGetTypeID(cfd.get()) == YkNumberGetTypeID() && find_number(cfd.get(), &n)) {
    st.criticalFlagDelay = static_cast<uint16_t>(n);
    dolog(4, "gas gauge: critical flag delay %d", st.criticalFlagDelay);
  }
  auto dp = yk::adopt(copy_preference("DebugPolling"));
  if (dp && find_number(dp.get(), &n)) {
    g_monitor.debugPolling = n != 0;
    dolog(4, "gas gauge: debug_polling=%d", g_monitor.debugPolling ? 1 : 0);
  }
  auto lc = yk::adopt(copy_preference("RestricLogCounter"));
  if (lc && YkGetTypeID(lc.get()) == YkNumberGetTypeID() && find_number(lc.get(), &n)) {
    g_monitor.logCounter = static_cast<uint32_t>(n);
    dolog(4, "gas gauge: log counter %d", static_cast<int>(g_monitor.logCounter));
  }
}

bool reset_enabled() {
  auto v = yk::adopt(copy_preference("ResetEnabled"));
  int64_t n = 1;
  if (v && find_number(v.get(), &n)) return n != 0;
  return true;
}

// Runs the ports for up to `seconds` of device time, returning after one handled source:
// true when a message arrived.
bool wait_for_message(MonitorState& st, double seconds) {
  auto deadline =
      orv::clk::Deadline::after(orv::clk::Duration(static_cast<int64_t>(seconds * 1e9)));
  for (;;) {
    for (RgNotificationPortRef p : {st.sourcePort, st.powerPort, st.gaugePort})
      if (p && RgNotificationPortDispatch(p)) return true;
    if (deadline.expired()) return false;
    const int64_t left = deadline.remaining().count();
    orv_sleep_ns(left < kPortPollNs ? left : kPortPollNs);
  }
}

bool known_message(uint32_t t) {
  switch (t) {
    case kMsgWillPowerOff:
    case kMsgCanSleep:
    case kMsgWillSleep:
    case kMsgWillNotSleep:
    case kMsgHasPoweredOn:
    case kMsgBatteryStatusChanged:
    case kMsgBatteryInterrupt:
      return true;
    default:
      return false;
  }
}

void end_thread(MonitorState& st) {
  if (st.powerSource != Rg_OBJECT_NULL) RgObjectRelease(st.powerSource);
  st.powerSource = Rg_OBJECT_NULL;
  if (st.dataLog) {
    auto* k = static_cast<rg_connect_t>(connection_object(st.connection));
    if (k) RgConnectUnmapMemory(k, 0, RgTaskSelf(), reinterpret_cast<uint64_t>(st.dataLog));
    st.dataLog = nullptr;
  }
  ggctl_disconnect(st.connection);
  st.connection = 0;
  if (st.gaugeService != Rg_OBJECT_NULL) RgObjectRelease(st.gaugeService);
  st.gaugeService = Rg_OBJECT_NULL;
  for (RgNotificationPortRef* p : {&st.sourcePort, &st.powerPort, &st.gaugePort}) {
    if (*p) RgNotificationPortDestroy(*p);
    *p = nullptr;
  }
  RgDeregisterForSystemPower(&st.notifier);
  st.rootPort = 0;
  g_log_suppression = 0;
  dolog(4, "gasgauge: updateThread terminated");
}

}  // namespace

int64_t up_seconds_at(double now) {
  if (!g_monitor.bootTimeKnown) {
    struct timeval tv = {};
    size_t len = sizeof tv;
    if (orv_sysctlbyname("kern.boottime", &tv, &len, nullptr, 0) == 0)
      g_monitor.bootTime = tv.tv_sec;
    g_monitor.bootTimeKnown = true;
  }
  return static_cast<int64_t>(now) - g_monitor.bootTime;
}

namespace {

// Start-up: the power source and its notifications, system power, the gauge's connection and
// data log, its configuration and preferences, battery interrupts and the PMU's UPO state.
// False when the thread ends here.
bool start_monitor(MonitorState& st) {
  st.powerSource = find_power_source();
  if (st.powerSource == Rg_OBJECT_NULL) {
    end_thread(st);
    return false;
  }
  st.sourcePort = RgNotificationPortCreate(kRgMasterPortDefault);
  if (!st.sourcePort || RgServiceAddInterestNotification(
                            st.sourcePort, st.powerSource, kRgGeneralInterest, interestCallback,
                            &st.message, nullptr) != kRgReturnSuccess) {
    dolog(3, "gasgauge: could not register for power source events");
    return false;
  }
  st.rootPort =
      RgRegisterForSystemPower(&st.message, &st.powerPort, interestCallback, &st.notifier);
  if (st.rootPort == 0 || !st.powerPort) {
    dolog(3, "gasgauge: could not register for system power notifications");
    return false;
  }
  st.connection = ggctl_connect(&st.gaugeService);
  if (st.connection == 0) return false;
  uint64_t address = 0;
  if (ggctl_map_currentlog(st.connection, &address) != 0 || address == 0) {
    dolog(3, "gasgauge: could not map data log: %s", strerror(errno ? errno : EIO));
    ggctl_disconnect(st.connection);
    return false;
  }
  st.dataLog = reinterpret_cast<gauge_data_log_t*>(address);
  ggctl_get_device_configuration(st.connection, &st.gauge.config);
  const gauge_device_config_t& cfg = st.gauge.config;
  st.gauge.dynamicFlag = cfg.dynamicKTZ != 0;
  st.criticalFlagDelay = cfg.criticalFlagDelay;
  st.criticalFlagDelayVoltage = cfg.criticalFlagDelayVoltage;
  st.sampleConfig = cfg.updateSampleConfig;
  st.criticalMask = cfg.criticalMask;
  st.restrictedMask = cfg.restrictedMask;
  read_preferences(st);
  if (cfg.batteryInterrupts) {
    st.gaugePort = RgNotificationPortCreate(kRgMasterPortDefault);
    const rg_return_t r = st.gaugePort ? RgServiceAddInterestNotification(
                                             st.gaugePort, st.gaugeService, kRgGeneralInterest,
                                             interestCallback, &st.message, nullptr)
                                       : kRgReturnNoMemory;
    if (r != kRgReturnSuccess)
      dolog(3, "gasgauge: could not register for battery events err=%x", static_cast<unsigned>(r));
    else
      dolog(4, "gasgauge: listening for battery interrupts");
  }
  if (!g_monitor.pmuLooked) {
    g_monitor.pmu = find_pmu();
    g_monitor.pmuLooked = true;
  }
  if (g_monitor.pmu != Rg_OBJECT_NULL) {
    bool found = false;
    const int64_t upo = property_number(g_monitor.pmu, "RgPMUBootUPOState", &found);
    if (!found) dolog(4, "%s:%d cannot read upo data", "TavixHDQGasGauge", 2104);
    st.upoState = static_cast<uint32_t>(upo);
    st.upoPending = st.upoState != 0;
  }
  const double start = now_seconds();
  dolog(4,
        "gasgauge: %llu updateThread restricted(%d, 0x%x), critical(%d, 0x%x), uscfg=0x%x, dyn=%d "
        "cfd=%d cfd-voltage=%d, cfcc=%d, upos=%x",
        static_cast<unsigned long long>(up_seconds_at(start)), st.restrictedMode ? 1 : 0,
        st.restrictedMask, st.criticalEnabled ? 1 : 0, st.criticalMask, st.sampleConfig,
        st.gauge.dynamicFlag ? 1 : 0, st.criticalFlagDelay,
        static_cast<int>(st.criticalFlagDelayVoltage), (st.sampleConfig >> 4) & 1, st.upoState);
  st.gauge.startTime = start;
  return true;
}

// How long the monitor waits before the next pass: what is left of the interval after an
// ignored wake, else a new interval.
double next_wait(MonitorState& st) {
  const double now = device_now();
  double wait;
  // While asleep an ignored wake never starts an update: a passed deadline begins a new
  // interval instead of waking at once again.
  if (st.lastUpdateIgnored && !(st.systemAsleep && st.deadline <= now)) {
    wait = st.deadline > now ? st.deadline - now : 0;
  } else {
    st.deadline = now + st.interval;
    wait = st.interval;
  }
  if (g_monitor.debugPolling)
    dolog(3, "*** %s:%d updatesDone=%d last_update_ignored=%d now=%llu deadline=%llu *** ",
          "updateThread", 2569, st.updatesDone, st.lastUpdateIgnored ? 1 : 0,
          static_cast<unsigned long long>(now), static_cast<unsigned long long>(st.deadline));
  if (g_monitor.debugPolling)
    dolog(3,
          "*** %s:%d updatesDone=%d last_update_ignored=%d now=%llu deadline=%llu "
          "update_interval=%f *** ",
          "updateThread", 2633, st.updatesDone, st.lastUpdateIgnored ? 1 : 0,
          static_cast<unsigned long long>(now), static_cast<unsigned long long>(st.deadline),
          st.interval);
  return wait;
}

// Whether the pass that message `type` began is ignored: a battery status that did not
// change, a sleeping system, a question whether it may sleep. *run_update goes false when
// the system goes to sleep after failures; a power-on ends the cool-down and the sleep.
bool pass_ignored(MonitorState& st, bool first, double wait, uint32_t type, bool* run_update) {
  bool ignored = false;
  if (first || type == kMsgBatteryStatusChanged) {
    const int64_t adapter = property_number(st.powerSource, "AdapterInfo", nullptr);
    const bool external = property_true(st.powerSource, "TavixRawExternalConnected");
    const bool same = (adapter != 0) == st.prevAdapter && external == st.prevExternal;
    if (g_monitor.debugPolling)
      dolog(3,
            "*** %s:%d updatesDone=%d same_adaptor=%d adaptor_type=%d external_connected=%d *** ",
            "updateThread", 2696, st.updatesDone, same ? 1 : 0, static_cast<int>(adapter),
            external ? 1 : 0);
    if (wait > 0 && st.updatesDone > 0 && same) {
      ignored = true;
    } else {
      st.prevAdapter = adapter != 0;
      st.prevExternal = external;
      if (st.upoPending && adapter != 0) {
        set_pmu_upo_zero();
        st.upoPending = false;
      }
    }
  }
  if (!ignored && type == kMsgBatteryInterrupt && wait > 0) st.interruptWake = true;
  if (!ignored && st.systemAsleep && type != kMsgHasPoweredOn) ignored = true;
  if (!ignored && type == kMsgCanSleep) {
    RgAllowPowerChange(st.rootPort, reinterpret_cast<intptr_t>(st.message.argument));
    ignored = true;
  }
  if (!ignored && type == kMsgWillSleep && st.failures > 0) {
    RgAllowPowerChange(st.rootPort, reinterpret_cast<intptr_t>(st.message.argument));
    st.systemAsleep = true;
    *run_update = false;
  }
  if (!ignored && *run_update && type == kMsgHasPoweredOn) {
    if (st.thermalCoolDown) {
      updateThermalCoolDownState(st.gaugeService, 0);
      st.thermalCoolDown = false;
    }
    if (st.systemAsleep) {
      st.systemAsleep = false;
      st.gauge.startTime = now_seconds();
    }
  }
  return ignored;
}

// The HDQ line is checked (a low line resets the gauge, a failed break is counted); then the
// system goes to sleep, the thread ends, or the update cycle runs. True when the thread ends.
bool check_line_and_update(MonitorState& st, uint32_t type, bool* line_unknown) {
  const gauge_device_config_t& cfg = st.gauge.config;
  bool ended = false;
  bool cycle_failed = false;
  const int line = ggctl_get_hdq_state(st.connection);
  if (line == -2) {
    ended = true;
  } else if (line == 0) {
    if (!reset_enabled()) {
      dolog(3, "gasgauge: SWI line low reset disabled, ignoring");
    } else {
      dolog(3, "gasgauge: SWI line low issuing reset");
      ggctl_reset(st.connection, 1);
    }
    cycle_failed = true;
  } else if (line < 0) {
    dolog(3, "gasgauge: SWI line, cannot determine the state of line");
    cycle_failed = true;
    *line_unknown = true;
  } else {
    const int b = ggctl_hdqBreak(static_cast<int>(st.connection));
    if (b != 0 && b != -2) {
      g_monitor.breakFailures++;
      dolog(3, "%s:%d break failed break_failures=%d (%d)", "updateThread", 2805,
            g_monitor.breakFailures, b);
      if (g_monitor.breakFailures % 5 == 0)
        statsAndLogs(st.gaugeService, 0);
      else if (g_monitor.breakFailures % 7 == 0)
        debugLog(st.gaugeService, 63);
    } else if (b == 0 && g_monitor.breakFailures > 0) {
      statsAndLogs(st.gaugeService, 1);
      debugLog(st.gaugeService, 0);
      g_monitor.breakFailures = 0;
    }
  }
  if (!ended && !cycle_failed && cfg.batteryInterrupts && st.updatesDone > 0) {
    const int r = gaugeDisableInterrupts(static_cast<int>(st.connection));
    if (r != 0) dolog(3, "%s:%d cannot disable gauge interrupts (%d)", "updateThread", 2825, r);
  }
  if (!ended && !cycle_failed && type == kMsgWillSleep) {
    if (RgThermalNotificationLevel() >= 15) {
      updateThermalCoolDownState(st.gaugeService, 1);
      st.thermalCoolDown = true;
    }
    RgAllowPowerChange(st.rootPort, reinterpret_cast<intptr_t>(st.message.argument));
    st.systemAsleep = true;
  } else if (!ended && type == kMsgWillPowerOff) {
    ended = true;
  } else if (!ended && !cycle_failed) {
    if (!run_update_cycle(st)) cycle_failed = true;
  }
  if (cycle_failed) record_failure(st);
  return ended;
}

// The end of a pass: interrupts on again after a line check, the failures' log suppression,
// and the next interval (shorter while the battery is low).
void end_pass(MonitorState& st, bool ignored, bool line_checked, bool line_unknown) {
  if (line_checked && !line_unknown && st.gauge.config.batteryInterrupts) {
    const int r = gaugeEnableInterrupts(static_cast<int>(st.connection));
    if (r != 0) dolog(3, "%s:%d cannot enable gauge interrupts (%d)", "updateThread", 2531, r);
  }
  st.message.type = 0;
  st.lastUpdateIgnored = ignored;
  if (st.failures > 0 && !ignored) {
    if (g_log_suppression != 0) {
      g_log_suppression--;
    } else if (st.hasSuccess) {
      dolog(3,
            "gasgauge: failure last_update_failed_counter=%d last_success at %g, supressing %d "
            "subsequent errors",
            st.failures, device_now() - st.lastSuccess, static_cast<int>(g_monitor.logCounter));
      g_log_suppression = g_monitor.logCounter;
    }
  }
  st.interval = (st.lastRemainingCapacity >= 0 && st.lastRemainingCapacity < 50) ? 5.0 : 20.0;
}

}  // namespace

void monitor_run(void* argument) {
  MonitorState st;
  st.dumpDictionaries = argument != nullptr;
  g_monitor.current = &st;
  pthread_setname_np(pthread_self(), "GasGauge-update");
  g_log_suppression = 0;
  dolog(4, "gasgauge: updateThread start");
  if (!start_monitor(st)) {
    // The state lives on this stack: nothing may look at it once the thread is gone.
    g_monitor.current = nullptr;
    return;
  }
  for (bool first = true;; first = false) {
    double wait = 0;
    bool got_message = false;
    if (!first) {
      wait = next_wait(st);
      if (wait > 0) got_message = wait_for_message(st, wait);
    }
    st.lastUpdateIgnored = false;
    st.interruptWake = false;
    const uint32_t type = got_message ? st.message.type : 0;
    if (got_message && !known_message(type)) {
      if (g_monitor.debugPolling)
        dolog(3, "*** %s:%d updatesDone=%d message.messageType=%x  (ign) *** ", "updateThread",
              2652, st.updatesDone, type);
      st.lastUpdateIgnored = true;
      st.message.type = 0;
      continue;
    }
    if (g_monitor.debugPolling)
      dolog(3, "*** %s:%d updatesDone=%d message.messageType=%x system_sleep=%d *** ",
            "updateThread", 2671, st.updatesDone, type, st.systemAsleep ? 1 : 0);
    bool run_update = true;
    const bool ignored = pass_ignored(st, first, wait, type, &run_update);
    const bool line_checked = !ignored && run_update;
    bool line_unknown = false;
    if (line_checked && check_line_and_update(st, type, &line_unknown)) break;
    end_pass(st, ignored, line_checked, line_unknown);
  }
  end_thread(st);
  g_monitor.current = nullptr;
}

}  // namespace orv::gasgauge

using namespace orv::gasgauge;

extern "C" {

void interestCallback(void* record, rg_service_t, uint32_t message_type, void* argument) {
  if (!record) return;
  auto* m = static_cast<MessageRecord*>(record);
  m->type = message_type;
  m->argument = argument;
}

void updateThermalCoolDownState(rg_service_t service, int on) {
  auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  if (!d) {
    dolog(3, "%s:%d cannot update thermal state", "updateThermalCoolDownState", 1921);
    return;
  }
  auto k = yk::str("ThermalCoolDown");
  YkDictionarySetValue(d.get(), k.get(), on ? kYkBooleanTrue : kYkBooleanFalse);
  RgRegistryEntrySetYkProperties(service, d.get());
}

void statsAndLogs(rg_service_t service, int with_log) {
  auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  if (!d) {
    dolog(3, "%s:%d cannot create dictionary", "statsAndLogs", 1982);
    return;
  }
  auto ks = yk::str("stats");
  YkDictionarySetValue(d.get(), ks.get(), kYkBooleanFalse);
  if (with_log == 1) {
    auto kl = yk::str("log");
    YkDictionarySetValue(d.get(), kl.get(), kYkBooleanFalse);
  }
  const rg_return_t r = RgRegistryEntrySetYkProperties(service, d.get());
  if (r != kRgReturnSuccess)
    dolog(3, "%s:%d cannot dump stats and logs (%x)", "statsAndLogs", 1987,
          static_cast<unsigned>(r));
}

void debugLog(rg_service_t service, int value) {
  auto n = yk::adopt(YkNumberCreateInt64(value));
  set_property(service, "debug", n.get(), "debugLog", 1947, 1952,
               "%s:%d cannot dump stats and logs (%x)");
}

int64_t getUpSeconds(void) { return up_seconds_at(now_seconds()); }

void* updateThread(void* argument) {
  monitor_run(argument);
  return nullptr;
}

int batteryThread(void* argument) {
  monitor_run(argument);
  return 0;
}

int startUpdateThread(void* argument) {
  struct stat sb;
  if (stat(orv::path(kGasGaugeDevicePath).c_str(), &sb) != 0) return -1;
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int r = pthread_create(&t, &attr, updateThread, argument);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    dolog(3, "pthread_create");
    return r;
  }
  return 0;
}

int gasgauge_start_update_thread(void) { return startUpdateThread(nullptr); }

}  // extern "C"
