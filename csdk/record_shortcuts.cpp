// Shortcuts for the record classes as made (records.cpp).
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
//
// To bisect a suspected shortcut fault: comment out the one call of
// install_record_shortcuts (in make_record_class). Nothing is then recorded,
// no slot is replaced and every query of record_shortcuts.h answers "the
// generic way", so every record operation takes the interpreter's route and
// the records' own methods.
#include "record_shortcuts.h"

#include <structmember.h>

#include "binding_function.h"
#include "module_state.h"

namespace csdk {

NeverDestroyed<RecordShortcuts> g_record_shortcuts_holder;

namespace {

// The interpreter's own slot functions the shortcuts stand in for: the
// generic way, taken whenever a shortcut does not apply.
struct GenericSlots {
  initproc init = nullptr;
  setattrofunc setattro = nullptr;
  binaryfunc subscript = nullptr;
  objobjargproc ass_subscript = nullptr;
};

// What the as-made check compares with, and the slots replaced.
struct Lookups {
  std::array<Ref, kRecordMethodCount> names;  // the method names, interned
  Ref getattribute;                           // "__getattribute__"
  Ref object_getattribute;                    // object's own, as found in its dict
  GenericSlots generic;
};

// Never destroyed, as g_record_shortcuts.
NeverDestroyed<Lookups> g_lookups_holder;
constexpr Lookups& g_lookups = g_lookups_holder.value;

PyObject* as_object(PyTypeObject* type) {
  return reinterpret_cast<PyObject*>(type);
}

}  // namespace

bool check_as_made(RecordClassState& c) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(c.type.get());
  PyObject* mro = type->tp_mro;
  bool same =
      mro && PyTuple_CheckExact(mro) && PyTuple_GET_SIZE(mro) == 2 &&
      PyTuple_GET_ITEM(mro, 0) == c.type.get() &&
      PyTuple_GET_ITEM(mro, 1) == as_object(&PyBaseObject_Type) &&
      type->tp_getattro == c.getattro && _PyType_Lookup(type, g_names.data) == c.slot.get() &&
      _PyType_Lookup(type, g_lookups.getattribute.get()) == g_lookups.object_getattribute.get();
  for (int i = 0; same && i < kRecordMethodCount; ++i) {
    same = _PyType_Lookup(type, g_lookups.names[i].get()) == c.methods[i].get();
  }
  // The lookups gave the class a tag if it had none.
  c.checked = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
  c.version = type->tp_version_tag;
  c.as_made = same;
  return same;
}

namespace {

// --- The slots of the classes as made ------------------------------------------
//
// Each stands in for the interpreter's generic slot, which looks the method up
// on the type and calls it bound: on an instance of exactly a class as made
// that method is ours, and the slot runs it directly (records.cpp makes the
// recursion checks of the two calls skipped). Anything else (a subclass that
// inherited the slot, a changed class, a deletion, keywords, a wrong count)
// goes to the generic slot.

// type(self)(data): __init__(self, data) with the one argument by position.
int record_tp_init(PyObject* self, PyObject* args, PyObject* kw) {
  RecordClassState* c = as_made_class_of(self);
  if (!c || PyTuple_GET_SIZE(args) != 1 || (kw && PyDict_Size(kw) != 0)) {
    return g_lookups.generic.init(self, args, kw);
  }
  return record_init_from_slot(c->name.get(), self, PyTuple_GET_ITEM(args, 0));
}

// record.name = value: __setattr__(self, name, value).
int record_tp_setattro(PyObject* self, PyObject* name, PyObject* value) {
  RecordClassState* c = value ? as_made_class_of(self) : nullptr;
  if (!c) return g_lookups.generic.setattro(self, name, value);
  return record_setattr_from_slot(c->name.get(), self, name, value);
}

// record[key]: __getitem__(self, key).
PyObject* record_mp_subscript(PyObject* self, PyObject* key) {
  RecordClassState* c = as_made_class_of(self);
  if (!c) return g_lookups.generic.subscript(self, key);
  return record_getitem_from_slot(c->name.get(), self, key);
}

// record[key] = value: __setitem__(self, key, value).
int record_mp_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  RecordClassState* c = value ? as_made_class_of(self) : nullptr;
  if (!c) return g_lookups.generic.ass_subscript(self, key, value);
  return record_setitem_from_slot(c->name.get(), self, key, value);
}

// The entry `name` of the class's own namespace when it is the method made
// from record_method(index); null otherwise.
PyObject* own_method(PyTypeObject* type, int index) {
  PyObject* fn = PyDict_GetItem(type->tp_dict, g_lookups.names[index].get());
  return fn && Py_TYPE(fn) == &BindingFunctionType &&
                 reinterpret_cast<BindingFunction*>(fn)->def == &record_method(index)
             ? fn
             : nullptr;
}

}  // namespace

// A class not as expected (a rebound `object` among its bases, say) keeps
// the interpreter's slots throughout.
int install_record_shortcuts(RecordKind kind, PyTypeObject* type) {
  RecordClassState& c = g_record_shortcuts.classes[static_cast<int>(kind)];
  c = RecordClassState();
  for (int i = 0; i < kRecordMethodCount; ++i) {
    if (!g_lookups.names[i]) {
      g_lookups.names[i] = Ref::steal(PyString_InternFromString(record_method(i).ml_name));
      if (!g_lookups.names[i]) return -1;
    }
  }
  if (!g_lookups.getattribute) {
    g_lookups.getattribute = Ref::steal(PyString_InternFromString("__getattribute__"));
    if (!g_lookups.getattribute) return -1;
  }
  g_lookups.object_getattribute =
      Ref::borrow(PyDict_GetItem(PyBaseObject_Type.tp_dict, g_lookups.getattribute.get()));
  g_record_shortcuts.exact_dict = &PyDict_Type;
  PyObject* slot = PyDict_GetItem(type->tp_dict, g_names.data);
  if (!g_lookups.object_getattribute || !slot || Py_TYPE(slot) != &PyMemberDescr_Type ||
      !type->tp_as_mapping) {
    return 0;
  }
  PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(slot)->d_member;
  if (reinterpret_cast<PyMemberDescrObject*>(slot)->d_type != type || member->type != T_OBJECT_EX ||
      member->flags != 0) {
    return 0;
  }
  for (int i = 0; i < kRecordMethodCount; ++i) {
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
    c = RecordClassState();
    return 0;
  }
  // The interpreter's generic slots, the same functions for every class
  // whose methods are Python-level objects.
  g_lookups.generic = {type->tp_init, type->tp_setattro, type->tp_as_mapping->mp_subscript,
                       type->tp_as_mapping->mp_ass_subscript};
  type->tp_init = record_tp_init;
  type->tp_setattro = record_tp_setattro;
  type->tp_as_mapping->mp_subscript = record_mp_subscript;
  type->tp_as_mapping->mp_ass_subscript = record_mp_ass_subscript;
  return 0;
}

}  // namespace csdk
