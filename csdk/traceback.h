// Traceback entries for exceptions that pass out of the module's functions,
// and the one way to leave such a function.
//
// A function of the module that fails returns NULL with the error set, after
// adding the entry "c_sdk.<dotted name>" to the traceback, as a Python
// function's frame would. The entry's source line is where the function
// leaves. Where the name is "c_sdk." plus the method entry's own name, it is
// built from the entry (`PyMethodDef::ml_name`); closures and methods name
// themselves.
#ifndef CSDK_TRACEBACK_H
#define CSDK_TRACEBACK_H

#include <Python.h>

#include "ref.h"

namespace csdk {

// Adds a frame named `funcname` ("c_sdk.py_zqi_current") to the traceback of
// the pending exception. An error must be set; it stays set.
void add_traceback(const char* funcname, const char* filename, int line);
// The same for the entry "c_sdk." plus `def`'s name.
void add_traceback(const PyMethodDef& def, const char* filename, int line);

// Hands `result` back from a function of the module: a new reference on
// success; NULL on failure (an empty `result`, the error set), with the
// traceback entry added.
template <typename Where>
PyObject* leave(Ref result, const Where& where, const char* filename, int line) {
  if (!result) {
    assert(PyErr_Occurred());
    add_traceback(where, filename, line);
  }
  return result.release();
}

// The same for a function that returns a status: 0 on success; -1 on
// failure (the error set), with the traceback entry added.
template <typename Where>
int leave_status(int status, const Where& where, const char* filename, int line) {
  if (status < 0) {
    assert(PyErr_Occurred());
    add_traceback(where, filename, line);
    return -1;
  }
  return 0;
}

}  // namespace csdk

#define CSDK_SOURCE_FILE "csdk/" __FILE_NAME__

// return CSDK_LEAVE(result, where): leaves a function with `result`, adding
// the entry for `where` at this line when it is empty.
#define CSDK_LEAVE(result, where) ::csdk::leave((result), (where), CSDK_SOURCE_FILE, __LINE__)

// return CSDK_LEAVE_STATUS(status, where): the same for a status.
#define CSDK_LEAVE_STATUS(status, where) \
  ::csdk::leave_status((status), (where), CSDK_SOURCE_FILE, __LINE__)

#endif  // CSDK_TRACEBACK_H
