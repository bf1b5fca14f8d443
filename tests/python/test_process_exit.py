"""Process exit while events arrive: no crash, no receiver run against a torn
down interpreter, and a SystemExit raised on a thread with no Python caller
ends the process as a sys.exit on the main thread would, with the status
Python gives it."""
import os
import unittest

from daveve_testing import run_python, run_pythons, scale

# `make stress` runs the full counts: DAVEVE_STRESS_EXITS exits for each
# source of events, shared among the ways to end, DAVEVE_STRESS_SYSTEM_EXITS
# runs of each SystemExit case and DAVEVE_STRESS_RACING_EXITS of each race.
EXITS = int(os.environ.get("DAVEVE_STRESS_EXITS") or scale(12))
SYSTEM_EXITS = int(os.environ.get("DAVEVE_STRESS_SYSTEM_EXITS") or scale(3))
RACING_EXITS = int(os.environ.get("DAVEVE_STRESS_RACING_EXITS") or scale(5))
# ...and DAVEVE_STRESS_WAITING_STOPS runs of each ending met by a waiting stop.
WAITING_STOPS = int(os.environ.get("DAVEVE_STRESS_WAITING_STOPS") or scale(10))
CHILD_SECONDS = 120

# The receiver tells a late event by its module namespace, cleared to None
# once the interpreter tears modules down.
RECEIVER = [
    "import os, sys, threading, time",
    "from daveve.csdk import c_sdk",
    "from daveve_testing import sim",
    "got = [0]",
    "def receive(t, d, namespace=globals(), write=os.write):",
    "    if namespace.get('got') is None:",
    "        write(1, 'late\\n')",
    "    else:",
    "        got[0] += 1",
    "c_sdk.py_zqi_set_data_callback(receive)",
]

STORM = [
    "storm = threading.Thread(target=sim.emit_threads, args=(8, 10 ** 8, 'tick', 'x' * 64))",
    "storm.daemon = True",
    "storm.start()",
]

FEED = [
    "c_sdk.py_zqi_set_timer(0)",
    "assert c_sdk.py_zqi_subscribe('SHSE.600000,SZSE.000001', 'tick', True) == 0",
    "assert c_sdk.py_zqi_start() == 0",
]

WAIT_FOR_EVENTS = [
    "deadline = time.time() + 60",
    "while got[0] < 200 and time.time() < deadline:",
    "    time.sleep(0.001)",
]

ENDINGS = [
    # (how the main thread ends, statement, exit status, stderr)
    ("normal return", "pass", 0, ""),
    ("sys.exit", "sys.exit(4)", 4, ""),
    ("unhandled exception", "raise RuntimeError('boom')",
     1, "Traceback (most recent call last):\n  File \"<string>\", line %d, in <module>\n"
     "RuntimeError: boom\n"),
]


class ExitWhileDeliveringTest(unittest.TestCase):

    def check_exits(self, source_name, source):
        for ending, statement, status, err_text in ENDINGS:
            lines = RECEIVER + source + WAIT_FOR_EVENTS + [statement]
            expected_err = err_text % len(lines) if "%d" in err_text else err_text
            code = "\n".join(lines)
            for attempt in range((EXITS + len(ENDINGS) - 1) // len(ENDINGS)):
                rc, out, err = run_python(code, timeout=CHILD_SECONDS)
                label = (source_name, ending, attempt)
                self.assertEqual((status, "", expected_err), (rc, out, err), label)

    def test_exit_while_native_threads_deliver(self):
        self.check_exits("8 native threads", STORM)

    def test_exit_while_the_feed_thread_delivers(self):
        self.check_exits("feed at timer 0", FEED)

    def test_a_delivery_under_way_finishes_before_teardown(self):
        # The receiver is still sleeping inside its event (lock given up)
        # when the main thread ends; shutdown waits for it, so it finds its
        # module intact. Events after that are dropped.
        code = "\n".join([
            "import os, sys, threading, time",
            "from daveve.csdk import c_sdk",
            "from daveve_testing import sim",
            "entered = threading.Event()",
            "def receive(t, d, namespace=globals(), write=os.write, sleep=time.sleep):",
            "    entered.set()",
            "    sleep(0.3)",
            "    write(1, 'intact\\n' if namespace.get('entered') is not None else 'late\\n')",
            "c_sdk.py_zqi_set_data_callback(receive)",
            "storm = threading.Thread(target=sim.emit_threads, args=(1, 3, 'tick', 'x'))",
            "storm.daemon = True",
            "storm.start()",
            "entered.wait(30)",
        ])
        rc, out, err = run_python(code, timeout=CHILD_SECONDS)
        self.assertEqual((0, "intact\n", ""), (rc, out, err))

    def test_exit_functions_still_run_in_order(self):
        # The gate's hook sits in front of the exit functions: atexit
        # handlers and an exit function set before the registration run.
        code = "\n".join([
            "import sys",
            "def before():",
            "    sys.stdout.write('exitfunc set before\\n')",
            "sys.exitfunc = before",
            "import atexit",  # keeps the earlier exit function as a handler
            "exitfunc = sys.exitfunc",
            "from daveve.csdk import c_sdk",
            "print sys.exitfunc is exitfunc",  # importing changes nothing
            "c_sdk.py_zqi_set_data_callback(lambda t, d: None)",
            "atexit.register(lambda: sys.stdout.write('atexit handler\\n'))",
        ])
        rc, out, err = run_python(code, timeout=CHILD_SECONDS)
        self.assertEqual((0, "True\natexit handler\nexitfunc set before\n", ""), (rc, out, err))


class SystemExitOffTheMainThreadTest(unittest.TestCase):

    CASES = [
        # (case, raise statement, exit status, stderr)
        ("status", "raise SystemExit(9)", 9, ""),
        ("sys.exit", "sys.exit(9)", 9, ""),
        ("None", "raise SystemExit()", 0, ""),
        ("message", "raise SystemExit('goodbye')", 1, "goodbye\n"),
    ]

    SOURCES = [
        ("feed thread", FEED),
        ("native thread", ["sim.emit_threads(1, 50, 'tick', 'x')"]),
    ]

    def test_ends_the_process_with_its_status_atexit_and_flushed_output(self):
        # The main thread keeps running Python code in short sleeps; it must
        # never meet torn-down modules, so nothing else is printed.
        for source_name, source in self.SOURCES:
            for case, statement, status, err_text in self.CASES:
                code = "\n".join([
                    "import atexit, os, sys, threading, time",
                    "from daveve.csdk import c_sdk",
                    "from daveve_testing import sim",
                    "atexit.register(lambda: sys.stdout.write(' atexit'))",
                    "sys.stdout.write('buffered')",
                    "seen = [0]",
                    "def receive(t, d):",
                    "    seen[0] += 1",
                    "    if seen[0] == 20:",
                    "        " + statement,
                    "c_sdk.py_zqi_set_data_callback(receive)",
                ] + (["threading.Thread(target=lambda: %s).start()" % source[0]]
                     if source_name == "native thread" else source) + [
                    "while True:",
                    "    time.sleep(0.001)",
                ])
                for attempt in range(SYSTEM_EXITS):
                    rc, out, err = run_python(code, timeout=CHILD_SECONDS)
                    label = (source_name, case, attempt)
                    self.assertEqual((status, "buffered atexit", err_text), (rc, out, err), label)


# A receiver that asks for an exit at the 5th event it sees on the main
# thread (on_main) or on other threads.
FEED_EXIT = [
    "import atexit, os, sys, threading, time",
    "from daveve.csdk import c_sdk",
    "from daveve_testing import sim",
    "atexit.register(lambda: os.write(1, 'atexit\\n'))",
    "import thread",
    "main_ident = thread.get_ident()",
    "seen = [0]",
    "def receive(t, d):",
    "    if (thread.get_ident() == main_ident) != {on_main}:",
    "        return  # counts the events of one thread only",
    "    seen[0] += 1",
    "    if seen[0] == 5:",
    "        time.sleep({delay})",
    "        raise SystemExit({code})",
    "c_sdk.py_zqi_set_data_callback(receive)",
    "c_sdk.py_zqi_set_timer(1)",
    "assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0",
]


QUICK_EXIT_LINE = ("c_sdk: the main thread did not take SystemExit(7) within 2 s; exiting "
                   "without finally blocks, atexit handlers or buffered files\n")


def started_feed_exiting(lines, delay=0):
    """A program that buffers "buffered " on standard output, starts a feed
    whose 5th event asks for exit status 7 (after `delay` seconds inside the
    callable), then runs `lines`."""
    return "\n".join(FEED_EXIT + [
        "sys.stdout.write('buffered ')",
        "assert c_sdk.py_zqi_start() == 0",
    ] + lines).format(code=7, on_main=False, delay=delay)


def exit_during_stop(stop_waits):
    """The main thread stops the client while the 5th callable waits, then
    asks for the exit."""
    return started_feed_exiting([
        "assert sim.set_option('stop_waits', %d) == 0" % stop_waits,
        "while seen[0] < 5:",
        "    time.sleep(0.001)",
        "try:",
        "    c_sdk.py_zqi_stop()",
        "    time.sleep(60)",
        "finally:",
        "    print 'finally'",
    ], delay=0.2)


class HandedExitTest(unittest.TestCase):
    """The exit goes to the main thread, which unwinds as Python does; only a
    main thread blocked in a C call is ended from the delivering thread."""

    def test_the_main_thread_takes_the_exit_wherever_it_waits(self):
        # A long sleep is cut short; a busy loop notices at its next bytecode.
        waits = [
            ("sleeping", "time.sleep(60)"),
            ("busy", "while True: pass"),
            ("in py_zqi_run", "c_sdk.py_zqi_run()"),
        ]
        for name, wait in waits:
            code = started_feed_exiting([
                "try:",
                "    " + wait,
                "finally:",
                "    c_sdk.py_zqi_stop()",
                "    print 'finally', seen[0] >= 5",
            ])
            rc, out, err = run_python(code, timeout=CHILD_SECONDS)
            self.assertEqual((7, "buffered finally True\natexit\n", ""), (rc, out, err), name)

    def test_an_exit_asked_while_the_main_thread_stops_the_client(self):
        # The stop waits for the callable under way, which then asks for the
        # exit; the stop must not wait for the hand-over in turn.
        rc, out, err = run_python(exit_during_stop(stop_waits=0), timeout=CHILD_SECONDS)
        self.assertEqual((7, "buffered finally\natexit\n", ""), (rc, out, err))

    def test_a_main_thread_blocked_in_a_c_call_is_ended_quickly_and_never_hangs(self):
        # Reading stdin holds its stream's lock: the quick exit must not wait
        # for it, and flushes standard output, whose lock is free.
        blocked = [
            ("readline", "sys.stdin.readline()"),
            ("raw_input", "raw_input()"),
            ("read", "sys.stdin.read()"),
            ("for line in stdin", "for line in sys.stdin: pass"),
            ("lock", "l = threading.Lock(); l.acquire(); l.acquire()"),
        ]
        for name, statement in blocked:
            code = started_feed_exiting([statement])
            # stdin: a pipe that stays open, with nothing to read.
            read_end, write_end = os.pipe()
            try:
                rc, out, err = run_python(code, timeout=CHILD_SECONDS, stdin=read_end)
            finally:
                os.close(read_end)
                os.close(write_end)
            self.assertEqual((7, "buffered ", QUICK_EXIT_LINE), (rc, out, err), name)


def python_exit(code_text):
    """(status, stderr) of a plain interpreter raising SystemExit(code)."""
    return run_python("raise SystemExit(%s)" % code_text, timeout=CHILD_SECONDS)[::2]


class ExitStatusTest(unittest.TestCase):

    CODES = ["7", "5L", "2 ** 70", "2 ** 31 + 3", "-1", "True", "None", "'goodbye'",
             "SystemExit(3)"]

    def test_statuses_are_pythons_on_the_feed_thread_and_inside_py_zqi_run(self):
        sources = [
            ("feed thread", ["assert c_sdk.py_zqi_start() == 0", "while True: time.sleep(0.01)"]),
            ("main in py_zqi_run", ["c_sdk.py_zqi_run()"]),
        ]
        for code_text in self.CODES:
            expected = python_exit(code_text)
            for name, lines in sources:
                code = "\n".join(FEED_EXIT + lines).format(code=code_text, delay=0,
                                                         on_main=name.startswith("main"))
                rc, out, err = run_python(code, timeout=CHILD_SECONDS)
                label = (code_text, name)
                self.assertEqual(expected, (rc, err), label)
                self.assertEqual("atexit\n", out, label)


class RacingExitsTest(unittest.TestCase):
    """One exit only: the first wins, the atexit handlers run once, and an
    exit asked while the main thread is already leaving gives its status, as
    a SystemExit raised by an exit handler does."""

    RACES = [
        # (case, receiver's exit, main thread's end, allowed statuses)
        ("two threads at once",
         "raise SystemExit(7 if t == 'tick' else 8)",
         ["threading.Thread(target=sim.emit_threads, args=(2, 200, 'seq', 'x')).start()",
          "while True: time.sleep(0.001)"], (7, 8)),
        ("while the main thread returns", "raise SystemExit(7)",
         ["while seen[0] < 3: pass"], (7,)),
        ("while the main thread exits", "raise SystemExit(7)",
         ["while seen[0] < 3: pass", "sys.exit(4)"], (4, 7)),
    ]

    def test_racing_exits(self):
        for case, exit_statement, ending, statuses in self.RACES:
            code = "\n".join([
                "import atexit, os, sys, threading, time",
                "from daveve.csdk import c_sdk",
                "from daveve_testing import sim",
                "atexit.register(lambda: os.write(1, 'atexit\\n'))",
                "seen = [0]",
                "def receive(t, d):",
                "    seen[0] += 1",
                "    if seen[0] >= 3:",
                "        " + exit_statement,
                "c_sdk.py_zqi_set_data_callback(receive)",
                "c_sdk.py_zqi_set_timer(0)",
                "assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0",
                "assert c_sdk.py_zqi_start() == 0",
            ] + ending)
            for attempt in range(RACING_EXITS):
                rc, out, err = run_python(code, timeout=CHILD_SECONDS)
                label = (case, attempt, rc, err[-2000:])
                self.assertIn(rc, statuses, label)
                self.assertEqual(("atexit\n", ""), (out, err), label)



class LibraryWhoseStopWaitsTest(unittest.TestCase):
    """A library whose zqi_stop waits for the callback under way: an exit
    asked by that callback while the main thread waits in py_zqi_stop, and a
    Ctrl-C while the main thread runs and the feed thread delivers, end the
    process as Python would, never hanging."""

    def test_exits_and_interrupts_met_by_a_waiting_stop(self):
        cases = [
            ("exit during a waiting stop", exit_during_stop(stop_waits=1), 7,
             "buffered finally\natexit\n", ""),
            ("Ctrl-C during a run with a waiting stop", "\n".join([
                "import atexit, os, signal, threading, time",
                "from daveve.csdk import c_sdk",
                "from daveve_testing import sim",
                "atexit.register(lambda: os.write(1, 'atexit\\n'))",
                "assert sim.set_option('stop_waits', 1) == 0",
                "seen = [0]",
                "def receive(t, d):",
                "    seen[0] += 1",
                "    if seen[0] == 20:",
                "        os.kill(os.getpid(), signal.SIGINT)",
                "c_sdk.py_zqi_set_data_callback(receive)",
                "c_sdk.py_zqi_set_timer(1)",
                "assert c_sdk.py_zqi_subscribe('SHSE.600000,SZSE.000001', 'tick', True) == 0",
                "assert c_sdk.py_zqi_start() == 0",
                "try:",
                "    c_sdk.py_zqi_run()",
                "finally:",
                "    c_sdk.py_zqi_stop()",
                "    print 'finally'",
            ]), 1, "finally\natexit\n", "KeyboardInterrupt\n"),
        ]
        for name, code, status, out_text, err_end in cases:
            results = run_pythons([code] * WAITING_STOPS, timeout=CHILD_SECONDS)
            for attempt, (rc, out, err) in enumerate(results):
                label = (name, attempt, err[-2000:])
                self.assertEqual((status, out_text), (rc, out), label)
                self.assertTrue(err.endswith(err_end) if err_end else err == "", label)


if __name__ == "__main__":
    unittest.main()
