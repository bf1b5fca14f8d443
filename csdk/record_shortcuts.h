// The record classes' shortcuts (record_shortcuts.cpp), as records.cpp sees
// them: each query below answers "take the generic way" until the shortcuts
// are installed on a class, and for every object they do not recognise. The
// queries are inline because every record operation asks them. The
// interpreter lock must be held throughout.
#ifndef CSDK_RECORD_SHORTCUTS_H
#define CSDK_RECORD_SHORTCUTS_H

#include <Python.h>

#include <array>

#include "fast_paths.h"
#include "module_state.h"
#include "records.h"
#include "ref.h"

namespace csdk {

// --- Given by records.cpp -------------------------------------------------------

// The seven methods in the order they enter the class namespace.
constexpr int kRecordMethodCount = 7;
const PyMethodDef& record_method(int index);

// The methods with their arguments bound, as a slot calls them: within the
// recursion checks of the two calls the slot skips, results as the slot
// returns them, and the method's traceback entry on failure.
int record_init_from_slot(PyObject* class_name, PyObject* self, PyObject* data);
PyObject* record_getitem_from_slot(PyObject* class_name, PyObject* self, PyObject* item);
int record_setitem_from_slot(PyObject* class_name, PyObject* self, PyObject* item, PyObject* value);
int record_setattr_from_slot(PyObject* class_name, PyObject* self, PyObject* item, PyObject* value);

// --- Given by record_shortcuts.cpp ----------------------------------------------

// Records what the class just made looks like and, when it is as expected,
// gives it the shortcut slots. Removing this call leaves every record
// operation on the generic way. -1 with an error set on failure.
int install_record_shortcuts(RecordKind kind, PyTypeObject* type);

// The call of a bound built-in (a dict's `get`, object's `__setattr__`).
constexpr int kBuiltinCallLevels = 1;

// What the shortcuts know of one class made here.
struct RecordClassState {
  Ref type;  // the class; held, so that no other type can take its address
  Ref name;  // the class name its methods carry (their closure)
  Ref slot;  // its `data` member descriptor, as made
  std::array<Ref, kRecordMethodCount> methods;  // as made, in the order of record_method
  Py_ssize_t offset = 0;                        // of the slot in an instance
  getattrofunc getattro = nullptr;              // the interpreter's hook for __getattr__
  bool checked = false;                         // whether `version` is the tag last checked
  unsigned int version = 0;
  bool as_made = false;  // the verdict for `version`
};

struct RecordShortcuts {
  std::array<RecordClassState, 3> classes;  // by RecordKind
  // The type whose `get` and item assignment are the dictionary's own code,
  // reached directly: dict once installed, null before (nothing matches).
  PyTypeObject* exact_dict = nullptr;
};

// Never destroyed, like the module state: an import tried again replaces the
// members.
extern NeverDestroyed<RecordShortcuts> g_record_shortcuts_holder;
inline constexpr RecordShortcuts& g_record_shortcuts = g_record_shortcuts_holder.value;

// Whether the lookups on the class still give what they gave when it was
// made, checked afresh. Runs no Python code. Cold: it runs only after the
// class or a base changed, and the hot paths keep no frame for it.
[[gnu::cold]] bool check_as_made(RecordClassState& c);

// The same, trusting the verdict while the class's version tag is unchanged
// (the invariant of the interpreter's own method cache).
inline bool still_as_made(RecordClassState& c) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(c.type.get());
  if (c.checked && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
      type->tp_version_tag == c.version) {
    return c.as_made;
  }
  return check_as_made(c);
}

// The state of `self`'s class when that is exactly one of the classes made
// here and still as made; null otherwise.
inline RecordClassState* as_made_class_of(PyObject* self) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  for (RecordClassState& c : g_record_shortcuts.classes) {
    if (c.type.get() == type) return still_as_made(c) ? &c : nullptr;
  }
  return nullptr;
}

inline PyObject** slot_of(PyObject* self, const RecordClassState& c) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + c.offset);
}

// The content of `self`'s `data` slot when its class is as made: what the
// ordinary lookup of `data` ends in there (the slot descriptor). Null, with
// no error, for an empty slot or any other object.
inline PyObject* as_made_mapping(PyObject* self) {
  RecordClassState* c = as_made_class_of(self);
  return c ? *slot_of(self, *c) : nullptr;
}

// Whether `mapping`'s `get` and item assignment may be taken as the
// dictionary's own code: an exact dict's cannot be replaced.
inline bool is_shortcut_dict(PyObject* mapping) {
  return Py_TYPE(mapping) == g_record_shortcuts.exact_dict;
}

// dict.get(key) on a shortcut dict, computed as that method computes it: the
// key's hash (a str's cached one), then the table's own lookup; an error of
// either propagates. The caller holds `dict` and `key`.
inline Ref shortcut_dict_get(PyObject* dict, PyObject* key) {
  if (enter_calls(kBuiltinCallLevels) < 0) return Ref();
  long hash = cached_hash(key);
  if (hash == -1) hash = PyObject_Hash(key);
  Ref result;
  PyObject* value;
  if (hash != -1 && dict_lookup(dict, key, hash, &value)) {
    result = Ref::borrow(value ? value : Py_None);
  }
  leave_calls(kBuiltinCallLevels);
  return result;
}

// super(cls, self).__setattr__(item, value) for `item` equal to "data",
// when `cls` (the class found by name) is exactly the class of `self`, made
// here and still as made, `item` is an exact str and `super` is the builtin:
// its MRO is (class, object), so super() finds object's __setattr__, which
// finds the class's slot descriptor, which stores into the slot and then
// releases the old content. The two calls of that route each pass one
// recursion check, at the same depth. 1 when assigned, 0 when the generic way
// must be taken, -1 with an error set.
inline int assign_data_shortcut(PyObject* cls, PyObject* self, PyObject* item, PyObject* value) {
  RecordClassState* c = as_made_class_of(self);
  if (!c || cls != c->type.get() || !PyString_CheckExact(item) ||
      g_state.super.get() != reinterpret_cast<PyObject*>(&PySuper_Type)) {
    return 0;
  }
  if (enter_calls(kBuiltinCallLevels) < 0) return -1;
  {
    PyObject** slot = slot_of(self, *c);
    Ref old = Ref::steal(*slot);
    *slot = Ref::borrow(value).release();
  }  // the old content is released inside the call, as object's assignment does
  leave_calls(kBuiltinCallLevels);
  return 1;
}

}  // namespace csdk

#endif  // CSDK_RECORD_SHORTCUTS_H
