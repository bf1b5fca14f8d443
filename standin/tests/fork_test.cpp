// fork() at any moment: the child inherits no held lock of the library,
// starts stopped (no feed thread exists in it) and can use the whole API,
// its own feed included; the parent goes on unchanged.
//
// Each child runs its checks and reports the first one that failed through
// its exit status; it never returns into the test framework. The parent
// waits for it with a bound and kills it on time-out, so a hang fails the
// test instead of stalling the run.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sim_fixture.h"
#include "status.h"

namespace simtest {
namespace {

constexpr int kPatienceMs = 10000;
constexpr long kChildEvents = 5;

// The callback of this suite keeps no lock: a child may be forked while a
// feed thread of the parent is inside it.
std::atomic<long> g_events{0};
std::atomic<long> g_stop_at{0};  // zqi_stop from the callback once reached; 0: never
using Hook = void (*)(long n);
std::atomic<Hook> g_hook{nullptr};

void Count(const char*, void*, int) {
  const long n = ++g_events;
  const long stop_at = g_stop_at.load();
  if (stop_at > 0 && n >= stop_at) zqi_stop();
  if (Hook hook = g_hook.load()) hook(n);
}

// Starts the feed at timer 0 and holds its thread inside the callback at the
// third event: sets `inside`, then waits for `release`, as when the feed
// thread waits for the host's lock, held by the thread that forks.
Signal* g_inside = nullptr;
Signal* g_release = nullptr;
void ParkFeedThread(Signal& inside, Signal& release) {
  g_inside = &inside;
  g_release = &release;
  g_hook = [](long n) {
    if (n != 3) return;
    g_inside->Set();
    g_release->Wait();
  };
  ASSERT_EQ(0, zqi_set_timer(0));
  ASSERT_EQ(0, zqi_start());
}

// The checks a child runs, in order; its exit status is the first that
// failed (0: all passed).
enum Step : int {
  kAllPassed = 0,
  kNothingRuns,
  kCallsCarriedOver,
  kSubscribe,
  kQuery,
  kQueueAndPoll,
  kStartOwnFeed,
  kOwnFeedDelivers,
  kStartAgain,
  kRun,
  kContinuedRun,  // used by the fork from inside a zqi_run callback
  kInheritedFeedEnds,
  kStopWaited,
  kChildKilled = 100,
};

const char* StepName(int step) {
  switch (step) {
    case kNothingRuns:
      return "a feed counts as running in the child";
    case kCallsCarriedOver:
      return "recorded calls were not carried over";
    case kSubscribe:
      return "zqi_subscribe failed";
    case kQuery:
      return "zqi_current_pb failed";
    case kQueueAndPoll:
      return "sim_queue + zqi_poll did not deliver";
    case kStartOwnFeed:
      return "zqi_start failed (already started?)";
    case kOwnFeedDelivers:
      return "the child's own feed did not deliver and end";
    case kStartAgain:
      return "zqi_start after zqi_stop failed";
    case kRun:
      return "zqi_run did not deliver and end";
    case kContinuedRun:
      return "the zqi_run loop did not go on in the child";
    case kInheritedFeedEnds:
      return "the feed loop inherited by the child did not end";
    case kStopWaited:
      return "zqi_stop in the child did not wait for the inherited callback";
    default:
      return "unknown step";
  }
}

// Every check with a bounded wait; no feed may be running on entry.
int ChildChecks() {
  if (sim_wait_idle(0) != 0) return kNothingRuns;
  if (sim_calls("zqi_subscribe") < 1) return kCallsCarriedOver;
  if (zqi_subscribe("SZSE.000001", "tick", false) != 0) return kSubscribe;
  void* res = nullptr;
  int len = 0;
  if (zqi_current_pb("SZSE.000001", "price", &res, &len) != 0 || res == nullptr || len <= 0) {
    return kQuery;
  }
  g_hook = nullptr;
  g_stop_at = 0;
  g_events = 0;
  if (sim_queue("fork", "x", 1) != 1 || zqi_poll() != 1 || g_events != 1) return kQueueAndPoll;
  g_stop_at = 1 + kChildEvents;
  if (zqi_start() != 0) return kStartOwnFeed;
  if (sim_wait_idle(kPatienceMs) != 0 || g_events != 1 + kChildEvents) return kOwnFeedDelivers;
  if (zqi_start() != 0 || zqi_stop() != 0 || sim_wait_idle(kPatienceMs) != 0) return kStartAgain;
  g_events = 0;
  g_stop_at = 3;
  if (zqi_run() != 0 || g_events != 3 || sim_wait_idle(0) != 0) return kRun;
  return kAllPassed;
}

// A forked child and the read end of a pipe whose write end only the child
// holds: it closes when the child ends, however it ends.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

// Forks with a pipe whose write end only the child keeps, so that Await
// can bound its wait. Returns in both: {0, -1} in the child; in the parent
// the child's pid and the read end, or {-1, -1} when the fork failed.
Child ForkWithPipe() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    return {0, -1};
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

// Forks; in the child, runs body and exits with its result.
template <typename Body>
Child ForkChild(Body body) {
  const Child child = ForkWithPipe();
  if (child.pid == 0) _exit(body());
  return child;
}

// The child's exit status, or kChildKilled when it had to be killed after
// kPatienceMs; an empty text when it passed.
std::string Await(const Child& child) {
  if (child.pid < 0) return "fork failed";
  pollfd p{child.fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, kPatienceMs);
  } while (ready < 0 && errno == EINTR);
  close(child.fd);
  if (ready == 0) kill(child.pid, SIGKILL);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ready == 0) return "hung (killed after " + std::to_string(kPatienceMs) + " ms)";
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return StepName(WEXITSTATUS(status));
  return "";
}

// AddressSanitizer's allocator (as shipped with this toolchain) does not
// take its own locks around fork(): a child forked while another thread
// allocates may wait for good on the first allocation. That is the
// sanitizer's, not the library's, so under it a fork never lands while a
// thread of the test may be allocating.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkSafeAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kForkSafeAllocator = false;
#else
constexpr bool kForkSafeAllocator = true;
#endif
#else
constexpr bool kForkSafeAllocator = true;
#endif

// DAVEVE_STRESS_FORKS (make stress) or a count that keeps `make test` quick.
int ForkCount() {
  const char* text = std::getenv("DAVEVE_STRESS_FORKS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 100;
}

// Set by the fork from inside a callback, in the parent and in the child.
std::atomic<bool> g_in_child{false};
std::atomic<pid_t> g_child_pid{-1};
std::atomic<int> g_child_fd{-1};
std::atomic<int> g_child_step{0};

class Fork : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_hook = nullptr;
    g_stop_at = 0;
    g_events = 0;
    ASSERT_EQ(0, zqi_set_event_callback_pb(&Count));
    ASSERT_EQ(0, zqi_subscribe("SHSE.600000,SZSE.000001", "tick", false));
  }
  void TearDown() override {
    g_stop_at = 0;
    g_hook = nullptr;
    SimTest::TearDown();
  }

  // Starts the feed, whose callback forks a child (recording it in
  // g_child_pid and g_child_fd, then setting `forked`); the child's checks
  // pass and the parent's feed goes on.
  void StartFeedAndAwaitChild(Signal& forked) {
    ASSERT_EQ(0, zqi_start());
    ASSERT_TRUE(forked.Wait());
    Child child;
    child.pid = g_child_pid;
    child.fd = g_child_fd;
    EXPECT_EQ("", Await(child));
    ExpectParentFeedGoesOn(10);
  }

  // The parent's feed still runs: it delivers n more events, stopped from
  // the callback, and then ends.
  void ExpectParentFeedGoesOn(long n) {
    EXPECT_EQ(devadedav::kAlreadyStarted, zqi_start());
    const long target = g_events + n;
    g_stop_at = target;
    EXPECT_EQ(0, sim_wait_idle(kPatienceMs));
    EXPECT_GE(g_events.load(), target);
  }
};

TEST_F(Fork, ChildOfAProcessWhoseFeedThreadDelivers) {
  // Timer 0: the feed thread is mostly delivering, in and out of the
  // library's lock. Timer 1: mostly waiting out its interval. Meanwhile
  // another thread keeps waiting in sim_wait_idle, so the library's
  // condition variables have waiters when the fork happens.
  if (!kForkSafeAllocator) GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
  const int forks = ForkCount();
  for (int timer : {0, 1}) {
    SCOPED_TRACE("timer " + std::to_string(timer));
    g_stop_at = 0;
    ASSERT_EQ(0, zqi_set_timer(timer));
    ASSERT_EQ(0, zqi_start());
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      while (!done) sim_wait_idle(5);
    });
    int failed = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < forks; ++i) {
      // Forks at a varying point of the feed's cycle.
      const long seen = g_events;
      for (int spin = 0; spin < i % 7 * 200 && g_events == seen; ++spin) {
      }
      const std::string outcome = Await(ForkChild([] { return ChildChecks(); }));
      if (!outcome.empty()) {
        ++failed;
        ADD_FAILURE() << "child " << i << ": " << outcome;
        if (failed >= 5) break;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    done = true;
    waiter.join();
    std::printf("timer %d: %d forks under a running feed, %d children failed, %.2f s\n", timer,
                forks, failed, seconds);
    ExpectParentFeedGoesOn(10);
    ASSERT_EQ(0, zqi_stop());
    ASSERT_EQ(0, sim_wait_idle(kPatienceMs));
  }
}

TEST_F(Fork, ChildOfAProcessWhoseFeedThreadWaitsInsideTheCallback) {
  // As when the feed thread waits for the host's lock, held by the thread
  // that forks: it holds no lock of the library, and the child must not
  // count it as running.
  Signal inside, release;
  ParkFeedThread(inside, release);
  ASSERT_TRUE(inside.Wait());
  const std::string outcome = Await(ForkChild([] { return ChildChecks(); }));
  release.Set();
  EXPECT_EQ("", outcome);
  ExpectParentFeedGoesOn(10);
}

TEST_F(Fork, ChildForkedInsideARunCallbackGoesOnRunning) {
  // The zqi_run loop of the forking thread is the child's too: it goes on
  // delivering until stopped, and counts as running until it returns.
  ASSERT_EQ(0, zqi_set_timer(0));
  g_in_child = false;
  g_child_step = 0;
  g_hook = [](long n) {
    if (n != 3) return;
    const Child forked = ForkWithPipe();
    if (forked.pid == 0) {
      g_in_child = true;
      if (sim_wait_idle(0) != -1) g_child_step = kContinuedRun;
      g_stop_at = n + kChildEvents;
      return;
    }
    g_child_pid = forked.pid;
    g_child_fd = forked.fd;
    g_stop_at = n + 1;
  };
  const int status = zqi_run();
  if (g_in_child) {
    if (g_child_step == 0 && (status != 0 || g_events != 3 + kChildEvents)) {
      g_child_step = kContinuedRun;
    }
    if (g_child_step == 0) g_child_step = ChildChecks();
    _exit(g_child_step);
  }
  EXPECT_EQ(0, status);
  EXPECT_EQ(4, g_events.load());
  EXPECT_EQ(0, sim_wait_idle(0));
  Child child;
  child.pid = g_child_pid;
  child.fd = g_child_fd;
  EXPECT_EQ("", Await(child));
}

TEST_F(Fork, ChildForkedInsideAFeedThreadCallbackStartsStopped) {
  // The child is a copy of the feed thread, inside the callback. That feed
  // is stopped in the child: it ends after this event, and the child then
  // uses the library from a thread of its own.
  ASSERT_EQ(0, zqi_set_timer(0));
  Signal forked;
  static Signal* forked_signal;
  forked_signal = &forked;
  g_hook = [](long n) {
    if (n != 3) return;
    const Child forked = ForkWithPipe();
    if (forked.pid == 0) {
      g_hook = nullptr;
      const bool counted = sim_wait_idle(0) == -1;  // until the loop returns
      std::thread([counted] {
        int step = kAllPassed;
        if (!counted || sim_wait_idle(kPatienceMs) != 0 || g_events != 3) {
          step = kInheritedFeedEnds;
        }
        if (step == kAllPassed) step = ChildChecks();
        _exit(step);
      }).detach();
      return;
    }
    g_child_pid = forked.pid;
    g_child_fd = forked.fd;
    forked_signal->Set();
  };
  StartFeedAndAwaitChild(forked);
}

TEST_F(Fork, ChildOfAProcessWhoseStopWaitsForTheFeed) {
  // The parent's stop waits for its feed thread, parked inside the
  // callback: the child has neither, and its own stops (the option is
  // carried over) wait for its own feed alone.
  ASSERT_EQ(0, sim_set_option("stop_waits", 1));
  Signal inside, release;
  ParkFeedThread(inside, release);
  ASSERT_TRUE(inside.Wait());
  const int stops = sim_calls("zqi_stop");
  std::thread stopper([] { zqi_stop(); });
  const bool waiting = AwaitCalls("zqi_stop", stops + 1);
  const std::string outcome = waiting ? Await(ForkChild([] { return ChildChecks(); })) : "";
  release.Set();
  stopper.join();
  EXPECT_TRUE(waiting) << "zqi_stop was not called";
  EXPECT_EQ("", outcome);
  EXPECT_EQ(0, sim_wait_idle(kPatienceMs));
  EXPECT_EQ(3, g_events.load()) << "the feed delivered after the stop";
}

std::atomic<bool> g_callback_left{false};

TEST_F(Fork, ChildForkedInsideAFeedThreadCallbackStopsAfterIt) {
  // With the option on, a stop in the child waits for the callback its
  // forking thread is inside, and then returns: it waits for no callback
  // of the parent's.
  ASSERT_EQ(0, sim_set_option("stop_waits", 1));
  ASSERT_EQ(0, zqi_set_timer(0));
  Signal forked;
  static Signal* forked_signal;
  forked_signal = &forked;
  g_callback_left = false;
  g_hook = [](long n) {
    if (n != 3) return;
    const Child forked = ForkWithPipe();
    if (forked.pid == 0) {
      g_hook = nullptr;
      const int stops = sim_calls("zqi_stop");
      std::thread([] {
        int step = kAllPassed;
        if (zqi_stop() != 0 || !g_callback_left) step = kStopWaited;
        if (step == kAllPassed && (sim_wait_idle(kPatienceMs) != 0 || g_events != 3)) {
          step = kInheritedFeedEnds;
        }
        if (step == kAllPassed) step = ChildChecks();
        _exit(step);
      }).detach();
      // The callback ends only once the stop waits for it.
      AwaitCalls("zqi_stop", stops + 1);
      g_callback_left = true;
      return;
    }
    g_child_pid = forked.pid;
    g_child_fd = forked.fd;
    forked_signal->Set();
  };
  StartFeedAndAwaitChild(forked);
}

}  // namespace
}  // namespace simtest
