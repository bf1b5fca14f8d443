"""How the records of c_sdk are copied and pickled.

A record answers every attribute name from its mapping (`r.anything` is
`r.data.get('anything')`), so the `__getstate__`, `__getnewargs__` and
`__setstate__` that copy and pickle look up by default read as None; and its
class names the module "c_sdk", which no process can import by that name.
Their reduction is therefore registered in copy_reg's table (importing the
package imports this module), and a pickle names `rebuild` here in place of
the class.

The path `daveve.csdk.records.rebuild`, its argument and the state that
follows it are a file format: pickles that users keep name them, so they stay
as they are. The function lives in a pure-Python module beside c_sdk because
importing it, as an unpickling process does, runs the package's __init__,
which imports c_sdk and registers these reductions first: that process finds
the classes and can pickle what it rebuilt.

The format: `rebuild(name)`, where name is "QuoteItemLikeDict2",
"TickLikeDict2" or "BarLikeDict2" (or, for a class given to `register`, the
class itself, pickled by reference), then the state `{"data": mapping}`. The
mapping is carried as itself, whatever its type: a copy shares it, a deep
copy and a pickle copy it as they would any object. The record is made before
its mapping, so a mapping that holds the record comes back holding the
rebuilt one.
"""
from __future__ import absolute_import

import copy_reg
import functools

from daveve.csdk import c_sdk

_NAMES = ("QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2")
# The classes as the module made them; rebuilt records are of these classes.
_CLASSES = dict((name, getattr(c_sdk, name)) for name in _NAMES)
_BASES = tuple(_CLASSES[name] for name in _NAMES)


def _is_record_class(cls):
    return isinstance(cls, type) and issubclass(cls, _BASES)


def _install(record, state):
    """Puts the travelled mapping in place of the record's placeholder."""
    if not (isinstance(state, dict) and "data" in state):
        raise TypeError("cannot rebuild a %s record from the state %r"
                        % (type(record).__name__, state))
    record.data = state["data"]


def rebuild(cls):
    """A record of `cls` (one of the three class names, or a class given to
    `register`), waiting for its mapping.

    Until the state arrives it wraps a placeholder that answers
    `__setstate__`: the record looks that name up in its mapping, as it does
    every name, and pickle, cPickle and copy all call what it finds with the
    state. Nothing else reads the record in between, so it exists before its
    mapping and a mapping that holds it can be rebuilt around it.
    """
    if isinstance(cls, basestring):
        record_class = _CLASSES.get(cls)
    else:
        record_class = cls if _is_record_class(cls) else None
    if record_class is None:
        raise TypeError("cannot rebuild a record of %r: not a record class" % (cls,))
    # As unpickling does for any class: no __init__, whose signature a
    # subclass may have changed. The assignment goes through the record's own
    # __setattr__, as every setting of the mapping does.
    record = record_class.__new__(record_class)
    record.data = {"__setstate__": functools.partial(_install, record)}
    return record


def _reduce(record):
    cls = type(record)
    try:
        mapping = record.data
    except AttributeError:
        raise TypeError("cannot copy or pickle a %s record whose data slot was never set"
                        % cls.__name__)
    name = cls.__name__
    key = name if _CLASSES.get(name) is cls else cls
    return rebuild, (key,), {"data": mapping}


def register(cls):
    """Lets the records of `cls`, a subclass of a record class, travel as
    those of the three classes do (copy_reg matches classes exactly, so a
    subclass is not covered by its base's registration).

    Only the mapping travels: a subclass that keeps other state of its own
    should define `__reduce__` instead. A pickle names `cls` by its module and
    name, so the process that unpickles must be able to import it.
    """
    if not _is_record_class(cls):
        raise TypeError("%r is not a subclass of a record class" % (cls,))
    copy_reg.pickle(cls, _reduce)


for _cls in _BASES:
    copy_reg.pickle(_cls, _reduce)
del _cls
