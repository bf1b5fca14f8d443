#include "module_state.h"

#include "fast_paths.h"

namespace csdk {

NeverDestroyed<ModuleState> g_state_holder;
Interned g_names;

const char* const kNameNotDefined = "name '%.200s' is not defined";

int init_interned() {
#define CSDK_MAKE_NAME(n)                      \
  if (!g_names.n) {                            \
    g_names.n = PyString_InternFromString(#n); \
    if (!g_names.n) return -1;                 \
  }
  CSDK_INTERNED(CSDK_MAKE_NAME)
#undef CSDK_MAKE_NAME
  if (!g_names.empty_str) g_names.empty_str = PyString_InternFromString("");
  return g_names.empty_str ? 0 : -1;
}

namespace {

// PyDict_GetItem for an interned name, whose hash is cached, through the
// table's own lookup (dict_lookup). A lookup that fails (a foreign key whose
// comparison raises) counts as a miss and leaves no error, as in
// PyDict_GetItem; with an exception already pending, PyDict_GetItem itself
// keeps it intact.
//
// Why: every wrapper and every event looks several module globals up, and
// PyDict_GetItem spends most of its time saving and restoring the error
// state around a lookup that, for a str key with a cached hash, cannot run
// Python code unless a foreign key collides. test_fast_paths checks the
// error branch against PyDict_GetItem with a colliding key whose comparison
// raises.
PyObject* find_name(PyObject* dict, PyObject* name) {
  const long hash = cached_hash(name);
  if (hash == -1 || PyErr_Occurred()) return PyDict_GetItem(dict, name);
  PyObject* value;
  if (dict_lookup(dict, name, hash, &value)) return value;
  PyErr_Clear();
  return nullptr;
}

}  // namespace

Ref lookup_global(PyObject* name) {
  PyObject* value = find_name(g_state.dict.get(), name);
  if (!value) {
    PyObject* builtins = PyThreadState_GET()->interp->builtins;
    if (builtins) value = find_name(builtins, name);
  }
  if (!value) {
    PyErr_Format(PyExc_NameError, kNameNotDefined, PyString_AS_STRING(name));
    return Ref();
  }
  return Ref::borrow(value);
}

}  // namespace csdk
