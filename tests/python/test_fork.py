"""os.fork() while the library's feed thread delivers: every child starts
stopped, inherits no held lock and can use the module, its own feed included;
the parent goes on unchanged."""
import os
import re
import unittest

from daveve_testing import ModuleTestCase, run_python, scale

# `make stress` raises the count; `make test` keeps it small.
FORKS = int(os.environ.get("DAVEVE_STRESS_FORKS") or scale(40))

# Forks FORKS children while the feed thread delivers at timer 0; with
# PARKED, each fork waits until the feed thread is parked inside the
# callable. Each child runs its checks and ends with the number of the first
# that failed (0: all passed), through os._exit or, with NORMAL_EXIT, through
# sys.exit and the interpreter's own shutdown. The parent waits for each with
# a bound (the read end of a pipe whose write end only the child holds), kills
# it on time-out, and prints one line of figures.
PROGRAM = r'''
import os
import select
import signal
import sys
import thread
import time

from daveve.csdk import c_sdk
from daveve_testing import sim

FORKS = int(os.environ["FORKS"])
NORMAL_EXIT = os.environ["NORMAL_EXIT"] == "1"
PARKED = os.environ["PARKED"] == "1"
PATIENCE = 10.0  # seconds for one child; never reached when things work
CHILD_EVENTS = 5

received = []
stop_at = [0]
# Parking: the feed thread releases `arrived` and waits on `resume` inside
# the callable; both start locked.
parking = [False]
arrived = thread.allocate_lock()
resume = thread.allocate_lock()
arrived.acquire()
resume.acquire()


def on_event(msg_type, payload):
    received.append(msg_type)
    if stop_at[0] and len(received) >= stop_at[0]:
        c_sdk.py_zqi_stop()
    if parking[0]:
        parking[0] = False
        arrived.release()
        resume.acquire()


def child():
    del received[:]
    if sim.wait_idle(0) != 0:
        return 2  # a feed counts as running, though no feed thread is here
    if c_sdk.py_zqi_subscribe("SZSE.000001", "tick", False) != 0:
        return 3
    status, answer = c_sdk.py_zqi_current("SZSE.000001", "price")
    if status != 0 or not answer:
        return 4
    sim.queue("fork", "x")
    if c_sdk.zqi_poll() != 1 or received != ["fork"]:
        return 5
    stop_at[0] = 1 + CHILD_EVENTS
    if c_sdk.py_zqi_start() != 0:
        return 6
    # The child's feed stops itself from the callback; the wait gives up
    # the interpreter lock meanwhile.
    if sim.wait_idle(int(PATIENCE * 1000)) != 0:
        return 7
    if len(received) != 1 + CHILD_EVENTS:
        sys.stderr.write("child received %r\n" % (received,))
        return 9
    if c_sdk.py_zqi_stop() != 0 or c_sdk.py_zqi_start() != 0 or c_sdk.py_zqi_stop() != 0:
        return 8
    return 0


c_sdk.py_zqi_set_data_callback(on_event)
c_sdk.py_zqi_set_timer(0)
assert c_sdk.py_zqi_subscribe("SHSE.600000", "tick", False) == 0
assert c_sdk.py_zqi_start() == 0
sys.stdout.flush()
hung = []
failed = []
began = time.time()
for i in range(FORKS):
    if PARKED:
        parking[0] = True
        arrived.acquire()
    else:
        # Gives up the interpreter lock for 0 to 2 ms, so that forks land
        # at varying points of the feed thread's cycle.
        sim.wait_idle(i % 3)
    del received[:]
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        code = 1
        try:
            code = child()
        finally:
            if NORMAL_EXIT:
                sys.exit(code)
            os._exit(code)
    os.close(write_end)
    ready = select.select([read_end], [], [], PATIENCE)[0]
    os.close(read_end)
    if not ready:
        os.kill(pid, signal.SIGKILL)
    status = os.waitpid(pid, 0)[1]
    if not ready:
        hung.append(i)
    elif status != 0:
        failed.append((i, os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)))
    if PARKED:
        resume.release()
seconds = time.time() - began

# The parent goes on: still started, and its feed still delivers until it
# stops itself from the callback.
already = c_sdk.py_zqi_start()
before = len(received)
stop_at[0] = before + 10
idle = sim.wait_idle(int(PATIENCE * 1000))
print("forks=%d hung=%d failed=%d seconds=%.2f" % (FORKS, len(hung), len(failed), seconds))
print("first hung=%r first failed=%r" % (hung[:5], failed[:5]))
print("parent: start=%d idle=%d more_events=%s" % (already, idle, len(received) >= before + 10))
'''


def _mapped():
    with open("/proc/self/maps") as maps:
        return maps.read()


# The sanitizer's allocator (as shipped with this toolchain) does not take its
# own locks around fork(): a child forked while another thread allocates may
# wait for good on its first allocation. Under it, forks land only while the
# feed thread is parked.
FREE_RUNNING = "libasan" not in _mapped()
# Under valgrind every child ends with a leak report of what only the
# parent's threads, absent from the child, held: its exit status tells
# nothing.
UNDER_VALGRIND = "vgpreload" in _mapped()


@unittest.skipIf(UNDER_VALGRIND, "a forked child's status is valgrind's leak verdict")
class ForkTest(ModuleTestCase):

    def check_forks(self, forks, normal_exit=False, parked=False):
        if not (parked or FREE_RUNNING):
            self.skipTest("the sanitizer's allocator is not fork-safe")
        env = {"FORKS": str(forks), "NORMAL_EXIT": "1" if normal_exit else "0",
               "PARKED": "1" if parked else "0"}
        code, out, err = run_python(PROGRAM, env=env, timeout=120 + forks)
        self.assertEqual(0, code, out + err)
        figures = re.search(r"forks=(\d+) hung=(\d+) failed=(\d+) seconds=", out)
        self.assertTrue(figures, out + err)
        self.assertEqual((str(forks), "0", "0"), figures.groups(), out + err)
        self.assertIn("parent: start=1006 idle=0 more_events=True", out)

    def test_children_forked_while_the_feed_thread_delivers(self):
        self.check_forks(FORKS)

    def test_children_end_through_the_interpreters_own_exit(self):
        self.check_forks(max(1, FORKS // 4), normal_exit=True)

    def test_children_forked_while_the_feed_thread_waits_inside_the_callable(self):
        # As when the callable blocks on a lock the forking thread holds.
        self.check_forks(max(1, FORKS // 4), parked=True)


if __name__ == "__main__":
    unittest.main()
