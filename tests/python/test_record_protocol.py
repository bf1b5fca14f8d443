# -*- coding: utf-8 -*-
"""The dict-like record protocol shared by QuoteItemLikeDict2, TickLikeDict2
and BarLikeDict2: the data slot, attribute and item access over the wrapped
mapping, the text forms, argument errors and failures."""
import __builtin__
import sys
import types
import weakref

from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, raised, run_python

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
            for cls in record_classes():
                record = cls(data)
                record.price
                record.other
                record["price"]
                record["k"] = 1
                record.k = 2
                record.data = other
                record.data = data
                str(record)
                repr(record)
            bad = c_sdk.TickLikeDict2(5)
            for call in (lambda: bad.price, lambda: bad["k"], lambda: c_sdk.TickLikeDict2(),
                         lambda: bad.__setattr__("a")):
                try:
                    call()
                except (AttributeError, TypeError):
                    pass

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
