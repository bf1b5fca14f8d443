// A native call that delivers events on the caller's own thread: zqi_run,
// which waits for them with the interpreter lock given up, and zqi_poll.
//
// Python's promises hold across such a call. A KeyboardInterrupt or a
// SystemExit that arises in the bridge on the call's thread (raised by the
// callable, by a signal handler the bridge runs after an event, or handed
// to the main thread by another thread's exit) is not reported but held
// here; for zqi_run the library is asked to stop. Once the native call
// returns, its wrapper raises the held exception instead of returning a
// result, so the caller's `finally` and `with` blocks run, and on the main
// thread the interpreter then exits as Python exits. zqi_poll first delivers
// what it had queued.
//
// On the main thread the outermost such call also takes Ctrl-C for its
// length (sigint_handler.h) and, for zqi_run, keeps a stopper thread
// (run_stopper.h). The scope lives on the wrapper's stack and is found
// through a thread-local pointer; scopes nest (a callable may poll or run
// again), and only the outermost raises a Ctrl-C or an exit taken from
// another thread.
#ifndef CSDK_BLOCKING_CALL_H
#define CSDK_BLOCKING_CALL_H

#include <Python.h>

#include "pending_error.h"
#include "run_stopper.h"
#include "sigint_handler.h"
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

  // Takes the pending KeyboardInterrupt or SystemExit. A SystemExit is kept
  // over a KeyboardInterrupt; otherwise the first is kept and later ones are
  // dropped. The interpreter lock must be held.
  void hold();

  // After each event delivered on this thread during the call: a Ctrl-C
  // that the stopper could not pass on reaches the library here.
  void after_event() {
    if (interrupts_.taken()) ask_stop();
  }

  // After the native call, with the interpreter lock held: -1 with the
  // exception to raise set, 0 when there is none.
  int finish();

 private:
  void ask_stop();

  Kind kind_;
  BlockingCall* enclosing_;
  bool main_outermost_;
  bool stop_asked_ = false;
  bool holding_exit_ = false;
  PendingError held_;
  InterruptCapture interrupts_;
  RunStopper stopper_;
};

}  // namespace csdk

#endif  // CSDK_BLOCKING_CALL_H
