#include "run_stopper.h"

#include <daveve_csdk.h>
#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace csdk {

namespace {

sem_t g_wake;
std::atomic<bool> g_running{false};  // a stopper waits on g_wake
std::atomic<bool> g_ending{false};   // its run is over: a wake means "leave"
bool g_made = false;                 // g_wake initialised (interpreter lock held)

void* stopper_main(void*) {
  // Signals go to the threads that handle them, never here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    while (sem_wait(&g_wake) < 0 && errno == EINTR) {
    }
    if (g_ending.load()) return nullptr;
    zqi_stop();
  }
}

}  // namespace

void RunStopper::begin() noexcept {
  if (!g_made) {
    if (sem_init(&g_wake, 0, 0) < 0) return;
    g_made = true;
  }
  while (sem_trywait(&g_wake) == 0) {
  }  // requests left over from an earlier run
  g_ending.store(false);
  if (pthread_create(&thread_, nullptr, stopper_main, nullptr) != 0) return;
  owner_ = getpid();
  g_running.store(true);
}

void RunStopper::end() noexcept {
  if (!owner_) return;
  g_running.store(false);
  if (owner_ == getpid()) {
    g_ending.store(true);
    sem_post(&g_wake);
    pthread_join(thread_, nullptr);
  }
  owner_ = 0;
}

void RunStopper::request() noexcept {
  if (g_running.load()) sem_post(&g_wake);
}

}  // namespace csdk
