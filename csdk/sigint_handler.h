// Ctrl-C at the C level, for the two moments where the interpreter's own
// handling would lose or cut something.
//
// During a blocking call on the main thread (py_zqi_run, zqi_poll) while
// SIGINT's Python handler is Python's default: the first Ctrl-C must let the
// event under way complete. So for the call's length SIGINT's C handler is
// ours: the first one is noted for the call (which then raises
// KeyboardInterrupt) and, for py_zqi_run, wakes the run's stopper, which
// asks the library to stop even when no event comes. A later one goes to
// the interpreter's handler as if ours were not there, so a stuck callable
// can always be interrupted where it stands. A handler of the user's own is
// left to Python.
//
// While a failure is reported on the main thread: the traceback printer
// checks for signals after each line and drops the KeyboardInterrupt it
// gets, so a Ctrl-C landing then is held back and handed to the interpreter
// once the report is written.
//
// Never through signal.signal (which turns SA_RESTART off, and in older
// 2.7 releases clears a pending SIGINT): sigaction, saving the interpreter's
// action and putting back exactly that, flags and mask included. State:
// the saved action and a few atomics, process-wide, read by the handler.
#ifndef CSDK_SIGINT_HANDLER_H
#define CSDK_SIGINT_HANDLER_H

#include <Python.h>
#include <signal.h>

#include <atomic>

namespace csdk {

namespace sigint_state {
extern std::atomic<bool> taken;  // the first Ctrl-C of a blocking call has come
}  // namespace sigint_state

// SIGINT taken for a blocking call on the main thread. The interpreter lock
// must be held for begin() and end().
class InterruptCapture {
 public:
  InterruptCapture() noexcept = default;
  ~InterruptCapture() { end(); }
  InterruptCapture(const InterruptCapture&) = delete;
  InterruptCapture& operator=(const InterruptCapture&) = delete;

  // Takes SIGINT when its Python handler is the default one; `wake_stopper`
  // makes the first Ctrl-C also ask the run's stopper to stop the library.
  void begin(bool wake_stopper);
  // Gives SIGINT back. True when the first Ctrl-C came meanwhile; a Ctrl-C
  // held back during a report is handed to the interpreter.
  bool end();

  // Whether the first Ctrl-C has come while taken. Inline: read after every
  // event of a blocking call.
  bool taken() const noexcept { return active_ && sigint_state::taken.load(); }

 private:
  bool active_ = false;
};

// A failure report on the main thread: SIGINT is held back while it is
// written (and blocked on this thread, so that no write ends early), then
// handed to the interpreter. Does nothing on another thread. The
// interpreter lock must be held.
class ReportGuard {
 public:
  ReportGuard();
  ~ReportGuard();
  ReportGuard(const ReportGuard&) = delete;
  ReportGuard& operator=(const ReportGuard&) = delete;

 private:
  bool counted_ = false;
  bool installed_ = false;
  bool masked_ = false;
  sigset_t previous_mask_;
};

}  // namespace csdk

#endif  // CSDK_SIGINT_HANDLER_H
