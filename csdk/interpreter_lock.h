// The interpreter lock as scopes: given up for a native call that may wait,
// and taken for a delivery from native code.
//
// Rules of use:
//  - ReleasedLock: make one on the stack with the lock held; the lock is
//    free for the scope's length and held again after it. Inside, touch no
//    Python object and call nothing that needs the lock: atomics and native
//    calls only. Every lock-free region of the module is one of these.
//  - DeliveryLock: make one on any thread, with or without the lock; the
//    lock is held for the scope's length (nesting when this thread already
//    holds it, creating a thread state for a thread the interpreter never
//    saw) and given back exactly as it was found. Every entry from native
//    code is one of these.
//  - Neither is copyable or movable: the thread state belongs to the thread.
#ifndef CSDK_INTERPRETER_LOCK_H
#define CSDK_INTERPRETER_LOCK_H

#include <Python.h>

namespace csdk {

class ReleasedLock {
 public:
  ReleasedLock() noexcept : saved_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(saved_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* saved_;
};

class DeliveryLock {
 public:
  DeliveryLock() noexcept : state_(PyGILState_Ensure()) {}
  ~DeliveryLock() { PyGILState_Release(state_); }
  DeliveryLock(const DeliveryLock&) = delete;
  DeliveryLock& operator=(const DeliveryLock&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace csdk

#endif  // CSDK_INTERPRETER_LOCK_H
