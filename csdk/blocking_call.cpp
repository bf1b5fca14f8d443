#include "blocking_call.h"

#include <daveve_csdk.h>

#include "process_exit.h"
#include "released_lock.h"

namespace csdk {

BlockingCall::BlockingCall(Kind kind)
    : kind_(kind),
      enclosing_(this_thread().innermost_call),
      main_outermost_(!enclosing_ && on_main_thread()) {
  this_thread().innermost_call = this;
  if (!main_outermost_) return;
  if (kind_ == Kind::kRun) stopper_.begin();
  interrupts_.begin(/*wake_stopper=*/kind_ == Kind::kRun);
}

BlockingCall::~BlockingCall() {
  interrupts_.end();
  stopper_.end();
  this_thread().innermost_call = enclosing_;
}

void BlockingCall::hold() {
  assert(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
         PyErr_ExceptionMatches(PyExc_SystemExit));
  PendingError raised = PendingError::fetch();
  const bool is_exit = raised.matches(PyExc_SystemExit);
  if (!held_ || (is_exit && !holding_exit_)) {
    held_ = std::move(raised);
    holding_exit_ = is_exit;
  }
  ask_stop();
}

// Called on the delivering thread, where even a library whose stop waits
// for its feed returns at once; the lock is given up all the same, for a
// library whose stop waits for its other threads.
void BlockingCall::ask_stop() {
  if (kind_ != Kind::kRun || stop_asked_) return;
  stop_asked_ = true;
  ReleasedLock unlocked;
  zqi_stop();
}

int BlockingCall::finish() {
  stop_asked_ = true;  // the native call is over: nothing left to stop
  if (main_outermost_) {
    stopper_.end();
    const bool interrupted = interrupts_.end();
    // An exit handed to the main thread while the call waited, and not yet
    // raised at a bytecode of a callable.
    int status;
    if (take_claimed_exit(&status)) {
      raise_system_exit(status);
      if (!PyErr_ExceptionMatches(PyExc_SystemExit)) return -1;
      hold();
    }
    if (interrupted) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      hold();
    }
  }
  if (!held_) return 0;
  held_.restore();
  holding_exit_ = false;
  return -1;
}

}  // namespace csdk
