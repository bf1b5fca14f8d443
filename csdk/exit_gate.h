// The bridge's shutdown gate: the one piece of state the module owns besides
// its process-lifetime references.
//
// Native threads may deliver events at any moment, interpreter shutdown
// included. Taking the interpreter lock once the interpreter has torn down
// its thread states crashes the process, and running a callback after module
// globals were cleared runs user code against a dead interpreter. So every
// delivery passes the gate first, and a hook that runs at the start of
// shutdown, while everything is still intact, closes it:
//  - `open` (atomic): deliveries pass only while it is set;
//  - `in_flight` (atomic): deliveries past the gate and not yet done;
//  - each thread's own depth of deliveries (thread-local), so that a hook
//    running inside a delivery (SystemExit raised by the callable) does not
//    wait for the deliveries below it on its own stack.
// No lock: a delivery counts itself in, then checks `open`; the hook clears
// `open`, then waits for the count. Both sequentially consistent, so either
// the delivery sees the gate closed or the hook sees the delivery.
#ifndef CSDK_EXIT_GATE_H
#define CSDK_EXIT_GATE_H

#include <Python.h>

#include <atomic>

// Thread-locals of the module read on every event. The initial-exec model
// makes each read one instruction instead of a call into the dynamic loader
// (whose dynamic TLS the sanitizers' leak scan also mis-reads on this
// glibc); the few bytes come from the static TLS reserve that glibc keeps
// for modules loaded later.
#define CSDK_FAST_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))

namespace csdk {

namespace gate_state {
extern std::atomic<bool> open;
extern std::atomic<long> in_flight;
extern CSDK_FAST_THREAD_LOCAL long depth;
}  // namespace gate_state

// One delivery's passage. Never touches the interpreter: it runs before the
// interpreter lock is taken.
class GatePass {
 public:
  // Counts itself in, then looks at the gate (see above). Inline: every
  // event passes here.
  GatePass() noexcept {
    ++gate_state::depth;
    gate_state::in_flight.fetch_add(1);
    admitted_ = gate_state::open.load();
  }
  ~GatePass() {
    gate_state::in_flight.fetch_sub(1);
    --gate_state::depth;
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

  // False when the gate is closed: the event must be dropped unseen.
  explicit operator bool() const noexcept { return admitted_; }

 private:
  bool admitted_;
};

// Chains the shutdown hook in front of sys.exitfunc (which the atexit module
// keeps calling) and resets the gate's count in a forked child. Runs once,
// when the first callback is registered; later calls do nothing. The
// interpreter lock must be held. -1 with an error set on failure.
int install_exit_hook();

// Closes the gate and waits, with the interpreter lock given up, for the
// deliveries already past it on other threads, for a bounded time. The
// interpreter lock must be held.
void close_gate();

// Ends the process with `status` from a thread that is not the main one,
// without finalising the interpreter under a running main thread: the gate
// closes (no wait: nothing is torn down), the exit functions run (atexit
// handlers), buffered output is flushed, and the process exits. The interpreter lock must be held;
// never returns.
[[noreturn]] void exit_process(int status);

// Whether the calling thread is the process's main thread (its thread id is
// the process id), on which the interpreter's own exit may run.
bool on_main_thread();

}  // namespace csdk

#endif  // CSDK_EXIT_GATE_H
