/*
 * Implements the module's function type: an object around a static PyMethodDef and an optional
 * closure that is called like a C function but reads, binds and introspects like a Python
 * function. make_function builds a GC-tracked instance once init_binding_function_type has readied
 * the type. function_call dispatches on the definition's calling flags, and function_descr_get
 * turns the object into a method when it is found through a class or instance. The getset table
 * exposes Python-function attributes under both dunder and func_ names, with __code__ built on
 * each read from the static CodeInfo.
 */
#include "binding_function.h"

#include <structmember.h>

#include "argument_binding.h"
#include "module_state.h"

namespace csdk {

namespace {

const char* const kNameMustBeString = "__name__ must be set to a string object";
const char* const kQualnameMustBeString = "__qualname__ must be set to a string object";
const char* const kDictMustBeDict = "setting function's dictionary to a non-dict";
const char* const kDictNotDeletable = "function's dictionary may not be deleted";

BindingFunction* as_function(PyObject* op) {
  return reinterpret_cast<BindingFunction*>(op);
}

// Stores `value` in `*slot`, then releases the old value (which may run code).
void replace(PyObject** slot, PyObject* value) {
  // The old pointer is read first and released last, so any code that the release runs finds the
  // slot already holding `value`, never a freed object.
  PyObject* old = *slot;
  Py_XINCREF(value);
  *slot = value;
  Py_XDECREF(old);
}

PyObject* function_call(PyObject* op, PyObject* args, PyObject* kw) {
  BindingFunction* fn = as_function(op);
  PyMethodDef* def = fn->def;
  // Only the calling-convention bits are kept; any combination other than varargs-with-keywords or
  // no-arguments takes the one-object path below.
  const int flags = def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O);
  if (flags == (METH_VARARGS | METH_KEYWORDS)) {
    // Called as f(**d), a C callable receives the caller's own d, which
    // Python code run later in the call could empty under borrowed values:
    // the function binds from a private copy instead.
    Ref own_kw;
    // An absent or empty dict is not copied.
    if (kw && PyDict_Size(kw) != 0) {
      own_kw = Ref::steal(PyDict_Copy(kw));
      if (!own_kw) return nullptr;
    }
    // The stored PyCFunction is cast back to the three-argument form through void(*)(void), as
    // keywords_function does.
    return reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)(void)>(def->ml_meth))(fn->closure, args, own_kw.get());
  }
  // Keywords are refused before positional counts, so f(1, 2, k=3) on a one-object function
  // reports the keyword, not the count.
  if (kw && PyDict_Size(kw) != 0) {
    raise_no_keywords(def->ml_name);
    return nullptr;
  }
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (flags == METH_NOARGS) {
    if (nargs != 0) {
      raise_takes_no_arguments(def->ml_name, nargs);
      return nullptr;
    }
    return def->ml_meth(fn->closure, nullptr);
  }
  if (nargs != 1) {
    raise_takes_exactly_one(def->ml_name, nargs);
    return nullptr;
  }
  // The argument is borrowed from args, which the caller holds for the length of the call.
  return def->ml_meth(fn->closure, PyTuple_GET_ITEM(args, 0));
}

// A Python function's __get__: bound through an instance, unbound through
// the class.
PyObject* function_descr_get(PyObject* op, PyObject* obj, PyObject* type) {
  // A None instance counts as access through the class: PyMethod_New with NULL makes an unbound
  // method, and otherwise a method bound to obj.
  if (obj == Py_None) obj = nullptr;
  return PyMethod_New(op, obj, type);
}

PyObject* function_repr(PyObject* op) {
  BindingFunction* fn = as_function(op);
  // The name is gone only after the collector cleared a cycle through it.
  const char* name = fn->name ? PyString_AS_STRING(fn->name) : fn->def->ml_name;
  return PyString_FromFormat("<function %s at %p>", name, op);
}

// def and code are static and weakreflist holds no references, so only the seven object fields are
// visited.
int function_traverse(PyObject* op, visitproc visit, void* arg) {
  BindingFunction* fn = as_function(op);
  Py_VISIT(fn->closure);
  Py_VISIT(fn->name);
  Py_VISIT(fn->qualname);
  Py_VISIT(fn->doc);
  Py_VISIT(fn->module);
  Py_VISIT(fn->dict);
  Py_VISIT(fn->defaults);
  return 0;
}

int function_clear(PyObject* op) {
  BindingFunction* fn = as_function(op);
  // Py_CLEAR sets each slot to NULL before releasing it, so code run by a release sees no freed
  // pointer; this NULL name is the case function_repr falls back from.
  Py_CLEAR(fn->closure);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  Py_CLEAR(fn->doc);
  Py_CLEAR(fn->module);
  Py_CLEAR(fn->dict);
  Py_CLEAR(fn->defaults);
  return 0;
}

void function_dealloc(PyObject* op) {
  // The object is untracked first, so a collection started by a release below never traverses a
  // half-cleared object; weak references are cleared while the fields are still intact.
  PyObject_GC_UnTrack(op);
  if (as_function(op)->weakreflist) PyObject_ClearWeakRefs(op);
  function_clear(op);
  PyObject_GC_Del(op);
}

PyObject* get_name(PyObject* op, void*) {
  return Ref::borrow(as_function(op)->name).release();
}

int set_name(PyObject* op, PyObject* value, void*) {
  // Deletion arrives as a NULL value and is refused, as is any value that is not a str, unicode
  // included.
  if (!value || !PyString_Check(value)) {
    PyErr_SetString(PyExc_TypeError, kNameMustBeString);
    return -1;
  }
  replace(&as_function(op)->name, value);
  return 0;
}

PyObject* get_qualname(PyObject* op, void*) {
  return Ref::borrow(as_function(op)->qualname).release();
}

int set_qualname(PyObject* op, PyObject* value, void*) {
  if (!value || !PyString_Check(value)) {
    PyErr_SetString(PyExc_TypeError, kQualnameMustBeString);
    return -1;
  }
  replace(&as_function(op)->qualname, value);
  return 0;
}

PyObject* get_doc(PyObject* op, void*) {
  return Ref::borrow(as_function(op)->doc).release();
}

int set_doc(PyObject* op, PyObject* value, void*) {
  // Deleting __doc__ stores None, so this setter never leaves the slot NULL; set_module does the
  // same.
  replace(&as_function(op)->doc, value ? value : Py_None);
  return 0;
}

PyObject* get_module(PyObject* op, void*) {
  return Ref::borrow(as_function(op)->module).release();
}

int set_module(PyObject* op, PyObject* value, void*) {
  replace(&as_function(op)->module, value ? value : Py_None);
  return 0;
}

PyObject* get_dict(PyObject* op, void*) {
  BindingFunction* fn = as_function(op);
  // The dict is made on first read. This is also the slot that tp_dictoffset names, so generic
  // attribute setting and __dict__ share one dict. If creation fails, the slot stays NULL and the
  // error propagates.
  if (!fn->dict) {
    fn->dict = PyDict_New();
    if (!fn->dict) return nullptr;
  }
  return Ref::borrow(fn->dict).release();
}

int set_dict(PyObject* op, PyObject* value, void*) {
  // A NULL value here means del f.__dict__.
  if (!value) {
    PyErr_SetString(PyExc_TypeError, kDictNotDeletable);
    return -1;
  }
  if (!PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, kDictMustBeDict);
    return -1;
  }
  replace(&as_function(op)->dict, value);
  return 0;
}

PyObject* get_globals(PyObject*, void*) {
  // Every function reports the same module-state dict as its globals.
  return Ref(g_state.dict).release();
}

PyObject* get_defaults(PyObject* op, void*) {
  PyObject* defaults = as_function(op)->defaults;
  return Ref::borrow(defaults ? defaults : Py_None).release();
}

// A code object that describes the parameters, so that introspection tools
// can show the signature; it holds no byte code.
PyObject* get_code(PyObject* op, void*) {
  BindingFunction* fn = as_function(op);
  const CodeInfo* info = fn->code;
  // For argcount 2 with varargs, nvars is 4: two parameter names, then the names of *args and
  // **kwargs. With no CodeInfo, the tuple is empty.
  const int nvars = info ? info->argcount + (info->varargs ? 2 : 0) : 0;
  Ref varnames = Ref::steal(PyTuple_New(nvars));
  if (!varnames) return nullptr;
  for (int i = 0; i < nvars; ++i) {
    PyObject* s = PyString_InternFromString(info->varnames[i]);
    // On failure, the Ref releases the partly filled tuple, whose unfilled slots are still NULL.
    if (!s) return nullptr;
    PyTuple_SET_ITEM(varnames.get(), i, s);
  }
  Ref empty_tuple = Ref::steal(PyTuple_New(0));
  Ref empty_code = Ref::steal(PyString_FromString(""));
  Ref filename = Ref::steal(PyString_FromString("c_sdk"));
  if (!empty_tuple || !empty_code || !filename) return nullptr;
  int flags = CO_OPTIMIZED | CO_NEWLOCALS;
  // These flags tell introspection that the last two varnames are *args and **kwargs.
  if (info && info->varargs) flags |= CO_VARARGS | CO_VARKEYWORDS;
  return reinterpret_cast<PyObject*>(
      PyCode_New(info ? info->argcount : 0, nvars, 0, flags, empty_code.get(), empty_tuple.get(),
                 empty_tuple.get(), varnames.get(), empty_tuple.get(), empty_tuple.get(),
                 filename.get(), fn->name, 0, empty_code.get()));
}

// Each attribute appears under its dunder name and its func_ alias, sharing accessors;
// __globals__, __code__ and __defaults__ have no setter, so assigning to them raises.
PyGetSetDef function_getset[] = {
    {const_cast<char*>("__name__"), get_name, set_name, nullptr, nullptr},
    {const_cast<char*>("func_name"), get_name, set_name, nullptr, nullptr},
    {const_cast<char*>("__qualname__"), get_qualname, set_qualname, nullptr, nullptr},
    {const_cast<char*>("__doc__"), get_doc, set_doc, nullptr, nullptr},
    {const_cast<char*>("func_doc"), get_doc, set_doc, nullptr, nullptr},
    {const_cast<char*>("__module__"), get_module, set_module, nullptr, nullptr},
    {const_cast<char*>("__dict__"), get_dict, set_dict, nullptr, nullptr},
    {const_cast<char*>("func_dict"), get_dict, set_dict, nullptr, nullptr},
    {const_cast<char*>("__globals__"), get_globals, nullptr, nullptr, nullptr},
    {const_cast<char*>("func_globals"), get_globals, nullptr, nullptr, nullptr},
    {const_cast<char*>("__code__"), get_code, nullptr, nullptr, nullptr},
    {const_cast<char*>("func_code"), get_code, nullptr, nullptr, nullptr},
    {const_cast<char*>("__defaults__"), get_defaults, nullptr, nullptr, nullptr},
    {const_cast<char*>("func_defaults"), get_defaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The slots not named here stay zero, as the interpreter expects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject BindingFunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0)         //
    "c_sdk.binding_function",                 // tp_name
    sizeof(BindingFunction),                  // tp_basicsize
    0,                                        // tp_itemsize
    function_dealloc,                         // tp_dealloc
    nullptr,                                  // tp_print
    nullptr,                                  // tp_getattr
    nullptr,                                  // tp_setattr
    nullptr,                                  // tp_compare
    function_repr,                            // tp_repr
    nullptr,                                  // tp_as_number
    nullptr,                                  // tp_as_sequence
    nullptr,                                  // tp_as_mapping
    nullptr,                                  // tp_hash (identity)
    function_call,                            // tp_call
    nullptr,                                  // tp_str
    PyObject_GenericGetAttr,                  // tp_getattro
    PyObject_GenericSetAttr,                  // tp_setattro
    nullptr,                                  // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,  // tp_flags
    nullptr,                                  // tp_doc
    function_traverse,                        // tp_traverse
    function_clear,                           // tp_clear
    nullptr,                                  // tp_richcompare
    offsetof(BindingFunction, weakreflist),   // tp_weaklistoffset
    nullptr,                                  // tp_iter
    nullptr,                                  // tp_iternext
    nullptr,                                  // tp_methods
    nullptr,                                  // tp_members
    function_getset,                          // tp_getset
    nullptr,                                  // tp_base
    nullptr,                                  // tp_dict
    function_descr_get,                       // tp_descr_get
    nullptr,                                  // tp_descr_set
    offsetof(BindingFunction, dict),          // tp_dictoffset
};
#pragma GCC diagnostic pop

int init_binding_function_type() {
  return PyType_Ready(&BindingFunctionType);
}

Ref make_function(PyMethodDef* def, PyObject* closure, const char* qualname, const CodeInfo* code,
                  PyObject* defaults) {
  // Every failure path returns an empty Ref with the error set, and the values held in Refs until
  // the object exists are released on those paths.
  Ref name = Ref::steal(PyString_InternFromString(def->ml_name));
  if (!name) return Ref();
  // Without a qualname, the name object serves for both.
  Ref qual = qualname ? Ref::steal(PyString_FromString(qualname)) : name;
  if (!qual) return Ref();
  Ref doc = def->ml_doc ? Ref::steal(PyString_FromString(def->ml_doc)) : Ref::borrow(Py_None);
  if (!doc) return Ref();
  BindingFunction* fn = PyObject_GC_New(BindingFunction, &BindingFunctionType);
  if (!fn) return Ref();
  fn->def = def;
  fn->closure = Ref::borrow(closure).release();
  fn->name = name.release();
  fn->qualname = qual.release();
  fn->doc = doc.release();
  fn->module = Ref::borrow(g_names.c_sdk).release();
  fn->dict = nullptr;
  fn->defaults = Ref::borrow(defaults).release();
  fn->weakreflist = nullptr;
  fn->code = code;
  // The object is tracked only after every field is set, so the collector never sees uninitialised
  // slots.
  PyObject_GC_Track(fn);
  return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

}  // namespace csdk
