// The module's own function type: a C function with the attributes and the
// method binding of a Python function. Used for the closures `wrapper` and
// `decorator`, the record methods and property functions, and the native
// callables named "wrap".
#ifndef CSDK_BINDING_FUNCTION_H
#define CSDK_BINDING_FUNCTION_H

#include <Python.h>

#include "ref.h"

namespace csdk {

// What `__code__` reports: parameter names and whether *args/**kwargs exist.
struct CodeInfo {
  const char* const* varnames;  // parameters, then the names of *args and **kwargs
  int argcount;                 // named parameters
  bool varargs;                 // the last two varnames are *args and **kwargs
};

struct BindingFunction {
  PyObject_HEAD
  PyMethodDef* def;    // static: name for messages, C function, calling convention
  PyObject* closure;   // first argument of the C function (a cell, a record) or NULL
  PyObject* name;      // __name__
  PyObject* qualname;  // __qualname__
  PyObject* doc;       // __doc__
  PyObject* module;    // __module__
  PyObject* dict;      // __dict__, made on first use
  PyObject* defaults;  // __defaults__, NULL reads as None
  PyObject* weakreflist;
  const CodeInfo* code;  // static
};

extern PyTypeObject BindingFunctionType;

// Readies the type; -1 with an error set on failure.
int init_binding_function_type();

// A new function for `def`, passing `closure` (may be NULL) to its C function.
// `qualname` defaults to the method name; `defaults` may be NULL.
Ref make_function(PyMethodDef* def, PyObject* closure, const char* qualname, const CodeInfo* code,
                  PyObject* defaults = nullptr);

}  // namespace csdk

#endif  // CSDK_BINDING_FUNCTION_H
