// sim_set_option: the vendor behaviours a test can switch on. "stop_waits"
// makes zqi_stop wait for the feed callbacks under way on other threads,
// never for its own; "silent" keeps the feeds quiet, as while the market is
// closed, while zqi_run goes on until stopped.
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace simtest {
namespace {

// Long enough for a feed at timer 0 to deliver many times over; only a
// condition that must not become true is waited for this long.
constexpr auto kQuiet = 100ms;

// Where the events come from, on a thread other than the test's.
enum class Feeder { kThread, kRun, kPoll };

const char* Name(Feeder feeder) {
  switch (feeder) {
    case Feeder::kThread:
      return "feed thread";
    case Feeder::kRun:
      return "zqi_run loop";
    case Feeder::kPoll:
      return "zqi_poll";
  }
  return "?";
}

// The first event held inside the callback until released; `running`
// counts the callbacks inside the hook at any moment.
struct Park {
  Signal inside;
  Signal release;
  std::atomic<int> running{0};
};

// What a zqi_stop on another thread saw the moment it returned.
struct Seen {
  int status;
  int running;        // callbacks still inside the hook
  std::size_t count;  // events recorded so far
};

class Options : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Subscribe();
  }

  // Three symbols at timer 0: a feed has more to deliver at every moment.
  static void Subscribe() {
    ASSERT_EQ(0, zqi_set_timer(0));
    ASSERT_EQ(0, zqi_subscribe("SHSE.600000,SZSE.000001,SHSE.600036", "tick", false));
  }

  // Shared with the hook, which may outlive a failed test's locals.
  std::shared_ptr<Park> ParkFirst() {
    auto park = std::make_shared<Park>();
    recorder().SetHook([park](const Delivered&, std::size_t index) {
      ++park->running;
      if (index == 0) {
        park->inside.Set();
        EXPECT_TRUE(park->release.Wait());
      }
      --park->running;
    });
    return park;
  }

  // Starts delivery from `feeder`; a zqi_poll gets one queued event.
  void Start(Feeder feeder) {
    feeder_ = feeder;
    switch (feeder) {
      case Feeder::kThread:
        ASSERT_EQ(0, zqi_start());
        break;
      case Feeder::kRun:
        call_ = RunElsewhere();
        break;
      case Feeder::kPoll: {
        ASSERT_EQ(1, sim_queue("queued", "q", 1));
        std::packaged_task<int()> task([] { return zqi_poll(); });
        call_ = task.get_future();
        std::thread(std::move(task)).detach();
        break;
      }
    }
  }

  // After the stop (and release): the feeder's call returned and nothing runs.
  void ExpectEnded() {
    if (call_.valid()) {
      ASSERT_EQ(std::future_status::ready, call_.wait_for(kPatience)) << Name(feeder_);
      EXPECT_EQ(feeder_ == Feeder::kPoll ? 1 : 0, call_.get());
    }
    EXPECT_EQ(0, sim_wait_idle(10000));
  }

  // zqi_stop on a thread of its own, detached, so that a stop that never
  // returns fails the test instead of holding it up.
  static std::future<Seen> StopElsewhere(std::shared_ptr<Park> park) {
    std::packaged_task<Seen()> task([park] {
      const int status = zqi_stop();
      return Seen{status, park->running.load(), Recorder::Get().Count()};
    });
    std::future<Seen> seen = task.get_future();
    std::thread(std::move(task)).detach();
    return seen;
  }

  Feeder feeder_ = Feeder::kThread;
  std::future<int> call_;
};

TEST_F(Options, OnlyKnownNamesAreTaken) {
  for (const char* name : {"stop_waits", "silent"}) {
    for (int value : {1, 0}) EXPECT_EQ(0, sim_set_option(name, value)) << name;
  }
  for (const char* name : {static_cast<const char*>(nullptr), "", "Silent", "stop_wait", "silent ",
                           "stop_waits=1", "zqi_stop"}) {
    EXPECT_EQ(-1, sim_set_option(name, 1)) << (name ? name : "NULL");
  }
}

TEST_F(Options, StopWaitsForTheCallbackUnderWayOnAnotherThread) {
  // A zqi_run loop's queued events are the feed's as much as its ticks.
  struct Case {
    Feeder feeder;
    bool queued;
  };
  for (const Case& c :
       {Case{Feeder::kThread, false}, Case{Feeder::kRun, false}, Case{Feeder::kRun, true}}) {
    SCOPED_TRACE(std::string(Name(c.feeder)) + (c.queued ? ", queued event" : ""));
    sim_reset();
    recorder().Clear();
    Subscribe();
    ASSERT_EQ(0, sim_set_option("stop_waits", 1));
    if (c.queued) {
      ASSERT_EQ(1, sim_queue("queued", "q", 1));
    }
    std::shared_ptr<Park> park = ParkFirst();
    Start(c.feeder);
    ASSERT_TRUE(park->inside.Wait());
    std::future<Seen> stop = StopElsewhere(park);
    EXPECT_EQ(std::future_status::timeout, stop.wait_for(kQuiet))
        << "zqi_stop returned while the callback was still under way";
    park->release.Set();
    ASSERT_EQ(std::future_status::ready, stop.wait_for(kPatience));
    const Seen seen = stop.get();
    EXPECT_EQ(0, seen.status);
    EXPECT_EQ(0, seen.running) << "a callback was still running when zqi_stop returned";
    EXPECT_EQ(1u, seen.count);
    ExpectEnded();
    EXPECT_EQ(1u, recorder().Count()) << "a callback began after zqi_stop returned";
    EXPECT_EQ(c.queued ? "queued" : "tick", recorder().Events()[0].type);
  }
}

TEST_F(Options, StopDoesNotWaitForAFeedStartedAfterIt) {
  // The stop waits for the first feed's callback; meanwhile a second feed
  // starts and parks its own first callback, which is none of its business.
  ASSERT_EQ(0, sim_set_option("stop_waits", 1));
  auto first = std::make_shared<Park>();
  auto second = std::make_shared<Park>();
  recorder().SetHook([first, second](const Delivered&, std::size_t index) {
    if (index > 1) return;
    Park& park = index == 0 ? *first : *second;
    ++first->running;
    park.inside.Set();
    EXPECT_TRUE(park.release.Wait());
    --first->running;
  });
  Start(Feeder::kThread);
  ASSERT_TRUE(first->inside.Wait());
  std::future<Seen> stop = StopElsewhere(first);
  ASSERT_TRUE(AwaitCalls("zqi_stop", 1));
  ASSERT_EQ(0, zqi_start());
  ASSERT_TRUE(second->inside.Wait());
  first->release.Set();
  ASSERT_EQ(std::future_status::ready, stop.wait_for(kPatience))
      << "zqi_stop waited for a callback begun after it";
  EXPECT_EQ(1, stop.get().running);
  std::future<Seen> second_stop = StopElsewhere(first);
  ASSERT_TRUE(AwaitCalls("zqi_stop", 2));
  second->release.Set();
  ASSERT_EQ(std::future_status::ready, second_stop.wait_for(kPatience));
  EXPECT_EQ(0, second_stop.get().running);
  ExpectEnded();
  EXPECT_EQ(2u, recorder().Count());
}

TEST_F(Options, StopReturnsWhileACallbackIsParked) {
  // Without the option, or after a reset, zqi_stop only asks. With it, a
  // zqi_poll's callback is no feed's: zqi_stop does not end it and does not
  // wait for it.
  struct Case {
    const char* what;
    void (*options)();
    Feeder feeder;
  };
  const Case cases[] = {
      {"option off", [] {}, Feeder::kThread},
      {"option off", [] {}, Feeder::kRun},
      {"options reset",
       [] {
         ASSERT_EQ(0, sim_set_option("stop_waits", 1));
         ASSERT_EQ(0, sim_set_option("silent", 1));
         sim_reset();
         Subscribe();
       },
       Feeder::kThread},
      {"stop_waits", [] { ASSERT_EQ(0, sim_set_option("stop_waits", 1)); }, Feeder::kPoll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + Name(c.feeder));
    sim_reset();
    recorder().Clear();
    Subscribe();
    c.options();
    std::shared_ptr<Park> park = ParkFirst();
    Start(c.feeder);
    ASSERT_TRUE(park->inside.Wait()) << "nothing delivered";
    std::future<Seen> stop = StopElsewhere(park);
    ASSERT_EQ(std::future_status::ready, stop.wait_for(kPatience))
        << "zqi_stop waited for the parked callback";
    const Seen seen = stop.get();
    EXPECT_EQ(0, seen.status);
    EXPECT_EQ(1, seen.running);
    park->release.Set();
    ExpectEnded();
  }
}

TEST_F(Options, StopInsideAFeedCallbackReturnsAtOnce) {
  // The stop comes from the first callback, or from the first callback of
  // a zqi_run nested in it; a stop that waited for its own thread would
  // never return.
  struct Case {
    Feeder feeder;
    bool nested;
    std::size_t events;
  };
  for (const Case& c : {Case{Feeder::kThread, false, 1}, Case{Feeder::kRun, false, 1},
                        Case{Feeder::kThread, true, 2}}) {
    SCOPED_TRACE(std::string(Name(c.feeder)) + (c.nested ? ", zqi_run nested in it" : ""));
    sim_reset();
    recorder().Clear();
    Subscribe();
    ASSERT_EQ(0, sim_set_option("stop_waits", 1));
    auto returned = std::make_shared<Signal>();
    recorder().SetHook([returned, nested = c.nested](const Delivered&, std::size_t index) {
      if (nested && index == 0) {
        EXPECT_EQ(0, zqi_run());
      } else if (index == (nested ? 1u : 0u)) {
        EXPECT_EQ(0, zqi_stop());
        returned->Set();
      }
    });
    Start(c.feeder);
    ASSERT_TRUE(returned->Wait()) << "zqi_stop from inside the callback did not return";
    ExpectEnded();
    EXPECT_EQ(c.events, recorder().Count());
  }
}

TEST_F(Options, StopsFromTwoDeliveringThreadsDoNotWaitForEachOther) {
  // The feed thread and a zqi_run loop each stop from inside a callback
  // while the other is inside one too.
  ASSERT_EQ(0, sim_set_option("stop_waits", 1));
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::thread::id> arrived;
    int returned = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  recorder().SetHook([meeting](const Delivered&, std::size_t) {
    std::unique_lock<std::mutex> lock(meeting->mu);
    if (!meeting->arrived.insert(std::this_thread::get_id()).second) return;
    meeting->cv.notify_all();
    if (!meeting->cv.wait_for(lock, kPatience, [&] { return meeting->arrived.size() == 2; })) {
      ADD_FAILURE() << "the other feed never called back";
      return;
    }
    lock.unlock();
    EXPECT_EQ(0, zqi_stop());
    lock.lock();
    ++meeting->returned;
    meeting->cv.notify_all();
  });
  Start(Feeder::kThread);
  Start(Feeder::kRun);
  {
    std::unique_lock<std::mutex> lock(meeting->mu);
    EXPECT_TRUE(meeting->cv.wait_for(lock, kPatience, [&] { return meeting->returned == 2; }))
        << "a stop waited for the other thread's callback";
  }
  ExpectEnded();
}

TEST_F(Options, SilentFeedDeliversNothingUntilTheOptionEnds) {
  // Queued events still arrive: through zqi_poll beside a feed thread, and
  // through the zqi_run loop itself, woken from its wait by the queueing. The clock
  // stands still meanwhile: the first tick after the silence is the first
  // interval's.
  for (Feeder feeder : {Feeder::kThread, Feeder::kRun}) {
    SCOPED_TRACE(Name(feeder));
    sim_reset();
    recorder().Clear();
    Subscribe();
    ASSERT_EQ(0, sim_set_option("silent", 1));
    Start(feeder);
    EXPECT_FALSE(recorder().WaitFor(1, kQuiet)) << "a silent feed delivered";
    ASSERT_EQ(1, sim_queue("queued", "q", 1));
    if (feeder == Feeder::kThread) {
      EXPECT_EQ(1, zqi_poll());
    }
    ASSERT_TRUE(recorder().WaitFor(1)) << "the queued event was not delivered";
    EXPECT_FALSE(recorder().WaitFor(2, kQuiet)) << "a silent feed delivered";
    ASSERT_EQ(1u, recorder().Count());
    EXPECT_EQ("queued", recorder().Events()[0].type);

    ASSERT_EQ(0, sim_set_option("silent", 0));
    ASSERT_TRUE(recorder().WaitFor(2)) << "the feed did not resume";
    EXPECT_EQ(0, zqi_stop());
    ExpectEnded();
    const Delivered first = recorder().Events()[1];
    EXPECT_EQ("tick", first.type);
    EXPECT_EQ(ClockAt(3), first.Json()["created_at"]);
  }
}

TEST_F(Options, SilenceBegunInsideACallbackEndsTheInterval) {
  // The interval's other symbols are due after this event: none arrives.
  for (Feeder feeder : {Feeder::kThread, Feeder::kRun}) {
    SCOPED_TRACE(Name(feeder));
    sim_reset();
    recorder().Clear();
    Subscribe();
    recorder().SetHook([](const Delivered&, std::size_t index) {
      if (index == 0) {
        EXPECT_EQ(0, sim_set_option("silent", 1));
      }
    });
    Start(feeder);
    ASSERT_TRUE(recorder().WaitFor(1));
    EXPECT_FALSE(recorder().WaitFor(2, kQuiet)) << "a silent feed delivered";
    EXPECT_EQ(0, zqi_stop());
    ExpectEnded();
    EXPECT_EQ(1u, recorder().Count());
  }
}

TEST_F(Options, SilentRunGoesOnUntilStoppedOrUnsubscribed) {
  // The last timer is far longer than the patience of the waits: the run
  // must end on the stop or the unsubscription itself, not at an interval.
  struct Ending {
    const char* what;
    int (*end)();
  };
  const Ending endings[] = {{"zqi_stop", [] { return zqi_stop(); }},
                            {"last unsubscription", [] { return zqi_unsubscribe("*", "tick"); }}};
  for (int timer : {0, 600000}) {
    for (const Ending& ending : endings) {
      SCOPED_TRACE(std::string(ending.what) + ", timer " + std::to_string(timer));
      sim_reset();
      recorder().Clear();
      Subscribe();
      ASSERT_EQ(0, zqi_set_timer(timer));
      ASSERT_EQ(0, sim_set_option("silent", 1));
      Start(Feeder::kRun);
      EXPECT_EQ(std::future_status::timeout, call_.wait_for(kQuiet))
          << "a silent zqi_run returned on its own";
      EXPECT_EQ(0, ending.end());
      ExpectEnded();
      EXPECT_EQ(0u, recorder().Count());
    }
  }
}

}  // namespace
}  // namespace simtest
