#include "process_exit.h"

#include <frameobject.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "blocking_call.h"
#include "exit_gate.h"
#include "pending_error.h"
#include "ref.h"
#include "released_lock.h"
#include "run_stopper.h"

namespace csdk {

namespace {

// The one exit of the process. kClaiming covers the moment between winning
// the claim and publishing the status.
enum ExitState : int { kNone, kClaiming, kClaimed, kTaken };
std::atomic<int> g_exit{kNone};
std::atomic<int> g_exit_status{0};

// How long the main thread has to take a handed exit before the handing
// thread ends the process itself, and how often it looks meanwhile.
constexpr long kHandOffLimitMs = 2000;
constexpr long kHandOffSliceMs = 100;

// Wakes the main thread out of a sleep or a select so that it runs the
// handed exit at once: SIGURG, whose default is to be ignored, with a
// handler that does nothing. Used only where nothing else handles SIGURG.
constexpr int kWakeSignal = SIGURG;

const char* const kThreadingModule = "threading";
const char* const kThreadingExit = "_exitfunc";

bool claim_exit(int status) {
  int expected = kNone;
  if (!g_exit.compare_exchange_strong(expected, kClaiming)) return false;
  g_exit_status.store(status);
  g_exit.store(kClaimed);
  return true;
}

bool exit_taken() {
  return g_exit.load() == kTaken;
}

void pause_ms(long ms) {
  const timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

// Whether the main thread runs the threading module's exit function, which
// joins the non-daemon threads before the interpreter runs the exit
// functions. The interpreter lock must be held.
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

// Runs on the main thread at its next bytecode. Inside a blocking call of
// ours the call holds the exit and raises it when it ends, so the event
// under way completes; elsewhere it is raised where the main thread stands.
int take_exit_on_main(void*) {
  // The main thread may already be on its way out, in the threading
  // module's shutdown, where an exception is reported and dropped: the exit
  // stays claimed for the shutdown hook, which runs next.
  if (in_thread_shutdown()) return 0;
  int status;
  if (!take_claimed_exit(&status)) return 0;
  raise_system_exit(status);
  BlockingCall* call = BlockingCall::current();
  if (!call || !PyErr_ExceptionMatches(PyExc_SystemExit)) return -1;
  call->hold();
  return 0;
}

void do_nothing(int) {}

// Cuts a sleep or select of the main thread short. Returns whether the wake
// signal's disposition was replaced (then `previous` holds it).
bool wake_main_thread(struct sigaction* previous) {
  if (sigaction(kWakeSignal, nullptr, previous) < 0) return false;
  if ((previous->sa_flags & SA_SIGINFO) ||
      (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN)) {
    return false;  // someone handles it: leave it alone
  }
  struct sigaction wake = {};
  wake.sa_handler = do_nothing;
  wake.sa_flags = SA_RESTART;  // reads and writes go on; sleeps and selects end
  sigemptyset(&wake.sa_mask);
  if (sigaction(kWakeSignal, &wake, nullptr) < 0) return false;
  syscall(SYS_tgkill, getpid(), getpid(), kWakeSignal);
  return true;
}

// Whether the main thread is on its way out already, joining non-daemon
// threads before it runs the exit functions (which then take the exit):
// the threading module's main thread object is marked stopped first. The
// interpreter lock must be held; no error is left set.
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

// Waits up to `ms` for the main thread to take the exit; touches nothing of
// the interpreter. Once the interpreter is finalising (the shutdown hook was
// replaced, so nothing takes the exit) this thread must never take the lock
// again: it waits for the process to end.
bool wait_taken(long ms) {
  for (long waited = 0; waited < ms; ++waited) {
    if (exit_taken()) return true;
    while (!Py_IsInitialized()) pause_ms(1000);
    pause_ms(1);
  }
  return exit_taken();
}

PyObject* threads_joined(PyObject*, PyObject*) {
  Py_RETURN_NONE;
}

// Stands in for the threading module's shutdown function once it has run.
PyMethodDef threads_joined_def = {"threads_joined", threads_joined, METH_NOARGS, nullptr};

void flush_if_free(FILE* stream) {
  if (ftrylockfile(stream) != 0) return;  // held by a blocked thread
  fflush_unlocked(stream);
  funlockfile(stream);
}

}  // namespace

bool on_main_thread() {
  return syscall(SYS_gettid) == getpid();
}

int system_exit_status() {
  PendingError exit = PendingError::fetch();
  exit.normalize();
  if (Py_FlushLine()) PyErr_Clear();
  Ref code = Ref::borrow(exit.value());
  if (code && PyExceptionInstance_Check(code.get())) {
    Ref attr = Ref::steal(PyObject_GetAttrString(code.get(), "code"));
    if (attr) {
      code = attr;
    } else {
      PyErr_Clear();
    }
  }
  if (!code || code.get() == Py_None) return 0;
  if (PyInt_Check(code.get()) || PyLong_Check(code.get())) {
    // As the interpreter: a long too large for a C long reads as -1.
    const int status = static_cast<int>(PyInt_AsLong(code.get()));
    if (PyErr_Occurred()) PyErr_Clear();
    return status;
  }
  PyObject* err = PySys_GetObject(const_cast<char*>("stderr"));
  if (err && err != Py_None) {
    if (PyFile_WriteObject(code.get(), err, Py_PRINT_RAW) < 0) PyErr_Clear();
  } else {
    PyObject_Print(code.get(), stderr, Py_PRINT_RAW);
    std::fflush(stderr);
  }
  PySys_WriteStderr("\n");
  return 1;
}

int raise_system_exit(int status) {
  Ref code = Ref::steal(PyInt_FromLong(status));
  if (code) PyErr_SetObject(PyExc_SystemExit, code.get());
  return -1;
}

bool take_claimed_exit(int* status) {
  int expected = kClaimed;
  if (!g_exit.compare_exchange_strong(expected, kTaken)) return false;
  *status = g_exit_status.load();
  return true;
}

void hand_exit_to_main() {
  const int status = system_exit_status();
  if (!claim_exit(status)) return;
  if (!gate_open()) return;
  for (int tries = 0; Py_AddPendingCall(take_exit_on_main, nullptr) < 0 && tries < 100; ++tries) {
    ReleasedLock unlocked;
    pause_ms(1);
  }
  RunStopper::request();  // the main thread may wait in py_zqi_run
  HandingOff over;        // a py_zqi_stop on the main thread need not wait for this
  struct sigaction wake_previous;
  const bool woke = wake_main_thread(&wake_previous);
  for (long waited = 0;; waited += kHandOffSliceMs) {
    bool taken;
    {
      ReleasedLock unlocked;
      taken = wait_taken(kHandOffSliceMs);
    }
    if (taken) break;
    if (waited + kHandOffSliceMs < kHandOffLimitMs || main_thread_exiting()) continue;
    exit_now(status);
  }
  if (woke) sigaction(kWakeSignal, &wake_previous, nullptr);
}

PyObject* exit_from_shutdown(int status) {
  // Exiting again runs the threading module's shutdown a second time, which
  // finds its main thread gone and prints a KeyError; the threads were
  // joined by the first run, so the second is made to do nothing.
  PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), kThreadingModule);
  if (threading) {
    Ref joined = Ref::steal(PyCFunction_NewEx(&threads_joined_def, nullptr, nullptr));
    if (!joined || PyObject_SetAttrString(threading, "_shutdown", joined.get()) < 0) PyErr_Clear();
  }
  raise_system_exit(status);
  return nullptr;
}

void exit_now(int status) {
  close_gate();
  flush_if_free(stdout);
  flush_if_free(stderr);
  _exit(status);
}

}  // namespace csdk
