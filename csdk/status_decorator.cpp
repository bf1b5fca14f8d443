// abnormal_check_decorator and its closure `decorator`: the wrapped call's
// result goes through the module's abnormal_check, then back to the caller.
#include "argument_binding.h"
#include "binding_function.h"
#include "module_functions.h"
#include "module_state.h"
#include "status_checks.h"
#include "traceback.h"

namespace csdk {

namespace {

Ref check_result(PyObject* cell, PyObject* args, PyObject* kw) {
  // Keywords are checked first, so a non-string key fails under the name "decorator", as it would
  // for a Python function taking **kwargs.
  if (check_keywords_are_strings("decorator", kw) < 0) return Ref();
  // Reads the wrapped callable from the cell on each call, passing the caller's arguments through
  // unchanged.
  Ref status = Ref::steal(PyObject_Call(PyCell_GET(cell), args, kw));
  if (!status) return Ref();
  // The wrapped call's result is returned unchanged; only an exception from abnormal_check turns
  // it into a failure.
  if (run_abnormal_check(status.get()) < 0) return Ref();
  return status;
}

PyObject* decorator(PyObject* cell, PyObject* args, PyObject* kw) {
  Ref result = check_result(cell, args, kw);
  // The closure names its own traceback entry, since its name is not "c_sdk." plus its method
  // entry's name.
  if (!result) CSDK_TRACEBACK("c_sdk.abnormal_check_decorator.decorator");
  return result.release();
}

PyMethodDef decorator_def = {"decorator", keywords_function(decorator),
                             METH_VARARGS | METH_KEYWORDS, nullptr};
const char* const kDecoratorVarnames[] = {"args", "kwargs"};
const CodeInfo kDecoratorCode = {kDecoratorVarnames, 0, true};

Ref decorate(PyObject* func) {
  // The cell holds `func` as the closure's free variable; `decorator` receives it as its self
  // argument.
  Ref cell = Ref::steal(PyCell_New(func));
  if (!cell) return Ref();
  Ref functools = lookup_global(g_names.functools);
  if (!functools) return Ref();
  Ref wraps = Ref::steal(PyObject_GetAttr(functools.get(), g_names.wraps));
  if (!wraps) return Ref();
  // The result is functools.wraps(func), which is then applied to the closure so that it takes
  // `func`'s name and docstring.
  Ref updater = Ref::steal(PyObject_CallFunctionObjArgs(wraps.get(), func, nullptr));
  if (!updater) return Ref();
  Ref inner = make_function(&decorator_def, cell.get(),
                            "abnormal_check_decorator.<locals>.decorator", &kDecoratorCode);
  if (!inner) return Ref();
  return Ref::steal(PyObject_CallFunctionObjArgs(updater.get(), inner.get(), nullptr));
}

PyObject* abnormal_check_decorator(PyObject*, PyObject* func) {
  Ref result = decorate(func);
  if (!result) CSDK_TRACEBACK("c_sdk.abnormal_check_decorator");
  return result.release();
}

}  // namespace

PyMethodDef abnormal_check_decorator_def = {"abnormal_check_decorator", abnormal_check_decorator,
                                            METH_O, nullptr};

}  // namespace csdk
