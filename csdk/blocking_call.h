// A native call that delivers events on the caller's own thread: zqi_run,
// which waits for them with the interpreter lock given up, and zqi_poll.
//
// Ctrl-C must end such a call: a KeyboardInterrupt that arises in the bridge
// on that thread (raised by the callable, or by a pending SIGINT the bridge
// checks for after it) is not reported as unraisable but held here; for
// zqi_run the library is asked to stop. Once the native call returns, its
// wrapper raises the held interrupt instead of returning a status. The scope
// lives on the wrapper's stack and is found through a thread-local pointer;
// scopes nest (a callable may poll or run again).
#ifndef CSDK_BLOCKING_CALL_H
#define CSDK_BLOCKING_CALL_H

#include <Python.h>

#include "exit_gate.h"
#include "ref.h"

namespace csdk {

class BlockingCall;

namespace blocking_state {
// The innermost blocking call on this thread, or null.
extern CSDK_FAST_THREAD_LOCAL BlockingCall* innermost;
}  // namespace blocking_state

class BlockingCall {
 public:
  enum class OnInterrupt {
    kStop,    // ask the library to stop (zqi_run)
    kFinish,  // let the call deliver what it had queued (zqi_poll)
  };

  explicit BlockingCall(OnInterrupt on_interrupt) noexcept;
  // A held interrupt not raised is dropped. The interpreter lock must be held.
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // The innermost blocking call running on this thread, or null.
  static BlockingCall* current() noexcept { return blocking_state::innermost; }

  // Takes the pending KeyboardInterrupt. The first one is kept, later ones
  // are the same request and are dropped. The interpreter lock must be held.
  void hold_interrupt();

  // After the native call, with the interpreter lock held: -1 with the held
  // interrupt set again, 0 when none was held.
  int raise_held();

 private:
  OnInterrupt on_interrupt_;
  BlockingCall* enclosing_;
  bool holding_ = false;
  Ref type_, value_, traceback_;
};

}  // namespace csdk

#endif  // CSDK_BLOCKING_CALL_H
