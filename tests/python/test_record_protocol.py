# -*- coding: utf-8 -*-
"""The dict-like record protocol shared by QuoteItemLikeDict2, TickLikeDict2
and BarLikeDict2: the data slot, attribute and item access over the wrapped
mapping, the text forms, argument errors and failures."""
import __builtin__
import operator
import sys
import textwrap
import traceback
import types
import weakref

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, deepest, raised, run_python

CLASS_NAMES = ("QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2")
METHODS = ("__init__", "__getitem__", "__setitem__", "__getattr__", "__setattr__", "__str__",
           "__repr__")


def record_classes():
    return [getattr(c_sdk, name) for name in CLASS_NAMES]


class Recording(dict):
    """A dict that records the calls the record makes on it."""

    def __init__(self, *args, **kwargs):
        dict.__init__(self, *args, **kwargs)
        self.calls = []

    def get(self, key, default=None):
        self.calls.append(("get", key))
        return dict.get(self, key, default)

    def __setitem__(self, key, value):
        self.calls.append(("set", key, value))
        dict.__setitem__(self, key, value)


class Boom(Exception):
    pass


class Exploding(object):
    """A mapping whose every operation raises."""

    def get(self, key):
        raise Boom("get %r" % (key,))

    def __setitem__(self, key, value):
        raise Boom("set %r" % (key,))


class ClassShapeTest(ModuleTestCase):

    def test_each_class_is_a_plain_new_style_class_over_object(self):
        for cls in record_classes():
            self.assertIs(type, type(cls))
            self.assertEqual((object,), cls.__bases__)
            self.assertEqual("c_sdk", cls.__module__)
            self.assertEqual(cls.__name__, cls.__dict__["__qualname__"])
            self.assertEqual(["data"], cls.__dict__["__slots__"])

    def test_classes_are_bound_under_their_own_names(self):
        for name in CLASS_NAMES:
            self.assertEqual(name, getattr(c_sdk, name).__name__)

    def test_namespace_holds_the_methods_slot_and_fields_only(self):
        for cls in record_classes():
            extra = set(cls.__dict__) - set(METHODS) - {
                "__module__", "__qualname__", "__slots__", "__doc__", "data"}
            self.assertTrue(extra, cls)
            for name in extra:
                self.assertIsInstance(cls.__dict__[name], property, (cls, name))

    def test_methods_bind_like_python_functions_and_have_no_docstring(self):
        for cls in record_classes():
            record = cls({})
            for name in METHODS:
                fn = cls.__dict__[name]
                self.assertEqual(name, fn.__name__)
                self.assertEqual("%s.%s" % (cls.__name__, name), fn.__qualname__)
                self.assertEqual("c_sdk", fn.__module__)
                self.assertIsNone(fn.__doc__)
                bound = getattr(record, name)
                self.assertIsInstance(bound, types.MethodType)
                self.assertIs(record, bound.__self__)
                self.assertIs(fn, bound.__func__)

    def test_method_parameters(self):
        expected = {
            "__init__": ("self", "data"),
            "__getitem__": ("self", "item"),
            "__setitem__": ("self", "item", "value"),
            "__getattr__": ("self", "item"),
            "__setattr__": ("self", "item", "value"),
            "__str__": ("self",),
            "__repr__": ("self",),
        }
        cls = c_sdk.TickLikeDict2
        for name, params in expected.items():
            code = cls.__dict__[name].__code__
            self.assertEqual(params, code.co_varnames[:code.co_argcount], name)

    def test_instances_have_no_dict_and_no_weak_references(self):
        for cls in record_classes():
            self.assertNotIn("__dict__", cls.__dict__)
            self.assertNotIn("__weakref__", cls.__dict__)
            record = cls({})
            # No instance dictionary: the name falls through to the mapping.
            self.assertIsNone(record.__dict__)
            self.assertRaises(TypeError, weakref.ref, record)

    def test_classes_can_be_subclassed(self):
        class Sub(c_sdk.TickLikeDict2):
            pass

        data = {"price": 2}
        record = Sub(data)
        self.assertIs(data, record.data)
        self.assertEqual(2, record.price)
        self.assertEqual(2, record["price"])

    def test_records_compare_and_hash_by_identity(self):
        data = {"price": 1}
        a, b = c_sdk.TickLikeDict2(data), c_sdk.TickLikeDict2(data)
        self.assertNotEqual(a, b)
        self.assertEqual(a, a)
        self.assertEqual(hash(a), hash(a))


class ConstructionTest(ModuleTestCase):

    def test_the_slot_holds_the_very_object_passed(self):
        for cls in record_classes():
            data = {}
            self.assertIs(data, cls(data).data)
            self.assertIs(data, cls(data=data).data)

    def test_any_object_is_accepted(self):
        for value in (5, None, "text", [1], object()):
            self.assertIs(value, c_sdk.TickLikeDict2(value).data)

    def test_wrong_argument_counts(self):
        for cls in record_classes():
            self.assertRaisesText(
                TypeError, "__init__() takes exactly 2 positional arguments (1 given)", cls)
            self.assertRaisesText(
                TypeError, "__init__() takes exactly 2 positional arguments (3 given)",
                cls, {}, {})

    def test_keyword_errors(self):
        cls = c_sdk.TickLikeDict2
        self.assertRaisesText(
            TypeError, "__init__() got an unexpected keyword argument 'mapping'",
            cls, mapping={})
        self.assertRaisesText(
            TypeError, "__init__() got multiple values for keyword argument 'data'",
            cls, {}, data={})

    def test_init_assigns_through_the_class_setattr(self):
        record = c_sdk.TickLikeDict2({"a": 1})
        replacement = {"b": 2}
        self.assertIsNone(c_sdk.TickLikeDict2.__init__(record, replacement))
        self.assertIs(replacement, record.data)


class AttributeAccessTest(ModuleTestCase):

    def test_empty_mapping_reads_none_for_any_name(self):
        for cls in record_classes():
            record = cls({})
            for name in ("price", "bid_p", "eob", "anything", "zz_top"):
                self.assertIsNone(getattr(record, name), (cls, name))
                self.assertTrue(hasattr(record, name))

    def test_reads_go_to_the_mapping_get(self):
        data = Recording(foo=1)
        record = c_sdk.TickLikeDict2(data)
        self.assertEqual(1, record.foo)
        self.assertEqual([("get", "foo")], data.calls)

    def test_the_fallback_returns_what_get_returns(self):
        class Defaulting(object):
            def get(self, key):
                return ("default", key)

        record = c_sdk.BarLikeDict2(Defaulting())
        self.assertEqual(("default", "anything"), record.anything)

    def test_a_key_added_later_reads_through_the_record(self):
        data = {}
        record = c_sdk.TickLikeDict2(data)
        data["late"] = "here"
        self.assertEqual("here", record.late)

    def test_assigning_any_other_name_writes_the_mapping(self):
        for cls in record_classes():
            data = {}
            record = cls(data)
            record.foo = 1
            record.price = 5
            self.assertEqual({"foo": 1, "price": 5}, data)
            self.assertIs(data, record.data)

    def test_assignment_makes_one_item_assignment(self):
        data = Recording()
        record = c_sdk.QuoteItemLikeDict2(data)
        record.anything = 3
        self.assertEqual([("set", "anything", 3)], data.calls)

    def test_assigning_data_swaps_the_mapping_without_copying(self):
        old, new = {"a": 1}, {"b": 2}
        record = c_sdk.TickLikeDict2(old)
        record.data = new
        self.assertIs(new, record.data)
        self.assertEqual({"a": 1}, old)
        self.assertEqual({"b": 2}, new)
        self.assertEqual(2, record.b)

    def test_any_name_equal_to_data_reaches_the_slot(self):
        record = c_sdk.TickLikeDict2({})
        replacement = {"u": 1}
        record.__setattr__(u"data", replacement)
        self.assertIs(replacement, record.data)

    def test_setattr_compares_other_names_by_python_inequality(self):
        class Name(str):
            """Spelled "data", yet claims to differ from it."""

            def __ne__(self, other):
                return True

        data = {}
        record = c_sdk.TickLikeDict2(data)
        record.__setattr__(Name("data"), "to the mapping")
        self.assertEqual({"data": "to the mapping"}, data)
        self.assertIs(data, record.data)

    def test_setattr_with_a_non_string_name_writes_the_mapping(self):
        data = {}
        record = c_sdk.TickLikeDict2(data)
        self.assertIsNone(record.__setattr__(7, "seven"))
        self.assertEqual({7: "seven"}, data)

    def test_getattr_called_directly(self):
        data = {"data": "inner", "x": 1}
        record = c_sdk.TickLikeDict2(data)
        self.assertEqual(1, record.__getattr__("x"))
        self.assertEqual("inner", record.__getattr__("data"))
        self.assertEqual(1, record.__getattr__(item="x"))

    def test_data_is_found_by_ordinary_lookup(self):
        class Overriding(c_sdk.TickLikeDict2):
            data = property(lambda self: {"price": 42, "k": "v"})

        record = Overriding.__new__(Overriding)
        self.assertEqual(42, record.price)
        self.assertEqual("v", record["k"])
        self.assertEqual("v", record.k)

    def test_deleting_an_attribute_is_objects_own_behaviour(self):
        data = {"foo": 1}
        record = c_sdk.TickLikeDict2(data)
        self.assertRaises(AttributeError, delattr, record, "foo")
        self.assertEqual({"foo": 1}, data)


class ClassLookupTest(ModuleTestCase):

    def test_a_missing_class_name_fails_the_data_assignment(self):
        for name in CLASS_NAMES:
            cls = getattr(c_sdk, name)
            old = {"a": 1}
            record = cls(old)
            delattr(c_sdk, name)
            try:
                with self.assertRaises(NameError) as ctx:
                    record.data = {}
                self.assertEqual("name '%s' is not defined" % name, str(ctx.exception))
                self.assertIs(old, record.data)
                self.assertRaises(NameError, cls, {})
                record.other = 2  # other names never look the class up
                self.assertEqual({"a": 1, "other": 2}, old)
            finally:
                setattr(c_sdk, name, cls)

    def test_the_class_is_looked_up_at_each_assignment(self):
        record = c_sdk.TickLikeDict2({})
        c_sdk.TickLikeDict2 = c_sdk.BarLikeDict2
        with self.assertRaises(TypeError):  # super(BarLikeDict2, a tick)
            record.data = {}

    def test_super_is_the_builtin_cached_at_import(self):
        def broken(*args):
            raise AssertionError("the rebound builtin was called")

        saved = __builtin__.super
        __builtin__.super = broken
        try:
            record = c_sdk.TickLikeDict2({})
            replacement = {}
            record.data = replacement
            self.assertIs(replacement, record.data)
        finally:
            __builtin__.super = saved


class ItemAccessTest(ModuleTestCase):

    def test_items_read_through_get(self):
        for cls in record_classes():
            record = cls({"price": 1, 3: "three"})
            self.assertEqual(1, record["price"])
            self.assertEqual("three", record[3])
            self.assertIsNone(record["absent"])

    def test_items_write_the_mapping(self):
        for cls in record_classes():
            data = {}
            record = cls(data)
            record["price"] = 7
            record[(1, 2)] = "pair"
            self.assertEqual({"price": 7, (1, 2): "pair"}, data)

    def test_the_data_key_is_an_ordinary_key(self):
        data = {}
        record = c_sdk.TickLikeDict2(data)
        record["data"] = 1
        self.assertEqual({"data": 1}, data)
        self.assertIs(data, record.data)
        self.assertEqual(1, record["data"])

    def test_item_methods_take_keywords(self):
        data = {}
        record = c_sdk.BarLikeDict2(data)
        self.assertIsNone(record.__setitem__(item="k", value="v"))
        self.assertEqual("v", record.__getitem__(item="k"))

    def test_argument_errors(self):
        record = c_sdk.TickLikeDict2({})
        self.assertRaisesText(
            TypeError, "__getitem__() takes exactly 2 positional arguments (1 given)",
            record.__getitem__)
        self.assertRaisesText(
            TypeError, "__setitem__() takes exactly 3 positional arguments (2 given)",
            record.__setitem__, "k")
        self.assertRaisesText(
            TypeError, "__setitem__() takes exactly 3 positional arguments (4 given)",
            record.__setitem__, "k", "v", "w")
        self.assertRaisesText(
            TypeError, "__getattr__() takes exactly 2 positional arguments (3 given)",
            record.__getattr__, "a", "b")
        self.assertRaisesText(
            TypeError, "__setattr__() takes exactly 3 positional arguments (2 given)",
            record.__setattr__, "a")
        self.assertRaisesText(
            TypeError, "__getitem__() got an unexpected keyword argument 'key'",
            record.__getitem__, key="k")
        self.assertRaisesText(
            TypeError, "__setitem__() got multiple values for keyword argument 'item'",
            record.__setitem__, "k", item="k")

    def test_missing_parameter_with_keywords_counts_those_before_it(self):
        record = c_sdk.TickLikeDict2({})
        cls = c_sdk.TickLikeDict2
        self.assertRaisesText(
            TypeError, "__setitem__() takes exactly 3 positional arguments (1 given)",
            cls.__setitem__, record, value=1)
        self.assertRaisesText(
            TypeError, "__setitem__() takes exactly 3 positional arguments (2 given)",
            cls.__setitem__, record, item="k")
        self.assertRaisesText(
            TypeError, "__setattr__() takes exactly 3 positional arguments (0 given)",
            cls.__setattr__.__func__, item="k", value=1)


class TextFormTest(ModuleTestCase):

    def test_str_and_repr_are_the_mappings_own(self):
        for cls in record_classes():
            data = {"price": 1.5, "symbol": "SHSE.600000"}
            record = cls(data)
            self.assertEqual(str(data), str(record))
            self.assertEqual(repr(data), repr(record))

    def test_the_mapping_methods_are_looked_up_on_the_instance(self):
        class Mapping(dict):
            pass

        data = Mapping()
        data.__str__ = lambda: u"unicode text"
        data.__repr__ = lambda: 12
        record = c_sdk.TickLikeDict2(data)
        self.assertEqual(u"unicode text", record.__str__())
        self.assertEqual(12, record.__repr__())

    def test_argument_errors(self):
        record = c_sdk.TickLikeDict2({})
        cls = c_sdk.TickLikeDict2
        self.assertRaisesText(
            TypeError, "__str__() takes exactly one argument (2 given)", record.__str__, 1)
        self.assertRaisesText(
            TypeError, "__repr__() takes exactly one argument (0 given)", cls.__repr__.__func__)
        self.assertRaisesText(
            TypeError, "__str__() takes no keyword arguments",
            lambda: cls.__str__.__func__(self=record))


class FailureTest(ModuleTestCase):

    def test_a_non_mapping_fails_at_first_use_not_when_made(self):
        record = c_sdk.TickLikeDict2(5)
        for read in (lambda: record.price, lambda: record["price"], lambda: record.other):
            self.assertRaisesText(AttributeError, "'int' object has no attribute 'get'", read)

    def test_mapping_errors_propagate_unchanged(self):
        record = c_sdk.BarLikeDict2(Exploding())
        self.assertRaisesText(Boom, "get 'close'", lambda: record.close)
        self.assertRaisesText(Boom, "get 'k'", lambda: record["k"])
        self.assertRaisesText(Boom, "get 'other'", lambda: record.other)
        with self.assertRaises(Boom):
            record.close = 1
        with self.assertRaises(Boom):
            record["k"] = 1

    def test_unhashable_keys_raise_the_mappings_type_error(self):
        data = {}
        record = c_sdk.TickLikeDict2(data)
        self.assertRaises(TypeError, lambda: record[[1]])
        with self.assertRaises(TypeError):
            record[[1]] = 2
        self.assertEqual({}, data)

    def test_hasattr_is_false_only_when_the_mapping_fails(self):
        self.assertFalse(hasattr(c_sdk.TickLikeDict2(5), "anything"))
        self.assertTrue(hasattr(c_sdk.TickLikeDict2({}), "anything"))

    def test_traceback_entries_name_class_and_method(self):
        record = c_sdk.TickLikeDict2(5)
        cases = [
            (lambda: record["k"], "c_sdk.TickLikeDict2.__getitem__"),
            (lambda: record.other, "c_sdk.TickLikeDict2.__getattr__"),
            (lambda: record.__setitem__("k", 1), "c_sdk.TickLikeDict2.__setitem__"),
            (lambda: record.__setattr__("k", 1), "c_sdk.TickLikeDict2.__setattr__"),
            (lambda: c_sdk.QuoteItemLikeDict2(), "c_sdk.QuoteItemLikeDict2.__init__"),
        ]
        for call, name in cases:
            _, entries = raised(Exception, call)
            self.assertEqual([name], entries)

    def test_a_record_whose_slot_was_never_set_raises_attribute_error(self):
        for cls in record_classes():
            record = cls.__new__(cls)
            for read in (lambda: record.data, lambda: record.price, lambda: record["x"],
                         lambda: record.other, lambda: str(record), lambda: repr(record)):
                self.assertRaisesText(AttributeError, "data", read)
            record.data = {"x": 1}
            self.assertEqual(1, record["x"])


class IterationTest(ModuleTestCase):
    """Item reads answer every key, so the interpreter's index-by-index
    fallback would never end: records refuse iteration instead."""

    def test_iteration_and_membership_raise_type_error_naming_the_class(self):
        class Sub(c_sdk.TickLikeDict2):
            pass

        class SubSub(Sub):
            def __init__(self, data):
                self.data = data

        for cls in record_classes() + [Sub, SubSub]:
            record = cls({"price": 1})
            iterate = "'%s' object is not iterable" % cls.__name__
            # Membership words it as the interpreter does for any non-iterable.
            member = "argument of type '%s' is not iterable" % cls.__name__
            for operation, text in ((iter, iterate), (list, iterate), (tuple, iterate),
                                    (lambda r: "price" in r, member), (lambda r: 0 in r, member)):
                exc, _ = raised(TypeError, operation, record)
                self.assertEqual(text, str(exc), cls.__name__)

    # Changes to a record class after records exist, by the class of the
    # record: T (a record class), Sub (a subclass of it) or Abstract (one
    # with the ABCMeta metaclass); f is a working __iter__.
    CHANGES = {
        "T": {
            "set then delete": "T.__iter__ = f; del T.__iter__",
            "set twice then delete": "T.__iter__ = f; T.__iter__ = f; del T.__iter__",
            "None then delete": "T.__iter__ = None; del T.__iter__",
            "setattr and delattr": "setattr(T, '__iter__', f); delattr(T, '__iter__')",
            "unicode name": "setattr(T, u'__iter__', f); delattr(T, u'__iter__')",
            "type.__setattr__":
                "type.__setattr__(T, '__iter__', f); type.__delattr__(T, '__iter__')",
            "item access replaced and put back":
                "g = T.__dict__['__getitem__']; T.__getitem__ = lambda s, k: 1; T.__getitem__ = g",
        },
        "Sub": {
            "on a subclass": "Sub.__iter__ = f; del Sub.__iter__",
            "on the base, seen by a subclass": "T.__iter__ = f; del T.__iter__",
            "on both": "T.__iter__ = f; Sub.__iter__ = f; del Sub.__iter__; del T.__iter__",
        },
        "Abstract": {
            "an ABCMeta subclass": "Abstract.__iter__ = f; del Abstract.__iter__",
        },
    }

    def test_refused_whatever_was_done_to_the_class(self):
        # Each change in a child of its own: the classes are the module's.
        # The fallback iteration never ends, so it is cut at 3 items.
        cases = [(target, case, statements)
                 for target, changes in sorted(self.CHANGES.items())
                 for case, statements in sorted(changes.items())]
        for target, case, statements in cases:
            code = textwrap.dedent("""\
                import abc, itertools
                from daveve.csdk import c_sdk
                T = c_sdk.TickLikeDict2
                class Sub(T):
                    pass
                class Abstract(T):
                    __metaclass__ = abc.ABCMeta
                f = lambda self: iter(['kept'])
                record = {target}({{'price': 1}})
                {statements}
                for attempt in range(2):
                    try:
                        print list(itertools.islice(iter(record), 3))
                    except TypeError as e:
                        print e
                T.__iter__ = f
                print list(record)
                """).format(target=target, statements=statements)
            rc, out, err = run_python(code, timeout=60)
            name = {"T": "TickLikeDict2"}.get(target, target)
            refused = "'%s' object is not iterable\n" % name
            self.assertEqual((0, refused * 2 + "['kept']\n", ""), (rc, out, err), case)

    def test_no_name_is_added_to_the_class(self):
        for cls in record_classes():
            self.assertNotIn("__iter__", cls.__dict__)
            self.assertNotIn("__contains__", cls.__dict__)

    def test_a_subclass_may_define_its_own_iteration(self):
        class Keys(c_sdk.BarLikeDict2):
            def __iter__(self):
                return iter(sorted(self.data))

        record = Keys({"open": 1, "close": 2})
        self.assertEqual(["close", "open"], list(record))
        self.assertTrue("open" in record)

    def test_methods_called_on_foreign_objects_leave_their_types_alone(self):
        # The raw methods take any object. A refused call, or a call that
        # reaches a foreign class through a rebound class name, must not
        # give that type the records' iteration slot: a slot written into
        # object or int would be inherited by every type readied later.
        code = "\n".join([
            "import mmap",
            "from daveve.csdk import c_sdk",
            "setattr_ = c_sdk.TickLikeDict2.__dict__['__setattr__']",
            "class Plain(object):",
            "    def __getitem__(self, i):",
            "        if i < 3: return i",
            "        raise IndexError(i)",
            "for target in (object(), 5):",
            "    try:",
            "        setattr_(target, 'data', 1)",
            "    except TypeError as exc:",
            "        print 'refused'",
            "c_sdk.TickLikeDict2 = Plain",
            "plain = Plain()",
            "setattr_(plain, 'data', 1)",
            "print plain.data, list(plain)",
            "print list(mmap.mmap(-1, 3)) == ['\\x00'] * 3, list(iter(xrange(2)))",
        ])
        rc, out, err = run_python(code, timeout=60)
        self.assertEqual((0, "refused\nrefused\n1 [0, 1, 2]\nTrue [0, 1]\n", ""), (rc, out, err))


class ReferenceTest(ModuleTestCase):

    def test_no_objects_left_behind(self):
        data = {"price": 1.5, "quotes": [{"bid_p": 1}]}
        other = {}

        def exercise():
            got = []
            for cls in record_classes():
                record = cls(data)
                got += [record, record.price, record.other, record["price"]]
                record["k"] = 1
                record.k = 2
                record.data = other
                record.data = data
                got += [record.data, str(record), repr(record)]
            bad = c_sdk.TickLikeDict2(5)
            for call in (lambda: bad.price, lambda: bad["k"], lambda: c_sdk.TickLikeDict2(),
                         lambda: bad.__setattr__("a")):
                try:
                    call()
                except (AttributeError, TypeError):
                    pass
            return got

        self.assertNoGrowth(exercise, repeat=500)

    def test_no_references_kept_to_mapping_keys_or_values(self):
        data = {"price": 1.5}
        key, value, other = "a-key", object(), {}
        record = c_sdk.TickLikeDict2(data)
        watched = (data, key, value, other)
        before = [sys.getrefcount(obj) for obj in watched]
        for _ in range(1000):
            record[key] = value
            record[key]
            record.__setattr__(key, value)
            record.__getattr__(key)
            record.price
            record.data = other
            record.data = data
            str(record)
        del data[key]
        self.assertEqual(before, [sys.getrefcount(obj) for obj in watched])


# --- Shortcuts against the generic way -------------------------------------------
#
# An instance of exactly a record class, while the class is as made, takes
# shortcuts: its methods run without bound methods or argument tuples, the
# slot is read directly, an exact dict is asked through its own lookup.
# Subclasses, changed classes and every other mapping take the generic way.
# Each operation below runs both ways; everything Python code can see must
# agree.

class PlainTick(c_sdk.TickLikeDict2):
    """Changes nothing, yet takes every generic route."""


class SlottedTick(c_sdk.TickLikeDict2):
    __slots__ = ()


class ModelTick(object):
    """The steps the records follow, written in Python."""
    __slots__ = ("data",)

    def __init__(self, data):
        self.data = data

    def __getitem__(self, item):
        return self.data.get(item)

    def __setitem__(self, item, value):
        self.data[item] = value

    def __getattr__(self, item):
        return self.data.get(item)

    def __setattr__(self, item, value):
        if item != "data":
            self.data[item] = value
        else:
            super(ModelTick, self).__setattr__(item, value)

    def __str__(self):
        return self.data.__str__()

    def __repr__(self):
        return self.data.__repr__()

    @property
    def price(self):
        return self.data.get("price")

    @price.setter
    def price(self, value):
        self.data["price"] = value


CONTENTS = {"price": 1.5, 7: "seven", "data": "inner", u"caf\xe9": "unicode key"}


class PlainDict(dict):
    """A dict subclass that changes nothing: dict's own `get` and item
    assignment, reached the generic way."""


class LoggedDict(dict):
    def __init__(self, log, contents):
        dict.__init__(self, contents)
        self.log = log

    def get(self, key, default="logged default"):
        self.log.append(("get", key))
        return dict.get(self, key, default)

    def __setitem__(self, key, value):
        self.log.append(("set", key, value))
        dict.__setitem__(self, key, value)


class NotADict(object):
    def __init__(self, log, contents):
        self.log = log
        self.contents = dict(contents)

    def get(self, key):
        self.log.append(("get", key))
        return self.contents.get(key)

    def __setitem__(self, key, value):
        self.log.append(("set", key, value))
        self.contents[key] = value

    def __str__(self):
        return "str of %d" % len(self.contents)

    def __repr__(self):
        return "repr of %d" % len(self.contents)


class RebindingDict(dict):
    """Its `get` rebinds the record's mapping before answering."""

    def __init__(self, log, contents):
        dict.__init__(self, contents)
        self.log = log
        self.record = None

    def get(self, key):
        self.log.append(("get", key))
        if self.record is not None:
            record, self.record = self.record, None
            record.data = {"price": "from the new mapping"}
        return dict.get(self, key)


class RaisingMapping(object):
    def get(self, key):
        raise Boom("get %r" % (key,))

    def __setitem__(self, key, value):
        raise Boom("set %r" % (key,))

    def __repr__(self):
        return "<RaisingMapping>"


MAPPINGS = {
    "dict": lambda log: dict(CONTENTS),
    "dict subclass": lambda log: PlainDict(CONTENTS),
    "get/__setitem__ overrides": lambda log: LoggedDict(log, CONTENTS),
    "not a dict": lambda log: NotADict(log, CONTENTS),
    "get rebinds data": lambda log: RebindingDict(log, CONTENTS),
    "int": lambda log: 5,
    "raising": lambda log: RaisingMapping(),
}


class Key(object):
    """A key that hashes like `like`; `on_hash` and `on_eq` run when it is
    hashed or compared."""

    def __init__(self, like, on_hash=None, on_eq=None):
        self.like = like
        self.on_hash = on_hash
        self.on_eq = on_eq
        self.record = None

    def __hash__(self):
        if self.on_hash:
            self.on_hash(self)
        return hash(self.like)

    def __eq__(self, other):
        if self.on_eq:
            self.on_eq(self)
        return other == self.like

    def __repr__(self):
        return "Key(%r)" % (self.like,)


def raise_boom(key):
    raise Boom("from the key")


def rebind_data(key):
    # The record's only reference to its mapping goes; the lookup under way
    # must still finish on the old one.
    if key.record is not None:
        record, key.record = key.record, None
        record.data = {"price": "from the new mapping"}


class NamedStr(str):
    """Not an exact str, so never taken for the slot's name by content alone."""


KEYS = {
    "str": lambda: "price",
    "absent": lambda: "absent",
    "int": lambda: 7,
    "unicode": lambda: u"price",
    "unicode only": lambda: u"caf\xe9",
    "str subclass": lambda: NamedStr("price"),
    "str subclass data": lambda: NamedStr("data"),
    "named data": lambda: "data",
    "unhashable": lambda: [1],
    "hash raises": lambda: Key("price", on_hash=raise_boom),
    "comparison raises": lambda: Key("price", on_eq=raise_boom),
    "hash rebinds data": lambda: Key("price", on_hash=rebind_data),
    "comparison rebinds data": lambda: Key("price", on_eq=rebind_data),
}


def item_read(r, k):
    return r[k]


def item_write(r, k):
    r[k] = "written"


def item_delete(r, k):
    del r[k]


def attribute_read(r, k):
    return getattr(r, k)


def attribute_write(r, k):
    setattr(r, k, "written")


def field_read(r, k):
    return r.price


def field_write(r, k):
    r.price = "written"


def fallback_read(r, k):
    return r.other


def setter_call(r, k):
    return type(r).price.fset(r, k)


def data_swap(r, k):
    r.data = {"price": "swapped"}
    return r[k]


def data_delete(r, k):
    del r.data
    return r[k]


def text(r, k):
    return str(r), repr(r)


# (name, operation, whether the model can stand for it)
OPERATIONS = [
    ("r[k]", item_read, True),
    ("r[k] = v", item_write, True),
    ("del r[k]", item_delete, True),
    ("getattr(r, k)", attribute_read, True),
    ("setattr(r, k, v)", attribute_write, True),
    ("r.price", field_read, True),
    ("r.price = v", field_write, True),
    ("r.other", fallback_read, True),
    ("price setter", setter_call, False),
    ("r.data = m; r[k]", data_swap, True),
    ("del r.data; r[k]", data_delete, False),
    ("str, repr", text, True),
]

# (name, maker, whether the model can stand for it)
MAKERS = [
    ("cls(m)", lambda cls, m: cls(m), True),
    ("cls(data=m)", lambda cls, m: cls(data=m), True),
    ("swapped in", lambda cls, m: swapped_in(cls, m), True),
    ("slot never set", lambda cls, m: cls.__new__(cls), False),
]


def swapped_in(cls, m):
    record = cls({})
    record.data = m
    return record


def label(value):
    if isinstance(value, (type(None), bool, int, long, float, str, unicode)):
        return value
    if isinstance(value, tuple):
        return tuple(label(v) for v in value)
    if isinstance(value, dict):  # an exact dict or its stand-in of the generic way
        return ("a mapping", state_of(value))
    return type(value).__name__


def state_of(mapping):
    if isinstance(mapping, dict):
        return sorted((repr(k), label(v)) for k, v in mapping.items())
    if isinstance(mapping, NotADict):
        return state_of(mapping.contents)
    return label(mapping)


def run_case(cls, mapping_name, key_name, maker, operation):
    """Everything Python code sees of one operation: its result or error
    (with the module's traceback entries), the Python functions it runs,
    the calls the mapping gets and the mapping and slot afterwards."""
    log = []
    mapping = MAPPINGS[mapping_name](log)
    key = KEYS[key_name]()
    record = maker(cls, mapping)
    if isinstance(key, Key):
        key.record = record
    if isinstance(mapping, RebindingDict):
        mapping.record = record
    events = []

    def profile(frame, event, arg):
        name = getattr(arg, "__name__", None) if event.startswith("c_") else frame.f_code.co_name
        events.append((event, name))

    tb = None
    sys.setprofile(profile)
    try:
        try:
            seen = ("returned", label(operation(record, key)), [])
        except Exception as exc:
            tb = sys.exc_info()[2]
            seen = ("raised", type(exc).__name__, str(exc))
    finally:
        sys.setprofile(None)
    if tb is not None:
        # The module's entries with their lines: a shortcut leaves where the
        # method it stands for leaves.
        seen += ([(name, line) for _, line, name, _ in traceback.extract_tb(tb)
                  if name.startswith("c_sdk.")],)
    try:
        slot = state_of(object.__getattribute__(record, "data"))
    except AttributeError as exc:
        slot = ("empty", str(exc))
    return {"outcome": seen, "events": events, "log": [label(call) for call in log],
            "mapping": state_of(mapping), "slot": slot}


def mismatches():
    """A line for every case where the shortcut and the generic way differ,
    or where the records and the model of their steps differ."""
    lines = []
    for mapping_name in MAPPINGS:
        # An exact dict and a dict subclass that changes nothing must agree
        # too: only the first takes the dict's own lookup.
        mappings = [mapping_name] + (["dict subclass"] if mapping_name == "dict" else [])
        for key_name in KEYS:
            for maker_name, maker, maker_modelled in MAKERS:
                for operation_name, operation, operation_modelled in OPERATIONS:
                    case = "%s, key %s, %s: %s" % (mapping_name, key_name, maker_name,
                                                   operation_name)
                    fast = run_case(c_sdk.TickLikeDict2, mapping_name, key_name, maker,
                                    operation)
                    for cls in (PlainTick, SlottedTick):
                        for other_mapping in mappings:
                            generic = run_case(cls, other_mapping, key_name, maker, operation)
                            if generic != fast:
                                lines.append("%s: %s over %s gives %r, the shortcut %r" % (
                                    case, cls.__name__, other_mapping, generic, fast))
                    if maker_modelled and operation_modelled:
                        model = run_case(ModelTick, mapping_name, key_name, maker, operation)
                        for part in ("log", "mapping", "slot"):
                            if model[part] != fast[part]:
                                lines.append("%s: %s %r, model %r" % (
                                    case, part, fast[part], model[part]))
                        if model["outcome"][:3] != fast["outcome"][:3]:
                            lines.append("%s: %r, model %r" % (
                                case, fast["outcome"], model["outcome"]))
    return lines


class FastPathTest(ModuleTestCase):

    def test_every_operation_gives_what_the_generic_way_gives(self):
        # In a child: a shortcut that lost its hold on a mapping rebound
        # mid-use would crash the interpreter.
        rc, out, err = run_python(
            "import test_record_protocol as t\n"
            "for line in t.mismatches(): print line\n"
            "print 'compared'\n", timeout=300)
        self.assertEqual((0, "compared\n", ""), (rc, out, err))

    def test_the_recursion_budget_is_that_of_the_generic_way(self):
        # Each shortcut makes the recursion checks of the calls it skips: the
        # deepest recursion at which an operation runs is the same both ways.
        operations = {
            "r[k]": lambda r: r["price"],
            "r[k] = v": lambda r: operator.setitem(r, "k", 1),
            "r.price": lambda r: r.price,
            "r.other": lambda r: r.other,
            "r.price = v": lambda r: setattr(r, "price", 1),
            "r.data = m": lambda r: setattr(r, "data", r.data),
            "cls(m)": lambda r: type(r)(r.data),
            "str(r)": lambda r: str(r),
        }
        for name, operation in sorted(operations.items()):
            budgets = set()
            for cls in (c_sdk.TickLikeDict2, PlainTick):
                for mapping in (dict(CONTENTS), PlainDict(CONTENTS)):
                    record = cls(mapping)
                    budgets.add(deepest(lambda: operation(record), limit=80))
            self.assertEqual(1, len(budgets), (name, budgets))
            self.assertGreater(min(budgets), 10, name)

    def test_statements_recurse_like_the_generic_way(self):
        # Item and attribute statements reach the slots directly, without a
        # Python-level method call in between.
        def check(cls, mapping):
            record = cls(mapping)

            def statements():
                record["k"] = record["price"]
                record.k = record.price
                record.data = mapping
                cls(mapping)
            return deepest(statements, limit=80)

        budgets = set(check(cls, mapping) for cls in (c_sdk.TickLikeDict2, PlainTick)
                      for mapping in (dict(CONTENTS), PlainDict(CONTENTS)))
        self.assertEqual(1, len(budgets), budgets)

    def test_subclass_overrides_are_honoured(self):
        other = {"price": "from the override", "k": "override k"}
        log = []

        class DataProperty(c_sdk.TickLikeDict2):
            data = property(lambda self: other)

        class GetAttribute(c_sdk.TickLikeDict2):
            def __getattribute__(self, name):
                log.append(name)
                return other if name == "data" else object.__getattribute__(self, name)

        class GetItem(c_sdk.TickLikeDict2):
            def __getitem__(self, item):
                return ("override", super(GetItem, self).__getitem__(item))

        class SetItem(c_sdk.TickLikeDict2):
            def __setitem__(self, item, value):
                log.append(("setitem", item))
                super(SetItem, self).__setitem__(item, value * 2)

        class SetAttr(c_sdk.TickLikeDict2):
            def __setattr__(self, item, value):
                log.append(("setattr", item))
                super(SetAttr, self).__setattr__(item, value)

        class Init(c_sdk.TickLikeDict2):
            def __init__(self, data):
                log.append("init")
                super(Init, self).__init__(dict(data, made="here"))

        def run(cls):
            del log[:]
            data = {"price": 1.5, "k": "v"}
            record = cls(data) if cls is not DataProperty else cls.__new__(cls)
            record["k"] = 2
            record.price = 3
            seen = (record.price, record["k"], record.other)
            return seen, sorted(data.items()), list(log)

        # Both serve `other` as the mapping, to writes and reads alike: `data`
        # itself stays untouched.
        self.assertEqual(((3, 2, None), [("k", "v"), ("price", 1.5)], []), run(DataProperty))
        self.assertEqual(
            ((3, 2, None), [("k", "v"), ("price", 1.5)],
             ["data", "data", "price", "data", "data", "other", "data"]),
            run(GetAttribute))
        self.assertEqual(((3, ("override", 2), None), [("k", 2), ("price", 3)], []), run(GetItem))
        self.assertEqual(((3, 4, None), [("k", 4), ("price", 3)], [("setitem", "k")]),
                         run(SetItem))
        self.assertEqual(((3, 2, None), [("k", 2), ("price", 3)],
                          [("setattr", "data"), ("setattr", "price")]), run(SetAttr))
        self.assertEqual(((3, 2, None), [("k", "v"), ("price", 1.5)], ["init"]), run(Init))

    def test_the_class_name_rebound_to_a_subclass(self):
        # super() gets the class the name gives now: a subclass refuses an
        # instance of the record class itself and serves its own.
        tick = c_sdk.TickLikeDict2({})
        plain = PlainTick({})
        c_sdk.TickLikeDict2 = PlainTick
        with self.assertRaises(TypeError) as ctx:
            tick.data = {"x": 1}
        self.assertIn("must be an instance or subtype of type", str(ctx.exception))
        self.assertEqual({}, tick.data)
        # The subclass's own instance meets the same method again through
        # super(PlainTick, ...), which names the subclass again: endless.
        with self.assertRaises(RuntimeError) as ctx:
            plain.data = {"x": 2}
        self.assertIn("maximum recursion depth exceeded", str(ctx.exception))


CHANGED_CLASS = textwrap.dedent("""\
    from daveve.csdk import c_sdk
    Tick = c_sdk.TickLikeDict2
    data = {"price": 1.5, "k": "v"}
    record = Tick(data)
    other = {"price": "other", "k": "other k"}
    names = []

    def show(label):
        try:
            record["k"] = "set"
            record.price = "priced"
            seen = (record.price, record["k"], record.other)
        except Exception as exc:
            seen = (type(exc).__name__, str(exc))
        print label, seen, sorted(data.items()), sorted(other.items())
        data.update(price=1.5, k="v")
        other.update(price="other", k="other k")

    def getattribute(self, name):
        names.append(name)
        return other if name == "data" else object.__getattribute__(self, name)

    show("as made")
    saved = Tick.__dict__["data"]
    Tick.data = property(lambda self: other)
    show("data property")
    Tick.data = saved
    show("data restored")
    Tick.__getattribute__ = getattribute
    show("getattribute")
    print sorted(set(names))
    del Tick.__getattribute__
    show("getattribute deleted")
    for name, replacement in (
            ("__getitem__", lambda self, k: "got " + k),
            ("__setitem__", lambda self, k, v: other.__setitem__(k, v)),
            ("__setattr__", lambda self, k, v: other.__setitem__(k, v))):
        saved = Tick.__dict__[name]
        setattr(Tick, name, replacement)
        show(name)
        setattr(Tick, name, saved)
        show(name + " restored")
    saved = Tick.__dict__["__init__"]
    Tick.__init__ = lambda self, data: object.__setattr__(self, "data", other)
    print "__init__", Tick(data).data is other
    Tick.__init__ = saved
    print "__init__ restored", Tick(data).data is data
    saved = Tick.__dict__["__getattr__"]
    del Tick.__getattr__
    show("__getattr__ deleted")
    Tick.__getattr__ = saved
    Tick.unrelated = 1
    show("unrelated attribute")
    record.data = other
    print "data assigned", record.data is other
    """)

CHANGED_CLASS_SEEN = """\
as made ('priced', 'set', None) [('k', 'set'), ('price', 'priced')] [('k', 'other k'), ('price', 'other')]
data property ('priced', 'set', None) [('k', 'v'), ('price', 1.5)] [('k', 'set'), ('price', 'priced')]
data restored ('priced', 'set', None) [('k', 'set'), ('price', 'priced')] [('k', 'other k'), ('price', 'other')]
getattribute ('priced', 'set', None) [('k', 'v'), ('price', 1.5)] [('k', 'set'), ('price', 'priced')]
['data', 'other', 'price']
getattribute deleted ('priced', 'set', None) [('k', 'set'), ('price', 'priced')] [('k', 'other k'), ('price', 'other')]
__getitem__ ('priced', 'got k', None) [('k', 'set'), ('price', 'priced')] [('k', 'other k'), ('price', 'other')]
__getitem__ restored ('priced', 'set', None) [('k', 'set'), ('price', 'priced')] [('k', 'other k'), ('price', 'other')]
__setitem__ ('priced', 'v', None) [('k', 'v'), ('price', 'priced')] [('k', 'set'), ('price', 'other')]
__setitem__ restored ('priced', 'set', None) [('k', 'set'), ('price', 'priced')] [('k', 'other k'), ('price', 'other')]
__setattr__ (1.5, 'set', None) [('k', 'set'), ('price', 1.5)] [('k', 'other k'), ('price', 'priced')]
__setattr__ restored ('priced', 'set', None) [('k', 'set'), ('price', 'priced')] [('k', 'other k'), ('price', 'other')]
__init__ True
__init__ restored True
__getattr__ deleted ('AttributeError', "'TickLikeDict2' object has no attribute 'other'") [('k', 'set'), ('price', 'priced')] [('k', 'other k'), ('price', 'other')]
unrelated attribute ('priced', 'set', None) [('k', 'set'), ('price', 'priced')] [('k', 'other k'), ('price', 'other')]
data assigned True
"""


class ChangedClassTest(ModuleTestCase):
    """A record class changed after it was made takes the generic way for
    as long as it stays changed. Run in a child: the classes stay changed."""

    def test_changes_to_the_class_itself(self):
        rc, out, err = run_python(CHANGED_CLASS, timeout=120)
        self.assertEqual((0, ""), (rc, err))
        self.assertEqual(CHANGED_CLASS_SEEN.splitlines(), out.splitlines())

    def test_super_rebound_before_import(self):
        # The module calls the `super` it found at import; the shortcut for
        # assigning `data` stands only for the builtin one.
        code = textwrap.dedent("""\
            import __builtin__
            real_super, calls = super, []
            def logging_super(*args):
                calls.append([type(a).__name__ for a in args])
                return real_super(*args)
            __builtin__.super = logging_super
            from daveve.csdk import c_sdk
            __builtin__.super = real_super
            del calls[:]  # the import's own calls (logging's, say)
            record = c_sdk.TickLikeDict2({})
            record.data = {"price": 1}
            print calls, record.price
            """)
        rc, out, err = run_python(code, timeout=120)
        self.assertEqual((0, "[['type', 'TickLikeDict2'], ['type', 'TickLikeDict2']] 1\n", ""),
                         (rc, out, err))
