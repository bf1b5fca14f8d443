"""The calls that deliver events on the caller's own thread, py_zqi_run and
zqi_poll: other Python threads keep running while py_zqi_run waits, it can
be stopped from another thread, and Ctrl-C ends either call."""
import sys
import unittest

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, module_entries, run_python, sim

# Every child ends long before this unless it hangs; a hang then fails.
CHILD_SECONDS = 60

PRELUDE = [
    "import os, signal, sys, threading, time",
    "from daveve.csdk import c_sdk",
]


def feed_lines(timer, receiver="lambda t, d: None"):
    return [
        "c_sdk.py_zqi_set_data_callback(%s)" % receiver,
        "c_sdk.py_zqi_set_timer(%d)" % timer,
        "assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0",
    ]


class OtherThreadsTest(unittest.TestCase):

    def test_other_threads_run_and_stop_the_run(self):
        # A napping thread counts its naps while the main thread is inside
        # py_zqi_run, then stops the run: the run holds no lock meanwhile, or
        # the napper would never run and the run never end.
        for timer in (100, 5, 0):
            code = "\n".join(PRELUDE + feed_lines(timer) + [
                "naps = [0]",
                "def napper():",
                "    while naps[0] < 30:",
                "        time.sleep(0.01)",
                "        naps[0] += 1",
                "    c_sdk.py_zqi_stop()",
                "threading.Thread(target=napper).start()",
                "print c_sdk.py_zqi_run(), naps[0]",
            ])
            rc, out, err = run_python(code, timeout=CHILD_SECONDS)
            self.assertEqual((0, "0 30\n", ""), (rc, out, err), timer)


class CtrlCTest(unittest.TestCase):
    """A SIGINT sent while py_zqi_run delivers ends it with KeyboardInterrupt,
    whatever the receiver: a Python function notices it in its own bytecode,
    a C callable or None only through the bridge's own check."""

    RECEIVERS = [
        # (case, receiver expression, what stderr may hold)
        ("python function", "lambda t, d: None", False),
        ("C callable", "{}.__setitem__", False),
        ("None, failing at every event", "None", True),
    ]

    def test_first_sigint_ends_the_run_and_finally_runs(self):
        for timer in (100, 0):
            for case, receiver, reports in self.RECEIVERS:
                code = "\n".join(PRELUDE + feed_lines(timer, receiver) + [
                    "from daveve_testing import sim",
                    "def interrupt():",  # once the run is under way, however slow the start
                    "    while sim.calls('zqi_run') == 0:",
                    "        time.sleep(0.01)",
                    "    time.sleep(0.3)",
                    "    os.kill(os.getpid(), signal.SIGINT)",
                    "threading.Thread(target=interrupt).start()",
                    "try:",
                    "    c_sdk.py_zqi_run()",
                    "    print 'returned'",
                    "except KeyboardInterrupt:",
                    "    from daveve_testing import module_entries",
                    "    print 'interrupted', module_entries(sys.exc_info()[2])",
                    "finally:",
                    "    print 'finally'",
                ])
                rc, out, err = run_python(code, timeout=CHILD_SECONDS)
                label = (timer, case)
                self.assertEqual(0, rc, (label, err[-2000:]))
                self.assertEqual("interrupted ['c_sdk.abnormal_check_decorator.decorator', 'c_sdk.py_zqi_run']\nfinally\n", out, label)
                if not reports:
                    self.assertEqual("", err, label)
                self.assertNotIn("KeyboardInterrupt", err, label)

    def test_interrupt_raised_by_the_receiver_stops_the_run_after_that_event(self):
        code = "\n".join(PRELUDE + [
            "seen = []",
            "def receive(t, d):",
            "    seen.append(t)",
            "    if len(seen) == 3:",
            "        raise KeyboardInterrupt('from the receiver')",
        ] + feed_lines(0, "receive") + [
            "try:",
            "    c_sdk.py_zqi_run()",
            "except KeyboardInterrupt as e:",
            "    print repr(e), len(seen)",
        ])
        rc, out, err = run_python(code, timeout=CHILD_SECONDS)
        self.assertEqual((0, "KeyboardInterrupt('from the receiver',) 3\n", ""), (rc, out, err))


class FirstAndSecondCtrlCTest(unittest.TestCase):
    """With Python's default SIGINT handler, the first Ctrl-C lets the event
    under way complete and ends the call; a second one interrupts the
    callable where it stands."""

    def run_child(self, receiver_lines, call, signals):
        code = "\n".join(PRELUDE + [
            "from daveve_testing import sim, sigint_action",
            "action = sigint_action()",
            "log = []",
        ] + receiver_lines + feed_lines(5, "receive") + [
            "def interrupt():",
            "    while not log:",
            "        time.sleep(0.005)",
            "    for delay in %r:" % (signals,),
            "        time.sleep(delay)",
            "        os.kill(os.getpid(), signal.SIGINT)",
            "threading.Thread(target=interrupt).start()",
            "try:",
            "    " + call,
            "    print 'returned'",
            "except KeyboardInterrupt:",
            "    print 'interrupted'",
            "print ' '.join(log), signal.getsignal(signal.SIGINT) is signal.default_int_handler,",
            "print sigint_action() == action",
        ])
        return run_python(code, timeout=CHILD_SECONDS)

    # A callable that takes 0.2 s in small sleeps, as a recorder writing an
    # event would: a signal landing in it must not cut it.
    SLOW = [
        "def receive(t, d):",
        "    log.append('begin')",
        "    for _ in range(20):",
        "        time.sleep(0.01)",
        "    log.append('end')",
    ]

    def test_first_ctrl_c_lets_the_event_finish(self):
        for call in ("c_sdk.py_zqi_run()",
                     "[sim.queue('tick', 'x') for _ in range(3)] and c_sdk.zqi_poll()"):
            rc, out, err = self.run_child(self.SLOW, call, [0.05])
            if "poll" in call:
                expected = "interrupted\nbegin end begin end begin end True True\n"
            else:
                expected = "interrupted\nbegin end True True\n"
            self.assertEqual((0, expected, ""), (rc, out, err), call)

    def test_second_ctrl_c_interrupts_a_stuck_callable(self):
        stuck = [
            "def receive(t, d):",
            "    log.append('stuck')",
            "    while True:",
            "        time.sleep(0.01)",
        ]
        rc, out, err = self.run_child(stuck, "c_sdk.py_zqi_run()", [0.05, 0.2])
        self.assertEqual((0, "interrupted\nstuck True True\n", ""), (rc, out, err))

    def test_failing_events_leave_sigint_as_it_was(self):
        # Every failure is reported on the main thread; SIGINT's handler is
        # never swapped through signal.signal (which turns SA_RESTART off),
        # and its C-level action, flags and mask included, is the same after.
        code = "\n".join(PRELUDE + [
            "from daveve_testing import sim, sigint_action",
            "signal.siginterrupt(signal.SIGINT, False)",  # SA_RESTART on
            "action = sigint_action()",
            "swaps = []",
            "real_signal = signal.signal",
            "signal.signal = lambda *a: swaps.append(a) or real_signal(*a)",
            "n = [0]",
            "def receive(t, d):",
            "    n[0] += 1",
            "    if n[0] == 50:",
            "        c_sdk.py_zqi_stop()",
            "    raise ValueError('bad')",
        ] + feed_lines(0, "receive") + [
            "c_sdk.py_zqi_run()",
            "[sim.queue('tick', 'x') for _ in range(50)]",
            "c_sdk.zqi_poll()",
            "sim.emit('tick', 'x', 1)",
            "print n[0], swaps, sigint_action() == action",
        ])
        rc, out, err = run_python(code, timeout=CHILD_SECONDS)
        self.assertEqual((0, "101 [] True\n"), (rc, out), err[-2000:])
        self.assertEqual(101, err.count("ValueError: bad\n"))


class PollInterruptTest(ModuleTestCase):

    def test_poll_delivers_every_queued_event_then_raises(self):
        seen = []

        def receive(msg_type, payload):
            seen.append(payload)
            if payload in ("2", "4"):
                raise KeyboardInterrupt(payload)

        c_sdk.py_zqi_set_data_callback(receive)
        for n in range(1, 6):
            sim.queue("tick", str(n))
        try:
            c_sdk.zqi_poll()
        except KeyboardInterrupt as exc:
            entries = module_entries(sys.exc_info()[2])
            self.assertEqual("2", str(exc))  # the first one is kept
            self.assertEqual(["c_sdk.int_cfunc_to_py.wrap"], entries)
        else:
            self.fail("zqi_poll did not raise")
        self.assertEqual(["1", "2", "3", "4", "5"], seen)
        self.assertEqual(0, sim.calls("zqi_stop"))  # polling is not stopped
        self.assertEqual(0, c_sdk.zqi_poll())  # nothing left, nothing held

    def test_interrupt_outside_a_blocking_call_is_printed_and_ignored(self):
        # Delivered by sim_emit through ctypes, not inside py_zqi_run or
        # zqi_poll: the report path, and the caller goes on.
        code = "\n".join(PRELUDE + [
            "from daveve_testing import sim",
            "def receive(t, d):",
            "    raise KeyboardInterrupt('ignored')",
            "c_sdk.py_zqi_set_data_callback(receive)",
            "print sim.emit('tick', 'x', 1), 'still running'",
        ])
        rc, out, err = run_python(code, timeout=CHILD_SECONDS)
        self.assertEqual((0, "0 still running\n"), (rc, out), err)
        self.assertIn("KeyboardInterrupt: ignored\n", err)
        self.assertIn("in 'c_sdk.callback_wrapper' ignored", err)

    def test_other_exceptions_inside_the_run_are_reported_and_the_run_goes_on(self):
        code = "\n".join(PRELUDE + [
            "seen = []",
            "def receive(t, d):",
            "    seen.append(d)",
            "    if len(seen) == 2:",
            "        c_sdk.py_zqi_stop()",
            "    raise ValueError('bad')",
        ] + feed_lines(0, "receive") + [
            "print c_sdk.py_zqi_run(), len(seen)",
        ])
        rc, out, err = run_python(code, timeout=CHILD_SECONDS)
        self.assertEqual((0, "0 2\n"), (rc, out), err)
        self.assertEqual(2, err.count("ValueError: bad\n"), err)


if __name__ == "__main__":
    unittest.main()
