# -*- coding: utf-8 -*-
"""c_status_ok, c_status_fail and abnormal_check: the comparison with
CSDK_OPERATE_SUCCESS, the log calls and their messages."""
import inspect
import pydoc

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, Recorder, raised, sim

FAIL = 4711
TEXT = "\xe5\xa4\xb1\xe8\xb4\xa5: failed"  # UTF-8 bytes as the library hands them out
UTEXT = TEXT.decode("utf-8")


class Verdict(object):
    """A success value whose comparisons return marker objects."""

    def __init__(self, eq, ne):
        self.eq, self.ne = eq, ne

    def __eq__(self, other):
        return self.eq

    def __ne__(self, other):
        return self.ne


class Raising(object):
    def __eq__(self, other):
        raise ArithmeticError("eq")

    def __ne__(self, other):
        raise ArithmeticError("ne")


class BadTruth(object):
    def __nonzero__(self):
        raise LookupError("truth")


class StatusChecksTest(ModuleTestCase):

    def setUp(self):
        ModuleTestCase.setUp(self)
        self.log = Recorder()
        c_sdk.rovazozarizo = self.log
        sim.set_error_text(FAIL, TEXT)

    def test_help_shows_one_line_for_each_check(self):
        # What help() and inspect show: the description alone, cleaned of
        # the indented frame a docstring written under a `def` has.
        for fn, text in ((c_sdk.c_status_ok, "c api 调用返回值status是否ok"),
                         (c_sdk.c_status_fail, "c api 调用返回值status是否fail")):
            self.assertEqual(text, inspect.getdoc(fn))
            self.assertEqual(inspect.cleandoc(fn.__doc__), text)
            self.assertNotEqual(text, fn.__doc__.strip(" "), "no frame around %r" % text)
            self.assertIn(text, pydoc.render_doc(fn))
        self.assertIsNone(inspect.getdoc(c_sdk.abnormal_check))

    def test_messages_are_filled_by_format(self):
        # The name and the status are formatted through their own
        # __format__, as unicode format does; the text is the library's.
        class Named(object):
            def __format__(self, spec):
                return u"<name>"

        class Status(int):
            def __format__(self, spec):
                return u"<status>"

        self.assertIs(True, c_sdk.c_status_fail(Status(FAIL), Named()))
        c_sdk.abnormal_check(Status(FAIL))
        self.assertEqual(
            [("debug", u"invoke c fun=<name> error code=<status>, error info=" + UTEXT),
             ("warning", u"error code=<status>, error info=" + UTEXT)], self.log.records)

    def test_success_logs_nothing_and_fetches_no_text(self):
        self.assertIs(True, c_sdk.c_status_ok(0))
        self.assertIs(False, c_sdk.c_status_fail(0))
        self.assertIs(False, c_sdk.c_status_fail(0, "zqi_run"))
        self.assertIsNone(c_sdk.abnormal_check(0))
        self.assertEqual([], self.log.records)
        self.assertEqual(0, sim.calls("zqi_strerror"))

    def test_failure_is_logged_once(self):
        self.assertIs(False, c_sdk.c_status_ok(FAIL))
        unnamed = ("debug", u"invoke c fun error code=4711, error info=" + UTEXT)
        cases = [
            ((FAIL,), {}, unnamed),
            ((FAIL, ""), {}, unnamed),
            ((FAIL, None), {}, unnamed),
            ((FAIL, 0), {}, unnamed),
            ((), {"status": FAIL, "cfunname": []}, unnamed),
            ((FAIL, "zqi_run"), {}, ("debug", u"invoke c fun=zqi_run error code=4711, error info="
                                     + UTEXT)),
            ((), {"cfunname": u"\u8ba2\u9605", "status": FAIL},
             ("debug", u"invoke c fun=\u8ba2\u9605 error code=4711, error info=" + UTEXT)),
            ((FAIL, 3), {}, ("debug", u"invoke c fun=3 error code=4711, error info=" + UTEXT)),
        ]
        for args, kwargs, record in cases:
            del self.log.records[:]
            self.assertIs(True, c_sdk.c_status_fail(*args, **kwargs))
            self.assertEqual([record], self.log.records, repr((args, kwargs)))
            self.assertIs(unicode, type(self.log.records[0][1]))
        del self.log.records[:]
        self.assertIsNone(c_sdk.abnormal_check(FAIL))
        self.assertEqual([("warning", u"error code=4711, error info=" + UTEXT)], self.log.records)
        self.assertEqual(len(cases) + 1, sim.calls("zqi_strerror"))

    def test_results_are_the_comparison_objects(self):
        eq, ne = object(), ["non-empty"]
        c_sdk.CSDK_OPERATE_SUCCESS = Verdict(eq, ne)
        self.assertIs(eq, c_sdk.c_status_ok(FAIL))
        self.assertIs(ne, c_sdk.c_status_fail(FAIL))
        self.assertEqual(1, len(self.log.records))
        falsy = []
        c_sdk.CSDK_OPERATE_SUCCESS = Verdict(0, falsy)
        self.assertIs(falsy, c_sdk.c_status_fail(FAIL))
        self.assertIsNone(c_sdk.abnormal_check(FAIL))
        self.assertEqual(2, len(self.log.records))

    def test_rebinding_module_names_takes_effect_at_the_next_call(self):
        c_sdk.CSDK_OPERATE_SUCCESS = FAIL
        self.assertIs(True, c_sdk.c_status_ok(FAIL))
        self.assertIs(False, c_sdk.c_status_fail(FAIL))
        other = Recorder()
        c_sdk.rovazozarizo = other
        c_sdk.py_zqi_strerror = lambda status: "own text for %d" % status
        c_sdk.abnormal_check(0)
        c_sdk.c_status_fail(0, "f")
        self.assertEqual([("warning", u"error code=0, error info=own text for 0"),
                          ("debug", u"invoke c fun=f error code=0, error info=own text for 0")],
                         other.records)
        self.assertEqual([], self.log.records)
        self.assertEqual(0, sim.calls("zqi_strerror"))

    def test_status_is_the_left_operand(self):
        seen = []

        class Status(int):
            def __eq__(self, other):
                seen.append(("eq", other))
                return True

            def __ne__(self, other):
                seen.append(("ne", other))
                return False

        status = Status(FAIL)
        self.assertIs(True, c_sdk.c_status_ok(status))
        self.assertIs(False, c_sdk.c_status_fail(status))
        self.assertIsNone(c_sdk.abnormal_check(status))
        self.assertEqual([("eq", 0), ("ne", 0), ("eq", 0)], seen)
        self.assertEqual([], self.log.records)

    def test_exceptions_propagate_before_anything_is_logged(self):
        def with_success(value):
            return lambda: setattr(c_sdk, "CSDK_OPERATE_SUCCESS", value)

        def with_logger(logger):
            return lambda: setattr(c_sdk, "rovazozarizo", logger)

        class NoDebug(object):
            def warning(self, message):
                raise AssertionError("not reached")

        class LoggerRaises(object):
            def __getattr__(self, name):
                return self.fail

            def fail(self, message):
                raise EnvironmentError(message)

        nothing = lambda: None
        # (arrange, call, exception, its text or None, module entries)
        cases = [
            (with_success(Raising()), lambda: c_sdk.c_status_ok(FAIL), ArithmeticError, "eq",
             ["c_sdk.c_status_ok"]),
            (with_success(Raising()), lambda: c_sdk.c_status_fail(FAIL), ArithmeticError, "ne",
             ["c_sdk.c_status_fail"]),
            (with_success(Raising()), lambda: c_sdk.abnormal_check(FAIL), ArithmeticError, "eq",
             ["c_sdk.abnormal_check"]),
            (with_success(Verdict(BadTruth(), BadTruth())), lambda: c_sdk.c_status_fail(FAIL),
             LookupError, "truth", ["c_sdk.c_status_fail"]),
            (with_success(Verdict(BadTruth(), BadTruth())), lambda: c_sdk.abnormal_check(FAIL),
             LookupError, "truth", ["c_sdk.abnormal_check"]),
            (nothing, lambda: c_sdk.c_status_fail(FAIL, BadTruth()), LookupError, "truth",
             ["c_sdk.c_status_fail"]),
            (nothing, lambda: c_sdk.c_status_fail("x"), TypeError, "an integer is required",
             ["c_sdk.c_status_fail", "c_sdk.py_zqi_strerror"]),
            (nothing, lambda: c_sdk.c_status_fail(FAIL, "\xff"), UnicodeDecodeError, None,
             ["c_sdk.c_status_fail"]),
            # the logger's method is fetched before the message is formatted
            (with_logger(NoDebug()), lambda: c_sdk.c_status_fail(FAIL, "\xff"), AttributeError,
             None, ["c_sdk.c_status_fail"]),
            (with_logger(LoggerRaises()), lambda: c_sdk.c_status_fail(FAIL),
             EnvironmentError, None, ["c_sdk.c_status_fail"]),
            (with_logger(LoggerRaises()), lambda: c_sdk.abnormal_check(FAIL),
             EnvironmentError, None, ["c_sdk.abnormal_check"]),
        ]
        for arrange, call, exc_type, text, expected_entries in cases:
            saved = dict(vars(c_sdk))
            arrange()
            try:
                exc, entries = raised(exc_type, call)
            finally:
                vars(c_sdk).update(saved)
            case = "%s %s" % (exc_type.__name__, expected_entries)
            if text is not None:
                self.assertEqual(text, str(exc), case)
            self.assertEqual(expected_entries, entries, case)
        self.assertEqual([], self.log.records)

    def test_text_that_is_not_utf8_raises_before_logging(self):
        sim.set_error_text(FAIL, "\xff\xfe")
        for call in (lambda: c_sdk.c_status_fail(FAIL), lambda: c_sdk.abnormal_check(FAIL)):
            self.assertRaises(UnicodeDecodeError, call)
        self.assertEqual([], self.log.records)

    def test_calls_do_not_leak(self):
        # The logged messages are part of what the calls give.
        self.assertNoGrowth(lambda: (c_sdk.c_status_ok(0), c_sdk.c_status_fail(FAIL, "n"),
                                     c_sdk.abnormal_check(FAIL), take_records(self.log)))


def take_records(recorder):
    records, recorder.records = recorder.records, []
    return records
