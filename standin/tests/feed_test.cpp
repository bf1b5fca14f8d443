// The synthetic feed: zqi_start, zqi_run, zqi_stop, subscriptions, payloads
// and sim_wait_idle.
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "status.h"

namespace simtest {
namespace {

using nlohmann::json;

class Feed : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Every test in this suite sets timer 0 before subscribing; RunsAreRepeatable sets it again
    // after its own sim_reset.
    ASSERT_EQ(0, zqi_set_timer(0));
  }
};

std::set<std::string> Keys(const json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

// The exact key set of a tick payload: an extra or a missing key fails the Keys comparison, not
// only a wrong value.
const std::set<std::string> kTickKeys = {
    "symbol",     "created_at",        "price",        "open",        "high",        "low",
    "cum_volume", "cum_amount",        "cum_position", "last_amount", "last_volume", "trade_type",
    "quotes",     "receive_local_time"};
const std::set<std::string> kBarKeys = {"symbol",
                                        "eob",
                                        "bob",
                                        "open",
                                        "close",
                                        "high",
                                        "low",
                                        "volume",
                                        "amount",
                                        "pre_close",
                                        "position",
                                        "frequency",
                                        "receive_local_time"};

// Ticks come one per 3 simulated seconds, so the k-th tick (0-based) is stamped ClockAt(3 * (k +
// 1)): the first at 3 s, the 25th at 75 s.
TEST_F(Feed, TicksFollowTheSimulatedClock) {
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  auto events = RunFor(25);
  ASSERT_EQ(25u, events.size());
  long long cum_volume = 0;
  // low starts far above any price so that the first tick sets both high and low.
  double high = 0, low = 1e18;
  for (std::size_t k = 0; k < events.size(); ++k) {
    SCOPED_TRACE("tick " + std::to_string(k + 1));
    ASSERT_EQ("tick", events[k].type);
    // RunFor delivers on the test's own thread, as zqi_run does on its caller's thread.
    EXPECT_EQ(std::this_thread::get_id(), events[k].thread);
    json t = events[k].Json();
    EXPECT_EQ(kTickKeys, Keys(t));
    EXPECT_EQ("SHSE.600000", t["symbol"]);
    EXPECT_EQ(ClockAt(3 * static_cast<int>(k + 1)), t["created_at"]);
    // The simulated receive time equals the creation time.
    EXPECT_EQ(t["created_at"], t["receive_local_time"]);
    cum_volume += t["last_volume"].get<long long>();
    // cum_volume is the running sum of every last_volume so far, checked tick by tick.
    EXPECT_EQ(cum_volume, t["cum_volume"].get<long long>());
    const double price = t["price"];
    high = std::max(high, price);
    low = std::min(low, price);
    EXPECT_DOUBLE_EQ(high, t["high"].get<double>());
    EXPECT_DOUBLE_EQ(low, t["low"].get<double>());
    // open stays at the first tick's price for the whole run.
    EXPECT_DOUBLE_EQ(events[0].Json()["price"].get<double>(), t["open"].get<double>());
    // last_amount is price times last_volume, allowing for rounding error.
    EXPECT_NEAR(price * t["last_volume"].get<double>(), t["last_amount"].get<double>(), 1e-6);
    const json& quotes = t["quotes"];
    ASSERT_TRUE(quotes.is_array());
    ASSERT_GE(quotes.size(), 1u);
    ASSERT_LE(quotes.size(), 10u);
    // Every quote level must keep its bid below its ask.
    for (const json& level : quotes) {
      EXPECT_EQ((std::set<std::string>{"bid_p", "bid_v", "ask_p", "ask_v"}), Keys(level));
      EXPECT_LT(level["bid_p"].get<double>(), level["ask_p"].get<double>());
    }
  }
}

// previous_close is read before subscribing, so the first bar's pre_close can be checked against
// the symbol's current price.
TEST_F(Feed, SixtySecondBarClosesEveryTwentyIntervals) {
  void* res = nullptr;
  int len = 0;
  ASSERT_EQ(0, zqi_current_pb("SHSE.600000", "price", &res, &len));
  const double previous_close =
      json::parse(static_cast<char*>(res), static_cast<char*>(res) + len)[0]["price"];
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "60s", false));
  // The bar arrives after the tick that reaches its eob. For example, the 20th tick, stamped
  // 09:31:00, is event 19 and the first bar is event 20.
  auto events = RunFor(42);  // ticks 1-20, bar, ticks 21-40, bar
  ASSERT_EQ(42u, events.size());
  std::vector<json> ticks;
  std::vector<json> bars;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Indices 0-19 and 21-40 are ticks; 20 and 41 are the bars.
    const bool bar_expected = i == 20 || i == 41;
    ASSERT_EQ(bar_expected ? "bar" : "tick", events[i].type) << "event " << i;
    (bar_expected ? bars : ticks).push_back(events[i].Json());
  }
  // A bar holds the trades from its bob up to, not including, its eob; the
  // tick stamped 09:31:00 opens the second bar.
  auto check_bar = [&](const json& bar, int first_tick, int end_tick, int bob_seconds,
                       double pre_close) {
    // The trace names the bar by its bob, so a failure shows which of the two bars broke.
    SCOPED_TRACE("bar from " + ClockAt(bob_seconds));
    EXPECT_EQ(kBarKeys, Keys(bar));
    EXPECT_EQ("SHSE.600000", bar["symbol"]);
    EXPECT_EQ("60s", bar["frequency"]);
    EXPECT_EQ(ClockAt(bob_seconds), bar["bob"]);
    EXPECT_EQ(ClockAt(bob_seconds + 60), bar["eob"]);
    long long volume = 0;
    double amount = 0, high = 0, low = 1e18;
    // end_tick is exclusive: the bar sums ticks first_tick..end_tick-1, matching its
    // bob-inclusive, eob-exclusive span.
    for (int k = first_tick; k < end_tick; ++k) {
      const json& t = ticks[static_cast<std::size_t>(k)];
      volume += t["last_volume"].get<long long>();
      amount += t["last_amount"].get<double>();
      high = std::max(high, t["price"].get<double>());
      low = std::min(low, t["price"].get<double>());
    }
    EXPECT_EQ(volume, bar["volume"].get<long long>());
    EXPECT_NEAR(amount, bar["amount"].get<double>(), 1e-3);
    EXPECT_DOUBLE_EQ(high, bar["high"].get<double>());
    EXPECT_DOUBLE_EQ(low, bar["low"].get<double>());
    EXPECT_DOUBLE_EQ(ticks[first_tick]["price"].get<double>(), bar["open"].get<double>());
    // close is the price of the last tick inside the span, not the tick that closed the bar.
    EXPECT_DOUBLE_EQ(ticks[end_tick - 1]["price"].get<double>(), bar["close"].get<double>());
    EXPECT_DOUBLE_EQ(pre_close, bar["pre_close"].get<double>());
  };
  // The first bar spans 0-60 s, but the first tick is at 3 s, so it holds 19 ticks (indices 0-18).
  // Index 19, at 60 s, opens the second bar.
  check_bar(bars[0], 0, 19, 0, previous_close);  // ticks 09:30:03 .. 09:30:57
  // The second bar holds indices 19-38 (60-117 s), and its pre_close is the first bar's close.
  check_bar(bars[1], 19, 39, 60, bars[0]["close"].get<double>());
  // The bar is received at the moment of the tick that closed it.
  EXPECT_EQ(ClockAt(60), bars[0]["receive_local_time"]);
}

TEST_F(Feed, RunsAreRepeatable) {
  auto run_once = [] {
    sim_reset();
    EXPECT_EQ(0, zqi_set_timer(0));
    EXPECT_EQ(0, zqi_subscribe("SHSE.600000,CFFEX.IF2603", "tick", false));
    EXPECT_EQ(0, zqi_subscribe("SZSE.000001", "15s", false));
    std::vector<std::string> payloads;
    // Type and raw data together form the compared text, so any payload difference between runs
    // shows up.
    for (const Delivered& d : RunFor(40)) payloads.push_back(d.type + " " + d.data);
    return payloads;
  };
  // recorder().Clear() between runs keeps the second run's events from being appended to the
  // first's.
  auto first = run_once();
  recorder().Clear();
  EXPECT_EQ(first, run_once());
  std::set<std::string> distinct(first.begin(), first.end());
  // No two of the 40 payloads are equal: prices and times change from one event to the next.
  EXPECT_EQ(first.size(), distinct.size());  // the walk moves
}

TEST_F(Feed, SubscriptionsDecideWhatIsDelivered) {
  auto symbols_of = [](const std::vector<Delivered>& events) {
    std::vector<std::string> out;
    for (const Delivered& d : events)
      out.push_back(d.type + ":" + d.Json()["symbol"].get<std::string>());
    return out;
  };
  // The space after the comma is accepted; each interval delivers one tick per symbol, in
  // subscription order.
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000, SZSE.000001", "tick", false));
  // With two symbols, RunFor(4) covers two intervals of two ticks each; a duplicate would add a
  // third tick per interval.
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));  // already there: no duplicate
  EXPECT_EQ((std::vector<std::string>{"tick:SHSE.600000", "tick:SZSE.000001", "tick:SHSE.600000",
                                      "tick:SZSE.000001"}),
            symbols_of(RunFor(4)));

  ASSERT_EQ(0, zqi_unsubscribe("SHSE.600000", "tick"));
  // Unsubscribing something never subscribed still returns 0.
  ASSERT_EQ(0, zqi_unsubscribe("SZSE.000001", "60s"));  // not subscribed: no change
  EXPECT_EQ((std::vector<std::string>{"tick:SZSE.000001", "tick:SZSE.000001"}),
            symbols_of(RunFor(2)));

  // The true flag replaces every earlier subscription, so SHSE.600000 and SZSE.000001 are both
  // gone.
  ASSERT_EQ(0, zqi_subscribe("SHSE.600036", "tick", true));  // drops the earlier ones
  ASSERT_EQ(0, zqi_subscribe("SHSE.600036", "3s", false));
  // "*" removes every tick subscription, leaving only the 3s bar on SHSE.600036, hence two bar
  // events.
  ASSERT_EQ(0, zqi_unsubscribe("*", "tick"));
  EXPECT_EQ((std::vector<std::string>{"bar:SHSE.600036", "bar:SHSE.600036"}),
            symbols_of(RunFor(2)));
}

TEST_F(Feed, RunEndsWhenTheLastSubscriptionGoes) {
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  // The hook gets a 0-based index. At the third event (index 2) it removes the last subscription,
  // and zqi_run returns with exactly 3 recorded.
  recorder().SetHook([](const Delivered&, std::size_t index) {
    if (index == 2) {
      EXPECT_EQ(0, zqi_unsubscribe("*", "tick"));
    }
  });
  EXPECT_EQ(0, zqi_run());
  EXPECT_EQ(3u, recorder().Count());
}

TEST_F(Feed, RunStopsWhenAnotherThreadStopsIt) {
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  int status = -1;
  std::thread runner([&] { status = zqi_run(); });
  const std::thread::id runner_id = runner.get_id();
  ASSERT_TRUE(recorder().WaitFor(3));
  // sim_wait_idle(0) returns -1 while a zqi_run loop is delivering on another thread.
  EXPECT_EQ(-1, sim_wait_idle(0));  // the run loop counts as a running feed
  EXPECT_EQ(0, zqi_stop());
  runner.join();
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, sim_wait_idle(0));
  // zqi_run delivers every event on the thread that called it.
  for (const Delivered& d : recorder().Events()) EXPECT_EQ(runner_id, d.thread);
}

TEST_F(Feed, StartDeliversOnAThreadOfItsOwnUntilStopped) {
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  ASSERT_EQ(0, zqi_start());
  ASSERT_TRUE(recorder().WaitFor(5));
  // A 1 ms wait is still -1 while the started feed thread runs.
  EXPECT_EQ(-1, sim_wait_idle(1));
  EXPECT_EQ(0, zqi_stop());
  ASSERT_EQ(0, sim_wait_idle(5000));
  auto events = recorder().Events();
  for (std::size_t k = 0; k < events.size(); ++k) {
    // zqi_start delivers on its own thread, and its ticks keep the same 3-second clock as zqi_run.
    EXPECT_NE(std::this_thread::get_id(), events[k].thread);
    EXPECT_EQ(ClockAt(3 * static_cast<int>(k + 1)), events[k].Json()["created_at"]);
  }
}

TEST_F(Feed, StartTwiceFailsAndStopAlwaysSucceeds) {
  EXPECT_EQ(0, zqi_stop());  // nothing runs
  ASSERT_EQ(0, zqi_start());
  const int again = zqi_start();
  // A second start while one runs fails with kAlreadyStarted; stop returns 0 whether or not
  // anything runs.
  EXPECT_EQ(devadedav::kAlreadyStarted, again);
  EXPECT_TRUE(HasText(again));
  EXPECT_EQ(0, zqi_stop());
  EXPECT_EQ(0, zqi_stop());
  EXPECT_EQ(0, sim_wait_idle(5000));
}

TEST_F(Feed, StopFromTheFeedCallbackEndsTheFeedAfterThatEvent) {
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000,SZSE.000001,SHSE.600036", "tick", false));
  // Three symbols are due each interval, and the stop comes from inside the first callback, so the
  // other two never arrive.
  recorder().SetHook([](const Delivered&, std::size_t) { zqi_stop(); });
  ASSERT_EQ(0, zqi_start());
  ASSERT_EQ(0, sim_wait_idle(5000));
  EXPECT_EQ(1u, recorder().Count());
}

TEST_F(Feed, StopNeverWaitsForAThreadInsideTheCallback) {
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000,SZSE.000001,SHSE.600036", "tick", false));
  Signal inside, release;
  ParkFirstEvent(inside, release);
  ASSERT_EQ(0, zqi_start());
  ASSERT_TRUE(inside.Wait());
  // The feed thread is blocked in the callback, as it would be on a lock
  // that this thread holds.
  EXPECT_EQ(0, zqi_stop());
  // The parked thread does not keep a new start from succeeding.
  EXPECT_EQ(0, zqi_start()) << "a stopped feed counts as not started";
  // -1 because the stopped thread is still parked inside the callback.
  EXPECT_EQ(-1, sim_wait_idle(0));
  release.Set();
  ASSERT_TRUE(recorder().WaitFor(2));
  EXPECT_EQ(0, zqi_stop());
  ASSERT_EQ(0, sim_wait_idle(5000));
  auto events = recorder().Events();
  const std::thread::id first_feed = events[0].thread;
  for (std::size_t i = 1; i < events.size(); ++i) {
    // After release, the stopped thread delivers nothing more; every later event comes from the
    // new feed thread.
    EXPECT_NE(first_feed, events[i].thread) << "the stopped feed delivered event " << i;
  }
}

TEST_F(Feed, LibraryStaysUsableWhileAFeedCallbackBlocks) {
  // Stands for the feed thread waiting for the interpreter lock while the
  // lock's holder calls into the library: the library's own lock must be free.
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  Signal inside, done;
  bool returned_in_time = false;
  // The hook parks only the first event, until done is set or the wait gives up.
  recorder().SetHook([&](const Delivered&, std::size_t index) {
    if (index != 0) return;
    inside.Set();
    returned_in_time = done.Wait();
  });
  ASSERT_EQ(0, zqi_start());
  ASSERT_TRUE(inside.Wait());
  void* res = nullptr;
  int len = 0;
  // Each call here returns while the feed thread is still parked in the callback. One that blocked
  // would keep done from being set.
  EXPECT_EQ(0, zqi_current_pb("SHSE.600000", "", &res, &len));
  EXPECT_EQ(0, zqi_subscribe("SZSE.000001", "60s", false));
  // sim_calls counts zqi_start calls: one so far.
  EXPECT_EQ(1, sim_calls("zqi_start"));
  // sim_queue reports one queued event.
  EXPECT_EQ(1, sim_queue("e", "", 0));
  EXPECT_EQ(0, zqi_stop());
  done.Set();
  ASSERT_EQ(0, sim_wait_idle(5000));
  // returned_in_time is false if the parked callback's wait ended without done being set.
  EXPECT_TRUE(returned_in_time);
}

}  // namespace
}  // namespace simtest
