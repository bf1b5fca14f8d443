"""devadedav_sim, the control surface users import: the README's example runs
as shown with the launcher, the module wraps every function of the header,
and it refuses to import over a library without a control surface."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import devadedav_sim
from daveve.csdk import c_sdk
from daveve_testing import PYTHONPATH, SOURCE_DIR, ModuleTestCase

LAUNCHER = os.path.join(os.path.dirname(PYTHONPATH), "python2")
HELPERS_DIR = os.environ.get("DAVEVE_TEST_HELPERS") or os.path.join(
    os.path.dirname(PYTHONPATH), "tests", "helpers")
HEADER = os.path.join(SOURCE_DIR, "standin", "include", "devadedav_sim.h")
README_SECTION = "## Testing your own code against the simulated market"


def header_functions():
    with open(HEADER) as f:
        return re.findall(r"DEVADEDAV_SIM_API [^(]*\b(sim_\w+)\(", f.read())


def readme_example():
    """The first python block of the README's section for users."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    section = text[text.index(README_SECTION):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def without_pythonpath():
    return dict((k, v) for k, v in os.environ.items() if k != "PYTHONPATH")


class ReadmeExampleTest(unittest.TestCase):
    """A user's test as the README shows it, run with build/python2 from /,
    with no PYTHONPATH."""

    def test_runs_and_passes(self):
        tmp = tempfile.mkdtemp(prefix="daveve-sim-")
        try:
            path = os.path.join(tmp, "test_last_prices.py")
            with open(path, "w") as f:
                f.write(readme_example())
            proc = subprocess.Popen([LAUNCHER, path], cwd="/", env=without_pythonpath(),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = proc.communicate()
        finally:
            shutil.rmtree(tmp)
        self.assertEqual(0, proc.returncode, err)
        self.assertRegexpMatches(err, r"\nRan 3 tests in \S+\n\nOK\n$")
        # The scripted failure reached the user's code through the module.
        self.assertIn("1003", err)

    def test_drives_the_library_the_module_loaded(self):
        code = ("import devadedav_sim as sim\n"
                "from daveve.csdk import c_sdk\n"
                "with open('/proc/self/maps') as f:\n"
                "    print len(set(l.split()[-1] for l in f if 'devadedav' in l)),\n"
                "print sim.__file__.startswith(%r), sim.set_status('zqi_set_token', 1002),\n"
                "print c_sdk.py_zqi_set_token('tok'), sim.calls('zqi_set_token')\n" % PYTHONPATH)
        proc = subprocess.Popen([LAUNCHER, "-c", code], cwd="/", env=without_pythonpath(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual((0, "1 True 0 1002 1\n"), (proc.returncode, out), err)


class SurfaceTest(ModuleTestCase):

    def test_every_header_function_has_a_documented_wrapper(self):
        names = header_functions()
        self.assertIn("sim_set_option", names)
        for name in names:
            wrapper = getattr(devadedav_sim, name[len("sim_"):], None)
            self.assertTrue(callable(wrapper), name)
            self.assertTrue(wrapper.__doc__, name)
            self.assertIn(name[len("sim_"):], devadedav_sim.__all__)
        self.assertTrue(devadedav_sim.__doc__)

    def test_lengths_default_to_the_data(self):
        c_sdk.py_zqi_set_data_callback(lambda *event: got.append(event))
        got = []
        cases = [
            (("tick", "abc"), ("tick", "abc")),
            (("tick", "a\0b"), ("tick", "a\0b")),
            (("tick", "abc", 2), ("tick", "ab")),
            (("tick", None), ("tick", "")),
        ]
        for args, event in cases:
            del got[:]
            self.assertEqual(0, devadedav_sim.emit(*args), args)
            self.assertEqual([event], got, args)
            del got[:]
            self.assertEqual(1, devadedav_sim.queue(*args), args)
            self.assertEqual(1, c_sdk.zqi_poll(), args)
            self.assertEqual([event], got, args)
            self.assertEqual(1, devadedav_sim.emit_threads(1, 1, *args), args)
        self.assertEqual(0, devadedav_sim.set_answer("zqi_current_pb", "a\0b"))
        self.assertEqual((0, "a\0b"), c_sdk.py_zqi_current("SHSE.600000", ""))


class VendorLibraryTest(unittest.TestCase):
    """A copy of the built package with a library that has the vendor's API
    and no control surface (tests/helpers/vendor_shaped.c) beside the module."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="daveve-vendor-")
        self.tree = os.path.join(self.tmp, "python")
        shutil.copytree(PYTHONPATH, self.tree)
        shutil.copy(os.path.join(HELPERS_DIR, "vendor", "devadedav.so"),
                    os.path.join(self.tree, "daveve", "csdk", "devadedav.so"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_child(self, code):
        env = dict(os.environ, PYTHONPATH=self.tree)
        proc = subprocess.Popen([sys.executable, "-c", code], cwd=self.tmp, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        return proc.returncode, out, err

    def test_import_fails_naming_the_missing_functions(self):
        rc, out, err = self.run_child(
            "from daveve.csdk import c_sdk\n"
            "print c_sdk.py_zqi_get_c_version()\n"
            "try:\n"
            "    import devadedav_sim\n"
            "except ImportError as e:\n"
            "    print e\n")
        self.assertEqual(0, rc, err)
        version, message = out.splitlines()
        self.assertEqual("vendor-shaped", version, "the module runs on the copied library")
        self.assertIn(os.path.join(self.tree, "daveve", "csdk", "devadedav.so"), message)
        self.assertTrue(message.endswith("missing " + ", ".join(header_functions())), message)

    def test_a_plain_import_fails_at_once(self):
        rc, _, err = self.run_child("import devadedav_sim")
        self.assertEqual(1, rc)
        self.assertRegexpMatches(err, r"ImportError: devadedav_sim: .* missing sim_reset, ")


if __name__ == "__main__":
    unittest.main()
