#include "exit_gate.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "ref.h"

namespace csdk {

namespace gate_state {
std::atomic<bool> open{true};
std::atomic<long> in_flight{0};
CSDK_FAST_THREAD_LOCAL long depth = 0;
}  // namespace gate_state

namespace {

std::atomic<bool> g_hook_installed{false};

// How long shutdown waits for deliveries on other threads. A callable that
// blocks for good (waiting on a queue nobody fills) must not hang the exit;
// past this the interpreter goes on as it would without the gate.
constexpr long kDrainLimitMs = 5000;

const char* const kExitFuncError = "Error in sys.exitfunc:\n";

// In a forked child only the forking thread exists: the deliveries in flight
// are its own.
void reset_after_fork() {
  gate_state::in_flight.store(gate_state::depth);
}

PyObject* exit_hook(PyObject* previous, PyObject*) {
  close_gate();
  if (!previous) Py_RETURN_NONE;
  return PyObject_CallObject(previous, nullptr);
}

// Called by the interpreter as sys.exitfunc (directly, or through the atexit
// module, which keeps an earlier sys.exitfunc among its handlers). `self` is
// the exit function it replaced, or NULL.
PyMethodDef exit_hook_def = {"close_event_gate", exit_hook, METH_NOARGS, nullptr};

void pause_one_ms() {
  const timespec pause = {0, 1000000};
  nanosleep(&pause, nullptr);
}

// Runs the exit functions as the interpreter's finalisation does, except
// that a SystemExit they raise only ends them.
void run_exit_functions() {
  PyObject* exitfunc = PySys_GetObject(const_cast<char*>("exitfunc"));
  if (!exitfunc) return;
  Ref fn = Ref::borrow(exitfunc);
  PySys_SetObject(const_cast<char*>("exitfunc"), nullptr);
  Ref result = Ref::steal(PyObject_CallObject(fn.get(), nullptr));
  if (result) return;
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Clear();
    return;
  }
  PySys_WriteStderr("%s", kExitFuncError);
  PyErr_PrintEx(0);
}

void flush_stream(const char* name) {
  PyObject* stream = PySys_GetObject(const_cast<char*>(name));
  if (!stream || stream == Py_None) return;
  Ref result = Ref::steal(PyObject_CallMethod(stream, const_cast<char*>("flush"), nullptr));
  if (!result) PyErr_Clear();
}

}  // namespace

int install_exit_hook() {
  if (g_hook_installed.load()) return 0;
  PyObject* previous = PySys_GetObject(const_cast<char*>("exitfunc"));  // borrowed, may be NULL
  Ref hook = Ref::steal(PyCFunction_NewEx(&exit_hook_def, previous, nullptr));
  if (!hook || PySys_SetObject(const_cast<char*>("exitfunc"), hook.get()) < 0) return -1;
  pthread_atfork(nullptr, nullptr, reset_after_fork);
  g_hook_installed.store(true);
  return 0;
}

void close_gate() {
  gate_state::open.store(false);
  for (long waited = 0; gate_state::in_flight.load() > gate_state::depth && waited < kDrainLimitMs;
       ++waited) {
    PyThreadState* saved = PyEval_SaveThread();
    pause_one_ms();
    PyEval_RestoreThread(saved);
  }
}

void exit_process(int status) {
  // No wait for other deliveries: nothing is torn down before the exit, so
  // they may finish or not; none may start.
  gate_state::open.store(false);
  run_exit_functions();
  if (Py_FlushLine()) PyErr_Clear();
  flush_stream("stdout");
  flush_stream("stderr");
  std::fflush(nullptr);
  _exit(status);
}

bool on_main_thread() {
  return syscall(SYS_gettid) == getpid();
}

}  // namespace csdk
