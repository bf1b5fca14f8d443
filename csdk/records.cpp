// Record classes: a record wraps one mapping in its `data` slot and forwards
// every read (the mapping's `get`) and every write (item assignment) to it.
//
// Each method and property function is a BindingFunction, so it binds to the
// instance like a Python function. Its closure tells it which class it
// belongs to:
//  - methods get the class name (an interned str): `__setattr__` looks the
//    class up by that name at each call, and traceback entries are named
//    "c_sdk.<class>.<method>";
//  - property functions get the tuple (class name, field name); the field name
//    is also the mapping key.
// The mapping is fetched afresh, by ordinary attribute lookup of `data`, at
// every use; nothing of it is cached in C. For the classes as made here the
// interpreter's generic routes to the methods, to the slot and to a dict's
// `get` are shortened (record_shortcuts.cpp).
#include "records.h"

#include "argument_binding.h"
#include "binding_function.h"
#include "fast_paths.h"
#include "module_state.h"
#include "record_shortcuts.h"
#include "traceback.h"

namespace csdk {

namespace {

// Where a record method leaves: the traceback entry
// "c_sdk.<class>.<function>", the class name being the method's closure.
struct MethodEntry {
  PyObject* class_name;
  const char* function;
};

MethodEntry entry(PyObject* class_name, const char* function) {
  return {class_name, function};
}

// Found by CSDK_LEAVE for a MethodEntry.
void add_traceback(const MethodEntry& method, const char* filename, int line) {
  char where[160];
  PyOS_snprintf(where, sizeof(where), "c_sdk.%s.%s", PyString_AS_STRING(method.class_name),
                method.function);
  ::csdk::add_traceback(where, filename, line);
}

Ref none() {
  return Ref::borrow(Py_None);
}

// --- The mapping --------------------------------------------------------------

// The wrapped mapping, by ordinary attribute lookup (the slot, unless a
// subclass says otherwise). On a class as made that lookup ends in the slot
// descriptor, which hands out the slot's content; an empty slot goes the
// generic way for its error.
Ref mapping_of(PyObject* self) {
  if (PyObject* mapping = as_made_mapping(self)) return Ref::borrow(mapping);
  return Ref::steal(PyObject_GetAttr(self, g_names.data));
}

// mapping.get(key); an empty `mapping` passes its error on.
Ref call_get(const Ref& mapping, PyObject* key) {
  if (!mapping) return Ref();
  if (is_shortcut_dict(mapping.get())) return shortcut_dict_get(mapping.get(), key);
  return Ref::steal(PyObject_CallMethodObjArgs(mapping.get(), g_names.get, key, nullptr));
}

inline Ref get_from(PyObject* self, PyObject* key) {
  return call_get(mapping_of(self), key);
}

// mapping[key] = value. An exact dict's item assignment is PyDict_SetItem,
// which nothing can replace. 0, or -1 with an error set.
inline int store_into(PyObject* self, PyObject* key, PyObject* value) {
  Ref mapping = mapping_of(self);
  if (!mapping) return -1;
  return is_shortcut_dict(mapping.get()) ? PyDict_SetItem(mapping.get(), key, value)
                                         : PyObject_SetItem(mapping.get(), key, value);
}

bool is_exact_data(PyObject* str) {
  return _PyString_Eq(str, g_names.data);
}

// item != "data", as Python's not-equal gives it; two exact str objects are
// compared by length and content without running any Python code.
// 1 (differs), 0 (equal) or -1 with an error set.
int differs_from_data(PyObject* item) {
  if (PyString_CheckExact(item)) return is_exact_data(item) ? 0 : 1;
  Ref ne = Ref::steal(PyObject_RichCompare(item, g_names.data, Py_NE));
  return ne ? PyObject_IsTrue(ne.get()) : -1;
}

// --- Iteration ---------------------------------------------------------------

const char* const kNotIterable = "'%.200s' object is not iterable";

PyObject* refuse_iteration(PyObject* self) {
  PyErr_Format(PyExc_TypeError, kNotIterable, Py_TYPE(self)->tp_name);
  return nullptr;
}

bool is_record_setattr(PyObject* fn);

// Whether `type` is one of the record classes or derives from one: a class
// on its MRO holds the records' own __setattr__ in its dictionary.
bool is_record_type(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    if (!PyType_Check(base)) continue;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
    if (dict && is_record_setattr(PyDict_GetItem(dict, g_names.__setattr__))) return true;
  }
  return false;
}

// Item reads answer every key (None when absent), so the interpreter's
// fallback iteration by 0, 1, 2, ... would never end, nor would `in`. A record
// type without an __iter__ of its own refuses iteration through its type
// slot, which adds no name to the class. Subclasses get their slots anew from
// the interpreter when they are made, so theirs is set when the first of
// their instances is given its mapping. Only record types are ever touched:
// the methods can be called with any object, and a slot written into a type
// that is not ours (object, int) would be inherited by every type readied
// afterwards.
//
// The interpreter recomputes the iteration slot whenever __iter__ is set or
// deleted on the class or a base, and leaves it empty when none is left; the
// index-by-index fallback then starts from the item slot, which such a
// change leaves alone. So a record type's item slot refuses too (item reads
// go through the mapping slot, never through it), and puts the iteration
// slot back on its way: records refuse iteration whatever was done to
// __iter__, not only until the next record is made. Checked at every
// mapping assignment, so the common case is two loads.
[[gnu::cold]] void set_iteration_guard(PyTypeObject* type);

PyObject* refuse_item_iteration(PyObject* self, Py_ssize_t) {
  set_iteration_guard(Py_TYPE(self));
  return refuse_iteration(self);
}

void set_iteration_guard(PyTypeObject* type) {
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !is_record_type(type)) return;
  if (!type->tp_iter) type->tp_iter = refuse_iteration;
  if (type->tp_as_sequence) type->tp_as_sequence->sq_item = refuse_item_iteration;
}

inline void guard_iteration(PyTypeObject* type) {
  PySequenceMethods* sequence = type->tp_as_sequence;
  if (type->tp_iter && sequence && sequence->sq_item == refuse_item_iteration) return;
  set_iteration_guard(type);
}

// --- The seven methods -----------------------------------------------------

const char* const kInitParams[] = {"self", "data"};
const char* const kItemParams[] = {"self", "item"};
const char* const kItemValueParams[] = {"self", "item", "value"};
const char* const kSelfParams[] = {"self"};

const Signature kInitSignature = {"__init__", kInitParams, 2, 2};
const Signature kGetItemSignature = {"__getitem__", kItemParams, 2, 2};
const Signature kSetItemSignature = {"__setitem__", kItemValueParams, 3, 3};
const Signature kGetAttrSignature = {"__getattr__", kItemParams, 2, 2};
const Signature kSetAttrSignature = {"__setattr__", kItemValueParams, 3, 3};

// A method whose arguments were refused.
PyObject* refused(PyObject* class_name, const char* function) {
  return CSDK_LEAVE(Ref(), entry(class_name, function));
}

// What a method that stores returns for the status of its body: None, or
// null with the error set.
PyObject* none_unless_failed(int status) {
  return status < 0 ? nullptr : none().release();
}

// Every name but "data" is a key of the mapping; "data" goes to object's
// assignment through super(<class>, self), the class found by its name in
// the module namespace now. 0, or -1 with an error set.
int setattr_dispatch(PyObject* class_name, PyObject* self, PyObject* item, PyObject* value) {
  const int differs = differs_from_data(item);
  if (differs < 0) return -1;
  if (differs) return store_into(self, item, value);
  Ref cls = lookup_global(class_name);
  if (!cls) return -1;
  const int assigned = assign_data_shortcut(cls.get(), self, item, value);
  if (assigned < 0) return -1;
  if (!assigned) {
    Ref base =
        Ref::steal(PyObject_CallFunctionObjArgs(g_state.super.get(), cls.get(), self, nullptr));
    if (!base) return -1;
    Ref ignored = Ref::steal(
        PyObject_CallMethodObjArgs(base.get(), g_names.__setattr__, item, value, nullptr));
    if (!ignored) return -1;
  }
  // After super()'s instance check and the store: `self` really is an
  // instance of the class named, and the type's own check below keeps a
  // rebound name from reaching a foreign class.
  guard_iteration(Py_TYPE(self));
  return 0;
}

// Each method is its argument binding, then a body with the arguments bound;
// the shortcut slots call the bodies directly (see "The methods as the
// shortcut slots call them" below), so both leave at the same line. The
// bodies of the methods that store give a status, which the methods turn
// into None and a slot hands on as it is.

// self.data = data, through the class's own __setattr__, which hands "data"
// to object's assignment and so fills the slot.
int init_body(PyObject* class_name, PyObject* self, PyObject* data) {
  return CSDK_LEAVE_STATUS(PyObject_SetAttr(self, g_names.data, data),
                           entry(class_name, "__init__"));
}

PyObject* getitem_body(PyObject* class_name, PyObject* self, PyObject* item) {
  return CSDK_LEAVE(get_from(self, item), entry(class_name, "__getitem__"));
}

int setitem_body(PyObject* class_name, PyObject* self, PyObject* item, PyObject* value) {
  return CSDK_LEAVE_STATUS(store_into(self, item, value), entry(class_name, "__setitem__"));
}

int setattr_body(PyObject* class_name, PyObject* self, PyObject* item, PyObject* value) {
  return CSDK_LEAVE_STATUS(setattr_dispatch(class_name, self, item, value),
                           entry(class_name, "__setattr__"));
}

PyObject* record_init(PyObject* class_name, PyObject* args, PyObject* kw) {
  PyObject* a[2];
  if (bind_arguments(kInitSignature, args, kw, a) < 0) return refused(class_name, "__init__");
  return none_unless_failed(init_body(class_name, a[0], a[1]));
}

PyObject* record_getitem(PyObject* class_name, PyObject* args, PyObject* kw) {
  PyObject* a[2];
  if (bind_arguments(kGetItemSignature, args, kw, a) < 0) return refused(class_name, "__getitem__");
  return getitem_body(class_name, a[0], a[1]);
}

PyObject* record_setitem(PyObject* class_name, PyObject* args, PyObject* kw) {
  PyObject* a[3];
  if (bind_arguments(kSetItemSignature, args, kw, a) < 0) return refused(class_name, "__setitem__");
  return none_unless_failed(setitem_body(class_name, a[0], a[1], a[2]));
}

// Called by the interpreter only when ordinary lookup fails. A record whose
// slot was never filled fails the lookup of `data` itself, and fetching the
// mapping by ordinary lookup would land here again without end; for the name
// "data" the mapping is therefore read by object's own lookup, which raises
// the slot's AttributeError when it is empty. With the slot filled both
// lookups give the same object.
Ref getattr_fallback(PyObject* self, PyObject* item) {
  if (!PyString_CheckExact(item) || !is_exact_data(item)) return get_from(self, item);
  return call_get(Ref::steal(PyObject_GenericGetAttr(self, g_names.data)), item);
}

PyObject* record_getattr(PyObject* class_name, PyObject* args, PyObject* kw) {
  PyObject* a[2];
  Ref result;
  if (bind_arguments(kGetAttrSignature, args, kw, a) == 0) result = getattr_fallback(a[0], a[1]);
  return CSDK_LEAVE(result, entry(class_name, "__getattr__"));
}

PyObject* record_setattr(PyObject* class_name, PyObject* args, PyObject* kw) {
  PyObject* a[3];
  if (bind_arguments(kSetAttrSignature, args, kw, a) < 0) return refused(class_name, "__setattr__");
  return none_unless_failed(setattr_body(class_name, a[0], a[1], a[2]));
}

// The mapping's own text, mapping.__str__() / mapping.__repr__().
Ref text_of(PyObject* self, PyObject* method) {
  Ref mapping = mapping_of(self);
  if (!mapping) return Ref();
  return Ref::steal(PyObject_CallMethodObjArgs(mapping.get(), method, nullptr));
}

PyObject* record_str(PyObject* class_name, PyObject* self) {
  return CSDK_LEAVE(text_of(self, g_names.__str__), entry(class_name, "__str__"));
}

PyObject* record_repr(PyObject* class_name, PyObject* self) {
  return CSDK_LEAVE(text_of(self, g_names.__repr__), entry(class_name, "__repr__"));
}

struct Method {
  PyMethodDef def;
  CodeInfo code;
};

// In the order they enter the class namespace.
constexpr int kSetAttrMethod = 4;
Method methods[kRecordMethodCount] = {
    {{"__init__", keywords_function(record_init), METH_VARARGS | METH_KEYWORDS, nullptr},
     {kInitParams, 2, false}},
    {{"__getitem__", keywords_function(record_getitem), METH_VARARGS | METH_KEYWORDS, nullptr},
     {kItemParams, 2, false}},
    {{"__setitem__", keywords_function(record_setitem), METH_VARARGS | METH_KEYWORDS, nullptr},
     {kItemValueParams, 3, false}},
    {{"__getattr__", keywords_function(record_getattr), METH_VARARGS | METH_KEYWORDS, nullptr},
     {kItemParams, 2, false}},
    {{"__setattr__", keywords_function(record_setattr), METH_VARARGS | METH_KEYWORDS, nullptr},
     {kItemValueParams, 3, false}},
    {{"__str__", record_str, METH_O, nullptr}, {kSelfParams, 1, false}},
    {{"__repr__", record_repr, METH_O, nullptr}, {kSelfParams, 1, false}},
};

bool is_record_setattr(PyObject* fn) {
  return fn && Py_TYPE(fn) == &BindingFunctionType &&
         reinterpret_cast<BindingFunction*>(fn)->def == &methods[kSetAttrMethod].def;
}

// --- Field properties ------------------------------------------------------

const char* const kSetterParams[] = {"self", "value"};
const CodeInfo kGetterCode = {kSelfParams, 1, false};
const CodeInfo kSetterCode = {kSetterParams, 2, false};

// closure: (class name, field name)
PyObject* closure_class(PyObject* closure) {
  return PyTuple_GET_ITEM(closure, 0);
}
PyObject* closure_field(PyObject* closure) {
  return PyTuple_GET_ITEM(closure, 1);
}

PyObject* field_get(PyObject* closure, PyObject* self) {
  PyObject* field = closure_field(closure);
  return CSDK_LEAVE(get_from(self, field),
                    entry(closure_class(closure), PyString_AS_STRING(field)));
}

PyObject* field_set(PyObject* closure, PyObject* args, PyObject* kw) {
  PyObject* field = closure_field(closure);
  const char* name = PyString_AS_STRING(field);
  // Argument errors are named after the field, like the function itself.
  const Signature signature = {name, kSetterParams, 2, 2};
  PyObject* a[2];
  Ref result;
  if (bind_arguments(signature, args, kw, a) == 0 && store_into(a[0], field, a[1]) == 0) {
    result = none();
  }
  return CSDK_LEAVE(result, entry(closure_class(closure), name));
}

// One getter and one setter entry per field of a class; the entry's name is
// the field's, which the functions report as __name__ and in argument errors.
struct Field {
  PyMethodDef getter;
  PyMethodDef setter;
};

// clang-format off
#define CSDK_FIELD(name)                                                      \
  {{name, field_get, METH_O, nullptr},                                        \
   {name, keywords_function(field_set), METH_VARARGS | METH_KEYWORDS, nullptr}}
// clang-format on

Field quote_fields[] = {
    CSDK_FIELD("bid_p"),
    CSDK_FIELD("bid_v"),
    CSDK_FIELD("ask_p"),
    CSDK_FIELD("ask_v"),
};

Field tick_fields[] = {
    CSDK_FIELD("quotes"),      CSDK_FIELD("symbol"),
    CSDK_FIELD("created_at"),  CSDK_FIELD("price"),
    CSDK_FIELD("open"),        CSDK_FIELD("high"),
    CSDK_FIELD("low"),         CSDK_FIELD("cum_volume"),
    CSDK_FIELD("cum_amount"),  CSDK_FIELD("cum_position"),
    CSDK_FIELD("last_amount"), CSDK_FIELD("last_volume"),
    CSDK_FIELD("trade_type"),  CSDK_FIELD("receive_local_time"),
};

Field bar_fields[] = {
    CSDK_FIELD("symbol"),
    CSDK_FIELD("eob"),
    CSDK_FIELD("bob"),
    CSDK_FIELD("open"),
    CSDK_FIELD("close"),
    CSDK_FIELD("high"),
    CSDK_FIELD("low"),
    CSDK_FIELD("volume"),
    CSDK_FIELD("amount"),
    CSDK_FIELD("pre_close"),
    CSDK_FIELD("position"),
    CSDK_FIELD("frequency"),
    CSDK_FIELD("receive_local_time"),
};

#undef CSDK_FIELD

struct RecordLayout {
  const char* name;
  Field* fields;
  Py_ssize_t nfields;
  bool writable;  // whether the field properties get setters
};

template <Py_ssize_t N>
constexpr RecordLayout layout(const char* name, Field (&fields)[N], bool writable) {
  return {name, fields, N, writable};
}

const RecordLayout kRecords[] = {
    layout("QuoteItemLikeDict2", quote_fields, false),
    layout("TickLikeDict2", tick_fields, true),
    layout("BarLikeDict2", bar_fields, true),
};

// "<class>.<member>", for __qualname__.
Ref make_function_of(PyMethodDef* def, PyObject* closure, PyObject* class_name,
                     const CodeInfo* code) {
  char qualname[160];
  PyOS_snprintf(qualname, sizeof(qualname), "%s.%s", PyString_AS_STRING(class_name), def->ml_name);
  return make_function(def, closure, qualname, code);
}

// A field: property(getter) stored under the field's name; for a writable
// field, then replaced by that property's .setter(setter).
int add_field(PyObject* ns, PyObject* class_name, Field& field, bool writable) {
  Ref field_name = Ref::steal(PyString_InternFromString(field.getter.ml_name));
  if (!field_name) return -1;
  Ref closure = Ref::steal(PyTuple_Pack(2, class_name, field_name.get()));
  if (!closure) return -1;
  Ref getter = make_function_of(&field.getter, closure.get(), class_name, &kGetterCode);
  if (!getter) return -1;
  Ref prop =
      Ref::steal(PyObject_CallFunctionObjArgs(g_state.property.get(), getter.get(), nullptr));
  if (!prop || PyDict_SetItem(ns, field_name.get(), prop.get()) < 0) return -1;
  if (!writable) return 0;
  Ref setter = make_function_of(&field.setter, closure.get(), class_name, &kSetterCode);
  if (!setter) return -1;
  // `prop` is the object just stored under the name: nothing else can reach
  // the namespace before the class exists.
  Ref with_setter =
      Ref::steal(PyObject_CallMethodObjArgs(prop.get(), g_names.setter, setter.get(), nullptr));
  if (!with_setter) return -1;
  return PyDict_SetItem(ns, field_name.get(), with_setter.get());
}

Ref build_namespace(const RecordLayout& record, PyObject* class_name) {
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return Ref();
  Ref slots = Ref::steal(PyList_New(1));
  if (!slots) return Ref();
  PyList_SET_ITEM(slots.get(), 0, Ref::borrow(g_names.data).release());
  if (PyDict_SetItemString(ns.get(), "__module__", g_names.c_sdk) < 0 ||
      PyDict_SetItemString(ns.get(), "__qualname__", class_name) < 0 ||
      PyDict_SetItemString(ns.get(), "__slots__", slots.get()) < 0) {
    return Ref();
  }
  for (Method& m : methods) {
    Ref fn = make_function_of(&m.def, class_name, class_name, &m.code);
    if (!fn || PyDict_SetItemString(ns.get(), m.def.ml_name, fn.get()) < 0) return Ref();
  }
  for (Py_ssize_t i = 0; i < record.nfields; ++i) {
    if (add_field(ns.get(), class_name, record.fields[i], record.writable) < 0) return Ref();
  }
  return ns;
}

}  // namespace

const PyMethodDef& record_method(int index) {
  return methods[index].def;
}

// --- The methods as the shortcut slots call them --------------------------------
//
// A slot of a class as made (record_shortcuts.cpp) runs a method's body
// directly, skipping the two calls between an operation and its method: the
// slot's call of the bound method, and the bound method's call of the
// function. Their recursion checks are made here, around the body, so that
// deep recursion fails at the same depth with the same error either way; the
// slot itself only chooses, and passes the result on unchanged.

namespace {

constexpr int kMethodCallLevels = 2;

// The body's result, or `failed` (what the slot returns with an error set)
// when a recursion check fails first.
template <typename Result, typename Body>
Result as_method_call(Result failed, Body body) {
  if (enter_calls(kMethodCallLevels) < 0) return failed;
  Result result = body();
  leave_calls(kMethodCallLevels);
  return result;
}

}  // namespace

int record_init_from_slot(PyObject* class_name, PyObject* self, PyObject* data) {
  return as_method_call(-1, [&] { return init_body(class_name, self, data); });
}

PyObject* record_getitem_from_slot(PyObject* class_name, PyObject* self, PyObject* item) {
  return as_method_call<PyObject*>(nullptr, [&] { return getitem_body(class_name, self, item); });
}

int record_setitem_from_slot(PyObject* class_name, PyObject* self, PyObject* item,
                             PyObject* value) {
  return as_method_call(-1, [&] { return setitem_body(class_name, self, item, value); });
}

int record_setattr_from_slot(PyObject* class_name, PyObject* self, PyObject* item,
                             PyObject* value) {
  return as_method_call(-1, [&] { return setattr_body(class_name, self, item, value); });
}

const char* record_class_name(RecordKind kind) {
  return kRecords[static_cast<int>(kind)].name;
}

Ref make_record_class(RecordKind kind) {
  const RecordLayout& record = kRecords[static_cast<int>(kind)];
  Ref name = Ref::steal(PyString_InternFromString(record.name));
  if (!name) return Ref();
  Ref ns = build_namespace(record, name.get());
  if (!ns) return Ref();
  Ref bases = Ref::steal(PyTuple_Pack(1, g_state.object.get()));
  if (!bases) return Ref();
  Ref cls = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                    name.get(), bases.get(), ns.get(), nullptr));
  if (!cls) return Ref();
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.get());
  guard_iteration(type);
  // Without this call every operation takes the generic way.
  if (install_record_shortcuts(kind, type) < 0) return Ref();
  return cls;
}

}  // namespace csdk
