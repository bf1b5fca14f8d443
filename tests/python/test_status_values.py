"""Status checks over every kind of status and success value, and through
built-in callables rebound in place of the module's own: the verdicts are
Python's own comparison results, whatever path the module takes."""
import sys

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, raised, sim

INT_MAX = 2 ** 31 - 1


class IntSubclass(int):
    pass


SUCCESS_VALUES = [0, 1, -1, INT_MAX, sys.maxint, -sys.maxint - 1, 0L, 2 ** 70, 0.0, False,
                  IntSubclass(0)]
STATUSES = [0, 1, -1, -INT_MAX - 1, INT_MAX, sys.maxint, -sys.maxint - 1, 0L, True,
            IntSubclass(1)]


class StatusValuesTest(ModuleTestCase):

    def setUp(self):
        ModuleTestCase.setUp(self)
        self.log = Recorder()
        c_sdk.rovazozarizo = self.log
        c_sdk.py_zqi_strerror = lambda status: "text"

    def test_verdicts_are_the_comparison_results(self):
        for success in SUCCESS_VALUES:
            c_sdk.CSDK_OPERATE_SUCCESS = success
            for status in STATUSES:
                case = "status %r, success %r" % (status, success)
                del self.log.records[:]
                self.assertIs(status == success, c_sdk.c_status_ok(status), case)
                self.assertIs(status != success, c_sdk.c_status_fail(status), case)
                self.assertIsNone(c_sdk.abnormal_check(status), case)
                expected = [] if status == success else ["debug", "warning"]
                self.assertEqual(expected, [level for level, _ in self.log.records], case)

    def test_wrappers_judge_native_statuses_the_same_way(self):
        for native in (0, 7, -INT_MAX - 1, INT_MAX):
            sim.set_status("zqi_current_pb", native)
            sim.set_status("zqi_set_token", native)
            for success in (native, long(native), float(native), native + 1):
                case = "native %d, success %r" % (native, success)
                c_sdk.CSDK_OPERATE_SUCCESS = success
                del self.log.records[:]
                ok = native == success
                self.assertEqual(native, c_sdk.py_zqi_set_token("tok"), case)
                status, answer = c_sdk.py_zqi_current("SHSE.600000", "")
                self.assertEqual((native, "" if ok else None), (status, answer), case)
                self.assertEqual(0 if ok else 2, len(self.log.records), case)

    def test_checks_rebound_to_built_in_callables(self):
        seen = []
        c_sdk.abnormal_check = seen.append  # a built-in method taking one object
        sim.set_status("zqi_set_token", 5)
        sim.set_status("zqi_current_pb", 0)
        self.assertEqual(5, c_sdk.py_zqi_set_token("tok"))
        self.assertEqual((0, ""), c_sdk.py_zqi_current("SHSE.600000", ""))
        self.assertEqual([5, 0], seen)
        # a built-in that refuses the status: its own error, with the entries
        # of the functions it passed through
        c_sdk.abnormal_check = len
        exc, entries = raised(TypeError, c_sdk.py_zqi_set_token, "tok")
        self.assertEqual("object of type 'int' has no len()", str(exc))
        self.assertEqual(["c_sdk.abnormal_check_decorator.decorator"], entries)
        exc, entries = raised(TypeError, c_sdk.py_zqi_current, "SHSE.600000", "")
        self.assertEqual(["c_sdk.adapt_to_python3.wrapper", "c_sdk.py_zqi_current"], entries)
        # the error text rebound to a built-in: called with the status itself
        c_sdk.abnormal_check = self._saved_namespace["abnormal_check"]
        c_sdk.py_zqi_strerror = str
        self.assertIsNone(c_sdk.abnormal_check(5))
        self.assertEqual([("warning", u"error code=5, error info=5")], self.log.records)
        c_sdk.py_zqi_strerror = hex
        self.assertIsNone(c_sdk.abnormal_check(-1))
        self.assertEqual(u"error code=-1, error info=-0x1", self.log.records[-1][1])

    def test_no_growth_on_the_shortcut_paths(self):
        sim.set_status("zqi_set_token", 3)
        seen = []
        c_sdk.abnormal_check = seen.append
        self.assertNoGrowth(lambda: (c_sdk.py_zqi_set_token("tok"), seen.pop()))
        c_sdk.abnormal_check = self._saved_namespace["abnormal_check"]
        self.assertNoGrowth(lambda: (c_sdk.py_zqi_set_token("tok"), self.log.records.pop()))
