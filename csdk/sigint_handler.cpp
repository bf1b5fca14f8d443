#include "sigint_handler.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "process_exit.h"
#include "ref.h"
#include "run_stopper.h"
#include "thread_local.h"

namespace csdk {

namespace sigint_state {
std::atomic<bool> taken{false};
}  // namespace sigint_state

namespace {

// The interpreter's action, saved while ours is installed (written before
// ours goes in, so the handler always finds it whole).
struct sigaction g_interpreter_action;
bool g_installed = false;  // main thread, interpreter lock held
// Whether this thread installed ours: a child forked on another thread
// must give SIGINT back to the interpreter.
CSDK_THREAD_LOCAL bool t_installed_here = false;

std::atomic<bool> g_armed{false};         // the first Ctrl-C belongs to a blocking call
std::atomic<bool> g_wake_stopper{false};  // ...which is a run (sigint_state::taken: it came)
std::atomic<int> g_reporting{0};          // reports being written on the main thread
std::atomic<bool> g_held_back{false};     // a Ctrl-C came during a report
bool g_fork_handler = false;              // registered (interpreter lock held)

const char* const kSignalModule = "signal";

void pass_to_interpreter(int sig, siginfo_t* info, void* context) {
  if (g_interpreter_action.sa_flags & SA_SIGINFO) {
    g_interpreter_action.sa_sigaction(sig, info, context);
  } else {
    g_interpreter_action.sa_handler(sig);
  }
}

// Async-signal-safe: atomics, sem_post, and the interpreter's own handler.
void on_sigint(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (g_armed.load() && !sigint_state::taken.exchange(true)) {
    if (g_wake_stopper.load()) RunStopper::request();
  } else if (g_reporting.load() > 0) {
    g_held_back.store(true);
  } else {
    pass_to_interpreter(sig, info, context);
  }
  errno = saved_errno;
}

void give_back_after_fork() {
  if (!g_installed || t_installed_here) return;
  sigaction(SIGINT, &g_interpreter_action, nullptr);
  g_installed = false;
  g_armed.store(false);
  g_reporting.store(0);
}

// Has a child forked while ours is installed give SIGINT back to the
// interpreter, unless the forking thread installed it (its call goes on in
// the child and gives it back itself). Registers once.
void give_sigint_back_in_forked_children() {
  if (g_fork_handler) return;
  pthread_atfork(nullptr, nullptr, give_back_after_fork);
  g_fork_handler = true;
}

// Puts ours in place of the interpreter's C handler, keeping its flags and
// mask. Nothing to do (false) when SIGINT is ignored or left to the default
// action: no interpreter flag there to lose.
bool install() {
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) < 0) return false;
  if (!(current.sa_flags & SA_SIGINFO) &&
      (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
    return false;
  }
  g_interpreter_action = current;
  struct sigaction ours = current;
  ours.sa_sigaction = on_sigint;
  ours.sa_flags = current.sa_flags | SA_SIGINFO;
  if (sigaction(SIGINT, &ours, nullptr) < 0) return false;
  give_sigint_back_in_forked_children();
  g_installed = true;
  t_installed_here = true;
  return true;
}

// Puts the interpreter's action back, unless code run meanwhile (a signal.signal
// in the callable) installed another, which then stays.
void uninstall() {
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
      current.sa_sigaction == on_sigint) {
    sigaction(SIGINT, &g_interpreter_action, nullptr);
  }
  g_installed = false;
  t_installed_here = false;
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

}  // namespace

void InterruptCapture::begin(bool wake_stopper) {
  if (active_ || g_installed || !python_handler_is_default() || !install()) return;
  sigint_state::taken.store(false);
  g_wake_stopper.store(wake_stopper);
  g_armed.store(true);
  active_ = true;
}

bool InterruptCapture::end() {
  if (!active_) return false;
  active_ = false;
  g_armed.store(false);
  uninstall();
  const bool took = sigint_state::taken.exchange(false);
  hand_back_held();
  return took;
}

ReportGuard::ReportGuard() {
  if (!on_main_thread()) return;
  if (!g_installed) {
    if (!install()) return;
    installed_ = true;
  }
  g_reporting.fetch_add(1);
  counted_ = true;
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  masked_ = pthread_sigmask(SIG_BLOCK, &interrupt, &previous_mask_) == 0;
}

ReportGuard::~ReportGuard() {
  if (!counted_) return;
  // A SIGINT pending on this thread arrives as the mask goes, still held back.
  if (masked_) pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  if (installed_) uninstall();
  if (g_reporting.fetch_sub(1) == 1) hand_back_held();
}

}  // namespace csdk
