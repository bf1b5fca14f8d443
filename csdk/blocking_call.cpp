#include "blocking_call.h"

#include <daveve_csdk.h>

#include "interpreter_lock.h"
#include "status_checks.h"

namespace csdk {

BlockingCall::BlockingCall(Kind kind)
    : kind_(kind),
      on_main_(on_main_thread()),
      counts_events_(on_main_ && kind == Kind::kRun),
      enclosing_(this_thread().innermost_call) {
  this_thread().innermost_call = this;
  if (on_main_) main_.begin(kind_ == Kind::kRun);
}

BlockingCall::~BlockingCall() {
  main_.end();
  this_thread().innermost_call = enclosing_;
}

void BlockingCall::hold(bool in_event) {
  assert(PyErr_Occurred());
  PendingError raised = PendingError::fetch();
  const bool is_exit = raised.matches(PyExc_SystemExit);
  if (!held_ || (is_exit && !holding_exit_)) {
    held_ = std::move(raised);
    holding_exit_ = is_exit;
  }
  // On the delivering thread even a library whose stop waits for its feed
  // returns at once; the lock is given up all the same, for a library whose
  // stop waits for its other threads.
  if (in_event && kind_ == Kind::kRun) {
    ReleasedLock unlocked;
    zqi_stop();
  }
}

void BlockingCall::take(Request request) {
  if (request == Request::kInterrupt) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    hold(false);
  } else if (request == Request::kExit) {
    PendingError exit;
    if (!run_ending::take_exit(&exit)) return;
    exit.restore();
    hold(false);
  }
}

bool BlockingCall::handlers_ran() {
  if (!on_main_ || PyErr_CheckSignals() == 0) return true;
  hold(false);
  return false;
}

bool BlockingCall::run_again(int* status) {
  if (!on_main_) return false;
  Request request = run_ending::take_request();
  if (request != Request::kSignal) {
    take(request);
    return false;
  }
  // A handler is due and no event came to run it: run it here.
  if (PyErr_CheckSignals() < 0) {
    hold(false);
    return false;
  }
  request = run_ending::take_request();
  if (request == Request::kStop) {
    *status = run_ending::last_stop_status();
    return false;
  }
  if (request >= Request::kInterrupt) {
    take(request);
    return false;
  }
  const int ok = status_is_success(*status);
  if (ok <= 0) {
    if (ok < 0) hold(false);
    return false;
  }
  {
    ReleasedLock unlocked;
    run_ending::wait_for_stopper();
  }
  if (!run_ending::feed_started()) return true;
  const int started = zqi_start();
  const int started_ok = status_is_success(started);
  if (started_ok > 0) return true;
  if (started_ok < 0) hold(false);
  *status = started;
  return false;
}

int BlockingCall::finish() {
  if (on_main_) {
    main_.end();
    take(run_ending::take_request());
  }
  if (!held_) return 0;
  held_.restore();
  holding_exit_ = false;
  return -1;
}

}  // namespace csdk
