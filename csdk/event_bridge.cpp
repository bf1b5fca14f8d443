// The event bridge: py_zqi_set_data_callback stores the Python callable as
// the module global `f` and registers callback_wrapper, the module's only
// entry from native code, which may run on any thread.
#include <Python.h>
#include <daveve_csdk.h>
#include <frameobject.h>

#include <cstring>

#include "blocking_call.h"
#include "exit_gate.h"
#include "module_functions.h"
#include "module_state.h"
#include "pending_error.h"
#include "process_exit.h"
#include "ref.h"
#include "sigint_handler.h"
#include "traceback.h"

namespace csdk {

namespace {

const char* const kCallbackContext = "c_sdk.callback_wrapper";
const char* const kNullMessageType = "event delivered with a NULL message type";
const char* const kNullPayload = "event delivered with a NULL payload of %d bytes";

void route_failure();

// Prints the pending exception (recording it as the interpreter's last one,
// and ending the process for SystemExit on the main thread), then reports
// the same exception as unraisable, which clears it. The interpreter lock
// must be held.
void report_failure() {
  assert(PyErr_Occurred());
  ReportGuard guard;  // a Ctrl-C during the report is held back, not lost
  PendingError failure = PendingError::fetch();
  // Inside a blocking call a signal already pending (the user's handler, a
  // second Ctrl-C) is taken first: the printer would drop what it raises.
  if (BlockingCall::current() && PyErr_CheckSignals() < 0) route_failure();
  failure.restore_copy();
  PyErr_PrintEx(1);
  Ref context = Ref::steal(PyString_FromString(kCallbackContext));
  failure.restore();  // replaces any failure to build the context
  PyErr_WriteUnraisable(context ? context.get() : Py_None);
}

// A plain Python function whose code can run in a bare frame: positional
// parameters only, no defaults, no cells, not a generator. Future-import
// flags only steer compilation and do not matter here.
bool runs_in_bare_frame(PyCodeObject* code, PyObject* defaults, int argc) {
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
Ref call_function(PyObject* func, PyObject** args, int argc) {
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
Ref call_receiver(PyObject* callable, PyObject* type, PyObject* payload) {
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

// Steps of one delivery; -1 with the Python error set when one fails.
// The interpreter lock must be held.
int deliver(const char* msg_type, void* data, int data_len) {
  Ref is_py2 = lookup_global(g_names.IS_PY2);
  if (!is_py2) return -1;
  const int py2 = PyObject_IsTrue(is_py2.get());
  if (py2 < 0) return -1;
  // The library's contract rules out NULL buffers; reading one would crash
  // the process or hand uninitialised memory to Python, so it is reported.
  if (!msg_type) {
    PyErr_SetString(PyExc_SystemError, kNullMessageType);
    return -1;
  }
  Ref type = py2 ? Ref::steal(PyString_FromString(msg_type))
                 : Ref::steal(PyUnicode_Decode(
                       msg_type, static_cast<Py_ssize_t>(std::strlen(msg_type)), nullptr, nullptr));
  if (!type) return -1;
  Ref callable = lookup_global(g_names.f);
  if (!callable) return -1;
  if (!data && data_len > 0) {
    PyErr_Format(PyExc_SystemError, kNullPayload, data_len);
    return -1;
  }
  Ref payload = Ref::steal(PyString_FromStringAndSize(static_cast<const char*>(data),
                                                      static_cast<Py_ssize_t>(data_len)));
  if (!payload) return -1;
  Ref result = call_receiver(callable.get(), type.get(), payload.get());
  return result ? 0 : -1;
}

// A failed delivery. A KeyboardInterrupt or SystemExit on a thread inside
// zqi_run or zqi_poll of ours goes to that call, which raises it. A
// SystemExit on a thread with no Python caller to raise it to ends the
// process as a sys.exit on the main thread would. Everything else is
// printed and reported (on the main thread outside such a call, and in
// inspect mode, the printer's own SystemExit handling stands). The
// interpreter lock must be held.
void route_failure() {
  assert(PyErr_Occurred());
  const bool exit = PyErr_ExceptionMatches(PyExc_SystemExit);
  if (BlockingCall* call = BlockingCall::current()) {
    if (exit || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      call->hold();
      return;
    }
  } else if (exit && !Py_InspectFlag && !on_main_thread()) {
    hand_exit_to_main();
    return;
  }
  report_failure();
}

// Runs on whatever thread the library delivers from: a thread the interpreter
// never saw, or the caller's own thread inside a native call made by one of
// our wrappers (the acquisition then nests, or retakes the lock that
// py_zqi_run gave up).
extern "C" void callback_wrapper(const char* msg_type, void* data, int data_len) noexcept {
  // Once shutdown has begun the event is dropped before the interpreter is
  // touched. Without the gate's hook (sys.exitfunc replaced by the user)
  // the check of the interpreter's state is the last line.
  ThreadState& thread = this_thread();
  GatePass pass(thread);
  if (!pass || !Py_IsInitialized()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (deliver(msg_type, data, data_len) < 0) route_failure();
  // A C callable (or None) runs no bytecode that would run a signal
  // handler, so inside a blocking call of ours the bridge runs it itself.
  if (BlockingCall* call = thread.innermost_call) {
    if (PyErr_CheckSignals() < 0) route_failure();
    call->after_event();
  }
  PyGILState_Release(state);
}

PyObject* py_zqi_set_data_callback(PyObject*, PyObject* pythonf) {
  if (PyDict_SetItem(g_state.dict.get(), g_names.f, pythonf) < 0) {
    return CSDK_LEAVE(Ref(), py_zqi_set_data_callback_def);
  }
  // Events may come from threads the interpreter never saw, and such a thread
  // can only wait for the interpreter lock once the lock exists. The library
  // cannot call back before it knows callback_wrapper, so creating the lock
  // here, on a thread that holds the interpreter, before the registration,
  // comes ahead of every event. Later calls find it made and do nothing.
  PyEval_InitThreads();
  if (install_exit_hook() < 0) return CSDK_LEAVE(Ref(), py_zqi_set_data_callback_def);
  reset_gate_in_forked_children();
  zqi_set_event_callback_pb(callback_wrapper);
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef py_zqi_set_data_callback_def = {"py_zqi_set_data_callback", py_zqi_set_data_callback,
                                            METH_O, nullptr};

}  // namespace csdk
