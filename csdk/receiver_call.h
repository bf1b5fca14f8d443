// Calling the event receiver: Python functions and methods bound to an
// instance are entered the way the interpreter's own call instruction enters
// them, without building an argument tuple; every other callable goes
// through its type's call slot. Inline: every event calls the receiver.
#ifndef CSDK_RECEIVER_CALL_H
#define CSDK_RECEIVER_CALL_H

#include <Python.h>
#include <frameobject.h>

#include "ref.h"

namespace csdk {

// A plain Python function whose code can run in a bare frame: positional
// parameters only, no defaults, no cells, not a generator. Future-import
// flags only steer compilation and do not matter here.
inline bool runs_in_bare_frame(PyCodeObject* code, PyObject* defaults, int argc) {
  constexpr int kBareFlags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;
  return !defaults && code->co_argcount == argc && (code->co_flags & ~PyCF_MASK) == kBareFlags;
}

// Calls the Python function `func` with the positional arguments args[0..argc)
// the way the interpreter's own call instruction does, without building an
// argument tuple. Same results, tracebacks, tracing and recursion checks as
// calling it through its type.
//
// Why: every event calls the receiver, and packing two arguments into a
// tuple, then unpacking it in the function's call slot, was a large share of
// the bridge's own cost. Why it is sound: this is the interpreter's own fast
// path for a call instruction (a fresh frame, arguments stored as its first
// locals, evaluated with the same recursion, trace and profile hooks), and
// the 2.7 line's frame and code layout no longer changes. Anything it does
// not cover (defaults, keyword-only shapes, closures, generators) takes the
// generic evaluation below. test_fast_paths compares tracing, profiling and
// the recursion budget of both paths.
inline Ref call_function(PyObject* func, PyObject** args, int argc) {
  PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func));
  PyObject* globals = PyFunction_GET_GLOBALS(func);
  PyObject* defaults = PyFunction_GET_DEFAULTS(func);
  if (runs_in_bare_frame(code, defaults, argc)) {
    PyThreadState* tstate = PyThreadState_GET();
    PyFrameObject* frame = PyFrame_New(tstate, code, globals, nullptr);
    Ref frame_ref = Ref::steal(reinterpret_cast<PyObject*>(frame));
    if (!frame_ref) return Ref();
    for (int i = 0; i < argc; ++i) frame->f_localsplus[i] = Ref::borrow(args[i]).release();
    Ref result = Ref::steal(PyEval_EvalFrameEx(frame, 0));
    // As the interpreter does: freeing the frame may free a long chain of
    // objects, which must not count against the caller's recursion budget.
    ++tstate->recursion_depth;
    frame_ref = Ref();
    --tstate->recursion_depth;
    return result;
  }
  PyObject** defs = defaults ? &PyTuple_GET_ITEM(defaults, 0) : nullptr;
  const int ndefs = defaults ? static_cast<int>(PyTuple_GET_SIZE(defaults)) : 0;
  return Ref::steal(PyEval_EvalCodeEx(code, globals, nullptr, args, argc, nullptr, 0, defs, ndefs,
                                      PyFunction_GET_CLOSURE(func)));
}

// Calls `callable` with (type, payload). Python functions and methods bound
// to an instance are entered directly; every other callable goes through its
// type's call slot.
inline Ref call_receiver(PyObject* callable, PyObject* type, PyObject* payload) {
  if (PyFunction_Check(callable)) {
    PyObject* args[] = {type, payload};
    return call_function(callable, args, 2);
  }
  if (PyMethod_Check(callable) && PyMethod_GET_SELF(callable) &&
      PyFunction_Check(PyMethod_GET_FUNCTION(callable))) {
    PyObject* args[] = {PyMethod_GET_SELF(callable), type, payload};
    return call_function(PyMethod_GET_FUNCTION(callable), args, 3);
  }
  return Ref::steal(PyObject_CallFunctionObjArgs(callable, type, payload, nullptr));
}

}  // namespace csdk

#endif  // CSDK_RECEIVER_CALL_H
