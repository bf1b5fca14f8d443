// How a run ends: the one machine behind stops, Ctrl-C, the user's own
// signal handlers and exits handed over from other threads.
//
// The request. One process-wide value says what ends or interrupts the
// innermost blocking call on the main thread (py_zqi_run, zqi_poll), by
// rank: nothing; a stop; a signal whose Python handler is due; an interrupt
// (the first Ctrl-C); an exit carrying the callable's own SystemExit. A later
// request of higher rank replaces a lower one. Whoever notices something only
// raises the request and wakes a helper: the C-level SIGINT recorder, the
// watcher reading the interpreter's wake-up fd, a thread handing over an
// exit, py_zqi_stop. Only the blocking call, the main thread's pending call
// and the shutdown hook take it.
//
// The helpers. Two threads of the module's own, made once per process and
// never joined, with every signal blocked:
//  - the stopper calls zqi_stop, for py_zqi_stop and for a request that
//    stands against the main thread's run (asking again until that run has
//    returned, since a stop that lands before the library's run begins is
//    lost to it). It may block in zqi_stop as long as the library likes
//    (a stop that waits, a stuck callable), so nothing else rests on it;
//  - the watcher never calls the library and never takes the interpreter
//    lock: it reads the module's wake-up pipe, passes the interpreter's
//    wake-up bytes on to the user's own fd, turns a handler due with no event
//    coming into a request, and keeps the quick exit's bound.
//
// Nothing here waits with the interpreter lock held for anything that may
// need it. One after-fork reset, registered once, covers all of this state.
#ifndef CSDK_RUN_ENDING_H
#define CSDK_RUN_ENDING_H

#include <Python.h>

#include <atomic>

#include "pending_error.h"

namespace csdk {

enum class Request : int { kNone, kStop, kSignal, kInterrupt, kExit };

// What a blocking call on the main thread takes for its length: SIGINT,
// while its Python handler is Python's default (the first Ctrl-C is
// recorded, with SA_RESTART so that the callable's own reads and writes go
// on, and Python's action goes back right after it), and, for py_zqi_run,
// the interpreter's wake-up fd. Calls nest; the outermost takes SIGINT, each
// run takes the wake-up fd from whoever has it. The interpreter lock must be
// held; main thread only.
class MainCall {
 public:
  MainCall() noexcept = default;
  ~MainCall() { end(); }
  MainCall(const MainCall&) = delete;
  MainCall& operator=(const MainCall&) = delete;

  void begin(bool run);
  // Gives back what begin() took, where it is still ours. Idempotent.
  void end();

 private:
  bool active_ = false;
  bool took_sigint_ = false;
  int user_wakeup_fd_ = -1;  // the wake-up fd this run replaced
  bool took_wakeup_ = false;
};

namespace run_ending {

// Around zqi_run on the main thread, with the lock given up: the run is
// under way, so a standing request asks the stopper to stop it.
void run_begins() noexcept;
// zqi_run has returned: the stopper asks no more for it.
void run_returned() noexcept;
// Waits, with the lock given up, until the stopper's zqi_stop under way, if
// any, has returned: a run started again must not be stopped by it.
void wait_for_stopper() noexcept;

// Takes the request (leaving none). The interpreter lock must be held.
Request take_request() noexcept;

// Events delivered to the main thread's runs, each followed by the handlers
// due; the watcher reads it to tell whether an event came to run them.
extern std::atomic<unsigned long> main_events;

// An event reached a run on the main thread; the handlers due run next. Only the main thread writes
// the count: no read-modify-write.
inline void note_main_event() noexcept {
  main_events.store(main_events.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Hands the pending SystemExit, raised on a thread with no Python caller,
// to the main thread, and returns at once (clearing it). One exit at a
// time: while one waits to be taken, a later one is dropped. The main
// thread raises the exception itself at its next bytecode, or its blocking
// call ends and raises it; if it takes none within 2 s the watcher ends
// the process. The interpreter lock must be held.
void hand_exit_to_main();

// Takes the exit handed over and not yet taken: true with the exception in
// `exit`. The interpreter lock must be held.
bool take_exit(PendingError* exit);

// py_zqi_stop from outside any callable: asks the stopper for a stop, then
// waits, with the lock given up, until that stop has returned and no
// delivery begun before then is still running, logging every 5 s that it
// still waits. On the main thread a signal's handler that raises, or an exit
// handed over, ends the wait by raising. Once shutdown has begun the wait
// is bounded. 0 with the stop's status in `status`, or -1 with the error
// set. The interpreter lock must be held.
int stop_and_wait(int* status);

// What py_zqi_stop records whichever way it stops: a stop for the main
// thread's run, and that the feed thread is no longer started; then the
// status a run ends with when a user's handler stopped it. The interpreter
// lock must be held.
void note_stop();
void note_stop_status(int status);
// The status of the last py_zqi_stop.
int last_stop_status();
// Whether py_zqi_start started the feed thread and no py_zqi_stop stopped it
// since: a run restarted after a user's handler starts it again.
void note_feed_started(bool started);
bool feed_started();

// A failure report on the main thread: a Ctrl-C landing while the
// traceback is written is held back (the printer would drop it) and handed
// to the interpreter afterwards. Does nothing elsewhere, and nothing for a
// SystemExit, which the printer turns into the process's exit. The
// interpreter lock must be held.
class ReportGuard {
 public:
  explicit ReportGuard(bool exiting);
  ~ReportGuard();
  ReportGuard(const ReportGuard&) = delete;
  ReportGuard& operator=(const ReportGuard&) = delete;

 private:
  bool counted_ = false;
  bool installed_ = false;
};

// Puts the shutdown hook in front of sys.exitfunc and makes the helpers;
// later calls do nothing. The interpreter lock must be held. -1 with an
// error set on failure.
int prepare();

}  // namespace run_ending

}  // namespace csdk

#endif  // CSDK_RUN_ENDING_H
