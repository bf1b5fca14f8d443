// Owned references to Python objects.
//
// Rules of use:
//  - Every PyObject* this module owns lives in a Ref. A Ref is made only by
//    Ref::steal(p) (takes over a new reference, e.g. a call's result) or
//    Ref::borrow(p) (takes a new reference to a borrowed pointer).
//  - Copying a Ref increfs, moving transfers, destruction decrefs.
//  - get() lends the pointer; release() hands the new reference to the
//    caller (a C API slot that returns a new reference).
//  - An empty Ref stands for "failed, Python error set", like a NULL return.
//  - The interpreter lock must be held for every operation on a non-empty Ref.
#ifndef CSDK_REF_H
#define CSDK_REF_H

#include <Python.h>

#include <utility>

namespace csdk {

class Ref {
 public:
  Ref() noexcept = default;
  ~Ref() { Py_XDECREF(p_); }

  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A T made at load time and never destroyed, at a fixed address: for state
// holding process-lifetime references, which static destructors would
// release after the interpreter is gone. Reached as `holder.value` through
// a constexpr reference, so that every use is one load, not two.
template <typename T>
union NeverDestroyed {
  T value;
  NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
};

}  // namespace csdk

#endif  // CSDK_REF_H
