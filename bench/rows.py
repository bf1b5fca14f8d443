"""The benchmark's rows: each path of the c_sdk module, bound to the module,
to the floor (floormod, a minimal C extension over the same library) and to
a ctypes binding (ctypes_binding; for the record rows, its plain Python
class). run.py times them, and counts their instructions in child processes
that import only this file (count_row) so that they start quickly.
"""
import gc
import itertools
import os
import sys
import time

from daveve.csdk import c_sdk
import devadedav_sim

import ctypes_binding
import floormod

LIB_PATH = devadedav_sim.LIB_PATH
UNROLL = 10
PAYLOAD = '{"symbol":"SHSE.600000","price":10.52,"cum_volume":123400}'
IMPLS = ("module", "floor", "ctypes")

# Timed table settings; run.py lowers them for --quick.
ROUNDS = 9          # interleaved repeats of each call row
EVENT_ROUNDS = 5    # of each event row
TARGET_SECONDS = 0.02  # per timed window of the module
EVENTS = 200000

# Instruction table: loop lengths, in calls or events, of the two children of
# a row; copies of large answers get shorter loops.
CALL_COUNTS = (1000, 5000)
EVENT_COUNTS = (1000, 5000)

# The control surface of the library c_sdk loaded, called straight through ctypes.
sim = devadedav_sim.lib
ctypes_binding.load(LIB_PATH)


# --- Targets -------------------------------------------------------------------

# The commit whose module the no-regression targets were measured on, and
# the instruction ratios of the rows as this table measures them there (the
# module built from that commit, run by this very script): rows marked "no
# regression" must stay at or below them.
BASELINE_COMMIT = "e421af1"
BASELINE = {
    "init": 1.35,
    "strerror": 1.02,
    "set_token": 2.59,
    "subscribe": 1.48,
    "current_0": 1.85,
    "current_1k": 1.51,
    "current_1m": 1.00,
    "current_16m": 1.00,
    "status_fail": 2.37,
    "rec_new": 2.22,
    "rec_get": 0.84,
    "rec_set": 0.92,
    "rec_item_get": 0.83,
    "rec_item_set": 0.78,
    "ev_thread1": 0.94,
    "ev_thread2": 0.94,
    "ev_poll": 0.92,
}

# What the shutdown gate may add to an event row: 3% of its baseline ratio.
GATE_ALLOWANCE = 1.03


class Target(object):
    """What a row's instruction ratio is judged by: `ratio` is "floor"
    (module / floor), "class" (module / the plain Python class) or "poll"
    (this row / the module's zqi_poll row); the ratio passes at or below
    `limit`, compared at the two decimals printed. `ctypes_factor`, when
    set, also asks ctypes / module to reach it."""

    def __init__(self, ratio, limit=None, ctypes_factor=None):
        self.ratio = ratio
        self.limit = limit
        self.ctypes_factor = ctypes_factor

    def text(self):
        parts = []
        if self.limit is not None:
            parts.append("<=%.2f" % self.limit)
        if self.ctypes_factor is not None:
            parts.append("c>=%.1fx" % self.ctypes_factor)
        return " ".join(parts)


def no_regression(key, ctypes_factor=None):
    return Target("floor", BASELINE[key], ctypes_factor)


def gated(key, ctypes_factor=None):
    """An event row: no regression beyond the gate's allowance."""
    return Target("floor", round(BASELINE[key] * GATE_ALLOWANCE, 2), ctypes_factor)


# --- Rows ----------------------------------------------------------------------

def compile_loop(stmt, names):
    """run(n, <names>) executes `stmt` n * UNROLL times with the names local."""
    params = ", ".join(("n",) + tuple(names))
    src = "def run(%s):\n    for _ in xrange(n):\n%s" % (params, ("        %s\n" % stmt) * UNROLL)
    namespace = {}
    exec src in namespace
    return namespace["run"]


# Process CPU time, not wall time: on a shared machine a window in which the
# process was not scheduled would otherwise count as cost. Event rows count
# the CPU time of the delivering threads (the caller waits, idle, meanwhile).
clock = time.clock


def timed(fn, *args):
    t0 = clock()
    fn(*args)
    return clock() - t0


class CallCase(object):
    """One call row: `stmt` over locals `names`, bound per implementation."""

    def __init__(self, key, label, stmt, names, bindings, target, setup=None,
                 counts=CALL_COUNTS):
        self.key = key
        self.label = label
        self.stmt = stmt
        self.names = names
        self._loops = None
        self.bindings = bindings  # impl -> tuple of values for `names`
        self.target = target
        self.setup = setup
        self.counts = counts

    # Compiled at first use: a counting child needs one row's loop only.
    @property
    def loop(self):
        return self.loops()[0]

    @property
    def empty(self):
        return self.loops()[1]

    def loops(self):
        if self._loops is None:
            self._loops = (compile_loop(self.stmt, self.names), compile_loop("pass", self.names))
        return self._loops

    # Timed view.
    def cost_ns(self, impl, n):
        values = self.bindings[impl]
        total = timed(self.loop, n, *values)
        empty = timed(self.empty, n, *values)
        return max(total - empty, 0.0) * 1e9 / (n * UNROLL)

    def measure(self):
        if self.setup:
            self.setup()
        for impl in IMPLS:  # warm-up, and proof that every binding works
            self.loop(1, *self.bindings[impl])
        n = 1
        while timed(self.loop, n, *self.bindings["module"]) < TARGET_SECONDS and n < 1 << 22:
            n *= 2
        samples = dict((impl, []) for impl in IMPLS)
        for _ in range(ROUNDS):
            for impl in IMPLS:
                samples[impl].append(self.cost_ns(impl, n))
        return samples

    # Counted view: a child process under callgrind runs this.
    def run_counted(self, impl):
        if self.setup:
            self.setup()
        values = self.bindings[impl]
        for n in (UNROLL,) + tuple(self.counts):  # a warm-up, then the two lengths
            floormod.counted(lambda: self.loop(n // UNROLL, *values))


def make_counter():
    """A plain two-parameter function that only counts. itertools.count's
    next() is one C call, so the count stays exact while two threads
    deliver; it is reached as a global, as a user's handler would reach its
    own state."""
    count = itertools.count()
    namespace = {"_next": count.next}
    exec "def counter(msg_type, payload):\n    _next()\n" in namespace
    return namespace["counter"], count


REGISTER = {"module": lambda: c_sdk.py_zqi_set_data_callback,
            "floor": lambda: floormod.set_callback,
            "ctypes": lambda: ctypes_binding.py_zqi_set_data_callback}
DELIVER = {"poll": {"module": lambda: c_sdk.zqi_poll, "floor": lambda: floormod.zqi_poll,
                    "ctypes": lambda: ctypes_binding.zqi_poll},
           "run": {"module": lambda: c_sdk.py_zqi_run, "floor": lambda: floormod.zqi_run,
                   "ctypes": lambda: ctypes_binding.py_zqi_run}}


class EventCase(object):
    """One event row: events delivered to a callable that only counts, from
    `threads` new native threads, or queued for the caller's thread and
    delivered inside zqi_poll or zqi_run (`deliver` "poll" or "run")."""

    def __init__(self, key, label, target, threads=0, deliver=None):
        self.key = key
        self.label = label
        self.target = target
        self.threads = threads
        self.deliver = deliver
        self.counts = EVENT_COUNTS

    def deliver_events(self, impl, events, call):
        """Delivers `events` events, through call(fn) for the call that
        delivers them; returns (delivered, CPU seconds)."""
        if self.threads:
            t0 = clock()
            delivered = call(lambda: sim.sim_emit_threads(
                self.threads, events // self.threads, "tick", PAYLOAD, len(PAYLOAD)))
            return delivered, clock() - t0
        for _ in xrange(events):
            sim.sim_queue("tick", PAYLOAD, len(PAYLOAD))
        fn = DELIVER[self.deliver][impl]()
        t0 = clock()
        result = call(fn)
        elapsed = clock() - t0
        if self.deliver == "run":  # zqi_run answers a status, not a count
            return (events if result == 0 else -1), elapsed
        return result, elapsed

    def run_once(self, impl, events, call=apply):
        counter, count = make_counter()
        REGISTER[impl]()(counter)
        delivered, elapsed = self.deliver_events(impl, events, call)
        counted = next(count)
        if delivered != events or counted != events:
            raise RuntimeError("%s %s: %d delivered, %d counted of %d" %
                               (self.label, impl, delivered, counted, events))
        return elapsed

    def measure(self):
        sim.sim_reset()  # no subscription: zqi_run returns once the queue is empty
        samples = dict((impl, []) for impl in IMPLS)
        for _ in range(EVENT_ROUNDS):
            for impl in IMPLS:
                samples[impl].append(self.run_once(impl, EVENTS) * 1e9 / EVENTS)
        return samples

    def run_counted(self, impl):
        sim.sim_reset()
        for n in (10,) + tuple(self.counts):  # a warm-up, then the two lengths
            self.run_once(impl, n, floormod.counted)


def scripted_answer(size):
    def setup():
        data = ("0123456789abcdef" * (size // 16 + 1))[:size]
        sim.sim_reset()
        sim.sim_set_status("zqi_current_pb", 0)
        sim.sim_set_answer("zqi_current_pb", data, len(data))
    return setup


def records_work():
    try:
        record = c_sdk.TickLikeDict2({"price": 1.5})
        record.price = 2.5
        record["price"] = 3.5
        return record["price"] == 3.5 and record.data == {"price": 3.5}
    except Exception:
        return False


def call_cases():
    sym, freq = "SHSE.600000", "tick"
    cases = [
        CallCase("init", "zqi_init()", "fn()", ("fn",),
                 {"module": (c_sdk.zqi_init,), "floor": (floormod.zqi_init,),
                  "ctypes": (ctypes_binding.zqi_init,)}, no_regression("init", 3.0)),
        CallCase("strerror", "py_zqi_strerror(1)", "fn(a)", ("fn", "a"),
                 {"module": (c_sdk.py_zqi_strerror, 1), "floor": (floormod.strerror, 1),
                  "ctypes": (ctypes_binding.py_zqi_strerror, 1)}, no_regression("strerror", 3.0)),
        CallCase("set_token", "py_zqi_set_token('tok')", "fn(a)", ("fn", "a"),
                 {"module": (c_sdk.py_zqi_set_token, "tok"), "floor": (floormod.set_token, "tok"),
                  "ctypes": (ctypes_binding.py_zqi_set_token, "tok")},
                 no_regression("set_token", 3.0)),
        CallCase("subscribe", "py_zqi_subscribe(...)", "fn(a, b, c)", ("fn", "a", "b", "c"),
                 {"module": (c_sdk.py_zqi_subscribe, sym, freq, False),
                  "floor": (floormod.subscribe, sym, freq, False),
                  "ctypes": (ctypes_binding.py_zqi_subscribe, sym, freq, False)},
                 no_regression("subscribe", 3.0), setup=sim.sim_reset),
    ]
    for key, label, size, target, counts in (
            ("current_0", "0 B", 0, no_regression("current_0", 3.0), CALL_COUNTS),
            ("current_1k", "1 KiB", 1 << 10, no_regression("current_1k", 3.0), CALL_COUNTS),
            ("current_1m", "1 MiB", 1 << 20, Target("floor", 1.05), (20, 80)),
            ("current_16m", "16 MiB", 16 << 20, Target("floor", 1.05), (4, 16))):
        cases.append(CallCase(
            key, "py_zqi_current, %s" % label, "fn(a, b)", ("fn", "a", "b"),
            {"module": (c_sdk.py_zqi_current, sym, ""), "floor": (floormod.current, sym, ""),
             "ctypes": (ctypes_binding.py_zqi_current, sym, "")},
            target, setup=scripted_answer(size), counts=counts))
    cases.append(CallCase("status_fail", "c_status_fail(success)", "fn(a)", ("fn", "a"),
                          {"module": (c_sdk.c_status_fail, 0),
                           "floor": (floormod.status_fail, 0),
                           "ctypes": (ctypes_binding.c_status_fail, 0)},
                          Target("floor"), setup=sim.sim_reset))
    return cases


def record_cases():
    """The record rows; the ctypes column is the plain Python class."""
    if not records_work():
        return []
    data = {"price": 10.5}
    classes = {"module": c_sdk.TickLikeDict2, "floor": floormod.Record,
               "ctypes": ctypes_binding.TickLikeDict2}
    instances = dict((impl, (cls(dict(data)), 11.5)) for impl, cls in classes.items())
    made = dict((impl, (cls, data)) for impl, cls in classes.items())
    return [
        CallCase("rec_new", "record TickLikeDict2(d)", "cls(d)", ("cls", "d"), made,
                 Target("class", 1.6)),
        CallCase("rec_get", "record r.price", "r.price", ("r", "v"), instances,
                 Target("class", 0.72)),
        CallCase("rec_set", "record r.price = v", "r.price = v", ("r", "v"), instances,
                 Target("class", 0.60)),
        CallCase("rec_item_get", "record r['price']", "r['price']", ("r", "v"), instances,
                 Target("class", 0.80)),
        CallCase("rec_item_set", "record r['price'] = v", "r['price'] = v", ("r", "v"),
                 instances, Target("class", 0.80)),
    ]


def event_cases():
    return [EventCase("ev_thread1", "events, 1 native thread", gated("ev_thread1", 2.5),
                      threads=1),
            EventCase("ev_thread2", "events, 2 native threads", gated("ev_thread2"), threads=2),
            EventCase("ev_poll", "events by zqi_poll", gated("ev_poll", 2.5), deliver="poll"),
            EventCase("ev_run", "events inside py_zqi_run", Target("poll", 1.15),
                      deliver="run")]


def all_cases():
    return call_cases() + record_cases() + event_cases()


def count_row(key, impl):
    """The body of a counting child: row `key` of `impl` run for a warm-up,
    then for each of the row's two loop lengths, each run inside
    floormod.counted, which has callgrind dump its counts to a file of its
    own (parts 1, 2 and 3). The process then ends at once."""
    gc.disable()
    cases = [c for c in all_cases() if c.key == key]
    if not cases or impl not in IMPLS:
        sys.exit("no row %s for %s" % (key, impl))
    cases[0].run_counted(impl)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
