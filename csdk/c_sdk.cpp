// Module entry: initc_sdk runs the module body, binding every name of the
// namespace in a fixed order. A failing step ends the body there; names bound
// before it stay bound.
#include <Python.h>
#include <daveve_csdk.h>

#include "binding_function.h"
#include "module_functions.h"
#include "module_state.h"
#include "records.h"
#include "ref.h"
#include "status_checks.h"
#include "traceback.h"

namespace csdk {

namespace {

const char* const kVersionMismatch =
    "compiletime version %s of module '%.100s' does not match runtime version %s";
const char* const kCannotImportName = "cannot import name %.230s";
const char* const kInitFailed = "init c_sdk";

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Warns when the interpreter's major or minor version differs from the one
// built for; compares characters 0 and 2 of "2.7" and the runtime's first
// three characters.
int check_version() {
  // Zeroed: a version string shorter than three characters leaves
  // character 2 unwritten, and it must read as NUL, not as stack garbage.
  char built[4] = {};
  char running[4] = {};
  PyOS_snprintf(built, sizeof(built), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(running, sizeof(running), "%s", Py_GetVersion());
  if (built[0] == running[0] && built[2] == running[2]) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof(message), kVersionMismatch, built, "c_sdk", running);
  return PyErr_WarnEx(nullptr, message, 1);
}

// A builtin looked up once; NameError when it is missing.
Ref cached_builtin(PyObject* builtins, PyObject* name) {
  Ref value = Ref::steal(PyObject_GetAttr(builtins, name));
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Format(PyExc_NameError, kNameNotDefined, PyString_AS_STRING(name));
  }
  return value;
}

// __import__(name, globals, {}, fromlist, -1) through the __import__ that
// __builtin__ holds now, so that import hooks are honoured.
Ref import(const char* dotted, PyObject* fromname = nullptr) {
  Ref import_fn =
      Ref::steal(PyObject_GetAttr(PyImport_AddModule("__builtin__"), g_names.__import__));
  if (!import_fn) return Ref();
  Ref name = Ref::steal(PyString_FromString(dotted));
  Ref locals = Ref::steal(PyDict_New());
  Ref fromlist = Ref::steal(fromname ? PyList_New(1) : PyList_New(0));
  Ref level = Ref::steal(PyInt_FromLong(-1));
  if (!name || !locals || !fromlist || !level) return Ref();
  if (fromname) PyList_SET_ITEM(fromlist.get(), 0, Ref::borrow(fromname).release());
  return Ref::steal(PyObject_CallFunctionObjArgs(import_fn.get(), name.get(), g_state.dict.get(),
                                                 locals.get(), fromlist.get(), level.get(),
                                                 nullptr));
}

int bind(PyObject* name, PyObject* value) {
  return value ? PyDict_SetItem(g_state.dict.get(), name, value) : -1;
}

int import_module(const char* dotted, PyObject* bound_as) {
  return bind(bound_as, import(dotted).get());
}

int import_from(const char* dotted, PyObject* name) {
  Ref module = import(dotted, name);
  if (!module) return -1;
  Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Format(PyExc_ImportError, kCannotImportName, PyString_AS_STRING(name));
    }
    return -1;
  }
  return bind(name, value.get());
}

int bind_record_class(RecordKind kind) {
  Ref cls = make_record_class(kind);
  if (!cls) return -1;
  return PyDict_SetItemString(g_state.dict.get(), record_class_name(kind), cls.get());
}

// A module-level function and its decorators, innermost first.
struct Definition {
  PyMethodDef* def;
  PyObject* const* decorators[2];
};

// Looks the decorators up (outermost first), makes the built-in function,
// applies the decorators (innermost first) and binds the result.
int define(const Definition& d) {
  Ref decorators[2];
  for (int i = 1; i >= 0; --i) {
    if (!d.decorators[i]) continue;
    decorators[i] = lookup_global(*d.decorators[i]);
    if (!decorators[i]) return -1;
  }
  Ref fn = Ref::steal(PyCFunction_NewEx(d.def, nullptr, g_names.c_sdk));
  if (!fn) return -1;
  for (const Ref& decorator : decorators) {
    if (!decorator) continue;
    fn = Ref::steal(PyObject_CallFunctionObjArgs(decorator.get(), fn.get(), nullptr));
    if (!fn) return -1;
  }
  return PyDict_SetItemString(g_state.dict.get(), d.def->ml_name, fn.get());
}

const Definition kHelpers[] = {
    {&is_windows_def, {}},
    {&is_linux_def, {}},
    {&adapt_to_python3_def, {}},
    {&c_status_ok_def, {}},
    {&c_status_fail_def, {}},
    {&abnormal_check_def, {}},
    {&abnormal_check_decorator_def, {}},
};

PyObject* const* const kAdapt = &g_names.adapt_to_python3;
PyObject* const* const kCheck = &g_names.abnormal_check_decorator;

const Definition kWrappers[] = {
    {&py_zqi_current_def, {kAdapt}},
    {&py_zqi_get_serv_addr_def, {kAdapt}},
    {&py_zqi_set_data_callback_def, {}},
    {&py_zqi_subscribe_def, {kAdapt, kCheck}},
    {&py_zqi_set_token_def, {kAdapt, kCheck}},
    {&py_zqi_unsubscribe_def, {kAdapt, kCheck}},
    {&py_zqi_set_serv_addr_def, {kAdapt}},
    {&py_zqi_strerror_def, {}},
    {&py_zqi_run_def, {kCheck}},
    {&py_zqi_start_def, {kCheck}},
    {&py_zqi_stop_def, {kCheck}},
    {&py_zqi_set_version_def, {kAdapt}},
    {&py_zqi_set_timer_def, {}},
    {&py_zqi_get_c_version_def, {}},
};

int expose(PyObject* name, Ref callable) {
  if (!callable) return -1;
  return PyObject_SetAttr(g_state.module.get(), name, callable.get());
}

// The module body, once the module object exists, in this order:
//  - `__builtins__`, and the builtins object, property and super cached for
//    the record classes;
//  - the standard modules functools and platform, then CSDK_OPERATE_SUCCESS
//    and rovazozarizo from the sibling modules, each through the __import__
//    that __builtin__ holds now;
//  - the flags IS_PY2 and IS_PY3, then the three record classes;
//  - the helpers and status checks, then the fourteen py_zqi_ wrappers, each
//    decorated as its definition says;
//  - `__test__`, and last the native callables zqi_init, zqi_poll and
//    zqi_strerror.
// The first step that fails ends it; the names bound before stay bound.
int module_body() {
  PyObject* builtins = PyImport_AddModule("__builtin__");
  if (!builtins || PyObject_SetAttr(g_state.module.get(), g_names.__builtins__, builtins) < 0) {
    return -1;
  }
  if (!(g_state.object = cached_builtin(builtins, g_names.object))) return -1;
  if (!(g_state.property = cached_builtin(builtins, g_names.property))) return -1;
  if (!(g_state.super = cached_builtin(builtins, g_names.super))) return -1;
  if (import_module("functools", g_names.functools) < 0) return -1;
  if (import_module("platform", g_names.platform) < 0) return -1;
  if (import_from("daveve.constant", g_names.CSDK_OPERATE_SUCCESS) < 0) return -1;
  if (import_from("daveve.utils", g_names.rovazozarizo) < 0) return -1;
  if (bind(g_names.IS_PY2, Py_True) < 0) return -1;
  if (bind(g_names.IS_PY3, Py_False) < 0) return -1;
  if (bind_record_class(RecordKind::Quote) < 0) return -1;
  if (bind_record_class(RecordKind::Tick) < 0) return -1;
  if (bind_record_class(RecordKind::Bar) < 0) return -1;
  for (const Definition& d : kHelpers) {
    if (define(d) < 0) return -1;
  }
  for (const Definition& d : kWrappers) {
    if (define(d) < 0) return -1;
  }
  if (bind(g_names.__test__, Ref::steal(PyDict_New()).get()) < 0) return -1;
  if (expose(g_names.zqi_init, int_cfunc_to_py(zqi_init)) < 0) return -1;
  if (expose(g_names.zqi_poll, delivering_int_cfunc_to_py(zqi_poll)) < 0) return -1;
  if (expose(g_names.zqi_strerror, cstr_int_cfunc_to_py(zqi_strerror)) < 0) return -1;
  return 0;
}

void init() {
  if (check_version() < 0) return;
  if (init_interned() < 0 || init_binding_function_type() < 0 || init_native_callable_types() < 0 ||
      init_status_checks() < 0) {
    return;
  }
  // The interpreter lends the module; ours is a reference of its own.
  Ref module =
      Ref::borrow(Py_InitModule4("c_sdk", no_methods, nullptr, nullptr, PYTHON_API_VERSION));
  if (!module) return;
  // Functions made by an earlier import that failed keep reading their
  // dictionary until this one replaces it.
  g_state.dict = Ref::borrow(PyModule_GetDict(module.get()));
  g_state.module = module;
  if (CSDK_LEAVE_STATUS(module_body(), kInitFailed) == 0) return;
  g_state.module = Ref();
}

}  // namespace

}  // namespace csdk

extern "C" __attribute__((visibility("default"))) void initc_sdk(void) {
  csdk::init();
  if (!csdk::g_state.module && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, csdk::kInitFailed);
  }
}
