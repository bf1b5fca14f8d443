#include "run_ending.h"

#include <daveve_csdk.h>
#include <errno.h>
#include <fcntl.h>
#include <frameobject.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "exit_gate.h"
#include "interpreter_lock.h"
#include "ref.h"
#include "status_checks.h"
#include "thread_local.h"

namespace csdk {

namespace {

// --- State. Atomics are read by signal handlers or the helpers; the rest
// is touched only with the interpreter lock held. ---------------------------

std::atomic<int> g_request{0};         // a Request
std::atomic<int> g_runs_under_way{0};  // main-thread zqi_run calls under way

// The stopper.
sem_t g_stopper_wake;
std::atomic<unsigned long> g_stops_asked{0};  // py_zqi_stop tickets handed out
std::atomic<unsigned long> g_stops_done{0};   // ...and served
std::atomic<int> g_stop_result{0};            // status of the last one served
std::atomic<bool> g_in_stop{false};           // the stopper is inside zqi_stop

// The watcher and its pipe, the interpreter's wake-up fd during a run.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_user_wakeup_fd{-1};          // where wake-up bytes go on to
std::atomic<long long> g_exit_handed_at_ms{0};  // when the waiting exit was handed
std::atomic<int> g_exit_status{0};              // the status a quick exit gives
std::atomic<bool> g_exit_left_to_hook{false};   // the main thread is on its way out

std::atomic<pid_t> g_helpers_pid{0};  // the process whose helpers run

// The exit handed over (lock held).
bool g_exit_waiting = false;
NeverDestroyed<PendingError> g_exit_holder;
PendingError& g_exit = g_exit_holder.value;

// SIGINT: the interpreter's action, saved while the recorder is installed.
struct sigaction g_python_sigint;
std::atomic<bool> g_first_interrupt_armed{false};  // a main call waits for it
std::atomic<int> g_reporting{0};                   // reports under way on main
std::atomic<bool> g_held_back{false};              // a Ctrl-C came meanwhile

// SIGURG cuts a sleep of the main thread short when an exit is handed over;
// its disposition is replaced only where nothing handles it.
constexpr int kWakeSignal = SIGURG;
struct sigaction g_wake_previous;
std::atomic<bool> g_wake_replaced{false};

// Stops, feed (lock held).
int g_last_stop_status = 0;
bool g_feed_started = false;

bool g_hook_installed = false;
bool g_fork_reset_registered = false;

// --- Constants. ------------------------------------------------------------

constexpr char kSignalByte = '\0';  // what the interpreter writes for a signal
constexpr char kWakeByte = 'w';     // what the module writes to wake the watcher
constexpr long long kHandlerWaitMs = 200;
constexpr long long kHandOffLimitMs = 2000;
constexpr long kStopRetryMs = 20;
constexpr long kWaitSliceMs = 10;
constexpr long kWarningEveryMs = 5000;

const char* const kQuickExitLine =
    "c_sdk: the main thread did not take SystemExit(%d) within 2 s; exiting without finally "
    "blocks, atexit handlers or buffered files\n";
const char* const kStopWaitingWarning =
    "py_zqi_stop: %d events still under way after %d s; waiting";
const char* const kThreadingModule = "threading";
const char* const kThreadingExit = "_exitfunc";
const char* const kSignalModule = "signal";

// --- Small helpers. --------------------------------------------------------

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void pause_ms(long ms) {
  const timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

// Async-signal-safe.
void raise_request(Request r) noexcept {
  int current = g_request.load();
  while (current < static_cast<int>(r) &&
         !g_request.compare_exchange_weak(current, static_cast<int>(r))) {
  }
}

// Async-signal-safe.
void wake_stopper() noexcept {
  if (g_helpers_pid.load()) sem_post(&g_stopper_wake);
}

// Async-signal-safe.
void wake_watcher() noexcept {
  if (g_pipe[1] >= 0) {
    ssize_t ignored = write(g_pipe[1], &kWakeByte, 1);
    (void)ignored;
  }
}

bool run_needs_stop() noexcept {
  return g_runs_under_way.load() > 0 && g_request.load() >= static_cast<int>(Request::kStop);
}

void block_all_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// --- The stopper. ----------------------------------------------------------

void* stopper_main(void*) {
  block_all_signals();
  for (;;) {
    if (run_needs_stop()) {
      // The run may not have begun when the library was asked: ask again.
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += kStopRetryMs * 1000000;
      if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
      }
      while (sem_timedwait(&g_stopper_wake, &until) < 0 && errno == EINTR) {
      }
    } else {
      while (sem_wait(&g_stopper_wake) < 0 && errno == EINTR) {
      }
    }
    const unsigned long asked = g_stops_asked.load();
    g_in_stop.store(true);  // before looking at the run: see run_returned()
    if (asked != g_stops_done.load() || run_needs_stop()) {
      const int status = zqi_stop();
      if (asked != g_stops_done.load()) {
        g_stop_result.store(status);
        g_stops_done.store(asked);
      }
    }
    g_in_stop.store(false);
  }
  return nullptr;
}

// --- The watcher. ----------------------------------------------------------

void flush_if_free(FILE* stream) {
  if (ftrylockfile(stream) != 0) return;  // held by a blocked thread
  fflush_unlocked(stream);
  funlockfile(stream);
}

[[noreturn]] void quick_exit(int status) {
  close_gate();
  flush_if_free(stdout);
  flush_if_free(stderr);
  char line[256];
  const int n = std::snprintf(line, sizeof line, kQuickExitLine, status);
  if (n > 0) {
    ssize_t ignored = write(2, line, static_cast<size_t>(n));
    (void)ignored;
  }
  _exit(status);
}

void* watcher_main(void*) {
  block_all_signals();
  bool handler_due = false;
  long long due_since = 0;
  unsigned long events_then = 0;
  for (;;) {
    long long timeout = -1;
    const long long now = now_ms();
    if (handler_due) timeout = due_since + kHandlerWaitMs - now;
    const long long handed = g_exit_handed_at_ms.load();
    if (handed) {
      const long long left = handed + kHandOffLimitMs - now;
      if (timeout < 0 || left < timeout) timeout = left;
    }
    pollfd fd = {g_pipe[0], POLLIN, 0};
    poll(&fd, 1, timeout < 0 ? -1 : static_cast<int>(timeout > 0 ? timeout : 0));
    char bytes[64];
    ssize_t n;
    while ((n = read(g_pipe[0], bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] != kSignalByte) continue;
        const int user_fd = g_user_wakeup_fd.load();
        if (user_fd >= 0) {
          ssize_t ignored = write(user_fd, &kSignalByte, 1);
          (void)ignored;
        }
        if (!handler_due) {
          handler_due = true;
          due_since = now_ms();
        }
        // Only an event counted after the latest signal's byte runs its
        // handler: one counted before may have checked too early.
        events_then = run_ending::main_events.load();
      }
    }
    if (handler_due) {
      if (run_ending::main_events.load() != events_then) {
        handler_due = false;  // an event came, and the handlers ran after it
      } else if (now_ms() - due_since >= kHandlerWaitMs) {
        handler_due = false;
        raise_request(Request::kSignal);
        wake_stopper();
      }
    }
    const long long exit_at = g_exit_handed_at_ms.load();
    if (exit_at && now_ms() - exit_at >= kHandOffLimitMs && gate_open() &&
        !g_exit_left_to_hook.load()) {
      quick_exit(g_exit_status.load());
    }
  }
  return nullptr;
}

// --- After fork. -----------------------------------------------------------

bool recorder_in_place();

// Only the forking thread goes on in the child: no helper, no request, no
// exit waiting (a pending call inherited from the parent finds none), no
// wake-up pipe shared with the parent. What the main thread's calls took is
// given back unless the forking thread is the one in them.
void reset_after_fork() {
  reset_gate_after_fork();
  g_request.store(0);
  g_stops_asked.store(0);
  g_stops_done.store(0);
  g_in_stop.store(false);
  g_helpers_pid.store(0);
  g_exit_waiting = false;
  g_exit_handed_at_ms.store(0);
  g_exit_left_to_hook.store(false);
  g_reporting.store(0);
  g_held_back.store(false);
  if (g_pipe[0] >= 0) {
    int fresh[2];
    if (pipe2(fresh, O_NONBLOCK | O_CLOEXEC) == 0) {
      // Same numbers: the interpreter may hold the write end as its fd.
      dup3(fresh[0], g_pipe[0], O_CLOEXEC);
      dup3(fresh[1], g_pipe[1], O_CLOEXEC);
      close(fresh[0]);
      close(fresh[1]);
    }
  }
  if (g_wake_replaced.exchange(false)) sigaction(kWakeSignal, &g_wake_previous, nullptr);
  if (this_thread().main_calls == 0) {
    g_runs_under_way.store(0);
    g_first_interrupt_armed.store(false);
    if (recorder_in_place()) sigaction(SIGINT, &g_python_sigint, nullptr);
    const int current = PySignal_SetWakeupFd(g_user_wakeup_fd.load());
    if (current != g_pipe[1]) PySignal_SetWakeupFd(current);  // not ours: it stays
  }
}

// Makes the pipe and the helpers of this process, once. Lock held.
void ensure_helpers() {
  const pid_t pid = getpid();
  if (g_helpers_pid.load() == pid) return;
  if (!g_fork_reset_registered) {
    pthread_atfork(nullptr, nullptr, reset_after_fork);
    g_fork_reset_registered = true;
  }
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) < 0) return;
  if (sem_init(&g_stopper_wake, 0, 0) < 0) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool made = pthread_create(&thread, &attr, stopper_main, nullptr) == 0 &&
                    pthread_create(&thread, &attr, watcher_main, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (made) g_helpers_pid.store(pid);
}

// --- SIGINT. ---------------------------------------------------------------

void pass_to_interpreter(int sig, siginfo_t* info, void* context) {
  if (g_python_sigint.sa_flags & SA_SIGINFO) {
    g_python_sigint.sa_sigaction(sig, info, context);
  } else if (g_python_sigint.sa_handler != SIG_DFL && g_python_sigint.sa_handler != SIG_IGN) {
    g_python_sigint.sa_handler(sig);
  }
}

// Async-signal-safe: atomics, sigaction, sem_post, the interpreter's handler.
void on_sigint(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (g_reporting.load() > 0) {
    g_held_back.store(true);
  } else if (g_first_interrupt_armed.exchange(false)) {
    // The second Ctrl-C is Python's own in every respect.
    sigaction(SIGINT, &g_python_sigint, nullptr);
    raise_request(Request::kInterrupt);
    wake_stopper();
  } else {
    pass_to_interpreter(sig, info, context);
  }
  errno = saved_errno;
}

bool recorder_in_place() {
  struct sigaction current;
  return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
         current.sa_sigaction == on_sigint;
}

// Puts the recorder in place of the interpreter's C handler, with the
// interpreter's mask and SA_RESTART. Nothing to do (false) when SIGINT is
// ignored or left to the default action.
bool install_recorder() {
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) < 0) return false;
  if (!(current.sa_flags & SA_SIGINFO) &&
      (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
    return false;
  }
  g_python_sigint = current;
  struct sigaction ours = current;
  ours.sa_sigaction = on_sigint;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  return sigaction(SIGINT, &ours, nullptr) == 0;
}

// Puts the interpreter's action back, unless code run meanwhile (a
// signal.signal in the callable) installed another, which then stays.
void remove_recorder() {
  if (recorder_in_place()) sigaction(SIGINT, &g_python_sigint, nullptr);
}

void hand_back_held() {
  if (g_held_back.exchange(false)) PyErr_SetInterrupt();
}

// signal.getsignal(SIGINT) is signal.default_int_handler. Leaves no error.
bool python_handler_is_default() {
  Ref module = Ref::steal(PyImport_ImportModuleNoBlock(kSignalModule));
  Ref handler = module
                    ? Ref::steal(PyObject_CallMethod(module.get(), const_cast<char*>("getsignal"),
                                                     const_cast<char*>("i"), SIGINT))
                    : Ref();
  Ref fallback =
      handler ? Ref::steal(PyObject_GetAttrString(module.get(), "default_int_handler")) : Ref();
  if (!fallback) {
    PyErr_Clear();
    return false;
  }
  return handler.get() == fallback.get();
}

// --- Exits. ----------------------------------------------------------------

// Whether the main thread runs the threading module's exit function, which
// joins the non-daemon threads before the interpreter runs the exit
// functions (where the hook takes the exit). Lock held.
bool in_thread_shutdown() {
  PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), kThreadingModule);
  if (!threading || !PyModule_Check(threading)) return false;
  PyObject* globals = PyModule_GetDict(threading);
  for (PyFrameObject* frame = PyEval_GetFrame(); frame; frame = frame->f_back) {
    if (frame->f_globals == globals &&
        std::strcmp(PyString_AS_STRING(frame->f_code->co_name), kThreadingExit) == 0) {
      return true;
    }
  }
  return false;
}

// Whether the main thread is on its way out already: the threading module
// marks its main thread stopped before joining the others. Lock held; no
// error is left set.
bool main_thread_exiting() {
  PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), kThreadingModule);
  if (!threading) return false;
  Ref shutdown = Ref::steal(PyObject_GetAttrString(threading, "_shutdown"));
  Ref main = shutdown ? Ref::steal(PyObject_GetAttrString(shutdown.get(), "__self__")) : Ref();
  Ref stopped = main ? Ref::steal(PyObject_GetAttrString(main.get(), "_Thread__stopped")) : Ref();
  const int truth = stopped ? PyObject_IsTrue(stopped.get()) : 0;
  if (truth < 0 || !stopped) PyErr_Clear();
  return truth > 0;
}

// The status the interpreter would give the exit, for the quick exit only:
// None 0, an int itself, anything else 1. Prints nothing. Lock held.
int quick_exit_status(PyObject* value) {
  Ref code = Ref::borrow(value);
  if (code && PyExceptionInstance_Check(code.get())) {
    code = Ref::steal(PyObject_GetAttrString(code.get(), "code"));
    if (!code) PyErr_Clear();
  }
  if (!code || code.get() == Py_None) return 0;
  if (!PyInt_Check(code.get()) && !PyLong_Check(code.get())) return 1;
  const int status = static_cast<int>(PyInt_AsLong(code.get()));  // -1 when too large
  if (PyErr_Occurred()) PyErr_Clear();
  return status;
}

void do_nothing(int) {}

// Cuts a sleep or select of the main thread short, where nothing else
// handles SIGURG. Lock held.
void wake_main_thread() {
  struct sigaction previous;
  if (g_wake_replaced.load() || sigaction(kWakeSignal, nullptr, &previous) < 0) return;
  if ((previous.sa_flags & SA_SIGINFO) ||
      (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)) {
    return;  // someone handles it: leave it alone
  }
  struct sigaction wake = {};
  wake.sa_handler = do_nothing;
  wake.sa_flags = SA_RESTART;  // reads and writes go on; sleeps and selects end
  sigemptyset(&wake.sa_mask);
  g_wake_previous = previous;
  if (sigaction(kWakeSignal, &wake, nullptr) < 0) return;
  g_wake_replaced.store(true);
  syscall(SYS_tgkill, getpid(), getpid(), kWakeSignal);
}

void give_wake_signal_back() {
  if (!g_wake_replaced.exchange(false)) return;
  struct sigaction current;
  if (sigaction(kWakeSignal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
      current.sa_handler == do_nothing) {
    sigaction(kWakeSignal, &g_wake_previous, nullptr);
  }
}

// The main thread's pending call, at its next bytecode. Inside a blocking
// call of ours the call takes the exit when it ends (the event under way
// completes); in the threading module's shutdown, where an exception is
// reported and dropped, the shutdown hook takes it next.
int take_exit_on_main(void*) {
  if (!g_exit_waiting) return 0;  // taken already, or inherited by a fork
  if (this_thread().main_calls > 0) return 0;
  if (in_thread_shutdown()) {
    g_exit_left_to_hook.store(true);
    return 0;
  }
  PendingError exit;
  if (!run_ending::take_exit(&exit)) return 0;
  exit.restore();
  return -1;
}

PyObject* threads_joined(PyObject*, PyObject*) {
  Py_RETURN_NONE;
}

// Stands in for the threading module's shutdown function once it has run.
PyMethodDef threads_joined_def = {"threads_joined", threads_joined, METH_NOARGS, nullptr};

// Raises the exit from the shutdown hook, for an exit that the main thread
// did not take before it began to exit: the interpreter exits again for it,
// as for a SystemExit raised by an exit handler. Exiting again runs the
// threading module's shutdown a second time, which finds its main thread
// gone and prints a KeyError; the threads were joined by the first run, so
// the second is made to do nothing. NULL with the exception set.
PyObject* exit_from_shutdown(PendingError& exit) {
  PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), kThreadingModule);
  if (threading) {
    Ref joined = Ref::steal(PyCFunction_NewEx(&threads_joined_def, nullptr, nullptr));
    if (!joined || PyObject_SetAttrString(threading, "_shutdown", joined.get()) < 0) PyErr_Clear();
  }
  exit.restore();
  return nullptr;
}

// Called by the interpreter as sys.exitfunc (directly, or through the atexit
// module, which keeps an earlier sys.exitfunc among its handlers). `previous`
// is the exit function it replaced, or NULL. Closes the gate, waits a
// bounded time for the deliveries under way, runs the exit functions, then
// raises an exit that was handed over and not taken (a handler's own later
// exception wins, as among handlers).
PyObject* exit_hook(PyObject* previous, PyObject*) {
  close_gate();
  PendingError exit;
  bool asked = run_ending::take_exit(&exit);
  {
    ReleasedLock unlocked;
    wait_for_deliveries(kDeliveryWaitMs);
  }
  if (!asked) asked = run_ending::take_exit(&exit);
  Ref result = previous ? Ref::steal(PyObject_CallObject(previous, nullptr)) : Ref::borrow(Py_None);
  if (!result || !asked) return result.release();
  return exit_from_shutdown(exit);
}

PyMethodDef exit_hook_def = {"close_event_gate", exit_hook, METH_NOARGS, nullptr};

// --- Stops. ----------------------------------------------------------------

// Logs that the stop still waits. Lock held. 0, or -1 with the error set.
int warn_still_waiting(long events, long waited_ms) {
  char text[128];
  std::snprintf(text, sizeof text, kStopWaitingWarning, static_cast<int>(events),
                static_cast<int>(waited_ms / 1000));
  return log_warning(text);
}

}  // namespace

// --- MainCall. -------------------------------------------------------------

void MainCall::begin(bool run) {
  active_ = true;
  ensure_helpers();
  // A stop asked before this call does not end it; an interrupt or an exit
  // meant for an enclosing call does.
  int current = g_request.load();
  while (current <= static_cast<int>(Request::kSignal) && current != 0 &&
         !g_request.compare_exchange_weak(current, 0)) {
  }
  if (++this_thread().main_calls == 1 && !recorder_in_place() && python_handler_is_default() &&
      install_recorder()) {
    took_sigint_ = true;
    g_first_interrupt_armed.store(true);
  }
  if (run && g_pipe[1] >= 0) {
    const int previous = PySignal_SetWakeupFd(g_pipe[1]);
    if (previous != g_pipe[1]) {
      user_wakeup_fd_ = previous;
      g_user_wakeup_fd.store(previous);
      took_wakeup_ = true;
    }
  }
}

void MainCall::end() {
  if (!active_) return;
  active_ = false;
  if (took_wakeup_) {
    took_wakeup_ = false;
    const int current = PySignal_SetWakeupFd(user_wakeup_fd_);
    if (current != g_pipe[1]) PySignal_SetWakeupFd(current);  // installed meanwhile: stays
    g_user_wakeup_fd.store(-1);
  }
  if (took_sigint_) {
    took_sigint_ = false;
    g_first_interrupt_armed.store(false);
    remove_recorder();
    hand_back_held();
  }
  --this_thread().main_calls;
}

namespace run_ending {

std::atomic<unsigned long> main_events{0};

void run_begins() noexcept {
  g_runs_under_way.fetch_add(1);
  if (g_request.load() >= static_cast<int>(Request::kStop)) wake_stopper();
}

void run_returned() noexcept {
  g_runs_under_way.fetch_sub(1);
}

void wait_for_stopper() noexcept {
  while (g_in_stop.load()) pause_ms(1);
}

Request take_request() noexcept {
  return static_cast<Request>(g_request.exchange(0));
}

void hand_exit_to_main() {
  PendingError exit = PendingError::fetch();
  if (g_exit_waiting) return;  // one at a time: this one ends its delivery quietly
  exit.normalize();
  g_exit_status.store(quick_exit_status(exit.value()));
  g_exit = std::move(exit);
  g_exit_waiting = true;
  raise_request(Request::kExit);
  wake_stopper();            // the main thread may wait in py_zqi_run
  if (!gate_open()) return;  // shutdown under way: the hook takes it
  if (main_thread_exiting()) g_exit_left_to_hook.store(true);
  for (int tries = 0; Py_AddPendingCall(take_exit_on_main, nullptr) < 0 && tries < 100; ++tries) {
    ReleasedLock unlocked;
    pause_ms(1);
  }
  wake_main_thread();
  g_exit_handed_at_ms.store(now_ms());
  wake_watcher();
}

bool take_exit(PendingError* exit) {
  if (!g_exit_waiting) return false;
  g_exit_waiting = false;
  *exit = std::move(g_exit);
  g_exit_handed_at_ms.store(0);
  g_exit_left_to_hook.store(false);
  int expected = static_cast<int>(Request::kExit);
  g_request.compare_exchange_strong(expected, 0);
  give_wake_signal_back();
  return true;
}

void note_stop() {
  g_feed_started = false;
  raise_request(Request::kStop);
}

void note_stop_status(int status) {
  g_last_stop_status = status;
}

int last_stop_status() {
  return g_last_stop_status;
}

void note_feed_started(bool started) {
  g_feed_started = started;
}

bool feed_started() {
  return g_feed_started;
}

int stop_and_wait(int* status) {
  ensure_helpers();
  note_stop();
  const bool on_main = on_main_thread();
  const bool bounded = !gate_open();
  unsigned long ticket = 0;
  if (g_helpers_pid.load()) {
    ticket = g_stops_asked.fetch_add(1) + 1;
    wake_stopper();
  } else {
    // No helper could be made: the stop is made here.
    ReleasedLock unlocked;
    g_stop_result.store(zqi_stop());
  }
  Drain drain;
  const long long began = now_ms();
  long long next_warning = began + kWarningEveryMs;
  for (;;) {
    long left;
    bool done;
    {
      ReleasedLock unlocked;
      // Only the main thread has signals and exits to look at; elsewhere the
      // lock is taken again for the next warning or the end of the bound.
      long long until = on_main ? now_ms() + kWaitSliceMs : next_warning;
      if (bounded && began + kDeliveryWaitMs < until) until = began + kDeliveryWaitMs;
      for (;;) {
        const bool stopped = g_stops_done.load() >= ticket;
        left = stopped ? drain.left() : deliveries_elsewhere();
        done = stopped && left == 0;
        if (done || now_ms() >= until) break;
        pause_ms(1);
      }
    }
    if (done) break;
    const long long now = now_ms();
    if (bounded && now - began >= kDeliveryWaitMs) break;
    if (now >= next_warning) {
      if (warn_still_waiting(left, now - began) < 0) return -1;
      next_warning += kWarningEveryMs;
    }
    if (on_main) {
      if (PyErr_CheckSignals() < 0) return -1;
      PendingError exit;
      if (take_exit(&exit)) {
        exit.restore();
        return -1;
      }
    }
  }
  *status = g_stop_result.load();
  note_stop_status(*status);
  return 0;
}

ReportGuard::ReportGuard(bool exiting) {
  if (exiting || !on_main_thread()) return;
  if (!recorder_in_place()) {
    if (!install_recorder()) return;
    installed_ = true;
  }
  g_reporting.fetch_add(1);
  counted_ = true;
}

ReportGuard::~ReportGuard() {
  if (!counted_) return;
  if (installed_) remove_recorder();
  if (g_reporting.fetch_sub(1) == 1) hand_back_held();
}

int prepare() {
  ensure_helpers();
  if (g_hook_installed) return 0;
  PyObject* previous = PySys_GetObject(const_cast<char*>("exitfunc"));  // borrowed, may be NULL
  Ref hook = Ref::steal(PyCFunction_NewEx(&exit_hook_def, previous, nullptr));
  if (!hook || PySys_SetObject(const_cast<char*>("exitfunc"), hook.get()) < 0) return -1;
  g_hook_installed = true;
  return 0;
}

}  // namespace run_ending

}  // namespace csdk
