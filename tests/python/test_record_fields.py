"""The named fields of the record classes: one property per field, reading the
key of the same name from the wrapped mapping; tick and bar fields can also
write it."""
from daveve.csdk import c_sdk
from daveve_testing import ModuleTestCase, raised, refused_calls

QUOTE_FIELDS = ("bid_p", "bid_v", "ask_p", "ask_v")
TICK_FIELDS = ("quotes", "symbol", "created_at", "price", "open", "high", "low", "cum_volume",
               "cum_amount", "cum_position", "last_amount", "last_volume", "trade_type",
               "receive_local_time")
BAR_FIELDS = ("symbol", "eob", "bob", "open", "close", "high", "low", "volume", "amount",
              "pre_close", "position", "frequency", "receive_local_time")


def field_table():
    """(class, field names, writable)"""
    return [(c_sdk.QuoteItemLikeDict2, QUOTE_FIELDS, False),
            (c_sdk.TickLikeDict2, TICK_FIELDS, True),
            (c_sdk.BarLikeDict2, BAR_FIELDS, True)]


def properties_of(cls):
    return set(name for name, value in cls.__dict__.items() if isinstance(value, property))


class KeyRecorder(dict):
    def __init__(self, *args, **kwargs):
        dict.__init__(self, *args, **kwargs)
        self.keys_asked = []
        self.stores = []

    def get(self, key, default=None):
        self.keys_asked.append(key)
        return dict.get(self, key, default)

    def __setitem__(self, key, value):
        self.stores.append((key, value))
        dict.__setitem__(self, key, value)


class FieldSetTest(ModuleTestCase):

    def test_each_class_has_exactly_its_fields(self):
        for cls, fields, _ in field_table():
            self.assertEqual(len(set(fields)), len(fields))
            self.assertEqual(set(fields), properties_of(cls), cls.__name__)

    def test_quote_fields_are_read_only(self):
        for name in QUOTE_FIELDS:
            prop = c_sdk.QuoteItemLikeDict2.__dict__[name]
            self.assertIsNotNone(prop.fget)
            self.assertIsNone(prop.fset)
            self.assertIsNone(prop.fdel)

    def test_tick_and_bar_fields_are_read_write_without_deleter(self):
        for cls in (c_sdk.TickLikeDict2, c_sdk.BarLikeDict2):
            for name in properties_of(cls):
                prop = cls.__dict__[name]
                self.assertIsNotNone(prop.fget, name)
                self.assertIsNotNone(prop.fset, name)
                self.assertIsNone(prop.fdel, name)

    def test_property_functions_are_named_after_the_field(self):
        for cls, fields, writable in field_table():
            for name in fields:
                prop = cls.__dict__[name]
                functions = [prop.fget] + ([prop.fset] if writable else [])
                for fn in functions:
                    self.assertEqual(name, fn.__name__)
                    self.assertEqual("%s.%s" % (cls.__name__, name), fn.__qualname__)
                    self.assertEqual("c_sdk", fn.__module__)
                    self.assertIsNone(fn.__doc__)
                self.assertIsNone(prop.__doc__)

    def test_property_function_parameters(self):
        prop = c_sdk.TickLikeDict2.price
        getter, setter = prop.fget.__code__, prop.fset.__code__
        self.assertEqual(("self",), getter.co_varnames[:getter.co_argcount])
        self.assertEqual(("self", "value"), setter.co_varnames[:setter.co_argcount])

    def test_shared_names_have_a_property_per_class(self):
        for name in ("symbol", "open", "high", "low", "receive_local_time"):
            tick = c_sdk.TickLikeDict2.__dict__[name]
            bar = c_sdk.BarLikeDict2.__dict__[name]
            self.assertIsNot(tick, bar)
            self.assertIsNot(tick.fget, bar.fget)


class FieldReadTest(ModuleTestCase):

    def test_each_field_reads_its_own_key(self):
        for cls, fields, _ in field_table():
            data = dict((name, "value of " + name) for name in fields)
            record = cls(data)
            for name in fields:
                self.assertEqual("value of " + name, getattr(record, name))

    def test_a_field_reads_through_the_getter_with_a_str_key(self):
        data = KeyRecorder(price=1.5)
        record = c_sdk.TickLikeDict2(data)
        self.assertEqual(1.5, record.price)
        self.assertEqual(["price"], data.keys_asked)
        self.assertIs(str, type(data.keys_asked[0]))

    def test_an_absent_field_reads_none_and_adds_nothing(self):
        for cls, fields, _ in field_table():
            data = {}
            record = cls(data)
            for name in fields:
                self.assertIsNone(getattr(record, name))
            self.assertEqual({}, data)

    def test_quotes_returns_the_stored_object_unwrapped(self):
        quotes = [{"bid_p": 1.0, "ask_p": 1.1}, "not a quote"]
        record = c_sdk.TickLikeDict2({"quotes": quotes})
        self.assertIs(quotes, record.quotes)

    def test_a_name_that_is_not_a_field_reads_through_the_fallback(self):
        record = c_sdk.BarLikeDict2({"price": 3.5})
        self.assertNotIn("price", properties_of(c_sdk.BarLikeDict2))
        self.assertEqual(3.5, record.price)

    def test_the_getter_called_directly(self):
        record = c_sdk.TickLikeDict2({"price": 2})
        getter = c_sdk.TickLikeDict2.price.fget
        self.assertEqual(2, getter(record))
        for args, kwargs, text in refused_calls("one argument", "price"):
            self.assertRaisesText(TypeError, text, getter, *args, **kwargs)
        self.assertRaisesText(
            TypeError, "price() takes no keyword arguments", lambda: getter(self=record))

    def test_mapping_errors_propagate(self):
        record = c_sdk.TickLikeDict2(5)
        self.assertRaisesText(AttributeError, "'int' object has no attribute 'get'",
                              lambda: record.symbol)
        _, entries = raised(AttributeError, c_sdk.TickLikeDict2.symbol.fget, record)
        self.assertEqual(["c_sdk.TickLikeDict2.symbol"], entries)

    def test_an_attribute_error_of_the_getter_falls_back_to_getattr(self):
        # The interpreter takes an AttributeError from a property as a failed
        # lookup and asks __getattr__, which meets the same error.
        record = c_sdk.TickLikeDict2(5)
        _, entries = raised(AttributeError, lambda: record.symbol)
        self.assertEqual(["c_sdk.TickLikeDict2.__getattr__"], entries)


class FieldWriteTest(ModuleTestCase):

    def test_ordinary_assignment_writes_the_mapping_for_every_class(self):
        for cls, fields, _ in field_table():
            data = {}
            record = cls(data)
            for name in fields:
                setattr(record, name, name.upper())
            self.assertEqual(dict((name, name.upper()) for name in fields), data)

    def test_read_only_quote_fields_still_store_through_setattr(self):
        data = {}
        record = c_sdk.QuoteItemLikeDict2(data)
        record.bid_p = 10.5
        self.assertEqual({"bid_p": 10.5}, data)

    def test_objects_assignment_uses_the_setter(self):
        data = KeyRecorder()
        record = c_sdk.TickLikeDict2(data)
        object.__setattr__(record, "price", 3)
        self.assertEqual({"price": 3}, data)
        self.assertEqual([("price", 3)], data.stores)

    def test_objects_assignment_of_a_read_only_field_fails(self):
        data = {"bid_p": 1}
        record = c_sdk.QuoteItemLikeDict2(data)
        self.assertRaises(AttributeError, object.__setattr__, record, "bid_p", 3)
        self.assertEqual({"bid_p": 1}, data)

    def test_the_descriptor_store_and_the_setter_function(self):
        data = {}
        record = c_sdk.BarLikeDict2(data)
        c_sdk.BarLikeDict2.close.__set__(record, 9.5)
        self.assertEqual({"close": 9.5}, data)
        setter = c_sdk.BarLikeDict2.volume.fset
        self.assertIsNone(setter(record, 100))
        self.assertIsNone(setter(self=record, value=200))
        self.assertIsNone(setter(record, value=300))
        self.assertEqual({"close": 9.5, "volume": 300}, data)

    def test_every_path_stores_the_same_key_and_value(self):
        paths = [
            lambda record: setattr(record, "price", 1),
            lambda record: record.__setitem__("price", 1),
            lambda record: object.__setattr__(record, "price", 1),
            lambda record: c_sdk.TickLikeDict2.price.fset(record, 1),
        ]
        for path in paths:
            data = KeyRecorder()
            path(c_sdk.TickLikeDict2(data))
            self.assertEqual([("price", 1)], data.stores)
            self.assertIs(str, type(data.stores[0][0]))

    def test_setter_argument_errors(self):
        record = c_sdk.TickLikeDict2({})
        setter = c_sdk.TickLikeDict2.price.fset
        self.assertRaisesText(
            TypeError, "price() takes exactly 2 positional arguments (1 given)", setter, record)
        self.assertRaisesText(
            TypeError, "price() takes exactly 2 positional arguments (3 given)",
            setter, record, 1, 2)
        self.assertRaisesText(
            TypeError, "price() got an unexpected keyword argument 'val'",
            setter, record, val=1)
        self.assertRaisesText(
            TypeError, "price() got multiple values for keyword argument 'value'",
            setter, record, 1, value=1)
        self.assertRaisesText(
            TypeError, "price() takes exactly 2 positional arguments (0 given)",
            lambda: setter(value=1))

    def test_deleting_a_field_fails_and_keeps_the_mapping(self):
        for cls, fields, _ in field_table():
            data = dict((name, 1) for name in fields)
            record = cls(data)
            for name in fields:
                self.assertRaisesText(AttributeError, "can't delete attribute",
                                      delattr, record, name)
            self.assertEqual(dict((name, 1) for name in fields), data)

    def test_setter_errors_propagate_unchanged(self):
        class Refusing(dict):
            def __setitem__(self, key, value):
                raise KeyError("refused " + key)

        setter = c_sdk.TickLikeDict2.price.fset
        self.assertRaisesText(TypeError, "'int' object does not support item assignment",
                              setter, c_sdk.TickLikeDict2(5), 1)
        data = Refusing()
        self.assertRaisesText(KeyError, "'refused price'", setter, c_sdk.TickLikeDict2(data), 1)
        self.assertEqual({}, data)
        _, entries = raised(TypeError, setter, c_sdk.TickLikeDict2(5), 1)
        self.assertEqual(["c_sdk.TickLikeDict2.price"], entries)

    def test_fields_of_a_record_whose_slot_was_never_set(self):
        record = c_sdk.TickLikeDict2.__new__(c_sdk.TickLikeDict2)
        self.assertRaisesText(AttributeError, "data", lambda: record.price)
        self.assertRaisesText(AttributeError, "data", c_sdk.TickLikeDict2.price.fset, record, 1)


class FieldReferenceTest(ModuleTestCase):

    def test_no_objects_left_behind(self):
        data = {"price": 1.5, "close": 2.5, "bid_p": 3.5}

        def exercise():
            tick = c_sdk.TickLikeDict2(data)
            bar = c_sdk.BarLikeDict2(data)
            quote = c_sdk.QuoteItemLikeDict2(data)
            got = [tick, bar, quote, tick.price, bar.close, quote.bid_p, tick.quotes,
                   object.__setattr__(tick, "price", 1.5),
                   c_sdk.BarLikeDict2.close.fset(bar, value=2.5)]
            try:
                object.__setattr__(quote, "bid_p", 1)
            except AttributeError:
                pass
            try:
                c_sdk.TickLikeDict2.price.fset(tick)
            except TypeError:
                pass
            return got

        self.assertNoGrowth(exercise, repeat=1000)
