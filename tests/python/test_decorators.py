# -*- coding: utf-8 -*-
"""adapt_to_python3 with its closure `wrapper`, and abnormal_check_decorator
with its closure `decorator`."""
import functools

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, closure_target, raised, sim

FUNCTION_TYPE = type(c_sdk.zqi_init)


class Spy(object):
    """A callable that records each call and returns a fixed result."""

    __name__ = "spy"

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class AdaptToPython3Test(ModuleTestCase):

    def test_docstring(self):
        doc = c_sdk.adapt_to_python3.__doc__
        self.assertTrue(doc.startswith("\n     ") and doc.endswith("\n     "), repr(doc))
        line = doc[len("\n     "):-len("\n     ")]
        self.assertTrue(line.strip() and "\n" not in line, repr(doc))
        line.decode("utf-8")

    def test_wrapper_copies_nothing_from_func(self):
        def named(x):
            """A docstring."""
        named.attribute = 1
        wrapper = c_sdk.adapt_to_python3(named)
        self.assertIs(FUNCTION_TYPE, type(wrapper))
        self.assertEqual(("wrapper", "adapt_to_python3.<locals>.wrapper", None, "c_sdk", {}),
                         (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__,
                          wrapper.__module__, wrapper.__dict__))
        self.assertIsNot(wrapper, c_sdk.adapt_to_python3(named))
        self.assertIs(named, closure_target(wrapper))

    def test_py2_passes_the_same_objects(self):
        spy = Spy("result")
        wrapper = c_sdk.adapt_to_python3(spy)
        args = ("bytes", u"text", 1, ["a", "b"], bytearray("ba"), None)
        kwargs = {"k": "v", u"u": [1]}
        self.assertEqual("result", wrapper(*args, **kwargs))
        (got_args, got_kwargs), = spy.calls
        self.assertEqual(len(args), len(got_args))
        for sent, got in zip(args, got_args):
            self.assertIs(sent, got)
        self.assertEqual(sorted(kwargs), sorted(got_kwargs))
        for key in kwargs:
            self.assertIs(kwargs[key], got_kwargs[key])
        wrapper()
        self.assertEqual(((), {}), spy.calls[-1])

    def test_false_is_py2_encodes_top_level_byte_strings(self):
        class Bytes(str):
            pass

        spy = Spy(0)
        wrapper = c_sdk.adapt_to_python3(spy)
        for value in (False, 0, "", None):
            c_sdk.IS_PY2 = value
            text, number, items, sub = u"t\xe9xt", 7, ["a"], Bytes("sub")
            caller_kwargs = {"key": "value", "other": u"u", "n": 3}
            wrapper("abc", text, number, items, sub, **caller_kwargs)
            args, kwargs = spy.calls[-1]
            self.assertEqual(("abc", text, number, items, "sub"), args, repr(value))
            self.assertIs(str, type(args[4]))
            for kept, got in zip((text, number, items), args[1:4]):
                self.assertIs(kept, got)
            self.assertEqual({"key": "value", "other": u"u", "n": 3}, kwargs)
            self.assertIs(str, type(kwargs["key"]))
            self.assertIs(caller_kwargs["other"], kwargs["other"])
            self.assertEqual({"key": "value", "other": u"u", "n": 3}, caller_kwargs)
        # IS_PY3 is read by nothing
        c_sdk.IS_PY3 = True
        c_sdk.IS_PY2 = True
        wrapper(Bytes("kept"))
        self.assertIs(Bytes, type(spy.calls[-1][0][0]))
        del c_sdk.IS_PY3
        wrapper("still")

    def test_non_ascii_bytes_raise_before_func_runs(self):
        spy = Spy()
        wrapper = c_sdk.adapt_to_python3(spy)
        c_sdk.IS_PY2 = False
        for args, kwargs in [(("ok", "caf\xc3\xa9"), {}), (("ok",), {"k": "\xff"})]:
            exc, entries = raised(UnicodeDecodeError, wrapper, *args, **kwargs)
            self.assertEqual(["c_sdk.adapt_to_python3.wrapper"], entries)
        self.assertEqual([], spy.calls)
        # the wrapped wrappers the same way: the library is never called
        self.assertRaises(UnicodeDecodeError, c_sdk.py_zqi_set_serv_addr, "\x80")
        self.assertEqual(0, sim.calls("zqi_set_serv_addr"))

    def test_errors(self):
        spy = Spy()
        wrapper = c_sdk.adapt_to_python3(spy)

        class BadTruth(object):
            def __nonzero__(self):
                raise LookupError("truth")

        def raising(*args):
            raise KeyError("from func")

        # non-string keyword names are refused first, even without IS_PY2
        del c_sdk.IS_PY2
        self.assertRaisesText(TypeError, "wrapper() keywords must be strings",
                              lambda: wrapper(**{1: 2}))
        self.assertRaisesText(NameError, "name 'IS_PY2' is not defined", wrapper)
        c_sdk.IS_PY2 = BadTruth()
        self.assertRaisesText(LookupError, "truth", wrapper)
        self.assertEqual([], spy.calls)
        c_sdk.IS_PY2 = True
        for flag in (True, False):
            c_sdk.IS_PY2 = flag
            exc, entries = raised(KeyError, c_sdk.adapt_to_python3(raising), "x")
            self.assertEqual(["c_sdk.adapt_to_python3.wrapper"], entries)
        self.assertRaisesText(TypeError, "adapt_to_python3() takes no keyword arguments",
                              lambda: c_sdk.adapt_to_python3(func=spy))


class AbnormalCheckDecoratorTest(ModuleTestCase):

    def setUp(self):
        ModuleTestCase.setUp(self)
        self.log = Recorder()
        c_sdk.rovazozarizo = self.log
        sim.set_error_text(321, "bad")

    def test_functools_wraps_names_the_result(self):
        def named():
            """Named's doc."""
        named.extra = "x"
        decorated = c_sdk.abnormal_check_decorator(named)
        self.assertIs(FUNCTION_TYPE, type(decorated))
        self.assertEqual(("named", "Named's doc.", __name__, "x",
                          "abnormal_check_decorator.<locals>.decorator"),
                         (decorated.__name__, decorated.__doc__, decorated.__module__,
                          decorated.extra, decorated.__qualname__))
        self.assertIs(named, closure_target(decorated))
        # over a built-in function: its name, no docstring, module c_sdk
        over_builtin = c_sdk.abnormal_check_decorator(c_sdk.c_status_ok)
        self.assertEqual(("c_status_ok", c_sdk.c_status_ok.__doc__, "c_sdk"),
                         (over_builtin.__name__, over_builtin.__doc__, over_builtin.__module__))

    def test_functools_is_looked_up_at_each_decoration(self):
        calls = []

        class FakeFunctools(object):
            @staticmethod
            def wraps(func):
                calls.append(func)
                return lambda inner: ("updated", inner)

        c_sdk.functools = FakeFunctools()
        result = c_sdk.abnormal_check_decorator(len)
        self.assertEqual([len], calls)
        self.assertEqual("updated", result[0])
        self.assertEqual("decorator", result[1].__name__)
        c_sdk.functools = functools
        self.assertEqual("len", c_sdk.abnormal_check_decorator(len).__name__)
        for broken, exc_type in [(object(), AttributeError),
                                 (type("F", (), {"wraps": staticmethod(lambda f: 1)}), TypeError)]:
            c_sdk.functools = broken
            exc, entries = raised(exc_type, c_sdk.abnormal_check_decorator, len)
            self.assertEqual(["c_sdk.abnormal_check_decorator"], entries)

    def test_status_is_checked_and_returned_unchanged(self):
        status = 321
        spy = Spy(status)
        decorated = c_sdk.abnormal_check_decorator(spy)
        self.assertIs(status, decorated("a", k=u"b"))
        self.assertEqual([(("a",), {"k": u"b"})], spy.calls)
        self.assertEqual([("warning", u"error code=321, error info=bad")], self.log.records)
        spy.result = 0
        self.assertEqual(0, decorated())
        self.assertEqual(1, len(self.log.records))

    def test_abnormal_check_is_read_at_each_call(self):
        checked = []
        decorated = c_sdk.abnormal_check_decorator(Spy(99))
        c_sdk.abnormal_check = lambda status: checked.append(status) or "ignored"
        self.assertEqual(99, decorated())
        self.assertEqual(0, c_sdk.py_zqi_run())
        self.assertEqual([99, 0], checked)
        self.assertEqual(1, sim.calls("zqi_run"))

        def raising(status):
            raise ValueError(status)
        c_sdk.abnormal_check = raising
        exc, entries = raised(ValueError, c_sdk.py_zqi_run)
        self.assertEqual(["c_sdk.abnormal_check_decorator.decorator"], entries)
        self.assertEqual(2, sim.calls("zqi_run"))
        del c_sdk.abnormal_check
        self.assertRaisesText(NameError, "name 'abnormal_check' is not defined", c_sdk.py_zqi_stop)
        self.assertEqual(1, sim.calls("zqi_stop"))
        # rebinding adapt_to_python3 changes nothing: decoration happened at import
        c_sdk.abnormal_check = lambda status: None
        c_sdk.adapt_to_python3 = None
        self.assertEqual(0, c_sdk.py_zqi_set_token("tok"))

    def test_errors_of_func_propagate_unlogged(self):
        def raising(*args, **kwargs):
            raise KeyError("func")

        decorated = c_sdk.abnormal_check_decorator(raising)
        exc, entries = raised(KeyError, decorated, 1)
        self.assertEqual(["c_sdk.abnormal_check_decorator.decorator"], entries)
        spy = Spy(0)
        exc, entries = raised(TypeError, lambda: c_sdk.abnormal_check_decorator(spy)(**{1: 2}))
        self.assertEqual("decorator() keywords must be strings", str(exc))
        self.assertEqual([], spy.calls)
        self.assertEqual([], self.log.records)

    def test_decorated_module_functions(self):
        # outermost name, __name__ after decoration, [qualified names down the chain]
        chains = [
            ("py_zqi_subscribe", "wrapper", ["abnormal_check_decorator.<locals>.decorator",
                                             "adapt_to_python3.<locals>.wrapper"]),
            ("py_zqi_set_token", "wrapper", ["abnormal_check_decorator.<locals>.decorator",
                                             "adapt_to_python3.<locals>.wrapper"]),
            ("py_zqi_unsubscribe", "wrapper", ["abnormal_check_decorator.<locals>.decorator",
                                               "adapt_to_python3.<locals>.wrapper"]),
            ("py_zqi_run", "py_zqi_run", ["abnormal_check_decorator.<locals>.decorator"]),
            ("py_zqi_start", "py_zqi_start", ["abnormal_check_decorator.<locals>.decorator"]),
            ("py_zqi_stop", "py_zqi_stop", ["abnormal_check_decorator.<locals>.decorator"]),
            ("py_zqi_current", "wrapper", ["adapt_to_python3.<locals>.wrapper"]),
            ("py_zqi_get_serv_addr", "wrapper", ["adapt_to_python3.<locals>.wrapper"]),
            ("py_zqi_set_serv_addr", "wrapper", ["adapt_to_python3.<locals>.wrapper"]),
            ("py_zqi_set_version", "wrapper", ["adapt_to_python3.<locals>.wrapper"]),
        ]
        for name, dunder_name, qualnames in chains:
            fn = getattr(c_sdk, name)
            self.assertEqual((dunder_name, None, "c_sdk"),
                             (fn.__name__, fn.__doc__, fn.__module__), name)
            for qualname in qualnames:
                self.assertIs(FUNCTION_TYPE, type(fn), name)
                self.assertEqual(qualname, fn.__qualname__, name)
                fn = closure_target(fn)
            self.assertIs(type(len), type(fn), name)
            self.assertEqual((name, None, "c_sdk"), (fn.__name__, fn.__self__, fn.__module__))

    def test_keywords_reach_the_wrapped_function(self):
        self.assertEqual(0, c_sdk.py_zqi_subscribe(
            symbols="SHSE.600000", frequency="tick", unsubscribe_previous=True))
        self.assertEqual(("SHSE.600000", "tick", 1),
                         (sim.arg_str("zqi_subscribe", 0), sim.arg_str("zqi_subscribe", 1),
                          sim.arg_int("zqi_subscribe", 2)))
        self.assertRaisesText(TypeError, "py_zqi_run() takes no keyword arguments",
                              lambda: c_sdk.py_zqi_run(x=1))
        self.assertEqual(0, sim.calls("zqi_run"))
        self.assertEqual([], self.log.records)

    def test_decorating_does_not_leak(self):
        def decorate_and_call():
            decorated = c_sdk.abnormal_check_decorator(len)
            return decorated, decorated("")
        self.assertNoGrowth(decorate_and_call)
