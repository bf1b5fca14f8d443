"""zqi_start and zqi_stop cycled a thousand times with events in flight: the
feed flat out on its own thread, stopped while it delivers and started again
while the stopped thread may still be finishing its last event, and numbered
events from two more native threads arriving all the while. Nothing is lost,
doubled or reordered per thread, nothing arrives once the feed is stopped,
and no thread is left behind."""
import threading
import unittest

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, scale, sim

CYCLES = scale(1000)
EMITTERS = 2
PER_EMITTER = scale(20000)
# Bounds every wait on another thread; never reached when things work.
DEADLINE_SECONDS = 120
SYMBOLS = ("SHSE.600000", "SZSE.000001")


def tick_key(payload):
    """(symbol, created_at) of a tick payload, read without a JSON parser:
    the stand-in writes both first, in this order."""
    symbol = payload.split('"symbol":"', 1)[1].split('"', 1)[0]
    created_at = payload.split('"created_at":"', 1)[1].split('"', 1)[0]
    return symbol, created_at


class StartStopCycleTest(ModuleTestCase):

    def test_cycles_with_events_in_flight(self):
        ticks = []     # (thread ident, payload)
        numbered = []  # payloads "<thread>:<n>"
        arrived = threading.Event()
        main = threading.current_thread().ident

        def receive(msg_type, payload):
            # One append per event, atomic under the interpreter lock.
            if msg_type == "tick":
                ticks.append((threading.current_thread().ident, payload))
                arrived.set()
            else:
                numbered.append(payload)

        c_sdk.py_zqi_set_data_callback(receive)
        c_sdk.py_zqi_set_timer(0)
        self.assertEqual(0, c_sdk.py_zqi_subscribe(",".join(SYMBOLS), "tick", True))

        emitted = []
        emitter = threading.Thread(
            target=lambda: emitted.append(sim.emit_numbered(EMITTERS, PER_EMITTER)))
        emitter.daemon = True
        emitter.start()

        problems = []
        for cycle in range(CYCLES):
            arrived.clear()
            status = c_sdk.py_zqi_start()
            if status != 0:
                problems.append("cycle %d: zqi_start gave %d" % (cycle, status))
                break
            # Stopped only once this cycle's feed delivers: always in flight.
            if not arrived.wait(DEADLINE_SECONDS):
                problems.append("cycle %d: no event within %d s" % (cycle, DEADLINE_SECONDS))
                break
            status = c_sdk.py_zqi_stop()
            if status != 0:
                problems.append("cycle %d: zqi_stop gave %d" % (cycle, status))
                break
        emitter.join(DEADLINE_SECONDS)
        self.assertFalse(emitter.is_alive(), "the emitting threads did not end")
        self.assertEqual(0, sim.wait_idle(DEADLINE_SECONDS * 1000), "a feed thread outlived stop")
        self.assertEqual([], problems)

        # Nothing arrives once stopped and idle.
        count = len(ticks) + len(numbered)
        self.assertEqual(0, c_sdk.zqi_poll())
        self.assertEqual(0, sim.wait_idle(5000))
        self.assertEqual(count, len(ticks) + len(numbered))

        # Numbered events: each exactly once, in order within its thread.
        self.assertEqual([EMITTERS * PER_EMITTER], emitted)
        by_thread = [[] for _ in range(EMITTERS)]
        for payload in numbered:
            thread, n = payload.split(":")
            by_thread[int(thread)].append(int(n))
        for thread, numbers in enumerate(by_thread):
            self.assertEqual(range(PER_EMITTER), numbers, "emitting thread %d" % thread)

        # Feed ticks: never on this thread; per feed thread and symbol in
        # strictly increasing simulated time (not doubled, not reordered);
        # no tick delivered twice across threads.
        self.assertGreaterEqual(len(ticks), CYCLES)
        last = {}
        seen = set()
        for ident, payload in ticks:
            self.assertNotEqual(main, ident)
            key = tick_key(payload)
            self.assertIn(key[0], SYMBOLS)
            self.assertNotIn(key, seen, "tick delivered twice")
            seen.add(key)
            # A thread id may be reused by a later feed thread, which starts
            # later on the same simulated clock: still increasing.
            previous = last.get((ident, key[0]))
            self.assertTrue(previous is None or previous < key[1],
                            "thread %x: %s after %s" % (ident, key[1], previous))
            last[(ident, key[0])] = key[1]


if __name__ == "__main__":
    unittest.main()
