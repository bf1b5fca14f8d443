"""py_zqi_current: (status, answer bytes) or (status, None), driven against
the stand-in library."""
import json

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, raised, sim

ENTRIES = ["c_sdk.adapt_to_python3.wrapper", "c_sdk.py_zqi_current"]
FAIL = 5150


class Flip(object):
    """A success value that compares unequal first, then equal."""

    def __init__(self):
        self.compared = 0

    def __eq__(self, other):
        self.compared += 1
        return self.compared > 1

    def __ne__(self, other):
        return not self.__eq__(other)


class SnapshotTest(ModuleTestCase):

    def setUp(self):
        ModuleTestCase.setUp(self)
        self.log = Recorder()
        c_sdk.rovazozarizo = self.log
        sim.set_error_text(FAIL, "no snapshot")

    def test_simulated_answer(self):
        status, payload = c_sdk.py_zqi_current("SHSE.600000,SZSE.000001", "symbol,price")
        self.assertEqual(0, status)
        self.assertIs(str, type(payload))
        self.assertEqual(["SHSE.600000", "SZSE.000001"], [t["symbol"] for t in json.loads(payload)])
        self.assertEqual(("SHSE.600000,SZSE.000001", "symbol,price"),
                         (sim.arg_str("zqi_current_pb", 0), sim.arg_str("zqi_current_pb", 1)))
        self.assertEqual((0, payload), c_sdk.py_zqi_current(fields=u"symbol,price",
                                                            symbols=bytearray("SHSE.600000,"
                                                                              "SZSE.000001")))
        self.assertEqual([], self.log.records)

    def test_scripted_answers(self):
        cases = [
            ("a\0b\0\0c", "a\0b\0\0c"),
            ("\xff" * 100000, "\xff" * 100000),
            ("", ""),
        ]
        sim.set_status("zqi_current_pb", 0)
        self.assertEqual((0, ""), c_sdk.py_zqi_current("s", "f"))   # success, no answer
        for data, expected in cases:
            sim.set_answer("zqi_current_pb", data)
            self.assertEqual((0, expected), c_sdk.py_zqi_current("s", "f"), repr(data[:8]))
        # a success with a null answer is an empty one, whatever the length
        for length in (0, 16):
            sim.set_answer("zqi_current_pb", None, length)
            self.assertEqual((0, ""), c_sdk.py_zqi_current("s", "f"))
        self.assertEqual([], self.log.records)

    def test_negative_length_on_success_raises_system_error(self):
        checked = []
        c_sdk.abnormal_check = checked.append
        sim.set_answer("zqi_current_pb", "abc", -1)
        exc, entries = raised(SystemError, c_sdk.py_zqi_current, "SHSE.600000", "")
        self.assertEqual(ENTRIES, entries)
        self.assertEqual([0], checked)
        # on a failing status the length is not looked at
        sim.set_status("zqi_current_pb", FAIL)
        self.assertEqual((FAIL, None), c_sdk.py_zqi_current("SHSE.600000", ""))

    def test_failing_query(self):
        status, payload = c_sdk.py_zqi_current("not-a-symbol", "")
        self.assertNotEqual(0, status)
        self.assertIs(int, type(status))
        self.assertIsNone(payload)
        text = c_sdk.py_zqi_strerror(status).decode("utf8")
        self.assertEqual([("warning", u"error code=%d, error info=%s" % (status, text))],
                         self.log.records)
        del self.log.records[:]
        sim.set_status("zqi_current_pb", FAIL)
        sim.set_answer("zqi_current_pb", "never returned")
        self.assertEqual((FAIL, None), c_sdk.py_zqi_current("SHSE.600000", ""))
        self.assertEqual([("warning", u"error code=5150, error info=no snapshot")],
                         self.log.records)

    def test_success_is_judged_by_the_module_value(self):
        c_sdk.CSDK_OPERATE_SUCCESS = -12345
        sim.set_error_text(0, "zero")
        self.assertEqual((0, None), c_sdk.py_zqi_current("SHSE.600000", ""))
        self.assertEqual([("warning", u"error code=0, error info=zero")], self.log.records)
        # the library hands out no answer with a failing status: an empty one
        c_sdk.CSDK_OPERATE_SUCCESS = FAIL
        sim.set_status("zqi_current_pb", FAIL)
        self.assertEqual((FAIL, ""), c_sdk.py_zqi_current("SHSE.600000", ""))

    def test_abnormal_check_runs_before_the_comparison(self):
        order = []

        class Success(object):
            def __eq__(self, other):
                order.append("compare")
                return True

        c_sdk.CSDK_OPERATE_SUCCESS = Success()
        c_sdk.abnormal_check = lambda status: order.append(("check", status)) or "dropped"
        self.assertEqual(0, c_sdk.py_zqi_current("SHSE.600000", "symbol")[0])
        self.assertEqual([("check", 0), "compare"], order)

    def test_answer_is_copied_before_python_code_runs(self):
        expected = c_sdk.py_zqi_current("SHSE.600000", "")[1]
        inner = []
        real_check = c_sdk.abnormal_check

        def check_calling_the_library(status):
            # the library reuses its answer buffer for the next query
            if not inner:
                inner.append(None)
                inner.append(c_sdk.py_zqi_current("SZSE.000001", ""))
                inner.append(c_sdk.py_zqi_current("SHSE.600000,SZSE.000001,SZSE.000002", ""))
            return real_check(status)

        c_sdk.abnormal_check = check_calling_the_library
        self.assertEqual((0, expected), c_sdk.py_zqi_current("SHSE.600000", ""))
        self.assertNotEqual(expected, inner[1][1])
        self.assertEqual(3, sim.calls("zqi_current_pb") - 1)

    def test_answer_is_copied_before_the_logger_runs(self):
        # success judged false by abnormal_check, true by the query itself
        c_sdk.CSDK_OPERATE_SUCCESS = Flip()
        answers = ["the first answer, long enough to live on the heap",
                   "the second answer, which replaces the first one in the library"]

        class LoggerCallingTheLibrary(Recorder):
            def warning(self, message):
                Recorder.warning(self, message)
                sim.set_answer("zqi_current_pb", answers[1])
                self.inner = c_sdk.py_zqi_current("SHSE.600000", "")

        c_sdk.rovazozarizo = logger = LoggerCallingTheLibrary()
        sim.set_answer("zqi_current_pb", answers[0])
        self.assertEqual((0, answers[0]), c_sdk.py_zqi_current("SHSE.600000", ""))
        self.assertEqual((0, answers[1]), logger.inner)
        self.assertEqual(1, len(logger.records))
        self.assertEqual(2, sim.calls("zqi_current_pb"))

    def test_refused_calls_never_reach_the_library(self):
        cases = [
            (("SHSE.600000",), {}, TypeError,
             "py_zqi_current() takes exactly 2 positional arguments (1 given)"),
            (("SHSE.600000",), {"field": ""}, TypeError,
             "py_zqi_current() got an unexpected keyword argument 'field'"),
            ((u"\u80a1\u7968", ""), {}, UnicodeEncodeError, None),
            (("SHSE.600000", None), {}, TypeError,
             "expected string or Unicode object, NoneType found"),
        ]
        for args, kwargs, exc_type, text in cases:
            exc, entries = raised(exc_type, c_sdk.py_zqi_current, *args, **kwargs)
            if text is not None:
                self.assertEqual(text, str(exc))
            self.assertEqual(ENTRIES, entries, repr(args))
        self.assertEqual(0, sim.calls("zqi_current_pb"))

    def test_errors_after_the_native_call_propagate(self):
        class Raising(object):
            def __eq__(self, other):
                raise ArithmeticError("compare")

        class BadTruth(object):
            def __nonzero__(self):
                raise LookupError("truth")

        def check_raises(status):
            raise RuntimeError("check")

        quiet = lambda status: None
        cases = [
            ({"abnormal_check": check_raises}, RuntimeError),
            ({"abnormal_check": quiet, "CSDK_OPERATE_SUCCESS": Raising()}, ArithmeticError),
            ({"abnormal_check": quiet,
              "CSDK_OPERATE_SUCCESS": type("B", (), {"__eq__": lambda s, o: BadTruth()})()},
             LookupError),
            ({"abnormal_check": None}, NameError),
            ({"abnormal_check": quiet, "CSDK_OPERATE_SUCCESS": None}, NameError),
        ]
        for rebinding, exc_type in cases:
            saved = dict(vars(c_sdk))
            for name, value in rebinding.items():
                if value is None:
                    delattr(c_sdk, name)
                else:
                    setattr(c_sdk, name, value)
            try:
                before = sim.calls("zqi_current_pb")
                exc, entries = raised(exc_type, c_sdk.py_zqi_current, "SHSE.600000", "")
                self.assertEqual(before + 1, sim.calls("zqi_current_pb"), repr(rebinding))
                self.assertEqual(ENTRIES, entries)
            finally:
                vars(c_sdk).update(saved)

    def test_queries_do_not_leak(self):
        sim.set_answer("zqi_current_pb", "x" * 1000)
        self.assertNoGrowth(lambda: c_sdk.py_zqi_current("SHSE.600000", "f"))
