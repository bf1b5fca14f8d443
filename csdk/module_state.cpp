#include "module_state.h"

namespace csdk {

ModuleState g_state;
Interned g_names;

const char* const kNameNotDefined = "name '%.200s' is not defined";

int init_interned() {
#define CSDK_MAKE_NAME(n)                                   \
  if (!g_names.n) {                                         \
    g_names.n = PyString_InternFromString(#n);              \
    if (!g_names.n) return -1;                              \
  }
  CSDK_INTERNED(CSDK_MAKE_NAME)
#undef CSDK_MAKE_NAME
  if (!g_names.empty_str) g_names.empty_str = PyString_InternFromString("");
  return g_names.empty_str ? 0 : -1;
}

Ref lookup_global(PyObject* name) {
  PyObject* value = PyDict_GetItem(g_state.dict, name);
  if (!value) {
    PyObject* builtins = PyThreadState_GET()->interp->builtins;
    if (builtins) value = PyDict_GetItem(builtins, name);
  }
  if (!value) {
    PyErr_Format(PyExc_NameError, kNameNotDefined, PyString_AS_STRING(name));
    return Ref();
  }
  return Ref::borrow(value);
}

}  // namespace csdk
