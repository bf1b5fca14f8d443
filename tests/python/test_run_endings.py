"""How a run ends when an exit or an interrupt comes, on every kind of thread
that delivers events: Python's promises hold. The caller's `finally` and
`with` blocks run, the atexit handlers run once, the status is the one Python
gives, what the program wrote reaches the disk, and SIGINT is left as it was,
at the Python and at the C level.

Each case runs in a child with a bounded time: a hang fails."""
import os
import shutil
import tempfile
import unittest

from daveve_testing import run_python

CHILD_SECONDS = 60

# The child: events are written to a buffered file inside `with`; `finally`
# stops the client (so no event runs after it) and notes SIGINT's state.
# The main thread waits in short sleeps: a signal cuts a sleep short, and a
# long one would then end the try block normally, leaving the signal's
# exception to `finally`, as Python does.
PROGRAM = """
import atexit, io, os, signal, sys, threading, time
from daveve.csdk import c_sdk
from daveve_testing import sim, sigint_action
atexit.register(lambda: os.write(1, 'atexit\\n'))
{handler}
python_handler = signal.getsignal(signal.SIGINT)
c_action = sigint_action()
seen = [0]
def receive(t, d):
    if done.is_set():
        return  # the storm's native threads outlive the stop
    seen[0] += 1
    events.write(u'event\\n')
    if seen[0] == 5 and {exit_in_callable}:
        sys.exit(7)
done = threading.Event()
c_sdk.py_zqi_set_data_callback(receive)
def interrupt():
    while seen[0] < 5:
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)
if {send_sigint}:
    threading.Thread(target=interrupt).start()
with io.open({path!r}, 'w') as events:
    try:
{body}
    finally:
        done.set()
        c_sdk.py_zqi_stop()
        events.write(u'closed\\n')
        os.write(1, 'finally %s %s\\n' % (
            signal.getsignal(signal.SIGINT) is python_handler, sigint_action() == c_action))
"""

FEED = """\
        c_sdk.py_zqi_set_timer(2)
        c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True)
"""

THREADS = [
    # (thread, body of the try block)
    ("main in py_zqi_run", FEED + """\
        c_sdk.py_zqi_run()
"""),
    ("worker in zqi_poll", """\
        def worker():
            while not done.is_set():
                sim.queue('tick', 'x')
                c_sdk.zqi_poll()
                time.sleep(0.002)
        poller = threading.Thread(target=worker)
        poller.start()
        while poller.is_alive() and not done.is_set():
            time.sleep(0.01)
"""),
    ("feed thread", FEED + """\
        c_sdk.py_zqi_start()
        while True:
            time.sleep(0.05)
"""),
    ("native thread", """\
        storm = threading.Thread(target=sim.emit_threads, args=(1, 10 ** 6, 'tick', 'x'))
        storm.daemon = True
        storm.start()
        while True:
            time.sleep(0.05)
"""),
]

KEYBOARD_INTERRUPT = "KeyboardInterrupt\n"

ORIGINS = [
    # (origin, handler line, sys.exit in the callable, SIGINT sent,
    #  {thread: (status, end of stderr)} for the threads that differ from
    #  "default")
    ("callable", "", True, False,
     {"default": (7, ""), "worker in zqi_poll": (0, "")}),
    ("default SIGINT", "", False, True,
     {"default": (1, KEYBOARD_INTERRUPT)}),
    ("the user's handler calling sys.exit",
     "signal.signal(signal.SIGINT, lambda s, f: sys.exit(5))", False, True,
     {"default": (5, "")}),
]


class RunEndingsTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_exits_and_interrupts_on_every_thread(self):
        for origin, handler, exit_in_callable, send_sigint, outcomes in ORIGINS:
            for thread, body in THREADS:
                label = (origin, thread)
                path = os.path.join(self.dir, "events.txt")
                code = PROGRAM.format(handler=handler, exit_in_callable=exit_in_callable,
                                      send_sigint=send_sigint, path=path, body=body)
                rc, out, err = run_python(code, timeout=CHILD_SECONDS)
                status, err_end = outcomes.get(thread, outcomes["default"])
                self.assertEqual(status, rc, (label, err[-3000:]))
                self.assertEqual("finally True True\natexit\n", out, (label, err[-3000:]))
                self.assertTrue(err.endswith(err_end), (label, err[-3000:]))
                if not err_end:
                    self.assertEqual("", err, label)
                with open(path) as f:
                    lines = f.read().splitlines()
                self.assertGreaterEqual(len(lines), 2, label)
                self.assertEqual(["event"] * (len(lines) - 1) + ["closed"], lines, label)


if __name__ == "__main__":
    unittest.main()
