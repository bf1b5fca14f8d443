"""bench/run.py on a fresh clone, with nothing built on its path: --help
prints the usage, and a run says what it needs instead of a traceback."""
import os
import subprocess
import sys
import unittest

from daveve_testing import SOURCE_DIR

RUN = os.path.join(SOURCE_DIR, "bench", "run.py")


def run_unbuilt(*args):
    env = dict((k, v) for k, v in os.environ.items() if k != "PYTHONPATH")
    proc = subprocess.Popen([sys.executable, RUN] + list(args), cwd="/", env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out, err


class BenchWithoutBuildTest(unittest.TestCase):

    def test_help_prints_the_usage(self):
        for flag in ("--help", "-h"):
            rc, out, err = run_unbuilt(flag)
            self.assertEqual(0, rc, err)
            self.assertTrue(out.startswith("usage: run.py "), out)
            self.assertIn("--only WORDS", out)
            self.assertIn("listed here once the module and the floor are built", out)
            self.assertEqual("", err)

    def test_a_run_names_what_is_missing(self):
        rc, out, err = run_unbuilt("--quick")
        self.assertEqual(1, rc)
        self.assertNotIn("Traceback", err)
        self.assertRegexpMatches(err, r"^run\.py: No module named \w+: the benchmark runs on the "
                                      r"build; run it with `make bench`")


if __name__ == "__main__":
    unittest.main()
