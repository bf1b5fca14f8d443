"""Seeded random-argument fuzzing of every public callable of c_sdk, of the
record classes and of the module's function objects: boundary ints and
longs, floats, str with NUL bytes, non-ASCII unicode, bytearrays, None,
containers, objects whose __int__, __nonzero__, __eq__, get or __str__
raise, wrong arities, random keywords, and module globals rebound or
deleted around a call (restored after it), with the stand-in scripted to
hand back odd answers.

Every call must end in a result or in one of the exceptions the module
documents (or HostileError, raised by the hostile objects and let through
unchanged); never a crash, a hang or a leak. The loop runs in a
child interpreter, so that a crash fails the test with the case that caused
it. Each seed's sequence runs twice; the second run must leave the number of
objects tracked by gc and the reference counts of the shared argument
objects exactly as the first left them.

`python test_fuzz.py --seconds 60 [--seed N]` (make fuzz) runs seeds in
turn for a given time.
"""
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import daveve_testing
from daveve_testing import (HostileError, IntGivesStr, NoGetMapping, NoopLogger, RaisingInt,
                            RaisingTruth, Sink, raising, returns_zero, scale, sim)

CALLS = 20000  # calls per run
DEFAULT_SEED = 6
MAX_FAILURES = 20


# --- Hostile and odd argument types (more in daveve_testing) -----------------

class LongOnly(object):
    def __init__(self, value):
        self.value = value

    def __long__(self):
        return self.value

    def __repr__(self):
        return "<LongOnly %r>" % (self.value,)


class LongGivesFloat(object):
    def __long__(self):
        return 1.5

    def __repr__(self):
        return "<LongGivesFloat>"


class RaisingEq(object):
    def __eq__(self, other):
        raise HostileError("__eq__")

    def __ne__(self, other):
        raise HostileError("__ne__")

    def __hash__(self):
        return 7

    def __repr__(self):
        return "<RaisingEq>"


class EqualsAnything(object):
    """Compares equal to everything, "data" included; its truth is false."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __hash__(self):
        return hash("data")

    def __nonzero__(self):
        return False

    def __repr__(self):
        return "<EqualsAnything>"


class Unhashable(object):
    __hash__ = None

    def __repr__(self):
        return "<Unhashable>"


class RaisingStr(object):
    def __str__(self):
        raise HostileError("__str__")

    def __format__(self, format_spec):
        raise HostileError("__format__")

    def __repr__(self):
        return "<RaisingStr>"


class RaisingGetMapping(object):
    def get(self, key):
        raise HostileError("get")

    def __setitem__(self, key, value):
        raise HostileError("__setitem__")

    def __str__(self):
        raise HostileError("__str__")

    def __repr__(self):
        return "<RaisingGetMapping>"


class GetNotCallable(object):
    get = 5
    __str__ = None

    def __repr__(self):
        return "<GetNotCallable>"


class OddNames(object):
    """What functools.wraps copies from: odd __name__, __module__, __doc__."""

    def __init__(self, name, module, doc):
        self.__name__ = name
        self.__module__ = module
        self.__doc__ = doc

    def __call__(self, *args, **kwargs):
        return 0

    def __repr__(self):
        return "<OddNames %r %r %r>" % (self.__name__, self.__module__, self.__doc__)


class IntSub(int):
    pass


class LongSub(long):
    pass


class StrSub(str):
    pass


class UniSub(unicode):
    pass


class DictSub(dict):
    pass


class RaisingLogger(object):
    def debug(self, message):
        raise HostileError("debug")

    def warning(self, message):
        raise HostileError("warning")

    def __repr__(self):
        return "<RaisingLogger>"


class FakePlatform(object):
    def __init__(self, uname):
        self._uname = uname

    def uname(self):
        if isinstance(self._uname, Exception):
            raise self._uname
        return self._uname

    def __repr__(self):
        return "<FakePlatform %r>" % (self._uname,)


class FakeFunctools(object):
    def __init__(self, wraps):
        self.wraps = wraps

    def __repr__(self):
        return "<FakeFunctools %r>" % (self.wraps,)


def returns_failing(*args, **kwargs):
    return 70001


def returns_self(*args, **kwargs):
    return args[0] if args else None


INF = float("inf")


def _own(value):
    """An equal object of its own, not one the interpreter shares (interned
    strings, cached small ints), so that its reference count tells what the
    module did with it."""
    if isinstance(value, (str, unicode)) and type(value) in (str, unicode) and len(value) > 1:
        return value[:1] + value[1:]
    if type(value) in (int, long, float):
        return type(value)(repr(value).rstrip("L"))
    return value


# Argument objects shared by all calls; the reference counts of those that
# are not shared with the interpreter are checked.
SHARED = [_own(v) for v in [
    0, 1, -1, 7, 70001, 2 ** 31 - 1, -2 ** 31, 2 ** 31, -2 ** 31 - 1, 2 ** 63 - 1, -2 ** 63,
    2 ** 63, 2 ** 64, True, False, IntSub(3), IntSub(2 ** 31),
    0L, -1L, 2L ** 31, -2L ** 31 - 1, 2L ** 63, 2L ** 200, -2L ** 200, LongSub(5),
    0.0, -0.0, 7.9, -7.9, 1e300, -1e300, INF, -INF, float("nan"), 2.0 ** 31, 2.0 ** 63,
    "", "tok", "a\x00b", "\xff\xfe\x80", "SHSE.600000", "SHSE.600000,SZSE.000001", "tick",
    "60s", "1d", "data", "price", "*", "x" * 300, StrSub("data"), StrSub("\xe9"),
    u"", u"data", u"\xe9t\xe9", u"\u4e2d\u6587", u"a\x00b", u"\U0001f600", u"tick",
    UniSub(u"data"), UniSub(u"\xe9"),
    None, (), ("a",), (1, 2), frozenset([1]),
    RaisingInt(), IntGivesStr(), LongOnly(5), LongOnly(2 ** 40), LongOnly("x"),
    LongGivesFloat(), RaisingTruth(), RaisingEq(), EqualsAnything(), Unhashable(),
    RaisingStr(), RaisingGetMapping(), NoGetMapping(), GetNotCallable(),
    OddNames("n", "m", "d"), OddNames(5, None, 3), OddNames(u"\xe9", 1.5, None),
    raising, returns_zero, returns_failing, returns_self, object(), NoopLogger(),
    RaisingLogger(), FakePlatform(("Linux",)), FakePlatform(()), FakePlatform((5,)),
    FakePlatform(HostileError("uname")), FakeFunctools(5), FakeFunctools(raising),
    FakeFunctools(returns_self),
]]


def _counted(value):
    if value is None or isinstance(value, bool) or value is ():
        return False
    if type(value) in (int, long) and -5 <= value <= 256:
        return False
    if type(value) in (str, unicode) and len(value) < 2:
        return False
    return True


COUNTED = [v for v in SHARED if _counted(v)]


def fresh(rng):
    """Mutable or freshly built arguments (not reference-counted)."""
    k = rng.randrange(12)
    if k == 0:
        return bytearray(rng.choice(["", "tok", "\x00\xff", "SHSE.600000"]))
    if k == 1:
        return [rng.choice(SHARED) for _ in range(rng.randrange(3))]
    if k == 2:
        return {"price": rng.choice(SHARED), "symbol": "SHSE.600000", "quotes": [{}]}
    if k == 3:
        return {}
    if k == 4:
        return DictSub(bid_p=1.0)
    if k == 5:
        return set([1, "a"])
    if k == 6:
        return "".join(chr(rng.randrange(256)) for _ in range(rng.randrange(40)))
    if k == 7:
        return u"".join(unichr(rng.randrange(0x110000)) for _ in range(rng.randrange(8)))
    if k == 8:
        return rng.randrange(-2 ** 70, 2 ** 70)
    if k == 9:
        return rng.uniform(-3e9, 3e9)
    if k == 10:
        return {1: 2}
    return rng.randrange(-2 ** 33, 2 ** 33)


def pick(rng):
    if rng.random() < 0.8:
        return rng.choice(SHARED)
    return fresh(rng)


# --- The targets ---------------------------------------------------------------

KEYWORDS = ["status", "cfunname", "symbols", "fields", "frequency", "unsubscribe_previous",
            "sdk_version", "sdk_lang", "func", "token", "errorno", "self", "data", "item",
            "value", "bogus", u"data", u"\xe9"]

MODULE_FUNCTIONS = [
    "is_windows", "is_linux", "adapt_to_python3", "c_status_ok", "c_status_fail",
    "abnormal_check", "abnormal_check_decorator", "py_zqi_current", "py_zqi_get_serv_addr",
    "py_zqi_set_data_callback", "py_zqi_subscribe", "py_zqi_set_token", "py_zqi_unsubscribe",
    "py_zqi_set_serv_addr", "py_zqi_strerror", "py_zqi_run", "py_zqi_start", "py_zqi_stop",
    "py_zqi_set_version", "py_zqi_set_timer", "py_zqi_get_c_version", "zqi_init", "zqi_poll",
    "zqi_strerror",
]

RECORD_CLASSES = ["QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2"]
RECORD_METHODS = ["__init__", "__getitem__", "__setitem__", "__getattr__", "__setattr__",
                  "__str__", "__repr__"]

REBINDABLE = ["IS_PY2", "IS_PY3", "CSDK_OPERATE_SUCCESS", "rovazozarizo", "abnormal_check",
              "c_status_fail", "py_zqi_strerror", "functools", "platform", "f"] + RECORD_CLASSES
DELETED = object()

# The one SystemError the module may raise (a negative answer size), and the
# ValueError of a float NaN's own int conversion, which the integer
# conversion lets through like any error of the conversion it applies.
NEGATIVE_SIZE = "Negative size passed to PyString_FromStringAndSize"
FLOAT_NAN = "cannot convert float NaN to integer"
DOCUMENTED = (TypeError, OverflowError, UnicodeError, NameError, AttributeError, IndexError,
              HostileError)

SCRIPTABLE = ["zqi_set_token", "zqi_get_serv_addr", "zqi_subscribe", "zqi_unsubscribe",
              "zqi_current_pb", "zqi_stop", "zqi_init", "zqi_poll", "zqi_set_event_callback_pb"]


class Fuzzer(object):
    def __init__(self, seed, log_fd):
        from daveve.csdk import c_sdk
        self.c = c_sdk
        self.sim = sim
        self.log_fd = log_fd
        self.rng = random.Random(seed)
        self.seed = seed
        self.original = dict(vars(c_sdk))
        self.original["rovazozarizo"] = NoopLogger()
        self.calls = 0
        self.rebound = []
        self.iterating = set()
        # Made once: the interpreter keeps a weak reference to every subclass
        # ever made until it next prunes its list, which blurs the gc count.
        self.subclasses = dict((getattr(c_sdk, n), type("Sub" + n, (getattr(c_sdk, n),), {}))
                               for n in RECORD_CLASSES)
        # Never given new attributes: they outlive the call.
        self.shared_functions = (c_sdk.zqi_strerror, c_sdk.zqi_init,
                                 vars(c_sdk.TickLikeDict2)["__setattr__"])
        self.outcomes = {}
        self.failures = []
        self.ops = [
            (10, self.op_module_function), (3, self.op_closure), (6, self.op_record),
            (2, self.op_record_function), (2, self.op_function_object), (2, self.op_events),
            (1, self.op_script),
        ]
        self.weights = []
        for weight, op in self.ops:
            self.weights.extend([op] * weight)

    # The stand-in is scripted so that nothing starts a thread or runs a feed
    # on this thread: the sequence stays the same from run to run.
    def reset_stand_in(self):
        self.sim.reset()
        self.sim.set_status("zqi_start", 0)
        self.sim.set_status("zqi_run", 0)

    def reset_namespace(self):
        namespace = vars(self.c)
        for key in list(namespace):
            if key not in self.original:
                del namespace[key]
        namespace.update(self.original)

    def describe(self, value):
        try:
            text = repr(value)
        except Exception:
            text = "<%s>" % type(value).__name__
        return text if len(text) <= 80 else text[:77] + "..."

    def arguments(self, arity):
        rng = self.rng
        n = max(0, arity + rng.choice([0, 0, 0, 0, -1, 1, 2]))
        args = [pick(rng) for _ in range(n)]
        kwargs = {}
        if rng.random() < 0.25:
            for _ in range(rng.randrange(1, 3)):
                kwargs[rng.choice(KEYWORDS)] = pick(rng)
        if rng.random() < 0.02:
            kwargs[rng.choice([1, None, (1,)])] = pick(rng)
        return args, kwargs

    def call(self, label, fn, args, kwargs):
        """Calls fn, logging the case first; judges the outcome."""
        text = "%d %s(%s)" % (self.calls, label, ", ".join(
            [self.describe(a) for a in args] +
            ["%s=%s" % (self.describe(k), self.describe(v)) for k, v in kwargs.items()]))
        if self.rebound:
            text += " with " + ", ".join("%s=%s" % (k, "<deleted>" if v is DELETED else
                                                    self.describe(v))
                                         for k, v in self.rebound)
        os.write(self.log_fd, text + "\n")
        self.calls += 1
        try:
            fn(*args, **kwargs)
        except DOCUMENTED as e:
            name = type(e).__name__
        except SystemError as e:
            name = "SystemError"
            if str(e) != NEGATIVE_SIZE:
                self.fail(text, e)
        except ValueError as e:
            name = "ValueError"
            if str(e) != FLOAT_NAN:
                self.fail(text, e)
        except Exception as e:
            name = type(e).__name__
            self.fail(text, e)
        else:
            name = "ok"
        sys.exc_clear()
        self.outcomes[name] = self.outcomes.get(name, 0) + 1

    def fail(self, text, e):
        if len(self.failures) < MAX_FAILURES:
            self.failures.append("%s -> %s: %s" % (text, type(e).__name__, e))

    def rebind(self):
        """Rebinds or deletes one or two module globals for the next call."""
        self.rebound = []
        rng = self.rng
        if rng.random() >= 0.15:
            return
        namespace = vars(self.c)
        for _ in range(rng.randrange(1, 3)):
            name = rng.choice(REBINDABLE)
            value = DELETED if rng.random() < 0.2 else pick(rng)
            if rng.random() < 0.3 and name in RECORD_CLASSES:
                value = self.original[rng.choice(RECORD_CLASSES)]
            self.rebound.append((name, value))
            if value is DELETED:
                namespace.pop(name, None)
            else:
                namespace[name] = value

    # --- Operations ----------------------------------------------------------

    def op_module_function(self):
        name = self.rng.choice(MODULE_FUNCTIONS)
        fn = self.original[name]
        if name == "py_zqi_run":
            self.reset_stand_in()
        args, kwargs = self.arguments(self.rng.randrange(4))
        self.call(name, fn, args, kwargs)

    def op_closure(self):
        maker = self.rng.choice(["adapt_to_python3", "abnormal_check_decorator"])
        func = self.rng.choice([returns_zero, returns_failing, raising, returns_self,
                                self.original["py_zqi_set_token"], self.original["c_status_ok"],
                                pick(self.rng)])
        try:
            closure = self.original[maker](func)
        except DOCUMENTED:
            sys.exc_clear()
            return
        args, kwargs = self.arguments(self.rng.randrange(3))
        self.call("%s(%s)" % (maker, self.describe(func)), closure, args, kwargs)

    def make_record(self):
        rng = self.rng
        cls = self.original[rng.choice(RECORD_CLASSES)]
        if rng.random() < 0.1:
            return cls.__new__(cls)  # slot never set
        mapping = rng.choice([{}, {"price": 1.5, "bid_p": 2, "data": 3}, DictSub(),
                              RaisingGetMapping(), NoGetMapping(), GetNotCallable(), 5, None])
        if rng.random() < 0.1:
            return self.subclasses[cls](mapping)
        return cls(mapping)

    def op_record(self):
        rng = self.rng
        try:
            record = self.make_record()
        except DOCUMENTED:
            sys.exc_clear()
            return
        cls = type(record)
        name = rng.choice(["price", "bid_p", "symbol", "close", "data", "foo", u"data",
                           u"price", "__class__", "__slots__"])
        key = pick(rng)
        value = pick(rng)
        k = rng.randrange(14)
        if k == 0:
            self.call("getattr", getattr, [record, name], {})
        elif k == 1:
            self.call("setattr", setattr, [record, name, value], {})
        elif k == 2:
            self.call("delattr", delattr, [record, name], {})
        elif k == 3:
            self.call("getitem", lambda r, i: r[i], [record, key], {})
        elif k == 4:
            self.call("setitem", lambda r, i, v: r.__setitem__(i, v), [record, key, value], {})
        elif k == 5:
            self.call("str", str, [record], {})
        elif k == 6:
            self.call("repr", repr, [record], {})
        elif k == 7:
            self.call("iter", iter, [record], {})
        elif k == 8:
            try:
                iter(record)
            except TypeError:
                sys.exc_clear()
                self.call("contains", lambda r, i: i in r, [record, key], {})
            else:  # `in` would never end
                if cls.__name__ not in self.iterating:
                    self.iterating.add(cls.__name__)
                    self.fail("iter(%s) did not raise" % cls.__name__, AssertionError())
        elif k == 9:
            self.call("object.__setattr__", object.__setattr__, [record, name, value], {})
        elif k == 10:
            args, kwargs = self.arguments(1)
            self.call("%s.__init__" % cls.__name__, record.__init__, args, kwargs)
        elif k == 11:
            self.call("setattr(data)", setattr, [record, "data", value], {})
        elif k == 12:
            args, kwargs = self.arguments(1)
            self.call(cls.__name__, cls, args, kwargs)
        else:
            self.call("compare", lambda r, o: (r == o, r != o, hash(r)), [record, value], {})

    def op_record_function(self):
        """A method or property function of a record class, called with any
        first argument (not necessarily a record)."""
        rng = self.rng
        cls = self.original[rng.choice(RECORD_CLASSES)]
        members = RECORD_METHODS + [n for n, v in vars(cls).items() if isinstance(v, property)]
        member = rng.choice(members)
        obj = vars(cls)[member]
        if isinstance(obj, property):
            fn = rng.choice([obj.fget, obj.fset]) or obj.fget
        else:
            fn = obj
        args, kwargs = self.arguments(rng.randrange(4))
        if args and rng.random() < 0.6:
            try:
                args[0] = self.make_record()
            except DOCUMENTED:
                sys.exc_clear()
        self.call("%s.%s" % (cls.__name__, member), fn, args, kwargs)

    def op_function_object(self):
        """Attributes and descriptor binding of the module's function objects."""
        rng = self.rng
        k = rng.randrange(5)
        if k < 2:
            try:  # the decorator reads `functools`, which may be rebound now
                fn = self.original[["adapt_to_python3", "abnormal_check_decorator"][k]](
                    returns_zero)
            except DOCUMENTED:
                sys.exc_clear()
                return
        else:
            fn = [self.original["zqi_strerror"], self.original["zqi_init"],
                  vars(self.original["TickLikeDict2"])["__setattr__"]][k - 2]
        attr = rng.choice(["__name__", "__qualname__", "__doc__", "__module__", "__dict__",
                           "__globals__", "__code__", "__defaults__", "func_name", "func_dict",
                           "__closure__", "nonexistent"])
        k = rng.randrange(5)
        if k == 0:
            self.call("getattr", getattr, [fn, attr], {})
        elif k == 1 and fn not in self.shared_functions:
            self.call("setattr", setattr, [fn, attr, pick(rng)], {})
        elif k == 2:
            args, kwargs = self.arguments(2)
            self.call("__get__", fn.__get__, args, kwargs)
        elif k == 3:
            self.call("repr", repr, [fn], {})
        else:
            self.call("code", lambda f: (f.__code__.co_varnames, f.__code__.co_argcount), [fn],
                      {})

    def op_events(self):
        """Events on this thread, delivered to whatever `f` is now."""
        rng = self.rng
        if rng.random() < 0.5:
            self.original["py_zqi_set_data_callback"](
                rng.choice([returns_zero, raising, None, 5, returns_self, pick(rng)]))
        payload = rng.choice(["", "a\x00b", "\xff" * 7, "{}" * 100])
        length = rng.choice([0, len(payload), -1, -100, max(0, len(payload) - 1)])
        msg_type = rng.choice(["tick", "bar", "", "\xe9", "seq"])
        if rng.random() < 0.5:
            self.call("sim_emit", self.sim.emit, [msg_type, payload, length], {})
        else:
            for _ in range(rng.randrange(1, 4)):
                self.sim.queue(msg_type, payload, length)
            self.call("zqi_poll", self.original["zqi_poll"], [], {})

    def op_script(self):
        """Odd answers from the stand-in: statuses, texts, answers, NULLs."""
        rng = self.rng
        sim = self.sim
        k = rng.randrange(4)
        if k == 0:
            sim.set_status(rng.choice(SCRIPTABLE), rng.choice([0, 1, -1, 70001, 2 ** 31 - 1]))
        elif k == 1:
            sim.set_error_text(rng.choice([1, -1, 70001, 0]),
                               rng.choice([None, "", "\xff\xfe", "ok", "\xe4\xb8\xad"]))
        elif k == 2:
            data = rng.choice(["", "a\x00b", "x" * 1000])
            sim.set_answer("zqi_current_pb", data, rng.choice([len(data), 0, -1]))
        else:
            sim.set_answer(rng.choice(["zqi_get_serv_addr", "zqi_get_c_version"]),
                           rng.choice([None, "", "addr", "\xff"]), 0)

    def run(self, count):
        self.outcomes = {}
        self.rng.seed(self.seed)
        self.reset_stand_in()
        self.reset_namespace()
        end = self.calls + count
        while self.calls < end:
            self.rebind()
            op = self.rng.choice(self.weights)
            op()
            if self.rebound:
                self.reset_namespace()
        self.reset_namespace()
        self.reset_stand_in()
        sys.last_type = sys.last_value = sys.last_traceback = None


def child(seed, calls, log_path):
    """One seed: the sequence twice, then the leak comparison. Prints JSON."""
    import warnings
    warnings.simplefilter("ignore")
    log_fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    saved_stderr = sys.stderr
    sys.stderr = Sink()
    try:
        fuzzer = Fuzzer(seed, log_fd)
        fuzzer.run(calls)  # first uses: caches, slot wrappers, type attributes
        first = fuzzer.calls
        gc.collect()
        refs0 = [sys.getrefcount(v) for v in COUNTED]
        objects0 = len(gc.get_objects())
        fuzzer.run(calls)
        gc.collect()
        objects1 = len(gc.get_objects())
        refs1 = [sys.getrefcount(v) for v in COUNTED]
    finally:
        sys.stderr = saved_stderr
    changed = ["%s: %+d" % (fuzzer.describe(COUNTED[i]), refs1[i] - refs0[i])
               for i in range(len(COUNTED)) if refs1[i] != refs0[i]]
    print(json.dumps({"seed": seed, "calls": fuzzer.calls - first, "outcomes": fuzzer.outcomes,
                      "failures": fuzzer.failures, "objects": objects1 - objects0,
                      "refs": changed}))


def run_child(seed, calls, timeout):
    """Runs one seed in a child interpreter. Returns (report, problem)."""
    log = tempfile.NamedTemporaryFile(prefix="fuzz-", suffix=".log", delete=False)
    log.close()
    environ = dict(os.environ)
    environ["PYTHONPATH"] = os.pathsep.join(
        [daveve_testing.PYTHONPATH, os.path.dirname(os.path.abspath(daveve_testing.__file__)),
         os.path.dirname(os.path.abspath(__file__))])
    module = os.path.splitext(os.path.basename(__file__))[0]
    code = "import %s; %s.child(%d, %d, %r)" % (module, module, seed, calls, log.name)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=environ)
    result = {}
    reader = threading.Thread(target=lambda: result.update(out=proc.communicate()))
    reader.start()
    reader.join(timeout)
    hung = reader.is_alive()
    if hung:
        proc.kill()
        reader.join()
    with open(log.name) as f:
        lines = f.read().splitlines()
    os.unlink(log.name)
    last = lines[-1] if lines else "(before the first call)"
    out, err = result["out"]
    if hung:
        return None, "seed %d hung after %ds at case %s" % (seed, timeout, last)
    if proc.returncode != 0:
        return None, "seed %d: child ended with %d at case %s\n%s" % (
            seed, proc.returncode, last, err[-3000:])
    report = json.loads(out.splitlines()[-1])
    problems = list(report["failures"])
    if report["objects"] > 5:
        problems.append("%d more objects tracked by gc after the second run" % report["objects"])
    if report["refs"]:
        problems.append("reference counts changed: %s" % ", ".join(report["refs"]))
    if problems:
        return report, "seed %d:\n  %s" % (seed, "\n  ".join(problems))
    return report, None


class FuzzTest(unittest.TestCase):

    def test_random_calls_raise_only_documented_errors(self):
        seed = int(os.environ.get("DAVEVE_FUZZ_SEED", DEFAULT_SEED))
        report, problem = run_child(seed, scale(CALLS), 600)
        self.assertIsNone(problem, problem)
        sys.stderr.write("\nfuzz seed %d: %d calls, outcomes %s\n"
                         % (seed, report["calls"], report["outcomes"]))


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description="Fuzzes c_sdk for a given time.")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--calls", type=int, default=CALLS, help="calls per seed (run twice)")
    opts = parser.parse_args(argv)
    seed = opts.seed if opts.seed is not None else int(time.time()) % 1000000
    print("fuzzing c_sdk for %gs from seed %d" % (opts.seconds, seed))
    sys.stdout.flush()
    deadline = time.time() + opts.seconds
    total = 0
    outcomes = {}
    failed = []
    seeds = 0
    while True:
        report, problem = run_child(seed + seeds, opts.calls, max(60, opts.seconds * 2))
        seeds += 1
        if report:
            total += report["calls"]
            for k, v in report["outcomes"].items():
                outcomes[k] = outcomes.get(k, 0) + v
        if problem:
            failed.append(problem)
            print(problem)
            sys.stdout.flush()
        if time.time() >= deadline:
            break
    print("%d seeds (%d to %d), %d calls, outcomes %s" % (
        seeds, seed, seed + seeds - 1, total, json.dumps(outcomes, sort_keys=True)))
    print("FAILED: %d seed(s)" % len(failed) if failed else "no failure")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
