// py_zqi_current: the snapshot query, returning (status, bytes) or
// (status, None).
#include <daveve_csdk.h>

#include "argument_binding.h"
#include "conversion.h"
#include "fast_paths.h"
#include "module_functions.h"
#include "module_state.h"
#include "status_checks.h"
#include "traceback.h"

namespace csdk {

namespace {

const char* const kCurrentParams[] = {"symbols", "fields"};
const Signature kCurrentSignature = {"py_zqi_current", kCurrentParams, 2, 2};

Ref current(PyObject* args, PyObject* kw) {
  Ref values[2];
  CStringArg symbols, fields;
  if (bind_arguments(kCurrentSignature, args, kw, values) < 0 ||
      symbols.convert(values[0].get()) < 0 || fields.convert(values[1].get()) < 0) {
    return Ref();
  }
  void* res = nullptr;
  int res_len = 0;
  const int rc = zqi_current_pb(symbols.c_str(), fields.c_str(), &res, &res_len);
  // Copied now: abnormal_check runs Python code that may call the library
  // again, which would end the answer's life. A negative length is kept to
  // raise where the answer is returned.
  Ref answer;
  if (res_len >= 0) {
    answer = bytes_to_str(res, res_len);
    if (!answer) return Ref();
  }
  Ref status = Ref::steal(PyInt_FromLong(rc));
  if (!status) return Ref();
  if (run_abnormal_check(status.get()) < 0) return Ref();
  Ref success = lookup_global(g_names.CSDK_OPERATE_SUCCESS);
  if (!success) return Ref();
  const int ok = compare_is_true(status.get(), success.get(), Py_EQ);
  if (ok < 0) return Ref();
  if (!ok) return Ref::steal(PyTuple_Pack(2, status.get(), Py_None));
  if (!answer) {
    answer = bytes_to_str(res, res_len);  // raises SystemError for the negative size
    if (!answer) return Ref();
  }
  return Ref::steal(PyTuple_Pack(2, status.get(), answer.get()));
}

PyObject* py_zqi_current(PyObject*, PyObject* args, PyObject* kw) {
  return CSDK_LEAVE(current(args, kw), py_zqi_current_def);
}

}  // namespace

PyMethodDef py_zqi_current_def = {"py_zqi_current", keywords_function(py_zqi_current),
                                  METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace csdk
