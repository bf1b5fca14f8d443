# -*- coding: utf-8 -*-
"""zqi_init, zqi_poll and zqi_strerror exposed as they are, and
py_zqi_strerror."""
from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, raised, refused_calls, sim

INT_MAX = 2 ** 31 - 1
INT_MIN = -2 ** 31


class NativeCallablesTest(ModuleTestCase):

    def setUp(self):
        ModuleTestCase.setUp(self)
        self.recorder = Recorder()
        c_sdk.rovazozarizo = self.recorder

    def test_callables_are_distinct_wrap_objects(self):
        expected = [
            ("zqi_init", "wrap() -> 'int'"),
            ("zqi_poll", "wrap() -> 'int'"),
            ("zqi_strerror", "wrap(errorno: 'int') -> 'const char *'"),
        ]
        for name, doc in expected:
            fn = getattr(c_sdk, name)
            self.assertEqual(("wrap", doc), (fn.__name__, fn.__doc__), name)
        self.assertIsNot(c_sdk.zqi_init, c_sdk.zqi_poll)
        self.assertIsNone(c_sdk.py_zqi_strerror.__doc__)
        self.assertEqual("py_zqi_strerror", c_sdk.py_zqi_strerror.__name__)

    def test_int_functions_return_the_native_status_unlogged(self):
        for name in ("zqi_init", "zqi_poll"):
            self.assertEqual(0, getattr(c_sdk, name)(), name)
            for status in (-3, 17, INT_MIN, INT_MAX):
                sim.set_status(name, status)
                self.assertEqual(status, getattr(c_sdk, name)(**{}), name)
            self.assertEqual(5, sim.calls(name), name)
        self.assertEqual([], self.recorder.records)
        self.assertEqual(0, sim.calls("zqi_strerror"))

    def test_texts_are_equal_undecoded_byte_strings(self):
        texts = {
            901: "plain text",
            902: "\xe4\xb8\xad\xe6\x96\x87 (UTF-8)",
            903: "\xff\xfe not even UTF-8",
            904: "",
        }
        for status, text in texts.items():
            sim.set_error_text(status, text)
        for status, text in texts.items():
            for fn in (c_sdk.zqi_strerror, c_sdk.py_zqi_strerror):
                result = fn(status)
                self.assertIs(str, type(result))
                self.assertEqual(text, result, "%r(%d)" % (fn, status))
        # an unscripted status gets the library's own text, the same both ways
        self.assertEqual(c_sdk.zqi_strerror(-12345), c_sdk.py_zqi_strerror(-12345))
        self.assertEqual(10, sim.calls("zqi_strerror"))
        self.assertEqual([], self.recorder.records)

    def test_null_text_reads_as_empty(self):
        sim.set_error_text(905, None)
        self.assertEqual("", c_sdk.zqi_strerror(905))
        self.assertEqual("", c_sdk.py_zqi_strerror(905))
        self.assertEqual(2, sim.calls("zqi_strerror"))

    def test_status_argument_conversion(self):
        for status in (7, -7, 1, INT_MIN, INT_MAX):
            sim.set_error_text(status, "text %d" % status)
        cases = [(7.9, 7), (-7.9, -7), (True, 1), (7L, 7), (INT_MIN, INT_MIN), (INT_MAX, INT_MAX)]
        for fn in (c_sdk.zqi_strerror, c_sdk.py_zqi_strerror):
            for value, expected in cases:
                self.assertEqual("text %d" % expected, fn(value), "%r(%r)" % (fn, value))
                self.assertEqual(expected, sim.arg_int("zqi_strerror", 0), repr(value))

    def test_refused_arguments_never_reach_the_library(self):
        cases = [
            (INT_MAX + 1, OverflowError, "value too large to convert to int"),
            (INT_MIN - 1, OverflowError, "value too large to convert to int"),
            ("1", TypeError, "an integer is required"),
            (None, TypeError, "an integer is required"),
        ]
        for fn, entry in [(c_sdk.zqi_strerror, "c_sdk.cstr_int_cfunc_to_py.wrap"),
                          (c_sdk.py_zqi_strerror, "c_sdk.py_zqi_strerror")]:
            for value, exc_type, text in cases:
                exc, entries = raised(exc_type, fn, value)
                self.assertEqual(text, str(exc), repr(value))
                self.assertEqual([entry], entries)
        calls = [(c_sdk.zqi_strerror,) + call for call in refused_calls("one argument", "wrap")]
        calls += [(fn,) + call for fn in (c_sdk.zqi_init, c_sdk.zqi_poll)
                  for call in refused_calls("no arguments", "wrap")]
        # the parameter's own name is refused as a keyword all the same
        calls += [(fn, (), {"errorno": 1}, "%s() takes no keyword arguments" % name)
                  for fn, name in ((c_sdk.zqi_strerror, "wrap"),
                                   (c_sdk.py_zqi_strerror, "py_zqi_strerror"))]
        for fn, args, kwargs, text in calls:
            exc, entries = raised(TypeError, fn, *args, **kwargs)
            self.assertEqual(text, str(exc))
            self.assertEqual([], entries, text)
        for native in ("zqi_strerror", "zqi_init", "zqi_poll"):
            self.assertEqual(0, sim.calls(native), native)

    def test_messages_name_wrap_whatever_the_binding(self):
        alias = c_sdk.zqi_poll
        del c_sdk.zqi_poll
        for args, kwargs, text in refused_calls("no arguments", "wrap"):
            self.assertRaisesText(TypeError, text, alias, *args, **kwargs)

    def test_calls_do_not_leak(self):
        sim.set_error_text(906, "x" * 64)
        self.assertNoGrowth(lambda: (c_sdk.zqi_strerror(906), c_sdk.py_zqi_strerror(906),
                                     c_sdk.zqi_init(), c_sdk.zqi_poll()))
