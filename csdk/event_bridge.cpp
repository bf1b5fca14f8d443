// The event bridge: py_zqi_set_data_callback stores the Python callable as
// the module global `f` and registers callback_wrapper, the module's only
// entry from native code, which may run on any thread.
#include <daveve_csdk.h>

#include <cstring>

#include "module_functions.h"
#include "module_state.h"
#include "ref.h"
#include "traceback.h"

namespace csdk {

namespace {

const char* const kCallbackContext = "c_sdk.callback_wrapper";

// Prints the pending exception (recording it as the interpreter's last one,
// and ending the process for SystemExit), then reports it as unraisable,
// which clears it. The interpreter lock must be held.
void report_failure() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(tb);
  PyErr_Restore(type, value, tb);
  PyErr_PrintEx(1);
  Ref context = Ref::steal(PyString_FromString(kCallbackContext));
  PyErr_Restore(type, value, tb);  // replaces a failure to build the context
  PyErr_WriteUnraisable(context ? context.get() : Py_None);
}

int deliver(const char* msg_type, void* data, int data_len) {
  Ref is_py2 = lookup_global(g_names.IS_PY2);
  if (!is_py2) return -1;
  const int py2 = PyObject_IsTrue(is_py2.get());
  if (py2 < 0) return -1;
  Ref type = py2 ? Ref::steal(PyString_FromString(msg_type))
                 : Ref::steal(PyUnicode_Decode(msg_type, std::strlen(msg_type), nullptr, nullptr));
  if (!type) return -1;
  Ref callable = lookup_global(g_names.f);
  if (!callable) return -1;
  Ref payload = Ref::steal(
      PyString_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(data_len)));
  if (!payload) return -1;
  Ref result = Ref::steal(
      PyObject_CallFunctionObjArgs(callable.get(), type.get(), payload.get(), nullptr));
  return result ? 0 : -1;
}

extern "C" void callback_wrapper(const char* msg_type, void* data, int data_len) noexcept {
  // A feed thread may still deliver while the interpreter is finalising;
  // taking the lock then would crash the process, so the event is dropped.
  if (!Py_IsInitialized()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (deliver(msg_type, data, data_len) < 0) report_failure();
  PyGILState_Release(state);
}

PyObject* py_zqi_set_data_callback(PyObject*, PyObject* pythonf) {
  if (PyDict_SetItem(g_state.dict, g_names.f, pythonf) < 0) {
    CSDK_TRACEBACK("c_sdk.py_zqi_set_data_callback");
    return nullptr;
  }
  // Events may come from threads the interpreter never saw: thread support
  // must exist before the library can call back, so it is set up here, on
  // the registering thread, which holds the interpreter lock.
  PyEval_InitThreads();
  zqi_set_event_callback_pb(callback_wrapper);
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef py_zqi_set_data_callback_def = {"py_zqi_set_data_callback", py_zqi_set_data_callback,
                                            METH_O, nullptr};

}  // namespace csdk
