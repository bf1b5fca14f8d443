// Status checks: success judged against the module's CSDK_OPERATE_SUCCESS,
// failures logged through the module's rovazozarizo with the library's text.
#include "status_checks.h"

#include <utility>

#include "argument_binding.h"
#include "fast_paths.h"
#include "module_functions.h"
#include "module_state.h"
#include "traceback.h"

namespace csdk {

namespace {

// Log templates, filled with the unicode `format` method.
const char* const kTemplateNamed = "invoke c fun={} error code={}, error info={}";
// Chosen when `cfunname` is false, as when the caller omits it and it defaults to the empty str;
// it has two slots, so `format` gets only the code and the text.
const char* const kTemplateUnnamed = "invoke c fun error code={}, error info={}";
// Used by `check` for abnormal_check's warning, which names no function.
const char* const kTemplateWarning = "error code={}, error info={}";

const char kStatusOkDoc[] = "\n    c api 调用返回值status是否ok\n    ";
const char kStatusFailDoc[] = "\n    c api 调用返回值status是否fail\n    ";

// rovazozarizo.<level>, both looked up now.
Ref logger_method(PyObject* level) {
  // The logger is looked up in the module's globals on each call, so a logger put in its place at
  // run time is used from the next message on.
  Ref logger = lookup_global(g_names.rovazozarizo);
  if (!logger) return Ref();
  return Ref::steal(PyObject_GetAttr(logger.get(), level));
}

// Fetches logger.<level>, formats the message, then calls the method once.
int log_message(PyObject* level, PyObject* tmpl, PyObject* a, PyObject* b, PyObject* c) {
  // The method is fetched before the message is formatted, so a missing logger or level fails
  // before `format` runs.
  Ref method = logger_method(level);
  if (!method) return -1;
  // The argument list is NULL-terminated, so a null `c` ends it early: the two-slot templates are
  // called as tmpl.format(a, b).
  Ref message = Ref::steal(PyObject_CallMethodObjArgs(tmpl, g_names.format, a, b, c, nullptr));
  if (!message) return -1;
  // The logger's return value is dropped; only its failure counts.
  return call_one(method.get(), message.get()) ? 0 : -1;
}

// Returns the object that `==` gives, not a forced bool, so a success value with its own __eq__
// decides what comes back.
PyObject* c_status_ok(PyObject*, PyObject* status) {
  Ref success = lookup_global(g_names.CSDK_OPERATE_SUCCESS);
  if (!success) return CSDK_LEAVE(Ref(), c_status_ok_def);
  return CSDK_LEAVE(rich_compare(status, success.get(), Py_EQ), c_status_ok_def);
}

// `cfunname` may be left out; the first parameter is required.
const char* const kStatusFailParams[] = {"status", "cfunname"};
const Signature kStatusFailSignature = {"c_status_fail", kStatusFailParams, 2, 1};

Ref status_fail(PyObject* args, PyObject* kw) {
  Ref values[2];
  if (bind_arguments(kStatusFailSignature, args, kw, values) < 0) return Ref();
  PyObject* status = values[0].get();
  PyObject* cfunname = values[1] ? values[1].get() : g_names.empty_str;
  Ref success = lookup_global(g_names.CSDK_OPERATE_SUCCESS);
  if (!success) return Ref();
  // `status != success` is kept as an object and is what the function returns, both on success and
  // on failure.
  Ref isfail = rich_compare(status, success.get(), Py_NE);
  if (!isfail) return Ref();
  const int failed = PyObject_IsTrue(isfail.get());
  // No failure means nothing is logged and the comparison result comes back; a failing truth test
  // returns -1 with its error set.
  if (failed <= 0) return failed < 0 ? Ref() : isfail;
  // py_zqi_strerror is called only once the status is known to have failed.
  Ref errer_info = error_text(status);
  if (!errer_info) return Ref();
  // For example, c_status_fail(5, "zqi_init") logs "invoke c fun=zqi_init error code=5, error
  // info=<text>" at debug level, and c_status_fail(5) logs "invoke c fun error code=5, error
  // info=<text>".
  const int named = PyObject_IsTrue(cfunname);
  if (named < 0) return Ref();
  const int rc = named ? log_message(g_names.debug, g_state.template_named.get(), cfunname, status,
                                     errer_info.get())
                       : log_message(g_names.debug, g_state.template_unnamed.get(), status,
                                     errer_info.get(), nullptr);
  if (rc < 0) return Ref();
  return isfail;
}

PyObject* c_status_fail(PyObject*, PyObject* args, PyObject* kw) {
  return CSDK_LEAVE(status_fail(args, kw), c_status_fail_def);
}

// Returns 0 when the status is the success value or its warning was logged, and -1 only when a
// lookup, comparison or log call raised; a failing status alone never raises.
int check(PyObject* status) {
  Ref success = lookup_global(g_names.CSDK_OPERATE_SUCCESS);
  if (!success) return -1;
  const int truth = compare_is_true(status, success.get(), Py_EQ);
  // A truth of 1 returns 0 without logging, and -1 is passed on.
  if (truth != 0) return truth < 0 ? -1 : 0;
  Ref errer_info = error_text(status);
  if (!errer_info) return -1;
  return log_message(g_names.warning, g_state.template_warning.get(), status, errer_info.get(),
                     nullptr);
}

PyObject* abnormal_check(PyObject*, PyObject* status) {
  if (check(status) < 0) return CSDK_LEAVE(Ref(), abnormal_check_def);
  Py_RETURN_NONE;
}

}  // namespace

// The result of py_zqi_strerror must have a `decode` method; the decoded text goes into the log
// templates.
Ref error_text(PyObject* status) {
  Ref strerror = lookup_global(g_names.py_zqi_strerror);
  if (!strerror) return Ref();
  Ref text = call_one(strerror.get(), status);
  if (!text) return Ref();
  return Ref::steal(PyObject_CallMethodObjArgs(text.get(), g_names.decode, g_names.utf8, nullptr));
}

// Goes through the module's global rather than `check`, so whatever is bound to abnormal_check in
// the module at call time is what runs.
int run_abnormal_check(PyObject* status) {
  Ref check = lookup_global(g_names.abnormal_check);
  if (!check) return -1;
  return call_one(check.get(), status) ? 0 : -1;
}

// Wraps the C int in a Python int so the comparison uses the module value's own `==`.
int status_is_success(int status) {
  Ref success = lookup_global(g_names.CSDK_OPERATE_SUCCESS);
  if (!success) return -1;
  Ref value = Ref::steal(PyInt_FromLong(status));
  if (!value) return -1;
  return PyObject_RichCompareBool(value.get(), success.get(), Py_EQ);
}

// Sends `text` unformatted as a byte str, with no template.
int log_warning(const char* text) {
  Ref method = logger_method(g_names.warning);
  if (!method) return -1;
  Ref message = Ref::steal(PyString_FromString(text));
  if (!message) return -1;
  return call_one(method.get(), message.get()) ? 0 : -1;
}

int init_status_checks() {
  const std::pair<Ref*, const char*> templates[] = {{&g_state.template_named, kTemplateNamed},
                                                    {&g_state.template_unnamed, kTemplateUnnamed},
                                                    {&g_state.template_warning, kTemplateWarning}};
  for (const auto& t : templates) {
    // The slots already filled are kept, so a second call after a failed import makes only the
    // missing templates.
    if (*t.first) continue;  // made by an earlier import attempt
    *t.first = Ref::steal(PyUnicode_FromString(t.second));
    if (!*t.first) return -1;
  }
  return 0;
}

// METH_O hands the status object straight in, with no argument binding.
PyMethodDef c_status_ok_def = {"c_status_ok", c_status_ok, METH_O, kStatusOkDoc};
PyMethodDef c_status_fail_def = {"c_status_fail", keywords_function(c_status_fail),
                                 METH_VARARGS | METH_KEYWORDS, kStatusFailDoc};
PyMethodDef abnormal_check_def = {"abnormal_check", abnormal_check, METH_O, nullptr};

}  // namespace csdk
