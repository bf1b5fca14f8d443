# -*- coding: utf-8 -*-
"""Binding forms, their exact argument errors, value conversions, traceback
entries, the module's own function type and late binding of module names."""
import __builtin__
import gc
import inspect
import pydoc
import sys
import weakref

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, closure_target, raised, refused_calls, sim

INT_MAX = 2 ** 31 - 1
INT_MIN = -2 ** 31
FUNCTION_TYPE = type(c_sdk.zqi_init)
CO_VARARGS = 0x4
CO_VARKEYWORDS = 0x8

# (attribute, name in messages, native function the call would reach)
NO_ARGUMENTS = [
    ("is_windows", "is_windows", None),
    ("is_linux", "is_linux", None),
    ("py_zqi_run", "py_zqi_run", "zqi_run"),
    ("py_zqi_start", "py_zqi_start", "zqi_start"),
    ("py_zqi_stop", "py_zqi_stop", "zqi_stop"),
    ("py_zqi_get_c_version", "py_zqi_get_c_version", "zqi_get_c_version"),
    ("zqi_init", "wrap", "zqi_init"),
    ("zqi_poll", "wrap", "zqi_poll"),
]

ONE_OBJECT = [
    ("adapt_to_python3", "adapt_to_python3", None),
    ("c_status_ok", "c_status_ok", None),
    ("abnormal_check", "abnormal_check", "zqi_strerror"),
    ("abnormal_check_decorator", "abnormal_check_decorator", None),
    ("py_zqi_set_data_callback", "py_zqi_set_data_callback", "zqi_set_event_callback_pb"),
    ("py_zqi_get_serv_addr", "py_zqi_get_serv_addr", "zqi_get_serv_addr"),
    ("py_zqi_set_token", "py_zqi_set_token", "zqi_set_token"),
    ("py_zqi_set_serv_addr", "py_zqi_set_serv_addr", "zqi_set_serv_addr"),
    ("py_zqi_strerror", "py_zqi_strerror", "zqi_strerror"),
    ("py_zqi_set_timer", "py_zqi_set_timer", "zqi_set_timer"),
    ("zqi_strerror", "wrap", "zqi_strerror"),
]

POSITIONAL = "%s() takes %s %d positional argument%s (%d given)"

# (attribute, args, kwargs, exact text, native function that must stay uncalled)
NAMED_PARAMETER_ERRORS = [
    ("c_status_fail", (), {}, POSITIONAL % ("c_status_fail", "at least", 1, "", 0), None),
    ("c_status_fail", (1, 2, 3), {}, POSITIONAL % ("c_status_fail", "at most", 2, "s", 3), None),
    ("c_status_fail", (), {"cfunname": "x"},
     POSITIONAL % ("c_status_fail", "at least", 1, "", 0), None),
    ("c_status_fail", (1,), {"status": 1},
     "c_status_fail() got multiple values for keyword argument 'status'", None),
    ("c_status_fail", (1,), {"cfun": 1},
     "c_status_fail() got an unexpected keyword argument 'cfun'", None),
    ("py_zqi_set_version", (), {"sdk_lang": "l"},
     POSITIONAL % ("py_zqi_set_version", "exactly", 2, "s", 0), "zqi_set_version"),
    ("py_zqi_set_version", ("v",), {},
     POSITIONAL % ("py_zqi_set_version", "exactly", 2, "s", 1), "zqi_set_version"),
    ("py_zqi_set_version", (), {"sdk_version": "v"},
     POSITIONAL % ("py_zqi_set_version", "exactly", 2, "s", 1), "zqi_set_version"),
    # a parameter given twice is reported before the one still missing
    ("py_zqi_set_version", ("v",), {"sdk_version": "v"},
     "py_zqi_set_version() got multiple values for keyword argument 'sdk_version'",
     "zqi_set_version"),
    ("py_zqi_current", ("s",), {}, POSITIONAL % ("py_zqi_current", "exactly", 2, "s", 1),
     "zqi_current_pb"),
    ("py_zqi_current", ("s", "f", "x"), {},
     POSITIONAL % ("py_zqi_current", "exactly", 2, "s", 3), "zqi_current_pb"),
    ("py_zqi_subscribe", ("s", "q"), {},
     POSITIONAL % ("py_zqi_subscribe", "exactly", 3, "s", 2), "zqi_subscribe"),
    ("py_zqi_subscribe", ("s",), {"unsubscribe_previous": True},
     POSITIONAL % ("py_zqi_subscribe", "exactly", 3, "s", 1), "zqi_subscribe"),
    ("py_zqi_subscribe", (), {"frequency": "q", "unsubscribe_previous": True},
     POSITIONAL % ("py_zqi_subscribe", "exactly", 3, "s", 0), "zqi_subscribe"),
    ("py_zqi_unsubscribe", ("s", "q"), {"symbol": "s"},
     "py_zqi_unsubscribe() got an unexpected keyword argument 'symbol'", "zqi_unsubscribe"),
    ("py_zqi_unsubscribe", ("s", "q"), {"frequency": "q"},
     "py_zqi_unsubscribe() got multiple values for keyword argument 'frequency'",
     "zqi_unsubscribe"),
    # non-ASCII unicode keyword names are written as their UTF-8 bytes
    ("py_zqi_unsubscribe", ("s", "q"), {u"fr\xe9quence": "q"},
     "py_zqi_unsubscribe() got an unexpected keyword argument 'fr\xc3\xa9quence'",
     "zqi_unsubscribe"),
    ("c_status_fail", (1,), {u"\u540d\u79f0": 1},
     "c_status_fail() got an unexpected keyword argument '\xe5\x90\x8d\xe7\xa7\xb0'", None),
    # keyword names that are not strings
    ("c_status_fail", (1,), {1: 2}, "c_status_fail() keywords must be strings", None),
    ("py_zqi_current", ("s", "f"), {1: 2}, "wrapper() keywords must be strings",
     "zqi_current_pb"),
    ("py_zqi_run", (), {(): 2}, "decorator() keywords must be strings", "zqi_run"),
    ("py_zqi_set_timer", (1,), {1: 2}, "py_zqi_set_timer() takes no keyword arguments",
     "zqi_set_timer"),
]


class Truthy(object):
    def __init__(self, value):
        self.value = value


class IntSubclass(int):
    pass


class LongSubclass(long):
    pass


class StrSubclass(str):
    pass


class BytearraySubclass(bytearray):
    pass


def with_int(result):
    class WithInt(object):
        def __int__(self):
            return result
    return WithInt()


def with_long(result):
    class WithLong(object):
        def __long__(self):
            return result
    return WithLong()


class OldStyleInt:
    def __int__(self):
        return 12


class OldStyleWithout:
    pass


class IntRaises(object):
    def __int__(self):
        raise ValueError("no int today")


class IndexOnly(object):
    def __index__(self):
        return 3


class ArgumentErrorsTest(ModuleTestCase):

    def check_refused(self, attr, args, kwargs, text, native):
        fn = getattr(c_sdk, attr)
        case = "%s%r %r" % (attr, args, kwargs)
        try:
            fn(*args, **kwargs)
        except TypeError as exc:
            self.assertEqual(text, str(exc), case)
        else:
            self.fail("no TypeError for " + case)
        if native:
            self.assertEqual(0, sim.calls(native), case + " reached the library")

    def test_no_arguments_form(self):
        for attr, name, native in NO_ARGUMENTS:
            for args, kwargs, text in refused_calls("no arguments", name):
                self.check_refused(attr, args, kwargs, text, native)

    def test_one_object_form(self):
        for attr, name, native in ONE_OBJECT:
            for args, kwargs, text in refused_calls("one argument", name):
                self.check_refused(attr, args, kwargs, text, native)
        self.assertFalse(hasattr(c_sdk, "f"))

    def test_named_parameters_form(self):
        for attr, args, kwargs, text, native in NAMED_PARAMETER_ERRORS:
            self.check_refused(attr, args, kwargs, text, native)

    def test_keywords_bind_by_name_str_or_unicode(self):
        self.assertEqual(0, c_sdk.py_zqi_set_token("t"))
        cases = [
            ({"sdk_lang": "py", "sdk_version": "1.2"}, ("1.2", "py")),
            ({u"sdk_lang": "py", u"sdk_version": "1.3"}, ("1.3", "py")),
        ]
        for kwargs, expected in cases:
            self.assertIsNone(c_sdk.py_zqi_set_version(**kwargs))
            got = (sim.arg_str("zqi_set_version", 0), sim.arg_str("zqi_set_version", 1))
            self.assertEqual(expected, got, kwargs)
        self.assertIs(True, c_sdk.c_status_fail(status=1, cfunname=None))
        self.assertIs(False, c_sdk.c_status_fail(**{u"status": 0}))

    def test_no_reference_to_an_argument_is_leaked(self):
        class Quiet(object):
            debug = warning = staticmethod(lambda message: None)

        c_sdk.rovazozarizo = Quiet()
        status = 10 ** 9 + 7
        symbols = "".join(("SHSE.", "600000"))
        name = "".join(("zqi_", "run"))
        big = 2 ** 40
        frequency = bytearray("tick")
        objects = [status, symbols, name, big, frequency]
        calls = [
            lambda: c_sdk.c_status_fail(status, name),
            lambda: c_sdk.c_status_fail(status=status, cfunname=name),
            lambda: c_sdk.c_status_ok(status),
            lambda: c_sdk.abnormal_check(status),
            lambda: c_sdk.py_zqi_current(symbols, frequency),
            lambda: c_sdk.py_zqi_subscribe(symbols, frequency, status),
            lambda: c_sdk.py_zqi_unsubscribe(symbols, frequency),
            lambda: c_sdk.py_zqi_set_version(symbols, sdk_lang=name),
            lambda: c_sdk.py_zqi_get_serv_addr(symbols),
            lambda: c_sdk.py_zqi_set_timer(status),
            lambda: c_sdk.zqi_strerror(status),
            # refused calls
            lambda: c_sdk.zqi_strerror(big),
            lambda: c_sdk.py_zqi_current(symbols, big),
            lambda: c_sdk.py_zqi_subscribe(symbols, frequency, status, big),
            lambda: c_sdk.c_status_fail(status, name, big),
            lambda: c_sdk.py_zqi_unsubscribe(symbols, frequency=name, symbols=name),
        ]
        before = [sys.getrefcount(o) for o in objects]
        for call in calls:
            for _ in range(100):
                try:
                    call()
                except (TypeError, OverflowError):
                    pass
        sys.exc_clear()
        self.assertEqual(before, [sys.getrefcount(o) for o in objects])

    def test_interpreter_raised_errors_carry_no_module_entry(self):
        for fn, args in [(c_sdk.is_linux, (1,)), (c_sdk.py_zqi_set_timer, ()),
                         (c_sdk.zqi_init, (1,)), (c_sdk.zqi_strerror, ())]:
            exc, entries = raised(TypeError, fn, *args)
            self.assertEqual([], entries, "%r: %s" % (fn, exc))


class StringConversionTest(ModuleTestCase):
    """Through py_zqi_set_serv_addr, which hands its one string to the library."""

    def test_accepted_values(self):
        cases = [
            ("host:1", "host:1"),
            ("", ""),
            ("ab\0cd", "ab"),
            (StrSubclass("sub"), "sub"),
            (bytearray("xy"), "xy"),
            (bytearray(), ""),
            (bytearray("a\0b"), "a"),
            (BytearraySubclass("ba"), "ba"),
            (u"plain", "plain"),
        ]
        for value, expected in cases:
            self.assertIsNone(c_sdk.py_zqi_set_serv_addr(value))
            self.assertEqual(expected, sim.arg_str("zqi_set_serv_addr", 0), repr(value))

    def test_refused_values(self):
        cases = [
            (u"caf\xe9", UnicodeEncodeError, None),
            (123, TypeError, "expected string or Unicode object, int found"),
            (None, TypeError, "expected string or Unicode object, NoneType found"),
            (["a"], TypeError, "expected string or Unicode object, list found"),
            (memoryview("ab"), TypeError, "expected string or Unicode object, memoryview found"),
        ]
        for value, exc_type, text in cases:
            exc, entries = raised(exc_type, c_sdk.py_zqi_set_serv_addr, value)
            if text:
                self.assertEqual(text, str(exc))
            self.assertEqual(["c_sdk.adapt_to_python3.wrapper", "c_sdk.py_zqi_set_serv_addr"],
                             entries, repr(value))
            self.assertEqual(0, sim.calls("zqi_set_serv_addr"), repr(value))


class IntConversionTest(ModuleTestCase):
    """Through py_zqi_set_timer, which hands its one int to the library."""

    def test_accepted_values(self):
        cases = [
            (0, 0), (-1, -1), (INT_MAX, INT_MAX), (INT_MIN, INT_MIN),
            (True, 1), (False, 0), (7.9, 7), (-7.9, -7), (5L, 5), (long(INT_MIN), INT_MIN),
            (IntSubclass(6), 6), (LongSubclass(-6), -6),
            (with_int(9), 9), (with_int(9L), 9), (with_int(True), 1), (with_long(3L), 3),
            (with_long(4), 4), (OldStyleInt(), 12),
        ]
        for value, expected in cases:
            self.assertIsNone(c_sdk.py_zqi_set_timer(value))
            self.assertEqual(expected, sim.arg_int("zqi_set_timer", 0), repr(value))

    def test_refused_values(self):
        too_large = "value too large to convert to int"
        c_long = "Python int too large to convert to C long"
        cases = [
            (INT_MAX + 1, OverflowError, too_large),
            (INT_MIN - 1, OverflowError, too_large),
            (long(INT_MAX + 1), OverflowError, too_large),
            (2 ** 63 - 1, OverflowError, too_large),
            (2 ** 63, OverflowError, c_long),
            (-2 ** 64, OverflowError, c_long),
            (2 ** 100, OverflowError, c_long),
            (1e10, OverflowError, too_large),
            (with_int(2 ** 40), OverflowError, too_large),
            ("10", TypeError, "an integer is required"),
            (None, TypeError, "an integer is required"),
            ([], TypeError, "an integer is required"),
            (IndexOnly(), TypeError, "an integer is required"),
            (with_int("x"), TypeError, "__int__ returned non-int (type str)"),
            (with_int(1.5), TypeError, "__int__ returned non-int (type float)"),
            (with_long(None), TypeError, "__long__ returned non-long (type NoneType)"),
            (IntRaises(), ValueError, "no int today"),
            (float("nan"), ValueError, "cannot convert float NaN to integer"),
            (float("inf"), OverflowError, "cannot convert float infinity to integer"),
            # an old-style instance always offers __int__; its failing
            # attribute lookup propagates
            (OldStyleWithout(), AttributeError, None),
        ]
        for value, exc_type, text in cases:
            exc, entries = raised(exc_type, c_sdk.py_zqi_set_timer, value)
            if text is not None:
                self.assertEqual(text, str(exc), repr(value))
            self.assertEqual(["c_sdk.py_zqi_set_timer"], entries, repr(value))
            self.assertEqual(0, sim.calls("zqi_set_timer"), repr(value))


class ResultConversionTest(ModuleTestCase):

    def test_int_results_keep_their_sign(self):
        for status in (0, -1, 7, INT_MAX, INT_MIN):
            sim.set_status("zqi_poll", status)
            result = c_sdk.zqi_poll()
            self.assertIs(int, type(result))
            self.assertEqual(status, result)

    def test_text_results_are_undecoded_bytes(self):
        for text in ("1.0.0", "v\xe4\xb8\xad\xff", ""):
            sim.set_answer("zqi_get_c_version", text)
            result = c_sdk.py_zqi_get_c_version()
            self.assertIs(str, type(result))
            self.assertEqual(text, result)


class TracebackEntriesTest(ModuleTestCase):

    def test_entry_names(self):
        cases = [
            (c_sdk.py_zqi_current, (None, "f"), TypeError,
             ["c_sdk.adapt_to_python3.wrapper", "c_sdk.py_zqi_current"]),
            (c_sdk.py_zqi_subscribe, ("s", None, 1), TypeError,
             ["c_sdk.abnormal_check_decorator.decorator", "c_sdk.adapt_to_python3.wrapper",
              "c_sdk.py_zqi_subscribe"]),
            (c_sdk.py_zqi_set_version, ("v",), TypeError,
             ["c_sdk.adapt_to_python3.wrapper", "c_sdk.py_zqi_set_version"]),
            (c_sdk.c_status_fail, (), TypeError, ["c_sdk.c_status_fail"]),
            (c_sdk.py_zqi_strerror, ("1",), TypeError, ["c_sdk.py_zqi_strerror"]),
            (c_sdk.zqi_strerror, ("1",), TypeError, ["c_sdk.cstr_int_cfunc_to_py.wrap"]),
            (c_sdk.py_zqi_run, (1,), TypeError, ["c_sdk.abnormal_check_decorator.decorator"]),
        ]
        for fn, args, exc_type, expected in cases:
            exc, entries = raised(exc_type, fn, *args)
            self.assertEqual(expected, entries, "%r%r: %s" % (fn, args, exc))


class BindingFunctionTest(ModuleTestCase):

    def test_attributes(self):
        wrapper = c_sdk.adapt_to_python3(len)
        self.assertIs(FUNCTION_TYPE, type(wrapper))
        self.assertEqual("wrapper", wrapper.__name__)
        self.assertEqual("adapt_to_python3.<locals>.wrapper", wrapper.__qualname__)
        self.assertIsNone(wrapper.__doc__)
        self.assertEqual("c_sdk", wrapper.__module__)
        self.assertEqual({}, wrapper.__dict__)
        self.assertIs(vars(c_sdk), wrapper.__globals__)
        self.assertIsNone(wrapper.__defaults__)
        code = wrapper.__code__
        self.assertEqual("wrapper", code.co_name)
        self.assertEqual(0, code.co_argcount)
        self.assertEqual(("args", "kwargs"), code.co_varnames)
        self.assertEqual(CO_VARARGS | CO_VARKEYWORDS, code.co_flags & (CO_VARARGS | CO_VARKEYWORDS))
        strerror_code = c_sdk.zqi_strerror.__code__
        self.assertEqual((1, ("errorno",)), (strerror_code.co_argcount,
                                             strerror_code.co_varnames))
        self.assertEqual(0, c_sdk.zqi_init.__code__.co_argcount)
        self.assertEqual((["errorno"], None, None), tuple(inspect.getargs(strerror_code)))

    def test_assignable_attributes(self):
        wrapper = c_sdk.adapt_to_python3(len)
        wrapper.__name__ = "renamed"
        wrapper.__qualname__ = "Outer.renamed"
        wrapper.__doc__ = u"doc"
        wrapper.__module__ = "elsewhere"
        wrapper.__dict__ = {"k": 1}
        wrapper.extra = 2
        self.assertEqual(("renamed", "Outer.renamed", u"doc", "elsewhere", {"k": 1, "extra": 2}),
                         (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__,
                          wrapper.__module__, wrapper.__dict__))
        self.assertEqual("<function renamed at", repr(wrapper)[:20])
        refused = [("__name__", 1), ("__qualname__", None), ("__dict__", [])]
        for attr, value in refused:
            self.assertRaises(TypeError, setattr, wrapper, attr, value)
        self.assertRaises(TypeError, delattr, wrapper, "__dict__")
        for attr in ("__globals__", "__code__", "__defaults__"):
            self.assertRaises((TypeError, AttributeError), setattr, wrapper, attr, None)
        del wrapper.__doc__
        self.assertIsNone(wrapper.__doc__)

    def test_introspection_does_not_fail(self):
        for fn in (c_sdk.py_zqi_current, c_sdk.py_zqi_run, c_sdk.zqi_strerror,
                   c_sdk.adapt_to_python3(len)):
            text = pydoc.plain(pydoc.render_doc(fn))
            self.assertIn(fn.__name__, text)
            inspect.getdoc(fn)
            inspect.getmodule(fn)
            inspect.getmembers(fn)
        self.assertIn("wrap(errorno: 'int') -> 'const char *'",
                      pydoc.plain(pydoc.render_doc(c_sdk.zqi_strerror)))
        self.assertIn("c_status_ok", pydoc.plain(pydoc.render_doc(c_sdk)))

    def test_binds_as_a_method_on_a_class(self):
        calls = []

        def record(*args, **kwargs):
            calls.append((args, kwargs))
            return "done"

        class Holder(object):
            wrapped = c_sdk.adapt_to_python3(record)
            native = c_sdk.zqi_init
            builtin = c_sdk.c_status_ok

        holder = Holder()
        self.assertEqual("done", holder.wrapped(1, k=2))
        self.assertEqual([((holder, 1), {"k": 2})], calls)
        self.assertIs(Holder.__dict__["wrapped"], Holder.wrapped.im_func)
        # the native callable binds too, so the instance is its one argument
        self.assertRaisesText(TypeError, "wrap() takes no arguments (1 given)", holder.native)
        # built-in functions do not bind
        self.assertIs(True, holder.builtin(0))

    def test_closure_cycles_are_collected(self):
        class Target(object):
            def __call__(self):
                return None

        target = Target()
        wrapper = c_sdk.adapt_to_python3(target)
        decorated = c_sdk.abnormal_check_decorator(wrapper)
        target.back = decorated      # target -> decorated -> wrapper -> target
        decorated.me = decorated     # through the function's own __dict__
        refs = map(weakref.ref, (target, wrapper, decorated))
        del target, wrapper, decorated
        gc.collect()
        self.assertEqual([None, None, None], [r() for r in refs])

    def test_making_and_calling_closures_does_not_leak(self):
        def make_and_call():
            # The closures are tracked by the gc; what they give is not.
            return (c_sdk.abnormal_check_decorator(c_sdk.adapt_to_python3(int))(0),
                    c_sdk.adapt_to_python3(len).__dict__)
        self.assertNoGrowth(make_and_call)


class LateBindingTest(ModuleTestCase):

    def test_missing_names_raise_name_error(self):
        recorder = Recorder()
        # (name, call that reads it, native calls made before the lookup)
        cases = [
            ("CSDK_OPERATE_SUCCESS", lambda: c_sdk.c_status_ok(0), {}),
            ("rovazozarizo", lambda: c_sdk.abnormal_check(5), {"zqi_strerror": 1}),
            ("py_zqi_strerror", lambda: c_sdk.c_status_fail(5), {"zqi_strerror": 0}),
            ("IS_PY2", lambda: c_sdk.py_zqi_current("SHSE.600000", ""), {"zqi_current_pb": 0}),
            ("functools", lambda: c_sdk.abnormal_check_decorator(len), {}),
            ("platform", c_sdk.is_linux, {}),
            ("abnormal_check", c_sdk.py_zqi_run, {"zqi_run": 1}),
            ("c_status_fail", lambda: c_sdk.py_zqi_get_serv_addr("svc"),
             {"zqi_get_serv_addr": 1}),
        ]
        for name, call, natives in cases:
            c_sdk.rovazozarizo = recorder
            saved = vars(c_sdk).pop(name)
            try:
                exc, entries = raised(NameError, call)
                self.assertEqual("name '%s' is not defined" % name, str(exc))
                self.assertTrue(entries, name)
                for native, count in natives.items():
                    self.assertEqual(count, sim.calls(native), name)
            finally:
                setattr(c_sdk, name, saved)
            sim.reset()
        self.assertEqual([], recorder.records)

    def test_builtins_are_the_fallback(self):
        del c_sdk.CSDK_OPERATE_SUCCESS
        __builtin__.CSDK_OPERATE_SUCCESS = 7
        try:
            self.assertIs(True, c_sdk.c_status_ok(7))
            self.assertIs(False, c_sdk.c_status_ok(0))
        finally:
            del __builtin__.CSDK_OPERATE_SUCCESS

    def test_rebinding_takes_effect_at_the_next_call(self):
        self.assertIs(True, c_sdk.c_status_ok(0))
        c_sdk.CSDK_OPERATE_SUCCESS = 3
        self.assertIs(True, c_sdk.c_status_ok(3))
        c_sdk.CSDK_OPERATE_SUCCESS = 0
        self.assertIs(True, c_sdk.c_status_ok(0))


def fresh(text):
    """A new str object equal to text, referenced by nothing else."""
    return "".join(list(text))


def reuse_freed_memory(size):
    """Allocates strings of one size class, so that a block freed just
    before is handed out again and a dangling pointer reads new bytes."""
    return ["".join(["#"] * size) for _ in range(64)]


class KeywordDictionaryTest(ModuleTestCase):
    """Called as f(**d), a C callable receives the caller's own d. Values bound
    from it must stay alive when Python code run later in the call empties
    it."""

    def test_c_status_fail(self):
        log = Recorder()
        c_sdk.rovazozarizo = log
        c_sdk.py_zqi_strerror = lambda status: "text"
        filler = []

        class Status(object):
            def __ne__(self, other):
                d.clear()
                filler.extend(reuse_freed_memory(24))
                return True

            def __format__(self, spec):
                return "S"

        status = Status()
        d = {"status": status, "cfunname": fresh("zqi_fresh_function_name")}
        self.assertIs(True, c_sdk.c_status_fail(**d))
        self.assertEqual([("debug", u"invoke c fun=zqi_fresh_function_name error code=S, "
                                   u"error info=text")], log.records)

    def test_subscribe(self):
        raw = closure_target(closure_target(c_sdk.py_zqi_subscribe))
        self.assertEqual("py_zqi_subscribe", raw.__name__)
        filler = []

        class Emptying(object):
            def __nonzero__(self):
                d.clear()
                filler.extend(reuse_freed_memory(len("SHSE.600000,SZSE.000001")))
                return True

        d = {"symbols": fresh("SHSE.600000,SZSE.000001"), "frequency": fresh("300s"),
             "unsubscribe_previous": Emptying()}
        self.assertEqual(0, raw(**d))
        self.assertEqual(("SHSE.600000,SZSE.000001", "300s", 1),
                         (sim.arg_str("zqi_subscribe", 0), sim.arg_str("zqi_subscribe", 1),
                          sim.arg_int("zqi_subscribe", 2)))

    def test_binding_function(self):
        setattr_function = vars(c_sdk.TickLikeDict2)["__setattr__"]
        self.assertIs(FUNCTION_TYPE, type(setattr_function))
        filler = []

        class Value(object):
            pass

        class Item(str):
            __hash__ = str.__hash__

            def __ne__(self, other):
                d.clear()
                filler.extend(Value() for _ in range(64))
                return True

        mapping = {}
        value = Value()
        value.marker = "bound"
        d = {"self": c_sdk.TickLikeDict2(mapping), "item": Item("price"), "value": value}
        del value
        setattr_function(**d)
        self.assertEqual(["price"], mapping.keys())
        self.assertEqual("bound", getattr(mapping["price"], "marker", None))
