"""Streaming market data through daveve's native client.

Run it with `make demo`, or after `make`:

    PYTHONPATH=build/python python2.7 examples/stream.py

What a program using the client does, in order:

1. configure the client: access token, service address, SDK version, timer;
2. register one callback; every pushed event arrives there as two byte
   strings, the message type ("tick" or "bar") and a JSON payload;
3. subscribe instruments, here two by tick and one by 60-second bars;
4. run the client on this thread with py_zqi_run, which returns once the
   callback calls py_zqi_stop;
5. ask for a snapshot with py_zqi_current;
6. or start the client on its own feed thread with py_zqi_start, carry on
   with other work meanwhile, and stop it with py_zqi_stop.

Payloads are decoded with json and wrapped in the record classes, which give
attribute access over the decoded dict: tick.price reads tick.data['price'].

Failing statuses are returned, never raised, and logged through the package
logger; an exception raised in the callback is printed and ignored, so one bad
event does not stop the stream.
"""
import json
import sys
import threading
import time

from daveve.constant import CSDK_OPERATE_SUCCESS
from daveve.csdk import c_sdk

TOKEN = "demo-token"
SERVICE_ADDRESS = "127.0.0.1:7001"  # the simulated client needs no network
SDK_VERSION = "1.0.0"
SDK_LANGUAGE = "python"
TIMER_MS = 5  # one feed interval; each one moves the simulated clock 3 seconds

TICK_SYMBOLS = "SHSE.600000,SZSE.000001"
BAR_SYMBOL = "SHSE.600519"
BAR_FREQUENCY = "60s"  # a bar closes every 20 intervals

RUN_EVENT_LIMIT = 200  # py_zqi_run stops at the first bar, or after this many events
START_EVENT_COUNT = 6  # events to show from the feed thread
START_WAIT_SECONDS = 5.0

MAIN_THREAD = threading.current_thread()


def clock(iso_time):
    """'2026-01-05T09:30:03+08:00' -> '09:30:03'"""
    return iso_time[11:19] if iso_time else "--:--:--"


def describe_tick(tick):
    quotes = tick.quotes or []
    best = c_sdk.QuoteItemLikeDict2(quotes[0]) if quotes else None
    line = "%s  tick %-12s price %7.2f  volume %7d" % (
        clock(tick.created_at), tick.symbol, tick.price, tick.cum_volume)
    if best is not None:
        line += "  bid %.2f x %-5d ask %.2f x %d" % (best.bid_p, best.bid_v, best.ask_p,
                                                     best.ask_v)
    return line


def describe_bar(bar):
    return "%s  bar  %-12s %-4s O %.2f H %.2f L %.2f C %.2f  volume %d" % (
        clock(bar.eob), bar.symbol, bar.frequency, bar.open, bar.high, bar.low, bar.close,
        bar.volume)


def describe(msg_type, payload):
    fields = json.loads(payload)
    if msg_type == "tick":
        return describe_tick(c_sdk.TickLikeDict2(fields))
    if msg_type == "bar":
        return describe_bar(c_sdk.BarLikeDict2(fields))
    return "%s  %s" % (msg_type, payload)


class Printer(object):
    """The callback: prints one line per event and stops the client once it
    has seen enough. It may run on the client's feed thread."""

    def __init__(self, enough):
        self.enough = enough  # (msg_type, count so far) -> True to stop
        self.count = 0
        self.bars = 0
        self.stopped = threading.Event()

    def __call__(self, msg_type, payload):
        if self.stopped.is_set():
            return  # an event already under way when the stop was asked for
        self.count += 1
        self.bars += msg_type == "bar"
        where = "" if threading.current_thread() is MAIN_THREAD else "  [feed thread]"
        print("%4d  %s%s" % (self.count, describe(msg_type, payload), where))
        if self.enough(self):
            c_sdk.py_zqi_stop()
            self.stopped.set()


def check(what, status):
    if status != CSDK_OPERATE_SUCCESS:
        sys.exit("%s failed: status %d, %s" % (what, status, c_sdk.py_zqi_strerror(status)))


def configure():
    check("py_zqi_set_token", c_sdk.py_zqi_set_token(TOKEN))
    c_sdk.py_zqi_set_serv_addr(SERVICE_ADDRESS)
    c_sdk.py_zqi_set_version(SDK_VERSION, SDK_LANGUAGE)
    c_sdk.py_zqi_set_timer(TIMER_MS)
    print("native client %s, service %s" % (c_sdk.py_zqi_get_c_version(),
                                            c_sdk.py_zqi_get_serv_addr("md")))


def subscribe():
    check("py_zqi_subscribe", c_sdk.py_zqi_subscribe(TICK_SYMBOLS, "tick", True))
    # False keeps the tick subscriptions made just before.
    check("py_zqi_subscribe", c_sdk.py_zqi_subscribe(BAR_SYMBOL, BAR_FREQUENCY, False))
    print("subscribed %s by tick and %s by %s bars" % (TICK_SYMBOLS, BAR_SYMBOL, BAR_FREQUENCY))


def run_on_this_thread():
    print("")
    print("== py_zqi_run: events arrive on this thread until the callback stops the client")
    printer = Printer(lambda p: p.bars >= 1 or p.count >= RUN_EVENT_LIMIT)
    c_sdk.py_zqi_set_data_callback(printer)
    check("py_zqi_run", c_sdk.py_zqi_run())
    print("py_zqi_run returned after %d events (%d ticks, %d bar)" % (
        printer.count, printer.count - printer.bars, printer.bars))


def show_snapshot():
    print("")
    print("== py_zqi_current: the latest state, pulled")
    status, answer = c_sdk.py_zqi_current(TICK_SYMBOLS, "symbol,created_at,price,cum_volume")
    check("py_zqi_current", status)
    for fields in json.loads(answer):
        tick = c_sdk.TickLikeDict2(fields)
        print("%s  snapshot %-12s price %7.2f  volume %7d" % (
            clock(tick.created_at), tick.symbol, tick.price, tick.cum_volume))


def start_feed_thread():
    print("")
    print("== py_zqi_start: events arrive on the client's feed thread while this one sleeps")
    printer = Printer(lambda p: p.count >= START_EVENT_COUNT)
    c_sdk.py_zqi_set_data_callback(printer)
    check("py_zqi_start", c_sdk.py_zqi_start())
    deadline = time.time() + START_WAIT_SECONDS
    naps = 0
    while not printer.stopped.is_set() and time.time() < deadline:
        time.sleep(0.01)  # any work of the main thread; the events do not need it
        naps += 1
    if not printer.stopped.is_set():
        check("py_zqi_stop", c_sdk.py_zqi_stop())
        sys.exit("only %d events from the feed thread in %.0f s" % (printer.count,
                                                                    START_WAIT_SECONDS))
    print("the main thread kept sleeping meanwhile (%d naps of 10 ms); "
          "the callback stopped the client" % naps)


def main():
    configure()
    subscribe()
    run_on_this_thread()
    show_snapshot()
    start_feed_thread()
    return 0


if __name__ == "__main__":
    sys.exit(main())
