// A thread that asks the library to stop py_zqi_run on behalf of those who
// may not call it themselves: a signal handler (Ctrl-C with no event coming,
// say in a closed market) and a thread handing the process's exit to the
// main thread. zqi_stop takes the library's locks and may wait for its feed,
// so it is called here, on a thread of its own, never holding the
// interpreter lock.
//
// One exists at a time, for the main thread's outermost py_zqi_run, from its
// start to its end. State: a semaphore and two flags, process-wide, so that
// request() is async-signal-safe.
#ifndef CSDK_RUN_STOPPER_H
#define CSDK_RUN_STOPPER_H

#include <pthread.h>
#include <sys/types.h>

namespace csdk {

class RunStopper {
 public:
  RunStopper() noexcept = default;
  ~RunStopper() { end(); }
  RunStopper(const RunStopper&) = delete;
  RunStopper& operator=(const RunStopper&) = delete;

  // Starts the thread. Without one (no thread could be made) a request only
  // reaches the library at the next event, through the bridge.
  void begin() noexcept;
  // Ends the thread and waits for it; a request not yet served is dropped.
  // In a forked child, where the thread does not exist, it only forgets it.
  void end() noexcept;

  // Asks the running stopper, if any, to call zqi_stop. Async-signal-safe.
  static void request() noexcept;

 private:
  pthread_t thread_{};
  pid_t owner_ = 0;  // the process that started the thread, 0 when none
};

}  // namespace csdk

#endif  // CSDK_RUN_STOPPER_H
