// The event bridge: py_zqi_set_data_callback stores the Python callable as
// the module global `f` and registers callback_wrapper, the module's only
// entry from native code, which may run on any thread.
#include <Python.h>
#include <daveve_csdk.h>

#include <cstring>

#include "blocking_call.h"
#include "exit_gate.h"
#include "interpreter_lock.h"
#include "module_functions.h"
#include "module_state.h"
#include "pending_error.h"
#include "receiver_call.h"
#include "ref.h"
#include "run_ending.h"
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
  // A Ctrl-C during the report is held back, not lost; a SystemExit ends
  // the process in the printer, with SIGINT as it was.
  run_ending::ReportGuard guard(PyErr_ExceptionMatches(PyExc_SystemExit) && !Py_InspectFlag);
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
// SystemExit on a thread with no Python caller to raise it to is handed to
// the main thread, and the delivery returns. Everything else is printed and
// reported (on the main thread outside such a call, and in inspect mode, the
// printer's own SystemExit handling stands). The interpreter lock must be
// held.
void route_failure() {
  assert(PyErr_Occurred());
  const bool exit = PyErr_ExceptionMatches(PyExc_SystemExit);
  if (BlockingCall* call = BlockingCall::current()) {
    if (exit || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      call->hold(/*in_event=*/true);
      return;
    }
  } else if (exit && !Py_InspectFlag && !on_main_thread()) {
    run_ending::hand_exit_to_main();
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
  DeliveryLock lock;
  if (deliver(msg_type, data, data_len) < 0) route_failure();
  // A C callable (or None) runs no bytecode that would run a signal
  // handler, so inside a blocking call of ours the bridge runs it itself.
  if (BlockingCall* call = thread.innermost_call) {
    call->event_delivered();
    if (PyErr_CheckSignals() < 0) route_failure();
  }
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
  if (run_ending::prepare() < 0) return CSDK_LEAVE(Ref(), py_zqi_set_data_callback_def);
  zqi_set_event_callback_pb(callback_wrapper);
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef py_zqi_set_data_callback_def = {"py_zqi_set_data_callback", py_zqi_set_data_callback,
                                            METH_O, nullptr};

}  // namespace csdk
