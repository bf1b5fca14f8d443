# -*- coding: utf-8 -*-
"""Token, service address, version, timer, library version, and run, start
and stop, driven against the stand-in library."""
from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, raised, sim

INT_MAX = 2 ** 31 - 1
FAIL = 777


def warning(status):
    return ("warning", u"error code=%d, error info=%s"
            % (status, c_sdk.py_zqi_strerror(status).decode("utf8")))


def debug(status):
    return ("debug", u"invoke c fun error code=%d, error info=%s"
            % (status, c_sdk.py_zqi_strerror(status).decode("utf8")))


class LifecycleTest(ModuleTestCase):

    def setUp(self):
        ModuleTestCase.setUp(self)
        self.log = Recorder()
        c_sdk.rovazozarizo = self.log
        sim.set_error_text(FAIL, "\xe5\xa4\xb1\xe8\xb4\xa5")

    def test_set_token(self):
        self.assertEqual(0, c_sdk.py_zqi_set_token("tok\xe4"))
        self.assertEqual("tok\xe4", sim.arg_str("zqi_set_token", 0))
        self.assertEqual([], self.log.records)
        status = c_sdk.py_zqi_set_token("")   # the library refuses an empty token
        self.assertNotEqual(0, status)
        self.assertIs(int, type(status))
        self.assertEqual([warning(status)], self.log.records)
        self.assertEqual(2, sim.calls("zqi_set_token"))
        for value in (123, None, ["tok"]):
            exc, entries = raised(TypeError, c_sdk.py_zqi_set_token, value)
            self.assertEqual(["c_sdk.abnormal_check_decorator.decorator",
                              "c_sdk.adapt_to_python3.wrapper", "c_sdk.py_zqi_set_token"],
                             entries)
        self.assertEqual(2, sim.calls("zqi_set_token"))

    def test_set_serv_addr_returns_none_whatever_the_status(self):
        cases = [("host:9000", "host:9000"), (bytearray(), ""), ("a\0b", "a"),
                 (u"h\u0062", "hb")]
        for value, expected in cases:
            self.assertIsNone(c_sdk.py_zqi_set_serv_addr(value))
            self.assertEqual(expected, sim.arg_str("zqi_set_serv_addr", 0), repr(value))
        sim.set_status("zqi_set_serv_addr", FAIL)
        self.assertIsNone(c_sdk.py_zqi_set_serv_addr("x"))
        self.assertEqual([], self.log.records)
        self.assertEqual(0, sim.calls("zqi_strerror"))

    def test_get_serv_addr(self):
        c_sdk.py_zqi_set_serv_addr("10.0.0.1:8000")
        self.assertEqual("10.0.0.1:8000", c_sdk.py_zqi_get_serv_addr("svc"))
        self.assertEqual("svc", sim.arg_str("zqi_get_serv_addr", 0))
        self.assertEqual([], self.log.records)
        sim.set_answer("zqi_get_serv_addr", "scripted \xe5\x9c\xb0\xe5\x9d\x80")
        self.assertEqual("scripted \xe5\x9c\xb0\xe5\x9d\x80", c_sdk.py_zqi_get_serv_addr("svc"))
        # a failure is logged twice, by c_status_fail then by abnormal_check
        sim.set_status("zqi_get_serv_addr", FAIL)
        self.assertIsNone(c_sdk.py_zqi_get_serv_addr("svc"))
        self.assertEqual([debug(FAIL), warning(FAIL)], self.log.records)
        sim.reset()
        del self.log.records[:]
        status = []
        c_sdk.abnormal_check = status.append
        self.assertIsNone(c_sdk.py_zqi_get_serv_addr(""))  # refused by the library
        self.assertEqual(1, len(status))
        self.assertNotEqual(0, status[0])
        self.assertEqual([debug(status[0])], self.log.records)

    def test_get_serv_addr_success_without_address_is_none(self):
        sim.set_status("zqi_get_serv_addr", 0)
        self.assertIsNone(c_sdk.py_zqi_get_serv_addr("svc"))
        sim.reset()
        sim.set_answer("zqi_get_serv_addr", None)
        self.assertIsNone(c_sdk.py_zqi_get_serv_addr("svc"))
        self.assertEqual([], self.log.records)

    def test_get_serv_addr_copies_before_python_code_runs(self):
        original = "first.example:1"
        c_sdk.py_zqi_set_serv_addr(original)
        real_status_fail = c_sdk.c_status_fail
        inner = []

        def status_fail_calling_the_library(status):
            # hands out a new, longer address from the same library buffer
            if not inner:
                inner.append(None)
                c_sdk.py_zqi_set_serv_addr("second.example:2" * 8)
                inner.append(c_sdk.py_zqi_get_serv_addr("svc"))
            return real_status_fail(status)

        c_sdk.c_status_fail = status_fail_calling_the_library
        self.assertEqual(original, c_sdk.py_zqi_get_serv_addr("svc"))
        self.assertEqual("second.example:2" * 8, inner[1])
        self.assertEqual(2, sim.calls("zqi_get_serv_addr"))

    def test_get_serv_addr_errors_after_the_native_call(self):
        def raising(*args):
            raise RuntimeError("check")

        class BadTruth(object):
            def __nonzero__(self):
                raise LookupError("truth")

        sim.set_status("zqi_get_serv_addr", FAIL)
        cases = [
            ("c_status_fail", raising, RuntimeError),
            ("c_status_fail", lambda status: BadTruth(), LookupError),
            ("abnormal_check", raising, RuntimeError),
        ]
        for name, replacement, exc_type in cases:
            saved = getattr(c_sdk, name)
            setattr(c_sdk, name, replacement)
            try:
                before = sim.calls("zqi_get_serv_addr")
                exc, entries = raised(exc_type, c_sdk.py_zqi_get_serv_addr, "svc")
                self.assertEqual(before + 1, sim.calls("zqi_get_serv_addr"))
                self.assertEqual(["c_sdk.adapt_to_python3.wrapper", "c_sdk.py_zqi_get_serv_addr"],
                                 entries, name)
            finally:
                setattr(c_sdk, name, saved)
        # on success abnormal_check is never looked up
        sim.reset()
        sim.set_answer("zqi_get_serv_addr", "addr")
        del c_sdk.abnormal_check
        self.assertEqual("addr", c_sdk.py_zqi_get_serv_addr("svc"))

    def test_run_start_stop_return_their_status(self):
        for name in ("run", "start", "stop"):
            wrapper, native = getattr(c_sdk, "py_zqi_" + name), "zqi_" + name
            sim.set_status(native, 0)
            self.assertEqual(0, wrapper())
            sim.set_status(native, FAIL)
            del self.log.records[:]
            self.assertEqual(FAIL, wrapper())
            self.assertEqual([warning(FAIL)], self.log.records, name)
            self.assertEqual(2, sim.calls(native))
            self.assertRaisesText(TypeError, "py_zqi_%s() takes no arguments (1 given)" % name,
                                  wrapper, 1)
            self.assertEqual(2, sim.calls(native))

    def test_start_twice_fails_and_is_logged(self):
        self.assertEqual(0, c_sdk.py_zqi_start())
        status = c_sdk.py_zqi_start()
        self.assertNotEqual(0, status)
        self.assertEqual(0, c_sdk.py_zqi_stop())
        self.assertEqual(0, sim.wait_idle(5000))
        self.assertEqual(0, c_sdk.py_zqi_run())  # nothing subscribed: returns at once
        self.assertEqual([warning(status)], self.log.records)

    def test_set_version(self):
        sim.set_status("zqi_set_version", FAIL)
        calls = [(("2.1.0", "python"), {}), ((), {"sdk_lang": "python", "sdk_version": "2.1.0"}),
                 ((bytearray("2.1.0"),), {"sdk_lang": u"python"})]
        for args, kwargs in calls:
            self.assertIsNone(c_sdk.py_zqi_set_version(*args, **kwargs))
            self.assertEqual(("2.1.0", "python", 0, 0),
                             (sim.arg_str("zqi_set_version", 0), sim.arg_str("zqi_set_version", 1),
                              sim.arg_int("zqi_set_version", 2), sim.arg_int("zqi_set_version", 3)))
        self.assertEqual([], self.log.records)
        # sdk_version is converted first
        exc, entries = raised(TypeError, c_sdk.py_zqi_set_version, 1, u"\xe9")
        self.assertEqual("expected string or Unicode object, int found", str(exc))
        self.assertRaises(UnicodeEncodeError, c_sdk.py_zqi_set_version, "v", u"\xe9")
        self.assertEqual(3, sim.calls("zqi_set_version"))

    def test_set_timer(self):
        sim.set_status("zqi_set_timer", FAIL)
        for value, expected in [(-1, -1), (3.7, 3), (True, 1), (250, 250)]:
            self.assertIsNone(c_sdk.py_zqi_set_timer(value))
            self.assertEqual(expected, sim.arg_int("zqi_set_timer", 0), repr(value))
        self.assertRaisesText(OverflowError, "value too large to convert to int",
                              c_sdk.py_zqi_set_timer, INT_MAX + 1)
        self.assertRaisesText(TypeError, "an integer is required", c_sdk.py_zqi_set_timer, "10")
        self.assertEqual(4, sim.calls("zqi_set_timer"))
        self.assertEqual([], self.log.records)

    def test_get_c_version(self):
        version = c_sdk.py_zqi_get_c_version()
        self.assertIs(str, type(version))
        self.assertTrue(version)
        for text in ("9.9 \xe7\x89\x88", ""):
            sim.set_answer("zqi_get_c_version", text)
            self.assertEqual(text, c_sdk.py_zqi_get_c_version())
        sim.set_answer("zqi_get_c_version", None)
        self.assertEqual("", c_sdk.py_zqi_get_c_version())
        self.assertEqual(4, sim.calls("zqi_get_c_version"))

    def test_wrappers_encode_byte_strings_when_is_py2_is_false(self):
        c_sdk.IS_PY2 = False
        self.assertEqual(0, c_sdk.py_zqi_set_token("tok"))
        self.assertIsNone(c_sdk.py_zqi_set_version(sdk_version="3.0", sdk_lang=u"py"))
        self.assertEqual(("tok", "3.0", "py"),
                         (sim.arg_str("zqi_set_token", 0), sim.arg_str("zqi_set_version", 0),
                          sim.arg_str("zqi_set_version", 1)))
        for call in (lambda: c_sdk.py_zqi_set_token("t\xff"),
                     lambda: c_sdk.py_zqi_set_version("1", sdk_lang="\xe4")):
            self.assertRaises(UnicodeDecodeError, call)
        self.assertEqual((1, 1), (sim.calls("zqi_set_token"), sim.calls("zqi_set_version")))

    def test_calls_do_not_leak(self):
        c_sdk.py_zqi_set_serv_addr("host:1")

        def calls():
            return (c_sdk.py_zqi_set_token("t"), c_sdk.py_zqi_get_serv_addr("svc"),
                    c_sdk.py_zqi_set_version("1", "py"), c_sdk.py_zqi_set_timer(5),
                    c_sdk.py_zqi_get_c_version(), c_sdk.py_zqi_stop())
        self.assertNoGrowth(calls)
