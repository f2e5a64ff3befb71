"""End-to-end tests of the checkpoint engine inside the restore daemon.

Each test lays out a simulated device directory, installs the update plug-in stand-in as
"suvel.tolvar" (purpose OTA) or the demo plug-in (purpose UNKNOWN), runs `tolvar` (monitor
and server) in it and reads back NVRAM, the NVRAM shadow file, the history file under
/mnt5/checkpoint and the recorded power requests. The monitor never returns once its
power request is under way (as on a device), so each run ends when the request is
recorded: the test then ends the process group it started.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from devdir import DeviceDir

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
TOLVAR = os.path.join(BUILD, "restore/daemon/tolvar")
UPDATE_PLUGIN = os.path.join(BUILD, "tests/checkpoint/ckpt_update_plugin.tolvar")
DEMO_PLUGIN = os.path.join(BUILD, "tests/daemon/tolvar_demo_plugin.tolvar")
HEADER = re.compile(r"^\[\d\d:\d\d:\d\d\.\d{4}-GMT\]\{\d+>\d+\} CHECKPOINT ")
RUN_LIMIT = 240  # host seconds a run may take before the test gives up on it (generous: the
# machine may be loaded)


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Device(DeviceDir):
    def __init__(self, plugin="suvel.tolvar"):
        super().__init__()
        os.makedirs(self.host("/etc"), exist_ok=True)
        with open(self.host("/etc/fstab"), "w") as f:
            f.write("/dev/md0 / hfs ro 0 1\n")
        os.makedirs(self.host("/mnt1/var/Zupkit"), exist_ok=True)
        os.makedirs(self.host("/usr/libexec/tolvar/plugins"), exist_ok=True)
        src = UPDATE_PLUGIN if plugin == "suvel.tolvar" else DEMO_PLUGIN
        shutil.copy(src, self.host("/usr/libexec/tolvar/plugins/" + plugin))
        self.log = ""

    def run(self, kill_server_when=None):
        """Runs tolvar until a power request is recorded; returns the new requests. With
        kill_server_when, the server is killed once that text is in the output."""
        before = len(self.power_requests())
        out = tempfile.TemporaryFile()
        env = self.env(time_scale=100, extra={"ORVANE_TOLVAR_PORT": "0"})
        p = subprocess.Popen([TOLVAR], env=env, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True, preexec_fn=no_core)
        start = time.time()
        killed = False
        try:
            while len(self.power_requests()) == before:
                if p.poll() is not None:
                    break
                if kill_server_when is not None and not killed:
                    out.seek(0)
                    if kill_server_when.encode() in out.read():
                        time.sleep(0.2)
                        self.kill_server(p.pid)
                        killed = True
                if time.time() - start > RUN_LIMIT:
                    raise AssertionError("tolvar did not finish")
                time.sleep(0.05)
            time.sleep(0.1)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            out.seek(0)
            self.log = out.read().decode("utf-8", "replace")
            out.close()
        return self.power_requests()[before:]

    def kill_server(self, monitor_pid):
        with open("/proc/%d/task/%d/children" % (monitor_pid, monitor_pid)) as f:
            children = [int(x) for x in f.read().split()]
        for c in children:
            os.kill(c, signal.SIGKILL)

    def history(self, name="ota_patch.txt"):
        try:
            with open(self.host("/mnt5/checkpoint/" + name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def shadow(self):
        import plistlib
        with open(self.host("/mnt1/var/Zupkit/nvram.plist"), "rb") as f:
            return plistlib.load(f)

    def move_boot_time(self, seconds):
        self.sysctl["kern.boottime"] += seconds
        self._dump("sysctl.plist", self.sysctl)


class StartupRecords(unittest.TestCase):
    def test_update_run_leaves_variables_and_history(self):
        with Device() as dev:
            self.assertEqual(dev.run(), ["reboot"], dev.log)
            nv = dev.read_nvram()
            self.assertEqual(nv.get("ota-outcome"), "success", dev.log)
            self.assertNotIn("tolvar-exit-status", nv)
            self.assertEqual(nv.get("auto-boot"), "true")
            hist = dev.history()
            self.assertIsNotNone(hist, dev.log)
            self.assertTrue(hist.endswith("\n"))
            lines = hist.splitlines()
            for line in lines:
                self.assertRegex(line, HEADER)
            for text in ("CHECKPOINT BEGIN: MAIN:[0x0400] umask",
                         "CHECKPOINT BEGIN: MAIN:[0x040A] load_plugins",
                         "CHECKPOINT END: MAIN:[0x040E] enable_usb",
                         "CHECKPOINT PROGRESS: START (unknown) -> (initial_engine)",
                         "CHECKPOINT PROGRESS: NO_REBOOT_RETRY (initial_engine) -> "
                         "(initial_engine_no_return)",
                         "CHECKPOINT INFO: SUVEL:[0x0503] reboot retry: no",
                         "CHECKPOINT NOTICE: MAIN:[0x0104] handle_new_connections"):
                self.assertTrue(any(text in l for l in lines), text)
            # The finished result ends the run: only its outcome progress and the notice of
            # its synchronous NVRAM commit follow.
            tail = [l.split(" CHECKPOINT ")[1] for l in lines[-3:]]
            self.assertEqual(tail[0], "FINISHED-ENGINES:(SUCCESS) ")
            self.assertEqual(tail[1], "PROGRESS: SUCCESS (initial_engine_no_return) -> "
                                      "(initial_engine_success)")
            self.assertIn("[sync=true] (engine process terminating)", tail[2])
            # The step variables are in NVRAM and in the shadow file; the monitor deleted
            # the empty lists of begun steps after the success.
            self.assertNotIn("ota-step-ids", nv)
            self.assertNotIn("ota-step-names", nv)
            self.assertRegex(nv.get("ota-step-uptime", ""), r"^\d+$")
            # Decided after the success: later monitor steps no longer reach NVRAM.
            self.assertEqual(nv.get("ota-step-monitor"), '{0x11010207:"wifexited"}')
            sh = dev.shadow()
            self.assertRegex(sh.get("ota-step-uptime", ""), r"^\d+$")
            self.assertEqual(sh.get("ota-outcome"), "success")

    def test_demo_purpose_has_no_history_file(self):
        with Device(plugin="demo.tolvar") as dev:
            dev.nvram.update({"ota-sim-command": "exit", "ota-sim-step": "enable_usb"})
            dev.write()
            self.assertEqual(dev.run(), ["reboot"], dev.log)
            self.assertIsNone(dev.history())
            self.assertIn("CHECKPOINT BEGIN: MAIN:[0x040E] enable_usb", dev.log)
            nv = dev.read_nvram()
            self.assertEqual(nv.get("tolvar-exit-status"), str(182 * 256))
            self.assertEqual(nv.get("ota-child-failures"), "{initial:EXIT(182)[REBOOT]}")
            self.assertEqual(nv.get("ota-outcome"), "recovery_mode")
            self.assertNotIn("ota-result", nv)  # no update plug-in


class Simulator(unittest.TestCase):
    # command, kill the hung server once this is logged, exit status word, child failure
    CASES = [
        ("error", None, str(181 * 256), "EXIT(181)"),
        ("_error", None, str(181 * 256), "EXIT(181)"),
        ("exit", None, str(182 * 256), "EXIT(182)"),
        ("HARD", None, str(183 * 256), "EXIT(183)"),
        ("signal", None, "11", "SIGNAL(11)"),
        ("abort", None, "6", "SIGNAL(6)"),
        ("trap", None, "5", "SIGNAL(5)"),
        ("hang", "CHECKPOINT SIM_HANG: load_plugins", "9", "SIGNAL(9)"),
        ("spin", "CHECKPOINT SIM_SPIN: load_plugins", "9", "SIGNAL(9)"),
    ]

    def test_start_up_step_failures(self):
        for command, kill_when, word, failure in self.CASES:
            with self.subTest(command=command), Device() as dev:
                dev.nvram.update({"ota-sim-command": command, "ota-sim-step": "load_plugins"})
                dev.write()
                self.assertEqual(dev.run(kill_server_when=kill_when), ["reboot"], dev.log)
                nv = dev.read_nvram()
                self.assertEqual(nv.get("tolvar-exit-status"), word, dev.log)
                self.assertEqual(nv.get("ota-child-failures"),
                                 "{initial:%s[REBOOT]}" % failure)
                # Failed before the point of no return: back to the original system.
                self.assertEqual(nv.get("ota-outcome"), "back_to_original_os")
                # The step that was begun and never ended, and what failed.
                self.assertEqual(nv.get("ota-step-names"), "{0x1103040A:load_plugins}")
                if failure == "EXIT(181)":
                    self.assertEqual(nv.get("ota-step-results"), "{0x1107040A:{0:181}}")
                    self.assertEqual(nv.get("ota-step-error"),
                                     '{0x1107040A:"[0]D(checkpoint simulator error)"}')
                self.assertNotIn("ota-sim-command", nv)  # consumed by the run
                self.assertIn("CHECKPOINT SIM_%s: load_plugins" %
                              command.upper().lstrip("_"), dev.log)
                kind = "exited" if failure.startswith("EXIT") else "crash"
                self.assertEqual(nv.get("ota-result"), kind)
                self.assertEqual(nv.get("ota-failure-reason"), failure[failure.index("(") + 1:-1])

    def test_power_requests_are_recorded_not_made(self):
        for command, request in (("reboot", "reboot"), ("panic", "reboot 0x1000")):
            with self.subTest(command=command), Device() as dev:
                dev.nvram.update({"ota-sim-command": command, "ota-sim-step": "load_plugins"})
                dev.write()
                self.assertEqual(dev.run(), [request], dev.log)
                self.assertIn("simulated %s requested, hanging" % command, dev.log)
                self.assertNotIn("tolvar-exit-status", dev.read_nvram())

    def test_skip_and_pause_let_the_run_succeed(self):
        for command, text in (("skip", "CHECKPOINT SIM_SKIP: umask"),
                              ("pause", "simulator PAUSE not supported")):
            with self.subTest(command=command), Device() as dev:
                dev.nvram.update({"ota-sim-command": command, "ota-sim-step": "umask"})
                dev.write()
                self.assertEqual(dev.run(), ["reboot"], dev.log)
                self.assertIn(text, dev.log)
                self.assertEqual(dev.read_nvram().get("ota-outcome"), "success", dev.log)


class RebootRetry(unittest.TestCase):
    def first_run(self, dev, rearm):
        dev.nvram.update({"ota-retry-enabled": "true", "ota-sim-command": "exit",
                          "ota-sim-step": "apply_update"})
        if rearm:
            dev.nvram.update({"ota-sim-retry-command": "exit",
                              "ota-sim-retry-step": "apply_update"})
        dev.write()
        self.assertEqual(dev.run(), ["reboot"], dev.log)
        nv = dev.read_nvram()
        self.assertEqual(nv.get("ota-outcome"), "initial_monitor_reboot_no_return", dev.log)
        for name, value in (("auto-boot", "true"), ("boot-command", "upgrade"),
                            ("upgrade-retry", "true"), ("ota-reboot-retry-zone", "true")):
            self.assertEqual(nv.get(name), value, name)
        self.assertEqual(nv.get("ota-child-failures"), "{initial:EXIT(182)[REBOOT]}")
        self.assertEqual(nv.get("ota-result"), "exited")
        # The history of the run that exited ends with the step that ended it.
        hist = dev.history()
        self.assertIn("CHECKPOINT SIM_EXIT: apply_update", hist.splitlines()[-1])
        if rearm:
            self.assertEqual(nv.get("ota-sim-command"), "exit")
            self.assertNotIn("ota-sim-retry-command", nv)
        else:
            self.assertNotIn("ota-sim-command", nv)

    def test_retry_succeeds(self):
        with Device() as dev:
            self.first_run(dev, rearm=False)
            dev.move_boot_time(300)
            self.assertEqual(dev.run(), ["reboot"], dev.log)
            nv = dev.read_nvram()
            self.assertEqual(nv.get("ota-outcome"), "success_on_reboot_retry", dev.log)
            self.assertEqual(nv.get("ota-initial-result"), "exited")
            self.assertEqual(nv.get("ota-initial-failure-reason"), "182")
            for name in ("boot-command", "upgrade-retry", "ota-reboot-retry-zone"):
                self.assertNotIn(name, nv)
            self.assertEqual(nv.get("auto-boot"), "true")
            hist = dev.history()
            self.assertIn("CHECKPOINT INFO: SUVEL:[0x0503] reboot retry: yes", hist)
            self.assertIn("PROGRESS: START (unknown) -> (retry_engine_no_return)", hist)
            self.assertIn("PROGRESS: SUCCESS (retry_engine_no_return) -> (retry_engine_success)",
                          hist)
            # Both runs' lines are in the one history file.
            self.assertEqual(hist.count("CHECKPOINT BEGIN: MAIN:[0x0400] umask"), 2)

    def test_retry_fails_again(self):
        with Device() as dev:
            self.first_run(dev, rearm=True)
            dev.move_boot_time(300)
            self.assertEqual(dev.run(), ["reboot"], dev.log)
            nv = dev.read_nvram()
            self.assertEqual(nv.get("ota-outcome"), "recovery_mode_on_reboot_retry", dev.log)
            self.assertEqual(nv.get("ota-child-failures"),
                             "{initial:EXIT(182)[REBOOT];retry:EXIT(182)[REBOOT]}")
            self.assertNotIn("ota-sim-command", nv)


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)