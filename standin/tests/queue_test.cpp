// sim_emit, sim_queue and delivery of queued events by zqi_poll and zqi_run.
#include <string>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

using Queue = SimTest;

// sim_emit calls the registered callback at once, on the calling thread. The second call shows
// that a null type, null data and a negative length are passed through unchanged instead of being
// refused.
TEST_F(Queue, EmitCallsBackNowWithExactlyTheArguments) {
  char payload[] = {'p', '\0', 'q'};
  ASSERT_EQ(0, sim_emit("tick", payload, sizeof payload));
  ASSERT_EQ(0, sim_emit(nullptr, nullptr, -3));
  auto events = recorder().Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("tick", events[0].type);
  EXPECT_EQ(std::string(payload, 3), events[0].data);
  EXPECT_EQ(std::this_thread::get_id(), events[0].thread);
  EXPECT_TRUE(events[1].type_null);
  EXPECT_TRUE(events[1].data_null);
  EXPECT_EQ(-3, events[1].len);
}

// With the callback cleared, sim_emit has nowhere to deliver and returns -1 instead of 0.
TEST_F(Queue, EmitWithoutCallbackFails) {
  ASSERT_EQ(0, zqi_set_event_callback_pb(nullptr));
  EXPECT_EQ(-1, sim_emit("tick", "x", 1));
}

// sim_queue returns the queue's new length (1, 2 and 3 here), and zqi_poll returns how many events
// it delivered.
TEST_F(Queue, PollDeliversCopiesInOrderOnTheCallingThread) {
  std::string first("a\0b", 3);
  EXPECT_EQ(1, sim_queue("one", first.data(), 3));
  // The check on events[0].data below still expects 'a', so poll must deliver the bytes as they
  // were when queued.
  first[0] = 'z';  // queued as a copy
  EXPECT_EQ(2, sim_queue("two", "", 0));
  EXPECT_EQ(3, sim_queue(nullptr, nullptr, -1));
  EXPECT_EQ(0u, recorder().Count());  // nothing before the poll

  EXPECT_EQ(3, zqi_poll());
  auto events = recorder().Events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("one", events[0].type);
  EXPECT_EQ(std::string("a\0b", 3), events[0].data);
  EXPECT_EQ("two", events[1].type);
  EXPECT_EQ(0, events[1].len);
  // Empty but non-null data stays non-null through the queue, unlike the null data of the third
  // event.
  EXPECT_FALSE(events[1].data_null);
  EXPECT_TRUE(events[2].type_null);
  EXPECT_TRUE(events[2].data_null);
  EXPECT_EQ(-1, events[2].len);
  for (const Delivered& d : events) EXPECT_EQ(std::this_thread::get_id(), d.thread);

  // The second poll finds nothing, and re-queuing returns 1, so the first poll drained the queue
  // rather than just reading it.
  EXPECT_EQ(0, zqi_poll());
  EXPECT_EQ(1, sim_queue("again", "", 0));  // the queue is empty again
}

// The hook runs inside each delivery. The event queued during the first delivery is still
// delivered by the same poll, so zqi_poll counts 3, not 2.
TEST_F(Queue, PollDeliversEventsQueuedDuringDelivery) {
  sim_queue("e", "0", 1);
  sim_queue("e", "1", 1);
  recorder().SetHook([](const Delivered& d, std::size_t index) {
    // Calling into the library from the callback must not deadlock.
    EXPECT_GE(sim_calls("zqi_poll"), 1);
    if (index == 0) sim_queue("e", "2", 1);
    (void)d;
  });
  EXPECT_EQ(3, zqi_poll());
  auto events = recorder().Events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("0", events[0].data);
  EXPECT_EQ("1", events[1].data);
  EXPECT_EQ("2", events[2].data);
}

// With the callback cleared, poll and run both return 0 and leave the queue as it was. Once the
// callback is back, both earlier events arrive in order.
TEST_F(Queue, PollWithoutCallbackKeepsTheQueue) {
  sim_queue("e", "0", 1);
  sim_queue("e", "1", 1);
  ASSERT_EQ(0, zqi_set_event_callback_pb(nullptr));
  EXPECT_EQ(0, zqi_poll());
  EXPECT_EQ(0, zqi_run());  // nothing subscribed: returns, queue untouched
  ASSERT_EQ(0, zqi_set_event_callback_pb(&Recorder::Callback));
  EXPECT_EQ(2, zqi_poll());
  ASSERT_EQ(2u, recorder().Count());
  EXPECT_EQ("0", recorder().Events()[0].data);
}

// With no subscription, zqi_run has nothing to feed, so it delivers what is queued on the calling
// thread and returns 0. An empty queue makes it return at once.
TEST_F(Queue, RunWithoutSubscriptionDeliversTheQueueAndReturns) {
  EXPECT_EQ(0, zqi_run());  // empty queue
  sim_queue("e", "0", 1);
  sim_queue("e", "1", 1);
  EXPECT_EQ(0, zqi_run());
  auto events = recorder().Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("1", events[1].data);
  EXPECT_EQ(std::this_thread::get_id(), events[1].thread);
}

// A stop during the first of three deliveries lets that event finish and then ends the run. The
// two left are drained by zqi_poll, giving three recorded events in all.
TEST_F(Queue, StopDuringRunDeliveryEndsTheRunAfterTheCurrentEvent) {
  for (const char* data : {"0", "1", "2"}) sim_queue("e", data, 1);
  recorder().SetHook([](const Delivered&, std::size_t index) {
    if (index == 0) {
      EXPECT_EQ(0, zqi_stop());
    }
  });
  EXPECT_EQ(0, zqi_run());
  EXPECT_EQ(1u, recorder().Count());
  // Clearing the hook keeps the later poll from calling zqi_stop again.
  recorder().SetHook(nullptr);
  EXPECT_EQ(2, zqi_poll());  // the rest stayed queued
  EXPECT_EQ("2", recorder().Events().back().data);
}

// A stop issued while nothing runs is not remembered, so the run that follows still delivers both
// events.
TEST_F(Queue, EarlierStopDoesNotCancelALaterRun) {
  EXPECT_EQ(0, zqi_stop());
  sim_queue("e", "0", 1);
  sim_queue("e", "1", 1);
  EXPECT_EQ(0, zqi_run());
  EXPECT_EQ(2u, recorder().Count());
}

}  // namespace
}  // namespace simtest
