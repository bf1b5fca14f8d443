// The event bridge: py_zqi_set_data_callback stores the Python callable as
// the module global `f` and registers callback_wrapper, the module's only
// entry from native code, which may run on any thread.
#include <Python.h>
#include <daveve_csdk.h>
#include <frameobject.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "blocking_call.h"
#include "exit_gate.h"
#include "module_functions.h"
#include "module_state.h"
#include "ref.h"
#include "traceback.h"

namespace csdk {

namespace {

const char* const kCallbackContext = "c_sdk.callback_wrapper";
const char* const kNullMessageType = "event delivered with a NULL message type";
const char* const kNullPayload = "event delivered with a NULL payload of %d bytes";

// Prints the pending exception (recording it as the interpreter's last one,
// and ending the process for SystemExit), then reports the same exception as
// unraisable, which clears it. The interpreter lock must be held.
void report_failure() {
  assert(PyErr_Occurred());
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The printer consumes one reference to each part; the report below
  // consumes the other.
  Ref held[] = {Ref::borrow(type), Ref::borrow(value), Ref::borrow(tb)};
  PyErr_Restore(type, value, tb);
  PyErr_PrintEx(1);
  Ref context = Ref::steal(PyString_FromString(kCallbackContext));
  PyErr_Restore(held[0].release(), held[1].release(), held[2].release());  // replaces any
  PyErr_WriteUnraisable(context ? context.get() : Py_None);  // failure to build the context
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

// The status a SystemExit asks for, as the interpreter works it out at top
// level: None gives 0, an int itself, anything else is written to standard
// error and gives 1. Clears the exception.
int system_exit_status() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref held[] = {Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
  if (Py_FlushLine()) PyErr_Clear();
  Ref code = held[1];
  if (code && PyExceptionInstance_Check(code.get())) {
    Ref attr = Ref::steal(PyObject_GetAttrString(code.get(), "code"));
    if (attr) {
      code = attr;
    } else {
      PyErr_Clear();
    }
  }
  if (!code || code.get() == Py_None) return 0;
  if (PyInt_Check(code.get())) return static_cast<int>(PyInt_AsLong(code.get()));
  PyObject* err = PySys_GetObject(const_cast<char*>("stderr"));
  if (err && err != Py_None) {
    if (PyFile_WriteObject(code.get(), err, Py_PRINT_RAW) < 0) PyErr_Clear();
  } else {
    PyObject_Print(code.get(), stderr, Py_PRINT_RAW);
    std::fflush(stderr);
  }
  PySys_WriteStderr("\n");
  return 1;
}

void handle_failure();

// SIGINT's Python-level handler while a report is written inside a blocking
// call: notes the signal (in the list `noted`) instead of raising.
PyObject* note_interrupt(PyObject* noted, PyObject*) {
  if (PyList_Append(noted, Py_True) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef note_interrupt_def = {"note_interrupt", note_interrupt, METH_VARARGS, nullptr};

const char* const kSignalModule = "signal";

// signal.signal(SIGINT, handler): the handler it replaced, or empty with
// the error cleared (off the main thread, say).
Ref swap_interrupt_handler(PyObject* signal_module, PyObject* handler) {
  Ref replaced = Ref::steal(PyObject_CallMethod(signal_module, const_cast<char*>("signal"),
                                                const_cast<char*>("iO"), SIGINT, handler));
  if (!replaced) PyErr_Clear();
  return replaced;
}

// Reports the pending failure inside a blocking call without losing the
// user's Ctrl-C. The printer checks for signals after each traceback line
// and drops the KeyboardInterrupt it gets. A SIGINT already pending is
// therefore taken first. While the report is written, SIGINT is blocked on
// this thread (no write here ends early), and its Python-level handler is
// a recorder: a SIGINT that lands on another thread trips the same flag,
// which the printer would otherwise consume. A SIGINT the recorder saw goes
// to the real handler once the report is written.
void report_keeping_interrupts() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (PyErr_CheckSignals() < 0) handle_failure();
  // Only a Python-level handler (the default one raises KeyboardInterrupt)
  // is swapped: SIG_IGN and SIG_DFL leave no flag to lose, and a handler
  // set from C (None here) could not be put back.
  Ref signal_module = Ref::steal(PyImport_ImportModuleNoBlock(kSignalModule));
  Ref handler, noted, recorder;
  if (signal_module) {
    handler = Ref::steal(PyObject_CallMethod(signal_module.get(), const_cast<char*>("getsignal"),
                                             const_cast<char*>("i"), SIGINT));
  }
  if (handler && PyCallable_Check(handler.get())) {
    noted = Ref::steal(PyList_New(0));
    if (noted) recorder = Ref::steal(PyCFunction_NewEx(&note_interrupt_def, noted.get(), nullptr));
  }
  if (!recorder || !swap_interrupt_handler(signal_module.get(), recorder.get())) handler = Ref();
  PyErr_Clear();  // what could not be done leaves the report as it was
  PyErr_Restore(type, value, tb);
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  report_failure();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!handler) return;
  swap_interrupt_handler(signal_module.get(), handler.get());
  if (PyList_GET_SIZE(noted.get()) == 0) return;
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  Ref result = Ref::steal(PyObject_CallFunction(handler.get(), const_cast<char*>("iO"), SIGINT,
                                                frame ? frame : Py_None));
  if (!result) handle_failure();
}

// A failed delivery. A KeyboardInterrupt on a thread inside zqi_run or
// zqi_poll of ours is the user's request to stop and goes to that call. A
// SystemExit off the main thread ends the process right here: the
// interpreter's own exit would finalise it under the running main thread.
// Everything else is printed and reported. The interpreter lock must be held.
void handle_failure() {
  assert(PyErr_Occurred());
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    if (BlockingCall* call = BlockingCall::current()) {
      call->hold_interrupt();
      return;
    }
  }
  if (PyErr_ExceptionMatches(PyExc_SystemExit) && !Py_InspectFlag && !on_main_thread()) {
    exit_process(system_exit_status());
  }
  if (!BlockingCall::current()) {
    report_failure();
    return;
  }
  report_keeping_interrupts();
}

// Runs on whatever thread the library delivers from: a thread the interpreter
// never saw, or the caller's own thread inside a native call made by one of
// our wrappers (the acquisition then nests, or retakes the lock that
// py_zqi_run gave up).
extern "C" void callback_wrapper(const char* msg_type, void* data, int data_len) noexcept {
  // Once shutdown has begun the event is dropped before the interpreter is
  // touched. Without the gate's hook (sys.exitfunc replaced by the user)
  // the check of the interpreter's state is the last line.
  GatePass pass;
  if (!pass || !Py_IsInitialized()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (deliver(msg_type, data, data_len) < 0) handle_failure();
  // A C callable (or None) runs no bytecode that would notice a SIGINT, so
  // inside a blocking call of ours the bridge looks for it itself.
  if (BlockingCall::current() && PyErr_CheckSignals() < 0) handle_failure();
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
  zqi_set_event_callback_pb(callback_wrapper);
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef py_zqi_set_data_callback_def = {"py_zqi_set_data_callback", py_zqi_set_data_callback,
                                            METH_O, nullptr};

}  // namespace csdk
