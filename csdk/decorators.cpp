// The two decorators the module applies at definition time, each returning a
// closure of the module's own function type:
//  - adapt_to_python3(func) -> `wrapper`, which passes the arguments on
//    unchanged while IS_PY2 is true, and ASCII-encodes the str ones when it
//    is not;
//  - abnormal_check_decorator(func) -> `decorator`, which hands the wrapped
//    call's status to the module's abnormal_check, then back to the caller.
#include "argument_binding.h"
#include "binding_function.h"
#include "module_functions.h"
#include "module_state.h"
#include "status_checks.h"
#include "traceback.h"

namespace csdk {

namespace {

const char kAdaptDoc[] = "\n     让扩展同时支持python3和python2\n     ";

// Traceback entries of the closures, named as the functions that make them.
const char* const kWrapperEntry = "c_sdk.adapt_to_python3.wrapper";
const char* const kDecoratorEntry = "c_sdk.abnormal_check_decorator.decorator";

// --- adapt_to_python3 ----------------------------------------------------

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
  return CSDK_LEAVE(adapt(cell, args, kw), kWrapperEntry);
}

PyMethodDef wrapper_def = {"wrapper", keywords_function(wrapper), METH_VARARGS | METH_KEYWORDS,
                           nullptr};
const char* const kWrapperVarnames[] = {"args", "kwargs"};
const CodeInfo kWrapperCode = {kWrapperVarnames, 0, true};

Ref adapt_wrapper(PyObject* func) {
  Ref cell = Ref::steal(PyCell_New(func));
  if (!cell) return Ref();
  return make_function(&wrapper_def, cell.get(), "adapt_to_python3.<locals>.wrapper",
                       &kWrapperCode);
}

PyObject* adapt_to_python3(PyObject*, PyObject* func) {
  return CSDK_LEAVE(adapt_wrapper(func), adapt_to_python3_def);
}

// --- abnormal_check_decorator --------------------------------------------

Ref check_result(PyObject* cell, PyObject* args, PyObject* kw) {
  if (check_keywords_are_strings("decorator", kw) < 0) return Ref();
  Ref status = Ref::steal(PyObject_Call(PyCell_GET(cell), args, kw));
  if (!status) return Ref();
  if (run_abnormal_check(status.get()) < 0) return Ref();
  return status;
}

PyObject* decorator(PyObject* cell, PyObject* args, PyObject* kw) {
  return CSDK_LEAVE(check_result(cell, args, kw), kDecoratorEntry);
}

PyMethodDef decorator_def = {"decorator", keywords_function(decorator),
                             METH_VARARGS | METH_KEYWORDS, nullptr};
const char* const kDecoratorVarnames[] = {"args", "kwargs"};
const CodeInfo kDecoratorCode = {kDecoratorVarnames, 0, true};

Ref decorate(PyObject* func) {
  Ref cell = Ref::steal(PyCell_New(func));
  if (!cell) return Ref();
  Ref functools = lookup_global(g_names.functools);
  if (!functools) return Ref();
  Ref wraps = Ref::steal(PyObject_GetAttr(functools.get(), g_names.wraps));
  if (!wraps) return Ref();
  Ref updater = Ref::steal(PyObject_CallFunctionObjArgs(wraps.get(), func, nullptr));
  if (!updater) return Ref();
  Ref inner = make_function(&decorator_def, cell.get(),
                            "abnormal_check_decorator.<locals>.decorator", &kDecoratorCode);
  if (!inner) return Ref();
  return Ref::steal(PyObject_CallFunctionObjArgs(updater.get(), inner.get(), nullptr));
}

PyObject* abnormal_check_decorator(PyObject*, PyObject* func) {
  return CSDK_LEAVE(decorate(func), abnormal_check_decorator_def);
}

}  // namespace

PyMethodDef adapt_to_python3_def = {"adapt_to_python3", adapt_to_python3, METH_O, kAdaptDoc};
PyMethodDef abnormal_check_decorator_def = {"abnormal_check_decorator", abnormal_check_decorator,
                                            METH_O, nullptr};

}  // namespace csdk
