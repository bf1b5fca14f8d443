// The bridge's gate: the count of deliveries under way, and the switch that
// shuts events out once the interpreter starts to exit.
//
// Native threads may deliver events at any moment, interpreter shutdown
// included. Taking the interpreter lock once the interpreter has torn down
// its thread states crashes the process, and running a callback after module
// globals were cleared runs user code against a dead interpreter. So every
// delivery passes the gate first, and a hook that runs at the start of
// shutdown, while everything is still intact, closes it. The same count lets
// py_zqi_stop wait for the events under way.
//  - `open` (atomic): deliveries pass only while it is set;
//  - `in_flight` (atomic): deliveries past the gate and not yet done;
//  - `parked` (atomic): deliveries whose own thread waits for the others
//    (py_zqi_stop called from a callable), which those others must not wait
//    for in turn;
//  - `handing_off` (atomic): deliveries whose callable is over and whose
//    thread only waits for the main thread to take an exit, which a stop
//    need not wait for (the main thread may be the one stopping);
//  - each thread's own depth of deliveries (thread-local), so that a wait
//    made inside a delivery does not wait for the deliveries below it on its
//    own stack.
// No lock: a delivery counts itself in, then checks `open`; the hook clears
// `open`, then waits for the count. Both sequentially consistent, so either
// the delivery sees the gate closed or the hook sees the delivery.
#ifndef CSDK_EXIT_GATE_H
#define CSDK_EXIT_GATE_H

#include <Python.h>

#include <atomic>

#include "thread_local.h"

namespace csdk {

namespace gate_state {
extern std::atomic<bool> open;
extern std::atomic<long> in_flight;
extern std::atomic<long> parked;
extern std::atomic<long> handing_off;
}  // namespace gate_state

// One delivery's passage. Never touches the interpreter: it runs before the
// interpreter lock is taken.
class GatePass {
 public:
  // Counts itself in, then looks at the gate (see above). Inline: every
  // event passes here.
  explicit GatePass(ThreadState& thread) noexcept : thread_(thread) {
    ++thread_.delivery_depth;
    gate_state::in_flight.fetch_add(1);
    admitted_ = gate_state::open.load();
  }
  ~GatePass() {
    gate_state::in_flight.fetch_sub(1);
    --thread_.delivery_depth;
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

  // False when the gate is closed: the event must be dropped unseen.
  explicit operator bool() const noexcept { return admitted_; }

 private:
  ThreadState& thread_;
  bool admitted_;
};

// How long a stop or the shutdown waits for the deliveries under way. A
// callable that blocks for good (waiting on a queue nobody fills) must not
// hang either.
constexpr long kDeliveryWaitMs = 5000;

// Waits until no delivery is under way on another thread, at most
// `limit_ms`. Called inside a delivery, it waits neither for that delivery
// nor for those whose threads wait here too. A stop (`for_stop`) does not
// wait for a delivery that only hands an exit over; the shutdown does, since
// that delivery still returns through the interpreter. True when none is
// left. The interpreter lock must NOT be held: the deliveries need it to
// finish.
bool wait_for_deliveries(long limit_ms, bool for_stop);

// Marks this thread's innermost delivery as only handing an exit over, for
// the scope's length. Touches nothing of the interpreter.
class HandingOff {
 public:
  HandingOff() noexcept { gate_state::handing_off.fetch_add(1); }
  ~HandingOff() { gate_state::handing_off.fetch_sub(1); }
  HandingOff(const HandingOff&) = delete;
  HandingOff& operator=(const HandingOff&) = delete;
};

// Whether the gate still lets events in (shutdown has not begun).
inline bool gate_open() {
  return gate_state::open.load();
}

// Shuts events out for good. Touches nothing of the interpreter.
inline void close_gate() {
  gate_state::open.store(false);
}

// Chains the shutdown hook in front of sys.exitfunc (which the atexit module
// keeps calling). Runs once, when the first callback is registered; later
// calls do nothing. The interpreter lock must be held. -1 with an error set
// on failure.
int install_exit_hook();

// Has every forked child reset the gate's count to the forking thread's own
// deliveries, the only ones it has. Registers once; later calls do nothing.
// The interpreter lock must be held.
void reset_gate_in_forked_children();

}  // namespace csdk

#endif  // CSDK_EXIT_GATE_H
