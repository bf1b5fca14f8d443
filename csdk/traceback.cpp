#include "traceback.h"

#include <Python.h>
#include <frameobject.h>

#include "module_state.h"
#include "pending_error.h"
#include "ref.h"

namespace csdk {

void add_traceback(const char* funcname, const char* filename, int line) {
  assert(PyErr_Occurred());
  if (!g_state.dict) return;
  // Building the frame must not disturb the exception being reported.
  PendingError pending = PendingError::fetch();
  PyCodeObject* code = PyCode_NewEmpty(filename, funcname, line);
  Ref code_ref = Ref::steal(reinterpret_cast<PyObject*>(code));
  Ref frame;
  if (code) {
    frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_GET(), code, g_state.dict.get(), nullptr)));
  }
  // Restoring clears any error of our own: losing the entry is better than
  // replacing the caller's exception.
  pending.restore();
  if (!frame) return;
  reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = line;
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void add_traceback(const PyMethodDef& def, const char* filename, int line) {
  char funcname[128];
  PyOS_snprintf(funcname, sizeof(funcname), "c_sdk.%s", def.ml_name);
  add_traceback(funcname, filename, line);
}

}  // namespace csdk
