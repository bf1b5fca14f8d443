"""py_zqi_subscribe and py_zqi_unsubscribe, driven against the stand-in
library."""
from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, raised, sim

SYMBOLS = "SHSE.600000,SZSE.000001"
ENTRIES = ["c_sdk.abnormal_check_decorator.decorator", "c_sdk.adapt_to_python3.wrapper"]


class Truth(object):
    def __init__(self, value):
        self.value = value
        self.tested = 0

    def __nonzero__(self):
        self.tested += 1
        return self.value


class Sized(object):
    def __init__(self, size):
        self.size = size

    def __len__(self):
        return self.size


class TruthRaises(object):
    def __nonzero__(self):
        raise ZeroDivisionError("truth")


class SubscriptionTest(ModuleTestCase):

    def setUp(self):
        ModuleTestCase.setUp(self)
        self.log = Recorder()
        c_sdk.rovazozarizo = self.log

    def test_subscribe_passes_its_arguments(self):
        calls = [
            ((SYMBOLS, "tick", True), {}),
            ((), {"symbols": SYMBOLS, "frequency": "tick", "unsubscribe_previous": True}),
            ((SYMBOLS,), {"unsubscribe_previous": 1, "frequency": u"tick"}),
            ((bytearray(SYMBOLS), bytearray("tick"), "x"), {}),
        ]
        for args, kwargs in calls:
            status = c_sdk.py_zqi_subscribe(*args, **kwargs)
            self.assertEqual(0, status)
            self.assertIs(int, type(status))
            self.assertEqual((SYMBOLS, "tick", 1),
                             (sim.arg_str("zqi_subscribe", 0), sim.arg_str("zqi_subscribe", 1),
                              sim.arg_int("zqi_subscribe", 2)), repr((args, kwargs)))
        self.assertEqual([], self.log.records)

    def test_unsubscribe_previous_by_truth_value(self):
        cases = [(True, 1), (False, 0), (None, 0), (2, 1), (0, 0), ("x", 1), ("", 0),
                 ([0], 1), ([], 0), (Truth(True), 1), (Truth(False), 0), (Sized(3), 1),
                 (Sized(0), 0), (object(), 1)]
        sim.set_status("zqi_subscribe", 0)
        for value, expected in cases:
            c_sdk.py_zqi_subscribe("SHSE.600000", "60s", value)
            self.assertEqual(expected, sim.arg_int("zqi_subscribe", 2), repr(value))
        # any other object is tested exactly once
        truth = Truth(True)
        c_sdk.py_zqi_subscribe("SHSE.600000", "60s", truth)
        self.assertEqual(1, truth.tested)

    def test_failing_status_is_returned_and_logged(self):
        cases = [
            (c_sdk.py_zqi_subscribe, ("SHSE600000", "tick", False), "zqi_subscribe"),
            (c_sdk.py_zqi_subscribe, ("SHSE.600000", "7x", False), "zqi_subscribe"),
            (c_sdk.py_zqi_unsubscribe, ("nodot", "tick"), "zqi_unsubscribe"),
        ]
        for fn, args, native in cases:
            del self.log.records[:]
            status = fn(*args)
            self.assertNotEqual(0, status, repr(args))
            self.assertIs(int, type(status))
            text = c_sdk.py_zqi_strerror(status).decode("utf8")
            self.assertEqual([("warning", u"error code=%d, error info=%s" % (status, text))],
                             self.log.records)
        sim.set_status("zqi_unsubscribe", -42)
        self.assertEqual(-42, c_sdk.py_zqi_unsubscribe(symbols="*", frequency="tick"))
        self.assertEqual(("*", "tick"), (sim.arg_str("zqi_unsubscribe", 0),
                                         sim.arg_str("zqi_unsubscribe", 1)))

    def test_unsubscribe_after_subscribe(self):
        self.assertEqual(0, c_sdk.py_zqi_subscribe(SYMBOLS, "tick", False))
        self.assertEqual(0, c_sdk.py_zqi_unsubscribe(u"SHSE.600000", bytearray("tick")))
        self.assertEqual(0, c_sdk.py_zqi_unsubscribe("*", "tick"))
        self.assertEqual([], self.log.records)

    def test_refused_calls_never_reach_the_library(self):
        sub, unsub = "py_zqi_subscribe", "py_zqi_unsubscribe"
        cases = [
            (sub, ("s", "q"), {}, TypeError,
             "py_zqi_subscribe() takes exactly 3 positional arguments (2 given)"),
            (sub, ([SYMBOLS], "tick", True), {}, TypeError,
             "expected string or Unicode object, list found"),
            (sub, (SYMBOLS, None, True), {}, TypeError,
             "expected string or Unicode object, NoneType found"),
            (sub, (u"\u4e2d", "tick", True), {}, UnicodeEncodeError, None),
            # the strings are converted before the truth test
            (sub, (1, "tick", TruthRaises()), {}, TypeError,
             "expected string or Unicode object, int found"),
            (sub, (SYMBOLS, "tick", TruthRaises()), {}, ZeroDivisionError, "truth"),
            (sub, (SYMBOLS, "tick"), {"unsubscribe_previous": 1, "x": 2}, TypeError,
             "py_zqi_subscribe() got an unexpected keyword argument 'x'"),
            (unsub, (SYMBOLS,), {}, TypeError,
             "py_zqi_unsubscribe() takes exactly 2 positional arguments (1 given)"),
            (unsub, (SYMBOLS, "tick"), {"symbols": SYMBOLS}, TypeError,
             "py_zqi_unsubscribe() got multiple values for keyword argument 'symbols'"),
            (unsub, (SYMBOLS, 60), {}, TypeError, "expected string or Unicode object, int found"),
        ]
        for name, args, kwargs, exc_type, text in cases:
            exc, entries = raised(exc_type, getattr(c_sdk, name), *args, **kwargs)
            if text is not None:
                self.assertEqual(text, str(exc), repr(args))
            self.assertEqual(ENTRIES + ["c_sdk." + name], entries, repr(args))
        self.assertEqual(0, sim.calls("zqi_subscribe"))
        self.assertEqual(0, sim.calls("zqi_unsubscribe"))
        self.assertEqual([], self.log.records)

    def test_bytearray_resized_by_the_truth_test_passes_its_original_bytes(self):
        symbols = bytearray("SHSE.600000")
        frequency = bytearray("tick")

        class Resizing(object):
            def __nonzero__(self):
                symbols[:] = "X" * 4096
                del frequency[:]
                return True

        self.assertEqual(0, c_sdk.py_zqi_subscribe(symbols, frequency, Resizing()))
        self.assertEqual(("SHSE.600000", "tick", 1),
                         (sim.arg_str("zqi_subscribe", 0), sim.arg_str("zqi_subscribe", 1),
                          sim.arg_int("zqi_subscribe", 2)))

    def test_calls_do_not_leak(self):
        def calls():
            return (c_sdk.py_zqi_subscribe(bytearray(SYMBOLS), u"tick", True),
                    c_sdk.py_zqi_unsubscribe(SYMBOLS, "tick"))
        self.assertNoGrowth(calls)

