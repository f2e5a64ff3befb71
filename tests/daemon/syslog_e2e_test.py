"""The restore daemon logs the device's system log ("/var/log/system.log" of the device
directory, written by platform/syslog) into its restore log: each record once, in order,
as "SYSLOG: <record>", whether it was there before the daemon started or appended while it
runs, in batches larger than one fetch, a line still being written only once it is whole."""
import os
import re
import time
import unittest

from tolvar_env import HOST_WAIT, Device

# "<Mon dd HH:MM:SS> <program>[<pid>] <Level>: <text>"
SYSLOG_LINE = re.compile(r"^SYSLOG: [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (\S+)\[(\d+)\] <(\w+)>: (.*)$")


class Records:
    """Appends lines to the device's system log in the writer's own format."""

    def __init__(self, dev):
        self.path = dev.host("/var/log/system.log")
        os.makedirs(os.path.dirname(self.path), exist_ok=True)

    def append(self, texts, program="wifid", pid=77, level="notice"):
        with open(self.path, "ab") as f:
            for t in texts:
                f.write(b"%d.%06d %s[%d] %s: %s\n" % (int(time.time()), 12345, program.encode(),
                                                       pid, level.encode(), t.encode()))

    def append_raw(self, data):
        with open(self.path, "ab") as f:
            f.write(data)


def syslog_texts(log):
    """The texts of the SYSLOG lines of a log, in order, with their other fields checked."""
    out = []
    for line in log.splitlines():
        if not line.startswith("SYSLOG: "):
            continue
        m = SYSLOG_LINE.match(line)
        if m is None:
            raise AssertionError("not in the standard format: %r" % line)
        out.append((m.group(1), int(m.group(2)), m.group(3), m.group(4)))
    return out


class SystemLogPolling(unittest.TestCase):
    def test_each_record_once_in_order(self):
        d = Device()
        self.addCleanup(d.close)
        records = Records(d.devdir)
        records.append(["before start %d" % i for i in range(3)], program="launchd", pid=1,
                       level="error")
        d.start()
        c = d.connect()
        self.assertEqual(c.request({"Request": "QueryType"})["Result"], "Success")

        # More than one fetch's worth (256) while the daemon runs, then a line still being
        # written: it is not a record until its newline is there.
        records.append(["running %d" % i for i in range(300)])
        records.append_raw(b"%d.000001 half[5] info: written in two" % int(time.time()))
        want = ([("launchd", 1, "Error", "before start %d" % i) for i in range(3)] +
                [("wifid", 77, "Notice", "running %d" % i) for i in range(300)])
        logs = self.logs_until(c, "running 299")
        self.assertEqual(syslog_texts(logs), want)
        records.append_raw(b" parts\n")
        # A control character in a line appended by another writer is written safely.
        records.append(["tab\tand bell\x07 end"], program="other", pid=9, level="debug")
        want += [("half", 5, "Info", "written in two parts"),
                 ("other", 9, "Debug", "tab\\011and bell\\007 end")]
        logs = self.logs_until(c, "and bell")
        self.assertEqual(syslog_texts(logs), want)

        self.assertEqual(c.request({"Request": "Goodbye"}), {"Response": "Acknowledged"})
        c = d.connect()
        c.send({"Request": "Reboot"})
        self.assertEqual(d.power_request(), ["reboot"])
        # The console of the monitor and the server holds each record once too.
        self.assertEqual(syslog_texts(d.output()), want)

    def logs_until(self, c, text):
        """The daemon's log ("Logs") once it holds `text`; a query of an unknown key makes the
        daemon log a line (and so poll the system log first)."""
        deadline = time.time() + HOST_WAIT
        while True:
            self.assertEqual(c.request({"Request": "QueryValue", "QueryKey": "NoSuchKey"}), {})
            logs = c.request({"Request": "QueryValue", "QueryKey": "Logs"})["Logs"]
            if text in logs or time.time() > deadline:
                return logs
            time.sleep(0.05)


if __name__ == "__main__":
    import skipmain
    skipmain.main()
