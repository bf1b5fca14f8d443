/*
 * Turns Python arguments into the C ints and strings the native calls take, and native results
 * back into new str objects; each function returns 0 or a Ref, and on failure leaves the Python
 * error set.
 */
#include "conversion.h"

#include <climits>

namespace csdk {

const char* const kValueTooLarge = "value too large to convert to int";          // OverflowError
const char* const kIntegerRequired = "an integer is required";                   // TypeError
const char* const kWrongIntResult = "__%.4s__ returned non-%.4s (type %.200s)";  // TypeError

// The pointer is valid only while the argument and this object live; an exact str lends its own
// buffer, a bytearray lends the copy held in keep_, and anything else (str subtypes, unicode) goes
// through PyString_AsStringAndSize.
int CStringArg::convert(PyObject* obj) {
  if (PyString_CheckExact(obj)) {  // the common case, without a subtype walk
    ptr_ = PyString_AS_STRING(obj);
    return 0;
  }
  if (PyByteArray_Check(obj)) {
    keep_ = Ref::steal(
        PyString_FromStringAndSize(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj)));
    if (!keep_) return -1;
    ptr_ = PyString_AS_STRING(keep_.get());
    return 0;
  }
  char* s = nullptr;
  Py_ssize_t len = 0;  // asking for the length keeps embedded NULs legal
  if (PyString_AsStringAndSize(obj, &s, &len) < 0) return -1;
  ptr_ = s;
  return 0;
}

namespace {

int long_to_c_int(long v, int* out) {
  // Only fires where long is wider than int: for example 2147483648 exceeds INT_MAX and raises
  // OverflowError instead of wrapping to a negative value.
  if (v < INT_MIN || v > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, kValueTooLarge);
    return -1;
  }
  *out = static_cast<int>(v);
  return 0;
}

int exact_to_c_int(PyObject* obj, int* out) {
  // A plain int already fits in a long, so no error check is needed before the range check.
  if (PyInt_Check(obj)) return long_to_c_int(PyInt_AS_LONG(obj), out);
  const long v = PyLong_AsLong(obj);  // beyond 64 bits: the interpreter's own OverflowError
  if (v == -1 && PyErr_Occurred()) return -1;
  return long_to_c_int(v, out);
}

}  // namespace

int to_c_int(PyObject* obj, int* out) {
  // A bool passes here because bool is a subclass of int.
  if (PyInt_Check(obj) || PyLong_Check(obj)) return exact_to_c_int(obj, out);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  const char* kind = nullptr;
  Ref result;
  // The __int__ slot is tried before __long__; kind names the slot used, so that the message
  // reads, for example, "__int__ returned non-int (type float)".
  if (nb && nb->nb_int) {
    kind = "int";
    result = Ref::steal(nb->nb_int(obj));
  } else if (nb && nb->nb_long) {
    kind = "long";
    result = Ref::steal(nb->nb_long(obj));
  }
  // A type with neither slot produces no result and no error, so it gets the generic TypeError.
  if (!result) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, kIntegerRequired);
    return -1;
  }
  if (!PyInt_Check(result.get()) && !PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, kWrongIntResult, kind, kind, Py_TYPE(result.get())->tp_name);
    return -1;
  }
  // The result goes through the same range check, so an __int__ that returns a huge long still
  // raises OverflowError.
  return exact_to_c_int(result.get(), out);
}

Ref text_to_str(const char* text) {
  return Ref::steal(PyString_FromString(text ? text : ""));
}

Ref bytes_to_str(const void* data, Py_ssize_t len) {
  // A null buffer is an empty answer; never read through it. A negative size
  // still raises the interpreter's SystemError.
  if (!data && len > 0) len = 0;
  return Ref::steal(PyString_FromStringAndSize(static_cast<const char*>(data), len));
}

}  // namespace csdk
