"""The event bridge: registering a receiver, delivering one event to it, and
reporting (never propagating) whatever goes wrong on the way."""
import functools
import StringIO
import sys
import unittest

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Sink, refused_calls, run_python, sim

CONTEXT_LINE = " in 'c_sdk.callback_wrapper' ignored"


class Receiver(object):
    """Records every call it gets, positional and keyword arguments apart."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))


class CapturedStderr(object):
    """Replaces sys.stderr, which both the traceback display and the
    unraisable report write to."""

    def __enter__(self):
        self.saved = sys.stderr
        self.buffer = sys.stderr = StringIO.StringIO()
        return self

    def __exit__(self, *exc):
        sys.stderr = self.saved

    def lines(self):
        return self.buffer.getvalue().splitlines()


class BridgeTestCase(ModuleTestCase):

    def setUp(self):
        ModuleTestCase.setUp(self)
        self.addCleanup(self._forget_last_exception)

    @staticmethod
    def _forget_last_exception():
        for name in ("last_type", "last_value", "last_traceback"):
            if hasattr(sys, name):
                delattr(sys, name)

    def emit(self, msg_type="tick", data="abc", length=None):
        """One event on this thread; the library must see a normal return."""
        self.assertEqual(0, sim.emit(msg_type, data, length))


class RegistrationTest(BridgeTestCase):

    def test_binds_f_and_registers_every_time(self):
        first, second = Receiver(), Receiver()
        self.assertFalse(hasattr(c_sdk, "f"))
        self.assertIsNone(c_sdk.py_zqi_set_data_callback(first))
        self.assertIs(first, c_sdk.f)
        self.assertIsNone(c_sdk.py_zqi_set_data_callback(second))
        self.assertIs(second, c_sdk.f)
        self.assertEqual(2, sim.calls("zqi_set_event_callback_pb"))
        self.emit()
        self.assertEqual([], first.calls, "the first registration is still in use")
        self.assertEqual(1, len(second.calls))
        self.assertFalse(hasattr(c_sdk, "callback_wrapper"))

    def test_anything_is_accepted_and_a_failing_registration_status_is_ignored(self):
        sim.set_status("zqi_set_event_callback_pb", 5)
        for value in (None, 42, "not callable"):
            self.assertIsNone(c_sdk.py_zqi_set_data_callback(value), repr(value))
            self.assertIs(value, c_sdk.f, repr(value))

    def test_argument_errors_register_nothing(self):
        for args, kwargs, text in refused_calls("one argument", "py_zqi_set_data_callback"):
            self.assertRaisesText(TypeError, text, c_sdk.py_zqi_set_data_callback, *args, **kwargs)
            self.assertFalse(hasattr(c_sdk, "f"), text)
        self.assertEqual(0, sim.calls("zqi_set_event_callback_pb"))

    def test_rebinding_f_switches_the_receiver_without_registering_again(self):
        first, second = Receiver(), Receiver()
        c_sdk.py_zqi_set_data_callback(first)
        self.emit(data="1")
        c_sdk.f = second
        self.emit(data="2")
        self.assertEqual([(("tick", "1"), {})], first.calls)
        self.assertEqual([(("tick", "2"), {})], second.calls)
        self.assertEqual(1, sim.calls("zqi_set_event_callback_pb"))


class DeliveryTest(BridgeTestCase):

    def test_one_event_is_one_call_with_two_positional_strings(self):
        receiver = Receiver()
        c_sdk.py_zqi_set_data_callback(receiver)
        self.emit("tick", "abc")
        self.assertEqual([(("tick", "abc"), {})], receiver.calls)
        msg_type, payload = receiver.calls[0][0]
        self.assertIs(str, type(msg_type))
        self.assertIs(str, type(payload))

    def test_payload_holds_exactly_data_len_bytes(self):
        every_byte = "".join(chr(i) for i in range(256))
        cases = [
            # (case, message type, data, data_len, expected message type, expected payload)
            ("NUL bytes inside", "tick", "a\0b\0\0c", None, "tick", "a\0b\0\0c"),
            ("every byte value", "bar", every_byte, None, "bar", every_byte),
            ("data_len 0", "tick", "", 0, "tick", ""),
            ("data_len shorter than the buffer", "tick", "abcdef", 3, "tick", "abc"),
            ("NULL data of length 0", "tick", None, 0, "tick", ""),
            ("empty message type", "", "x", None, "", "x"),
        ]
        for case, msg_type, data, length, want_type, want_payload in cases:
            receiver = Receiver()
            c_sdk.py_zqi_set_data_callback(receiver)
            self.emit(msg_type, data, length)
            self.assertEqual([((want_type, want_payload), {})], receiver.calls, case)
            self.assertIs(str, type(receiver.calls[0][0][0]), case)

    def test_message_type_is_unicode_while_IS_PY2_is_false(self):
        receiver = Receiver()
        c_sdk.py_zqi_set_data_callback(receiver)
        cases = [(True, str), (False, unicode), (0, unicode), ([], unicode), ("yes", str)]
        for flag, want in cases:
            for msg_type in ("tick", ""):
                del receiver.calls[:]
                c_sdk.IS_PY2 = flag
                self.emit(msg_type, "abc")
                self.assertEqual([((msg_type, "abc"), {})], receiver.calls, (flag, msg_type))
                self.assertIs(want, type(receiver.calls[0][0][0]), (flag, msg_type))
                self.assertIs(str, type(receiver.calls[0][0][1]), (flag, msg_type))

    def test_every_kind_of_callable_gets_the_same_arguments(self):
        got = []

        def plain(msg_type, payload):
            got.append((msg_type, payload))

        def with_default(msg_type, payload, extra="default"):
            got.append((msg_type, payload, extra))

        def star_args(*args):
            got.append(args)

        def generator(msg_type, payload):
            got.append("generator body ran")
            yield

        class Holder(object):
            def method(self, msg_type, payload):
                got.append((self.__class__.__name__, msg_type, payload))

            @classmethod
            def class_method(cls, msg_type, payload):
                got.append((cls.__name__, msg_type, payload))

            @staticmethod
            def static_method(msg_type, payload):
                got.append(("static", msg_type, payload))

        class OldStyle:
            def method(self, msg_type, payload):
                got.append(("old", msg_type, payload))

        cases = [
            ("plain function", plain, [("tick", "abc")]),
            ("closure", lambda t, d: got.append((t, d)), [("tick", "abc")]),
            ("function with a default", with_default, [("tick", "abc", "default")]),
            ("function with *args", star_args, [("tick", "abc")]),
            ("generator function", generator, []),
            ("bound method", Holder().method, [("Holder", "tick", "abc")]),
            ("class method", Holder.class_method, [("Holder", "tick", "abc")]),
            ("static method", Holder.static_method, [("static", "tick", "abc")]),
            ("old-style bound method", OldStyle().method, [("old", "tick", "abc")]),
            ("partial", functools.partial(star_args, "first"), [("first", "tick", "abc")]),
            ("callable instance", Receiver(), []),
        ]
        for case, receiver, want in cases:
            del got[:]
            c_sdk.py_zqi_set_data_callback(receiver)
            self.emit("tick", "abc")
            self.assertEqual(want, got, case)
        self.assertEqual([(("tick", "abc"), {})], cases[-1][1].calls)


class FailureReportTest(BridgeTestCase):
    """Every failure is printed (traceback display, recorded as the last
    exception) and then reported as unraisable; the library sees a normal
    return and the next event is delivered again."""

    def deliver_failing(self, msg_type, data, length, exc_type, message):
        with CapturedStderr() as captured:
            self.emit(msg_type, data, length)
        lines = captured.lines()
        case = "%s: %s" % (exc_type.__name__, message)
        self.assertGreaterEqual(len(lines), 2, case)
        # The display ends with the exception line; the report comes last.
        self.assertEqual(case, lines[-2], lines)
        self.assertTrue(lines[-1].startswith("Exception %s: " % exc_type.__name__), lines)
        self.assertTrue(lines[-1].endswith(CONTEXT_LINE), lines)
        self.assertIs(exc_type, sys.last_type, case)
        self.assertEqual(message, str(sys.last_value), case)
        return lines

    def test_a_failing_step_is_reported_and_the_next_event_delivered(self):
        def break_is_py2_truth():
            class Undecided(object):
                def __nonzero__(self):
                    raise ArithmeticError("undecided")
            c_sdk.IS_PY2 = Undecided()

        def set_none():
            c_sdk.py_zqi_set_data_callback(None)

        def set_int():
            c_sdk.f = 42

        def delete_f():
            del c_sdk.f

        def delete_is_py2():
            del c_sdk.IS_PY2

        def not_py2():
            c_sdk.IS_PY2 = False

        cases = [
            # (case, break it, event, exception, message)
            ("f is None", set_none, ("tick", "abc", None),
             TypeError, "'NoneType' object is not callable"),
            ("f is not callable", set_int, ("tick", "abc", None),
             TypeError, "'int' object is not callable"),
            ("f deleted", delete_f, ("tick", "abc", None),
             NameError, "name 'f' is not defined"),
            ("IS_PY2 deleted", delete_is_py2, ("tick", "abc", None),
             NameError, "name 'IS_PY2' is not defined"),
            ("IS_PY2 has no truth value", break_is_py2_truth, ("tick", "abc", None),
             ArithmeticError, "undecided"),
            ("message type outside the default encoding", not_py2, ("\xfftick", "abc", None),
             UnicodeDecodeError,
             "'ascii' codec can't decode byte 0xff in position 0: ordinal not in range(128)"),
            ("negative data_len", None, ("tick", "abc", -1),
             SystemError, "Negative size passed to PyString_FromStringAndSize"),
            ("NULL message type", None, (None, "abc", None),
             SystemError, "event delivered with a NULL message type"),
            ("NULL data with a length", None, ("tick", None, 3),
             SystemError, "event delivered with a NULL payload of 3 bytes"),
        ]
        for case, break_it, event, exc_type, message in cases:
            receiver = Receiver()
            c_sdk.py_zqi_set_data_callback(receiver)
            if break_it:
                break_it()
            registrations = sim.calls("zqi_set_event_callback_pb")
            self.deliver_failing(event[0], event[1], event[2], exc_type, message)
            self.assertEqual([], receiver.calls, case)
            # Mend what the case broke, without registering again.
            c_sdk.f = receiver
            c_sdk.IS_PY2 = True
            self.emit("tick", "next")
            self.assertEqual([(("tick", "next"), {})], receiver.calls, case)
            self.assertEqual(registrations, sim.calls("zqi_set_event_callback_pb"), case)

    def test_a_raising_callable_shows_its_traceback_and_gets_the_next_event(self):
        calls = []

        def receive(msg_type, payload):
            calls.append(payload)
            if payload == "bad":
                raise ValueError("bad payload")

        class Holder(object):
            def on_event(self, msg_type, payload):
                receive(msg_type, payload)

        for receiver in (receive, Holder().on_event, lambda t, d: receive(t, d)):
            del calls[:]
            c_sdk.py_zqi_set_data_callback(receiver)
            lines = self.deliver_failing("tick", "bad", None, ValueError, "bad payload")
            self.assertEqual("Traceback (most recent call last):", lines[0])
            self.assertTrue(any(line.endswith(", in receive") for line in lines), lines)
            self.emit("tick", "good")
            self.assertEqual(["bad", "good"], calls)

    def test_report_reaches_the_process_standard_error(self):
        code = "\n".join([
            "from daveve_testing import sim",
            "from daveve.csdk import c_sdk",
            "def receive(msg_type, payload):",
            "    raise KeyError(payload)",
            "c_sdk.py_zqi_set_data_callback(receive)",
            "print sim.emit('tick', 'one', 3)",
            "print sim.emit('tick', 'two', 3)",
        ])
        rc, out, err = run_python(code)
        self.assertEqual(0, rc, err)
        self.assertEqual("0\n0\n", out)
        self.assertEqual(2, err.count("Traceback (most recent call last):"), err)
        self.assertIn("KeyError: 'one'\n", err)
        self.assertIn("Exception KeyError: KeyError('two',)" + CONTEXT_LINE + "\n", err)

    def test_system_exit_ends_the_process_with_its_status(self):
        cases = [
            # (case, raise statement, exit status, text on stderr)
            ("status", "raise SystemExit(7)", 7, ""),
            ("sys.exit", "import sys; sys.exit(3)", 3, ""),
            ("message", "raise SystemExit('goodbye')", 1, "goodbye\n"),
        ]
        for case, statement, status, text in cases:
            code = "\n".join([
                "from daveve_testing import sim",
                "from daveve.csdk import c_sdk",
                "def receive(msg_type, payload):",
                "    " + statement,
                "c_sdk.py_zqi_set_data_callback(receive)",
                "sim.emit('tick', 'abc', 3)",
                "print 'still running'",
            ])
            rc, out, err = run_python(code)
            self.assertEqual(status, rc, (case, err))
            self.assertEqual("", out, case)
            self.assertEqual(text, err, case)

    def test_system_exit_from_the_feed_thread_ends_the_process(self):
        # The exit is handed to the main thread: its sleep is cut short and it
        # raises SystemExit(9) there, so the process ends with 9 and nothing
        # after the sleep runs.
        code = "\n".join([
            "import time",
            "from daveve.csdk import c_sdk",
            "def receive(msg_type, payload):",
            "    raise SystemExit(9)",
            "c_sdk.py_zqi_set_data_callback(receive)",
            "c_sdk.py_zqi_set_timer(1)",
            "assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0",
            "assert c_sdk.py_zqi_start() == 0",
            "time.sleep(60)",  # the first event ends the process long before
            "print 'still running'",
        ])
        rc, out, err = run_python(code)
        self.assertEqual(9, rc, err)
        self.assertEqual("", out)


class NoLeakTest(BridgeTestCase):

    def test_delivery_and_reports_keep_nothing(self):
        box = []

        def receive(msg_type, payload):
            box.append((msg_type, payload))

        def raising(msg_type, payload):
            box.append((msg_type, payload))
            raise ValueError(payload)

        cases = [
            ("delivery", receive, ("tick", "abc", None)),
            ("raising callable", raising, ("tick", "abc", None)),
            ("negative data_len", receive, ("tick", "abc", -1)),
        ]
        for case, receiver, event in cases:
            c_sdk.py_zqi_set_data_callback(receiver)
            refs = sys.getrefcount(receiver)
            # Reports go nowhere: a captured one would hold the payload.
            saved, sys.stderr = sys.stderr, Sink()
            try:
                self.assertNoGrowth(lambda: (sim.emit(*event), box.pop() if box else None),
                                    repeat=500)
            finally:
                sys.stderr = saved
            self._forget_last_exception()
            self.assertEqual(refs, sys.getrefcount(receiver), case)


if __name__ == "__main__":
    unittest.main()
