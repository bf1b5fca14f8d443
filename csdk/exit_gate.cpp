#include "exit_gate.h"

#include <pthread.h>
#include <time.h>

#include "process_exit.h"
#include "ref.h"
#include "released_lock.h"

namespace csdk {

namespace gate_state {
std::atomic<bool> open{true};
std::atomic<long> in_flight{0};
std::atomic<long> parked{0};
std::atomic<long> handing_off{0};
}  // namespace gate_state

namespace thread_state {
CSDK_THREAD_LOCAL ThreadState here = {0, nullptr};
}  // namespace thread_state

namespace {

bool g_hook_installed = false;  // written with the interpreter lock held
bool g_fork_handler = false;    // likewise

// In a forked child only the forking thread exists: the deliveries in flight
// are its own, and nobody else waits.
void reset_gate_after_fork() {
  gate_state::in_flight.store(this_thread().delivery_depth);
  gate_state::parked.store(0);
  gate_state::handing_off.store(0);
}

void pause_one_ms() {
  const timespec pause = {0, 1000000};
  nanosleep(&pause, nullptr);
}

// Called by the interpreter as sys.exitfunc (directly, or through the atexit
// module, which keeps an earlier sys.exitfunc among its handlers). `previous`
// is the exit function it replaced, or NULL.
//
// An exit handed to the main thread that it never took (it was already on
// its way out), or one asked for by a delivery drained here, ends the
// shutdown as a SystemExit raised by an exit handler would: every handler
// still runs once, then the interpreter exits with its status (a handler's
// own later exception wins, as among handlers).
PyObject* exit_hook(PyObject* previous, PyObject*) {
  close_gate();
  int status = 0;
  bool exit_asked = take_claimed_exit(&status);
  {
    ReleasedLock unlocked;
    wait_for_deliveries(kDeliveryWaitMs, /*for_stop=*/false);
  }
  if (!exit_asked) exit_asked = take_claimed_exit(&status);
  Ref result = previous ? Ref::steal(PyObject_CallObject(previous, nullptr)) : Ref::borrow(Py_None);
  if (!result || !exit_asked) return result.release();
  return exit_from_shutdown(status);
}

PyMethodDef exit_hook_def = {"close_event_gate", exit_hook, METH_NOARGS, nullptr};

}  // namespace

bool wait_for_deliveries(long limit_ms, bool for_stop) {
  const long own = this_thread().delivery_depth;
  if (own > 0) gate_state::parked.fetch_add(own);
  bool done = false;
  for (long waited = 0;; ++waited) {
    const long others_waiting = own > 0 ? gate_state::parked.load() : 0;
    const long over = for_stop ? gate_state::handing_off.load() : 0;
    done = gate_state::in_flight.load() - over <= others_waiting;
    if (done || waited >= limit_ms) break;
    pause_one_ms();
  }
  if (own > 0) gate_state::parked.fetch_sub(own);
  return done;
}

int install_exit_hook() {
  if (g_hook_installed) return 0;
  PyObject* previous = PySys_GetObject(const_cast<char*>("exitfunc"));  // borrowed, may be NULL
  Ref hook = Ref::steal(PyCFunction_NewEx(&exit_hook_def, previous, nullptr));
  if (!hook || PySys_SetObject(const_cast<char*>("exitfunc"), hook.get()) < 0) return -1;
  g_hook_installed = true;
  return 0;
}

void reset_gate_in_forked_children() {
  if (g_fork_handler) return;
  pthread_atfork(nullptr, nullptr, reset_gate_after_fork);
  g_fork_handler = true;
}

}  // namespace csdk
