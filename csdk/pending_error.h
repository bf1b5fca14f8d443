// The pending Python error, set aside and given back.
//
// Rules of use:
//  - PendingError::fetch() takes the pending error (type, value, traceback;
//    all may be null when none is pending) and leaves none pending.
//  - restore() sets it pending again, replacing any error raised meanwhile;
//    the scope is then empty. An error never restored is dropped with the
//    scope: say so where that is meant (drop()).
//  - Copying is not allowed; moving transfers the error.
//  - The interpreter lock must be held for every operation.
#ifndef CSDK_PENDING_ERROR_H
#define CSDK_PENDING_ERROR_H

#include <Python.h>

#include <utility>

#include "ref.h"

namespace csdk {

class PendingError {
 public:
  PendingError() noexcept = default;
  PendingError(PendingError&&) noexcept = default;
  PendingError& operator=(PendingError&&) noexcept = default;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

  static PendingError fetch() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PendingError e;
    e.type_ = Ref::steal(type);
    e.value_ = Ref::steal(value);
    e.traceback_ = Ref::steal(tb);
    return e;
  }

  // Sets the error pending again (the scope keeps nothing).
  void restore() noexcept {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }
  // Sets a copy pending and keeps the error, for a second use.
  void restore_copy() const noexcept {
    PendingError copy;
    copy.type_ = type_;
    copy.value_ = value_;
    copy.traceback_ = traceback_;
    copy.restore();
  }
  // Forgets the error on purpose.
  void drop() noexcept { *this = PendingError(); }

  // Makes the value an instance of the type, as the interpreter does before
  // it looks at an exception's attributes.
  void normalize() noexcept {
    PyObject* type = type_.release();
    PyObject* value = value_.release();
    PyObject* tb = traceback_.release();
    PyErr_NormalizeException(&type, &value, &tb);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(tb);
  }

  explicit operator bool() const noexcept { return static_cast<bool>(type_); }
  PyObject* type() const noexcept { return type_.get(); }
  PyObject* value() const noexcept { return value_.get(); }

  // True when the error is (a subclass of) `exc`.
  bool matches(PyObject* exc) const noexcept {
    return type_ && PyErr_GivenExceptionMatches(type_.get(), exc);
  }

 private:
  Ref type_, value_, traceback_;
};

}  // namespace csdk

#endif  // CSDK_PENDING_ERROR_H
