"""The battery monitor end to end: gasgauge_battery_harness runs batteryThread against the
simulated gauge in a device directory; what it publishes on the power source is read back
from registry.plist with plistlib."""
import os
import plistlib
import plistxml
import struct
import subprocess
import sys
import time
import unittest

from devdir import DeviceDir, gas_gauge_entries

HARNESS = os.path.join(os.environ.get("ORVANE_BUILD_DIR", ""), "tests/gasgauge/gasgauge_battery_harness")
TIME_SCALE = 1000

# Register readings of a firmware 0x600 gauge (raw values as the gauge answers them).
REGISTERS = {
    0x06: 2982,   # temperature, 0.1 K
    0x14: -250,   # average current
    0x08: 3800,   # voltage
    0x32: 200,    # remaining capacity (firmware above 0x118)
    0x12: 245,    # full charge capacity
    0x72: 240,    # nominal charge capacity
    0x1C: 4096,   # present depth of discharge
    0x2A: 12,     # cycle count
    0x22: 250,    # Qmax
    0x2C: 80,     # state of charge
    0x0A: 0x0080, # flags: open-circuit voltage taken
    0x16: 300,    # time to empty
    0x18: 90,     # time to full
    0x3C: 260,    # design capacity
}


def shutdown_record(timestamp):
    rec = struct.pack("<hhhHHhhhhHhBhhhhBHhhHQf", 2950, 100, 7, 240, 239, 245, 246, 10, 12, 12,
                      -900, 3, 3300, 3310, -400, -390, 2, 100, 5, 6, 7, timestamp, 1.5)
    assert len(rec) == 52
    return rec + bytes(12)


def gauge_state(line, config=None, registers=None, **extra):
    mfg = b"C0ABCDEFGHIJKLMNOP" + bytes(14)
    lifetime1 = struct.pack(">hh", 450, -50) + bytes(28)
    lifetime2 = bytes(4) + bytes([25]) + struct.pack(">I", 1234) + bytes(23)
    imax = bytes([0, 0x12, 0x34]) + bytes(29)
    state = {
        "line": line,
        "registers": {str(k): v for k, v in {**REGISTERS, **(registers or {})}.items()},
        "control": {"2": 0x0600, "8": 0x1234},
        "blocks": {"-1/2": mfg, "-1/4": lifetime1, "-1/6": lifetime2,
                   "-1/7": bytes(range(32)), "-1/8": imax},
        "config": dict({"log-capacity": 16, "shutdown-records": 1}, **(config or {})),
        "shutdown": shutdown_record(1700000000),
        "shutdown2": struct.pack("<I", 77) + bytes(4) + bytes(range(32)) + struct.pack("<H", 0x55) + bytes(6),
    }
    state.update(extra)
    return state


class BatteryMonitor(unittest.TestCase):
    def make_dev(self, line, prefs=None, upo=0, adapter=0, up_seconds=60, external=False, **extra):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        dev.sysctl["kern.boottime"] = int(time.time()) - up_seconds
        for e in gas_gauge_entries(adapter=adapter, external=external):
            dev.add_entry(e)
        for e in dev.registry["entries"]:
            if e["class"] == "RgPMU":
                e["properties"]["RgPMUBootUPOState"] = upo
        dev.write()
        open(dev.host("dev/cu.gas-gauge"), "w").close()
        with open(dev.host("gasgauge.plist"), "wb") as f:
            plistxml.dump(gauge_state(line, **extra), f)
        if prefs is not None:
            with open(dev.host("preferences.plist"), "wb") as f:
                plistxml.dump({"com.tavix.gasgauge": prefs}, f)
        return dev

    def run_harness(self, dev, timeout=60):
        return subprocess.run([HARNESS], env=dev.env(time_scale=TIME_SCALE), capture_output=True,
                              text=True, timeout=timeout)

    def power_source(self, dev):
        for e in dev.read_registry()["entries"]:
            if e["class"] == "RgPMPowerSource":
                return e["properties"]
        self.fail("no power source")

    def calls(self, dev):
        try:
            with open(dev.host("gasgauge-calls.log")) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def test_publishes_the_readings_with_masking_and_the_hourly_data(self):
        # One full update, then the driver goes away and the thread ends.
        dev = self.make_dev([1, -2], upo=1, adapter=1)
        r = self.run_harness(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        p = self.power_source(dev)
        self.assertEqual(p["Temperature"], 2505)
        self.assertEqual(p["Amperage"], -250)
        self.assertEqual(p["Voltage"], 3800)
        # After an unexpected power-off the capacities are masked: 245 -> 300 and 300 / 10.
        self.assertEqual(p["MaxCapacity"], 300)
        self.assertEqual(p["CurrentCapacity"], 30)
        self.assertIn("mask real UPOState=1 FCC=245 RemCap=200 new FCC=300 new RemCap=30", r.stderr)
        self.assertEqual(p["AbsoluteCapacity"], 188)
        self.assertEqual(p["TimeRemaining"], 300)
        self.assertEqual(p["NominalChargeCapacity"], 240)
        self.assertIs(p["AtCriticalLevel"], False)
        self.assertEqual(p["SOCBasedShutdown"], 1)
        self.assertEqual((p["GaugeFlagRaw"], p["OCVTakenFlag"], p["FCFlag"]), (0x80, 0x80, 0))
        # The first update is an hourly one.
        self.assertEqual(p["CycleCount"], 12)
        self.assertEqual(p["DesignCapacity"], 260)
        bd = p["BatteryData"]
        self.assertEqual(bd["BatterySerialNumber"], "C0ABCDEFGHIJKLMNOP")
        self.assertEqual(bd["ManufactureDate"], "ABCD")
        self.assertEqual(bd["ChemID"], 0x1234)
        self.assertEqual(bd["QmaxCell0"], 250)
        self.assertNotIn("FullAvailableCapacity", bd)
        self.assertEqual(bd["RaTableRaw"], bytes(range(32)))
        self.assertEqual(bd["RSS"], 0x1234)
        self.assertEqual(bd["LifetimeData"]["MaximumTemperature"], 450)
        self.assertEqual(bd["LifetimeData"]["MinimumTemperature"], -50)
        self.assertEqual(bd["LifetimeData"]["AverageTemperature"], 25)
        self.assertEqual(bd["LifetimeData"]["TemperatureSamples"], 1234)
        self.assertEqual(len(bd["LifetimeData"]), 27)
        self.assertLessEqual(len(bd), 20)
        # The shutdown reason once, then both records cleared in the driver.
        sr = p["BatteryShutdownReason"]
        self.assertEqual(len(sr), 28)
        self.assertEqual(sr["timestamp"], 1700000000)
        self.assertEqual(sr["maxDischargeCurrent"], -900)
        self.assertAlmostEqual(sr["uiSOC"], 1.5)
        self.assertEqual(sr["timeSinceAwake"], 77)
        self.assertEqual(sr["RSS"], 0x55)
        with open(dev.host("gasgauge.plist"), "rb") as f:
            gs = plistlib.load(f)
        self.assertEqual(gs["shutdown"], bytes(64))
        self.assertEqual(gs["shutdown2"], bytes(48))
        # An adapter is present: the PMU's record of the power-off is cleared.
        pmu = [e for e in dev.read_registry()["entries"] if e["class"] == "RgPMU"][0]
        self.assertEqual(pmu["properties"]["RgPMUBootUPOState"], 0)
        self.assertIn("gasgauge: updateThread terminated", r.stderr)

    def test_failed_cycle_publishes_nothing_but_clears_the_shutdown_records(self):
        # The flags cannot be read: every cycle fails.
        dev = self.make_dev([1, 1, -2], **{"fail-registers": [0x0A]})
        r = self.run_harness(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        p = self.power_source(dev)
        self.assertNotIn("Temperature", p)
        self.assertNotIn("BatteryShutdownReason", p)
        with open(dev.host("gasgauge.plist"), "rb") as f:
            gs = plistlib.load(f)
        self.assertEqual(gs["shutdown"], bytes(64))
        self.assertEqual(gs["shutdown2"], bytes(48))
        # Read once per process: one read and one clear of each record.
        self.assertEqual(len([c for c in self.calls(dev) if c[:2] == ["17", "1"]]), 1)
        self.assertEqual(len([c for c in self.calls(dev) if c[:2] == ["17", "0"]]), 1)

    def test_repeated_failures_are_logged_once_then_suppressed(self):
        # A success, thirteen cycles with the line held low and the reset disabled, then the
        # driver goes away. With the default log counter of 5, failures 1, 7 and 13 are logged.
        dev = self.make_dev([1] + [0] * 13 + [-2], prefs={"ResetEnabled": False})
        r = self.run_harness(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(lines.count("gasgauge: SWI line low reset disabled, ignoring"), 3)
        summaries = [l for l in lines if l.startswith("gasgauge: failure last_update_failed_counter=")]
        self.assertEqual([s.split()[2] for s in summaries],
                         ["last_update_failed_counter=1", "last_update_failed_counter=7",
                          "last_update_failed_counter=13"])
        self.assertTrue(all(s.endswith("supressing 5 subsequent errors") for s in summaries))
        # No reset was sent.
        self.assertFalse([c for c in self.calls(dev) if c[0] == "0"])

    def test_log_counter_preference_changes_the_suppression(self):
        dev = self.make_dev([1] + [0] * 6 + [-2],
                            prefs={"ResetEnabled": False, "RestricLogCounter": 2})
        r = self.run_harness(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        summaries = [l for l in r.stderr.splitlines()
                     if l.startswith("gasgauge: failure last_update_failed_counter=")]
        # Six failed cycles with a log counter of 2: failures 1 and 4 are logged.
        self.assertEqual(len(summaries), 2)
        self.assertIn("gas gauge: log counter 2", r.stderr)

    def test_will_power_off_ends_the_thread(self):
        dev = self.make_dev(1)
        proc = subprocess.Popen([HARNESS], env=dev.env(time_scale=TIME_SCALE),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.time() + 30
            while "Temperature" not in self.power_source(dev):
                self.assertLess(time.time(), deadline, "nothing published")
                time.sleep(0.02)
            with open(dev.host("registry-interest.log"), "a") as f:
                f.write("RgService:/RgPMrootDomain 0xe0000250 0\n")
            _, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0)
        self.assertIn("gasgauge: updateThread terminated", err)

    def test_low_capacity_polls_every_five_seconds_with_a_full_update_every_fourth(self):
        # Remaining capacity 30 mAh: nine wakes, three flags-only cycles between full ones.
        dev = self.make_dev([1] * 9 + [-2], registers={0x32: 30})
        r = self.run_harness(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        calls = self.calls(dev)
        full = [c for c in calls if c[:2] == ["8", "6"]]      # temperature: full updates only
        flags = [c for c in calls if c[:2] == ["8", "10"]]    # flags: every cycle
        self.assertEqual(len(full), 3)
        self.assertEqual(len(flags), 9)

    def test_on_external_power_charger_data_dynamic_termination_and_restricted_mode(self):
        dev = self.make_dev([1, -2], adapter=1, external=True,
                            prefs={"RestrictedMode": True},
                            config={"sample-config": 0x06, "dynamic": 1},
                            registers={0x0A: 0x0082},
                            registers8={"104": 0x30, "119": 1, "116": 2, "117": 3, "118": 4})
        r = self.run_harness(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Forcing Critical battery shutdown to SOCF", r.stderr)
        p = self.power_source(dev)
        self.assertEqual(p["TimeRemaining"], 90)   # time to full on external power
        c = p["ChargerData"]
        self.assertEqual((c["NotChargingReason"], c["ChargerAlert"], c["ChargerStatus"],
                          c["ChargingCurrent"], c["ChargingVoltage"]), (0x30, 1, 2, 3, 4))
        self.assertIs(c["ChargerTimeout"], True)
        self.assertIs(c["ChargerWatchdogTimeout"], True)
        # 136 + 240 mAh nominal, limited to the design capacity of 260.
        self.assertEqual(p["TavixDynamicKTZ"], {"ktzBatteryCapacityMA": 260})
        with open(dev.host("gasgauge.plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["registers8"]["116"], 0x20)
        self.assertIs(p["RestrictedMode"], True)

    def test_calibration_switches_the_data_log_off_while_clients_wait(self):
        # Firmware 0x600 with the calibration flag (bit 5) set and one data-log client.
        dev = self.make_dev([1, 1, -2], registers={0x0A: 0x20}, **{"log-clients": 1})
        r = self.run_harness(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr
        self.assertIn("gathering data log updatesDone=0 num_clients=1", err)
        self.assertIn("CCA: disabled DLOG updatesDone=0 ccaDeadline=", err)
        self.assertIn("CCA: GasGauge still calibrating", err)
        self.assertLess(err.index("gathering data log"), err.index("CCA: disabled DLOG"))
        # One switch-off of the data log (subcommand 0x0019), one drain.
        calls = self.calls(dev)
        self.assertEqual(len([c for c in calls if c[:2] == ["10", "25"]]), 1)
        self.assertEqual(len([c for c in calls if c[0] == "14"]), 1)

    def test_critical_decision_table(self):
        # (critical mask, flags, critical flag delay) -> AtCriticalLevel, SOCBasedShutdown
        # (None: not published). The first update comes 10 s after boot.
        rows = [
            (0, 0x04, 300, True, -1),      # within the delay: the SOC-based value is held back
            (0x06, 0x06, 300, False, None),  # within the delay: forced off
            (0, 0x04, 0, True, 1),
            (0x06, 0x06, 0, True, None),
            (0x06, 0x04, 0, False, None),  # not every mask bit set
            (0, 0x00, 0, False, 1),
        ]
        for mask, flags, cfd, critical, soc in rows:
            with self.subTest(mask=mask, flags=flags, cfd=cfd):
                dev = self.make_dev([1, -2], up_seconds=10,
                                    config={"critical-mask": mask, "critical-delay": cfd,
                                            "critical-delay-voltage": 3400},
                                    registers={0x0A: flags})
                r = self.run_harness(dev)
                self.assertEqual(r.returncode, 0, r.stderr)
                p = self.power_source(dev)
                self.assertIs(p["AtCriticalLevel"], critical)
                self.assertEqual(p.get("SOCBasedShutdown"), soc)

    def test_charge_table_is_published_only_when_valid(self):
        low = list(range(1000, 1016))
        high = list(range(2000, 2016))
        entry = [40, 45, 0x21, 0x43, 0, 0]
        body = [0x10, 0, 0x20, 0xFF] + entry
        body[1] = (256 - sum(body) % 256) % 256
        good = bytes(body) + bytes(32 - len(body))
        bad_type = bytearray(good)
        bad_type[3] = 0xFE
        bad_sum = bytearray(good)
        bad_sum[4] ^= 1
        expected = struct.pack("<HHIHHHH", 4000, 4500, 2, low[1], high[2], 0xFFFF, high[4])
        rows = [(good, expected, None),
                (bytes(bad_type), None, "gas gauge charge table invalid type: 0xfe"),
                (bytes(bad_sum), None, "gas gauge charge table bad checksum")]
        for block, table, log in rows:
            with self.subTest(log=log):
                state = gauge_state([1, -2], config={"charge-table-block": 12,
                                                     "charge-low": low, "charge-high": high})
                state["blocks"]["-1/12"] = block
                dev = self.make_dev([1, -2])
                with open(dev.host("gasgauge.plist"), "wb") as f:
                    plistxml.dump(state, f)
                r = self.run_harness(dev)
                self.assertEqual(r.returncode, 0, r.stderr)
                p = self.power_source(dev)
                self.assertEqual(p.get("ChargeTable"), table)
                self.assertEqual(p["Temperature"], 2505)
                if log:
                    self.assertIn(log, r.stderr)

    def test_maximum_voltage_table(self):
        # {4350 mV up to 300 cycles, 4300 mV from then on}.
        rows = [(100, 3800, 4350), (100, 4355, 4340), (400, 3800, 4300)]
        for cycles, voltage, expected in rows:
            with self.subTest(cycles=cycles, voltage=voltage):
                dev = self.make_dev([1, -2], config={"voltage-table": [[4350, 300], [4300, 0]]},
                                    registers={0x2A: cycles, 0x08: voltage})
                r = self.run_harness(dev)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.power_source(dev)["ktzAbsMaxVoltageMV"], expected)

    def test_battery_status_change_updates_only_when_the_adapter_changed(self):
        # Real time: the 20 s interval cannot pass during the test, so every update seen after
        # the first comes from a message.
        dev = self.make_dev([1] * 20, prefs={"DebugPolling": True})
        log_path = dev.host("harness.err")
        log = open(log_path, "w")
        self.addCleanup(log.close)
        proc = subprocess.Popen([HARNESS], env=dev.env(), stdout=subprocess.DEVNULL, stderr=log)

        def updates():
            return len([c for c in self.calls(dev) if c[:2] == ["8", "6"]])

        def wait_for(cond, what):
            deadline = time.time() + 15
            while not cond():
                self.assertLess(time.time(), deadline, what)
                time.sleep(0.02)

        def post(message):
            with open(dev.host("registry-interest.log"), "a") as f:
                f.write("RgService:/RgPMPowerSource %s 0\n" % message)

        try:
            # The thread waits (its first update published) once it logs the next deadline.
            wait_for(lambda: "updatesDone=1 last_update_ignored=0" in open(log_path).read(),
                     "no first update")
            self.assertEqual(updates(), 1)
            post("0xe0024100")
            wait_for(lambda: "updatesDone=1 same_adaptor=1" in open(log_path).read(),
                     "message not seen")
            self.assertEqual(updates(), 1)
            reg = dev.read_registry()
            for e in reg["entries"]:
                if e["class"] == "RgPMPowerSource":
                    e["properties"]["AdapterInfo"] = 3
            dev.registry = reg
            dev._dump("registry.plist", reg)
            post("0xe0024100")
            wait_for(lambda: updates() == 2, "the adapter change did not update")
            self.assertIn("same_adaptor=0 adaptor_type=3", open(log_path).read())
            post("0xe3000000")  # not a message the monitor acts on
            wait_for(lambda: "message.messageType=e3000000  (ign)" in open(log_path).read(),
                     "unknown message not ignored")
            self.assertEqual(updates(), 2)
            with open(dev.host("registry-interest.log"), "a") as f:
                f.write("RgService:/RgPMrootDomain 0xe0000250 0\n")
            proc.wait(timeout=15)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0)

    def test_sleep_messages_are_acknowledged_and_the_cool_down_follows_the_thermal_level(self):
        dev = self.make_dev(1)
        with open(dev.host("thermal-level"), "w") as f:
            f.write("20\n")
        proc = subprocess.Popen([HARNESS], env=dev.env(time_scale=TIME_SCALE),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def post(message, argument):
            with open(dev.host("registry-interest.log"), "a") as f:
                f.write("RgService:/RgPMrootDomain %s %d\n" % (message, argument))

        def wait_for(cond, what):
            deadline = time.time() + 30
            while not cond():
                self.assertLess(time.time(), deadline, what)
                time.sleep(0.02)

        def allowed():
            try:
                return open(dev.host("power-changes.log")).read().split("\n")
            except FileNotFoundError:
                return []

        def gauge_props():
            for e in dev.read_registry()["entries"]:
                if e["class"] == "TavixHDQGasGaugeControl":
                    return e["properties"]
            return {}

        try:
            wait_for(lambda: "Temperature" in self.power_source(dev), "nothing published")
            post("0xe0000270", 7)   # can-sleep: allowed at once
            wait_for(lambda: "allow 7" in allowed(), "can-sleep not acknowledged")
            post("0xe0000280", 8)   # will-sleep at thermal level 20
            wait_for(lambda: "allow 8" in allowed(), "will-sleep not acknowledged")
            self.assertIs(gauge_props().get("ThermalCoolDown"), True)
            post("0xe0000300", 0)   # has-powered-on clears the cool-down
            wait_for(lambda: gauge_props().get("ThermalCoolDown") is False, "cool-down kept")
            post("0xe0000250", 0)
            _, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, err)

    def test_without_a_power_source_the_thread_ends_at_once(self):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        dev.write()
        r = self.run_harness(dev)
        self.assertEqual(r.returncode, 0)
        self.assertIn("gasgauge: updateThread start", r.stderr)
        self.assertFalse(os.path.exists(dev.host("gasgauge-calls.log")))


if __name__ == "__main__":
    import skipmain
    skipmain.main()