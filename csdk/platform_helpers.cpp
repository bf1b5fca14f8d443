// is_windows, is_linux, and adapt_to_python3 with its closure `wrapper`.
#include "argument_binding.h"
#include "binding_function.h"
#include "module_functions.h"
#include "module_state.h"
#include "traceback.h"

namespace csdk {

namespace {

const char kAdaptDoc[] = "\n     让扩展同时支持python3和python2\n     ";

// platform.uname()[0].lower() == expected
Ref system_is(PyObject* expected) {
  Ref platform = lookup_global(g_names.platform);
  if (!platform) return Ref();
  Ref uname = Ref::steal(PyObject_CallMethodObjArgs(platform.get(), g_names.uname, nullptr));
  if (!uname) return Ref();
  Ref zero = Ref::steal(PyInt_FromLong(0));
  if (!zero) return Ref();
  Ref system = Ref::steal(PyObject_GetItem(uname.get(), zero.get()));
  if (!system) return Ref();
  Ref lower = Ref::steal(PyObject_CallMethodObjArgs(system.get(), g_names.lower, nullptr));
  if (!lower) return Ref();
  return Ref::steal(PyObject_RichCompare(lower.get(), expected, Py_EQ));
}

PyObject* is_windows(PyObject*, PyObject*) {
  Ref result = system_is(g_names.windows);
  if (!result) CSDK_TRACEBACK("c_sdk.is_windows");
  return result.release();
}

PyObject* is_linux(PyObject*, PyObject*) {
  Ref result = system_is(g_names.linux);
  if (!result) CSDK_TRACEBACK("c_sdk.is_linux");
  return result.release();
}

Ref encode_ascii(PyObject* s) {
  return Ref::steal(PyObject_CallMethodObjArgs(s, g_names.encode, g_names.ascii, nullptr));
}

// The IS_PY2-false path: top-level str arguments and keyword values encoded
// to ASCII; `kwargs` is the wrapper's own dictionary.
Ref call_converted(PyObject* func, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  Ref new_args = Ref::steal(PyList_New(0));
  if (!new_args) return Ref();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref arg = Ref::borrow(PyTuple_GET_ITEM(args, i));
    if (PyString_Check(arg.get())) {
      arg = encode_ascii(arg.get());
      if (!arg) return Ref();
    }
    if (PyList_Append(new_args.get(), arg.get()) < 0) return Ref();
  }
  if (kwargs) {
    Ref items = Ref::steal(PyDict_Items(kwargs));
    if (!items) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      PyObject* v = PyTuple_GET_ITEM(pair, 1);
      if (!PyString_Check(v)) continue;
      Ref encoded = encode_ascii(v);
      if (!encoded || PyDict_SetItem(kwargs, PyTuple_GET_ITEM(pair, 0), encoded.get()) < 0) {
        return Ref();
      }
    }
  }
  Ref tuple = Ref::steal(PyList_AsTuple(new_args.get()));
  if (!tuple) return Ref();
  return Ref::steal(PyObject_Call(func, tuple.get(), kwargs));
}

// `kw` is already the wrapper's own dictionary: the binding function type
// hands every keywords-form call a private copy.
Ref adapt(PyObject* cell, PyObject* args, PyObject* kw) {
  if (check_keywords_are_strings("wrapper", kw) < 0) return Ref();
  Ref kwargs = Ref::borrow(kw);
  Ref is_py2 = lookup_global(g_names.IS_PY2);
  if (!is_py2) return Ref();
  const int py2 = PyObject_IsTrue(is_py2.get());
  if (py2 < 0) return Ref();
  PyObject* func = PyCell_GET(cell);
  if (py2) return Ref::steal(PyObject_Call(func, args, kwargs.get()));
  if (!kwargs) {
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return Ref();
  }
  return call_converted(func, args, kwargs.get());
}

PyObject* wrapper(PyObject* cell, PyObject* args, PyObject* kw) {
  Ref result = adapt(cell, args, kw);
  if (!result) CSDK_TRACEBACK("c_sdk.adapt_to_python3.wrapper");
  return result.release();
}

PyMethodDef wrapper_def = {"wrapper", keywords_function(wrapper), METH_VARARGS | METH_KEYWORDS,
                           nullptr};
const char* const kWrapperVarnames[] = {"args", "kwargs"};
const CodeInfo kWrapperCode = {kWrapperVarnames, 0, true};

PyObject* adapt_to_python3(PyObject*, PyObject* func) {
  Ref cell = Ref::steal(PyCell_New(func));
  Ref fn;
  if (cell) {
    fn =
        make_function(&wrapper_def, cell.get(), "adapt_to_python3.<locals>.wrapper", &kWrapperCode);
  }
  if (!fn) CSDK_TRACEBACK("c_sdk.adapt_to_python3");
  return fn.release();
}

}  // namespace

PyMethodDef is_windows_def = {"is_windows", is_windows, METH_NOARGS, nullptr};
PyMethodDef is_linux_def = {"is_linux", is_linux, METH_NOARGS, nullptr};
PyMethodDef adapt_to_python3_def = {"adapt_to_python3", adapt_to_python3, METH_O, kAdaptDoc};

}  // namespace csdk
