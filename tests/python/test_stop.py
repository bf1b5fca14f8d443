"""Stop means stopped: once py_zqi_stop returns, no callable is running and
none begins, so a program can stop, then commit and close what its callable
writes to. The wait is bounded, and stays deadlock-free against a library
whose stop waits for its feed."""
import os
import shutil
import tempfile
import threading
import unittest

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, run_python, scale, sim

CHILD_SECONDS = 120
# `make stress` runs the stop-then-close sequence 1,000 times.
CLOSE_RUNS = int(os.environ.get("DAVEVE_STRESS_STOPS") or scale(100))
STOP_WAIT_WARNING = "py_zqi_stop: events still under way after 5 s; returning without them"


class StopWaitsTest(ModuleTestCase):

    def start_feed(self, receive):
        c_sdk.py_zqi_set_data_callback(receive)
        c_sdk.py_zqi_set_timer(1)
        self.assertEqual(0, c_sdk.py_zqi_subscribe("SHSE.600000", "tick", True))
        self.assertEqual(0, c_sdk.py_zqi_start())

    def test_stop_returns_after_the_event_under_way(self):
        entered = threading.Event()
        log = []

        def receive(msg_type, payload):
            log.append("begin")
            entered.set()
            threading.Event().wait(0.2)
            log.append("end")

        self.start_feed(receive)
        self.assertTrue(entered.wait(30))
        self.assertEqual(0, c_sdk.py_zqi_stop())
        after_stop = list(log)
        self.assertEqual(0, sim.wait_idle(5000))
        self.assertEqual("end", after_stop[-1])
        self.assertEqual(after_stop, log)  # nothing began after the stop

    def test_stop_from_the_callable_does_not_wait_for_its_own_event(self):
        logger = Recorder()
        c_sdk.rovazozarizo = logger
        stops = []

        def receive(msg_type, payload):
            if not stops:
                stops.append(c_sdk.py_zqi_stop())

        self.start_feed(receive)
        self.assertEqual(0, sim.wait_idle(10000))
        self.assertEqual([0], stops)
        self.assertEqual([], logger.records)  # no bounded wait ran out

    def test_a_callable_that_never_ends_is_logged_not_waited_for(self):
        logger = Recorder()
        c_sdk.rovazozarizo = logger
        entered, release = threading.Event(), threading.Event()

        def receive(msg_type, payload):
            entered.set()
            release.wait(60)

        self.start_feed(receive)
        self.assertTrue(entered.wait(30))
        try:
            self.assertEqual(0, c_sdk.py_zqi_stop())
        finally:
            release.set()
        self.assertEqual([("warning", STOP_WAIT_WARNING)], logger.records)


class StopThenCloseTest(unittest.TestCase):
    """The shutdown a new user writes first: stop, commit, close. Every event
    the callable saw is a row on disk, and no event meets a closed database."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_stop_commit_close(self):
        code = "\n".join([
            "import os, random, sqlite3, time",
            "from daveve.csdk import c_sdk",
            "from daveve_testing import sim",
            "path = os.path.join(%r, 'ticks.db')" % self.dir,
            "lost = errors = 0",
            "for run in range(%d):" % CLOSE_RUNS,
            "    if os.path.exists(path):",
            "        os.remove(path)",
            "    db = sqlite3.connect(path, check_same_thread=False)",
            "    db.execute('create table ticks (payload text)')",
            "    seen = [0]",
            "    def receive(t, d):",
            "        db.execute('insert into ticks values (?)', (d,))",
            "        seen[0] += 1",
            "    c_sdk.py_zqi_set_data_callback(receive)",
            "    c_sdk.py_zqi_set_timer(run % 3)",
            "    c_sdk.py_zqi_subscribe('SHSE.600000,SZSE.000001', 'tick', True)",
            "    c_sdk.py_zqi_start()",
            "    time.sleep(random.random() * 0.01)",
            "    c_sdk.py_zqi_stop()",
            "    db.commit()",
            "    db.close()",
            "    rows = sqlite3.connect(path).execute('select count(*) from ticks').fetchone()[0]",
            "    lost += rows != seen[0]",
            "    assert sim.wait_idle(5000) == 0",
            "print 'lost', lost",
        ])
        rc, out, err = run_python(code, timeout=CHILD_SECONDS + CLOSE_RUNS)
        self.assertEqual((0, "lost 0\n", ""), (rc, out, err))


class LibraryWhoseStopWaitsTest(unittest.TestCase):
    """A library that joins its feed thread in zqi_stop: the lock is given up
    around it, so an event waiting for the lock finishes and nothing hangs."""

    def test_start_stop_cycles_and_watchdog_stops(self):
        code = "\n".join([
            "import threading, time",
            "from daveve.csdk import c_sdk",
            "from daveve_testing import sim",
            "assert sim.set_option('stop_waits', 1) == 0",
            "seen = [0]",
            "def receive(t, d):",
            "    seen[0] += 1",
            "    time.sleep(0.001)",  # the lock given up inside the callable too
            "c_sdk.py_zqi_set_data_callback(receive)",
            "c_sdk.py_zqi_set_timer(0)",
            "assert c_sdk.py_zqi_subscribe('SHSE.600000,SZSE.000001', 'tick', True) == 0",
            "for cycle in range(%d):" % scale(100),
            "    assert c_sdk.py_zqi_start() == 0",
            "    time.sleep(0.002)",
            "    assert c_sdk.py_zqi_stop() == 0",
            "    count = seen[0]",
            "    assert sim.wait_idle(5000) == 0 and seen[0] == count",
            "for run in range(%d):" % scale(20),
            "    watchdog = threading.Timer(0.01, c_sdk.py_zqi_stop)",
            "    watchdog.start()",
            "    assert c_sdk.py_zqi_run() == 0",
            "    watchdog.join()",
            "print 'done'",
        ])
        rc, out, err = run_python(code, timeout=CHILD_SECONDS)
        self.assertEqual((0, "done\n", ""), (rc, out, err))


class SilentFeedTest(unittest.TestCase):
    """A feed that delivers nothing (a closed market): py_zqi_run still ends
    on Ctrl-C and on a watchdog's py_zqi_stop, with no event to notice them."""

    def test_ctrl_c_and_watchdog_end_a_silent_run(self):
        endings = [
            ("Ctrl-C", "threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()",
             "interrupted\n"),
            ("watchdog", "threading.Timer(0.2, c_sdk.py_zqi_stop).start()", "returned 0\n"),
        ]
        for name, ending, expected in endings:
            code = "\n".join([
                "import os, signal, threading",
                "from daveve.csdk import c_sdk",
                "from daveve_testing import sim",
                "assert sim.set_option('silent', 1) == 0",
                "c_sdk.py_zqi_set_data_callback(lambda t, d: os.write(1, 'event\\n'))",
                "assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0",
                ending,
                "try:",
                "    status = c_sdk.py_zqi_run()",
                "    print 'returned', status",
                "except KeyboardInterrupt:",
                "    print 'interrupted'",
            ])
            rc, out, err = run_python(code, timeout=CHILD_SECONDS)
            self.assertEqual((0, expected, ""), (rc, out, err), name)


if __name__ == "__main__":
    unittest.main()
