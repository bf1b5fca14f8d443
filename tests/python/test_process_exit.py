"""Process exit while events arrive: no crash, no receiver run against a torn
down interpreter, and a SystemExit raised on a thread other than the main one
ends the process quietly with the status it asks for."""
import os
import unittest

from daveve_testing import run_python, scale

# `make stress` runs the full counts: DAVEVE_STRESS_EXITS exits for each
# source of events, shared among the ways to end, and DAVEVE_STRESS_SYSTEM_EXITS
# runs of each SystemExit case.
EXITS = int(os.environ.get("DAVEVE_STRESS_EXITS") or scale(12))
SYSTEM_EXITS = int(os.environ.get("DAVEVE_STRESS_SYSTEM_EXITS") or scale(3))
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


if __name__ == "__main__":
    unittest.main()
