/*
 * Holds the gate's shared counters and each thread's own delivery depths, and implements the waits
 * that read them. deliveries_elsewhere and wait_for_deliveries subtract this thread's depth and
 * the parked count from the total in flight. Drain claims the single draining flag, turns the
 * epoch and reports the old slot's count.
 */
#include "exit_gate.h"

#include <time.h>

namespace csdk {

namespace gate_state {
std::atomic<bool> open{true};
std::atomic<unsigned long> epoch{0};
std::atomic<long> in_flight[2] = {{0}, {0}};
std::atomic<long> parked{0};
std::atomic<bool> draining{false};
}  // namespace gate_state

namespace thread_state {
CSDK_THREAD_LOCAL ThreadState here = {{0, 0}, nullptr, 0};
}  // namespace thread_state

namespace {

void pause_one_ms() {
  const timespec pause = {0, 1000000};
  nanosleep(&pause, nullptr);
}

long all_in_flight() noexcept {
  return gate_state::in_flight[0].load() + gate_state::in_flight[1].load();
}

}  // namespace

long deliveries_elsewhere() noexcept {
  const long own = this_thread().delivery_depth();
  const long others_waiting = own > 0 ? gate_state::parked.load() : 0;
  // For example, with 3 in flight, own depth 1 and parked 1, the result is 1; the clamp keeps it
  // from going negative.
  const long left = all_in_flight() - own - others_waiting;
  return left > 0 ? left : 0;
}

bool wait_for_deliveries(long limit_ms) {
  const long own = this_thread().delivery_depth();
  if (own > 0) gate_state::parked.fetch_add(own);
  bool done = false;
  for (long waited = 0;; ++waited) {
    // Once parked, this thread's own deliveries count among the waiting.
    const long others_waiting = own > 0 ? gate_state::parked.load() : 0;
    // The poll runs once per millisecond pause, so limit_ms counts iterations; 5000 allows about
    // five seconds plus the time spent on the loads.
    done = all_in_flight() <= others_waiting;
    if (done || waited >= limit_ms) break;
    pause_one_ms();
  }
  if (own > 0) gate_state::parked.fetch_sub(own);
  return done;
}

Drain::Drain() noexcept = default;

Drain::~Drain() {
  if (slot_ >= 0) gate_state::draining.store(false);
}

long Drain::left() noexcept {
  if (slot_ < 0) {
    bool idle = false;
    // While another drain holds the flag, slot_ stays -1 and every delivery counts; the claim is
    // tried again on the next call.
    if (!gate_state::draining.compare_exchange_strong(idle, true)) return all_in_flight();
    // fetch_add returns the old epoch, so its parity selects the slot that earlier deliveries
    // used; later ones go to the other slot.
    slot_ = static_cast<int>(gate_state::epoch.fetch_add(1) & 1);
  }
  return gate_state::in_flight[slot_].load();
}

void reset_gate_after_fork() noexcept {
  const ThreadState& own = this_thread();
  gate_state::in_flight[0].store(own.in_slot[0]);
  gate_state::in_flight[1].store(own.in_slot[1]);
  gate_state::parked.store(0);
  gate_state::draining.store(false);
}

}  // namespace csdk
