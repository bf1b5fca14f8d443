// is_windows and is_linux: the platform tests.
#include "module_functions.h"
#include "module_state.h"
#include "traceback.h"

namespace csdk {

namespace {

// platform.uname()[0].lower() == expected
Ref system_is(PyObject* expected) {
  // Each step returns an empty Ref as soon as a call fails, leaving that call's error set, so the
  // caller gets the first failure unchanged.
  Ref platform = lookup_global(g_names.platform);
  if (!platform) return Ref();
  Ref uname = Ref::steal(PyObject_CallMethodObjArgs(platform.get(), g_names.uname, nullptr));
  if (!uname) return Ref();
  // The index goes through PyObject_GetItem as an int object, so any sequence or mapping result of
  // uname() with a key 0 works.
  Ref zero = Ref::steal(PyInt_FromLong(0));
  if (!zero) return Ref();
  Ref system = Ref::steal(PyObject_GetItem(uname.get(), zero.get()));
  if (!system) return Ref();
  Ref lower = Ref::steal(PyObject_CallMethodObjArgs(system.get(), g_names.lower, nullptr));
  if (!lower) return Ref();
  // Returns the comparison's own result object, or empty on error.
  return Ref::steal(PyObject_RichCompare(lower.get(), expected, Py_EQ));
}

PyObject* is_windows(PyObject*, PyObject*) {
  return CSDK_LEAVE(system_is(g_names.windows), is_windows_def);
}

PyObject* is_linux(PyObject*, PyObject*) {
  return CSDK_LEAVE(system_is(g_names.linux), is_linux_def);
}

}  // namespace

// METH_NOARGS: called with no arguments, so the second parameter is null.
PyMethodDef is_windows_def = {"is_windows", is_windows, METH_NOARGS, nullptr};
PyMethodDef is_linux_def = {"is_linux", is_linux, METH_NOARGS, nullptr};

}  // namespace csdk
