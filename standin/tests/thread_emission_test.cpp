// sim_emit_threads and sim_emit_numbered.
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace simtest {
namespace {

using ThreadEmission = SimTest;

TEST_F(ThreadEmission, EveryThreadDeliversEveryCopy) {
  constexpr int kThreads = 6;
  constexpr int kEach = 250;
  const char payload[] = {'x', '\0', 'y'};
  // 6 threads times 250 copies gives 1500 deliveries. The embedded NUL checks that all len bytes
  // are copied, not a C string.
  ASSERT_EQ(kThreads * kEach, sim_emit_threads(kThreads, kEach, "burst", payload, 3));
  auto events = recorder().Events();  // all delivered before the call returned
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kEach), events.size());
  std::set<std::thread::id> threads;
  for (const Delivered& d : events) {
    EXPECT_EQ("burst", d.type);
    EXPECT_EQ(std::string(payload, 3), d.data);
    threads.insert(d.thread);
  }
  EXPECT_EQ(static_cast<std::size_t>(kThreads), threads.size());
  // Every delivery arrives on a thread other than the test's own.
  EXPECT_EQ(0u, threads.count(std::this_thread::get_id()));
}

TEST_F(ThreadEmission, PassesNullAndNegativeLengthsThrough) {
  // A NULL type, NULL data and a negative length are each passed through unchanged.
  ASSERT_EQ(2, sim_emit_threads(2, 1, nullptr, nullptr, -8));
  for (const Delivered& d : recorder().Events()) {
    EXPECT_TRUE(d.type_null);
    EXPECT_TRUE(d.data_null);
    EXPECT_EQ(-8, d.len);
  }
}

TEST_F(ThreadEmission, NothingToDo) {
  EXPECT_EQ(0, sim_emit_threads(0, 10, "e", "", 0));
  EXPECT_EQ(0, sim_emit_threads(3, 0, "e", "", 0));
  EXPECT_EQ(0, sim_emit_numbered(-1, 5));
  ASSERT_EQ(0, zqi_set_event_callback_pb(nullptr));
  // With no callback registered, both emitters return -1 and record nothing. Callback is
  // registered again so the Count check below is meaningful.
  EXPECT_EQ(-1, sim_emit_threads(4, 4, "e", "", 0));
  EXPECT_EQ(-1, sim_emit_numbered(4, 4));
  ASSERT_EQ(0, zqi_set_event_callback_pb(&Recorder::Callback));
  EXPECT_EQ(0u, recorder().Count());
}

TEST_F(ThreadEmission, ThreadsDeliverConcurrently) {
  // Each callback waits until all threads are inside one: serialised
  // delivery would never get there.
  constexpr int kThreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int met = 0;
  // The hook runs outside the recorder's lock, so several callbacks can be inside it at once. Each
  // one waits up to kPatience for inside to reach 4, and met counts the callbacks that saw all
  // four.
  recorder().SetHook([&](const Delivered&, std::size_t) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    if (cv.wait_for(lock, kPatience, [&] { return inside == kThreads; })) ++met;
  });
  EXPECT_EQ(kThreads, sim_emit_threads(kThreads, 1, "e", "", 0));
  EXPECT_EQ(kThreads, met);
}

TEST_F(ThreadEmission, NumberedEventsArriveOnceAndInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  // 8 threads times 2000 gives 16000 events.
  ASSERT_EQ(kThreads * kEach, sim_emit_numbered(kThreads, kEach));
  std::map<int, int> next;  // thread -> next expected n
  std::map<int, std::thread::id> carrier;
  for (const Delivered& d : recorder().Events()) {
    ASSERT_EQ("seq", d.type);
    ASSERT_EQ(static_cast<int>(d.data.size()), d.len);
    int t = -1;
    int n = -1;
    // Data reads "t:n", so "3:41" is thread 3's event numbered 41, counting from 0. next[t] starts
    // at 0 through operator[].
    ASSERT_EQ(2, std::sscanf(d.data.c_str(), "%d:%d", &t, &n)) << d.data;
    ASSERT_TRUE(t >= 0 && t < kThreads) << d.data;
    ASSERT_EQ(next[t], n) << "thread " << t << " skipped, doubled or reordered";
    ++next[t];
    // emplace keeps the first thread seen for t, and every later event for t must come from that
    // same thread.
    auto it = carrier.emplace(t, d.thread).first;
    EXPECT_EQ(it->second, d.thread) << "one sender thread per number";
  }
  // All 8 threads were seen, and each one counted up to exactly 2000.
  ASSERT_EQ(static_cast<std::size_t>(kThreads), next.size());
  for (const auto& entry : next) EXPECT_EQ(kEach, entry.second);
}

}  // namespace
}  // namespace simtest
