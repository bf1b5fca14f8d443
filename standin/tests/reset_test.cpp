// sim_reset.
#include <string>

#include "sim_fixture.h"

namespace simtest {
namespace {

using Reset = SimTest;

TEST_F(Reset, ForgetsEverythingButTheCallback) {
  ASSERT_EQ(0, sim_set_status("zqi_init", 3));
  ASSERT_EQ(0, sim_set_answer("zqi_get_c_version", "scripted", 0));
  ASSERT_EQ(0, sim_set_error_text(4242, "scripted"));
  ASSERT_EQ(0, zqi_set_serv_addr("host:1"));
  ASSERT_EQ(0, zqi_set_token("secret"));
  ASSERT_EQ(0, zqi_set_timer(0));
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  RunFor(5);  // moves the simulated clock
  ASSERT_EQ(1, sim_queue("e", "", 0));

  sim_reset();

  EXPECT_EQ(0, sim_calls("zqi_set_token"));
  EXPECT_EQ(nullptr, sim_arg_str("zqi_set_token", 0));
  EXPECT_EQ(0, zqi_init());
  EXPECT_STRNE("scripted", zqi_get_c_version());
  EXPECT_STRNE("scripted", zqi_strerror(4242));
  char* addr = nullptr;
  EXPECT_NE(0, zqi_get_serv_addr("data", &addr));
  EXPECT_EQ(1, sim_queue("e", "", 0));  // the earlier event is gone

  recorder().Clear();
  EXPECT_EQ(1, zqi_poll());  // the callback is still registered
  void* res = nullptr;
  int len = 0;
  ASSERT_EQ(0, zqi_current_pb("SHSE.600000", "created_at", &res, &len));
  EXPECT_EQ("[{\"created_at\":\"" + ClockAt(0) + "\"}]",
            std::string(static_cast<char*>(res), static_cast<std::size_t>(len)));
}

TEST_F(Reset, EndsFeedsWithoutWaitingForThem) {
  ASSERT_EQ(0, zqi_set_timer(0));
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000,SZSE.000001", "tick", false));
  Signal inside, release;
  ParkFirstEvent(inside, release);
  ASSERT_EQ(0, zqi_start());
  ASSERT_TRUE(inside.Wait());
  sim_reset();  // returns while the feed thread is still inside the callback
  EXPECT_EQ(0, zqi_start()) << "the reset feed no longer counts as started";
  EXPECT_EQ(0, zqi_stop());
  EXPECT_EQ(-1, sim_wait_idle(0));
  release.Set();
  EXPECT_EQ(0, sim_wait_idle(5000));
  EXPECT_EQ(1u, recorder().Count());  // the reset feed stopped after its event
}

}  // namespace
}  // namespace simtest
