// Conversions between Python values and the C values of the native library.
#ifndef CSDK_CONVERSION_H
#define CSDK_CONVERSION_H

#include <Python.h>

#include "ref.h"

namespace csdk {

// A C string borrowed from a Python object for one native call.
// str: its own bytes; unicode: encoded with the default encoding (the encoded
// copy is cached by the unicode object); bytearray: a private copy, so that
// Python code running before the native call cannot resize the buffer under
// the pointer. The native side sees the bytes up to the first NUL.
class CStringArg {
 public:
  // Returns 0, or -1 with the conversion's error set.
  int convert(PyObject* obj);
  const char* c_str() const { return ptr_; }

 private:
  Ref keep_;  // a private copy when the source could change
  const char* ptr_ = nullptr;
};

// Python object to C int: int (bool included), long, then __int__ or
// __long__. Returns 0, or -1 with the error set.
int to_c_int(PyObject* obj, int* out);

// NUL-terminated native text to a new str; a null pointer gives "".
Ref text_to_str(const char* text);

// `len` bytes to a new str; a negative length raises SystemError, a null
// `data` gives "".
Ref bytes_to_str(const void* data, Py_ssize_t len);

}  // namespace csdk

#endif  // CSDK_CONVERSION_H
