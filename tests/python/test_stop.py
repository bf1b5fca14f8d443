"""Stop means stopped: once py_zqi_stop returns, no callable is running and
none begins, so a program can stop, then commit and close what its callable
writes to, however long the last event takes. The wait says that it still
waits, can be ended on the main thread, and stays deadlock-free against a
library whose stop waits for its feed."""
import os
import shutil
import tempfile
import threading
import unittest

from daveve.csdk import c_sdk
from daveve_testing import (ModuleTestCase, Recorder, run_python, run_pythons, scale, sim,
                            timeout_scale)

CHILD_SECONDS = 120 * timeout_scale()
# `make stress` runs the stop-then-close sequence 1,000 times.
CLOSE_RUNS = int(os.environ.get("DAVEVE_STRESS_STOPS") or scale(100))
STOP_WAITING = "py_zqi_stop: 1 events still under way after 5 s; waiting"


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

    def test_from_a_callable_the_wait_for_others_is_bounded(self):
        # Another thread's callable may itself wait for this one: a stop made
        # inside a callable waits a bounded time, then says so.
        logger = Recorder()
        c_sdk.rovazozarizo = logger
        entered, release = threading.Event(), threading.Event()

        def receive(msg_type, payload):
            if threading.current_thread().name == "poller":
                self.assertEqual(0, c_sdk.py_zqi_stop())
                release.set()
            else:
                entered.set()
                release.wait(60)

        self.start_feed(receive)
        self.assertTrue(entered.wait(30))
        sim.queue("tick", "x")
        poller = threading.Thread(target=c_sdk.zqi_poll, name="poller")
        poller.start()
        poller.join(60)
        self.assertEqual(
            [("warning", "py_zqi_stop: events still under way after 5 s; returning without them")],
            logger.records)


# py_zqi_stop on the main thread while the feed thread's callable is slow
# (`slow` seconds once) or stuck; {ending} runs alongside.
SLOW_CALLABLE = """
import os, signal, sys, threading, time
from daveve.csdk import c_sdk
from daveve_testing import Recorder, sim
logger = Recorder()
c_sdk.rovazozarizo = logger
assert sim.set_option('stop_waits', {stop_waits}) == 0
entered = threading.Event()
rows = []
def receive(t, d):
    if not entered.is_set():
        entered.set()
        {slow}
        rows.append('written')
c_sdk.py_zqi_set_data_callback(receive)
c_sdk.py_zqi_set_timer(1)
assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0
assert c_sdk.py_zqi_start() == 0
entered.wait(30)
{ending}
try:
    status = c_sdk.py_zqi_stop()
    print 'stopped', status, rows, [m for _, m in logger.records]
except KeyboardInterrupt:
    print 'interrupted', rows
"""

SLOW = "time.sleep(6)"
STUCK = "threading.Event().wait()"


class SlowCallableTest(unittest.TestCase):

    def test_stop_waits_for_the_slow_event_and_says_so(self):
        cases = [
            # (case, slow, ending, expected output)
            ("slow event", SLOW, "",
             "stopped 0 ['written'] ['%s']\n" % STOP_WAITING),
            ("stuck event, Ctrl-C", STUCK,
             "threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()",
             "interrupted []\n"),
            ("stuck event, stop made at exit", STUCK, "import atexit\n"
             "atexit.register(lambda: os.write(1, 'at exit %d\\n' % c_sdk.py_zqi_stop()))\n"
             "sys.exit(3)", "at exit 0\n"),
        ]
        labels, codes = [], []
        for library, stop_waits in [("stop returns", 0), ("stop waits", 1)]:
            for case, slow, ending, expected in cases:
                labels.append(((library, case), expected))
                codes.append(SLOW_CALLABLE.format(stop_waits=stop_waits, slow=slow, ending=ending))
        for (label, expected), (rc, out, err) in zip(labels, run_pythons(codes, CHILD_SECONDS)):
            status = 3 if "exit" in label[1] else 0
            self.assertEqual((status, expected, ""), (rc, out, err), label)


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
    on Ctrl-C and on a watchdog's py_zqi_stop, with no event to notice them,
    also when they land as the run starts, and when the run is called from
    a zqi_poll callable."""

    def test_a_stop_or_ctrl_c_as_the_run_starts_ends_it(self):
        endings = [
            # A stop counts once the run was entered: the watchdog waits for the
            # main thread to reach the call, then lands within 2 ms of it.
            ("watchdog", "threading.Thread(target=watchdog).start()", "returned"),
            ("Ctrl-C", "threading.Timer(random.random() * 0.002, os.kill, "
             "(os.getpid(), signal.SIGINT)).start()", "interrupted"),
        ]
        codes = ["\n".join([
            "import os, random, signal, threading",
            "from daveve.csdk import c_sdk",
            "from daveve_testing import sim",
            "assert sim.set_option('silent', 1) == 0",
            "c_sdk.py_zqi_set_data_callback(lambda t, d: None)",
            "assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0",
            "ends = {}",
            "import sys, thread, time",
            "main = thread.get_ident()",
            "def watchdog():",
            "    while sys._current_frames()[main].f_code.co_name != 'run_once':",
            "        time.sleep(0.0001)",
            "    time.sleep(random.random() * 0.002)",
            "    c_sdk.py_zqi_stop()",
            "def run_once():",
            "    c_sdk.py_zqi_run()",
            "for run in range(%d):" % scale(100),
            "    try:",
            "        " + ending,
            "        run_once()",
            "        ends['returned'] = ends.get('returned', 0) + 1",
            "    except KeyboardInterrupt:",
            "        ends['interrupted'] = ends.get('interrupted', 0) + 1",
            "print ends",
        ]) for _, ending, _ in endings]
        for (name, _, end), (rc, out, err) in zip(endings, run_pythons(codes, CHILD_SECONDS)):
            self.assertEqual((0, "{%r: %d}\n" % (end, scale(100)), ""), (rc, out, err),
                             (name, err[-2000:]))

    def test_ctrl_c_ends_a_run_called_from_a_poll_callable(self):
        code = "\n".join([
            "import os, signal, threading",
            "from daveve.csdk import c_sdk",
            "from daveve_testing import sim",
            "assert sim.set_option('silent', 1) == 0",
            "assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0",
            "def receive(t, d):",
            "    c_sdk.py_zqi_set_data_callback(lambda t, d: None)",
            "    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()",
            "    c_sdk.py_zqi_run()",
            "c_sdk.py_zqi_set_data_callback(receive)",
            "sim.queue('tick', 'x')",
            "try:",
            "    c_sdk.zqi_poll()",
            "except KeyboardInterrupt:",
            "    print 'interrupted'",
        ])
        self.assertEqual((0, "interrupted\n", ""), run_python(code, timeout=CHILD_SECONDS))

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
