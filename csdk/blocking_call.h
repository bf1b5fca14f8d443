// A native call that delivers events on the caller's own thread: zqi_run,
// which waits for them with the interpreter lock given up, and zqi_poll.
//
// Python's promises hold across such a call. An exception that must reach
// the caller (a KeyboardInterrupt or SystemExit raised in the bridge on the
// call's thread, a user's signal handler that raised, an exit handed over
// from another thread) is held here; for zqi_run the library is asked to
// stop. Once the native call returns, its wrapper raises the held exception
// instead of returning a result, so the caller's `finally` and `with`
// blocks run, and on the main thread the interpreter then exits as Python
// exits. zqi_poll first delivers what it had queued.
//
// On the main thread the call is also where the request of run_ending.h is
// taken: the innermost such call takes it when its native call returns.
// The scope lives on the wrapper's stack and is found through a
// thread-local pointer; scopes nest (a callable may poll or run again).
#ifndef CSDK_BLOCKING_CALL_H
#define CSDK_BLOCKING_CALL_H

#include <Python.h>

#include "pending_error.h"
#include "run_ending.h"
#include "thread_local.h"

namespace csdk {

class BlockingCall {
 public:
  enum class Kind {
    kRun,   // zqi_run: a held exception asks the library to stop
    kPoll,  // zqi_poll: the call delivers what it had queued
  };

  // The interpreter lock must be held.
  explicit BlockingCall(Kind kind);
  // A held exception not raised is dropped. The interpreter lock must be held.
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // The innermost blocking call running on this thread, or null.
  static BlockingCall* current() noexcept { return this_thread().innermost_call; }

  // Takes the pending exception. A SystemExit is kept over any other;
  // otherwise the first is kept and later ones are dropped. Inside a
  // delivery of zqi_run (`in_event`) the library is asked to stop, from
  // this thread. The interpreter lock must be held.
  void hold(bool in_event);

  // After each event delivered on this thread during the call, before the
  // handlers due are run: counted first, so that a signal the watcher saw
  // before the count moved is always one those handlers see.
  void event_delivered() noexcept {
    if (counts_events_) run_ending::note_main_event();
  }

  // Runs the handlers of signals that came before the call took them over
  // (a Ctrl-C or a signal just before the call, whose handler the
  // interpreter would run at its next bytecode). False when one raised: the
  // exception is held, and the native call is not made.
  bool handlers_ran();

  // For py_zqi_run on the main thread, once zqi_run has returned, with the
  // lock held: takes the request. True when a user's handler ran and
  // nothing ends the call, so the run goes on (the caller calls zqi_run
  // again); `status` becomes the stop's status when a handler stopped it.
  bool run_again(int* status);

  // After the native call, with the interpreter lock held: -1 with the
  // exception to raise set, 0 when there is none.
  int finish();

 private:
  // Takes a request that ends the call (interrupt, exit) as an exception
  // to raise.
  void take(Request request);

  Kind kind_;
  bool on_main_;
  bool counts_events_;  // a run on the main thread: the watcher looks
  bool holding_exit_ = false;
  BlockingCall* enclosing_;
  PendingError held_;
  MainCall main_;
};

}  // namespace csdk

#endif  // CSDK_BLOCKING_CALL_H
