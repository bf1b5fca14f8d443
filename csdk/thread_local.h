// Thread-locals of the module, read on every event.
//
// `__thread` rather than C++ `thread_local`: a plain C thread-local needs no
// wrapper call to check for dynamic initialisation when used from another
// file. The production build reaches it through TLS descriptors (the gnu2
// dialect, set in the build), so the module claims no static TLS and a late
// dlopen beside other libraries never fails for want of it. The sanitizer
// build keeps the initial-exec model: its leak scan mis-reads the dynamic
// TLS of a late-loaded library on this glibc.
#ifndef CSDK_THREAD_LOCAL_H
#define CSDK_THREAD_LOCAL_H

#include <sys/syscall.h>
#include <unistd.h>

#if defined(CSDK_SANITIZE)
#define CSDK_THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))
#else
#define CSDK_THREAD_LOCAL __thread
#endif

namespace csdk {

class BlockingCall;

// What the module keeps for each thread, all read on every event: one
// thread-local, so that an event looks it up once.
struct ThreadState {
  long in_slot[2];               // deliveries under way on this thread's stack, by
                                 // the gate's slot each counts in (exit_gate.h)
  BlockingCall* innermost_call;  // the innermost blocking call, or null
  long main_calls;               // blocking calls of the main thread on this stack

  long delivery_depth() const noexcept { return in_slot[0] + in_slot[1]; }
};

namespace thread_state {
extern CSDK_THREAD_LOCAL ThreadState here;
}  // namespace thread_state

// This thread's state. The reference stays valid for the thread's life, so
// a caller keeps it: the empty asm hides where it came from, and the compiler
// then reuses it instead of looking the thread-local up again at each use.
inline ThreadState& this_thread() noexcept {
  ThreadState* state = &thread_state::here;
  asm("" : "+r"(state));
  return *state;
}

// Whether the calling thread is the process's main thread (its thread id is
// the process id), where the interpreter runs signal handlers and exits. In
// a forked child the forking thread is the main thread.
inline bool on_main_thread() noexcept {
  return syscall(SYS_gettid) == getpid();
}

}  // namespace csdk

#endif  // CSDK_THREAD_LOCAL_H
