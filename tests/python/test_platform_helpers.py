"""is_windows and is_linux, read through the module's `platform` at each
call."""
import platform

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, raised


class FakePlatform(object):
    def __init__(self, uname):
        self._uname = uname
        self.calls = []

    def uname(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self._uname


class Marker(object):
    """lower() of a system name whose comparison returns a marker."""

    def __init__(self, seen):
        self.seen = seen

    def lower(self):
        return self

    def __eq__(self, other):
        self.seen.append(other)
        return self.seen


class PlatformHelpersTest(ModuleTestCase):

    def test_on_this_host(self):
        self.assertEqual(platform.system().lower() == "linux", c_sdk.is_linux())
        self.assertIs(False, c_sdk.is_windows())
        self.assertEqual(("is_windows", "is_linux", None, None, "c_sdk"),
                         (c_sdk.is_windows.__name__, c_sdk.is_linux.__name__,
                          c_sdk.is_windows.__doc__, c_sdk.is_linux.__doc__,
                          c_sdk.is_linux.__module__))

    def test_system_names(self):
        cases = [
            (("Linux", "h", "r", "v", "m", "p"), False, True),
            (["LINUX"], False, True),
            (("Windows", "h"), True, False),
            ((u"WinDows",), True, False),
            (("Darwin", "h"), False, False),
            (("linux2",), False, False),
        ]
        for uname, windows, linux in cases:
            fake = FakePlatform(uname)
            c_sdk.platform = fake
            self.assertIs(windows, c_sdk.is_windows(), repr(uname))
            self.assertIs(linux, c_sdk.is_linux(), repr(uname))
            self.assertEqual([((), {}), ((), {})], fake.calls)
        c_sdk.platform = platform
        self.assertEqual(platform.system().lower() == "linux", c_sdk.is_linux())

    def test_result_is_the_comparison_object(self):
        seen = []
        c_sdk.platform = FakePlatform((Marker(seen),))
        self.assertIs(seen, c_sdk.is_windows())
        self.assertIs(seen, c_sdk.is_linux())
        self.assertEqual(["windows", "linux"], seen)

    def test_errors_propagate(self):
        def uname_raises():
            raise OSError("uname")

        cases = [
            (object(), AttributeError),
            (FakePlatform(()), IndexError),
            (FakePlatform((1,)), AttributeError),
            (type("P", (), {"uname": staticmethod(uname_raises)}), OSError),
        ]
        for fake, exc_type in cases:
            c_sdk.platform = fake
            for fn in (c_sdk.is_windows, c_sdk.is_linux):
                exc, entries = raised(exc_type, fn)
                self.assertEqual(["c_sdk." + fn.__name__], entries, repr(fake))
        del c_sdk.platform
        self.assertRaisesText(NameError, "name 'platform' is not defined", c_sdk.is_linux)
