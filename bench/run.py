"""Benchmark of the c_sdk module against two baselines measured in the same
run: the floor (floormod, a minimal C extension over the same library) and a
pure-Python ctypes binding. The machine is shared and noisy, so every figure
is the median of interleaved repeats and every verdict is a ratio of figures
measured side by side.

Run by `make bench` (BENCH_ARGS=--quick for a shorter run), or:
PYTHONPATH=<build>/python:<build>/bench python2.7 bench/run.py [--quick]
"""
import ctypes
import gc
import itertools
import os
import sys
import time

from daveve.csdk import c_sdk

import ctypes_binding
import floormod

LIB_PATH = os.path.join(os.path.dirname(os.path.abspath(c_sdk.__file__)), "devadedav.so")
QUICK = "--quick" in sys.argv[1:]
ROUNDS = 5 if QUICK else 9          # interleaved repeats of each call row
EVENT_ROUNDS = 3 if QUICK else 5    # of each event row
TARGET_SECONDS = 0.01 if QUICK else 0.02  # per timed window of the module
UNROLL = 10
EVENTS = 200000
PAYLOAD = '{"symbol":"SHSE.600000","price":10.52,"cum_volume":123400}'
IMPLS = ("module", "floor", "ctypes")

sim = ctypes.CDLL(LIB_PATH)
for _name, _res, _args in (
        ("sim_reset", None, []),
        ("sim_set_status", ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
        ("sim_set_answer", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
        ("sim_queue", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
        ("sim_emit_threads", ctypes.c_int, [ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                            ctypes.c_char_p, ctypes.c_int]),
        ("sim_wait_idle", ctypes.c_int, [ctypes.c_int])):
    getattr(sim, _name).restype = _res
    getattr(sim, _name).argtypes = _args
ctypes_binding.load(LIB_PATH)


def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else 0.5 * (s[n // 2 - 1] + s[n // 2])


def spread(values):
    """Median absolute deviation, as a fraction of the median."""
    m = median(values)
    return median([abs(v - m) for v in values]) / m if m else 0.0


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

    def __init__(self, label, stmt, names, bindings, setup=None, target=None,
                 ctypes_factor=3.0):
        self.label = label
        self.loop = compile_loop(stmt, names)
        self.empty = compile_loop("pass", names)
        self.bindings = bindings  # impl -> tuple of values for `names`
        self.setup = setup
        self.target = target
        self.ctypes_factor = ctypes_factor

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


def make_counter():
    """A plain two-parameter function that only counts. itertools.count's
    next() is one C call, so the count stays exact while two threads
    deliver; it is reached as a global, as a user's handler would reach its
    own state."""
    count = itertools.count()
    namespace = {"_next": count.next}
    exec "def counter(msg_type, payload):\n    _next()\n" in namespace
    return namespace["counter"], count


class EventCase(object):
    """One event row: EVENTS events delivered to a callable that only counts."""

    def __init__(self, label, threads, target, ctypes_factor=2.5):
        self.label = label
        self.threads = threads  # 0: the caller's thread, through sim_queue + zqi_poll
        self.target = target
        self.ctypes_factor = ctypes_factor

    def run_once(self, impl):
        counter, count = make_counter()

        register = {"module": c_sdk.py_zqi_set_data_callback,
                    "floor": floormod.set_callback,
                    "ctypes": ctypes_binding.py_zqi_set_data_callback}[impl]
        register(counter)
        if self.threads:
            t0 = clock()
            delivered = sim.sim_emit_threads(self.threads, EVENTS // self.threads, "tick",
                                             PAYLOAD, len(PAYLOAD))
            elapsed = clock() - t0
        else:
            for _ in xrange(EVENTS):
                sim.sim_queue("tick", PAYLOAD, len(PAYLOAD))
            poll = {"module": c_sdk.zqi_poll, "floor": floormod.zqi_poll,
                    "ctypes": ctypes_binding.zqi_poll}[impl]
            t0 = clock()
            delivered = poll()
            elapsed = clock() - t0
        counted = next(count)
        if delivered != EVENTS or counted != EVENTS:
            raise RuntimeError("%s %s: %d delivered, %d counted" %
                               (self.label, impl, delivered, counted))
        return elapsed * 1e9 / EVENTS

    def measure(self):
        sim.sim_reset()
        samples = dict((impl, []) for impl in IMPLS)
        for _ in range(EVENT_ROUNDS):
            for impl in IMPLS:
                samples[impl].append(self.run_once(impl))
        return samples


def scripted_answer(size):
    data = ("0123456789abcdef" * (size // 16 + 1))[:size]

    def setup():
        sim.sim_reset()
        sim.sim_set_status("zqi_current_pb", 0)
        sim.sim_set_answer("zqi_current_pb", data, len(data))
    return setup


def records_work():
    try:
        record = c_sdk.TickLikeDict2({"price": 1.5})
        record.price = 2.5
        return record.price == 2.5 and record.data == {"price": 2.5}
    except Exception:
        return False


def call_cases():
    sym, freq = "SHSE.600000", "tick"
    cases = [
        CallCase("zqi_init()", "fn()", ("fn",),
                 {"module": (c_sdk.zqi_init,), "floor": (floormod.zqi_init,),
                  "ctypes": (ctypes_binding.zqi_init,)}, target=1.5),
        CallCase("py_zqi_strerror(1)", "fn(a)", ("fn", "a"),
                 {"module": (c_sdk.py_zqi_strerror, 1), "floor": (floormod.strerror, 1),
                  "ctypes": (ctypes_binding.py_zqi_strerror, 1)}, target=1.1),
        CallCase("py_zqi_set_token('tok')", "fn(a)", ("fn", "a"),
                 {"module": (c_sdk.py_zqi_set_token, "tok"), "floor": (floormod.set_token, "tok"),
                  "ctypes": (ctypes_binding.py_zqi_set_token, "tok")}, target=7.5),
        CallCase("py_zqi_subscribe(...)", "fn(a, b, c)", ("fn", "a", "b", "c"),
                 {"module": (c_sdk.py_zqi_subscribe, sym, freq, False),
                  "floor": (floormod.subscribe, sym, freq, False),
                  "ctypes": (ctypes_binding.py_zqi_subscribe, sym, freq, False)},
                 setup=sim.sim_reset, target=3.0),
    ]
    for label, size, target, factor in (("0 B", 0, 2.5, 3.0), ("1 KiB", 1 << 10, 1.8, 3.0),
                                        ("1 MiB", 1 << 20, 1.05, None),
                                        ("16 MiB", 16 << 20, 1.05, None)):
        cases.append(CallCase(
            "py_zqi_current, %s" % label, "fn(a, b)", ("fn", "a", "b"),
            {"module": (c_sdk.py_zqi_current, sym, ""), "floor": (floormod.current, sym, ""),
             "ctypes": (ctypes_binding.py_zqi_current, sym, "")},
            setup=scripted_answer(size), target=target, ctypes_factor=factor))
    if records_work():
        data = {"price": 10.5}
        records = {"module": (c_sdk.TickLikeDict2(dict(data)), 11.5),
                   "floor": (floormod.Record(dict(data)), 11.5),
                   "ctypes": (ctypes_binding.TickLikeDict2(dict(data)), 11.5)}
        # Records call no native function: the pure-Python class is shown
        # for comparison, with no speed-up required of the module.
        cases.append(CallCase("record field read", "r.price", ("r", "v"), records,
                              ctypes_factor=None))
        cases.append(CallCase("record field write", "r.price = v", ("r", "v"), records,
                              ctypes_factor=None))
    else:
        cases.append(None)
    cases.append(CallCase("c_status_fail(success)", "fn(a)", ("fn", "a"),
                          {"module": (c_sdk.c_status_fail, 0),
                           "floor": (floormod.status_fail, 0),
                           "ctypes": (ctypes_binding.c_status_fail, 0)}, setup=sim.sim_reset,
                          ctypes_factor=None))
    return cases


def event_cases():
    return [EventCase("events, 1 foreign thread", 1, 0.85),
            EventCase("events, 2 foreign threads", 2, 0.95),
            EventCase("events, caller's thread", 0, 1.0)]


def paired(samples, a, b):
    """Median over rounds of samples[a][i] / samples[b][i]."""
    return median([x / y for x, y in zip(samples[a], samples[b]) if y > 0])


def fmt_cost(values):
    m = median(values)
    return "%9.0f" % m if m >= 100 else "%9.1f" % m


def fmt_rate(values):
    return "%8.2fM" % (1e3 / median(values))


def row(label, samples, target, ctypes_factor, rate=False):
    fmt = fmt_rate if rate else fmt_cost
    vs_floor = paired(samples, "module", "floor")
    vs_ctypes = paired(samples, "ctypes", "module")
    verdicts = []
    targets = []
    if target is not None:
        targets.append("<=%.2f" % target)
        verdicts.append(vs_floor <= target)
    if ctypes_factor is not None:
        targets.append(">=%.1fx" % ctypes_factor)
        verdicts.append(vs_ctypes >= ctypes_factor)
    verdict = ("pass" if all(verdicts) else "MISS") if verdicts else ""
    cells = []
    for impl in IMPLS:
        cells.append("%s %4.1f%%" % (fmt(samples[impl]), 100 * spread(samples[impl])))
    return "%-28s %s %s %s %7.2f %7.1fx  %-14s %s" % (
        label, cells[0], cells[1], cells[2], vs_floor, vs_ctypes, " ".join(targets), verdict)


def memcpy_rows():
    lines = []
    for label, size in (("memcpy 1 MiB", 1 << 20), ("memcpy 16 MiB", 16 << 20)):
        reps = max(4, (256 << 20) // size)
        per_copy = [floormod.memcpy_ns(size, reps) / reps for _ in range(ROUNDS)]
        lines.append("%-28s %9.0f %4.1f%%   (%.1f GB/s)" % (
            label, median(per_copy), 100 * spread(per_copy), size / median(per_copy)))
    return lines


def main():
    t_start = time.time()
    gc.disable()
    header = "%-28s %15s %15s %15s %7s %8s  %-14s %s" % (
        "path", "module", "floor", "ctypes", "m/floor", "ctypes/m", "target", "")
    lines = [header, "-" * len(header)]
    lines.append("call cost, ns of CPU time per call, loop overhead subtracted (median of %d "
                 "interleaved repeats, +-MAD%%; ratios are medians of per-repeat ratios)" % ROUNDS)
    misses = 0
    for case in call_cases():
        if case is None:
            lines.append("%-28s n/a (record classes not available)" % "record field read/write")
            continue
        samples = case.measure()
        line = row(case.label, samples, case.target, case.ctypes_factor)
        misses += line.endswith("MISS")
        lines.append(line)
    sim.sim_reset()
    lines.append("callback throughput, events per CPU second (%d events, median of %d "
                 "repeats; ratios are CPU cost per event)" % (EVENTS, EVENT_ROUNDS))
    for case in event_cases():
        samples = case.measure()
        line = row(case.label, samples, case.target, case.ctypes_factor, rate=True)
        misses += line.endswith("MISS")
        lines.append(line)
    sim.sim_reset()
    lines.append("memcpy on this machine, ns per copy")
    lines.extend(memcpy_rows())
    gc.enable()
    print("\n".join(lines))
    print("%d target(s) missed; %.0f s" % (misses, time.time() - t_start))


if __name__ == "__main__":
    main()
