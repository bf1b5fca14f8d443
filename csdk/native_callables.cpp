// Native functions exposed to Python as they are (zqi_init, zqi_poll,
// zqi_strerror), and py_zqi_strerror.
#include <daveve_csdk.h>

#include "argument_binding.h"
#include "binding_function.h"
#include "blocking_call.h"
#include "conversion.h"
#include "module_functions.h"
#include "traceback.h"

namespace csdk {

namespace {

// Holds one native function address and nothing else.
struct ClosureRecord {
  PyObject_HEAD
  union {
    int (*int_fn)(void);
    const char* (*cstr_int_fn)(int);
  };
};

void record_dealloc(PyObject* op) {
  PyObject_Del(op);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject ClosureRecordType = {
    PyVarObject_HEAD_INIT(nullptr, 0)  //
    "c_sdk.closure_record",            // tp_name
    sizeof(ClosureRecord),             // tp_basicsize
    0,                                 // tp_itemsize
    record_dealloc,                    // tp_dealloc
    nullptr,                           // tp_print
    nullptr,                           // tp_getattr
    nullptr,                           // tp_setattr
    nullptr,                           // tp_compare
    nullptr,                           // tp_repr
    nullptr,                           // tp_as_number
    nullptr,                           // tp_as_sequence
    nullptr,                           // tp_as_mapping
    nullptr,                           // tp_hash
    nullptr,                           // tp_call
    nullptr,                           // tp_str
    nullptr,                           // tp_getattro
    nullptr,                           // tp_setattro
    nullptr,                           // tp_as_buffer
    Py_TPFLAGS_DEFAULT,                // tp_flags
};
#pragma GCC diagnostic pop

ClosureRecord* as_record(PyObject* op) {
  return reinterpret_cast<ClosureRecord*>(op);
}

// Traceback entries of the "wrap" callables, named after the functions
// that make them.
const char* const kIntWrapEntry = "c_sdk.int_cfunc_to_py.wrap";
const char* const kCstrIntWrapEntry = "c_sdk.cstr_int_cfunc_to_py.wrap";

PyObject* call_int_fn(PyObject* record, PyObject*) {
  return PyInt_FromLong(as_record(record)->int_fn());
}

// The wrap of a function that delivers events on this thread with the lock
// held (zqi_poll): a blocking call, so a Ctrl-C or an exit during it is
// raised once every queued event has been delivered. Its own entry, chosen
// when the wrap is made, keeps the other functions' calls as short as they
// were.
PyObject* call_poll_fn(PyObject* record, PyObject*) {
  BlockingCall call(BlockingCall::Kind::kPoll);
  const int delivered = as_record(record)->int_fn();
  if (call.finish() < 0) return CSDK_LEAVE(Ref(), kIntWrapEntry);
  return PyInt_FromLong(delivered);
}

PyObject* call_cstr_int_fn(PyObject* record, PyObject* arg) {
  int value;
  if (to_c_int(arg, &value) < 0) return CSDK_LEAVE(Ref(), kCstrIntWrapEntry);
  return text_to_str(as_record(record)->cstr_int_fn(value)).release();
}

PyMethodDef int_wrap_def = {"wrap", call_int_fn, METH_NOARGS, "wrap() -> 'int'"};
PyMethodDef poll_wrap_def = {"wrap", call_poll_fn, METH_NOARGS, "wrap() -> 'int'"};
PyMethodDef cstr_int_wrap_def = {"wrap", call_cstr_int_fn, METH_O,
                                 "wrap(errorno: 'int') -> 'const char *'"};

const char* const kNoVarnames[] = {nullptr};
const CodeInfo int_wrap_code = {kNoVarnames, 0, false};
const char* const kErrornoVarnames[] = {"errorno"};
const CodeInfo cstr_int_wrap_code = {kErrornoVarnames, 1, false};

Ref new_record() {
  return Ref::steal(reinterpret_cast<PyObject*>(PyObject_New(ClosureRecord, &ClosureRecordType)));
}

PyObject* py_zqi_strerror(PyObject*, PyObject* errorno) {
  int value;
  Ref text;
  if (to_c_int(errorno, &value) == 0) text = text_to_str(zqi_strerror(value));
  return CSDK_LEAVE(std::move(text), py_zqi_strerror_def);
}

}  // namespace

PyMethodDef py_zqi_strerror_def = {"py_zqi_strerror", py_zqi_strerror, METH_O, nullptr};

int init_native_callable_types() {
  return PyType_Ready(&ClosureRecordType);
}

namespace {

Ref make_int_wrap(int (*f)(void), PyMethodDef* def) {
  Ref record = new_record();
  if (!record) return Ref();
  as_record(record.get())->int_fn = f;
  return make_function(def, record.get(), "int_cfunc_to_py.<locals>.wrap", &int_wrap_code);
}

}  // namespace

Ref int_cfunc_to_py(int (*f)(void)) {
  return make_int_wrap(f, &int_wrap_def);
}

Ref delivering_int_cfunc_to_py(int (*f)(void)) {
  return make_int_wrap(f, &poll_wrap_def);
}

Ref cstr_int_cfunc_to_py(const char* (*f)(int)) {
  Ref record = new_record();
  if (!record) return Ref();
  as_record(record.get())->cstr_int_fn = f;
  return make_function(&cstr_int_wrap_def, record.get(), "cstr_int_cfunc_to_py.<locals>.wrap",
                       &cstr_int_wrap_code);
}

}  // namespace csdk
