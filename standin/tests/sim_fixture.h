// Shared by the suites: one recording event callback and a fixture that
// leaves the library as it found it.
#ifndef DEVADEDAV_TESTS_SIM_FIXTURE_H
#define DEVADEDAV_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daveve_csdk.h"
#include "devadedav_sim.h"

namespace simtest {

using namespace std::chrono_literals;

// Long enough never to trip on a loaded machine; only reached when a test fails.
constexpr auto kPatience = 10s;

struct Delivered {
  bool type_null;
  std::string type;
  bool data_null;
  std::string data;  // the len bytes, when len > 0 and data is not NULL
  int len;
  std::thread::id thread;

  nlohmann::json Json() const { return nlohmann::json::parse(data); }
};

// Records every event the library delivers. The hook, if set, runs inside
// the callback after the event is recorded, with no lock of the recorder
// held, and gets the event's 0-based position.
class Recorder {
 public:
  using Hook = std::function<void(const Delivered&, std::size_t)>;

  static Recorder& Get();
  static void Callback(const char* msg_type, void* data, int len);

  void Clear();
  void SetHook(Hook hook);
  std::vector<Delivered> Events();
  std::size_t Count();
  // Waits until at least n events were recorded; false after `patience`.
  bool WaitFor(std::size_t n, std::chrono::milliseconds patience = kPatience);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> events_;
  Hook hook_;
};

// A one-shot signal with a bounded wait.
class Signal {
 public:
  void Set();
  bool Wait();  // false after kPatience
  bool IsSet();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Recorder& recorder() { return Recorder::Get(); }

  // Holds the first event inside the callback: sets `inside`, then waits
  // for `release`, as a thread blocked on a lock the test holds would.
  void ParkFirstEvent(Signal& inside, Signal& release) {
    recorder().SetHook([&inside, &release](const Delivered&, std::size_t index) {
      if (index != 0) return;
      inside.Set();
      EXPECT_TRUE(release.Wait());
    });
  }
};

// zqi_run on a thread of its own, detached, so that a run that does not end
// fails the test rather than holding it up.
std::future<int> RunElsewhere();

// Until sim_calls(func) reaches n; false after kPatience. A call is counted
// under the library's lock, which it keeps until it returns or waits, so a
// call seen counted is past its start. Polls: nothing signals a count.
bool AwaitCalls(const char* func, int n);

// Runs the feed with zqi_run on this thread until n more events arrived,
// then stops it from the callback; returns those events.
std::vector<Delivered> RunFor(std::size_t n);

// "2026-01-05T09:30:00+08:00" plus the given simulated seconds (under 30 min).
std::string ClockAt(int seconds);

// Status text of a failure: never NULL, never empty.
::testing::AssertionResult HasText(int status);

}  // namespace simtest

#endif  // DEVADEDAV_TESTS_SIM_FIXTURE_H
