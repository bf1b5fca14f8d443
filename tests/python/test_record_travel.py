"""Records travel: copy.copy, copy.deepcopy, pickle and cPickle at protocols
0 to 2, and a multiprocessing pool, give back records of the same class over
the same mapping (a shallow copy) or an equal one (everything else)."""
import collections
import copy
import copy_reg
import cPickle
import multiprocessing
import pickle
import textwrap

from daveve.csdk import c_sdk, records
from daveve_testing import ModuleTestCase, run_python

CLASS_NAMES = ("QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2")

# (name, function, whether the copy wraps the very mapping of the original)
WAYS = [("copy", copy.copy, True), ("deepcopy", copy.deepcopy, False)] + [
    ("%s %d" % (module.__name__, protocol),
     (lambda module, protocol: lambda obj: module.loads(module.dumps(obj, protocol)))(
         module, protocol),
     False)
    for module in (pickle, cPickle) for protocol in (0, 1, 2)]

PICKLING_ERRORS = (pickle.PicklingError, cPickle.PicklingError)
PICKLERS = [(name, way) for name, way, shares in WAYS if not shares]


def record_classes():
    return [getattr(c_sdk, name) for name in CLASS_NAMES]


def sample_mapping():
    return {"symbol": "SHSE.600000", "price": 10.5, "close": 10.25, "volume": 1200,
            "quotes": [{"bid_p": 10.4, "bid_v": 300}, {"ask_p": 10.6, "ask_v": 100}],
            u"unicode key": u"\u4e2d", ("tuple", "key"): None}


class Fields(object):
    """A mapping that is not a dict: it offers what a record asks of one."""

    def __init__(self, **items):
        self.items = items

    def get(self, key):
        return self.items.get(key)

    def __setitem__(self, key, value):
        self.items[key] = value

    def __eq__(self, other):
        return type(other) is Fields and other.items == self.items

    def __ne__(self, other):
        return not self == other


class MyTick(c_sdk.TickLikeDict2):
    """A user's subclass, with a constructor of its own."""

    def __init__(self, symbol):
        c_sdk.TickLikeDict2.__init__(self, {"symbol": symbol})

    def label(self):
        return "tick " + self.symbol


class UnregisteredBar(c_sdk.BarLikeDict2):
    pass


def answer_in_worker(record):
    """Runs in a pool worker: says what arrived and sends a record back."""
    return (type(record).__name__, record.data,
            c_sdk.BarLikeDict2({"symbol": record.symbol, "seen_by": "worker"}))


class RoundTripTest(ModuleTestCase):

    def test_every_class_every_way(self):
        for cls in record_classes():
            for name, way, shares in WAYS:
                case = "%s, %s" % (cls.__name__, name)
                mapping = sample_mapping()
                original = cls(mapping)
                result = way(original)
                self.assertIs(cls, type(result), case)
                self.assertIsNot(original, result, case)
                self.assertIs(mapping, original.data, case)
                if shares:
                    self.assertIs(mapping, result.data, case)
                else:
                    self.assertIsNot(mapping, result.data, case)
                    self.assertIs(dict, type(result.data), case)
                    self.assertEqual(sample_mapping(), result.data, case)
                # The copy is a working record: reads, writes, text.
                self.assertEqual(10.5, result["price"], case)
                self.assertEqual(mapping["quotes"], result.quotes, case)
                self.assertIsNone(result.absent, case)
                result.extra = 1
                self.assertEqual(1, result.data["extra"], case)
                self.assertEqual(shares, "extra" in mapping, case)
                self.assertEqual(repr(result.data), repr(result), case)
                self.assertRaises(TypeError, iter, result)

    def test_empty_mapping_and_odd_contents(self):
        # The state is never falsy or None, so it is always applied.
        for mapping in ({}, {"data": 1, "__setstate__": 2, "__getstate__": None}):
            for cls in record_classes():
                for name, way, shares in WAYS:
                    result = way(cls(dict(mapping)))
                    self.assertEqual((cls, mapping), (type(result), result.data), name)

    def test_a_record_over_none_keeps_it(self):
        for name, way, _ in WAYS:
            result = way(c_sdk.BarLikeDict2(None))
            self.assertIsNone(result.data, name)

    def test_records_sharing_a_mapping_still_share_it(self):
        mapping = {"price": 1}
        group = [c_sdk.TickLikeDict2(mapping), c_sdk.TickLikeDict2(mapping), mapping]
        for name, way in PICKLERS:
            a, b, m = way(group)
            self.assertIsNot(a, b, name)
            self.assertIs(m, a.data, name)
            self.assertIs(m, b.data, name)

    def test_records_inside_other_values(self):
        tick = c_sdk.TickLikeDict2({"price": 1})
        quote = c_sdk.QuoteItemLikeDict2({"bid_p": 2})
        for name, way in PICKLERS:
            result = way({"tick": tick, "quotes": [quote, quote]})
            self.assertEqual(1, result["tick"].price, name)
            self.assertIs(result["quotes"][0], result["quotes"][1], name)
            self.assertIs(c_sdk.QuoteItemLikeDict2, type(result["quotes"][0]), name)


class SelfReferenceTest(ModuleTestCase):
    """A mapping that holds its own record: each way ends, and the copy's
    mapping holds the copy, as it held the original."""

    def test_mapping_holding_its_record(self):
        for cls in record_classes():
            for name, way, shares in WAYS:
                case = "%s, %s" % (cls.__name__, name)
                mapping = {"price": 3}
                record = cls(mapping)
                mapping["self"] = record
                mapping["nested"] = [record, {"again": record}]
                result = way(record)
                self.assertIs(cls, type(result), case)
                inner = record if shares else result
                self.assertIs(inner, result.data["self"], case)
                self.assertIs(inner, result.data["nested"][0], case)
                self.assertIs(inner, result.data["nested"][1]["again"], case)
                self.assertEqual(3, result.price, case)

    def test_records_holding_each_other(self):
        for name, way in PICKLERS:
            a = c_sdk.TickLikeDict2({"name": "a"})
            b = c_sdk.BarLikeDict2({"name": "b", "other": a})
            a["other"] = b
            result = way(a)
            self.assertEqual("b", result.other.name, name)
            self.assertIs(result, result.other.other, name)


class FormatTest(ModuleTestCase):
    """What a pickle names: a module any process can import, not "c_sdk"."""

    # A protocol 0 pickle of TickLikeDict2({"price": 1}), as files keep it.
    KEPT = ("cdaveve.csdk.records\nrebuild\np0\n(S'TickLikeDict2'\np1\ntp2\nRp3\n"
            "(dp4\nS'data'\np5\n(dp6\nS'price'\np7\nI1\nssb.")

    def test_pickles_name_the_rebuild_function(self):
        for protocol in (0, 1, 2):
            text = pickle.dumps(c_sdk.BarLikeDict2({}), protocol)
            self.assertIn("daveve.csdk.records", text)
            self.assertNotIn("c_sdk", text)
        self.assertEqual("daveve.csdk.records", records.rebuild.__module__)

    def test_a_kept_pickle_loads(self):
        for module in (pickle, cPickle):
            record = module.loads(self.KEPT)
            self.assertIs(c_sdk.TickLikeDict2, type(record))
            self.assertEqual({"price": 1}, record.data)

    def test_a_fresh_process_unpickles_and_pickles_again(self):
        sent = cPickle.dumps([c_sdk.QuoteItemLikeDict2({"bid_p": 1.5}),
                              c_sdk.BarLikeDict2({"close": 2})], 2)
        code = textwrap.dedent("""\
            import cPickle, sys
            assert "daveve" not in sys.modules
            quote, bar = cPickle.loads(%r)
            print type(quote).__name__, quote.bid_p, type(bar).__name__, bar.close
            print type(cPickle.loads(cPickle.dumps(bar, 2))).__name__
            """) % sent
        returncode, out, err = run_python(code)
        self.assertEqual(0, returncode, err)
        self.assertEqual(["QuoteItemLikeDict2 1.5 BarLikeDict2 2", "BarLikeDict2"],
                         out.splitlines())

    def test_rebuild_makes_records_only(self):
        forged = "cdaveve.csdk.records\nrebuild\n(S'%s'\ntR(dS'data'\n(dsb."
        for name in ("py_zqi_run", "dict", "__builtins__"):
            with self.assertRaises(TypeError) as raised:
                pickle.loads(forged % name)
            self.assertIn(repr(name), str(raised.exception))
        for cls in (dict, object, type(c_sdk)):
            self.assertRaises(TypeError, records.rebuild, cls)

    def test_a_state_without_a_mapping_is_refused(self):
        for state in (None, {}, ({"data": {}},)):
            record = records.rebuild("TickLikeDict2")
            with self.assertRaises(TypeError) as raised:
                record.__setstate__(state)
            self.assertIn("TickLikeDict2 record", str(raised.exception))


class PoolTest(ModuleTestCase):

    def test_a_pool_worker_gets_records_and_sends_one_back(self):
        pool = multiprocessing.Pool(1)
        try:
            for cls in record_classes():
                pending = pool.apply_async(answer_in_worker,
                                           (cls({"symbol": "X", "close": 1.5}),))
                name, data, reply = pending.get(60)
                self.assertEqual((cls.__name__, {"symbol": "X", "close": 1.5}), (name, data))
                self.assertIs(c_sdk.BarLikeDict2, type(reply))
                self.assertEqual({"symbol": "X", "seen_by": "worker"}, reply.data)
        finally:
            pool.terminate()
            pool.join()


class OtherRecordsTest(ModuleTestCase):
    """Subclasses, mappings that are not dicts, and records without a
    mapping."""

    def tearDown(self):
        copy_reg.dispatch_table.pop(MyTick, None)
        ModuleTestCase.tearDown(self)

    def test_mappings_that_are_not_dicts_travel_as_themselves(self):
        for mapping in (collections.OrderedDict([("b", 1), ("a", 2)]),
                        collections.defaultdict(list, price=[1]), Fields(price=4)):
            kind = type(mapping)
            for name, way, shares in WAYS:
                case = "%s, %s" % (kind.__name__, name)
                result = way(c_sdk.TickLikeDict2(mapping))
                self.assertIs(kind, type(result.data), case)
                self.assertEqual(mapping, result.data, case)
                self.assertEqual(shares, mapping is result.data, case)

    def test_a_mapping_that_cannot_travel_is_named_by_the_pickler(self):
        class Local(Fields):
            pass

        record = c_sdk.TickLikeDict2(Local(price=1))
        self.assertIs(record.data, copy.copy(record).data)
        for name, way in PICKLERS[1:]:  # deepcopy copies Local without pickling it
            with self.assertRaises(PICKLING_ERRORS) as raised:
                way(record)
            self.assertIn("Local", str(raised.exception), name)

    def test_a_registered_subclass_travels_as_itself(self):
        records.register(MyTick)
        for name, way, shares in WAYS:
            original = MyTick("SZSE.000001")
            original.price = 7
            result = way(original)
            self.assertIs(MyTick, type(result), name)
            self.assertEqual("tick SZSE.000001", result.label(), name)
            self.assertEqual(shares, original.data is result.data, name)
            self.assertEqual({"symbol": "SZSE.000001", "price": 7}, result.data, name)

    def test_a_copy_refuses_iteration_as_records_do(self):
        # A class made before any record has its mapping set, so that the
        # copy is the first of its records to get one: the copy gets its
        # mapping through the record's own assignment, which guards the class.
        code = textwrap.dedent("""\
            import copy
            from daveve.csdk import c_sdk, records
            Fresh = type("Fresh", (c_sdk.BarLikeDict2,), {})
            records.register(Fresh)
            original = Fresh.__new__(Fresh)
            object.__setattr__(original, "data", {"close": 1})
            result = copy.copy(original)
            try:
                iter(result)
                print "iterable"
            except TypeError as exc:
                print exc
            """)
        returncode, out, err = run_python(code)
        self.assertEqual(0, returncode, err)
        self.assertEqual("'Fresh' object is not iterable\n", out)

    def test_a_subclass_that_cannot_be_imported_is_named(self):
        class Local(c_sdk.BarLikeDict2):
            pass

        records.register(Local)
        self.addCleanup(copy_reg.dispatch_table.pop, Local, None)
        record = Local({"close": 1})
        self.assertIs(Local, type(copy.deepcopy(record)))
        for name, way in PICKLERS[1:]:
            with self.assertRaises(PICKLING_ERRORS) as raised:
                way(record)
            self.assertIn("Local", str(raised.exception), name)

    def test_only_record_classes_can_be_registered(self):
        for cls in (dict, Fields, object, "TickLikeDict2"):
            with self.assertRaises(TypeError) as raised:
                records.register(cls)
            self.assertIn(repr(cls), str(raised.exception))

    def test_an_unregistered_subclass_fails_rather_than_travel_wrong(self):
        record = UnregisteredBar({"close": 1})
        for name, way, _ in WAYS:
            self.assertRaises(TypeError, way, record)

    def test_a_record_without_a_mapping_is_named(self):
        for cls in record_classes():
            record = cls.__new__(cls)
            for name, way, _ in WAYS:
                with self.assertRaises(TypeError) as raised:
                    way(record)
                self.assertEqual("cannot copy or pickle a %s record whose data slot was "
                                 "never set" % cls.__name__, str(raised.exception), name)


if __name__ == "__main__":
    import unittest
    unittest.main()
