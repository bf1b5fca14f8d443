// zqi_run on one thread while another thread uses the library: the run
// holds the library's lock neither while it waits out an interval nor while
// it calls back, so every call goes through, and zqi_stop ends the run.
#include <future>
#include <string>

#include "sim_fixture.h"

namespace simtest {
namespace {

using RunCrossThread = SimTest;

// Calls from this thread while a run goes on elsewhere; each must return.
void UseTheLibrary() {
  EXPECT_EQ(0, zqi_subscribe("SZSE.000001", "60s", false));
  void* res = nullptr;
  int len = 0;
  EXPECT_EQ(0, zqi_current_pb("SHSE.600000", "price", &res, &len));
  EXPECT_GT(len, 0);
  EXPECT_EQ(1, sim_calls("zqi_run"));
  EXPECT_EQ(-1, sim_wait_idle(0)) << "the run counts as a running feed";
  EXPECT_EQ(0, zqi_unsubscribe("SZSE.000001", "60s"));
}

TEST_F(RunCrossThread, TakesCallsAndEndsOnStopAtEveryTimer) {
  // The last timer is far longer than the patience of the wait below: the
  // stop must wake a run waiting out its interval.
  for (int timer : {100, 5, 0, 600000}) {
    SCOPED_TRACE("timer " + std::to_string(timer));
    sim_reset();
    recorder().Clear();
    ASSERT_EQ(0, zqi_set_timer(timer));
    ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
    std::future<int> run = RunElsewhere();
    ASSERT_TRUE(recorder().WaitFor(1));
    UseTheLibrary();
    EXPECT_EQ(0, zqi_stop());
    ASSERT_EQ(std::future_status::ready, run.wait_for(kPatience));
    EXPECT_EQ(0, run.get());
    EXPECT_EQ(0, sim_wait_idle(0));
  }
}

TEST_F(RunCrossThread, TakesCallsWhileTheRunIsInsideTheCallback) {
  // Stands for the run's thread waiting for a host lock inside the
  // callback: the stop lands during delivery and ends the run after it.
  ASSERT_EQ(0, zqi_set_timer(0));
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000,SZSE.000001,SHSE.600036", "tick", false));
  Signal inside, release;
  ParkFirstEvent(inside, release);
  std::future<int> run = RunElsewhere();
  ASSERT_TRUE(inside.Wait());
  UseTheLibrary();
  EXPECT_EQ(0, zqi_stop());
  release.Set();
  ASSERT_EQ(std::future_status::ready, run.wait_for(kPatience));
  EXPECT_EQ(0, run.get());
  EXPECT_EQ(1u, recorder().Count()) << "events delivered after the stop";
}

}  // namespace
}  // namespace simtest
