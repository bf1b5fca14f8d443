"""Shared test support: the base class and helpers. `sim` is the stand-in's
control surface, the module devadedav_sim that users import too."""
import ctypes
import gc
import multiprocessing
import os
import subprocess
import sys
import threading
import unittest

from daveve.csdk import c_sdk
import devadedav_sim as sim

SOURCE_DIR = os.environ.get("DAVEVE_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
PYTHONPATH = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(c_sdk.__file__))))


class Recorder(object):
    """Stands in for the package logger: records (level, message) pairs."""

    def __init__(self):
        self.records = []

    def debug(self, message):
        self.records.append(("debug", message))

    def warning(self, message):
        self.records.append(("warning", message))


_LIBC = ctypes.CDLL(None, use_errno=True)
_SIGINT = 2
_SIGACTION_SIZE = 152  # struct sigaction on x86-64 glibc


def sigint_action():
    """SIGINT's C-level action as the kernel holds it: the handler, the mask
    (the kernel's 64 signals), the flags and the restorer, as raw bytes, so
    that two reads compare equal when nothing changed it. The rest of the C
    library's mask is not the kernel's and is left out."""
    buf = ctypes.create_string_buffer(_SIGACTION_SIZE)
    if _LIBC.sigaction(_SIGINT, None, buf) != 0:
        raise OSError(ctypes.get_errno(), "sigaction")
    return buf.raw[0:16] + buf.raw[136:152]


def scale(count):
    """Scales a repeat count by DAVEVE_TEST_SCALE (lowered under sanitizers)."""
    factor = float(os.environ.get("DAVEVE_TEST_SCALE", "1"))
    return max(1, int(count * factor))


def _child_environ(env):
    environ = dict(os.environ)
    environ["PYTHONPATH"] = os.pathsep.join(
        [PYTHONPATH, os.path.dirname(os.path.abspath(__file__))])
    if env:
        environ.update(env)
    return environ


def _finish(proc, timeout):
    """Collects a started child's output; kills it after `timeout` seconds."""
    killer = threading.Timer(timeout, proc.kill)
    killer.start()
    try:
        out, err = proc.communicate()
    finally:
        killer.cancel()
    return proc.returncode, out, err


def _mapped():
    with open("/proc/self/maps") as maps:
        return maps.read()


UNDER_VALGRIND = "vgpreload" in _mapped()


def timeout_scale():
    """How much longer bounded waits may take here: children under valgrind
    run tens of times slower."""
    return 30 if UNDER_VALGRIND else 1


def run_python(code, env=None, timeout=300, stdin=None):
    """Runs code in a fresh interpreter with the built package importable.
    Returns (returncode, stdout, stderr). A child still running after
    `timeout` seconds is killed (its return code is then negative), so a
    hang fails the test instead of stalling the run. `stdin` is the child's
    standard input (a file descriptor or file), the parent's by default."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=_child_environ(env))
    return _finish(proc, timeout)


def run_pythons(codes, timeout=300, env=None, jobs=None):
    """Runs each of `codes` in a fresh interpreter as run_python does, side
    by side: at most `jobs` at once (four a processor by default). Returns a list
    of (returncode, stdout, stderr) in the order of `codes`. Each child is
    killed `timeout` seconds after its own start. For children that share no
    state and no timing bound; their standard input is empty."""
    codes = list(codes)
    results = [None] * len(codes)
    pending = list(enumerate(codes))
    lock = threading.Lock()
    environ = _child_environ(env)

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                index, code = pending.pop(0)
            with open(os.devnull) as devnull:
                proc = subprocess.Popen([sys.executable, "-c", code], stdin=devnull,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=environ)
            results[index] = _finish(proc, timeout)

    jobs = jobs or 4 * multiprocessing.cpu_count()
    workers = [threading.Thread(target=worker) for _ in range(min(jobs, len(codes)))]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    return results


class ModuleTestCase(unittest.TestCase):
    """Resets the stand-in before each test and restores the module namespace
    after it, so that rebinding a module global in one test never leaks into
    the next."""

    def setUp(self):
        sim.reset()
        sim.wait_idle(5000)
        self._saved_namespace = dict(vars(c_sdk))

    def tearDown(self):
        namespace = vars(c_sdk)
        for name in list(namespace):
            if name not in self._saved_namespace:
                del namespace[name]
        namespace.update(self._saved_namespace)
        sim.lib.zqi_stop()
        sim.reset()
        self.assertEqual(0, sim.wait_idle(5000), "a feed thread outlived the test")

    def assertNoGrowth(self, fn, repeat=2000, slack=10):
        """Calls fn repeatedly and fails when what the calls leave behind keeps
        growing. fn returns what the path under test gives (several values in
        a tuple or list, which is looked into), so that a leaked reference to
        an object the garbage collector does not track (a str, an int) shows
        too. It fails when, after the warm-up:
        - the number of objects tracked by the gc grows (a leaked container);
        - an object fn returns each time anew holds a reference besides the
          returned value's own (it would never be freed);
        - an object fn returns every time (cached, shared) gains references;
        - so do None, True, False, the values in the module's namespace or
          the constants and closure values of fn (the arguments it passes)."""
        for _ in range(50):
            fn()
        first, second = fn(), fn()
        kept = ["%s: %d" % found for found in _kept_references(first, second) if found[1]]
        if kept:
            self.fail("references besides the returned value's own: " + "; ".join(kept))
        watched = _watched(fn, first)
        gc.collect()
        before = len(gc.get_objects())
        refs = [sys.getrefcount(obj) for _, obj in watched]
        for _ in xrange(repeat):
            fn()
        gc.collect()
        gained = ["%s: %+d" % (name, sys.getrefcount(obj) - count)
                  for (name, obj), count in zip(watched, refs)
                  if sys.getrefcount(obj) - count > slack]
        after = len(gc.get_objects())
        self.assertLessEqual(after - before, slack,
                             "%d objects more after %d calls" % (after - before, repeat))
        if gained:
            self.fail("references gained in %d calls: %s" % (repeat, "; ".join(gained)))

    def assertRaisesText(self, exc_type, text, fn, *args, **kwargs):
        """Asserts that fn raises exc_type whose str() is exactly text."""
        with self.assertRaises(exc_type) as ctx:
            fn(*args, **kwargs)
        self.assertEqual(text, str(ctx.exception))
        return ctx.exception


def _returned(value):
    """[obj, references the returned structure holds to it] for value (held
    once, by the caller's name) and, looking into tuples and lists, for
    everything in it."""
    found = []

    def visit(obj):
        for entry in found:
            if entry[0] is obj:
                entry[1] += 1
                return
        found.append([obj, 1])
        if type(obj) in (tuple, list):
            for item in obj:
                visit(item)
    visit(value)
    return found


def _kept_references(value, other):
    """The objects in value that are not in `other` (the next call's value),
    made anew by the call: (description, references to it besides value's
    own) for each."""
    made = [entry for entry in _returned(value)
            if not any(entry[0] is obj for obj, _ in _returned(other))]
    # Besides value's own: the entry's list, the loop's name, getrefcount's
    # argument and, for value itself, this function's argument and the
    # caller's stack.
    return [("%s %.60r" % (type(obj).__name__, obj),
             sys.getrefcount(obj) - held - 3 - 2 * (obj is value))
            for obj, held in made]


def _watched(fn, returned):
    """(name, object) pairs whose reference counts must not grow while fn is
    called: what it returned, the singletons, the module's namespace and the
    constants and closure values of fn and of the functions among them."""
    watched = [("returned %s %.60r" % (type(obj).__name__, obj), obj)
               for obj, _ in _returned(returned)]
    watched += [("None", None), ("True", True), ("False", False)]
    watched += [("c_sdk." + name, value) for name, value in sorted(vars(c_sdk).items())]
    codes = [fn]
    while codes:
        f = codes.pop()
        code = getattr(f, "func_code", None)
        if code is None:
            continue
        for const in code.co_consts:
            if type(const) is type(code):
                continue
            watched.append(("constant %.60r of %s" % (const, code.co_name), const))
        for cell in f.func_closure or ():
            value = cell.cell_contents
            watched.append(("%s of %s" % (type(value).__name__, code.co_name), value))
            if type(value) is type(fn):
                codes.append(value)
    unique = []
    for name, obj in watched:
        if not any(obj is seen for _, seen in unique):
            unique.append((name, obj))
    return unique


_CELL_TYPE = type((lambda x: lambda: x)(0).func_closure[0])


def closure_target(fn):
    """The object held in the closure cell of one of the module's closures
    (`wrapper`, `decorator`): the function it wraps."""
    cells = [o for o in gc.get_referents(fn) if type(o) is _CELL_TYPE]
    if len(cells) != 1:
        raise AssertionError("%r holds %d closure cells" % (fn, len(cells)))
    return cells[0].cell_contents


def traceback_names(tb):
    """Function names of the entries of a traceback, outermost first."""
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def module_entries(tb):
    """The entries the module added to a traceback ("c_sdk.<function>"),
    outermost first."""
    return [name for name in traceback_names(tb) if name.startswith("c_sdk.")]


def raised(exc_type, fn, *args, **kwargs):
    """Calls fn, which must raise exc_type; returns (exception, the module's
    traceback entries, outermost first)."""
    try:
        fn(*args, **kwargs)
    except exc_type as exc:
        return exc, module_entries(sys.exc_info()[2])
    raise AssertionError("%s not raised by %r" % (exc_type.__name__, fn))


# --- Hostile and quiet objects shared by the leak loops and the fuzzer -------

class HostileError(Exception):
    """Raised by the hostile objects below; the module lets it through."""


class RaisingInt(object):
    def __int__(self):
        raise HostileError("__int__")

    def __repr__(self):
        return "<RaisingInt>"


class IntGivesStr(object):
    def __int__(self):
        return "7"

    def __repr__(self):
        return "<IntGivesStr>"


class RaisingTruth(object):
    def __nonzero__(self):
        raise HostileError("__nonzero__")

    def __repr__(self):
        return "<RaisingTruth>"


class NoGetMapping(object):
    """A record mapping without `get` (nor item assignment)."""

    def __repr__(self):
        return "<NoGetMapping>"


class NoopLogger(object):
    """Takes the place of the package logger: failing paths print nothing."""

    def debug(self, message):
        pass

    def warning(self, message):
        pass

    def __repr__(self):
        return "<NoopLogger>"


class Sink(object):
    """Swallows what is written to it (the event bridge's failure reports)."""

    def write(self, text):
        pass

    def flush(self):
        pass


def raising(*args, **kwargs):
    raise HostileError("call")


def returns_zero(*args, **kwargs):
    return 0


# The interpreter's own texts for a call refused by a function that takes no
# arguments or exactly one, as (args, kwargs, text with a %s for the name the
# function reports). Keywords are refused before the count is looked at.
REFUSED_CALLS = {
    "no arguments": [
        ((1,), {}, "%s() takes no arguments (1 given)"),
        ((1, 2), {}, "%s() takes no arguments (2 given)"),
        ((), {"x": 1}, "%s() takes no keyword arguments"),
        ((1,), {"x": 1}, "%s() takes no keyword arguments"),
    ],
    "one argument": [
        ((), {}, "%s() takes exactly one argument (0 given)"),
        ((1, 2), {}, "%s() takes exactly one argument (2 given)"),
        ((), {"x": 1}, "%s() takes no keyword arguments"),
        ((1,), {"x": 1}, "%s() takes no keyword arguments"),
    ],
}


def refused_calls(form, name):
    """REFUSED_CALLS[form] for a function that reports itself as `name`."""
    return [(args, kwargs, text % name) for args, kwargs, text in REFUSED_CALLS[form]]


def runs_at(depth, call):
    """Whether call() runs without RuntimeError `depth` frames down."""
    if depth:
        return runs_at(depth - 1, call)
    try:
        call()
        return True
    except RuntimeError:
        return False


def deepest(call, prepare=lambda: None, limit=60):
    """The deepest recursion at which call() still runs under the recursion
    limit `limit`; prepare() runs before each try. Two ways to the same work
    must give the same figure."""
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        depth = 0
        while True:
            prepare()
            if not runs_at(depth, call):
                return depth - 1
            depth += 1
    finally:
        sys.setrecursionlimit(old)
