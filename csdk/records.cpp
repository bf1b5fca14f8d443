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
// `get` are shortened (see "The classes as made" below).
#include "records.h"

#include <structmember.h>

#include <array>

#include "argument_binding.h"
#include "binding_function.h"
#include "fast_paths.h"
#include "module_state.h"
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

// --- The classes as made ----------------------------------------------------
//
// Why: item access, attribute assignment and construction reach a record's
// methods through the interpreter's generic slots (a type lookup, a bound
// method, two argument tuples, then the function's own argument binding);
// every method then fetches the mapping through the class's __getattr__ hook
// and calls a dict's `get` through a new bound built-in. That machinery costs
// several times the operation itself.
//
// Why it is sound: for an instance of exactly one of the three classes, while
// that class is as made here (bases (object,), the seven methods, the `data`
// slot descriptor and object's __getattribute__ found where they were put),
// each of those lookups has one known answer, and the code it leads to is
// fixed: our function type and method objects, object's slot assignment and
// a dict's `get` cannot be changed from Python. The interpreter clears a
// type's valid-version flag whenever the type or a base changes, and gives it
// a new tag at its next lookup; a tag seen unchanged since the lookups were
// checked means they still give the same answers (the invariant of the
// interpreter's own method cache). Instances of subclasses, classes changed
// in any way, other mappings and dict subclasses go the generic way. Each
// shortcut makes the recursion checks of the calls it skips, so deep
// recursion fails at the same depth with the same error.
// test_record_protocol's FastPathTest compares every shortcut with the
// generic way it stands for.

// A slot's call of the bound method, and the bound method's call of the
// function: the calls between an operation on a record and its method.
constexpr int kMethodCallLevels = 2;
// The call of a bound built-in (a dict's `get`, object's `__setattr__`).
constexpr int kBuiltinCallLevels = 1;

void leave_calls(int levels) {
  for (int i = 0; i < levels; ++i) Py_LeaveRecursiveCall();
}

// The recursion checks of `levels` nested PyObject_Call calls. 0, or -1 with
// the error set and no level entered.
int enter_calls(int levels) {
  for (int i = 0; i < levels; ++i) {
    if (Py_EnterRecursiveCall(kWhileCallingObject)) {
      leave_calls(i);
      return -1;
    }
  }
  return 0;
}

constexpr int kMethodCount = 7;

// What the shortcuts know of one class made here.
struct ClassState {
  Ref type;  // the class; held, so that no other type can take its address
  Ref name;  // the class name its methods carry (their closure)
  Ref slot;  // its `data` member descriptor, as made
  std::array<Ref, kMethodCount> methods;  // as made, in the order of `methods`
  Py_ssize_t offset = 0;                  // of the slot in an instance
  getattrofunc getattro = nullptr;        // the interpreter's hook for __getattr__
  bool checked = false;                   // whether `version` is the tag last checked
  unsigned int version = 0;
  bool as_made = false;  // the verdict for `version`
};

// The interpreter's own slot functions the shortcuts stand in for: the
// generic way, taken whenever a shortcut does not apply.
struct GenericSlots {
  initproc init = nullptr;
  setattrofunc setattro = nullptr;
  binaryfunc subscript = nullptr;
  objobjargproc ass_subscript = nullptr;
};

struct FastPaths {
  std::array<ClassState, 3> classes;    // by RecordKind
  std::array<Ref, kMethodCount> names;  // the method names, interned
  Ref getattribute;                     // "__getattribute__"
  Ref object_getattribute;              // object's own, as found in its dict
  GenericSlots generic;
};

// Never destroyed, like the module state: an import tried again replaces the
// members.
NeverDestroyed<FastPaths> g_fast_holder;
constexpr FastPaths& g_fast = g_fast_holder.value;

PyObject* as_object(PyTypeObject* type) {
  return reinterpret_cast<PyObject*>(type);
}

// Whether the lookups on the class still give what they gave when it was
// made. Runs no Python code.
bool check_as_made(ClassState& c) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(c.type.get());
  PyObject* mro = type->tp_mro;
  bool same = mro && PyTuple_CheckExact(mro) && PyTuple_GET_SIZE(mro) == 2 &&
              PyTuple_GET_ITEM(mro, 0) == c.type.get() &&
              PyTuple_GET_ITEM(mro, 1) == as_object(&PyBaseObject_Type) &&
              type->tp_getattro == c.getattro &&
              _PyType_Lookup(type, g_names.data) == c.slot.get() &&
              _PyType_Lookup(type, g_fast.getattribute.get()) == g_fast.object_getattribute.get();
  for (int i = 0; same && i < kMethodCount; ++i) {
    same = _PyType_Lookup(type, g_fast.names[i].get()) == c.methods[i].get();
  }
  // The lookups gave the class a tag if it had none.
  c.checked = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
  c.version = type->tp_version_tag;
  c.as_made = same;
  return same;
}

bool still_as_made(ClassState& c) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(c.type.get());
  if (c.checked && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
      type->tp_version_tag == c.version) {
    return c.as_made;
  }
  return check_as_made(c);
}

// The state of `self`'s class when that is exactly one of the classes made
// here and still as made; null otherwise.
ClassState* as_made_class_of(PyObject* self) {
  PyObject* type = as_object(Py_TYPE(self));
  for (ClassState& c : g_fast.classes) {
    if (c.type.get() == type) return still_as_made(c) ? &c : nullptr;
  }
  return nullptr;
}

PyObject** slot_of(PyObject* self, const ClassState& c) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + c.offset);
}

// --- The mapping --------------------------------------------------------------

// The wrapped mapping, by ordinary attribute lookup (the slot, unless a
// subclass says otherwise). On a class as made that lookup ends in the slot
// descriptor, which hands out the slot's content; an empty slot goes the
// generic way for its error.
Ref mapping_of(PyObject* self) {
  if (ClassState* c = as_made_class_of(self)) {
    if (PyObject* mapping = *slot_of(self, *c)) return Ref::borrow(mapping);
  }
  return Ref::steal(PyObject_GetAttr(self, g_names.data));
}

// dict.get(key) on an exact dict, computed as that method computes it: the
// key's hash (a str's cached one), then the table's own lookup; an error of
// either propagates. The method cannot be replaced on an exact dict. The
// caller holds `dict` and `key`.
Ref dict_get(PyObject* dict, PyObject* key) {
  if (enter_calls(kBuiltinCallLevels) < 0) return Ref();
  long hash = PyString_CheckExact(key) ? reinterpret_cast<PyStringObject*>(key)->ob_shash : -1;
  if (hash == -1) hash = PyObject_Hash(key);
  Ref result;
  if (hash != -1) {
    PyDictObject* mp = reinterpret_cast<PyDictObject*>(dict);
    PyDictEntry* entry = mp->ma_lookup(mp, key, hash);
    if (entry) result = Ref::borrow(entry->me_value ? entry->me_value : Py_None);
  }
  leave_calls(kBuiltinCallLevels);
  return result;
}

// mapping.get(key); an empty `mapping` passes its error on.
Ref call_get(const Ref& mapping, PyObject* key) {
  if (!mapping) return Ref();
  if (PyDict_CheckExact(mapping.get())) return dict_get(mapping.get(), key);
  return Ref::steal(PyObject_CallMethodObjArgs(mapping.get(), g_names.get, key, nullptr));
}

Ref get_from(PyObject* self, PyObject* key) {
  return call_get(mapping_of(self), key);
}

// mapping[key] = value; None. An exact dict's item assignment is
// PyDict_SetItem, which nothing can replace.
Ref store_into(PyObject* self, PyObject* key, PyObject* value) {
  Ref mapping = mapping_of(self);
  if (!mapping) return Ref();
  const int stored = PyDict_CheckExact(mapping.get()) ? PyDict_SetItem(mapping.get(), key, value)
                                                      : PyObject_SetItem(mapping.get(), key, value);
  if (stored < 0) return Ref();
  return none();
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
void guard_iteration(PyTypeObject* type) {
  if (!type->tp_iter && is_record_type(type)) type->tp_iter = refuse_iteration;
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

// Each method is its argument binding, then a body with the arguments bound;
// the slots of the classes as made call the bodies directly, so both leave
// at the same line.

// A method whose arguments were refused.
PyObject* refused(PyObject* class_name, const char* function) {
  return CSDK_LEAVE(Ref(), entry(class_name, function));
}

// self.data = data, through the class's own __setattr__, which hands "data"
// to object's assignment and so fills the slot.
PyObject* init_body(PyObject* class_name, PyObject* self, PyObject* data) {
  Ref result;
  if (PyObject_SetAttr(self, g_names.data, data) == 0) result = none();
  return CSDK_LEAVE(result, entry(class_name, "__init__"));
}

PyObject* record_init(PyObject* class_name, PyObject* args, PyObject* kw) {
  PyObject* a[2];
  if (bind_arguments(kInitSignature, args, kw, a) < 0) return refused(class_name, "__init__");
  return init_body(class_name, a[0], a[1]);
}

PyObject* getitem_body(PyObject* class_name, PyObject* self, PyObject* item) {
  return CSDK_LEAVE(get_from(self, item), entry(class_name, "__getitem__"));
}

PyObject* record_getitem(PyObject* class_name, PyObject* args, PyObject* kw) {
  PyObject* a[2];
  if (bind_arguments(kGetItemSignature, args, kw, a) < 0) return refused(class_name, "__getitem__");
  return getitem_body(class_name, a[0], a[1]);
}

PyObject* setitem_body(PyObject* class_name, PyObject* self, PyObject* item, PyObject* value) {
  return CSDK_LEAVE(store_into(self, item, value), entry(class_name, "__setitem__"));
}

PyObject* record_setitem(PyObject* class_name, PyObject* args, PyObject* kw) {
  PyObject* a[3];
  if (bind_arguments(kSetItemSignature, args, kw, a) < 0) return refused(class_name, "__setitem__");
  return setitem_body(class_name, a[0], a[1], a[2]);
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

// super(<class>, self).__setattr__("data", value) where `super` is the
// builtin, `self` is exactly an instance of the class named, and that class
// is as made: its MRO is (class, object), so super() finds object's
// __setattr__, which finds the class's slot descriptor, which stores into the
// slot and then releases the old content. The two calls of that route each
// pass one recursion check, at the same depth.
int store_data(const ClassState& c, PyObject* self, PyObject* value) {
  if (enter_calls(kBuiltinCallLevels) < 0) return -1;
  {
    PyObject** slot = slot_of(self, c);
    Ref old = Ref::steal(*slot);
    *slot = Ref::borrow(value).release();
  }  // the old content is released inside the call, as object's assignment does
  leave_calls(kBuiltinCallLevels);
  return 0;
}

// Every name but "data" is a key of the mapping; "data" goes to object's
// assignment through super(<class>, self), the class found by its name in
// the module namespace now.
Ref setattr_dispatch(PyObject* class_name, PyObject* self, PyObject* item, PyObject* value) {
  const int differs = differs_from_data(item);
  if (differs < 0) return Ref();
  if (differs) return store_into(self, item, value);
  Ref cls = lookup_global(class_name);
  if (!cls) return Ref();
  ClassState* c = as_made_class_of(self);
  if (c && cls.get() == c->type.get() && PyString_CheckExact(item) &&
      g_state.super.get() == as_object(&PySuper_Type)) {
    if (store_data(*c, self, value) < 0) return Ref();
  } else {
    Ref base =
        Ref::steal(PyObject_CallFunctionObjArgs(g_state.super.get(), cls.get(), self, nullptr));
    if (!base) return Ref();
    Ref ignored = Ref::steal(
        PyObject_CallMethodObjArgs(base.get(), g_names.__setattr__, item, value, nullptr));
    if (!ignored) return Ref();
  }
  // After super()'s instance check and the store: `self` really is an
  // instance of the class named, and the type's own check below keeps a
  // rebound name from reaching a foreign class.
  guard_iteration(Py_TYPE(self));
  return none();
}

PyObject* setattr_body(PyObject* class_name, PyObject* self, PyObject* item, PyObject* value) {
  return CSDK_LEAVE(setattr_dispatch(class_name, self, item, value),
                    entry(class_name, "__setattr__"));
}

PyObject* record_setattr(PyObject* class_name, PyObject* args, PyObject* kw) {
  PyObject* a[3];
  if (bind_arguments(kSetAttrSignature, args, kw, a) < 0) return refused(class_name, "__setattr__");
  return setattr_body(class_name, a[0], a[1], a[2]);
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
Method methods[] = {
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

// --- The slots of the classes as made ------------------------------------------
//
// Each stands in for the interpreter's generic slot, which looks the method up
// on the type and calls it bound: on an instance of exactly a class as made
// that method is ours, and the slot runs its body directly, within the
// recursion checks of the two calls it skips. Anything else (a subclass that
// inherited the slot, a changed class, a deletion, keywords, a wrong count)
// goes to the generic slot.

// Hands a method's result to a slot that returns a status.
int status_of(PyObject* result) {
  return Ref::steal(result) ? 0 : -1;
}

// Runs a method body within the recursion checks of the two calls the slot
// skips (the bound method's, and the function's).
template <typename Body>
PyObject* as_method_call(Body body) {
  if (enter_calls(kMethodCallLevels) < 0) return nullptr;
  PyObject* result = body();
  leave_calls(kMethodCallLevels);
  return result;
}

// type(self)(data): __init__(self, data) with the one argument by position.
int record_tp_init(PyObject* self, PyObject* args, PyObject* kw) {
  ClassState* c = as_made_class_of(self);
  if (!c || PyTuple_GET_SIZE(args) != 1 || (kw && PyDict_Size(kw) != 0)) {
    return g_fast.generic.init(self, args, kw);
  }
  return status_of(
      as_method_call([&] { return init_body(c->name.get(), self, PyTuple_GET_ITEM(args, 0)); }));
}

// record.name = value: __setattr__(self, name, value).
int record_tp_setattro(PyObject* self, PyObject* name, PyObject* value) {
  ClassState* c = value ? as_made_class_of(self) : nullptr;
  if (!c) return g_fast.generic.setattro(self, name, value);
  return status_of(as_method_call([&] { return setattr_body(c->name.get(), self, name, value); }));
}

// record[key]: __getitem__(self, key).
PyObject* record_mp_subscript(PyObject* self, PyObject* key) {
  ClassState* c = as_made_class_of(self);
  if (!c) return g_fast.generic.subscript(self, key);
  return as_method_call([&] { return getitem_body(c->name.get(), self, key); });
}

// record[key] = value: __setitem__(self, key, value).
int record_mp_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  ClassState* c = value ? as_made_class_of(self) : nullptr;
  if (!c) return g_fast.generic.ass_subscript(self, key, value);
  return status_of(as_method_call([&] { return setitem_body(c->name.get(), self, key, value); }));
}

// The entry `name` of the class's own namespace when it is the method made
// from methods[index]; null otherwise.
PyObject* own_method(PyTypeObject* type, int index) {
  PyObject* fn = PyDict_GetItem(type->tp_dict, g_fast.names[index].get());
  return fn && Py_TYPE(fn) == &BindingFunctionType &&
                 reinterpret_cast<BindingFunction*>(fn)->def == &methods[index].def
             ? fn
             : nullptr;
}

// Records what the class just made looks like and gives it the slots above.
// A class not as expected (a rebound `object` among its bases, say) keeps
// the interpreter's slots throughout. -1 with an error set on failure.
int install_fast_paths(RecordKind kind, PyTypeObject* type) {
  ClassState& c = g_fast.classes[static_cast<int>(kind)];
  c = ClassState();
  for (int i = 0; i < kMethodCount; ++i) {
    if (!g_fast.names[i]) {
      g_fast.names[i] = Ref::steal(PyString_InternFromString(methods[i].def.ml_name));
      if (!g_fast.names[i]) return -1;
    }
  }
  if (!g_fast.getattribute) {
    g_fast.getattribute = Ref::steal(PyString_InternFromString("__getattribute__"));
    if (!g_fast.getattribute) return -1;
  }
  g_fast.object_getattribute =
      Ref::borrow(PyDict_GetItem(PyBaseObject_Type.tp_dict, g_fast.getattribute.get()));
  PyObject* slot = PyDict_GetItem(type->tp_dict, g_names.data);
  if (!g_fast.object_getattribute || !slot || Py_TYPE(slot) != &PyMemberDescr_Type ||
      !type->tp_as_mapping) {
    return 0;
  }
  PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(slot)->d_member;
  if (reinterpret_cast<PyMemberDescrObject*>(slot)->d_type != type || member->type != T_OBJECT_EX ||
      member->flags != 0) {
    return 0;
  }
  for (int i = 0; i < kMethodCount; ++i) {
    PyObject* fn = own_method(type, i);
    if (!fn) return 0;
    c.methods[i] = Ref::borrow(fn);
  }
  c.name = Ref::borrow(reinterpret_cast<BindingFunction*>(c.methods[0].get())->closure);
  c.slot = Ref::borrow(slot);
  c.offset = member->offset;
  c.getattro = type->tp_getattro;
  c.type = Ref::borrow(as_object(type));
  if (!check_as_made(c)) {
    c = ClassState();
    return 0;
  }
  // The interpreter's generic slots, the same functions for every class
  // whose methods are Python-level objects.
  g_fast.generic = {type->tp_init, type->tp_setattro, type->tp_as_mapping->mp_subscript,
                    type->tp_as_mapping->mp_ass_subscript};
  type->tp_init = record_tp_init;
  type->tp_setattro = record_tp_setattro;
  type->tp_as_mapping->mp_subscript = record_mp_subscript;
  type->tp_as_mapping->mp_ass_subscript = record_mp_ass_subscript;
  return 0;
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
  if (bind_arguments(signature, args, kw, a) == 0) result = store_into(a[0], field, a[1]);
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
  if (install_fast_paths(kind, type) < 0) return Ref();
  return cls;
}

}  // namespace csdk
