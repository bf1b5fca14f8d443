"""`make install PREFIX=...` builds the package from a source distribution
with pip and the project's CMake build, and the installed package imports
and works from any directory, with the library found beside the module."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from daveve_testing import SOURCE_DIR

# Sanitizer runtimes preloaded into this interpreter must not reach the
# compilers and build tools, nor the uninstrumented installed module.
TOOL_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                  "PYTHONPATH", "DAVEVE_TEST_SCALE")

CHECK = """
import cPickle
import os
from daveve.csdk import c_sdk
with open("/proc/self/maps") as f:
    libraries = sorted(set(line.split()[-1] for line in f if "devadedav" in line))
record = cPickle.loads(cPickle.dumps(c_sdk.TickLikeDict2({"price": 1.5}), 2))
print os.path.realpath(c_sdk.__file__)
print [os.path.realpath(path) for path in libraries]
print c_sdk.zqi_init(), c_sdk.py_zqi_set_token("tok"), record.price, repr(c_sdk.zqi_strerror(0))[:1]
import devadedav_sim
devadedav_sim.set_status("zqi_set_token", 1002)
print os.path.splitext(os.path.realpath(devadedav_sim.__file__))[0],
print c_sdk.py_zqi_set_token("tok"), devadedav_sim.calls("zqi_set_token")
"""


class InstallTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="daveve-install-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_make_install_into_a_prefix(self):
        prefix = os.path.join(self.tmp, "prefix")
        env = dict((k, v) for k, v in os.environ.items() if k not in TOOL_VARIABLES)
        env["PYTHON2"] = sys.executable
        make = subprocess.Popen(["make", "-C", SOURCE_DIR, "install", "PREFIX=" + prefix],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        out = make.communicate()[0]
        self.assertEqual(0, make.returncode, out[-4000:])

        site = os.path.join(prefix, "lib", "python2.7", "site-packages")
        package = os.path.join(site, "daveve")
        installed = sorted(os.path.relpath(os.path.join(d, f), package)
                           for d, _, files in os.walk(package) for f in files
                           if not f.endswith(".pyc"))
        self.assertEqual(["__init__.py", "constant.py", "csdk/__init__.py", "csdk/c_sdk.so",
                          "csdk/devadedav.so", "csdk/records.py", "utils.py"], installed)
        self.assertTrue(os.path.isfile(os.path.join(site, "devadedav_sim.py")))

        # From another directory, with nothing of the source tree or the
        # build directories on the path.
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        env["PYTHONPATH"] = site
        check = subprocess.Popen([sys.executable, "-c", CHECK], cwd=elsewhere, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = check.communicate()
        self.assertEqual(0, check.returncode, err)
        module = os.path.realpath(os.path.join(package, "csdk", "c_sdk.so"))
        library = os.path.realpath(os.path.join(package, "csdk", "devadedav.so"))
        sim = os.path.realpath(os.path.join(site, "devadedav_sim"))
        self.assertEqual("%s\n%r\n0 0 1.5 '\n%s 1002 2\n" % (module, [library], sim), out)


if __name__ == "__main__":
    unittest.main()
