"""The streaming example run by `make demo`: it ends by itself, exits 0 and
prints what a newcomer is told to expect."""
import os
import re
import subprocess
import unittest

from daveve_testing import PYTHONPATH, SOURCE_DIR, run_python

EXAMPLE = os.path.join(SOURCE_DIR, "examples", "stream.py")

TICK = re.compile(r"^ *(\d+)  \d\d:\d\d:\d\d  tick (\S+) +price +\d+\.\d\d  volume +\d+"
                  r"  bid \d+\.\d\d x \d+ +ask \d+\.\d\d x \d+(  \[feed thread\])?$")
BAR = re.compile(r"^ *(\d+)  \d\d:\d\d:\d\d  bar  (\S+) +60s  O \d+\.\d\d H \d+\.\d\d"
                 r" L \d+\.\d\d C \d+\.\d\d  volume \d+$")
SNAPSHOT = re.compile(r"^\d\d:\d\d:\d\d  snapshot (\S+) +price +\d+\.\d\d  volume +\d+$")
RUN_END = re.compile(r"^py_zqi_run returned after (\d+) events \((\d+) ticks, (\d+) bar\)$")


class StreamExampleTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        code = "import runpy; runpy.run_path(%r, run_name='__main__')" % EXAMPLE
        cls.rc, out, cls.err = run_python(code)
        cls.sections = {"setup": []}
        cls.order = ["setup"]
        current = "setup"
        for line in out.splitlines():
            if line.startswith("== "):
                current = line.split(":")[0][3:]
                cls.order.append(current)
                cls.sections[current] = []
            elif line:
                cls.sections[current].append(line)

    def test_ends_by_itself_with_status_0_and_no_error_output(self):
        self.assertEqual(0, self.rc, self.err)
        self.assertEqual("", self.err)
        self.assertEqual(["setup", "py_zqi_run", "py_zqi_current", "py_zqi_start"], self.order)

    def test_configuration_and_subscriptions_are_shown(self):
        self.assertEqual(
            ["native client 1.0.0-sim, service 127.0.0.1:7001",
             "subscribed SHSE.600000,SZSE.000001 by tick and SHSE.600519 by 60s bars"],
            self.sections["setup"])

    def test_run_streams_ticks_of_both_symbols_then_stops_at_a_bar(self):
        lines = self.sections["py_zqi_run"]
        events, summary = lines[:-1], lines[-1]
        ticks = [TICK.match(line) for line in events if " tick " in line]
        bars = [BAR.match(line) for line in events if " bar " in line]
        self.assertEqual(len(events), len(ticks) + len(bars), events)
        self.assertTrue(all(ticks), events)
        self.assertTrue(all(bars), events)
        self.assertEqual(set(["SHSE.600000", "SZSE.000001"]), set(m.group(2) for m in ticks))
        self.assertEqual(["SHSE.600519"], [m.group(2) for m in bars])
        self.assertTrue(BAR.match(events[-1]), "the stop comes right after the bar")
        self.assertFalse(any(m.group(3) for m in ticks), "no event came from another thread")
        numbers = [int(re.match(r" *(\d+)", line).group(1)) for line in events]
        self.assertEqual(range(1, len(events) + 1), numbers)
        self.assertEqual((len(events), len(ticks), 1),
                         tuple(int(n) for n in RUN_END.match(summary).groups()))

    def test_snapshot_lists_both_tick_symbols(self):
        lines = self.sections["py_zqi_current"]
        self.assertEqual(["SHSE.600000", "SZSE.000001"],
                         [SNAPSHOT.match(line).group(1) for line in lines])

    def test_feed_thread_delivers_while_the_main_thread_sleeps(self):
        lines = self.sections["py_zqi_start"]
        events, summary = lines[:-1], lines[-1]
        self.assertEqual(6, len(events), lines)
        for line in events:
            match = TICK.match(line)
            self.assertTrue(match and match.group(3), line)
        self.assertTrue(re.match(r"^the main thread kept sleeping meanwhile \(\d+ naps of 10 ms\);"
                                 r" the callback stopped the client$", summary), summary)


if __name__ == "__main__":
    unittest.main()


class LauncherTest(unittest.TestCase):
    """build/python2 runs a user's own program with the interpreter the build
    found and the built package importable, from any directory, with no
    PYTHONPATH of the user's."""

    def test_runs_a_program_that_imports_the_module(self):
        launcher = os.path.join(os.path.dirname(PYTHONPATH), "python2")
        environ = dict((k, v) for k, v in os.environ.items() if k != "PYTHONPATH")
        out = subprocess.check_output(
            [launcher, "-c", "import sys; from daveve.csdk import c_sdk; "
             "print sys.version_info[:2], c_sdk.__file__.startswith(%r)" % PYTHONPATH],
            env=environ, cwd="/")
        self.assertEqual("(2, 7) True\n", out)
