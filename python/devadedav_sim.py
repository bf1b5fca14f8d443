"""The simulated market's control surface, for testing code that uses
daveve.csdk.c_sdk against the stand-in devadedav.so.

    import devadedav_sim as sim
    sim.set_option("silent", 1)                 # the feed delivers nothing
    sim.set_status("zqi_subscribe", 1003)       # the next subscribes fail
    sim.queue("tick", '{"price": 10.5}')        # delivered by c_sdk.zqi_poll()
    sim.reset()                                 # all of it forgotten

On import it loads the devadedav.so beside daveve/csdk/c_sdk.so, the
library c_sdk itself loaded: the loader keeps one instance of it, so these
functions script and watch what the module talks to. With the vendor's
library in that place (it has no control surface) the import fails with
ImportError naming the missing functions.

Function names are the zqi_ names of daveve_csdk.h ("zqi_current_pb").
Strings are byte strings (`str`). Every function is safe to call from any
thread; `lib` is the ctypes library itself, for the zqi_ and sim_ functions
called directly (`sim.lib.zqi_stop()`).
"""
import ctypes
import os

from daveve.csdk import c_sdk

__all__ = ["LIB_PATH", "lib", "reset", "set_status", "set_answer", "set_error_text", "calls",
           "arg_str", "arg_int", "emit", "queue", "emit_threads", "wait_idle", "emit_numbered",
           "set_option"]

#: The library c_sdk loaded, which this module drives.
LIB_PATH = os.path.join(os.path.dirname(os.path.abspath(c_sdk.__file__)), "devadedav.so")

_INT, _STR, _LL = ctypes.c_int, ctypes.c_char_p, ctypes.c_longlong
# name: (result, arguments), as declared in the stand-in's devadedav_sim.h.
# Byte buffers go through c_char_p too: a str passes its own bytes, NULs
# included, with no copy.
_SIGNATURES = (
    ("sim_reset", None, []),
    ("sim_set_status", _INT, [_STR, _INT]),
    ("sim_set_answer", _INT, [_STR, _STR, _INT]),
    ("sim_set_error_text", _INT, [_INT, _STR]),
    ("sim_calls", _INT, [_STR]),
    ("sim_arg_str", _STR, [_STR, _INT]),
    ("sim_arg_int", _LL, [_STR, _INT]),
    ("sim_emit", _INT, [_STR, _STR, _INT]),
    ("sim_queue", _INT, [_STR, _STR, _INT]),
    ("sim_emit_threads", _INT, [_INT, _INT, _STR, _STR, _INT]),
    ("sim_wait_idle", _INT, [_INT]),
    ("sim_emit_numbered", _INT, [_INT, _INT]),
    ("sim_set_option", _INT, [_STR, _INT]),
)


def _load(path):
    library = ctypes.CDLL(path)
    missing = [name for name, _, _ in _SIGNATURES if not hasattr(library, name)]
    if missing:
        # Fail here rather than at the first call, in the middle of a test.
        raise ImportError("devadedav_sim: %s has no control surface (not the simulating "
                          "stand-in; the vendor's library?): missing %s"
                          % (path, ", ".join(missing)))
    for name, restype, argtypes in _SIGNATURES:
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


#: The ctypes.CDLL of LIB_PATH: the same instance that c_sdk calls.
lib = _load(LIB_PATH)


def _length(data, length):
    if length is not None:
        return length
    return len(data) if data is not None else 0


def reset():
    """Forgets scripts, recorded calls, queued events, subscriptions, settings, options and the
    simulated clock, and asks any feed to end without waiting; the callback stays registered."""
    lib.sim_reset()


def set_status(func, status):
    """Makes zqi_ function `func` record its call and return `status` without doing its work
    (zqi_set_event_callback_pb still registers); 0, or -1 for an unknown name."""
    return lib.sim_set_status(func, status)


def set_answer(func, data, length=None):
    """Scripts what zqi_current_pb (`length` bytes of `data`, len(data) by default; None: a null
    pointer), zqi_get_serv_addr or zqi_get_c_version (`data` up to its NUL, or None) hand back;
    0, or -1 for any other name."""
    return lib.sim_set_answer(func, data, _length(data, length))


def set_error_text(status, text):
    """Makes zqi_strerror(`status`) return `text` (None: a null pointer); returns 0."""
    return lib.sim_set_error_text(status, text)


def calls(func):
    """Calls of zqi_ function `func` since the last reset; -1 for an unknown name."""
    return lib.sim_calls(func)


def arg_str(func, index):
    """String argument `index` (0-based over all arguments) of the last call of `func`; None if
    it was NULL, is not a string, or no call was made."""
    return lib.sim_arg_str(func, index)


def arg_int(func, index):
    """Integer or bool (0/1) argument `index` of the last call of `func`; 0 if it is not an
    integer or no call was made."""
    return lib.sim_arg_int(func, index)


def emit(msg_type, data, length=None):
    """Calls the registered callback once, now, on this thread, with `length` bytes of `data`
    (len(data) by default); 0, or -1 when no callback is registered."""
    return lib.sim_emit(msg_type, data, _length(data, length))


def queue(msg_type, data, length=None):
    """Queues a copy of an event for the next zqi_poll or zqi_run, which deliver it on their
    calling thread; returns the queue's length."""
    return lib.sim_queue(msg_type, data, _length(data, length))


def emit_threads(threads, per_thread, msg_type, data, length=None):
    """Delivers `per_thread` copies of the event from each of `threads` new native threads at
    once, waits for them and returns the total delivered; -1 (nothing started) with no
    callback registered."""
    return lib.sim_emit_threads(threads, per_thread, msg_type, data, _length(data, length))


def wait_idle(timeout_ms=5000):
    """Waits at most `timeout_ms` until no feed (thread or zqi_run loop) is running or
    delivering; 0, or -1 on time-out (always so from inside a feed's own callback)."""
    return lib.sim_wait_idle(timeout_ms)


def emit_numbered(threads, per_thread):
    """As emit_threads with message type "seq" and payload "<thread>:<n>", both from 0."""
    return lib.sim_emit_numbered(threads, per_thread)


def set_option(name, value):
    """Switches on (non-zero) or off a behaviour a vendor library may have, all off after
    reset(): "stop_waits" (zqi_stop waits for the feed's callback under way) or "silent" (the
    feed delivers no tick or bar, as while the market is closed); 0, or -1 for an unknown name."""
    return lib.sim_set_option(name, value)
