// The bridge's gate: the deliveries under way, counted, and the switch that
// shuts events out once the interpreter starts to exit.
//
// Native threads may deliver events at any moment, interpreter shutdown
// included. Taking the interpreter lock once the interpreter has torn down
// its thread states crashes the process, and running a callback after module
// globals were cleared runs user code against a dead interpreter. So every
// delivery passes the gate first, and the shutdown hook (run_ending.h), which
// runs at the start of shutdown while everything is still intact, closes it.
// The same counts let py_zqi_stop wait for the events under way.
//  - `open` (atomic): deliveries pass only while it is set;
//  - `in_flight[2]` (atomics): deliveries past the gate and not yet done, in
//    two slots by the parity of `epoch`. A stop that waits for the deliveries
//    begun before it turns the epoch and drains the old slot, so a stream of
//    later deliveries (a native thread the library does not own) never keeps
//    it waiting. One drain at a time (`draining`);
//  - `parked` (atomic): deliveries whose own thread waits for the others
//    (py_zqi_stop called from a callable), which those others must not wait
//    for in turn;
//  - each thread's own depth of deliveries (thread-local), so that a wait
//    made inside a delivery does not wait for the deliveries below it on its
//    own stack.
// No lock: a delivery counts itself in, then checks `open`; the hook clears
// `open`, then waits for the counts. Both sequentially consistent, so either
// the delivery sees the gate closed or the hook sees the delivery.
#ifndef CSDK_EXIT_GATE_H
#define CSDK_EXIT_GATE_H

#include <atomic>

#include "thread_local.h"

namespace csdk {

namespace gate_state {
extern std::atomic<bool> open;
extern std::atomic<unsigned long> epoch;
extern std::atomic<long> in_flight[2];
extern std::atomic<long> parked;
extern std::atomic<bool> draining;
}  // namespace gate_state

// One delivery's passage. Never touches the interpreter: it runs before the
// interpreter lock is taken.
class GatePass {
 public:
  // Counts itself in the current epoch's slot, then looks at the gate (see
  // above). A drain that turned the epoch meanwhile may already have found
  // the old slot empty: the delivery then counts as begun after it. Inline:
  // every event passes here.
  explicit GatePass(ThreadState& thread) noexcept : thread_(thread) {
    for (;;) {
      slot_ = static_cast<int>(gate_state::epoch.load() & 1);
      gate_state::in_flight[slot_].fetch_add(1);
      if (static_cast<int>(gate_state::epoch.load() & 1) == slot_) break;
      gate_state::in_flight[slot_].fetch_sub(1);
    }
    ++thread_.in_slot[slot_];
    admitted_ = gate_state::open.load();
  }
  ~GatePass() {
    gate_state::in_flight[slot_].fetch_sub(1);
    --thread_.in_slot[slot_];
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

  // False when the gate is closed: the event must be dropped unseen.
  explicit operator bool() const noexcept { return admitted_; }

 private:
  ThreadState& thread_;
  int slot_;
  bool admitted_;
};

// How long the shutdown, and a stop made from inside a callable, wait for
// the deliveries under way: a callable that blocks for good (waiting on a
// queue nobody fills) must not hang them.
constexpr long kDeliveryWaitMs = 5000;

// Deliveries under way on other threads than this one's own stack (and,
// inside a delivery, than those whose threads wait here too, see `parked`).
long deliveries_elsewhere() noexcept;

// Waits until no delivery is under way on another thread, at most
// `limit_ms`. Called inside a delivery, it waits neither for that delivery
// nor for those whose threads wait here too. True when none is left. The
// interpreter lock must NOT be held: the deliveries need it to finish.
bool wait_for_deliveries(long limit_ms);

// The drain of a stop made outside any delivery: turns the epoch, so that
// deliveries begun from now on are not waited for, and lets the caller wait
// for the old slot to empty (`left()`), in slices of its own choosing. One
// drain at a time: a second waits for the first to end before it turns the
// epoch. Touches nothing of the interpreter.
class Drain {
 public:
  Drain() noexcept;
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Deliveries begun before the drain that are still under way. While an
  // earlier drain still runs, every delivery under way counts.
  long left() noexcept;

 private:
  int slot_ = -1;  // the slot drained, once this drain has turned the epoch
};

// Whether the gate still lets events in (shutdown has not begun).
inline bool gate_open() {
  return gate_state::open.load();
}

// Shuts events out for good. Touches nothing of the interpreter.
inline void close_gate() {
  gate_state::open.store(false);
}

// In a forked child only the forking thread exists: the deliveries in
// flight are its own, nobody waits and nobody drains. Async-signal-safe.
void reset_gate_after_fork() noexcept;

}  // namespace csdk

#endif  // CSDK_EXIT_GATE_H
