// py_zqi_subscribe and py_zqi_unsubscribe.
#include <daveve_csdk.h>

#include "argument_binding.h"
#include "conversion.h"
#include "module_functions.h"
#include "traceback.h"

namespace csdk {

namespace {

// True and False/None without calling anything; other objects by their
// truth test, which may run Python code: bytearrays were copied and the
// bound values are owned, so it cannot pull the strings from under the call.
int truth_of(PyObject* obj) {
  if (obj == Py_True) return 1;
  if (obj == Py_False || obj == Py_None) return 0;
  return PyObject_IsTrue(obj);
}

const char* const kSubscribeParams[] = {"symbols", "frequency", "unsubscribe_previous"};
const Signature kSubscribeSignature = {"py_zqi_subscribe", kSubscribeParams, 3, 3};

PyObject* py_zqi_subscribe(PyObject*, PyObject* args, PyObject* kw) {
  Ref values[3];  // owned: the truth test may run code that empties `kw`
  CStringArg symbols, frequency;
  int previous = -1;
  if (bind_arguments(kSubscribeSignature, args, kw, values) < 0 ||
      symbols.convert(values[0].get()) < 0 || frequency.convert(values[1].get()) < 0 ||
      (previous = truth_of(values[2].get())) < 0) {
    return CSDK_LEAVE(Ref(), py_zqi_subscribe_def);
  }
  return PyInt_FromLong(zqi_subscribe(symbols.c_str(), frequency.c_str(), previous != 0));
}

const char* const kUnsubscribeParams[] = {"symbols", "frequency"};
const Signature kUnsubscribeSignature = {"py_zqi_unsubscribe", kUnsubscribeParams, 2, 2};

PyObject* py_zqi_unsubscribe(PyObject*, PyObject* args, PyObject* kw) {
  Ref values[2];
  CStringArg symbols, frequency;
  if (bind_arguments(kUnsubscribeSignature, args, kw, values) < 0 ||
      symbols.convert(values[0].get()) < 0 || frequency.convert(values[1].get()) < 0) {
    return CSDK_LEAVE(Ref(), py_zqi_unsubscribe_def);
  }
  return PyInt_FromLong(zqi_unsubscribe(symbols.c_str(), frequency.c_str()));
}

}  // namespace

PyMethodDef py_zqi_subscribe_def = {"py_zqi_subscribe", keywords_function(py_zqi_subscribe),
                                    METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef py_zqi_unsubscribe_def = {"py_zqi_unsubscribe", keywords_function(py_zqi_unsubscribe),
                                      METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace csdk
