"""The module's shortcuts through interpreter internals against the generic
paths they stand for: the bridge entering a receiver's frame directly, the
module-global lookup through the dictionary's own lookup, and the direct
call of a one-argument built-in. Each case compares what Python code can
observe (tracing, profiling, the recursion budget, a failing lookup) between
the shortcut and the generic way."""
import ctypes
import StringIO
import sys
import unittest

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, deepest, sim


def bare(msg_type, payload):
    x = len(payload)
    return x


def with_default(msg_type, payload, unused=None):
    # The default keeps the bridge off its direct frame path.
    x = len(payload)
    return x


class ReceiverCallTest(ModuleTestCase):
    """A plain function is entered in a bare frame, a function with defaults
    goes through the generic call; both must look like a call from Python."""

    def events(self, install, receiver, deliver):
        seen = []

        def hook(frame, event, arg):
            if frame.f_code in (bare.__code__, with_default.__code__):
                seen.append((event, frame.f_lineno - frame.f_code.co_firstlineno))
            return hook

        install(hook)
        try:
            deliver(receiver)
        finally:
            install(None)
        return seen

    def test_tracing_and_profiling_see_the_same_events(self):
        def by_bridge(receiver):
            c_sdk.py_zqi_set_data_callback(receiver)
            self.assertEqual(0, sim.emit("tick", "abc"))

        def from_python(receiver):
            receiver("tick", "abc")

        for install in (sys.settrace, sys.setprofile):
            for receiver in (bare, with_default):
                expected = self.events(install, receiver, from_python)
                self.assertTrue(expected, install)
                self.assertEqual(expected, self.events(install, receiver, by_bridge),
                                 (install.__name__, receiver.__name__))

    def test_the_recursion_budget_is_the_same_on_both_paths(self):
        # The deepest recursion at which the receiver still runs, delivered
        # by zqi_poll to a plain function (bare frame) and to one with a
        # default (generic call), under a low limit.
        ran = []

        def polled(receiver):
            def prepare():
                c_sdk.py_zqi_set_data_callback(receiver)
                sim.queue("tick", "x")

            def deliver():
                del ran[:]
                c_sdk.zqi_poll()  # a failure inside is reported, not raised
                if not ran:
                    raise RuntimeError("not delivered")
            return deliver, prepare

        def plain(msg_type, payload):
            ran.append(1)

        def defaulted(msg_type, payload, unused=None):
            ran.append(1)

        saved, sys.stderr = sys.stderr, StringIO.StringIO()  # the bridge's reports
        try:
            budget = deepest(*polled(plain))
            self.assertGreater(budget, 10)
            self.assertEqual(budget, deepest(*polled(defaulted)))
        finally:
            sys.stderr = saved
            for name in ("last_type", "last_value", "last_traceback"):
                if hasattr(sys, name):
                    delattr(sys, name)


class OneArgumentCallTest(ModuleTestCase):

    def test_the_recursion_budget_is_that_of_the_generic_call(self):
        # abnormal_check calls py_zqi_strerror: the module's own built-in is
        # entered directly, a rebound native callable through its type.
        c_sdk.rovazozarizo = Recorder()
        check = lambda: c_sdk.abnormal_check(1)
        budget = deepest(check)
        self.assertGreater(budget, 10)
        c_sdk.py_zqi_strerror = c_sdk.zqi_strerror
        self.assertEqual(budget, deepest(check))


class CollidingKey(object):
    """A key hashing like a module global, whose comparison raises."""

    def __init__(self, name):
        self.name = name
        self.armed = False
        self.compared = 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return self is other
        self.compared += 1
        raise ValueError("no comparison")


class GlobalLookupTest(ModuleTestCase):

    def test_a_lookup_that_raises_counts_as_a_miss_like_pydict_getitem(self):
        # The key takes the slot `abnormal_check` used to hold, so looking
        # the name up compares with it first. The module's lookup must do
        # what PyDict_GetItem does: a miss, the comparison's error dropped.
        get_item = ctypes.pythonapi.PyDict_GetItem
        get_item.restype = ctypes.c_void_p
        get_item.argtypes = [ctypes.py_object, ctypes.py_object]
        namespace = vars(c_sdk)
        check = namespace.pop("abnormal_check")
        key = CollidingKey("abnormal_check")
        namespace[key] = None
        namespace["abnormal_check"] = check
        key.armed = True
        try:
            self.assertIsNone(get_item(namespace, "abnormal_check"))
            compared = key.compared
            self.assertGreater(compared, 0)
            c_sdk.rovazozarizo = Recorder()
            with self.assertRaises(NameError) as ctx:
                c_sdk.py_zqi_set_token("token")
            self.assertEqual("name 'abnormal_check' is not defined", str(ctx.exception))
            self.assertGreater(key.compared, compared)
            self.assertIs(True, c_sdk.c_status_ok(0))  # no error left pending
        finally:
            key.armed = False
            del namespace[key]


if __name__ == "__main__":
    unittest.main()
