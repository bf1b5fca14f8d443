"""Events on every thread the library may use: threads the interpreter never
saw, the caller's own thread inside a native call, and the feed thread."""
import json
import os
import threading
import time
import unittest

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, run_python, scale, sim

THREADS = 4
# `make stress` raises the count; `make test` keeps it small.
PER_THREAD = int(os.environ.get("DAVEVE_STRESS_EVENTS") or scale(5000))
# Bounds every wait on another thread; never reached when things work.
DEADLINE_SECONDS = 600 if os.environ.get("DAVEVE_STRESS_EVENTS") else 120


def numbered_receiver():
    """A receiver for numbered events and the list it appends to. Appending
    is one step under the interpreter lock, so every event leaves exactly one
    entry (a counter bumped with += could lose some at a lock switch)."""
    received = []

    def receive(msg_type, payload):
        received.append((msg_type, payload))

    return receive, received


class ThreadedTestCase(ModuleTestCase):

    def assertNumbered(self, received, threads, per_thread):
        """Every event of every thread exactly once, in order within its thread."""
        self.assertEqual(threads * per_thread, len(received))
        by_thread = [[] for _ in range(threads)]
        for msg_type, payload in received:
            self.assertEqual("seq", msg_type)
            thread, number = payload.split(":")
            by_thread[int(thread)].append(int(number))
        for thread, numbers in enumerate(by_thread):
            if numbers != range(per_thread):
                wrong = [i for i, n in enumerate(numbers) if n != i]
                self.fail("thread %d: %d events, first out of place at index %s" % (
                    thread, len(numbers), wrong[0] if wrong else len(numbers)))

    def run_while_main_thread_works(self, target):
        """Runs target on a Python thread while this thread keeps running
        Python code (yielding the lock each round, as Python 2 hands it over
        slowly under contention). Returns target's result."""
        result = []
        worker = threading.Thread(target=lambda: result.append(target()))
        worker.daemon = True
        worker.start()
        deadline = time.time() + DEADLINE_SECONDS
        busy = 0
        while worker.is_alive() and time.time() < deadline:
            busy += sum(range(50))
            time.sleep(0)
        worker.join(1)
        self.assertFalse(worker.is_alive(), "no end within %d s" % DEADLINE_SECONDS)
        self.assertGreater(busy, 0)
        return result[0]


class ForeignThreadTest(ThreadedTestCase):

    def test_numbered_events_from_native_threads(self):
        receive, received = numbered_receiver()
        c_sdk.py_zqi_set_data_callback(receive)
        delivered = self.run_while_main_thread_works(
            lambda: sim.emit_numbered(THREADS, PER_THREAD))
        self.assertEqual(THREADS * PER_THREAD, delivered)
        self.assertNumbered(received, THREADS, PER_THREAD)

    def test_native_threads_meet_a_thread_that_holds_the_lock_in_poll(self):
        # Foreign threads wait for the lock while this thread delivers queued
        # events from inside zqi_poll, holding it.
        receive, received = numbered_receiver()
        c_sdk.py_zqi_set_data_callback(receive)
        per_thread = max(1, PER_THREAD // 10)
        polled = [0]

        def poll_while_emitting():
            result = []
            emitter = threading.Thread(
                target=lambda: result.append(sim.emit_numbered(THREADS, per_thread)))
            emitter.daemon = True
            emitter.start()
            deadline = time.time() + DEADLINE_SECONDS
            while emitter.is_alive() and time.time() < deadline:
                sim.queue("poll", "x")
                polled[0] += c_sdk.zqi_poll()
            emitter.join(1)
            return result[0] if result else None

        delivered = self.run_while_main_thread_works(poll_while_emitting)
        self.assertEqual(THREADS * per_thread, delivered)
        polls = [event for event in received if event[0] == "poll"]
        self.assertEqual(polled[0], len(polls))
        self.assertNumbered([event for event in received if event[0] == "seq"],
                            THREADS, per_thread)


class CallingThreadTest(ThreadedTestCase):

    def test_poll_delivers_queued_events_in_order_on_the_calling_thread(self):
        receive, received = numbered_receiver()
        caller = threading.current_thread()
        threads_seen = set()

        def on_event(msg_type, payload):
            threads_seen.add(threading.current_thread())
            receive(msg_type, payload)

        c_sdk.py_zqi_set_data_callback(on_event)
        for thread in range(THREADS):
            for number in range(PER_THREAD):
                sim.queue("seq", "%d:%d" % (thread, number))
        self.assertEqual(THREADS * PER_THREAD, c_sdk.zqi_poll())
        self.assertEqual(set([caller]), threads_seen)
        self.assertNumbered(received, THREADS, PER_THREAD)
        self.assertEqual(0, c_sdk.zqi_poll())

    def test_a_receiver_may_call_the_library_again_while_it_delivers(self):
        # Inside zqi_poll the receiver queues the next event and polls again:
        # every level takes the lock once more and gives back only its own.
        depth = [0]
        seen = []

        def receive(msg_type, payload):
            depth[0] += 1
            seen.append((payload, depth[0]))
            number = int(payload)
            if number < 5:
                sim.queue("seq", str(number + 1))
                if number % 2:
                    c_sdk.zqi_poll()
            depth[0] -= 1

        c_sdk.py_zqi_set_data_callback(receive)
        sim.queue("seq", "0")
        c_sdk.zqi_poll()
        self.assertEqual(["0", "1", "2", "3", "4", "5"], [payload for payload, _ in seen])
        self.assertEqual(0, depth[0])
        self.assertGreater(max(level for _, level in seen), 1, "nothing was nested")

    def test_run_stopped_from_inside_the_receiver_returns(self):
        stop_after = scale(200)
        receive, received = numbered_receiver()

        def on_event(msg_type, payload):
            receive(msg_type, payload)
            if len(received) == stop_after:
                self.assertEqual(0, c_sdk.py_zqi_stop())

        c_sdk.py_zqi_set_data_callback(on_event)
        c_sdk.py_zqi_set_timer(0)
        self.assertEqual(0, c_sdk.py_zqi_subscribe("SHSE.600000", "tick", True))
        # Bounded: should the stop be lost, another thread ends the run.
        finished = threading.Event()
        rescued = []

        def watch():
            if not finished.wait(DEADLINE_SECONDS):
                rescued.append(True)
                sim.lib.zqi_stop()

        watchdog = threading.Thread(target=watch)
        watchdog.daemon = True
        watchdog.start()
        self.assertEqual(0, c_sdk.py_zqi_run())
        finished.set()
        watchdog.join(DEADLINE_SECONDS)
        self.assertEqual([], rescued, "the stop from inside the receiver was lost")
        self.assertEqual(stop_after, len(received))
        self.assertEqual(set(["tick"]), set(msg_type for msg_type, _ in received))


class FeedThreadTest(ThreadedTestCase):

    def test_start_and_stop_repeated_leave_nothing_running(self):
        arrived = threading.Event()
        received = []

        def receive(msg_type, payload):
            received.append(threading.current_thread().ident)
            arrived.set()

        c_sdk.py_zqi_set_data_callback(receive)
        c_sdk.py_zqi_set_timer(1)
        self.assertEqual(0, c_sdk.py_zqi_subscribe("SHSE.600000,SZSE.000001", "tick", True))
        main = threading.current_thread().ident
        for round_number in range(scale(20)):
            arrived.clear()
            self.assertEqual(0, c_sdk.py_zqi_start(), round_number)
            self.assertTrue(arrived.wait(DEADLINE_SECONDS), round_number)
            self.assertEqual(0, c_sdk.py_zqi_stop(), round_number)
            self.assertEqual(0, sim.wait_idle(5000), round_number)
        self.assertNotIn(main, received)
        # Idle means idle: nothing arrives once the feed has stopped.
        count = len(received)
        self.assertEqual(0, sim.wait_idle(5000))
        self.assertEqual(count, len(received))

    def test_stop_from_inside_the_receiver_on_the_feed_thread(self):
        stopped = threading.Event()

        def receive(msg_type, payload):
            if not stopped.is_set():
                c_sdk.py_zqi_stop()
                stopped.set()

        c_sdk.py_zqi_set_data_callback(receive)
        c_sdk.py_zqi_set_timer(1)
        self.assertEqual(0, c_sdk.py_zqi_subscribe("SHSE.600000", "tick", True))
        for round_number in range(scale(5)):
            stopped.clear()
            self.assertEqual(0, c_sdk.py_zqi_start(), round_number)
            self.assertTrue(stopped.wait(DEADLINE_SECONDS), round_number)
            self.assertEqual(0, sim.wait_idle(5000), round_number)

    def test_events_during_interpreter_exit_are_dropped(self):
        # The feed runs flat out while the script ends without stopping it.
        # Slow destructors keep the interpreter finalising for a while; the
        # receiver tells such a late event by its module namespace, already
        # cleared to None. The gate closes before the modules are torn down
        # and waits for the events under way, so none arrives late.
        code = "\n".join([
            "import os, time",
            "from daveve.csdk import c_sdk",
            "got = []",
            "def receive(t, d, namespace=globals(), write=os.write):",
            "    if namespace.get('got') is None:",
            "        write(1, 'late\\n')",
            "    else:",
            "        got.append(t)",
            "c_sdk.py_zqi_set_data_callback(receive)",
            "c_sdk.py_zqi_set_timer(0)",
            "assert c_sdk.py_zqi_subscribe('SHSE.600000,SZSE.000001', 'tick', True) == 0",
            "class Slow(object):",
            "    def __del__(self, sleep=time.sleep):",
            "        sleep(0.0002)",
            "keep = [Slow() for _ in range(500)]",
            "assert c_sdk.py_zqi_start() == 0",
            "deadline = time.time() + %d" % DEADLINE_SECONDS,
            "while len(got) < 100 and time.time() < deadline:",
            "    time.sleep(0)",
        ])
        for attempt in range(scale(3)):
            rc, out, err = run_python(code)
            self.assertEqual((0, ""), (rc, err), attempt)
            self.assertEqual(0, out.count("late\n"), (attempt, len(out)))

    def test_module_initialises_thread_support_itself(self):
        # A fresh interpreter that never loads ctypes (which would set up
        # thread support on its own): the feed thread's events, as fast as it
        # can make them, must find the interpreter lock in place while the
        # main thread runs Python code. Without it both threads run the
        # interpreter at once and the process soon crashes.
        wanted = scale(1000)
        code = "\n".join([
            "import json, sys, time",
            "from daveve.csdk import c_sdk",
            "got = []",
            "c_sdk.py_zqi_set_data_callback(lambda t, d: got.append((t, json.loads(d))))",
            "c_sdk.py_zqi_set_timer(0)",
            "assert c_sdk.py_zqi_subscribe('SHSE.600000,SZSE.000001', 'tick', True) == 0",
            "assert c_sdk.py_zqi_start() == 0",
            "deadline = time.time() + %d" % DEADLINE_SECONDS,
            "busy = 0",
            "while len(got) < %d and time.time() < deadline:" % wanted,
            "    busy += sum(range(1000))",
            "    time.sleep(0)",
            "assert c_sdk.py_zqi_stop() == 0",
            "print len(got) >= %d, 'ctypes' in sys.modules" % wanted,
            "print sorted(set(e[1]['symbol'] for e in got)), sorted(set(e[0] for e in got))",
        ])
        rc, out, err = run_python(code)
        self.assertEqual(0, rc, err)
        self.assertEqual("True False\n[u'SHSE.600000', u'SZSE.000001'] ['tick']\n", out)
        self.assertEqual("", err)


if __name__ == "__main__":
    unittest.main()
