// Connection and lifecycle wrappers: token, service address, version, timer,
// library version, and run/start/stop.
#include <daveve_csdk.h>

#include "argument_binding.h"
#include "blocking_call.h"
#include "conversion.h"
#include "exit_gate.h"
#include "interpreter_lock.h"
#include "module_functions.h"
#include "module_state.h"
#include "run_ending.h"
#include "status_checks.h"
#include "traceback.h"

namespace csdk {

namespace {

PyObject* py_zqi_set_token(PyObject*, PyObject* token) {
  CStringArg c_token;
  if (c_token.convert(token) < 0) return CSDK_LEAVE(Ref(), py_zqi_set_token_def);
  return PyInt_FromLong(zqi_set_token(c_token.c_str()));
}

PyObject* py_zqi_set_serv_addr(PyObject*, PyObject* addr) {
  CStringArg c_addr;
  if (c_addr.convert(addr) < 0) return CSDK_LEAVE(Ref(), py_zqi_set_serv_addr_def);
  zqi_set_serv_addr(c_addr.c_str());
  Py_RETURN_NONE;
}

// The address is copied right after the native call: the status checks run
// Python code (a logger may call the library again) before it is returned.
Ref get_serv_addr(PyObject* serv_id) {
  CStringArg c_serv_id;
  if (c_serv_id.convert(serv_id) < 0) return Ref();
  char* addr = nullptr;
  const int rc = zqi_get_serv_addr(c_serv_id.c_str(), &addr);
  Ref address = addr ? text_to_str(addr) : Ref::borrow(Py_None);
  if (!address) return Ref();
  Ref status = Ref::steal(PyInt_FromLong(rc));
  if (!status) return Ref();
  Ref status_fail = lookup_global(g_names.c_status_fail);
  if (!status_fail) return Ref();
  Ref failed = Ref::steal(PyObject_CallFunctionObjArgs(status_fail.get(), status.get(), nullptr));
  if (!failed) return Ref();
  const int truth = PyObject_IsTrue(failed.get());
  if (truth < 0) return Ref();
  if (!truth) return address;  // None when the library left the pointer null
  if (run_abnormal_check(status.get()) < 0) return Ref();
  return Ref::borrow(Py_None);
}

PyObject* py_zqi_get_serv_addr(PyObject*, PyObject* serv_id) {
  return CSDK_LEAVE(get_serv_addr(serv_id), py_zqi_get_serv_addr_def);
}

// zqi_run waits for events, so it is made with the interpreter lock given
// up: other Python threads keep running (and may call py_zqi_stop), and the
// events it delivers on this thread take the lock through the bridge like
// any other. On the main thread a user's signal handler due while no event
// comes stops the library, runs here, and the run goes on (run_ending.h).
PyObject* py_zqi_run(PyObject*, PyObject*) {
  BlockingCall call(BlockingCall::Kind::kRun);
  int status = 0;
  if (call.handlers_ran()) {
    do {
      ReleasedLock unlocked;
      run_ending::run_begins();
      status = zqi_run();
      run_ending::run_returned();
    } while (call.run_again(&status));
  }
  if (call.finish() < 0) return CSDK_LEAVE(Ref(), py_zqi_run_def);
  return PyInt_FromLong(status);
}

// Whether the feed thread runs is the one fact kept about the connection:
// a run that a user's handler interrupted starts it again.
PyObject* py_zqi_start(PyObject*, PyObject*) {
  const int status = zqi_start();
  const int ok = status_is_success(status);
  if (ok < 0) PyErr_Clear();  // judged again, and reported, by the status checks
  if (ok > 0) run_ending::note_feed_started(true);
  return PyInt_FromLong(status);
}

const char* const kStopWaitWarning =
    "py_zqi_stop: events still under way after 5 s; returning without them";

// Stop means stopped: once py_zqi_stop returns, no callable runs. zqi_stop
// only asks, and a library whose stop joins its feed thread would deadlock
// against an event waiting for the interpreter lock, so the lock is given up
// while it works. From outside a callable the stop is made by the module's
// stopper thread and waited for, with the deliveries begun before it, for
// as long as that takes. From inside a callable it is made on this thread,
// and the wait for the deliveries under way elsewhere is bounded: they may
// wait for this one.
PyObject* py_zqi_stop(PyObject*, PyObject*) {
  int status;
  if (this_thread().delivery_depth() == 0) {
    if (run_ending::stop_and_wait(&status) < 0) return CSDK_LEAVE(Ref(), py_zqi_stop_def);
    return PyInt_FromLong(status);
  }
  run_ending::note_stop();
  bool stopped;
  {
    ReleasedLock unlocked;
    status = zqi_stop();
    stopped = wait_for_deliveries(kDeliveryWaitMs);
  }
  run_ending::note_stop_status(status);
  if (!stopped && log_warning(kStopWaitWarning) < 0) return CSDK_LEAVE(Ref(), py_zqi_stop_def);
  return PyInt_FromLong(status);
}

const char* const kSetVersionParams[] = {"sdk_version", "sdk_lang"};
const Signature kSetVersionSignature = {"py_zqi_set_version", kSetVersionParams, 2, 2};

PyObject* py_zqi_set_version(PyObject*, PyObject* args, PyObject* kw) {
  Ref values[2];
  CStringArg version, lang;
  if (bind_arguments(kSetVersionSignature, args, kw, values) < 0 ||
      version.convert(values[0].get()) < 0 || lang.convert(values[1].get()) < 0) {
    return CSDK_LEAVE(Ref(), py_zqi_set_version_def);
  }
  zqi_set_version(version.c_str(), lang.c_str(), 0, 0);
  Py_RETURN_NONE;
}

PyObject* py_zqi_set_timer(PyObject*, PyObject* interval) {
  int value;
  if (to_c_int(interval, &value) < 0) return CSDK_LEAVE(Ref(), py_zqi_set_timer_def);
  zqi_set_timer(value);
  Py_RETURN_NONE;
}

PyObject* py_zqi_get_c_version(PyObject*, PyObject*) {
  // A null text reads as "".
  return CSDK_LEAVE(text_to_str(zqi_get_c_version()), py_zqi_get_c_version_def);
}

}  // namespace

PyMethodDef py_zqi_set_token_def = {"py_zqi_set_token", py_zqi_set_token, METH_O, nullptr};
PyMethodDef py_zqi_set_serv_addr_def = {"py_zqi_set_serv_addr", py_zqi_set_serv_addr, METH_O,
                                        nullptr};
PyMethodDef py_zqi_get_serv_addr_def = {"py_zqi_get_serv_addr", py_zqi_get_serv_addr, METH_O,
                                        nullptr};
PyMethodDef py_zqi_run_def = {"py_zqi_run", py_zqi_run, METH_NOARGS, nullptr};
PyMethodDef py_zqi_start_def = {"py_zqi_start", py_zqi_start, METH_NOARGS, nullptr};
PyMethodDef py_zqi_stop_def = {"py_zqi_stop", py_zqi_stop, METH_NOARGS, nullptr};
PyMethodDef py_zqi_set_version_def = {"py_zqi_set_version", keywords_function(py_zqi_set_version),
                                      METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef py_zqi_set_timer_def = {"py_zqi_set_timer", py_zqi_set_timer, METH_O, nullptr};
PyMethodDef py_zqi_get_c_version_def = {"py_zqi_get_c_version", py_zqi_get_c_version, METH_NOARGS,
                                        nullptr};

}  // namespace csdk
