"""The module's wrappers as a user without a compiler would write them: a
ctypes binding of the same devadedav.so with Python-level decorators and
status checks. A baseline for the benchmark, not part of the package."""
import ctypes
import functools

from daveve.constant import CSDK_OPERATE_SUCCESS
from daveve.utils import rovazozarizo

IS_PY2 = True

EVENT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int)

lib = None
_registered = None  # keeps the ctypes callback alive while the library holds it
f = None


def load(path):
    """Binds the library at `path` (the instance c_sdk already loaded)."""
    global lib
    lib = ctypes.CDLL(path)
    c_int, c_char_p = ctypes.c_int, ctypes.c_char_p
    sigs = {
        "zqi_init": (c_int, []),
        "zqi_poll": (c_int, []),
        "zqi_run": (c_int, []),
        "zqi_strerror": (c_char_p, [c_int]),
        "zqi_set_token": (c_int, [c_char_p]),
        "zqi_subscribe": (c_int, [c_char_p, c_char_p, ctypes.c_bool]),
        "zqi_current_pb": (c_int, [c_char_p, c_char_p, ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.POINTER(c_int)]),
        "zqi_set_event_callback_pb": (c_int, [EVENT_CALLBACK]),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def adapt_to_python3(func):
    def wrapper(*args, **kwargs):
        if IS_PY2:
            return func(*args, **kwargs)
        new_args = []
        for arg in args:
            if isinstance(arg, str):
                arg = arg.encode("ascii")
            new_args.append(arg)
        for k, v in list(kwargs.items()):
            if isinstance(v, str):
                kwargs[k] = v.encode("ascii")
        return func(*tuple(new_args), **kwargs)
    return wrapper


def py_zqi_strerror(errorno):
    return lib.zqi_strerror(errorno) or ""


def abnormal_check(status):
    if status == CSDK_OPERATE_SUCCESS:
        return
    errer_info = py_zqi_strerror(status).decode("utf8")
    rovazozarizo.warning(u"error code={}, error info={}".format(status, errer_info))


def c_status_fail(status, cfunname=""):
    isfail = status != CSDK_OPERATE_SUCCESS
    if isfail:
        errer_info = py_zqi_strerror(status).decode("utf8")
        if cfunname:
            rovazozarizo.debug(u"invoke c fun={} error code={}, error info={}".format(
                cfunname, status, errer_info))
        else:
            rovazozarizo.debug(u"invoke c fun error code={}, error info={}".format(
                status, errer_info))
    return isfail


def abnormal_check_decorator(func):
    @functools.wraps(func)
    def decorator(*args, **kwargs):
        status = func(*args, **kwargs)
        abnormal_check(status)
        return status
    return decorator


def zqi_init():
    return lib.zqi_init()


def zqi_poll():
    return lib.zqi_poll()


@abnormal_check_decorator
def py_zqi_run():
    return lib.zqi_run()


@abnormal_check_decorator
@adapt_to_python3
def py_zqi_set_token(token):
    return lib.zqi_set_token(token)


@abnormal_check_decorator
@adapt_to_python3
def py_zqi_subscribe(symbols, frequency, unsubscribe_previous):
    return lib.zqi_subscribe(symbols, frequency, bool(unsubscribe_previous))


@adapt_to_python3
def py_zqi_current(symbols, fields):
    res = ctypes.c_void_p()
    res_len = ctypes.c_int()
    status = lib.zqi_current_pb(symbols, fields, ctypes.byref(res), ctypes.byref(res_len))
    answer = ctypes.string_at(res, res_len.value) if res.value else ""
    abnormal_check(status)
    if status == CSDK_OPERATE_SUCCESS:
        return status, answer
    return status, None


def _callback_wrapper(msg_type, data, data_len):
    try:
        payload = ctypes.string_at(data, data_len) if data_len > 0 else ""
        f(msg_type if IS_PY2 else msg_type.decode(), payload)
    except Exception:
        import traceback
        traceback.print_exc()


def py_zqi_set_data_callback(pythonf):
    global f, _registered
    f = pythonf
    _registered = EVENT_CALLBACK(_callback_wrapper)
    lib.zqi_set_event_callback_pb(_registered)


class TickLikeDict2(object):
    """A record with one field, as a user would write it in Python: the
    baseline the module's record classes are measured against."""
    __slots__ = ("data",)

    def __init__(self, data):
        self.data = data

    @property
    def price(self):
        return self.data.get("price")

    @price.setter
    def price(self, value):
        self.data["price"] = value

    def __getitem__(self, item):
        return self.data.get(item)

    def __setitem__(self, item, value):
        self.data[item] = value
