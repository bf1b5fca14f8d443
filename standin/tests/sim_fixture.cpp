/*
 * Records every event the library delivers in one process-wide Recorder and gives tests ways to
 * wait on those events and drive the feed. Callback copies each event under the recorder's mutex
 * and wakes WaitFor waiters. It then runs the hook outside the lock, passing the event's index;
 * RunFor uses that hook to stop zqi_run once the n-th new event has arrived. SetUp resets the
 * simulator, waits for it to go idle, clears the recorder and registers Callback, and TearDown
 * stops the feed and drops the hook. AwaitCalls polls sim_calls, since no condition signals a
 * change in the count.
 */
#include "sim_fixture.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace simtest {

Recorder& Recorder::Get() {
  // The recorder is never deleted, so no static destructor can run while a callback still uses it.
  static Recorder* const recorder = new Recorder;  // feed threads may outlive main
  return *recorder;
}

void Recorder::Callback(const char* msg_type, void* data, int len) {
  // The two null flags keep a NULL pointer apart from an empty value, because a NULL msg_type is
  // stored as "".
  Delivered d{
      msg_type == nullptr,       msg_type ? msg_type : "", data == nullptr, std::string(), len,
      std::this_thread::get_id()};
  // A zero or negative len leaves data empty while len keeps the given value, such as -8.
  if (data != nullptr && len > 0) d.data.assign(static_cast<const char*>(data), len);
  Recorder& r = Get();
  Hook hook;
  std::size_t index;
  {
    std::lock_guard<std::mutex> lock(r.mu_);
    index = r.events_.size();
    r.events_.push_back(d);
    // The hook is copied while the lock is held and run after it is released. A hook that calls
    // Count, SetHook or zqi_stop therefore cannot deadlock on mu_.
    hook = r.hook_;
  }
  r.cv_.notify_all();
  if (hook) hook(d, index);
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
  // Clearing also drops the hook, so no earlier test's hook sees this test's events.
  hook_ = nullptr;
}

void Recorder::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

std::vector<Delivered> Recorder::Events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::size_t Recorder::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

bool Recorder::WaitFor(std::size_t n, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers spurious wakeups, and the result is true whenever the count was reached,
  // even right at the timeout.
  return cv_.wait_for(lock, patience, [&] { return events_.size() >= n; });
}

void Signal::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Signal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return set_; });
}

bool Signal::IsSet() {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

void SimTest::SetUp() {
  sim_reset();
  ASSERT_EQ(0, sim_wait_idle(5000)) << "a feed of an earlier test is still running";
  recorder().Clear();
  // The registration is itself a library call, which is why the simulator is reset a second time
  // after it.
  ASSERT_EQ(0, zqi_set_event_callback_pb(&Recorder::Callback));
  sim_reset();  // the registration above is not part of the test's calls
}

void SimTest::TearDown() {
  // The feed is stopped before the reset, so the idle wait only has to outlast a run that is
  // already ending.
  zqi_stop();
  sim_reset();
  EXPECT_EQ(0, sim_wait_idle(5000)) << "a feed outlived the test";
  recorder().SetHook(nullptr);
}

std::future<int> RunElsewhere() {
  std::packaged_task<int()> task([] { return zqi_run(); });
  std::future<int> status = task.get_future();
  std::thread(std::move(task)).detach();
  return status;
}

bool AwaitCalls(const char* func, int n) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (sim_calls(func) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<Delivered> RunFor(std::size_t n) {
  Recorder& r = Recorder::Get();
  const std::size_t before = r.Count();
  // With 3 events already recorded and n = 7, last is 9, so the feed stops on the seventh new
  // event.
  r.SetHook([last = before + n - 1](const Delivered&, std::size_t index) {
    if (index == last) zqi_stop();
  });
  EXPECT_EQ(0, zqi_run());
  r.SetHook(nullptr);
  std::vector<Delivered> all = r.Events();
  // Only events from index `before` onward are returned.
  return std::vector<Delivered>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

std::string ClockAt(int seconds) {
  char text[40];
  // Minutes start at 30: ClockAt(75) gives 09:31:15.
  std::snprintf(text, sizeof text, "2026-01-05T09:%02d:%02d+08:00", 30 + seconds / 60,
                seconds % 60);
  return text;
}

::testing::AssertionResult HasText(int status) {
  const char* text = zqi_strerror(status);
  if (text == nullptr) return ::testing::AssertionFailure() << "no text for status " << status;
  // An empty string fails just as NULL does, matching the rule that status text is never empty.
  if (*text == '\0') return ::testing::AssertionFailure() << "empty text for status " << status;
  return ::testing::AssertionSuccess() << text;
}

}  // namespace simtest
