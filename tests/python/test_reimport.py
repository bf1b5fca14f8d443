"""An import that fails, tried again in the same process: every attempt
runs the whole initialisation again, leaks nothing, and the one that
succeeds gives a working module. CI also runs this suite under memcheck."""
import textwrap
import unittest

from daveve_testing import run_python, scale

ATTEMPTS = scale(200)

SCRIPT = textwrap.dedent("""\
    import gc, sys, __builtin__
    real_import = __builtin__.__import__
    refuse = [True]
    def hook(name, *args):
        # Fails the module body late, after the builtins are cached.
        if refuse[0] and name == "daveve.utils":
            raise ImportError("refused " + name)
        return real_import(name, *args)
    __builtin__.__import__ = hook

    def attempt():
        try:
            from daveve.csdk import c_sdk
            return c_sdk
        except ImportError:
            # Forget the failed module, so that the next import runs the
            # module's initialisation again. The package, whose own import
            # of the module failed with it, the interpreter has forgotten.
            assert "daveve.csdk" not in sys.modules
            sys.modules.pop("daveve.csdk.c_sdk", None)
            return None

    def counts():
        gc.collect()
        return [sys.getrefcount(o) for o in (object, property, super)] + [len(gc.get_objects())]

    assert attempt() is None
    before = counts()
    for _ in range(%d):
        assert attempt() is None
    after = counts()
    print [a - b for a, b in zip(after, before)]
    refuse[0] = False
    c_sdk = attempt()
    record = c_sdk.TickLikeDict2({"price": 1})
    print record.price, c_sdk.py_zqi_strerror(0), c_sdk.c_status_ok(0), c_sdk.IS_PY2
    """)


class ReimportTest(unittest.TestCase):

    def test_failed_imports_leak_nothing_and_a_later_one_works(self):
        # Growth is counted over many attempts: one reference kept per
        # attempt shows as a difference of ATTEMPTS.
        rc, out, err = run_python(SCRIPT % ATTEMPTS, timeout=600)
        self.assertEqual(0, rc, err)
        growth, works = out.splitlines()
        refs_and_objects = eval(growth)
        self.assertEqual([0, 0, 0], refs_and_objects[:3], out)
        self.assertLess(refs_and_objects[3], 10, out)
        self.assertEqual("1 success True True", works)


if __name__ == "__main__":
    unittest.main()
