"""Benchmark of the c_sdk module against baselines measured in the same run:
the floor (floormod, a minimal C extension over the same library), a
pure-Python ctypes binding, and for the record classes the plain Python class
a user would write (ctypes_binding.TickLikeDict2). The rows are in rows.py.

Two tables. The first counts instructions with valgrind's callgrind: every
row runs in child processes at two loop lengths, and the difference of the
two totals over the difference of the lengths is the cost of one call or one
event, start-up and warm-up cancelled out. The counts do not move from run
to run, so the targets are judged on them. The second table times the same
rows in CPU time, interleaved; on a shared machine those figures move by
10-40% and are only the second view.

Run by `make bench` (BENCH_ARGS=... passes options), or:
PYTHONPATH=<build>/python:<build>/bench python2.7 bench/run.py [options]
"""
import argparse
import gc
import os
import py_compile
import Queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# What the build makes (the module, through rows, and the floor) is imported
# by import_built() once the arguments are parsed, so that --help works on a
# fresh clone.
floormod = None
rows = None

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD_TIMEOUT = 300  # seconds; a child still running then is killed


def select(cases, only):
    if not only:
        return cases
    words = [w.strip() for w in only.split(",") if w.strip()]
    chosen = [c for c in cases if any(w in c.key or w in c.label for w in words)]
    if any(c.target.ratio == "poll" for c in chosen):  # judged against the zqi_poll row
        chosen += [c for c in cases if c.key == "ev_poll" and c not in chosen]
    return chosen


# --- Instruction table -----------------------------------------------------------

def callgrind_count(path):
    """The instructions counted in one callgrind dump: its summary, the
    counter callgrind zeroes and dumps. (The totals line, a sum over the
    functions, can count a call twice when callbacks come through ctypes.)"""
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError("%s: no summary line" % path)


def count_child(case, impl, workdir):
    """Runs the child of one row and implementation under callgrind; returns
    its counts at the row's two loop lengths."""
    stem = os.path.join(workdir, "%s.%s" % (case.key, impl))
    # The child imports rows.py alone, compiled beforehand, and skips site:
    # start-up is not counted but takes most of a child's time.
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s.out" % stem,
           sys.executable, "-S", "-c", "import sys, rows; rows.count_row(*sys.argv[1:])",
           case.key, impl]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in [env.get("PYTHONPATH")] if p])
    env.pop("PYTHONHASHSEED", None)
    with open(stem + ".log", "w") as log:
        proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=env)
        killer = threading.Timer(CHILD_TIMEOUT, proc.kill)
        killer.start()
        try:
            rc = proc.wait()
        finally:
            killer.cancel()
    if rc != 0:
        with open(stem + ".log") as log:
            tail = log.read()[-3000:]
        raise RuntimeError("%s, %s: child exited with %d\n%s" % (case.label, impl, rc, tail))
    # Dump 1 is the warm-up; 2 and 3 the two lengths.
    return callgrind_count(stem + ".out.2"), callgrind_count(stem + ".out.3")


def precompile():
    """Writes the byte code of the Python files a child imports, which the
    environment may forbid the interpreter to do (PYTHONDONTWRITEBYTECODE):
    parsing them would take much of a child's time. A file that cannot be
    written is left to be compiled by each child."""
    import daveve
    import daveve.csdk
    import devadedav_sim
    dirs = ([HERE, os.path.dirname(os.path.abspath(devadedav_sim.__file__))] +
            list(daveve.__path__) + list(daveve.csdk.__path__))
    for path in dirs:
        for name in sorted(os.listdir(path)):
            if name.endswith(".py"):
                try:
                    py_compile.compile(os.path.join(path, name), doraise=True)
                except (IOError, OSError, py_compile.PyCompileError):
                    pass


def count_all(cases, jobs):
    """{(key, impl): instructions per call or event}: for each row and
    implementation, the count at the longer loop less the count at the
    shorter one, over the difference of the lengths. The children run `jobs`
    at a time."""
    if not hasattr(floormod, "counted"):
        raise RuntimeError("floormod was built without valgrind's callgrind.h: install valgrind "
                           "and rebuild it")
    precompile()
    tasks = Queue.Queue()
    # The longest children first, so that the last ones to finish are short.
    order = sorted(((case, impl) for case in cases for impl in rows.IMPLS),
                   key=lambda t: (t[1] != "ctypes", t[0].key not in ("current_16m", "current_1m")))
    for task in order:
        tasks.put(task)
    counts = {}
    errors = []
    workdir = tempfile.mkdtemp(prefix="daveve-bench-")

    def worker():
        while not errors:
            try:
                case, impl = tasks.get_nowait()
            except Queue.Empty:
                return
            try:
                counts[(case.key, impl)] = count_child(case, impl, workdir)
            except Exception as e:  # reported once every worker has stopped
                errors.append(e)

    try:
        workers = [threading.Thread(target=worker) for _ in range(max(1, jobs))]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if errors:
        raise errors[0]
    per = {}
    for case in cases:
        n1, n2 = case.counts
        for impl in rows.IMPLS:
            c1, c2 = counts[(case.key, impl)]
            per[(case.key, impl)] = float(c2 - c1) / (n2 - n1)
    return per


def judged_ratio(case, per):
    if case.target.ratio == "poll":
        base = per.get(("ev_poll", "module"))
    elif case.target.ratio == "class":
        base = per[(case.key, "ctypes")]
    else:
        base = per[(case.key, "floor")]
    return per[(case.key, "module")] / base if base else None


def verdict(case, ratio, vs_ctypes):
    target = case.target
    checks = []
    if target.limit is not None:
        checks.append(ratio is not None and round(ratio, 2) <= target.limit)
    if target.ctypes_factor is not None:
        checks.append(round(vs_ctypes, 1) >= target.ctypes_factor)
    return ("pass" if all(checks) else "MISS") if checks else ""


RATIO_NAMES = {"floor": "m/floor", "class": "m/class", "poll": "m/poll"}


def instruction_table(cases, jobs):
    t0 = time.time()
    per = count_all(cases, jobs)
    elapsed = time.time() - t0
    header = "%-28s %9s %9s %9s %8s %8s  %-8s %6s %7s  %-13s %s" % (
        "path", "module", "floor", "ctypes", "m/floor", "ctypes/m", "judged", "ratio",
        rows.BASELINE_COMMIT, "target", "")
    lines = [header, "-" * len(header)]
    lines.append("instructions per call or per event: callgrind's count over %s calls less the "
                 "count over %s, divided by the difference (events: %s and %s; fewer for large "
                 "answers)" % (rows.CALL_COUNTS[::-1] + rows.EVENT_COUNTS[::-1]))
    misses = 0
    section = None
    for case in cases:
        kind = "record" if case.key.startswith("rec_") else case.__class__.__name__
        if kind != section:
            section = kind
            if kind == "record":
                lines.append("record classes; ctypes column: the plain Python class with "
                             "__slots__, judged against it (m/class)")
            elif kind == "EventCase":
                lines.append("events to a Python function that counts; queued events are "
                             "counted from the call that delivers them")
        module, floor, ctyp = (per[(case.key, impl)] for impl in rows.IMPLS)
        vs_floor = module / floor if floor else 0.0
        vs_ctypes = ctyp / module if module else 0.0
        ratio = judged_ratio(case, per)
        result = verdict(case, ratio, vs_ctypes)
        misses += result == "MISS"
        baseline = rows.BASELINE.get(case.key)
        lines.append("%-28s %9.0f %9.0f %9.0f %7.2fx %7.1fx  %-8s %6s %7s  %-13s %s" % (
            case.label, module, floor, ctyp, vs_floor, vs_ctypes, RATIO_NAMES[case.target.ratio],
            "%.2f" % ratio if ratio is not None else "n/a",
            "%.2f" % baseline if baseline is not None and case.target.ratio != "poll" else "",
            case.target.text(), result))
    lines.append("loop overhead included: each statement's operand loads and its share of a "
                 "%dx-unrolled loop (about 12 instructions)" % rows.UNROLL)
    lines.append("%s: the ratio measured on the module at that commit; a no-regression target "
                 "is that figure (event rows: plus 3%% for the shutdown gate)"
                 % rows.BASELINE_COMMIT)
    return lines, misses, elapsed


# --- Timed table ----------------------------------------------------------------

def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else 0.5 * (s[n // 2 - 1] + s[n // 2])


def spread(values):
    """Median absolute deviation, as a fraction of the median."""
    m = median(values)
    return median([abs(v - m) for v in values]) / m if m else 0.0


def paired(samples, a, b):
    """Median over rounds of samples[a][i] / samples[b][i]."""
    return median([x / y for x, y in zip(samples[a], samples[b]) if y > 0])


def fmt_cost(values):
    m = median(values)
    return "%9.0f" % m if m >= 100 else "%9.1f" % m


def fmt_rate(values):
    return "%8.2fM" % (1e3 / median(values))


def timed_row(label, samples, rate=False):
    fmt = fmt_rate if rate else fmt_cost
    cells = ["%s %4.1f%%" % (fmt(samples[impl]), 100 * spread(samples[impl]))
             for impl in rows.IMPLS]
    return "%-28s %s %s %s %7.2f %7.1fx" % (
        label, cells[0], cells[1], cells[2], paired(samples, "module", "floor"),
        paired(samples, "ctypes", "module"))


def memcpy_rows():
    lines = []
    for label, size in (("memcpy 1 MiB", 1 << 20), ("memcpy 16 MiB", 16 << 20)):
        reps = max(4, (256 << 20) // size)
        per_copy = [floormod.memcpy_ns(size, reps) / reps for _ in range(rows.ROUNDS)]
        lines.append("%-28s %9.0f %4.1f%%   (%.1f GB/s)" % (
            label, median(per_copy), 100 * spread(per_copy), size / median(per_copy)))
    return lines


def timed_table(cases, with_memcpy):
    header = "%-28s %15s %15s %15s %7s %8s" % (
        "path", "module", "floor", "ctypes", "m/floor", "ctypes/m")
    lines = [header, "-" * len(header)]
    lines.append("call cost, ns of CPU time per call, loop overhead subtracted (median of %d "
                 "interleaved repeats, +-MAD%%; ratios are medians of per-repeat ratios)" % rows.ROUNDS)
    events_started = False
    for case in cases:
        if isinstance(case, rows.EventCase) and not events_started:
            events_started = True
            rows.sim.sim_reset()
            lines.append("callback throughput, events per CPU second (%d events, median of %d "
                         "repeats; ratios are CPU cost per event)" % (rows.EVENTS, rows.EVENT_ROUNDS))
        lines.append(timed_row(case.label, case.measure(), rate=isinstance(case, rows.EventCase)))
    rows.sim.sim_reset()
    if with_memcpy:
        lines.append("memcpy on this machine, ns per copy")
        lines.extend(memcpy_rows())
    return lines


# --- Entry ------------------------------------------------------------------------

def import_built():
    """Binds floormod and rows, or exits saying what is missing."""
    global floormod, rows
    try:
        import floormod
        import rows
    except ImportError as exc:
        sys.exit("run.py: %s: the benchmark runs on the build; run it with `make bench`, or with "
                 "PYTHONPATH=<build>/python:<build>/bench once `make bench` has built the floor"
                 % exc)


def row_keys():
    """The rows' keys for the help, or a word on where they come from when
    the build is not there to list them."""
    try:
        import rows as built_rows
    except ImportError:
        return "listed here once the module and the floor are built (make bench BENCH_ARGS=--help)"
    return ", ".join(c.key for c in built_rows.all_cases())


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="run.py",
        description="Benchmark of the c_sdk module against the floor (a minimal C extension), "
                    "a ctypes binding and, for records, the plain Python class. Prints an "
                    "instruction table (callgrind; the targets are judged on it) and a table "
                    "of CPU times (the second view).",
        epilog="Rows (keys for --only): %s. Run with PYTHONPATH=<build>/python:<build>/bench, "
               "as `make bench BENCH_ARGS=...` does." % row_keys())
    view = parser.add_mutually_exclusive_group()
    view.add_argument("--instructions-only", action="store_true",
                      help="print the instruction table only")
    view.add_argument("--timings-only", action="store_true",
                      help="print the timed table only (no verdicts)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer timed repeats and shorter windows (the instruction table "
                             "is the same)")
    parser.add_argument("--only", metavar="WORDS",
                        help="rows whose key or label contains one of the comma-separated words")
    parser.add_argument("--jobs", type=int, default=2, metavar="N",
                        help="callgrind children run at a time (default 2)")
    parser.add_argument("--count-row", nargs=2, metavar=("KEY", "IMPL"),
                        help="what one child of the instruction table does: run row KEY of "
                             "IMPL (module, floor or ctypes) for a warm-up and the two loop "
                             "lengths, each dumped by callgrind when run under it (parts 1-3), "
                             "and exit")
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    import_built()
    if args.count_row:
        rows.count_row(*args.count_row)
    if args.quick:
        rows.ROUNDS, rows.EVENT_ROUNDS, rows.TARGET_SECONDS = 5, 3, 0.01
    t_start = time.time()
    cases = select(rows.all_cases(), args.only)
    if not cases:
        sys.exit("no row matches %r" % args.only)
    if not rows.records_work():
        print("record classes not available: record rows left out")
    misses = 0
    if not args.timings_only:
        lines, misses, elapsed = instruction_table(cases, args.jobs)
        print("\n".join(lines))
        print("%d target(s) missed; instruction table took %.0f s\n" % (misses, elapsed))
        sys.stdout.flush()
    if not args.instructions_only:
        gc.disable()
        lines = timed_table(cases, with_memcpy=not args.only)
        gc.enable()
        print("\n".join(lines))
        print("timed table: no verdicts, the instruction table judges; %.0f s in all" %
              (time.time() - t_start))


if __name__ == "__main__":
    main(sys.argv[1:])
