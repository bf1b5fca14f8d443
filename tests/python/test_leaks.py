"""Every public path of c_sdk, error paths included, run in long loops in a
fresh interpreter: resident memory, the reference counts of the argument
objects, of None, True, False and of the module's functions and types, and
the number of objects tracked by the garbage collector must not grow. Event
delivery on the caller's thread (sim_queue + zqi_poll) included.

The loops run in child interpreters (a crash fails the test instead of
killing the runner), split into a few groups that run side by side. Calls
per path: DAVEVE_LEAK_CALLS, 10**5 by default and 10**6 under `make leaks`,
times DAVEVE_TEST_SCALE. Leaks planted on purpose check that the default
count is enough to catch the smallest leak of each kind.
"""
import ctypes
import gc
import json
import os
import resource
import sys
import threading
import time
import unittest
from itertools import repeat

from daveve_testing import (HostileError, IntGivesStr, ModuleTestCase, NoGetMapping, NoopLogger,
                            RaisingInt, RaisingTruth, Sink, raising, returns_zero, run_python,
                            scale)

# How many calls catch a leak. After the warm-up a loop that leaks nothing
# leaves the figures where they were, give or take two pages of resident
# memory and two objects (seen over every path at 10**4 to 10**6 calls), so
# a leak of k units a call shows once calls * k passes the check's limit:
# - one reference to an argument, a singleton or a module object: the counts
#   are compared exactly, so 1 call;
# - one new object the gc tracks (any container): GC_SLACK + 1 calls;
# - one new object it does not track: the smallest, an int or a float, takes
#   24 bytes, so RSS_LIMIT / 24 = 11,000 calls;
# - ten bytes kept per event: RSS_LIMIT / 10 = 26,000 events.
# QUICK_CALLS is about four times the largest; the PLANTED leaks below show
# each kind caught at that count.
QUICK_CALLS = 10 ** 5
CALLS = int(os.environ.get("DAVEVE_LEAK_CALLS") or QUICK_CALLS)
EVENTS_PER_POLL = 1000
RSS_LIMIT = 256 << 10  # bytes of resident memory a path may add after warm-up
GC_SLACK = 10          # objects tracked by gc a path may add
GROUPS = 3             # child interpreters run side by side


class WarninglessLogger(object):
    def debug(self, message):
        pass


# --- The paths ---------------------------------------------------------------
#
# name: (setup, body, expected exception or None, events per loop iteration)
#
# `setup` runs once before the path (names it binds are visible to `body`);
# the module namespace, sys.stderr and the stand-in are restored after it.
# `body` is the loop body; an expected exception is caught inside the loop
# and must be raised by every iteration.

PATHS = [
    # Platform helpers and adapt_to_python3.
    ("is_windows", "", "c.is_windows()", None, 1),
    ("is_linux", "", "c.is_linux()", None, 1),
    ("is_windows(arg)", "", "c.is_windows(a_int)", TypeError, 1),
    ("is_linux(kw)", "", "c.is_linux(x=a_int)", TypeError, 1),
    ("platform missing", "del c.platform", "c.is_linux()", NameError, 1),
    ("adapt_to_python3", "", "c.adapt_to_python3(a_func)", None, 1),
    ("adapt_to_python3()", "", "c.adapt_to_python3()", TypeError, 1),
    ("adapt_to_python3(kw)", "", "c.adapt_to_python3(func=a_func)", TypeError, 1),
    ("wrapper", "w = c.adapt_to_python3(a_func)", "w(a_str, a_uni, k=a_str)", None, 1),
    ("wrapper, IS_PY2 false", "w = c.adapt_to_python3(a_func); c.IS_PY2 = False",
     "w(a_str, a_uni, a_int, k=a_str, j=a_list)", None, 1),
    ("wrapper, IS_PY2 false, non-ASCII", "w = c.adapt_to_python3(a_func); c.IS_PY2 = False",
     "w(a_str8)", UnicodeDecodeError, 1),
    ("wrapper, IS_PY2 missing", "w = c.adapt_to_python3(a_func); del c.IS_PY2",
     "w(a_str)", NameError, 1),
    ("wrapper, bad keywords", "w = c.adapt_to_python3(a_func)", "w(**a_intkeys)", TypeError, 1),
    ("wrapper, func raises", "w = c.adapt_to_python3(raising)", "w(a_str)", HostileError, 1),
    ("function attributes", "w = c.adapt_to_python3(a_func)",
     "w.__code__; w.__name__; w.__dict__; w.__get__(a_int, int); repr(w); w.__doc__ = a_str",
     None, 1),
    ("function attribute refused", "w = c.abnormal_check_decorator(returns_zero)",
     "w.__name__ = a_int", TypeError, 1),
    ("abnormal_check_decorator", "", "c.abnormal_check_decorator(returns_zero)", None, 1),
    ("abnormal_check_decorator()", "", "c.abnormal_check_decorator()", TypeError, 1),
    ("abnormal_check_decorator, wraps fails", "c.functools = a_int",
     "c.abnormal_check_decorator(returns_zero)", AttributeError, 1),
    ("decorator", "d = c.abnormal_check_decorator(returns_zero)", "d(a_str, k=a_str)", None, 1),
    ("decorator, failing status", "d = c.abnormal_check_decorator(a_func)", "d(a_fail)", None, 1),
    ("decorator, bad keywords", "d = c.abnormal_check_decorator(returns_zero)",
     "d(**a_intkeys)", TypeError, 1),
    ("decorator, func raises", "d = c.abnormal_check_decorator(raising)", "d()", HostileError, 1),
    ("decorator, abnormal_check missing",
     "d = c.abnormal_check_decorator(returns_zero); del c.abnormal_check", "d()", NameError, 1),

    # Status checks.
    ("c_status_ok", "", "c.c_status_ok(a_ok); c.c_status_ok(a_fail)", None, 1),
    ("c_status_ok()", "", "c.c_status_ok()", TypeError, 1),
    ("c_status_ok(kw)", "", "c.c_status_ok(status=a_ok)", TypeError, 1),
    ("c_status_ok, success missing", "del c.CSDK_OPERATE_SUCCESS", "c.c_status_ok(a_ok)",
     NameError, 1),
    ("c_status_fail, success", "", "c.c_status_fail(a_ok)", None, 1),
    ("c_status_fail, failing", "", "c.c_status_fail(a_fail)", None, 1),
    ("c_status_fail, named", "", "c.c_status_fail(a_fail, a_str)", None, 1),
    ("c_status_fail, keywords", "", "c.c_status_fail(cfunname=a_uni, status=a_fail)", None, 1),
    ("c_status_fail()", "", "c.c_status_fail()", TypeError, 1),
    ("c_status_fail(1, 2, 3)", "", "c.c_status_fail(a_fail, a_str, a_str)", TypeError, 1),
    ("c_status_fail, unexpected keyword", "", "c.c_status_fail(a_fail, bogus=a_str)",
     TypeError, 1),
    ("c_status_fail, multiple values", "", "c.c_status_fail(a_fail, status=a_fail)",
     TypeError, 1),
    ("c_status_fail, bad keywords", "", "c.c_status_fail(a_fail, **a_intkeys)", TypeError, 1),
    ("c_status_fail, text not UTF-8", "sim.set_error_text(a_badtext, '\\xff\\xfe')",
     "c.c_status_fail(a_badtext)", UnicodeDecodeError, 1),
    ("c_status_fail, name not ASCII", "", "c.c_status_fail(a_fail, a_str8)",
     UnicodeDecodeError, 1),
    ("c_status_fail, truth raises", "", "c.c_status_fail(a_fail, a_badtruth)", HostileError, 1),
    ("abnormal_check, success", "", "c.abnormal_check(a_ok)", None, 1),
    ("abnormal_check, failing", "", "c.abnormal_check(a_fail)", None, 1),
    ("abnormal_check()", "", "c.abnormal_check()", TypeError, 1),
    ("abnormal_check, text not UTF-8", "sim.set_error_text(a_badtext, '\\xff\\xfe')",
     "c.abnormal_check(a_badtext)", UnicodeDecodeError, 1),
    ("abnormal_check, logger without warning", "c.rovazozarizo = WarninglessLogger()",
     "c.abnormal_check(a_fail)", AttributeError, 1),
    ("abnormal_check, strerror refuses", "", "c.abnormal_check(a_str)", TypeError, 1),

    # Connection and lifecycle.
    ("py_zqi_set_token", "", "c.py_zqi_set_token(a_str)", None, 1),
    ("py_zqi_set_token, failing", "", "c.py_zqi_set_token(a_empty)", None, 1),
    ("py_zqi_set_token(bytearray)", "", "c.py_zqi_set_token(a_bytes)", None, 1),
    ("py_zqi_set_token(int)", "", "c.py_zqi_set_token(a_int)", TypeError, 1),
    ("py_zqi_set_token(unicode)", "", "c.py_zqi_set_token(a_uni8)", UnicodeEncodeError, 1),
    ("py_zqi_set_serv_addr", "", "c.py_zqi_set_serv_addr(a_str); c.py_zqi_set_serv_addr(a_uni)",
     None, 1),
    ("py_zqi_set_serv_addr(None)", "", "c.py_zqi_set_serv_addr(None)", TypeError, 1),
    ("py_zqi_get_serv_addr", "c.py_zqi_set_serv_addr(a_str)", "c.py_zqi_get_serv_addr(a_str)",
     None, 1),
    ("py_zqi_get_serv_addr, failing", "", "c.py_zqi_get_serv_addr(a_empty)", None, 1),
    ("py_zqi_get_serv_addr()", "", "c.py_zqi_get_serv_addr()", TypeError, 1),
    ("py_zqi_get_serv_addr, c_status_fail missing", "del c.c_status_fail",
     "c.py_zqi_get_serv_addr(a_str)", NameError, 1),
    ("py_zqi_run", "", "c.py_zqi_run()", None, 1),
    ("py_zqi_run(1)", "", "c.py_zqi_run(a_int)", TypeError, 1),
    ("py_zqi_start, py_zqi_stop", "sim.set_status('zqi_start', 0)",
     "c.py_zqi_start(); c.py_zqi_stop()", None, 1),
    ("py_zqi_start, failing", "sim.set_status('zqi_start', a_fail)", "c.py_zqi_start()", None, 1),
    ("py_zqi_stop(kw)", "", "c.py_zqi_stop(x=1)", TypeError, 1),
    ("py_zqi_set_version", "",
     "c.py_zqi_set_version(a_str, a_str); c.py_zqi_set_version(sdk_lang=a_str, sdk_version=a_uni)",
     None, 1),
    ("py_zqi_set_version(one)", "", "c.py_zqi_set_version(a_str)", TypeError, 1),
    ("py_zqi_set_version, multiple values", "", "c.py_zqi_set_version(a_str, sdk_version=a_str)",
     TypeError, 1),
    ("py_zqi_set_timer", "", "c.py_zqi_set_timer(a_int); c.py_zqi_set_timer(a_float)", None, 1),
    ("py_zqi_set_timer(long)", "", "c.py_zqi_set_timer(a_long)", None, 1),
    ("py_zqi_set_timer, too large", "", "c.py_zqi_set_timer(a_big)", OverflowError, 1),
    ("py_zqi_set_timer, beyond 64 bits", "", "c.py_zqi_set_timer(a_huge)", OverflowError, 1),
    ("py_zqi_set_timer(str)", "", "c.py_zqi_set_timer(a_str)", TypeError, 1),
    ("py_zqi_set_timer, __int__ raises", "", "c.py_zqi_set_timer(a_badint)", HostileError, 1),
    ("py_zqi_set_timer, __int__ gives str", "", "c.py_zqi_set_timer(a_intstr)", TypeError, 1),
    ("py_zqi_get_c_version", "", "c.py_zqi_get_c_version()", None, 1),
    ("py_zqi_get_c_version(1)", "", "c.py_zqi_get_c_version(a_int)", TypeError, 1),

    # Subscriptions and snapshots.
    ("py_zqi_subscribe", "", "c.py_zqi_subscribe(a_symbol, a_tick, True)", None, 1),
    ("py_zqi_subscribe(keywords)", "",
     "c.py_zqi_subscribe(unsubscribe_previous=a_list, frequency=a_tick, symbols=a_symbol)",
     None, 1),
    ("py_zqi_subscribe, failing", "", "c.py_zqi_subscribe(a_str, a_tick, False)", None, 1),
    ("py_zqi_subscribe, truth raises", "", "c.py_zqi_subscribe(a_symbol, a_tick, a_badtruth)",
     HostileError, 1),
    ("py_zqi_subscribe(two)", "", "c.py_zqi_subscribe(a_symbol, a_tick)", TypeError, 1),
    ("py_zqi_subscribe(list)", "", "c.py_zqi_subscribe(a_list, a_tick, True)", TypeError, 1),
    ("py_zqi_unsubscribe", "", "c.py_zqi_unsubscribe(a_symbol, a_tick)", None, 1),
    ("py_zqi_unsubscribe, failing", "", "c.py_zqi_unsubscribe(a_str, a_str)", None, 1),
    ("py_zqi_unsubscribe, unexpected keyword", "",
     "c.py_zqi_unsubscribe(a_symbol, a_tick, bogus=1)", TypeError, 1),
    ("py_zqi_current, 0 B", "sim.set_status('zqi_current_pb', 0)",
     "c.py_zqi_current(a_symbol, a_empty)", None, 1),
    ("py_zqi_current, 1 KiB", "sim.set_answer('zqi_current_pb', a_kib)",
     "c.py_zqi_current(symbols=a_symbol, fields=a_str)", None, 1),
    ("py_zqi_current, failing", "sim.set_status('zqi_current_pb', a_fail)",
     "c.py_zqi_current(a_symbol, a_empty)", None, 1),
    ("py_zqi_current, negative length",
     "sim.set_status('zqi_current_pb', 0); sim.set_answer('zqi_current_pb', a_str, -1)",
     "c.py_zqi_current(a_symbol, a_empty)", SystemError, 1),
    ("py_zqi_current(one)", "", "c.py_zqi_current(a_symbol)", TypeError, 1),
    ("py_zqi_current(None)", "", "c.py_zqi_current(a_symbol, None)", TypeError, 1),
    ("py_zqi_current, abnormal_check raises",
     "sim.set_status('zqi_current_pb', a_fail); c.rovazozarizo = WarninglessLogger()",
     "c.py_zqi_current(a_symbol, a_empty)", AttributeError, 1),

    # Error texts and the native callables.
    ("py_zqi_strerror", "", "c.py_zqi_strerror(a_fail); c.py_zqi_strerror(a_float)", None, 1),
    ("py_zqi_strerror(str)", "", "c.py_zqi_strerror(a_str)", TypeError, 1),
    ("py_zqi_strerror(kw)", "", "c.py_zqi_strerror(errorno=a_fail)", TypeError, 1),
    ("zqi_init, zqi_poll", "", "c.zqi_init(); c.zqi_poll()", None, 1),
    ("zqi_init(1)", "", "c.zqi_init(a_int)", TypeError, 1),
    ("zqi_poll(kw)", "", "c.zqi_poll(x=a_int)", TypeError, 1),
    ("zqi_strerror", "", "c.zqi_strerror(a_fail)", None, 1),
    ("zqi_strerror()", "", "c.zqi_strerror()", TypeError, 1),
    ("zqi_strerror, too large", "", "c.zqi_strerror(a_big)", OverflowError, 1),
    ("zqi_strerror(None)", "", "c.zqi_strerror(None)", TypeError, 1),

    # Records.
    ("record made", "", "c.TickLikeDict2(a_dict); c.BarLikeDict2(data=a_dict)", None, 1),
    ("record made()", "", "c.QuoteItemLikeDict2()", TypeError, 1),
    ("record made, unexpected keyword", "", "c.TickLikeDict2(mapping=a_dict)", TypeError, 1),
    ("record field read", "r = c.TickLikeDict2(a_dict)", "r.price; r.quotes; r.symbol", None, 1),
    ("record fallback read", "r = c.BarLikeDict2(a_dict)", "r.price; r.no_such_field", None, 1),
    ("record field write", "r = c.TickLikeDict2(a_dict)",
     "r.price = a_float; r.symbol = a_str", None, 1),
    ("record other write", "r = c.QuoteItemLikeDict2(a_dict)",
     "r.bid_p = a_float; r.foo = a_str", None, 1),
    ("record data swap", "r = c.TickLikeDict2(a_dict)",
     "r.data = a_dict2; r.data = a_dict; r.data", None, 1),
    ("record data swap (unicode name)", "r = c.TickLikeDict2(a_dict)",
     "setattr(r, u'data', a_dict2)", None, 1),
    ("record items", "r = c.TickLikeDict2(a_dict)",
     "r['data'] = a_str; r['price']; r[a_int] = a_float; r[a_int]", None, 1),
    ("record str, repr", "r = c.TickLikeDict2(a_dict)", "str(r); repr(r)", None, 1),
    ("record setter, getter called", "r = c.TickLikeDict2(a_dict); T = c.TickLikeDict2",
     "T.price.fset(r, a_float); T.price.fget(r); object.__setattr__(r, 'price', a_str)",
     None, 1),
    ("record mapping without get", "r = c.TickLikeDict2(a_noget)", "r.price", AttributeError, 1),
    ("record item without get", "r = c.TickLikeDict2(a_noget)", "r[a_str]", AttributeError, 1),
    ("record unhashable key", "r = c.TickLikeDict2(a_dict)", "r[a_list]", TypeError, 1),
    ("record unhashable key written", "r = c.TickLikeDict2(a_dict)", "r[a_list] = a_int",
     TypeError, 1),
    ("record del field", "r = c.TickLikeDict2(a_dict)", "del r.price", AttributeError, 1),
    ("record read-only field", "r = c.QuoteItemLikeDict2(a_dict)",
     "object.__setattr__(r, 'bid_p', a_int)", AttributeError, 1),
    ("record iteration", "r = c.TickLikeDict2(a_dict)", "iter(r)", TypeError, 1),
    # Without the iteration guard `in` would never end: checked first.
    ("record membership", "r = c.BarLikeDict2(a_dict); iter_guard(r)", "a_str in r", TypeError, 1),
    ("record slot never set", "r = c.TickLikeDict2.__new__(c.TickLikeDict2)", "r.price",
     AttributeError, 1),
    ("record slot never set, data", "r = c.BarLikeDict2.__new__(c.BarLikeDict2)", "r.data",
     AttributeError, 1),
    ("record class unbound", "r = c.TickLikeDict2(a_dict); del c.TickLikeDict2",
     "r.data = a_dict2", NameError, 1),
    ("record getter called wrongly", "g = c.TickLikeDict2.price.fget", "g()", TypeError, 1),
    ("record setter called wrongly", "s = c.BarLikeDict2.close.fset; r = c.BarLikeDict2(a_dict)",
     "s(r, a_int, value=a_int)", TypeError, 1),
    ("record method called wrongly", "m = c.TickLikeDict2.__setattr__; r = c.TickLikeDict2(a_dict)",
     "m(r, a_str)", TypeError, 1),
    ("record str called wrongly", "m = c.TickLikeDict2.__str__", "m()", TypeError, 1),

    # Event delivery on the caller's thread.
    ("events", "c.py_zqi_set_data_callback(a_counter)",
     "for _ in r_batch: queue(a_tick, a_kib, 1024)\npoll()", None, EVENTS_PER_POLL),
    ("events, empty payload", "c.py_zqi_set_data_callback(a_counter)",
     "for _ in r_batch: queue(a_tick, a_empty, 0)\npoll()", None, EVENTS_PER_POLL),
    ("events, IS_PY2 false", "c.py_zqi_set_data_callback(a_counter); c.IS_PY2 = False",
     "for _ in r_batch: queue(a_tick, a_str, 3)\npoll()", None, EVENTS_PER_POLL),
    ("events, callback raises", "c.py_zqi_set_data_callback(raising); sys.stderr = Sink()",
     "for _ in r_batch: queue(a_tick, a_str, 3)\npoll()", None, EVENTS_PER_POLL),
    ("events, f missing",
     "c.py_zqi_set_data_callback(a_counter); del c.f; sys.stderr = Sink()",
     "for _ in r_batch: queue(a_tick, a_str, 3)\npoll()", None, EVENTS_PER_POLL),
    ("events, negative length", "c.py_zqi_set_data_callback(a_counter); sys.stderr = Sink()",
     "for _ in r_batch: queue(a_tick, a_str, -1)\npoll()", None, EVENTS_PER_POLL),
    ("events through py_zqi_run", "c.py_zqi_set_data_callback(a_counter)",
     "for _ in r_batch: queue(a_tick, a_str, 3)\nc.py_zqi_run()", None, EVENTS_PER_POLL),
    ("py_zqi_set_data_callback", "", "c.py_zqi_set_data_callback(a_counter)", None, 1),
    ("py_zqi_set_data_callback()", "", "c.py_zqi_set_data_callback()", TypeError, 1),
]


# Event paths whose callable is the counter and must see every event.
DELIVERING = ("events", "events, empty payload", "events, IS_PY2 false",
              "events through py_zqi_run")

# Event paths that print a full report per event (the slow part) run at most
# REPORTING_EVENTS events: as many as QUICK_CALLS, enough to catch ten bytes
# kept per event.
REPORTING = ("events, callback raises", "events, f missing", "events, negative length")
REPORTING_EVENTS = 10 ** 5


# --- Leaks planted on purpose --------------------------------------------------
#
# The smallest leak of each kind, as (name, setup, body, expected exception,
# events per loop iteration, the check that must report it). incref() takes
# one reference more to its argument, as a missing Py_DECREF would.

PLANTED = [
    ("planted: a reference to an argument", "", "incref(a_str)", None, 1, "refs"),
    ("planted: a reference to None", "", "incref(None)", None, 1, "refs"),
    ("planted: a new list", "", "incref([])", None, 1, "objects"),
    ("planted: a new int", "", "incref(a_int + 1)", None, 1, "rss"),
    ("planted: ten bytes kept per event", "c.py_zqi_set_data_callback(a_keeper)",
     "for _ in r_batch: queue(a_tick, a_str, 3)\npoll()", None, EVENTS_PER_POLL, "rss"),
]


# --- The child side ------------------------------------------------------------

class Counter(object):
    def __init__(self):
        self.n = 0

    def __call__(self, msg_type, payload):
        self.n += 1


class Keeper(object):
    """A receiver that keeps ten bytes of every event (not an object the gc
    tracks: only resident memory shows it)."""

    def __init__(self):
        self.kept = bytearray()

    def __call__(self, msg_type, payload):
        self.kept += "0123456789"


_libc = ctypes.CDLL(None)


def _rss():
    """Resident memory. Free heap memory goes back to the system first: a leak
    would otherwise fill pages freed by earlier work (the list that counts the
    gc's objects, for one) without showing."""
    _libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def _instrumented():
    """True under ASan or valgrind, where resident memory tells nothing."""
    with open("/proc/self/maps") as f:
        maps = f.read()
    return "libasan" in maps or "vgpreload" in maps


def _arguments():
    """The argument objects, fresh (not shared with the interpreter's caches)."""
    return {
        "a_ok": int("0"), "a_fail": int("70001"), "a_badtext": int("70002"),
        "a_int": int("12345"), "a_long": long("77"), "a_float": float("3.7"),
        "a_big": int(str(2 ** 31)), "a_huge": long(str(2 ** 70)),
        "a_str": "".join(["to", "ken"]), "a_empty": "".join([]) + "",
        "a_str8": "".join(["t\xe9", "x"]), "a_uni": u"".join([u"ser", u"vice"]),
        "a_uni8": u"".join([u"t\xe9", u"\u4e2d"]), "a_bytes": bytearray("token"),
        "a_symbol": "".join(["SHSE.", "600000"]), "a_tick": "".join(["ti", "ck"]),
        "a_kib": "".join(["\x00x"] * 512), "a_list": [1, 2], "a_intkeys": {1: 2},
        "a_dict": {"price": 1.5, "symbol": "SHSE.600000", "quotes": [{}]},
        "a_dict2": {}, "a_noget": NoGetMapping(), "a_badint": RaisingInt(),
        "a_intstr": IntGivesStr(), "a_badtruth": RaisingTruth(),
        "a_func": lambda *a, **k: 70001, "a_counter": Counter(), "a_keeper": Keeper(),
    }


def _shared():
    """Objects every path may reference but none may keep: the singletons and
    the module's own functions and types."""
    from daveve.csdk import c_sdk
    shared = {"None": None, "True": True, "False": False}
    for name, value in vars(c_sdk).items():
        if callable(value):
            shared["c_sdk." + name] = value
    return shared


def _refcounts(objects):
    return dict((k, sys.getrefcount(v)) for k, v in objects.items())


def _compile_loop(body, expected):
    lines = body.split("\n")
    if expected is None:
        inner = "".join("        %s\n" % line for line in lines)
    else:
        inner = ("        try:\n" + "".join("            %s\n" % line for line in lines) +
                 "        except _expected:\n            pass\n"
                 "        else:\n            raise AssertionError('no exception')\n")
    return "def _loop(_n):\n    for _ in _repeat(None, _n):\n" + inner


_incref = ctypes.pythonapi.Py_IncRef
_incref.argtypes = [ctypes.py_object]
_incref.restype = None


class PathRun(ModuleTestCase):
    """One path between the base class's setUp and tearDown (the stand-in
    reset, the module namespace restored, no feed thread left behind), with
    sys.stderr restored too. Made by run_group; not a test of its own."""

    def __init__(self):
        ModuleTestCase.__init__(self, "measure")

    def setUp(self):
        ModuleTestCase.setUp(self)
        self.saved_stderr = sys.stderr

    def tearDown(self):
        sys.stderr = self.saved_stderr
        ModuleTestCase.tearDown(self)

    def measure(self, name, calls, instrumented):
        from daveve.csdk import c_sdk as c
        from daveve_testing import sim
        _, setup, body, expected, per = TABLE[name][:5]
        args = _arguments()
        c.rovazozarizo = NoopLogger()
        ns = dict(args)
        ns.update(c=c, sim=sim, sys=sys, _repeat=repeat, _expected=expected or (),
                  queue=sim.lib.sim_queue, poll=c.zqi_poll, r_batch=range(per),
                  NoopLogger=NoopLogger, WarninglessLogger=WarninglessLogger, Sink=Sink,
                  raising=raising, returns_zero=returns_zero, iter_guard=iter_guard,
                  incref=_incref)
        n = max(1, (min(calls, REPORTING_EVENTS) if name in REPORTING else calls) // per)
        warm = max(10, n // 20)
        try:
            exec setup in ns
            exec _compile_loop(body, expected) in ns
            loop = ns["_loop"]
            loop(warm)  # caches, free lists, the stand-in's buffers
        except Exception as e:
            return {"name": name, "error": "%s: %s" % (type(e).__name__, e)}
        shared = _shared()
        gc.collect()
        refs0 = _refcounts(args)
        shared0 = _refcounts(shared)
        objects0 = len(gc.get_objects())
        rss0 = _rss()
        started = time.time()
        loop(n)
        elapsed = time.time() - started
        gc.collect()
        rss1 = _rss()
        objects1 = len(gc.get_objects())
        shared1 = _refcounts(shared)
        refs1 = _refcounts(args)
        refs = dict((k, refs1[k] - refs0[k]) for k in refs0 if refs1[k] != refs0[k])
        refs.update((k, shared1[k] - shared0[k]) for k in shared0 if shared1[k] != shared0[k])
        return {
            "name": name, "calls": n * per, "seconds": round(elapsed, 2),
            "events": (warm + n) * per if per > 1 else 0,
            "rss": None if instrumented else rss1 - rss0, "objects": objects1 - objects0,
            "refs": refs, "delivered": args["a_counter"].n}


TABLE = dict((p[0], p) for p in PATHS + PLANTED)


def run_group(names, calls):
    """Runs the named paths; prints one JSON line per path."""
    warnings_off()
    instrumented = _instrumented()
    for name in names:
        run = PathRun()
        run.setUp()
        try:
            result = run.measure(name, calls, instrumented)
        finally:
            run.tearDown()
        print(json.dumps(result))
        sys.stdout.flush()


def iter_guard(record):
    try:
        iter(record)
    except TypeError:
        return
    raise AssertionError("%s iterates" % type(record).__name__)


def warnings_off():
    import warnings
    warnings.simplefilter("ignore")


def problems(r):
    """What the checks find in one path's figures, as (check, text) pairs."""
    if "error" in r:
        return [("error", "%s: %s" % (r["name"], r["error"]))]
    found = []
    if r["rss"] is not None and r["rss"] >= RSS_LIMIT:
        found.append(("rss", "%s: resident memory grew by %d KiB" % (r["name"], r["rss"] >> 10)))
    if r["objects"] > GC_SLACK:
        found.append(("objects", "%s: %d more objects tracked by gc" % (r["name"], r["objects"])))
    if r["refs"]:
        found.append(("refs", "%s: reference counts changed %r" % (r["name"], r["refs"])))
    if r["name"] in DELIVERING and r["delivered"] != r["events"]:
        found.append(("delivered", "%s: %d of %d events delivered"
                      % (r["name"], r["delivered"], r["events"])))
    return found


# --- The test ------------------------------------------------------------------

class LeakTest(unittest.TestCase):

    def _run_groups(self, groups, calls):
        results = [None] * len(groups)

        def child(i):
            code = "import test_leaks; test_leaks.run_group(%r, %d)" % (groups[i], calls)
            # Within ctest's ten minutes; a loaded machine needs several.
            results[i] = run_python(code, timeout=540)

        threads = [threading.Thread(target=child, args=(i,)) for i in range(len(groups))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lines = []
        for i, (rc, out, err) in enumerate(results):
            self.assertEqual(0, rc, "group %d ended with %d:\n%s\n%s" % (i, rc, out, err))
            lines.extend(json.loads(line) for line in out.splitlines() if line.startswith("{"))
        self.assertEqual(sorted(sum(groups, [])), sorted(r["name"] for r in lines))
        return lines

    def test_no_path_leaks(self):
        names = [p[0] for p in PATHS]
        results = self._run_groups([names[i::GROUPS] for i in range(GROUPS)], scale(CALLS))
        found = [text for r in results for _, text in problems(r)]
        results = [r for r in results if "error" not in r]
        summary = "\n".join("%-45s %8d calls %7.2fs rss %+6s KiB gc %+d" % (
            r["name"], r["calls"], r["seconds"],
            "-" if r["rss"] is None else r["rss"] >> 10, r["objects"]) for r in results)
        sys.stderr.write("\n" + summary + "\n")
        self.assertEqual([], found, "\n".join(found))

    def test_planted_leaks_are_caught_at_the_quick_count(self):
        if _instrumented():
            self.skipTest("resident memory is not measured under ASan or valgrind")
        results = self._run_groups([[p[0] for p in PLANTED]], QUICK_CALLS)
        missed = []
        for r in results:
            check = TABLE[r["name"]][5]
            found = problems(r)
            if check not in [kind for kind, _ in found]:
                missed.append("%s: not reported by the %s check in %d calls (%r)"
                              % (r["name"], check, r["calls"], found or r))
        self.assertEqual([], missed, "\n".join(missed))


if __name__ == "__main__":
    unittest.main()
