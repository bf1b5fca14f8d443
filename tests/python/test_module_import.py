"""The import: the namespace it leaves, the order in which it binds names
(shown by failing it at each step, in a fresh interpreter over a temporary
fake `daveve` package), and the interpreter-version warning."""
import __builtin__
import functools
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest

import daveve.constant
import daveve.utils
from daveve.csdk import c_sdk
from daveve_testing import PYTHONPATH, ModuleTestCase, closure_target, run_python

CSDK_DIR = os.path.dirname(os.path.abspath(c_sdk.__file__))
HELPERS_DIR = os.environ.get("DAVEVE_TEST_HELPERS") or os.path.join(
    os.path.dirname(PYTHONPATH), "tests", "helpers")
FUNCTION_TYPE = type(c_sdk.zqi_init)
BUILTIN = types.BuiltinFunctionType

# Every name the module body binds, in the order it binds them.
ORDER = [
    "__builtins__", "functools", "platform", "CSDK_OPERATE_SUCCESS", "rovazozarizo",
    "IS_PY2", "IS_PY3", "QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2",
    "is_windows", "is_linux", "adapt_to_python3", "c_status_ok", "c_status_fail",
    "abnormal_check", "abnormal_check_decorator",
    "py_zqi_current", "py_zqi_get_serv_addr", "py_zqi_set_data_callback", "py_zqi_subscribe",
    "py_zqi_set_token", "py_zqi_unsubscribe", "py_zqi_set_serv_addr", "py_zqi_strerror",
    "py_zqi_run", "py_zqi_start", "py_zqi_stop", "py_zqi_set_version", "py_zqi_set_timer",
    "py_zqi_get_c_version", "__test__", "zqi_init", "zqi_poll", "zqi_strerror",
]
INTERPRETER_ENTRIES = {"__name__", "__doc__", "__package__", "__file__"}

NATIVE_FUNCTIONS = [
    "zqi_init", "zqi_poll", "zqi_strerror", "zqi_set_event_callback_pb", "zqi_set_token",
    "zqi_set_serv_addr", "zqi_get_serv_addr", "zqi_run", "zqi_start", "zqi_stop",
    "zqi_set_version", "zqi_set_timer", "zqi_get_c_version", "zqi_subscribe",
    "zqi_unsubscribe", "zqi_current_pb",
]

# (name, kind, __name__ of the bound object); kinds: "builtin" is a built-in
# function of the module, "function" the module's own function type.
KINDS = [
    ("is_windows", "builtin", "is_windows"),
    ("is_linux", "builtin", "is_linux"),
    ("adapt_to_python3", "builtin", "adapt_to_python3"),
    ("c_status_ok", "builtin", "c_status_ok"),
    ("c_status_fail", "builtin", "c_status_fail"),
    ("abnormal_check", "builtin", "abnormal_check"),
    ("abnormal_check_decorator", "builtin", "abnormal_check_decorator"),
    ("py_zqi_current", "function", "wrapper"),
    ("py_zqi_get_serv_addr", "function", "wrapper"),
    ("py_zqi_set_data_callback", "builtin", "py_zqi_set_data_callback"),
    ("py_zqi_subscribe", "function", "wrapper"),
    ("py_zqi_set_token", "function", "wrapper"),
    ("py_zqi_unsubscribe", "function", "wrapper"),
    ("py_zqi_set_serv_addr", "function", "wrapper"),
    ("py_zqi_strerror", "builtin", "py_zqi_strerror"),
    ("py_zqi_run", "function", "py_zqi_run"),
    ("py_zqi_start", "function", "py_zqi_start"),
    ("py_zqi_stop", "function", "py_zqi_stop"),
    ("py_zqi_set_version", "function", "wrapper"),
    ("py_zqi_set_timer", "builtin", "py_zqi_set_timer"),
    ("py_zqi_get_c_version", "builtin", "py_zqi_get_c_version"),
    ("zqi_init", "function", "wrap"),
    ("zqi_poll", "function", "wrap"),
    ("zqi_strerror", "function", "wrap"),
]

# Run in the fresh interpreter: imports the module, then prints what the
# test needs as JSON. SETUP is replaced by the case's own preparation.
IMPORT_SCRIPT = textwrap.dedent("""\
    import gc, json, sys
    SETUP
    result = {"exception": None}
    try:
        from daveve.csdk import c_sdk
    except BaseException as exc:
        result["exception"] = type(exc).__name__
        result["text"] = str(exc)
        tb, names = sys.exc_info()[2], []
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        result["entries"] = names[1:]
        sys.exc_clear()
        del exc, tb
    module = sys.modules.get("daveve.csdk.c_sdk")
    if module is not None:
        result["names"] = sorted(vars(module))
        # references held by no container (besides getrefcount's argument):
        # the one the module keeps to itself, if any
        held = 0
        for referrer in gc.get_referrers(module):
            if isinstance(referrer, dict):
                held += sum(1 for value in referrer.values() if value is module)
            else:
                held += 1
        result["own_refs"] = sys.getrefcount(module) - 1 - held
    print json.dumps(result)
    """)

UTILS = "import logging\nrovazozarizo = logging.getLogger('fake')\n"


def functools_failing_at(n, where):
    """SETUP that makes functools.wraps (or the updater it returns) raise at
    its nth call."""
    return textwrap.dedent("""\
        import functools
        _real_wraps, _count = functools.wraps, [0]
        def wraps(func):
            _count[0] += 1
            if _count[0] == %d and %r == "wraps":
                raise RuntimeError("wraps failed")
            updater = _real_wraps(func)
            def update(inner):
                if _count[0] == %d and %r == "updater":
                    raise RuntimeError("updater failed")
                return updater(inner)
            return update
        functools.wraps = wraps
        """) % (n, where, n, where)


def import_hook_refusing(name):
    return textwrap.dedent("""\
        import __builtin__
        _real_import = __builtin__.__import__
        def hook(name, *args):
            if name == %r:
                raise ImportError("refused " + name)
            return _real_import(name, *args)
        __builtin__.__import__ = hook
        """) % name


class FakePackage(object):
    """A temporary `daveve` package holding the built module and library,
    with its own constant and utils modules."""

    def __init__(self, constant="CSDK_OPERATE_SUCCESS = 0\n", utils=UTILS):
        self.root = tempfile.mkdtemp(prefix="daveve-fake-")
        package = os.path.join(self.root, "daveve")
        os.makedirs(os.path.join(package, "csdk"))
        files = {"__init__.py": "", "csdk/__init__.py": "", "constant.py": constant,
                 "utils.py": utils}
        for path, text in files.items():
            if text is not None:
                with open(os.path.join(package, path), "w") as f:
                    f.write(text)
        for name in ("c_sdk.so", "devadedav.so"):
            os.symlink(os.path.join(CSDK_DIR, name), os.path.join(package, "csdk", name))

    def run(self, setup=""):
        code = IMPORT_SCRIPT.replace("SETUP", setup)
        returncode, out, err = run_python(code, env={"PYTHONPATH": self.root})
        if returncode != 0:
            raise AssertionError("subprocess failed:\n" + err)
        return json.loads(out.splitlines()[-1])

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run_import(setup="", **package):
    fake = FakePackage(**package)
    try:
        return fake.run(setup)
    finally:
        fake.close()


class NamespaceTest(ModuleTestCase):

    def test_names_and_kinds(self):
        self.assertEqual(set(ORDER), set(vars(c_sdk)) - INTERPRETER_ENTRIES)
        self.assertEqual("daveve.csdk.c_sdk", c_sdk.__name__)
        self.assertIsNone(c_sdk.__doc__)
        self.assertIs(__builtin__, c_sdk.__builtins__)
        self.assertIs(functools, c_sdk.functools)
        self.assertIs(platform, c_sdk.platform)
        self.assertIs(daveve.constant.CSDK_OPERATE_SUCCESS, c_sdk.CSDK_OPERATE_SUCCESS)
        self.assertIs(daveve.utils.rovazozarizo, c_sdk.rovazozarizo)
        self.assertIs(True, c_sdk.IS_PY2)
        self.assertIs(False, c_sdk.IS_PY3)
        self.assertEqual({}, c_sdk.__test__)
        self.assertIs(dict, type(c_sdk.__test__))
        for name in ("QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2"):
            cls = getattr(c_sdk, name)
            self.assertEqual((type, name, "c_sdk", (object,)),
                             (type(cls), cls.__name__, cls.__module__, cls.__bases__))
        for name, kind, dunder_name in KINDS:
            obj = getattr(c_sdk, name)
            self.assertEqual(dunder_name, obj.__name__, name)
            if kind == "builtin":
                self.assertIs(BUILTIN, type(obj), name)
                self.assertIsNone(obj.__self__, name)
            else:
                self.assertIs(FUNCTION_TYPE, type(obj), name)
            if not name.startswith("zqi_"):
                self.assertEqual("c_sdk", obj.__module__, name)
        self.assertFalse(hasattr(c_sdk, "f"))
        self.assertFalse(hasattr(c_sdk, "callback_wrapper"))

    def test_decorators_were_applied_innermost_first(self):
        subscribe = c_sdk.py_zqi_subscribe
        self.assertEqual("abnormal_check_decorator.<locals>.decorator", subscribe.__qualname__)
        inner = closure_target(subscribe)
        self.assertEqual("adapt_to_python3.<locals>.wrapper", inner.__qualname__)
        self.assertIs(BUILTIN, type(closure_target(inner)))

    def test_import_as_a_top_level_module(self):
        code = textwrap.dedent("""\
            import sys
            sys.path.insert(0, %r)
            import c_sdk
            print c_sdk.__name__, c_sdk.is_linux.__module__, c_sdk.py_zqi_run.__module__
            """) % CSDK_DIR
        returncode, out, err = run_python(code)
        self.assertEqual(0, returncode, err)
        self.assertEqual("c_sdk c_sdk c_sdk", out.strip())

    def test_importing_calls_no_native_function(self):
        code = textwrap.dedent("""\
            import ctypes, json
            from daveve.csdk import c_sdk
            lib = ctypes.CDLL(%r)
            print json.dumps([lib.sim_calls(name) for name in %r])
            """) % (os.path.join(CSDK_DIR, "devadedav.so"), NATIVE_FUNCTIONS)
        returncode, out, err = run_python(code)
        self.assertEqual(0, returncode, err)
        self.assertEqual([0] * len(NATIVE_FUNCTIONS), json.loads(out))

    def test_imports_go_through_builtin_import(self):
        setup = textwrap.dedent("""\
            import __builtin__
            _real_import, calls = __builtin__.__import__, []
            def hook(name, globals=None, locals=None, fromlist=None, level=-1):
                if globals and globals.get("__name__") == "daveve.csdk.c_sdk":
                    calls.append([name, id(globals), locals, fromlist, level])
                return _real_import(name, globals, locals, fromlist, level)
            __builtin__.__import__ = hook
            """)
        code = setup + textwrap.dedent("""\
            from daveve.csdk import c_sdk
            import json
            print json.dumps([c[:1] + [c[1] == id(vars(c_sdk))] + c[2:] for c in calls])
            """)
        returncode, out, err = run_python(code)
        self.assertEqual(0, returncode, err)
        self.assertEqual([
            ["functools", True, {}, [], -1],
            ["platform", True, {}, [], -1],
            ["daveve.constant", True, {}, ["CSDK_OPERATE_SUCCESS"], -1],
            ["daveve.utils", True, {}, ["rovazozarizo"], -1],
        ], json.loads(out))

    def test_module_keeps_its_own_reference(self):
        result = run_import()
        self.assertIsNone(result["exception"])
        self.assertEqual(set(ORDER), set(result["names"]) - INTERPRETER_ENTRIES)
        self.assertEqual(1, result["own_refs"])


class ImportFailureTest(ModuleTestCase):
    """Each case fails the import at one step: the names bound before it stay
    bound, nothing after it is, and the module drops its own reference."""

    def check(self, result, exception, text, bound_before, entries=("init c_sdk",)):
        case = "%s before %s" % (exception, bound_before)
        self.assertEqual(exception, result["exception"], "%s: %r" % (case, result))
        if text is not None:
            self.assertEqual(text, result["text"], case)
        ours = [n for n in result["entries"] if n == "init c_sdk" or n.startswith("c_sdk.")]
        self.assertEqual(list(entries), ours, case)
        expected = ORDER[:ORDER.index(bound_before)]
        self.assertEqual(sorted(expected), sorted(set(result["names"]) - INTERPRETER_ENTRIES),
                         case)
        self.assertEqual(0, result["own_refs"], case)

    def test_constant_or_utils_lacking_their_name(self):
        self.check(run_import(constant="OTHER = 0\n"), "ImportError",
                   "cannot import name CSDK_OPERATE_SUCCESS", "CSDK_OPERATE_SUCCESS")
        self.check(run_import(utils="debug = warning = None\n"), "ImportError",
                   "cannot import name rovazozarizo", "rovazozarizo")

    def test_unimportable_sibling_modules(self):
        self.check(run_import(constant=None), "ImportError", "No module named constant",
                   "CSDK_OPERATE_SUCCESS")
        self.check(run_import(utils="1 / 0\n"), "ZeroDivisionError", None, "rovazozarizo")
        self.check(run_import(import_hook_refusing("functools")), "ImportError",
                   "refused functools", "functools")
        self.check(run_import(import_hook_refusing("platform")), "ImportError",
                   "refused platform", "platform")

    def test_only_attribute_errors_become_import_errors(self):
        setup = textwrap.dedent("""\
            class Constants(object):
                def __getattr__(self, name):
                    raise %s(name)
            import daveve
            sys.modules["daveve.constant"] = Constants()
            """)
        self.check(run_import(setup % "AttributeError"), "ImportError",
                   "cannot import name CSDK_OPERATE_SUCCESS", "CSDK_OPERATE_SUCCESS")
        self.check(run_import(setup % "KeyError"), "KeyError", "'CSDK_OPERATE_SUCCESS'",
                   "CSDK_OPERATE_SUCCESS")

    def test_missing_builtin(self):
        for name in ("object", "property", "super"):
            setup = "import __builtin__, daveve.csdk\ndel __builtin__.%s\n" % name
            self.check(run_import(setup), "NameError", "name '%s' is not defined" % name,
                       "functools")

    def test_failing_decorator_leaves_the_names_before_it(self):
        decorated = ["py_zqi_subscribe", "py_zqi_set_token", "py_zqi_unsubscribe",
                     "py_zqi_run", "py_zqi_start", "py_zqi_stop"]
        fake = FakePackage()
        try:
            for n, name in enumerate(decorated, 1):
                for where in ("wraps", "updater"):
                    result = fake.run(functools_failing_at(n, where))
                    self.check(result, "RuntimeError", where + " failed", name,
                               ("init c_sdk", "c_sdk.abnormal_check_decorator"))
        finally:
            fake.close()


def package_import_of_c_sdk():
    """[file, line] of the statement in daveve/csdk/__init__.py that imports
    the module."""
    init = os.path.join(CSDK_DIR, "__init__.py")
    with open(init) as f:
        for number, line in enumerate(f, 1):
            if line.startswith("from daveve.csdk import c_sdk"):
                return [init, number]
    raise AssertionError("no import of c_sdk in " + init)


class VersionWarningTest(ModuleTestCase):
    """The module compares the major digit and the first digit of the minor
    version with those it was built for."""

    def run_with_version(self, version, code, *flags):
        helper = os.path.join(HELPERS_DIR, "py_version_override.so")
        self.assertTrue(os.path.exists(helper), helper + " is not built")
        # After any preload already in place: a sanitizer runtime must stay first.
        preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), helper]))
        environ = dict(os.environ, PYTHONPATH=PYTHONPATH, LD_PRELOAD=preload,
                       DAVEVE_FORCED_PY_VERSION=version)
        proc = subprocess.Popen([sys.executable] + list(flags) + ["-c", code],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environ)
        out, err = proc.communicate()
        return proc.returncode, out, err

    def test_warning_and_its_text(self):
        code = textwrap.dedent("""\
            import json, sys, warnings
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                from daveve.csdk import c_sdk
            print json.dumps([sys.version[:6], c_sdk.IS_PY2, c_sdk.__doc__] +
                             [[w.category.__name__, str(w.message), w.filename, w.lineno]
                              for w in caught])
            """)
        message = "compiletime version 2.7 of module 'c_sdk' does not match runtime version %s"
        # The warning names the line that imports the module: the package's
        # own import of it, which every import of the module goes through.
        where = package_import_of_c_sdk()
        cases = [
            ("2.6.9 (fake)", [["RuntimeWarning", message % "2.6"] + where]),
            ("2.10.1", [["RuntimeWarning", message % "2.1"] + where]),
            ("3.7.2", [["RuntimeWarning", message % "3.7"] + where]),
            # a version shorter than three characters compares NUL
            ("2", [["RuntimeWarning", message % "2"] + where]),
            ("2.7.0+", []),
            ("2.79", []),
        ]
        for version, warnings in cases:
            # without site.py, which itself cannot parse a version as short as "2"
            returncode, out, err = self.run_with_version(version, code, "-S")
            self.assertEqual(0, returncode, err)
            self.assertEqual([version[:6], True, None] + warnings, json.loads(out), version)

    def test_warnings_as_errors_fail_the_import(self):
        code = textwrap.dedent("""\
            import sys
            try:
                from daveve.csdk import c_sdk
            except RuntimeWarning as exc:
                print "RuntimeWarning:", exc
            print "daveve.csdk.c_sdk" in sys.modules
            """)
        for version, runtime in [("2.6.9", "2.6"), ("2.10.1", "2.1")]:
            returncode, out, err = self.run_with_version(version, code, "-W", "error")
            self.assertEqual(0, returncode, err)
            self.assertEqual(["RuntimeWarning: compiletime version 2.7 of module 'c_sdk' does not "
                              "match runtime version " + runtime, "False"], out.splitlines())
        returncode, out, err = self.run_with_version("2.7.18", code, "-W", "error")
        self.assertEqual((0, "True\n"), (returncode, out), err)


def _under_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


class LateLoadTest(unittest.TestCase):

    @unittest.skipIf(_under_sanitizer(), "the sanitizer build keeps initial-exec thread-locals")
    def test_the_module_and_its_library_claim_no_static_tls(self):
        # A library with static TLS can fail to load late (dlopen beside
        # other such libraries: "cannot allocate memory in static TLS block").
        for name in ("c_sdk.so", "devadedav.so"):
            dynamic = subprocess.check_output(["readelf", "-d", os.path.join(CSDK_DIR, name)])
            self.assertNotIn("STATIC_TLS", dynamic, name)
