// The interpreter lock, given up for a scope and taken back at its end.
//
// Rules of use:
//  - Make one on the stack with the lock held; the lock is free for the
//    scope's length and held again after it. Every lock-free region of the
//    module is one of these scopes.
//  - Inside the scope touch no Python object and call nothing that needs
//    the lock; atomics and native calls only.
//  - Not copyable, not movable: the thread state belongs to this thread.
#ifndef CSDK_RELEASED_LOCK_H
#define CSDK_RELEASED_LOCK_H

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

}  // namespace csdk

#endif  // CSDK_RELEASED_LOCK_H
