// Shortcuts for the operations on every wrapper's hot path: calling a
// callable with one argument, comparing a status with the success value, and
// looking a key up in a dictionary (module globals, a record's mapping); and
// the recursion checks of the calls a shortcut skips. Each gives exactly what
// the generic C API call gives; it only skips machinery that cannot change
// the result for the objects it recognises. The interpreter lock must be
// held.
//
// Why: every status check calls the module's own one-argument built-ins
// (abnormal_check, py_zqi_strerror) and compares an int status with an int
// success value; the generic calls build an argument tuple and go through
// the number protocol's coercion for what is one C comparison. Why it is
// sound: a METH_O built-in's C function is what PyCFunction_Call invokes for
// one argument, and exact ints have no comparison that Python code can
// change; both are fixed in 2.7. test_status_values compares every verdict
// with Python's own comparison, over ints, longs, floats, bools and int
// subclasses, and through rebound built-ins that take the generic path;
// test_fast_paths compares the recursion budget.
#ifndef CSDK_FAST_PATHS_H
#define CSDK_FAST_PATHS_H

#include <Python.h>

#include "ref.h"

namespace csdk {

// PyObject_Call's own texts: the recursion check's context, and a callee
// that failed without setting an error.
constexpr const char* kWhileCallingObject = " while calling a Python object";
constexpr const char* kNullResultWithoutError = "NULL result without error in PyObject_Call";

// The recursion checks of `levels` nested PyObject_Call calls, for a
// shortcut that skips them. 0, or -1 with the error set and no level entered.
// Below the limit every check passes without a call, so the levels are
// entered at once; at the limit they are entered one by one, as the calls
// would, for the same error at the same depth.
inline void leave_calls(int levels) {
  PyThreadState_GET()->recursion_depth -= levels;
}

inline int enter_calls(int levels) {
  PyThreadState* tstate = PyThreadState_GET();
  if (tstate->recursion_depth + levels <= _Py_CheckRecursionLimit) {
    tstate->recursion_depth += levels;
    return 0;
  }
  for (int i = 0; i < levels; ++i) {
    if (Py_EnterRecursiveCall(kWhileCallingObject)) {
      leave_calls(i);
      return -1;
    }
  }
  return 0;
}

// A str's cached hash: what an exact str keeps once its hash is computed;
// -1 for any other key, or a str whose hash is not computed yet.
inline long cached_hash(PyObject* key) {
  return PyString_CheckExact(key) ? reinterpret_cast<PyStringObject*>(key)->ob_shash : -1;
}

// The entry for `key` in the exact dict `dict`, looked up with `hash` (the
// key's own) by the table's own lookup, as the interpreter's global-name
// instruction and dict.get enter it: no error state saved around it, no hash
// computed again. `ma_lookup` is the dictionary's own entry point in 2.7. The
// lookup fails only when a colliding key's comparison raises, and each caller
// keeps its own policy for that (PyDict_GetItem's miss, or dict.get's error).
// true with `*value` the entry's value (borrowed), or null for an absent key;
// false with the comparison's error set.
inline bool dict_lookup(PyObject* dict, PyObject* key, long hash, PyObject** value) {
  PyDictObject* mp = reinterpret_cast<PyDictObject*>(dict);
  PyDictEntry* entry = mp->ma_lookup(mp, key, hash);
  if (!entry) return false;
  *value = entry->me_value;
  return true;
}

// callable(arg). A built-in function taking one object (the module's status
// checks and error text, unless rebound) is entered directly, with
// PyObject_Call's recursion check and result check but without packing
// `arg` into a tuple, as the interpreter's own call instruction does; any
// other callable is called through its type.
inline Ref call_one(PyObject* callable, PyObject* arg) {
  if (PyCFunction_Check(callable) &&
      (PyCFunction_GET_FLAGS(callable) & ~(METH_CLASS | METH_STATIC | METH_COEXIST)) == METH_O) {
    if (Py_EnterRecursiveCall(kWhileCallingObject)) return Ref();
    PyObject* result = PyCFunction_GET_FUNCTION(callable)(PyCFunction_GET_SELF(callable), arg);
    Py_LeaveRecursiveCall();
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNullResultWithoutError);
    return Ref::steal(result);
  }
  return Ref::steal(PyObject_CallFunctionObjArgs(callable, arg, nullptr));
}

// The result of `v <op> w`, as PyObject_RichCompare gives it. Two exact ints
// (a status and the success value, normally) are compared by value: their
// type compares by value and nothing can override it, and the result is the
// True or False object that the generic path would return.
inline Ref rich_compare(PyObject* v, PyObject* w, int op) {
  if (PyInt_CheckExact(v) && PyInt_CheckExact(w)) {
    const long a = PyInt_AS_LONG(v);
    const long b = PyInt_AS_LONG(w);
    bool r = false;
    switch (op) {
      case Py_LT:
        r = a < b;
        break;
      case Py_LE:
        r = a <= b;
        break;
      case Py_EQ:
        r = a == b;
        break;
      case Py_NE:
        r = a != b;
        break;
      case Py_GT:
        r = a > b;
        break;
      case Py_GE:
        r = a >= b;
        break;
    }
    return Ref::borrow(r ? Py_True : Py_False);
  }
  return Ref::steal(PyObject_RichCompare(v, w, op));
}

// The truth of `v <op> w`: the comparison's result, then its truth value,
// as Python's `if v == w:` takes them (not PyObject_RichCompareBool, which
// calls equal what is identical). 1, 0, or -1 with an error set.
inline int compare_is_true(PyObject* v, PyObject* w, int op) {
  Ref result = rich_compare(v, w, op);
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

}  // namespace csdk

#endif  // CSDK_FAST_PATHS_H
