"""How a run ends when an exit, an interrupt or a signal for the user's own
handler comes, on every kind of thread that delivers events, with a library
whose stop returns at once and with one whose stop waits for its feed:
Python's promises hold. The caller's `finally` and `with` blocks run, the
atexit handlers run once, the status is the one Python gives, what the
program wrote reaches the disk, SIGINT is left as it was, at the Python and
at the C level, and the user's handlers run on the main thread whether events
come or not.

Each case runs in a child with a bounded time: a hang fails."""
import os
import shutil
import tempfile
import unittest

from daveve_testing import run_python, run_pythons, scale, timeout_scale

CHILD_SECONDS = 60 * timeout_scale()
LIBRARIES = [("stop returns", 0), ("stop waits", 1)]

# The child: events are written to a buffered file inside `with`; `finally`
# stops the client (so no event runs after it) and notes SIGINT's state.
# The main thread waits in short sleeps: a signal cuts a sleep short, and a
# long one would then end the try block normally, leaving the signal's
# exception to `finally`, as Python does.
PROGRAM = """
import atexit, io, os, signal, sys, threading, time
from daveve.csdk import c_sdk
from daveve_testing import sim, sigint_action
assert sim.set_option('stop_waits', {stop_waits}) == 0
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
        cases, codes = [], []
        for library, stop_waits in LIBRARIES:
            for origin, handler, exit_in_callable, send_sigint, outcomes in ORIGINS:
                for thread, body in THREADS:
                    path = os.path.join(self.dir, "events-%d.txt" % len(cases))
                    cases.append(((library, origin, thread), outcomes, thread, path))
                    codes.append(PROGRAM.format(
                        handler=handler, exit_in_callable=exit_in_callable, stop_waits=stop_waits,
                        send_sigint=send_sigint, path=path, body=body))
        results = run_pythons(codes, timeout=CHILD_SECONDS)
        for (label, outcomes, thread, path), (rc, out, err) in zip(cases, results):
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



# The user's own handlers while the main thread is in py_zqi_run. A thread
# sends the signal once the run has begun; the handler notes it. Events
# either reach the main thread, or none comes (a closed market), with or
# without the feed thread started. The run ends by the handler itself, or,
# after a handler that returns, by a watchdog that waits for it.
HANDLER_PROGRAM = """
import atexit, os, signal, sys, threading, time
from daveve.csdk import c_sdk
from daveve_testing import sim
atexit.register(lambda: os.write(1, 'atexit\\n'))
assert sim.set_option('stop_waits', {stop_waits}) == 0
handled = []
after_handler = [0]
seen = [0]
def receive(t, d):
    seen[0] += 1
    if handled:
        after_handler[0] += 1
{handler}
c_sdk.py_zqi_set_data_callback(receive)
c_sdk.py_zqi_set_timer(5)
assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0
{feed}
def send():
    time.sleep(0.3)
    os.kill(os.getpid(), signal.{signal})
def watchdog():
    while not handled:
        time.sleep(0.01)
    time.sleep(0.3)
    c_sdk.py_zqi_stop()
threading.Thread(target=send).start()
threading.Thread(target=watchdog).start()
try:
    status = c_sdk.py_zqi_run()
    print 'returned', status
finally:
    print 'handled', handled, 'run again', sim.calls('zqi_run') > 1, \\
        'feed again', sim.calls('zqi_start') > 1, 'events after', after_handler[0] > 0
    sys.stdout.flush()
"""

HANDLERS = [
    # (signal, handler, status, first line printed)
    ("SIGTERM", "signal.signal(signal.SIGTERM, lambda s, f: (handled.append(s), sys.exit(0)))",
     0, None),
    ("SIGHUP", "signal.signal(signal.SIGHUP, lambda s, f: handled.append(s))", 0, "returned 0"),
    ("SIGINT", "signal.signal(signal.SIGINT, lambda s, f: (handled.append(s), "
     "c_sdk.py_zqi_stop()))", 0, "returned 0"),
]

FEEDS = [
    # (feed, lines that set it up, whether the run starts again after a
    #  handler that returns, whether the feed thread does)
    ("events reach the main thread", "", False, False),
    ("quiet feed", "sim.set_option('silent', 1)", True, False),
    ("quiet feed, feed thread started",
     "sim.set_option('silent', 1)\nassert c_sdk.py_zqi_start() == 0", True, True),
]


class UserHandlersDuringARunTest(unittest.TestCase):

    def test_handlers_run_on_the_main_thread_with_events_or_none(self):
        cases, codes = [], []
        for library, stop_waits in LIBRARIES:
            for name, handler, status, first in HANDLERS:
                for feed, setup, run_again, feed_again in FEEDS:
                    cases.append(((library, name, feed), name, status, first, run_again,
                                  feed_again))
                    codes.append(HANDLER_PROGRAM.format(stop_waits=stop_waits, handler=handler,
                                                        feed=setup, signal=name))
        results = run_pythons(codes, timeout=CHILD_SECONDS)
        for (label, name, status, first, run_again, feed_again), (rc, out, err) in zip(
                cases, results):
            signum = getattr(__import__("signal"), name)
            # After a handler that returns, a quiet run starts again (and the
            # feed thread with it) and events go on where they come.
            goes_on = name == "SIGHUP"
            # A handler that stops may run inside the callable's own code or
            # after it, so whether that event counts as after it is open.
            events_after = {"SIGHUP": not run_again, "SIGTERM": False}.get(
                name, "True" in out.split("events after ")[-1][:5])
            lines = ([first] if first else []) + [
                "handled [%d] run again %s feed again %s events after %s" % (
                    signum, goes_on and run_again, goes_on and feed_again, events_after),
                "atexit"]
            self.assertEqual((status, "\n".join(lines) + "\n", ""), (rc, out, err),
                             (label, out, err[-2000:]))



    def test_queued_events_and_a_stream_of_sighups_on_a_quiet_feed(self):
        # Numbered events queued one every 3 ms into a quiet run, with the
        # feed thread started, and a SIGHUP every 10 ms: each event arrives
        # once, in order, the last SIGHUP's handler runs before the run
        # ends, and once the feed speaks again the feed thread and the run
        # both deliver.
        code = """
import os, signal, sys, thread, threading, time
from daveve.csdk import c_sdk
from daveve_testing import sim
N = %d
main = thread.get_ident()
got, by = [], {'run': 0, 'feed': 0}
def receive(t, d):
    if t == 'seq':
        got.append(int(d))
    else:
        by['run' if thread.get_ident() == main else 'feed'] += 1
sent, seen = [0], [0]
signal.signal(signal.SIGHUP, lambda s, f: seen.__setitem__(0, sent[0]))
c_sdk.py_zqi_set_data_callback(receive)
c_sdk.py_zqi_set_timer(5)
assert sim.set_option('silent', 1) == 0
assert c_sdk.py_zqi_subscribe('SHSE.600000', 'tick', True) == 0
assert c_sdk.py_zqi_start() == 0
def produce():
    for n in range(N):
        sim.queue('seq', str(n))
        time.sleep(0.003)
def hup():
    while not producer_done.is_set():
        sent[0] += 1
        os.kill(os.getpid(), signal.SIGHUP)
        time.sleep(0.01)
def end():
    producer.join()
    producer_done.set()
    hupper.join()
    deadline = time.time() + 60
    while (len(got) < N or seen[0] != sent[0]) and time.time() < deadline:
        time.sleep(0.01)
    print 'in order', got == range(N), 'last sighup handled', seen[0] == sent[0]
    sim.set_option('silent', 0)
    while (not by['run'] or not by['feed']) and time.time() < deadline:
        time.sleep(0.01)
    c_sdk.py_zqi_stop()
producer_done = threading.Event()
producer = threading.Thread(target=produce)
hupper = threading.Thread(target=hup)
ender = threading.Thread(target=end)
for t in (producer, hupper, ender):
    t.start()
status = c_sdk.py_zqi_run()
print 'returned', status
print 'run delivers', by['run'] > 0, 'feed delivers', by['feed'] > 0
""" % scale(1000)
        rc, out, err = run_python(code, timeout=CHILD_SECONDS * 3)
        self.assertEqual((0, "in order True last sighup handled True\nreturned 0\n"
                          "run delivers True feed delivers True\n", ""), (rc, out, err))


if __name__ == "__main__":
    unittest.main()
